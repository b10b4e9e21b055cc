// What a card's buttons do. One entry a button, in the card's order:
//   key        the button's data-action
//   label      its words; style its class
//   offered    the card states that show it
//   open       a dialog of its own instead of a request
//   act        the app request; params(answer) adds to its name
//   confirm    the question first, given the container's display name
//   starts     'start' or 'install': it starts the container, which stops
//              any other that runs, so the owner is asked first
//   when       whether the card offers it now, beyond its state
//   doing      the card's note while the request runs; done, after it worked
//   confirmed  a step once the question is answered yes
//   after      the step once the request worked; failed, once it did not
import { ActionError, app } from './api.js';
import { render, setError, setNote } from './cards.js';
import {
  expectStop, forgetStop, othersRunning, refresh, settleStops,
} from './catalog.js';
import { confirmDialog } from './confirm.js';
import { followInstall, startFollowing, stopFollowing } from './progress.js';
import { openSettings } from './settings.js';

export const ACTIONS = [
  {
    key: 'install', label: 'Install', style: 'primary', offered: ['uninstall'],
    act: 'install',
    starts: 'install',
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
    doing: 'Stopping…', done: 'Stopped.',
  },
  {
    key: 'force-stop', label: 'Force stop', style: 'danger', offered: ['running'],
    act: 'force-stop-container',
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
    key: 'reset', label: 'Reset', style: 'danger', offered: ['shutdown', 'running'],
    act: 'reset',
    starts: 'install',
    params: (answer) => ({ clear: answer.option ? 'false' : 'true' }),
    confirm: (label) => ({
      title: `Reset ${label}?`,
      text: 'The container is stopped and installed again from its image. Everything stored inside it is lost.',
      yes: 'Reset',
      no: 'Back',
      option: { text: 'Keep the current settings', checked: true },
    }),
    doing: 'Starting the reset…',
    after: startFollowing,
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

// The question before an action, with what it does to the other running
// containers; null when there is nothing to ask.
function question(c, action, others) {
  const label = labelOf(c);
  const asked = action.confirm ? action.confirm(label) : null;
  if (!action.starts || !others.length) return asked;
  const names = others.map(labelOf).join(' and ');
  const stops = action.starts === 'install'
    ? `Installing ${label} starts it when done and stops ${names}.`
    : `Starting ${label} stops ${names}.`;
  if (asked) return { ...asked, text: `${asked.text} ${stops}` };
  return {
    title: `${action.label} ${label}?`,
    text: stops,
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
    // Which one runs now, not at the last refresh: another page may have
    // started one since.
    if (action.starts) {
      await refresh();
      others = othersRunning(c);
    }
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
    await app({ act: action.act, name, ...action.params?.(answer) });
    setNote(c, action.done || '');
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
  await refresh();
  // An install stops the others when it starts its container, at its end.
  if (!c.installing) settleStops(name);
}
