// The test Viewer page in headless Chromium against a Local-mode agent on a
// private Xvfb: the screen on the canvas, pointer and keys back to X, the
// clipboard both ways, how fast a new window shows, the pointer on the
// canvas, the refusal of a page from another origin, a clean agent log while
// pages reload and close, and the caret of a focused field in a session with
// the accessibility bus.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';

import { AccessibilitySession, whyNoAccessibilityBus } from './lib/a11y.mjs';
import { Agent, freePort } from './lib/agent.mjs';
import {
  canvasPixel,
  canvasWatchResult,
  launchBrowser,
  navigate,
  reload,
  pagePointOf,
  screenshotOnFailure,
  viewerState,
  waitForViewer,
  watchCanvasFor,
  whenCanvasShows,
} from './lib/browser.mjs';
import { assertCanvasShowsScreen, assertClickMovesPointer, inControl, JPEG_TOLERANCE } from './lib/checks.mjs';
import { waitFor } from './lib/process.mjs';
import { reportSkip, whyNotHere } from './lib/scenario.mjs';
import { Xvfb } from './lib/x11.mjs';

// A window mapped on the X screen must show on the canvas within this.

const skip = reportSkip(await whyNotHere());

describe('Local mode in a browser', { skip }, () => {
  let x;
  let agent;
  let browser;
  let page;
  let origin;

  before(async () => {
    x = await Xvfb.start({ width: 1024, height: 768 });
    agent = await Agent.start({
      mode: 'local',
      display: x.display,
      port: await freePort(),
      env: { VIRELANT_CLIPBOARD_POLL_MS: '50' },
    });
    origin = `http://127.0.0.1:${agent.port}`;
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await x?.stop();
  });

  // How many /ws connections the agent's log shows admitted.
  const admitted = async () => (await agent.logs()).split('event=da_ws_auth_succeeded').length - 1;

  test('the canvas shows the X screen; clicks and keys reach X', () =>
    screenshotOnFailure(page, 'local-screen-and-input', async () => {
      const red = await x.colouredWindow({ x: 60, y: 80, width: 320, height: 200, colour: '#d02838', title: 'vl-red' });
      // The page as the agent's /viewer route serves it (index.html read at start).
      await navigate(page, `${origin}/viewer`);
      await waitForViewer(page, inControl);

      // A point of the window away from xmessage's text and button.
      await assertCanvasShowsScreen(page, x, { x: 60 + 280, y: 80 + 30 }, [0xd0, 0x28, 0x38]);
      // The canvas is drawn at half size: the page scales the click back.
      await assertClickMovesPointer(page, x, { x: 700, y: 500 });

      // Keys typed on the focused canvas arrive in the focused X window.
      const keys = await x.keyLogger({ x: 450, y: 120, title: 'vl-keys' });
      try {
        await x.xdotool('windowfocus', '--sync', keys.id);
        await page.locator('#screen').focus();
        await page.keyboard.type('kq');
        for (const [code, name] of [['0x6b', 'k'], ['0x71', 'q']]) {
          await keys.child.waitForLine((line) => line.includes(`(keysym ${code}, ${name})`), 5000);
        }
      } finally {
        await keys.child.stop();
      }
      await red.child.stop();
    }));

  test('the clipboard travels both ways', () =>
    screenshotOnFailure(page, 'local-clipboard', async () => {
      await waitForViewer(page, inControl);
      await x.setClipboard('from the target 42');
      await waitForViewer(page, (s, want) => s.clipboardText === want, 'from the target 42', 5000);
      assert.equal(await page.locator('#clipboard').textContent(), 'from the target 42');

      await page.fill('#clipboard-input', 'from the browser 7');
      await page.click('#clipboard-send');
      const written = await waitFor(async () => (await x.clipboard().catch(() => '')) === 'from the browser 7', {
        timeout: 5000,
      });
      assert.ok(written, `the X clipboard holds ${JSON.stringify(await x.clipboard().catch(() => ''))}`);
      assert.equal((await viewerState(page)).clipboardError, null);
    }));

  test('a window mapped on X shows on the canvas each time it is mapped', () =>
    screenshotOnFailure(page, 'local-appearance', async () => {
      await waitForViewer(page, inControl);
      const green = await x.colouredWindow({
        x: 600, y: 300, width: 200, height: 150, colour: '#20c040', title: 'vl-green',
      });
      const sample = { x: 600 + 170, y: 300 + 20 };
      const colour = await x.pixel(sample.x, sample.y);
      assert.ok(await whenCanvasShows(page, sample.x, sample.y, colour, JPEG_TOLERANCE, 10000), 'never shown');

      const latencies = [];
      for (let round = 0; round < 5; round += 1) {
        await x.xdotool('windowunmap', '--sync', green.id);
        const background = await x.pixel(sample.x, sample.y);
        assert.ok(await whenCanvasShows(page, sample.x, sample.y, background, JPEG_TOLERANCE, 10000), 'never hidden');

        await watchCanvasFor(page, sample.x, sample.y, colour, JPEG_TOLERANCE, 10000);
        const mapped = Date.now();
        await x.xdotool('windowmap', green.id);
        const drawn = await canvasWatchResult(page);
        assert.ok(drawn, `round ${round}: the window never showed`);
        latencies.push(drawn - mapped);
      }
      // How fast is the screen-update benchmark's question; here it only has to show.
      console.log(`window appearance on the canvas, ms: ${latencies.join(' ')}`);
      await green.child.stop();
      // The rounds came as patches, each on the image the page had.
      const state = await viewerState(page);
      assert.ok(state.patchUpdates >= 10, `${state.patchUpdates} patches`);
      assert.deepEqual(state.problems, []);
    }));

  test('the pointer shows on the canvas where the Controller moves it, and leaves the screen behind', () =>
    screenshotOnFailure(page, 'local-pointer', async () => {
      await waitForViewer(page, inControl);
      // Over this window the pointer is the cursor font's dot: a black disc
      // around the hot spot (Xvfb's own pointer is thin lines that JPEG blurs).
      const white = await x.colouredWindow({
        x: 100, y: 300, width: 400, height: 300, colour: '#ffffff', title: 'vl-pointer', cursor: 'dot',
      });
      const black = [0, 0, 0];
      const moveTo = async (target) => {
        const point = await pagePointOf(page, target.x, target.y);
        await page.mouse.move(point.x, point.y);
        const landed = await waitFor(async () => {
          const p = await x.pointer();
          return p.x === target.x && p.y === target.y;
        }, { timeout: 5000 });
        assert.ok(landed, `the X pointer is at ${JSON.stringify(await x.pointer())}`);
      };
      const first = { x: 200, y: 400 };
      await moveTo(first);
      assert.deepEqual(await x.pixel(first.x, first.y), black, 'X does not show the dot there');
      assert.ok(await whenCanvasShows(page, first.x, first.y, black, JPEG_TOLERANCE, 10000),
        `the pointer never showed: the canvas shows ${await canvasPixel(page, first.x, first.y)}`);

      const second = { x: 400, y: 500 };
      await moveTo(second);
      const screen = await x.pixel(first.x, first.y);
      assert.ok(await whenCanvasShows(page, first.x, first.y, screen, JPEG_TOLERANCE, 10000),
        `the old place still shows ${await canvasPixel(page, first.x, first.y)}, X shows ${screen}`);
      assert.ok(await whenCanvasShows(page, second.x, second.y, black, JPEG_TOLERANCE, 10000),
        `the pointer never moved: the canvas shows ${await canvasPixel(page, second.x, second.y)}`);
      assert.deepEqual((await viewerState(page)).problems, []);
      await white.child.stop();
    }));

  test('a page from another origin can neither open /ws nor call the API', async () => {
    const foreign = createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>elsewhere</title><p>another site</p>');
    });
    await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
    const other = await browser.newPage();
    try {
      await screenshotOnFailure(other, 'local-foreign-origin', async () => {
        // What the browser's network layer saw of the agent's answers.
        const seen = [];
        other.on('response', (r) => seen.push(`${r.status()} ${new URL(r.url()).pathname}`));
        const socketErrors = [];
        other.on('websocket', (ws) => ws.on('socketerror', (e) => socketErrors.push(String(e))));

        await navigate(other, `http://127.0.0.1:${foreign.address().port}/`);
        const result = await other.evaluate(async (agentOrigin) => {
          const ws = await new Promise((resolve) => {
            const s = new WebSocket(`${agentOrigin.replace('http', 'ws')}/ws`);
            s.onopen = () => {
              s.close();
              resolve('opened');
            };
            s.onclose = (e) => resolve(`closed ${e.code}`);
          });
          const api = async (path, init) => {
            try {
              const r = await fetch(agentOrigin + path, init);
              return r.type === 'opaque' ? 'opaque' : `answered ${r.status}`;
            } catch (e) {
              return `refused (${e.name})`;
            }
          };
          return {
            ws,
            status: await api('/api/status'),
            pair: await api('/api/pair', {
              method: 'POST',
              headers: { 'Content-Type': 'application/json' },
              body: '{"code":"000000"}',
            }),
            // A form-like POST needs no preflight: the browser sends it and
            // only hides the answer from the page.
            blind: await api('/api/privacy-screen/disable', { method: 'POST', mode: 'no-cors', body: '' }),
          };
        }, origin);
        assert.equal(result.ws, 'closed 1006');
        assert.ok(socketErrors.some((e) => e.includes('403')), `socket errors: ${socketErrors.join(', ')}`);
        assert.equal(result.status, 'refused (TypeError)');
        assert.equal(result.pair, 'refused (TypeError)');
        assert.equal(result.blind, 'opaque');
        assert.ok(seen.includes('403 /api/privacy-screen/disable'), `responses seen: ${seen.join(', ')}`);
      });
    } finally {
      await other.close();
      foreign.closeAllConnections();
      await new Promise((resolve) => foreign.close(resolve));
    }
  });

  test('reloading and closing the page mid-stream leaves no error in the agent log', () =>
    screenshotOnFailure(page, 'local-reload-close', async () => {
      await waitForViewer(page, inControl);
      const errorsBefore = await agent.errorLines();
      const admittedBefore = await admitted();
      // A window that keeps moving keeps the stream busy.
      const blue = await x.colouredWindow({ x: 100, y: 400, width: 120, height: 90, colour: '#3050e0', title: 'vl-blue' });
      let moving = true;
      const mover = (async () => {
        for (let i = 0; moving; i += 1) {
          await x.xdotool('windowmove', blue.id, String(100 + (i % 40) * 12), '400').catch(() => {});
        }
      })();
      try {
        for (let round = 0; round < 3; round += 1) {
          await waitForViewer(page, (s) => s.patchUpdates + s.fullUpdates > 2);
          await reload(page);
          await waitForViewer(page, inControl);
        }
        await waitForViewer(page, (s) => s.patchUpdates > 0);
        await page.close();

        // A fresh page is admitted and given control: the old ones are gone.
        page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
        await navigate(page, `${origin}/`);
        await waitForViewer(page, inControl);
        assert.ok(agent.alive(), 'the agent ended');
      } finally {
        moving = false;
        await mover;
        await blue.child.stop();
      }
      // Four pages were admitted since; their lines are in the log, so the
      // log has caught up with the closes before them.
      assert.ok(await waitFor(async () => (await admitted()) >= admittedBefore + 4, { timeout: 5000 }),
        'the log shows fewer admissions than pages');
      const errorsAfter = await agent.errorLines();
      assert.deepEqual(errorsAfter.slice(errorsBefore.length), [], 'the agent logged errors');
    }));
});

// A machine that lacks the session's parts says so with the skip line, so
// that ctest reports the file skipped rather than passed.
describe('Caret following in a browser', { skip: skip || reportSkip(whyNoAccessibilityBus()) }, () => {
  let x;
  let session;
  let fields;
  let agent;
  let browser;
  let page;

  before(async () => {
    x = await Xvfb.start({ width: 1024, height: 768 });
    session = await AccessibilitySession.start(x.display);
    await session.setEnabled(true);
    fields = await session.showTextWindow();
    agent = await Agent.start({
      mode: 'local',
      display: x.display,
      port: await freePort(),
      env: { DBUS_SESSION_BUS_ADDRESS: session.busAddress },
    });
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await session?.stop();
    await x?.stop();
  });

  // The page's latest caret once `predicate` (run in the page with the
  // caret and `arg`) holds; Shift presses, which type nothing, ask again.
  async function caretWhere(predicate, arg) {
    const deadline = Date.now() + 10000;
    const source = predicate.toString();
    for (;;) {
      const caret = await page.evaluate(([src, a]) => {
        const c = window.viewerState.caret;
        return c && new Function('c', 'arg', `return (${src})(c, arg);`)(c, a) ? c : null;
      }, [source, arg]);
      if (caret) return caret;
      if (Date.now() > deadline) {
        assert.fail(`the caret is ${JSON.stringify((await viewerState(page)).caret)}`);
      }
      await page.keyboard.press('Shift');
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }

  const inside = (c, box) => c.source === 'caret' && c.x >= box.x && c.x <= box.x + box.width &&
    c.y >= box.y && c.y <= box.y + box.height;

  test('a clicked entry reports its caret, which moves right as keys are typed', () =>
    screenshotOnFailure(page, 'local-caret', async () => {
      await navigate(page, `http://127.0.0.1:${agent.port}/viewer`);
      await waitForViewer(page, inControl);
      const { entry } = fields;
      const point = await pagePointOf(page, entry.x + entry.width / 2, entry.y + entry.height / 2);
      await page.mouse.click(point.x, point.y);
      const clicked = await caretWhere(inside, entry);
      assert.equal(clicked.multiline, false);
      assert.ok(clicked.height > 5 && clicked.height < entry.height, `caret height ${clicked.height}`);

      await page.keyboard.type('abc');
      const typed = await caretWhere((c, a) => c.source === 'caret' && c.x > a.x + 5 && c.y === a.y, clicked);
      assert.ok(inside(typed, entry), `caret at ${typed.x},${typed.y}, the entry at ${JSON.stringify(entry)}`);
      assert.match(await page.locator('#caret').textContent(), /^\d+(\.\d+)?,\d+(\.\d+)? /);
    }));
});
