// The sign-in ceremony as the screen drives it. Every step carries the
// attempt it belongs to; a step of an older attempt does nothing.
import { completionFailure, pollDelaySeconds, pollOutcome, startFailureState } from '../rules/sign_in.js';
import { settle } from './call.js';

export const INITIAL_SIGN_IN = Object.freeze({ step: 'email', address: '', interrupted: false });

export class SignIn {
  #attempt = 0;
  #deadline = 0;
  #delayMs = 0;
  #timer = null;
  #requesting = false;
  #polling = false;
  #completing = false;
  // What the user typed in the address field; it survives the screen's redraws.
  draft = '';

  // frame: {call, clock, store, setSession(state, bump)}
  constructor(frame) {
    this.frame = frame;
  }

  get #state() {
    return this.frame.store.state.signIn;
  }

  #set(patch) {
    this.frame.store.set({ signIn: { ...this.#state, ...patch } });
  }

  #current(attempt) {
    return attempt === this.#attempt;
  }

  #newAttempt() {
    this.#stopPolling();
    return ++this.#attempt;
  }

  #stopPolling() {
    if (this.#timer !== null) this.frame.clock.clearTimeout(this.#timer);
    this.#timer = null;
  }

  #schedulePoll(attempt) {
    this.#stopPolling();
    this.#timer = this.frame.clock.setTimeout(() => {
      this.#timer = null;
      this.#poll(attempt);
    }, this.#delayMs);
  }

  // A fresh screen, whenever the gate shows sign-in anew.
  restart() {
    this.#newAttempt();
    this.draft = '';
    this.frame.store.set({ signIn: INITIAL_SIGN_IN });
  }

  async submit(input) {
    if (this.#requesting) return;
    const email = String(input ?? '').trim();
    if (!email) {
      this.#set({ step: 'invalid-email' });
      return;
    }
    const attempt = this.#newAttempt();
    this.#requesting = true;
    this.#set({ step: 'requesting', interrupted: false });
    const outcome = await settle(this.frame.call('start_desktop_login', { email }));
    this.#requesting = false;
    if (!this.#current(attempt)) return;
    if ('err' in outcome) {
      this.#set({ step: startFailureState(outcome.err) });
      return;
    }
    const expiresIn = Number(outcome.ok?.expires_in_seconds);
    this.#deadline = this.frame.clock.now() + (Number.isFinite(expiresIn) ? expiresIn : 0) * 1000;
    this.#delayMs = pollDelaySeconds(outcome.ok?.poll_interval_seconds) * 1000;
    this.#set({ step: 'waiting', address: email, interrupted: false });
    this.#schedulePoll(attempt);
  }

  #expired() {
    return this.frame.clock.now() >= this.#deadline;
  }

  async #poll(attempt) {
    if (!this.#current(attempt)) return;
    if (this.#expired()) {
      this.#expire();
      return;
    }
    if (this.#polling) {
      this.#schedulePoll(attempt);
      return;
    }
    this.#polling = true;
    const outcome = await settle(this.frame.call('poll_desktop_login'));
    this.#polling = false;
    if (!this.#current(attempt)) return;
    const next = pollOutcome('ok' in outcome ? outcome.ok : 'unavailable');
    if (next.keepPolling) {
      this.#set({ interrupted: next.interrupted });
      if (this.#expired()) this.#expire();
      else this.#schedulePoll(attempt);
    } else if (next.complete) {
      this.complete();
    } else {
      this.#newAttempt();
      this.#set({ step: next.state });
    }
  }

  async complete() {
    if (this.#completing) return;
    const attempt = this.#attempt;
    this.#completing = true;
    this.#set({ step: 'completing' });
    const outcome = await settle(this.frame.call('complete_desktop_login'));
    this.#completing = false;
    if (!this.#current(attempt)) return;
    if ('ok' in outcome) {
      this.frame.setSession('signed-in', true);
      return;
    }
    const failure = completionFailure(outcome.err);
    if (failure.gate) this.frame.setSession(failure.gate, true);
    else this.#set({ step: failure.state });
  }

  async useAnotherEmail() {
    const attempt = this.#newAttempt();
    this.#set({ step: 'resetting', interrupted: false });
    const outcome = await settle(this.frame.call('reset_desktop_login'));
    if (!this.#current(attempt)) return;
    if ('ok' in outcome) {
      this.draft = '';
      this.#set({ step: 'email', address: '' });
    } else this.#set({ step: 'start-error' });
  }

  #expire() {
    this.#newAttempt();
    this.#set({ step: 'expired', interrupted: false });
    // The native side forgets the attempt; its answer changes nothing here.
    settle(this.frame.call('reset_desktop_login'));
  }
}
