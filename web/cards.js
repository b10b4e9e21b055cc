// A container's card: made from the page's template and its action table,
// drawn again from the container's record after every change.
import { addConsoleButton } from './console-launch.js';
import { addDesktopButton } from './desktop-launch.js';
import { formatBytes } from './sizes.js';
import { buildDate } from './sources.js';

const $ = (id) => document.getElementById(id);

const STATUS_TEXT = {
  running: 'Running',
  shutdown: 'Stopped',
  uninstall: 'Not installed',
  installing: 'Installing',
};

// card -> [{ button, action }]
const buttonsOf = new WeakMap();

export function stateOf(c) {
  return c.installing ? 'installing' : c.info.status;
}

export function field(card, name) {
  return card.querySelector(`[data-field="${name}"]`);
}

// One button for each entry of the action table, in its order.
export function makeCard(c, actions, onAction) {
  const card = $('card-template').content.firstElementChild.cloneNode(true);
  const titleId = `title-${c.info.name}`;
  card.querySelector('.card-title').id = titleId;
  card.setAttribute('aria-labelledby', titleId);
  card.dataset.name = c.info.name;
  const row = card.querySelector('.actions');
  const buttons = [];
  for (const action of actions) {
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.action = action.key;
    if (action.style) button.className = action.style;
    button.textContent = action.label;
    button.addEventListener('click', () => onAction(c, action));
    row.append(button);
    buttons.push({ button, action });
  }
  buttonsOf.set(card, buttons);
  return card;
}

// Why an entry can't be installed here, and how its image comes.
function missingWords(name) {
  const how = name === 'debian'
    ? ' On the demo, ./tools/demo --debian builds it (some minutes).'
    : ' It is built with tools/build-image.';
  return `Not available yet: its image is not on the NAS.${how}`;
}

export function render(c) {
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
  const installed = info.status === 'running' || info.status === 'shutdown';
  card.querySelector('[data-when="installed"]').hidden = !installed || c.installing || c.autostart === undefined;
  field(card, 'autostart').textContent = c.autostart ? 'Yes' : 'No';
  card.querySelector('[data-when="measured"]').hidden = !installed || c.installing || c.size === undefined;
  field(card, 'size').textContent = c.size === undefined ? '' : formatBytes(c.size);
  const missing = field(card, 'missing');
  missing.textContent = c.missing && state === 'uninstall' ? missingWords(info.name) : '';
  missing.hidden = !missing.textContent;
  const server = c.source?.server || '';
  card.querySelector('[data-when="server"]').hidden = !server;
  field(card, 'server').textContent = server;
  // A Reset takes the server's newest build.
  const newer = field(card, 'newer');
  newer.textContent = installed && !c.installing && c.source?.newer
    ? `Newer image available (built ${buildDate(c.source.newer)}): a Reset installs it.` : '';
  newer.hidden = !newer.textContent;
  const why = field(card, 'stopped-why');
  why.textContent = c.stoppedWhy || '';
  why.hidden = !c.stoppedWhy || state !== 'shutdown';

  addConsoleButton(card, info.name, state === 'running');
  // c.remote: the container's VNC remote access, read with its settings at
  // each refresh (only HDMI-capable containers have the setting).
  addDesktopButton(card, info.name, state === 'running' && Boolean(info.support_hdmi) && c.remote === true);

  const hadFocus = card.contains(document.activeElement) ? document.activeElement : null;
  for (const { button, action } of buttonsOf.get(card)) {
    button.hidden = !action.offered.includes(state) || (action.when ? !action.when(c) : false);
    // A restore stops and starts the container itself: nothing else may
    // change it meanwhile.
    button.disabled = c.busy || Boolean(c.restoring);
  }
  // Keyboard users keep their place when the button they pressed goes away,
  // on a button that can do no harm: a stray Enter never lands on Force
  // stop, Reset or Remove.
  if (hadFocus && (hadFocus.hidden || hadFocus.disabled)) {
    const next = [...card.querySelectorAll('[data-action]')]
      .find((b) => !b.hidden && !b.disabled && !b.classList.contains('danger'));
    (next || card.querySelector('.card-title')).focus();
  }
}

export function setNote(c, text) {
  const note = c.card.querySelector('.card-note');
  note.textContent = text || '';
  note.hidden = !text;
}

// Returns the error's turn, for a reason that arrives later (addErrorReason).
// The error stands for the container's state it was shown in: once that
// state changes, it is past (dropStaleError).
export function setError(c, text) {
  c.errorStatus = c.info.status;
  const error = c.card.querySelector('.card-error');
  error.textContent = text || '';
  error.hidden = !text;
  c.errorTurn = (c.errorTurn || 0) + 1;
  return c.errorTurn;
}

// An error shown while the container was in another state than now says
// nothing true any more ("could not be stopped" of a stopped container).
export function dropStaleError(c) {
  const error = c.card.querySelector('.card-error');
  if (!error.hidden && c.errorStatus !== c.info.status) setError(c, '');
}

// A smaller line under the error of the given turn; none once the card
// shows another error, or none.
export function addErrorReason(c, turn, reason) {
  const error = c.card.querySelector('.card-error');
  if (!reason || c.errorTurn !== turn || error.hidden) return;
  const line = document.createElement('span');
  line.className = 'error-reason';
  line.textContent = reason;
  error.append(line);
}

// The NAS volume's free space in the page's header; nothing when unknown.
export function showFreeSpace(bytes) {
  const e = $('free-space');
  e.textContent = bytes === undefined ? '' : `Free on the NAS: ${formatBytes(bytes)}`;
  e.hidden = bytes === undefined;
}

export function showPageError(text) {
  const e = $('page-error');
  e.textContent = text;
  e.hidden = !text;
}
