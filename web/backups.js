// A container's backups: the card's "Back up now" and the progress of the
// backup or restore that runs (with its Cancel), the failure of the last
// scheduled backup, and the Backups panel with the list, its Restore,
// Restore as new, Delete and Download, the schedule and the backup folder.
import { ActionError, app } from './api.js';
import {
  addErrorReason, field, render, setError, setNote,
} from './cards.js';
import { containers, refresh } from './catalog.js';
import { confirmDialog } from './confirm.js';
import { formatDuration } from './progress.js';
import { bytesOf, formatBytes } from './sizes.js';

const $ = (id) => document.getElementById(id);

const POLL_MS = 1000;
// A job the app has just accepted may not have written its first record.
const MISSES = 5;

const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

// What a job does in each of its phases, as the card's words begin.
const PHASE_WORDS = {
  freezing: 'pausing the container',
  copying: 'copying',
  stopping: 'stopping the container',
  verifying: 'checking the backup',
  unpacking: 'unpacking',
  swapping: 'putting the restored container in place',
  starting: 'starting the container again',
};

// Phases after which a restore can no longer be undone by a cancel.
const PAST_CANCEL = new Set(['swapping', 'starting']);

function labelOf(c) {
  return c.info.display_name || c.info.name;
}

function installed(c) {
  return c.info.status === 'running' || c.info.status === 'shutdown';
}

export function backupRunning(c) {
  return c.backupJob?.state === 'running';
}

function setJob(c, job) {
  c.backupJob = job;
  c.restoring = job?.state === 'running' && job.kind === 'restore';
}

// The Backups panel is offered for an installed container, and for one
// removed (its settings kept) while backups of it are there to restore.
export function backupsOffered(c) {
  return installed(c) || c.backupCount > 0;
}

function countBackups(c, data) {
  c.backupCount = (Array.isArray(data?.backups) ? data.backups : []).filter(validBackup).length;
}

// The local date and time a backup was made, in the browser's words.
export function backupDate(epoch) {
  const n = Number(epoch);
  if (!Number.isFinite(n) || n <= 0) return 'an unknown date';
  return new Date(n * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'medium' });
}

// The start time a backup file is named by (UTC), as seconds since 1970.
function fileEpoch(file) {
  const m = /^(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})-/.exec(String(file || ''));
  if (!m) return 0;
  const [, y, mo, d, h, mi, s] = m.map(Number);
  return Date.UTC(y, mo - 1, d, h, mi, s) / 1000;
}

// How long a backup held the container paused, or undefined when it did not
// (the app says -1, or nothing, for a container that was not running).
function pausedMs(job) {
  const n = job.paused_ms;
  return typeof n === 'number' && Number.isFinite(n) && n >= 0 ? n : undefined;
}

function pauseWords(n) {
  return n < 10000 ? `${(Math.round(n / 100) / 10).toFixed(1)} s` : formatDuration(n / 1000);
}

// ---- The card ----

// The card's box for a job under way, made the first time one runs: its
// bar, words, the pause of a running container and Cancel.
function jobBox(c) {
  let box = field(c.card, 'backup');
  if (box) return box;
  box = document.createElement('div');
  box.className = 'progress backup-progress';
  box.dataset.field = 'backup';
  box.hidden = true;
  const bar = document.createElement('progress');
  bar.max = 1;
  const words = document.createElement('p');
  words.className = 'progress-text';
  words.setAttribute('aria-live', 'polite');
  const pause = document.createElement('p');
  pause.className = 'hint';
  pause.dataset.backup = 'pause';
  pause.hidden = true;
  const cancel = document.createElement('button');
  cancel.type = 'button';
  cancel.className = 'danger';
  cancel.dataset.backup = 'cancel';
  cancel.textContent = 'Cancel';
  cancel.addEventListener('click', () => cancelJob(c));
  box.append(bar, words, pause, cancel);
  field(c.card, 'backup-failed').before(box);
  return box;
}

// What the job is, for the start of the card's words.
function jobTitle(job) {
  if (job.kind === 'restore') {
    if (job.target) return `Restoring as ${job.target}`;
    const made = fileEpoch(job.file);
    return made ? `Restoring the backup of ${backupDate(made)}` : 'Restoring';
  }
  return 'Backing up';
}

function jobWords(job) {
  const done = bytesOf(job.done);
  const total = bytesOf(job.total);
  const parts = [];
  const phase = PHASE_WORDS[job.phase];
  if (phase && job.phase !== 'copying' && job.phase !== 'unpacking') parts.push(phase);
  if (total > 0 && done !== undefined) parts.push(`${formatBytes(done)} of ${formatBytes(total)}`);
  const rate = bytesOf(job.rate);
  if (rate > 0) parts.push(`${formatBytes(rate)}/s`);
  const left = bytesOf(job.time_left);
  if (left >= 1) parts.push(`about ${formatDuration(left)} left`);
  return parts.length ? `${jobTitle(job)}: ${parts.join(' · ')}` : `${jobTitle(job)}…`;
}

// The job under way on the card: bar, words, the pause of a running
// container, and Cancel while it still undoes everything.
function showJob(c, job) {
  const box = jobBox(c);
  box.hidden = false;
  const bar = box.querySelector('progress');
  const done = bytesOf(job.done);
  const total = bytesOf(job.total);
  // Nothing counted yet: a bar that moves without a share.
  if (total > 0 && done !== undefined) bar.value = Math.min(1, done / total);
  else bar.removeAttribute('value');
  bar.setAttribute('aria-label', `${job.kind === 'restore' ? 'Restore' : 'Backup'} of ${labelOf(c)}`);
  box.querySelector('.progress-text').textContent = jobWords(job);
  // A running container is held paused for the whole copy; how long shows
  // once it goes on.
  const pause = box.querySelector('[data-backup="pause"]');
  const paused = job.kind === 'backup'
    && (job.phase === 'freezing' || pausedMs(job) !== undefined || (job.phase === 'copying' && c.backupOfRunning));
  pause.textContent = paused
    ? 'The container is paused while it is copied, and goes on where it was once the copy is made.' : '';
  pause.hidden = !pause.textContent;
  const cancel = box.querySelector('[data-backup="cancel"]');
  cancel.hidden = PAST_CANCEL.has(job.phase);
  cancel.setAttribute('aria-label', `Cancel the ${job.kind === 'restore' ? 'restore' : 'backup'} of ${labelOf(c)}`);
}

function hideJob(c) {
  const box = field(c.card, 'backup');
  if (box) box.hidden = true;
}

// How the job ended, in words on the card.
async function endJob(c, job) {
  hideJob(c);
  const restore = job.kind === 'restore';
  if (job.state === 'done') {
    if (restore) {
      await refresh();
      const made = fileEpoch(job.file);
      const fromWhen = made ? ` from the backup of ${backupDate(made)}` : '';
      if (job.target) {
        const copy = containers.get(job.target);
        setNote(c, `Restored as a new container${fromWhen}: ${copy ? labelOf(copy) : job.target}.`);
        if (copy) {
          setNote(copy, `Restored from a backup of ${labelOf(c)}.`);
          copy.card.scrollIntoView({ block: 'nearest' });
        }
      } else {
        setNote(c, `Restored${fromWhen}.`);
      }
    } else {
      const ms = pausedMs(job);
      const paused = ms === undefined ? '' : pauseWords(ms);
      c.backupCount = Math.max(1, c.backupCount || 0);
      setNote(c, paused ? `Backed up. The container was paused for ${paused} while it was copied.` : 'Backed up.');
    }
  } else if (job.state === 'cancelled') {
    setNote(c, restore ? 'Restore cancelled: nothing was changed.' : 'Backup cancelled.');
  } else {
    setNote(c, '');
    let words = 'The backup failed.';
    if (restore) words = job.target ? 'The restore as a new container failed.' : 'The restore failed. The container was left as it was.';
    const turn = setError(c, words);
    addErrorReason(c, turn, typeof job.reason === 'string' ? job.reason : '');
  }
  render(c);
  if (panelOf(c)) loadPanel();
}

// Follows the container's backup or restore until it ends. job: a running
// record already read, shown at once.
export function followBackup(c, job) {
  clearTimeout(c.backupPoll);
  c.backupRun = (c.backupRun || 0) + 1;
  const run = c.backupRun;
  setJob(c, job || { state: 'running', kind: 'backup' });
  // Whether the container ran when its backup began, as the card knew it:
  // a running one is paused for the copy.
  c.backupOfRunning = c.info.status === 'running';
  if (job) showJob(c, job);
  render(c);
  let misses = 0;
  const poll = async () => {
    c.backupPoll = null;
    if (c.backupRun !== run) return;
    let data;
    try {
      data = await app({ act: 'get-backup-progress', name: c.info.name });
    } catch (e) {
      if (!(e instanceof ActionError)) throw e;
      if (c.backupRun !== run) return;
      // A reply lost now and then (the NAS busy): the job goes on all the same.
      if (++misses < MISSES) {
        c.backupPoll = setTimeout(poll, POLL_MS);
        return;
      }
      setJob(c, null);
      hideJob(c);
      setError(c, e.message);
      render(c);
      return;
    }
    if (c.backupRun !== run) return;
    const next = data.job;
    if (!next || typeof next !== 'object') {
      if (++misses < MISSES) c.backupPoll = setTimeout(poll, POLL_MS);
      else {
        setJob(c, null);
        hideJob(c);
        render(c);
      }
      return;
    }
    misses = 0;
    setJob(c, next);
    if (next.state === 'running') {
      showJob(c, next);
      if (panelOf(c)) showRowsBusy();
      c.backupPoll = setTimeout(poll, POLL_MS);
    } else {
      endJob(c, next);
    }
  };
  poll();
}

async function cancelJob(c) {
  const button = jobBox(c).querySelector('[data-backup="cancel"]');
  button.disabled = true;
  try {
    await app({ act: 'cancel-backup', name: c.info.name });
    setNote(c, 'Cancelling…');
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    setError(c, e.message);
  } finally {
    button.disabled = false;
  }
}

// The last scheduled backup's failure on the card, or nothing.
function showLastFailure(c, failure) {
  const line = field(c.card, 'backup-failed');
  const reason = typeof failure?.reason === 'string' ? failure.reason.trim() : '';
  line.textContent = failure && typeof failure === 'object'
    ? `The scheduled backup of ${backupDate(failure.date)} failed${reason ? `: ${reason}` : '.'}` : '';
  if (line.textContent && reason && !/[.!?]$/.test(reason)) line.textContent += '.';
  line.hidden = !line.textContent;
}

// On load: the failure of the last scheduled backup, and a backup or restore
// that runs (started by another page or the schedule), followed here.
export async function checkBackups(c) {
  try {
    const data = await app({ act: 'list-backups', name: c.info.name });
    countBackups(c, data);
    if (installed(c)) showLastFailure(c, data.last_failure);
    if (data.job?.state === 'running' && !backupRunning(c)) followBackup(c, data.job);
    render(c);
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
  }
}

// ---- The panel ----

let shown = null; // { c, data, busy }

function panelOf(c) {
  return shown && shown.c === c && $('backups-dialog').open;
}

function panelError(text) {
  $('backups-error').textContent = text || '';
  $('backups-error').hidden = !text;
}

function panelNote(text) {
  $('backups-note').textContent = text || '';
  $('backups-note').hidden = !text;
}

function text(tag, className, words) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  e.textContent = words;
  return e;
}

function button(words, className, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = words;
  if (className) b.className = className;
  b.addEventListener('click', onClick);
  return b;
}

function validBackup(b) {
  return b && typeof b.file === 'string' && b.file !== '';
}

function backupRow(c, b) {
  const row = document.createElement('li');
  row.className = 'image-row backup-row';
  row.dataset.file = b.file;
  const about = document.createElement('div');
  about.className = 'image-about';
  const date = backupDate(b.date);
  about.append(text('span', 'image-variant', date));
  const size = bytesOf(b.size);
  const facts = [size === undefined ? '' : formatBytes(size), b.scheduled ? 'by schedule' : 'by hand'];
  about.append(text('span', 'image-facts', facts.filter(Boolean).join(' · ')));
  row.append(about);
  const acts = document.createElement('div');
  acts.className = 'row-actions';
  const of = `the backup of ${date}`;
  const add = (words, key, style, onClick) => {
    const b2 = button(words, style, () => onClick(c, b));
    b2.dataset.backupAct = key;
    b2.setAttribute('aria-label', `${words} (${of})`);
    acts.append(b2);
  };
  add('Restore', 'restore', '', restoreHere);
  add('Restore as new', 'restore-new', '', askRestoreNew);
  add('Download', 'download', '', download);
  add('Delete', 'delete', 'danger', deleteBackup);
  row.append(acts);
  return row;
}

// The rows' buttons wait while a job of the container runs or the panel
// asks the app something.
function showRowsBusy() {
  if (!shown) return;
  const wait = shown.busy || backupRunning(shown.c);
  for (const b of $('backups-list').querySelectorAll('button')) b.disabled = wait;
  $('backups-running').hidden = !backupRunning(shown.c);
}

function fillSchedule(s) {
  const every = ['off', 'daily', 'weekly'].includes(s?.every) ? s.every : 'off';
  $('sched-every').value = every;
  $('sched-hour').value = String(Number.isInteger(s?.hour) ? s.hour : 3);
  $('sched-weekday').value = String(Number.isInteger(s?.weekday) ? s.weekday : 0);
  $('sched-keep').value = String(Number.isInteger(s?.keep) ? s.keep : 7);
  showScheduleFields();
}

function showScheduleFields() {
  const every = $('sched-every').value;
  $('sched-when').hidden = every === 'off';
  $('sched-weekday-row').hidden = every !== 'weekly';
}

function fillPanel(c, data) {
  countBackups(c, data);
  render(c);
  const list = $('backups-list');
  list.replaceChildren();
  const backups = (Array.isArray(data.backups) ? data.backups : []).filter(validBackup)
    .sort((a, b) => (Number(b.date) || 0) - (Number(a.date) || 0));
  for (const b of backups) list.append(backupRow(c, b));
  list.hidden = !backups.length;
  $('backups-none').hidden = backups.length > 0;
  const failure = data.last_failure;
  showLastFailure(c, failure);
  const fail = $('backups-failure');
  fail.textContent = field(c.card, 'backup-failed').textContent;
  fail.hidden = !fail.textContent;
  fillSchedule(data.schedule);
  // Only an installed container is backed up on its schedule.
  $('schedule-form').hidden = !installed(c);
  const folder = typeof data.folder === 'string' ? data.folder : '';
  $('backup-folder').value = folder;
  $('backup-folder').dataset.current = folder;
  const free = bytesOf(data.free);
  $('backup-free').textContent = free === undefined ? '' : `Free there: ${formatBytes(free)}.`;
  showRowsBusy();
}

async function loadPanel() {
  const asked = shown;
  if (!asked) return;
  try {
    const data = await app({ act: 'list-backups', name: asked.c.info.name });
    if (shown !== asked) return;
    asked.data = data;
    fillPanel(asked.c, data);
    $('backups-loading').hidden = true;
    $('backups-fields').hidden = false;
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    if (shown !== asked) return;
    $('backups-loading').hidden = true;
    panelError(e.message);
    // The folder can be changed even when the one set can't be used.
    if (e.code === 5905) {
      $('backups-fields').hidden = false;
      $('backups-list').replaceChildren();
      $('backups-none').hidden = true;
    }
  }
}

export async function openBackups(c) {
  shown = { c, data: null, busy: false };
  $('backups-title').textContent = `Backups of ${labelOf(c)}`;
  $('backups-loading').hidden = false;
  $('backups-fields').hidden = true;
  panelError('');
  panelNote('');
  $('backups-dialog').showModal();
  $('backups-close').focus();
  await loadPanel();
}

export function backupsOpen() {
  return $('backups-dialog').open;
}

// One request of the panel, its buttons waiting meanwhile. Returns the
// reply, or null once its error is shown.
async function panelAsk(params) {
  if (!shown) return null;
  shown.busy = true;
  showRowsBusy();
  panelError('');
  panelNote('');
  try {
    return await app(params);
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    panelError(e.message);
    return null;
  } finally {
    if (shown) {
      shown.busy = false;
      showRowsBusy();
    }
  }
}

// The job has begun: the card shows it from here on, its box at once.
function jobStarted(c, job) {
  $('backups-dialog').close();
  setError(c, '');
  setNote(c, '');
  followBackup(c, job);
  c.card.scrollIntoView({ block: 'nearest' });
}

async function restoreHere(c, b) {
  const info = await panelAsk({ act: 'get-backup-info', name: c.info.name, file: b.file });
  if (!info) return;
  const label = labelOf(c);
  const date = backupDate(b.date);
  const needed = bytesOf(info.needed);
  const free = bytesOf(info.free);
  const room = needed !== undefined && free !== undefined
    ? `The restore needs about ${formatBytes(needed)} on the NAS, and ${formatBytes(free)} is free`
      + `${needed > free ? ': that is not enough' : ''}.` : '';
  const answer = await confirmDialog({
    title: `Restore ${label} from the backup of ${date}?`,
    text: [
      installed(c) ? `${label} is replaced by the backup: everything changed inside it since then is lost.`
        : `${label} is installed again from the backup, with the settings it had then.`,
      info.running ? 'It is running: it is stopped first and started again once restored.' : '',
      room,
    ].filter(Boolean).join(' '),
    yes: 'Restore',
    no: 'Back',
  });
  if (!answer.yes || !shown) return;
  if (await panelAsk({ act: 'restore-backup', name: c.info.name, file: b.file })) {
    jobStarted(c, { kind: 'restore', state: 'running', file: b.file });
  }
}

// A name for the copy no card has yet: NAME-copy, NAME-copy2, …
function freeName(base) {
  const stem = base.slice(0, 56);
  for (let n = 1; ; n += 1) {
    const name = `${stem}-copy${n > 1 ? n : ''}`;
    if (!containers.has(name)) return name;
  }
}

let restoringNew = null; // { c, b }

async function askRestoreNew(c, b) {
  restoringNew = { c, b };
  const dialog = $('restore-new-dialog');
  $('restore-new-title').textContent = `Restore the backup of ${backupDate(b.date)} as a new container`;
  $('restore-new-name').value = freeName(c.info.name);
  $('restore-new-display').value = `${labelOf(c)} (copy)`.slice(0, 63);
  $('restore-new-name').setCustomValidity('');
  $('restore-new-error').hidden = true;
  $('restore-new-room').textContent = '';
  $('restore-new-save').disabled = false;
  dialog.showModal();
  $('restore-new-name').focus();
  const info = await panelAsk({ act: 'get-backup-info', name: c.info.name, file: b.file });
  const needed = bytesOf(info?.needed);
  const free = bytesOf(info?.free);
  if (restoringNew?.b === b && needed !== undefined && free !== undefined) {
    $('restore-new-room').textContent = `It needs about ${formatBytes(needed)} on the NAS, and `
      + `${formatBytes(free)} is free${needed > free ? ': that is not enough' : ''}.`;
  }
}

// The app's names: lower-case letters, digits and dashes, a letter or digit
// first, and none a card already has; the shown name without the brackets
// of the catalog's sections.
function checkNewName() {
  const input = $('restore-new-name');
  input.setCustomValidity('');
  const name = input.value.trim();
  if (input.validity.valid && containers.has(name)) {
    input.setCustomValidity(`A container named ${name} is in the list already.`);
  }
  if (!input.reportValidity()) return false;
  const display = $('restore-new-display');
  display.setCustomValidity(/[[\]]/.test(display.value) ? 'The name shown on the card can\'t hold [ or ].' : '');
  return display.reportValidity();
}

async function restoreNew() {
  if (!restoringNew) return;
  if (!checkNewName()) return;
  const { c, b } = restoringNew;
  const newName = $('restore-new-name').value.trim();
  const display = $('restore-new-display').value.trim();
  const error = $('restore-new-error');
  error.hidden = true;
  $('restore-new-save').disabled = true;
  try {
    await app({
      act: 'restore-backup', name: c.info.name, file: b.file, new_name: newName, display,
    });
    $('restore-new-dialog').close();
    jobStarted(c, {
      kind: 'restore', state: 'running', file: b.file, target: newName,
    });
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    error.textContent = e.message;
    error.hidden = false;
  } finally {
    $('restore-new-save').disabled = false;
  }
}

async function deleteBackup(c, b) {
  const date = backupDate(b.date);
  const answer = await confirmDialog({
    title: `Delete the backup of ${date}?`,
    text: `The backup of ${labelOf(c)} made on ${date} is deleted from the backup folder. It can't be restored `
      + 'afterwards. The container itself is not changed.',
    yes: 'Delete',
    no: 'Back',
  });
  if (!answer.yes || !shown) return;
  if (await panelAsk({ act: 'delete-backup', name: c.info.name, file: b.file })) {
    await loadPanel();
    panelNote(`The backup of ${date} was deleted.`);
  }
}

// The app hands out a one-use link for the file; the browser saves what it
// answers.
async function download(c, b) {
  const reply = await panelAsk({ act: 'prepare-download', name: c.info.name, file: b.file });
  if (!reply) return;
  if (typeof reply.url !== 'string' || !reply.url.startsWith('/')) {
    panelError('The NAS gave no link for the download. Try again.');
    return;
  }
  const link = document.createElement('a');
  link.href = reply.url;
  link.download = '';
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  panelNote('The download has begun: your browser saves the file.');
}

async function saveSchedule() {
  if (!shown || !$('sched-keep').reportValidity()) return;
  const every = $('sched-every').value;
  const reply = await panelAsk({
    act: 'set-backup-schedule',
    name: shown.c.info.name,
    every,
    hour: $('sched-hour').value,
    weekday: $('sched-weekday').value,
    keep: $('sched-keep').value,
  });
  if (!reply) return;
  if (every === 'off') {
    panelNote('Saved: no scheduled backups.');
    return;
  }
  const at = `${$('sched-hour').value.padStart(2, '0')}:00`;
  const when = every === 'daily' ? `every day at ${at}` : `every ${WEEKDAYS[Number($('sched-weekday').value)]} at ${at}`;
  panelNote(`Saved: a backup ${when}; the last ${$('sched-keep').value} of them are kept.`);
}

async function saveFolder() {
  if (!shown) return;
  const folder = $('backup-folder').value.trim();
  const reply = await panelAsk({ act: 'set-backup-folder', folder });
  if (!reply) return;
  await loadPanel();
  const now = typeof reply.folder === 'string' ? reply.folder : folder;
  panelNote(`Backups are kept in ${now} from now on.`);
}

function fillTimes() {
  const hour = $('sched-hour');
  for (let h = 0; h < 24; h += 1) hour.add(new Option(`${String(h).padStart(2, '0')}:00`, String(h)));
  const day = $('sched-weekday');
  WEEKDAYS.forEach((name, i) => day.add(new Option(name, String(i))));
}

export function wireBackups() {
  fillTimes();
  $('backups-close').addEventListener('click', () => $('backups-dialog').close());
  $('backups-dialog').addEventListener('close', () => {
    shown = null;
  });
  $('sched-every').addEventListener('change', showScheduleFields);
  $('schedule-form').addEventListener('submit', (event) => {
    event.preventDefault();
    saveSchedule();
  });
  $('folder-form').addEventListener('submit', (event) => {
    event.preventDefault();
    saveFolder();
  });
  $('restore-new-form').addEventListener('submit', (event) => {
    event.preventDefault();
    restoreNew();
  });
  for (const id of ['restore-new-name', 'restore-new-display']) {
    $(id).addEventListener('input', () => $(id).setCustomValidity(''));
  }
  $('restore-new-close').addEventListener('click', () => $('restore-new-dialog').close());
  $('restore-new-dialog').addEventListener('close', () => {
    restoringNew = null;
  });
}
