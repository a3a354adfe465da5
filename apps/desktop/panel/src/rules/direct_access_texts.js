// The Direct Access option's and its dialogs' fixed texts.

export const OPTION = Object.freeze({
  label: 'Direct Access',
  badge: 'Manual Input',
  description: 'Connect using an IP address, hostname, or custom port.',
  learnMore: 'Learn More',
  learnMoreText:
    'Direct Access lets you connect using an IP address, hostname, or your own secure routing setup. ' +
    'Public internet connections require HTTPS and a Trusted Validator.',
});

export const VERIFIED_MESSAGE = 'Endpoint verified. This address routes to this Virelant device.';
export const VERIFYING_MESSAGE = 'Checking this endpoint with the Virelant Agent…';
export const VERIFY_INCOMPLETE = 'Endpoint verification did not complete.';
export const VERIFY_FAILED = 'The Virelant Agent could not verify this endpoint.';
export const STARTING_AGENT = 'Starting Virelant…';
export const READING_STATUS = 'Reading Direct Access status from the Virelant Agent…';
export const AGENT_NOT_READY = 'The Virelant Agent is not ready.';

export const SETUP = Object.freeze({
  heading: 'Direct Access Setup',
  endpointLabel: 'Endpoint',
  placeholder: 'IP, hostname, or host:port',
  verify: 'Verify Endpoint',
  starting: 'Starting…',
  checking: 'Checking…',
  verifying: 'Verifying…',
  note: 'Virelant starts the Agent automatically when Direct Access needs it.',
});

export const VALIDATOR = Object.freeze({
  title: 'Trusted Validator',
  setUp: 'Set up',
  notSetUp: 'Not set up',
  enrolled: 'Your Trusted Validator is enrolled for Direct Access approvals.',
  protect: 'Protect Direct Access by requiring approval from your trusted device.',
  setUpButton: 'Set Up Trusted Validator',
  setUpTooltip: 'Enrollment requires an authoritative verified, inactive Direct Access configuration',
  online: 'Online',
  offline: 'Offline',
  manage: 'Manage Validator',
  replace: 'Replace Validator',
  cannotApprove: "Direct Access can't approve new connections until a Trusted Validator is configured.",
  setUpNew: 'Set Up New Validator',
});

export const ENDPOINT = Object.freeze({
  label: 'Endpoint',
  configured: 'Configured endpoint',
  verified: 'Endpoint verified',
  secure: 'Secure HTTPS connection',
  private: 'Private HTTP connection',
});

export const READY = Object.freeze({
  banner: 'Direct Access is currently off.',
  detail: 'Your verified endpoint and Trusted Validator are still saved.',
  turnOn: 'Turn On Direct Access',
  turningOn: 'Turning on…',
});

export const PREREQUISITES_CHANGED = 'Direct Access prerequisites changed. Review the current status and try again.';
export const NOT_TURNED_ON = 'Direct Access could not be turned on.';
export const NOT_ENABLED = 'Direct Access could not be enabled.';

export const ACTIVE = Object.freeze({
  needsDetails: 'Direct Access needs connection details',
  needsDetailsText: 'Create a fresh Secure Link and Pairing Code to continue.',
  retryPackage: 'Retry Connection Package',
  isActive: 'Direct Access is active',
  isActiveText: 'New Direct Access connections require approval from your Trusted Validator.',
  restoring: 'Restoring Direct Access connection details…',
  restoringText: 'Virelant is creating a fresh Secure Link and Pairing Code for this Agent session.',
  turnOff: 'Turn Off Direct Access',
});

export const UNCERTAIN_ROTATION =
  'The connection-package rotation result could not be confirmed. The Secure Link and Pairing Code may have ' +
  'changed. Rotate again to generate another complete package.';
export const INCOMPLETE_PACKAGE = 'The Agent returned an incomplete connection package.';

export const LINK = Object.freeze({
  hidden: 'Secure Direct Access link hidden',
  copy: 'Copy',
  copied: 'Copied',
  copyFailed: 'The secure link could not be copied.',
  reveal: 'Reveal',
  hide: 'Hide',
  rotate: 'Rotate Secure Link',
  freshHint: 'This new secure link is available only in this Desktop session.',
  noLinkHint: 'For security, the existing secure link cannot be recovered. Rotate the link to create a new one.',
});

export const DIALOGS = Object.freeze({
  'rotate-link': {
    icon: '↻',
    title: 'Rotate Secure Link',
    question: 'Create new Direct Access connection details for this desktop?',
    detail:
      'Your current Secure Link will stop working. Virelant will generate a new Secure Link and Pairing Code ' +
      'for new connections.',
    confirm: 'Rotate Link',
    busy: 'Rotating…',
  },
  disable: {
    icon: '⏻',
    title: 'Turn Off Direct Access',
    question: 'Turn off Direct Access for this desktop?',
    detail:
      'Existing Direct Access links and pending connections will stop working immediately. Your verified ' +
      'endpoint and Trusted Validator will stay saved. You can turn Direct Access back on later, and a new ' +
      'secure link will be created.',
    confirm: 'Turn Off',
    busy: 'Turning Off…',
  },
  'setup-validator-recovery': {
    icon: '!',
    title: 'Set Up New Trusted Validator?',
    question: 'Set up a new Trusted Validator for Direct Access?',
    detail:
      'Direct Access must be temporarily turned off before a new Trusted Validator can be enrolled. Your ' +
      'verified endpoint will be kept.',
    confirm: 'Turn Off & Set Up',
    busy: 'Rotating…',
  },
  'replace-validator': {
    icon: '▣',
    title: 'Replace Trusted Validator',
    question: 'Move Trusted Validator protection to a new device?',
    detail: 'Your current Trusted Validator must approve this change with a signed lifecycle authorization.',
    confirm: 'Replace Validator',
    busy: 'Requesting…',
  },
  'remove-validator': {
    icon: '♢',
    title: 'Remove Trusted Validator',
    question: 'Remove the current Trusted Validator?',
    detail: 'New Direct Access requests will not be approved until you set up a new Trusted Validator.',
    confirm: 'Remove Validator',
    busy: 'Requesting…',
  },
});

export const DIALOG_EXTRAS = Object.freeze({
  currentLink: 'Current link',
  revoked: 'Previously shared links will be revoked.',
  updatedTitle: 'Secure Link Updated',
  updatedText: 'Your previous Direct Access link no longer works.',
  newLink: 'New secure link',
  done: 'Done',
  cancel: 'Cancel',
  close: 'Close',
  currentValidator: 'Current Validator',
  configured: 'Configured',
  notConfigured: 'Not configured',
  stillAvailable: 'Tailscale and Same Network will still be available.',
  lostAccess: 'Lost access to this device? Contact Virelant Support.',
  waiting: 'Waiting…',
  approvedReplace: 'Approved — Opening enrollment…',
  approvedRemove: 'Approved',
  ended: 'Request ended',
  cancelUnconfirmed: 'Lifecycle cancellation could not be confirmed.',
});

// The lifecycle request's progress lines by status: [line, detail].
export const LIFECYCLE_PROGRESS = Object.freeze({
  pending: ['Waiting for approval from current Trusted Validator…',
    'Your Trusted Validator must approve this change in its browser.'],
  committing: ['Completing the approved change…', 'Cancellation is no longer possible while the commit finishes.'],
  approved: ['Approved by current Trusted Validator'],
  denied: ['Denied by current Trusted Validator'],
  expired: ['Lifecycle request expired'],
  failed: ['The approved change failed. The current Validator was not removed.'],
});

export const LIFECYCLE_ERRORS = Object.freeze({
  denied: 'The current Trusted Validator denied this request.',
  expired: 'The lifecycle request expired. The current Validator did not respond in time.',
  failed: 'The approved Validator removal failed. The current Validator was not removed.',
});

export const DIALOG_FAILURES = Object.freeze({
  disable: 'Direct Access could not be turned off.',
  setupRecovery: 'Direct Access could not be turned off for Trusted Validator setup.',
  notInactive: 'Direct Access could not be confirmed inactive for Trusted Validator setup.',
  replace: 'Could not start validator replacement.',
  remove: 'Could not start validator removal.',
});

export const ENROLLMENT = Object.freeze({
  title: 'Set Up Trusted Validator',
  starting: 'Creating a private enrollment ceremony…',
  unavailable: 'Trusted Validator enrollment is unavailable.',
  scan: 'Scan this QR code with the device you want to use as your Trusted Validator.',
  notices: [
    'This QR code can only be used once.',
    'Open Virelant in a web browser on your trusted device.',
    'Keep this process private.',
  ],
  qrAlt: 'Trusted Validator enrollment QR code',
  openLink: 'Open enrollment link',
  copyLink: 'Copy link',
  copied: 'Copied',
  copyFailed: 'The enrollment link could not be copied.',
  expiresIn: 'Expires in ',
  pollExpired: 'This enrollment ceremony has expired or is no longer available.',
  confirmingExpiry: 'Confirming ceremony expiry with the Virelant Agent…',
  candidateReady: 'Your device is ready. Confirm this identity before trusting it.',
  deviceLabel: 'Device label',
  defaultLabel: 'Trusted Validator',
  fingerprint: 'Key fingerprint',
  noFingerprint: 'Unavailable',
  matchNote: 'Confirm only if this label and fingerprint match your trusted device.',
  confirm: 'Confirm Validator',
  confirming: 'Confirming…',
  confirmAgain: 'Confirmation was not completed. You can safely try Confirm again.',
  notConfirmed: 'Validator enrollment could not be confirmed.',
  resultUnavailable: 'The enrollment result is unavailable. No further action was attempted.',
  success: 'Trusted Validator set up successfully.',
  finishingSetup: 'Finishing Direct Access setup…',
  nowOn: 'Direct Access is now on.',
  notTurnedOn: 'Trusted Validator is set up, but Direct Access could not be turned on.',
  remainsOff: "Direct Access remains off. Use Turn On Direct Access when you're ready.",
  done: 'Done',
  finishing: 'Finishing…',
  cancel: 'Cancel',
  close: 'Close',
  cancelling: 'Cancelling…',
  tryAgain: 'Try Again',
  cancelUnconfirmed: 'Cancellation could not be confirmed. This dialog remains open.',
  expiredHeading: 'Enrollment expired',
  errorHeading: 'Enrollment unavailable',
});
