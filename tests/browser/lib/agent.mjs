// The agent under test, started with the test Viewer page as its web client
// folder, optionally inside a network namespace.
import { createServer } from 'node:net';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { baseEnv, Child } from './process.mjs';

export const WEB_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', 'web');

export function serverBinary() {
  return process.env.VIRELANT_SERVER_BIN || null;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export class Agent {
  // mode "local" or "tailscale"; `netns` runs it inside that namespace.
  static async start({ mode, display, port, netns = null, env = {} }) {
    const binary = serverBinary();
    if (!binary) throw new Error('VIRELANT_SERVER_BIN is not set');
    const home = await mkdtemp(join(tmpdir(), 'virelant-browser-agent-'));
    const agentEnv = baseEnv({
      HOME: home,
      DISPLAY: display,
      NO_COLOR: '1',
      VIRELANT_ACCESS_MODE: mode,
      VIRELANT_PORT: String(port),
      VIRELANT_STATIC_DIR: WEB_DIR,
      ...env,
    });
    const [program, args] = netns ? ['ip', ['netns', 'exec', netns, binary]] : [binary, []];
    const child = new Child(program, args, { env: agentEnv });
    const agent = new Agent(child, home, port);
    try {
      await child.waitForLine('  Press Ctrl+C to stop', 30000);
    } catch (e) {
      await agent.stop();
      throw new Error(`${e.message}\n${child.lines.join('\n')}`);
    }
    return agent;
  }

  constructor(child, home, port) {
    this.child = child;
    this.home = home;
    this.port = port;
  }

  // The six digits under the banner's "Pairing code:" label.
  pairingCode() {
    const at = this.child.lines.indexOf('  Pairing code:');
    if (at < 0 || at + 1 >= this.child.lines.length) return null;
    const m = /\d{6}/.exec(this.child.lines[at + 1]);
    return m ? m[0] : null;
  }

  async logs() {
    const folder = join(this.home, 'Library', 'Logs', 'Virelant');
    let text = '';
    for (const name of await readdir(folder).catch(() => [])) {
      text += await readFile(join(folder, name), 'utf8');
    }
    return text;
  }

  // Log lines at ERROR level ("<time> ERROR <target>: ...").
  async errorLines() {
    return (await this.logs()).split('\n').filter((line) => /^\S+\s+ERROR\s/.test(line));
  }

  alive() {
    return !this.child.exitStatus;
  }

  async stop() {
    await this.child.stop();
    if (!process.env.VIRELANT_TEST_KEEP || process.env.VIRELANT_TEST_KEEP === '0') {
      await rm(this.home, { recursive: true, force: true });
    }
  }
}
