// The containers page: the catalog as cards, the actions that fit each
// container's state, live install progress and the settings form.
import { csrfToken, logout, toLogin } from './nas.js';
import { ActionError, onSessionEnd } from './api.js';
import { ACTIONS, runAction } from './actions.js';
import { addDialogOpen, wireAddDistribution } from './add-distribution.js';
import { backupsOpen, checkBackups, wireBackups } from './backups.js';
import { makeCard, showPageError } from './cards.js';
import {
  containers, keepFresh, loadList, makeCardsWith, noticeInstallsWith, stopEverything,
} from './catalog.js';
import { checkInstall, noticeInstall } from './progress.js';
import { settingsOpen, wireSettings } from './settings.js';
import { showSharedFolder } from './share.js';

const $ = (id) => document.getElementById(id);

function wire() {
  onSessionEnd(stopEverything);
  makeCardsWith((c) => makeCard(c, ACTIONS, runAction));
  noticeInstallsWith(noticeInstall);
  $('logout').addEventListener('click', () => logout());
  wireSettings();
  wireAddDistribution();
  wireBackups();
  showSharedFolder();
  // This tab's login, or the last one in this browser (a tab opened since).
  const user = sessionStorage.getItem('nas-user') || localStorage.getItem('nas-user');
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
  await Promise.all([...containers.values()].flatMap((c) => [checkInstall(c), checkBackups(c)]));
  keepFresh(() => settingsOpen() || addDialogOpen() || backupsOpen());
}

main();
