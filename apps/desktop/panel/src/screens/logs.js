// The Logs page: the desktop log carried by the status record.
import { h } from '../views/dom.js';

export function renderLogs() {
  return h('section', { class: 'page', 'data-page': 'logs' }, h('h1', {}, 'Logs'));
}
