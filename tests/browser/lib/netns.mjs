// Network namespaces in which the agent and the browser see a chosen IPv4
// address, the way a tailnet peer would. Needs root and iproute2.
import { run } from './process.mjs';

let namespaces = 0;

// A namespace with loopback up and one end of a veth pair, `eth0`, holding
// `cidr` (such as "100.64.27.2/24"); the other end stays here, up and
// without an address.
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
