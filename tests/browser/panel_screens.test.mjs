// The control panel's Access, Permissions and Logs pages and the update
// dialog in headless Chromium with a fake command bridge: what each status
// record shows, the actions and the records they answer, the polls and their
// stale answers, and Viewer-chosen text that must stay text.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  callCount,
  calls,
  focusWindow,
  heldCount,
  pauseClock,
  release,
  setAnswer,
  SIGNED_IN,
  STATUS,
  text,
  usePanels,
  waitCalls,
  whyNoPanel,
} from './lib/panel.mjs';
import { waitFor } from './lib/process.mjs';
import { reportSkip } from './lib/scenario.mjs';

const skip = reportSkip(await whyNoPanel());

const PERSISTENCE = Object.freeze({
  user_preference: false,
  service_status: 'not_registered',
  legacy_service_status: 'not_found',
  broker_status: 'unknown',
  registration_available: true,
  foreground_ownership: { foreground_allowed: true, stage: 'preflight', reason: 'clear' },
  message: 'Background Startup is off.',
});
const check = (key, label, state, extra = {}) =>
  ({ key, label, state, status_text: `${label} status`, description: null, ...extra });
const DIAGNOSTICS = Object.freeze({
  permissions: [
    check('screen-recording', 'Screen Recording', 'unknown', { description: 'Not probed.', action_label: 'Open Settings' }),
    check('accessibility', 'Accessibility', 'unknown', { action_label: 'Open Accessibility' }),
    check('full-disk-access', 'Full Disk Access', 'unknown'),
  ],
  diagnostics: [
    check('server-process', 'Server Process', 'ok'),
    check('port', 'Port', 'warning', { description: 'Port 19826 is free.' }),
  ],
  summary: 'Virelant Diagnostics (local checks; remote access is not certified)\nScreen Recording: unknown',
  updated_at: '12:00:00 UTC',
});
const RUNNING = Object.freeze({
  ...STATUS,
  state: 'running',
  pid: 4242,
  message: 'Running',
  access_mode: 'tailscale',
  target_url: 'http://100.64.1.2:19826/',
  pairing_code: '123456',
  url_verified: 'verified',
});
const TAILSCALE_STOPPED = Object.freeze({ ...STATUS, access_mode: 'tailscale' });
const ON = Object.freeze({ ...PERSISTENCE, user_preference: true, service_status: 'enabled',
  message: 'Background Startup is on.' });

const SCREENS = Object.freeze({
  ...SIGNED_IN,
  get_server_status: { ok: TAILSCALE_STOPPED },
  get_persistence_status: { ok: PERSISTENCE },
  get_download_permissions: { ok: { active: null, pending: null } },
  get_diagnostics: { ok: DIAGNOSTICS },
  get_reboot_helper_status: { ok: { status: 'helper_not_registered', message: 'The helper is not registered.' } },
  'plugin:app|version': { ok: '0.1.0' },
  get_latest_release: { ok: { channel: 'production', version: '0.1.0' } },
});

const named = (page, name) => page.getByRole('button', { name, exact: true });
const card = (page, name) => page.locator(`[data-card="${name}"]`);
const enabled = async (locator) => !(await locator.isDisabled());
const openPage = async (page, name) => {
  await page.locator('.pages').getByRole('button', { name, exact: true }).click();
  await page.getByRole('heading', { name, exact: true, level: 1 }).waitFor({ timeout: 5000 });
};
// Stops the page's clock (timers run only on runFor): no poll overwrites what an action stored.
// Clipboard writes land in window.copiedText; fail: the write rejects.
const fakeClipboard = (page, fail = false) =>
  page.evaluate((failing) => {
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: {
        writeText: async (value) => {
          if (failing) throw new Error('denied');
          window.copiedText = value;
        },
      },
    });
  }, fail);

describe('control panel screens', { skip }, () => {
  const withPanel = usePanels('screens');

  describe('Access: server status', () => {
    const cases = [
      ['running, listener unknown', { ...RUNNING, url_verified: 'unknown' }, {
        line: 'Agent started (PID 4242) — Tailscale — checking Agent listener…', dot: 'amber',
        start: ['Start Server', false], stop: ['Stop Server', true], viewer: false, modes: false }],
      ['running and verified', { ...RUNNING, access_mode: 'same-network', pid: null }, {
        line: 'Server running — Same Network — Agent listener ready', dot: 'green',
        start: ['Start Server', false], stop: ['Stop Server', true], viewer: true, modes: false }],
      ['running, startup address missing', { ...RUNNING, url_verified: 'unreachable', listener_failure: 'target_missing' }, {
        line: 'Agent started (PID 4242) — Tailscale — startup address unavailable', dot: 'amber', viewer: false,
        box: 'The Agent has not reported its startup address. Check its startup logs and the Permissions page, then ' +
          'stop and retry.', code: 'Diagnostic code: target_missing' }],
      ['running, unreachable', { ...RUNNING, url_verified: 'unreachable', access_mode: 'lan' }, {
        line: 'Agent started (PID 4242) — lan — Agent listener unreachable', dot: 'amber',
        box: 'Desktop could not reach the Agent. Check the selected access mode and Permissions, then stop and ' +
          'restart the server.' }],
      ['running, identity unverified', { ...RUNNING, url_verified: 'identity_unverified', access_mode: null }, {
        line: 'Agent started (PID 4242) — Agent identity unverified', dot: 'amber',
        box: 'Desktop could not verify the Agent. Stop and restart the server, then check Logs if the issue persists.' }],
      ['starting', { ...TAILSCALE_STOPPED, state: 'starting' }, {
        line: 'Starting…', dot: 'amber', start: ['Starting…', false], stop: ['Stop Server', true], modes: false }],
      ['stopping', { ...RUNNING, state: 'stopping' }, {
        line: 'Stopping…', dot: 'amber', start: ['Start Server', false], stop: ['Stopping…', false], modes: false }],
      ['error', { ...TAILSCALE_STOPPED, state: 'error', message: 'Agent crashed' }, {
        line: 'Error — Agent crashed', dot: 'red', start: ['Start Server', true], stop: ['Stop Server', false],
        modes: true }],
      ['stopped early, Tailscale without address', { ...TAILSCALE_STOPPED,
        message: 'Agent exited before becoming ready: Tailscale has no address available (exit 3)' }, {
        line: 'Server stopped', dot: 'gray', start: ['Start Server', true], modes: true,
        box: 'Tailscale has no address available to this macOS user. Open Tailscale and confirm it is connected, ' +
          'then retry. You can also select Same Network for a trusted local network.' }],
      ['stopped early, other reason', { ...TAILSCALE_STOPPED, message: 'Agent exited before becoming ready (9)' }, {
        line: 'Server stopped', box: 'The Agent stopped before it was ready. Check Permissions and the startup logs, ' +
          'then try Start Server again.' }],
      ['stopped without a mode', STATUS, {
        line: 'Server stopped', dot: 'gray', start: ['Select mode first', false], stop: ['Stop Server', false],
        viewer: false, modes: true }],
    ];
    for (const [name, record, want] of cases) {
      test(name, () =>
        withPanel('status', { ...SCREENS, get_server_status: { ok: record } }, async (page) => {
          const status = card(page, 'server-status');
          await status.locator('.status-line', { hasText: want.line }).waitFor({ timeout: 5000 });
          assert.equal(await status.locator('.status-line').textContent(), want.line);
          if (want.dot) assert.equal(await status.locator('.dot').getAttribute('data-dot'), want.dot);
          if (want.start) assert.equal(await enabled(named(page, want.start[0])), want.start[1]);
          if (want.stop) assert.equal(await enabled(named(page, want.stop[0])), want.stop[1]);
          if (want.viewer !== undefined) assert.equal(await enabled(named(page, 'Open Viewer')), want.viewer);
          if (want.modes !== undefined) {
            for (const option of ['Tailscale', 'Same Network']) {
              assert.equal(await enabled(page.locator(`[data-mode-option="${option}"] button`)), want.modes, option);
            }
          }
          const boxes = await status.locator('.box').allTextContents();
          assert.deepEqual(boxes, want.box ? [want.box] : []);
          if (want.code) {
            await status.getByText('Listener diagnostics').click();
            await text(page, want.code).waitFor();
          }
        }));
    }

    test('a failed poll: gray dot, "Status unavailable", modes disabled', () =>
      withPanel('status-unavailable', { ...SCREENS, get_server_status: [{ ok: TAILSCALE_STOPPED }, { err: 'gone' }] },
        async (page) => {
          await text(page, 'Server stopped').waitFor();
          await page.clock.runFor(1500);
          await text(page, 'Status unavailable — refresh to confirm').waitFor();
          assert.equal(await card(page, 'server-status').locator('.dot').getAttribute('data-dot'), 'gray');
          assert.equal(await enabled(page.locator('[data-mode-option="Tailscale"] button')), false);
          assert.equal(await enabled(named(page, 'Start Server')), false);
        }));

    test('verified: "Open in browser:", Target URL, the six digits, Copy URL', () =>
      withPanel('details', { ...SCREENS, get_server_status: { ok: RUNNING }, open_viewer: { ok: null } },
        async (page) => {
          await fakeClipboard(page);
          const link = page.getByRole('link', { name: RUNNING.target_url });
          await link.click();
          await waitCalls(page, 'open_viewer', 1);
          await text(page, 'Open this address on another device connected to the same Tailscale network.').waitFor();
          assert.equal(await card(page, 'pairing-code').locator('.digit').allTextContents().then((d) => d.join('')),
            '123456');
          await named(page, 'Copy URL').click();
          await named(page, 'Copied!').waitFor();
          assert.equal(await page.evaluate(() => window.copiedText), RUNNING.target_url);
          await page.clock.runFor(2000);
          await named(page, 'Copy URL').waitFor();
          await fakeClipboard(page, true);
          await named(page, 'Copy URL').click();
          await text(page, 'Address could not be copied').waitFor();
        }));

    test('no connection details before the listener is verified', () =>
      withPanel('no-details', { ...SCREENS, get_server_status: { ok: { ...RUNNING, url_verified: 'unknown' } } },
        async (page) => {
          await text(page, 'Agent started (PID 4242) — Tailscale — checking Agent listener…').waitFor();
          assert.equal(await card(page, 'target-url').count(), 0);
          assert.equal(await card(page, 'pairing-code').count(), 0);
          assert.equal(await page.getByText('Open in browser:').count(), 0);
        }));
  });

  describe('Access: actions', () => {
    test('a chosen mode is stored as newest; an older poll answer does not undo it', () =>
      withPanel('mode', {
        ...SCREENS,
        get_server_status: [{ ok: TAILSCALE_STOPPED }, { hold: true }],
        set_access_mode: { ok: { ...STATUS, access_mode: 'same-network' } },
      }, async (page) => {
        await text(page, 'Server stopped').waitFor();
        assert.equal(await page.locator('[data-mode-option="Tailscale"] button').getAttribute('aria-pressed'), 'true');
        await page.clock.runFor(1500);
        assert.equal(await heldCount(page, 'get_server_status'), 1);
        await page.locator('[data-mode-option="Same Network"] button').click();
        const warning = text(page,
          '⚠ Devices on the same network may be able to reach Virelant. Only use this on a trusted network.');
        await warning.waitFor();
        await release(page, 'get_server_status', { ok: TAILSCALE_STOPPED });
        await page.clock.runFor(100);
        assert.equal(await warning.count(), 1);
        assert.deepEqual(await calls(page, 'set_access_mode'), [{ mode: 'same-network' }]);
      }));

    test('a mode that cannot be saved shows its action error', () =>
      withPanel('mode-error', { ...SCREENS, set_access_mode: { err: 'Cannot change access mode' } }, async (page) => {
        await page.locator('[data-mode-option="Same Network"] button').click();
        await text(page, 'Access mode could not be saved').waitFor();
      }));

    test('Start and Stop store their records; Open Viewer opens the Viewer', () =>
      withPanel('start-stop', {
        ...SCREENS,
        start_server: { ok: RUNNING },
        stop_server: { ok: TAILSCALE_STOPPED },
        open_viewer: [{ ok: null }, { err: 'no browser' }],
      }, async (page) => {
        await text(page, 'Server stopped').waitFor();
        // No poll runs meanwhile: what is shown comes from the actions.
        await pauseClock(page);
        await named(page, 'Start Server').click();
        await text(page, 'Server running (PID 4242) — Tailscale — Agent listener ready').waitFor();
        await named(page, 'Open Viewer').click();
        await waitCalls(page, 'open_viewer', 1);
        await named(page, 'Open Viewer').click();
        await text(page, 'Viewer could not open').waitFor();
        await named(page, 'Stop Server').click();
        await text(page, 'Server stopped').waitFor();
        // A new action cleared the old error.
        assert.equal(await text(page, 'Viewer could not open').count(), 0);
      }));

    const startFailures = [
      ['Server already starting.', 'Agent could not start'],
      ['account_revoked', 'Sign in to your Virelant account'],
      ['target_registration_required', 'Mac registration required'],
    ];
    for (const [error, want] of startFailures) {
      test(`Start failing with "${error}" shows "${want}"`, () =>
        withPanel('start-failure', { ...SCREENS, start_server: { err: error } }, async (page) => {
          await named(page, 'Start Server').click();
          await text(page, want).waitFor();
        }));
    }

    test('Stop failing shows its action error', () =>
      withPanel('stop-failure', { ...SCREENS, get_server_status: { ok: RUNNING }, stop_server: { err: 'stuck' } },
        async (page) => {
          await named(page, 'Stop Server').click();
          await text(page, 'Agent could not stop').waitFor();
        }));

    test('Regenerate: busy label, the new digits at once; a failure is not repeated', () =>
      withPanel('pairing', {
        ...SCREENS,
        get_server_status: { ok: RUNNING },
        refresh_pairing_code: [{ hold: true }, { err: 'The Agent lifecycle changed. Retry pairing refresh.' }],
      }, async (page) => {
        await named(page, 'Regenerate').waitFor();
        await pauseClock(page);
        await named(page, 'Regenerate').click();
        await named(page, 'Regenerating…').waitFor();
        assert.equal(await named(page, 'Regenerating…').isDisabled(), true);
        await release(page, 'refresh_pairing_code', { ok: { ...RUNNING, pairing_code: '654321' } });
        await named(page, 'Regenerate').waitFor();
        assert.equal((await card(page, 'pairing-code').locator('.digit').allTextContents()).join(''), '654321');
        await named(page, 'Regenerate').click();
        await text(page, 'Pairing refresh could not be confirmed').waitFor();
        await page.clock.runFor(5000);
        assert.equal(await callCount(page, 'refresh_pairing_code'), 2);
      }));

    test('verified without a code: Generate Pairing Code', () =>
      withPanel('generate', {
        ...SCREENS,
        get_server_status: { ok: { ...RUNNING, pairing_code: null } },
        refresh_pairing_code: { ok: RUNNING },
      }, async (page) => {
        await text(page, 'The existing Agent is verified. Generate a current pairing code to show its connection ' +
          'details and open the Viewer.').waitFor();
        await pauseClock(page);
        assert.equal(await enabled(named(page, 'Open Viewer')), false);
        await named(page, 'Generate Pairing Code').click();
        await card(page, 'pairing-code').waitFor();
        assert.equal(await card(page, 'generate-code').count(), 0);
      }));
  });

  describe('Access: Background Startup', () => {
    const startup = (page) => card(page, 'background-startup');

    test('polls at once, every 2500 ms, on focus and on agent state change; stale answers dropped', () =>
      withPanel('persistence-poll', {
        ...SCREENS,
        get_server_status: [{ ok: TAILSCALE_STOPPED }],
        get_persistence_status: [{ hold: true }, { ok: { ...PERSISTENCE, message: 'Newer answer.' } }],
      }, async (page) => {
        await startup(page).getByText('Checking Background Startup…').waitFor();
        await waitCalls(page, 'get_persistence_status', 1);
        await page.clock.runFor(2500);
        await text(page, 'Newer answer.').waitFor();
        await release(page, 'get_persistence_status', { ok: { ...PERSISTENCE, message: 'Stale answer.' } });
        await page.clock.runFor(10);
        assert.equal(await text(page, 'Stale answer.').count(), 0);
        const ticks = await callCount(page, 'get_persistence_status');
        await focusWindow(page);
        await waitCalls(page, 'get_persistence_status', ticks + 1);
        await setAnswer(page, 'get_server_status', { ok: { ...TAILSCALE_STOPPED, state: 'starting' } });
        await page.clock.runFor(1500);
        await page.locator('.status-line', { hasText: 'Starting…' }).waitFor();
        // The poll tick at 1500 ms did not coincide with the 2500 ms one.
        await waitCalls(page, 'get_persistence_status', ticks + 2);
      }));

    test('Turn On needs consent; a failure reads "Turn On: …"; the record it answers is shown', () =>
      withPanel('persistence-on', {
        ...SCREENS,
        set_persistence: [{ err: 'Login item refused' }, { ok: ON }],
      }, async (page) => {
        const turnOn = startup(page).getByRole('button', { name: 'Turn On', exact: true });
        await turnOn.waitFor();
        assert.equal(await turnOn.isDisabled(), true);
        await startup(page).getByRole('checkbox').check();
        await turnOn.click();
        await text(page, 'The change could not be completed. Refresh status; if this continues, open Login Items and ' +
          'contact support.').waitFor();
        await startup(page).getByText('Background access diagnostics').click();
        await text(page, 'Turn On: Login item refused').waitFor();
        // A failure keeps the consent.
        assert.equal(await startup(page).getByRole('checkbox').isChecked(), true);
        await setAnswer(page, 'get_persistence_status', { ok: ON });
        await startup(page).getByRole('button', { name: 'Turn On', exact: true }).click();
        await text(page, 'Background Startup is on.').waitFor();
        assert.equal(await startup(page).getByRole('checkbox').count(), 0);
        assert.deepEqual(await calls(page, 'set_persistence'), [{ enabled: true, consent: true },
          { enabled: true, consent: true }]);
      }));

    test('Turn Off needs no consent and sends consent false', () =>
      withPanel('persistence-off', {
        ...SCREENS,
        get_persistence_status: { ok: { ...PERSISTENCE, user_preference: true, service_status: 'enabled' } },
        set_persistence: { ok: PERSISTENCE },
      }, async (page) => {
        const off = startup(page).getByRole('button', { name: 'Turn Off', exact: true });
        await off.click();
        await waitCalls(page, 'set_persistence', 1);
        assert.deepEqual(await calls(page, 'set_persistence'), [{ enabled: false, consent: false }]);
        // Fully on: no Turn On, no consent box.
        assert.equal(await startup(page).getByRole('checkbox').count(), 0);
      }));

    const lines = [
      [{ ...PERSISTENCE, foreground_ownership: { foreground_allowed: false, stage: 'broker', reason: 'broker_registered' } },
        'Background Startup is managing remote access. Turn it off before starting the server here. If Turn Off ' +
        'fails, open Login Items and contact support.'],
      [{ ...PERSISTENCE, legacy_service_status: 'enabled' },
        'Virelant cannot confirm that background access has stopped. Refresh status before starting the server. If ' +
        'this continues, open Login Items and contact support.'],
    ];
    for (const [record, line] of lines) {
      test(`ownership blocked: "${line.slice(0, 40)}…"`, () =>
        withPanel('persistence-blocked', { ...SCREENS, get_persistence_status: { ok: record } }, async (page) => {
          await text(page, line).waitFor();
          // Attention: the button reads Retry Registration, and Turn Off is offered.
          await startup(page).getByRole('button', { name: 'Retry Registration' }).waitFor();
          await startup(page).getByRole('button', { name: 'Turn Off' }).waitFor();
        }));
    }

    test('a failed load, Open Login Items failing, Refresh Status', () =>
      withPanel('persistence-errors', {
        ...SCREENS,
        get_persistence_status: [{ err: 'helper down' }, { ok: PERSISTENCE }],
        open_background_persistence_settings: { err: 'Could not open Login Items.' },
      }, async (page) => {
        await text(page, "We couldn't check background access. Refresh status to try again.").waitFor();
        await text(page, 'The last status check failed. Refresh status to try again.').waitFor();
        await startup(page).getByRole('button', { name: 'Refresh Status' }).click();
        await text(page, 'Background Startup is off.').waitFor();
        await startup(page).getByRole('button', { name: 'Open Login Items' }).click();
        await text(page, "We couldn't check background access. Refresh status to try again.").waitFor();
        await startup(page).getByText('Background access diagnostics').click();
        await text(page, 'Could not open Login Items.').waitFor();
      }));

    test('a staging build shows the notice and never polls', () =>
      withPanel('persistence-staging', { ...SCREENS,
        get_build_identity: { ok: { productVersion: '0.1.0', agentVersion: '0.1.0', protocolVersion: 1,
          environment: 'staging', gitSha: 'abc1234' } } }, async (page) => {
        await text(page, "Background Startup isn't available in this staging version").waitFor();
        await page.clock.runFor(5000);
        assert.equal(await callCount(page, 'get_persistence_status'), 0);
      }));
  });

  describe('Permissions: download folder', () => {
    const folder = (page) => card(page, 'download-folder');
    const MARKUP = '<img src=x onerror="window.ran=1">';

    const states = [
      ['none active', { active: null, pending: null }, 'No active folder', ['Choose Folder…']],
      ['one active', { active: { id: 'a1', label: 'Virelant/downloads' }, pending: null }, 'Virelant/downloads',
        ['Change Folder…', 'Revoke Access']],
      ['a pending request', { active: { id: 'a1', label: 'Virelant/downloads' }, pending: { id: 'r1', label: 'photos' } },
        'Virelant/downloads', ['Revoke Access', 'Review Change…', 'Deny']],
    ];
    for (const [name, record, active, buttons] of states) {
      test(name, () =>
        withPanel('folder', { ...SCREENS, get_download_permissions: { ok: record } }, async (page) => {
          await openPage(page, 'Permissions');
          await folder(page).locator('[data-row="active"] .folder-label', { hasText: active }).waitFor();
          assert.deepEqual(await folder(page).getByRole('button').allTextContents(), buttons);
        }));
    }

    test('a Viewer-chosen label with markup stays characters in the banner and the card', () =>
      withPanel('folder-markup', {
        ...SCREENS,
        get_download_permissions: { ok: { active: null, pending: { id: 'r1', label: MARKUP } } },
      }, async (page) => {
        const banner = page.locator('[data-banner="download-request"]');
        await banner.getByText('A Viewer is requesting access to a different Download folder').waitFor();
        assert.equal(await banner.locator('p').textContent(), `${MARKUP} · Your approval is needed.`);
        await banner.getByRole('button', { name: 'Review in Permissions' }).click();
        await folder(page).locator('[data-row="pending"] .folder-label').waitFor();
        assert.equal(await page.evaluate(() => document.activeElement?.id), 'download-folder');
        assert.equal(await folder(page).locator('[data-row="pending"] .folder-label').textContent(), MARKUP);
        assert.equal(await page.locator('img').count(), 0);
        assert.equal(await page.evaluate(() => window.ran), undefined);
      }));

    test('polls 1500 ms after each answer; Review approves the request and refreshes at once', () =>
      withPanel('folder-poll', {
        ...SCREENS,
        get_download_permissions: [{ ok: { active: null, pending: { id: 'r1', label: 'photos' } } }, { hold: true }],
        approve_download_folder: { ok: null },
      }, async (page) => {
        await openPage(page, 'Permissions');
        await page.clock.runFor(1500);
        await waitCalls(page, 'get_download_permissions', 2);
        await pauseClock(page);
        // One call in flight: no timer runs until it answers.
        await page.clock.runFor(6000);
        assert.equal(await callCount(page, 'get_download_permissions'), 2);
        await release(page, 'get_download_permissions', { err: 'agent busy' });
        await text(page, 'agent busy').waitFor();
        await page.clock.runFor(1499);
        assert.equal(await callCount(page, 'get_download_permissions'), 2);
        // The load error disables the buttons; the poll keeps its rhythm.
        assert.equal(await named(page, 'Review Change…').isDisabled(), true);
        await setAnswer(page, 'get_download_permissions', { ok: { active: null, pending: { id: 'r1', label: 'photos' } } });
        await page.clock.runFor(1);
        await waitCalls(page, 'get_download_permissions', 3);
        await named(page, 'Review Change…').click();
        await waitCalls(page, 'approve_download_folder', 1);
        assert.deepEqual(await calls(page, 'approve_download_folder'), [{ requestId: 'r1' }]);
        await waitCalls(page, 'get_download_permissions', 4);
      }));

    test('actions: Choose with no request id, Deny and Revoke with theirs; a failure is shown', () =>
      withPanel('folder-actions', {
        ...SCREENS,
        get_download_permissions: { ok: { active: { id: 'a1', label: 'downloads' }, pending: { id: 'r2', label: 'x' } } },
        deny_download_folder_request: { err: 'This request is no longer pending. Refresh and try again.' },
        revoke_download_folder: { ok: null },
      }, async (page) => {
        await openPage(page, 'Permissions');
        await named(page, 'Deny').click();
        await text(page, 'This request is no longer pending. Refresh and try again.').waitFor();
        assert.deepEqual(await calls(page, 'deny_download_folder_request'), [{ requestId: 'r2' }]);
        await named(page, 'Revoke Access').click();
        await waitCalls(page, 'revoke_download_folder', 1);
        assert.deepEqual(await calls(page, 'revoke_download_folder'), [{ id: 'a1' }]);
        await setAnswer(page, 'get_download_permissions', { ok: { active: null, pending: null } });
        await setAnswer(page, 'approve_download_folder', { ok: null });
        await page.clock.runFor(1500);
        await named(page, 'Choose Folder…').click();
        await waitCalls(page, 'approve_download_folder', 1);
        assert.deepEqual(await calls(page, 'approve_download_folder'), [{ requestId: null }]);
      }));

    test('the poll stops while signed out', () =>
      withPanel('folder-signed-out', { ...SCREENS, logout_desktop_session: { ok: null } }, async (page) => {
        await waitCalls(page, 'get_download_permissions', 1);
        await page.getByRole('button', { name: 'Logout' }).click();
        await page.getByRole('heading', { name: 'Sign in to your Virelant account' }).waitFor();
        const count = await callCount(page, 'get_download_permissions');
        await page.clock.runFor(6000);
        assert.equal(await callCount(page, 'get_download_permissions'), count);
      }));
  });

  describe('Permissions: readiness checks', () => {
    test('rows, settings buttons, Copy Diagnostics, refetch on an agent change', () =>
      withPanel('checks', {
        ...SCREENS,
        open_screen_recording_settings: { ok: null },
        open_accessibility_settings: { err: 'Could not open Settings' },
        copy_diagnostics_summary: { ok: 'summary text' },
      }, async (page) => {
        await fakeClipboard(page);
        await openPage(page, 'Permissions');
        const rows = card(page, 'permission-checks').locator('.check-row');
        await rows.first().waitFor();
        assert.deepEqual(await rows.evaluateAll((all) => all.map((r) => r.dataset.key)),
          ['screen-recording', 'accessibility', 'full-disk-access']);
        await text(page, 'Port status — Port 19826 is free.').waitFor();
        assert.equal(await card(page, 'system-diagnostics').locator('[data-key="port"] .dot').getAttribute('data-dot'),
          'amber');
        await text(page, 'Last checked: 12:00:00 UTC').waitFor();
        assert.equal(await page.locator('.summary').textContent(), DIAGNOSTICS.summary);
        await named(page, 'Open Settings').click();
        await waitCalls(page, 'open_screen_recording_settings', 1);
        await named(page, 'Open Accessibility').click();
        await text(page, 'Accessibility settings could not open').waitFor();
        await named(page, 'Copy Diagnostics').click();
        await named(page, 'Copied!').waitFor();
        assert.equal(await page.evaluate(() => window.copiedText), 'summary text');

        const before = await callCount(page, 'get_diagnostics');
        await setAnswer(page, 'get_server_status', { ok: { ...TAILSCALE_STOPPED, access_mode: 'same-network' } });
        await page.clock.runFor(1500);
        await waitCalls(page, 'get_diagnostics', before + 1);
      }));

    test('a failure: the banner, "Diagnostics unavailable", Try Again reruns and clears it', () =>
      withPanel('checks-failure', { ...SCREENS, get_diagnostics: [{ err: 'boom' }, { ok: DIAGNOSTICS }] },
        async (page) => {
          await openPage(page, 'Permissions');
          await text(page, "We couldn't check your Mac's readiness").waitFor();
          await text(page, 'Diagnostics unavailable. Refresh to retry; readiness is unknown.').waitFor();
          await named(page, 'Try Again').click();
          await card(page, 'permission-checks').waitFor();
          assert.equal(await text(page, "We couldn't check your Mac's readiness").count(), 0);
        }));

    const staging = { productVersion: '0.1.0', agentVersion: '0.1.0', protocolVersion: 1, environment: 'staging',
      gitSha: 'abc1234' };
    const stagingError = 'Staging supports Account smoke tests only. Agent, remote-control, and Background Startup ' +
      'operations are disabled because their local state is shared.';
    const failures = [
      ['the staging message in a staging build', staging, stagingError, false],
      ['the staging message in a production build', undefined, stagingError, true],
      ['another failure in a staging build', staging, 'boom', true],
    ];
    for (const [name, identity, error, banner] of failures) {
      test(`${name}: banner ${banner ? 'shown' : 'not shown'}`, () =>
        withPanel('checks-staging', {
          ...SCREENS,
          ...(identity ? { get_build_identity: { ok: identity } } : {}),
          get_diagnostics: { err: error },
        }, async (page) => {
          await openPage(page, 'Permissions');
          await text(page, 'Diagnostics unavailable. Refresh to retry; readiness is unknown.').waitFor();
          await page.clock.runFor(10);
          assert.equal(await text(page, "We couldn't check your Mac's readiness").count(), banner ? 1 : 0);
        }));
    }
  });

  describe('Permissions: reboot helper and About', () => {
    const helper = (page) => card(page, 'reboot-helper');

    test('Register Helper needs consent; read on opening and on focus', () =>
      withPanel('reboot', {
        ...SCREENS,
        register_reboot_helper: { ok: { status: 'requires_approval', message: 'Approve it in Login Items.' } },
      }, async (page) => {
        assert.equal(await callCount(page, 'get_reboot_helper_status'), 0);
        await openPage(page, 'Permissions');
        await text(page, 'The helper is not registered.').waitFor();
        const register = helper(page).getByRole('button', { name: 'Register Helper' });
        assert.equal(await register.isDisabled(), true);
        await helper(page).getByRole('checkbox').check();
        await register.click();
        await waitCalls(page, 'register_reboot_helper', 1);
        assert.deepEqual(await calls(page, 'register_reboot_helper'), [{ consent: true }]);
        const count = await callCount(page, 'get_reboot_helper_status');
        await focusWindow(page);
        await waitCalls(page, 'get_reboot_helper_status', count + 1);
      }));

    const statuses = [
      ['requires_approval', ['Retry Registration', 'Remove Registration', 'Open Login Items', 'Refresh Status'], true],
      ['registered', ['Remove Registration', 'Open Login Items', 'Refresh Status'], false],
      ['helper_unavailable', ['Register Helper', 'Open Login Items', 'Refresh Status'], false],
    ];
    for (const [status, buttons, consent] of statuses) {
      test(`status ${status}`, () =>
        withPanel('reboot-status', { ...SCREENS, get_reboot_helper_status: { ok: { status, message: `It is ${status}.` } } },
          async (page) => {
            await openPage(page, 'Permissions');
            await text(page, `It is ${status}.`).waitFor();
            assert.deepEqual(await helper(page).getByRole('button').allTextContents(), buttons);
            assert.equal(await helper(page).getByRole('checkbox').count(), consent ? 1 : 0);
            const login = helper(page).getByRole('button', { name: 'Open Login Items' });
            assert.equal(await login.isDisabled(), status === 'helper_unavailable');
          }));
    }

    test('About: version, rows, the latest release', () =>
      withPanel('about', { ...SCREENS, get_latest_release: { ok: { channel: 'production', version: '0.2.0' } } },
        async (page) => {
          await openPage(page, 'Permissions');
          const about = card(page, 'about');
          await about.getByText('Virelant · Version 0.1.0').waitFor();
          const rows = await about.locator('dt, dd').allTextContents();
          assert.deepEqual(rows, ['Version', '0.1.0', 'Agent', '0.1.0', 'Protocol', '1', 'Build', 'abc1234',
            'Environment', 'Production', 'Latest Release', '0.2.0']);
          await about.getByText('Update available', { exact: true }).waitFor();
        }));

    test('About failing offers Try again, which asks both again', () =>
      withPanel('about-failure', { ...SCREENS, 'plugin:app|version': [{ ok: '0.1.0' }, { err: 'no' }, { ok: '0.1.0' }] },
        async (page) => {
          await openPage(page, 'Permissions');
          await text(page, 'System information unavailable.').waitFor();
          const identityCalls = await callCount(page, 'get_build_identity');
          await named(page, 'Try again').click();
          await card(page, 'about').getByText('Virelant · Version 0.1.0').waitFor();
          assert.equal(await callCount(page, 'get_build_identity'), identityCalls + 1);
        }));
  });

  describe('Logs', () => {
    const entry = (i) => ({ timestamp: 1700000000000 + i * 1000, message: `[desktop] line ${i}` });
    const withLogs = (count) => ({ ...TAILSCALE_STOPPED, logs: Array.from({ length: count }, (_, i) => entry(i)) });

    test('"No logs yet", then local 24-hour times', () =>
      withPanel('logs', { ...SCREENS, get_server_status: { ok: TAILSCALE_STOPPED } }, async (page) => {
        await openPage(page, 'Logs');
        await text(page, 'View local activity and diagnostics for this computer.').waitFor();
        await text(page, 'No logs yet').waitFor();
        await setAnswer(page, 'get_server_status', { ok: withLogs(2) });
        await page.clock.runFor(1500);
        // 22:13:20 UTC in Kolkata (UTC+5:30).
        await text(page, '03:43:20 [desktop] line 0').waitFor();
        assert.deepEqual(await page.locator('.log-list li').allTextContents(),
          ['03:43:20 [desktop] line 0', '03:43:21 [desktop] line 1']);
      }, { timezoneId: 'Asia/Kolkata' }));

    test('follows new entries within 40 px of the bottom, keeps the place otherwise', () =>
      withPanel('logs-follow', { ...SCREENS, get_server_status: { ok: withLogs(200) } }, async (page) => {
        await openPage(page, 'Logs');
        const list = page.locator('.log-list');
        await list.locator('li').nth(199).waitFor({ state: 'attached' });
        const at = () => list.evaluate((l) => ({ top: l.scrollTop, bottom: l.scrollHeight - l.clientHeight }));
        // The first display does not scroll.
        assert.equal((await at()).top, 0);
        await list.evaluate((l) => { l.scrollTop = l.scrollHeight - l.clientHeight - 30; });
        await setAnswer(page, 'get_server_status', { ok: withLogs(210) });
        await page.clock.runFor(1500);
        assert.ok(await waitFor(async () => { const p = await at(); return p.top === p.bottom; }, { timeout: 5000 }),
          JSON.stringify(await at()));
        await list.evaluate((l) => { l.scrollTop = l.scrollHeight - l.clientHeight - 200; });
        const kept = (await at()).top;
        await setAnswer(page, 'get_server_status', { ok: withLogs(220) });
        await page.clock.runFor(1500);
        await list.locator('li').nth(219).waitFor({ state: 'attached' });
        await page.waitForTimeout(300);
        assert.equal((await at()).top, kept);
      }));
  });

  describe('release check and update dialog', () => {
    const NEWER = { channel: 'production', version: '0.2.0' };

    test('an update: the indicator, the dialog with Later focused, portal buttons, Escape and outside click', () =>
      withPanel('update', {
        ...SCREENS,
        get_latest_release: { ok: NEWER },
        open_portal_whats_new: [{ hold: true }, { err: 'no portal' }],
      }, async (page) => {
        const indicator = page.getByRole('button', { name: 'Update available. Virelant 0.2.0 is available.' });
        await indicator.click();
        const dialog = page.getByRole('dialog', { name: 'Update Available' });
        await dialog.waitFor();
        await dialog.getByText('A new version of Virelant is available.').waitFor();
        assert.deepEqual(await dialog.locator('dt, dd').allTextContents(), ['Installed', '0.1.0', 'Latest', '0.2.0']);
        assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Later');
        await dialog.getByRole('button', { name: 'View What\u2019s New' }).click();
        await waitCalls(page, 'open_portal_whats_new', 1);
        assert.equal(await dialog.getByRole('button', { name: 'Open Download Page' }).isDisabled(), true);
        await release(page, 'open_portal_whats_new', { ok: null });
        await dialog.getByRole('button', { name: 'View What\u2019s New' }).click();
        await dialog.getByText('Unable to open the Portal. Please try again.').waitFor();

        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
        await indicator.click();
        await dialog.waitFor();
        await page.mouse.click(5, 5);
        await dialog.waitFor({ state: 'detached' });
        await indicator.click();
        await dialog.getByRole('button', { name: 'Later' }).click();
        await dialog.waitFor({ state: 'detached' });
      }));

    const kinds = [
      ['0.1.0-rc.1', 'Newer than the latest release'],
      ['0.1.0', 'Up to date'],
    ];
    for (const [latest, line] of kinds) {
      test(`latest ${latest}: "${line}", no indicator`, () =>
        withPanel('release-kind', { ...SCREENS, get_latest_release: { ok: { channel: 'staging', version: latest } } },
          async (page) => {
            await openPage(page, 'Permissions');
            await card(page, 'about').getByText(line, { exact: true }).waitFor();
            assert.equal(await page.locator('.update-indicator').count(), 0);
          }));
    }

    test('an answer with a third key is unavailable: "Unable to check"', () =>
      withPanel('release-bad', { ...SCREENS, get_latest_release: { ok: { ...NEWER, notes: 'x' } } }, async (page) => {
        await openPage(page, 'Permissions');
        await card(page, 'about').locator('dd', { hasText: 'Unable to check' }).waitFor();
        assert.equal(await page.locator('.update-indicator').count(), 0);
      }));

    test('one check at start; focus checks again only 360 minutes after the last one started', () =>
      withPanel('release-interval', SCREENS, async (page) => {
        await waitCalls(page, 'get_latest_release', 1);
        await focusWindow(page);
        await page.clock.fastForward(21_599_000);
        await focusWindow(page);
        await page.clock.runFor(10);
        assert.equal(await callCount(page, 'get_latest_release'), 1);
        await page.clock.fastForward(1000);
        await focusWindow(page);
        await waitCalls(page, 'get_latest_release', 2);
        assert.equal(await callCount(page, 'plugin:app|version'), 2);
      }));
  });
});
