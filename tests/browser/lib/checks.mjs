// Checks of the page against the X screen that every scenario makes.
import assert from 'node:assert/strict';

import { canvasPixel, pagePointOf, whenCanvasShows } from './browser.mjs';
import { waitFor } from './process.mjs';

// Per channel, between an X pixel and its JPEG rendering on the canvas.
export const JPEG_TOLERANCE = 24;

// Connected, showing an image and in control (a predicate run in the page).
export const inControl = (s) =>
  s.phase === 'open' && s.fullUpdates > 0 && s.sessionId !== null && s.controllerSessionId === s.sessionId;

// The X screen shows `colour` at `sample` (a point of a window the test
// drew), and the canvas comes to show the same pixel.
export async function assertCanvasShowsScreen(page, x, sample, colour) {
  const onScreen = await x.pixel(sample.x, sample.y);
  assert.deepEqual(onScreen, colour, 'the X window is not where it should be');
  const shown = await whenCanvasShows(page, sample.x, sample.y, onScreen, JPEG_TOLERANCE, 10000);
  assert.ok(shown, `canvas shows ${await canvasPixel(page, sample.x, sample.y)}, X shows ${onScreen}`);
}

// A click on the canvas where it shows screen pixel `target` puts the X
// pointer there.
export async function assertClickMovesPointer(page, x, target) {
  const point = await pagePointOf(page, target.x, target.y);
  await page.mouse.click(point.x, point.y);
  const landed = await waitFor(
    async () => {
      const p = await x.pointer();
      return Math.abs(p.x - target.x) <= 1 && Math.abs(p.y - target.y) <= 1 ? p : null;
    },
    { timeout: 5000 });
  assert.ok(landed, `the X pointer is at ${JSON.stringify(await x.pointer())}, not near ${JSON.stringify(target)}`);
}
