// Mounts the panel: each region is redrawn only when the state it shows
// changed, so a status poll never disturbs the sign-in form.
import { h } from './dom.js';
import { renderUpdateDialog, updateDialogKey } from '../screens/release.js';
import { mainKey, renderMain } from './main.js';
import { renderSidebar, sidebarKey } from './sidebar.js';

export function mountPanel(root, panel) {
  const regions = [
    { element: h('nav', { class: 'sidebar' }), key: sidebarKey, render: renderSidebar, last: null },
    { element: h('main', { class: 'content' }), key: mainKey, render: renderMain, last: null },
    { element: h('div', { class: 'dialogs' }), key: updateDialogKey, render: renderUpdateDialog, last: null },
  ];
  root.replaceChildren(...regions.map((region) => region.element));
  const draw = (state) => {
    // A redraw replaces the focused element; its successor (same id) takes the focus.
    const focused = document.activeElement?.id || null;
    for (const region of regions) {
      const key = JSON.stringify(region.key(state));
      if (key === region.last) continue;
      region.last = key;
      region.element.replaceChildren(...[region.render(panel, state)].flat().filter(Boolean));
    }
    const focus = panel.takePendingFocus() ?? (document.activeElement === document.body ? focused : null);
    if (focus) document.getElementById(focus)?.focus();
  };
  panel.store.subscribe(draw);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && panel.state.updateDialog.open) panel.releases.closeDialog();
  });
  draw(panel.state);
}
