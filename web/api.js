// The app's requests as the page makes them: a reply of success, or an
// ActionError carrying the sentence to show.
import {
  APP_CGI, NETIF_CGI, RequestFailed, postForm, sessionAlive, toLogin,
} from './nas.js';
import { replyError, transportError } from './messages.js';

// reply: the app's whole refusal, for figures it carries beside its code.
export class ActionError extends Error {
  constructor(sentence, code, reply) {
    super(sentence);
    this.code = code;
    this.reply = reply;
  }
}

let whenSessionEnds = () => {};

// What stops when the session has ended, before the page leaves for the login.
export function onSessionEnd(stop) {
  whenSessionEnds = stop;
}

function sessionEnded() {
  whenSessionEnds();
  toLogin('expired');
  throw new ActionError(replyError(5000), 5000);
}

// One request to the app. A refused session leaves the page for the login.
export async function app(params) {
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
  throw new ActionError(replyError(data.error_code, data.error_msg, data), data.error_code, data);
}

// Why the last install of a container failed, in the installer's words, or
// '' when it kept none or the app cannot tell (an app without the request
// answers 5301): the reason only adds to what the page already shows.
export async function installReason(name) {
  try {
    const data = await app({ act: 'get-install-detail', name });
    return typeof data.reason === 'string' ? data.reason.trim() : '';
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    return '';
  }
}

// What the installer measures of the install under way ({ unpacked,
// time_left, starting }, each optional): {} when it could not be read this
// time, null when the app has no such request (5301).
export async function installDetail(name) {
  try {
    return await app({ act: 'get-install-detail', name });
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    return e.code === 5301 ? null : {};
  }
}

// The NAS's interfaces, from the platform's own endpoint.
export async function interfaces() {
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

// The shared folder ({ folder, inside, account }), or null when the app
// shares none or cannot tell (an app without the request answers 5301).
export async function sharedFolder() {
  try {
    const data = await app({ act: 'get-share' });
    return typeof data.folder === 'string' && typeof data.inside === 'string' ? data : null;
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    return null;
  }
}
