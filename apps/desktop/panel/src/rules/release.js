// The release check's rules: when a check is due, which answers of
// get_latest_release count, and the status they give against the installed
// version.
import { compareSemver, isSemver } from './semver.js';

export const RELEASE_CHECK_INTERVAL_MS = 360 * 60 * 1000;
const CHANNELS = ['production', 'staging'];
const MAX_VERSION_LENGTH = 128;

// lastStartedAt: when the last check started (ms), or null before any.
export const releaseCheckDue = (lastStartedAt, now) =>
  lastStartedAt === null || now - lastStartedAt >= RELEASE_CHECK_INTERVAL_MS;

// The release record {channel, version}, or null when it does not count.
export function acceptRelease(answer) {
  if (typeof answer !== 'object' || answer === null || Array.isArray(answer)) return null;
  const keys = Object.keys(answer).sort();
  if (keys.length !== 2 || keys[0] !== 'channel' || keys[1] !== 'version') return null;
  const { channel, version } = answer;
  if (!CHANNELS.includes(channel)) return null;
  if (typeof version !== 'string' || version.length > MAX_VERSION_LENGTH || !isSemver(version)) return null;
  return { channel, version };
}

export const CHECKING = Object.freeze({ kind: 'checking' });
export const UNAVAILABLE = Object.freeze({ kind: 'unavailable' });

// installed: the version query's answer; answer: get_latest_release's.
// Either may be undefined when its call failed.
export function releaseStatus(installed, answer) {
  const release = acceptRelease(answer);
  if (!release || !isSemver(installed)) return UNAVAILABLE;
  const order = compareSemver(installed, release.version);
  const kind = order < 0 ? 'update-available' : order > 0 ? 'newer' : 'up-to-date';
  return { kind, installed, latest: release.version, channel: release.channel };
}

export const RELEASE_LINES = Object.freeze({
  'update-available': 'Update available',
  newer: 'Newer than the latest release',
  'up-to-date': 'Up to date',
});

// The About card's "Latest Release" row.
export function latestReleaseText(status) {
  if (status.kind === 'checking') return 'Checking…';
  if (status.kind === 'unavailable') return 'Unable to check';
  return status.latest;
}

export const UPDATE_TITLE = 'Update available';
export const updateAccessibleName = (latest) => `Update available. Virelant ${latest} is available.`;
export const UPDATE_DIALOG = Object.freeze({
  heading: 'Update Available',
  text: 'A new version of Virelant is available.',
  installed: 'Installed',
  latest: 'Latest',
  whatsNew: 'View What\u2019s New',
  download: 'Open Download Page',
  later: 'Later',
  failure: 'Unable to open the Portal. Please try again.',
});
