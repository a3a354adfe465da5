// Fakes shared by the frame's tests.
import assert from 'node:assert/strict';

// Every call waits until the test answers it.
export function bridge() {
  const pending = [];
  const call = (name, args) => new Promise((resolve, reject) => pending.push({ name, args, resolve, reject }));
  const take = (name) => {
    const at = pending.findIndex((c) => c.name === name);
    assert.notEqual(at, -1, `no call of ${name} in flight`);
    return pending.splice(at, 1)[0];
  };
  return {
    call,
    count: (name) => pending.filter((c) => c.name === name).length,
    answer: (name, value) => take(name).resolve(value),
    fail: (name, error) => take(name).reject(error),
  };
}

// Timers that never fire, and a time the test moves.
export function stillClock() {
  let now = 0;
  return {
    setTimeout: () => 0,
    clearTimeout: () => {},
    setInterval: () => 0,
    clearInterval: () => {},
    now: () => now,
    advance: (ms) => {
      now += ms;
    },
  };
}

// Lets the answers' continuations run.
export const settled = () => new Promise((resolve) => setTimeout(resolve, 0));
