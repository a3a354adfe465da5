// Child processes for the browser tests: one-shot commands and long-running
// programs whose output lines are kept and can be waited for.
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { constants } from 'node:os';
import { join } from 'node:path';

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `probe` until it gives a truthy value, which is returned; null when
// the time is up.
export async function waitFor(probe, { timeout = 10000, interval = 50 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() >= deadline) return null;
    await sleep(interval);
  }
}

// Runs a command to its end; rejects on a non-zero exit or after `timeout`.
export function run(program, args, { env, timeout = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    execFile(program, args, { env: env ?? process.env, timeout }, (error, stdout, stderr) => {
      if (error) {
        reject(new Error(`${program} ${args.join(' ')}: ${error.message}${stderr ? `\n${stderr}` : ''}`));
      } else {
        resolve(stdout);
      }
    });
  });
}

// Programs still running are killed when the test process ends, however it
// ends, so that none outlives it.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.signal('SIGKILL');
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => process.exit(128 + constants.signals[signal]));
}

// A started program. Its output is kept line by line. With `group`, it
// leads a process group of its own and its signals go to the whole group
// (a session bus and what it started).
export class Child {
  constructor(program, args, { env, stdin = 'ignore', group = false } = {}) {
    this.command = `${program} ${args.join(' ')}`;
    this.lines = [];
    this.waiters = new Set();
    this.group = group;
    this.exited = new Promise((resolve) => {
      this.process = spawn(program, args, {
        env: env ?? process.env,
        stdio: [stdin, 'pipe', 'pipe'],
        detached: group,
      });
      this.process.on('exit', (code, signal) => resolve({ code, signal }));
      this.process.on('error', (error) => resolve({ code: null, signal: null, error }));
    });
    this.exitStatus = null;
    running.add(this);
    this.exited.then((status) => {
      running.delete(this);
      this.exitStatus = status;
      this.notify();
    });
    for (const stream of [this.process.stdout, this.process.stderr]) {
      let partial = '';
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        partial += chunk;
        const pieces = partial.split('\n');
        partial = pieces.pop();
        this.lines.push(...pieces);
        this.notify();
      });
    }
  }

  get pid() {
    return this.process.pid;
  }

  notify() {
    for (const waiter of this.waiters) waiter();
  }

  // The index of the first line that satisfies `match`, waiting for it;
  // rejects when the program ends first or the time is up.
  waitForLine(match, timeout = 10000) {
    const test = typeof match === 'string' ? (line) => line === match : match;
    return new Promise((resolve, reject) => {
      const check = () => {
        const at = this.lines.findIndex(test);
        if (at >= 0) return finish(() => resolve(at));
        if (this.exitStatus) return finish(() => reject(new Error(`${this.command} ended: ${this.describe()}`)));
        return undefined;
      };
      const timer = setTimeout(() => finish(() => reject(new Error(`${this.command}: no such line in ${timeout} ms`))),
        timeout);
      const finish = (settle) => {
        clearTimeout(timer);
        this.waiters.delete(check);
        settle();
      };
      this.waiters.add(check);
      check();
    });
  }

  describe() {
    const s = this.exitStatus;
    if (!s) return 'running';
    return s.error ? String(s.error) : s.signal ? `signal ${s.signal}` : `status ${s.code}`;
  }

  signal(name) {
    if (this.group && this.process.pid) {
      try {
        process.kill(-this.process.pid, name);
      } catch {
        // the group is gone
      }
    } else {
      this.process.kill(name);
    }
  }

  // SIGTERM, then SIGKILL when it has not ended after `grace` ms.
  async stop(grace = 10000) {
    if (this.exitStatus) return this.exitStatus;
    this.signal('SIGTERM');
    const timer = setTimeout(() => this.signal('SIGKILL'), grace);
    const status = await this.exited;
    clearTimeout(timer);
    // Whatever of the group outlived its leader.
    if (this.group) this.signal('SIGKILL');
    return status;
  }
}

// The variables a child needs from ours: the search path and the
// sanitizers' settings; everything else is given explicitly.
export function baseEnv(extra = {}) {
  const env = { PATH: process.env.PATH ?? '/usr/sbin:/usr/bin:/sbin:/bin' };
  for (const [k, v] of Object.entries(process.env)) {
    if (/^(ASAN|UBSAN|LSAN)_OPTIONS$/.test(k)) env[k] = v;
  }
  return { ...env, ...extra };
}

// The programs of `names` that are not on the search path.
export function missingPrograms(names) {
  const dirs = (process.env.PATH ?? '').split(':').filter(Boolean);
  return names.filter((name) => !dirs.some((dir) => existsSync(join(dir, name))));
}
