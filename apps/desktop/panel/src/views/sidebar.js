// The sidebar: product name, pages, the bottom action, the release
// indicator and the build badge.
import { renderReleaseIndicator } from '../screens/release.js';
import {
  LOGGING_OUT_LABEL,
  LOGOUT_LABEL,
  PAGES,
  PRODUCT_NAME,
  SIGN_IN_PAGE_LABEL,
  TAGLINE,
} from '../rules/texts.js';
import { button, h } from './dom.js';

function pages(panel, state) {
  if (state.session !== 'signed-in') {
    return [h('li', {}, button(SIGN_IN_PAGE_LABEL, null, { 'aria-current': 'page', disabled: true }))];
  }
  return PAGES.map(({ id, label }) =>
    h('li', {}, button(label, () => panel.navigate(id), { 'aria-current': state.page === id ? 'page' : null })),
  );
}

export function renderSidebar(panel, state) {
  const signedIn = state.session === 'signed-in';
  return [
    h('div', { class: 'brand' }, h('h2', {}, PRODUCT_NAME), TAGLINE.map((line) => h('p', {}, line))),
    h('ul', { class: 'pages' }, pages(panel, state)),
    signedIn
      ? button(state.loggingOut ? LOGGING_OUT_LABEL : LOGOUT_LABEL, () => panel.logout(), {
          class: 'bottom-action',
          disabled: state.loggingOut,
        })
      : null,
    renderReleaseIndicator(panel, state),
    h('p', { id: 'build-badge', class: 'badge' }, state.badge),
  ];
}

export const sidebarKey = (state) => [state.session, state.page, state.loggingOut, state.badge, state.release];
