// The Access screen's actions and its Background Startup card. A status
// record an action answers is stored as the newest.
import { accessFacts } from '../rules/access.js';
import { directAccessSelected } from '../rules/direct_access.js';
import { PERSISTENCE_POLL_MS } from '../rules/persistence.js';
import { copyText, errorText, settle } from './call.js';

export const COPIED_MS = 2000;

export const INITIAL_ACCESS = Object.freeze({ copied: false, pairingBusy: false });
export const INITIAL_PERSISTENCE = Object.freeze({
  // "pending" until get_build_identity answers, then "staging" or "ready".
  identity: 'pending',
  record: null,
  loadError: null,
  changeError: null,
  busy: false,
  consent: false,
});

export class AccessActions {
  #copiedTimer = null;

  constructor(panel) {
    this.panel = panel;
  }

  #set(patch) {
    this.panel.store.set({ access: { ...this.panel.state.access, ...patch } });
  }

  async chooseMode(mode) {
    const panel = this.panel;
    panel.setActionError(null);
    const outcome = await settle(panel.call('set_access_mode', { mode }));
    if ('err' in outcome) {
      panel.setActionError('mode');
      return;
    }
    panel.applyStatus(outcome.ok);
    panel.directAccess.deselect();
  }

  async startServer() {
    const panel = this.panel;
    panel.setActionError(null);
    const outcome = await settle(panel.call('start_server'));
    if ('ok' in outcome) panel.applyStatus(outcome.ok);
    else if (!panel.routeReasonCode(outcome.err)) panel.setActionError('start');
  }

  async stopServer() {
    const panel = this.panel;
    panel.setActionError(null);
    const outcome = await settle(panel.call('stop_server'));
    if ('err' in outcome) {
      panel.setActionError('stop');
      return;
    }
    panel.applyStatus(outcome.ok);
    panel.directAccess.resetProgress();
  }

  async openViewer() {
    const panel = this.panel;
    panel.setActionError(null);
    const { state } = panel;
    if (!accessFacts(state.status, state.statusUnavailable, directAccessSelected(state)).viewerReady) {
      panel.setActionError('viewer');
      return;
    }
    const outcome = await settle(panel.call('open_viewer'));
    if ('err' in outcome) panel.setActionError('viewer');
  }

  // Generate and Regenerate; a failure is not repeated.
  async refreshPairing() {
    const panel = this.panel;
    if (panel.state.status.state !== 'running' || panel.state.access.pairingBusy) return;
    this.#set({ pairingBusy: true });
    const outcome = await settle(panel.call('refresh_pairing_code'));
    if ('ok' in outcome) panel.applyStatus(outcome.ok);
    else panel.setActionError('pairing');
    this.#set({ pairingBusy: false });
  }

  async copyTargetUrl(url) {
    const outcome = await settle(copyText(url));
    if ('err' in outcome) {
      this.panel.setActionError('copy-address');
      return;
    }
    const { clock } = this.panel;
    if (this.#copiedTimer !== null) clock.clearTimeout(this.#copiedTimer);
    this.#set({ copied: true });
    this.#copiedTimer = clock.setTimeout(() => {
      this.#copiedTimer = null;
      this.#set({ copied: false });
    }, COPIED_MS);
  }
}

// The Background Startup card: polled at once, on each agent state change,
// on window focus and every 2500 ms; each call carries a sequence number
// and only the newest counts.
export class BackgroundStartup {
  #sequence = 0;
  #timer = null;
  #lastAgentState = undefined;
  #running = false;

  constructor(panel) {
    this.panel = panel;
  }

  get #state() {
    return this.panel.state.persistence;
  }

  #set(patch) {
    this.panel.store.set({ persistence: { ...this.#state, ...patch } });
  }

  async start() {
    const identity = await this.panel.identityLoaded;
    const staging = 'ok' in identity && identity.ok?.environment === 'staging';
    this.#set({ identity: staging ? 'staging' : 'ready' });
    if (staging) return;
    this.#running = true;
    this.#lastAgentState = this.panel.state.status.state;
    this.poll();
    this.#timer = this.panel.clock.setInterval(() => this.poll(), PERSISTENCE_POLL_MS);
  }

  stop() {
    this.#running = false;
    if (this.#timer !== null) this.panel.clock.clearInterval(this.#timer);
    this.#timer = null;
  }

  // Every state change of the panel.
  sync(state) {
    if (!this.#running || state.status.state === this.#lastAgentState) return;
    this.#lastAgentState = state.status.state;
    this.poll();
  }

  windowFocused() {
    if (this.#running) this.poll();
  }

  async poll() {
    const sequence = ++this.#sequence;
    const outcome = await settle(this.panel.call('get_persistence_status'));
    if (sequence !== this.#sequence) return;
    if ('ok' in outcome) this.#set({ record: outcome.ok, loadError: null });
    else this.#set({ record: null, loadError: errorText(outcome.err) });
  }

  setConsent(consent) {
    this.#set({ consent });
  }

  refresh() {
    this.#set({ loadError: null });
    return this.poll();
  }

  async change(enabled) {
    const { consent } = this.#state;
    if (enabled && !consent) return;
    this.#set({ busy: true, changeError: null });
    const outcome = await settle(this.panel.call('set_persistence', { enabled, consent: enabled && consent }));
    if ('ok' in outcome) {
      // Newer than any poll in flight.
      this.#sequence++;
      this.#set({ record: outcome.ok, consent: false });
    } else {
      this.#set({ changeError: `${enabled ? 'Turn On' : 'Turn Off'}: ${errorText(outcome.err)}` });
    }
    await this.poll();
    this.#set({ busy: false });
  }

  async openSettings() {
    const outcome = await settle(this.panel.call('open_background_persistence_settings'));
    if ('err' in outcome) this.#set({ loadError: errorText(outcome.err) });
  }
}
