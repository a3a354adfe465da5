// The Direct Access controller (stand-in until the Direct Access screens
// land): its state lives under the store key `directAccess`.
export function createDirectAccess(_panel) {
  return {
    start() {},
    stop() {},
    // Stop Server resets the activation progress.
    resetProgress() {},
    // Choosing Tailscale or Same Network leaves Direct Access.
    deselect() {},
    // Each new agent status record.
    onStatus(_record) {},
  };
}
