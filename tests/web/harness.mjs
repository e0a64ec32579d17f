// Shared browser plumbing for the web UI tests: Debian's chromium driven by
// playwright-core, one fresh profile per launch, pages drawn in a chosen theme
// and size, sign-in, and screenshots into a directory chosen by the
// environment.
//
//   TOLVANE_WEB_SCREENSHOT_DIR  where screenshots go (default: a folder under the
//                               system's temporary directory, printed once)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM_PATH = '/usr/bin/chromium';

// This machine has no outside network: without these flags chromium keeps
// trying to reach update, sync and QUIC endpoints and stalls on the refusals.
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

export const VIEWPORTS = {
  desktop: { width: 1280, height: 800 },
  phone: { width: 390, height: 844 },
};

// The key js/theme-init.js reads; tests set it to draw a page in one theme.
export const THEME_STORAGE_KEY = 'tolvane-theme';

// Launches chromium headless with a fresh, empty profile (playwright makes one
// per launch and removes it on close). Returns { newContext(options), close };
// every context is a browser of its own as far as cookies and storage go, so
// two users can be signed in side by side. Other options (extraHTTPHeaders,
// ...) go to playwright's newContext unchanged.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return {
    newContext: ({ viewport = VIEWPORTS.desktop, ...options } = {}) => browser.newContext({ viewport, ...options }),
    async close() {
      await browser.close().catch(() => {});
    },
  };
}

// Signs context in as the given account through the API, as the sign-in page
// does, so that tests which are not about signing in start signed in. The
// session cookie lands in the context.
export async function signInByAPI(context, url, { username, password }) {
  const reply = await context.request.post(`${url}/api/auth/login`, { data: { username, password } });
  const body = await reply.json();
  if (!body.success) throw new Error(`sign-in of ${username} failed: ${body.error || body.message}`);
  return body.data;
}

// Signs in through the sign-in page of a new page in context and waits until
// the browser has left it. Returns the page.
export async function signInThroughForm(context, url, { username, password }, { next } = {}) {
  const page = await context.newPage();
  await page.goto(`${url}/login.html${next === undefined ? '' : `?next=${encodeURIComponent(next)}`}`);
  await page.getByLabel('User name', { exact: true }).fill(username);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForURL((u) => u.pathname !== '/login.html');
  return page;
}

let announcedShots = false;

// The screenshot directory, created on first use.
export function screenshotDir() {
  const dir = (process.env.TOLVANE_WEB_SCREENSHOT_DIR || '').trim() ||
    path.join(os.tmpdir(), 'tolvane-web-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  if (!announcedShots) {
    announcedShots = true;
    console.log(`screenshots: ${dir}`);
  }
  return dir;
}

// Collects everything that means a page did not load cleanly: console errors,
// uncaught exceptions, requests that failed on the network, responses with an
// HTTP error status and, when origin is given, any request that leaves it (the
// console must work on a server without internet). Returns the live list.
export function watchProblems(page, { origin } = {}) {
  const problems = [];
  if (origin) {
    page.on('request', (req) => {
      const url = new URL(req.url());
      if ((url.protocol === 'http:' || url.protocol === 'https:' || url.protocol.startsWith('ws')) &&
          url.origin.replace(/^ws/, 'http') !== origin) {
        problems.push(`request outside the console: ${req.url()}`);
      }
    });
  }
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`uncaught: ${err.message}`));
  page.on('requestfailed', (req) => {
    const reason = req.failure()?.errorText ?? 'unknown';
    // Cut off because the page went elsewhere (a sign-in redirect while an
    // icon was still loading), not refused by the console.
    if (reason === 'net::ERR_ABORTED') return;
    problems.push(`request failed: ${req.method()} ${req.url()} (${reason})`);
  });
  page.on('response', (res) => {
    if (res.status() >= 400) problems.push(`HTTP ${res.status()}: ${res.request().method()} ${res.url()}`);
  });
  return problems;
}

// Opens url in a new page of context, drawn in the given theme ("light" or
// "dark") at the given viewport, and waits until the page's requests settle.
// Returns { page, problems }.
export async function openPage(context, url, { theme = 'light', viewport = VIEWPORTS.desktop } = {}) {
  const page = await context.newPage();
  const problems = watchProblems(page, { origin: new URL(url).origin });
  await page.setViewportSize(viewport);
  await page.addInitScript(([key, value]) => {
    try { window.localStorage.setItem(key, value); } catch { /* storage disabled */ }
  }, [THEME_STORAGE_KEY, theme]);
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForLoadState('networkidle');
  return { page, problems };
}

// Writes a screenshot named name.png and returns its path: the whole page, or
// with fullPage false only the window (an open dialog's backdrop covers the
// window alone, so a whole-page picture would show it cut off).
export async function screenshot(page, name, { fullPage = true } = {}) {
  const file = path.join(screenshotDir(), `${name}.png`);
  await page.screenshot({ path: file, fullPage });
  return file;
}

// Presses Tab until the focused element matches selector; true when reached
// within `limit` presses. Focus must also be drawn (a visible outline).
export async function tabTo(page, selector, limit = 120) {
  for (let i = 0; i < limit; i += 1) {
    await page.keyboard.press('Tab');
    const hit = await page.evaluate((sel) => {
      const active = document.activeElement;
      if (!active?.matches(sel)) return null;
      const style = getComputedStyle(active);
      return style.outlineStyle !== 'none' || style.boxShadow !== 'none';
    }, selector);
    if (hit !== null) return hit;
  }
  return false;
}
