import assert from 'node:assert/strict';
import { test } from 'node:test';

import { completionFailure, pollDelaySeconds, pollOutcome, startFailureState } from '../src/rules/sign_in.js';

test('poll interval has a floor of three seconds', () => {
  const cases = [[0, 3], [1, 3], [2.5, 3], [3, 3], [5, 5], [30, 30], [undefined, 3], [Number.NaN, 3], ['7', 3],
    [Infinity, 3]];
  for (const [given, want] of cases) assert.equal(pollDelaySeconds(given), want, String(given));
});

test('poll answers', () => {
  const cases = [
    ['pending', { keepPolling: true, interrupted: false }],
    ['unavailable', { keepPolling: true, interrupted: true }],
    ['approved', { complete: true }],
    ['expired', { state: 'expired' }],
    ['invalid', { state: 'invalid' }],
    ['something-new', { state: 'invalid' }],
    [null, { state: 'invalid' }],
  ];
  for (const [word, want] of cases) assert.deepEqual(pollOutcome(word), want, String(word));
});

test('completion failures', () => {
  const cases = [
    ['target_over_limit', { gate: 'target-over-limit' }],
    ['local_shutdown', { gate: 'local-shutdown-error' }],
    ['target_conflict', { state: 'target-conflict' }],
    ['target_limit_reached', { state: 'target-limit-reached' }],
    ['target_registration_required', { state: 'registration-required' }],
    ['invalid', { state: 'invalid' }],
    ['secure_storage', { state: 'storage-error' }],
    ['unavailable', { state: 'exchange-error' }],
    ['busy', { state: 'exchange-error' }],
    ['Virelant is quitting.', { state: 'exchange-error' }],
  ];
  for (const [error, want] of cases) assert.deepEqual(completionFailure(error), want, error);
});

test('start failures', () => {
  assert.equal(startFailureState('invalid_email'), 'invalid-email');
  for (const error of ['unavailable', 'busy', 'invalid', { message: 'x' }]) {
    assert.equal(startFailureState(error), 'start-error');
  }
});
