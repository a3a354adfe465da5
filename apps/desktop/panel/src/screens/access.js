// The Access page: access mode, server status and controls, Background
// Startup, and the Direct Access option with its dialogs.
import { h } from '../views/dom.js';

export function renderAccess() {
  return h('section', { class: 'page', 'data-page': 'access' }, h('h1', {}, 'Access'));
}
