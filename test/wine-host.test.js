'use strict';
// The packed package's Windows engine inside the real node.exe (20.20.2, from
// npm) under Wine, and again renamed to app.exe, over a private PulseAudio
// server whose sinks Wine's audio stack lists as endpoints. node.exe's
// standard output is not usable under Wine: the script writes its findings
// to a file, and a worker's output is kept from it. mixerTrim is left out, as
// on a host without a build for its ABI.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { windowsNode } = require('./support/old-node');
const pulse = require('./support/pulse');

const root = path.join(__dirname, '..');
// The engine as it ships: without its debug information.
const engine = path.join(root, 'lib', 'mixerTrim', 'build', 'win32-x64', 'ship', 'node.napi.node');
const wine = spawnSync('wine', ['--version'], { encoding: 'utf8' }).status === 0;
const windowsPath = (p) => `Z:${p.replace(/\//g, '\\')}`;

const PROBE = `
const fs = require('fs');
const { Worker } = require('worker_threads');
const pkg = process.argv[2];
const found = { host: require('path').basename(process.execPath) };
const settle = (key, promise) => promise.then((value) => { found[key] = value; },
  (error) => { found[key] = { code: error.code, message: error.message }; });
try {
  const mixer = require(pkg);
  found.loaded = true;
  found.devices = mixer.listDevicesSync();
  found.all = mixer.listDevicesSync({ kind: 'all' });
  try { mixer.getProcesses(); } catch (error) { found.raw = { code: error.code, message: error.message }; }
  const worker = new Worker("require('worker_threads').parentPort.postMessage(" +
    "require(require('worker_threads').workerData).listDevicesSync().length)", { eval: true, workerData: pkg, stdout: true, stderr: true });
  // What a watcher says first: the devices, and a change or an error of the system's.
  const watcher = mixer.watchApps({ interval: 100 });
  const heard = new Promise((resolve) => {
    const seen = {};
    const done = () => { if ('change' in seen || ('error' in seen && 'devices' in seen)) resolve(seen); };
    watcher.on('devices', (list) => { seen.devices = list.length; done(); });
    watcher.on('change', (apps) => { seen.change = apps.length; done(); });
    watcher.on('error', (error) => { seen.error = error.code; done(); });
  }).finally(() => watcher.close());
  Promise.all([
    settle('watch', heard),
    settle('apps', mixer.listApps()),
    settle('worker', new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); })),
  ]).finally(() => { fs.writeFileSync(process.argv[3], JSON.stringify(found)); process.exit(0); });
} catch (error) {
  found.error = error.message;
  fs.writeFileSync(process.argv[3], JSON.stringify(found));
}`;

describe('the engine in the real node.exe under Wine', { skip: !wine && 'wine is not installed' }, () => {
  let server;
  let dir;
  let nodeExe;
  before(async () => {
    nodeExe = windowsNode('20.20.2').node;
    server = await pulse.startServer({ kind: 'pulseaudio' });
    server.pactl('load-module', 'module-null-sink', 'sink_name=headset', 'sink_properties=device.description=Headset');
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-winehost-'));
    // The packed package, with the engine's prebuild where a release puts it.
    const pkg = path.join(dir, 'mixer-trim');
    fs.mkdirSync(pkg);
    const [packed] = JSON.parse(execFileSync('npm', ['pack', '--json', '--pack-destination', dir], { cwd: root, encoding: 'utf8' }));
    execFileSync('tar', ['xzf', path.join(dir, packed.filename), '-C', pkg, '--strip-components=1']);
    fs.mkdirSync(path.join(pkg, 'prebuilds', 'win32-x64'), { recursive: true });
    fs.copyFileSync(engine, path.join(pkg, 'prebuilds', 'win32-x64', 'node.napi.node'));
    fs.writeFileSync(path.join(dir, 'probe.js'), PROBE);
    fs.copyFileSync(nodeExe, path.join(dir, 'app.exe'));
  });
  after(async () => {
    if (dir) {
      spawnSync('wineserver', ['-k'], { env: { ...process.env, WINEPREFIX: path.join(dir, 'prefix') }, timeout: 30_000, killSignal: 'SIGKILL' });
      fs.rmSync(dir, { recursive: true, force: true });
    }
    if (server) await server.stop();
  });

  for (const host of ['node.exe', 'app.exe']) {
    test(`loads and answers in ${host}`, { timeout: 240_000 }, (t) => {
      const report = path.join(dir, `${host}.json`);
      const run = spawnSync('wine', [host === 'app.exe' ? path.join(dir, 'app.exe') : nodeExe,
        windowsPath(path.join(dir, 'probe.js')), windowsPath(path.join(dir, 'mixer-trim')), windowsPath(report)], {
        cwd: dir,
        encoding: 'utf8',
        timeout: 200_000,
        killSignal: 'SIGKILL',
        env: {
          ...process.env, ...server.env, WINEPREFIX: path.join(dir, 'prefix'), WINEDEBUG: '-all',
          WINEDLLOVERRIDES: 'mscoree,mshtml=', DISPLAY: '', NODE_SKIP_PLATFORM_CHECK: '1',
        },
      });
      assert.ok(fs.existsSync(report), `no report (exit ${run.status}):\n${run.stderr}`);
      const found = JSON.parse(fs.readFileSync(report, 'utf8'));
      assert.equal(found.error, undefined);
      assert.deepEqual([found.host, found.loaded], [host, true]);
      // Every sink by its description, and exactly one default.
      const sinks = JSON.parse(server.pactl('--format=json', 'list', 'sinks')).map((s) => s.description);
      for (const name of sinks) assert.ok(found.devices.some((d) => d.name === name), `${name} in ${JSON.stringify(found.devices)}`);
      assert.equal(found.devices.filter((d) => d.isDefault).length, 1);
      // Wine's endpoint volume over PulseAudio: every render endpoint with its level, and the capture ones after.
      for (const device of found.devices) assert.equal(typeof device.volume, 'number', JSON.stringify(device));
      assert.deepEqual(found.all.slice(0, found.devices.length), found.devices);
      assert.ok(found.all.slice(found.devices.length).every((d) => d.kind === 'input'), JSON.stringify(found.all));
      t.diagnostic(`Wine answered: ${JSON.stringify(found.all.map((d) => [d.kind, d.name, d.isDefault, d.volume, d.muted]))}; ` +
        `listApps ${JSON.stringify(found.apps)}; the watcher ${JSON.stringify(found.watch)}`);
      assert.equal(found.worker, found.devices.length);
      // Wine's session enumerator is a stub: a list, or its coded "Not implemented".
      if (!Array.isArray(found.apps)) {
        assert.deepEqual(found.apps, { code: 'ERR_MIXER_TRIM_SYSTEM', message: 'mixer-trim: Not implemented.' });
      }
      assert.ok('change' in found.watch || found.watch.error === 'ERR_MIXER_TRIM_SYSTEM', JSON.stringify(found.watch));
      // The devices are told even where the sessions cannot be listed.
      assert.equal(found.watch.devices, found.devices.length, JSON.stringify(found.watch));
      assert.equal(found.raw.code, 'ERR_MIXER_TRIM_UNSUPPORTED');
      assert.match(found.raw.message, /^mixer-trim: getProcesses and setVolume need the mixerTrim module/);
    });
  }
});
