// One option of the Access Mode card.
import { h } from './dom.js';

// extra: nodes shown under the option (only while it applies).
export function modeOption({ label, badge, description, selected, enabled, onclick, extra = null }) {
  return h(
    'div',
    { class: selected ? 'mode-option selected' : 'mode-option', 'data-mode-option': label },
    h(
      'button',
      { type: 'button', onclick, disabled: !enabled, 'aria-pressed': selected ? 'true' : 'false' },
      h('span', { class: 'mode-label' }, label),
      badge ? h('span', { class: 'mode-badge' }, badge) : null,
    ),
    description ? h('p', { class: 'note' }, description) : null,
    extra,
  );
}
