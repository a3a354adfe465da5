// The X side of the browser tests: a private Xvfb whose frame buffer is
// readable as a file, coloured windows, the pointer, a key-logging window
// and the clipboard.
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { baseEnv, Child, run, waitFor } from './process.mjs';

export class Xvfb {
  static async start({ width = 1024, height = 768 } = {}) {
    const fbdir = await mkdtemp(join(tmpdir(), 'virelant-xvfb-'));
    // -displayfd picks a free display and tells its number on standard output;
    // -fbdir keeps the screen in a file that pixel() reads.
    // -br: a black root window instead of the stipple, which JPEG blurs.
    const child = new Child('Xvfb', ['-displayfd', '1', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp',
      '-br', '-fbdir', fbdir], { env: baseEnv() });
    let at;
    try {
      at = await child.waitForLine((line) => /^\d+$/.test(line), 15000);
    } catch (e) {
      await child.stop();
      await rm(fbdir, { recursive: true, force: true });
      throw e;
    }
    return new Xvfb(child, `:${child.lines[at]}`, fbdir);
  }

  constructor(child, display, fbdir) {
    this.child = child;
    this.display = display;
    this.fbdir = fbdir;
    this.env = baseEnv({ DISPLAY: display });
  }

  async stop() {
    await this.child.stop();
    await rm(this.fbdir, { recursive: true, force: true });
  }

  // [r, g, b] of one screen pixel, read from the XWD image of the frame buffer.
  async pixel(x, y) {
    return xwdPixel(await readFile(join(this.fbdir, 'Xvfb_screen0')), x, y);
  }

  xdotool(...args) {
    return run('xdotool', args, { env: this.env });
  }

  async pointer() {
    // "x:123 y:77 screen:0 window:..."
    const out = await this.xdotool('getmouselocation');
    const m = /x:(-?\d+) y:(-?\d+)/.exec(out);
    if (!m) throw new Error(`xdotool getmouselocation said: ${out}`);
    return { x: Number(m[1]), y: Number(m[2]) };
  }

  // A window in one solid colour (xmessage with text, button and borders in
  // the background colour), returned once it is on the screen. `cursor`
  // names a glyph of the cursor font for the pointer over it.
  async colouredWindow({ x, y, width, height, colour, title, cursor = null }) {
    const shape = cursor ? ['-xrm', `*cursor: ${cursor}`] : [];
    const child = new Child('xmessage', ['-title', title, '-geometry', `${width}x${height}+${x}+${y}`,
      '-bg', colour, '-fg', colour, '-bd', colour, '-xrm', '*borderColor: ' + colour, ...shape, ' '],
    { env: this.env });
    const id = await this.windowOf(title, child);
    return { child, id };
  }

  // xev's window, which reports the keys it receives on standard output.
  async keyLogger({ x, y, title }) {
    const child = new Child('xev', ['-name', title, '-geometry', `200x120+${x}+${y}`, '-event', 'keyboard'],
      { env: this.env });
    const id = await this.windowOf(title, child);
    return { child, id };
  }

  async windowOf(title, child) {
    const id = await waitFor(async () => {
      if (child.exitStatus) throw new Error(`${child.command} ended: ${child.describe()}`);
      const out = await this.xdotool('search', '--onlyvisible', '--name', `^${title}$`).catch(() => '');
      return out.trim().split('\n')[0];
    }, { timeout: 10000, interval: 50 });
    if (!id) throw new Error(`no window named ${title}`);
    return id;
  }

  async clipboard() {
    return run('xclip', ['-selection', 'clipboard', '-o'], { env: this.env });
  }

  // xclip stays to own the selection until another client takes it.
  async setClipboard(text) {
    // Its first process ends once a forked holder owns the text; the holder
    // must not keep our pipes open.
    const child = spawn('xclip', ['-selection', 'clipboard', '-i'], { env: this.env, stdio: ['pipe', 'ignore', 'ignore'] });
    child.stdin.end(text);
    const code = await new Promise((resolve) => child.on('exit', resolve));
    if (code !== 0) throw new Error(`xclip -i ended with ${code}`);
  }
}

// Reads one pixel of an XWD image (the format Xvfb keeps its screen in):
// a header of 32-bit fields, a colour map, then the pixel rows.
export function xwdPixel(buffer, x, y) {
  // The header is in the writer's byte order; its version field is always 7.
  const le = buffer.readUInt32BE(4) !== 7;
  const field = (i) => (le ? buffer.readUInt32LE(i * 4) : buffer.readUInt32BE(i * 4));
  const headerSize = field(0);
  const width = field(4);
  const height = field(5);
  const byteOrder = field(7); // 0: least significant byte first
  const bitsPerPixel = field(11);
  const bytesPerLine = field(12);
  const masks = [field(14), field(15), field(16)];
  const colours = field(19);
  if (bitsPerPixel !== 32) throw new Error(`XWD image with ${bitsPerPixel} bits per pixel`);
  if (x < 0 || y < 0 || x >= width || y >= height) throw new Error(`pixel ${x},${y} outside ${width}x${height}`);
  const at = headerSize + colours * 12 + y * bytesPerLine + x * 4;
  const value = byteOrder === 0 ? buffer.readUInt32LE(at) : buffer.readUInt32BE(at);
  return masks.map((mask) => {
    let shift = 0;
    while (mask && !((mask >>> shift) & 1)) shift += 1;
    return (value & mask) >>> shift;
  });
}
