// The sidebar's build badge from the answer of get_build_identity.
import { isSemver } from './semver.js';

export const BADGE_LOADING = 'Loading build identity…';
export const BADGE_UNAVAILABLE = 'Build identity unavailable';

const ENVIRONMENT_MARKS = Object.freeze({ development: 'DEV', staging: 'STAGING', production: '' });

// outcome: {ok: identity} or {err}; null while the call is in flight.
export function badgeText(outcome) {
  if (outcome === null) return BADGE_LOADING;
  if (!('ok' in outcome)) return BADGE_UNAVAILABLE;
  const version = outcome.ok?.productVersion;
  const environment = outcome.ok?.environment;
  if (!isSemver(version)) return BADGE_UNAVAILABLE;
  if (typeof environment !== 'string' || !Object.hasOwn(ENVIRONMENT_MARKS, environment)) return BADGE_UNAVAILABLE;
  const mark = ENVIRONMENT_MARKS[environment];
  return mark ? `v${version} ${mark}` : `v${version}`;
}
