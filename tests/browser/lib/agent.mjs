// The agent under test, started with the test Viewer page as its web client
// folder, optionally inside a network namespace; and the namespaces
// themselves.
import { createServer } from 'node:net';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { baseEnv, Child, run } from './process.mjs';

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

let namespaces = 0;

// A network namespace with loopback up and one end of a veth pair, `eth0`,
// holding `cidr` (such as "100.64.27.2/24"); the other end stays here, up
// and without an address. Needs root and iproute2.
export class NetNamespace {
  static async create(prefix, cidr) {
    const n = namespaces++;
    const ns = new NetNamespace(`${prefix}-${process.pid}-${n}`, `vb${process.pid.toString(16)}h${n.toString(16)}`);
    try {
      await run('ip', ['netns', 'add', ns.name]);
      ns.created = true;
      await run('ip', ['link', 'add', ns.hostDevice, 'type', 'veth', 'peer', 'name', 'eth0', 'netns', ns.name]);
      ns.linked = true;
      await run('ip', ['link', 'set', ns.hostDevice, 'up']);
      await run('ip', ['-n', ns.name, 'link', 'set', 'lo', 'up']);
      await run('ip', ['-n', ns.name, 'link', 'set', 'eth0', 'up']);
      await run('ip', ['-n', ns.name, 'addr', 'add', cidr, 'dev', 'eth0']);
    } catch (e) {
      await ns.destroy();
      throw e;
    }
    return ns;
  }

  constructor(name, hostDevice) {
    this.name = name;
    this.hostDevice = hostDevice;
    this.created = false;
    this.linked = false;
  }

  async destroy() {
    if (this.linked) await run('ip', ['link', 'del', this.hostDevice]).catch(() => {});
    if (this.created) await run('ip', ['netns', 'del', this.name]).catch(() => {});
    this.linked = false;
    this.created = false;
  }
}
