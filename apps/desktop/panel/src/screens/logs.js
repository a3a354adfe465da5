// The Logs page: the desktop log carried by the status record. The list
// element outlives redraws so that its scroll position stays; it follows
// new entries only while the view is near its bottom.
import { LOG_FOLLOW_PX, LOGS_TEXTS as T, logTime } from '../rules/permissions.js';
import { h } from '../views/dom.js';

const views = new WeakMap();

function logView(panel) {
  let view = views.get(panel);
  if (!view) {
    view = { list: h('ol', { class: 'log-list', tabindex: '0' }), count: null, key: null };
    views.set(panel, view);
  }
  return view;
}

export function renderLogs(panel, state) {
  const view = logView(panel);
  const logs = Array.isArray(state.status.logs) ? state.status.logs : [];
  const { list } = view;
  const key = JSON.stringify(logs);
  // Detached: the page is displayed anew, from the top, without following.
  const shown = list.isConnected;
  const top = shown ? list.scrollTop : 0;
  const nearBottom = list.scrollHeight - list.scrollTop - list.clientHeight <= LOG_FOLLOW_PX;
  const grew = shown && view.count !== null && logs.length > view.count;
  if (key !== view.key) {
    view.key = key;
    list.replaceChildren(...(logs.length
      ? logs.map((entry) => h('li', {}, h('time', {}, logTime(entry.timestamp)), ' ', String(entry.message ?? '')))
      : [h('li', { class: 'note' }, T.empty)]));
  }
  view.count = logs.length;
  // Once the page is back in the document (a redraw detaches the list).
  queueMicrotask(() => {
    list.scrollTop = top;
    if (grew && nearBottom) list.scrollTo({ top: list.scrollHeight, behavior: 'smooth' });
  });
  return h(
    'section',
    { class: 'page', 'data-page': 'logs' },
    h('h1', {}, T.heading),
    h('p', { class: 'subtitle' }, T.subtitle),
    list,
  );
}
