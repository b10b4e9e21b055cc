// The page as a NAS owner uses it, in headless Chromium, against the app that
// tools/demo installed inside the sandbox: real lighttpd, pellucor-cgi,
// library, LXC containers and DHCP. The steps build on each other and run in
// order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { launchChromium } from './chromium.mjs';

const URL_BASE = process.env.PELLUCOR_URL;
const USER = process.env.PELLUCOR_USER;
const PASSWORD = process.env.PELLUCOR_PASSWORD;
const APP = '/usr/local/Vantmere/pellucor';
const LXC_PATH = `${APP}/containers`;
const SHOTS = path.join(path.dirname(new URL(import.meta.url).pathname), 'screenshots');
const STEP = 90_000;

let context;
let page;
let imageServer;
let pacedServer;
let attackerServer;

function card(name) {
  return page.locator(`article.card[data-name="${name}"]`);
}

function badge(name) {
  return card(name).locator('[data-field="status"]');
}

async function shot(name) {
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true });
}

function lxcState(name) {
  try {
    return execFileSync('lxc-info', ['-n', name, '-P', LXC_PATH, '-s'], { encoding: 'utf8' }).trim();
  } catch (e) {
    return 'State: none';
  }
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// Serves the demo image under folder at a rate the test sets as it goes
// (bytes a second; 0: nothing is sent, the connection stays open).
function pacedImageServer(image, folder, bytesPerSecond = 0) {
  const body = fs.readFileSync(image);
  const sum = fs.readFileSync(`${image}.md5sum`);
  let rate = bytesPerSecond;
  const server = http.createServer((req, res) => {
    if (req.url === `/${folder}/busybox.tar.xz.md5sum`) {
      res.writeHead(200, { 'Content-Length': sum.length });
      res.end(sum);
      return;
    }
    if (req.url !== `/${folder}/busybox.tar.xz`) {
      res.writeHead(404, { 'Content-Length': 0 });
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Length': body.length });
    let sent = 0;
    const timer = setInterval(() => {
      const part = body.subarray(sent, sent + Math.ceil(rate / 10));
      sent += part.length;
      if (part.length) res.write(part);
      if (sent >= body.length) {
        clearInterval(timer);
        res.end();
      }
    }, 100);
    res.on('close', () => clearInterval(timer));
  });
  return { server, size: body.length, setRate: (r) => { rate = r; } };
}

// Another catalog entry: the shipped busybox container under another name,
// its image over HTTP (with the image's SHA-256, as the app's own entries
// carry it: its source is verified, the install asks nothing more).
function addContainer(name, display, url, hwaddr) {
  const sha256 = url.startsWith('http')
    ? `Sha256 = ${crypto.createHash('sha256').update(fs.readFileSync(`${APP}/images/busybox.tar.xz`)).digest('hex')}\n`
    : '';
  fs.appendFileSync(`${APP}/etc/containers.conf`,
    `\n[${name}]\nDisplay = ${display}\nDownload_Url = ${url}\n${sha256}Support_HDMI = no\n`);
  const from = `${LXC_PATH}/busybox`;
  const to = `${LXC_PATH}/${name}`;
  fs.mkdirSync(to, { recursive: true });
  const config = fs.readFileSync(`${from}/config`, 'utf8')
    .replaceAll('/containers/busybox/', `/containers/${name}/`)
    .replace('lxc.uts.name = busybox', `lxc.uts.name = ${name}`)
    .replace(/lxc\.net\.0\.hwaddr = .*/, `lxc.net.0.hwaddr = ${hwaddr}`);
  fs.writeFileSync(`${to}/config`, config);
  fs.writeFileSync(`${to}/container.conf`, '[Setting]\nNET=\nHDMI=0\nVNC_REMOTE=0\nAUTO_START=0\nSHARE_FOLDER=0\n');
  fs.writeFileSync(`${to}/net`, '# link\n');
  fs.writeFileSync(`${to}/share`, '# No shared folder.\n');
}

// One of the app's own requests, made by the page's session.
function appRequest(params) {
  return page.evaluate(async (body) => {
    const csrf = document.cookie.split(';').map((p) => p.trim().split('='))
      .find(([key]) => key === 'nas_csrf')?.[1] ?? '';
    const r = await fetch('/cgi-bin/pellucor-cgi', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'X-NAS-CSRF': decodeURIComponent(csrf) },
      body: new URLSearchParams(body).toString(),
    });
    return r.json();
  }, params);
}

function installEntry(name) {
  return JSON.parse(fs.readFileSync(`${APP}/etc/download.json`, 'utf8') || '{}')[name];
}

// Holds one of the app's named locks, as another of its processes would,
// until release() is called.
async function holdLock(name) {
  fs.mkdirSync('/run/pellucor/locks', { recursive: true, mode: 0o700 });
  const holder = spawn('flock', ['-o', `/run/pellucor/locks/${name}.lock`, 'sh', '-c', 'echo held; exec sleep 600'],
    { detached: true, stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve);
    holder.once('exit', reject);
  });
  return {
    release() {
      try {
        process.kill(-holder.pid, 'SIGKILL');
      } catch (e) {
        if (e.code !== 'ESRCH') throw e;
      }
    },
  };
}

// Every value a card's bar shows from now on, as the page sets it.
async function recordBar(name) {
  await page.evaluate((n) => {
    window.barValues = window.barValues || {};
    const values = [];
    window.barValues[n] = values;
    const el = document.querySelector(`article.card[data-name="${n}"] progress`);
    new MutationObserver(() => values.push(el.value)).observe(el, { attributes: true });
  }, name);
  return () => page.evaluate((n) => window.barValues[n], name);
}

// Cancels the card's install, its downloaded image too.
async function cancelInstall(name) {
  await card(name).locator('[data-action="cancel"]').click();
  const dialog = page.locator('#confirm-dialog');
  await dialog.waitFor();
  await dialog.locator('#confirm-option').check();
  await dialog.locator('#confirm-yes').click();
  await badge(name).filter({ hasText: 'Not installed' }).waitFor({ timeout: 30_000 });
}

// Every text of a card's install words from now on, with the bar's value
// as it stood when the words were set.
async function recordWords(name) {
  await page.evaluate((n) => {
    window.wordValues = window.wordValues || {};
    const seen = [];
    window.wordValues[n] = seen;
    const box = document.querySelector(`article.card[data-name="${n}"] [data-field="progress"]`);
    const words = box.querySelector('.progress-text');
    new MutationObserver(() => seen.push([words.textContent, box.querySelector('progress').value]))
      .observe(words, { childList: true, characterData: true, subtree: true });
  }, name);
  return () => page.evaluate((n) => window.wordValues[n], name);
}

// The download's words: the bar's share, what has come of the image and its
// size, the time left.
const DOWNLOADING = /^(\d+)% · Downloading the image: (\S+ \S+) of (\S+ \S+)(?:, about \d+ (?:s|min) left)?$/;

// Each share the words name is the bar's.
function assertAgree(seen) {
  assert.ok(seen.length > 0, 'the words changed');
  for (const [words, bar] of seen) {
    const m = /^(\d+)% · /.exec(words);
    if (m) assert.equal(Number(m[1]), Math.floor(bar * 100), `"${words}" beside a bar at ${bar}`);
    else assert.ok(!/\d+ ?%/.test(words), `"${words}" names no other share`);
  }
}

// Answers the app's install-detail request with what the test says, for
// as long as the test runs.
async function stubInstallDetail(reply) {
  let current = reply;
  await page.route('**/cgi-bin/pellucor-cgi', (route) => (/act=get-install-detail/.test(route.request().postData() || '')
    ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(current) })
    : route.continue()));
  return (next) => { current = next; };
}

// Checks that text is a size as the page shows it ("12.3 GB", 1000-based
// units) and stands for bytes, within the rounding of its figures.
function assertSize(text, bytes, what) {
  const m = /^(\d+(?:\.\d)?) (B|kB|MB|GB|TB)$/.exec(text);
  assert.ok(m, `${what}: "${text}" is a size`);
  const unit = 1000 ** ['B', 'kB', 'MB', 'GB', 'TB'].indexOf(m[2]);
  const value = Number(m[1]);
  const half = (m[2] !== 'B' && value < 100 ? 0.05 : 0.5) * unit;
  assert.ok(Math.abs(value * unit - bytes) <= half, `${what}: "${text}" for ${bytes} bytes`);
}

// The app's own figures of disk use, by container name.
async function usage() {
  const reply = await appRequest({ act: 'get-usage' });
  assert.equal(reply.success, true, JSON.stringify(reply));
  const byName = (list) => Object.fromEntries(list.map(({ name, size }) => [name, size]));
  return { free: reply.free, onDisk: byName(reply.containers), needed: byName(reply.needed) };
}

async function logIn() {
  await page.fill('#user', USER);
  await page.fill('#password', PASSWORD);
  await page.click('#login-submit');
  await badge('busybox').waitFor();
}

before(async () => {
  assert.ok(URL_BASE && USER && PASSWORD, 'PELLUCOR_URL, PELLUCOR_USER and PELLUCOR_PASSWORD come from tools/demo');
  fs.mkdirSync(SHOTS, { recursive: true });
  imageServer = pacedImageServer(`${APP}/images/busybox.tar.xz`, 'slow', 120 * 1024).server;
  const slowUrl = `http://127.0.0.1:${await listen(imageServer)}/slow/busybox.tar.xz`;
  addContainer('slowbox', 'BusyBox over a slow link', slowUrl, '00:16:3e:5e:00:09');
  // A second busybox system, for what one container's start does to another.
  addContainer('pacedbox', 'BusyBox paced', slowUrl, '00:16:3e:5e:00:0a');
  pacedServer = pacedImageServer(`${APP}/images/busybox.tar.xz`, 'paced');
  const pacedUrl = `http://127.0.0.1:${await listen(pacedServer.server)}/paced/busybox.tar.xz`;
  addContainer('stallbox', 'BusyBox from a server that stalls', pacedUrl, '00:16:3e:5e:00:0b');
  // An image on the NAS that its md5 file does not match.
  fs.mkdirSync(`${APP}/test-images`, { recursive: true });
  const broken = fs.readFileSync(`${APP}/images/busybox.tar.xz`);
  broken[broken.length >> 1] ^= 0xff;
  fs.writeFileSync(`${APP}/test-images/broken.tar.xz`, broken);
  fs.copyFileSync(`${APP}/images/busybox.tar.xz.md5sum`, `${APP}/test-images/broken.tar.xz.md5sum`);
  addContainer('brokenbox', 'BusyBox with a damaged image', `path:${APP}/test-images/broken.tar.xz`, '00:16:3e:5e:00:0c');
  // Another site: "localhost" and "127.0.0.1" are different sites to a browser.
  attackerServer = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!DOCTYPE html><form id="f" method="POST" action="${URL_BASE}/cgi-bin/pellucor-cgi">
      <input name="act" value="start-container"><input name="name" value="busybox"></form>
      <script>document.getElementById('f').submit();</script>`);
  });
  await new Promise((resolve) => attackerServer.listen(9000, '127.0.0.1', resolve));

  context = await launchChromium();
  page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(30_000);
});

after(async () => {
  await context?.close();
  imageServer?.close();
  pacedServer?.server.closeAllConnections();
  pacedServer?.server.close();
  attackerServer?.close();
});

test('logging in: a wrong password is refused in words, the right one opens the catalog', { timeout: STEP }, async () => {
  await page.goto(`${URL_BASE}/`);
  await page.waitForURL(/login\.html/);
  await page.fill('#user', USER);
  await page.fill('#password', 'not-the-password');
  await page.click('#login-submit');
  await assert.doesNotReject(page.getByText('The user name or the password is not correct.').waitFor());
  await shot('login-refused');

  await page.fill('#password', PASSWORD);
  await page.press('#password', 'Enter');
  await page.waitForURL(/index\.html/);
  await badge('busybox').waitFor();
  assert.equal(await badge('busybox').textContent(), 'Not installed');
  assert.equal(await badge('debian').textContent(), 'Not installed');
  assert.equal(await card('busybox').locator('[data-field="hdmi"]').textContent(), 'Not supported');
  assert.equal(await card('debian').locator('[data-field="hdmi"]').textContent(), 'Supported');
  assert.ok(await card('busybox').locator('[data-action="install"]').isVisible());
  assert.ok(!(await card('busybox').locator('[data-action="start"]').isVisible()));
  assert.match(await page.locator('#user').textContent(), new RegExp(USER));
  await shot('catalog');
});

test('installing the local image: the bar reaches the end, the container runs with its DHCP address', { timeout: STEP }, async () => {
  const bar = card('busybox').locator('progress');
  await card('busybox').locator('[data-action="install"]').click();
  // Every value the bar shows, as the page updates it.
  await page.evaluate(() => {
    window.barValues = [];
    const el = document.querySelector('article.card[data-name="busybox"] progress');
    new MutationObserver(() => window.barValues.push(el.value)).observe(el, { attributes: true });
    setInterval(() => window.barValues.push(el.value), 200);
  });
  await card('busybox').getByText('Installed and started.').waitFor({ timeout: 60_000 });
  assert.equal(await bar.evaluate((el) => el.value), 1);
  const values = await page.evaluate(() => window.barValues);
  assert.ok(values.includes(1), `bar values: ${values.join(',')}`);
  await badge('busybox').filter({ hasText: 'Running' }).waitFor();
  const ip = card('busybox').locator('[data-field="ip"]');
  await page.waitForFunction(
    (el) => /^10\.172\.5\.\d+$/.test(el.textContent), await ip.elementHandle(), { timeout: 60_000 });
  assert.match(lxcState('busybox'), /RUNNING/);
  for (const action of ['stop', 'force-stop', 'settings', 'reset']) {
    assert.ok(await card('busybox').locator(`[data-action="${action}"]`).isVisible(), action);
  }
  await shot('installed-running');
});

test('a running container: Restart stops and starts it; Console looks like the other actions; focus after an install is on no harmful button', { timeout: STEP }, async () => {
  const focused = await page.evaluate(() => document.activeElement.className);
  assert.ok(!/danger/.test(focused), `focus after the install on "${focused}"`);
  const look = (sel) => card('busybox').locator(sel).evaluate((el) => {
    const st = getComputedStyle(el);
    return `${st.backgroundColor} ${st.color} ${st.borderTopColor}`;
  });
  assert.equal(await look('button.console-open'), await look('[data-action="settings"]'), 'Console is a button like Settings');
  const pid = () => execFileSync('lxc-info', ['-n', 'busybox', '-P', LXC_PATH, '-p', '-H'], { encoding: 'utf8' }).trim();
  const before = pid();
  await card('busybox').locator('[data-action="restart"]').click();
  await card('busybox').locator('.card-note').filter({ hasText: 'Restarted.' }).waitFor({ timeout: 60_000 });
  await badge('busybox').filter({ hasText: 'Running' }).waitFor();
  assert.match(lxcState('busybox'), /RUNNING/);
  assert.notEqual(pid(), before, 'a new init: it was started again');
});

test('after the plain demo, only what can be installed is offered; the rest says how its image comes', { timeout: STEP }, async () => {
  const entries = fs.readFileSync(`${APP}/etc/containers.conf`, 'utf8');
  for (const name of await page.locator('article.card').evaluateAll((cards) => cards.map((c) => c.dataset.name))) {
    const url = new RegExp(`\\[${name}\\][^[]*?Download_Url = (\\S+)`).exec(entries)[1];
    const local = url.startsWith('path:') ? url.slice(5) : null;
    const there = !local || (fs.existsSync(local) && fs.existsSync(`${local}.md5sum`));
    const install = card(name).locator('[data-action="install"]');
    const why = card(name).locator('[data-field="missing"]');
    if (await badge(name).textContent() !== 'Not installed') continue;
    assert.equal(await install.isVisible(), there, `${name}: offered only with its image (${url})`);
    assert.equal(await why.isVisible(), !there, `${name}: the card says why not`);
  }
  if (!fs.existsSync(`${APP}/images/debian.tar.xz`)) {
    assert.match(await card('debian').locator('[data-field="missing"]').textContent(), /\.\/tools\/demo --debian/);
    await shot('image-missing');
  }
});

test('an installed container shows its size on disk, the page the NAS\'s free space', { timeout: STEP }, async () => {
  const { free, onDisk } = await usage();
  assert.ok(onDisk.busybox > 0, JSON.stringify(onDisk));
  const size = card('busybox').locator('[data-field="size"]');
  await size.waitFor();
  assert.equal(await card('busybox').locator('[data-when="measured"] dt').textContent(), 'On disk');
  assertSize(await size.textContent(), onDisk.busybox, 'on disk');
  assert.ok(await card('slowbox').locator('[data-when="measured"]').isHidden(), 'nothing on disk before an install');
  const shown = /^Free on the NAS: (\d+(?:\.\d)?) (B|kB|MB|GB|TB)$/.exec(await page.locator('#free-space').textContent());
  assert.ok(shown, 'the free space is shown');
  // Others write to the volume meanwhile: near the app's figure is enough.
  const bytes = Number(shown[1]) * 1000 ** ['B', 'kB', 'MB', 'GB', 'TB'].indexOf(shown[2]);
  assert.ok(Math.abs(bytes - free) <= free * 0.05, `${shown[0]} for ${free} bytes`);
});

// Bytes allocated to the container's root filesystem, as du counts them.
function du(name) {
  return Number(execFileSync('du', ['-s', '-x', '-B1', `${LXC_PATH}/${name}/rootfs`], { encoding: 'utf8' }).split('\t')[0]);
}

// Waits until the card's "On disk" shows bytes as the page words sizes.
async function showsSize(name, bytes) {
  const text = await page.evaluate(async (b) => (await import('./sizes.js')).formatBytes(b), bytes);
  const size = card(name).locator('[data-field="size"]');
  await page.waitForFunction(([el, t]) => el.textContent === t, [await size.elementHandle(), text], { timeout: 10_000 })
    .catch(async () => assert.fail(`${name}: on disk "${await size.textContent()}", du ${text}`));
}

// What a package installed inside would add: files written in its root
// filesystem while it runs.
function growInside(name, megabytes) {
  fs.mkdirSync(`${LXC_PATH}/${name}/rootfs/var/grown`, { recursive: true });
  fs.writeFileSync(`${LXC_PATH}/${name}/rootfs/var/grown/${Date.now()}`, Buffer.alloc(megabytes << 20, 7));
}

test('what a running container grows by inside is what Remove says it frees', { timeout: STEP }, async () => {
  const before = await card('busybox').locator('[data-field="size"]').textContent();
  growInside('busybox', 24);
  const bytes = du('busybox');
  await card('busybox').locator('[data-action="remove"]').click();
  const dialog = page.locator('#confirm-dialog');
  await dialog.waitFor();
  const frees = /This frees (\d+(?:\.\d)? [kMGT]?B)\./.exec(await dialog.locator('#confirm-text').textContent());
  assert.ok(frees, 'the question names what it frees');
  assertSize(frees[1], bytes, `frees (was ${before} on the card)`);
  await dialog.locator('#confirm-no').click();
  await showsSize('busybox', bytes);
});

test('removing a running container: asked first with the space it frees, stopped and removed, its settings kept', { timeout: STEP }, async () => {
  const onDisk = await card('busybox').locator('[data-field="size"]').textContent();
  const settings = fs.readFileSync(`${LXC_PATH}/busybox/container.conf`, 'utf8');
  await card('busybox').locator('[data-action="remove"]').click();
  const dialog = page.locator('#confirm-dialog');
  await dialog.waitFor();
  assert.equal(await dialog.locator('#confirm-title').textContent(), 'Remove BusyBox (small demo system)?');
  assert.equal(await dialog.locator('#confirm-text').textContent(),
    `Everything stored inside it is lost. This frees ${onDisk}. It is running: it is stopped first. `
    + 'It no longer starts with the NAS; its other settings are kept, so you can install it again.');
  await shot('remove-dialog');
  const replied = page.waitForResponse((r) => /act=remove-container/.test(r.request().postData() || ''));
  await dialog.locator('#confirm-yes').click();
  const reply = await (await replied).json();
  assert.equal(reply.success, true, JSON.stringify(reply));
  await badge('busybox').filter({ hasText: 'Not installed' }).waitFor({ timeout: 60_000 });
  const note = /^Removed: (.+) freed\.$/.exec(await card('busybox').locator('.card-note').textContent());
  assert.ok(note, 'the card says what was freed');
  assertSize(note[1], reply.freed, 'freed');
  assert.ok(!fs.existsSync(`${LXC_PATH}/busybox/rootfs`));
  assert.match(lxcState('busybox'), /STOPPED|none/);
  // All but the start at boot: a removed container no longer starts with the NAS.
  assert.equal(fs.readFileSync(`${LXC_PATH}/busybox/container.conf`, 'utf8'),
    settings.replace('AUTO_START=1', 'AUTO_START=0'));
  assert.ok(await card('busybox').locator('[data-when="measured"]').isHidden());
  assert.ok(await card('busybox').locator('[data-action="install"]').isVisible());
  await shot('removed');
});

test('an install or a reset the NAS lacks the room for is asked about first; with the room, the install just goes', { timeout: STEP }, async () => {
  const dialog = page.locator('#confirm-dialog');
  const sent = [];
  const onRequest = (request) => sent.push(new URLSearchParams(request.postData() || '').get('act'));
  page.on('request', onRequest);
  // The app's own get-usage reply with less free room than asked, else untouched.
  let free = null;
  await page.route('**/cgi-bin/pellucor-cgi', async (route) => {
    if (free === null || !/act=get-usage/.test(route.request().postData() || '')) return route.continue();
    // The test's own HTTP client may send on a kept-alive connection just as
    // the web server closes it ("socket hang up"); a browser would send again.
    const response = await route.fetch().catch(() => route.fetch());
    return route.fulfill({ response, json: { ...(await response.json()), free } });
  });
  const cases = [
    { action: 'install', act: 'install', figure: 'needed', room: false },
    { action: 'install', act: 'install', room: true },
    { action: 'reset', act: 'reset', figure: 'onDisk', room: false },
  ];
  try {
    for (const { action, act, figure, room } of cases) {
      const label = `${action}, ${room ? 'room' : 'no room'}`;
      sent.length = 0;
      const need = figure && (await usage())[figure].busybox;
      assert.ok(room || need > 0, `${label}: the app knows the size`);
      free = room ? null : Math.floor(need / 2);
      await card('busybox').locator(`[data-action="${action}"]`).click();
      if (room) {
        await card('busybox').getByText('Installed and started.').waitFor({ timeout: 60_000 });
        assert.ok(await dialog.isHidden(), label);
        await badge('busybox').filter({ hasText: 'Running' }).waitFor();
        continue;
      }
      await dialog.waitFor();
      const text = await dialog.locator('#confirm-text').textContent();
      const m = /(?:^|\. )BusyBox \(small demo system\) needs about (.+) once unpacked, and the NAS has (.+) free\. (\w+) anyway\?$/
        .exec(text);
      assert.ok(m, `${label}: ${text}`);
      assertSize(m[1], need, label);
      assertSize(m[2], free, label);
      assert.equal(m[3], action === 'install' ? 'Install' : 'Reset', label);
      await shot(`low-space-${action}`);
      await dialog.locator('#confirm-no').click();
      await dialog.waitFor({ state: 'hidden' });
      assert.ok(!sent.includes(act), `${label}: nothing sent`);
    }
  } finally {
    page.off('request', onRequest);
    await page.unrouteAll();
  }
  assert.match(lxcState('busybox'), /RUNNING/);
});

test('changing a setting: the form names the restart, the container restarts with the shared folder', { timeout: STEP }, async () => {
  await card('busybox').locator('[data-action="settings"]').click();
  const dialog = page.locator('#settings-dialog');
  await dialog.locator('#settings-fields').waitFor();
  const options = await dialog.locator('#set-net option').allTextContents();
  assert.deepEqual(options, ['pel0 (default)']);
  assert.ok(await dialog.locator('#set-display').isHidden(), 'no HDMI or VNC for a container without HDMI');
  assert.ok(await dialog.locator('#settings-restart').isHidden());
  await dialog.locator('#set-autostart').check();
  assert.ok(await dialog.locator('#settings-restart').isHidden(), 'start at boot needs no restart');
  await dialog.locator('#set-share').check();
  assert.ok(await dialog.locator('#settings-restart').isVisible());
  // The form says which NAS folder it is and where it appears inside.
  assert.match(await dialog.locator('#set-share-hint').textContent(),
    new RegExp(`The NAS folder ${APP}/share appears inside at /mnt/share\\. .*pellucor-share`));
  await shot('settings-restart-note');
  await dialog.locator('#settings-save').click();
  await card('busybox').getByText('Settings saved. The container was restarted.').waitFor({ timeout: 60_000 });

  const settings = fs.readFileSync(`${LXC_PATH}/busybox/container.conf`, 'utf8');
  assert.match(settings, /SHARE_FOLDER=1/);
  assert.match(settings, /AUTO_START=1/);
  assert.equal(fs.readFileSync(`${LXC_PATH}/busybox/share`, 'utf8'),
    fs.readFileSync(`${APP}/etc/default/share-enable`, 'utf8'));
  assert.match(lxcState('busybox'), /RUNNING/);
  // The shared folder is there inside the running container.
  const mounts = execFileSync('lxc-attach', ['-n', 'busybox', '-P', LXC_PATH, '--', '/bin/cat', '/proc/mounts'],
    { encoding: 'utf8' });
  assert.match(mounts, / \/mnt\/share /);
  // What its root writes there is the app's account's on the NAS.
  execFileSync('lxc-attach', ['-n', 'busybox', '-P', LXC_PATH, '--', '/bin/sh', '-c', 'echo hi > /mnt/share/from-page']);
  const account = Number(execFileSync('id', ['-u', 'pellucor-share'], { encoding: 'utf8' }).trim());
  assert.equal(fs.statSync(`${APP}/share/from-page`).uid, account);
  await page.waitForFunction(
    () => /^10\.172\.5\.\d+$/.test(document.querySelector('article.card[data-name="busybox"] [data-field="ip"]').textContent),
    null, { timeout: 60_000 });
});

// What this machine's display drivers show: HDMI connectors and those with
// a display (any status but "disconnected").
function hdmiTruth() {
  const dir = '/sys/class/drm';
  const names = fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => /^card\d+-HDMI-/.test(n)) : [];
  const connected = names.filter((n) => {
    try {
      return fs.readFileSync(`${dir}/${n}/status`, 'utf8').trim() !== 'disconnected';
    } catch (e) {
      return true;
    }
  });
  return { success: true, outputs: names.length, connected: connected.length };
}

test('HDMI ticked where no display is connected: the form says so beside the box and still saves', { timeout: STEP }, async () => {
  const truth = hdmiTruth();
  assert.deepEqual(await appRequest({ act: 'get-display' }), truth);
  // The form as for a container with HDMI support; get-display the app's own
  // reply, then one with a display connected.
  let display = null;
  await page.route('**/cgi-bin/pellucor-cgi', async (route) => {
    const body = route.request().postData() || '';
    if (/act=get-settings/.test(body)) {
      const response = await route.fetch().catch(() => route.fetch());
      return route.fulfill({ response, json: { hdmi: false, remote: false, ...(await response.json()) } });
    }
    if (display && /act=get-display/.test(body)) return route.fulfill({ json: display });
    return route.continue();
  });
  const dialog = page.locator('#settings-dialog');
  const hint = dialog.locator('#set-hdmi-hint');
  try {
    for (const reply of [null, { success: true, outputs: 1, connected: 0 }, { success: true, outputs: 1, connected: 1 }]) {
      display = reply;
      const { outputs, connected } = reply || truth;
      const label = `${outputs} outputs, ${connected} connected`;
      await card('busybox').locator('[data-action="settings"]').click();
      await dialog.locator('#settings-fields').waitFor();
      assert.ok(await hint.isHidden(), `${label}: nothing said while HDMI is off`);
      const answered = page.waitForResponse((r) => /act=get-display/.test(r.request().postData() || ''));
      await dialog.locator('#set-hdmi').check();
      await answered;
      if (connected > 0) {
        // The words of the case before are cleared once the reply is read.
        await page.waitForFunction(() => document.getElementById('set-hdmi-hint').textContent === '');
        assert.ok(await hint.isHidden(), label);
      } else {
        await hint.waitFor();
        assert.match(await hint.textContent(), outputs === 0
          ? /^This NAS shows no HDMI output .*You can save all the same\.$/
          : /^No display is connected to the NAS's HDMI output.*You can save all the same and connect one later\.$/, label);
        assert.ok(await dialog.locator('#settings-save').isEnabled(), `${label}: saving still allowed`);
        if (!reply) await shot('settings-no-display');
        await dialog.locator('#set-hdmi').uncheck();
        await hint.waitFor({ state: 'hidden' });
      }
      await dialog.locator('#settings-close').click();
      await dialog.waitFor({ state: 'hidden' });
    }
  } finally {
    await page.unrouteAll();
    // A failed case leaves the form to the next test closed.
    if (await dialog.isVisible()) await dialog.locator('#settings-close').click();
  }
});

test('stopping by keyboard: Tab to the Stop button, Enter', { timeout: STEP }, async () => {
  const stop = card('busybox').locator('[data-action="stop"]');
  let reached = false;
  const visited = [];
  for (let i = 0; i < 40 && !reached; i++) {
    await page.keyboard.press('Tab');
    reached = await stop.evaluate((el) => el === document.activeElement);
    visited.push(await page.evaluate(() => {
      const el = document.activeElement;
      return `${el.tagName}${el.dataset.action ? `[${el.dataset.action}]` : ''}${el.id ? `#${el.id}` : ''}`;
    }));
  }
  assert.ok(reached, `the Stop button is reachable with Tab: ${visited.join(' ')}`);
  growInside('busybox', 12);
  const measured = page.waitForResponse((r) => /act=get-usage&measure=busybox/.test(r.request().postData() || ''), { timeout: 60_000 });
  await page.keyboard.press('Enter');
  await badge('busybox').filter({ hasText: 'Stopped' }).waitFor({ timeout: 60_000 });
  // Measured again once it has stopped: what grew inside is counted.
  const { containers: sizes } = await (await measured).json();
  const bytes = du('busybox');
  assert.deepEqual(sizes.find((e) => e.name === 'busybox'), { name: 'busybox', size: bytes });
  await showsSize('busybox', bytes);
  assert.ok(await card('busybox').locator('[data-when="running"]').isHidden(), 'no address while stopped');
  assert.match(lxcState('busybox'), /STOPPED/);
  // Focus stays in the card for the next key press.
  assert.ok(await card('busybox').evaluate((el) => el.contains(document.activeElement)));
  await shot('stopped');
  // A reset of a stopped container starts it at its end: the question says so.
  await card('busybox').locator('[data-action="reset"]').click();
  const dialog = page.locator('#confirm-dialog');
  await dialog.waitFor();
  assert.match(await dialog.locator('#confirm-text').textContent(), /It is started once installed again\./);
  await dialog.locator('#confirm-no').click();
  await dialog.waitFor({ state: 'hidden' });
});

test('an error goes once the state it spoke of is past', { timeout: STEP }, async () => {
  // The start fails in this page (as a NAS that did not answer would
  // make it), then the container is started all the same, as another
  // page would start it.
  await page.route('**/cgi-bin/pellucor-cgi', (route) => (/act=start-container/.test(route.request().postData() || '')
    ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ success: false, error_code: 5401, error_msg: 'Failed to start the container' }) })
    : route.continue()));
  const error = card('busybox').locator('.card-error');
  try {
    await card('busybox').locator('[data-action="start"]').click();
    await error.filter({ hasText: 'The container could not be started.' }).waitFor();
  } finally {
    await page.unrouteAll();
  }
  assert.equal((await appRequest({ act: 'start-container', name: 'busybox' })).success, true);
  await badge('busybox').filter({ hasText: 'Running' }).waitFor({ timeout: 30_000 });
  assert.ok(await error.isHidden(), `a running container says: ${await error.textContent()}`);
  // Stopped again, as the tests after this one find it.
  assert.equal((await appRequest({ act: 'stop-container', name: 'busybox' })).success, true);
  await badge('busybox').filter({ hasText: 'Stopped' }).waitFor({ timeout: 30_000 });
});

test('a second tab: the same user, an install begun in the first one shown within one refresh, no second install asked', { timeout: STEP }, async () => {
  // A download that lasts: the first page's install is still under way
  // when the second page looks.
  pacedServer.setRate(pacedServer.size / 200);
  const second = await context.newPage();
  try {
    await second.goto(`${URL_BASE}/`);
    const other = (name) => second.locator(`article.card[data-name="${name}"]`);
    await other('stallbox').locator('[data-field="status"]').filter({ hasText: 'Not installed' }).waitFor();
    assert.equal(await second.locator('#user').textContent(), `Logged in as ${USER}`);
    await card('stallbox').locator('[data-action="install"]').click();
    await badge('stallbox').filter({ hasText: 'Installing' }).waitFor();
    const seen = Date.now();
    await other('stallbox').locator('[data-field="status"]').filter({ hasText: 'Installing' }).waitFor({ timeout: 15_000 });
    assert.ok(Date.now() - seen <= 12_000, 'within one refresh');
    assert.ok(await other('stallbox').locator('[data-action="install"]').isHidden(), 'no Install beside a running install');
    await other('stallbox').locator('.progress-text').filter({ hasText: /Downloading the image/ }).waitFor();
    await shot('second-tab-installing');
  } finally {
    await second.close();
  }
  await cancelInstall('stallbox');
});

test('a phone-sized screen: one column, nothing wider than the screen', { timeout: STEP }, async () => {
  await page.setViewportSize({ width: 375, height: 740 });
  await page.reload();
  await badge('busybox').waitFor();
  const widths = await page.evaluate(() => ({ page: document.documentElement.scrollWidth, screen: window.innerWidth }));
  assert.ok(widths.page <= widths.screen, JSON.stringify(widths));
  const boxes = await page.locator('article.card').evaluateAll((cards) => cards.map((c) => c.getBoundingClientRect().left));
  assert.equal(new Set(boxes).size, 1, 'cards stack in one column');
  // One line box for its words: "Log out" does not wrap.
  const lines = await page.locator('#logout').evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
  });
  assert.equal(lines, 1, '"Log out" on one line');
  await shot('phone');
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.reload();
  await badge('busybox').waitFor();
});

test('a download shows its bytes and time left in words that agree with the bar, and can be cancelled with its image', { timeout: STEP }, async () => {
  await badge('slowbox').waitFor();
  const words = await recordWords('slowbox');
  await card('slowbox').locator('[data-action="install"]').click();
  const text = card('slowbox').locator('.progress-text');
  const size = fs.statSync(`${APP}/images/busybox.tar.xz`).size;
  await text.filter({ hasText: DOWNLOADING }).waitFor({ timeout: 30_000 });
  const value = await card('slowbox').locator('progress').evaluate((el) => el.value);
  assert.ok(value > 0 && value < 0.6, `bar at ${value}, within the download's stretch`);
  const shown = DOWNLOADING.exec(await text.textContent());
  assertSize(shown[3], size, 'the image\'s size');
  assertAgree(await words());
  assert.equal(await badge('slowbox').textContent(), 'Installing');
  await shot('download-progress');

  await card('slowbox').locator('[data-action="cancel"]').click();
  const dialog = page.locator('#confirm-dialog');
  await dialog.waitFor();
  await dialog.locator('#confirm-option').check();
  await shot('cancel-dialog');
  await dialog.locator('#confirm-yes').click();
  await card('slowbox').getByText('Install cancelled.').waitFor();
  await badge('slowbox').filter({ hasText: 'Not installed' }).waitFor();
  // A progress reply still on its way when the install was cancelled must
  // not be shown as a failure.
  await page.waitForTimeout(1500);
  assert.ok(await card('slowbox').locator('.card-error').isHidden(), await card('slowbox').innerText());
  assert.ok(!fs.existsSync(`${LXC_PATH}/slowbox/rootfs`));
  assert.ok(!fs.existsSync(`${APP}/slowbox/slowbox.tar.xz`), 'the downloaded image went with the install');
  const progress = JSON.parse(fs.readFileSync(`${APP}/etc/download.json`, 'utf8') || '{}');
  assert.ok(!('slowbox' in progress), 'no progress entry is left');
});

test('a server that slows down and then stalls: the time left never climbs while bytes come, the stall is named', { timeout: 120_000 }, async () => {
  const { size, setRate } = pacedServer;
  const words = await recordWords('stallbox');
  const text = card('stallbox').locator('.progress-text');
  const cut = (part) => (installEntry('stallbox')?.download_now ?? 0) >= part * size;
  const until = async (ok, what, ms = 40_000) => {
    for (const end = Date.now() + ms; !(await ok());) {
      assert.ok(Date.now() < end, what);
      await page.waitForTimeout(200);
    }
  };
  setRate(size / 6);
  await card('stallbox').locator('[data-action="install"]').click();
  await until(() => cut(0.2), 'a fifth of the image came');
  // A tenth of the speed: an average over the whole download climbs.
  setRate(size / 60);
  await until(() => cut(0.3), 'a tenth more came');
  setRate(0);
  const stalled = Date.now();
  await text.filter({ hasText: /The server has sent nothing for \d+ s/ }).waitFor({ timeout: 30_000 });
  assert.ok(Date.now() - stalled < 30_000, 'named as stalled within 30 s');
  await shot('download-stalled');
  const seen = await words();
  assertAgree(seen);
  // Seconds left in the words, in order, up to the stall.
  const lefts = seen.map(([w]) => /about (\d+) (s|min) left/.exec(w))
    .filter(Boolean).map(([, n, unit]) => Number(n) * (unit === 'min' ? 60 : 1));
  assert.ok(lefts.length >= 2, `times left: ${lefts.join(',')}`);
  lefts.forEach((v, i) => assert.ok(i === 0 || v <= lefts[i - 1], `times left: ${lefts.join(',')}`));

  await cancelInstall('stallbox');
});

test('a failed install is told in words', { timeout: STEP }, async () => {
  // Its image is on the NAS, with an md5 file it does not match.
  await card('brokenbox').locator('[data-action="install"]').click();
  const error = card('brokenbox').locator('.card-error');
  await error.filter({ hasText: 'The image is missing or damaged: its checksum does not match.' }).waitFor();
  assert.doesNotMatch(await page.locator('main').innerText(), /error_code|success|\{/);
  assert.equal(await badge('brokenbox').textContent(), 'Not installed');
  await shot('install-error');
});

test('a failed install also gives the installer\'s own reason, as text, when the app has one', { timeout: STEP }, async () => {
  // The install and its failure are real; the app's answer about the reason
  // is stubbed, one way per case.
  const SENTENCE = 'The image is missing or damaged: its checksum does not match.';
  const REASON = '<b>broken.tar.xz</b>: checksum 1f3a expected, 9c0d found';
  const cases = [
    { how: 'install', reply: { success: true, reason: REASON }, shown: REASON },
    { how: 'install', reply: { success: true }, shown: null },
    { how: 'install', reply: { success: false, error_code: 5301, error_msg: 'unknown act' }, shown: null },
    // An app without the request: its bare reply, as lighttpd may pass it on.
    { how: 'install', reply: 'http 500', shown: null },
    { how: 'reload', reply: { success: true, reason: REASON }, shown: REASON },
  ];
  const error = card('brokenbox').locator('.card-error');
  const reason = error.locator('.error-reason');
  try {
    for (const { how, reply, shown } of cases) {
      const label = `${how} ${JSON.stringify(reply)}`;
      const asked = [];
      let answered;
      const done = new Promise((resolve) => { answered = resolve; });
      await page.unrouteAll();
      await page.route('**/cgi-bin/pellucor-cgi', async (route) => {
        const request = route.request();
        if (!/act=get-install-detail/.test(request.postData() || '')) return route.continue();
        asked.push({ body: request.postData(), token: request.headers()['x-nas-csrf'] });
        await (reply === 'http 500'
          ? route.fulfill({ status: 500, contentType: 'text/html', body: '<h1>500 Internal Server Error</h1>' })
          : route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) }));
        answered();
      });
      if (how === 'install') await card('brokenbox').locator('[data-action="install"]').click();
      else await page.reload();
      await error.filter({ hasText: SENTENCE }).waitFor();
      await done;
      if (shown) {
        await reason.waitFor();
        assert.equal(await reason.textContent(), shown, label);
        assert.equal(await reason.locator('*').count(), 0, `${label}: the reason is no markup`);
        assert.equal(await error.evaluate((el) => el.firstChild.textContent), how === 'reload'
          ? `The last install did not finish. ${SENTENCE}` : SENTENCE, label);
      } else {
        // Nothing is coming: the page has had the answer and time to show it.
        await page.waitForTimeout(1000);
        assert.equal(await reason.count(), 0, label);
        assert.equal(await error.textContent(), SENTENCE, label);
      }
      assert.equal(asked.length, 1, `${label}: asked once`);
      assert.equal(new URLSearchParams(asked[0].body).get('name'), 'brokenbox', label);
      assert.ok(asked[0].token, `${label}: with the anti-forgery header`);
      assert.equal(await badge('brokenbox').textContent(), 'Not installed', label);
    }
    await shot('install-error-reason');
  } finally {
    await page.unrouteAll();
  }
});

test('one bar through an install: it never goes back, says what each phase does, and Cancel goes once the container is being started', { timeout: STEP }, async () => {
  const bar = await recordBar('pacedbox');
  const text = card('pacedbox').locator('.progress-text');
  const cancel = card('pacedbox').locator('[data-action="cancel"]');
  // The installer's measures of the unpacking are stubbed; the install, its
  // download and its progress are real. A fresh container claims its ids
  // under the app's id lock once its unpacking has begun: holding that lock
  // keeps the install in that phase for as long as the test needs.
  const setDetail = await stubInstallDetail({ success: true, unpacked: 0.4, time_left: 10 });
  let lock = await holdLock('pellucor_idmap');
  try {
    await card('pacedbox').locator('[data-action="install"]').click();
    await text.filter({ hasText: /^\d+% · Downloading the image, about \d+ (s|min) left$/ }).waitFor();
    await text.filter({ hasText: '77% · Unpacking, about 10 s left' }).waitFor({ timeout: 60_000 });
    assert.equal(installEntry('pacedbox')?.status, 1, 'the real install is unpacking');
    assert.ok(await cancel.isVisible(), 'an unpacking install can be cancelled');
    await shot('install-unpacking');
    // The installer tells it has begun starting the container.
    setDetail({ success: true, unpacked: 1, starting: true });
    await text.filter({ hasText: 'Starting the container' }).waitFor();
    assert.ok(await cancel.isHidden(), 'no cancel once the container is being started');
    lock.release();
    lock = null;
    await card('pacedbox').getByText('Installed and started.').waitFor({ timeout: 60_000 });
  } finally {
    lock?.release();
    await page.unrouteAll();
  }
  const values = await bar();
  const seen = `bar values: ${values.join(',')}`;
  values.forEach((v, i) => assert.ok(i === 0 || v >= values[i - 1], seen));
  assert.equal(values.at(-1), 1, seen);
  assert.ok(values.some((v) => v > 0 && v < 0.6), `a download phase: ${seen}`);
  assert.ok(values.some((v) => Math.abs(v - 0.77) < 1e-6), `40 % of the unpacking: ${seen}`);
  assert.ok(values.some((v) => Math.abs(v - 0.95) < 1e-6), `the start: ${seen}`);
  await badge('pacedbox').filter({ hasText: 'Running' }).waitFor();
});

test('starting or installing one container while another runs: the page asks first, naming both; the stopped one says why', { timeout: STEP }, async () => {
  const dialog = page.locator('#confirm-dialog');
  const sent = [];
  const onRequest = (request) => sent.push(request.postData() || '');
  page.on('request', onRequest);
  try {
    const cases = [
      { name: 'brokenbox', action: 'install', act: 'install',
        text: 'Installing BusyBox with a damaged image starts it when done and stops BusyBox paced.' },
      { name: 'busybox', action: 'start', act: 'start-container',
        text: 'Starting BusyBox (small demo system) stops BusyBox paced.' },
    ];
    for (const { name, action, act, text } of cases) {
      sent.length = 0;
      await card(name).locator(`[data-action="${action}"]`).click();
      await dialog.waitFor();
      assert.equal(await dialog.locator('#confirm-text').textContent(), text);
      assert.equal(await dialog.locator('#confirm-no').textContent(), 'Cancel');
      await dialog.locator('#confirm-no').click();
      await dialog.waitFor({ state: 'hidden' });
      assert.ok(!sent.some((body) => new URLSearchParams(body).get('act') === act), `${act}: nothing sent`);
      assert.match(lxcState('pacedbox'), /RUNNING/, `${act}: cancelled`);
      assert.equal(await badge('pacedbox').textContent(), 'Running');
    }
    assert.match(lxcState('busybox'), /STOPPED/);
    assert.equal(await badge('brokenbox').textContent(), 'Not installed');
  } finally {
    page.off('request', onRequest);
  }

  await card('busybox').locator('[data-action="start"]').click();
  await dialog.locator('#confirm-yes').click();
  await badge('busybox').filter({ hasText: 'Running' }).waitFor({ timeout: 60_000 });
  const why = card('pacedbox').locator('[data-field="stopped-why"]');
  await why.filter({ hasText: 'Stopped because BusyBox (small demo system) was started.' }).waitFor();
  assert.equal(await badge('pacedbox').textContent(), 'Stopped');
  assert.match(lxcState('pacedbox'), /STOPPED/);
  assert.match(lxcState('busybox'), /RUNNING/);
  await shot('stopped-by-other');
  await page.reload();
  await badge('pacedbox').waitFor();
  assert.ok(await why.isHidden(), 'said until the page reloads');
});

test('start at boot for one container: ticking it on one takes it off the other', { timeout: STEP }, async () => {
  const settingsOf = async (name) => {
    const { success, ...settings } = await appRequest({ act: 'get-settings', name });
    assert.equal(success, true, name);
    return settings;
  };
  // The owner's marks as set here: starts and stops leave them as they are.
  for (const [name, autostart] of [['busybox', '1'], ['pacedbox', '0']]) {
    const { success } = await appRequest({ act: 'set-settings', name, autostart });
    assert.equal(success, true, name);
  }
  await page.reload();
  await badge('pacedbox').waitFor();
  const busyboxBefore = await settingsOf('busybox');
  assert.equal(busyboxBefore.autostart, true);
  assert.equal((await settingsOf('pacedbox')).autostart, false);
  const fact = (name) => card(name).locator('[data-field="autostart"]');
  await fact('busybox').filter({ hasText: 'Yes' }).waitFor();
  assert.equal(await fact('pacedbox').textContent(), 'No');

  await card('pacedbox').locator('[data-action="settings"]').click();
  const dialog = page.locator('#settings-dialog');
  await dialog.locator('#settings-fields').waitFor();
  const hint = dialog.locator('#set-autostart-hint');
  assert.equal(await hint.textContent(), 'Only one container starts with the NAS.');
  await dialog.locator('#set-autostart').check();
  assert.equal(await hint.textContent(),
    'Only one container starts with the NAS: saving takes it off BusyBox (small demo system).');
  await shot('settings-autostart');
  await dialog.locator('#settings-save').click();
  await card('pacedbox').getByText('Settings saved.').waitFor();

  assert.equal((await settingsOf('pacedbox')).autostart, true);
  assert.deepEqual(await settingsOf('busybox'), { ...busyboxBefore, autostart: false });
  await fact('busybox').filter({ hasText: 'No' }).waitFor();
  assert.equal(await fact('pacedbox').textContent(), 'Yes');
  assert.match(lxcState('busybox'), /RUNNING/, 'the other container was not restarted');
});

test('a reset while another container runs: asked first, Cancel goes once the container is being started', { timeout: STEP }, async () => {
  // No measures from the installer: the start phase shows in the app's own
  // progress reply.
  await stubInstallDetail({ success: true });
  try {
    await card('pacedbox').locator('[data-action="reset"]').click();
    const dialog = page.locator('#confirm-dialog');
    await dialog.waitFor();
    assert.match(await dialog.locator('#confirm-text').textContent(),
      /Everything stored inside it is lost\. Installing BusyBox paced starts it when done and stops BusyBox \(small demo system\)\.$/);
    await dialog.locator('#confirm-yes').click();
    const text = card('pacedbox').locator('.progress-text');
    await text.filter({ hasText: 'Starting the container' }).waitFor({ timeout: 60_000 });
    assert.ok(await card('pacedbox').locator('[data-action="cancel"]').isHidden());
    await card('pacedbox').getByText('Installed and started.').waitFor({ timeout: 60_000 });
  } finally {
    await page.unrouteAll();
  }
  await card('busybox').locator('[data-field="stopped-why"]')
    .filter({ hasText: 'Stopped because BusyBox paced was installed and started.' }).waitFor();
  assert.match(lxcState('busybox'), /STOPPED/);
  await card('pacedbox').locator('[data-action="stop"]').click();
  await badge('pacedbox').filter({ hasText: 'Stopped' }).waitFor({ timeout: 60_000 });
});

test('a request from another site is refused and changes nothing', { timeout: STEP }, async () => {
  const other = await context.newPage();
  await other.goto('http://localhost:9000/');
  await other.waitForURL(`${URL_BASE}/cgi-bin/pellucor-cgi`);
  const body = await other.locator('body').innerText();
  assert.match(body, /5000|500 Internal Server Error/, body);
  await other.close();
  assert.match(lxcState('busybox'), /STOPPED/);
});

test('a request without the anti-forgery header is refused', { timeout: STEP }, async () => {
  const answer = await page.evaluate(async () => {
    const r = await fetch('/cgi-bin/pellucor-cgi', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: 'act=start-container&name=busybox',
    });
    return `${r.status} ${await r.text()}`;
  });
  assert.match(answer, /"error_code": 5000|^500 /, answer);
  assert.match(lxcState('busybox'), /STOPPED/);
});

test('a bare reply the web server turned into a 500 is told apart by the session', { timeout: STEP }, async () => {
  // What lighttpd now and then makes of the app's header-less replies, here
  // for the start requests only.
  await page.route('**/cgi-bin/pellucor-cgi', (route) => (/act=start-container/.test(route.request().postData() || '')
    ? route.fulfill({ status: 500, contentType: 'text/html', body: '<h1>500 Internal Server Error</h1>' })
    : route.continue()));
  await card('busybox').locator('[data-action="start"]').click();
  await card('busybox').locator('.card-error')
    .filter({ hasText: 'The app did not recognise this request. Reload the page and try again.' }).waitFor();
  assert.match(lxcState('busybox'), /STOPPED/);

  const store = '/var/lib/nas/sessions';
  for (const f of fs.readdirSync(store)) fs.rmSync(path.join(store, f));
  // The page's own periodic refresh may meet the ended session first and
  // leave for the login page before the click lands: either way is right.
  await card('busybox').locator('[data-action="start"]').click({ timeout: 5000 }).catch(() => {});
  await page.waitForURL(/login\.html\?reason=expired/);
  await page.unrouteAll();
  await logIn();
});

test('an expired session leads back to the login page and runs nothing', { timeout: STEP }, async () => {
  const store = '/var/lib/nas/sessions';
  for (const f of fs.readdirSync(store)) fs.rmSync(path.join(store, f));
  // The page's own periodic refresh may meet the ended session first and
  // leave for the login page before the click lands: either way is right.
  await card('busybox').locator('[data-action="start"]').click({ timeout: 5000 }).catch(() => {});
  await page.waitForURL(/login\.html\?reason=expired/);
  await page.getByText('Your login session has ended. Please log in again.').waitFor();
  assert.match(lxcState('busybox'), /STOPPED/);
  await shot('session-expired');
});

test('logging out ends the session on the NAS too', { timeout: STEP }, async () => {
  await logIn();
  assert.equal(fs.readdirSync('/var/lib/nas/sessions').length, 1);
  await page.click('#logout');
  await page.waitForURL(/login\.html\?reason=logged-out/);
  await page.getByText('You have logged out.').waitFor();
  assert.equal(fs.readdirSync('/var/lib/nas/sessions').length, 0);
  const cookies = await context.cookies();
  assert.ok(!cookies.some((c) => c.name === 'nas_sid' && c.value), JSON.stringify(cookies));
});

test('too many failed logins: the login page tells how long to wait, in words', { timeout: STEP }, async () => {
  // A name in a wait of 30 s, as its failures would have left it.
  const record = '/var/lib/nas/login-guard/failures';
  const before = fs.existsSync(record) ? fs.readFileSync(record, 'utf8') : '';
  const now = Date.now();
  fs.mkdirSync(path.dirname(record), { recursive: true, mode: 0o700 });
  fs.writeFileSync(record, `${before}user waiting-owner 9 ${now + 30_000} ${now}\n`, { mode: 0o600 });
  try {
    await page.fill('#user', 'waiting-owner');
    await page.fill('#password', 'any password');
    await page.click('#login-submit');
    await page.getByText(/^Too many failed logins\. Please wait (30|29) seconds, then try again\.$/).waitFor();
    assert.equal(await page.isDisabled('#login-submit'), true);
    await shot('login-wait');
  } finally {
    fs.writeFileSync(record, before, { mode: 0o600 });
  }
});
