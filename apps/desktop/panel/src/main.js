// The control panel's entry: the frame on the shell's bridge, drawn into
// the page, told when the window gains focus.
import './app.css';
import { call } from './frame/call.js';
import { Panel } from './frame/panel.js';
import { mountPanel } from './views/app.js';

const clock = {
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (id) => window.clearTimeout(id),
  setInterval: (fn, ms) => window.setInterval(fn, ms),
  clearInterval: (id) => window.clearInterval(id),
  now: () => Date.now(),
};

const panel = new Panel({ call, clock });
mountPanel(document.getElementById('app'), panel);
window.addEventListener('focus', () => panel.windowFocused());
panel.start();
