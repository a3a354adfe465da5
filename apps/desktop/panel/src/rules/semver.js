// Semantic Versioning 2.0.0: strict parsing and precedence.

const NUMBER = '0|[1-9]\\d*';
const PRE_ID = `(?:${NUMBER}|\\d*[a-zA-Z-][0-9a-zA-Z-]*)`;
const BUILD_ID = '[0-9a-zA-Z-]+';
const SEMVER = new RegExp(
  `^(${NUMBER})\\.(${NUMBER})\\.(${NUMBER})` +
    `(?:-(${PRE_ID}(?:\\.${PRE_ID})*))?(?:\\+(${BUILD_ID}(?:\\.${BUILD_ID})*))?$`,
);

export const isSemver = (text) => typeof text === 'string' && SEMVER.test(text);

// {core: [major, minor, patch], pre: [identifiers]} as strings, or null.
export function parseSemver(text) {
  const match = typeof text === 'string' ? SEMVER.exec(text) : null;
  if (!match) return null;
  return { core: match.slice(1, 4), pre: match[4] === undefined ? [] : match[4].split('.') };
}

const isNumeric = (id) => /^\d+$/.test(id);

// Digit strings without leading zeros, of any length.
const compareNumbers = (a, b) => Math.sign(a.length - b.length) || (a < b ? -1 : a > b ? 1 : 0);

function compareIdentifiers(a, b) {
  const numeric = [isNumeric(a), isNumeric(b)];
  if (numeric[0] && numeric[1]) return compareNumbers(a, b);
  if (numeric[0] !== numeric[1]) return numeric[0] ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

// -1, 0 or 1 by precedence; build metadata is ignored. Both must parse.
export function compareSemver(left, right) {
  const a = parseSemver(left);
  const b = parseSemver(right);
  if (!a || !b) throw new Error('not a semantic version');
  for (let i = 0; i < 3; i++) {
    const order = compareNumbers(a.core[i], b.core[i]);
    if (order) return order;
  }
  if (!a.pre.length || !b.pre.length) return Math.sign(b.pre.length - a.pre.length);
  for (let i = 0; i < Math.min(a.pre.length, b.pre.length); i++) {
    const order = compareIdentifiers(a.pre[i], b.pre[i]);
    if (order) return order;
  }
  return Math.sign(a.pre.length - b.pre.length);
}
