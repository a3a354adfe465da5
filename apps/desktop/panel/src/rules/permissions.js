// The Permissions and Logs pages' rules and texts: the download-folder
// card, the readiness checks, the reboot helper, About and the log lines.

export const FOLDER_POLL_MS = 1500;
export const DIAGNOSTICS_STAGING_ERROR =
  'Staging supports Account smoke tests only. Agent, remote-control, and Background Startup operations are ' +
  'disabled because their local state is shared.';

export const PERMISSIONS_TEXTS = Object.freeze({
  heading: 'Permissions',
  subtitle: 'Permissions and diagnostics for this computer.',
  folderHeading: 'Free Download folder',
  folderIntro:
    'Free Download uses one folder at a time. Place files you want to share directly in the active folder.',
  folderLoading: 'Loading download permissions…',
  activeFolder: 'Active folder',
  noActiveFolder: 'No active folder',
  chooseFolder: 'Choose Folder…',
  changeFolder: 'Change Folder…',
  revoke: 'Revoke Access',
  requestNote: 'Viewer requested a folder change. Approval replaces the active folder.',
  review: 'Review Change…',
  deny: 'Deny',
  checksHeading: 'Permissions',
  diagnosticsHeading: 'System Diagnostics',
  refreshChecks: 'Refresh Checks',
  copyDiagnostics: 'Copy Diagnostics',
  copied: 'Copied!',
  lastChecked: 'Last checked: ',
  diagnosticsFailed: 'Diagnostics unavailable. Refresh to retry; readiness is unknown.',
  runningChecks: 'Running checks…',
  rebootHeading: 'Remote Reboot Helper',
  rebootChecking: 'Checking macOS registration…',
  rebootHint:
    'This privileged helper permits the authenticated Agent to request a Mac reboot. macOS controls ' +
    'installation approval. Registration does not confirm XPC availability.',
  rebootConsent: 'I allow Virelant to register the privileged Remote Reboot Helper.',
  registerHelper: 'Register Helper',
  retryRegistration: 'Retry Registration',
  removeRegistration: 'Remove Registration',
  openLoginItems: 'Open Login Items',
  refreshStatus: 'Refresh Status',
  rebootFooter:
    'If approval is pending, enable Virelant in System Settings → Login Items, then refresh. If reboot remains ' +
    'unavailable, remove and explicitly register again; check the Agent’s reboot status before use.',
  aboutHeading: 'About Virelant',
  aboutLoading: 'Loading system information…',
  aboutFailed: 'System information unavailable.',
  tryAgain: 'Try again',
});

// The colour of a check's indicator by its state word.
export const checkColour = (state) => ({ ok: 'green', warning: 'amber' })[state] ?? 'gray';

// The folder card's buttons; record: {active, pending} or null before the
// first answer.
export function folderButtons(record, busy, loadError) {
  const enabled = !busy && record !== null && loadError === null;
  const active = record?.active ?? null;
  const pending = record?.pending ?? null;
  return {
    enabled,
    choose: pending ? null : active ? PERMISSIONS_TEXTS.changeFolder : PERMISSIONS_TEXTS.chooseFolder,
    revoke: active !== null,
    review: pending !== null,
  };
}

// The reboot helper's buttons; status: {status, message} or null.
export function rebootHelperFacts(status, busy, consent) {
  const word = status?.status ?? null;
  const unavailable = word === null || word === 'helper_unavailable';
  const registered = word === 'registered';
  return {
    unavailable,
    consentShown: !registered && !unavailable,
    register: registered ? null : word === 'requires_approval'
      ? PERMISSIONS_TEXTS.retryRegistration
      : PERMISSIONS_TEXTS.registerHelper,
    registerEnabled: !busy && !unavailable && consent,
    remove: ['requires_approval', 'registered', 'error', 'helper_not_found'].includes(word),
  };
}

// The About card's rows after both answers.
export function aboutRows(version, identity) {
  const environment = String(identity.environment ?? '');
  return [
    ['Version', version],
    ['Agent', String(identity.agentVersion ?? '')],
    ['Protocol', String(identity.protocolVersion ?? '')],
    ['Build', identity.gitSha === 'unknown' ? 'Unknown' : String(identity.gitSha ?? '').slice(0, 7)],
    ['Environment', environment.charAt(0).toUpperCase() + environment.slice(1)],
  ];
}

export const LOGS_TEXTS = Object.freeze({
  heading: 'Logs',
  subtitle: 'View local activity and diagnostics for this computer.',
  empty: 'No logs yet',
});
// Within this distance of the bottom, the log follows new entries.
export const LOG_FOLLOW_PX = 40;

const two = (n) => String(n).padStart(2, '0');
// Local 24-hour time with seconds of a Unix-milliseconds timestamp.
export function logTime(timestamp) {
  const at = new Date(Number(timestamp));
  if (Number.isNaN(at.getTime())) return '--:--:--';
  return `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
}
