// Code shared by every console page: API calls, the signed-in user and
// sign-out, WebSocket tickets and live connections, the header with its
// navigation, toasts, busy buttons, confirmations and the DOM helpers.
//
// Every value that comes from the API enters the page as text (textContent or
// an attribute setter), never as markup: the helpers below are the only way
// pages build their DOM.

export const LOGIN_PATH = '/login.html';
export const OVERVIEW_PATH = '/index.html';
export const THEME_KEY = 'tolvane-theme';
const ICON_SPRITE = '/static/button-icons.svg';
const ICON_IMAGE = '/static/images/Tolvane_Manager_Icon_Clean.png';
const NETWORK_ERROR = 'Cannot reach the console. Check your connection and try again.';

// ---- DOM helpers -----------------------------------------------------------

const PROPERTY_KEYS = new Set(['value', 'checked', 'disabled', 'selected', 'hidden', 'indeterminate']);

// Builds an element. props: class, text, dataset, on (event handlers) and any
// attribute; children: nodes, strings (added as text) and arrays of either.
// Falsy props and children are skipped.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  applyProps(node, props);
  append(node, ...children);
  return node;
}

function applyProps(node, props) {
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = String(value);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key === 'on') {
      for (const [event, handler] of Object.entries(value)) node.addEventListener(event, handler);
    } else if (PROPERTY_KEYS.has(key)) node[key] = value;
    else if (/^on/i.test(key)) throw new Error(`el: use the "on" map for ${key}`);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
}

// Appends children (nodes or text) to node.
export function append(node, ...children) {
  for (const child of [children].flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Replaces everything inside node with children.
export function replace(node, ...children) {
  node.replaceChildren();
  return append(node, ...children);
}

// One icon of the sprite, hidden from assistive technology unless it is
// given a label.
export function icon(name, { label } = {}) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', 'icon');
  if (label) {
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', label);
  } else {
    svg.setAttribute('aria-hidden', 'true');
  }
  svg.setAttribute('focusable', 'false');
  const use = document.createElementNS(ns, 'use');
  use.setAttribute('href', `${ICON_SPRITE}#${name}`);
  svg.append(use);
  return svg;
}

// A button with an optional icon. kind: "", "primary", "danger" or "ghost".
export function button(labelText, { kind = '', iconName, small = false, type = 'button', on, ...rest } = {}) {
  const classes = ['btn'];
  if (kind) classes.push(`btn-${kind}`);
  if (small) classes.push('btn-sm');
  return el('button', { class: classes.join(' '), type, on, ...rest },
    iconName ? icon(iconName) : null, el('span', { class: 'btn-label', text: labelText }));
}

// A badge with words and, where it helps, an icon, so that state is never told
// by colour alone. tone: "success", "danger", "warning", "accent" or "".
export function badge(text, tone = '', iconName) {
  return el('span', { class: tone ? `badge badge-${tone}` : 'badge' },
    iconName ? icon(iconName) : null, String(text));
}

// Shows text in an error box (an element with the class form-error or
// field-error) and marks the related control invalid.
export function showError(box, text, control) {
  replace(box, icon('warning'), el('span', { text }));
  box.hidden = false;
  if (control) {
    control.setAttribute('aria-invalid', 'true');
    if (box.id) control.setAttribute('aria-describedby', box.id);
  }
}

// Hides an error box and clears the invalid mark of the controls given.
export function clearError(box, ...controls) {
  box.hidden = true;
  box.replaceChildren();
  for (const control of controls) control?.removeAttribute('aria-invalid');
}

// ---- API -------------------------------------------------------------------

// An API call that failed. message is the text to show; status the HTTP
// status (0 when the console could not be reached); envelope the reply's
// APIResponse when it had one; code its machine code.
export class ApiError extends Error {
  constructor(message, { status = 0, envelope = null } = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.envelope = envelope;
    this.code = envelope?.code || '';
  }
}

// Sends one request to the console with the session cookie and returns
// { status, ok, envelope, text }: envelope is the parsed APIResponse (or null
// when the reply was not JSON), text the body of a plain-text reply. Throws an
// ApiError only when the console cannot be reached.
export async function request(path, { method = 'GET', body, query, signal } = {}) {
  let url = path;
  if (query) {
    const params = new URLSearchParams();
    for (const [key, value] of Object.entries(query)) {
      if (value === undefined || value === null || value === '') continue;
      params.set(key, String(value));
    }
    const qs = params.toString();
    if (qs) url += (url.includes('?') ? '&' : '?') + qs;
  }
  const headers = { Accept: 'application/json' };
  const init = { method, credentials: 'same-origin', headers, signal, cache: 'no-store' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(url, init);
  } catch (err) {
    if (err?.name === 'AbortError') throw err;
    throw new ApiError(NETWORK_ERROR);
  }
  const type = response.headers.get('Content-Type') || '';
  let envelope = null;
  let text = '';
  try {
    if (type.includes('application/json')) envelope = await response.json();
    else text = await response.text();
  } catch {
    // A reply cut short or not what its type claims: handled as no body.
  }
  // A proxy's HTML error page is no message for a person.
  if (type.includes('text/html')) text = '';
  return { status: response.status, ok: response.ok, envelope, text: text.trim() };
}

// The text to show for a failed reply: the envelope's error, else its message,
// else a short plain-text body, else a sentence naming the status.
export function replyErrorText({ status, envelope, text }) {
  if (envelope && typeof envelope === 'object') {
    if (envelope.error) return String(envelope.error);
    if (envelope.message) return String(envelope.message);
  }
  if (text && text.length <= 300) return text;
  if (status === 401) return 'Your session has ended. Please sign in again.';
  if (status === 403) return 'You do not have access to this.';
  if (status === 404) return 'Not found.';
  return `The console could not complete the request (HTTP ${status}).`;
}

// Calls the API and returns the reply's data (or the whole envelope with
// full: true). A non-2xx status or "success": false throws an ApiError with
// the reply's error text. A 401 sends the browser to the sign-in page unless
// redirectOn401 is false.
export async function api(path, { full = false, redirectOn401 = true, ...options } = {}) {
  const reply = await request(path, options);
  if (reply.status === 401 && redirectOn401) {
    redirectToLogin();
    throw new ApiError(replyErrorText(reply), reply);
  }
  if (!reply.ok || !reply.envelope || reply.envelope.success !== true) {
    if (reply.ok && !reply.envelope) {
      throw new ApiError('The console sent a reply this page cannot read.', reply);
    }
    throw new ApiError(replyErrorText(reply), reply);
  }
  return full ? reply.envelope : reply.envelope.data;
}

// Where the sign-in page may send the user afterwards: a path on this console
// other than the sign-in page itself, or "" when value is anything else (an
// absolute or protocol-relative URL, a backslash trick, control characters).
export function safeNextPath(value) {
  if (typeof value !== 'string' || !value.startsWith('/') || value.startsWith('//')) return '';
  // Browsers read "\" as "/" and drop tabs and line breaks inside URLs, which
  // would turn "/\evil.example" or "/\t/evil.example" into another host.
  if (/[\\\u0000-\u001f\u007f]/.test(value)) return '';
  const base = 'http://console.invalid';
  let url;
  try {
    url = new URL(value, base);
  } catch {
    return '';
  }
  if (url.origin !== base || url.pathname === LOGIN_PATH) return '';
  return url.pathname + url.search + url.hash;
}

// Sends the browser to the sign-in page, remembering where it was.
export function redirectToLogin() {
  if (window.location.pathname === LOGIN_PATH) return;
  const here = window.location.pathname + window.location.search;
  const next = safeNextPath(here);
  window.location.assign(next ? `${LOGIN_PATH}?next=${encodeURIComponent(next)}` : LOGIN_PATH);
}

// ---- session ---------------------------------------------------------------

let statusPromise = null;

// The signed-in user as GET /api/auth/status reports it ({ username, role,
// permissions, email, ... }), or null without a live session. Asked once per
// page load.
export function currentUser() {
  if (!statusPromise) {
    statusPromise = request('/api/auth/status').then((reply) =>
      reply.ok && reply.envelope?.success === true ? reply.envelope.data : null);
    statusPromise.catch(() => { statusPromise = null; });
  }
  return statusPromise;
}

// Ends the session on the console and goes to the sign-in page. The page is
// left even when the console cannot be reached: the cookie is HttpOnly, so
// only the console can clear it, and a retry from the sign-in page is clearer
// than staying on a page that looks signed in.
export async function signOut() {
  try {
    await request('/api/auth/logout', { method: 'POST' });
  } catch {
    // Unreachable console: leave all the same (see above).
  }
  window.location.assign(LOGIN_PATH);
}

// ---- pages and who may open them --------------------------------------------

// The application pages in navigation order.
export const PAGES = [
  { key: 'overview', label: 'Overview', href: '/index.html' },
  { key: 'dashboard', label: 'Dashboard', href: '/dashboard.html' },
  { key: 'shell', label: 'Shell', href: '/shell.html' },
  { key: 'files', label: 'Files', href: '/files.html' },
  { key: 'scheduler', label: 'Scheduler', href: '/scheduler.html' },
  { key: 'daemons', label: 'Daemons', href: '/daemons.html' },
  { key: 'audit', label: 'Audit', href: '/audit.html' },
  { key: 'reports', label: 'Reports', href: '/reports.html' },
  { key: 'settings', label: 'Settings', href: '/settings.html' },
];

const PAGE_PERMISSIONS = {
  scheduler: ['scheduler:read'],
  daemons: ['daemon:read'],
  reports: ['operations:read', 'reports:read'],
};

// Whether role is the administrator role ("admin" in any letter case, blanks
// around it ignored).
export function isAdminRole(role) {
  return String(role ?? '').trim().toLowerCase() === 'admin';
}

// Whether a user with this role and permission list may open the page with
// this key. Mirrors the console's page guard, so the navigation offers exactly
// the pages that will open.
export function canAccessPage(role, permissions, key) {
  if (isAdminRole(role)) return PAGES.some((p) => p.key === key);
  const needed = PAGE_PERMISSIONS[key];
  if (needed) {
    const held = Array.isArray(permissions) ? permissions : [];
    return needed.some((p) => held.includes(p));
  }
  if (String(role ?? '').trim().toLowerCase() === 'developer') {
    return ['overview', 'shell', 'files', 'settings'].includes(key);
  }
  return key === 'overview' || key === 'settings';
}

// Whether the user holds permission in the list the session carries.
export function hasPermission(user, permission) {
  return Array.isArray(user?.permissions) && user.permissions.includes(permission);
}

// ---- theme -----------------------------------------------------------------

export function currentTheme() {
  return document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light';
}

export function setTheme(theme) {
  const value = theme === 'dark' ? 'dark' : 'light';
  document.documentElement.setAttribute('data-theme', value);
  document.documentElement.style.colorScheme = value;
  try {
    window.localStorage.setItem(THEME_KEY, value);
  } catch {
    // Storage disabled: the choice lasts for this page only.
  }
}

function themeToggle() {
  const btn = el('button', { class: 'btn btn-ghost btn-icon', type: 'button' });
  const render = () => {
    const dark = currentTheme() === 'dark';
    const label = dark ? 'Switch to light theme' : 'Switch to dark theme';
    replace(btn, icon(dark ? 'sun' : 'moon'), el('span', { class: 'visually-hidden', text: label }));
    btn.title = label;
  };
  btn.addEventListener('click', () => {
    setTheme(currentTheme() === 'dark' ? 'light' : 'dark');
    render();
  });
  render();
  return btn;
}

// ---- header ----------------------------------------------------------------

// Draws the shared header into #app-header, checks the session and fills the
// navigation with the pages this user may open. Resolves to the signed-in
// user; without a session it sends the browser to the sign-in page and never
// resolves, so a page's own code does not run signed out.
let pageHeader = null;

export async function initPage({ page } = {}) {
  const header = buildHeader(page);
  pageHeader = header;
  const mount = document.getElementById('app-header');
  if (mount) mount.replaceWith(header.root);
  else document.body.prepend(header.root);

  let user;
  try {
    user = await currentUser();
  } catch (err) {
    header.setUser(null);
    toast(err.message, { kind: 'error' });
    return new Promise(() => {});
  }
  if (!user) {
    redirectToLogin();
    return new Promise(() => {});
  }
  header.setUser(user);
  header.loadExtras(user);
  return user;
}

// Redraws the header for a changed user record (after an own-account change).
export function setHeaderUser(user) {
  pageHeader?.setUser(user);
}

function buildHeader(activeKey) {
  const nav = el('nav', { class: 'app-nav', 'aria-label': 'Main' });
  const userName = el('span', { class: 'user-name' });
  const signOutButton = button('Sign out', { kind: 'ghost', iconName: 'logout', small: true });
  signOutButton.addEventListener('click', () => withBusy(signOutButton, signOut));
  const userTools = el('div', { class: 'user-tools', hidden: true }, userName, signOutButton);
  // A thin second row for what the console reports about this visit: the
  // public address (with the RDS action) and a pending update. The first
  // row has no room left at desktop width once the whole navigation shows.
  const address = el('span', { class: 'header-address', hidden: true });
  const updateSlot = el('span', { class: 'header-update' });
  const strip = el('div', { class: 'app-header-strip', hidden: true }, address, updateSlot);
  const menu = el('div', { class: 'app-menu', id: 'app-menu' }, nav, userTools);

  const menuButton = el('button', {
    class: 'btn btn-ghost menu-toggle',
    type: 'button',
    'aria-expanded': 'false',
    'aria-controls': 'app-menu',
  }, icon('menu'), el('span', { text: 'Menu' }));
  const setOpen = (open) => {
    menu.classList.toggle('open', open);
    menuButton.setAttribute('aria-expanded', String(open));
  };
  menuButton.addEventListener('click', () => setOpen(!menu.classList.contains('open')));

  const brand = el('a', { class: 'brand', href: OVERVIEW_PATH },
    el('img', { src: ICON_IMAGE, alt: '', width: 30, height: 30 }),
    el('span', { text: 'Tolvane Manager' }));

  const root = el('header', { class: 'app-header' },
    el('div', { class: 'app-header-inner' },
      brand,
      menu,
      el('div', { class: 'header-end' }, themeToggle(), menuButton)),
    strip);

  // Escape closes the open menu wherever the focus is in the header, the menu
  // button included (it keeps the focus after a click).
  root.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && menu.classList.contains('open')) {
      setOpen(false);
      menuButton.focus();
    }
  });

  return {
    root,
    setUser(user) {
      const list = el('ul');
      for (const p of PAGES) {
        if (!user || !canAccessPage(user.role, user.permissions, p.key)) continue;
        list.append(el('li', {},
          el('a', { href: p.href, 'aria-current': p.key === activeKey ? 'page' : null, text: p.label })));
      }
      replace(nav, list);
      if (user) {
        replace(userName, icon('user'), el('strong', { text: user.username }),
          user.role ? el('span', { class: 'user-role', text: `(${user.role})` }) : null);
        userName.title = `${user.username}${user.role ? ` (${user.role})` : ''}`;
        userTools.hidden = false;
      }
    },
    // What the header shows beside the user, read once per page load: the
    // public address the console sees (with the RDS allow-list action when
    // the account may use it) and, for administrators, a pending update.
    // Neither holds the page up, and a failure only leaves it out.
    loadExtras(user) {
      const show = () => { strip.hidden = address.hidden && !updateSlot.childElementCount; };
      loadPublicAddress(address, user).then(show, () => {});
      if (isAdminRole(user?.role)) loadUpdateLink(updateSlot).then(show, () => {});
    },
  };
}

async function loadPublicAddress(slot, user) {
  const reply = await request('/api/account/public-ip');
  const ip = reply.ok && reply.envelope?.success === true ? String(reply.envelope.data?.ip_address ?? '') : '';
  if (!ip) return;
  replace(slot, el('span', { class: 'header-address-label', text: 'Your address' }),
    el('code', { class: 'header-ip', text: ip }));
  slot.title = `The public address this console sees for you: ${ip}`;
  if (user?.aws_whitelist_enabled === true) {
    const allow = button('Allow in RDS', { small: true, iconName: 'lock' });
    allow.addEventListener('click', () => openRDSDialog(ip, allow));
    slot.append(allow);
  }
  slot.hidden = false;
}

async function loadUpdateLink(slot) {
  const status = await api('/api/updates/status');
  if (status?.manager?.update_available !== true) return;
  const version = status.manager.latest_version ? String(status.manager.latest_version) : '';
  replace(slot, el('a', {
    class: 'btn btn-sm update-link',
    href: '/settings.html#updates',
    title: version ? `Version ${version} is available` : 'A newer version is available',
  }, icon('download'), el('span', { class: 'btn-label', text: 'Update available' })));
}

// Asks for the password again and opens the address in the RDS security
// group. The password lives only in the dialog and is cleared when it closes.
function openRDSDialog(ip, opener) {
  const modal = createModal({ title: 'Allow your address in RDS', titleIcon: 'lock' });
  const password = el('input', { id: 'rds-password', type: 'password', autocomplete: 'current-password', required: true });
  const result = el('p', { class: 'rds-result', role: 'status', hidden: true });
  append(modal.body,
    el('p', {}, 'Adds ', el('code', { text: ip }), ' to the inbound rules of the database\'s security group.'),
    el('div', { class: 'field' }, el('label', { for: 'rds-password', text: 'Your password' }), password),
    result);
  const cancel = button('Close', { on: { click: () => modal.close('cancel') } });
  const submit = button('Allow address', { kind: 'primary', iconName: 'check', type: 'submit' });
  modal.footer.append(cancel, submit);
  modal.dialog.addEventListener('close', () => {
    password.value = '';
    if (opener.isConnected) opener.focus();
  });
  modal.form.addEventListener('submit', (event) => {
    event.preventDefault();
    clearError(modal.errorBox, password);
    result.hidden = true;
    withBusy(submit, async () => {
      try {
        const reply = await api('/api/account/rds/whitelist-ip', {
          method: 'POST', body: { password: password.value, ip_address: ip }, full: true,
        });
        const d = reply.data || {};
        const where = [d.cidr ? String(d.cidr) : '', d.database_port ? `port ${d.database_port}` : ''].filter(Boolean).join(', ');
        result.textContent = `${reply.message || 'Address allowed'}${where ? ` (${where})` : ''}`;
        result.hidden = false;
        password.value = '';
      } catch (err) {
        const text = err.status === 429 && !/try again later/i.test(err.message)
          ? `${err.message} Try again later.` : err.message;
        showError(modal.errorBox, text, password);
        password.select();
      }
    });
  });
  modal.open();
  password.focus();
}

// ---- toasts ----------------------------------------------------------------

let toastRegion = null;

// Shows a short message in the corner. kind: "success" (gone after a few
// seconds), "error" (stays longer and can be dismissed) or "info".
export function toast(message, { kind = 'success', timeout } = {}) {
  if (!toastRegion) {
    toastRegion = el('div', { class: 'toast-region', role: 'status', 'aria-live': 'polite' });
    document.body.append(toastRegion);
  }
  const iconName = kind === 'error' ? 'warning' : kind === 'success' ? 'check' : 'info';
  const close = el('button', { class: 'btn btn-ghost', type: 'button' },
    icon('cross'), el('span', { class: 'visually-hidden', text: 'Dismiss' }));
  const item = el('div', { class: `toast toast-${kind}`, role: kind === 'error' ? 'alert' : null },
    icon(iconName), el('div', { class: 'toast-text', text: message }), close);
  const remove = () => item.remove();
  close.addEventListener('click', remove);
  toastRegion.append(item);
  window.setTimeout(remove, timeout ?? (kind === 'error' ? 9000 : 3500));
  return item;
}

// ---- busy buttons ----------------------------------------------------------

// Runs action while button shows that it waits: disabled, marked busy, with a
// spinner. A second press while busy is ignored. Returns action's result.
export async function withBusy(btn, action) {
  if (!btn || btn.getAttribute('aria-busy') === 'true') return undefined;
  const spinner = el('span', { class: 'spinner', 'aria-hidden': 'true' });
  const hiddenIcon = btn.querySelector(':scope > .icon');
  const wasDisabled = btn.disabled;
  // A disabled button drops keyboard focus; it is given back afterwards.
  const hadFocus = document.activeElement === btn;
  btn.disabled = true;
  btn.setAttribute('aria-busy', 'true');
  if (hiddenIcon) hiddenIcon.replaceWith(spinner);
  else btn.prepend(spinner);
  try {
    return await action();
  } finally {
    if (hiddenIcon) spinner.replaceWith(hiddenIcon);
    else spinner.remove();
    btn.removeAttribute('aria-busy');
    btn.disabled = wasDisabled;
    if (hadFocus && btn.isConnected && !btn.disabled &&
        (document.activeElement === document.body || document.activeElement === null)) {
      btn.focus();
    }
  }
}

// ---- dialogs ---------------------------------------------------------------

let dialogCount = 0;

// Creates a modal dialog holding a form. Returns { dialog, form, body,
// footer, errorBox, open(), close() }. The dialog is removed from the page
// when it closes.
export function createModal({ title, wide = false, danger = false, titleIcon } = {}) {
  const id = `modal-title-${++dialogCount}`;
  const body = el('div', { class: 'modal-body' });
  const errorBox = el('div', { class: 'form-error', role: 'alert', hidden: true, id: `${id}-error` });
  const footer = el('div', { class: 'modal-footer' }, errorBox);
  const closeButton = el('button', { class: 'btn btn-ghost btn-icon', type: 'button' },
    icon('cross'), el('span', { class: 'visually-hidden', text: 'Close' }));
  const form = el('form', { class: 'modal-form', novalidate: true },
    el('div', { class: 'modal-header' },
      el('h2', { id }, titleIcon ? icon(titleIcon) : null, title),
      closeButton),
    body,
    footer);
  const classes = ['modal'];
  if (wide) classes.push('modal-wide');
  if (danger) classes.push('modal-danger');
  const dialog = el('dialog', { class: classes.join(' '), 'aria-labelledby': id }, form);
  closeButton.addEventListener('click', () => dialog.close('cancel'));
  dialog.addEventListener('close', () => dialog.remove());
  return {
    dialog,
    form,
    body,
    footer,
    errorBox,
    open() {
      document.body.append(dialog);
      dialog.showModal();
    },
    close(value = '') {
      dialog.close(value);
    },
  };
}

// Asks once before a destructive action. losses lists, in words, what will be
// lost. Resolves true when the user confirms; Cancel, Escape and the close
// button resolve false.
export function confirmDestructive({ title, message, losses = [], confirmLabel = 'Delete' }) {
  return confirmAction({
    title,
    body: [
      message ? el('p', { text: message }) : null,
      losses.length ? el('p', { class: 'hint', text: 'This will be lost:' }) : null,
      losses.length ? el('ul', { class: 'loss-list' }, losses.map((loss) => el('li', { text: loss }))) : null,
    ],
    confirmLabel,
  });
}

// A dialog that asks once: `body` (nodes) above Cancel and the confirming
// button, Cancel focused. Resolves true when the user confirms; Cancel,
// Escape and the close button resolve false. `danger` marks the dialog and
// the button as destructive; otherwise the button is the primary one.
export function confirmAction({ title, body = [], confirmLabel, iconName = 'trash', danger = true, titleIcon = 'warning' }) {
  const modal = createModal({ title, danger, titleIcon });
  append(modal.body, ...body);
  const cancel = button('Cancel', { on: { click: () => modal.close('cancel') } });
  const confirm = button(confirmLabel, { kind: danger ? 'danger' : 'primary', iconName, type: 'submit' });
  modal.footer.append(cancel, confirm);
  return new Promise((resolve) => {
    modal.form.addEventListener('submit', (event) => {
      event.preventDefault();
      modal.close('confirm');
    });
    modal.dialog.addEventListener('close', () => resolve(modal.dialog.returnValue === 'confirm'));
    modal.open();
    cancel.focus();
  });
}

// Runs `load` every `intervalMs` while the page is visible and `active()`
// holds: `schedule` arms the next run (call it after a load), `stop`
// disarms it. Hiding the page disarms it too; showing it again loads at
// once and re-arms.
export function visiblePoller(load, intervalMs, active) {
  let timer = null;
  function stop() {
    window.clearTimeout(timer);
    timer = null;
  }
  function schedule() {
    stop();
    if (active() && !document.hidden) {
      timer = window.setTimeout(async () => {
        await load();
        schedule();
      }, intervalMs);
    }
  }
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      stop();
    } else if (active() && !timer) {
      load().then(schedule);
    }
  });
  return { schedule, stop };
}

// ---- WebSockets ------------------------------------------------------------

// Asks the console for a single-use WebSocket ticket (valid for 30 seconds).
export async function wsTicket() {
  const data = await api('/api/auth/ws-ticket', { method: 'POST' });
  return data.ticket;
}

// The ws: or wss: URL of a console WebSocket path, with a ticket.
export function wsURL(path, ticket) {
  const url = new URL(path, window.location.href);
  url.protocol = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  if (ticket) url.searchParams.set('ticket', ticket);
  return url.toString();
}

const RECONNECT_FIRST_MS = 1000;
const RECONNECT_MAX_MS = 30000;

// Keeps a WebSocket to path open, reconnecting with a growing pause (and at
// once when the browser comes back online), with a fresh ticket for every
// attempt. onMessage gets each message parsed from JSON; onState gets
// "connecting", "live" or "lost". Returns { send(value), close() }: send
// writes value as JSON and is false while the socket is not open.
export function liveSocket(path, { onMessage, onState } = {}) {
  let socket = null;
  let timer = 0;
  let delay = RECONNECT_FIRST_MS;
  let stopped = false;
  const report = (state) => onState?.(state);

  const schedule = () => {
    if (stopped || timer) return;
    report('lost');
    timer = window.setTimeout(() => {
      timer = 0;
      connect();
    }, delay);
    delay = Math.min(delay * 2, RECONNECT_MAX_MS);
  };

  const connect = async () => {
    if (stopped) return;
    report('connecting');
    let ticket;
    try {
      ticket = await wsTicket();
    } catch {
      schedule();
      return;
    }
    if (stopped) return;
    socket = new WebSocket(wsURL(path, ticket));
    socket.addEventListener('open', () => {
      delay = RECONNECT_FIRST_MS;
      report('live');
    });
    socket.addEventListener('message', (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      onMessage?.(message);
    });
    socket.addEventListener('close', () => {
      socket = null;
      schedule();
    });
  };

  const online = () => {
    if (timer) {
      window.clearTimeout(timer);
      timer = 0;
      delay = RECONNECT_FIRST_MS;
      connect();
    }
  };
  window.addEventListener('online', online);
  connect();

  return {
    send(value) {
      if (!socket || socket.readyState !== WebSocket.OPEN) return false;
      socket.send(JSON.stringify(value));
      return true;
    },
    close() {
      stopped = true;
      window.removeEventListener('online', online);
      if (timer) window.clearTimeout(timer);
      socket?.close(1000);
    },
  };
}

// Returns a function that shows a live-connection state in node as a dot and
// words: "Live", "Connecting…", "Reconnecting…", "Connection lost".
export function liveIndicator(node) {
  node.classList.add('live');
  let wasLive = false;
  return (state) => {
    node.dataset.state = state;
    if (state === 'live') {
      wasLive = true;
      node.textContent = 'Live';
    } else if (state === 'connecting') {
      node.textContent = wasLive ? 'Reconnecting…' : 'Connecting…';
    } else if (state === 'lost') {
      node.textContent = 'Connection lost, retrying';
    } else {
      node.textContent = 'Paused';
    }
  };
}

// ---- tables ----------------------------------------------------------------

// The one row of a table that has nothing to show: `text` across all
// `columns`. Tables remove it (".empty-row") before adding real rows.
export function emptyRow(columns, text) {
  return el('tr', { class: 'empty-row' }, el('td', { colspan: columns, class: 'empty', text }));
}

// A table filled page by page, newest first, from a list endpoint with
// keyset paging (GET `path` with the filters and, for older rows,
// `before_id`; the reply holds the records under `listKey` and
// `next_before_id`). It owns the body, the "Showing N ..." line, the
// older-rows button and the error box; rows whose `key` is already shown are
// skipped, so a live feed and paging never show one record twice.
//   parts: { body, count, older, errorBox }; nouns: ['entry', 'entries'].
//   onPage(data, { older }) runs after each page is shown.
export function pagedTable({ path, listKey, parts, columns, row, key, nouns, emptyText, failText, onPage }) {
  const { body, count, older, errorBox } = parts;
  let filters = {};
  let nextBeforeId = null;
  const shown = new Set();

  function updateCount() {
    const n = shown.size;
    count.textContent = n === 1 ? `Showing 1 ${nouns[0]}` : `Showing ${n} ${nouns[1]}`;
    older.hidden = nextBeforeId === null || nextBeforeId === undefined;
  }

  // Adds records below what is shown (they are older).
  function append(records) {
    body.querySelector('.empty-row')?.remove();
    for (const record of records) {
      if (shown.has(key(record))) continue;
      shown.add(key(record));
      body.append(row(record));
    }
    if (!shown.size) body.append(emptyRow(columns, emptyText));
    updateCount();
  }

  async function load({ older: olderPage = false } = {}) {
    clearError(errorBox);
    const query = { ...filters };
    if (olderPage) query.before_id = nextBeforeId;
    try {
      const data = await api(path, { query });
      if (!olderPage) {
        replace(body);
        shown.clear();
      }
      nextBeforeId = data?.next_before_id ?? null;
      append(Array.isArray(data?.[listKey]) ? data[listKey] : []);
      onPage?.(data, { older: olderPage });
    } catch (err) {
      showError(errorBox, err.message);
      if (!olderPage && !shown.size) replace(body, emptyRow(columns, failText));
    }
  }

  return {
    load,
    setFilters(next) { filters = next; },
    filters() { return filters; },
    loading() { replace(body, emptyRow(columns, 'Loading…')); },
    has(record) { return shown.has(key(record)); },
    // Adds a newer record at the top.
    prepend(record) {
      if (shown.has(key(record))) return false;
      if (!shown.size) body.querySelector('.empty-row')?.remove();
      shown.add(key(record));
      body.prepend(row(record));
      updateCount();
      return true;
    },
  };
}

// ---- formatting ------------------------------------------------------------

// A duration in milliseconds as "850 ms", "12.4 s" or "3 min 5 s".
export function formatDuration(ms) {
  const value = Number(ms);
  if (!Number.isFinite(value)) return '';
  if (value < 1000) return `${Math.round(value)} ms`;
  if (value < 60000) return `${(value / 1000).toFixed(1)} s`;
  const minutes = Math.floor(value / 60000);
  const seconds = Math.round((value % 60000) / 1000);
  return seconds ? `${minutes} min ${seconds} s` : `${minutes} min`;
}

// Reads the text lines of a textarea: trimmed, blank lines dropped.
export function lines(text) {
  return String(text ?? '').split('\n').map((line) => line.trim()).filter(Boolean);
}
