// The test Viewer page in headless Chromium against a Tailscale-mode agent:
// both run inside a network namespace whose interface holds a CGNAT
// address, so the page reaches the agent the way a tailnet peer would and
// must pair with the code of the agent's banner.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Agent } from './lib/agent.mjs';
import { launchBrowser, screenshotOnFailure, waitForViewer } from './lib/browser.mjs';
import { assertCanvasShowsScreen, assertClickMovesPointer, inControl } from './lib/checks.mjs';
import { NetNamespace } from './lib/netns.mjs';
import { reportSkip, whyNotHere } from './lib/scenario.mjs';
import { Xvfb } from './lib/x11.mjs';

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
      await waitForViewer(page, inControl);

      await assertCanvasShowsScreen(page, x, { x: 200 + 260, y: 150 + 30 }, [0xe0, 0xa0, 0x20]);
      await assertClickMovesPointer(page, x, { x: 333, y: 444 });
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
