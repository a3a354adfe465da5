// The Direct Access option of the Access screen: its selector, the three
// sub-panels, the secure-link field of the Target URL card, the
// confirmation dialogs and the Trusted Validator enrollment dialog.
import '../direct_access.css';
import {
  canSetUpValidator,
  confirmButton,
  countdownText,
  dialogClosable,
  directAccessSelected,
  enrollmentCancelLabel,
  freshSecureLinkShown,
  INITIAL_DIRECT_ACCESS,
  isWebLink,
  placeholderLink,
  presentationState,
  qrImageSource,
  resultLine,
  secureLinkApplies,
  secureLinkText,
  setupBusy,
  subPanel,
  verifyButtonLabel,
} from '../rules/direct_access.js';
import {
  ACTIVE,
  DIALOG_EXTRAS,
  DIALOGS,
  ENDPOINT,
  ENROLLMENT,
  LIFECYCLE_PROGRESS,
  LINK,
  OPTION,
  READY,
  SETUP,
  VALIDATOR,
} from '../rules/direct_access_texts.js';
import { button, h } from '../views/dom.js';

const stateOf = (state) => state.directAccess ?? INITIAL_DIRECT_ACCESS;

// ---- focus across redraws ----

// Elements marked data-da-focus get the focus back when a redraw replaced
// them; a dialog takes the focus when it opens and hands it back on close.
let opener = null;
let dialogShown = false;

function keepFocus(root, dialog = null) {
  if (typeof document === 'undefined') return root;
  const active = document.activeElement;
  const key = active?.dataset?.daFocus;
  const caret = key && typeof active.selectionStart === 'number' ? [active.selectionStart, active.selectionEnd] : null;
  queueMicrotask(() => {
    if (dialog && !dialog.contains(document.activeElement)) {
      const target = key ? dialog.querySelector(`[data-da-focus="${key}"]`) : null;
      (target ?? dialog).focus();
      return;
    }
    if (!key || document.activeElement?.dataset?.daFocus === key) return;
    const next = root.querySelector(`[data-da-focus="${key}"]`);
    if (!next?.isConnected) return;
    next.focus();
    if (caret && typeof next.setSelectionRange === 'function') next.setSelectionRange(caret[0], caret[1]);
  });
  return root;
}

function trackDialog(open) {
  if (typeof document === 'undefined') return;
  if (open && !dialogShown) {
    const key = document.activeElement?.dataset?.daFocus;
    opener = key && !key.startsWith('dialog-') ? key : null;
  }
  if (!open && dialogShown && opener) {
    const key = opener;
    queueMicrotask(() => document.querySelector(`[data-da-focus="${key}"]`)?.focus());
    opener = null;
  }
  dialogShown = open;
}

// Tab stays inside the dialog; Escape closes it.
function dialogKeys(onEscape) {
  return (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      onEscape();
      return;
    }
    if (event.key !== 'Tab') return;
    const focusable = [...event.currentTarget.querySelectorAll('button:not([disabled]), a[href], input:not([disabled])')];
    if (focusable.length === 0) {
      event.preventDefault();
      return;
    }
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    if (event.shiftKey && (document.activeElement === first || !focusable.includes(document.activeElement))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };
}

const focusKey = (key) => ({ 'data-da-focus': key });
const CLOSE_DIALOG = 'Close dialog';

// ---- the option ----

export function renderDirectAccessOption(panel, state, modeChangeable) {
  const da = stateOf(state);
  const controller = panel.directAccess;
  const selected = directAccessSelected(state);
  const root = h(
    'div',
    { class: selected ? 'mode-option da-option selected' : 'mode-option da-option', 'data-option': 'direct-access' },
    h(
      'button',
      { type: 'button', class: 'option-select', 'aria-pressed': String(selected), disabled: !modeChangeable,
        onclick: () => controller.select(), ...focusKey('option') },
      h('span', { class: 'option-label' }, OPTION.label),
      ' ',
      h('span', { class: 'option-badge' }, OPTION.badge),
      h('span', { class: 'option-description' }, OPTION.description),
    ),
    button(OPTION.learnMore, () => controller.toggleLearnMore(),
      { class: 'link-button', 'aria-expanded': String(da.learnMore), ...focusKey('learn-more') }),
    da.learnMore ? h('p', { class: 'note da-learn-more' }, OPTION.learnMoreText) : null,
  );
  return keepFocus(root);
}

// ---- sub-panels ----

function validatorBlock(controller, status) {
  const enrolled = Boolean(status?.validator_enrolled);
  const canSetUp = canSetUpValidator(status);
  return h(
    'div',
    { class: 'da-validator', 'data-da-block': 'validator' },
    h('h4', {}, VALIDATOR.title),
    h('p', {}, h('span', { class: enrolled ? 'dot green' : 'dot red' }), ' ',
      h('span', { 'data-da-validator': '' }, enrolled ? VALIDATOR.setUp : VALIDATOR.notSetUp)),
    h('p', { class: 'note' }, enrolled ? VALIDATOR.enrolled : VALIDATOR.protect),
    enrolled ? null : button(VALIDATOR.setUpButton, () => controller.setUpValidator(), {
      class: 'primary',
      disabled: !canSetUp,
      title: canSetUp ? null : VALIDATOR.setUpTooltip,
      ...focusKey('set-up-validator'),
    }),
  );
}

function setupPanel(controller, da) {
  const busy = setupBusy(da);
  const blank = da.endpoint.trim() === '';
  const input = h('input', {
    id: 'da-endpoint',
    type: 'text',
    autocomplete: 'off',
    spellcheck: 'false',
    placeholder: SETUP.placeholder,
    disabled: busy,
    oninput: (event) => controller.editEndpoint(event.target.value),
    onkeydown: (event) => {
      if (event.key === 'Enter' && event.target.value.trim()) {
        event.preventDefault();
        controller.verify();
      }
    },
    ...focusKey('endpoint'),
  });
  input.value = da.endpoint;
  const result = resultLine(da);
  return h(
    'section',
    { class: 'da-panel', 'data-da-panel': 'setup' },
    h('h3', {}, SETUP.heading),
    h('label', { for: 'da-endpoint' }, SETUP.endpointLabel),
    h('div', { class: 'da-row' }, input,
      button(verifyButtonLabel(da), () => controller.verify(),
        { class: 'primary', disabled: blank || busy, ...focusKey('verify') })),
    h('p', { class: 'note' }, SETUP.note),
    result
      ? h('p', { class: `da-result ${da.verification}`, role: 'status' },
        h('span', { class: 'da-mark', 'aria-hidden': 'true' }, result.mark), ' ', h('span', {}, result.text))
      : null,
    da.verification === 'verified' ? validatorBlock(controller, da.status) : null,
  );
}

function endpointColumn(status, extra = null) {
  return h(
    'div',
    { class: 'da-column', 'data-da-block': 'endpoint' },
    h('h4', {}, ENDPOINT.label),
    h('p', { class: 'da-endpoint' }, status?.canonical_endpoint || ENDPOINT.configured),
    h('p', { class: 'note' }, ENDPOINT.verified),
    extra,
  );
}

function readyPanel(controller, da) {
  return h(
    'section',
    { class: 'da-panel', 'data-da-panel': 'ready' },
    h('div', { class: 'da-columns' },
      endpointColumn(da.status),
      h('div', { class: 'da-column', 'data-da-block': 'validator' }, h('h4', {}, VALIDATOR.title),
        h('p', {}, h('span', { class: 'dot green' }), ' ', VALIDATOR.setUp))),
    h(
      'div',
      { class: 'banner', 'data-da-banner': 'off' },
      h('strong', {}, READY.banner),
      h('p', {}, READY.detail),
      button(da.activationBusy ? READY.turningOn : READY.turnOn, () => controller.turnOn(),
        { class: 'primary', disabled: da.activationBusy, ...focusKey('turn-on') }),
    ),
    da.activationError ? h('p', { class: 'note error', role: 'alert' }, da.activationError) : null,
  );
}

function activeBanner(controller, da, pairingCode) {
  let title;
  let text;
  let retry = null;
  if (da.recovery === 'failed') {
    title = ACTIVE.needsDetails;
    text = da.recoveryMessage || ACTIVE.needsDetailsText;
    retry = button(ACTIVE.retryPackage, () => controller.reconcile(), focusKey('retry-package'));
  } else if (da.freshLink && pairingCode) {
    title = ACTIVE.isActive;
    text = ACTIVE.isActiveText;
  } else {
    title = ACTIVE.restoring;
    text = ACTIVE.restoringText;
  }
  return h(
    'div',
    { class: da.recovery === 'failed' ? 'banner warning' : 'banner', 'data-da-banner': 'active' },
    h('strong', {}, title),
    h('p', {}, text),
    h('div', { class: 'actions' }, retry,
      button(ACTIVE.turnOff, () => controller.openDialog('disable'), focusKey('turn-off'))),
  );
}

function activePanel(controller, da, pairingCode) {
  const status = da.status;
  const enrolled = Boolean(status.validator_enrolled);
  const security = status.connection_security === 'secure_https' ? ENDPOINT.secure : ENDPOINT.private;
  const validator = enrolled
    ? [
      h('p', {}, h('span', { class: status.validator_online ? 'dot green' : 'dot red' }), ' ',
        status.validator_online ? VALIDATOR.online : VALIDATOR.offline),
      h('div', { class: 'actions' },
        button(VALIDATOR.manage, () => controller.openDialog('remove-validator'), focusKey('manage-validator')),
        button(VALIDATOR.replace, () => controller.openDialog('replace-validator'), focusKey('replace-validator'))),
    ]
    : [
      h('p', { class: 'note' }, VALIDATOR.cannotApprove),
      button(VALIDATOR.setUpNew, () => controller.openDialog('setup-validator-recovery'),
        { class: 'primary', ...focusKey('set-up-new-validator') }),
    ];
  return h(
    'section',
    { class: 'da-panel', 'data-da-panel': 'active' },
    h('div', { class: 'da-columns' },
      endpointColumn(status, h('p', { class: 'note' }, security)),
      h('div', { class: 'da-column', 'data-da-block': 'validator' }, h('h4', {}, VALIDATOR.title),
        h('p', {}, enrolled ? VALIDATOR.setUp : VALIDATOR.notSetUp), validator)),
    activeBanner(controller, da, pairingCode),
  );
}

function renderSubPanel(controller, da, pairingCode) {
  switch (subPanel(presentationState(da))) {
    case 'active':
      return activePanel(controller, da, pairingCode);
    case 'ready':
      return readyPanel(controller, da);
    default:
      return setupPanel(controller, da);
  }
}

// ---- the secure link ----

function linkControls(controller, da, prefix) {
  return [
    button(da.copied ? LINK.copied : LINK.copy, () => controller.copyLink(), focusKey(`${prefix}copy`)),
    button(da.revealed ? LINK.hide : LINK.reveal, () => controller.toggleReveal(), focusKey(`${prefix}reveal`)),
  ];
}

export function renderSecureLinkField(panel, state) {
  const da = stateOf(state);
  if (!secureLinkApplies(da)) return null;
  const controller = panel.directAccess;
  const fresh = freshSecureLinkShown(state);
  const root = h(
    'div',
    { class: 'da-secure-link', 'data-da-secure-link': '' },
    h('code', { class: 'da-link' }, secureLinkText({ ...da, freshLink: fresh ? da.freshLink : null })),
    h('div', { class: 'actions' },
      fresh ? linkControls(controller, da, '') : null,
      button(LINK.rotate, () => controller.openDialog('rotate-link'), focusKey('rotate'))),
    fresh && da.copyError ? h('p', { class: 'note error', role: 'alert' }, LINK.copyFailed) : null,
    h('p', { class: 'note' }, fresh ? LINK.freshHint : LINK.noLinkHint),
  );
  return keepFocus(root);
}

// ---- confirmation dialogs ----

function overlay(children, { label, onClose, closable, outsideCloses }) {
  // The confirmation dialogs have a close button; the enrollment dialog's own button does that.
  const dialog = h(
    'div',
    { class: 'da-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': label, tabindex: '-1',
      onkeydown: dialogKeys(() => {
        if (closable) onClose();
      }) },
    outsideCloses
      ? button('×', onClose, { class: 'da-close', 'aria-label': CLOSE_DIALOG, disabled: !closable,
        ...focusKey('dialog-x') })
      : null,
    children,
  );
  const root = h('div', {
    class: 'da-overlay',
    onclick: (event) => {
      if (outsideCloses && closable && event.target === event.currentTarget) onClose();
    },
  }, dialog);
  return { root, dialog };
}

function lifecycleLines(lifecycle) {
  const lines = lifecycle ? LIFECYCLE_PROGRESS[lifecycle.status] : null;
  if (!lines) return null;
  return h('div', { class: 'da-progress', role: 'status' }, h('strong', {}, lines[0]),
    lines[1] ? h('p', { class: 'note' }, lines[1]) : null);
}

function dialogExtras(da) {
  const { dialog, status, lifecycle } = da;
  switch (dialog.kind) {
    case 'rotate-link':
      return [
        h('div', { class: 'da-field' }, h('h4', {}, DIALOG_EXTRAS.currentLink),
          h('code', { class: 'da-link' }, placeholderLink(status?.canonical_endpoint ?? ''))),
        h('p', { class: 'note' }, DIALOG_EXTRAS.revoked),
      ];
    case 'disable':
      return h('p', { class: 'note' }, DIALOG_EXTRAS.stillAvailable);
    case 'replace-validator':
    case 'remove-validator':
      return [
        h('div', { class: 'da-field' }, h('h4', {}, DIALOG_EXTRAS.currentValidator),
          h('p', {}, status?.validator_enrolled ? DIALOG_EXTRAS.configured : DIALOG_EXTRAS.notConfigured, ' · ',
            status?.validator_online ? VALIDATOR.online : VALIDATOR.offline)),
        lifecycleLines(lifecycle),
        dialog.kind === 'remove-validator' ? h('p', { class: 'note' }, DIALOG_EXTRAS.lostAccess) : null,
      ];
    default:
      return null;
  }
}

function confirmationDialog(controller, da) {
  const { dialog, lifecycle } = da;
  const closable = dialogClosable(dialog, lifecycle) && !dialog.cancelling;
  const onClose = () => controller.closeDialog();
  if (dialog.rotated) {
    const texts = DIALOG_EXTRAS;
    return overlay([
      h('span', { class: 'da-icon', 'aria-hidden': 'true' }, DIALOGS['rotate-link'].icon),
      h('h2', {}, texts.updatedTitle),
      h('p', {}, texts.updatedText),
      h('div', { class: 'da-field' }, h('h4', {}, texts.newLink),
        h('code', { class: 'da-link' }, da.freshLink ? secureLinkText(da) : LINK.hidden),
        da.freshLink ? h('div', { class: 'actions' }, linkControls(controller, da, 'dialog-')) : null),
      da.copyError ? h('p', { class: 'note error', role: 'alert' }, LINK.copyFailed) : null,
      h('div', { class: 'da-buttons' }, button(texts.done, onClose, { class: 'primary', ...focusKey('dialog-done') })),
    ], { label: texts.updatedTitle, onClose, closable, outsideCloses: true });
  }
  const texts = DIALOGS[dialog.kind];
  const confirm = confirmButton(dialog, lifecycle);
  return overlay([
    h('span', { class: 'da-icon', 'aria-hidden': 'true' }, texts.icon),
    h('h2', {}, texts.title),
    h('p', { class: 'da-question' }, texts.question),
    h('p', { class: 'note' }, texts.detail),
    dialogExtras(da),
    dialog.error ? h('p', { class: 'note error', role: 'alert' }, dialog.error) : null,
    h('div', { class: 'da-buttons' },
      button(DIALOG_EXTRAS.cancel, onClose, { disabled: !closable, ...focusKey('dialog-cancel') }),
      button(confirm.label, () => controller.confirmDialog(),
        { class: 'primary', disabled: confirm.disabled, ...focusKey('dialog-confirm') })),
  ], { label: texts.title, onClose, closable, outsideCloses: true });
}

// ---- the enrollment dialog ----

function enrollmentBody(controller, enrollment) {
  const countdown = h('p', { class: 'da-countdown', role: 'timer' }, countdownText(enrollment.remaining));
  switch (enrollment.state) {
    case 'starting':
      return h('p', { role: 'status' }, ENROLLMENT.starting);
    case 'qr_ready':
      return [
        countdown,
        h('p', {}, ENROLLMENT.scan),
        h('img', { class: 'da-qr', src: qrImageSource(enrollment.qrSvg ?? ''), alt: ENROLLMENT.qrAlt }),
        h('ul', { class: 'da-notices' }, ENROLLMENT.notices.map((notice) => h('li', {}, notice))),
        h('div', { class: 'actions' },
          isWebLink(enrollment.url)
            ? h('a', { href: enrollment.url, rel: 'noreferrer', ...focusKey('dialog-open-link') }, ENROLLMENT.openLink)
            : null,
          button(enrollment.copied ? ENROLLMENT.copied : ENROLLMENT.copyLink, () => controller.copyEnrollmentLink(),
            focusKey('dialog-copy-link'))),
        enrollment.copyError ? h('p', { class: 'note error', role: 'alert' }, ENROLLMENT.copyFailed) : null,
      ];
    case 'candidate_ready':
      return [
        countdown,
        h('p', {}, ENROLLMENT.candidateReady),
        h('dl', { class: 'da-candidate' },
          h('dt', {}, ENROLLMENT.deviceLabel), h('dd', {}, enrollment.label || ENROLLMENT.defaultLabel),
          h('dt', {}, ENROLLMENT.fingerprint), h('dd', { class: 'da-fingerprint' },
            enrollment.fingerprint || ENROLLMENT.noFingerprint)),
        h('p', { class: 'note' }, ENROLLMENT.matchNote),
        enrollment.message ? h('p', { class: 'note error', role: 'alert' }, enrollment.message) : null,
      ];
    case 'completed':
      return [
        h('p', { role: 'status' }, enrollment.message),
        enrollment.note ? h('p', { class: 'note' }, enrollment.note) : null,
      ];
    default:
      return [
        h('h3', {}, enrollment.state === 'expired' ? ENROLLMENT.expiredHeading : ENROLLMENT.errorHeading),
        h('p', { role: 'alert' }, enrollment.message),
      ];
  }
}

function enrollmentButtons(controller, enrollment) {
  const close = () => controller.closeEnrollment();
  if (enrollment.state === 'completed') {
    return button(enrollment.finishing ? ENROLLMENT.finishing : ENROLLMENT.done, close,
      { class: 'primary', disabled: enrollment.finishing, ...focusKey('dialog-done') });
  }
  const cancel = button(enrollmentCancelLabel(enrollment), close, {
    disabled: enrollment.state === 'starting' || enrollment.cancelling,
    ...focusKey('dialog-cancel'),
  });
  if ((enrollment.state === 'expired' || enrollment.state === 'error') && enrollment.retry) {
    return [cancel, button(ENROLLMENT.tryAgain, () => controller.retryEnrollment(),
      { class: 'primary', ...focusKey('dialog-try-again') })];
  }
  if (enrollment.state === 'candidate_ready') {
    return [cancel, button(enrollment.confirming ? ENROLLMENT.confirming : ENROLLMENT.confirm,
      () => controller.confirmEnrollment(),
      { class: 'primary', disabled: enrollment.confirming || enrollment.cancelling, ...focusKey('dialog-confirm') })];
  }
  return cancel;
}

function enrollmentDialog(controller, enrollment) {
  const escapes = enrollment.state !== 'starting' && !enrollment.cancelling && !enrollment.finishing;
  return overlay([
    h('h2', {}, ENROLLMENT.title),
    enrollmentBody(controller, enrollment),
    h('div', { class: 'da-buttons' }, enrollmentButtons(controller, enrollment)),
  ], { label: ENROLLMENT.title, onClose: () => controller.closeEnrollment(), closable: escapes,
    outsideCloses: false });
}

// The selected option's sub-panel, and whichever dialog is open.
export function renderDirectAccessPanels(panel, state) {
  const da = stateOf(state);
  const controller = panel.directAccess;
  const selected = directAccessSelected(state);
  let modal = null;
  if (da.enrollment) modal = enrollmentDialog(controller, da.enrollment);
  else if (da.dialog) modal = confirmationDialog(controller, da);
  trackDialog(modal !== null);
  if (!selected && !modal) return null;
  const root = h('div', { class: 'da-panels' },
    selected ? renderSubPanel(controller, da, state.status?.pairing_code) : null, modal?.root);
  return keepFocus(root, modal?.dialog ?? null);
}
