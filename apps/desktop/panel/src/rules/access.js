// The Access screen's rules: what the status record (and the flags beside
// it) make of the status dot and line, the boxes and the buttons.

export const MODE_LABELS = Object.freeze({ tailscale: 'Tailscale', 'same-network': 'Same Network' });
export const modeLabel = (mode) => MODE_LABELS[mode] ?? mode;

// The values every part of the screen reads; daSelected: Direct Access selected.
export function accessFacts(status, statusUnavailable, daSelected) {
  const running = status.state === 'running';
  const verified = status.url_verified === 'verified';
  const modeChangeable = !statusUnavailable && (status.state === 'stopped' || status.state === 'error');
  const plainTargetUrl = !daSelected && running && verified && status.target_url ? status.target_url : null;
  return {
    running,
    modeChangeable,
    canStart: modeChangeable && status.access_mode != null,
    canStop: running || status.state === 'starting',
    viewerReady: !statusUnavailable && !daSelected && running && Boolean(status.target_url) &&
      Boolean(status.pairing_code) && verified,
    plainTargetUrl,
  };
}

// freshLink: the fresh secure link of Direct Access is there to show.
export const connectionDetailsShown = (status, facts, freshLink) =>
  facts.running && Boolean(status.pairing_code) && (freshLink || facts.plainTargetUrl !== null);

export function statusDot(status, statusUnavailable) {
  if (statusUnavailable) return 'gray';
  switch (status.state) {
    case 'running':
      return status.url_verified === 'verified' ? 'green' : 'amber';
    case 'starting':
    case 'stopping':
      return 'amber';
    case 'error':
      return 'red';
    default:
      return 'gray';
  }
}

const LISTENER_SUFFIXES = Object.freeze({
  verified: ' — Agent listener ready',
  identity_unverified: ' — Agent identity unverified',
  unknown: ' — checking Agent listener…',
});

export function statusLine(status, statusUnavailable) {
  if (statusUnavailable) return 'Status unavailable — refresh to confirm';
  switch (status.state) {
    case 'running': {
      let line = status.url_verified === 'verified' ? 'Server running' : 'Agent started';
      if (status.pid != null) line += ` (PID ${status.pid})`;
      if (status.access_mode != null) line += ` — ${modeLabel(status.access_mode)}`;
      if (status.url_verified === 'unreachable') {
        line += status.listener_failure === 'target_missing'
          ? ' — startup address unavailable'
          : ' — Agent listener unreachable';
      } else {
        line += LISTENER_SUFFIXES[status.url_verified] ?? '';
      }
      return line;
    }
    case 'starting':
      return 'Starting…';
    case 'stopping':
      return 'Stopping…';
    case 'error':
      return `Error — ${status.message}`;
    default:
      return 'Server stopped';
  }
}

const EARLY_EXIT = 'Agent exited before becoming ready';
const STARTUP_BOXES = Object.freeze([
  ['Native input could not initialize',
    'The Agent could not initialize input. Open Permissions and check Accessibility for the Virelant app/Agent ' +
    'you are running, then start the server again.'],
  ['Tailscale has no address available',
    'Tailscale has no address available to this macOS user. Open Tailscale and confirm it is connected, then ' +
    'retry. You can also select Same Network for a trusted local network.'],
  ['No Same Network address is available',
    'No Same Network address is available. Connect this Mac to a trusted local network, then retry.'],
]);
const STARTUP_FALLBACK =
  'The Agent stopped before it was ready. Check Permissions and the startup logs, then try Start Server again.';

// The start-up failure box's text, or null.
export function startupFailureBox(status) {
  const message = typeof status.message === 'string' ? status.message : '';
  if (status.state !== 'stopped' || !message.startsWith(EARLY_EXIT)) return null;
  return STARTUP_BOXES.find(([needle]) => message.includes(needle))?.[1] ?? STARTUP_FALLBACK;
}

// The box under a running agent that is not verified, or null.
export function listenerBox(status) {
  if (status.state !== 'running') return null;
  if (status.url_verified === 'unreachable') {
    return status.listener_failure === 'target_missing'
      ? 'The Agent has not reported its startup address. Check its startup logs and the Permissions page, then ' +
        'stop and retry.'
      : 'Desktop could not reach the Agent. Check the selected access mode and Permissions, then stop and ' +
        'restart the server.';
  }
  if (status.url_verified === 'identity_unverified') {
    return 'Desktop could not verify the Agent. Stop and restart the server, then check Logs if the issue persists.';
  }
  return null;
}

export function startLabel(status) {
  if (status.state === 'starting') return 'Starting…';
  if (status.access_mode == null) return 'Select mode first';
  return 'Start Server';
}

export const stopLabel = (status) => (status.state === 'stopping' ? 'Stopping…' : 'Stop Server');

export function targetUrlDescription(mode, secureLink) {
  if (secureLink) return 'Open this address in a browser on another device.';
  if (mode === 'tailscale') return 'Open this address on another device connected to the same Tailscale network.';
  return 'Open this address on another device connected to the same network.';
}

export const ACCESS_TEXTS = Object.freeze({
  statusHeading: 'Server Status',
  openInBrowser: 'Open in browser:',
  listenerDiagnostics: 'Listener diagnostics',
  diagnosticCode: 'Diagnostic code: ',
  modeHeading: 'Access Mode',
  tailscale: { badge: 'Recommended', description: 'Best for private access between your own devices using Tailscale.' },
  sameNetwork: {
    description: 'Allows access from devices on the same Wi-Fi/LAN.',
    warning: '⚠ Devices on the same network may be able to reach Virelant. Only use this on a trusted network.',
  },
  directAccessRow: 'Direct Access starts the Agent from its own setup controls.',
  openViewer: 'Open Viewer',
  generateIntro:
    'The existing Agent is verified. Generate a current pairing code to show its connection details and open ' +
    'the Viewer.',
  generate: 'Generate Pairing Code',
  generating: 'Generating…',
  targetHeading: 'Target URL',
  copyUrl: 'Copy URL',
  copied: 'Copied!',
  pairingHeading: 'Pairing Code',
  pairingText: 'Share this code from your browser to connect.',
  regenerate: 'Regenerate',
  regenerating: 'Regenerating…',
});
