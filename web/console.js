// The console page: a terminal (xterm.js, served from the app's own folder)
// on a WebSocket to the console service, which attaches a root shell in the
// container named in ?name=. The page's console id lives in the tab's
// session storage: a reload within a minute finds the same shell again,
// another tab opens a shell of its own.
import { csrfToken } from './nas.js';
import { tabId } from './tab-id.js';
import { mirrorStyles } from './console-styles.js';

const KEEPALIVE_MS = 4000;
const SEQUENCES = {
  esc: '\x1b', tab: '\t', up: '\x1b[A', down: '\x1b[B', right: '\x1b[C', left: '\x1b[D',
};

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const name = params.get('name') || '';

function setStatus(text, bad = false) {
  const status = $('status');
  status.textContent = text;
  status.classList.toggle('bad', bad);
}

const term = new Terminal({
  cursorBlink: true,
  scrollback: 5000,
  fontFamily: '"DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, monospace',
  fontSize: 14,
});
const fit = new FitAddon.FitAddon();
term.loadAddon(fit);
mirrorStyles();
term.open($('terminal'));

let ws = null;
// The token goes first: a size sent before it would be read as the token.
let greeted = false;
let ended = false;
let ctrlArmed = false;
const encoder = new TextEncoder();

// A clear line of its own in the terminal, in bold.
function say(text) {
  term.write(`\r\n\x1b[1;33m[${text}]\x1b[0m\r\n`);
}

// The service takes messages of up to 64 KiB: a long paste goes in pieces,
// in order, and arrives whole.
const MESSAGE_BYTES = 16 * 1024;

function send(data) {
  if (!ws || ws.readyState !== WebSocket.OPEN) return;
  const bytes = typeof data === 'string' ? encoder.encode(data) : data;
  for (let off = 0; off < bytes.length; off += MESSAGE_BYTES) ws.send(bytes.subarray(off, off + MESSAGE_BYTES));
}

function sendSize() {
  // The size on the page too, for whoever checks it against the shell's.
  $('terminal').dataset.size = `${term.rows} ${term.cols}`;
  if (ws && greeted) ws.send(JSON.stringify({ cols: term.cols, rows: term.rows }));
}

function disarmCtrl() {
  ctrlArmed = false;
  document.querySelector('[data-key="ctrl"]').setAttribute('aria-pressed', 'false');
}

// Typed keys; after the key bar's Ctrl, a letter becomes its control key.
term.onData((data) => {
  if (ctrlArmed && data.length === 1) {
    const code = data.toUpperCase().charCodeAt(0);
    disarmCtrl();
    if (code >= 0x40 && code <= 0x5f) {
      send(String.fromCharCode(code & 0x1f));
      return;
    }
  }
  send(data);
});
term.onBinary((data) => send(Uint8Array.from(data, (c) => c.charCodeAt(0))));
term.onResize(sendSize);

// Copy and paste: Ctrl+C copies while text is selected (else it is the
// interrupt), Ctrl+Shift+C always copies; Ctrl+V and Ctrl+Shift+V paste
// through the browser's own paste.
term.attachCustomKeyEventHandler((e) => {
  if (e.type !== 'keydown' || !e.ctrlKey || e.altKey || e.metaKey) return true;
  const key = e.key.toLowerCase();
  if (key === 'c' && (e.shiftKey || term.hasSelection())) {
    const text = term.getSelection();
    if (text && navigator.clipboard) navigator.clipboard.writeText(text).catch(() => {});
    e.preventDefault();
    return false;
  }
  if (key === 'v') return false;  // the browser's paste event reaches the terminal
  return true;
});

function connect() {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const url = `${scheme}://${location.host}/console/ws?name=${encodeURIComponent(name)}&id=${tabId('console', name)}`;
  // Fitted before the socket opens: the token goes first, always (the
  // service takes nothing else before it), and carries the size.
  fit.fit();
  ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  let keepalive = null;
  ws.addEventListener('open', () => {
    ws.send(JSON.stringify({ csrf: csrfToken() || '', cols: term.cols, rows: term.rows }));
    greeted = true;
    keepalive = setInterval(() => ws.readyState === WebSocket.OPEN && ws.send('{}'), KEEPALIVE_MS);
  });
  ws.addEventListener('message', (e) => {
    if (typeof e.data !== 'string') {
      term.write(new Uint8Array(e.data));
      return;
    }
    let msg;
    try {
      msg = JSON.parse(e.data);
    } catch {
      return;
    }
    if (msg.attached) {
      // Reattached: the scrollback that follows redraws the screen.
      if (msg.attached === 'again') term.reset();
      setStatus(msg.attached === 'again' ? `Reattached to ${name}` : `Root shell in ${name}`);
      $('end').disabled = false;
      term.focus();
    } else if (msg.error) {
      ended = true;
      setStatus(msg.error, true);
      say(msg.error);
    } else if (msg.ended) {
      ended = true;
      setStatus(msg.ended, true);
      say(msg.ended);
    }
  });
  ws.addEventListener('close', () => {
    greeted = false;
    clearInterval(keepalive);
    $('end').disabled = true;
    if (!ended) {
      ended = true;
      const text = 'The connection ended: reload the page to reattach within a minute.';
      setStatus(text, true);
      say(text);
    }
  });
}

// The key bar (phone-sized screens): keys a touch keyboard lacks. Taps keep
// the focus, and the touch keyboard, on the terminal.
$('keys').addEventListener('pointerdown', (e) => e.preventDefault());
$('keys').addEventListener('click', (e) => {
  const button = e.target.closest('button[data-key]');
  if (!button) return;
  const key = button.dataset.key;
  if (key === 'ctrl') {
    ctrlArmed = !ctrlArmed;
    button.setAttribute('aria-pressed', String(ctrlArmed));
  } else {
    disarmCtrl();
    send(SEQUENCES[key]);
  }
  term.focus();
});

$('end').addEventListener('click', () => {
  // 1000: the service ends the shell at once instead of keeping it.
  if (ws) ws.close(1000);
  ended = true;
  setStatus('Console closed.', true);
  say('Console closed.');
});

new ResizeObserver(() => fit.fit()).observe($('terminal'));

if (!/^[A-Za-z0-9._-]{1,63}$/.test(name)) {
  ended = true;
  setStatus('No container named: open the console from the containers page.', true);
} else {
  document.title = `${name} · Console · Pellucor`;
  $('title').textContent = `Console · ${name}`;
  connect();
}
