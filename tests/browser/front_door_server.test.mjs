// The web server's front door, with plain sockets against the server that
// tools/demo set up in the sandbox:
//  - DNS rebinding: only the names the NAS is known by get the page, the
//    login or the app's CGI; any other Host is refused by the web server
//    itself, so no CGI program runs (a request that would change something
//    changes nothing).
//  - Slow clients: one client holding thousands of connections that send
//    their request headers a line at a time leaves the page answering.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';

const PORT = 8080;
const USER = process.env.PELLUCOR_USER;
const PASSWORD = process.env.PELLUCOR_PASSWORD;
const NAS_CONF = '/etc/nas.conf';
const WEB_PID = '/run/pellucor-lighttpd.pid';
// An address of the NAS's own, put on lo for this file.
const NAS_ADDRESS = '198.51.100.7';
// Extra names in the setting, beside entries that are no names and a comment.
const SETTING = '[Web]\nHost_Names = nas.example.lan, Other.Example.LAN.  [2001:db8::7],*.example,evil.example/x, '
  + 'a|.*, x"y, [nas.example.lan], 10.0.0.256 ; evil.example\n';

// One request on a connection of its own (HTTP/1.1 unless asked, closed
// after the answer). host null: no Host header. Resolves to
// { status, headers (lower-case names, arrays), body } or to null when
// nothing came back.
function request({ method = 'GET', path = '/', host = `localhost:${PORT}`, headers = {}, body = '',
  from = '127.0.0.1', version = '1.1', timeout = 20_000 }) {
  return new Promise((resolve, reject) => {
    const lines = [`${method} ${path} HTTP/${version}`];
    if (host !== null) lines.push(`Host: ${host}`);
    lines.push('Connection: close');
    for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
    if (method === 'POST') {
      lines.push('Content-Type: application/x-www-form-urlencoded', `Content-Length: ${Buffer.byteLength(body)}`);
    }
    const socket = net.connect({ host: '127.0.0.1', port: PORT, localAddress: from });
    const chunks = [];
    socket.setTimeout(timeout, () => socket.destroy(new Error(`no answer within ${timeout} ms`)));
    socket.on('connect', () => socket.write(`${lines.join('\r\n')}\r\n\r\n${body}`));
    socket.on('data', (d) => chunks.push(d));
    socket.on('error', reject);
    socket.on('close', () => resolve(parse(Buffer.concat(chunks))));
  });
}

function parse(raw) {
  const end = raw.indexOf('\r\n\r\n');
  if (end < 0) return null;
  const [statusLine, ...lines] = raw.subarray(0, end).toString('latin1').split('\r\n');
  const headers = {};
  for (const line of lines) {
    const i = line.indexOf(':');
    const key = line.slice(0, i).trim().toLowerCase();
    (headers[key] ??= []).push(line.slice(i + 1).trim());
  }
  let body = raw.subarray(end + 4);
  if ((headers['transfer-encoding'] ?? []).includes('chunked')) body = unchunk(body);
  return { status: Number(statusLine.split(' ')[1]), headers, body: body.toString('utf8') };
}

function unchunk(data) {
  const parts = [];
  let at = 0;
  for (;;) {
    const eol = data.indexOf('\r\n', at);
    const size = parseInt(data.subarray(at, eol).toString('latin1'), 16);
    if (!(size > 0)) break;
    parts.push(data.subarray(eol + 2, eol + 2 + size));
    at = eol + 2 + size + 2;
  }
  return Buffer.concat(parts);
}

function json(answer) {
  try {
    const value = JSON.parse(answer.body);
    return value !== null && typeof value === 'object' ? value : null;
  } catch (e) {
    return null;
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Reloads the web server's configuration (SIGUSR1: lighttpd restarts
// gracefully and reads its host names afresh), then waits until it answers
// as asked.
async function reloadWebServer(ready) {
  const pid = Number(fs.readFileSync(WEB_PID, 'utf8'));
  process.kill(pid, 'SIGUSR1');
  for (let i = 0; i < 100; i++) {
    await sleep(100);
    try {
      if (await ready()) return;
    } catch (e) {
      // not listening again yet
    }
  }
  assert.fail('the web server did not come back after SIGUSR1');
}

const hostAnswers = async (host) => (await request({ host, timeout: 2000 }))?.status === 200;

let savedConf = null;
let session = null;

before(async () => {
  assert.ok(USER && PASSWORD, 'PELLUCOR_USER and PELLUCOR_PASSWORD come from tools/demo');
  savedConf = fs.existsSync(NAS_CONF) ? fs.readFileSync(NAS_CONF, 'utf8') : null;
  fs.appendFileSync(NAS_CONF, `\n${SETTING}`);
  execFileSync('ip', ['addr', 'add', `${NAS_ADDRESS}/32`, 'dev', 'lo']);
  await reloadWebServer(() => hostAnswers('nas.example.lan'));
  const [token, csrf] = execFileSync('/usr/local/sbin/nas-session', ['create', USER, 'pellucor'], { encoding: 'utf8' }).trim().split('\n');
  session = { Cookie: `nas_sid=${token}; nas_csrf=${csrf}`, 'X-NAS-CSRF': csrf };
});

after(async () => {
  if (savedConf === null) fs.rmSync(NAS_CONF, { force: true });
  else fs.writeFileSync(NAS_CONF, savedConf);
  try {
    execFileSync('ip', ['addr', 'del', `${NAS_ADDRESS}/32`, 'dev', 'lo']);
  } catch (e) {
    // not there
  }
  await reloadWebServer(async () => !(await hostAnswers('nas.example.lan')) && hostAnswers(`localhost:${PORT}`));
});

// The three doors, each asked something harmless; what the answer looks
// like when the server let the request through.
const ENDPOINTS = [
  {
    name: 'page',
    ask: (host, extra) => request({ host, path: '/', ...extra }),
    served: (a) => a.status === 200 && /<html/i.test(a.body),
  },
  {
    name: 'login',
    ask: (host, extra) => request({ host, method: 'POST', path: '/nas/login', body: 'act=status&app=pellucor', ...extra }),
    served: (a) => a.status === 200 && json(a)?.success === true,
  },
  {
    name: 'CGI',
    ask: (host, extra) => request({
      host, method: 'POST', path: '/cgi-bin/pellucor-cgi', headers: session, body: 'act=get-settings&name=busybox', ...extra,
    }),
    served: (a) => a.status === 200 && json(a)?.success === true,
  },
];

// The NAS's own names: loopback with or without a port (any port: an ssh
// tunnel may forward another one), its host name, an address of its own,
// names from the setting. The server compares names case-insensitively and
// without a trailing dot.
const KNOWN = [
  'localhost',
  `localhost:${PORT}`,
  'localhost:9000',
  `LocalHost:${PORT}`,
  `localhost.:${PORT}`,
  '127.0.0.1',
  `127.0.0.1:${PORT}`,
  '[::1]',
  `[::1]:${PORT}`,
  `[0:0::1]:${PORT}`,
  os.hostname(),
  `${os.hostname()}:${PORT}`,
  `${NAS_ADDRESS}:${PORT}`,
  'nas.example.lan',
  `NAS.example.lan:${PORT}`,
  'other.example.lan',
  `[2001:db8::7]:${PORT}`,
];

// Names a page of another site brings along after rebinding its name to
// 127.0.0.1, near misses of the NAS's own, and entries of the setting that
// are no names. 403 from the host check; 400 where the server already
// refuses the Host as malformed.
const FOREIGN = [
  ['evil.example', 403],
  [`evil.example:${PORT}`, 403],
  ['127.0.0.1.evil.example', 403],
  [`localhost.evil:${PORT}`, 403],
  ['localhost.evil.example', 403],
  ['evillocalhost', 403],
  ['localhostx', 403],
  [`nasxexample.lan:${PORT}`, 403],
  ['sub.nas.example.lan', 403],
  ['nas.example.lan.evil.example', 403],
  ['any.example', 403],
  ['127.0.0.2', 403],
  [`[::2]:${PORT}`, 403],
  ['10.0.0.25', 403],
  ['', 400],
  [`localhost:${PORT}.evil.example`, 400],
  [`evil.example/${PORT}`, 400],
];

test('the page, the login and the CGI answer to the names the NAS is known by', async () => {
  for (const host of KNOWN) {
    for (const e of ENDPOINTS) {
      const a = await e.ask(host);
      assert.ok(a && e.served(a), `${e.name} for Host "${host}": ${a?.status} ${a?.body.slice(0, 80)}`);
    }
  }
});

test('any other Host, or none, is refused by the web server before a CGI program runs', async () => {
  const cases = [...FOREIGN.map(([host, status]) => ({ host, status })), { host: null, status: 403, version: '1.0' }];
  for (const { host, status, version } of cases) {
    for (const e of ENDPOINTS) {
      const a = await e.ask(host, version ? { version } : {});
      const label = `${e.name} for Host ${JSON.stringify(host)}`;
      assert.ok(a, `${label}: no answer`);
      assert.equal(a.status, status, `${label}: ${a.body.slice(0, 80)}`);
      // The CGI programs answer in JSON; the web server's refusal is its own page.
      assert.equal(json(a), null, `${label}: a CGI answered`);
      assert.equal(a.headers['set-cookie'], undefined, label);
    }
  }
});

test('a request that would change something changes nothing under a foreign name', async () => {
  const settings = async () => json(await ENDPOINTS[2].ask(`localhost:${PORT}`));
  const setAutostart = (host, on) => request({
    host, method: 'POST', path: '/cgi-bin/pellucor-cgi', headers: session, body: `act=set-settings&name=busybox&autostart=${on ? 'yes' : 'no'}`,
  });
  // A login from an address of its own, so that no login throttle elsewhere
  // in the suite decides the answer.
  const logIn = (host) => request({
    host, method: 'POST', path: '/nas/login', from: '127.0.0.3',
    body: new URLSearchParams({ act: 'login', user: USER, password: PASSWORD }).toString(),
  });
  const before = (await settings()).autostart;
  try {
    for (const [host] of FOREIGN.filter(([, status]) => status === 403)) {
      const a = await setAutostart(host, !before);
      assert.equal(a.status, 403, host);
      assert.equal((await settings()).autostart, before, `set-settings under Host "${host}" took effect`);
      const b = await logIn(host);
      assert.equal(b.status, 403, host);
      assert.equal(b.headers['set-cookie'], undefined, `a login under Host "${host}" made a session`);
    }
    // The same requests under the NAS's own name do their work.
    assert.equal(json(await setAutostart(`localhost:${PORT}`, !before))?.success, true);
    assert.equal((await settings()).autostart, !before);
    const b = await logIn(`localhost:${PORT}`);
    assert.equal(json(b)?.success, true, b.body);
    assert.ok((b.headers['set-cookie'] ?? []).some((c) => c.startsWith('nas_sid=')));
  } finally {
    await setAutostart(`localhost:${PORT}`, before);
  }
});

// Connections from 127.0.0.1 that send a request line and then one header
// line every 2 s, never ending the headers: well inside any idle time-out.
function slowClient(count) {
  const sockets = [];
  let connected = 0;
  const opened = new Promise((resolve) => {
    let settled = 0;
    const settle = () => { if (++settled === count) resolve(); };
    for (let i = 0; i < count; i++) {
      const s = net.connect({ host: '127.0.0.1', port: PORT, localAddress: '127.0.0.1' });
      s.once('connect', () => {
        connected++;
        s.write(`GET / HTTP/1.1\r\nHost: localhost:${PORT}\r\n`);
        settle();
      });
      s.once('error', settle);
      s.on('error', () => {});
      sockets.push(s);
    }
  });
  const drip = setInterval(() => {
    for (const s of sockets) if (!s.destroyed) s.write('X-Slow: 1\r\n');
  }, 2000);
  return {
    opened,
    connected: () => connected,
    open: () => sockets.filter((s) => !s.destroyed && s.readyState === 'open').length,
    close() {
      clearInterval(drip);
      for (const s of sockets) s.destroy();
    },
  };
}

const SLOW_CONNECTIONS = 2400;
const WITHIN_MS = 5000;

test('a client holding thousands of slow connections leaves the page answering', { timeout: 120_000 }, async (t) => {
  const slow = slowClient(SLOW_CONNECTIONS);
  try {
    // A server that stopped taking connections leaves the rest unopened.
    await Promise.race([slow.opened, sleep(15_000)]);
    // Let the server take them in and see a few lines of each.
    await sleep(3000);
    const probes = [
      { what: 'page', from: '127.0.0.2', ask: { path: '/' }, served: ENDPOINTS[0].served },
      { what: 'page', from: '127.0.0.1', ask: { path: '/' }, served: ENDPOINTS[0].served },
      { what: 'login', from: '127.0.0.2', ask: { method: 'POST', path: '/nas/login', body: 'act=status&app=pellucor' }, served: ENDPOINTS[1].served },
    ];
    for (const p of probes) {
      const started = Date.now();
      const a = await request({ ...p.ask, from: p.from, timeout: WITHIN_MS }).catch((e) => e);
      const took = Date.now() - started;
      t.diagnostic(`${p.what} from ${p.from}: ${a instanceof Error ? a.message : a?.status} after ${took} ms`);
      assert.ok(!(a instanceof Error), `${p.what} from ${p.from}: ${a.message}`);
      assert.ok(a && p.served(a), `${p.what} from ${p.from}: ${a?.status}`);
    }
    // The slow client held all its connections meanwhile: the answers came
    // beside them, not after they were dropped.
    assert.equal(slow.connected(), SLOW_CONNECTIONS);
    assert.ok(slow.open() >= SLOW_CONNECTIONS * 0.95, `${slow.open()} slow connections left open`);
  } finally {
    slow.close();
  }
});
