// What a card's buttons do. One entry a button, in the card's order:
//   key        the button's data-action
//   label      its words; style its class
//   offered    the card states that show it
//   open       a dialog of its own instead of a request
//   act        the app request; params(answer) adds to its name; then, a
//              second request once it worked
//   confirm    the question first, given the container's display name and
//              its record
//   starts     'start' or 'install': it starts the container, which stops
//              any other that runs, so the owner is asked first
//   fresh      the question is asked on the app's state now, not on that of
//              the last refresh (as it is for starts)
//   measures   the container's size on disk is measured again at the
//              refresh before the question (fresh) and after the request:
//              a stop ends what grew it
//   needs      the bytes an install would take, or undefined: more than the
//              NAS has free, and the owner is asked first
//   when       whether the card offers it now, beyond its state
//   doing      the card's note while the request runs; done, after it worked
//              (or done(reply), from the app's reply)
//   confirmed  a step once the question is answered yes
//   after      the step once the request worked; failed, once it did not
import { ActionError, app } from './api.js';
import {
  backupRunning, backupsOffered, followBackup, openBackups,
} from './backups.js';
import { render, setError, setNote } from './cards.js';
import {
  expectStop, forgetStop, freeSpace, othersRunning, refresh, settleStops,
} from './catalog.js';
import { confirmDialog } from './confirm.js';
import { followInstall, startFollowing, stopFollowing } from './progress.js';
import { openSettings } from './settings.js';
import { bytesOf, formatBytes } from './sizes.js';
import { buildDate } from './sources.js';

export const ACTIONS = [
  {
    key: 'install', label: 'Install', style: 'primary', offered: ['uninstall'],
    act: 'install',
    starts: 'install',
    // An entry whose image is not on the NAS can only fail: the card says
    // how to get it instead.
    when: (c) => !c.missing,
    needs: (c) => c.needed,
    // Nothing vouches for an image with neither a digest from a trusted
    // place nor a place on the NAS: the owner decides.
    confirm: (label, c) => (c.source?.verified === 'none' ? {
      title: `Install ${label}?`,
      text: 'The source of this image can\'t be verified: no checksum from a trusted place says it is the image '
        + 'its maker published, so it may have been changed on its way to the NAS. Install it only if you trust '
        + 'where it comes from.',
      yes: 'Install anyway',
      no: 'Back',
    } : null),
    doing: 'Starting the install…',
    after: startFollowing,
  },
  {
    key: 'start', label: 'Start', style: 'primary', offered: ['shutdown'],
    act: 'start-container',
    starts: 'start',
    doing: 'Starting…', done: 'Started.',
  },
  {
    key: 'stop', label: 'Stop', offered: ['running'],
    act: 'stop-container',
    measures: true,
    doing: 'Stopping…', done: 'Stopped.',
  },
  {
    key: 'restart', label: 'Restart', offered: ['running'],
    act: 'stop-container',
    // Started again once it has stopped cleanly.
    then: 'start-container',
    doing: 'Restarting…', done: 'Restarted.',
  },
  {
    key: 'force-stop', label: 'Force stop', style: 'danger', offered: ['running'],
    act: 'force-stop-container',
    measures: true,
    confirm: (label) => ({
      title: `Force stop ${label}?`,
      text: 'The container is ended at once, without a clean shutdown. Unsaved work inside it is lost.',
      yes: 'Force stop',
      no: 'Back',
    }),
    doing: 'Stopping…', done: 'Stop signal sent.',
  },
  {
    key: 'settings', label: 'Settings', offered: ['shutdown', 'running'],
    open: openSettings,
  },
  {
    key: 'backup', label: 'Back up now', offered: ['shutdown', 'running'],
    // One backup or restore of a container at a time: the card shows it.
    when: (c) => !backupRunning(c),
    act: 'backup-container',
    doing: 'Starting the backup…',
    after: (c) => followBackup(c),
  },
  {
    key: 'backups', label: 'Backups', offered: ['shutdown', 'running', 'uninstall'],
    when: backupsOffered,
    open: openBackups,
  },
  {
    key: 'reset', label: 'Reset', style: 'danger', offered: ['shutdown', 'running'],
    act: 'reset',
    starts: 'install',
    // The image unpacks to about what the container took when installed.
    needs: (c) => c.size,
    params: (answer) => ({ clear: answer.option ? 'false' : 'true' }),
    confirm: (label, c) => ({
      title: `Reset ${label}?`,
      text: (c.source?.newer
        ? `The container is stopped and installed again from the image server's newer image (built ${buildDate(c.source.newer)}). `
        : 'The container is stopped and installed again from its image. ')
        + 'Everything stored inside it is lost.'
        // With others running, the question names the start beside the stops.
        + (c.info.status === 'shutdown' && !othersRunning(c).length ? ' It is started once installed again.' : ''),
      yes: 'Reset',
      no: 'Back',
      option: { text: 'Keep the current settings', checked: true },
    }),
    doing: 'Starting the reset…',
    after: startFollowing,
  },
  {
    key: 'remove', label: 'Remove', style: 'danger', offered: ['shutdown', 'running'],
    act: 'remove-container',
    // What it frees is measured right before the question.
    fresh: true,
    measures: true,
    confirm: (label, c) => ({
      title: `Remove ${label}?`,
      text: [
        'Everything stored inside it is lost.',
        c.size === undefined ? '' : `This frees ${formatBytes(c.size)}.`,
        c.info.status === 'running' ? 'It is running: it is stopped first.' : '',
        c.autostart ? 'It no longer starts with the NAS; its other settings are kept, so you can install it again.'
          : 'Its settings are kept, so you can install it again.',
      ].filter(Boolean).join(' '),
      yes: 'Remove',
      no: 'Back',
    }),
    doing: 'Removing…',
    done: (reply) => {
      const freed = bytesOf(reply.freed);
      return freed === undefined ? 'Removed.' : `Removed: ${formatBytes(freed)} freed.`;
    },
  },
  {
    key: 'forget', label: 'Remove from list', style: 'danger', offered: ['uninstall'],
    // Only an entry added from an image server, not installed or being
    // installed: the app says which (get-sources).
    when: (c) => Boolean(c.source?.removable),
    act: 'remove-distribution',
    fresh: true,
    confirm: (label, c) => ({
      title: `Remove ${label} from the list?`,
      text: `Its card goes, with its folders on the NAS. You can add it again from ${c.source?.server
        ? `the image server ${c.source.server}` : 'its image server'} (Add a distribution).`,
      yes: 'Remove from list',
      no: 'Back',
    }),
    doing: 'Removing from the list…',
  },
  {
    key: 'cancel', label: 'Cancel install', style: 'danger', offered: ['installing'],
    // Once the installer starts the container, a cancel can't work.
    when: (c) => !c.pastCancel,
    act: 'stop-install',
    params: (answer) => ({ remove: answer.option ? 'true' : 'false' }),
    confirm: (label) => ({
      title: `Cancel the install of ${label}?`,
      text: 'The install stops and the partly installed container is removed.',
      yes: 'Cancel install',
      no: 'Keep installing',
      option: { text: 'Also delete the downloaded image', checked: false },
    }),
    doing: 'Cancelling…', done: 'Install cancelled.',
    // The bar stays while the cancel is under way.
    keepsProgress: true,
    confirmed: stopFollowing,
    after: (c) => {
      c.installing = false;
      c.progressDone = false;
    },
    // The install goes on: keep showing it.
    failed: followInstall,
  },
];

function labelOf(c) {
  return c.info.display_name || c.info.name;
}

// An install the NAS has too little room for, in words; '' when it has the
// room or either figure is unknown.
function roomWarning(c, action) {
  const need = action.needs?.(c);
  const free = freeSpace();
  if (need === undefined || free === undefined || need <= free) return '';
  return `${labelOf(c)} needs about ${formatBytes(need)} once unpacked, and the NAS has `
    + `${formatBytes(free)} free. ${action.label} anyway?`;
}

// The question before an action, with what it does to the other running
// containers and whether the NAS has the room; null when there is nothing
// to ask.
function question(c, action, others) {
  const label = labelOf(c);
  const asked = action.confirm ? action.confirm(label, c) : null;
  const more = [];
  if (action.starts && others.length) {
    const names = others.map(labelOf).join(' and ');
    more.push(action.starts === 'install'
      ? `Installing ${label} starts it when done and stops ${names}.`
      : `Starting ${label} stops ${names}.`);
  }
  const room = roomWarning(c, action);
  if (room) more.push(room);
  if (!more.length) return asked;
  if (asked) return { ...asked, text: [asked.text, ...more].join(' ') };
  return {
    title: `${action.label} ${label}?`,
    text: more.join(' '),
    yes: action.label,
    no: 'Cancel',
  };
}

export async function runAction(c, action) {
  if (c.busy || c.asking) return;
  if (action.open) return action.open(c);
  const { name } = c.info;
  let answer = {};
  let others = [];
  c.asking = true;
  try {
    // Which one runs now, and the room there is, not at the last refresh:
    // another page may have changed either since.
    if (action.starts || action.fresh) await refresh(action.fresh && action.measures ? name : undefined);
    // Another page began an install or reset of it meanwhile: the card
    // follows that one now.
    if (action.starts && c.installing) return;
    if (action.starts) others = othersRunning(c);
    const asked = question(c, action, others);
    if (asked) {
      answer = await confirmDialog(asked);
      if (!answer.yes) return;
    }
  } finally {
    c.asking = false;
  }
  action.confirmed?.(c);
  forgetStop(c);
  const why = action.starts === 'install'
    ? `Stopped because ${labelOf(c)} was installed and started.`
    : `Stopped because ${labelOf(c)} was started.`;
  for (const o of others) expectStop(o, why, name);

  c.busy = true;
  if (!action.keepsProgress) c.progressDone = false;
  setError(c, '');
  setNote(c, action.doing);
  render(c);
  try {
    let reply = await app({ act: action.act, name, ...action.params?.(answer) });
    if (action.then) reply = await app({ act: action.then, name });
    setNote(c, typeof action.done === 'function' ? action.done(reply) : action.done || '');
    action.after?.(c);
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    setNote(c, '');
    setError(c, e.message);
    action.failed?.(c);
  } finally {
    c.busy = false;
    render(c);
  }
  await refresh(action.measures ? name : undefined);
  // An install stops the others when it starts its container, at its end.
  if (!c.installing) settleStops(name);
}
