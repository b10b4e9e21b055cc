// The NAS's login form: a user's password checked by the NAS, then the app.
import { LOGIN_CGI, RequestFailed, postForm } from './nas.js';
import { transportError } from './messages.js';

const $ = (id) => document.getElementById(id);

const REASONS = {
  expired: 'Your login session has ended. Please log in again.',
  'logged-out': 'You have logged out.',
};

function showError(text) {
  $('login-error').textContent = text;
  $('login-error').hidden = !text;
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
      sessionStorage.setItem('nas-user', typeof data.user === 'string' ? data.user : user);
      window.location.replace('index.html');
      return;
    }
    showError(data.error === 'bad-credentials'
      ? 'The user name or the password is not correct.'
      : 'The login was refused. Check the user name and try again.');
  } catch (e) {
    if (!(e instanceof RequestFailed)) throw e;
    showError(transportError(e.code));
  } finally {
    $('login-submit').disabled = false;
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
