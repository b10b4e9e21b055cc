// The app's containers, one record each, kept in step with the app: the
// catalog in order, each running container's address, which one starts with
// the NAS, what each takes on the NAS's volume and what is free there, and
// why a container was stopped by another's start.
import { ActionError, app } from './api.js';
import {
  dropStaleError, render, setNote, showFreeSpace, showPageError,
} from './cards.js';
import { bytesOf } from './sizes.js';
import { readSources } from './sources.js';

const REFRESH_MS = 10000;
const IP_TRIES = 30;
const IP_RETRY_MS = 2000;

const $ = (id) => document.getElementById(id);

// name -> { info, card, busy, installing, poll, ip, ipTimer, autostart,
//           size, needed, stopPending, stoppedWhy, ... }
export const containers = new Map();
let refreshTimer = null;
let newCard = null;
let noticeInstall = () => {};
// Bytes free on the NAS's volume at the last look, or undefined.
let freeBytes;

// How a new container gets its card (the page's wiring knows its actions).
export function makeCardsWith(make) {
  newCard = make;
}

// How a card learns of an install another page started (the page's wiring
// knows how installs are followed).
export function noticeInstallsWith(notice) {
  noticeInstall = notice;
}

export function stopEverything() {
  clearInterval(refreshTimer);
  for (const c of containers.values()) {
    clearTimeout(c.poll);
    clearTimeout(c.ipTimer);
    clearTimeout(c.backupPoll);
  }
}

// The app's figures of disk use ({ free, containers, needed, missing }), or
// null when it can't give them: they only add to the page, which works
// without. measure names a container whose size is measured now.
async function readUsage(measure) {
  try {
    return await app(measure ? { act: 'get-usage', measure } : { act: 'get-usage' });
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    return null;
  }
}

function sizesByName(list) {
  const sizes = new Map();
  for (const entry of Array.isArray(list) ? list : []) {
    const size = bytesOf(entry?.size);
    if (typeof entry?.name === 'string' && size !== undefined) sizes.set(entry.name, size);
  }
  return sizes;
}

// Bytes free on the NAS's volume at the last refresh, or undefined.
export function freeSpace() {
  return freeBytes;
}

// The names of the entries the app can't install here (their image is not
// on the NAS).
function namesOf(list) {
  return new Set((Array.isArray(list) ? list : []).map((e) => e?.name).filter((n) => typeof n === 'string'));
}

export async function loadList(measure) {
  // Disk use is asked with every list: the app keeps each container's
  // measured size (measured again once it is a few minutes old), so the
  // figures cost it one look at the free space.
  const [data, usage, sources] = await Promise.all([
    app({ act: 'list-containers' }), readUsage(measure), readSources(),
  ]);
  const onDisk = sizesByName(usage?.containers);
  const needed = sizesByName(usage?.needed);
  const missing = namesOf(usage?.missing);
  freeBytes = bytesOf(usage?.free);
  showFreeSpace(freeBytes);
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
      c.card = newCard(c);
      containers.set(info.name, c);
    }
    const wasRunning = c.info.status === 'running';
    c.info = info;
    c.size = onDisk.get(info.name);
    c.needed = needed.get(info.name);
    c.missing = missing.has(info.name);
    c.source = sources.get(info.name);
    if (!c.busy) dropStaleError(c);
    noteStop(c);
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
      clearTimeout(c.backupPoll);
      // A reply still on its way finds its job over.
      c.backupRun = (c.backupRun || 0) + 1;
      c.card.remove();
      containers.delete(name);
    }
  }
  $('loading').hidden = true;
  if (!list.length) {
    $('loading').hidden = false;
    $('loading').textContent = 'The app offers no containers yet.';
  }
  // An install or reset another page began shows here too: the app's list
  // tells nothing of it until it ends.
  const idle = [...containers.values()].filter((c) => !c.installing && !c.busy);
  await Promise.all([...containers.values()].map(readAutostart).concat(idle.map((c) => noticeInstall(c))));
}

function installed(c) {
  return c.info.status === 'running' || c.info.status === 'shutdown';
}

// Whether the container starts with the NAS; left unknown when its settings
// can't be read.
async function readAutostart(c) {
  if (!installed(c)) {
    c.autostart = undefined;
    return;
  }
  try {
    const settings = await app({ act: 'get-settings', name: c.info.name });
    c.autostart = Boolean(settings.autostart);
    c.remote = 'remote' in settings ? Boolean(settings.remote) : undefined;
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    c.autostart = undefined;
    c.remote = undefined;
  }
  render(c);
}

// Another container's start or install is about to stop this one: the card
// says so once it has stopped.
export function expectStop(c, text, by) {
  c.stopPending = { text, by };
}

function noteStop(c) {
  if (c.info.status === 'running') {
    c.stoppedWhy = '';
  } else if (c.stopPending && c.info.status === 'shutdown') {
    // What the card said of its own last action is over now.
    c.stoppedWhy = c.stopPending.text;
    c.stopPending = null;
    c.progressDone = false;
    setNote(c, '');
  }
}

// The start (or install) by the named container is over: a container it has
// not stopped by now was not stopped by it.
export function settleStops(by) {
  for (const c of containers.values()) {
    if (c.stopPending?.by === by) c.stopPending = null;
  }
}

// The container's own action: whatever another's did to it is past.
export function forgetStop(c) {
  c.stopPending = null;
  c.stoppedWhy = '';
}

// The running containers other than this one.
export function othersRunning(c) {
  return [...containers.values()].filter((o) => o !== c && o.info.status === 'running');
}

// The installed containers other than this one.
export function othersInstalled(c) {
  return [...containers.values()].filter((o) => o !== c && installed(o));
}

// measure: the name of a container whose size on disk is measured now.
export async function refresh(measure) {
  try {
    await loadList(measure);
    showPageError('');
  } catch (e) {
    if (e instanceof ActionError) showPageError(e.message);
    else throw e;
  }
}

// Every so often, unless something is being changed (busy() says so).
export function keepFresh(busy) {
  refreshTimer = setInterval(() => {
    if (![...containers.values()].some((c) => c.busy) && !busy()) refresh();
  }, REFRESH_MS);
}

// A container asks for its address by DHCP once it has started: ask again
// for a while before giving up.
export function watchIp(c, tries = IP_TRIES) {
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
