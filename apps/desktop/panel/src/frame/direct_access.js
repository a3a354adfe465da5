// The Direct Access option as the panel drives it: the status poll while
// the agent runs, verification, Turn On and Off, the connection package,
// the confirmation dialogs with their lifecycle poll, and the Trusted
// Validator enrollment dialog. Every continuation checks its own counter
// (status read, verification, action, lifecycle poll, enrollment attempt)
// and that the agent it started under still runs. Secure and enrollment
// links live only in this state, in memory.
import {
  activatesAfterEnrollment,
  COPIED_MS,
  completePackage,
  dialogApplies,
  dialogClosable,
  ENROLLMENT_POLL_MS,
  errorText,
  fieldAfterStatus,
  INITIAL_DIRECT_ACCESS,
  keepsFreshLink,
  LIFECYCLE_POLL_MS,
  lifecycleOpen,
  lifecycleStops,
  remainingSeconds,
  rotationFailure,
  startRetryAllowed,
  STATUS_POLL_MS,
} from '../rules/direct_access.js';
import {
  AGENT_NOT_READY,
  DIALOG_EXTRAS,
  DIALOG_FAILURES,
  ENROLLMENT,
  INCOMPLETE_PACKAGE,
  LIFECYCLE_ERRORS,
  NOT_ENABLED,
  NOT_TURNED_ON,
  PREREQUISITES_CHANGED,
  VERIFIED_MESSAGE,
  VERIFY_FAILED,
  VERIFYING_MESSAGE,
} from '../rules/direct_access_texts.js';
import { settle } from './call.js';

// How long "Direct Access is now on." stays before the dialog closes itself.
const CLOSE_AFTER_ON_MS = 1500;

const verifiedField = (endpoint) =>
  endpoint ? { endpoint, verification: 'verified', verificationMessage: VERIFIED_MESSAGE, dirty: false } : {};

class DirectAccess {
  #statusSequence = 0;
  #statusInFlight = false;
  #verifySequence = 0;
  #verifying = false;
  // Increased whenever the agent this Part works with stops or changes.
  #life = 0;
  // The Direct Access action running (a token), at most one.
  #action = null;
  #lifecycleSequence = 0;
  #lifecycleInFlight = false;
  #attempt = 0;
  #deadline = 0;
  #enrollmentPolling = false;
  #reconciledPid = null;
  #pairingRefreshedPid = null;
  #started = false;
  #subscribed = false;
  #timers = { status: null, lifecycle: null, enrollmentPoll: null, countdown: null, copied: null,
    enrollmentCopied: null, closeEnrollment: null };

  constructor(panel) {
    this.panel = panel;
    this.clipboard = globalThis.navigator?.clipboard ?? null;
  }

  get state() {
    return this.panel.state.directAccess ?? INITIAL_DIRECT_ACCESS;
  }

  get #call() {
    return this.panel.call;
  }

  get #clock() {
    return this.panel.clock;
  }

  #set(patch) {
    this.panel.store.set({ directAccess: { ...this.state, ...patch } });
  }

  #setDialog(patch) {
    if (this.state.dialog) this.#set({ dialog: { ...this.state.dialog, ...patch } });
  }

  #setEnrollment(patch) {
    if (this.state.enrollment) this.#set({ enrollment: { ...this.state.enrollment, ...patch } });
  }

  #clear(name, interval = false) {
    const timer = this.#timers[name];
    if (timer === null) return;
    if (interval) this.#clock.clearInterval(timer);
    else this.#clock.clearTimeout(timer);
    this.#timers[name] = null;
  }

  // ---- the frame's interface ----

  start() {
    if (this.#started) return;
    this.#started = true;
    if (this.panel.state.directAccess === null || this.panel.state.directAccess === undefined) {
      this.panel.store.set({ directAccess: INITIAL_DIRECT_ACCESS });
    }
    if (!this.#subscribed) {
      this.#subscribed = true;
      this.panel.onWindowFocus(() => this.#windowFocused());
      this.panel.store.subscribe((state) => this.#watchScreen(state));
    }
    this.onStatus(this.panel.state.status);
  }

  stop() {
    this.#started = false;
    this.#stopStatusPoll();
    this.#closeDialogsForRemoval();
  }

  // Stop Server: the progress flags go; running steps become stale.
  resetProgress() {
    this.#verifySequence++;
    this.#verifying = false;
    this.#action = null;
    this.#set({ agentPhase: 'idle', activationBusy: false, activationError: null,
      verification: this.state.verification === 'verifying' ? 'idle' : this.state.verification });
  }

  // Tailscale or Same Network chosen: the field returns to the saved endpoint.
  deselect() {
    this.#verifySequence++;
    this.#verifying = false;
    const status = this.state.status;
    const saved = status?.configured ? status.canonical_endpoint : null;
    this.#set({
      selected: false,
      agentPhase: 'idle',
      dirty: false,
      ...(saved ? verifiedField(saved) : { endpoint: '', verification: 'idle', verificationMessage: '' }),
    });
    this.#closeDialogsForRemoval();
  }

  // Each agent status record of the frame.
  onStatus(record) {
    if (!this.#started) return;
    const running = record?.state === 'running';
    const pid = running ? (record.pid ?? null) : null;
    const da = this.state;
    if (running === da.running && pid === da.pid) {
      this.#connectionPackage();
      return;
    }
    if (da.running) this.#agentStopped();
    this.#set({ running, pid });
    if (running) this.#startStatusPoll();
  }

  // ---- agent and status ----

  #agentStopped() {
    this.#life++;
    this.#verifySequence++;
    this.#verifying = false;
    this.#action = null;
    this.#stopStatusPoll();
    this.#closeDialogsForRemoval();
    this.#clear('copied');
    this.#set({
      status: null,
      freshLink: null,
      revealed: false,
      copied: false,
      copyError: false,
      agentPhase: 'idle',
      activationBusy: false,
      activationError: null,
      recovery: 'idle',
      recoveryMessage: '',
      verification: 'idle',
      verificationMessage: '',
    });
  }

  #startStatusPoll() {
    this.#stopStatusPoll();
    this.readStatus();
    this.#timers.status = this.#clock.setInterval(() => this.readStatus(), STATUS_POLL_MS);
  }

  #stopStatusPoll() {
    this.#clear('status', true);
    this.#statusSequence++;
    this.#statusInFlight = false;
  }

  #current(life) {
    return life === this.#life && this.state.running;
  }

  // The poll's read; one at a time, a newer stored status outdates it.
  async readStatus() {
    if (!this.state.running || this.#statusInFlight) return;
    this.#statusInFlight = true;
    const sequence = ++this.#statusSequence;
    const life = this.#life;
    const outcome = await settle(this.#call('get_direct_access_status'));
    if (sequence !== this.#statusSequence) return;
    this.#statusInFlight = false;
    if (this.#current(life) && outcome.ok) this.#applyStatus(outcome.ok);
  }

  // A status answered to an action: newer than any read in flight.
  #storeStatus(status) {
    this.#statusSequence++;
    this.#statusInFlight = false;
    this.#applyStatus(status);
  }

  #applyStatus(status, extra = {}) {
    const da = this.state;
    const patch = { status, ...fieldAfterStatus(da, status), ...extra };
    if (da.dialog && !dialogApplies(da.dialog.kind, status)) {
      this.#stopLifecyclePoll();
      Object.assign(patch, { dialog: null, lifecycle: null });
    }
    if (status.active || status.activation_requested) patch.selected = true;
    const link = 'freshLink' in patch ? patch.freshLink : da.freshLink;
    if (link && !keepsFreshLink(link, status)) Object.assign(patch, { freshLink: null, revealed: false });
    this.#set(patch);
    this.#connectionPackage();
  }

  // ensure_agent_for_direct_access; reason codes move the session gate.
  async #ensureAgent() {
    let answer;
    try {
      answer = await this.#call('ensure_agent_for_direct_access');
    } catch (error) {
      this.panel.routeReasonCode(error);
      throw error;
    }
    if (answer?.state !== 'running') throw answer?.message || AGENT_NOT_READY;
    this.#applyAgentRecord(answer);
    return answer;
  }

  // An agent status record answered to one of this Part's commands.
  #applyAgentRecord(record) {
    this.panel.applyStatus(record);
    this.onStatus(record);
  }

  #windowFocused() {
    if (this.state.running) this.readStatus();
    const enrollment = this.state.enrollment;
    if (enrollment?.state === 'qr_ready') this.#pollEnrollment(this.#attempt);
  }

  // Dialogs leave with the Access screen: logout or a moved gate.
  #watchScreen(state) {
    const da = state.directAccess;
    if (!da || (!da.dialog && !da.enrollment)) return;
    if (state.session !== 'signed-in' || state.page !== 'access') this.#closeDialogsForRemoval();
  }

  // ---- the option ----

  select() {
    this.#set({ selected: true });
    if (this.state.running) this.readStatus();
  }

  toggleLearnMore() {
    this.#set({ learnMore: !this.state.learnMore });
  }

  editEndpoint(text) {
    this.#set({ endpoint: text, dirty: true, verification: 'idle', verificationMessage: '' });
  }

  async verify() {
    const endpoint = this.state.endpoint.trim();
    if (!endpoint || this.#verifying) return;
    this.#verifying = true;
    const sequence = ++this.#verifySequence;
    this.#set({ agentPhase: this.state.running ? 'checking' : 'starting', activationError: null,
      verification: 'idle', verificationMessage: '' });
    let life = null;
    const current = () => sequence === this.#verifySequence && this.#current(life);
    try {
      await this.#ensureAgent();
      life = this.#life;
      if (!current()) return;
      this.#set({ agentPhase: 'checking' });
      const status = await this.#call('get_direct_access_status');
      if (!current()) return;
      this.#storeStatus(status);
      this.#set({ agentPhase: 'idle', verification: 'verifying', verificationMessage: VERIFYING_MESSAGE });
      const answer = await this.#call('verify_direct_access_endpoint', { endpoint });
      if (!current()) return;
      const patch = { verification: answer?.status ?? 'error', verificationMessage: answer?.message ?? '' };
      if (answer?.status === 'verified' && answer.canonical_endpoint) {
        Object.assign(patch, { endpoint: answer.canonical_endpoint, dirty: false });
      }
      this.#set(patch);
      this.readStatus();
    } catch (error) {
      if (sequence === this.#verifySequence) {
        this.#set({ verification: 'error', verificationMessage: errorText(error, VERIFY_FAILED) });
      }
    } finally {
      if (sequence === this.#verifySequence) {
        this.#verifying = false;
        this.#set({ agentPhase: 'idle' });
      }
    }
  }

  #begin() {
    if (this.#action) return null;
    this.#action = {};
    return this.#action;
  }

  #end(token) {
    if (this.#action !== token) return false;
    this.#action = null;
    return true;
  }

  // Turn On; answers whether Direct Access is now on.
  async turnOn() {
    const token = this.#begin();
    if (!token) return false;
    this.#set({ activationBusy: true, activationError: null,
      agentPhase: this.state.running ? 'checking' : 'starting' });
    let life = null;
    const current = () => this.#action === token && this.#current(life);
    try {
      const agent = await this.#ensureAgent();
      life = this.#life;
      if (!current()) return false;
      this.#set({ agentPhase: 'checking' });
      const status = await this.#call('get_direct_access_status');
      if (!current()) return false;
      this.#storeStatus(status);
      if (!status?.configured || !status.validator_enrolled || status.active) throw PREREQUISITES_CHANGED;
      this.#set({ agentPhase: 'idle' });
      const answer = await this.#call('enable_direct_access');
      if (!current()) return false;
      if (!answer?.status?.active) {
        if (answer?.status) this.#storeStatus(answer.status);
        throw NOT_TURNED_ON;
      }
      const extra = verifiedField(answer.status.canonical_endpoint);
      if (answer.fresh_secure_link) {
        Object.assign(extra, { freshLink: answer.fresh_secure_link, revealed: false, copied: false,
          recovery: 'idle', recoveryMessage: '' });
        // This agent's package is the one just issued.
        this.#reconciledPid = agent.pid ?? null;
      }
      this.#statusSequence++;
      this.#statusInFlight = false;
      this.#applyStatus(answer.status, extra);
      this.readStatus();
      return true;
    } catch (error) {
      if (this.#action !== token || (life !== null && !this.#current(life))) return false;
      this.#set({ activationError: errorText(error, NOT_ENABLED), agentPhase: 'idle' });
      this.readStatus();
      return false;
    } finally {
      if (this.#end(token)) this.#set({ activationBusy: false, agentPhase: 'idle' });
    }
  }

  // ---- the connection package ----

  #connectionPackage() {
    const da = this.state;
    if (!da.running || !da.status?.active) return;
    if (da.status.entrance_configured && !da.freshLink && this.#reconciledPid !== da.pid && !this.#action) {
      this.reconcile();
    }
    const withLink = this.state;
    if (withLink.freshLink && !this.panel.state.status?.pairing_code && this.#pairingRefreshedPid !== withLink.pid) {
      this.#refreshPairingCode();
    }
  }

  async #refreshPairingCode() {
    const life = this.#life;
    this.#pairingRefreshedPid = this.state.pid;
    const outcome = await settle(this.#call('refresh_pairing_code'));
    if (this.#current(life) && 'ok' in outcome) this.#applyAgentRecord(outcome.ok);
  }

  // Also "Retry Connection Package".
  async reconcile() {
    const token = this.#begin();
    if (!token) return;
    const life = this.#life;
    this.#reconciledPid = this.state.pid;
    this.#set({ recovery: 'reconciling', recoveryMessage: '' });
    const outcome = await settle(this.#call('reconcile_direct_access_connection_package'));
    if (!this.#end(token) || !this.#current(life)) return;
    const link = outcome.ok?.secure_link;
    if (typeof link === 'string' && link && outcome.ok.server_status) {
      this.#set(this.#freshLinkPatch(link));
      this.#applyAgentRecord(outcome.ok.server_status);
      return;
    }
    const failure = rotationFailure(outcome.err);
    this.#set({ freshLink: null, revealed: false, recovery: 'failed', recoveryMessage: failure.message });
  }

  // A new package's link, hidden; one for another endpoint is not kept.
  #freshLinkPatch(link) {
    return { freshLink: keepsFreshLink(link, this.state.status) ? link : null, revealed: false, copied: false,
      recovery: 'idle', recoveryMessage: '' };
  }

  toggleReveal() {
    this.#set({ revealed: !this.state.revealed });
  }

  async copyLink() {
    const link = this.state.freshLink;
    if (!link) return;
    const life = this.#life;
    try {
      await this.clipboard.writeText(link);
    } catch {
      if (this.#current(life)) this.#set({ copied: false, copyError: true });
      return;
    }
    if (!this.#current(life)) return;
    this.#set({ copied: true, copyError: false });
    this.#clear('copied');
    this.#timers.copied = this.#clock.setTimeout(() => {
      this.#timers.copied = null;
      this.#set({ copied: false });
    }, COPIED_MS);
  }

  // ---- confirmation dialogs ----

  openDialog(kind) {
    if (this.state.dialog || this.state.enrollment) return;
    this.#stopLifecyclePoll();
    this.#set({ dialog: { kind, busy: false, cancelling: false, error: null, rotated: false }, lifecycle: null });
  }

  // Cancel, Escape, the close button, a click outside, and Done.
  async closeDialog() {
    const { dialog, lifecycle } = this.state;
    if (!dialog || dialog.cancelling || !dialogClosable(dialog, lifecycle)) return;
    if (lifecycleOpen(lifecycle)) {
      const life = this.#life;
      this.#setDialog({ cancelling: true, error: null });
      const outcome = await settle(this.#call('cancel_validator_lifecycle', { lifecycleRequestId: lifecycle.id }));
      if (!this.#current(life) || this.state.dialog === null || this.state.lifecycle?.id !== lifecycle.id) return;
      if ('err' in outcome) {
        this.#setDialog({ cancelling: false, error: DIALOG_EXTRAS.cancelUnconfirmed });
        return;
      }
    }
    this.#stopLifecyclePoll();
    this.#set({ dialog: null, lifecycle: null });
  }

  confirmDialog() {
    const dialog = this.state.dialog;
    if (!dialog || dialog.busy || dialog.rotated) return;
    switch (dialog.kind) {
      case 'rotate-link':
        return this.#rotate();
      case 'disable':
        return this.#turnOff();
      case 'setup-validator-recovery':
        return this.#turnOffAndSetUp();
      default:
        return this.#startLifecycle(dialog.kind);
    }
  }

  // A dialog action: token, busy mark, and a check for its continuations.
  #dialogAction() {
    const token = this.#begin();
    if (!token) return null;
    this.#setDialog({ busy: true, error: null });
    const life = this.#life;
    return { current: () => this.#action === token && this.#current(life), end: () => this.#end(token) };
  }

  async #rotate() {
    const action = this.#dialogAction();
    if (!action) return;
    const outcome = await settle(this.#call('rotate_direct_access_connection_package'));
    if (!action.current()) return;
    action.end();
    if ('ok' in outcome && completePackage(outcome.ok)) {
      const link = outcome.ok.secure_link;
      this.#set(this.#freshLinkPatch(link));
      this.#setDialog({ busy: false, rotated: true });
      this.#applyAgentRecord(outcome.ok.server_status);
      this.readStatus();
      return;
    }
    const failure = 'ok' in outcome ? { category: 'uncertain', message: INCOMPLETE_PACKAGE } : rotationFailure(outcome.err);
    if (failure.category !== 'not_rotated') {
      this.#set({ freshLink: null, revealed: false, recovery: 'failed', recoveryMessage: failure.message });
    }
    this.#setDialog({ busy: false, error: failure.message });
    this.readStatus();
  }

  async #turnOff() {
    const action = this.#dialogAction();
    if (!action) return;
    const outcome = await settle(this.#call('disable_direct_access'));
    if (!action.current()) return;
    action.end();
    if (!('ok' in outcome)) {
      this.#setDialog({ busy: false, error: errorText(outcome.err, DIALOG_FAILURES.disable) });
      return;
    }
    const status = outcome.ok;
    const patch = { freshLink: null, revealed: false, copied: false, recovery: 'idle', recoveryMessage: '',
      dialog: null, lifecycle: null, ...verifiedField(status?.canonical_endpoint) };
    if (!status?.active) Object.assign(patch, { activationBusy: false, activationError: null });
    this.#set(patch);
    this.#statusSequence++;
    this.#statusInFlight = false;
    if (status) this.#applyStatus(status);
    this.readStatus();
  }

  async #turnOffAndSetUp() {
    const action = this.#dialogAction();
    if (!action) return;
    const inactive = (status) => status && !status.active && status.configured && !status.validator_enrolled;
    try {
      const answer = await this.#call('disable_direct_access');
      if (!action.current()) return;
      if (answer) this.#storeStatus(answer);
      if (!inactive(answer)) throw DIALOG_FAILURES.notInactive;
      const status = await this.#call('get_direct_access_status');
      if (!action.current()) return;
      this.#storeStatus(status);
      if (!inactive(status)) throw DIALOG_FAILURES.notInactive;
      action.end();
      this.#set({ freshLink: null, revealed: false, copied: false, dialog: null, lifecycle: null });
      this.openEnrollment('initial', false);
    } catch (error) {
      if (!action.current()) return;
      action.end();
      this.#setDialog({ busy: false, error: errorText(error, DIALOG_FAILURES.setupRecovery) });
    }
  }

  async #startLifecycle(kind) {
    const action = this.#dialogAction();
    if (!action) return;
    const replace = kind === 'replace-validator';
    const outcome = await settle(this.#call(replace ? 'start_validator_replacement' : 'start_validator_removal'));
    if (!action.current()) return;
    action.end();
    if (!('ok' in outcome) || typeof outcome.ok?.request_id !== 'string') {
      const fallback = replace ? DIALOG_FAILURES.replace : DIALOG_FAILURES.remove;
      this.#setDialog({ busy: false, error: errorText(outcome.err, fallback) });
      return;
    }
    this.#setDialog({ busy: false });
    this.#set({ lifecycle: { id: outcome.ok.request_id, status: outcome.ok.status, kind } });
    this.#lifecycleStatus(kind, outcome.ok.status);
    if (!lifecycleStops(kind, outcome.ok.status)) {
      this.#timers.lifecycle = this.#clock.setInterval(() => this.#pollLifecycle(), LIFECYCLE_POLL_MS);
    }
  }

  #stopLifecyclePoll() {
    this.#clear('lifecycle', true);
    this.#lifecycleSequence++;
    this.#lifecycleInFlight = false;
  }

  async #pollLifecycle() {
    const lifecycle = this.state.lifecycle;
    if (!lifecycle || this.#lifecycleInFlight) return;
    this.#lifecycleInFlight = true;
    const sequence = this.#lifecycleSequence;
    const life = this.#life;
    const outcome = await settle(this.#call('get_validator_lifecycle_status', { lifecycleRequestId: lifecycle.id }));
    if (sequence !== this.#lifecycleSequence) return;
    this.#lifecycleInFlight = false;
    if (!this.#current(life) || this.state.lifecycle?.id !== lifecycle.id || !('ok' in outcome)) return;
    const status = outcome.ok?.status;
    this.#set({ lifecycle: { ...this.state.lifecycle, status } });
    if (lifecycleStops(lifecycle.kind, status)) this.#stopLifecyclePoll();
    this.#lifecycleStatus(lifecycle.kind, status);
  }

  // What a lifecycle status does to its dialog.
  #lifecycleStatus(kind, status) {
    if (status === 'approved' && kind === 'replace-validator') {
      const id = this.state.lifecycle.id;
      this.#set({ dialog: null });
      this.openEnrollment('replacement', false, id);
    } else if (status === 'committed' && kind === 'remove-validator') {
      this.#set({ dialog: null, lifecycle: null });
      this.readStatus();
    } else if (Object.hasOwn(LIFECYCLE_ERRORS, status)) {
      this.#setDialog({ error: LIFECYCLE_ERRORS[status] });
    }
  }

  // ---- the enrollment dialog ----

  openEnrollment(mode, activate, lifecycleRequestId = null) {
    this.#set({
      enrollment: { mode, activate, lifecycleRequestId, lifecycleCancelled: false, state: 'starting', message: '',
        retry: false, enrollmentId: null, qrSvg: null, url: null, remaining: 0, label: null, fingerprint: null,
        confirming: false, cancelling: false, copied: false, copyError: false, finishing: false, note: '' },
    });
    this.#startEnrollment();
  }

  // Set Up Trusted Validator in the setup panel.
  setUpValidator() {
    this.openEnrollment('initial', activatesAfterEnrollment(this.state.status));
  }

  #stopEnrollmentTimers() {
    for (const name of ['enrollmentPoll', 'countdown', 'enrollmentCopied', 'closeEnrollment']) {
      this.#clear(name, name === 'countdown');
    }
  }

  #newAttempt() {
    this.#stopEnrollmentTimers();
    this.#enrollmentPolling = false;
    return ++this.#attempt;
  }

  async #startEnrollment() {
    const attempt = this.#newAttempt();
    const { mode, lifecycleRequestId } = this.state.enrollment;
    this.#setEnrollment({ state: 'starting', message: '', retry: false, enrollmentId: null, qrSvg: null, url: null,
      label: null, fingerprint: null, confirming: false, copied: false, copyError: false });
    const outcome = await settle(mode === 'replacement'
      ? this.#call('start_replacement_validator_enrollment', { lifecycleRequestId })
      : this.#call('start_trusted_validator_enrollment'));
    if (attempt !== this.#attempt) {
      // The dialog went while the ceremony started: close it again.
      const id = outcome.ok?.enrollment_id;
      if (typeof id === 'string') this.#cancelCeremony(mode, id, lifecycleRequestId);
      return;
    }
    if ('ok' in outcome && typeof outcome.ok?.enrollment_id === 'string') {
      const { enrollment_id: enrollmentId, qr_svg: qrSvg, enrollment_url: url, expires_in: expiresIn } = outcome.ok;
      this.#deadline = this.#clock.now() + Number(expiresIn ?? 0) * 1000;
      this.#setEnrollment({ state: 'qr_ready', enrollmentId, qrSvg, url,
        remaining: remainingSeconds(this.#deadline, this.#clock.now()) });
      this.#startCountdown(attempt);
      this.#scheduleEnrollmentPoll(attempt);
      return;
    }
    let lifecycleCancelled = this.state.enrollment.lifecycleCancelled;
    if (mode === 'replacement') {
      lifecycleCancelled = true;
      await settle(this.#call('cancel_validator_lifecycle', { lifecycleRequestId }));
      if (attempt !== this.#attempt) return;
    }
    this.#setEnrollment({ state: 'error', lifecycleCancelled, message: errorText(outcome.err, ENROLLMENT.unavailable),
      retry: startRetryAllowed(outcome.err) });
  }

  #cancelCeremony(mode, enrollmentId, lifecycleRequestId) {
    return settle(mode === 'replacement'
      ? this.#call('cancel_replacement_validator_enrollment', { enrollmentId, lifecycleRequestId })
      : this.#call('cancel_trusted_validator_enrollment', { enrollmentId }));
  }

  retryEnrollment() {
    const enrollment = this.state.enrollment;
    if (enrollment?.retry && (enrollment.state === 'error' || enrollment.state === 'expired')) this.#startEnrollment();
  }

  #scheduleEnrollmentPoll(attempt) {
    this.#clear('enrollmentPoll');
    this.#timers.enrollmentPoll = this.#clock.setTimeout(() => {
      this.#timers.enrollmentPoll = null;
      this.#pollEnrollment(attempt);
    }, ENROLLMENT_POLL_MS);
  }

  async #pollEnrollment(attempt) {
    const enrollment = this.state.enrollment;
    if (attempt !== this.#attempt || !enrollment?.enrollmentId || this.#enrollmentPolling) return;
    this.#clear('enrollmentPoll');
    this.#enrollmentPolling = true;
    const outcome = await settle(this.#call('get_trusted_validator_enrollment_status',
      { enrollmentId: enrollment.enrollmentId }));
    if (attempt !== this.#attempt) return;
    this.#enrollmentPolling = false;
    if (!('ok' in outcome)) {
      // The agent no longer knows the ceremony: nothing is left to cancel.
      this.#stopEnrollmentTimers();
      this.#setEnrollment({ state: 'expired', message: ENROLLMENT.pollExpired, retry: true, enrollmentId: null });
      return;
    }
    const answer = outcome.ok ?? {};
    this.#deadline = this.#clock.now() + Number(answer.expires_in ?? 0) * 1000;
    const remaining = remainingSeconds(this.#deadline, this.#clock.now());
    if (answer.state === 'completed') {
      this.#setEnrollment({ remaining });
      this.#finish(attempt);
    } else if (answer.state === 'candidate_ready') {
      this.#setEnrollment({ state: 'candidate_ready', remaining, message: '', label: answer.display_label ?? null,
        fingerprint: answer.candidate_fingerprint ?? null });
      this.#startCountdown(attempt);
    } else {
      this.#setEnrollment({ remaining });
      this.#scheduleEnrollmentPoll(attempt);
    }
  }

  #startCountdown(attempt) {
    this.#clear('countdown', true);
    this.#timers.countdown = this.#clock.setInterval(() => this.#tick(attempt), 1000);
  }

  #tick(attempt) {
    const enrollment = this.state.enrollment;
    if (attempt !== this.#attempt || !enrollment) return;
    if (enrollment.state !== 'qr_ready' && enrollment.state !== 'candidate_ready') return;
    const remaining = remainingSeconds(this.#deadline, this.#clock.now());
    if (remaining > 0) {
      this.#setEnrollment({ remaining });
      return;
    }
    // The agent has the last word on the expiry; its answer ends the wait.
    this.#clear('countdown', true);
    this.#setEnrollment({ remaining: 0, state: 'expired', message: ENROLLMENT.confirmingExpiry, retry: false });
    if (this.#timers.enrollmentPoll === null && !this.#enrollmentPolling) this.#scheduleEnrollmentPoll(attempt);
  }

  async confirmEnrollment() {
    const enrollment = this.state.enrollment;
    if (enrollment?.state !== 'candidate_ready' || enrollment.confirming) return;
    const attempt = this.#attempt;
    const { mode, enrollmentId, lifecycleRequestId } = enrollment;
    this.#setEnrollment({ confirming: true, message: '' });
    const outcome = await settle(mode === 'replacement'
      ? this.#call('commit_replacement_enrollment', { enrollmentId, lifecycleRequestId })
      : this.#call('confirm_trusted_validator_enrollment', { enrollmentId }));
    if (attempt !== this.#attempt) return;
    if (outcome.ok?.state === 'completed') {
      await this.#finish(attempt);
      return;
    }
    const read = await settle(this.#call('get_trusted_validator_enrollment_status', { enrollmentId }));
    if (attempt !== this.#attempt) return;
    const state = read.ok?.state;
    if (!('ok' in read)) {
      this.#stopEnrollmentTimers();
      this.#setEnrollment({ state: 'error', confirming: false, retry: false, message: ENROLLMENT.resultUnavailable });
    } else if (state === 'completed') {
      await this.#finish(attempt);
    } else if (state === 'candidate_ready') {
      this.#setEnrollment({ confirming: false, message: ENROLLMENT.confirmAgain });
    } else {
      this.#stopEnrollmentTimers();
      this.#setEnrollment({ state: 'error', confirming: false, retry: false, message: ENROLLMENT.notConfirmed });
    }
  }

  async #finish(attempt) {
    this.#stopEnrollmentTimers();
    const { mode, activate } = this.state.enrollment;
    this.#setEnrollment({ state: 'completed', confirming: false, message: ENROLLMENT.success, note: '' });
    if (mode === 'replacement') {
      this.#set({ lifecycle: null });
      this.readStatus();
      return;
    }
    if (!activate) {
      this.#setEnrollment({ note: ENROLLMENT.remainsOff });
      return;
    }
    this.#setEnrollment({ finishing: true, note: ENROLLMENT.finishingSetup });
    const on = await this.turnOn();
    if (attempt !== this.#attempt) return;
    this.#setEnrollment({ finishing: false, note: on ? ENROLLMENT.nowOn : ENROLLMENT.notTurnedOn });
    if (on) {
      this.#timers.closeEnrollment = this.#clock.setTimeout(() => {
        this.#timers.closeEnrollment = null;
        if (attempt !== this.#attempt) return;
        this.#newAttempt();
        this.#set({ enrollment: null });
      }, CLOSE_AFTER_ON_MS);
    }
  }

  // The dialog's Cancel / Close / Done button, and Escape.
  async closeEnrollment() {
    const enrollment = this.state.enrollment;
    if (!enrollment || enrollment.cancelling || enrollment.state === 'starting') return;
    if (enrollment.state === 'completed') {
      if (enrollment.finishing) return;
      this.#newAttempt();
      this.#set({ enrollment: null });
      return;
    }
    const { mode, enrollmentId, lifecycleRequestId } = enrollment;
    const needsCancel = enrollmentId || (mode === 'replacement' && !enrollment.lifecycleCancelled);
    if (needsCancel) {
      const attempt = this.#attempt;
      this.#setEnrollment({ cancelling: true });
      const outcome = enrollmentId
        ? await this.#cancelCeremony(mode, enrollmentId, lifecycleRequestId)
        : await settle(this.#call('cancel_validator_lifecycle', { lifecycleRequestId }));
      if (attempt !== this.#attempt) return;
      if ('err' in outcome) {
        this.#stopEnrollmentTimers();
        this.#setEnrollment({ cancelling: false, state: 'error', retry: false,
          message: errorText(outcome.err, ENROLLMENT.cancelUnconfirmed) });
        return;
      }
    }
    this.#newAttempt();
    this.#set({ enrollment: null, lifecycle: mode === 'replacement' ? null : this.state.lifecycle });
  }

  async copyEnrollmentLink() {
    const enrollment = this.state.enrollment;
    if (!enrollment?.url) return;
    const attempt = this.#attempt;
    let copied = true;
    try {
      await this.clipboard.writeText(enrollment.url);
    } catch {
      copied = false;
    }
    if (attempt !== this.#attempt) return;
    this.#setEnrollment({ copied, copyError: !copied });
    if (!copied) return;
    this.#clear('enrollmentCopied');
    this.#timers.enrollmentCopied = this.#clock.setTimeout(() => {
      this.#timers.enrollmentCopied = null;
      if (attempt === this.#attempt) this.#setEnrollment({ copied: false });
    }, COPIED_MS);
  }

  // The dialogs leave the screen without the owner's choice: an open
  // initial ceremony is cancelled, polls stop.
  #closeDialogsForRemoval() {
    const { enrollment, dialog } = this.state;
    if (enrollment) {
      this.#newAttempt();
      if (enrollment.mode === 'initial' && enrollment.enrollmentId && enrollment.state !== 'completed') {
        this.#cancelCeremony('initial', enrollment.enrollmentId, null);
      }
    }
    if (dialog || this.state.lifecycle) this.#stopLifecyclePoll();
    if (enrollment || dialog || this.state.lifecycle) this.#set({ enrollment: null, dialog: null, lifecycle: null });
  }
}

export function createDirectAccess(panel) {
  return new DirectAccess(panel);
}
