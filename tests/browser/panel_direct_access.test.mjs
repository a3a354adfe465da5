// The control panel's Direct Access option in headless Chromium with a fake
// command bridge: the option and its sub-panels, Verify, Turn On and Off,
// the secure-link field, the confirmation dialogs with the lifecycle poll,
// and the Trusted Validator enrollment dialog. Timers run on Playwright's clock.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  callCount,
  calls,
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
import { reportSkip } from './lib/scenario.mjs';

const skip = reportSkip(await whyNoPanel());

const RUNNING = Object.freeze({ ...STATUS, state: 'running', pid: 4242, message: 'Running', access_mode: 'tailscale',
  target_url: 'http://100.64.0.1:19826', pairing_code: '123456', url_verified: 'verified' });
const ENDPOINT = 'https://da.example.com';
const LINK = `${ENDPOINT}/c/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA`;
const DA = Object.freeze({ configured: true, activation_requested: false, active: false, canonical_endpoint: ENDPOINT,
  verified_at: 1, connection_security: 'secure_https', entrance_configured: false, validator_enrolled: false,
  validator_online: false });
const READY = Object.freeze({ ...DA, validator_enrolled: true });
const ACTIVE = Object.freeze({ ...READY, active: true, entrance_configured: true, validator_online: true });
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="330" height="330"><rect width="330" height="330" ' +
  'fill="#fff"/><path d="M40 40h10v10h-10z" fill="#000"/></svg>';
const QR = Object.freeze({ enrollment_id: 'enr-1', expires_in: 300, qr_svg: SVG,
  enrollment_url: 'https://validator.example/e/secret-enrollment-token' });

// The agent runs with Direct Access active and a package restored.
const ACTIVE_AGENT = Object.freeze({
  ...SIGNED_IN,
  get_server_status: { ok: RUNNING },
  get_direct_access_status: { ok: ACTIVE },
  reconcile_direct_access_connection_package: { ok: { secure_link: LINK, server_status: RUNNING } },
});

const buttonNamed = (page, name) => page.getByRole('button', { name, exact: true });
const dialog = (page) => page.getByRole('dialog');
// The dialog's own buttons: the frame's banners may offer a Try Again of their own.
const dialogButton = (page, name) => dialog(page).getByRole('button', { name, exact: true });

describe('Direct Access option', { skip }, () => {
  const withPanel = usePanels('direct-access', {
    async prepare(page) {
      // Time moves only when a test moves it, so the countdown and the polls
      // do not drift on a busy machine.
      await pauseClock(page);
      const logged = [];
      page.on('console', (message) => logged.push(message.text()));
      return logged;
    },
    async check(page, logged) {
      // No secret ever reaches the console or the page's storage.
      for (const line of logged) assert.ok(!line.includes('/c/') && !line.includes('secret'), line);
      assert.deepEqual(await page.evaluate(() => [localStorage.length, sessionStorage.length]), [0, 0]);
    },
  });

  const optionButton = (page) => page.locator('[data-option="direct-access"] .option-select');

  test('the option: enabled while the agent is stopped, Learn More, the setup panel', () =>
    withPanel('option', SIGNED_IN, async (page) => {
      await optionButton(page).waitFor();
      assert.equal(await optionButton(page).isEnabled(), true);
      assert.match(await optionButton(page).textContent(), /Direct Access.*Manual Input.*IP address, hostname/);
      await buttonNamed(page, 'Learn More').click();
      await text(page, 'Direct Access lets you connect using an IP address, hostname, or your own secure routing ' +
        'setup. Public internet connections require HTTPS and a Trusted Validator.').waitFor();
      assert.equal(await page.locator('[data-da-panel]').count(), 0);
      await optionButton(page).click();
      await page.getByRole('heading', { name: 'Direct Access Setup' }).waitFor();
      assert.equal(await optionButton(page).getAttribute('aria-pressed'), 'true');
      const field = page.getByLabel('Endpoint');
      assert.equal(await field.getAttribute('placeholder'), 'IP, hostname, or host:port');
      assert.equal(await buttonNamed(page, 'Verify Endpoint').isDisabled(), true);
      await text(page, 'Virelant starts the Agent automatically when Direct Access needs it.').waitFor();
      // Typing keeps the focus through the redraws.
      await field.click();
      await page.keyboard.type('example.com:8443');
      assert.equal(await field.inputValue(), 'example.com:8443');
      assert.equal(await buttonNamed(page, 'Verify Endpoint').isEnabled(), true);
    }));

  const panels = [
    ['ready', READY, 'Direct Access is currently off.'],
    ['validator required', DA, 'Protect Direct Access by requiring approval from your trusted device.'],
    ['active', ACTIVE, 'Direct Access is active'],
    ['activation requested', { ...READY, activation_requested: true }, 'Direct Access is currently off.'],
  ];
  for (const [name, status, want] of panels) {
    test(`sub-panel by status: ${name}`, () =>
      withPanel('sub-panel', { ...ACTIVE_AGENT, get_server_status: { ok: STATUS }, get_direct_access_status:
        { ok: status } }, async (page) => {
        await optionButton(page).click();
        await setAnswer(page, 'get_server_status', { ok: RUNNING });
        await page.clock.runFor(1500);
        await text(page, want).waitFor();
        // While the agent runs the mode cannot change.
        assert.equal(await optionButton(page).isDisabled(), true);
        await page.clock.runFor(5000);
        await waitCalls(page, 'get_direct_access_status', 2);
      }));
  }

  test('Verify: starts the agent, checks, verifies; the validator block follows', () =>
    withPanel('verify', { ...SIGNED_IN, ensure_agent_for_direct_access: { hold: true },
      get_direct_access_status: { ok: { ...DA, configured: false, canonical_endpoint: null } },
      verify_direct_access_endpoint: { hold: true } }, async (page) => {
      await optionButton(page).click();
      await page.getByLabel('Endpoint').fill(' 127.0.0.1:18080 ');
      await page.getByLabel('Endpoint').press('Enter');
      await buttonNamed(page, 'Starting…').waitFor();
      await text(page, 'Starting Virelant…').waitFor();
      assert.equal(await page.getByLabel('Endpoint').isDisabled(), true);
      await release(page, 'ensure_agent_for_direct_access', { ok: RUNNING });
      await buttonNamed(page, 'Verifying…').waitFor();
      await text(page, 'Checking this endpoint with the Virelant Agent…').waitFor();
      assert.deepEqual(await calls(page, 'verify_direct_access_endpoint'), [{ endpoint: '127.0.0.1:18080' }]);
      await setAnswer(page, 'get_direct_access_status', { ok: { ...DA, canonical_endpoint: 'http://127.0.0.1:18080' } });
      await release(page, 'verify_direct_access_endpoint', { ok: { status: 'verified',
        message: 'Endpoint verified. This address routes to this Virelant device.',
        canonical_endpoint: 'http://127.0.0.1:18080' } });
      await text(page, 'Endpoint verified. This address routes to this Virelant device.').waitFor();
      assert.equal(await page.locator('.da-mark').textContent(), '✓');
      assert.equal(await page.getByLabel('Endpoint').inputValue(), 'http://127.0.0.1:18080');
      await text(page, 'Not set up').waitFor();
      await buttonNamed(page, 'Set Up Trusted Validator').waitFor();
      await page.waitForFunction(() =>
        !document.querySelector('[data-da-focus="set-up-validator"]')?.disabled);
    }));

  const verifyFailures = [
    ['rejected', { ok: { status: 'rejected', message: 'This endpoint routes elsewhere.', canonical_endpoint: null } },
      'This endpoint routes elsewhere.'],
    ['refused', { err: 'The endpoint request is too large to verify.' }, 'The endpoint request is too large to verify.'],
  ];
  for (const [name, answer, message] of verifyFailures) {
    test(`Verify ${name}: "!" and the message, the field kept`, () =>
      withPanel('verify-fails', { ...SIGNED_IN, ensure_agent_for_direct_access: { ok: RUNNING },
        get_direct_access_status: { ok: DA }, verify_direct_access_endpoint: answer }, async (page) => {
        await optionButton(page).click();
        await page.getByLabel('Endpoint').fill('elsewhere.example');
        await buttonNamed(page, 'Verify Endpoint').click();
        await text(page, message).waitFor();
        assert.equal(await page.locator('.da-mark').textContent(), '!');
        assert.equal(await page.getByLabel('Endpoint').inputValue(), 'elsewhere.example');
        assert.equal(await buttonNamed(page, 'Set Up Trusted Validator').count(), 0);
      }));
  }

  test('Turn On: the active panel, the masked link, Reveal and Hide, Copy', () =>
    withPanel('turn-on', { ...SIGNED_IN, get_server_status: { ok: RUNNING },
      get_direct_access_status: { ok: { ...READY, activation_requested: true } },
      ensure_agent_for_direct_access: { ok: RUNNING }, enable_direct_access: { hold: true } }, async (page) => {
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: 'https://panel.invalid' });
      await buttonNamed(page, 'Turn On Direct Access').click();
      await buttonNamed(page, 'Turning on…').waitFor();
      await setAnswer(page, 'get_direct_access_status', { ok: ACTIVE });
      await release(page, 'enable_direct_access', { ok: { status: ACTIVE, fresh_secure_link: LINK } });
      await text(page, 'Direct Access is active').waitFor();
      await text(page, 'New Direct Access connections require approval from your Trusted Validator.').waitFor();
      await text(page, 'Secure HTTPS connection').waitFor();
      await text(page, 'Online').waitFor();
      const field = page.locator('[data-da-secure-link] code');
      assert.equal(await field.textContent(), `${ENDPOINT}/c/${'•'.repeat(12)}`);
      await text(page, 'This new secure link is available only in this Desktop session.').waitFor();
      await buttonNamed(page, 'Reveal').click();
      await page.locator('[data-da-secure-link] code', { hasText: LINK }).waitFor();
      await buttonNamed(page, 'Hide').click();
      await page.locator('[data-da-secure-link] code', { hasText: '••••••••••••' }).waitFor();
      await buttonNamed(page, 'Copy').click();
      await buttonNamed(page, 'Copied').waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), LINK);
      await page.clock.runFor(2000);
      await buttonNamed(page, 'Copy').waitFor();
      assert.equal(await callCount(page, 'reconcile_direct_access_connection_package'), 0);
    }));

  test('no fresh link: restoring, and a failed restore offers Retry', () =>
    withPanel('restore', { ...ACTIVE_AGENT, reconcile_direct_access_connection_package: [{ hold: true }] },
      async (page) => {
        await text(page, 'Restoring Direct Access connection details…').waitFor();
        await release(page, 'reconcile_direct_access_connection_package', { err: { category: 'uncertain',
          message: 'Direct Access connection details could not be restored automatically.' } });
        await text(page, 'Direct Access needs connection details').waitFor();
        await text(page, 'Direct Access connection details could not be restored automatically.').waitFor();
        await setAnswer(page, 'reconcile_direct_access_connection_package',
          { ok: { secure_link: LINK, server_status: RUNNING } });
        await buttonNamed(page, 'Retry Connection Package').click();
        await text(page, 'Direct Access is active').waitFor();
        assert.equal(await callCount(page, 'reconcile_direct_access_connection_package'), 2);
      }));

  test('rotate: the placeholder in the dialog, a refused rotation keeps the link, then a new one', () =>
    withPanel('rotate', { ...ACTIVE_AGENT, rotate_direct_access_connection_package: [{ err: { category:
      'not_rotated', message: 'The running Agent does not support connection-package rotation.' } }, { hold: true }] },
    async (page) => {
      await text(page, 'Direct Access is active').waitFor();
      await buttonNamed(page, 'Rotate Secure Link').click();
      await dialog(page).getByRole('heading', { name: 'Rotate Secure Link' }).waitFor();
      await dialog(page).getByText(`${ENDPOINT}/c/${'•'.repeat(8)}`, { exact: true }).waitFor();
      await dialog(page).getByText('Previously shared links will be revoked.').waitFor();
      await buttonNamed(page, 'Rotate Link').click();
      await dialog(page).getByText('The running Agent does not support connection-package rotation.').waitFor();
      await text(page, 'Direct Access is active').waitFor();
      await buttonNamed(page, 'Rotate Link').click();
      const busy = buttonNamed(page, 'Rotating…');
      await busy.waitFor();
      assert.equal(await busy.isDisabled(), true);
      // Busy: Escape does not close.
      await page.keyboard.press('Escape');
      await busy.waitFor();
      const fresh = `${ENDPOINT}/c/BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB`;
      await release(page, 'rotate_direct_access_connection_package', { ok: { secure_link: fresh,
        server_status: { ...RUNNING, pairing_code: '654321' } } });
      await dialog(page).getByRole('heading', { name: 'Secure Link Updated' }).waitFor();
      await dialog(page).getByText('Your previous Direct Access link no longer works.').waitFor();
      await dialog(page).getByRole('button', { name: 'Reveal' }).click();
      await dialog(page).getByText(fresh, { exact: true }).waitFor();
      await buttonNamed(page, 'Done').click();
      await dialog(page).waitFor({ state: 'detached' });
    }));

  test('turn off: busy, its error, Cancel, then off', () =>
    withPanel('turn-off', { ...ACTIVE_AGENT, disable_direct_access: { hold: true } }, async (page) => {
      await buttonNamed(page, 'Turn Off Direct Access').click();
      await dialog(page).getByText('Turn off Direct Access for this desktop?').waitFor();
      await dialog(page).getByText('Tailscale and Same Network will still be available.').waitFor();
      // The focus stays inside the dialog.
      for (let i = 0; i < 4; i++) await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.querySelector('[role=dialog]').contains(document.activeElement)),
        true);
      await buttonNamed(page, 'Turn Off').click();
      await buttonNamed(page, 'Turning Off…').waitFor();
      await release(page, 'disable_direct_access', { err: 'Start the Virelant Agent to turn off Direct Access.' });
      await dialog(page).getByText('Start the Virelant Agent to turn off Direct Access.').waitFor();
      await buttonNamed(page, 'Cancel').click();
      await dialog(page).waitFor({ state: 'detached' });
      // The focus returns to the button that opened it.
      assert.equal(await page.evaluate(() => document.activeElement?.dataset?.daFocus), 'turn-off');
      await buttonNamed(page, 'Turn Off Direct Access').click();
      await setAnswer(page, 'disable_direct_access', { ok: { ...ACTIVE, active: false, entrance_configured: false } });
      await setAnswer(page, 'get_direct_access_status', { ok: { ...READY, entrance_configured: false } });
      await buttonNamed(page, 'Turn Off').click();
      await text(page, 'Direct Access is currently off.').waitFor();
      assert.equal(await page.locator('[data-da-secure-link]').count(), 0);
    }));

  test('replace: the lifecycle poll, a cancel that fails keeps the dialog, approval opens the enrollment', () =>
    withPanel('replace', { ...ACTIVE_AGENT, start_validator_replacement: { ok: { request_id: 'life-1',
      action: 'replace', status: 'pending', expires_in: 300 } }, get_validator_lifecycle_status: { ok: {
      request_id: 'life-1', action: 'replace', status: 'pending', expires_in: 290 } },
    cancel_validator_lifecycle: { err: 'Start the Virelant Agent to cancel lifecycle request.' },
    start_replacement_validator_enrollment: { hold: true } }, async (page) => {
      await buttonNamed(page, 'Replace Validator').click();
      await dialog(page).getByText('Move Trusted Validator protection to a new device?').waitFor();
      await dialog(page).getByText('Configured · Online').waitFor();
      await dialog(page).getByRole('button', { name: 'Replace Validator' }).click();
      await dialog(page).getByText('Waiting for approval from current Trusted Validator…').waitFor();
      assert.equal(await buttonNamed(page, 'Waiting…').isDisabled(), true);
      await page.clock.runFor(2000);
      await waitCalls(page, 'get_validator_lifecycle_status', 1);
      assert.deepEqual((await calls(page, 'get_validator_lifecycle_status'))[0], { lifecycleRequestId: 'life-1' });
      await page.keyboard.press('Escape');
      await dialog(page).getByText('Lifecycle cancellation could not be confirmed.').waitFor();
      assert.deepEqual(await calls(page, 'cancel_validator_lifecycle'), [{ lifecycleRequestId: 'life-1' }]);
      await setAnswer(page, 'get_validator_lifecycle_status', { ok: { request_id: 'life-1', action: 'replace',
        status: 'approved', expires_in: 280 } });
      await page.clock.runFor(2000);
      await dialog(page).getByRole('heading', { name: 'Set Up Trusted Validator' }).waitFor();
      await dialog(page).getByText('Creating a private enrollment ceremony…').waitFor();
      assert.deepEqual(await calls(page, 'start_replacement_validator_enrollment'), [{ lifecycleRequestId: 'life-1' }]);
    }));

  test('remove: denied ends the request', () =>
    withPanel('remove', { ...ACTIVE_AGENT, start_validator_removal: { ok: { request_id: 'life-2', action: 'delete',
      status: 'pending', expires_in: 300 } }, get_validator_lifecycle_status: { ok: { request_id: 'life-2',
      action: 'delete', status: 'denied', expires_in: 0 } } }, async (page) => {
      await buttonNamed(page, 'Manage Validator').click();
      await dialog(page).getByText('Lost access to this device? Contact Virelant Support.').waitFor();
      await buttonNamed(page, 'Remove Validator').click();
      await page.clock.runFor(2000);
      await dialog(page).getByText('The current Trusted Validator denied this request.').waitFor();
      await dialog(page).getByText('Denied by current Trusted Validator').waitFor();
      assert.equal(await buttonNamed(page, 'Request ended').isDisabled(), true);
      await page.clock.runFor(6000);
      assert.equal(await callCount(page, 'get_validator_lifecycle_status'), 1);
      await buttonNamed(page, 'Cancel').click();
      await dialog(page).waitFor({ state: 'detached' });
      assert.equal(await callCount(page, 'cancel_validator_lifecycle'), 0);
    }));

  // From the verified setup panel to the enrollment dialog.
  const ENROLL = Object.freeze({ ...SIGNED_IN, get_server_status: { ok: RUNNING }, get_direct_access_status: {
    ok: { ...DA, activation_requested: true } }, cancel_trusted_validator_enrollment: { ok: null } });
  async function openEnrollment(page) {
    await buttonNamed(page, 'Set Up Trusted Validator').click();
    await dialog(page).getByRole('heading', { name: 'Set Up Trusted Validator' }).waitFor();
  }

  test('enrollment: the QR image, the link, the countdown, the candidate, confirm', () =>
    withPanel('enroll', { ...ENROLL, start_trusted_validator_enrollment: { ok: QR },
      get_trusted_validator_enrollment_status: [{ ok: { enrollment_id: 'enr-1', state: 'waiting_for_browser',
        expires_in: 298 } }, { ok: { enrollment_id: 'enr-1', state: 'candidate_ready', expires_in: 290,
        display_label: 'Owner phone', candidate_fingerprint: 'SHA256:ab12' } }],
      confirm_trusted_validator_enrollment: { ok: { state: 'completed' } },
      ensure_agent_for_direct_access: { ok: RUNNING }, enable_direct_access: { hold: true } }, async (page) => {
      await openEnrollment(page);
      const image = dialog(page).getByRole('img', { name: 'Trusted Validator enrollment QR code' });
      await image.waitFor();
      const source = await image.getAttribute('src');
      assert.match(source, /^data:image\/svg\+xml/);
      assert.equal(decodeURIComponent(source.slice(source.indexOf(',') + 1)), SVG);
      assert.ok(await page.waitForFunction(() => document.querySelector('.da-qr')?.naturalWidth > 0));
      const link = dialog(page).getByRole('link', { name: 'Open enrollment link' });
      assert.equal(await link.getAttribute('href'), QR.enrollment_url);
      for (const notice of ['This QR code can only be used once.', 'Keep this process private.']) {
        await dialog(page).getByText(notice).waitFor();
      }
      await dialog(page).getByText('Expires in 05:00').waitFor();
      await page.clock.runFor(1000);
      await dialog(page).getByText('Expires in 04:59').waitFor();
      await page.clock.runFor(1000);
      await waitCalls(page, 'get_trusted_validator_enrollment_status', 1);
      assert.deepEqual((await calls(page, 'get_trusted_validator_enrollment_status'))[0], { enrollmentId: 'enr-1' });
      await page.clock.runFor(2000);
      await dialog(page).getByText('Your device is ready. Confirm this identity before trusting it.').waitFor();
      await dialog(page).getByText('Owner phone').waitFor();
      await dialog(page).getByText('SHA256:ab12').waitFor();
      // Set up from an inactive configuration without a validator: Turn On follows.
      await setAnswer(page, 'get_direct_access_status', { ok: READY });
      await buttonNamed(page, 'Confirm Validator').click();
      await dialog(page).getByText('Trusted Validator set up successfully.').waitFor();
      await dialog(page).getByText('Finishing Direct Access setup…').waitFor();
      assert.equal(await buttonNamed(page, 'Finishing…').isDisabled(), true);
      await setAnswer(page, 'get_direct_access_status', { ok: ACTIVE });
      await release(page, 'enable_direct_access', { ok: { status: ACTIVE, fresh_secure_link: LINK } });
      await dialog(page).getByText('Direct Access is now on.').waitFor();
      await page.clock.runFor(1500);
      await dialog(page).waitFor({ state: 'detached' });
      await text(page, 'Direct Access is active').waitFor();
      assert.equal(await callCount(page, 'cancel_trusted_validator_enrollment'), 0);
    }));

  test('enrollment: a link that is not a web link is not offered; Cancel cancels it', () =>
    withPanel('enroll-cancel', { ...ENROLL, start_trusted_validator_enrollment: { ok: { ...QR,
      enrollment_url: 'javascript:alert(1)' } }, get_trusted_validator_enrollment_status: { hold: true } },
    async (page) => {
      await openEnrollment(page);
      await dialog(page).getByRole('img').waitFor();
      assert.equal(await dialog(page).getByRole('link').count(), 0);
      await buttonNamed(page, 'Copy link').waitFor();
      await buttonNamed(page, 'Cancel').click();
      await dialog(page).waitFor({ state: 'detached' });
      assert.deepEqual(await calls(page, 'cancel_trusted_validator_enrollment'), [{ enrollmentId: 'enr-1' }]);
    }));

  const startFailures = [
    [{ category: 'not_started', message: 'Start the Virelant Agent before setting up a Trusted Validator.' }, true],
    [{ category: 'uncertain_recovered', message: 'Enrollment start could not be confirmed. The unclaimed ceremony was ' +
      'safely cancelled; choose Try Again to start a new one.' }, true],
    [{ category: 'uncertain', message: 'Enrollment start could not be confirmed. No new ceremony will be started ' +
      'automatically.' }, false],
  ];
  for (const [error, retry] of startFailures) {
    test(`enrollment start failing "${error.category}": Try Again ${retry ? 'offered' : 'withheld'}`, () =>
      withPanel('enroll-fails', { ...ENROLL, start_trusted_validator_enrollment: [{ err: error }, { ok: QR }],
        get_trusted_validator_enrollment_status: { hold: true } }, async (page) => {
        await openEnrollment(page);
        await dialog(page).getByText('Enrollment unavailable').waitFor();
        await dialog(page).getByText(error.message).waitFor();
        assert.equal(await dialogButton(page, 'Try Again').count(), retry ? 1 : 0);
        if (retry) {
          await dialogButton(page, 'Try Again').click();
          await dialog(page).getByRole('img').waitFor();
        } else {
          await page.keyboard.press('Escape');
          await dialog(page).waitFor({ state: 'detached' });
        }
      }));
  }

  test('enrollment: the countdown ends in "Confirming…" without Try Again; the agent ends it', () =>
    withPanel('enroll-expiry', { ...ENROLL, start_trusted_validator_enrollment: { ok: { ...QR, expires_in: 3 } },
      get_trusted_validator_enrollment_status: { hold: true } }, async (page) => {
      await openEnrollment(page);
      await page.clock.runFor(3000);
      await dialog(page).getByText('Confirming ceremony expiry with the Virelant Agent…').waitFor();
      await dialog(page).getByText('Enrollment expired').waitFor();
      assert.equal(await dialogButton(page, 'Try Again').count(), 0);
      await release(page, 'get_trusted_validator_enrollment_status', { err: 'Enrollment is unavailable.' });
      await dialog(page).getByText('This enrollment ceremony has expired or is no longer available.').waitFor();
      await dialogButton(page, 'Try Again').waitFor();
    }));

  test('the agent stopping closes the enrollment dialog and cancels the ceremony', () =>
    withPanel('enroll-removed', { ...ENROLL, start_trusted_validator_enrollment: { ok: QR },
      get_trusted_validator_enrollment_status: { hold: true } }, async (page) => {
      await openEnrollment(page);
      await dialog(page).getByRole('img').waitFor();
      await setAnswer(page, 'get_server_status', { ok: STATUS });
      await page.clock.runFor(1500);
      await dialog(page).waitFor({ state: 'detached' });
      assert.deepEqual(await calls(page, 'cancel_trusted_validator_enrollment'), [{ enrollmentId: 'enr-1' }]);
      await page.getByRole('heading', { name: 'Direct Access Setup' }).waitFor();
    }));
});
