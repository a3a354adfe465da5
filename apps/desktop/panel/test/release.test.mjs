// Semantic-version precedence, the release answer's acceptance and the
// status against the installed version.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { acceptRelease, releaseCheckDue, releaseStatus } from '../src/rules/release.js';
import { compareSemver, isSemver } from '../src/rules/semver.js';

describe('semantic versions', () => {
  test('validity', () => {
    const valid = ['0.0.0', '1.2.3', '10.20.30', '1.0.0-alpha', '1.0.0-0.3.7', '1.0.0-x.7.z.92', '1.0.0-x-y-z.--',
      '1.0.0+20130313144700', '1.0.0-beta+exp.sha.5114f85', '1.0.0-0a', '99999999999999999999.0.0'];
    const invalid = ['1.2', '1.2.3.4', 'v1.2.3', ' 1.2.3', '1.2.3 ', '1.2.3\n', '01.2.3', '1.02.3', '1.2.03',
      '1.2.3-01', '1.2.3-', '1.2.3-a..b', '1.2.3+', '1.2.3+a..b', '1.2.3-a_b', '', '1.2.3-é', 123, null];
    for (const v of valid) assert.equal(isSemver(v), true, v);
    for (const v of invalid) assert.equal(isSemver(v), false, JSON.stringify(v));
  });

  test('precedence', () => {
    // Ascending, each strictly below the next.
    const ladder = ['1.0.0-2', '1.0.0-10', '1.0.0-alpha', '1.0.0-alpha.1', '1.0.0-alpha.beta', '1.0.0-beta',
      '1.0.0-beta.2', '1.0.0-beta.11', '1.0.0-rc.1', '1.0.0', '1.0.1', '1.2.0', '1.10.0', '2.0.0',
      '10.0.0', '99999999999999999999.0.0', '100000000000000000000.0.0'];
    for (let i = 0; i < ladder.length; i++) {
      for (let j = 0; j < ladder.length; j++) {
        assert.equal(compareSemver(ladder[i], ladder[j]), Math.sign(i - j), `${ladder[i]} vs ${ladder[j]}`);
      }
    }
    assert.equal(compareSemver('1.0.0+a', '1.0.0+b'), 0);
    assert.equal(compareSemver('1.0.0-rc.1+a', '1.0.0-rc.1'), 0);
    assert.equal(compareSemver('1.0.0-A', '1.0.0-a'), -1);
    assert.throws(() => compareSemver('1.0', '1.0.0'));
  });
});

describe('release answer', () => {
  const good = { channel: 'production', version: '1.2.3' };
  test('accepted', () => {
    assert.deepEqual(acceptRelease(good), good);
    assert.deepEqual(acceptRelease({ version: '1.2.3-rc.1+b5', channel: 'staging' }),
      { channel: 'staging', version: '1.2.3-rc.1+b5' });
    assert.deepEqual(acceptRelease({ channel: 'staging', version: `1.2.3-${'a'.repeat(122)}` })?.channel, 'staging');
  });

  test('refused', () => {
    const cases = [
      null, undefined, 'text', 1, [], [good],
      { ...good, notes: 'x' },
      { channel: 'production' },
      { channel: 'beta', version: '1.2.3' },
      { channel: 'Production', version: '1.2.3' },
      { channel: 'production', version: 'v1.2.3' },
      { channel: 'production', version: '1.2' },
      { channel: 'production', version: 123 },
      { channel: 'production', version: `1.2.3-${'a'.repeat(123)}` },
    ];
    for (const answer of cases) assert.equal(acceptRelease(answer), null, JSON.stringify(answer));
  });
});

test('status against the installed version', () => {
  const release = (version) => ({ channel: 'production', version });
  const cases = [
    ['0.1.0', release('0.1.0-rc.1'), 'newer'],
    ['1.0.0-alpha', release('1.0.0-alpha.1'), 'update-available'],
    ['1.0.0-2', release('1.0.0-alpha'), 'update-available'],
    ['0.1.0', release('0.1.0+build.7'), 'up-to-date'],
    ['0.1.0', release('0.2.0'), 'update-available'],
    ['0.1', release('0.2.0'), 'unavailable'],
    [undefined, release('0.2.0'), 'unavailable'],
    ['0.1.0', { ...release('0.2.0'), extra: 1 }, 'unavailable'],
    ['0.1.0', undefined, 'unavailable'],
  ];
  for (const [installed, answer, kind] of cases) {
    const status = releaseStatus(installed, answer);
    assert.equal(status.kind, kind, `${installed} against ${JSON.stringify(answer)}`);
    if (kind !== 'unavailable') {
      assert.deepEqual(status, { kind, installed, latest: answer.version, channel: 'production' });
    }
  }
});

test('a check is due 360 minutes after the last one started', () => {
  const last = 1_000_000;
  assert.equal(releaseCheckDue(null, 0), true);
  assert.equal(releaseCheckDue(last, last + 21_599_999), false);
  assert.equal(releaseCheckDue(last, last + 21_600_000), true);
});
