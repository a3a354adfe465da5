// The panel's fixed texts, kept apart from the views so that the rules'
// tests and the views read the same tables.

export const PRODUCT_NAME = 'Virelant';
export const TAGLINE = Object.freeze(['Private remote desktop', 'from your browser']);

export const PAGES = Object.freeze([
  { id: 'access', label: 'Access' },
  { id: 'permissions', label: 'Permissions' },
  { id: 'logs', label: 'Logs' },
]);
export const SIGN_IN_PAGE_LABEL = 'Sign In';
export const LOGOUT_LABEL = 'Logout';
export const LOGGING_OUT_LABEL = 'Logging out…';

const EMAIL_SCREEN = Object.freeze({
  heading: 'Sign in to your Virelant account',
  body: ['Access and manage your devices securely.', 'No password required.'],
});
const FINISHING = 'Finishing sign-in';
const USE_ANOTHER_EMAIL = 'Use another email';

// Heading and body lines of the sign-in screen, by its state. The waiting
// screen's body carries the address and is built by the view.
export const SIGN_IN_TEXTS = Object.freeze({
  email: EMAIL_SCREEN,
  requesting: EMAIL_SCREEN,
  'start-error': { ...EMAIL_SCREEN, note: 'Sign-in is temporarily unavailable.' },
  'invalid-email': { ...EMAIL_SCREEN, note: 'Enter a valid email address.' },
  resetting: EMAIL_SCREEN,
  waiting: { heading: 'Check your email', body: [], action: USE_ANOTHER_EMAIL },
  completing: { heading: FINISHING, body: ['Securely saving your Desktop session…'] },
  'exchange-error': {
    heading: FINISHING,
    body: ['Connection interrupted. Retry to finish sign-in.'],
    action: 'Retry sign-in',
  },
  'storage-error': {
    heading: FINISHING,
    body: ['Secure credential storage is unavailable. Unlock it and retry.'],
    action: 'Retry sign-in',
  },
  'target-conflict': {
    heading: 'This Mac belongs to another account',
    body: ['This Mac is already registered to another Virelant account. It cannot switch accounts automatically.'],
    action: USE_ANOTHER_EMAIL,
  },
  'target-limit-reached': {
    heading: 'Target limit reached',
    body: ['This account has reached its registered Target limit.'],
    action: USE_ANOTHER_EMAIL,
  },
  'registration-required': {
    heading: 'Mac registration incomplete',
    body: ['Virelant could not confirm this Mac with your account. Start a new sign-in when registration is available.'],
    action: USE_ANOTHER_EMAIL,
  },
  expired: {
    heading: 'Sign-in link expired',
    body: ['Request a new sign-in link to continue.'],
    action: USE_ANOTHER_EMAIL,
  },
  invalid: {
    heading: 'Sign-in request unavailable',
    body: ['This sign-in request is no longer valid. Start again.'],
    action: USE_ANOTHER_EMAIL,
  },
});

export const EMAIL_LABEL = 'Email';
export const EMAIL_PLACEHOLDER = 'name@example.com';
export const SUBMIT_LABELS = Object.freeze({
  requesting: 'Sending sign-in link…',
  'start-error': 'Retry',
  resetting: 'Resetting sign-in…',
});
export const SUBMIT_LABEL = 'Continue with Email';
export const WAITING_BEFORE_ADDRESS = 'We sent a sign-in link to ';
export const WAITING_AFTER_ADDRESS = '.';
export const WAITING_SECOND_LINE =
  'Open the link and approve this Desktop sign-in. Virelant will continue automatically.';
export const INTERRUPTED_NOTE = 'Connection interrupted. Still waiting for approval…';
export const FIRST_TIME_LINES = Object.freeze([
  'First time? Your account will be created',
  ' automatically after email verification.',
]);
export const HELP_LINK = 'Need help?';
export const WEBSITE_LINK = 'Visit Virelant Website';

// The gate's screens for every session state but "signed-out" and
// "signed-in". Buttons: label, label while logging out, and action.
export const BLOCKED_SCREENS = Object.freeze({
  checking: { heading: 'Checking your account…', text: null, buttons: [] },
  unavailable: {
    heading: 'Account verification unavailable',
    text: 'Your saved session is still secure. Check your connection and retry.',
    buttons: [{ label: 'Retry', action: 'restore' }],
  },
  'target-conflict': {
    heading: 'This Mac belongs to another account',
    text: 'This Mac is registered to another Virelant account. It cannot switch accounts automatically.',
    buttons: [{ label: USE_ANOTHER_EMAIL, busyLabel: 'Returning to sign-in…', action: 'logout' }],
  },
  'target-limit-reached': {
    heading: 'Target limit reached',
    text: 'This account has reached its registered Target limit.',
    buttons: [{ label: USE_ANOTHER_EMAIL, action: 'logout' }],
  },
  'target-over-limit': {
    heading: 'Computer limit exceeded',
    text:
      'Your current plan supports fewer registered computers than your account currently has. ' +
      'Choose which computer to keep in the Virelant Portal before continuing.',
    buttons: [
      { label: 'Manage Computers', action: 'portal' },
      { label: 'Check Again', action: 'check-again' },
      { label: 'Sign Out', busyLabel: 'Signing out…', action: 'logout' },
    ],
  },
  'registration-required': {
    heading: 'Mac registration required',
    text: 'Virelant must confirm this Mac with your account before Remote Access can start.',
    buttons: [{ label: 'Retry registration', action: 'retry-registration' }],
  },
  'local-shutdown-error': {
    heading: 'Local Agent could not be stopped',
    text: 'Virelant could not fully stop the local Agent. Retry local cleanup before continuing.',
    buttons: [{ label: 'Retry', action: 'retry-local-shutdown' }],
  },
});
export const PORTAL_ERROR = 'Could not open the Portal. Check the Portal configuration.';

export const STATUS_CARD_TITLE = 'Server Status';
export const CONNECTING = 'Connecting to backend…';

export const DOWNLOAD_REQUEST_TITLE = 'A Viewer is requesting access to a different Download folder';
export const DOWNLOAD_REQUEST_SUFFIX = ' · Your approval is needed.';
export const DOWNLOAD_REQUEST_BUTTON = 'Review in Permissions';
export const STATUS_UNAVAILABLE =
  'Agent status is unavailable. Displayed process information may be out of date.';
export const REFRESH_STATUS = 'Refresh Server Status';

// Cards of a failed user action, by action.
export const ACTION_ERRORS = Object.freeze({
  start: {
    title: 'Agent could not start',
    recovery:
      'Check Server Status and Logs. If Background Startup is still registered, refresh to attach or Turn Off ' +
      'that registration before explicitly starting again.',
  },
  stop: {
    title: 'Agent could not stop',
    recovery:
      'For a registered Background Agent, use Background Startup → Turn Off. Stop a manually launched Agent in ' +
      'its originating app or Terminal, then retry Stop Server.',
  },
  mode: {
    title: 'Access mode could not be saved',
    recovery:
      'Stop the Agent first, then choose the access mode again. Check that Virelant can save its local configuration.',
  },
  viewer: {
    title: 'Viewer could not open',
    recovery:
      'Refresh Server Status and confirm the current connection details are available. Retry Open Viewer, or use ' +
      'the displayed address in your browser.',
  },
  'copy-address': {
    title: 'Address could not be copied',
    recovery: 'Check clipboard access and retry Copy URL, or select the displayed address manually.',
  },
  pairing: {
    title: 'Pairing refresh could not be confirmed',
    recovery:
      'Refresh Server Status first. If no current code is available, explicitly Generate/Regenerate after ' +
      'checking the Agent. The failed request was not automatically repeated.',
  },
  'screen-recording-settings': {
    title: 'Screen Recording settings could not open',
    recovery:
      'Open System Settings → Privacy & Security → Screen Recording manually. Check the actual Virelant Agent ' +
      'permission, then refresh diagnostics.',
  },
  'accessibility-settings': {
    title: 'Accessibility settings could not open',
    recovery:
      'Open System Settings → Privacy & Security → Accessibility manually. Check the actual Virelant Agent ' +
      'permission, then refresh diagnostics.',
  },
  diagnostics: {
    title: "We couldn't check your Mac's readiness",
    recovery: "Some checks couldn't be completed. Your Mac may not be ready for remote access yet.",
  },
  'copy-diagnostics': {
    title: 'Diagnostics summary could not be copied',
    recovery: 'Refresh Checks, check clipboard access, then retry Copy Diagnostics.',
  },
});
export const TRY_AGAIN = 'Try Again';
export const DISMISS = 'Dismiss';
// Only the diagnostics card reruns its action; all others are dismissed.
export const actionErrorButton = (action) => (action === 'diagnostics' ? TRY_AGAIN : DISMISS);
