// The screens' controllers in the frame, with a scripted bridge: records
// that actions answer against polls in flight, stale checks, one release
// check at a time.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Panel } from '../src/frame/panel.js';
import { bridge, settled, stillClock } from './fakes.mjs';

async function started() {
  const fake = bridge();
  const time = stillClock();
  const panel = new Panel({ call: fake.call, clock: time });
  panel.start();
  fake.answer('restore_desktop_session', { status: 'signed-in' });
  fake.answer('get_build_identity', { environment: 'production' });
  await settled();
  return { panel, fake, time };
}

test('a Background Startup record from set_persistence outranks the poll in flight', async () => {
  const { panel, fake } = await started();
  assert.equal(fake.count('get_persistence_status'), 1);
  panel.backgroundStartup.setConsent(true);
  panel.backgroundStartup.change(true);
  fake.answer('set_persistence', { message: 'on' });
  await settled();
  fake.answer('get_persistence_status', { message: 'old' });
  await settled();
  assert.equal(panel.state.persistence.record.message, 'on');
  assert.equal(panel.state.persistence.busy, true);
  // The poll after the change counts.
  fake.answer('get_persistence_status', { message: 'after' });
  await settled();
  assert.equal(panel.state.persistence.record.message, 'after');
  assert.equal(panel.state.persistence.busy, false);
  assert.equal(panel.state.persistence.consent, false);
});

test('only the newest readiness check counts', async () => {
  const { panel, fake } = await started();
  panel.checks.run();
  fake.answer('get_diagnostics', { summary: 'old' });
  await settled();
  assert.equal(panel.state.diagnostics.record, null);
  fake.fail('get_diagnostics', 'boom');
  await settled();
  assert.equal(panel.state.diagnostics.unavailable, true);
  assert.equal(panel.state.actionError.action, 'diagnostics');
  panel.state.actionError.retry();
  fake.answer('get_diagnostics', { summary: 'new' });
  await settled();
  assert.equal(panel.state.diagnostics.record.summary, 'new');
  assert.equal(panel.state.actionError, null);
});

test('one release check in flight; the next one 360 minutes after the last started', async () => {
  const { panel, fake, time } = await started();
  assert.equal(fake.count('get_latest_release'), 1);
  time.advance(21_600_000);
  panel.windowFocused();
  assert.equal(fake.count('get_latest_release'), 1);
  fake.answer('plugin:app|version', '0.1.0');
  fake.answer('get_latest_release', { channel: 'production', version: '0.2.0' });
  await settled();
  assert.equal(panel.state.release.kind, 'update-available');
  panel.releases.openDialog();
  assert.equal(panel.state.updateDialog.open, true);
  panel.windowFocused();
  assert.equal(fake.count('get_latest_release'), 1);
  fake.answer('plugin:app|version', '0.1.0');
  fake.fail('get_latest_release', 'offline');
  await settled();
  // No longer an update: the dialog closes.
  assert.equal(panel.state.release.kind, 'unavailable');
  assert.equal(panel.state.updateDialog.open, false);
});
