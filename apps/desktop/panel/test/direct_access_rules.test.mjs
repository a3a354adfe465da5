// The Direct Access option's pure rules: presentation state, the secure
// link's display forms, the countdown, and the reading of answers and errors.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  confirmButton,
  countdownText,
  dialogApplies,
  directAccessSelected,
  errorText,
  fieldAfterStatus,
  freshSecureLinkShown,
  INITIAL_DIRECT_ACCESS,
  isWebLink,
  keepsFreshLink,
  maskedLink,
  placeholderLink,
  presentationState,
  qrImageSource,
  remainingSeconds,
  resultLine,
  rotationFailure,
  secureLinkText,
  startRetryAllowed,
  subPanel,
} from '../src/rules/direct_access.js';

const da = (patch = {}) => ({ ...INITIAL_DIRECT_ACCESS, ...patch });
const STATUS = Object.freeze({
  configured: true,
  activation_requested: false,
  active: false,
  canonical_endpoint: 'https://da.example.com',
  verified_at: 1,
  connection_security: 'secure_https',
  entrance_configured: false,
  validator_enrolled: false,
  validator_online: false,
});
const status = (patch = {}) => ({ ...STATUS, ...patch });

describe('presentation state', () => {
  const cases = [
    ['active wins over everything', { status: status({ active: true }), dirty: true, agentPhase: 'starting' }, 'active'],
    ['an edit while the agent starts', { dirty: true, agentPhase: 'starting' }, 'starting-agent'],
    ['a rejected endpoint while the status is read', { verification: 'rejected', agentPhase: 'checking' },
      'status-check'],
    ['verifying an edit', { dirty: true, verification: 'verifying' }, 'verifying'],
    ['an unreachable endpoint over a configured one', { verification: 'unreachable', status: status() }, 'setup'],
    ['an edit over a ready configuration', { dirty: true, status: status({ validator_enrolled: true }) }, 'setup'],
    ['the agent starting, nothing pending', { agentPhase: 'starting', verification: 'verified' }, 'starting-agent'],
    ['Turn On reading the status', { agentPhase: 'checking', activationBusy: true }, 'status-check'],
    ['Turn On calling enable', { activationBusy: true, status: status({ validator_enrolled: true }) }, 'enabling'],
    ['configured with a validator', { status: status({ validator_enrolled: true }) }, 'ready-off'],
    ['configured without a validator', { status: status() }, 'validator-required'],
    ['verified, status not read yet', { verification: 'verified' }, 'validator-required'],
    ['nothing yet', {}, 'setup'],
  ];
  for (const [name, patch, want] of cases) {
    test(name, () => assert.equal(presentationState(da(patch)), want));
  }

  test('sub-panels', () => {
    assert.deepEqual(
      ['active', 'ready-off', 'enabling', 'validator-required', 'verifying', 'starting-agent', 'setup'].map(subPanel),
      ['active', 'ready', 'ready', 'setup', 'setup', 'setup', 'setup']);
  });
});

describe('selection and the secure link', () => {
  test('selected by the owner or by an active or requested status', () => {
    const cases = [
      [null, false],
      [da(), false],
      [da({ selected: true }), true],
      [da({ status: status({ active: true }) }), true],
      [da({ status: status({ activation_requested: true }) }), true],
    ];
    for (const [directAccess, want] of cases) assert.equal(directAccessSelected({ directAccess }), want);
  });

  test('display forms', () => {
    assert.equal(placeholderLink('https://da.example.com'), 'https://da.example.com/c/••••••••');
    assert.equal(maskedLink('https://da.example.com/c/abc/c/secret'), 'https://da.example.com/c/abc/c/••••••••••••');
    assert.equal(maskedLink('https://da.example.com/entrance'), 'Secure Direct Access link hidden');
    const active = status({ active: true, entrance_configured: true });
    const link = 'https://da.example.com/c/s3cret';
    assert.equal(secureLinkText(da({ status: active })), 'https://da.example.com/c/••••••••');
    assert.equal(secureLinkText(da({ status: active, freshLink: link })), 'https://da.example.com/c/••••••••••••');
    assert.equal(secureLinkText(da({ status: active, freshLink: link, revealed: true })), link);
  });

  test('a fresh link is kept only for the current endpoint while active', () => {
    const active = status({ active: true });
    const cases = [
      ['https://da.example.com/c/x', active, true],
      ['https://da.example.com/c/x', status(), false],
      ['https://other.example.com/c/x', active, false],
      ['https://da.example.com.evil/c/x', active, false],
      ['https://da.example.com/x', active, false],
      [null, active, false],
    ];
    for (const [link, s, want] of cases) assert.equal(keepsFreshLink(link, s), want, `${link}`);
  });

  test('the field shows a fresh link only with entrance, endpoint and a running agent', () => {
    const link = 'https://da.example.com/c/x';
    const ready = { running: true, freshLink: link, status: status({ active: true, entrance_configured: true }) };
    assert.equal(freshSecureLinkShown({ directAccess: da(ready) }), true);
    assert.equal(freshSecureLinkShown({ directAccess: da({ ...ready, running: false }) }), false);
    assert.equal(freshSecureLinkShown({ directAccess: da({ ...ready, freshLink: null }) }), false);
    assert.equal(freshSecureLinkShown({ directAccess: da({ ...ready,
      status: status({ active: true, entrance_configured: false }) }) }), false);
    assert.equal(freshSecureLinkShown({ directAccess: null }), false);
  });
});

describe('status answers', () => {
  const verified = { endpoint: 'https://da.example.com', verification: 'verified',
    verificationMessage: 'Endpoint verified. This address routes to this Virelant device.', dirty: false };
  const cases = [
    ['configured, nothing pending: the saved endpoint', {}, status(), verified],
    ['configured but the owner is editing', { dirty: true, endpoint: 'new' }, status(), {}],
    ['configured but a verification failed', { verification: 'rejected' }, status(), {}],
    ['active overrides an edit', { dirty: true }, status({ active: true }), verified],
    ['not configured, nothing pending: cleared', { endpoint: 'x', verification: 'verified' },
      status({ configured: false }), { endpoint: '', verification: 'idle', verificationMessage: '' }],
    ['not configured while verifying', { verification: 'verifying' }, status({ configured: false }), {}],
    ['configured without an endpoint', {}, status({ canonical_endpoint: null }), {}],
  ];
  for (const [name, patch, s, want] of cases) test(name, () => assert.deepEqual(fieldAfterStatus(da(patch), s), want));

  test('which dialogs a status keeps', () => {
    const cases = [
      ['rotate-link', status({ active: true }), true],
      ['rotate-link', status(), false],
      ['replace-validator', status(), false],
      ['remove-validator', status({ active: true }), true],
      ['disable', status({ activation_requested: true }), true],
      ['disable', status(), false],
      ['setup-validator-recovery', status(), true],
    ];
    for (const [kind, s, want] of cases) assert.equal(dialogApplies(kind, s), want, kind);
  });
});

describe('errors', () => {
  test('error texts', () => {
    const cases = [
      ['Start the Virelant Agent.', 'Start the Virelant Agent.'],
      [{ category: 'not_started', message: 'From the object.' }, 'From the object.'],
      [{ message: '' }, 'fallback'],
      [null, 'fallback'],
      [42, 'fallback'],
      ['', 'fallback'],
    ];
    for (const [error, want] of cases) assert.equal(errorText(error, 'fallback'), want);
  });

  test('rotation failures: an unreadable error counts as uncertain', () => {
    assert.deepEqual(rotationFailure({ category: 'not_rotated', message: 'Nope.' }),
      { category: 'not_rotated', message: 'Nope.' });
    for (const error of ['text', null, { category: 'not_rotated' }, { message: 'm' }]) {
      assert.equal(rotationFailure(error).category, 'uncertain');
      assert.match(rotationFailure(error).message, /^The connection-package rotation result could not be confirmed\./);
    }
  });

  test('Try Again only after a start that left nothing open', () => {
    const cases = [
      [{ category: 'not_started', message: 'm' }, true],
      [{ category: 'uncertain_recovered', message: 'm' }, true],
      [{ category: 'uncertain', message: 'm' }, false],
      ['not_started', false],
      [null, false],
    ];
    for (const [error, want] of cases) assert.equal(startRetryAllowed(error), want, JSON.stringify(error));
  });
});

test('the setup result line', () => {
  const cases = [
    [{}, null],
    [{ agentPhase: 'starting' }, { mark: '…', text: 'Starting Virelant…' }],
    [{ agentPhase: 'checking', verification: 'idle' }, { mark: '…',
      text: 'Reading Direct Access status from the Virelant Agent…' }],
    [{ verification: 'verifying' }, { mark: '…', text: 'Checking this endpoint with the Virelant Agent…' }],
    [{ verification: 'verified', verificationMessage: 'OK.' }, { mark: '✓', text: 'OK.' }],
    [{ verification: 'rejected', verificationMessage: 'No.' }, { mark: '!', text: 'No.' }],
    [{ verification: 'error' }, { mark: '!', text: 'Endpoint verification did not complete.' }],
  ];
  for (const [patch, want] of cases) assert.deepEqual(resultLine(da(patch)), want, JSON.stringify(patch));
});

test('the confirm button through a lifecycle request', () => {
  const replace = { kind: 'replace-validator', busy: false };
  const remove = { kind: 'remove-validator', busy: false };
  const cases = [
    [{ kind: 'disable', busy: true }, null, 'Turning Off…', true],
    [{ kind: 'rotate-link', busy: true }, null, 'Rotating…', true],
    [{ kind: 'setup-validator-recovery', busy: true }, null, 'Rotating…', true],
    [{ ...remove, busy: true }, null, 'Requesting…', true],
    [replace, null, 'Replace Validator', false],
    [replace, { status: 'pending' }, 'Waiting…', true],
    [remove, { status: 'committing' }, 'Waiting…', true],
    [replace, { status: 'approved' }, 'Approved — Opening enrollment…', true],
    [remove, { status: 'approved' }, 'Approved', true],
    ...['denied', 'expired', 'committed', 'cancelled', 'failed'].map((s) => [remove, { status: s }, 'Request ended', true]),
  ];
  for (const [dialog, lifecycle, label, disabled] of cases) {
    assert.deepEqual(confirmButton(dialog, lifecycle), { label, disabled }, `${dialog.kind} ${lifecycle?.status}`);
  }
});

test('countdown', () => {
  const cases = [[300, 'Expires in 05:00'], [61, 'Expires in 01:01'], [9, 'Expires in 00:09'], [0, 'Expires in 00:00'],
    [-5, 'Expires in 00:00'], [NaN, 'Expires in 00:00'], [6000, 'Expires in 100:00']];
  for (const [seconds, want] of cases) assert.equal(countdownText(seconds), want);
  assert.equal(remainingSeconds(10_000, 0), 10);
  assert.equal(remainingSeconds(10_000, 9_001), 1);
  assert.equal(remainingSeconds(10_000, 10_000), 0);
  assert.equal(remainingSeconds(10_000, 20_000), 0);
});

test('only web links are offered; the QR image is a data URL of the SVG', () => {
  const cases = [['https://v.example/e/abc', true], ['http://127.0.0.1:18080/e/x', true], ['javascript:alert(1)', false],
    ['file:///etc/passwd', false], ['virelant://enroll', false], ['not a url', false], [null, false]];
  for (const [url, want] of cases) assert.equal(isWebLink(url), want, String(url));
  const svg = '<svg xmlns="http://www.w3.org/2000/svg"><rect fill="#fff"/></svg>';
  const source = qrImageSource(svg);
  assert.match(source, /^data:image\/svg\+xml;charset=utf-8,/);
  assert.equal(decodeURIComponent(source.slice(source.indexOf(',') + 1)), svg);
});
