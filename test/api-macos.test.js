'use strict';
// The app-facing API over GNUstep with the stand-in framework.
const { describe, test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { packageExports: packageOver } = require('../lib/api');
const { run } = require('../bin/mixer-trim');
const { spawnTracked } = require('../tools/children');
const darwin = require('./support/darwin');
const pulse = require('./support/pulse');
const { badArguments } = require('./support/bad-arguments');

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-api-macos-'));
process.env.HOME = home;
after(() => fs.rmSync(home, { recursive: true, force: true }));
describe('on macOS (GNUstep and the stand-in framework)', () => {
  const api = packageOver('volume', darwin.load());
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-api-mac-')));
  const bundle = `com.example.api${process.pid}${Date.now().toString(36)}`;
  let child;

  before(async () => {
    const executable = darwin.makeBundle(path.join(dir, 'Player.app'), { executable: 'Player', identifier: bundle });
    child = spawnTracked(executable, ['600'], { stdio: 'ignore' });
    await pulse.until('the bundle to be listed', () => api.listAppsSync().some((a) => a.pid === child.pid));
    darwin.framework();
  });
  after(async () => {
    if (child) await child.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  afterEach(() => assert.equal(darwin.framework().live, 0));

  test('maps 0–1 to the framework\'s 0–100 both ways, with the bundle from the listing', async () => {
    // Rounded half up as the decimal reads: 0.305 * 100 is 30.499999999999996.
    const levels = [[0.3, 30], [0.304, 30], [0.305, 31], [0.145, 15], [0.575, 58], [0.004, 0], [1, 100]];
    assert.equal(await api.setAppVolume(child.pid, levels[0][0]), true);
    for (const [level] of levels.slice(1)) assert.equal(api.setAppVolumeSync(child.pid, level), true);
    const set = darwin.framework().messages.filter((m) => m.startsWith('setVolume:'));
    assert.deepEqual(set.map((m) => m.split(' ')[0]), levels.map(([, scale]) => `setVolume:${scale}`));
    for (const message of set) {
      assert.ok(message.includes(` forAppWithProcessID:${child.pid} bundleID:"${bundle}"`), message);
    }
    api.setAppVolumeSync(child.pid, 0.3);
    assert.equal(await api.getAppVolume(child.pid), 0.3);
    const app = (await api.listApps()).find((a) => a.pid === child.pid);
    // The bundle's own path, for Electron's app.getFileIcon().
    assert.deepEqual(app, { pid: child.pid, name: 'Player', title: 'Player', volume: 0.3, muted: null,
      outputs: [{ device: null, volume: 0.3, muted: null, id: null, name: null }], inputs: [],
      path: path.join(dir, 'Player.app'), icon: null, bundle });
  });

  test('knows no devices and no mute: no device is named, and muting is unsupported', async () => {
    darwin.framework();
    assert.deepEqual(await api.listDevices(), []);
    assert.equal(api.maxVolume, 1);
    await assert.rejects(api.setAppVolume(child.pid, 0.5, { device: 'headset' }), {
      code: 'ERR_MIXER_TRIM_NO_DEVICE', message: 'mixer-trim: no output device has the id "headset"',
    });
    for (const call of [() => api.setDeviceVolume('headset', 0.5), () => api.setDeviceMuted('headset', true)]) {
      await assert.rejects(call(), { code: 'ERR_MIXER_TRIM_UNSUPPORTED' });
    }
    for (const call of [() => api.setAppMuted(child.pid, true), async () => api.setAppMutedSync(child.pid, false)]) {
      await assert.rejects(call(), (e) => e.code === 'ERR_MIXER_TRIM_UNSUPPORTED' &&
        e.message === 'mixer-trim: muting is not supported on this platform');
    }
    assert.deepEqual(darwin.framework().messages.filter((m) => m.startsWith('setVolume:')), []);
    // No documented per-app meter short of a process tap.
    assert.throws(() => api.watchPeaks(), { code: 'ERR_MIXER_TRIM_UNSUPPORTED', message: /metering peaks/ });
  });

  test('an unknown pid answers false or null, and the framework is not asked', async () => {
    darwin.framework();
    assert.equal(await api.setAppVolume(2 ** 31 - 1, 0.5), false);
    assert.equal(api.getAppVolumeSync(2 ** 31 - 1), null);
    assert.deepEqual(darwin.framework().messages, []);
    assert.throws(() => api.getAppVolumeSync(2 ** 31), RangeError);
  });

  test('refuses bad arguments, and the framework is not asked', async () => {
    darwin.framework();
    await badArguments(api, child.pid, () => assert.deepEqual(darwin.framework().messages, []));
  });

  test('the command lists each app with its bundle', () => {
    const out = [];
    assert.equal(run(['list'], { load: () => api, out: (t) => out.push(t), err: () => {} }), 0);
    const [head, ...rows] = out.join('\n').split('\n');
    assert.deepEqual(head.split(/\s+/), ['PID', 'VOLUME', 'MUTED', 'DEVICES', 'NAME', 'BUNDLE']);
    const row = rows.find((line) => line.startsWith(`${child.pid} `));
    assert.deepEqual(row.split(/\s+/).slice(2), ['-', '-', 'Player', bundle]);
  });
});
