// The Background Startup card's derived flags, status line and diagnostics.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  persistenceDiagnostics,
  persistenceFacts,
  persistenceStatusLine,
  turnOnLabel,
} from '../src/rules/persistence.js';

const RECORD = Object.freeze({
  user_preference: false,
  service_status: 'not_registered',
  legacy_service_status: 'not_registered',
  broker_status: 'unknown',
  registration_available: true,
  foreground_ownership: { foreground_allowed: true, stage: 'preflight', reason: 'clear' },
  message: 'Off.',
});

test('derived flags', () => {
  const cases = [
    [{}, { attention: false, canRegister: true, blocked: false, fullyOn: false }],
    [{ service_status: 'enabled' }, { on: true, attention: true, fullyOn: false }],
    [{ service_status: 'enabled', user_preference: true }, { fullyOn: true }],
    [{ service_status: 'requires_approval' }, { awaiting: true, attention: true }],
    [{ service_status: 'error' }, { attention: true, blocked: false }],
    [{ service_status: 'unavailable' }, { canRegister: false }],
    [{ registration_available: 'true' }, { canRegister: false }],
    [{ user_preference: true }, { attention: true, on: false }],
    [{ legacy_service_status: 'enabled' }, { olderItem: true, blocked: true, attention: true }],
    [{ legacy_service_status: 'not_found' }, { olderItem: false, blocked: false }],
    [{ foreground_ownership: { foreground_allowed: 'yes' } }, { blocked: true }],
    [{ foreground_ownership: null }, { blocked: true }],
  ];
  for (const [change, want] of cases) {
    const facts = persistenceFacts({ ...RECORD, ...change });
    for (const [key, value] of Object.entries(want)) {
      assert.equal(facts[key], value, `${JSON.stringify(change)} ${key}`);
    }
  }
  assert.equal(persistenceFacts(null).blocked, false);
});

test('status line: ownership first, then the load error, the message, the placeholder', () => {
  const blocked = { ...RECORD, foreground_ownership: { foreground_allowed: false, reason: 'broker_process_present' } };
  const line = (record, error) => persistenceStatusLine(record, persistenceFacts(record), error);
  assert.match(line(blocked, 'x'), /^Background Startup is managing remote access\./);
  assert.match(line({ ...blocked, foreground_ownership: { reason: 'other' } }, null), /^Virelant cannot confirm/);
  assert.equal(line(null, 'x'), "We couldn't check background access. Refresh status to try again.");
  assert.equal(line(RECORD, null), 'Off.');
  assert.equal(line(null, null), 'Checking Background Startup…');
});

test('diagnostics lines and the Turn On label', () => {
  const awaiting = { ...RECORD, service_status: 'requires_approval', broker_status: 'not_running' };
  assert.deepEqual(persistenceDiagnostics(awaiting, 'load failed', 'Turn Off: no'), [
    'Saved preference: Off. macOS registration: requires approval.',
    'Broker status: not running. Registration alone never establishes readiness.',
    'Foreground ownership check: allowed (preflight: clear)',
    'load failed',
    'Turn Off: no',
  ]);
  assert.deepEqual(persistenceDiagnostics({ ...RECORD, user_preference: true, service_status: 'unavailable',
    broker_status: null, foreground_ownership: undefined }, null, null), [
    'Saved preference: On. macOS registration: unavailable right now.',
    'Broker status: not yet confirmed. Registration alone never establishes readiness.',
  ]);
  assert.equal(turnOnLabel({ attention: false }, false), 'Turn On');
  assert.equal(turnOnLabel({ attention: true }, false), 'Retry Registration');
  assert.equal(turnOnLabel({ attention: true }, true), 'Updating…');
});
