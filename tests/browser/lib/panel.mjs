// The desktop's control panel as built (VIRELANT_PANEL_DIST), served to
// Chromium from a made-up origin with the window's Content-Security-Policy,
// and a fake window.virelant.invoke whose answers the test scripts.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { extname, join } from 'node:path';

import { after, before } from 'node:test';

import { failWithoutDriver, launchBrowser, navigate, screenshotOnFailure, whyNoBrowser } from './browser.mjs';
import { waitFor } from './process.mjs';

export const PANEL_ORIGIN = 'https://panel.invalid';
const CSP =
  "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

export async function whyNoPanel() {
  await failWithoutDriver();
  const dist = process.env.VIRELANT_PANEL_DIST;
  if (!dist) return 'VIRELANT_PANEL_DIST is not set';
  if (!existsSync(join(dist, 'index.html'))) return `${dist} holds no built panel`;
  return whyNoBrowser();
}

export const IDENTITY = Object.freeze({
  productVersion: '0.1.0',
  agentVersion: '0.1.0',
  protocolVersion: 1,
  environment: 'production',
  gitSha: 'abc1234',
});

export const STATUS = Object.freeze({
  state: 'stopped',
  pid: null,
  message: 'Stopped',
  logs: [],
  access_mode: null,
  target_url: null,
  pairing_code: null,
  url_verified: 'unknown',
  listener_failure: null,
  persistent: false,
});

// Answers by command: an outcome ({ok}, {err} or {hold: true}) or a list of
// them taken in turn, the last one kept for every further call.
export const SIGNED_OUT = Object.freeze({
  restore_desktop_session: { ok: { status: 'signed-out', user: null } },
  get_build_identity: { ok: IDENTITY },
  get_server_status: { ok: STATUS },
  revalidate_desktop_session: { ok: 'valid' },
});
export const SIGNED_IN = Object.freeze({
  ...SIGNED_OUT,
  restore_desktop_session: { ok: { status: 'signed-in', user: { id: 'u1', email: 'owner@example.com' } } },
});

// Runs in the page before its own scripts.
function installFake(answers) {
  const fake = { calls: [], answers, held: {} };
  const next = (name) => {
    const planned = fake.answers[name];
    if (!Array.isArray(planned)) return planned;
    return planned.length > 1 ? planned.shift() : planned[0];
  };
  const settle = (outcome, resolve, reject) => {
    if (outcome && 'err' in outcome) reject(outcome.err);
    else resolve(outcome?.ok === undefined ? null : structuredClone(outcome.ok));
  };
  fake.release = (name, outcome) => {
    const waiting = fake.held[name]?.shift();
    if (!waiting) throw new Error(`no held call of ${name}`);
    settle(outcome, waiting.resolve, waiting.reject);
  };
  window.fake = fake;
  window.virelant = Object.freeze({
    invoke(name, args) {
      fake.calls.push({ name, args });
      const outcome = next(name);
      return new Promise((resolve, reject) => {
        if (outcome === undefined) reject(`unanswered command ${name}`);
        else if (outcome.hold) (fake.held[name] ??= []).push({ resolve, reject });
        else settle(outcome, resolve, reject);
      });
    },
  });
}

// A page showing the panel; the page's clock is Playwright's, moved by the
// test (page.clock.runFor). contextOptions: more of Playwright's context
// options (a time zone, …).
export async function openPanel(browser, answers, contextOptions = {}) {
  const dist = process.env.VIRELANT_PANEL_DIST;
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, ...contextOptions });
  const page = await context.newPage();
  await page.route(`${PANEL_ORIGIN}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname.slice(1) || 'index.html';
    const type = TYPES[extname(path)];
    if (!type || path.includes('..')) return route.fulfill({ status: 404 });
    try {
      const body = await readFile(join(dist, path));
      return route.fulfill({ status: 200, body, headers: { 'content-type': type, 'content-security-policy': CSP } });
    } catch {
      return route.fulfill({ status: 404 });
    }
  });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  page.panelErrors = errors;
  await page.clock.install();
  await page.addInitScript(installFake, answers);
  await navigate(page, `${PANEL_ORIGIN}/index.html`);
  return page;
}

export const calls = (page, name) =>
  page.evaluate((n) => window.fake.calls.filter((c) => c.name === n).map((c) => c.args), name);

export const setAnswer = (page, name, outcome) =>
  page.evaluate(([n, o]) => {
    window.fake.answers[n] = o;
  }, [name, outcome]);

// Answers the oldest held call of `name`.
export const release = (page, name, outcome) =>
  page.evaluate(([n, o]) => window.fake.release(n, o), [name, outcome]);

export const heldCount = (page, name) => page.evaluate((n) => window.fake.held[n]?.length ?? 0, name);

export const focusWindow = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));

// The page's clock keeps running until paused at a moment still ahead of it.
export async function pauseClock(page) {
  for (let attempt = 1; ; attempt++) {
    try {
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 200));
      return;
    } catch (error) {
      if (attempt === 5) throw error;
    }
  }
}

export const text = (page, value) => page.getByText(value, { exact: true });
export const callCount = async (page, name) => (await calls(page, name)).length;
export const waitCalls = async (page, name, count) =>
  assert.ok(await waitFor(async () => (await callCount(page, name)) >= count, { timeout: 5000 }),
    `${name} called ${count} times (${await callCount(page, name)})`);

// One browser for the enclosing describe block. The returned withPanel runs
// body on a fresh panel in a context of its own, then checks that the page
// logged no error; a failure keeps a screenshot named `<prefix>-<name>`.
// prepare(page) runs before body, and what it returns is given to
// check(page, prepared), which runs after body has passed.
export function usePanels(prefix, { prepare, check } = {}) {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  return async (name, answers, body, contextOptions) => {
    const page = await openPanel(browser, answers, contextOptions);
    try {
      const prepared = await prepare?.(page);
      await screenshotOnFailure(page, `${prefix}-${name}`, () => body(page));
      assert.deepEqual(page.panelErrors, []);
      await check?.(page, prepared);
    } finally {
      await page.context().close();
    }
  };
}
