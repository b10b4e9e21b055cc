// The settings form's words on the shared folder: which NAS folder it is,
// where a container sees it and whose its files are. Asked once per page.
import { sharedFolder } from './api.js';
import { shareWords } from './messages.js';

const $ = (id) => document.getElementById(id);

export async function showSharedFolder() {
  const share = await sharedFolder();
  if (!share) return;
  $('set-share').parentElement.lastChild.textContent = ` Make the NAS's shared folder available (at ${share.inside})`;
  const hint = $('set-share-hint');
  hint.textContent = shareWords(share);
  hint.hidden = false;
}
