import { bytesOf, formatBytes } from './sizes.js';

// Every error the app's requests and installs can end in, in words.
// Replies of requests: by code, then by the reply's message where one code
// covers several conditions, or made from the reply where it carries a
// reason or figures.
const REPLY = {
  5000: 'Your login session has ended. Please log in again.',
  5301: 'The app did not recognise this request. Reload the page and try again.',
  5303: 'The request did not say which container it is about.',
  3202: {
    name: 'This container is no longer in the app\'s list. Reload the page.',
    remove: 'The cancel request was incomplete. Try again.',
    new_name: 'That name can\'t be used: it is taken, or it is not lower-case letters, digits and dashes.',
    display: 'The name shown on the card can\'t be used: it may not be empty or hold [ or ].',
    every: 'The schedule was not saved: choose off, every day or every week.',
    hour: 'The schedule was not saved: choose an hour.',
    weekday: 'The schedule was not saved: choose a day of the week.',
    keep: 'The schedule was not saved: keep from 1 to 100 backups.',
    folder: 'The request did not name a backup folder.',
  },
  5005: {
    'container not exist': 'This container is not installed.',
    name: 'This container is not installed.',
  },
  5006: {
    'read conf fail': 'The container\'s settings could not be read.',
    'get status fail': 'There is no install of this container to follow.',
  },
  5008: {
    'already stop': 'The container is already stopped.',
    'is downloading': 'This container is already being installed.',
    'not installed': 'This container is not installed.',
    'no container folder': 'This container is not installed.',
    'no backup or restore runs': 'No backup or restore of this container is running.',
  },
  5009: 'The container is not running.',
  5019: 'The settings could not be saved.',
  5401: {
    'Failed to start the container': 'The container could not be started.',
    'Failed to stop the container': 'The container could not be stopped. It may not be running.',
    'fork process fail!': 'The change could not be carried out: the container could not be restarted or the installer could not be started.',
    'get ip fail!': 'The container has no network address yet.',
    'can\'t stop install progress while lxc is starting!': 'The install can no longer be cancelled: the container is being started.',
    'stop install process fail!': 'The install could not be cancelled.',
    'remove container fail!': 'The container\'s files could not all be removed. Try Remove again.',
    'get usage fail!': 'The disk use of the containers could not be read.',
    'too late to cancel': 'The restore can no longer be cancelled: the restored container is being put in place.',
    'delete failed': 'The backup could not be deleted.',
  },
  5613: 'Another change is still being carried out. Please try again in a moment.',
  5802: 'The container could not be attached to that network interface.',
  5701: 'The NAS lists no image server of that name any more. Close the dialog and open it again.',
  5702: 'The image server no longer offers that image for this NAS. Check the servers again.',
  5703: 'The image server could not be reached or its list of images could not be read. Try again later.',
  5704: 'This entry can\'t be removed from the list: it was not added from an image server, or it is installed '
    + 'or being installed.',
  5901: 'This backup is no longer in the backup folder. Close the list of backups and open it again.',
  5902: (reply) => `The backup can't be used: it is damaged, incomplete or was changed after it was made${
    reason(reply)}. Nothing was changed.`,
  5903: (reply) => {
    const needed = bytesOf(reply?.needed);
    const free = bytesOf(reply?.free);
    return needed === undefined || free === undefined
      ? 'There is not enough free space on the NAS for this.'
      : `There is not enough free space on the NAS for this: it needs about ${formatBytes(needed)}, and `
        + `${formatBytes(free)} is free.`;
  },
  5904: 'A backup or restore of this container is running. Wait until it has finished, or cancel it on the card.',
  // The app's reason names the folder and what is wrong with it.
  5905: (reply) => {
    const why = typeof reply?.error_msg === 'string' ? reply.error_msg.trim().replace(/\.$/, '') : '';
    return why ? `${why.charAt(0).toUpperCase()}${why.slice(1)}.` : 'The backup folder can\'t be used.';
  },
};

// The app's reason for a refusal, as the end of a sentence.
function reason(reply) {
  const why = typeof reply?.error_msg === 'string' ? reply.error_msg.trim().replace(/\.$/, '') : '';
  return why ? ` (${why})` : '';
}

// Codes an install ends with (get-progress), which come without a message.
const INSTALL = {
  5601: 'The image could not be downloaded: the server does not offer it.',
  5616: 'The download of the image broke off. Check the NAS\'s connection and try again.',
  6202: 'The image is missing or damaged: its checksum does not match.',
  5043: 'The image could not be unpacked: there is not enough free space on the NAS.',
  5401: 'The image could not be installed.',
  3201: 'The installer stopped before it had finished.',
};

// reply: the whole refusal, for the codes that are worded from it.
export function replyError(code, message, reply) {
  const entry = REPLY[code];
  if (typeof entry === 'string') return entry;
  if (typeof entry === 'function') return entry(reply || { error_msg: message });
  if (entry && typeof entry === 'object' && entry[message]) return entry[message];
  return `The request failed (error ${Number(code) || 'unknown'}).`;
}

export function installError(code) {
  return INSTALL[code] || `The install failed (error ${Number(code) || 'unknown'}).`;
}

export function transportError(status) {
  if (status === 'offline') return 'The NAS did not answer. Check the connection and try again.';
  return `The NAS answered in an unexpected way (HTTP ${Number(status) || 'error'}). Try again.`;
}

// The shared folder as get-share tells it ({ folder, inside, account }).
export function shareWords(share) {
  return `The NAS folder ${share.folder} appears inside at ${share.inside}. `
    + `What the container makes there belongs to the NAS account ${share.account}; `
    + `NAS users in its group ${share.account} can change it. Inside, root and the members `
    + 'of the group users write there.';
}

// Beside a ticked HDMI box when get-display finds no display ({ outputs,
// connected }); empty when one is connected.
export function noDisplayWords(hdmi) {
  if (hdmi.connected > 0) return '';
  if (hdmi.outputs === 0) {
    return 'This NAS shows no HDMI output (no display driver found), so the container has no screen to show on. '
      + 'You can save all the same.';
  }
  return 'No display is connected to the NAS\'s HDMI output, so the container shows nothing there. '
    + 'You can save all the same and connect one later.';
}
