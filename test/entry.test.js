'use strict';
// The package entry as an app meets it: the ES module entry, the README's
// example, how an engine's answer becomes Apps, the Electron helper, and
// load errors.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { packageExports: packageOver, audioServicePid } = require('../lib/api');
const { spawnTracked } = require('../tools/children');
const win32 = require('./support/win32');
const pulse = require('./support/pulse');
const { libFiles } = require('./support/shipped');

const root = path.join(__dirname, '..');
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-entry-'));
process.env.HOME = home;
after(() => fs.rmSync(home, { recursive: true, force: true }));
// The package as npm installs it, with the Linux test build as its prebuild.
function installed() {
  const app = fs.mkdtempSync(path.join(home, 'app-'));
  const pkg = path.join(app, 'node_modules', 'mixer-trim');
  for (const file of ['package.json', 'index.js', 'index.mjs', ...libFiles()]) {
    fs.mkdirSync(path.dirname(path.join(pkg, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(pkg, file));
  }
  const prebuilds = path.join(pkg, 'prebuilds', `linux-${process.arch}`);
  fs.mkdirSync(prebuilds, { recursive: true });
  fs.copyFileSync(path.join(pulse.buildDir, 'pulse.node'), path.join(prebuilds, 'node.napi.node'));
  return app;
}

describe('the package entry', () => {
  test('imports as an ES module, named and default, and requires as before', () => {
    const app = installed();
    fs.writeFileSync(path.join(app, 'app.mjs'), [
      "import mixer, { listApps, setAppVolume, getProcesses, platform } from 'mixer-trim';",
      "import { createRequire } from 'node:module';",
      'const required = createRequire(import.meta.url)(\'mixer-trim\');',
      'console.log(JSON.stringify({ same: mixer === required && listApps === required.listApps &&',
      '  setAppVolume === required.setAppVolume && getProcesses === required.getProcesses, platform,',
      '  kinds: [typeof listApps, typeof setAppVolume] }));',
    ].join('\n'));
    const env = Object.assign({}, process.env, { LD_PRELOAD: '' });
    const out = execFileSync(process.execPath, [path.join(app, 'app.mjs')], { cwd: app, env, encoding: 'utf8' });
    assert.deepEqual(JSON.parse(out), { same: true, platform: 'pulse', kinds: ['function', 'function'] });
  });
  test('the README\'s first example runs as written', async () => {
    const example = fs.readFileSync(path.join(root, 'README.md'), 'utf8').match(/```js\n([\s\S]*?)```/)[1];
    const app = installed();
    fs.writeFileSync(path.join(app, 'app.mjs'), example);
    const out = path.join(app, 'out.txt');
    const server = await pulse.startServer({ kind: 'pulseaudio' });
    let child;
    try {
      const client = await pulse.play(server);
      const fd = fs.openSync(out, 'w');
      child = spawnTracked(process.execPath, [path.join(app, 'app.mjs')], { cwd: app, env: server.env, stdio: ['ignore', fd, fd] });
      fs.closeSync(fd);
      // The watcher keeps it running, as it would an app.
      await pulse.until('the watcher\'s first change', () => /^1 apps play$/m.test(fs.readFileSync(out, 'utf8')));
      const text = fs.readFileSync(out, 'utf8');
      assert.match(text, new RegExp(`^${client.pid} \\S+ 1$`, 'm'));
      assert.match(text, /^process 1234 plays nothing$/m);
    } finally {
      if (child) await child.stop();
      await server.stop();
    }
  });
});

test('the README\'s Electron example, on a stand-in of Electron: a service listed late, and one started anew, are each set', async () => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const example = readme.match(/```js\n(const \{ app \} = require\('electron'\);[\s\S]*?)```/)[1];
  const app = installed();
  // Electron's app as the example uses it: ready at once; its metrics list the
  // audio service whose pid the test writes, once it writes one.
  const metrics = path.join(app, 'service.pid');
  fs.mkdirSync(path.join(app, 'node_modules', 'electron'));
  fs.writeFileSync(path.join(app, 'node_modules', 'electron', 'index.js'), `
    const fs = require('fs');
    const service = () => { try { return Number(fs.readFileSync(${JSON.stringify(metrics)}, 'utf8')); } catch (e) { return 0; } };
    exports.app = {
      whenReady: () => Promise.resolve(),
      getAppMetrics: () => [{ pid: process.pid, type: 'Browser' }].concat(service() ? [{ pid: service(), type: 'Utility',
        serviceName: 'audio.mojom.AudioService', name: 'Audio Service' }] : []),
    };`);
  fs.writeFileSync(path.join(app, 'main.js'), example);
  const server = await pulse.startServer({ kind: 'pulseaudio' });
  const clients = [];
  let child;
  const levelOf = (pid) => {
    const stream = server.streams().find((s) => s.owner === pid);
    return stream && Object.values(stream.volume)[0].value / 65536;
  };
  try {
    clients.push(await pulse.play(server));
    const [service] = clients;
    child = spawnTracked(process.execPath, [path.join(app, 'main.js')], { cwd: app, env: server.env, stdio: 'ignore' });
    // Playing, but not in the metrics yet: nothing is set.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal(levelOf(service.pid), 1);
    fs.writeFileSync(metrics, String(service.pid));
    await pulse.until('the service listed late to be set', () => Math.abs(levelOf(service.pid) - 0.5) < 0.01);
    // The service started anew, under another pid.
    clients.push(await pulse.play(server));
    fs.writeFileSync(metrics, String(clients[1].pid));
    await pulse.until('the new service to be set', () => Math.abs(levelOf(clients[1].pid) - 0.5) < 0.01);
  } finally {
    if (child) await child.stop();
    for (const client of clients) await client.stop();
    await server.stop();
  }
});

test('a packed answer as Apps and Devices: loud as the loudest stream of the kind asked, muted only when every one is, a stream on no device yet', () => {
  const { appsOf, devicesOf } = require('../lib/answers');
  // [numbers, strings] as the engines pack them: devices, then apps with
  // their path, icon, outputs and inputs.
  const strings = ['a', 'A', 'm', 'M', 'p7', 'P7', 'b', 'p0', 'P0', '1', '2', '3', '4', 'Mic', '/usr/bin/p7', 'audio-player'];
  const numbers = Float64Array.from([2, 2,
    0, 1, 0, 1, 0.5, NaN, 2, 3, 1, 1, NaN, 0,
    7, 4, 5, 14, 15, 3, 1,
    0, 0.9, 1, 9, NaN, 6, 0.2, 0, 10, NaN, 0, 0.5, 1, 11, NaN,
    2, 0.3, 0, 12, 13,
    0, 7, 8, NaN, NaN, 1, 0, NaN, 1, 0, NaN, NaN]);
  const packed = [numbers, strings];
  const outputs = [{ device: 'a', volume: 0.9, muted: true, id: '1', name: null },
    { device: 'b', volume: 0.2, muted: false, id: '2', name: null }, { device: 'a', volume: 0.5, muted: true, id: '3', name: null }];
  const inputs = [{ device: 'm', volume: 0.3, muted: false, id: '4', name: 'Mic' }];
  const seven = { pid: 7, name: 'p7', title: 'P7', volume: 0.9, muted: false, outputs, inputs, path: '/usr/bin/p7', icon: 'audio-player' };
  assert.deepEqual(appsOf(packed, true), [seven]);
  assert.deepEqual(appsOf(packed, true, 'all'), [seven]);
  assert.deepEqual(appsOf(packed, true, 'input'), [{ ...seven, volume: 0.3, muted: false }]);
  // A stream on no device yet (PipeWire, for a moment after it starts) has none.
  assert.deepEqual(appsOf(packed, false)[1], { pid: 0, name: 'p0', title: 'P0', volume: 1, muted: false,
    outputs: [{ device: null, volume: 1, muted: false, id: null, name: null }], inputs: [], path: null, icon: null });
  assert.deepEqual(appsOf(packed, false, 'input').map((a) => a.pid), [7]);
  const a = { id: 'a', name: 'A', kind: 'output', isDefault: true, volume: 0.5, muted: null };
  const m = { id: 'm', name: 'M', kind: 'input', isDefault: true, volume: null, muted: false };
  assert.deepEqual(devicesOf(packed), [a, m]);
  assert.deepEqual(devicesOf(packed, 'all'), [a, m]);
  assert.deepEqual(devicesOf(packed, 'output'), [a]);
  assert.deepEqual(devicesOf(packed, 'input'), [m]);
});

test('audioServicePid picks Chromium\'s audio service out of app.getAppMetrics()', () => {
  const metric = (pid, type, extra) => Object.assign({ pid, type, cpu: {}, memory: {}, creationTime: 0 }, extra);
  const metrics = [
    metric(100, 'Browser'),
    metric(101, 'GPU'),
    metric(102, 'Utility', { serviceName: 'network.mojom.NetworkService', name: 'Network Service' }),
    metric(103, 'Utility', { serviceName: 'audio.mojom.AudioService', name: 'Audio Service' }),
    metric(104, 'Tab'),
  ];
  const cases = [
    [metrics, 103],
    // A localized name: the service name still tells it.
    [[metrics[0], metric(7, 'Utility', { serviceName: 'audio.mojom.AudioService', name: 'Audiodienst' })], 7],
    [[metrics[0], metric(8, 'Utility', { name: 'Audio Service' })], 8],
    // The audio service running inside the main process: no utility for it.
    [metrics.slice(0, 3), null],
    [[], null],
  ];
  for (const [list, expected] of cases) assert.equal(audioServicePid(list), expected);
  assert.throws(() => audioServicePid(undefined), TypeError);
});

test('a watch that the module cannot start is a coded system error', () => {
  const refusal = Object.assign(new Error('Internal error'), { code: 'ERR_MIXER_TRIM_SYSTEM' });
  const api = packageOver('pulse', { watch() { throw refusal; } });
  assert.throws(() => api.watchApps(), (e) => e.message === 'mixer-trim: Internal error' &&
    e.code === 'ERR_MIXER_TRIM_SYSTEM' && e.cause === refusal);
});

test('the Windows module in a worker is a clear error, not "Module did not self-register"', async () => {
  const { Worker } = require('node:worker_threads');
  const worker = new Worker(`
    const { parentPort } = require('worker_threads');
    Object.defineProperty(process, 'platform', { value: 'win32' });
    try { require(${JSON.stringify(path.join(root, 'lib', 'native.js'))}).load(); parentPort.postMessage('loaded'); }
    catch (error) { parentPort.postMessage(error.message); }`, { eval: true });
  const [message] = await require('node:events').once(worker, 'message');
  await worker.terminate();
  assert.match(message, /^mixer-trim: the Windows module loads on the main thread only/);
});
