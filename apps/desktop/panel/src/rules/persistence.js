// The Background Startup card's rules over the persistence status record.

export const PERSISTENCE_POLL_MS = 2500;

const BROKER_REASONS = ['broker_registered', 'broker_approval_pending', 'broker_process_present'];
const BROKER_MANAGING =
  'Background Startup is managing remote access. Turn it off before starting the server here. If Turn Off ' +
  'fails, open Login Items and contact support.';
const CANNOT_CONFIRM =
  'Virelant cannot confirm that background access has stopped. Refresh status before starting the server. If ' +
  'this continues, open Login Items and contact support.';

export const ownershipReasonText = (reason) => (BROKER_REASONS.includes(reason) ? BROKER_MANAGING : CANNOT_CONFIRM);

// record: the status record or null.
export function persistenceFacts(record) {
  if (!record) {
    return { on: false, awaiting: false, canRegister: false, olderItem: false, blocked: false, attention: false,
      fullyOn: false };
  }
  const on = record.service_status === 'enabled';
  const awaiting = record.service_status === 'requires_approval';
  const olderItem = !['not_found', 'not_registered'].includes(record.legacy_service_status);
  const blocked = record.foreground_ownership?.foreground_allowed !== true || olderItem;
  return {
    on,
    awaiting,
    canRegister: record.registration_available === true && record.service_status !== 'unavailable',
    olderItem,
    blocked,
    attention: Boolean(record.user_preference) || on || awaiting || record.service_status === 'error' || blocked,
    fullyOn: on && Boolean(record.user_preference),
  };
}

export const CHECKING_PERSISTENCE = 'Checking Background Startup…';
const LOAD_FAILED_LINE = "We couldn't check background access. Refresh status to try again.";

export function persistenceStatusLine(record, facts, loadError) {
  if (record && facts.blocked) return ownershipReasonText(record.foreground_ownership?.reason);
  if (loadError !== null) return LOAD_FAILED_LINE;
  if (record) return String(record.message ?? '');
  return CHECKING_PERSISTENCE;
}

const spaced = (word) => String(word).replaceAll('_', ' ');

// The lines of "Background access diagnostics".
export function persistenceDiagnostics(record, loadError, changeError) {
  const lines = [];
  if (record) {
    const registration =
      record.service_status === 'unavailable' ? 'unavailable right now' : spaced(record.service_status);
    lines.push(`Saved preference: ${record.user_preference ? 'On' : 'Off'}. macOS registration: ${registration}.`);
    const broker = record.broker_status == null || record.broker_status === 'unknown'
      ? 'not yet confirmed'
      : spaced(record.broker_status);
    lines.push(`Broker status: ${broker}. Registration alone never establishes readiness.`);
    const ownership = record.foreground_ownership;
    if (ownership) {
      const verdict = ownership.foreground_allowed === true ? 'allowed' : 'blocked';
      lines.push(`Foreground ownership check: ${verdict} (${ownership.stage ?? ''}: ${ownership.reason ?? ''})`);
    }
  }
  if (loadError !== null) lines.push(loadError);
  if (changeError !== null) lines.push(changeError);
  return lines;
}

export function turnOnLabel(facts, busy) {
  if (busy) return 'Updating…';
  return facts.attention ? 'Retry Registration' : 'Turn On';
}

export const PERSISTENCE_TEXTS = Object.freeze({
  heading: 'Background Startup',
  stagingHeading: "Background Startup isn't available in this staging version",
  stagingText:
    'This version is for testing account sign-in. Remote access and automatic startup are turned off, so your ' +
    "Mac can't be accessed remotely through this staging build.",
  hint:
    'Background Startup continues after Desktop quits and starts after this macOS user signs in, once approved. ' +
    'It does not provide access before login or FileVault unlock.',
  consent:
    'I allow Virelant to register Background Startup with macOS, including replacing a prior registration and ' +
    'restarting its Agent.',
  loadAlert: 'The last status check failed. Refresh status to try again.',
  changeAlert:
    'The change could not be completed. Refresh status; if this continues, open Login Items and contact support.',
  diagnostics: 'Background access diagnostics',
  turnOff: 'Turn Off',
  openLoginItems: 'Open Login Items',
  refresh: 'Refresh Status',
});
