// Sign-in page: the password step, the one-time-code step, and the
// forgotten-password and reset steps, one form shown at a time.
import {
  request, replyErrorText, safeNextPath, currentUser, showError, clearError, withBusy, OVERVIEW_PATH,
} from './global.js';

const $ = (id) => document.getElementById(id);
const steps = ['signin', 'otp', 'forgot', 'reset'];
const RESEND_WAIT_SECONDS = 60;

function destination() {
  const next = new URLSearchParams(window.location.search).get('next');
  return safeNextPath(next ?? '') || OVERVIEW_PATH;
}

function show(step, focusId) {
  for (const name of steps) $(`step-${name}`).hidden = name !== step;
  if (step !== 'otp') stopOtpTimers();
  if (focusId) $(focusId).focus();
}

function notice(id, text) {
  const box = $(id);
  box.textContent = text;
  box.hidden = !text;
}

// Fields are checked for blanks here only to say which one is missing;
// every other rule is the console's, whose error text is shown as given.
function requireValue(input, errorBox, text) {
  if (input.value.trim() !== '') return true;
  showError(errorBox, text, input);
  input.focus();
  return false;
}

// Posts one step to the console. When the console cannot be reached, says so
// in errorBox and gives null; otherwise the reply, with `done` telling a
// reply that succeeded.
async function post(path, body, errorBox) {
  let reply;
  try {
    reply = await request(path, { method: 'POST', body });
  } catch (err) {
    showError(errorBox, err.message);
    return null;
  }
  return { ...reply, done: reply.ok && reply.envelope?.success === true };
}

// ---- sign-in ----------------------------------------------------------

const signinForm = $('signin-form');
signinForm.addEventListener('submit', (event) => {
  event.preventDefault();
  const user = $('signin-username');
  const pass = $('signin-password');
  const box = $('signin-error');
  clearError(box, user, pass);
  notice('signin-notice', '');
  if (!requireValue(user, box, 'Enter your user name.')) return;
  if (!requireValue(pass, box, 'Enter your password.')) return;
  withBusy($('signin-submit'), async () => {
    // The user name goes as typed: the console matches it exactly.
    const reply = await post('/api/auth/login', { username: user.value, password: pass.value }, box);
    if (!reply) return;
    const env = reply.envelope;
    if (reply.done) {
      window.location.replace(destination());
      return;
    }
    if (reply.ok && env?.data?.otp_required) {
      startOtp(env.data);
      return;
    }
    showError(box, replyErrorText(reply), pass);
    pass.select();
  });
});

// ---- one-time code ----------------------------------------------------

let challenge = '';
let resendTimer = 0;
let expiryTimer = 0;

function stopOtpTimers() {
  window.clearInterval(resendTimer);
  window.clearInterval(expiryTimer);
  resendTimer = expiryTimer = 0;
}

function countdown(seconds, onTick, onDone) {
  const end = Date.now() + seconds * 1000;
  const tick = () => {
    const left = Math.max(0, Math.ceil((end - Date.now()) / 1000));
    if (left === 0) onDone();
    else onTick(left);
    return left;
  };
  tick();
  const id = window.setInterval(() => {
    if (tick() === 0) window.clearInterval(id);
  }, 1000);
  return id;
}

function clock(seconds) {
  const m = Math.floor(seconds / 60);
  const s = String(seconds % 60).padStart(2, '0');
  return `${m}:${s}`;
}

function startResendWait() {
  const btn = $('otp-resend');
  window.clearInterval(resendTimer);
  btn.disabled = true;
  resendTimer = countdown(RESEND_WAIT_SECONDS,
    (left) => { btn.textContent = `Send a new code (in ${left} s)`; },
    () => { btn.textContent = 'Send a new code'; btn.disabled = false; });
}

function startExpiry(seconds) {
  const hint = $('otp-expiry');
  window.clearInterval(expiryTimer);
  const secs = Number(seconds);
  if (!Number.isFinite(secs) || secs <= 0) {
    hint.textContent = '';
    return;
  }
  expiryTimer = countdown(secs,
    (left) => { hint.textContent = `The code is valid for ${clock(left)}.`; },
    () => { hint.textContent = 'The code has expired. Use another account to sign in again.'; });
}

function startOtp(data) {
  challenge = String(data.challenge ?? '');
  $('otp-hint').textContent = data.email_hint || 'your email address';
  const code = $('otp-code');
  code.value = '';
  if (Number(data.code_length) > 0) code.maxLength = Number(data.code_length) + 4;
  clearError($('otp-error'), code);
  notice('otp-notice', '');
  show('otp', 'otp-code');
  startResendWait();
  startExpiry(data.expires_in);
}

// Back to the first step with a message, for replies that end the challenge.
function restartSignin(text) {
  challenge = '';
  show('signin', 'signin-password');
  $('signin-password').value = '';
  if (text) showError($('signin-error'), text);
}

$('otp-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const code = $('otp-code');
  const box = $('otp-error');
  clearError(box, code);
  notice('otp-notice', '');
  if (!requireValue(code, box, 'Enter the verification code from your email.')) return;
  withBusy($('otp-submit'), async () => {
    const reply = await post('/api/auth/otp/verify', { challenge, code: code.value }, box);
    if (!reply) return;
    const env = reply.envelope;
    if (reply.done) {
      window.location.replace(destination());
      return;
    }
    if (env?.data?.restart) {
      restartSignin(replyErrorText(reply));
      return;
    }
    showError(box, replyErrorText(reply), code);
    code.select();
  });
});

$('otp-resend').addEventListener('click', (event) => {
  const btn = event.currentTarget;
  const box = $('otp-error');
  clearError(box);
  notice('otp-notice', '');
  withBusy(btn, async () => {
    const reply = await post('/api/auth/otp/resend', { challenge }, box);
    if (!reply) return;
    const env = reply.envelope;
    if (reply.done) {
      if (env.data?.email_hint) $('otp-hint').textContent = env.data.email_hint;
      notice('otp-notice', env.message || 'A new code is on its way.');
      startExpiry(env.data?.expires_in);
      // withBusy restores the button when this returns; the wait starts after.
      window.setTimeout(startResendWait, 0);
      return;
    }
    if (env?.data?.restart) {
      restartSignin(replyErrorText(reply));
      return;
    }
    showError(box, replyErrorText(reply));
  });
});

$('otp-back').addEventListener('click', () => restartSignin(''));

// ---- forgotten password and reset -------------------------------------

$('to-forgot').addEventListener('click', () => {
  clearError($('forgot-error'), $('forgot-email'));
  show('forgot', 'forgot-email');
});
$('forgot-back').addEventListener('click', () => show('signin', 'signin-username'));
$('forgot-have-code').addEventListener('click', () => {
  $('reset-email').value = $('forgot-email').value.trim();
  notice('reset-notice', '');
  show('reset', $('reset-email').value ? 'reset-code' : 'reset-email');
});
$('reset-back').addEventListener('click', () => show('signin', 'signin-username'));
$('reset-again').addEventListener('click', () => {
  $('forgot-email').value = $('reset-email').value.trim();
  show('forgot', 'forgot-email');
});

$('forgot-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const email = $('forgot-email');
  const box = $('forgot-error');
  clearError(box, email);
  if (!requireValue(email, box, 'Enter your email address.')) return;
  withBusy($('forgot-submit'), async () => {
    const reply = await post('/api/auth/forgot', { email: email.value }, box);
    if (!reply) return;
    const env = reply.envelope;
    if (reply.done) {
      $('reset-email').value = email.value.trim();
      for (const id of ['reset-code', 'reset-password', 'reset-confirm']) $(id).value = '';
      clearError($('reset-error'));
      notice('reset-notice', env.message || '');
      show('reset', 'reset-code');
      return;
    }
    showError(box, replyErrorText(reply), email);
  });
});

$('reset-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const email = $('reset-email');
  const code = $('reset-code');
  const pass = $('reset-password');
  const confirm = $('reset-confirm');
  const box = $('reset-error');
  clearError(box, email, code, pass);
  clearError($('reset-confirm-error'), confirm);
  if (!requireValue(email, box, 'Enter your email address.')) return;
  if (!requireValue(code, box, 'Enter the reset code from the email.')) return;
  if (!requireValue(pass, box, 'Enter a new password.')) return;
  if (pass.value !== confirm.value) {
    showError($('reset-confirm-error'), 'The two passwords differ.', confirm);
    confirm.focus();
    return;
  }
  withBusy($('reset-submit'), async () => {
    const reply = await post('/api/auth/reset',
      { email: email.value, code: code.value, new_password: pass.value }, box);
    if (!reply) return;
    const env = reply.envelope;
    if (reply.done) {
      pass.value = confirm.value = code.value = '';
      show('signin', 'signin-username');
      notice('signin-notice', env.message || 'Your password has been reset.');
      return;
    }
    showError(box, replyErrorText(reply), code);
  });
});

// ---- start ------------------------------------------------------------

// A browser that is still signed in goes straight on.
currentUser().then((user) => {
  if (user) window.location.replace(destination());
}).catch(() => {});

request('/api/version').then((reply) => {
  const version = reply.envelope?.data?.version;
  if (reply.ok && version) $('version').textContent = `Tolvane Manager ${version}`;
}).catch(() => {});

$('signin-username').focus();
