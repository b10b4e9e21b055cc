// An install followed as it goes: the bar, its words, and how it ended.
import { ActionError, app, installReason } from './api.js';
import { addErrorReason, field, render, setError, setNote } from './cards.js';
import { refresh } from './catalog.js';
import { installError } from './messages.js';

const POLL_MS = 1000;

function formatDuration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${s % 60 ? `${s % 60} s` : ''}`.trim();
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

// value null: a bar that moves without a measure.
export function showProgress(c, value, text) {
  const box = field(c.card, 'progress');
  const bar = box.querySelector('progress');
  if (value === null) bar.removeAttribute('value');
  else bar.value = Math.max(0, Math.min(1, value));
  bar.setAttribute('aria-label', `Install of ${c.info.display_name || c.info.name}`);
  box.querySelector('.progress-text').textContent = text;
}

// The failure in the page's words, then, once it comes, the installer's own
// reason under it.
function showFailure(c, text) {
  const turn = setError(c, text);
  installReason(c.info.name).then((reason) => addErrorReason(c, turn, reason));
}

// One get-progress reply in words. Returns true while the install goes on.
function applyProgress(c, data) {
  const p = typeof data.progress === 'number' ? data.progress : 0;
  switch (data.status) {
    case 'download': {
      if (c.downloadStart === undefined) c.downloadStart = { t: Date.now(), p };
      const parts = [`Downloading the image: ${Math.floor(p * 100)} %`];
      const elapsed = (Date.now() - c.downloadStart.t) / 1000;
      const gained = p - c.downloadStart.p;
      if (elapsed >= 1 && gained > 0) parts.push(`${((gained * 100) / elapsed).toFixed(1)} % per second`);
      const left = Number(data.estimated_time);
      if (Number.isFinite(left) && left >= 0 && p > 0) parts.push(`about ${formatDuration(left)} left`);
      showProgress(c, p, parts.join(' · '));
      return true;
    }
    case 'install': {
      if (p >= 1) {
        showProgress(c, 1, 'Installed. Starting the container…');
      } else {
        // The unpacking has no measure of its own: the app's estimate grows
        // evenly to 70 % over seven minutes.
        const left = (0.7 - p) * 600;
        showProgress(c, p, left > 1
          ? `Unpacking the image: estimated ${formatDuration(left)} left`
          : 'Unpacking the image: taking longer than estimated…');
      }
      return true;
    }
    case 'finish':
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
  c.downloadStart = undefined;
  c.progressDone = true;
  clearTimeout(c.poll);
  c.poll = null;
  render(c);
  await refresh();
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
  const poll = async () => {
    c.poll = null;
    if (stale()) return;
    let goesOn = true;
    let finished = false;
    try {
      const data = await app({ act: 'get-progress', name: c.info.name });
      if (stale()) return;
      misses = 0;
      goesOn = applyProgress(c, data);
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
  c.downloadStart = undefined;
  showProgress(c, null, 'Waiting for the installer…');
  followInstall(c);
}

// Progress replies from here on would tell of a cancel (a killed installer
// reads as a failed install): they are stale.
export function stopFollowing(c) {
  c.installRun = (c.installRun || 0) + 1;
  clearTimeout(c.poll);
}

// On load: an install that runs (started from another page) is followed, the
// failure of the last one is shown.
export async function checkInstall(c) {
  try {
    const data = await app({ act: 'get-progress', name: c.info.name });
    if (data.status === 'download' || data.status === 'install') {
      followInstall(c);
    } else if (data.status === 'error' && c.info.status === 'uninstall') {
      showFailure(c, `The last install did not finish. ${installError(data.error_code)}`);
    }
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
  }
}
