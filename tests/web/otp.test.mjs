// Signing in with one-time codes required, against the real console and the
// test SMTP server on loopback: the code step appears after the password,
// refuses wrong codes next to the field, starts over when the console says
// the challenge is spent, and accepts the code from the delivered mail; a
// forgotten password is reset with the code the console mails.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ADMIN, startConsole, startSMTPServer } from './console.mjs';
import { launchBrowser, openPage, screenshot, VIEWPORTS } from './harness.mjs';

let smtp;
let konsole;
let browser;

before(async () => {
  smtp = await startSMTPServer();
  konsole = await startConsole({
    name: 'otp',
    env: {
      TOLVANE_OTP_REQUIRED: 'true',
      TOLVANE_SMTP_HOST: smtp.host,
      TOLVANE_SMTP_PORT: String(smtp.port),
      // The test server offers no AUTH, so these are never sent; the console
      // counts mail as configured only with both set.
      TOLVANE_SMTP_USERNAME: 'console@example.test',
      TOLVANE_SMTP_PASSWORD: 'not used by the test server',
      TOLVANE_SMTP_FROM_EMAIL: 'console@example.test',
    },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await konsole?.stop();
  await smtp?.stop();
});

// The next mail to `to` after the first `seen` messages, and the code in it.
async function nextCode(to, seen, pattern) {
  const mail = await smtp.waitForMessage((m, i) => i >= seen &&
    m.envelope.rcpt_tos.some((r) => r.toLowerCase() === to) && pattern.test(m.data));
  return pattern.exec(mail.data)[1];
}
const OTP_CODE = /^Subject: .*verification code: (\d+)\r?$/m;
const RESET_CODE = /^Reset code: ([A-Z0-9]+)\r?$/m;

// Some other code of the same form.
const otherCode = (code) => code.replace(/.$/, (d) => String((Number(d) + 1) % 10));

async function submitPassword(page, password) {
  await page.getByLabel('User name', { exact: true }).fill(ADMIN.username);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

async function submitCode(page, code) {
  await page.getByLabel('Verification code').fill(code);
  await page.getByRole('button', { name: 'Verify and sign in' }).click();
}

describe('sign-in with codes required', () => {
  test('the code step appears, refuses a wrong code and accepts the code from the mail', async () => {
    const context = await browser.newContext();
    for (const [width, viewport] of Object.entries(VIEWPORTS)) {
      const seen = smtp.messages().length;
      const { page, problems } = await openPage(context, `${konsole.url}/login.html`, { viewport });
      await submitPassword(page, ADMIN.password);
      await page.getByRole('heading', { name: 'Check your email' }).waitFor();
      assert.equal(await page.locator('#otp-hint').textContent(), 'ad***@example.test');
      // No session yet: the console sets its cookie only for a right code.
      assert.deepEqual((await context.cookies()).filter((c) => c.name === 'session'), []);
      // A new code can be asked for only after the console's wait.
      assert.equal(await page.locator('#otp-resend').isDisabled(), true);
      assert.equal(await page.getByLabel('Verification code').evaluate((e) => e === document.activeElement), true);
      await screenshot(page, `login-otp-${width}`);

      const code = await nextCode(ADMIN.email, seen, OTP_CODE);
      await submitCode(page, otherCode(code));
      await page.locator('#otp-error')
        .getByText('That code is not correct. Please check your email and try again.').waitFor();
      assert.equal(await page.getByLabel('Verification code').getAttribute('aria-invalid'), 'true');
      await screenshot(page, `login-otp-wrong-${width}`);

      // Typed with blanks around it, as pasted from a mail.
      await submitCode(page, ` ${code} `);
      await page.waitForURL((u) => u.pathname === '/index.html');
      await page.locator('#health-status').getByText('Running').waitFor();
      assert.deepEqual(problems, []);
      await page.close();
      await context.clearCookies();
    }
    await context.close();
  });

  test('too many wrong codes send the browser back to the password step with the console\'s reason', async () => {
    const context = await browser.newContext();
    const { page, problems } = await openPage(context, `${konsole.url}/login.html`);
    const seen = smtp.messages().length;
    await submitPassword(page, ADMIN.password);
    await page.getByRole('heading', { name: 'Check your email' }).waitFor();
    const wrong = otherCode(await nextCode(ADMIN.email, seen, OTP_CODE));
    for (let attempt = 1; attempt <= 4; attempt += 1) {
      await submitCode(page, wrong);
      await page.locator('#otp-error').getByText('That code is not correct.', { exact: false }).waitFor();
    }
    await submitCode(page, wrong);
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await page.locator('#signin-error')
      .getByText('Too many incorrect attempts. Please sign in again to get a new code.').waitFor();
    assert.equal(await page.getByLabel('Password', { exact: true }).inputValue(), '');
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('a forgotten password', () => {
  test('is reset with the mailed code, and the new password then leads to the code step', async () => {
    const context = await browser.newContext();
    const { page, problems } = await openPage(context, `${konsole.url}/login.html`);
    await page.getByRole('button', { name: 'Forgot your password?' }).click();
    await page.locator('#step-forgot').getByLabel('Email address').fill(ADMIN.email);
    const seen = smtp.messages().length;
    await page.getByRole('button', { name: 'Send reset code' }).click();
    await page.getByText('If an account matches that email address, a password reset code has been sent.').waitFor();
    assert.equal(await page.locator('#reset-email').inputValue(), ADMIN.email);
    const resetCode = await nextCode(ADMIN.email, seen, RESET_CODE);

    const newPassword = 'a brand new password';
    await page.getByLabel('Reset code').fill('WRONG234');
    await page.getByLabel('New password', { exact: true }).fill(newPassword);
    await page.getByLabel('Repeat the new password').fill('a different one');
    await page.getByRole('button', { name: 'Set new password' }).click();
    await page.locator('#reset-confirm-error').getByText('The two passwords differ.').waitFor();

    await page.getByLabel('Repeat the new password').fill(newPassword);
    await page.getByRole('button', { name: 'Set new password' }).click();
    await page.locator('#reset-error')
      .getByText('That reset code is invalid or has expired. Request a new one.').waitFor();
    await screenshot(page, 'login-reset-wrong-code');

    // Typed in lower case, as people do.
    await page.getByLabel('Reset code').fill(resetCode.toLowerCase());
    await page.getByRole('button', { name: 'Set new password' }).click();
    await page.locator('#signin-notice')
      .getByText('Your password has been reset. You can now sign in with your new password.').waitFor();
    await screenshot(page, 'login-reset-done');

    const beforeSignIn = smtp.messages().length;
    await submitPassword(page, newPassword);
    await page.getByRole('heading', { name: 'Check your email' }).waitFor();
    await submitCode(page, await nextCode(ADMIN.email, beforeSignIn, OTP_CODE));
    await page.waitForURL((u) => u.pathname === '/index.html');
    assert.deepEqual(problems, []);
    await context.close();
  });
});
