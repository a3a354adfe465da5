import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  LOGOUT_ERROR_LOCAL_SHUTDOWN,
  LOGOUT_ERROR_OTHER,
  logoutErrorText,
  revalidateButtonOutcome,
  revalidationOutcome,
  sessionFromReasonCode,
  sessionFromRestore,
} from '../src/rules/session.js';

describe('restore answer', () => {
  const cases = [
    [{ ok: { status: 'signed-in', user: { id: 'u' } } }, 'signed-in'],
    [{ ok: { status: 'signed-out', user: null } }, 'signed-out'],
    [{ ok: { status: 'target-over-limit' } }, 'target-over-limit'],
    [{ ok: { status: 'registration-required' } }, 'registration-required'],
    [{ ok: { status: 'local-shutdown-error' } }, 'local-shutdown-error'],
    // An answer the gate has no screen for keeps the saved session.
    [{ ok: { status: 'checking' } }, 'unavailable'],
    [{ ok: { status: 'bogus' } }, 'unavailable'],
    [{ ok: null }, 'unavailable'],
    [{ err: 'target_conflict' }, 'target-conflict'],
    [{ err: 'target_limit_reached' }, 'target-limit-reached'],
    [{ err: 'unavailable' }, 'unavailable'],
    [{ err: 'secure_storage' }, 'unavailable'],
    [{ err: 'target_over_limit' }, 'unavailable'],
    [{ err: { category: 'x', message: 'y' } }, 'unavailable'],
  ];
  for (const [outcome, want] of cases) {
    test(`${JSON.stringify(outcome)} → ${want}`, () => assert.equal(sessionFromRestore(outcome), want));
  }
});

test('reason codes of an agent start move the gate; other errors stay with the screen', () => {
  const cases = [
    ['account_revoked', 'signed-out'],
    ['local_shutdown', 'local-shutdown-error'],
    ['target_conflict', 'target-conflict'],
    ['target_limit_reached', 'target-limit-reached'],
    ['target_over_limit', 'target-over-limit'],
    ['target_registration_required', 'registration-required'],
    ['unavailable', null],
    ['Server is not running.', null],
    ['toString', null],
    [{ category: 'a', message: 'b' }, null],
    [undefined, null],
  ];
  for (const [error, want] of cases) assert.equal(sessionFromReasonCode(error), want, String(error));
});

test('periodic revalidation', () => {
  const blocking = ['signed-out', 'local-shutdown-error', 'target-conflict', 'target-limit-reached',
    'target-over-limit', 'registration-required'];
  for (const session of ['signed-in', 'target-over-limit']) {
    for (const word of blocking) assert.deepEqual(revalidationOutcome(session, word), { state: word, bump: true });
    for (const word of ['unavailable', 'busy', 'nonsense']) assert.equal(revalidationOutcome(session, word), null);
  }
  assert.equal(revalidationOutcome('signed-in', 'valid'), null);
  assert.deepEqual(revalidationOutcome('target-over-limit', 'valid'), { state: 'signed-in', bump: true });
});

test('revalidate buttons of the blocked screens', () => {
  const signedIn = (bump) => ({ state: 'signed-in', bump });
  // word → [Retry registration, Check Again, Retry after a local shutdown error]
  const table = {
    valid: [signedIn(false), signedIn(true), signedIn(true)],
    unavailable: [signedIn(false), null, null],
    busy: [null, null, null],
    'signed-out': Array(3).fill({ state: 'signed-out', bump: true }),
    'local-shutdown-error': [{ state: 'local-shutdown-error', bump: true }, { state: 'local-shutdown-error', bump: true },
      null],
    'target-over-limit': Array(3).fill({ state: 'target-over-limit', bump: false }),
    'target-conflict': [{ state: 'target-conflict', bump: false }, { state: 'target-conflict', bump: false }, null],
    'target-limit-reached': [{ state: 'target-limit-reached', bump: false },
      { state: 'target-limit-reached', bump: false }, null],
    'registration-required': [{ state: 'registration-required', bump: false },
      { state: 'registration-required', bump: false }, null],
    nonsense: [null, null, null],
  };
  const buttons = ['retry-registration', 'check-again', 'retry-local-shutdown'];
  for (const [word, wants] of Object.entries(table)) {
    buttons.forEach((button, i) => assert.deepEqual(revalidateButtonOutcome(button, word), wants[i], `${button} ${word}`));
  }
});

test('logout failure texts', () => {
  assert.equal(logoutErrorText('local_shutdown'), LOGOUT_ERROR_LOCAL_SHUTDOWN);
  for (const error of ['unavailable', 'busy', 'Virelant is quitting.', undefined]) {
    assert.equal(logoutErrorText(error), LOGOUT_ERROR_OTHER);
  }
});
