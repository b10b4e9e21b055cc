// "Add a distribution" in headless Chromium against the app that tools/demo
// installed inside the sandbox: the real CGI reads image servers of the
// test's own (lighttpd over HTTPS with a CA of the test's, trusted as the
// sandbox's system store; another server that is down), adds an image to
// the catalog, installs and boots it, opens its console. The steps build on
// each other and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { launchChromium } from './chromium.mjs';

const URL_BASE = process.env.PELLUCOR_URL;
const USER = process.env.PELLUCOR_USER;
const PASSWORD = process.env.PELLUCOR_PASSWORD;
const APP = '/usr/local/Vantmere/pellucor';
const LXC_PATH = `${APP}/containers`;
const SERVERS_CONF = `${APP}/etc/image-servers.conf`;
const TRUST_STORE = '/etc/ssl/certs/ca-certificates.crt';
const HERE = path.dirname(new URL(import.meta.url).pathname);
const PUBLISH = path.join(HERE, '../../tools/publish-images');
const SHOTS = path.join(HERE, 'screenshots');
const WORK = '/tmp/pellucor-browser/distributions';
const STEP = 120_000;

let context;
let page;
let server;
let keptTrust;
let keptServers;
let serverBase;

function card(name) {
  return page.locator(`article.card[data-name="${name}"]`);
}

function badge(name) {
  return card(name).locator('[data-field="status"]');
}

function run(cmd, args) {
  return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// A port nothing listens on (bound, read back and let go).
function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// The test's CA and a certificate for 127.0.0.1 signed by it.
function makeCa(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run('openssl', ['req', '-x509', ...ec, '-keyout', `${dir}/ca.key`, '-out', `${dir}/ca.pem`, '-days', '2',
    '-subj', '/CN=pellucor browser test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run('openssl', ['req', ...ec, '-keyout', `${dir}/server.key`, '-out', `${dir}/server.csr`, '-subj', '/CN=127.0.0.1']);
  fs.writeFileSync(`${dir}/server.ext`, 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
  run('openssl', ['x509', '-req', '-in', `${dir}/server.csr`, '-CA', `${dir}/ca.pem`, '-CAkey', `${dir}/ca.key`,
    '-CAcreateserial', '-days', '2', '-extfile', `${dir}/server.ext`, '-out', `${dir}/server.crt`]);
  fs.writeFileSync(`${dir}/server.pem`, fs.readFileSync(`${dir}/server.crt`) + fs.readFileSync(`${dir}/server.key`));
}

// lighttpd over HTTPS serving root; resolves once it accepts connections.
async function httpsServer(root, pem) {
  const port = await freePort();
  const conf = `${WORK}/lighttpd.conf`;
  fs.writeFileSync(conf, [
    `server.document-root = "${root}"`, 'server.bind = "127.0.0.1"', `server.port = ${port}`,
    'server.modules = ("mod_openssl")', 'ssl.engine = "enable"', `ssl.pemfile = "${pem}"`,
    `server.errorlog = "${WORK}/lighttpd-error.log"`, 'server.stat-cache-engine = "disable"',
    'mimetype.assign = (".xz" => "application/x-xz", ".json" => "application/json")', '',
  ].join('\n'));
  const child = spawn('lighttpd', ['-D', '-f', conf], { stdio: 'ignore' });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  for (;;) {
    if (await accepts(port)) break;
    const gone = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 50))]);
    if (gone) throw new Error(`lighttpd did not start: ${fs.readFileSync(`${WORK}/lighttpd-error.log`, 'utf8')}`);
  }
  return { child, base: `https://127.0.0.1:${port}` };
}

function publish(dist, release, os, build, more = []) {
  run(PUBLISH, [`${WORK}/server`, `${APP}/images/busybox.tar.xz`, '--dist', dist, '--release', release,
    '--os', os, '--build', build, ...more]);
}

// A catalog entry of the test's own over plain HTTP with no digest: the
// shipped busybox container's folder under another name.
function addPlainEntry(name, url) {
  fs.appendFileSync(`${APP}/etc/containers.conf`,
    `\n[${name}]\nDisplay = BusyBox from a plain web server\nDownload_Url = ${url}\nSupport_HDMI = no\n`);
  const to = `${LXC_PATH}/${name}`;
  fs.mkdirSync(to, { recursive: true });
  const config = fs.readFileSync(`${LXC_PATH}/busybox/config`, 'utf8')
    .replaceAll('/containers/busybox/', `/containers/${name}/`)
    .replace('lxc.uts.name = busybox', `lxc.uts.name = ${name}`)
    .replace(/lxc\.net\.0\.hwaddr = .*/, 'lxc.net.0.hwaddr = 00:16:3e:5e:00:1d');
  fs.writeFileSync(`${to}/config`, config);
  fs.writeFileSync(`${to}/container.conf`, '[Setting]\nNET=\nHDMI=0\nVNC_REMOTE=0\nAUTO_START=0\nSHARE_FOLDER=0\n');
  fs.writeFileSync(`${to}/net`, '# link\n');
  fs.writeFileSync(`${to}/share`, '# No shared folder.\n');
}

async function openDialog() {
  await page.locator('#add-distribution').click();
  const dialog = page.locator('#add-dialog');
  await dialog.waitFor();
  await dialog.locator('#add-loading').waitFor({ state: 'hidden' });
  return dialog;
}

function row(dialog, product) {
  return dialog.locator(`.image-row[data-product="${product}"]`);
}

// The confirm dialog, when the click asked a question: answered yes.
async function confirmIfAsked() {
  const dialog = page.locator('#confirm-dialog');
  if (await dialog.isVisible()) await dialog.locator('#confirm-yes').click();
}

before(async () => {
  assert.ok(URL_BASE && USER && PASSWORD, 'PELLUCOR_URL, PELLUCOR_USER and PELLUCOR_PASSWORD come from tools/demo');
  fs.rmSync(WORK, { recursive: true, force: true });
  fs.mkdirSync(WORK, { recursive: true });
  fs.mkdirSync(SHOTS, { recursive: true });
  makeCa(`${WORK}/ca`);
  publish('busybox', 'testing', 'BusyBox', '20270101_10:00', ['--release-title', 'test build']);
  publish('tinylinux', '1', 'TinyLinux', '20270101_10:00');
  publish('tinylinux', '1', 'TinyLinux', '20270101_11:00', ['--variant', 'cloud']);
  server = await httpsServer(`${WORK}/server`, `${WORK}/ca/server.pem`);
  serverBase = server.base;

  context = await launchChromium();
  page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(30_000);
});

after(async () => {
  await context?.close();
  server?.child.kill();
  if (keptTrust) fs.writeFileSync(TRUST_STORE, keptTrust);
  if (keptServers) fs.writeFileSync(SERVERS_CONF, keptServers);
  else fs.rmSync(SERVERS_CONF, { force: true });
});

test('the demo serves its own image server over HTTPS, trusted by the system store, and lists it', { timeout: STEP }, async () => {
  // curl with the system's store only, as the app's requests are made.
  const images = JSON.parse(run('curl', ['-sSf', 'https://127.0.0.1:8443/streams/v1/images.json']));
  const product = images.products['busybox:demo:amd64:default'];
  assert.equal(product?.os, 'BusyBox');
  const [build] = Object.values(product.versions);
  const item = build.items['root.tar.xz'];
  assert.match(item.sha256, /^[0-9a-f]{64}$/);
  const served = run('curl', ['-sSf', '-o', '/dev/null', '-w', '%{size_download}', `https://127.0.0.1:8443/${item.path}`]);
  assert.equal(Number(served), item.size);
  // Only what it publishes: none of the app's page or programs on that port.
  const cgi = run('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', 'https://127.0.0.1:8443/cgi-bin/pellucor-cgi']);
  assert.equal(cgi, '403');
  assert.match(fs.readFileSync(SERVERS_CONF, 'utf8'), /^\[pellucor-demo\]\nUrl = https:\/\/127\.0\.0\.1:8443$/m);

  // From here on the app reads the test's servers, trusted as the harness
  // trusts its CA: written over the system's store.
  keptTrust = fs.existsSync(TRUST_STORE) ? fs.readFileSync(TRUST_STORE) : null;
  fs.mkdirSync(path.dirname(TRUST_STORE), { recursive: true });
  fs.writeFileSync(TRUST_STORE, fs.readFileSync(`${WORK}/ca/ca.pem`));
  keptServers = fs.readFileSync(SERVERS_CONF);
  fs.writeFileSync(SERVERS_CONF, `[test-images]\nUrl = ${serverBase}\n\n[down-mirror]\nUrl = https://127.0.0.1:${await freePort()}\n`);
});

test('the dialog groups the server\'s images by distribution and release, names the server that is down, filters', { timeout: STEP }, async () => {
  await page.goto(URL_BASE);
  await page.fill('#user', USER);
  await page.fill('#password', PASSWORD);
  await page.click('#login-submit');
  await badge('busybox').waitFor();
  const dialog = await openDialog();
  assert.deepEqual(await dialog.locator('.image-group h3').allTextContents(), ['BusyBox test build', 'TinyLinux 1']);
  const tiny = dialog.locator('.image-group', { hasText: 'TinyLinux 1' });
  assert.deepEqual(await tiny.locator('.image-variant').allTextContents(), ['cloud', 'default']);
  assert.match(await row(dialog, 'tinylinux:1:amd64:cloud').textContent(), /built 2027-01-01 11:00 UTC/);
  const errors = dialog.locator('#add-servers');
  assert.ok(await errors.isVisible());
  assert.match(await errors.textContent(), /^The image server down-mirror could not be read: .+/);
  assert.doesNotMatch(await errors.textContent(), /test-images/);
  assert.equal(await dialog.locator('#add-hdmi').isChecked(), false, 'HDMI is off unless asked');

  await dialog.locator('#add-filter').fill('cloud');
  assert.equal(await dialog.locator('.image-row').count(), 1);
  assert.ok(await row(dialog, 'tinylinux:1:amd64:cloud').isVisible());
  await dialog.locator('#add-filter').fill('no such system');
  assert.equal(await dialog.locator('.image-row').count(), 0);
  assert.equal(await dialog.locator('#add-none').textContent(), 'No image matches the filter.');
  await dialog.locator('#add-filter').fill('');
  assert.equal(await dialog.locator('.image-row').count(), 3);
  await page.screenshot({ path: path.join(SHOTS, 'add-distribution.png') });
  await dialog.locator('#add-close').click();
});

test('at phone width the dialog fits the screen', { timeout: STEP }, async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  try {
    const dialog = await openDialog();
    const box = await dialog.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 390, `the dialog within the screen: ${JSON.stringify(box)}`);
    for (const b of await dialog.locator('.image-row button').all()) {
      const r = await b.boundingBox();
      assert.ok(r.x + r.width <= box.x + box.width, 'each Add button within the dialog');
    }
    const wide = await dialog.evaluate((d) => d.scrollWidth > d.clientWidth);
    assert.equal(wide, false, 'nothing in the dialog scrolls sideways');
    await page.screenshot({ path: path.join(SHOTS, 'add-distribution-phone.png') });
    await dialog.locator('#add-close').click();
  } finally {
    await page.setViewportSize({ width: 1280, height: 860 });
  }
});

test('an added image gets a card offering Install; installed, it boots and its console answers', { timeout: 240_000 }, async () => {
  const dialog = await openDialog();
  await row(dialog, 'busybox:testing:amd64:default').locator('button').click();
  await dialog.waitFor({ state: 'hidden' });
  const install = card('busybox-testing').locator('[data-action="install"]');
  await install.waitFor();
  assert.equal(await badge('busybox-testing').textContent(), 'Not installed');
  assert.equal(await card('busybox-testing').locator('[data-field="server"]').textContent(), 'test-images');
  assert.equal(await card('busybox-testing').locator('[data-field="hdmi"]').textContent(), 'Not supported');
  assert.ok(await install.evaluate((b) => b === document.activeElement), 'the new card\'s Install has the focus');
  // The dialog knows it is in the list now.
  const again = await openDialog();
  assert.equal(await row(again, 'busybox:testing:amd64:default').locator('button').textContent(), 'In the list');
  await again.locator('#add-close').click();

  await install.click();
  // Another container running: the question names its stop.
  await Promise.race([
    page.locator('#confirm-dialog').waitFor(),
    badge('busybox-testing').filter({ hasText: 'Installing' }).waitFor(),
  ]);
  await confirmIfAsked();
  await badge('busybox-testing').filter({ hasText: 'Running' }).waitFor({ timeout: 180_000 });
  assert.ok(fs.existsSync(`${APP}/busybox-testing/busybox-testing.meta.tar.xz`), 'the meta beside the image');

  const term = await context.newPage();
  term.setDefaultTimeout(30_000);
  await term.goto(`${URL_BASE}/console.html?name=busybox-testing`);
  await term.locator('#status', { hasText: 'Root shell in busybox-testing' }).waitFor();
  await term.locator('.xterm').click();
  await term.keyboard.type('echo "up:$(hostname)"');
  await term.keyboard.press('Enter');
  await term.waitForFunction(() => /^up:busybox-testing\s*$/m.test(document.querySelector('.xterm-rows')?.innerText || ''));
  await term.close();
});

test('a newer build on the server shows on the installed card, which a Reset takes', { timeout: STEP }, async () => {
  publish('busybox', 'testing', 'BusyBox', '20270102_10:00', ['--release-title', 'test build']);
  const dialog = await openDialog();
  await dialog.locator('#add-refresh').click();
  await dialog.locator('#add-loading').waitFor({ state: 'hidden' });
  assert.match(await row(dialog, 'busybox:testing:amd64:default').textContent(), /built 2027-01-02 10:00 UTC/);
  await dialog.locator('#add-close').click();
  const newer = card('busybox-testing').locator('[data-field="newer"]');
  await newer.waitFor({ timeout: 30_000 });
  assert.equal(await newer.textContent(), 'Newer image available (built 2027-01-02 10:00 UTC): a Reset installs it.');
  await card('busybox-testing').screenshot({ path: path.join(SHOTS, 'newer-image.png') });

  await card('busybox-testing').locator('[data-action="reset"]').click();
  const confirm = page.locator('#confirm-dialog');
  await confirm.waitFor();
  assert.match(await confirm.locator('#confirm-text').textContent(),
    /^The container is stopped and installed again from the image server's newer image \(built 2027-01-02 10:00 UTC\)\./);
  await confirm.locator('#confirm-yes').click();
  await badge('busybox-testing').filter({ hasText: 'Installing' }).waitFor();
  await badge('busybox-testing').filter({ hasText: 'Running' }).waitFor({ timeout: 90_000 });
  const entry = /\[busybox-testing\][^[]*/.exec(fs.readFileSync(`${APP}/etc/containers.conf`, 'utf8'))[0];
  assert.match(entry, /^Image_Build = 20270102_10:00$/m);
  await newer.waitFor({ state: 'hidden' });
});

test('an entry added from a server and not installed can be removed from the list; an installed one can\'t', { timeout: STEP }, async () => {
  assert.ok(await card('busybox-testing').locator('[data-action="forget"]').isHidden(), 'not beside an installed one');
  const dialog = await openDialog();
  await row(dialog, 'tinylinux:1:amd64:cloud').locator('button').click();
  await dialog.waitFor({ state: 'hidden' });
  const forget = card('tinylinux-1-cloud').locator('[data-action="forget"]');
  await forget.waitFor();
  await card('tinylinux-1-cloud').screenshot({ path: path.join(SHOTS, 'remove-from-list.png') });
  await forget.click();
  const confirm = page.locator('#confirm-dialog');
  await confirm.waitFor();
  assert.equal(await confirm.locator('#confirm-title').textContent(), 'Remove TinyLinux 1 from the list?');
  await confirm.locator('#confirm-yes').click();
  await card('tinylinux-1-cloud').waitFor({ state: 'detached' });
  assert.ok(!fs.existsSync(`${LXC_PATH}/tinylinux-1-cloud`), 'its container folder went with it');
  const again = await openDialog();
  assert.equal(await row(again, 'tinylinux:1:amd64:cloud').locator('button').textContent(), 'Add');
  await again.locator('#add-close').click();
});

test('installing from a source nothing vouches for asks first; Back installs nothing', { timeout: STEP }, async () => {
  addPlainEntry('plainbox', 'http://127.0.0.1:9/plain/busybox.tar.xz');
  await page.reload();
  await badge('plainbox').waitFor();
  await card('plainbox').locator('[data-action="install"]').click();
  const confirm = page.locator('#confirm-dialog');
  await confirm.waitFor();
  assert.match(await confirm.locator('#confirm-text').textContent(), /^The source of this image can't be verified/);
  assert.equal(await confirm.locator('#confirm-yes').textContent(), 'Install anyway');
  await page.screenshot({ path: path.join(SHOTS, 'unverified-source.png') });
  await confirm.locator('#confirm-no').click();
  await confirm.waitFor({ state: 'hidden' });
  assert.equal(await badge('plainbox').textContent(), 'Not installed');
  const file = `${APP}/etc/download.json`;
  const progress = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8') || '{}') : {};
  assert.equal(progress.plainbox, undefined, 'no install began');
});
