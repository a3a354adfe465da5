// The panel's frame: the session gate, the agent-status poll, revalidation,
// logout and the state the screens share. Answers captured under an older
// session generation or status sequence are discarded.
import { badgeText } from '../rules/build_identity.js';
import {
  logoutErrorText,
  revalidateButtonOutcome,
  revalidatesIn,
  revalidationOutcome,
  sessionFromReasonCode,
  sessionFromRestore,
} from '../rules/session.js';
import { INITIAL_STATUS, REVALIDATION_MS, STATUS_POLL_MS } from '../rules/status.js';
import { DOWNLOAD_FOLDER_SECTION } from '../screens/permissions.js';
import { settle } from './call.js';
import { createDirectAccess } from './direct_access.js';
import { INITIAL_SIGN_IN, SignIn } from './sign_in.js';
import { Store } from './store.js';

export const INITIAL_STATE = Object.freeze({
  session: 'checking',
  loggingOut: false,
  logoutError: null,
  page: 'access',
  status: INITIAL_STATUS,
  statusUnavailable: false,
  firstStatusPending: true,
  // {action, retry} of the failed user action shown as a banner.
  actionError: null,
  badge: badgeText(null),
  portalError: false,
  // Filled by the download-folder permission poll: {label}.
  downloadRequest: null,
  // Filled by the release check when an update is available.
  release: null,
  signIn: INITIAL_SIGN_IN,
  directAccess: null,
});

export class Panel {
  #generation = 0;
  #statusSequence = 0;
  #statusInFlight = false;
  // The revalidation in flight (its promise), at most one.
  #revalidation = null;
  #focusListeners = [];
  #timers = [];
  #pendingFocus = null;

  // call(name, args) → Promise; clock: setTimeout, clearTimeout,
  // setInterval, clearInterval and now().
  constructor({ call, clock }) {
    this.call = call;
    this.clock = clock;
    this.store = new Store(INITIAL_STATE);
    this.signIn = new SignIn(this);
    this.directAccess = createDirectAccess(this);
  }

  get state() {
    return this.store.state;
  }

  get generation() {
    return this.#generation;
  }

  start() {
    this.restore();
    this.#loadBadge();
    this.directAccess.start();
    this.pollStatus();
    this.#timers.push(this.clock.setInterval(() => this.pollStatus(), STATUS_POLL_MS));
    this.#timers.push(this.clock.setInterval(() => this.revalidate(), REVALIDATION_MS));
  }

  stop() {
    for (const timer of this.#timers) this.clock.clearInterval(timer);
    this.#timers = [];
    this.directAccess.stop();
  }

  // bump: the move is authoritative, older answers become stale.
  setSession(session, bump) {
    if (bump) this.#generation++;
    const previous = this.state.session;
    this.store.set({ session, portalError: false });
    if (session === 'signed-out' && previous !== 'signed-out') this.signIn.restart();
  }

  // An agent command's error: true when it moved the gate.
  routeReasonCode(error) {
    const session = sessionFromReasonCode(error);
    if (session === null) return false;
    this.setSession(session, true);
    return true;
  }

  async restore() {
    const generation = this.#generation;
    this.store.set({ session: 'checking' });
    const outcome = await settle(this.call('restore_desktop_session'));
    if (generation !== this.#generation) return;
    this.setSession(sessionFromRestore(outcome), true);
  }

  async #loadBadge() {
    this.store.set({ badge: badgeText(await settle(this.call('get_build_identity'))) });
  }

  // One call at a time; a tick while one is in flight is skipped.
  async pollStatus() {
    if (this.#statusInFlight) return;
    this.#statusInFlight = true;
    const sequence = ++this.#statusSequence;
    const outcome = await settle(this.call('get_server_status'));
    this.#statusInFlight = false;
    const patch = { firstStatusPending: false };
    if (sequence === this.#statusSequence) {
      if ('ok' in outcome) Object.assign(patch, { status: outcome.ok, statusUnavailable: false });
      else patch.statusUnavailable = true;
    }
    this.store.set(patch);
    if (patch.status) this.directAccess.onStatus(patch.status);
  }

  // A status record answered by another command (start, stop, …): it is
  // newer than any poll in flight.
  applyStatus(record) {
    this.#statusSequence++;
    this.store.set({ status: record, statusUnavailable: false });
    this.directAccess.onStatus(record);
  }

  // The periodic and focus revalidation.
  revalidate() {
    if (!revalidatesIn(this.state.session) || this.state.loggingOut) return;
    this.#revalidateWith((word) => revalidationOutcome(this.state.session, word));
  }

  // The blocked screens' buttons: "retry-registration", "check-again",
  // "retry-local-shutdown".
  revalidateFromButton(button) {
    if (this.state.loggingOut) return;
    this.#revalidateWith((word) => revalidateButtonOutcome(button, word));
  }

  #revalidateWith(outcomeOf) {
    if (this.#revalidation) return;
    const generation = this.#generation;
    this.#revalidation = (async () => {
      const outcome = await settle(this.call('revalidate_desktop_session'));
      if (!('ok' in outcome) || generation !== this.#generation) return;
      const next = outcomeOf(outcome.ok);
      if (next) this.setSession(next.state, next.bump);
    })().finally(() => {
      this.#revalidation = null;
    });
  }

  async logout() {
    if (this.state.loggingOut) return;
    this.store.set({ loggingOut: true, logoutError: null });
    const generation = this.#generation;
    if (this.#revalidation) await this.#revalidation;
    if (generation !== this.#generation) {
      this.store.set({ loggingOut: false });
      return;
    }
    this.#generation++;
    const outcome = await settle(this.call('logout_desktop_session'));
    if ('ok' in outcome) {
      this.store.set({ page: 'access' });
      this.setSession('signed-out', false);
      this.store.set({ loggingOut: false });
    } else {
      this.store.set({ loggingOut: false, logoutError: logoutErrorText(outcome.err) });
    }
  }

  async openPortalComputers() {
    this.store.set({ portalError: false });
    const outcome = await settle(this.call('open_portal_computers'));
    if ('err' in outcome) this.store.set({ portalError: true });
  }

  // "Review in Permissions": the Permissions page, focus on its
  // download-folder section once drawn.
  reviewDownloadRequest() {
    this.#pendingFocus = DOWNLOAD_FOLDER_SECTION;
    this.store.set({ page: 'permissions' });
  }

  takePendingFocus() {
    const focus = this.#pendingFocus;
    this.#pendingFocus = null;
    return focus;
  }

  navigate(page) {
    if (this.state.session === 'signed-in') this.store.set({ page });
  }

  // action: a key of the action-error table; retry: what "Try Again" runs.
  setActionError(action, retry = null) {
    this.store.set({ actionError: action ? { action, retry } : null });
  }

  onWindowFocus(listener) {
    this.#focusListeners.push(listener);
  }

  windowFocused() {
    this.revalidate();
    for (const listener of this.#focusListeners) listener();
  }
}
