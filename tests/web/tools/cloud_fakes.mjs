// Stand-ins for the outside services the console calls over HTTPS, all on
// loopback: a throwaway certificate authority (made with the openssl
// program), one HTTPS server that answers as the release endpoint, the EC2
// API and the Cloudflare API, and a CONNECT proxy that tunnels the public
// host names to it. The console trusts the CA through SSL_CERT_FILE and
// reaches the public names through HTTPS_PROXY; loopback addresses never go
// through the proxy, so the release endpoint is addressed as 127.0.0.1.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const EC2_HOST = 'ec2.us-east-1.amazonaws.com';
export const CLOUDFLARE_HOST = 'api.cloudflare.com';

function openssl(dir, args) {
  const r = spawnSync('/usr/bin/openssl', args, { cwd: dir, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`openssl ${args[0]}: ${r.stderr || r.error?.message}`);
}

// A CA and one server certificate for `names` and 127.0.0.1, in dir.
// Returns { caFile, key, cert } (key and cert as PEM text).
function makeCertificates(dir, names) {
  openssl(dir, ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Tolvane web test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  openssl(dir, ['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', 'server.key', '-out', 'server.csr', '-subj', `/CN=${names[0]}`]);
  const alt = [...names.map((n) => `DNS:${n}`), 'IP:127.0.0.1'].join(',');
  fs.writeFileSync(path.join(dir, 'server.ext'),
    `subjectAltName=${alt}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n`);
  openssl(dir, ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-days', '2', '-out', 'server.pem', '-extfile', 'server.ext']);
  return {
    caFile: path.join(dir, 'ca.pem'),
    key: fs.readFileSync(path.join(dir, 'server.key')),
    cert: fs.readFileSync(path.join(dir, 'server.pem')),
  };
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

// Starts the fakes. The release manifest served as /releases/<channel>.json
// is set with setManifest (null: answered 404). Returns
// { caFile, proxyURL, releaseBaseURL, setManifest(value), requests(host),
//   proxyTargets(), env(), stop() }.
export async function startCloudFakes() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-web-cloud-'));
  const { caFile, key, cert } = makeCertificates(dir, [EC2_HOST, CLOUDFLARE_HOST, 'localhost']);
  const seen = [];
  const targets = [];
  let manifest = null;

  const answer = (req, res, body) => {
    const host = String(req.headers.host || '').replace(/:\d+$/, '');
    seen.push({ host, method: req.method, url: req.url, headers: req.headers, body });
    if (host === EC2_HOST) {
      res.writeHead(200, { 'Content-Type': 'text/xml' });
      res.end('<AuthorizeSecurityGroupIngressResponse><return>true</return></AuthorizeSecurityGroupIngressResponse>');
      return;
    }
    if (host === CLOUDFLARE_HOST) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ success: true, errors: [], messages: [], result: { id: 'purge' } }));
      return;
    }
    if (req.method === 'GET' && /^\/releases\/[a-z]+\.json$/.test(req.url) && manifest) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(manifest));
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
  };

  const server = https.createServer({ key, cert }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => answer(req, res, Buffer.concat(chunks).toString('utf8')));
  });
  const serverPort = await listen(server);

  // CONNECT host:443 for the public names goes to the server above; anything
  // else is refused, so no request can leave the machine by mistake.
  const sockets = new Set();
  const proxy = http.createServer((req, res) => {
    res.writeHead(405);
    res.end();
  });
  proxy.on('connect', (req, client, head) => {
    targets.push(req.url);
    sockets.add(client);
    client.on('close', () => sockets.delete(client));
    client.on('error', () => {});
    if (![`${EC2_HOST}:443`, `${CLOUDFLARE_HOST}:443`].includes(req.url)) {
      client.end('HTTP/1.1 502 Bad Gateway\r\n\r\n');
      return;
    }
    const upstream = net.connect(serverPort, '127.0.0.1', () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head?.length) upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    sockets.add(upstream);
    upstream.on('close', () => sockets.delete(upstream));
    upstream.on('error', () => client.destroy());
  });
  const proxyPort = await listen(proxy);

  return {
    caFile,
    proxyURL: `http://127.0.0.1:${proxyPort}`,
    releaseBaseURL: `https://127.0.0.1:${serverPort}/releases`,
    setManifest(value) { manifest = value; },
    // The requests that reached the fake service of host, in order.
    requests: (host) => seen.filter((r) => r.host === host),
    proxyTargets: () => [...targets],
    // The console's settings that send its outbound HTTPS here.
    env() {
      return { SSL_CERT_FILE: caFile, HTTPS_PROXY: `http://127.0.0.1:${proxyPort}`, NO_PROXY: undefined };
    },
    async stop() {
      for (const s of sockets) s.destroy();
      server.closeAllConnections?.();
      await Promise.all([new Promise((r) => server.close(r)), new Promise((r) => proxy.close(r))]);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
