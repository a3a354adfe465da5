// The agent status record before the first answer of get_server_status.
export const INITIAL_STATUS = Object.freeze({
  state: 'stopped',
  pid: null,
  message: 'Loading…',
  logs: [],
  access_mode: null,
  target_url: null,
  pairing_code: null,
  url_verified: 'unknown',
  listener_failure: null,
  persistent: false,
});

export const STATUS_POLL_MS = 1500;
export const REVALIDATION_MS = 300 * 1000;
