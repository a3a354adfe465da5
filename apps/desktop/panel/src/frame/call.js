// The command-call helper: every native command of the panel goes through
// here, to the shell's bridge.
export function call(name, args = {}) {
  return window.virelant.invoke(name, args);
}

// A call's outcome as {ok} or {err}; a helper for code that must not throw.
export async function settle(promise) {
  try {
    return { ok: await promise };
  } catch (err) {
    return { err };
  }
}
