// The sidebar's release indicator, shown when the release check found an
// update.
export function renderReleaseIndicator() {
  return null;
}
