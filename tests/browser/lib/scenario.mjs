// What every scenario needs before it can run here.
import { serverBinary } from './agent.mjs';
import { failWithoutDriver, whyNoBrowser } from './browser.mjs';
import { missingPrograms } from './process.mjs';

// Why the scenario cannot run here, or null. Printed as "browser test
// skipped: ..." so that ctest reports a skip. A driver that cannot be loaded
// fails the test instead, whatever else is missing.
export async function whyNotHere({ netns = false } = {}) {
  await failWithoutDriver();
  if (!serverBinary()) return 'VIRELANT_SERVER_BIN is not set';
  const programs = ['Xvfb', 'xdotool', 'xmessage', 'xev', 'xclip'];
  if (netns) programs.push('ip');
  const missing = missingPrograms(programs);
  if (missing.length) return `missing programs: ${missing.join(', ')}`;
  if (netns && process.getuid && process.getuid() !== 0) return 'network namespaces need root';
  return whyNoBrowser();
}

export function reportSkip(why) {
  if (why) console.log(`browser test skipped: ${why}`);
  return why ?? false;
}
