// The frame's interface to the screens, with a scripted command bridge and
// a clock that only moves when told: status records from other commands
// against poll answers, and reason-code routing against stale answers.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { Panel } from '../src/frame/panel.js';
import { bridge, settled, stillClock } from './fakes.mjs';

async function signedInPanel() {
  const fake = bridge();
  const panel = new Panel({ call: fake.call, clock: stillClock() });
  panel.start();
  fake.answer('restore_desktop_session', { status: 'signed-in' });
  fake.answer('get_build_identity', {});
  await settled();
  assert.equal(panel.state.session, 'signed-in');
  return { panel, fake };
}

describe('status records', () => {
  test('a record from another command outranks the poll in flight', async () => {
    const { panel, fake } = await signedInPanel();
    const started = { state: 'running', message: 'Running' };
    panel.applyStatus(started);
    fake.answer('get_server_status', { state: 'stopped', message: 'old' });
    await settled();
    assert.deepEqual(panel.state.status, started);
    assert.equal(panel.state.firstStatusPending, false);
  });

  test('a poll failing after such a record does not flag it unavailable', async () => {
    const { panel, fake } = await signedInPanel();
    panel.applyStatus({ state: 'running' });
    fake.fail('get_server_status', 'boom');
    await settled();
    assert.equal(panel.state.statusUnavailable, false);
    panel.pollStatus();
    fake.fail('get_server_status', 'boom');
    await settled();
    assert.equal(panel.state.statusUnavailable, true);
    assert.deepEqual(panel.state.status, { state: 'running' });
  });
});

describe('reason codes', () => {
  const cases = [
    ['account_revoked', 'signed-out'],
    ['local_shutdown', 'local-shutdown-error'],
    ['target_conflict', 'target-conflict'],
    ['target_limit_reached', 'target-limit-reached'],
    ['target_over_limit', 'target-over-limit'],
    ['target_registration_required', 'registration-required'],
  ];
  for (const [code, session] of cases) {
    test(`${code} moves the gate to ${session} and outdates a revalidation in flight`, async () => {
      const { panel, fake } = await signedInPanel();
      panel.revalidate();
      assert.equal(fake.count('revalidate_desktop_session'), 1);
      assert.equal(panel.routeReasonCode(code), true);
      fake.answer('revalidate_desktop_session', 'target-conflict');
      await settled();
      assert.equal(panel.state.session, session);
    });
  }

  test('other errors are left to the screen', async () => {
    const { panel } = await signedInPanel();
    const generation = panel.generation;
    for (const error of ['Server is not running.', 'busy', { category: 'x', message: 'y' }]) {
      assert.equal(panel.routeReasonCode(error), false);
    }
    assert.equal(panel.state.session, 'signed-in');
    assert.equal(panel.generation, generation);
  });

  test('signed out by a reason code, the sign-in screen starts afresh', async () => {
    const { panel } = await signedInPanel();
    panel.signIn.draft = 'typed@example.com';
    panel.routeReasonCode('account_revoked');
    await settled();
    assert.equal(panel.state.signIn.step, 'email');
    assert.equal(panel.signIn.draft, '');
  });
});

test('the action error: one at a time, cleared by null', async () => {
  const { panel } = await signedInPanel();
  const retry = () => {};
  panel.setActionError('start');
  panel.setActionError('diagnostics', retry);
  assert.deepEqual(panel.state.actionError, { action: 'diagnostics', retry });
  panel.setActionError(null);
  assert.equal(panel.state.actionError, null);
});

test('navigation only while signed in', async () => {
  const { panel, fake } = await signedInPanel();
  panel.navigate('logs');
  assert.equal(panel.state.page, 'logs');
  panel.logout();
  await settled();
  fake.answer('logout_desktop_session', null);
  await settled();
  assert.equal(panel.state.session, 'signed-out');
  assert.equal(panel.state.page, 'access');
  panel.navigate('permissions');
  assert.equal(panel.state.page, 'access');
});
