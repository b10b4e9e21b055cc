// Talking to the NAS: form posts with the session's anti-forgery header, the
// session's state, and the way back to the login page.
export const APP_CGI = '/cgi-bin/pellucor-cgi';
export const LOGIN_CGI = '/nas/login';
export const NETIF_CGI = '/nas/netif';

// The anti-forgery token the login handed out, echoed in a header with every
// request; a page of another site can read neither.
export function csrfToken() {
  for (const part of document.cookie.split(';')) {
    const [key, ...rest] = part.trim().split('=');
    if (key === 'nas_csrf') return decodeURIComponent(rest.join('='));
  }
  return '';
}

export class RequestFailed extends Error {
  constructor(kind, code, detail) {
    super(`${kind} ${code}`);
    this.kind = kind; // 'reply': the server said no; 'transport': no usable answer
    this.code = code;
    this.detail = detail;
  }
}

// POSTs the parameters urlencoded; the JSON reply, or null when the answer
// was no JSON object (the HTTP status then in RequestFailed).
export async function postForm(url, params) {
  let response;
  try {
    response = await fetch(url, {
      method: 'POST',
      headers: {
        'Content-Type': 'application/x-www-form-urlencoded',
        'X-NAS-CSRF': csrfToken(),
      },
      body: new URLSearchParams(params).toString(),
      credentials: 'same-origin',
      cache: 'no-store',
      // The page's own origin goes with each post (the site's policy would
      // send "null"): the login refuses posts that don't name this site.
      referrerPolicy: 'same-origin',
    });
  } catch (e) {
    throw new RequestFailed('transport', 'offline');
  }
  let data = null;
  try {
    data = await response.json();
  } catch (e) {
    data = null;
  }
  if (data === null || typeof data !== 'object' || Array.isArray(data)) {
    throw new RequestFailed('transport', response.status);
  }
  return { status: response.status, data };
}

export async function sessionAlive() {
  try {
    const { data } = await postForm(LOGIN_CGI, { act: 'status', app: 'pellucor' });
    return data.session === true;
  } catch (e) {
    return false;
  }
}

let loggingOut = false;
let leaving = false;

// The first way out stands. Requests still under way when the owner logs out
// meet the ended session: the page says "logged out" all the same.
export function toLogin(reason) {
  if (leaving || (loggingOut && reason !== 'logged-out')) return;
  leaving = true;
  const next = reason ? `?reason=${encodeURIComponent(reason)}` : '';
  window.location.replace(`login.html${next}`);
}

export async function logout() {
  loggingOut = true;
  try {
    await postForm(LOGIN_CGI, { act: 'logout' });
  } finally {
    toLogin('logged-out');
  }
}
