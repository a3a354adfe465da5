// The desktop's control panel in headless Chromium with a fake command
// bridge: the session gate, sign-in, logout, the status poll, revalidation,
// the badge, and text that must stay text. Timers run on Playwright's clock.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  callCount,
  calls,
  focusWindow,
  heldCount,
  IDENTITY,
  pauseClock,
  release,
  setAnswer,
  SIGNED_IN,
  SIGNED_OUT,
  STATUS,
  text,
  usePanels,
  waitCalls,
  whyNoPanel,
} from './lib/panel.mjs';
import { reportSkip } from './lib/scenario.mjs';

const skip = reportSkip(await whyNoPanel());

const heading = (page, name) => page.getByRole('heading', { name, exact: true });
const shows = (page, name) => heading(page, name).waitFor({ timeout: 5000 });

describe('control panel', { skip }, () => {
  const withPanel = usePanels('panel');

  describe('session gate', () => {
    const cases = [
      [{ ok: { status: 'signed-out', user: null } }, 'Sign in to your Virelant account'],
      [{ ok: { status: 'target-conflict' } }, 'This Mac belongs to another account'],
      [{ ok: { status: 'target-limit-reached' } }, 'Target limit reached'],
      [{ ok: { status: 'target-over-limit' } }, 'Computer limit exceeded'],
      [{ ok: { status: 'registration-required' } }, 'Mac registration required'],
      [{ ok: { status: 'local-shutdown-error' } }, 'Local Agent could not be stopped'],
      [{ ok: { status: 'unavailable' } }, 'Account verification unavailable'],
      [{ err: 'target_conflict' }, 'This Mac belongs to another account'],
      [{ err: 'target_limit_reached' }, 'Target limit reached'],
      [{ err: 'unavailable' }, 'Account verification unavailable'],
      [{ err: 'secure_storage' }, 'Account verification unavailable'],
      [{ hold: true }, 'Checking your account…'],
    ];
    for (const [answer, want] of cases) {
      test(`restore ${JSON.stringify(answer)} shows "${want}"`, () =>
        withPanel('restore', { ...SIGNED_OUT, restore_desktop_session: answer }, async (page) => {
          assert.equal(await page.title(), 'Virelant');
          await shows(page, want);
          // Not signed in: one page item, no bottom action.
          assert.equal(await page.locator('.pages button').count(), 1);
          assert.equal(await page.getByRole('button', { name: 'Sign In' }).isDisabled(), true);
          assert.equal(await page.getByRole('button', { name: 'Logout' }).count(), 0);
        }));
    }

    test('signed in: pages, Access selected, the Logout action', () =>
      withPanel('signed-in', SIGNED_IN, async (page) => {
        await shows(page, 'Access');
        for (const name of ['Access', 'Permissions', 'Logs', 'Logout']) {
          await page.getByRole('button', { name, exact: true }).waitFor();
        }
        assert.equal(await page.getByRole('button', { name: 'Access', exact: true }).getAttribute('aria-current'), 'page');
        await page.getByRole('button', { name: 'Logs' }).click();
        await shows(page, 'Logs');
        assert.equal(await page.getByRole('button', { name: 'Logs' }).getAttribute('aria-current'), 'page');
      }));

    test('Retry from "unavailable" restores again', () =>
      withPanel('retry-restore', { ...SIGNED_OUT, restore_desktop_session: [{ err: 'unavailable' }, { hold: true }] },
        async (page) => {
          await shows(page, 'Account verification unavailable');
          await page.getByRole('button', { name: 'Retry' }).click();
          await shows(page, 'Checking your account…');
          await release(page, 'restore_desktop_session', { ok: { status: 'signed-in' } });
          await shows(page, 'Access');
          assert.equal(await callCount(page, 'restore_desktop_session'), 2);
        }));
  });

  describe('build badge', () => {
    const cases = [
      [{ ok: IDENTITY }, 'v0.1.0'],
      [{ ok: { ...IDENTITY, environment: 'development' } }, 'v0.1.0 DEV'],
      [{ ok: { ...IDENTITY, environment: 'staging' } }, 'v0.1.0 STAGING'],
      [{ ok: { ...IDENTITY, productVersion: 'soon' } }, 'Build identity unavailable'],
      [{ err: 'no' }, 'Build identity unavailable'],
      [{ hold: true }, 'Loading build identity…'],
    ];
    for (const [answer, want] of cases) {
      test(`${JSON.stringify(answer)} reads "${want}"`, () =>
        withPanel('badge', { ...SIGNED_OUT, get_build_identity: answer }, async (page) => {
          await page.locator('#build-badge', { hasText: want }).waitFor({ timeout: 5000 });
          assert.equal(await page.locator('#build-badge').textContent(), want);
          assert.equal(await callCount(page, 'get_build_identity'), 1);
        }));
    }
  });

  describe('sign-in', () => {
    const submit = async (page, address) => {
      await page.getByLabel('Email').fill(address);
      await page.getByRole('button', { name: 'Continue with Email' }).click();
    };

    test('an empty address asks for one without calling out', () =>
      withPanel('empty-address', SIGNED_OUT, async (page) => {
        await submit(page, '   ');
        await text(page, 'Enter a valid email address.').waitFor();
        assert.equal(await callCount(page, 'start_desktop_login'), 0);
      }));

    const startFailures = [
      ['unavailable', 'Sign-in is temporarily unavailable.', 'Retry'],
      ['invalid_email', 'Enter a valid email address.', 'Continue with Email'],
    ];
    for (const [code, note, buttonLabel] of startFailures) {
      test(`a start failing with ${code}`, () =>
        withPanel('start-error', { ...SIGNED_OUT, start_desktop_login: { err: code } }, async (page) => {
          await submit(page, ' owner@example.com ');
          await text(page, note).waitFor();
          assert.deepEqual(await calls(page, 'start_desktop_login'), [{ email: 'owner@example.com' }]);
          await page.getByRole('button', { name: buttonLabel, exact: true }).click();
          await waitCalls(page, 'start_desktop_login', 2);
        }));
    }

    test('waiting, polls no sooner than 3 s, interruption note, storage error, Retry sign-in, signed in', () =>
      withPanel('sign-in', {
        ...SIGNED_OUT,
        start_desktop_login: { hold: true },
        poll_desktop_login: [{ ok: 'unavailable' }, { ok: 'pending' }, { ok: 'approved' }],
        complete_desktop_login: [{ err: 'secure_storage' }, { hold: true }],
      }, async (page) => {
        // Only the test moves time here, so the 3 s bound holds on a busy machine.
        await pauseClock(page);
        await submit(page, 'owner@example.com');
        await page.getByRole('button', { name: 'Sending sign-in link…' }).waitFor();
        assert.equal(await page.getByRole('button', { name: 'Sending sign-in link…' }).isDisabled(), true);
        // A second submit while the request is in flight is ignored.
        await page.locator('form').evaluate((form) => form.requestSubmit());
        await release(page, 'start_desktop_login', { ok: { expires_in_seconds: 600, poll_interval_seconds: 1 } });
        await shows(page, 'Check your email');
        assert.equal(await page.locator('strong.address').textContent(), 'owner@example.com');
        await text(page, 'Open the link and approve this Desktop sign-in. Virelant will continue automatically.')
          .waitFor();

        await page.clock.runFor(2900);
        assert.equal(await callCount(page, 'poll_desktop_login'), 0);
        await page.clock.runFor(100);
        await waitCalls(page, 'poll_desktop_login', 1);
        const note = text(page, 'Connection interrupted. Still waiting for approval…');
        await note.waitFor();
        await page.clock.runFor(3000);
        await waitCalls(page, 'poll_desktop_login', 2);
        await note.waitFor({ state: 'detached' });

        await page.clock.runFor(3000);
        await shows(page, 'Finishing sign-in');
        await text(page, 'Secure credential storage is unavailable. Unlock it and retry.').waitFor();
        await page.getByRole('button', { name: 'Retry sign-in' }).click();
        await text(page, 'Securely saving your Desktop session…').waitFor();
        await release(page, 'complete_desktop_login', { ok: { id: 'u1' } });
        await shows(page, 'Access');
        assert.equal(await callCount(page, 'start_desktop_login'), 1);
        assert.equal(await callCount(page, 'complete_desktop_login'), 2);
      }));

    const completionFailures = [
      ['unavailable', 'Finishing sign-in', 'Connection interrupted. Retry to finish sign-in.'],
      ['target_conflict', 'This Mac belongs to another account',
        'This Mac is already registered to another Virelant account. It cannot switch accounts automatically.'],
      ['target_registration_required', 'Mac registration incomplete',
        'Virelant could not confirm this Mac with your account. Start a new sign-in when registration is available.'],
      ['target_over_limit', 'Computer limit exceeded', null],
      ['local_shutdown', 'Local Agent could not be stopped', null],
    ];
    for (const [code, want, body] of completionFailures) {
      test(`completion failing with ${code}`, () =>
        withPanel('complete', {
          ...SIGNED_OUT,
          start_desktop_login: { ok: { expires_in_seconds: 600, poll_interval_seconds: 5 } },
          poll_desktop_login: { ok: 'approved' },
          complete_desktop_login: { err: code },
        }, async (page) => {
          await submit(page, 'owner@example.com');
          await shows(page, 'Check your email');
          await page.clock.runFor(5000);
          await shows(page, want);
          if (body) await text(page, body).waitFor();
        }));
    }

    test('a deadline passing while pending expires the attempt and resets it natively', () =>
      withPanel('expiry', {
        ...SIGNED_OUT,
        start_desktop_login: { ok: { expires_in_seconds: 10, poll_interval_seconds: 3 } },
        poll_desktop_login: { ok: 'pending' },
        reset_desktop_login: { ok: null },
      }, async (page) => {
        await submit(page, 'owner@example.com');
        await shows(page, 'Check your email');
        await page.clock.runFor(12000);
        await shows(page, 'Sign-in link expired');
        await text(page, 'Request a new sign-in link to continue.').waitFor();
        await waitCalls(page, 'reset_desktop_login', 1);
        const polls = await callCount(page, 'poll_desktop_login');
        await page.clock.runFor(9000);
        assert.equal(await callCount(page, 'poll_desktop_login'), polls);
        await page.getByRole('button', { name: 'Use another email' }).click();
        await shows(page, 'Sign in to your Virelant account');
      }));

    test('Use another email while waiting: resetting, then the empty form', () =>
      withPanel('use-another', {
        ...SIGNED_OUT,
        start_desktop_login: { ok: { expires_in_seconds: 600, poll_interval_seconds: 3 } },
        poll_desktop_login: { ok: 'pending' },
        reset_desktop_login: { hold: true },
      }, async (page) => {
        await submit(page, 'owner@example.com');
        await shows(page, 'Check your email');
        await page.getByRole('button', { name: 'Use another email' }).click();
        await page.getByRole('button', { name: 'Resetting sign-in…' }).waitFor();
        await release(page, 'reset_desktop_login', { ok: null });
        await page.getByRole('button', { name: 'Continue with Email' }).waitFor();
        assert.equal(await page.getByLabel('Email').inputValue(), '');
        await page.clock.runFor(10000);
        assert.equal(await callCount(page, 'poll_desktop_login'), 0);
      }));

    test('an address made of markup is shown as characters', () =>
      withPanel('markup-address', {
        ...SIGNED_OUT,
        start_desktop_login: { ok: { expires_in_seconds: 600, poll_interval_seconds: 3 } },
        poll_desktop_login: { ok: 'pending' },
      }, async (page) => {
        const address = '<img src=x onerror="window.ran=1">';
        await submit(page, address);
        await shows(page, 'Check your email');
        assert.equal(await page.locator('strong.address').textContent(), address);
        assert.equal(await page.locator('.content img').count(), 0);
        assert.equal(await page.evaluate(() => window.ran), undefined);
      }));
  });

  describe('logout', () => {
    const failures = [
      ['local_shutdown', 'Virelant could not stop the local Agent. Check local access and retry Logout.'],
      ['unavailable', 'Logout could not securely finish. Retry Logout.'],
    ];
    for (const [code, message] of failures) {
      test(`failing with ${code}`, () =>
        withPanel('logout-failure', { ...SIGNED_IN, logout_desktop_session: [{ hold: true }, { err: code }] },
          async (page) => {
            await shows(page, 'Access');
            await page.getByRole('button', { name: 'Logout' }).click();
            const busy = page.getByRole('button', { name: 'Logging out…' });
            await busy.waitFor();
            assert.equal(await busy.isDisabled(), true);
            await release(page, 'logout_desktop_session', { err: code });
            await text(page, message).waitFor();
            await shows(page, 'Access');
            // A retry clears the old text first.
            await page.getByRole('button', { name: 'Logout' }).click();
            await waitCalls(page, 'logout_desktop_session', 2);
            await text(page, message).waitFor();
          }));
    }

    test('success returns to sign-in and selects Access for the next session', () =>
      withPanel('logout', { ...SIGNED_IN, logout_desktop_session: { ok: null } }, async (page) => {
        await shows(page, 'Access');
        await page.getByRole('button', { name: 'Permissions' }).click();
        await shows(page, 'Permissions');
        await page.getByRole('button', { name: 'Logout' }).click();
        await shows(page, 'Sign in to your Virelant account');
      }));

    test('waits for a revalidation in flight, and is abandoned when it moved the gate', () =>
      withPanel('logout-waits', { ...SIGNED_IN, revalidate_desktop_session: { hold: true },
        logout_desktop_session: { ok: null } }, async (page) => {
        await shows(page, 'Access');
        await focusWindow(page);
        await waitCalls(page, 'revalidate_desktop_session', 1);
        await page.getByRole('button', { name: 'Logout' }).click();
        await page.getByRole('button', { name: 'Logging out…' }).waitFor();
        assert.equal(await callCount(page, 'logout_desktop_session'), 0);
        await release(page, 'revalidate_desktop_session', { ok: 'registration-required' });
        await shows(page, 'Mac registration required');
        assert.equal(await callCount(page, 'logout_desktop_session'), 0);
      }));

    test('blocked screens log out with their own busy label', () =>
      withPanel('blocked-logout', { ...SIGNED_OUT, restore_desktop_session: { ok: { status: 'target-over-limit' } },
        logout_desktop_session: [{ hold: true }, { err: 'busy' }] }, async (page) => {
        await shows(page, 'Computer limit exceeded');
        await page.getByRole('button', { name: 'Sign Out' }).click();
        await page.getByRole('button', { name: 'Signing out…' }).waitFor();
        await release(page, 'logout_desktop_session', { err: 'busy' });
        await text(page, 'Logout could not securely finish. Retry Logout.').waitFor();
        await page.getByRole('button', { name: 'Sign Out' }).waitFor();
      }));
  });

  describe('agent status poll', () => {
    test('"Connecting to backend…" until the first answer; one call in flight', () =>
      withPanel('status-poll', { ...SIGNED_IN, get_server_status: { hold: true } }, async (page) => {
        await page.getByRole('heading', { name: 'Server Status' }).waitFor();
        await text(page, 'Connecting to backend…').waitFor();
        await page.clock.runFor(6000);
        assert.equal(await callCount(page, 'get_server_status'), 1);
        await release(page, 'get_server_status', { ok: STATUS });
        await shows(page, 'Access');
        await page.clock.runFor(1500);
        await waitCalls(page, 'get_server_status', 2);
        assert.equal(await heldCount(page, 'get_server_status'), 1);
      }));

    test('a failed poll shows the banner until one succeeds; Refresh polls at once', () =>
      withPanel('status-banner', { ...SIGNED_IN, get_server_status: { err: 'boom' } }, async (page) => {
        const banner = text(page, 'Agent status is unavailable. Displayed process information may be out of date.');
        await banner.waitFor();
        // The first answer ended the pending state even though it failed.
        await shows(page, 'Access');
        await setAnswer(page, 'get_server_status', { ok: STATUS });
        const before = await callCount(page, 'get_server_status');
        await page.getByRole('button', { name: 'Refresh Server Status' }).click();
        await waitCalls(page, 'get_server_status', before + 1);
        await banner.waitFor({ state: 'detached' });
      }));
  });

  describe('revalidation', () => {
    test('on focus and every 300 s while signed in; moves the gate', () =>
      withPanel('revalidation', { ...SIGNED_IN, revalidate_desktop_session: { ok: 'valid' } }, async (page) => {
        await shows(page, 'Access');
        assert.equal(await callCount(page, 'revalidate_desktop_session'), 0);
        await focusWindow(page);
        await waitCalls(page, 'revalidate_desktop_session', 1);
        await page.clock.runFor(300 * 1000);
        await waitCalls(page, 'revalidate_desktop_session', 2);
        await setAnswer(page, 'revalidate_desktop_session', { ok: 'target-over-limit' });
        await focusWindow(page);
        await shows(page, 'Computer limit exceeded');
        // Over the limit, "valid" signs back in.
        await setAnswer(page, 'revalidate_desktop_session', { ok: 'valid' });
        await focusWindow(page);
        await shows(page, 'Access');
      }));

    test('not while signed out', () =>
      withPanel('no-revalidation', SIGNED_OUT, async (page) => {
        await shows(page, 'Sign in to your Virelant account');
        await focusWindow(page);
        await page.clock.runFor(300 * 1000);
        assert.equal(await callCount(page, 'revalidate_desktop_session'), 0);
      }));

    const screens = {
      'registration-required': 'Mac registration required',
      'target-over-limit': 'Computer limit exceeded',
      'local-shutdown-error': 'Local Agent could not be stopped',
    };
    const buttons = [
      ['registration-required', 'Retry registration', 'unavailable', 'Access'],
      ['registration-required', 'Retry registration', 'busy', 'Mac registration required'],
      ['target-over-limit', 'Check Again', 'unavailable', 'Computer limit exceeded'],
      ['target-over-limit', 'Check Again', 'valid', 'Access'],
      ['local-shutdown-error', 'Retry', 'target-conflict', 'Local Agent could not be stopped'],
      ['local-shutdown-error', 'Retry', 'signed-out', 'Sign in to your Virelant account'],
    ];
    for (const [session, label, word, want] of buttons) {
      test(`"${label}" answered "${word}" shows "${want}"`, () =>
        withPanel('revalidate-button', { ...SIGNED_OUT, restore_desktop_session: { ok: { status: session } },
          revalidate_desktop_session: { ok: word } }, async (page) => {
          await shows(page, screens[session]);
          await page.getByRole('button', { name: label, exact: true }).click();
          await waitCalls(page, 'revalidate_desktop_session', 1);
          await shows(page, want);
        }));
    }

    test('"Manage Computers" failing says so', () =>
      withPanel('portal', { ...SIGNED_OUT, restore_desktop_session: { ok: { status: 'target-over-limit' } },
        open_portal_computers: { err: 'no portal' } }, async (page) => {
        await page.getByRole('button', { name: 'Manage Computers' }).click();
        await text(page, 'Could not open the Portal. Check the Portal configuration.').waitFor();
      }));
  });
});
