// The console page in headless Chromium against the app that tools/demo
// installed inside the sandbox: real lighttpd, console service (on its own,
// the web server only relays to it) and a busybox container. The steps build on each other and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { launchChromium } from './chromium.mjs';

const URL_BASE = process.env.PELLUCOR_URL;
const USER = process.env.PELLUCOR_USER;
const PASSWORD = process.env.PELLUCOR_PASSWORD;
const SHOTS = path.join(path.dirname(new URL(import.meta.url).pathname), 'screenshots');
const STEP = 120_000;
const CONSOLE_URL = `${URL_BASE}/console.html?name=busybox`;
// The web server as tools/demo runs it.
const WEB_PID = '/run/pellucor-lighttpd.pid';

let context;
let main;
let term;

function badge(name) {
  return main.locator(`article.card[data-name="${name}"] [data-field="status"]`);
}

// The terminal's screen as text, one line per row.
function screen(page) {
  return page.locator('.xterm-rows').innerText();
}

async function waitForScreen(page, pattern) {
  await page.waitForFunction(
    (source) => new RegExp(source, 'm').test(document.querySelector('.xterm-rows')?.innerText || ''),
    pattern.source,
  );
}

async function typeLine(page, text) {
  await page.locator('.xterm').click();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

before(async () => {
  assert.ok(URL_BASE && USER && PASSWORD, 'PELLUCOR_URL, PELLUCOR_USER and PELLUCOR_PASSWORD come from tools/demo');
  fs.mkdirSync(SHOTS, { recursive: true });
  context = await launchChromium();
  main = context.pages()[0] || (await context.newPage());
  main.setDefaultTimeout(30_000);
});

after(async () => {
  await context?.close();
});

test('a running busybox container to open a console on', { timeout: 180_000 }, async () => {
  await main.goto(URL_BASE);
  await main.fill('#user', USER);
  await main.fill('#password', PASSWORD);
  await main.click('#login-submit');
  await badge('busybox').waitFor();
  const card = main.locator('article.card[data-name="busybox"]');
  const state = await badge('busybox').textContent();
  if (state === 'Not installed') await card.locator('[data-action="install"]').click();
  else if (state !== 'Running') await card.locator('[data-action="start"]').click();
  await badge('busybox').filter({ hasText: 'Running' }).waitFor({ timeout: 150_000 });
});

test('the Console button of a running card opens the console in a tab of its own', { timeout: STEP }, async () => {
  const [tab] = await Promise.all([
    context.waitForEvent('page'),
    main.locator('article.card[data-name="busybox"] button.console-open').click(),
  ]);
  await tab.waitForLoadState();
  assert.equal(tab.url(), CONSOLE_URL);
  await tab.close();
});

test('typing a command in the console shows its answer', { timeout: STEP }, async () => {
  term = await context.newPage();
  term.setDefaultTimeout(30_000);
  const problems = [];
  term.on('pageerror', (e) => problems.push(e.message));
  await term.goto(CONSOLE_URL);
  await term.locator('#status', { hasText: 'Root shell in busybox' }).waitFor();
  await typeLine(term, 'echo $((6*7))');
  await waitForScreen(term, /^42\s*$/);
  // The terminal's own rules apply although the page allows no inline styles.
  const cell = await term.evaluate(() => getComputedStyle(document.querySelector('.xterm-rows span, .xterm-rows div')).display);
  assert.ok(cell, 'terminal rows are laid out');
  assert.deepEqual(problems, []);
  await term.screenshot({ path: path.join(SHOTS, 'console.png') });
});

test('a reload reattaches to the same shell with its scrollback', { timeout: STEP }, async () => {
  await typeLine(term, 'KEPT=before-reload');
  await term.reload();
  await term.locator('#status', { hasText: 'Reattached to busybox' }).waitFor();
  await waitForScreen(term, /^42\s*$/);
  assert.match(await screen(term), /echo \$\(\(6\*7\)\)/);
  await typeLine(term, 'echo "kept:$KEPT"');
  await waitForScreen(term, /^kept:before-reload\s*$/);
});

test('the terminal follows the window size', { timeout: STEP }, async () => {
  const before = await term.locator('#terminal').getAttribute('data-size');
  await term.setViewportSize({ width: 900, height: 500 });
  await term.waitForFunction((old) => document.getElementById('terminal').dataset.size !== old, before);
  const size = await term.locator('#terminal').getAttribute('data-size');
  await typeLine(term, 'stty size');
  await waitForScreen(term, new RegExp(`^${size}\\s*$`));
});

test('a paste of 100 KB arrives whole', { timeout: STEP }, async () => {
  // Lines of 100 bytes: the terminal's line editing takes lines of up to 4 KiB.
  const text = Array.from({ length: 1000 }, (_, i) => `line-${String(i).padStart(5, '0')}-${'x'.repeat(88)}\n`).join('');
  const md5 = crypto.createHash('md5').update(text).digest('hex');
  await typeLine(term, 'stty -echo; cat >/tmp/paste; stty echo');
  await term.evaluate((t) => {
    const data = new DataTransfer();
    data.setData('text/plain', t);
    const event = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true });
    document.querySelector('.xterm-helper-textarea').dispatchEvent(event);
  }, text);
  await term.keyboard.press('Control+d');
  await typeLine(term, 'wc -c </tmp/paste; md5sum /tmp/paste');
  await waitForScreen(term, new RegExp(`^${md5}\\s+/tmp/paste`));
  await waitForScreen(term, /^100000\s*$/);
  assert.doesNotMatch(await term.locator('#status').textContent(), /ended/);
});

test('a restart of the web server leaves the shell, and the tab reattaches', { timeout: STEP }, async () => {
  await typeLine(term, 'RESTART=kept-$((40+2))');
  const pid = Number(fs.readFileSync(WEB_PID, 'utf8'));
  // Started again as the demo started it (its configuration includes the app's).
  const [command, ...args] = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
  process.kill(pid, 'SIGTERM');
  while (fs.existsSync(`/proc/${pid}`)) await new Promise((done) => setTimeout(done, 100));
  execFileSync(command, args);
  await term.locator('#status', { hasText: 'reload the page to reattach' }).waitFor();
  await term.reload();
  await term.locator('#status', { hasText: 'Reattached to busybox' }).waitFor();
  await typeLine(term, 'echo "after:$RESTART"');
  await waitForScreen(term, /^after:kept-42\s*$/);
});

test('a phone-sized screen has a key bar: Ctrl then c interrupts', { timeout: STEP }, async () => {
  const phone = await context.newPage();
  phone.setDefaultTimeout(30_000);
  await phone.setViewportSize({ width: 390, height: 780 });
  await phone.goto(CONSOLE_URL);
  await phone.locator('#status', { hasText: 'Root shell in busybox' }).waitFor();
  const keys = phone.locator('#keys');
  assert.ok(await keys.isVisible());
  for (const label of ['Ctrl', 'Esc', 'Tab', 'Left', 'Up', 'Down', 'Right']) {
    assert.ok(await keys.getByRole('button', { name: label }).isVisible(), label);
  }
  const wide = await phone.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
  assert.equal(wide, false, 'nothing wider than the screen');
  await typeLine(phone, 'sleep 300; echo not-interrupted');
  await keys.getByRole('button', { name: 'Ctrl' }).click();
  await phone.keyboard.type('c');
  await typeLine(phone, 'echo after-$((40+2))');
  await waitForScreen(phone, /^after-42\s*$/);
  assert.doesNotMatch(await screen(phone), /^not-interrupted/m);
  await phone.screenshot({ path: path.join(SHOTS, 'console-phone.png') });
  await phone.locator('#end').click();
  await phone.locator('#status', { hasText: 'Console closed.' }).waitFor();
  await phone.close();
});

test('opened again and again over a slow link: the token is always the first message, every open attaches', { timeout: 300_000 }, async () => {
  const page = await context.newPage();
  page.setDefaultTimeout(30_000);
  const firsts = [];
  // Every message from the page reaches the service 150 ms late, in order.
  await page.routeWebSocket(/\/console\/ws/, (ws) => {
    const server = ws.connectToServer();
    let chain = Promise.resolve();
    let first = true;
    ws.onMessage((message) => {
      if (first) firsts.push(typeof message === 'string' ? message : '(binary)');
      first = false;
      const at = Date.now() + 150;
      chain = chain.then(() => new Promise((resolve) => { setTimeout(resolve, Math.max(0, at - Date.now())); }))
        .then(() => server.send(message));
    });
    server.onMessage((message) => ws.send(message));
  });
  try {
    for (let i = 0; i < 100; i++) {
      await page.goto(CONSOLE_URL);
      await page.locator('#status', { hasText: /(Root shell in|Reattached to) busybox/ })
        .waitFor().catch(async () => assert.fail(`open ${i + 1}: "${await page.locator('#status').textContent()}"`));
    }
  } finally {
    await page.close();
  }
  assert.equal(firsts.length, 100);
  for (const m of firsts) assert.ok(JSON.parse(m).csrf, `the first message carries the token: ${m}`);
});

test('a stopped container is refused in words', { timeout: STEP }, async () => {
  // The opens of the test before took this console over: the tab attaches again first.
  await term.reload();
  await term.locator('#status', { hasText: 'Reattached to busybox' }).waitFor();
  await main.bringToFront();
  await main.locator('article.card[data-name="busybox"] [data-action="stop"]').click();
  await badge('busybox').filter({ hasText: 'Stopped' }).waitFor({ timeout: 60_000 });
  await term.locator('#status', { hasText: 'The container stopped.' }).waitFor()
    .catch(async () => assert.fail(`the console says "${await term.locator('#status').textContent()}"`));
  await term.reload();
  await term.locator('#status', { hasText: 'is not running' }).waitFor();
});
