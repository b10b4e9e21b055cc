// The desktop page in headless Chromium against the app that tools/demo
// installed inside the sandbox: real lighttpd, console service (the web
// server only relays to it) and the busybox-desktop container, whose Xvnc
// serves an xterm (background #1d4e89) on the container's desktop socket.
// The steps build on each other and run in order.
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
const NAME = 'busybox-desktop';
const DESKTOP_URL = `${URL_BASE}/desktop.html?name=${NAME}`;
const ROOTFS = `/usr/local/Vantmere/pellucor/containers/${NAME}/rootfs`;
// Where the container's VNC server listens once it is up.
const VNC_SOCKET = `/usr/local/Vantmere/pellucor/containers/${NAME}/desktop/vnc.sock`;
// The web server as tools/demo runs it.
const WEB_PID = '/run/pellucor-lighttpd.pid';
const XTERM_BLUE = [0x1d, 0x4e, 0x89];
// The xterm's background after the page typed an OSC 11 into it: only the
// session it was typed into shows it.
const MARK_GREEN = [0x2e, 0x8b, 0x57];

let context;
let main;
let desk;
let displayName;
// What each desktop tab reported that it should not have: page errors,
// console errors, Content-Security-Policy violations.
const problems = [];

function card() {
  return main.locator(`article.card[data-name="${NAME}"]`);
}

function badge() {
  return card().locator('[data-field="status"]');
}

// Records CSP violations (the page can't allow inline code or eval) and
// errors of the tab in problems.
async function watchProblems(page) {
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    // noVNC's note when a connection drops while it draws a frame: the rest
    // of that frame has nowhere to go (the drop test makes one).
    if (m.type() === 'error' && m.text() !== 'Got data while disconnected') problems.push(`console: ${m.text()}`);
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
}

async function openDesktopTab() {
  const page = await context.newPage();
  page.setDefaultTimeout(30_000);
  await watchProblems(page);
  return page;
}

async function waitForState(page, state, timeout = 30_000) {
  await page.locator(`body[data-state="${state}"]`).waitFor({ timeout })
    .catch(async () => assert.fail(`the desktop tab is "${await page.locator('body').getAttribute('data-state')}": `
      + `"${await page.locator('#status').textContent()}" (waiting for ${state})`));
}

// Waits until at least share of the canvas's pixels (sampled on a grid of
// the framebuffer) have the colour rgb.
async function waitForColour(page, rgb, share) {
  await page.waitForFunction(([[r, g, b], least]) => {
    const canvas = document.querySelector('#screen canvas');
    if (!canvas || !canvas.width || !canvas.height) return false;
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let hits = 0;
    let seen = 0;
    for (let y = 0; y < canvas.height; y += 8) {
      for (let x = 0; x < canvas.width; x += 8) {
        const i = (y * canvas.width + x) * 4;
        seen += 1;
        if (Math.abs(data[i] - r) <= 2 && Math.abs(data[i + 1] - g) <= 2 && Math.abs(data[i + 2] - b) <= 2) hits += 1;
      }
    }
    return hits / seen >= least;
  }, [rgb, share], { polling: 250, timeout: 30_000 }).catch(async () => {
    const seen = await page.evaluate(() => {
      const canvas = document.querySelector('#screen canvas');
      if (!canvas) return 'no canvas';
      const [r, g, b] = canvas.getContext('2d').getImageData(canvas.width / 2, canvas.height / 2, 1, 1).data;
      return `a ${canvas.width}x${canvas.height} canvas, rgb(${r}, ${g}, ${b}) in its middle`;
    });
    await page.screenshot({ path: path.join(SHOTS, 'desktop-colour-failed.png') });
    assert.fail(`no rgb(${rgb.join(', ')}) on ${share * 100}% of the desktop: ${seen}`);
  });
}

// The middle of the desktop as shown, whatever its scale: inside the xterm,
// which sits at +40+40 and is wider and taller than half of any screen here.
async function middle(page) {
  const box = await page.locator('#screen canvas').boundingBox();
  return [box.x + box.width / 2, box.y + box.height / 2];
}

// Types a line into the xterm: the desktop takes the keys once clicked.
async function typeLine(page, text) {
  await page.mouse.click(...(await middle(page)));
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// Waits for a file of the container to hold text.
async function waitForFile(file, text) {
  const deadline = Date.now() + 30_000;
  for (;;) {
    let now = null;
    try {
      now = fs.readFileSync(file, 'utf8');
    } catch {
      // Not written yet.
    }
    if (now === text) return;
    if (Date.now() > deadline) assert.fail(`${file} holds ${JSON.stringify(now)}, not ${JSON.stringify(text)}`);
    await new Promise((done) => { setTimeout(done, 200); });
  }
}

// The container's init starts its VNC server some time after the card says
// Running.
async function waitForVncServer() {
  const deadline = Date.now() + 60_000;
  while (!fs.statSync(VNC_SOCKET, { throwIfNoEntry: false })?.isSocket()) {
    assert.ok(Date.now() < deadline, `no VNC server at ${VNC_SOCKET}`);
    await new Promise((done) => { setTimeout(done, 200); });
  }
}

before(async () => {
  assert.ok(URL_BASE && USER && PASSWORD, 'PELLUCOR_URL, PELLUCOR_USER and PELLUCOR_PASSWORD come from tools/demo');
  fs.mkdirSync(SHOTS, { recursive: true });
  // A touch screen as well as the mouse: the phone step taps.
  context = await launchChromium({ hasTouch: true });
  main = context.pages()[0] || (await context.newPage());
  main.setDefaultTimeout(30_000);
});

after(async () => {
  await context?.close();
});

test('busybox-desktop runs; turning remote access on names the restart it needs', { timeout: 240_000 }, async () => {
  await main.goto(URL_BASE);
  await main.fill('#user', USER);
  await main.fill('#password', PASSWORD);
  await main.click('#login-submit');
  await badge().waitFor();
  displayName = await card().locator('.card-title').textContent();
  const state = await badge().textContent();
  if (state === 'Not installed') await card().locator('[data-action="install"]').click();
  else if (state !== 'Running') await card().locator('[data-action="start"]').click();
  // Another container running is stopped for it: the page asks first.
  const confirm = main.locator('#confirm-dialog');
  const running = badge().filter({ hasText: 'Running' });
  const deadline = Date.now() + 150_000;
  while (!(await running.isVisible())) {
    if (await confirm.isVisible()) await confirm.locator('#confirm-yes').click();
    assert.ok(Date.now() < deadline, `${NAME} did not start: "${await card().innerText()}"`);
    await new Promise((done) => { setTimeout(done, 250); });
  }
  assert.equal(await card().locator('button.desktop-open').count(), 0, 'no Desktop button while remote access is off');

  await card().locator('[data-action="settings"]').click();
  const dialog = main.locator('#settings-dialog');
  await dialog.locator('#settings-fields').waitFor();
  assert.ok(await dialog.locator('#set-display').isVisible(), 'the desktop system has the display settings');
  assert.equal(await dialog.locator('#set-remote').isChecked(), false);
  await dialog.locator('#set-remote').check();
  const hint = dialog.locator('#set-remote-hint');
  assert.ok(await hint.isVisible(), 'the form says the desktop needs a restart');
  assert.match(await hint.textContent(), /restart/i);
  assert.ok(await dialog.locator('#settings-restart').isHidden(), 'saving remote access alone restarts nothing');
  await dialog.locator('#settings-save').click();
  await card().locator('.card-note').filter({ hasText: /restart/i }).waitFor();
  await card().locator('button.desktop-open').waitFor();
});

test('a desktop that can\'t open yet says why in the service\'s words', { timeout: STEP }, async () => {
  // Started before remote access was on: the container has no desktop folder.
  const [tab] = await Promise.all([
    context.waitForEvent('page'),
    card().locator('button.desktop-open').click(),
  ]);
  await watchProblems(tab);
  await tab.waitForLoadState();
  assert.equal(tab.url(), DESKTOP_URL);
  await waitForState(tab, 'ended');
  const words = await tab.locator('#status').textContent();
  assert.match(words, /remote access|started/i);
  assert.doesNotMatch(words, /dropped|Connecting/);
  await tab.close();
});

test('after a restart the Desktop button opens the xterm, which takes typed keys', { timeout: 180_000 }, async () => {
  await card().locator('[data-action="restart"]').click();
  await card().locator('.card-note').filter({ hasText: 'Restarted.' }).waitFor({ timeout: 120_000 });
  await card().locator('button.desktop-open').waitFor();
  await waitForVncServer();
  desk = await openDesktopTab();
  await desk.goto(DESKTOP_URL);
  await waitForState(desk, 'connected');
  assert.equal(await desk.title(), `Desktop — ${displayName}`);
  await waitForColour(desk, XTERM_BLUE, 0.05);
  // The desktop follows the window: the framebuffer is the page's screen area.
  await desk.waitForFunction(() => {
    const canvas = document.querySelector('#screen canvas');
    const area = document.getElementById('screen').getBoundingClientRect();
    return canvas.width === Math.floor(area.width) && canvas.height === Math.floor(area.height);
  }).catch(() => assert.fail('the session did not take the size of the window'));

  const word = `seen-${crypto.randomBytes(4).toString('hex')}`;
  await typeLine(desk, `echo ${word} > /root/typed`);
  await waitForFile(`${ROOTFS}/root/typed`, `${word}\n`);
  await desk.screenshot({ path: path.join(SHOTS, 'desktop.png') });
  assert.deepEqual(problems, []);
});

test('a reload finds the same X session', { timeout: STEP }, async () => {
  // The xterm turns green in this session only; a new session would start
  // with a blue one.
  await typeLine(desk, 'printf \'\\033]11;#2e8b57\\007\'');
  await waitForColour(desk, MARK_GREEN, 0.05);
  await desk.reload();
  await waitForState(desk, 'connected');
  await waitForColour(desk, MARK_GREEN, 0.05);
  await typeLine(desk, 'echo after-reload > /root/typed');
  await waitForFile(`${ROOTFS}/root/typed`, 'after-reload\n');
});

test('a dropped connection comes back by itself to the same session', { timeout: STEP }, async () => {
  const pid = Number(fs.readFileSync(WEB_PID, 'utf8'));
  // Started again as the demo started it (its configuration includes the app's).
  const [command, ...args] = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
  process.kill(pid, 'SIGTERM');
  while (fs.existsSync(`/proc/${pid}`)) await new Promise((done) => { setTimeout(done, 100); });
  await waitForState(desk, 'waiting');
  assert.match(await desk.locator('#status').textContent(), /dropped/);
  execFileSync(command, args);
  await waitForState(desk, 'connected', 60_000);
  await waitForColour(desk, MARK_GREEN, 0.05);
  assert.deepEqual(problems, []);
});

test('the clipboard panel\'s Send gives the desktop its text, which pastes there', { timeout: STEP }, async () => {
  await desk.locator('#clipboard-toggle').click();
  // The line's own newline runs it once pasted: no key races the paste.
  await desk.locator('#clipboard-text').fill('echo clip-arrived > /root/typed\n');
  await desk.locator('#clipboard-send').click();
  // xterm pastes the selection the desktop now holds on a middle click.
  await desk.mouse.click(...(await middle(desk)), { button: 'middle' });
  await waitForFile(`${ROOTFS}/root/typed`, 'clip-arrived\n');
  await desk.locator('#clipboard-toggle').click();
  assert.ok(await desk.locator('#clipboard').isHidden());
});

test('what a program of the desktop puts on its clipboard shows in the panel', { timeout: STEP }, async () => {
  const word = `from-desk-${crypto.randomBytes(4).toString('hex')}`;
  // xterm sets the clipboard on OSC 52 (its text in base64).
  await typeLine(desk, `printf '\\033]52;c;%s\\007' $(printf ${word} | base64)`);
  await desk.waitForFunction((w) => document.getElementById('clipboard-text').value === w, word)
    .catch(async () => assert.fail(`the panel holds ${JSON.stringify(await desk.locator('#clipboard-text').inputValue())}`));
});

test('at phone width the tools fold into a menu and the desktop fits the screen', { timeout: STEP }, async () => {
  const phone = await openDesktopTab();
  await phone.setViewportSize({ width: 390, height: 844 });
  await phone.goto(DESKTOP_URL);
  await waitForState(phone, 'connected');
  await waitForColour(phone, MARK_GREEN, 0.05);
  const fits = await phone.evaluate(() => {
    const r = document.querySelector('#screen canvas').getBoundingClientRect();
    return {
      canvas: r.left >= 0 && r.top >= 0 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5,
      wide: document.documentElement.scrollWidth > innerWidth,
    };
  });
  assert.ok(fits.canvas, 'the desktop is inside the screen');
  assert.equal(fits.wide, false, 'nothing wider than the screen');
  const toggle = phone.locator('#tools-toggle');
  assert.ok(await toggle.isVisible());
  assert.ok(await phone.locator('#reconnect').isHidden(), 'the tools wait in the menu');
  await toggle.click();
  for (const id of ['#cad', '#keys-toggle', '#clipboard-toggle', '#reconnect']) {
    const box = await phone.locator(id).boundingBox();
    assert.ok(box && box.x >= 0 && box.x + box.width <= 390 && box.height >= 40, `${id} is there to tap`);
  }
  await phone.locator('#keys-toggle').click();
  assert.ok(await phone.locator('[data-keys="esc"]').isVisible());
  await phone.screenshot({ path: path.join(SHOTS, 'desktop-phone.png') });
  // Escape closes the open menus (they lie over the desktop).
  await phone.keyboard.press('Escape');
  assert.ok(await phone.locator('#reconnect').isHidden(), 'Escape closes the menu');
  // A key the browser keeps for itself reaches the desktop from the menu:
  // Ctrl+W takes the word before it off the shell's line. The keys go to the
  // window under the desktop's pointer: moved off the xterm first, it comes
  // back only by the tap, as a phone's click.
  const box = await phone.locator('#screen canvas').boundingBox();
  await phone.mouse.move(box.x + 5, box.y + box.height - 5);
  await phone.touchscreen.tap(...(await middle(phone)));
  await phone.keyboard.type('echo from-phone junk');
  await toggle.click();
  await phone.locator('#keys-toggle').click();
  await phone.locator('[data-keys="ctrl+w"]').click();
  assert.ok(await phone.locator('#reconnect').isHidden(), 'the menu closes once a key is sent');
  await typeLine(phone, '> /root/typed');
  await waitForFile(`${ROOTFS}/root/typed`, 'from-phone\n');
  await phone.close();
  assert.deepEqual(problems, []);
});

test('a stopped container ends the desktop with the service\'s reason, and no retry', { timeout: STEP }, async () => {
  await main.bringToFront();
  await card().locator('[data-action="stop"]').click();
  await badge().filter({ hasText: 'Stopped' }).waitFor({ timeout: 60_000 });
  assert.equal(await card().locator('button.desktop-open').count(), 0, 'no Desktop button on a stopped card');
  await waitForState(desk, 'ended');
  assert.match(await desk.locator('#status').textContent(), /stopped/i);
  await desk.reload();
  await waitForState(desk, 'ended');
  assert.match(await desk.locator('#status').textContent(), /not running/i);
});
