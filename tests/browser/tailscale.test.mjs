// The test Viewer page in headless Chromium against a Tailscale-mode agent:
// both run inside a network namespace whose interface holds a CGNAT
// address, so the page reaches the agent the way a tailnet peer would and
// must pair with the code of the agent's banner.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Agent } from './lib/agent.mjs';
import {
  canvasPixel,
  launchBrowser,
  pagePointOf,
  screenshotOnFailure,
  waitForViewer,
  whenCanvasShows,
} from './lib/browser.mjs';
import { NetNamespace } from './lib/netns.mjs';
import { waitFor } from './lib/process.mjs';
import { reportSkip, whyNotHere } from './lib/scenario.mjs';
import { Xvfb } from './lib/x11.mjs';

const JPEG_TOLERANCE = 24;
const HOST = '100.64.27.2';
const PORT = 19826;

const skip = reportSkip(await whyNotHere({ netns: true }));

describe('Tailscale mode in a browser', { skip }, () => {
  let x;
  let ns;
  let agent;
  let browser;
  let page;
  const origin = `http://${HOST}:${PORT}`;

  before(async () => {
    x = await Xvfb.start({ width: 1024, height: 768 });
    ns = await NetNamespace.create('vlbrowser', `${HOST}/24`);
    agent = await Agent.start({ mode: 'tailscale', display: x.display, port: PORT, netns: ns.name });
    browser = await launchBrowser({ netns: ns.name });
    page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await ns?.destroy();
    await x?.stop();
  });

  test('the page pairs with the banner code, shows the screen and moves the pointer', () =>
    screenshotOnFailure(page, 'tailscale-pair-and-screen', async () => {
      const code = agent.pairingCode();
      assert.match(code ?? '', /^\d{6}$/, 'no pairing code in the banner');
      const window = await x.colouredWindow({
        x: 200, y: 150, width: 300, height: 200, colour: '#e0a020', title: 'vl-amber',
      });

      await page.goto(`${origin}/`);
      await waitForViewer(page, (s) => s.phase === 'pairing');

      // A wrong code is refused and the page says so.
      const wrong = code === '000000' ? '111111' : '000000';
      await page.fill('#code', wrong);
      await page.click('#pair-submit');
      await page.waitForFunction(() => document.getElementById('pair-error').textContent.length > 0);
      assert.match(await page.locator('#pair-error').textContent(), /^Invalid pairing code\. 4 attempt\(s\) remaining\.$/);

      await page.fill('#code', code);
      await page.click('#pair-submit');
      await waitForViewer(
        page,
        (s) => s.phase === 'open' && s.fullUpdates > 0 && s.sessionId !== null && s.controllerSessionId === s.sessionId);

      const sample = { x: 200 + 260, y: 150 + 30 };
      const onScreen = await x.pixel(sample.x, sample.y);
      assert.deepEqual(onScreen, [0xe0, 0xa0, 0x20], 'the X window is not where it should be');
      const shown = await whenCanvasShows(page, sample.x, sample.y, onScreen, JPEG_TOLERANCE, 10000);
      assert.ok(shown, `canvas shows ${await canvasPixel(page, sample.x, sample.y)}, X shows ${onScreen}`);

      const target = { x: 333, y: 444 };
      const point = await pagePointOf(page, target.x, target.y);
      await page.mouse.click(point.x, point.y);
      const landed = await waitFor(
        async () => {
          const p = await x.pointer();
          return Math.abs(p.x - target.x) <= 1 && Math.abs(p.y - target.y) <= 1 ? p : null;
        },
        { timeout: 5000 });
      assert.ok(landed, `the X pointer is at ${JSON.stringify(await x.pointer())}, not near ${JSON.stringify(target)}`);
      await window.child.stop();
    }));

  test('without a session the page gets neither the socket nor the API', async () => {
    const other = await browser.newPage();
    try {
      await screenshotOnFailure(other, 'tailscale-no-session', async () => {
        await other.goto(`${origin}/index.html`);
        const result = await other.evaluate(async () => {
          const ws = await new Promise((resolve) => {
            const s = new WebSocket(`ws://${location.host}/ws`);
            s.onopen = () => s.send(JSON.stringify({ type: 'session_auth', token: 'not-a-session' }));
            s.onclose = (e) => resolve(`closed ${e.code} ${e.reason}`);
          });
          const displays = await fetch('/api/displays');
          return { ws, displays: displays.status };
        });
        assert.equal(result.ws, 'closed 1008 Authentication failed');
        assert.equal(result.displays, 401);
      });
    } finally {
      await other.close();
    }
  });
});
