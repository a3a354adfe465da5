// The panel's state: one plain object replaced on each change; listeners
// run once per batch of changes, after the current task's synchronous work.
export class Store {
  #state;
  #listeners = [];
  #scheduled = false;

  constructor(initial) {
    this.#state = Object.freeze({ ...initial });
  }

  get state() {
    return this.#state;
  }

  set(patch) {
    this.#state = Object.freeze({ ...this.#state, ...patch });
    if (this.#scheduled) return;
    this.#scheduled = true;
    queueMicrotask(() => {
      this.#scheduled = false;
      for (const listener of this.#listeners) listener(this.#state);
    });
  }

  subscribe(listener) {
    this.#listeners.push(listener);
  }
}
