// "Add a distribution": the images the NAS's image servers offer for its
// architecture, grouped by distribution and release and searchable; the one
// picked becomes a catalog entry, whose card then offers its install.
import { ActionError, app } from './api.js';
import { setNote } from './cards.js';
import { containers, refresh } from './catalog.js';
import { buildDate } from './sources.js';
import { formatBytes } from './sizes.js';

const $ = (id) => document.getElementById(id);

// The last list-images reply's images, and whether an add is under way.
let images = [];
let adding = false;

function text(tag, className, words) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  e.textContent = words;
  return e;
}

function showError(words) {
  $('add-error').textContent = words;
  $('add-error').hidden = !words;
}

// The servers that could not be read, each with its reason in words.
function showServers(servers) {
  const list = $('add-servers');
  list.replaceChildren();
  for (const s of servers) {
    if (s?.ok !== false || typeof s.name !== 'string') continue;
    const why = typeof s.error === 'string' && s.error ? s.error : 'no reason given';
    list.append(text('li', '', `The image server ${s.name} could not be read: ${why}.`.replace(/\.\.$/, '.')));
  }
  list.hidden = !list.children.length;
}

function matches(image, words) {
  if (!words.length) return true;
  const hay = [image.display, image.os, image.release, image.release_title, image.variant, image.product,
    image.server].join(' ').toLowerCase();
  return words.every((w) => hay.includes(w));
}

// Rows put in the page at once: the first batch fills the dialog's view
// and shows in the next frame; the rest follow a batch a frame, so a long
// list (a public server offers thousands) is on screen without waiting for
// the layout of all of it.
const FIRST_ROWS = 60;
const MORE_ROWS = 250;
// Bumped by each new list: the batches of a list no longer shown stop.
let listed = 0;

function clearList() {
  listed += 1;
  const box = $('add-list');
  box.replaceChildren();
  box.removeAttribute('aria-busy');
  return box;
}

// The images the filter box lets through, one group per distribution and
// release, in the app's order (by os, release, variant).
function showImages() {
  const box = clearList();
  const words = $('add-filter').value.trim().toLowerCase().split(/\s+/).filter(Boolean);
  const servers = new Set(images.map((i) => i.server));
  const groups = new Map();
  for (const image of images) {
    if (!matches(image, words)) continue;
    const key = `${image.os}\u0000${image.release}`;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(image);
  }
  const none = $('add-none');
  none.hidden = groups.size > 0 || $('add-loading').hidden === false;
  none.textContent = images.length ? 'No image matches the filter.' : 'The image servers offer no image for this NAS.';
  const pending = [...groups.values()];
  const mine = listed;
  let next = 0;
  const batch = (rows) => {
    if (mine !== listed) return;
    const part = document.createDocumentFragment();
    for (let n = 0; n < rows && next < pending.length; next += 1) {
      part.append(imageGroup(pending[next], servers.size > 1));
      n += pending[next].length;
    }
    box.append(part);
    // Screen readers announce the list once, when all of it is in.
    box.setAttribute('aria-busy', String(next < pending.length));
    // After this batch's frame is painted.
    if (next < pending.length) requestAnimationFrame(() => setTimeout(() => batch(MORE_ROWS)));
  };
  batch(FIRST_ROWS);
}

function imageGroup(list, showServer) {
  const group = document.createElement('section');
  group.className = 'image-group';
  group.append(text('h3', '', `${list[0].os} ${list[0].release_title || list[0].release}`));
  const rows = document.createElement('ul');
  rows.className = 'image-rows';
  for (const image of list) rows.append(imageRow(image, showServer));
  group.append(rows);
  return group;
}

function imageRow(image, showServer) {
  const row = document.createElement('li');
  row.className = 'image-row';
  row.dataset.product = image.product;
  row.dataset.server = image.server;
  const about = document.createElement('div');
  about.className = 'image-about';
  about.append(text('span', 'image-variant', image.variant));
  const facts = [`built ${buildDate(image.build)}`, formatBytes(image.size)];
  if (showServer) facts.push(`from ${image.server}`);
  about.append(text('span', 'image-facts', facts.join(' · ')));
  row.append(about);
  const button = document.createElement('button');
  button.type = 'button';
  // A row put in while an add is under way waits for it like the others.
  button.disabled = adding;
  if (image.entry) {
    button.textContent = 'In the list';
    button.disabled = true;
    button.title = `Added already as ${image.entry}`;
  } else {
    button.textContent = 'Add';
    button.className = 'primary';
    button.setAttribute('aria-label', `Add ${image.display} (${image.variant})`);
    button.addEventListener('click', () => add(image));
  }
  row.append(button);
  return row;
}

function validImage(i) {
  return i && typeof i.server === 'string' && typeof i.product === 'string' && typeof i.os === 'string'
    && typeof i.release === 'string';
}

async function load(again) {
  $('add-loading').hidden = false;
  $('add-refresh').disabled = true;
  showError('');
  try {
    const data = await app(again ? { act: 'list-images', refresh: '1' } : { act: 'list-images' });
    images = (Array.isArray(data.images) ? data.images : []).filter(validImage).map((i) => ({
      ...i,
      display: typeof i.display === 'string' && i.display ? i.display : `${i.os} ${i.release_title || i.release}`,
      variant: typeof i.variant === 'string' && i.variant ? i.variant : 'default',
      entry: typeof i.entry === 'string' ? i.entry : '',
    }));
    showServers(Array.isArray(data.servers) ? data.servers : []);
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    images = [];
    showServers([]);
    showError(e.message);
  } finally {
    $('add-loading').hidden = true;
    $('add-refresh').disabled = false;
  }
  showImages();
}

async function add(image) {
  if (adding) return;
  adding = true;
  const buttons = [...$('add-list').querySelectorAll('button')];
  for (const b of buttons) b.disabled = true;
  showError('');
  try {
    const params = { act: 'add-distribution', server: image.server, product: image.product };
    if ($('add-hdmi').checked) params.hdmi = '1';
    const reply = await app(params);
    $('add-dialog').close();
    await refresh();
    const c = containers.get(reply.name);
    if (c) {
      setNote(c, 'Added to the list. Install it when you are ready.');
      const install = c.card.querySelector('[data-action="install"]');
      (install && !install.hidden ? install : c.card.querySelector('.card-title')).focus();
      c.card.scrollIntoView({ block: 'nearest' });
    }
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    adding = false;
    showError(e.message);
    showImages();
  } finally {
    adding = false;
  }
}

function open() {
  const dialog = $('add-dialog');
  $('add-filter').value = '';
  $('add-hdmi').checked = false;
  images = [];
  clearList();
  $('add-none').hidden = true;
  $('add-servers').hidden = true;
  dialog.showModal();
  $('add-filter').focus();
  load(false);
}

export function wireAddDistribution() {
  $('add-distribution').addEventListener('click', open);
  $('add-filter').addEventListener('input', showImages);
  $('add-refresh').addEventListener('click', () => load(true));
  $('add-close').addEventListener('click', () => $('add-dialog').close());
}

export function addDialogOpen() {
  return $('add-dialog').open;
}
