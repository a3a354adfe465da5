// The session gate's rules: which state an answer of the account commands
// moves the gate to, and whether that move makes older answers stale.

export const SESSION_STATES = Object.freeze([
  'checking',
  'unavailable',
  'signed-out',
  'signed-in',
  'target-conflict',
  'target-limit-reached',
  'target-over-limit',
  'registration-required',
  'local-shutdown-error',
]);

export const isSessionState = (value) => SESSION_STATES.includes(value);

// The restore's answer ({ok} or {err}) as a session state.
export function sessionFromRestore(outcome) {
  if ('ok' in outcome) {
    const status = outcome.ok?.status;
    return isSessionState(status) && status !== 'checking' ? status : 'unavailable';
  }
  if (outcome.err === 'target_conflict') return 'target-conflict';
  if (outcome.err === 'target_limit_reached') return 'target-limit-reached';
  return 'unavailable';
}

// Account reason codes that an agent start can reject with.
const REASON_CODES = Object.freeze({
  account_revoked: 'signed-out',
  local_shutdown: 'local-shutdown-error',
  target_conflict: 'target-conflict',
  target_limit_reached: 'target-limit-reached',
  target_over_limit: 'target-over-limit',
  target_registration_required: 'registration-required',
});

// The gate state for an agent command's error, or null when the calling
// screen handles the error itself.
export function sessionFromReasonCode(error) {
  return typeof error === 'string' && Object.hasOwn(REASON_CODES, error) ? REASON_CODES[error] : null;
}

// Revalidation words that always become the session state.
const BLOCKING_WORDS = Object.freeze([
  'signed-out',
  'local-shutdown-error',
  'target-conflict',
  'target-limit-reached',
  'target-over-limit',
  'registration-required',
]);

export const revalidatesIn = (session) => session === 'signed-in' || session === 'target-over-limit';

// The periodic or focus revalidation: {state, bump} or null (no change).
export function revalidationOutcome(session, word) {
  if (BLOCKING_WORDS.includes(word)) return { state: word, bump: true };
  if (word === 'valid' && session === 'target-over-limit') return { state: 'signed-in', bump: true };
  return null;
}

// Only these two moves make the buttons' answers stale for others.
const bumpsFromButton = (word) => word === 'signed-out' || word === 'local-shutdown-error';

// The blocked screens' revalidate buttons: "retry-registration",
// "check-again", "retry-local-shutdown".
export function revalidateButtonOutcome(button, word) {
  switch (button) {
    case 'retry-registration':
      if (word === 'valid' || word === 'unavailable') return { state: 'signed-in', bump: false };
      break;
    case 'check-again':
      if (word === 'valid') return { state: 'signed-in', bump: true };
      if (word === 'unavailable') return null;
      break;
    case 'retry-local-shutdown':
      if (word === 'valid') return { state: 'signed-in', bump: true };
      if (word === 'signed-out' || word === 'target-over-limit') return { state: word, bump: bumpsFromButton(word) };
      return null;
    default:
      throw new Error(`unknown revalidate button ${button}`);
  }
  if (BLOCKING_WORDS.includes(word)) return { state: word, bump: bumpsFromButton(word) };
  return null;
}

export const LOGOUT_ERROR_LOCAL_SHUTDOWN =
  'Virelant could not stop the local Agent. Check local access and retry Logout.';
export const LOGOUT_ERROR_OTHER = 'Logout could not securely finish. Retry Logout.';

export const logoutErrorText = (error) =>
  error === 'local_shutdown' ? LOGOUT_ERROR_LOCAL_SHUTDOWN : LOGOUT_ERROR_OTHER;
