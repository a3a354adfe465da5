// The sign-in screen's rules: its states, the poll cadence and what each
// answer of the ceremony's commands leads to.

export const SIGN_IN_STATES = Object.freeze([
  'email',
  'requesting',
  'start-error',
  'invalid-email',
  'waiting',
  'completing',
  'exchange-error',
  'storage-error',
  'target-conflict',
  'target-limit-reached',
  'registration-required',
  'expired',
  'invalid',
  'resetting',
]);

export const MIN_POLL_SECONDS = 3;

// Seconds between approval polls; the account service may ask for less
// than the floor, or send nonsense.
export function pollDelaySeconds(pollInterval) {
  return Number.isFinite(pollInterval) ? Math.max(MIN_POLL_SECONDS, pollInterval) : MIN_POLL_SECONDS;
}

// What a poll answer (a failed call counts as "unavailable") leads to:
// {keepPolling, interrupted} | {complete: true} | {state}.
export function pollOutcome(word) {
  if (word === 'pending' || word === 'unavailable') return { keepPolling: true, interrupted: word === 'unavailable' };
  if (word === 'approved') return { complete: true };
  // A word the screen has no text for ends the attempt like "invalid".
  return { state: SIGN_IN_STATES.includes(word) ? word : 'invalid' };
}

// A failed completion: {gate} moves the session gate, {state} stays on the
// sign-in screen.
export function completionFailure(error) {
  switch (error) {
    case 'target_over_limit':
      return { gate: 'target-over-limit' };
    case 'local_shutdown':
      return { gate: 'local-shutdown-error' };
    case 'target_conflict':
      return { state: 'target-conflict' };
    case 'target_limit_reached':
      return { state: 'target-limit-reached' };
    case 'target_registration_required':
      return { state: 'registration-required' };
    case 'invalid':
      return { state: 'invalid' };
    case 'secure_storage':
      return { state: 'storage-error' };
    default:
      return { state: 'exchange-error' };
  }
}

export const startFailureState = (error) => (error === 'invalid_email' ? 'invalid-email' : 'start-error');

// The form (field and submit button) shows in these states.
export const showsEmailForm = (state) =>
  ['email', 'requesting', 'start-error', 'invalid-email', 'resetting'].includes(state);
