// The Direct Access controller against a scripted command bridge and a
// clock moved by the test: the polls, stale answers, the connection
// package, the dialogs' actions and the enrollment ceremony.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { createDirectAccess } from '../src/frame/direct_access.js';
import { Store } from '../src/frame/store.js';
import { sessionFromReasonCode } from '../src/rules/session.js';

const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
};

function fakeClock() {
  let now = 0;
  let ids = 0;
  const timers = new Map();
  const add = (fn, ms, every) => {
    timers.set(++ids, { at: now + ms, fn, every });
    return ids;
  };
  return {
    now: () => now,
    setTimeout: (fn, ms) => add(fn, ms, 0),
    setInterval: (fn, ms) => add(fn, ms, ms),
    clearTimeout: (id) => timers.delete(id),
    clearInterval: (id) => timers.delete(id),
    pending: () => timers.size,
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        let next = null;
        for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
        if (!next) break;
        const [id, t] = next;
        now = t.at;
        if (t.every) t.at += t.every;
        else timers.delete(id);
        t.fn();
        await flush();
      }
      now = end;
      await flush();
    },
  };
}

// Answers by command: a function of the arguments giving {ok}, {err} or
// 'hold' (answered later with release()).
function fakeBridge() {
  const calls = [];
  const held = [];
  const answers = {};
  const call = (name, args = {}) => {
    calls.push({ name, args });
    const answer = answers[name];
    const outcome = typeof answer === 'function' ? answer(args) : answer;
    if (outcome === undefined) return Promise.reject(`unanswered ${name}`);
    if (outcome === 'hold') return new Promise((resolve, reject) => held.push({ name, resolve, reject }));
    return 'err' in outcome ? Promise.reject(outcome.err) : Promise.resolve(structuredClone(outcome.ok));
  };
  const release = async (name, outcome) => {
    const at = held.findIndex((c) => c.name === name);
    assert.notEqual(at, -1, `no held ${name}`);
    const [c] = held.splice(at, 1);
    if ('err' in outcome) c.reject(outcome.err);
    else c.resolve(outcome.ok);
    await flush();
  };
  const named = (name) => calls.filter((c) => c.name === name).map((c) => c.args);
  return { call, calls, answers, release, named, count: (name) => named(name).length };
}

const AGENT = Object.freeze({ state: 'running', pid: 4242, pairing_code: '123456', message: 'Running' });
const STOPPED = Object.freeze({ state: 'stopped', pid: null, pairing_code: null, message: 'Stopped' });
const ENDPOINT = 'https://da.example.com';
const LINK = `${ENDPOINT}/c/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA`;
const DA = Object.freeze({
  configured: true,
  activation_requested: false,
  active: false,
  canonical_endpoint: ENDPOINT,
  verified_at: 1,
  connection_security: 'secure_https',
  entrance_configured: false,
  validator_enrolled: false,
  validator_online: false,
});
const ACTIVE = Object.freeze({ ...DA, active: true, entrance_configured: true, validator_enrolled: true,
  validator_online: true });
const RECONCILED = Object.freeze({ ok: { secure_link: LINK, server_status: AGENT } });
const QR = Object.freeze({ enrollment_id: 'enr-1', expires_in: 300, qr_svg: '<svg/>',
  enrollment_url: 'https://v.example/e/secret' });

// A panel frame reduced to what the controller uses.
function setup({ agent = AGENT, answers = {} } = {}) {
  const bridge = fakeBridge();
  Object.assign(bridge.answers, { get_direct_access_status: { ok: DA } }, answers);
  const clock = fakeClock();
  const focus = [];
  const panel = {
    call: bridge.call,
    clock,
    store: new Store({ session: 'signed-in', page: 'access', status: agent, directAccess: null }),
    get state() {
      return this.store.state;
    },
    applyStatus(record) {
      this.store.set({ status: record });
      this.directAccess.onStatus(record);
    },
    routeReasonCode(error) {
      const session = sessionFromReasonCode(error);
      if (session) this.store.set({ session });
      return session !== null;
    },
    onWindowFocus: (listener) => focus.push(listener),
  };
  panel.directAccess = createDirectAccess(panel);
  const copied = [];
  panel.directAccess.clipboard = { writeText: async (text) => copied.push(text) };
  const da = () => panel.state.directAccess;
  return { panel, bridge, clock, da, copied, focus: async () => {
    for (const listener of focus) listener();
    await flush();
  } };
}

async function started(options) {
  const t = setup(options);
  t.panel.directAccess.start();
  await flush();
  return t;
}

describe('status poll', () => {
  test('only while the agent runs: at once, every 5 s, on focus; a stop drops everything', async () => {
    const t = await started({ agent: STOPPED });
    await t.clock.advance(20000);
    assert.equal(t.bridge.count('get_direct_access_status'), 0);
    t.panel.applyStatus(AGENT);
    await flush();
    assert.equal(t.bridge.count('get_direct_access_status'), 1);
    assert.deepEqual(t.da().status, DA);
    await t.clock.advance(5000);
    assert.equal(t.bridge.count('get_direct_access_status'), 2);
    await t.focus();
    assert.equal(t.bridge.count('get_direct_access_status'), 3);

    t.bridge.answers.get_direct_access_status = { ok: ACTIVE };
    t.bridge.answers.reconcile_direct_access_connection_package = { ok: { secure_link: LINK,
      server_status: AGENT } };
    await t.clock.advance(5000);
    assert.equal(t.da().freshLink, LINK);
    assert.equal(t.da().selected, true);
    t.panel.directAccess.openDialog('rotate-link');

    t.panel.applyStatus(STOPPED);
    await flush();
    const after = t.bridge.count('get_direct_access_status');
    await t.clock.advance(15000);
    assert.equal(t.bridge.count('get_direct_access_status'), after);
    assert.equal(t.da().status, null);
    assert.equal(t.da().freshLink, null);
    assert.equal(t.da().dialog, null);
    assert.equal(t.da().verification, 'idle');
    // The option stays selected and the field keeps the endpoint.
    assert.equal(t.da().selected, true);
    assert.equal(t.da().endpoint, ENDPOINT);
  });

  test('an answer from before the agent stopped changes nothing', async () => {
    const t = await started({ answers: { get_direct_access_status: 'hold' } });
    t.panel.applyStatus(STOPPED);
    await t.bridge.release('get_direct_access_status', { ok: ACTIVE });
    assert.equal(t.da().status, null);
    assert.equal(t.da().selected, false);
  });

  test('a status closes the dialogs it no longer supports', async () => {
    const t = await started({ answers: { get_direct_access_status: { ok: ACTIVE },
      reconcile_direct_access_connection_package: RECONCILED } });
    t.panel.directAccess.openDialog('disable');
    t.bridge.answers.get_direct_access_status = { ok: { ...ACTIVE, active: false, activation_requested: true } };
    await t.clock.advance(5000);
    assert.equal(t.da().dialog.kind, 'disable');
    t.bridge.answers.get_direct_access_status = { ok: DA };
    await t.clock.advance(5000);
    assert.equal(t.da().dialog, null);
  });
});

describe('verify', () => {
  test('starts the agent, reads the status, verifies the trimmed field and keeps the canonical form', async () => {
    const t = await started({ agent: STOPPED, answers: {
      ensure_agent_for_direct_access: 'hold',
      get_direct_access_status: { ok: { ...DA, configured: false, canonical_endpoint: null } },
      verify_direct_access_endpoint: 'hold',
    } });
    const verified = { ...DA, canonical_endpoint: 'http://127.0.0.1:18080' };
    const c = t.panel.directAccess;
    c.select();
    c.editEndpoint('  127.0.0.1:18080 ');
    c.verify();
    c.verify();
    await flush();
    assert.equal(t.bridge.count('ensure_agent_for_direct_access'), 1);
    assert.equal(t.da().agentPhase, 'starting');
    await t.bridge.release('ensure_agent_for_direct_access', { ok: AGENT });
    assert.deepEqual(t.panel.state.status, AGENT);
    assert.equal(t.da().verification, 'verifying');
    assert.equal(t.da().agentPhase, 'idle');
    assert.deepEqual(t.bridge.named('verify_direct_access_endpoint'), [{ endpoint: '127.0.0.1:18080' }]);
    const reads = t.bridge.count('get_direct_access_status');
    t.bridge.answers.get_direct_access_status = { ok: verified };
    await t.bridge.release('verify_direct_access_endpoint', { ok: { status: 'verified',
      message: 'Endpoint verified. This address routes to this Virelant device.',
      canonical_endpoint: 'http://127.0.0.1:18080' } });
    assert.equal(t.da().endpoint, 'http://127.0.0.1:18080');
    assert.equal(t.da().dirty, false);
    assert.equal(t.da().verification, 'verified');
    assert.equal(t.bridge.count('get_direct_access_status'), reads + 1);
  });

  const failures = [
    ['a reason code moves the gate', { ensure_agent_for_direct_access: { err: 'account_revoked' } },
      'account_revoked', 'signed-out'],
    ['an agent that is not running', { ensure_agent_for_direct_access: { ok: { ...STOPPED, state: 'error',
      message: 'Agent exited.' } } }, 'Agent exited.', 'signed-in'],
    ['an agent that is not running, without a message', { ensure_agent_for_direct_access: { ok: { ...STOPPED,
      message: '' } } }, 'The Virelant Agent is not ready.', 'signed-in'],
    ['a refused verification', { ensure_agent_for_direct_access: { ok: AGENT },
      verify_direct_access_endpoint: { err: 'The endpoint request is too large to verify.' } },
      'The endpoint request is too large to verify.', 'signed-in'],
    ['an unreadable error', { ensure_agent_for_direct_access: { ok: AGENT },
      verify_direct_access_endpoint: { err: { code: 1 } } },
      'The Virelant Agent could not verify this endpoint.', 'signed-in'],
  ];
  for (const [name, answers, message, session] of failures) {
    test(name, async () => {
      const t = await started({ agent: STOPPED, answers });
      t.panel.directAccess.editEndpoint('example.com');
      await t.panel.directAccess.verify();
      assert.equal(t.da().verification, 'error');
      assert.equal(t.da().verificationMessage, message);
      assert.equal(t.da().agentPhase, 'idle');
      assert.equal(t.panel.state.session, session);
    });
  }

  test('a blank field is not verified', async () => {
    const t = await started();
    t.panel.directAccess.editEndpoint('   ');
    await t.panel.directAccess.verify();
    assert.equal(t.bridge.count('ensure_agent_for_direct_access'), 0);
  });
});

describe('turn on', () => {
  const READY = { ...DA, validator_enrolled: true };
  test('enables, keeps the fresh link hidden and does not reconcile this agent', async () => {
    const t = await started({ answers: {
      get_direct_access_status: { ok: READY },
      ensure_agent_for_direct_access: { ok: AGENT },
      enable_direct_access: () => {
        t.bridge.answers.get_direct_access_status = { ok: ACTIVE };
        return { ok: { status: ACTIVE, fresh_secure_link: LINK } };
      },
    } });
    assert.equal(await t.panel.directAccess.turnOn(), true);
    await t.clock.advance(10000);
    assert.equal(t.da().freshLink, LINK);
    assert.equal(t.da().revealed, false);
    assert.equal(t.da().activationBusy, false);
    assert.equal(t.da().verification, 'verified');
    assert.equal(t.bridge.count('reconcile_direct_access_connection_package'), 0);
  });

  const failures = [
    ['prerequisites gone', { get_direct_access_status: { ok: DA } },
      'Direct Access prerequisites changed. Review the current status and try again.'],
    ['already active', { get_direct_access_status: { ok: ACTIVE } },
      'Direct Access prerequisites changed. Review the current status and try again.'],
    ['not active afterwards', { enable_direct_access: { ok: { status: READY, fresh_secure_link: null } } },
      'Direct Access could not be turned on.'],
    ['the channel sentence', { enable_direct_access:
      { err: 'The local credential channel is unavailable; Direct Access was not enabled.' } },
      'The local credential channel is unavailable; Direct Access was not enabled.'],
    ['an unreadable error', { enable_direct_access: { err: null } }, 'Direct Access could not be enabled.'],
  ];
  for (const [name, answers, message] of failures) {
    test(name, async () => {
      const t = await started({ answers: { get_direct_access_status: { ok: READY },
        ensure_agent_for_direct_access: { ok: AGENT }, ...answers } });
      assert.equal(await t.panel.directAccess.turnOn(), false);
      assert.equal(t.da().activationError, message);
      assert.equal(t.da().activationBusy, false);
      assert.equal(t.da().freshLink, null);
    });
  }
});

describe('connection package', () => {
  test('one reconciliation per agent process; Retry reconciles again', async () => {
    const failure = { category: 'uncertain', message: 'Direct Access connection details could not be restored.' };
    const t = await started({ answers: { get_direct_access_status: { ok: ACTIVE },
      reconcile_direct_access_connection_package: { err: failure } } });
    assert.equal(t.bridge.count('reconcile_direct_access_connection_package'), 1);
    assert.equal(t.da().recovery, 'failed');
    assert.equal(t.da().recoveryMessage, failure.message);
    await t.clock.advance(15000);
    assert.equal(t.bridge.count('reconcile_direct_access_connection_package'), 1);

    t.bridge.answers.reconcile_direct_access_connection_package = { ok: { secure_link: LINK,
      server_status: { ...AGENT, pairing_code: '654321' } } };
    await t.panel.directAccess.reconcile();
    assert.equal(t.da().recovery, 'idle');
    assert.equal(t.da().freshLink, LINK);
    assert.equal(t.panel.state.status.pairing_code, '654321');

    // Another agent process gets its own reconciliation.
    t.bridge.answers.reconcile_direct_access_connection_package = { ok: { secure_link: LINK,
      server_status: { ...AGENT, pid: 5000 } } };
    t.panel.applyStatus({ ...AGENT, pid: 5000 });
    await flush();
    assert.equal(t.bridge.count('reconcile_direct_access_connection_package'), 3);
  });

  test('an unreadable failure reads as uncertain', async () => {
    const t = await started({ answers: { get_direct_access_status: { ok: ACTIVE },
      reconcile_direct_access_connection_package: { err: 'boom' } } });
    assert.equal(t.da().recovery, 'failed');
    assert.match(t.da().recoveryMessage, /^The connection-package rotation result could not be confirmed\./);
  });

  test('a link for another endpoint is dropped; a missing pairing code is refreshed once per agent', async () => {
    const t = await started({ agent: { ...AGENT, pairing_code: null }, answers: {
      get_direct_access_status: { ok: ACTIVE },
      reconcile_direct_access_connection_package: { ok: { secure_link: 'https://other.example/c/x',
        server_status: { ...AGENT, pairing_code: null } } },
      refresh_pairing_code: { err: 'Server is not running.' },
    } });
    assert.equal(t.da().freshLink, null);
    assert.equal(t.bridge.count('refresh_pairing_code'), 0);
    t.bridge.answers.reconcile_direct_access_connection_package = { ok: { secure_link: LINK,
      server_status: { ...AGENT, pairing_code: null } } };
    await t.panel.directAccess.reconcile();
    assert.equal(t.da().freshLink, LINK);
    assert.equal(t.bridge.count('refresh_pairing_code'), 1);
    await t.clock.advance(15000);
    assert.equal(t.bridge.count('refresh_pairing_code'), 1);
  });

  const rotations = [
    ['not_rotated keeps the old link', { err: { category: 'not_rotated', message: 'The running Agent does not ' +
      'support connection-package rotation.' } }, LINK, 'idle'],
    ['uncertain drops it', { err: { category: 'uncertain', message: 'Rotate again.' } }, null, 'failed'],
    ['an incomplete package drops it', { ok: { secure_link: `${ENDPOINT}/c/new`, server_status: { ...AGENT,
      pairing_code: null } } }, null, 'failed'],
  ];
  for (const [name, outcome, link, recovery] of rotations) {
    test(`rotation: ${name}`, async () => {
      const t = await started({ answers: { get_direct_access_status: { ok: ACTIVE },
        reconcile_direct_access_connection_package: RECONCILED,
        rotate_direct_access_connection_package: outcome } });
      t.panel.directAccess.openDialog('rotate-link');
      await t.panel.directAccess.confirmDialog();
      assert.equal(t.da().freshLink, link);
      assert.equal(t.da().recovery, recovery);
      const message = 'err' in outcome ? outcome.err.message : 'The Agent returned an incomplete connection package.';
      assert.equal(t.da().dialog.error, message);
      assert.equal(t.da().dialog.busy, false);
    });
  }

  test('rotation success: a new hidden link, the dialog shows the result', async () => {
    const fresh = `${ENDPOINT}/c/BBBB`;
    const t = await started({ answers: { get_direct_access_status: { ok: ACTIVE },
      reconcile_direct_access_connection_package: RECONCILED,
      rotate_direct_access_connection_package: { ok: { secure_link: fresh, server_status: { ...AGENT,
        pairing_code: '999999' } } } } });
    t.panel.directAccess.toggleReveal();
    t.panel.directAccess.openDialog('rotate-link');
    await t.panel.directAccess.confirmDialog();
    assert.equal(t.da().freshLink, fresh);
    assert.equal(t.da().revealed, false);
    assert.equal(t.da().dialog.rotated, true);
    assert.equal(t.panel.state.status.pairing_code, '999999');
    await t.panel.directAccess.closeDialog();
    assert.equal(t.da().dialog, null);
  });
});

describe('dialogs', () => {
  test('turn off clears the link and keeps the endpoint verified', async () => {
    const t = await started({ answers: { get_direct_access_status: { ok: ACTIVE },
      reconcile_direct_access_connection_package: RECONCILED,
      disable_direct_access: [{ err: 'Start the Virelant Agent to turn off Direct Access.' }] } });
    const c = t.panel.directAccess;
    t.bridge.answers.disable_direct_access = { err: 'Start the Virelant Agent to turn off Direct Access.' };
    c.openDialog('disable');
    await c.confirmDialog();
    assert.equal(t.da().dialog.error, 'Start the Virelant Agent to turn off Direct Access.');
    assert.equal(t.da().freshLink, LINK);
    const off = { ...ACTIVE, active: false, entrance_configured: false };
    t.bridge.answers.disable_direct_access = { ok: off };
    t.bridge.answers.get_direct_access_status = { ok: off };
    await c.confirmDialog();
    assert.equal(t.da().dialog, null);
    assert.equal(t.da().freshLink, null);
    assert.equal(t.da().status.active, false);
    assert.equal(t.da().verification, 'verified');
    assert.equal(t.da().endpoint, ENDPOINT);
  });

  const recoveries = [
    ['still active', { ok: { ...ACTIVE, validator_enrolled: false } }, { ok: DA },
      'Direct Access could not be confirmed inactive for Trusted Validator setup.'],
    ['the status read disagrees', { ok: DA }, { ok: { ...DA, validator_enrolled: true } },
      'Direct Access could not be confirmed inactive for Trusted Validator setup.'],
    ['disable fails without text', { err: null }, { ok: DA },
      'Direct Access could not be turned off for Trusted Validator setup.'],
  ];
  for (const [name, disable, status, message] of recoveries) {
    test(`Turn Off & Set Up: ${name}`, async () => {
      const t = await started({ answers: { get_direct_access_status: { ok: { ...ACTIVE, validator_enrolled: false } },
        reconcile_direct_access_connection_package: RECONCILED } });
      t.panel.directAccess.openDialog('setup-validator-recovery');
      Object.assign(t.bridge.answers, { disable_direct_access: disable, get_direct_access_status: status });
      await t.panel.directAccess.confirmDialog();
      assert.equal(t.da().dialog.error, message);
      assert.equal(t.da().enrollment, null);
    });
  }

  test('Turn Off & Set Up opens the enrollment without activation', async () => {
    const t = await started({ answers: { get_direct_access_status: { ok: { ...ACTIVE, validator_enrolled: false } },
      reconcile_direct_access_connection_package: RECONCILED } });
    t.panel.directAccess.openDialog('setup-validator-recovery');
    Object.assign(t.bridge.answers, { disable_direct_access: { ok: DA }, get_direct_access_status: { ok: DA },
      start_trusted_validator_enrollment: 'hold' });
    await t.panel.directAccess.confirmDialog();
    assert.equal(t.da().dialog, null);
    assert.deepEqual([t.da().enrollment.mode, t.da().enrollment.activate, t.da().enrollment.state],
      ['initial', false, 'starting']);
  });

  test('replacement: polled every 2 s until approved, then the replacement enrollment', async () => {
    const t = await started({ answers: { get_direct_access_status: { ok: ACTIVE },
      reconcile_direct_access_connection_package: RECONCILED,
      start_validator_replacement: { ok: { request_id: 'life-1', action: 'replace', status: 'pending',
        expires_in: 300 } },
      get_validator_lifecycle_status: [{ err: 'ignored' }, { ok: { status: 'pending' } },
        { ok: { status: 'approved' } }],
      start_replacement_validator_enrollment: { ok: QR } } });
    const answers = t.bridge.answers.get_validator_lifecycle_status;
    t.bridge.answers.get_validator_lifecycle_status = () => answers.length > 1 ? answers.shift() : answers[0];
    t.panel.directAccess.openDialog('replace-validator');
    await t.panel.directAccess.confirmDialog();
    assert.deepEqual(t.da().lifecycle, { id: 'life-1', status: 'pending', kind: 'replace-validator' });
    await t.clock.advance(1999);
    assert.equal(t.bridge.count('get_validator_lifecycle_status'), 0);
    await t.clock.advance(1);
    await t.clock.advance(4000);
    assert.equal(t.bridge.count('get_validator_lifecycle_status'), 3);
    assert.deepEqual(t.bridge.named('get_validator_lifecycle_status')[0], { lifecycleRequestId: 'life-1' });
    assert.equal(t.da().dialog, null);
    assert.equal(t.da().enrollment.mode, 'replacement');
    assert.deepEqual(t.bridge.named('start_replacement_validator_enrollment'), [{ lifecycleRequestId: 'life-1' }]);
    await t.clock.advance(6000);
    assert.equal(t.bridge.count('get_validator_lifecycle_status'), 3);
  });

  const endings = [
    ['denied', 'The current Trusted Validator denied this request.'],
    ['expired', 'The lifecycle request expired. The current Validator did not respond in time.'],
    ['failed', 'The approved Validator removal failed. The current Validator was not removed.'],
  ];
  for (const [status, message] of endings) {
    test(`removal ${status}: the dialog says so and the poll stops`, async () => {
      const t = await started({ answers: { get_direct_access_status: { ok: ACTIVE },
        reconcile_direct_access_connection_package: RECONCILED,
        start_validator_removal: { ok: { request_id: 'life-2', action: 'delete', status: 'pending' } },
        get_validator_lifecycle_status: { ok: { status } } } });
      t.panel.directAccess.openDialog('remove-validator');
      await t.panel.directAccess.confirmDialog();
      await t.clock.advance(6000);
      assert.equal(t.bridge.count('get_validator_lifecycle_status'), 1);
      assert.equal(t.da().dialog.error, message);
      // An ended request needs no cancellation.
      await t.panel.directAccess.closeDialog();
      assert.equal(t.da().dialog, null);
      assert.equal(t.bridge.count('cancel_validator_lifecycle'), 0);
    });
  }

  test('removal committed closes the dialog and reads the status', async () => {
    const t = await started({ answers: { get_direct_access_status: { ok: ACTIVE },
      reconcile_direct_access_connection_package: RECONCILED,
      start_validator_removal: { ok: { request_id: 'life-3', action: 'delete', status: 'pending' } },
      get_validator_lifecycle_status: { ok: { status: 'committed' } } } });
    t.panel.directAccess.openDialog('remove-validator');
    await t.panel.directAccess.confirmDialog();
    const reads = t.bridge.count('get_direct_access_status');
    await t.clock.advance(2000);
    assert.equal(t.da().dialog, null);
    assert.equal(t.da().lifecycle, null);
    assert.equal(t.bridge.count('get_direct_access_status'), reads + 1);
  });

  test('closing while approval is pending cancels first; a failed cancel keeps the dialog', async () => {
    const t = await started({ answers: { get_direct_access_status: { ok: ACTIVE },
      reconcile_direct_access_connection_package: RECONCILED,
      start_validator_replacement: { ok: { request_id: 'life-4', action: 'replace', status: 'pending' } },
      get_validator_lifecycle_status: { ok: { status: 'pending' } },
      cancel_validator_lifecycle: { err: 'Start the Virelant Agent to cancel lifecycle request.' } } });
    const c = t.panel.directAccess;
    c.openDialog('replace-validator');
    await c.confirmDialog();
    await c.closeDialog();
    assert.deepEqual(t.bridge.named('cancel_validator_lifecycle'), [{ lifecycleRequestId: 'life-4' }]);
    assert.equal(t.da().dialog.error, 'Lifecycle cancellation could not be confirmed.');
    t.bridge.answers.cancel_validator_lifecycle = { ok: null };
    await c.closeDialog();
    assert.equal(t.da().dialog, null);
    const polls = t.bridge.count('get_validator_lifecycle_status');
    await t.clock.advance(6000);
    assert.equal(t.bridge.count('get_validator_lifecycle_status'), polls);
  });

  test('failing to start a request shows its text or the fallback', async () => {
    const t = await started({ answers: { get_direct_access_status: { ok: ACTIVE },
      reconcile_direct_access_connection_package: RECONCILED, start_validator_removal: { err: { code: 'x' } } } });
    t.panel.directAccess.openDialog('remove-validator');
    await t.panel.directAccess.confirmDialog();
    assert.equal(t.da().dialog.error, 'Could not start validator removal.');
    assert.equal(t.da().lifecycle, null);
  });
});

describe('enrollment', () => {
  const open = async (answers, mode = 'initial', activate = false) => {
    const t = await started({ answers });
    t.panel.directAccess.openEnrollment(mode, activate, mode === 'replacement' ? 'life-9' : null);
    await flush();
    return t;
  };

  test('QR, 2 s polls, candidate, confirm, then Turn On closes the dialog', async () => {
    const statuses = [
      { ok: { enrollment_id: 'enr-1', state: 'waiting_for_browser', expires_in: 290 } },
      { ok: { enrollment_id: 'enr-1', state: 'candidate_ready', expires_in: 280, display_label: 'Phone',
        candidate_fingerprint: 'AB:CD' } },
    ];
    const t = await open({
      start_trusted_validator_enrollment: { ok: QR },
      get_trusted_validator_enrollment_status: () => statuses.shift(),
      confirm_trusted_validator_enrollment: { ok: { state: 'completed' } },
      ensure_agent_for_direct_access: { ok: AGENT },
      enable_direct_access: () => {
        t.bridge.answers.get_direct_access_status = { ok: ACTIVE };
        return { ok: { status: ACTIVE, fresh_secure_link: LINK } };
      },
    }, 'initial', true);
    const e = () => t.da().enrollment;
    assert.deepEqual([e().state, e().enrollmentId, e().url, e().remaining], ['qr_ready', 'enr-1', QR.enrollment_url, 300]);
    await t.clock.advance(1000);
    assert.equal(e().remaining, 299);
    await t.clock.advance(1000);
    assert.deepEqual(t.bridge.named('get_trusted_validator_enrollment_status'), [{ enrollmentId: 'enr-1' }]);
    assert.equal(e().remaining, 290);
    await t.clock.advance(2000);
    assert.deepEqual([e().state, e().label, e().fingerprint, e().remaining], ['candidate_ready', 'Phone', 'AB:CD', 280]);
    await t.clock.advance(10000);
    assert.equal(t.bridge.count('get_trusted_validator_enrollment_status'), 2);

    t.bridge.answers.get_direct_access_status = { ok: { ...DA, validator_enrolled: true } };
    await t.panel.directAccess.confirmEnrollment();
    assert.deepEqual(t.bridge.named('confirm_trusted_validator_enrollment'), [{ enrollmentId: 'enr-1' }]);
    assert.equal(e().state, 'completed');
    assert.equal(e().note, 'Direct Access is now on.');
    assert.equal(t.da().freshLink, LINK);
    await t.clock.advance(1500);
    assert.equal(e(), null);
    assert.equal(t.bridge.count('cancel_trusted_validator_enrollment'), 0);
  });

  const starts = [
    [{ category: 'not_started', message: 'Start the Virelant Agent before setting up a Trusted Validator.' }, true],
    [{ category: 'uncertain_recovered', message: 'Enrollment start could not be confirmed. The unclaimed ceremony ' +
      'was safely cancelled; choose Try Again to start a new one.' }, true],
    [{ category: 'uncertain', message: 'Enrollment start could not be confirmed. No new ceremony will be started ' +
      'automatically.' }, false],
    ['A plain sentence.', false],
    [null, false],
  ];
  for (const [error, retry] of starts) {
    test(`a start failing with ${JSON.stringify(error)}`, async () => {
      const t = await open({ start_trusted_validator_enrollment: { err: error } });
      const e = t.da().enrollment;
      assert.equal(e.state, 'error');
      assert.equal(e.retry, retry);
      assert.equal(e.message, error?.message ?? (typeof error === 'string' ? error : 'Trusted Validator ' +
        'enrollment is unavailable.'));
      t.bridge.answers.start_trusted_validator_enrollment = { ok: QR };
      t.panel.directAccess.retryEnrollment();
      await flush();
      assert.equal(t.da().enrollment.state, retry ? 'qr_ready' : 'error');
    });
  }

  test('a replacement start failing cancels the lifecycle request once', async () => {
    const t = await open({ start_replacement_validator_enrollment: { err: { category: 'not_started',
      message: 'Invalid lifecycle request ID.' } }, cancel_validator_lifecycle: { ok: null } }, 'replacement');
    assert.deepEqual(t.bridge.named('cancel_validator_lifecycle'), [{ lifecycleRequestId: 'life-9' }]);
    await t.panel.directAccess.closeEnrollment();
    assert.equal(t.da().enrollment, null);
    assert.equal(t.bridge.count('cancel_validator_lifecycle'), 1);
  });

  test('the countdown reaching zero waits for the agent, without Try Again', async () => {
    const t = await open({ start_trusted_validator_enrollment: { ok: { ...QR, expires_in: 3 } },
      get_trusted_validator_enrollment_status: 'hold' });
    await t.clock.advance(3000);
    const e = t.da().enrollment;
    assert.deepEqual([e.state, e.message, e.retry, e.remaining],
      ['expired', 'Confirming ceremony expiry with the Virelant Agent…', false, 0]);
    await t.bridge.release('get_trusted_validator_enrollment_status', { err: 'Enrollment is unavailable.' });
    assert.deepEqual([t.da().enrollment.message, t.da().enrollment.retry],
      ['This enrollment ceremony has expired or is no longer available.', true]);
  });

  test('focus polls at once in qr_ready', async () => {
    const t = await open({ start_trusted_validator_enrollment: { ok: QR },
      get_trusted_validator_enrollment_status: { ok: { state: 'waiting_for_browser', expires_in: 200 } } });
    await t.focus();
    assert.equal(t.bridge.count('get_trusted_validator_enrollment_status'), 1);
  });

  const confirmations = [
    ['completed on the re-read', { ok: { state: 'candidate_ready' } }, { ok: { state: 'completed' } }, 'completed', ''],
    ['still a candidate', { err: 'timeout' }, { ok: { state: 'candidate_ready' } }, 'candidate_ready',
      'Confirmation was not completed. You can safely try Confirm again.'],
    ['anything else', { ok: { state: 'waiting_for_browser' } }, { ok: { state: 'waiting_for_browser' } }, 'error',
      'Validator enrollment could not be confirmed.'],
    ['no answer at all', { err: 'x' }, { err: 'y' }, 'error',
      'The enrollment result is unavailable. No further action was attempted.'],
  ];
  for (const [name, confirm, read, state, message] of confirmations) {
    test(`confirmation: ${name}`, async () => {
      const t = await open({ start_trusted_validator_enrollment: { ok: QR },
        get_trusted_validator_enrollment_status: { ok: { state: 'candidate_ready', expires_in: 200 } } });
      await t.clock.advance(2000);
      Object.assign(t.bridge.answers, { confirm_trusted_validator_enrollment: confirm,
        get_trusted_validator_enrollment_status: read });
      await t.panel.directAccess.confirmEnrollment();
      assert.equal(t.da().enrollment.state, state);
      if (state !== 'completed') assert.equal(t.da().enrollment.message, message);
      else assert.equal(t.da().enrollment.note, "Direct Access remains off. Use Turn On Direct Access when you're ready.");
    });
  }

  test('replacement: commit with both ids, then the status is read', async () => {
    const t = await open({ start_replacement_validator_enrollment: { ok: QR },
      get_trusted_validator_enrollment_status: { ok: { state: 'candidate_ready', expires_in: 200 } },
      commit_replacement_enrollment: { ok: { state: 'completed' } } }, 'replacement');
    await t.clock.advance(2000);
    const reads = t.bridge.count('get_direct_access_status');
    await t.panel.directAccess.confirmEnrollment();
    assert.deepEqual(t.bridge.named('commit_replacement_enrollment'),
      [{ enrollmentId: 'enr-1', lifecycleRequestId: 'life-9' }]);
    assert.equal(t.da().enrollment.state, 'completed');
    assert.equal(t.bridge.count('get_direct_access_status'), reads + 1);
  });

  const cancels = [
    ['initial', 'cancel_trusted_validator_enrollment', { enrollmentId: 'enr-1' }],
    ['replacement', 'cancel_replacement_validator_enrollment', { enrollmentId: 'enr-1', lifecycleRequestId: 'life-9' }],
  ];
  for (const [mode, command, args] of cancels) {
    test(`closing a ${mode} enrollment cancels it; a failed cancel keeps the dialog`, async () => {
      const t = await open({ [`start_${mode === 'initial' ? 'trusted' : 'replacement'}_validator_enrollment`]:
        { ok: QR }, [command]: { err: null } }, mode);
      await t.panel.directAccess.closeEnrollment();
      assert.deepEqual(t.bridge.named(command), [args]);
      assert.deepEqual([t.da().enrollment.state, t.da().enrollment.message],
        ['error', 'Cancellation could not be confirmed. This dialog remains open.']);
      t.bridge.answers[command] = { ok: null };
      await t.panel.directAccess.closeEnrollment();
      assert.equal(t.da().enrollment, null);
      await t.clock.advance(10000);
      assert.equal(t.bridge.count('get_trusted_validator_enrollment_status'), 0);
    });
  }

  test('removed from the screen, an open initial ceremony is cancelled', async () => {
    const t = await open({ start_trusted_validator_enrollment: { ok: QR },
      cancel_trusted_validator_enrollment: { ok: null } });
    t.panel.store.set({ session: 'signed-out' });
    await flush();
    assert.equal(t.da().enrollment, null);
    assert.deepEqual(t.bridge.named('cancel_trusted_validator_enrollment'), [{ enrollmentId: 'enr-1' }]);
  });

  test('a ceremony that starts after the dialog went is cancelled', async () => {
    const t = await open({ start_trusted_validator_enrollment: 'hold', cancel_trusted_validator_enrollment: { ok: null } });
    t.panel.applyStatus(STOPPED);
    await t.bridge.release('start_trusted_validator_enrollment', { ok: QR });
    assert.equal(t.da().enrollment, null);
    assert.deepEqual(t.bridge.named('cancel_trusted_validator_enrollment'), [{ enrollmentId: 'enr-1' }]);
  });

  test('copying the link: Copied for 2 s; a failure says so', async () => {
    const t = await open({ start_trusted_validator_enrollment: { ok: QR },
      get_trusted_validator_enrollment_status: 'hold' });
    await t.panel.directAccess.copyEnrollmentLink();
    assert.deepEqual(t.copied, [QR.enrollment_url]);
    assert.equal(t.da().enrollment.copied, true);
    await t.clock.advance(2000);
    assert.equal(t.da().enrollment.copied, false);
    t.panel.directAccess.clipboard = { writeText: async () => { throw new Error('denied'); } };
    await t.panel.directAccess.copyEnrollmentLink();
    assert.equal(t.da().enrollment.copyError, true);
  });
});

describe('the frame\'s calls', () => {
  test('deselect returns the field to the saved endpoint, or empties it', async () => {
    const t = await started();
    const c = t.panel.directAccess;
    c.select();
    c.editEndpoint('typed.example');
    c.deselect();
    assert.deepEqual([t.da().selected, t.da().endpoint, t.da().dirty, t.da().verification],
      [false, ENDPOINT, false, 'verified']);
    const stopped = await started({ agent: STOPPED });
    stopped.panel.directAccess.editEndpoint('typed.example');
    stopped.panel.directAccess.deselect();
    assert.deepEqual([stopped.da().endpoint, stopped.da().verification], ['', 'idle']);
  });

  test('resetProgress clears the busy flags and outdates the steps in flight', async () => {
    const t = await started({ agent: STOPPED, answers: { ensure_agent_for_direct_access: 'hold' } });
    const c = t.panel.directAccess;
    c.editEndpoint('example.com');
    c.verify();
    await flush();
    assert.equal(t.da().agentPhase, 'starting');
    c.resetProgress();
    assert.equal(t.da().agentPhase, 'idle');
    await t.bridge.release('ensure_agent_for_direct_access', { ok: AGENT });
    assert.equal(t.bridge.count('verify_direct_access_endpoint'), 0);
    assert.equal(t.da().agentPhase, 'idle');
    // A new verification may start at once.
    t.bridge.answers.ensure_agent_for_direct_access = 'hold';
    c.verify();
    await flush();
    assert.equal(t.bridge.count('ensure_agent_for_direct_access'), 2);
  });
});
