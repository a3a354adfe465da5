// Debian's Chromium driven by Playwright, and what the tests read from the
// test Viewer page. The headless shell renders pages as Chromium does
// without the browser's own window and its interface pages, which cost
// several seconds of CPU for every page a test opens.
import { existsSync, readFileSync } from 'node:fs';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { baseEnv } from './process.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
export const CHROMIUM = '/usr/lib/chromium/chromium-headless-shell';
// Starts Chromium inside the namespace named by VIRELANT_BROWSER_NETNS.
const CHROMIUM_IN_NETNS = join(HERE, '..', 'chromium-in-netns');

const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The reason Playwright cannot drive a browser from this Node.js, or null.
// A newer playwright-core ends the process at its import on a Node.js older
// than its engines field, so that is read first.
async function whyNoDriver() {
  const require = createRequire(import.meta.url);
  let manifest;
  try {
    manifest = JSON.parse(readFileSync(require.resolve('playwright-core/package.json'), 'utf8'));
  } catch {
    return 'playwright-core is not installed (tests/browser/install-deps installs it)';
  }
  const least = /^>=\s*(\d+)/.exec(manifest.engines?.node ?? '')?.[1];
  if (least && Number(process.versions.node.split('.')[0]) < Number(least)) {
    return `playwright-core ${manifest.version} needs Node.js ${manifest.engines.node}, ` +
      `but ${process.execPath} is ${process.version}`;
  }
  try {
    await import('playwright-core');
  } catch (e) {
    return `playwright-core ${manifest.version} cannot be loaded: ${String(e?.message).split('\n')[0]}`;
  }
  return null;
}

// Ends the test process, failed, with one line that says why when the driver
// cannot be loaded: that is a broken install, never a reason to skip.
export async function failWithoutDriver() {
  const why = await whyNoDriver();
  if (!why) return;
  console.error(`browser test failed: ${why}`);
  process.exit(1);
}

// Why the browser tests cannot run here, or null (after failWithoutDriver).
export function whyNoBrowser() {
  if (!existsSync(CHROMIUM)) return `${CHROMIUM} is not installed (scripts/setup installs it)`;
  return null;
}

export async function launchBrowser({ netns = null } = {}) {
  const { chromium } = await import('playwright-core');
  // Playwright gives every launch a fresh profile folder of its own.
  const home = await mkdtemp(join(tmpdir(), 'virelant-browser-home-'));
  const env = baseEnv({ HOME: home });
  if (netns) env.VIRELANT_BROWSER_NETNS = netns;
  const browser = await chromium.launch({
    executablePath: netns ? CHROMIUM_IN_NETNS : CHROMIUM,
    headless: true,
    args: FLAGS,
    env,
    timeout: 30000,
  });
  browser.on('disconnected', () => {
    rm(home, { recursive: true, force: true }).catch(() => {});
  });
  return browser;
}

// Other tests on this machine add and remove network interfaces, and
// Chromium then aborts a navigation in flight with ERR_NETWORK_CHANGED, or
// replaces it with its own error page or a fresh load of the same address
// (in another renderer, which detaches the page from the one a command was
// sent to), which says nothing about the page. Such a navigation is made
// again once the page is attached again.
function abortedByNetworkChange(e) {
  const message = String(e?.message);
  return (
    message.includes('net::ERR_NETWORK_CHANGED') ||
    message.includes('is interrupted by another navigation to') ||
    message.includes('Not attached to an active page')
  );
}

async function navigation(go) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await go();
    } catch (e) {
      if (attempt >= 5 || !abortedByNetworkChange(e)) throw e;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
}

export function navigate(page, url) {
  return navigation(() => page.goto(url));
}

export function reload(page) {
  return navigation(() => page.reload());
}

export function outputDir() {
  return process.env.VIRELANT_BROWSER_OUTPUT_DIR || join(tmpdir(), 'virelant-browser-output');
}

// Runs `body`; when it throws, a screenshot of the page goes to the output
// folder as `<name>.png` before the failure is passed on.
export async function screenshotOnFailure(page, name, body) {
  try {
    return await body();
  } catch (e) {
    const path = join(outputDir(), `${name}.png`);
    try {
      await mkdir(outputDir(), { recursive: true });
      await page.screenshot({ path, fullPage: true, timeout: 5000 });
      e.message += `\n(screenshot: ${path})`;
    } catch (shot) {
      e.message += `\n(no screenshot: ${shot.message})`;
    }
    throw e;
  }
}

export function viewerState(page) {
  return page.evaluate(() => ({ ...window.viewerState }));
}

// Waits until the page's state satisfies `predicate` (run in the page, given
// the state and `arg`); returns the state.
export async function waitForViewer(page, predicate, arg, timeout = 15000) {
  await page.waitForFunction(
    ([source, a]) => {
      const test = new Function('s', 'arg', `return (${source})(s, arg);`);
      return window.viewerState && test(window.viewerState, a);
    },
    [predicate.toString(), arg],
    { timeout, polling: 20 });
  return viewerState(page);
}

// Screen pixel to canvas pixel (the output image may be scaled).
function canvasPoint(state, x, y) {
  return [
    Math.floor((x * state.outputWidth) / state.sourceWidth),
    Math.floor((y * state.outputHeight) / state.sourceHeight),
  ];
}

export async function canvasPixel(page, x, y) {
  const state = await viewerState(page);
  const [cx, cy] = canvasPoint(state, x, y);
  return page.evaluate(([px, py]) => {
    const data = document.getElementById('screen').getContext('2d').getImageData(px, py, 1, 1).data;
    return [data[0], data[1], data[2]];
  }, [cx, cy]);
}

// Starts watching the canvas for `rgb` at screen pixel (x, y); the watch
// ends at the first drawing after which the canvas shows it, or at once
// when it shows it already. Read the result with canvasWatchResult.
export async function watchCanvasFor(page, x, y, rgb, tolerance, timeout) {
  const state = await viewerState(page);
  const [cx, cy] = canvasPoint(state, x, y);
  await page.evaluate(
    ([px, py, want, tol, ms]) => {
      const canvas = document.getElementById('screen');
      const ctx = canvas.getContext('2d');
      const shows = () => {
        const d = ctx.getImageData(px, py, 1, 1).data;
        return want.every((v, i) => Math.abs(v - d[i]) <= tol);
      };
      window.canvasWatch = new Promise((resolve) => {
        if (shows()) {
          resolve(Date.now());
          return;
        }
        const done = (value) => {
          clearTimeout(timer);
          canvas.removeEventListener('viewer-draw', onDraw);
          resolve(value);
        };
        const onDraw = (ev) => {
          if (shows()) done(ev.detail.at);
        };
        const timer = setTimeout(() => done(null), ms);
        canvas.addEventListener('viewer-draw', onDraw);
      });
    },
    [cx, cy, rgb, tolerance, timeout]);
}

// The wall-clock time (ms) of the drawing that ended the watch; null when
// its time ran out.
export function canvasWatchResult(page) {
  return page.evaluate(() => window.canvasWatch);
}

// Resolves with the time of the drawing at which the canvas shows `rgb` at
// screen pixel (x, y), or null after `timeout` ms.
export async function whenCanvasShows(page, x, y, rgb, tolerance, timeout) {
  await watchCanvasFor(page, x, y, rgb, tolerance, timeout);
  return canvasWatchResult(page);
}

// Page coordinates of the centre of screen pixel (x, y) on the canvas.
export async function pagePointOf(page, x, y) {
  const state = await viewerState(page);
  const box = await page.locator('#screen').boundingBox();
  return {
    x: box.x + ((x + 0.5) * box.width) / state.sourceWidth,
    y: box.y + ((y + 0.5) * box.height) / state.sourceHeight,
  };
}
