// The NAS's login form: a user's password checked by the NAS, then the app.
import { LOGIN_CGI, RequestFailed, postForm } from './nas.js';
import { transportError } from './messages.js';

const $ = (id) => document.getElementById(id);

const LOGIN_ERRORS = {
  'bad-credentials': 'The user name or the password is not correct. Only the NAS\'s administrators may use the app.',
  'cross-site': 'The login was refused because it did not come from this page. Reload the page and try again.',
};

const REASONS = {
  expired: 'Your login session has ended. Please log in again.',
  'logged-out': 'You have logged out.',
};

function showError(text) {
  $('login-error').textContent = text;
  $('login-error').hidden = !text;
}

function seconds(n) {
  return n === 1 ? '1 second' : `${n} seconds`;
}

// After too many failed logins the NAS tries no password for a while: the
// button waits as long, and the words count down.
let waitTimer = null;
function waitBeforeRetry(retryAfter) {
  let left = Math.max(1, Math.ceil(Number(retryAfter) || 1));
  clearInterval(waitTimer);
  const show = () => showError(`Too many failed logins. Please wait ${seconds(left)}, then try again.`);
  show();
  $('login-submit').disabled = true;
  waitTimer = setInterval(() => {
    left -= 1;
    if (left > 0) {
      show();
      return;
    }
    clearInterval(waitTimer);
    waitTimer = null;
    showError('You can try again now.');
    $('login-submit').disabled = false;
  }, 1000);
}

async function submit(event) {
  event.preventDefault();
  const user = $('user').value.trim();
  const password = $('password').value;
  if (!user || !password) {
    showError('Enter your user name and your password.');
    (user ? $('password') : $('user')).focus();
    return;
  }
  $('login-submit').disabled = true;
  showError('');
  try {
    const { data } = await postForm(LOGIN_CGI, { act: 'login', user, password });
    if (data.success === true) {
      const who = typeof data.user === 'string' ? data.user : user;
      sessionStorage.setItem('nas-user', who);
      localStorage.setItem('nas-user', who);
      window.location.replace('index.html');
      return;
    }
    if (data.error === 'too-many-attempts') {
      waitBeforeRetry(data.retry_after);
      return;
    }
    showError(LOGIN_ERRORS[data.error] || 'The login was refused. Check the user name and try again.');
  } catch (e) {
    if (!(e instanceof RequestFailed)) throw e;
    showError(transportError(e.code));
  } finally {
    if (waitTimer === null) $('login-submit').disabled = false;
  }
  $('password').select();
  $('password').focus();
}

const reason = new URLSearchParams(window.location.search).get('reason');
if (REASONS[reason]) {
  $('login-reason').textContent = REASONS[reason];
  $('login-reason').hidden = false;
}
$('login-form').addEventListener('submit', submit);
$('user').focus();
