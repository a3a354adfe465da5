// The Permissions page: readiness checks, the reboot helper and the
// download folder.
import { h } from '../views/dom.js';

export const DOWNLOAD_FOLDER_SECTION = 'download-folder';

export function renderPermissions() {
  return h(
    'section',
    { class: 'page', 'data-page': 'permissions' },
    h('h1', {}, 'Permissions'),
    h('section', { id: DOWNLOAD_FOLDER_SECTION, tabindex: '-1' }),
  );
}
