// The desktop page: the graphical desktop of the container named in ?name=,
// drawn by noVNC (served from the app's own folder) over a WebSocket to the
// console service, which relays it to the container's VNC server once the
// page has shown its anti-forgery token. The VNC server keeps its X session
// whatever the viewers do: a reload, or a new connection after a drop, finds
// the same desktop again.
import RFB from './vendor/novnc/core/rfb.js';
import KeyTable from './vendor/novnc/core/input/keysym.js';
import { APP_CGI, LOGIN_CGI, csrfToken, postForm } from './nas.js';
import { tabId } from './tab-id.js';

// The web server drops a connection that stays silent for seconds; a still
// desktop sends nothing, so the page speaks now and then (the service
// ignores text after the greeting).
const KEEPALIVE_MS = 4000;
// Waits between tries after a drop, in seconds; the last one repeats.
const BACKOFF_S = [1, 2, 4, 8, 15];
// Tries for a VNC server that is not listening yet (about 45 s in all).
const SERVER_TRIES = 6;

// What the key menu sends: modifiers held, then the key pressed and let go.
const KEYS = {
  'ctrl+w': [[KeyTable.XK_Control_L, 'ControlLeft'], [KeyTable.XK_w, 'KeyW']],
  'ctrl+t': [[KeyTable.XK_Control_L, 'ControlLeft'], [KeyTable.XK_t, 'KeyT']],
  'ctrl+n': [[KeyTable.XK_Control_L, 'ControlLeft'], [KeyTable.XK_n, 'KeyN']],
  'alt+tab': [[KeyTable.XK_Alt_L, 'AltLeft'], [KeyTable.XK_Tab, 'Tab']],
  'alt+f4': [[KeyTable.XK_Alt_L, 'AltLeft'], [KeyTable.XK_F4, 'F4']],
  super: [[KeyTable.XK_Super_L, 'MetaLeft']],
  esc: [[KeyTable.XK_Escape, 'Escape']],
  f11: [[KeyTable.XK_F11, 'F11']],
};

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const name = params.get('name') || '';

let rfb = null;
// The connection under way; a close of an older one changes nothing.
let current = null;
let retryTimer = null;
let tries = 0;

// state: connecting, connected, waiting (a new try is due), ended.
function setState(state, text) {
  document.body.dataset.state = state;
  const status = $('status');
  status.textContent = text;
  status.classList.toggle('bad', state === 'ended' || state === 'waiting');
  const live = state === 'connected';
  for (const id of ['cad', 'keys-toggle', 'clipboard-send']) $(id).disabled = !live;
  $('clipboard-paste').disabled = !live || !navigator.clipboard?.readText;
  if (!live) showKeys(false);
}

// The viewer of a connection this page ends itself.
function dropViewer() {
  if (!rfb) return;
  const old = rfb;
  rfb = null;
  old.disconnect();
}

function scheduleRetry(why) {
  clearTimeout(retryTimer);
  const wait = BACKOFF_S[Math.min(tries, BACKOFF_S.length - 1)];
  tries += 1;
  setState('waiting', `${why} Connecting again in ${wait} s…`);
  retryTimer = setTimeout(connect, wait * 1000);
}

// Whether the login session is known to have ended; a web server that can't
// be reached says nothing of it.
async function loginEnded() {
  try {
    const { data } = await postForm(LOGIN_CGI, { act: 'status', app: 'pellucor' });
    return data.success === true && data.session === false;
  } catch {
    return false;
  }
}

// The end of a connection: the service's words (an error answer, or the
// reason of its close) end it for good; a drop without them is tried again.
async function ended(attempt, event) {
  if (attempt !== current) return;
  current = null;
  clearInterval(attempt.keepalive);
  // noVNC sees the same close and takes its canvas away itself.
  rfb = null;
  if (attempt.error) {
    // No server yet in a desktop folder that is there: one that is still
    // starting comes up within these tries.
    if (attempt.again && tries < SERVER_TRIES) scheduleRetry(attempt.error);
    else setState('ended', attempt.error);
    return;
  }
  // 1013: the VNC server let this viewer go while its container runs (it
  // restarted, or another viewer resized the desktop mid-handshake).
  if (event.code === 1013 && tries < SERVER_TRIES) {
    scheduleRetry(event.reason || 'The desktop closed the connection.');
    return;
  }
  if (event.code === 1000 || event.code === 1013) {
    setState('ended', event.reason || 'The desktop closed the connection.');
    return;
  }
  // A refused handshake looks like any drop: a login that has ended is
  // said, not tried again and again.
  const loggedOut = !attempt.opened && (await loginEnded());
  // Meanwhile the owner may have pressed Reconnect.
  if (current || retryTimer) return;
  if (loggedOut) {
    setState('ended', 'Your login session has ended: log in again.');
    return;
  }
  scheduleRetry('The connection to the desktop dropped.');
}

// noVNC asks the server for one size at a time and lets a change of the
// window that comes meanwhile go: asked again, a few times, until the
// desktop has the size of the page's screen area.
let settleTimer = null;
function settleSize(tries = 8) {
  clearTimeout(settleTimer);
  settleTimer = setTimeout(() => {
    const canvas = $('screen').querySelector('canvas');
    if (!rfb || !canvas || document.body.dataset.state !== 'connected') return;
    const area = $('screen').getBoundingClientRect();
    if (canvas.width === Math.floor(area.width) && canvas.height === Math.floor(area.height)) return;
    rfb.resizeSession = true;
    if (tries > 1) settleSize(tries - 1);
  }, 500);
}

function startViewer(attempt) {
  const viewer = new RFB($('screen'), attempt.ws, { shared: true });
  viewer.scaleViewport = true;
  viewer.resizeSession = true;
  viewer.clipViewport = false;
  viewer.focusOnClick = true;
  viewer.addEventListener('connect', () => {
    if (attempt !== current) return;
    tries = 0;
    setState('connected', `Connected to ${attempt.label}`);
    viewer.focus();
    settleSize();
  });
  viewer.addEventListener('clipboard', (e) => {
    const text = e.detail?.text ?? '';
    $('clipboard-text').value = text;
    // Allowed only in a secure page that has the focus; the panel has it anyway.
    navigator.clipboard?.writeText?.(text).catch(() => {});
  });
  viewer.addEventListener('securityfailure', (e) => {
    attempt.error = e.detail?.reason || 'The desktop refused the connection.';
  });
  viewer.addEventListener('credentialsrequired', () => {
    attempt.error = 'The desktop asks for a password, which this page does not give.';
    viewer.disconnect();
  });
  rfb = viewer;
}

function connect() {
  clearTimeout(retryTimer);
  retryTimer = null;
  const old = current;
  current = null;
  dropViewer();
  if (old) {
    clearInterval(old.keepalive);
    old.ws.close();
  }
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const url = `${scheme}://${location.host}/desktop/ws?name=${encodeURIComponent(name)}&id=${tabId('desktop', name)}`;
  setState('connecting', tries ? 'Connecting again…' : 'Connecting…');
  const attempt = {
    ws: new WebSocket(url), opened: false, attached: false, error: '', again: false, keepalive: null, label: displayName,
  };
  current = attempt;
  const { ws } = attempt;
  ws.binaryType = 'arraybuffer';
  ws.addEventListener('open', () => {
    attempt.opened = true;
    ws.send(JSON.stringify({ csrf: csrfToken() || '' }));
    attempt.keepalive = setInterval(() => ws.readyState === WebSocket.OPEN && ws.send('{}'), KEEPALIVE_MS);
  });
  // Only the greeting's answer is read here; after "attached" the bytes are
  // the VNC server's, and noVNC reads them.
  const greeting = (e) => {
    if (typeof e.data !== 'string') return;
    let msg;
    try {
      msg = JSON.parse(e.data);
    } catch {
      return;
    }
    if (msg.attached) {
      ws.removeEventListener('message', greeting);
      attempt.attached = true;
      if (attempt === current) startViewer(attempt);
    } else if (typeof msg.error === 'string') {
      attempt.error = msg.error;
      attempt.again = msg.again === true;
    }
  };
  ws.addEventListener('message', greeting);
  ws.addEventListener('close', (e) => ended(attempt, e));
}

function reconnectNow() {
  tries = 0;
  connect();
}

// Fullscreen of the whole page: the bar stays, the desktop takes the rest.
function toggleFullscreen() {
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  else document.documentElement.requestFullscreen().catch(() => {});
}

function showKeys(open) {
  $('keys').hidden = !open;
  $('keys-toggle').setAttribute('aria-expanded', String(open));
}

function showClipboard(open) {
  $('clipboard').hidden = !open;
  $('clipboard-toggle').setAttribute('aria-expanded', String(open));
}

function showTools(open) {
  document.body.classList.toggle('tools-open', open);
  $('tools-toggle').setAttribute('aria-expanded', String(open));
}

function sendKeys(which) {
  const keys = KEYS[which];
  if (!rfb || !keys) return;
  for (const [keysym, code] of keys) rfb.sendKey(keysym, code, true);
  for (const [keysym, code] of [...keys].reverse()) rfb.sendKey(keysym, code, false);
}

function wireTools() {
  $('cad').addEventListener('click', () => {
    rfb?.sendCtrlAltDel();
    rfb?.focus();
  });
  $('keys-toggle').addEventListener('click', () => showKeys($('keys').hidden));
  $('keys').addEventListener('click', (e) => {
    const button = e.target.closest('button[data-keys]');
    if (!button) return;
    sendKeys(button.dataset.keys);
    showKeys(false);
    showTools(false);
    rfb?.focus();
  });
  $('clipboard-toggle').addEventListener('click', () => showClipboard($('clipboard').hidden));
  $('clipboard-send').addEventListener('click', () => {
    rfb?.clipboardPasteFrom($('clipboard-text').value);
    rfb?.focus();
  });
  $('clipboard-paste').addEventListener('click', async () => {
    try {
      const text = await navigator.clipboard.readText();
      $('clipboard-text').value = text;
      rfb?.clipboardPasteFrom(text);
    } catch {
      $('clipboard-text').focus();
    }
  });
  if (!document.fullscreenEnabled) $('fullscreen').hidden = true;
  $('fullscreen').addEventListener('click', toggleFullscreen);
  $('reconnect').addEventListener('click', () => {
    showTools(false);
    reconnectNow();
  });
  $('tools-toggle').addEventListener('click', () => showTools(!document.body.classList.contains('tools-open')));
  // A menu left open closes with Escape or a click on the desktop.
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && (!$('keys').hidden || document.body.classList.contains('tools-open'))) {
      showKeys(false);
      showTools(false);
    }
  });
  $('screen').addEventListener('pointerdown', () => {
    showKeys(false);
    showTools(false);
  });
}

// The network went and came back: a connection that did not survive is
// made again at once, without waiting out the backoff.
window.addEventListener('online', () => {
  if (document.body.dataset.state === 'ended' || document.body.dataset.state === 'connected') return;
  reconnectNow();
});
window.addEventListener('offline', () => {
  if (document.body.dataset.state !== 'connected') {
    clearTimeout(retryTimer);
    retryTimer = null;
    setState('waiting', 'The network is gone: connecting again once it is back.');
  }
});

// The name the owner knows the container by, for the tab's title.
let displayName = name;
async function readDisplayName() {
  try {
    const { data } = await postForm(APP_CGI, { act: 'list-containers' });
    const entry = (Array.isArray(data.containers) ? data.containers : []).find((e) => e?.name === name);
    if (entry && typeof entry.display_name === 'string' && entry.display_name) displayName = entry.display_name;
  } catch {
    // The container's own name stands.
  }
  document.title = `Desktop — ${displayName}`;
  $('title').textContent = `Desktop — ${displayName}`;
  if (current) current.label = displayName;
  if (document.body.dataset.state === 'connected') $('status').textContent = `Connected to ${displayName}`;
}

wireTools();
new ResizeObserver(() => settleSize()).observe($('screen'));
if (!/^[A-Za-z0-9._-]{1,63}$/.test(name)) {
  setState('ended', 'No container named: open the desktop from the containers page.');
} else {
  document.title = `Desktop — ${name}`;
  $('title').textContent = `Desktop — ${name}`;
  connect();
  readDisplayName();
}
