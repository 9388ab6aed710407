'use strict';
// Node.js headers over HTTP on the loopback interface, as node-gyp downloads
// them from a dist-url: <url>/v<version>/node-v<version>-headers.tar.gz and
// its SHASUMS256.txt. The tarball is made from the headers that this Node.js
// was installed with, whatever version is asked for; OpenSSL's headers are
// left out, as no module here uses them.
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const installed = path.join(path.dirname(process.execPath), '..', 'include', 'node');

async function serveHeaders(include = installed) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-headers-'));
  fs.mkdirSync(path.join(dir, 'node', 'include'), { recursive: true });
  fs.symlinkSync(include, path.join(dir, 'node', 'include', 'node'));
  const tarball = path.join(dir, 'headers.tar.gz');
  execFileSync('tar', ['-czhf', tarball, '--exclude=openssl', '-C', dir, 'node']);
  const body = fs.readFileSync(tarball);
  const sha = crypto.createHash('sha256').update(body).digest('hex');
  const requests = [];

  const server = http.createServer((request, response) => {
    requests.push(request.url);
    const match = /^\/v([^/]+)\/(node-v[^/]+-headers\.tar\.gz|SHASUMS256\.txt)$/.exec(request.url);
    if (!match) {
      response.writeHead(404).end();
    } else if (match[2] === 'SHASUMS256.txt') {
      response.writeHead(200, { 'content-type': 'text/plain' }).end(`${sha}  node-v${match[1]}-headers.tar.gz\n`);
    } else {
      response.writeHead(200, { 'content-type': 'application/gzip', 'content-length': body.length }).end(body);
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close() {
      server.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

module.exports = { serveHeaders };
