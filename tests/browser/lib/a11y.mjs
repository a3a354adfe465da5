// A desktop session with the accessibility bus on the test's X display: a
// session bus (dbus-run-session), the accessibility bus launcher that the
// bus starts on demand, with its switch kept in memory (never in the user's
// settings), and the test window of text fields (virelant-test-text-window,
// from VIRELANT_TEXT_WINDOW_BIN).
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { baseEnv, Child, missingPrograms, run } from './process.mjs';

export function textWindowBinary() {
  const path = process.env.VIRELANT_TEXT_WINDOW_BIN;
  return path && existsSync(path) ? path : null;
}

// Why no session with the accessibility bus can run here, or null.
export function whyNoAccessibilityBus() {
  if (!textWindowBinary()) return 'VIRELANT_TEXT_WINDOW_BIN names no program';
  const missing = missingPrograms(['dbus-run-session', 'gdbus']);
  return missing.length ? `missing programs: ${missing.join(', ')}` : null;
}

export class AccessibilitySession {
  static async start(display) {
    // Its own HOME: the launcher's socket lands there.
    const home = await mkdtemp(join(tmpdir(), 'virelant-a11y-session-'));
    const env = baseEnv({ HOME: home, DISPLAY: display, GSETTINGS_BACKEND: 'memory' });
    const child = new Child('dbus-run-session', ['--', 'sh', '-c', 'echo "bus $DBUS_SESSION_BUS_ADDRESS"; exec sleep 3600'],
      { env, group: true });
    let at;
    try {
      at = await child.waitForLine((line) => line.startsWith('bus '), 15000);
    } catch (e) {
      await child.stop();
      await rm(home, { recursive: true, force: true });
      throw e;
    }
    return new AccessibilitySession(child, home, env, child.lines[at].slice(4));
  }

  constructor(child, home, env, busAddress) {
    this.child = child;
    this.home = home;
    this.busAddress = busAddress;
    this.env = { ...env, DBUS_SESSION_BUS_ADDRESS: busAddress };
    this.windows = [];
  }

  // The session's accessibility switch; the first call starts the launcher.
  async setEnabled(on) {
    await run('gdbus', ['call', '--session', '--dest', 'org.a11y.Bus', '--object-path', '/org/a11y/bus', '--method',
      'org.freedesktop.DBus.Properties.Set', 'org.a11y.Status', 'IsEnabled', on ? '<true>' : '<false>'], { env: this.env });
  }

  // The window of text fields, once it has told where they are: { entry,
  // text, password } rectangles in root window pixels.
  async showTextWindow() {
    const child = new Child(textWindowBinary(), [], { env: this.env });
    this.windows.push(child);
    await child.waitForLine('ready', 30000);
    const fields = {};
    for (const line of child.lines) {
      const m = /^(entry|text|password) (-?\d+) (-?\d+) (\d+) (\d+)$/.exec(line);
      if (m) fields[m[1]] = { x: Number(m[2]), y: Number(m[3]), width: Number(m[4]), height: Number(m[5]) };
    }
    return fields;
  }

  async stop() {
    for (const window of this.windows) await window.stop();
    await this.child.stop();
    await rm(this.home, { recursive: true, force: true });
  }
}
