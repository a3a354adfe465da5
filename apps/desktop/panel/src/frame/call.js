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

// A command's error as text for the page: a sentence, a reason code or an
// object's `message`.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (typeof err?.message === 'string') return err.message;
  return String(err);
}

// Puts text on the clipboard; rejects when the page may not.
export function copyText(text) {
  const clipboard = globalThis.navigator?.clipboard;
  if (!clipboard) return Promise.reject(new Error('no clipboard'));
  return clipboard.writeText(text);
}

// The shell's own query of the installed application version.
export const APP_VERSION_COMMAND = 'plugin:app|version';
