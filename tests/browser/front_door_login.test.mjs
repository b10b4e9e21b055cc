// The login's front door through the real web server, with plain HTTP
// requests against the server that tools/demo set up in the sandbox, and
// real accounts made there (the sandbox's /etc is a layer of its own):
//  - a login posted from another site is refused and sets no cookie;
//  - only the NAS's administrators get in, others as if the password was
//    wrong;
//  - a session ends when its account is locked;
//  - failed logins make the next ones wait, and the owner still gets in.
// Each test leaves no failure counted: the files after this one log in from
// the same address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const HOST = '127.0.0.1:8080';
const ORIGIN = `http://${HOST}`;
const USER = process.env.PELLUCOR_USER;
const PASSWORD = process.env.PELLUCOR_PASSWORD;
// The back-off record: kind, key, failures, until, last (ms since 1970).
const GUARD = '/var/lib/nas/login-guard/failures';

// One request; resolves to { status, headers, body (parsed JSON or null),
// text }.
// from: the client's own address (any of 127.0.0.0/8 reaches the server).
function request({ method = 'POST', path = '/nas/login', form = null, headers = {}, from = '127.0.0.1' }) {
  const body = form ? new URLSearchParams(form).toString() : '';
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: 8080, method, path, localAddress: from, agent: false,
      headers: {
        Host: HOST,
        ...(method === 'POST' ? { 'Content-Type': 'application/x-www-form-urlencoded',
          'Content-Length': Buffer.byteLength(body) } : {}),
        ...headers,
      },
    }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json = null;
        try {
          json = JSON.parse(text);
        } catch (e) {
          json = null;
        }
        resolve({ status: res.statusCode, headers: res.headers, body: json, text });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

function logIn(user, password, { headers = { Origin: ORIGIN }, from } = {}) {
  return request({ form: { act: 'login', user, password }, headers, from });
}

function cookiesOf(answer) {
  const out = {};
  for (const c of answer.headers['set-cookie'] ?? []) {
    const [pair] = c.split(';');
    const [k, v] = pair.split('=');
    out[k] = v;
  }
  return out;
}

// An account of the sandbox's, with a password; an administrator when admin.
function addAccount(name, password, admin) {
  execFileSync('useradd', ['--no-create-home', '--shell', '/usr/sbin/nologin',
    ...(admin ? ['--groups', 'sudo'] : []), name]);
  execFileSync('chpasswd', { input: `${name}:${password}\n` });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('a login posted from another site is refused and sets no cookie', async () => {
  const cases = [
    ['another site', { Origin: 'http://evil.example' }],
    ['another port of the NAS', { Origin: 'http://127.0.0.1:9000' }],
    ['an opaque origin', { Origin: 'null' }],
    ['no Origin, a Referer of another site', { Referer: 'http://evil.example/page.html' }],
  ];
  for (const [what, headers] of cases) {
    const answer = await logIn(USER, PASSWORD, { headers });
    assert.equal(answer.status, 403, what);
    assert.deepEqual(answer.body, { success: false, error: 'cross-site' }, what);
    assert.equal(answer.headers['set-cookie'], undefined, what);
  }
});

test('the page\'s own origin, and a client that names none, get in', async () => {
  const cases = [
    ['Origin of the NAS', { Origin: ORIGIN }],
    ['Referer of the NAS', { Referer: `${ORIGIN}/login.html` }],
    ['neither (a script, curl)', {}],
  ];
  for (const [what, headers] of cases) {
    const answer = await logIn(USER, PASSWORD, { headers });
    assert.equal(answer.status, 200, what);
    assert.equal(answer.body.success, true, what);
    assert.match(cookiesOf(answer).nas_sid ?? '', /^[0-9a-f]{32}$/, what);
  }
});

test('only administrators get in; others are refused as a wrong password is', async () => {
  addAccount('fdmember', 'member-pw-1', true);
  addAccount('fdother', 'other-pw-1', false);
  const wrong = await logIn('fdmember', 'not-the-password');
  const other = await logIn('fdother', 'other-pw-1');
  assert.equal(wrong.status, 401);
  assert.deepEqual(other.body, wrong.body);
  assert.equal(other.status, wrong.status);
  assert.equal(other.headers['set-cookie'], undefined);
  const member = await logIn('fdmember', 'member-pw-1');
  assert.equal(member.status, 200);
});

test('a session ends when its account is locked', async () => {
  addAccount('fdlocked', 'locked-pw-1', true);
  const cookies = cookiesOf(await logIn('fdlocked', 'locked-pw-1'));
  const list = () => request({
    method: 'GET', path: '/cgi-bin/pellucor-cgi?act=list-containers',
    headers: { Cookie: `nas_sid=${cookies.nas_sid}; nas_csrf=${cookies.nas_csrf}`, 'X-NAS-CSRF': cookies.nas_csrf },
  });
  const status = () => request({
    form: { act: 'status', app: 'pellucor' }, headers: { Cookie: `nas_sid=${cookies.nas_sid}` },
  });
  assert.equal((await list()).body.success, true);
  execFileSync('usermod', ['--lock', 'fdlocked']);
  // The app's bare refusal, which the web server hands on as it stands or
  // as a 500.
  const refused = await list();
  assert.match(`${refused.status} ${refused.text}`, /"error_code": 5000|^500 /);
  assert.equal((await status()).body.session, false);
});

test('failed logins make the next ones wait; after the wait the right password gets in', async () => {
  addAccount('fdguess', 'guess-pw-1', true);
  const from = '127.0.0.3';
  // Ten failures of the name and of the address behind them, the last a
  // minute ago.
  const last = Date.now() - 60_000;
  fs.mkdirSync(path.dirname(GUARD), { recursive: true, mode: 0o700 });
  const before = fs.existsSync(GUARD) ? fs.readFileSync(GUARD, 'utf8') : '';
  fs.writeFileSync(GUARD, `${before}user fdguess 10 0 ${last}\naddr ${from} 10 0 ${last}\n`, { mode: 0o600 });
  // All at once: each attempt is counted before its password is tried, so
  // one of the burst is tried and starts a wait of half a minute, which
  // holds back the others.
  const burst = await Promise.all(Array.from({ length: 10 }, () => logIn('fdguess', 'wrong', { from })));
  assert.deepEqual(burst.map((a) => a.status).sort(), [401, 429, 429, 429, 429, 429, 429, 429, 429, 429]);
  for (const a of burst.filter((x) => x.status === 429)) {
    assert.equal(a.body.error, 'too-many-attempts');
    assert.equal(a.headers['retry-after'], String(a.body.retry_after));
    assert.ok(a.body.retry_after >= 1 && a.body.retry_after <= 32, a.body.retry_after);
  }
  // Let the wait run to 1.5 s from now: the right password waits too, from
  // any address, and is not tried; after the wait it gets in.
  const now = Date.now();
  fs.writeFileSync(GUARD, fs.readFileSync(GUARD, 'utf8').replace(
    /^(user fdguess|addr 127\.0\.0\.3) (\d+) \d+ (\d+)$/gm, (line, key, failures, at) => `${key} ${failures} ${now + 1500} ${at}`));
  const early = await logIn('fdguess', 'guess-pw-1');
  assert.equal(early.status, 429);
  assert.match(early.headers['retry-after'], /^[12]$/);
  assert.equal(early.headers['set-cookie'], undefined);
  await sleep(2000);
  const late = await logIn('fdguess', 'guess-pw-1', { from });
  assert.equal(late.status, 200);
  assert.equal(late.body.success, true);
  assert.doesNotMatch(fs.readFileSync(GUARD, 'utf8'), /fdguess|127\.0\.0\.3/);
});
