'use strict';
// A minimal Viewer for the browser tests: pairs when the agent asks for a
// code, opens /ws, draws and acknowledges image updates, takes control,
// forwards the canvas's pointer and key events, shows the Target clipboard
// and, once in control, follows the caret of the Target's focused field.
// The tests read `window.viewerState` and listen for the canvas's
// "viewer-draw" events.
(() => {
  const HEADER_BYTES = 88;
  const DISPLAY_SCALE = 0.5;
  const BUTTONS = ['left', 'middle', 'right'];

  const $ = (id) => document.getElementById(id);
  const canvas = $('screen');
  const ctx = canvas.getContext('2d', { willReadFrequently: true });

  const state = {
    phase: 'starting', // starting, pairing, connecting, open, closed, failed
    sessionId: null,
    controllerSessionId: null,
    generation: 0,
    fullUpdates: 0,
    patchUpdates: 0,
    resets: 0,
    sourceWidth: 0,
    sourceHeight: 0,
    outputWidth: 0,
    outputHeight: 0,
    clipboardText: null,
    clipboardRevision: 0,
    clipboardError: null,
    caret: null, // the latest caret_update
    caretUpdates: 0,
    closeCode: null,
    problems: [],
  };
  window.viewerState = state;

  let ws = null;
  let token = null;
  let controlRequested = false;
  let caretWatched = false;
  // Updates are decoded one after the other so that patches land in order.
  let drawing = Promise.resolve();

  function setPhase(phase, detail) {
    state.phase = phase;
    $('status').textContent = detail ? `${phase}: ${detail}` : phase;
  }

  function send(message) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
  }

  async function start() {
    let status;
    try {
      const answer = await fetch('/api/status');
      status = await answer.json();
    } catch (e) {
      setPhase('failed', `status: ${e}`);
      return;
    }
    if (status.auth_required) {
      askForCode();
    } else {
      connect();
    }
  }

  function askForCode() {
    setPhase('pairing');
    const form = $('pair');
    form.hidden = false;
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      $('pair-error').textContent = '';
      try {
        const answer = await fetch('/api/pair', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ code: $('code').value }),
        });
        const body = await answer.json();
        if (!answer.ok) {
          $('pair-error').textContent = body.error || `HTTP ${answer.status}`;
          return;
        }
        token = body.session_token;
        form.hidden = true;
        connect();
      } catch (e) {
        $('pair-error').textContent = String(e);
      }
    });
  }

  function connect() {
    setPhase('connecting');
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    ws = new WebSocket(`${scheme}://${location.host}/ws`);
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => {
      // Without a token the agent admits the socket unprompted.
      if (token) ws.send(JSON.stringify({ type: 'session_auth', token, screenConnection: { kind: 'fresh' } }));
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') {
        onText(ev.data);
      } else {
        onImage(ev.data);
      }
    };
    ws.onclose = (ev) => {
      state.closeCode = ev.code;
      setPhase('closed', `${ev.code} ${ev.reason}`);
    };
  }

  function onText(text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    switch (m.type) {
      case 'session_auth_ok':
        setPhase('open');
        break;
      case 'presence_update':
        onPresence(m);
        break;
      case 'clipboard_update':
        state.clipboardText = m.text;
        state.clipboardRevision = m.revision;
        $('clipboard').textContent = m.text;
        break;
      case 'clipboard_error':
        state.clipboardError = m.code;
        break;
      case 'caret_update':
        state.caret = m;
        state.caretUpdates += 1;
        $('caret').textContent = m.source === 'caret'
          ? `${m.x},${m.y} ${m.width}x${m.height}${m.multiline ? ' multiline' : ''}`
          : `${m.source}${m.reason ? ` (${m.reason})` : ''}`;
        break;
      case 'capture_status':
        setPhase('open', `capture ${m.state}`);
        break;
      default:
        break;
    }
  }

  function onPresence(m) {
    const me = (m.sessions || []).find((s) => s.isCurrent);
    if (me) state.sessionId = me.id;
    state.controllerSessionId = m.controllerSessionId ?? null;
    // Asked at first, and again whenever control is vacant: a request made
    // while another page still held control stays pending after it leaves.
    const vacant = state.controllerSessionId === null;
    if (state.sessionId && (!controlRequested || vacant)) {
      controlRequested = true;
      send({ type: 'request_control' });
    }
    // Only the Controller may watch the caret.
    if (!caretWatched && state.sessionId && state.controllerSessionId === state.sessionId) {
      caretWatched = true;
      send({ type: 'caret_watch_start', watchToken: 'test-viewer' });
    }
  }

  function parseUpdate(buffer) {
    if (buffer.byteLength < HEADER_BYTES) return null;
    const v = new DataView(buffer);
    const magic = String.fromCharCode(v.getUint8(0), v.getUint8(1), v.getUint8(2), v.getUint8(3));
    if (magic !== 'VLIP') return null;
    const u = {
      patch: v.getUint8(5) === 1,
      generation: Number(v.getBigUint64(32)),
      baseGeneration: Number(v.getBigUint64(40)),
      outputWidth: v.getUint32(48),
      outputHeight: v.getUint32(52),
      sourceWidth: v.getUint32(56),
      sourceHeight: v.getUint32(60),
      parts: v.getUint16(64),
      x: v.getUint32(68),
      y: v.getUint32(72),
      width: v.getUint32(76),
      height: v.getUint32(80),
      length: v.getUint32(84),
    };
    if (u.parts !== 1 || HEADER_BYTES + u.length !== buffer.byteLength) return null;
    u.jpeg = new Blob([new Uint8Array(buffer, HEADER_BYTES, u.length)], { type: 'image/jpeg' });
    return u;
  }

  function onImage(buffer) {
    const u = parseUpdate(buffer);
    if (!u) {
      resetStream('unreadable image update');
      return;
    }
    drawing = drawing.then(() => draw(u));
  }

  async function draw(u) {
    if (u.patch && u.baseGeneration !== state.generation) {
      resetStream(`patch on generation ${u.baseGeneration}, have ${state.generation}`);
      return;
    }
    let bitmap;
    try {
      bitmap = await createImageBitmap(u.jpeg);
    } catch (e) {
      resetStream(`decode failed: ${e}`);
      return;
    }
    if (bitmap.width !== u.width || bitmap.height !== u.height) {
      bitmap.close();
      resetStream('JPEG size differs from its part');
      return;
    }
    if (!u.patch && (canvas.width !== u.outputWidth || canvas.height !== u.outputHeight)) {
      canvas.width = u.outputWidth;
      canvas.height = u.outputHeight;
      canvas.style.width = `${u.outputWidth * DISPLAY_SCALE}px`;
      canvas.style.height = `${u.outputHeight * DISPLAY_SCALE}px`;
    }
    ctx.drawImage(bitmap, u.x, u.y);
    bitmap.close();
    state.generation = u.generation;
    state.sourceWidth = u.sourceWidth;
    state.sourceHeight = u.sourceHeight;
    state.outputWidth = u.outputWidth;
    state.outputHeight = u.outputHeight;
    if (u.patch) {
      state.patchUpdates += 1;
    } else {
      state.fullUpdates += 1;
    }
    send({ type: 'image_update_displayed', generation: u.generation });
    canvas.dispatchEvent(
      new CustomEvent('viewer-draw', { detail: { generation: u.generation, patch: u.patch, at: Date.now() } }));
  }

  function resetStream(why) {
    state.resets += 1;
    state.problems.push(why);
    send({ type: 'image_update_reset' });
  }

  // Canvas position to Target pixels: the canvas shows the output image
  // scaled, and the output image is the source scaled.
  function targetPoint(ev) {
    const box = canvas.getBoundingClientRect();
    const clamp = (v, max) => Math.min(Math.max(Math.floor(v), 0), Math.max(max - 1, 0));
    return {
      x: clamp(((ev.clientX - box.left) * state.sourceWidth) / box.width, state.sourceWidth),
      y: clamp(((ev.clientY - box.top) * state.sourceHeight) / box.height, state.sourceHeight),
    };
  }

  canvas.addEventListener('mousemove', (ev) => {
    if (state.sourceWidth) send({ type: 'mousemove', ...targetPoint(ev) });
  });
  canvas.addEventListener('mousedown', (ev) => {
    ev.preventDefault();
    canvas.focus();
    if (!state.sourceWidth) return;
    send({ type: 'mousemove', ...targetPoint(ev) });
    send({ type: 'mouseDown', button: BUTTONS[ev.button] || 'left' });
  });
  canvas.addEventListener('mouseup', (ev) => {
    if (state.sourceWidth) send({ type: 'mouseUp', button: BUTTONS[ev.button] || 'left' });
  });
  canvas.addEventListener('contextmenu', (ev) => ev.preventDefault());
  canvas.addEventListener(
    'wheel',
    (ev) => {
      ev.preventDefault();
      send({ type: 'scroll', dx: ev.deltaX, dy: ev.deltaY });
    },
    { passive: false });
  canvas.addEventListener('keydown', (ev) => {
    ev.preventDefault();
    send({ type: 'keydown', key: ev.key });
  });
  canvas.addEventListener('keyup', (ev) => {
    ev.preventDefault();
    send({ type: 'keyup', key: ev.key });
  });

  $('clipboard-send').addEventListener('click', () => {
    send({ type: 'clipboard_set', text: $('clipboard-input').value });
  });

  start();
})();
