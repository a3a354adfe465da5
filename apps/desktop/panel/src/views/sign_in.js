// The sign-in screen, one layout per state of the ceremony.
import { HELP_URL, WEBSITE_URL } from '../rules/links.js';
import { showsEmailForm } from '../rules/sign_in.js';
import {
  EMAIL_LABEL,
  EMAIL_PLACEHOLDER,
  FIRST_TIME_LINES,
  HELP_LINK,
  INTERRUPTED_NOTE,
  SIGN_IN_TEXTS,
  SUBMIT_LABEL,
  SUBMIT_LABELS,
  WAITING_AFTER_ADDRESS,
  WAITING_BEFORE_ADDRESS,
  WAITING_SECOND_LINE,
  WEBSITE_LINK,
} from '../rules/texts.js';
import { button, h } from './dom.js';

function emailForm(panel, step) {
  const input = h('input', {
    id: 'sign-in-email',
    type: 'email',
    name: 'email',
    autocomplete: 'email',
    placeholder: EMAIL_PLACEHOLDER,
    oninput: (event) => {
      panel.signIn.draft = event.target.value;
    },
  });
  input.value = panel.signIn.draft;
  const busy = step === 'requesting' || step === 'resetting';
  return h(
    'form',
    {
      class: 'sign-in-form',
      novalidate: true,
      onsubmit: (event) => {
        event.preventDefault();
        panel.signIn.submit(input.value);
      },
    },
    h('label', { for: 'sign-in-email' }, EMAIL_LABEL),
    input,
    h('button', { type: 'submit', class: 'primary', disabled: busy }, SUBMIT_LABELS[step] ?? SUBMIT_LABEL),
  );
}

function body(step, address) {
  if (step === 'waiting') {
    return [
      h('p', {}, WAITING_BEFORE_ADDRESS, h('strong', { class: 'address' }, address), WAITING_AFTER_ADDRESS),
      h('p', {}, WAITING_SECOND_LINE),
    ];
  }
  return SIGN_IN_TEXTS[step].body.map((line) => h('p', {}, line));
}

function action(panel, step) {
  const label = SIGN_IN_TEXTS[step].action;
  if (!label) return null;
  const run = label === 'Retry sign-in' ? () => panel.signIn.complete() : () => panel.signIn.useAnotherEmail();
  return button(label, run, { class: 'primary' });
}

export function renderSignIn(panel, { step, address, interrupted }) {
  const texts = SIGN_IN_TEXTS[step];
  return h(
    'section',
    { class: 'gate sign-in', 'data-step': step },
    h('h1', {}, texts.heading),
    body(step, address),
    showsEmailForm(step) ? emailForm(panel, step) : action(panel, step),
    texts.note ? h('p', { class: 'note error', role: 'alert' }, texts.note) : null,
    step === 'waiting' && interrupted ? h('p', { class: 'note', role: 'status' }, INTERRUPTED_NOTE) : null,
    h('p', { class: 'first-time' }, h('span', {}, FIRST_TIME_LINES[0]), h('br'), h('span', {}, FIRST_TIME_LINES[1])),
    h('p', { class: 'links' }, h('a', { href: HELP_URL }, HELP_LINK), ' ', h('a', { href: WEBSITE_URL }, WEBSITE_LINK)),
  );
}
