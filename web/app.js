// The containers page: the catalog as cards, the actions that fit each
// container's state, live install progress and the settings form.
import {
  APP_CGI, NETIF_CGI, RequestFailed, csrfToken, logout, postForm, sessionAlive, toLogin,
} from './nas.js';
import { installError, replyError, transportError } from './messages.js';

const POLL_MS = 1000;
const REFRESH_MS = 10000;
const IP_TRIES = 30;
const IP_RETRY_MS = 2000;

// name -> { info, card, busy, installing, poll, ip, ipTimer, downloadStart }
const containers = new Map();
let refreshTimer = null;

const $ = (id) => document.getElementById(id);

class ActionError extends Error {
  constructor(sentence, code) {
    super(sentence);
    this.code = code;
  }
}

// One request to the app. Resolves with the reply of a success; otherwise
// throws an ActionError carrying the sentence to show. A refused session
// leaves the page for the login.
async function app(params) {
  let reply;
  try {
    reply = await postForm(APP_CGI, params);
  } catch (e) {
    if (!(e instanceof RequestFailed)) throw e;
    // The app answers a refused session (5000) and an unknown request (5301)
    // without a header block; lighttpd passes that on as it stands most of
    // the time, and as "500 Internal Server Error" now and then. Which of
    // the two it was, the session's state tells.
    if (typeof e.code === 'number' && e.code >= 500) {
      if (!(await sessionAlive())) sessionEnded();
      throw new ActionError(replyError(5301), 5301);
    }
    throw new ActionError(transportError(e.code), e.code);
  }
  const { data } = reply;
  if (data.success === true) return data;
  if (data.error_code === 5000) sessionEnded();
  throw new ActionError(replyError(data.error_code, data.error_msg), data.error_code);
}

function sessionEnded() {
  stopEverything();
  toLogin('expired');
  throw new ActionError(replyError(5000), 5000);
}

function stopEverything() {
  clearInterval(refreshTimer);
  for (const c of containers.values()) {
    clearTimeout(c.poll);
    clearTimeout(c.ipTimer);
  }
}

// ---- page-level messages -------------------------------------------------

function showPageError(text) {
  const e = $('page-error');
  e.textContent = text;
  e.hidden = !text;
}

// ---- cards ---------------------------------------------------------------

const STATUS_TEXT = {
  running: 'Running',
  shutdown: 'Stopped',
  uninstall: 'Not installed',
  installing: 'Installing',
};

// Which buttons each state offers.
const ACTIONS = {
  uninstall: ['install'],
  shutdown: ['start', 'settings', 'reset'],
  running: ['stop', 'force-stop', 'settings', 'reset'],
  installing: ['cancel'],
};

function stateOf(c) {
  return c.installing ? 'installing' : c.info.status;
}

function field(card, name) {
  return card.querySelector(`[data-field="${name}"]`);
}

function makeCard(c) {
  const card = $('card-template').content.firstElementChild.cloneNode(true);
  const titleId = `title-${c.info.name}`;
  card.querySelector('.card-title').id = titleId;
  card.setAttribute('aria-labelledby', titleId);
  card.dataset.name = c.info.name;
  for (const button of card.querySelectorAll('[data-action]')) {
    button.addEventListener('click', () => runAction(c, button.dataset.action));
  }
  return card;
}

function render(c) {
  const { card, info } = c;
  const state = stateOf(c);
  card.dataset.state = state;
  card.querySelector('.card-title').textContent = info.display_name || info.name;
  const badge = field(card, 'status');
  badge.textContent = STATUS_TEXT[state] || state;
  badge.className = `badge badge-${state}`;
  field(card, 'name').textContent = info.name;
  field(card, 'hdmi').textContent = info.support_hdmi ? 'Supported' : 'Not supported';
  card.querySelector('[data-when="running"]').hidden = info.status !== 'running' || c.installing;
  field(card, 'ip').textContent = c.ip || 'Waiting for an address…';
  field(card, 'progress').hidden = !c.installing && !c.progressDone;

  const hadFocus = card.contains(document.activeElement) ? document.activeElement : null;
  const offered = ACTIONS[state] || [];
  for (const button of card.querySelectorAll('[data-action]')) {
    button.hidden = !offered.includes(button.dataset.action);
    button.disabled = c.busy;
  }
  // Keyboard users keep their place when the button they pressed goes away.
  if (hadFocus && (hadFocus.hidden || hadFocus.disabled)) {
    const next = [...card.querySelectorAll('[data-action]')].find((b) => !b.hidden && !b.disabled);
    (next || card.querySelector('.card-title')).focus();
  }
}

function setNote(c, text) {
  const note = c.card.querySelector('.card-note');
  note.textContent = text || '';
  note.hidden = !text;
}

function setError(c, text) {
  const error = c.card.querySelector('.card-error');
  error.textContent = text || '';
  error.hidden = !text;
}

// ---- catalog -------------------------------------------------------------

async function loadList() {
  const data = await app({ act: 'list-containers' });
  const list = Array.isArray(data.containers) ? data.containers : [];
  const section = $('containers');
  const seen = new Set();
  let position = 0;
  for (const info of list) {
    if (typeof info.name !== 'string') continue;
    seen.add(info.name);
    let c = containers.get(info.name);
    if (!c) {
      c = { info, busy: false, installing: false, ip: '' };
      c.card = makeCard(c);
      containers.set(info.name, c);
    }
    const wasRunning = c.info.status === 'running';
    c.info = info;
    // Catalog order; a card already in place is not moved (moving it would
    // take the keyboard focus away).
    if (section.children[position] !== c.card) section.insertBefore(c.card, section.children[position] || null);
    position += 1;
    if (info.status !== 'running') {
      c.ip = '';
      clearTimeout(c.ipTimer);
      c.ipTimer = null;
    } else if (!wasRunning || (!c.ip && !c.ipTimer)) {
      watchIp(c);
    }
    render(c);
  }
  for (const [name, c] of containers) {
    if (!seen.has(name)) {
      clearTimeout(c.poll);
      clearTimeout(c.ipTimer);
      c.card.remove();
      containers.delete(name);
    }
  }
  $('loading').hidden = true;
  if (!list.length) {
    $('loading').hidden = false;
    $('loading').textContent = 'The app offers no containers yet.';
  }
}

async function refresh() {
  try {
    await loadList();
    showPageError('');
  } catch (e) {
    if (e instanceof ActionError) showPageError(e.message);
    else throw e;
  }
}

// ---- IP address ----------------------------------------------------------

// A container asks for its address by DHCP once it has started: ask again
// for a while before giving up.
function watchIp(c, tries = IP_TRIES) {
  clearTimeout(c.ipTimer);
  c.ipTimer = null;
  const attempt = async (left) => {
    c.ipTimer = null;
    if (c.info.status !== 'running') return;
    try {
      const data = await app({ act: 'get-ip', name: c.info.name });
      c.ip = typeof data.ip === 'string' ? data.ip : '';
      render(c);
      return;
    } catch (e) {
      if (!(e instanceof ActionError)) throw e;
      if (e.code === 5009) return refresh();
    }
    if (left > 1) {
      c.ipTimer = setTimeout(() => attempt(left - 1), IP_RETRY_MS);
    } else {
      c.ip = 'No address: the container did not get one from the network';
      render(c);
    }
  };
  attempt(tries);
}

// ---- install progress ----------------------------------------------------

function formatDuration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${s % 60 ? `${s % 60} s` : ''}`.trim();
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

function showProgress(c, value, text) {
  const box = field(c.card, 'progress');
  const bar = box.querySelector('progress');
  if (value === null) bar.removeAttribute('value');
  else bar.value = Math.max(0, Math.min(1, value));
  bar.setAttribute('aria-label', `Install of ${c.info.display_name || c.info.name}`);
  box.querySelector('.progress-text').textContent = text;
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
      setError(c, installError(data.error_code));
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
function followInstall(c) {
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

// On load: an install that runs (started from another page) is followed, the
// failure of the last one is shown.
async function checkInstall(c) {
  try {
    const data = await app({ act: 'get-progress', name: c.info.name });
    if (data.status === 'download' || data.status === 'install') {
      followInstall(c);
    } else if (data.status === 'error' && c.info.status === 'uninstall') {
      setError(c, `The last install did not finish. ${installError(data.error_code)}`);
    }
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
  }
}

// ---- dialogs -------------------------------------------------------------

// Resolves with { yes, option } when the dialog closes.
function confirmDialog({ title, text, yes, no, option }) {
  const dialog = $('confirm-dialog');
  $('confirm-title').textContent = title;
  $('confirm-text').textContent = text;
  $('confirm-yes').textContent = yes;
  $('confirm-no').textContent = no;
  const box = $('confirm-option');
  $('confirm-option-label').hidden = !option;
  box.checked = option ? Boolean(option.checked) : false;
  $('confirm-option-text').textContent = option ? option.text : '';
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      resolve({ yes: dialog.returnValue === 'yes', option: box.checked });
    }, { once: true });
    dialog.showModal();
    $('confirm-no').focus();
  });
}

// ---- actions -------------------------------------------------------------

async function runAction(c, action) {
  if (c.busy) return;
  if (action === 'settings') return openSettings(c);
  const name = c.info.name;
  const label = c.info.display_name || name;
  let params = null;
  let doing = '';
  let done = '';
  switch (action) {
    case 'install':
      params = { act: 'install', name };
      doing = 'Starting the install…';
      break;
    case 'start':
      params = { act: 'start-container', name };
      doing = 'Starting…';
      done = 'Started.';
      break;
    case 'stop':
      params = { act: 'stop-container', name };
      doing = 'Stopping…';
      done = 'Stopped.';
      break;
    case 'force-stop': {
      const answer = await confirmDialog({
        title: `Force stop ${label}?`,
        text: 'The container is ended at once, without a clean shutdown. Unsaved work inside it is lost.',
        yes: 'Force stop',
        no: 'Back',
      });
      if (!answer.yes) return;
      params = { act: 'force-stop-container', name };
      doing = 'Stopping…';
      done = 'Stop signal sent.';
      break;
    }
    case 'reset': {
      const answer = await confirmDialog({
        title: `Reset ${label}?`,
        text: 'The container is stopped and installed again from its image. Everything stored inside it is lost.',
        yes: 'Reset',
        no: 'Back',
        option: { text: 'Keep the current settings', checked: true },
      });
      if (!answer.yes) return;
      params = { act: 'reset', name, clear: answer.option ? 'false' : 'true' };
      doing = 'Starting the reset…';
      break;
    }
    case 'cancel': {
      const answer = await confirmDialog({
        title: `Cancel the install of ${label}?`,
        text: 'The install stops and the partly installed container is removed.',
        yes: 'Cancel install',
        no: 'Keep installing',
        option: { text: 'Also delete the downloaded image', checked: false },
      });
      if (!answer.yes) return;
      params = { act: 'stop-install', name, remove: answer.option ? 'true' : 'false' };
      doing = 'Cancelling…';
      // Progress replies from here on tell of the cancel itself (a killed
      // installer reads as a failed install): stop following.
      c.installRun = (c.installRun || 0) + 1;
      clearTimeout(c.poll);
      break;
    }
    default:
      return;
  }

  c.busy = true;
  if (action !== 'cancel') c.progressDone = false;
  setError(c, '');
  setNote(c, doing);
  render(c);
  try {
    await app(params);
    if (action === 'install' || action === 'reset') {
      setNote(c, '');
      c.downloadStart = undefined;
      showProgress(c, null, 'Waiting for the installer…');
      followInstall(c);
    } else if (action === 'cancel') {
      c.installing = false;
      c.progressDone = false;
      setNote(c, 'Install cancelled.');
    } else {
      setNote(c, done);
    }
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    setNote(c, '');
    setError(c, e.message);
    if (action === 'cancel') followInstall(c); // it goes on: keep showing it
  } finally {
    c.busy = false;
    render(c);
  }
  await refresh();
}

// ---- settings ------------------------------------------------------------

let editing = null; // { c, before, hasDisplay }

function settingsChanged() {
  if (!editing) return { restart: false };
  const { before } = editing;
  const net = $('set-net').value;
  const changes = {
    net: net !== '' && net.toLowerCase() !== String(before.net || '').toLowerCase(),
    share: $('set-share').checked !== Boolean(before.share_folder),
    hdmi: editing.hasDisplay && $('set-hdmi').checked !== Boolean(before.hdmi),
  };
  changes.restart = changes.net || changes.share || changes.hdmi;
  return changes;
}

function updateRestartNote() {
  const running = editing && editing.c.info.status === 'running';
  $('settings-restart').hidden = !(running && settingsChanged().restart);
}

function settingsError(text) {
  const e = $('settings-error');
  e.textContent = text || '';
  e.hidden = !text;
}

async function openSettings(c) {
  const dialog = $('settings-dialog');
  editing = null;
  $('settings-title').textContent = `Settings of ${c.info.display_name || c.info.name}`;
  $('settings-loading').hidden = false;
  $('settings-fields').hidden = true;
  $('settings-save').disabled = true;
  settingsError('');
  dialog.showModal();
  try {
    const [settings, netif] = await Promise.all([
      app({ act: 'get-settings', name: c.info.name }),
      interfaces(),
    ]);
    const select = $('set-net');
    select.replaceChildren();
    const stored = String(settings.net || '');
    let matched = false;
    for (const ifname of netif.interfaces) {
      const option = new Option(ifname === netif.default ? `${ifname} (default)` : ifname, ifname);
      if (ifname.toLowerCase() === stored.toLowerCase()) {
        option.selected = true;
        matched = true;
      }
      select.add(option);
    }
    if (!matched) {
      const option = new Option(stored ? `${stored} (not available)` : 'Not set', '');
      option.selected = true;
      select.add(option, 0);
    }
    const hasDisplay = 'hdmi' in settings;
    $('set-display').hidden = !hasDisplay;
    $('set-hdmi').checked = Boolean(settings.hdmi);
    $('set-remote').checked = Boolean(settings.remote);
    $('set-autostart').checked = Boolean(settings.autostart);
    $('set-share').checked = Boolean(settings.share_folder);
    editing = { c, before: settings, hasDisplay };
    $('settings-loading').hidden = true;
    $('settings-fields').hidden = false;
    $('settings-save').disabled = false;
    updateRestartNote();
    select.focus();
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    $('settings-loading').hidden = true;
    settingsError(e.message);
  }
}

// The NAS's interfaces, from the platform's own endpoint.
async function interfaces() {
  let reply;
  try {
    reply = await postForm(NETIF_CGI, {});
  } catch (e) {
    if (!(e instanceof RequestFailed)) throw e;
    throw new ActionError('The list of network interfaces could not be read.', e.code);
  }
  const { data } = reply;
  if (data.error_code === 5000) sessionEnded();
  if (data.success !== true || !Array.isArray(data.interfaces)) {
    throw new ActionError('The list of network interfaces could not be read.', 'netif');
  }
  return { interfaces: data.interfaces.filter((n) => typeof n === 'string'), default: data.default };
}

async function saveSettings() {
  if (!editing) return;
  const { c, hasDisplay } = editing;
  const changes = settingsChanged();
  const params = {
    act: 'set-settings',
    name: c.info.name,
    autostart: $('set-autostart').checked ? '1' : '0',
  };
  // Only what changed: the app restarts a running container for every
  // network, HDMI or shared-folder value it is given.
  if (changes.net) params.net = $('set-net').value;
  if (changes.share) params.share_folder = $('set-share').checked ? '1' : '0';
  if (hasDisplay) {
    params.remote = $('set-remote').checked ? '1' : '0';
    if (changes.hdmi) params.hdmi = $('set-hdmi').checked ? '1' : '0';
  }
  const restarts = changes.restart && c.info.status === 'running';
  $('settings-save').disabled = true;
  settingsError('');
  setNote(c, restarts ? 'Saving the settings and restarting…' : 'Saving the settings…');
  c.busy = true;
  render(c);
  try {
    await app(params);
    $('settings-dialog').close();
    setError(c, '');
    setNote(c, restarts ? 'Settings saved. The container was restarted.' : 'Settings saved.');
    if (restarts) {
      c.ip = '';
      watchIp(c);
    }
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    setNote(c, '');
    settingsError(e.message);
    $('settings-save').disabled = false;
  } finally {
    c.busy = false;
    render(c);
  }
  await refresh();
}

// ---- start ---------------------------------------------------------------

function wire() {
  $('logout').addEventListener('click', () => logout());
  $('settings-form').addEventListener('submit', (event) => {
    event.preventDefault();
    saveSettings();
  });
  $('settings-close').addEventListener('click', () => $('settings-dialog').close());
  $('settings-dialog').addEventListener('close', () => {
    editing = null;
  });
  for (const id of ['set-net', 'set-hdmi', 'set-share']) {
    $(id).addEventListener('change', updateRestartNote);
  }
  const user = sessionStorage.getItem('nas-user');
  $('user').textContent = user ? `Logged in as ${user}` : '';
}

async function main() {
  if (!csrfToken()) {
    toLogin();
    return;
  }
  wire();
  try {
    await loadList();
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    $('loading').hidden = true;
    showPageError(e.message);
    return;
  }
  await Promise.all([...containers.values()].map(checkInstall));
  refreshTimer = setInterval(() => {
    if (![...containers.values()].some((c) => c.busy) && !$('settings-dialog').open) refresh();
  }, REFRESH_MS);
}

main();
