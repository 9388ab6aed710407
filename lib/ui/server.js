'use strict';
// `mixer-trim ui`: a mixer in the browser. An HTTP server on 127.0.0.1 only
// serves one page, which shows every app and device with a slider, a mute
// button and a meter, and sends changes back. Any page the user visits can
// send requests to 127.0.0.1, a DNS-rebinding page can read the answers,
// and other users of the machine can connect: so every request needs the
// fresh token, a Host of this server's own, and a change also the page's
// own Origin. Written for every Node.js from 12.13 on.
const http = require('http');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const BODY_LIMIT = 16 * 1024;
// The meters drawn about 20 times a second.
const PEAK_INTERVAL = 50;
const COOKIE = 'mixer-trim-token';
const FILES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/mixer.js': ['mixer.js', 'text/javascript; charset=utf-8'],
  '/mixer.css': ['mixer.css', 'text/css; charset=utf-8'],
};
const HEADERS = {
  'Content-Security-Policy': "default-src 'self'",
  'X-Content-Type-Options': 'nosniff',
  // The token is in the page's address: it goes nowhere else.
  'Referrer-Policy': 'no-referrer',
  'Cache-Control': 'no-store',
  'X-Frame-Options': 'DENY',
};

// URL-safe: letters, digits, - and _.
function newToken() {
  return crypto.randomBytes(24).toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function sameText(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

function cookieToken(header) {
  for (const part of String(header || '').split(';')) {
    const at = part.indexOf('=');
    if (at > 0 && part.slice(0, at).trim() === COOKIE) return part.slice(at + 1).trim();
  }
  return null;
}

// What a change's failure is to the page: the API's own words, and a status
// that says whose fault it was.
function statusOf(error) {
  if (error instanceof TypeError || error instanceof RangeError) return 400;
  switch (error && error.code) {
    case 'ERR_MIXER_TRIM_NO_DEVICE':
      return 404;
    case 'ERR_MIXER_TRIM_UNSUPPORTED':
      return 501;
    case 'ERR_MIXER_TRIM_TIMEOUT':
      return 504;
    default:
      return 502;
  }
}

// The changes the page may ask for, each with the API call it makes; a set
// of an app that is not there is a 404.
const kindOf = (body) => (body.kind === undefined ? undefined : { kind: body.kind });
const CHANGES = {
  '/api/app-volume': (mixer, b) => mixer.setAppVolume(b.pid, b.volume, kindOf(b)).then((found) => found || absent(b.pid)),
  '/api/app-mute': (mixer, b) => mixer.setAppMuted(b.pid, b.muted, kindOf(b)).then((found) => found || absent(b.pid)),
  '/api/device-volume': (mixer, b) => mixer.setDeviceVolume(b.id, b.volume, kindOf(b)),
  '/api/device-mute': (mixer, b) => mixer.setDeviceMuted(b.id, b.muted, kindOf(b)),
};

function absent(pid) {
  const error = new Error(`mixer-trim: no application with process id ${pid} is playing`);
  error.code = 'ERR_MIXER_TRIM_NO_APP';
  error.status = 404;
  throw error;
}

// Serves the page for `mixer` (the package's API) on 127.0.0.1: resolves
// { url, port, token, close() } once it listens.
function startUi(mixer, { port = 0 } = {}) {
  const token = newToken();
  const files = {};
  for (const [route, [file]] of Object.entries(FILES)) files[route] = fs.readFileSync(path.join(__dirname, file));
  const clients = new Set();
  const sockets = new Set();
  const last = {};
  let listening = 0;

  const send = (res, status, body, type = 'application/json; charset=utf-8', extra = {}) => {
    res.writeHead(status, Object.assign({}, HEADERS, { 'Content-Type': type }, extra));
    res.end(body);
  };
  const fail = (res, status, message) => send(res, status, JSON.stringify({ error: message }));
  // No detail for who is not let in.
  const forbidden = (res) => send(res, 403, 'Forbidden', 'text/plain; charset=utf-8');

  const broadcast = (event, data) => {
    last[event] = data;
    const text = `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
    for (const res of clients) res.write(text);
  };
  const devices = () => mixer.listDevices({ kind: 'all' }).then((list) => broadcast('devices', list),
    (error) => broadcast('failure', { error: error.message }));
  const watcher = mixer.watchApps({ kind: 'all' })
    .on('change', (apps) => broadcast('apps', apps))
    .on('devices', devices)
    .on('error', (error) => broadcast('failure', { error: error.message }));
  let meters = null;
  try {
    meters = mixer.watchPeaks({ interval: PEAK_INTERVAL, kind: 'all' })
      .on('peaks', (peaks) => {
        const text = `event: peaks\ndata: ${JSON.stringify(peaks)}\n\n`;
        for (const res of clients) res.write(text);
      })
      .on('error', () => {});
  } catch (error) {
    // No meters here (macOS): the page draws none.
  }

  function events(req, res) {
    res.writeHead(200, Object.assign({}, HEADERS, { 'Content-Type': 'text/event-stream; charset=utf-8' }));
    res.write(`event: hello\ndata: ${JSON.stringify({ maxVolume: mixer.maxVolume, meters: meters !== null })}\n\n`);
    for (const event of ['apps', 'devices']) {
      if (last[event]) res.write(`event: ${event}\ndata: ${JSON.stringify(last[event])}\n\n`);
    }
    clients.add(res);
    req.on('close', () => clients.delete(res));
  }

  function change(req, res, route) {
    const declared = Number(req.headers['content-length']);
    if (declared > BODY_LIMIT) {
      fail(res, 413, 'the body is over 16 KiB');
      req.resume();
      return;
    }
    const chunks = [];
    let size = 0;
    let over = false;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > BODY_LIMIT) {
        if (!over) fail(res, 413, 'the body is over 16 KiB');
        over = true;
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (over) return;
      let body;
      try {
        body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch (error) {
        fail(res, 400, 'the body is not JSON');
        return;
      }
      if (body === null || typeof body !== 'object' || Array.isArray(body)) {
        fail(res, 400, 'the body must be a JSON object');
        return;
      }
      Promise.resolve().then(() => CHANGES[route](mixer, body)).then(() => {
        send(res, 200, JSON.stringify({ ok: true }));
        return devices();
      }, (error) => fail(res, error.status || statusOf(error), String(error.message)));
    });
  }

  const server = http.createServer((req, res) => {
    const hosts = [`127.0.0.1:${listening}`, `localhost:${listening}`];
    // Another name for this address is a DNS-rebinding page's.
    if (!hosts.includes(req.headers.host)) return forbidden(res);
    let url;
    try {
      url = new URL(req.url, `http://${req.headers.host}`);
    } catch (error) {
      return forbidden(res);
    }
    const given = url.searchParams.get('token') || cookieToken(req.headers.cookie);
    if (!given || !sameText(given, token)) return forbidden(res);
    if (req.method === 'GET' || req.method === 'HEAD') {
      if (url.pathname === '/events') return events(req, res);
      const file = FILES[url.pathname];
      if (!file) return fail(res, 404, 'not found');
      const cookie = url.pathname === '/' ? { 'Set-Cookie': `${COOKIE}=${token}; HttpOnly; SameSite=Strict; Path=/` } : {};
      return send(res, 200, files[url.pathname], file[1], cookie);
    }
    if (req.method !== 'POST') return send(res, 405, JSON.stringify({ error: 'GET or POST' }), undefined, { Allow: 'GET, POST' });
    // A change comes from the page itself, never from another site: no CORS.
    if (req.headers.origin !== `http://${req.headers.host}`) return forbidden(res);
    if (!CHANGES[url.pathname]) return fail(res, 404, 'not found');
    if (!/^application\/json\s*(;|$)/i.test(req.headers['content-type'] || '')) return fail(res, 415, 'the body must be JSON');
    return change(req, res, url.pathname);
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  // A malformed request is answered by Node.js itself and never reaches the handler.
  server.on('clientError', (error, socket) => socket.destroy());

  const close = () => new Promise((resolve) => {
    watcher.close();
    if (meters) meters.close();
    for (const res of clients) res.end();
    clients.clear();
    server.close(() => resolve());
    for (const socket of sockets) socket.destroy();
  });

  return new Promise((resolve, reject) => {
    server.once('error', (error) => {
      close();
      reject(error);
    });
    server.listen(port, '127.0.0.1', () => {
      listening = server.address().port;
      resolve({ url: `http://127.0.0.1:${listening}/?token=${token}`, port: listening, token, close });
    });
  });
}

module.exports = { startUi, BODY_LIMIT };
