// The one release checker of the panel, and the update dialog it opens.
import { CHECKING, releaseCheckDue, releaseStatus } from '../rules/release.js';
import { APP_VERSION_COMMAND, settle } from './call.js';

export const UPDATE_LATER_ID = 'update-later';
export const INITIAL_UPDATE_DIALOG = Object.freeze({ open: false, busy: false, failed: false });
export { CHECKING as INITIAL_RELEASE };

export class ReleaseChecker {
  #inFlight = false;
  #lastStarted = null;

  constructor(panel) {
    this.panel = panel;
  }

  // At start and on every window focus: only when none is in flight and the
  // last one started 360 minutes ago or more.
  async check() {
    const now = this.panel.clock.now();
    if (this.#inFlight || !releaseCheckDue(this.#lastStarted, now)) return;
    this.#inFlight = true;
    this.#lastStarted = now;
    const [installed, latest] = await Promise.all([
      settle(this.panel.call(APP_VERSION_COMMAND)),
      settle(this.panel.call('get_latest_release')),
    ]);
    this.#inFlight = false;
    const release = releaseStatus(installed.ok, latest.ok);
    const patch = { release };
    if (release.kind !== 'update-available') patch.updateDialog = INITIAL_UPDATE_DIALOG;
    this.panel.store.set(patch);
  }

  openDialog() {
    if (this.panel.state.release.kind !== 'update-available') return;
    this.panel.focusOnNextDraw(UPDATE_LATER_ID);
    this.panel.store.set({ updateDialog: { ...INITIAL_UPDATE_DIALOG, open: true } });
  }

  closeDialog() {
    this.panel.store.set({ updateDialog: INITIAL_UPDATE_DIALOG });
  }

  // open_portal_whats_new or open_portal_download.
  async openPortal(command) {
    const dialog = this.panel.state.updateDialog;
    if (!dialog.open || dialog.busy) return;
    this.panel.store.set({ updateDialog: { ...dialog, busy: true, failed: false } });
    const outcome = await settle(this.panel.call(command));
    const now = this.panel.state.updateDialog;
    if (now.open) this.panel.store.set({ updateDialog: { ...now, busy: false, failed: 'err' in outcome } });
  }
}
