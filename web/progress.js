// An install followed as it goes: one bar over its phases, its words, when
// it can no longer be cancelled, and how it ended.
import {
  ActionError, app, installDetail, installReason,
} from './api.js';
import { addErrorReason, field, render, setError, setNote } from './cards.js';
import { refresh, settleStops } from './catalog.js';
import { installError } from './messages.js';
import { formatBytes } from './sizes.js';

const POLL_MS = 1000;

// One bar for the whole install: each phase has its stretch of it.
const PHASES = {
  download: [0, 0.6],
  check: [0.6, 0.65],
  unpack: [0.65, 0.95],
  start: [0.95, 1],
};

function clamp01(x) {
  return Math.max(0, Math.min(1, x));
}

function along(phase, share) {
  const [from, to] = PHASES[phase];
  return from + (to - from) * clamp01(share);
}

export function formatDuration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

function percent(share) {
  return `${Math.floor(clamp01(share) * 100)}%`;
}

// A whole number of seconds, or null.
function secondsOf(value) {
  const n = Number(value);
  return typeof value === 'number' && Number.isFinite(n) && n >= 0 ? n : null;
}

// How long the server may send nothing before the card says so.
const STALL_SECONDS = 15;

// The bar never goes back within one install: a phase that begins below
// what was shown (a download whose last record said 88 %) waits there. The
// words begin with the bar's own share, so the two always agree.
export function showProgress(c, value, text) {
  const box = field(c.card, 'progress');
  const bar = box.querySelector('progress');
  c.barShown = Math.max(c.barShown || 0, clamp01(value));
  bar.value = c.barShown;
  bar.setAttribute('aria-label', `Install of ${c.info.display_name || c.info.name}`);
  box.querySelector('.progress-text').textContent = text && c.barShown < 1 && value > 0
    ? `${percent(c.barShown)} · ${text}` : text;
}

// The failure in the page's words, then, once it comes, the installer's own
// reason under it.
function showFailure(c, text) {
  const turn = setError(c, text);
  installReason(c.info.name).then((reason) => addErrorReason(c, turn, reason));
}

function byteCount(value) {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : null;
}

// What the page has seen of this download: when its bytes last grew, the
// time left it showed last, whether the server began again from byte 0.
function watchDownload(c, bytes) {
  const now = Date.now();
  const w = c.download || (c.download = { bytes, since: now, most: bytes });
  if (bytes !== w.bytes) {
    // Bytes again after a stall: a new estimate is believed as it comes.
    if ((now - w.since) / 1000 >= STALL_SECONDS) w.left = null;
    if (bytes < w.most) w.restarted = true;
    w.bytes = bytes;
    w.since = now;
    w.most = Math.max(w.most, bytes);
  }
  return w;
}

// The installer's estimate, never above the last one shown less the time
// since: a server that slows down makes an average climb, and a time left
// that climbs while bytes arrive tells the owner nothing.
function timeLeft(w, estimate) {
  const now = Date.now();
  if (estimate === null) return null;
  let left = estimate;
  if (w.left !== null && w.left !== undefined) left = Math.min(left, w.left - (now - w.leftAt) / 1000);
  w.left = left;
  w.leftAt = now;
  return left >= 1 ? left : null;
}

function showDownload(c, data, p, detail) {
  // The image is all here: its checksum is what the installer does next.
  if (p >= 1) {
    showProgress(c, along('check', 0), 'Checking the image');
    return;
  }
  const now = byteCount(detail.downloaded);
  const total = byteCount(detail.image_size);
  const w = watchDownload(c, now ?? p);
  let words = total > 0 && now !== null
    ? `Downloading the image: ${formatBytes(now)} of ${formatBytes(total)}` : 'Downloading the image';
  if (w.restarted) words += ' (begun again from the start: the server can\'t resume)';
  const quiet = (Date.now() - w.since) / 1000;
  if (quiet >= STALL_SECONDS) {
    words += `. The server has sent nothing for ${formatDuration(quiet)}; the installer waits for it.`;
  } else {
    const left = p > 0 ? timeLeft(w, secondsOf(data.estimated_time)) : null;
    if (left !== null) words += `, about ${formatDuration(left)} left`;
  }
  showProgress(c, along('download', p), words);
}

// The unpacking in the installer's own measures (get-install-detail); the
// app's time-based figure is a guess and is never shown.
function showUnpack(c, detail) {
  const share = typeof detail.unpacked === 'number' && Number.isFinite(detail.unpacked)
    ? clamp01(detail.unpacked) : null;
  const left = secondsOf(detail.time_left);
  let words = 'Unpacking';
  if (left !== null) words += `, about ${formatDuration(left)} left`;
  showProgress(c, along('unpack', share ?? 0), words);
}

// One get-progress reply (with the install detail while it unpacks) in
// words. Returns true while the install goes on.
function applyProgress(c, data, detail) {
  const p = typeof data.progress === 'number' ? data.progress : 0;
  switch (data.status) {
    case 'download':
      showDownload(c, data, p, detail);
      return true;
    case 'install':
      if (p >= 1 || detail.starting === true) {
        c.pastCancel = true;
        showProgress(c, along('start', 0), 'Starting the container');
      } else {
        showUnpack(c, detail);
      }
      return true;
    case 'finish':
      c.pastCancel = true;
      showProgress(c, 1, 'Install finished.');
      return false;
    case 'error':
      showProgress(c, 0, 'The install failed.');
      showFailure(c, installError(data.error_code));
      return false;
    default:
      return false;
  }
}

async function finishInstall(c, finished) {
  c.installing = false;
  c.progressDone = true;
  clearTimeout(c.poll);
  c.poll = null;
  render(c);
  await refresh();
  settleStops(c.info.name);
  if (!finished) return;
  // The installer starts the container; whether that worked shows only in
  // its state.
  setNote(c, c.info.status === 'running'
    ? 'Installed and started.'
    : 'Installed. The container did not start: use Start to try again.');
}

// Follows the install until it ends. A missing entry right after the
// request is the installer not having written its first record yet.
export function followInstall(c) {
  clearTimeout(c.poll);
  c.installing = true;
  c.progressDone = false;
  c.installRun = (c.installRun || 0) + 1;
  const run = c.installRun;
  // A reply that comes back after a cancel (or a newer install) is stale.
  const stale = () => !c.installing || c.installRun !== run;
  render(c);
  let misses = 0;
  // null once the app has shown it has no install detail to give.
  let detailOf = installDetail;
  const poll = async () => {
    c.poll = null;
    if (stale()) return;
    let goesOn = true;
    let finished = false;
    try {
      const data = await app({ act: 'get-progress', name: c.info.name });
      if (stale()) return;
      misses = 0;
      let detail = {};
      if ((data.status === 'install' || data.status === 'download') && detailOf) {
        detail = await detailOf(c.info.name);
        if (stale()) return;
        if (detail === null) {
          detailOf = null;
          detail = {};
        }
      }
      const wasPast = c.pastCancel;
      goesOn = applyProgress(c, data, detail);
      if (c.pastCancel !== wasPast) render(c);
      finished = data.status === 'finish';
    } catch (e) {
      if (!(e instanceof ActionError)) throw e;
      if (stale()) return;
      if (e.code === 5006 && ++misses < 5) goesOn = true;
      else {
        setError(c, e.message);
        goesOn = false;
      }
    }
    if (goesOn) c.poll = setTimeout(poll, POLL_MS);
    else finishInstall(c, finished);
  };
  poll();
}

// A fresh install (or reset) the app has accepted.
export function startFollowing(c) {
  c.barShown = 0;
  c.download = null;
  c.pastCancel = false;
  showProgress(c, 0, 'Waiting for the installer…');
  followInstall(c);
}

// Progress replies from here on would tell of a cancel (a killed installer
// reads as a failed install): they are stale.
export function stopFollowing(c) {
  c.installRun = (c.installRun || 0) + 1;
  clearTimeout(c.poll);
}

// An install that runs, started from another page, is followed here too;
// nothing else of the record is shown.
export async function noticeInstall(c) {
  try {
    const data = await app({ act: 'get-progress', name: c.info.name });
    if ((data.status === 'download' || data.status === 'install') && !c.installing && !c.busy) {
      c.barShown = 0;
      c.download = null;
      followInstall(c);
    }
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
  }
}

// On load: an install that runs (started from another page) is followed, the
// failure of the last one is shown.
export async function checkInstall(c) {
  try {
    const data = await app({ act: 'get-progress', name: c.info.name });
    if (data.status === 'download' || data.status === 'install') {
      if (!c.installing) followInstall(c);
    } else if (data.status === 'error' && c.info.status === 'uninstall') {
      showFailure(c, `The last install did not finish. ${installError(data.error_code)}`);
    }
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
  }
}
