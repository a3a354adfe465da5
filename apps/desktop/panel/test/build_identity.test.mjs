import assert from 'node:assert/strict';
import { test } from 'node:test';

import { BADGE_LOADING, BADGE_UNAVAILABLE, badgeText } from '../src/rules/build_identity.js';

test('build badge', () => {
  const identity = (productVersion, environment) => ({
    ok: { productVersion, agentVersion: '0.1.0', protocolVersion: 1, environment, gitSha: 'abc1234' },
  });
  const cases = [
    [null, BADGE_LOADING],
    [identity('0.1.0', 'production'), 'v0.1.0'],
    [identity('0.1.0', 'development'), 'v0.1.0 DEV'],
    [identity('1.2.3-rc.1+build.5', 'staging'), 'v1.2.3-rc.1+build.5 STAGING'],
    [identity('0.1', 'production'), BADGE_UNAVAILABLE],
    [identity('01.1.0', 'production'), BADGE_UNAVAILABLE],
    [identity('v0.1.0', 'production'), BADGE_UNAVAILABLE],
    [identity('0.1.0\n', 'production'), BADGE_UNAVAILABLE],
    [identity(1, 'production'), BADGE_UNAVAILABLE],
    [identity('0.1.0', 'test'), BADGE_UNAVAILABLE],
    [identity('0.1.0', 'constructor'), BADGE_UNAVAILABLE],
    [identity('0.1.0', undefined), BADGE_UNAVAILABLE],
    [{ ok: null }, BADGE_UNAVAILABLE],
    [{ err: 'anything' }, BADGE_UNAVAILABLE],
  ];
  for (const [outcome, want] of cases) assert.equal(badgeText(outcome), want, JSON.stringify(outcome));
});
