// The Access page: access mode, server status and controls, Background
// Startup, and the Direct Access option with its dialogs.
import { freshSecureLinkShown } from '../rules/direct_access.js';
import { h } from '../views/dom.js';
import { renderDirectAccessOption, renderDirectAccessPanels, renderSecureLinkField } from './direct_access.js';

export function renderAccess(panel, state) {
  const modeChangeable = !state.statusUnavailable && ['stopped', 'error'].includes(state.status?.state);
  return h(
    'section',
    { class: 'page', 'data-page': 'access' },
    h('h1', {}, 'Access'),
    h('section', { class: 'card' }, h('h2', {}, 'Access Mode'), renderDirectAccessOption(panel, state, modeChangeable),
      renderDirectAccessPanels(panel, state)),
    freshSecureLinkShown(state) && state.status?.pairing_code
      ? h('section', { class: 'card' }, h('h2', {}, 'Target URL'), renderSecureLinkField(panel, state))
      : null,
  );
}
