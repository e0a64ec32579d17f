// A tiny server on 127.0.0.1 that serves static/ the way the console lays it
// out (pages at "/name.html" behind a session cookie, everything at
// "/static/..."), answers the API calls of the pages from fixtures.mjs, and
// accepts the audit WebSocket so the live indicator can connect. It exists so
// the pages can be checked in a browser before the console itself serves them.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { apiReplies, auditEntries, FIXTURE_LOGIN, FIXTURE_SESSION } from './fixtures.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const STATIC_ROOT = path.resolve(here, '../../static');

// The page routes of the console: path -> file under static/.
export const PAGE_ROUTES = {
  '/': 'index.html',
  '/login.html': 'login.html',
  '/index.html': 'index.html',
  '/dashboard.html': 'dashboard.html',
  '/shell.html': 'shell.html',
  '/files.html': 'files.html',
  '/scheduler.html': 'scheduler.html',
  '/daemons.html': 'daemons.html',
  '/audit.html': 'audit.html',
  '/reports.html': 'reports.html',
  '/settings.html': 'settings.html',
};

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

function sendFile(res, file) {
  fs.readFile(file, (err, body) => {
    if (err) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('404 page not found\n');
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
      'Cache-Control': 'no-cache',
    });
    res.end(body);
  });
}

function sendJSON(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(`${JSON.stringify(body)}\n`);
}

function signedIn(req) {
  return (req.headers.cookie || '').split(';').some((c) => c.trim() === `session=${FIXTURE_SESSION}`);
}

function readBody(req) {
  return new Promise((resolve) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      try { resolve(JSON.parse(body)); } catch { resolve(null); }
    });
  });
}

// Sign-in, sign-out and status behave like the console's for one account, so
// that the sign-in page can be driven end to end; every other API path needs
// the session cookie, as behind the console's guards.
async function handleAPI(req, res, route) {
  const cookie = (value, expires) =>
    `session=${value}; Path=/; HttpOnly; SameSite=Strict; Expires=${expires}`;
  if (req.method === 'POST' && route === '/api/auth/login') {
    const body = await readBody(req);
    if (!body) {
      sendJSON(res, 200, { success: false, message: '', error: 'Invalid request body' });
    } else if (body.username === FIXTURE_LOGIN.username && body.password === FIXTURE_LOGIN.password) {
      res.setHeader('Set-Cookie', cookie(FIXTURE_SESSION, 'Fri, 01 Jan 2100 00:00:00 GMT'));
      sendJSON(res, 200, { success: true, message: 'Login successful', data: { username: body.username, role: 'admin' } });
    } else {
      sendJSON(res, 200, { success: false, message: '', error: 'Invalid username or password' });
    }
    return;
  }
  if (req.method === 'POST' && route === '/api/auth/logout') {
    res.setHeader('Set-Cookie', `${cookie('', 'Thu, 01 Jan 1970 00:00:00 GMT')}; Max-Age=0`);
    sendJSON(res, 200, { success: true, message: 'Logout successful' });
    return;
  }
  const open = route === '/api/version' || route === '/api/health';
  if (route === '/api/auth/status' && !signedIn(req)) {
    sendJSON(res, 200, { success: false, message: '', error: 'Session expired' });
    return;
  }
  if (!open && route !== '/api/auth/status' && !signedIn(req)) {
    res.writeHead(401, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('Unauthorized\n');
    return;
  }
  const reply = apiReplies[`${req.method} ${route}`];
  if (reply) sendJSON(res, reply.status, reply.body);
  else sendJSON(res, 404, { success: false, message: '', error: `no fixture for ${req.method} ${route}` });
}

function handle(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const route = url.pathname;
  if (route.startsWith('/api/')) {
    handleAPI(req, res, route);
    return;
  }
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    res.writeHead(405);
    res.end();
    return;
  }
  if (PAGE_ROUTES[route]) {
    if (route !== '/login.html' && !signedIn(req)) {
      res.writeHead(302, { Location: '/login.html' });
      res.end();
      return;
    }
    sendFile(res, path.join(STATIC_ROOT, PAGE_ROUTES[route]));
    return;
  }
  if (route.startsWith('/static/')) {
    const file = path.resolve(STATIC_ROOT, `.${decodeURIComponent(route.slice('/static'.length))}`);
    if (file.startsWith(STATIC_ROOT + path.sep)) {
      sendFile(res, file);
      return;
    }
  }
  res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end('404 page not found\n');
}

// One unmasked server-to-client text frame.
function textFrame(text) {
  const payload = Buffer.from(text);
  let head;
  if (payload.length < 126) {
    head = Buffer.from([0x81, payload.length]);
  } else if (payload.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x81;
    head[1] = 126;
    head.writeUInt16BE(payload.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x81;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  return Buffer.concat([head, payload]);
}

function upgrade(req, socket) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const key = req.headers['sec-websocket-key'];
  if (url.pathname !== '/ws/audit' || !key || !url.searchParams.get('ticket')) {
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nForbidden\n');
    return;
  }
  const accept = crypto.createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  socket.write(textFrame(JSON.stringify({ type: 'connected', message: 'Audit stream connected.', time: '09:30:12', exit_code: 0 })));
  const backlog = [...auditEntries].sort((a, b) => a.id - b.id);
  socket.write(textFrame(JSON.stringify({ type: 'audit_batch', data: backlog, time: '09:30:12', exit_code: 0 })));
  socket.on('data', (chunk) => {
    // A close frame from the browser: answer it and end.
    if ((chunk[0] & 0x0f) === 0x8) socket.end(Buffer.from([0x88, 0x00]));
  });
  socket.on('error', () => socket.destroy());
}

// Starts the server on a free port of 127.0.0.1. Returns { url, close() }.
export async function startStaticServer() {
  const server = http.createServer(handle);
  const sockets = new Set();
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  server.on('upgrade', upgrade);
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    close() {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
