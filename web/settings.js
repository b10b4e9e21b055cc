// The settings form of one container: what it holds now, which changes
// restart a running container, and only the changes sent back. Only one
// container starts with the NAS: ticking it here takes it off the others.
import { ActionError, app, interfaces } from './api.js';
import { render, setError, setNote } from './cards.js';
import { othersInstalled, refresh, watchIp } from './catalog.js';
import { noDisplayWords } from './messages.js';

const $ = (id) => document.getElementById(id);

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
  updateRemoteHint();
}

// Remote access turned on for a running container: its desktop folder is
// made at a start, so the desktop opens only after a restart (a change of
// remote access alone restarts nothing).
function remoteNeedsRestart() {
  return Boolean(editing && editing.hasDisplay && editing.c.info.status === 'running'
    && $('set-remote').checked && !editing.before.remote);
}

const REMOTE_RESTART_WORDS = 'The desktop opens after the container is restarted (Restart on its card).';

function updateRemoteHint() {
  let hint = $('set-remote-hint');
  if (!hint) {
    hint = document.createElement('p');
    hint.className = 'hint';
    hint.id = 'set-remote-hint';
    $('set-remote').setAttribute('aria-describedby', hint.id);
    $('set-remote').closest('label').after(hint);
  }
  hint.textContent = remoteNeedsRestart() ? REMOTE_RESTART_WORDS : '';
  hint.hidden = !hint.textContent;
}

// The NAS's HDMI outputs ({ outputs, connected }: how many, how many with a
// display), or null when the app cannot tell (one without the request
// answers 5301).
async function hdmiDisplays() {
  try {
    const data = await app({ act: 'get-display' });
    return Number.isInteger(data.outputs) && Number.isInteger(data.connected) ? data : null;
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    return null;
  }
}

// The line beside a ticked HDMI box when no display is connected to the
// NAS's HDMI output (saving stays allowed: one may be connected later). Asked
// at each tick, as a display may have been connected meanwhile.
async function updateDisplayHint() {
  const hint = $('set-hdmi-hint');
  const asked = editing;
  if (!asked || !asked.hasDisplay || !$('set-hdmi').checked) {
    hint.hidden = true;
    return;
  }
  const hdmi = await hdmiDisplays();
  if (editing !== asked || !$('set-hdmi').checked) return;
  hint.textContent = hdmi ? noDisplayWords(hdmi) : '';
  hint.hidden = !hint.textContent;
}

function updateAutostartHint() {
  const others = editing ? othersInstalled(editing.c).filter((o) => o.autostart) : [];
  const names = others.map((o) => o.info.display_name || o.info.name).join(' and ');
  $('set-autostart-hint').textContent = others.length && $('set-autostart').checked
    ? `Only one container starts with the NAS: saving takes it off ${names}.`
    : 'Only one container starts with the NAS.';
}

// Start at boot off on every other container that has it, through its own
// settings request with its other settings as they are (net, HDMI and the
// shared folder left out: given, they restart a running container). Returns
// the names of those that kept it.
async function clearOtherAutostart(c) {
  const kept = [];
  let why = '';
  for (const o of othersInstalled(c)) {
    try {
      const settings = await app({ act: 'get-settings', name: o.info.name });
      if (settings.autostart) {
        const params = { act: 'set-settings', name: o.info.name, autostart: '0' };
        if ('hdmi' in settings) params.remote = settings.remote ? '1' : '0';
        await app(params);
      }
      o.autostart = false;
    } catch (e) {
      if (!(e instanceof ActionError)) throw e;
      kept.push(o.info.display_name || o.info.name);
      why = e.message;
    }
  }
  return { kept, why };
}

function settingsError(text) {
  const e = $('settings-error');
  e.textContent = text || '';
  e.hidden = !text;
}

// The interface list: the NAS's own, the stored one marked when it is gone.
function fillInterfaces(stored, netif) {
  const select = $('set-net');
  select.replaceChildren();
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
}

export async function openSettings(c) {
  const dialog = $('settings-dialog');
  editing = null;
  $('settings-title').textContent = `Settings of ${c.info.display_name || c.info.name}`;
  $('settings-loading').hidden = false;
  $('settings-fields').hidden = true;
  $('settings-save').disabled = true;
  settingsError('');
  $('set-autostart-hint').textContent = 'Only one container starts with the NAS.';
  $('set-hdmi-hint').hidden = true;
  dialog.showModal();
  try {
    const [settings, netif] = await Promise.all([
      app({ act: 'get-settings', name: c.info.name }),
      interfaces(),
    ]);
    fillInterfaces(String(settings.net || ''), netif);
    const hasDisplay = 'hdmi' in settings;
    $('set-display').hidden = !hasDisplay;
    $('set-hdmi').checked = Boolean(settings.hdmi);
    $('set-remote').checked = Boolean(settings.remote);
    c.remote = hasDisplay ? Boolean(settings.remote) : undefined;
    $('set-autostart').checked = Boolean(settings.autostart);
    c.autostart = Boolean(settings.autostart);
    $('set-share').checked = Boolean(settings.share_folder);
    editing = { c, before: settings, hasDisplay };
    $('settings-loading').hidden = true;
    $('settings-fields').hidden = false;
    $('settings-save').disabled = false;
    updateRestartNote();
    updateAutostartHint();
    updateDisplayHint();
    $('set-net').focus();
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    $('settings-loading').hidden = true;
    settingsError(e.message);
  }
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
  const desktopWaits = remoteNeedsRestart() && !restarts;
  $('settings-save').disabled = true;
  settingsError('');
  setNote(c, restarts ? 'Saving the settings and restarting…' : 'Saving the settings…');
  c.busy = true;
  render(c);
  try {
    await app(params);
    $('settings-dialog').close();
    setError(c, '');
    c.autostart = params.autostart === '1';
    if (hasDisplay) c.remote = params.remote === '1';
    const { kept, why } = c.autostart ? await clearOtherAutostart(c) : { kept: [] };
    if (kept.length) setError(c, `${kept.join(' and ')} still starts with the NAS. ${why}`);
    setNote(c, restarts ? 'Settings saved. The container was restarted.'
      : `Settings saved.${desktopWaits ? ` ${REMOTE_RESTART_WORDS}` : ''}`);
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

export function settingsOpen() {
  return $('settings-dialog').open;
}

export function wireSettings() {
  $('settings-form').addEventListener('submit', (event) => {
    event.preventDefault();
    saveSettings();
  });
  $('settings-close').addEventListener('click', () => $('settings-dialog').close());
  $('settings-dialog').addEventListener('close', () => {
    editing = null;
  });
  for (const id of ['set-net', 'set-hdmi', 'set-share', 'set-remote']) {
    $(id).addEventListener('change', updateRestartNote);
  }
  $('set-autostart').addEventListener('change', updateAutostartHint);
  $('set-hdmi').addEventListener('change', updateDisplayHint);
}
