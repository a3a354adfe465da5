// The sidebar's update indicator and the update dialog it opens.
import { UPDATE_LATER_ID } from '../frame/release.js';
import { UPDATE_DIALOG as T, UPDATE_TITLE, updateAccessibleName } from '../rules/release.js';
import { button, h } from '../views/dom.js';

export function renderReleaseIndicator(panel, state) {
  if (state.release.kind !== 'update-available') return null;
  return button(UPDATE_TITLE, () => panel.releases.openDialog(), {
    class: 'update-indicator',
    title: UPDATE_TITLE,
    'aria-label': updateAccessibleName(state.release.latest),
  });
}

export function renderUpdateDialog(panel, { release, updateDialog }) {
  if (!updateDialog.open || release.kind !== 'update-available') return null;
  const releases = panel.releases;
  const close = () => releases.closeDialog();
  const dialog = h(
    'div',
    {
      class: 'dialog',
      role: 'dialog',
      'aria-modal': 'true',
      'aria-labelledby': 'update-title',
    },
    h('h2', { id: 'update-title' }, T.heading),
    h('p', {}, T.text),
    h('dl', {}, h('dt', {}, T.installed), h('dd', {}, release.installed), h('dt', {}, T.latest),
      h('dd', {}, release.latest)),
    updateDialog.failed ? h('p', { class: 'note error', role: 'alert' }, T.failure) : null,
    h('div', { class: 'actions' },
      button(T.whatsNew, () => releases.openPortal('open_portal_whats_new'), { disabled: updateDialog.busy }),
      button(T.download, () => releases.openPortal('open_portal_download'), { disabled: updateDialog.busy }),
      button(T.later, close, { id: UPDATE_LATER_ID, class: 'primary' })),
  );
  return h('div', {
    class: 'backdrop',
    onclick: (event) => {
      if (event.target === event.currentTarget) close();
    },
  }, dialog);
}

export const updateDialogKey = (state) => [state.release, state.updateDialog];
