// The agent under test, started with the test Viewer page as its web client
// folder, optionally inside a network namespace.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync } from 'node:fs';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { baseEnv, Child } from './process.mjs';

export const WEB_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', 'web');

export function serverBinary() {
  return process.env.VIRELANT_SERVER_BIN || null;
}

// A port claimed as the C++ tests' free_port() claims one: below the
// kernel's ephemeral range, which every outgoing connection draws from,
// above the last port browsers refuse (10080), and held by a lock on a file
// of its own in a folder all test processes share, so that tests running at
// once, or copies of the suite, never get the same one. A child holds the
// lock until its standard input, our pipe, closes as this process ends.
const PORT_CLAIMS = '/tmp/virelant-test-ports';

function claimablePorts() {
  const first = 10100;
  let low = 32768;
  let high = 60999;
  try {
    [low, high] = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  } catch {
    // the kernel's usual range
  }
  if (low > first + 2000) return [first, low - 1];
  return [Math.max(high + 1, first), 65535];
}

function holdLock(file) {
  return new Promise((resolve) => {
    const child = spawn('flock', ['--nonblock', file, 'sh', '-c', 'echo held && exec cat'],
      { stdio: ['pipe', 'pipe', 'ignore'] });
    child.once('error', () => resolve(null));
    child.once('exit', () => resolve(null));
    child.stdout.once('data', () => {
      child.unref();
      child.stdin.unref();
      child.stdout.unref();
      resolve(child);
    });
  });
}

function bindable(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

export async function freePort() {
  if (mkdirSync(PORT_CLAIMS, { recursive: true, mode: 0o1777 })) chmodSync(PORT_CLAIMS, 0o1777);
  const [low, high] = claimablePorts();
  for (let attempt = 0; attempt < 2000; attempt++) {
    const port = low + Math.floor(Math.random() * (high - low + 1));
    // flock(1) makes the file when it is missing.
    const holder = await holdLock(join(PORT_CLAIMS, String(port)));
    if (!holder) continue;
    if (await bindable(port)) return port;
    holder.kill();
  }
  throw new Error(`no free port to claim in ${PORT_CLAIMS}`);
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
