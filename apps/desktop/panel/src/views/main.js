// The content frame: the gate's screens, or, signed in, the banners above
// the selected page.
import { renderAccess } from '../screens/access.js';
import { renderLogs } from '../screens/logs.js';
import { renderPermissions } from '../screens/permissions.js';
import {
  ACTION_ERRORS,
  actionErrorButton,
  CONNECTING,
  DOWNLOAD_REQUEST_BUTTON,
  DOWNLOAD_REQUEST_SUFFIX,
  DOWNLOAD_REQUEST_TITLE,
  REFRESH_STATUS,
  STATUS_CARD_TITLE,
  STATUS_UNAVAILABLE,
} from '../rules/texts.js';
import { button, h } from './dom.js';
import { renderBlocked } from './gate.js';
import { renderSignIn } from './sign_in.js';

const SCREENS = { access: renderAccess, permissions: renderPermissions, logs: renderLogs };

function actionErrorBanner(panel, { action, retry }) {
  const { title, recovery } = ACTION_ERRORS[action];
  const label = actionErrorButton(action);
  const onclick = () => {
    panel.setActionError(null);
    if (retry && action === 'diagnostics') retry();
  };
  return h(
    'div',
    { class: 'banner error', role: 'alert', 'data-banner': 'action-error' },
    h('strong', {}, title),
    h('p', {}, recovery),
    button(label, onclick),
  );
}

function banners(panel, state) {
  return [
    state.logoutError
      ? h('div', { class: 'banner error logout-error', role: 'alert', 'data-banner': 'logout' }, state.logoutError)
      : null,
    state.downloadRequest
      ? h(
          'div',
          { class: 'banner', 'data-banner': 'download-request' },
          h('strong', {}, DOWNLOAD_REQUEST_TITLE),
          h('p', {}, `${state.downloadRequest.label}${DOWNLOAD_REQUEST_SUFFIX}`),
          button(DOWNLOAD_REQUEST_BUTTON, () => panel.reviewDownloadRequest()),
        )
      : null,
    state.statusUnavailable
      ? h(
          'div',
          { class: 'banner warning', 'data-banner': 'status-unavailable' },
          h('p', {}, STATUS_UNAVAILABLE),
          button(REFRESH_STATUS, () => panel.pollStatus()),
        )
      : null,
    state.actionError ? actionErrorBanner(panel, state.actionError) : null,
  ];
}

function signedIn(panel, state) {
  // Until the first status answer, the status card stands alone.
  if (state.firstStatusPending) {
    return h('section', { class: 'card' }, h('h2', {}, STATUS_CARD_TITLE), h('p', {}, CONNECTING));
  }
  return [h('div', { class: 'banners' }, banners(panel, state)), SCREENS[state.page](panel, state)];
}

export function renderMain(panel, state) {
  if (state.session === 'signed-in') return signedIn(panel, state);
  if (state.session === 'signed-out') return renderSignIn(panel, state.signIn);
  return renderBlocked(panel, state);
}

export function mainKey(state) {
  if (state.session === 'signed-in') {
    const { logoutError, downloadRequest, statusUnavailable, actionError, firstStatusPending, page, status } = state;
    return [state.session, logoutError, downloadRequest, statusUnavailable, actionError?.action ?? null,
      firstStatusPending, page, status, state.directAccess];
  }
  if (state.session === 'signed-out') return [state.session, state.signIn];
  return [state.session, state.loggingOut, state.logoutError, state.portalError];
}
