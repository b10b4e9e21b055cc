// Backups as a NAS owner makes and uses them from the page, in headless
// Chromium against the app that tools/demo installed inside the sandbox:
// real lighttpd, pellucor-cgi, library and a running busybox container. The
// steps build on each other and run in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { launchChromium } from './chromium.mjs';

const URL_BASE = process.env.PELLUCOR_URL;
const USER = process.env.PELLUCOR_USER;
const PASSWORD = process.env.PELLUCOR_PASSWORD;
const APP = '/usr/local/Vantmere/pellucor';
const LXC_PATH = `${APP}/containers`;
const FOLDER = `${APP}/backups/busybox`;
const SHOTS = path.join(path.dirname(new URL(import.meta.url).pathname), 'screenshots');
const STEP = 120_000;
const LABEL = 'BusyBox (small demo system)';

let context;
let page;

function card(name) {
  return page.locator(`article.card[data-name="${name}"]`);
}

function badge(name) {
  return card(name).locator('[data-field="status"]');
}

async function shot(name) {
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true });
}

// A command inside the running container.
function inside(name, script) {
  return execFileSync('lxc-attach', ['-n', name, '-P', LXC_PATH, '--', '/bin/sh', '-c', script], { encoding: 'utf8' });
}

function backupFiles() {
  return fs.existsSync(FOLDER) ? fs.readdirSync(FOLDER).filter((f) => f.endsWith('.tar.zst')).sort() : [];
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

// Whether text is a size as the page shows it ("12.3 GB", 1000-based units)
// that stands for bytes, within the rounding of its figures.
function sizeNear(text, bytes) {
  const m = /^(\d+(?:\.\d)?) (B|kB|MB|GB|TB)$/.exec(text);
  if (!m) return false;
  const unit = 1000 ** ['B', 'kB', 'MB', 'GB', 'TB'].indexOf(m[2]);
  const value = Number(m[1]);
  const half = (m[2] !== 'B' && value < 100 ? 0.05 : 0.5) * unit;
  return Math.abs(value * unit - bytes) <= half;
}

function assertSize(text, bytes, what) {
  assert.ok(sizeNear(text, bytes), `${what}: "${text}" for ${bytes} bytes`);
}

// Holds every open of a file (a fanotify permission mark; the opener waits
// in open(2) whatever its flags) until release(): a backup that reaches the
// file waits there, so the page can be looked at while the job runs,
// however fast the machine is. opened() resolves once something waits.
const HOLDER = `
import ctypes, os, struct, sys, threading
libc = ctypes.CDLL(None, use_errno=True)
libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
FAN_CLASS_CONTENT, FAN_CLOEXEC, FAN_MARK_ADD, FAN_OPEN_PERM, FAN_ALLOW, AT_FDCWD = 4, 1, 1, 0x10000, 1, -100
fd = libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY)
if fd < 0 or libc.fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, sys.argv[1].encode()) != 0:
    sys.exit('fanotify: ' + os.strerror(ctypes.get_errno()))
lock, waiting, released = threading.Lock(), [], [False]
def allow(efd):
    os.write(fd, struct.pack('iI', efd, FAN_ALLOW))
    os.close(efd)
def events():
    while True:
        data, at = os.read(fd, 4096), 0
        while at < len(data):
            size, _, _, _, _, efd, _ = struct.unpack_from('IBBHQii', data, at)
            at += size
            with lock:
                if released[0]:
                    allow(efd)
                else:
                    waiting.append(efd)
                    print('opened', flush=True)
threading.Thread(target=events, daemon=True).start()
print('held', flush=True)
sys.stdin.read()
with lock:
    released[0] = True
    for efd in waiting:
        allow(efd)
# The mark goes with the descriptor: later opens pass.
os._exit(0)
`;

async function holdFile(file) {
  const holder = spawn('python3', ['-c', HOLDER, file], { stdio: ['pipe', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => { holder.once('exit', resolve); });
  const lines = [];
  let seen = () => {};
  holder.stdout.setEncoding('utf8');
  holder.stdout.on('data', (chunk) => {
    lines.push(...chunk.split('\n').filter(Boolean));
    seen();
  });
  const saw = (line) => new Promise((resolve, reject) => {
    const check = () => {
      if (lines.includes(line)) resolve();
    };
    seen = check;
    ended.then((code) => reject(new Error(`the holder of ${file} ended (${code}) before "${line}"`)));
    check();
  });
  await saw('held');
  return {
    opened: () => saw('opened'),
    async release() {
      holder.stdin.end();
      await ended;
    },
  };
}

// A step that failed may have left a dialog open over the cards.
async function closeDialogs() {
  for (let open = await page.locator('dialog[open]').count(); open > 0; open -= 1) {
    await page.keyboard.press('Escape');
  }
  await page.locator('dialog[open]').first().waitFor({ state: 'detached' });
}

async function openPanel(name) {
  await closeDialogs();
  await card(name).locator('[data-action="backups"]').click();
  const dialog = page.locator('#backups-dialog');
  await dialog.locator('#backups-fields').waitFor();
  return dialog;
}

async function closePanel() {
  await page.locator('#backups-close').click();
  await page.locator('#backups-dialog').waitFor({ state: 'hidden' });
}

function row(dialog, file) {
  return dialog.locator(`.backup-row[data-file="${file}"]`);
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
  context = await launchChromium();
  page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(30_000);
});

after(async () => {
  await context?.close();
});

test('a running busybox container with a file of the owner\'s', { timeout: 180_000 }, async () => {
  await page.goto(URL_BASE);
  await logIn();
  const state = await badge('busybox').textContent();
  if (state === 'Not installed') await card('busybox').locator('[data-action="install"]').click();
  else if (state !== 'Running') await card('busybox').locator('[data-action="start"]').click();
  await badge('busybox').filter({ hasText: 'Running' }).waitFor({ timeout: 150_000 });
  inside('busybox', 'echo written-before-the-backup > /root/kept.txt && echo held > /root/held.txt');
});

let made; // the backup the card made: its file name

test('Back up now on a phone: the card shows the bytes, the pause and Cancel while it runs, then how long it was paused; the backup is listed', { timeout: STEP }, async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  const hold = await holdFile(`${LXC_PATH}/busybox/rootfs/root/held.txt`);
  try {
    await card('busybox').locator('[data-action="backup"]').click();
    await hold.opened();
    const box = card('busybox').locator('[data-field="backup"]');
    await box.waitFor();
    // The job waits at the held file, so its record comes to stand still and
    // the card to show what it says: bytes done of the total once it counts
    // them, no figures before.
    const words = box.locator('.progress-text');
    const agrees = (job, text) => {
      if (job?.state !== 'running') return false;
      if (!(job.total > 0)) return text === 'Backing up…';
      const m = /^Backing up: (\S+ \S+) of (\S+ \S+)(?: · \S+ \S+\/s)?(?: · about \d+ (?:s|min) left)?$/.exec(text);
      return Boolean(m) && sizeNear(m[1], job.done) && sizeNear(m[2], job.total);
    };
    for (const start = Date.now(); ;) {
      const { job } = await appRequest({ act: 'get-backup-progress', name: 'busybox' });
      const text = await words.textContent();
      if (agrees(job, text)) break;
      if (Date.now() - start > 30_000) assert.fail(`the card says "${text}" of ${JSON.stringify(job)}`);
      await new Promise((resolve) => { setTimeout(resolve, 250); });
    }
    assert.ok(await box.locator('[data-backup="cancel"]').isVisible(), 'Cancel is offered while it runs');
    assert.ok(await card('busybox').locator('[data-action="backup"]').isHidden(), 'no second backup meanwhile');
    assert.equal(await box.locator('[data-backup="pause"]').textContent(),
      'The container is paused while it is copied, and goes on where it was once the copy is made.');
    const widths = await page.evaluate(() => ({ page: document.documentElement.scrollWidth, screen: window.innerWidth }));
    assert.ok(widths.page <= widths.screen, `nothing wider than the phone: ${JSON.stringify(widths)}`);
    await shot('backup-running-phone');
  } finally {
    await hold.release();
  }
  await card('busybox').locator('.card-note')
    .filter({ hasText: /^Backed up\. The container was paused for \d+(\.\d)? (s|min) while it was copied\.$/ })
    .waitFor({ timeout: 60_000 });
  assert.ok(await card('busybox').locator('[data-field="backup"]').isHidden());
  assert.match(inside('busybox', 'cat /root/kept.txt'), /written-before-the-backup/, 'the container goes on');

  const files = backupFiles();
  assert.equal(files.length, 1, files.join(' '));
  [made] = files;
  assert.match(made, /^\d{8}-\d{6}-owner\.tar\.zst$/);
  const dialog = await openPanel('busybox');
  const listed = row(dialog, made);
  assert.match(await listed.locator('.image-facts').textContent(), / · by hand$/);
  assertSize((await listed.locator('.image-facts').textContent()).split(' · ')[0],
    fs.statSync(`${FOLDER}/${made}`).size, 'the backup\'s size');
  for (const b of await dialog.locator('.backup-row button').all()) {
    const r = await b.boundingBox();
    assert.ok(r.x >= 0 && r.x + r.width <= 390, 'each button within the phone\'s screen');
  }
  await shot('backups-phone');
  await closePanel();
  await page.setViewportSize({ width: 1280, height: 860 });
});

test('Cancel on the card stops a backup under way and leaves no file of it', { timeout: STEP }, async () => {
  const before = backupFiles();
  const hold = await holdFile(`${LXC_PATH}/busybox/rootfs/root/held.txt`);
  const box = card('busybox').locator('[data-field="backup"]');
  try {
    await card('busybox').locator('[data-action="backup"]').click();
    await hold.opened();
    await box.locator('[data-backup="cancel"]').click();
    await card('busybox').locator('.card-note').filter({ hasText: 'Cancelling…' }).waitFor();
  } finally {
    await hold.release();
  }
  await card('busybox').locator('.card-note').filter({ hasText: /^Backup cancelled\.$/ }).waitFor({ timeout: 60_000 });
  assert.ok(await box.isHidden());
  assert.deepEqual(backupFiles(), before);
  assert.ok(await card('busybox').locator('[data-action="backup"]').isVisible(), 'a backup can be made again');
});

test('Restore asks first with the room it needs, stops and starts the container, and the file changed since comes back', { timeout: STEP }, async () => {
  inside('busybox', 'echo changed-after-the-backup > /root/kept.txt');
  const info = await appRequest({ act: 'get-backup-info', name: 'busybox', file: made });
  assert.equal(info.success, true, JSON.stringify(info));
  const dialog = await openPanel('busybox');
  await row(dialog, made).locator('[data-backup-act="restore"]').click();
  const confirm = page.locator('#confirm-dialog');
  await confirm.waitFor();
  assert.match(await confirm.locator('#confirm-title').textContent(), new RegExp(`^Restore ${LABEL.replace(/[()]/g, '\\$&')} from the backup of .+\\?$`));
  const words = await confirm.locator('#confirm-text').textContent();
  const m = /^(.+) is replaced by the backup: everything changed inside it since then is lost\. It is running: it is stopped first and started again once restored\. The restore needs about (.+) on the NAS, and (.+) is free\.$/
    .exec(words);
  assert.ok(m, words);
  assert.equal(m[1], LABEL);
  assertSize(m[2], info.needed, 'needed');
  // Others write to the volume meanwhile: near the app's figure is enough.
  const shown = /^(\d+(?:\.\d)?) (B|kB|MB|GB|TB)$/.exec(m[3]);
  const free = Number(shown[1]) * 1000 ** ['B', 'kB', 'MB', 'GB', 'TB'].indexOf(shown[2]);
  assert.ok(Math.abs(free - info.free) <= info.free * 0.05, `${m[3]} free for ${info.free}`);
  await shot('restore-question');
  await confirm.locator('#confirm-yes').click();
  await card('busybox').locator('.card-note').filter({ hasText: /^Restored from the backup of .+\.$/ })
    .waitFor({ timeout: 90_000 });
  await badge('busybox').filter({ hasText: 'Running' }).waitFor();
  assert.equal(inside('busybox', 'cat /root/kept.txt'), 'written-before-the-backup\n');
});

test('Restore as new: a name the app has is refused in the form, then the new container\'s card appears and it starts with the file', { timeout: STEP }, async () => {
  const dialog = await openPanel('busybox');
  await row(dialog, made).locator('[data-backup-act="restore-new"]').click();
  const form = page.locator('#restore-new-dialog');
  await form.waitFor();
  assert.equal(await form.locator('#restore-new-name').inputValue(), 'busybox-copy');
  const sent = [];
  const onRequest = (r) => sent.push(new URLSearchParams(r.postData() || '').get('act'));
  page.on('request', onRequest);
  const refused = [
    ['busybox', /^A container named busybox is in the list already\.$/],
    ['Copy Of BusyBox', /./],
  ];
  for (const [name, why] of refused) {
    await form.locator('#restore-new-name').fill(name);
    await form.locator('#restore-new-save').click();
    const message = await form.locator('#restore-new-name').evaluate((e) => e.validationMessage);
    assert.match(message, why, name);
  }
  page.off('request', onRequest);
  assert.ok(!sent.includes('restore-backup'), 'nothing sent for a name the form refuses');
  await form.locator('#restore-new-name').fill('busybox-copy');
  await form.locator('#restore-new-display').fill('BusyBox restored');
  await form.locator('#restore-new-save').click();
  await card('busybox-copy').waitFor({ timeout: 90_000 });
  await card('busybox').locator('.card-note')
    .filter({ hasText: /^Restored as a new container from the backup of .+: BusyBox restored\.$/ }).waitFor();
  assert.equal(await card('busybox-copy').locator('.card-title').textContent(), 'BusyBox restored');
  assert.match(fs.readFileSync(`${APP}/etc/containers.conf`, 'utf8'), /\[busybox-copy\][^[]*Display = BusyBox restored/);
  const mac = (name) => /lxc\.net\.0\.hwaddr = (\S+)/.exec(fs.readFileSync(`${LXC_PATH}/${name}/config`, 'utf8'))?.[1];
  assert.notEqual(mac('busybox-copy'), mac('busybox'), 'a MAC address of its own');

  const copies = await openPanel('busybox-copy');
  assert.equal(await copies.locator('.backup-row').count(), 0, 'the copy has no backups of its own');
  await closePanel();
  await card('busybox-copy').locator('[data-action="start"]').click();
  const confirm = page.locator('#confirm-dialog');
  await confirm.waitFor();
  await confirm.locator('#confirm-yes').click();
  await badge('busybox-copy').filter({ hasText: 'Running' }).waitFor({ timeout: 60_000 });
  assert.equal(inside('busybox-copy', 'cat /root/kept.txt'), 'written-before-the-backup\n');
  await shot('restored-as-new');
  // Stopped again, so the files after this one find the one container they
  // start with nothing else running.
  await card('busybox-copy').locator('[data-action="stop"]').click();
  await badge('busybox-copy').filter({ hasText: 'Stopped' }).waitFor({ timeout: 60_000 });
});

test('Download saves the backup file as it is in the backup folder', { timeout: STEP }, async () => {
  const dialog = await openPanel('busybox');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    row(dialog, made).locator('[data-backup-act="download"]').click(),
  ]);
  assert.equal(download.suggestedFilename(), `busybox-${made.replace(/-owner\.tar\.zst$/, '')}.tar.zst`);
  const saved = await download.path();
  const digest = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
  assert.equal(digest(saved), digest(`${FOLDER}/${made}`));
  await closePanel();
});

test('the schedule is saved and shown again after a reload', { timeout: STEP }, async () => {
  let dialog = await openPanel('busybox');
  assert.equal(await dialog.locator('#sched-every').inputValue(), 'off');
  assert.ok(await dialog.locator('#sched-when').isHidden(), 'no hour to pick while off');
  await dialog.locator('#sched-every').selectOption('weekly');
  await dialog.locator('#sched-weekday').selectOption({ label: 'Wednesday' });
  await dialog.locator('#sched-hour').selectOption({ label: '05:00' });
  await dialog.locator('#sched-keep').fill('4');
  await dialog.locator('#sched-save').click();
  await dialog.locator('#backups-note')
    .filter({ hasText: 'Saved: a backup every Wednesday at 05:00; the last 4 of them are kept.' }).waitFor();
  await closePanel();
  await page.reload();
  await badge('busybox').waitFor();
  dialog = await openPanel('busybox');
  assert.equal(await dialog.locator('#sched-every').inputValue(), 'weekly');
  assert.equal(await dialog.locator('#sched-weekday').inputValue(), '3');
  assert.equal(await dialog.locator('#sched-hour').inputValue(), '5');
  assert.equal(await dialog.locator('#sched-keep').inputValue(), '4');
  await closePanel();
});

test('the backup folder: one that is not there is refused with its reason; another is used, and empty is the app\'s own again', { timeout: STEP }, async () => {
  // In the sandbox's own layer over the machine.
  const elsewhere = '/var/lib/pellucor-demo/other-backups';
  fs.rmSync(elsewhere, { recursive: true, force: true });
  const dialog = await openPanel('busybox');
  assert.equal(await dialog.locator('#backup-folder').inputValue(), `${APP}/backups`);
  await dialog.locator('#backup-folder').fill(elsewhere);
  await dialog.locator('#backup-folder-save').click();
  await dialog.locator('#backups-error').filter({ hasText: new RegExp(`^The backup folder ${elsewhere} .+\\.$`) }).waitFor();
  fs.mkdirSync(elsewhere, { mode: 0o700 });
  await dialog.locator('#backup-folder-save').click();
  await dialog.locator('#backups-note').filter({ hasText: `Backups are kept in ${elsewhere} from now on.` }).waitFor();
  assert.equal(await dialog.locator('.backup-row').count(), 0, 'none there yet');
  assert.ok(await dialog.locator('#backups-none').isVisible());
  await dialog.locator('#backup-folder').fill('');
  await dialog.locator('#backup-folder-save').click();
  await dialog.locator('#backups-note').filter({ hasText: `Backups are kept in ${APP}/backups from now on.` }).waitFor();
  await row(dialog, made).waitFor();
  await closePanel();
});

test('a scheduled backup that failed is shown on the card when the page opens', { timeout: STEP }, async () => {
  // The backup folder went away (a shared folder removed), and the weekly
  // schedule was set long enough ago for its moment to have passed.
  const before = backupFiles();
  const gone = '/var/lib/pellucor-demo/gone';
  fs.mkdirSync(gone, { recursive: true, mode: 0o700 });
  assert.equal((await appRequest({ act: 'set-backup-folder', folder: gone })).success, true);
  fs.rmSync(gone, { recursive: true });
  const stateFile = `${LXC_PATH}/busybox/backup-state`;
  const weeksAgo = Math.floor(Date.now() / 1000) - 15 * 86400;
  fs.writeFileSync(stateFile, `[State]\nSet = ${weeksAgo}\nLast_Run = 0\nFailed = 0\nReason = \n`);
  try {
    execFileSync('pellucor-service', ['backup-due'], { stdio: 'pipe' });
    assert.fail('backup-due says the backup failed');
  } catch (e) {
    if (e instanceof assert.AssertionError) throw e;
  } finally {
    assert.equal((await appRequest({ act: 'set-backup-folder', folder: '' })).success, true);
  }
  const reason = /^Reason = (.+)$/m.exec(fs.readFileSync(stateFile, 'utf8'))?.[1];
  assert.ok(reason, 'the failure is kept for the card');
  await page.reload();
  const line = card('busybox').locator('[data-field="backup-failed"]');
  await line.waitFor();
  const text = await line.textContent();
  assert.ok(text.startsWith('The scheduled backup of ') && text.includes(` failed: ${reason}`), text);
  await shot('scheduled-backup-failed');
  assert.deepEqual(backupFiles(), before, 'nothing made in the app\'s folder meanwhile');
});

let damaged;

test('a damaged backup is refused with its reason and the container stays as it was', { timeout: STEP }, async () => {
  // A copy of the backup, a minute later by its name, with bytes changed in
  // its middle.
  const when = /^(\d{8})-(\d{6})/.exec(made);
  const t = new Date(Date.UTC(+when[1].slice(0, 4), +when[1].slice(4, 6) - 1, +when[1].slice(6), +when[2].slice(0, 2),
    +when[2].slice(2, 4) + 1, +when[2].slice(4)));
  const stamp = t.toISOString().replace(/[-:]/g, '').replace('T', '-').slice(0, 15);
  damaged = `${stamp}-owner.tar.zst`;
  const bytes = fs.readFileSync(`${FOLDER}/${made}`);
  for (let i = 0; i < 64; i += 1) bytes[(bytes.length >> 1) + i] ^= 0x5a;
  fs.writeFileSync(`${FOLDER}/${damaged}`, bytes);
  const kept = `${LXC_PATH}/busybox/rootfs/root/kept.txt`;
  const before = { state: await badge('busybox').textContent(), kept: fs.readFileSync(kept, 'utf8') };
  // The intact backup is read as it should be: what is refused is the damage.
  const info = await appRequest({ act: 'get-backup-info', name: 'busybox', file: made });
  assert.equal(info.success, true, JSON.stringify(info));
  const panel = await openPanel('busybox');
  // Named by the moment each began: newest first is the names' order, backwards.
  assert.deepEqual(await panel.locator('.backup-row').evaluateAll((rows) => rows.map((r) => r.dataset.file)),
    backupFiles().reverse(), 'newest first');
  assert.equal(await panel.locator('.backup-row').first().getAttribute('data-file'), damaged);
  await row(panel, damaged).locator('[data-backup-act="restore"]').click();
  const confirm = page.locator('#confirm-dialog');
  // The manifest at its start is whole: the question comes, and the
  // restore's check refuses the damage before anything is replaced.
  await confirm.waitFor();
  await confirm.locator('#confirm-yes').click();
  const error = card('busybox').locator('.card-error');
  await error.filter({ hasText: /^The restore failed\. The container was left as it was\./ }).waitFor({ timeout: 60_000 });
  const reason = await error.locator('.error-reason').textContent();
  assert.match(reason, /\S/, 'the app\'s reason is shown');
  await shot('damaged-refused');
  assert.deepEqual({ state: await badge('busybox').textContent(), kept: fs.readFileSync(kept, 'utf8') }, before);
  if (await page.locator('#backups-dialog').isVisible()) await closePanel();
});

test('Delete asks first and takes the backup away', { timeout: STEP }, async () => {
  const before = backupFiles();
  const dialog = await openPanel('busybox');
  await row(dialog, damaged).locator('[data-backup-act="delete"]').click();
  const confirm = page.locator('#confirm-dialog');
  await confirm.waitFor();
  assert.match(await confirm.locator('#confirm-text').textContent(), /is deleted from the backup folder\. It can't be restored afterwards\./);
  await confirm.locator('#confirm-no').click();
  assert.deepEqual(backupFiles(), before, 'Back deletes nothing');
  await row(dialog, damaged).locator('[data-backup-act="delete"]').click();
  await confirm.waitFor();
  await confirm.locator('#confirm-yes').click();
  await dialog.locator('#backups-note').filter({ hasText: /^The backup of .+ was deleted\.$/ }).waitFor();
  assert.deepEqual(backupFiles(), before.filter((f) => f !== damaged));
  assert.equal(await dialog.locator('.backup-row').count(), before.length - 1);
  await closePanel();
});

test('a removed container\'s card keeps its Backups, and a restore installs it again with its files', { timeout: STEP }, async () => {
  await closeDialogs();
  await card('busybox').locator('[data-action="remove"]').click();
  const confirm = page.locator('#confirm-dialog');
  await confirm.waitFor();
  await confirm.locator('#confirm-yes').click();
  await badge('busybox').filter({ hasText: 'Not installed' }).waitFor({ timeout: 60_000 });
  assert.ok(await card('busybox').locator('[data-action="backup"]').isHidden(), 'nothing to back up');
  const dialog = await openPanel('busybox');
  assert.ok(await dialog.locator('#schedule-form').isHidden(), 'no schedule for a container that is not installed');
  await row(dialog, made).locator('[data-backup-act="restore"]').click();
  await confirm.waitFor();
  assert.match(await confirm.locator('#confirm-text').textContent(),
    new RegExp(`^${LABEL.replace(/[()]/g, '\\$&')} is installed again from the backup, with the settings it had then\\. The restore needs about .+ on the NAS, and .+ is free\\.$`));
  await confirm.locator('#confirm-yes').click();
  await card('busybox').locator('.card-note').filter({ hasText: /^Restored from the backup of .+\.$/ })
    .waitFor({ timeout: 90_000 });
  await badge('busybox').filter({ hasText: 'Stopped' }).waitFor();
  assert.equal(fs.readFileSync(`${LXC_PATH}/busybox/rootfs/root/kept.txt`, 'utf8'), 'written-before-the-backup\n');
});
