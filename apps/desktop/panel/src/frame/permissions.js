// The Permissions page's data: the download-folder poll (which also feeds
// the frame's request banner), the readiness checks, the reboot helper and
// the About card.
import { DIAGNOSTICS_STAGING_ERROR, FOLDER_POLL_MS } from '../rules/permissions.js';
import { COPIED_MS } from './access.js';
import { APP_VERSION_COMMAND, copyText, errorText, settle } from './call.js';

export const INITIAL_FOLDERS = Object.freeze({
  record: null,
  loadError: null,
  actionError: null,
  busy: false,
});
export const INITIAL_DIAGNOSTICS = Object.freeze({ record: null, unavailable: false, copied: false });
export const INITIAL_REBOOT_HELPER = Object.freeze({
  status: null,
  error: null,
  busy: false,
  consent: false,
});

// Runs while signed in and not logging out: 1500 ms after each answer,
// successful or not. A refresh restarts the cycle at once.
export class DownloadFolders {
  #cycle = 0;
  #timer = null;
  #running = false;

  constructor(panel) {
    this.panel = panel;
  }

  #set(patch) {
    this.panel.store.set({ folders: { ...this.panel.state.folders, ...patch } });
  }

  sync(state) {
    const wanted = state.session === 'signed-in' && !state.loggingOut;
    if (wanted === this.#running) return;
    this.#running = wanted;
    if (wanted) this.refresh();
    else this.#cancel();
  }

  stop() {
    this.#running = false;
    this.#cancel();
  }

  #cancel() {
    this.#cycle++;
    if (this.#timer !== null) this.panel.clock.clearTimeout(this.#timer);
    this.#timer = null;
  }

  refresh() {
    if (!this.#running) return;
    this.#cancel();
    this.#poll(this.#cycle);
  }

  async #poll(cycle) {
    const outcome = await settle(this.panel.call('get_download_permissions'));
    if (cycle !== this.#cycle) return;
    if ('ok' in outcome) {
      const pending = outcome.ok?.pending;
      this.#set({ record: outcome.ok, loadError: null });
      this.panel.store.set({ downloadRequest: pending ? { id: pending.id, label: pending.label } : null });
    } else {
      this.#set({ loadError: errorText(outcome.err) });
    }
    this.#timer = this.panel.clock.setTimeout(() => {
      this.#timer = null;
      this.#poll(cycle);
    }, FOLDER_POLL_MS);
  }

  // An action: approve_download_folder, deny_download_folder_request or
  // revoke_download_folder.
  async act(name, args) {
    if (this.panel.state.folders.busy) return;
    this.#set({ busy: true, actionError: null });
    const outcome = await settle(this.panel.call(name, args));
    if ('err' in outcome) this.#set({ actionError: errorText(outcome.err) });
    this.refresh();
    this.#set({ busy: false });
  }
}

// get_diagnostics at start and on each change of the agent's state or access
// mode; only the newest answer counts.
export class ReadinessChecks {
  #sequence = 0;
  #seen = null;
  #copiedTimer = null;

  constructor(panel) {
    this.panel = panel;
  }

  #set(patch) {
    this.panel.store.set({ diagnostics: { ...this.panel.state.diagnostics, ...patch } });
  }

  // The placeholder before the first status answer is no agent change.
  sync(state) {
    if (state.firstStatusPending) return;
    const seen = `${state.status.state}\n${state.status.access_mode}`;
    if (seen === this.#seen) return;
    const first = this.#seen === null;
    this.#seen = seen;
    if (!first) this.run();
  }

  start() {
    this.run();
  }

  async run() {
    const sequence = ++this.#sequence;
    const panel = this.panel;
    const outcome = await settle(panel.call('get_diagnostics'));
    if (sequence !== this.#sequence) return;
    if ('ok' in outcome) {
      this.#set({ record: outcome.ok, unavailable: false });
      if (panel.state.actionError?.action === 'diagnostics') panel.setActionError(null);
      return;
    }
    this.#set({ record: null, unavailable: true });
    if (outcome.err === DIAGNOSTICS_STAGING_ERROR) {
      const identity = await panel.identityLoaded;
      if (sequence !== this.#sequence) return;
      if ('ok' in identity && identity.ok?.environment === 'staging') return;
    }
    panel.setActionError('diagnostics', () => this.run());
  }

  async copy() {
    const panel = this.panel;
    panel.setActionError(null);
    const summary = await settle(panel.call('copy_diagnostics_summary'));
    const copied = 'ok' in summary ? await settle(copyText(String(summary.ok))) : summary;
    if ('err' in copied) {
      panel.setActionError('copy-diagnostics');
      return;
    }
    if (this.#copiedTimer !== null) panel.clock.clearTimeout(this.#copiedTimer);
    this.#set({ copied: true });
    this.#copiedTimer = panel.clock.setTimeout(() => {
      this.#copiedTimer = null;
      this.#set({ copied: false });
    }, COPIED_MS);
  }

  // The buttons of the "screen-recording" and "accessibility" checks.
  async openSettings(key) {
    const panel = this.panel;
    const command = { 'screen-recording': 'open_screen_recording_settings',
      accessibility: 'open_accessibility_settings' }[key];
    if (!command) return;
    panel.setActionError(null);
    const outcome = await settle(panel.call(command));
    if ('err' in outcome) panel.setActionError(`${key}-settings`);
  }
}

// The Remote Reboot Helper card: read when the card is shown and on focus.
export class RebootHelper {
  #sequence = 0;

  constructor(panel) {
    this.panel = panel;
  }

  #set(patch) {
    this.panel.store.set({ rebootHelper: { ...this.panel.state.rebootHelper, ...patch } });
  }

  async load() {
    const sequence = ++this.#sequence;
    const outcome = await settle(this.panel.call('get_reboot_helper_status'));
    if (sequence !== this.#sequence) return;
    if ('ok' in outcome) this.#set({ status: outcome.ok, error: null });
    else this.#set({ status: null, error: errorText(outcome.err) });
  }

  setConsent(consent) {
    this.#set({ consent });
  }

  // register_reboot_helper ({consent}), unregister_reboot_helper or
  // open_reboot_helper_settings.
  async act(name, args = {}) {
    if (this.panel.state.rebootHelper.busy) return;
    this.#set({ busy: true, error: null });
    const outcome = await settle(this.panel.call(name, args));
    if ('ok' in outcome) this.#set({ consent: false });
    else this.#set({ error: errorText(outcome.err) });
    await this.load();
    this.#set({ busy: false });
  }
}

// The About card: the installed version and the build identity, together.
export async function readAbout(panel) {
  panel.store.set({ about: { phase: 'loading' } });
  const [version, identity] = await Promise.all([
    settle(panel.call(APP_VERSION_COMMAND)),
    settle(panel.call('get_build_identity')),
  ]);
  const ready = 'ok' in version && 'ok' in identity && typeof version.ok === 'string' && identity.ok;
  panel.store.set({
    about: ready ? { phase: 'ready', version: version.ok, identity: identity.ok } : { phase: 'failed' },
  });
}
