// The Direct Access option's rules: its presentation state, the secure
// link's display forms, the enrollment countdown and the reading of the
// commands' answers and errors. The panel keeps this Part's state under the
// store key `directAccess`.
import {
  DIALOG_EXTRAS,
  DIALOGS,
  ENROLLMENT,
  LINK,
  READING_STATUS,
  SETUP,
  STARTING_AGENT,
  UNCERTAIN_ROTATION,
  VERIFIED_MESSAGE,
  VERIFY_INCOMPLETE,
  VERIFYING_MESSAGE,
} from './direct_access_texts.js';

export const STATUS_POLL_MS = 5000;
export const LIFECYCLE_POLL_MS = 2000;
export const ENROLLMENT_POLL_MS = 2000;
export const COPIED_MS = 2000;

export const INITIAL_DIRECT_ACCESS = Object.freeze({
  // The agent as the frame's status record shows it.
  running: false,
  pid: null,
  // The latest Direct Access status record; null while the agent is not running.
  status: null,
  selected: false,
  learnMore: false,
  endpoint: '',
  dirty: false,
  verification: 'idle',
  verificationMessage: '',
  agentPhase: 'idle',
  activationBusy: false,
  activationError: null,
  // The complete secure link of this desktop session; held in memory only.
  freshLink: null,
  revealed: false,
  copied: false,
  copyError: false,
  recovery: 'idle',
  recoveryMessage: '',
  // {kind, busy, error, rotated} of the open confirmation dialog.
  dialog: null,
  // {id, status, kind} of an open validator replacement or removal request.
  lifecycle: null,
  // The enrollment dialog; see the controller.
  enrollment: null,
});

const PENDING_VERIFICATIONS = ['verifying', 'rejected', 'unreachable', 'error'];

// An edit or a failed verification waits for the owner.
export const verificationPending = (da) => da.dirty || PENDING_VERIFICATIONS.includes(da.verification);

// The owner picked the option, or the agent reports it active or requested.
export function directAccessSelected(state) {
  const da = state?.directAccess;
  if (!da) return false;
  return da.selected || da.status?.active === true || da.status?.activation_requested === true;
}

// The Target URL card's secure-link field applies.
export function secureLinkApplies(da) {
  const status = da?.status;
  return Boolean(status?.active && status.entrance_configured && status.canonical_endpoint);
}

// A fresh link is held for the current endpoint.
export function freshSecureLinkShown(state) {
  const da = state?.directAccess;
  return Boolean(da?.running && secureLinkApplies(da) && da.freshLink &&
    linkBelongsTo(da.freshLink, da.status.canonical_endpoint));
}

export const linkBelongsTo = (link, endpoint) =>
  typeof link === 'string' && typeof endpoint === 'string' && link.startsWith(`${endpoint}/c/`);

// The fresh link is dropped when it belongs to another endpoint, or when
// Direct Access is not active.
export function keepsFreshLink(link, status) {
  return Boolean(link && status?.active && linkBelongsTo(link, status.canonical_endpoint));
}

export const placeholderLink = (endpoint) => `${endpoint}/c/${'•'.repeat(8)}`;

export function maskedLink(link) {
  const at = link.lastIndexOf('/c/');
  return at < 0 ? LINK.hidden : `${link.slice(0, at)}/c/${'•'.repeat(12)}`;
}

// What the secure-link field shows.
export function secureLinkText(da) {
  if (!da.freshLink) return placeholderLink(da.status.canonical_endpoint);
  return da.revealed ? da.freshLink : maskedLink(da.freshLink);
}

// The option's presentation state, first match.
export function presentationState(da) {
  const status = da.status;
  if (status?.active) return 'active';
  if (da.dirty || PENDING_VERIFICATIONS.includes(da.verification)) {
    if (da.agentPhase === 'starting') return 'starting-agent';
    if (da.agentPhase === 'checking') return 'status-check';
    return da.verification === 'verifying' ? 'verifying' : 'setup';
  }
  if (da.agentPhase === 'starting') return 'starting-agent';
  if (da.agentPhase === 'checking') return 'status-check';
  if (da.activationBusy) return 'enabling';
  if (status?.configured && status.validator_enrolled) return 'ready-off';
  if (status?.configured || da.verification === 'verified') return 'validator-required';
  return da.verification === 'verifying' ? 'verifying' : 'setup';
}

export function subPanel(presentation) {
  if (presentation === 'active') return 'active';
  if (presentation === 'ready-off' || presentation === 'enabling') return 'ready';
  return 'setup';
}

export const setupBusy = (da) => da.verification === 'verifying' || da.agentPhase !== 'idle';

export function verifyButtonLabel(da) {
  if (da.agentPhase === 'starting') return SETUP.starting;
  if (da.agentPhase === 'checking') return SETUP.checking;
  if (da.verification === 'verifying') return SETUP.verifying;
  return SETUP.verify;
}

// The setup panel's result line {mark, text}, or null.
export function resultLine(da) {
  if (da.verification === 'idle' && da.agentPhase === 'idle') return null;
  const busy = setupBusy(da);
  const mark = busy ? '…' : da.verification === 'verified' ? '✓' : '!';
  if (da.agentPhase === 'starting') return { mark, text: STARTING_AGENT };
  if (da.agentPhase === 'checking') return { mark, text: READING_STATUS };
  if (da.verificationMessage) return { mark, text: da.verificationMessage };
  return { mark, text: da.verification === 'verifying' ? VERIFYING_MESSAGE : VERIFY_INCOMPLETE };
}

// "Set Up Trusted Validator" needs an authoritative inactive configuration.
export const canSetUpValidator = (status) =>
  Boolean(status?.configured && !status.active && !status.validator_enrolled);

// The enrollment that follows should turn Direct Access on.
export const activatesAfterEnrollment = (status) =>
  Boolean(status?.configured && !status.active && !status.entrance_configured && !status.validator_enrolled);

// What a Direct Access status answer changes in the endpoint field.
export function fieldAfterStatus(da, status) {
  if (status.configured && status.canonical_endpoint && (status.active || !verificationPending(da))) {
    return { endpoint: status.canonical_endpoint, verification: 'verified', verificationMessage: VERIFIED_MESSAGE,
      dirty: false };
  }
  if (!status.configured && !verificationPending(da)) {
    return { endpoint: '', verification: 'idle', verificationMessage: '' };
  }
  return {};
}

// A confirmation dialog that the status no longer supports closes.
export function dialogApplies(kind, status) {
  switch (kind) {
    case 'rotate-link':
    case 'replace-validator':
    case 'remove-validator':
      return Boolean(status?.active);
    case 'disable':
      return Boolean(status?.active || status?.activation_requested);
    default:
      return true;
  }
}

// An error's text: a string as is, an error object's message, else the fallback.
export function errorText(error, fallback) {
  if (typeof error === 'string' && error) return error;
  if (error && typeof error === 'object' && typeof error.message === 'string' && error.message) return error.message;
  return fallback;
}

// A connection-package command's error as {category, message}; anything
// unreadable counts as uncertain.
export function rotationFailure(error) {
  if (error && typeof error === 'object' && typeof error.category === 'string' && typeof error.message === 'string') {
    return { category: error.category, message: error.message };
  }
  return { category: 'uncertain', message: UNCERTAIN_ROTATION };
}

// A complete rotation answer: a link and a status record with a pairing code.
export const completePackage = (answer) =>
  Boolean(typeof answer?.secure_link === 'string' && answer.secure_link &&
    answer.server_status && answer.server_status.pairing_code);

// Lifecycle statuses after which the request is over.
const LIFECYCLE_ENDED = ['denied', 'expired', 'committed', 'cancelled', 'failed'];

export const lifecycleEnded = (status) => LIFECYCLE_ENDED.includes(status);

// Whether the lifecycle poll stops at this status.
export const lifecycleStops = (kind, status) =>
  lifecycleEnded(status) || (status === 'approved' && kind === 'replace-validator');

// The dialog's confirm button: {label, disabled}.
export function confirmButton(dialog, lifecycle) {
  const texts = DIALOGS[dialog.kind];
  if (dialog.busy) return { label: texts.busy, disabled: true };
  const status = lifecycle?.status;
  if (status === 'pending' || status === 'committing') return { label: DIALOG_EXTRAS.waiting, disabled: true };
  if (status === 'approved') {
    const label = dialog.kind === 'replace-validator' ? DIALOG_EXTRAS.approvedReplace : DIALOG_EXTRAS.approvedRemove;
    return { label, disabled: true };
  }
  if (lifecycleEnded(status)) return { label: DIALOG_EXTRAS.ended, disabled: true };
  return { label: texts.confirm, disabled: false };
}

// Escape, the close button and a click outside close the dialog except
// while its action runs or the approved change commits.
export const dialogClosable = (dialog, lifecycle) => !dialog.busy && lifecycle?.status !== 'committing';

// Closing first cancels a lifecycle request that has not ended.
export const lifecycleOpen = (lifecycle) => Boolean(lifecycle && !lifecycleEnded(lifecycle.status));

// Try Again follows only a start that surely left no ceremony open.
export const startRetryAllowed = (error) =>
  Boolean(error && typeof error === 'object' &&
    (error.category === 'not_started' || error.category === 'uncertain_recovered'));

// Seconds left until the deadline (ms), never below zero.
export const remainingSeconds = (deadline, now) => Math.max(0, Math.ceil((deadline - now) / 1000));

export function countdownText(seconds) {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const two = (n) => String(n).padStart(2, '0');
  return `${ENROLLMENT.expiresIn}${two(Math.floor(s / 60))}:${two(s % 60)}`;
}

// Only web links are offered as "Open enrollment link".
export function isWebLink(url) {
  try {
    const { protocol } = new URL(url);
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
}

// The QR code's SVG document as an image address.
export const qrImageSource = (svg) => `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;

// The enrollment dialog's cancel button.
export function enrollmentCancelLabel(enrollment) {
  if (enrollment.cancelling) return ENROLLMENT.cancelling;
  return enrollment.enrollmentId ? ENROLLMENT.cancel : ENROLLMENT.close;
}
