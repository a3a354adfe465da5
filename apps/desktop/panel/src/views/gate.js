// The gate's blocked screens: every session state but signed-in and
// signed-out.
import { BLOCKED_SCREENS, PORTAL_ERROR } from '../rules/texts.js';
import { button, h } from './dom.js';

function run(panel, action) {
  switch (action) {
    case 'restore':
      return panel.restore();
    case 'logout':
      return panel.logout();
    case 'portal':
      return panel.openPortalComputers();
    default:
      return panel.revalidateFromButton(action);
  }
}

export function renderBlocked(panel, state) {
  const screen = BLOCKED_SCREENS[state.session];
  const buttons = screen.buttons.map(({ label, busyLabel, action }) => {
    const busy = action === 'logout' && state.loggingOut;
    return button(busy && busyLabel ? busyLabel : label, () => run(panel, action), {
      disabled: busy,
      'data-action': action,
    });
  });
  return h(
    'section',
    { class: 'gate blocked', 'data-session': state.session },
    h('h1', {}, screen.heading),
    screen.text ? h('p', {}, screen.text) : null,
    buttons.length ? h('div', { class: 'actions' }, buttons) : null,
    state.portalError ? h('p', { class: 'note error', role: 'alert' }, PORTAL_ERROR) : null,
    state.logoutError ? h('p', { class: 'note error logout-error', role: 'alert' }, state.logoutError) : null,
  );
}
