'use strict';
// The app-facing API over the simulated Windows world: mixerTrim alone and
// the engine beside it.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { packageExports: packageOver } = require('../lib/api');
const win32 = require('./support/win32');
const pulse = require('./support/pulse');
const { badArguments } = require('./support/bad-arguments');

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-api-windows-'));
process.env.HOME = home;
after(() => fs.rmSync(home, { recursive: true, force: true }));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
describe('on Windows (the simulated world)', () => {
  const api = packageOver('mixerTrim', win32.load());
  const sessions = [
    { pid: 0, level: 1 },
    { pid: 4321, level: 0.25 },
    { pid: 4321, level: 0.75 },
    { pid: 99, level: 0.5 },
  ];
  const processes = {
    4321: '\\Device\\HarddiskVolume3\\Apps\\player.exe',
    99: '\\Device\\HarddiskVolume3\\Apps\\chat.exe',
  };
  const world = () => win32.reset({ sessions, processes });
  const levels = () => win32.state().sessions.map((s) => s.level);

  test('lists the first session of each process, System Sounds as pid 0', async () => {
    world();
    const app = (pid, name, volume) =>
      ({ pid, name, title: name, volume, muted: null, outputs: [{ device: null, volume, muted: null, id: null, name: null }],
        inputs: [], path: null, icon: null });
    const expected = [app(0, 'System Sounds', 1), app(4321, 'player.exe', 0.25), app(99, 'chat.exe', 0.5)];
    assert.deepEqual(await api.listApps(), expected);
    assert.deepEqual(api.listAppsSync(), expected);
    // mixerTrim reports no devices and no mute.
    assert.deepEqual(await api.listDevices(), []);
    assert.equal(api.maxVolume, 1);
    await assert.rejects(api.setAppMuted(4321, true), { code: 'ERR_MIXER_TRIM_UNSUPPORTED' });
    // It knows no device, so none that a caller names exists.
    await assert.rejects(api.setAppVolume(4321, 0.5, { device: 'headset' }), { code: 'ERR_MIXER_TRIM_NO_DEVICE' });
    await assert.rejects(api.setDeviceVolume('headset', 0.5), { code: 'ERR_MIXER_TRIM_UNSUPPORTED' });
    assert.deepEqual(levels(), [1, 0.25, 0.75, 0.5]);
  });

  test('reads and sets by pid, and answers null or false for a process without a session', async () => {
    world();
    assert.equal(await api.getAppVolume(4321), 0.25);
    assert.equal(api.getAppVolumeSync(0), 1);
    assert.equal(await api.getAppVolume(5), null);
    assert.equal(await api.setAppVolume(4321, 0.5), true);
    assert.equal(api.setAppVolumeSync(0, 0), true);
    assert.deepEqual(levels(), [0, 0.5, 0.75, 0.5]);
    assert.equal(await api.setAppVolume(5, 0.5), false);
    assert.equal(api.setAppVolumeSync(2 ** 32 - 1, 0.5), false);
    assert.deepEqual(levels(), [0, 0.5, 0.75, 0.5]);
    assert.equal(win32.state().live.objects, 0);
  });

  test('refuses bad arguments before anything is read or changed', async () => {
    world();
    await badArguments(api, 4321, () => {
      assert.deepEqual(levels(), [1, 0.25, 0.75, 0.5]);
      assert.deepEqual(win32.state().calls.filter((call) => /SetMasterVolume/.test(call)), []);
    });
  });

  test('a failed status is ERR_MIXER_TRIM_SYSTEM with the system\'s text and the module\'s error as cause', async () => {
    win32.reset({ sessions, processes, fail: { 'IMMDeviceEnumerator::GetDefaultAudioEndpoint': 0x80004005 } });
    const expected = (e) => e.constructor === Error && e.code === 'ERR_MIXER_TRIM_SYSTEM' &&
      e.message === 'mixer-trim: Unspecified error' && e.cause.message === 'Unspecified error\r\n';
    assert.throws(() => api.listAppsSync(), expected);
    await assert.rejects(api.listApps(), expected);
    await assert.rejects(api.setAppVolume(4321, 0.5), expected);
    assert.throws(() => api.getAppVolumeSync(4321), expected);
  });

  test('watchApps polls, emits the list at the start and on each difference only, and stops on close()', async () => {
    world();
    const changes = [];
    const watcher = api.watchApps({ interval: 20 });
    watcher.on('change', (apps) => changes.push(apps.map((a) => a.volume)));
    try {
      await pulse.until('the first list', () => changes.length === 1);
      await sleep(100);
      assert.equal(changes.length, 1, 'nothing changed, nothing emitted');
      api.setAppVolumeSync(99, 0.125);
      await pulse.until('the change', () => changes.length === 2);
      assert.deepEqual(changes, [[1, 0.25, 0.5], [1, 0.25, 0.125]]);
      win32.reset({ sessions: [{ pid: 0, level: 1 }] });
      await pulse.until('a process to go', () => changes.length === 3);
      assert.deepEqual(changes[2], [1]);
      win32.reset({ sessions, processes, fail: { 'IMMDeviceEnumerator::GetDefaultAudioEndpoint': 0x80070490 } });
      const [error] = await new Promise((resolve) => watcher.once('error', (...args) => resolve(args)));
      assert.equal(error.code, 'ERR_MIXER_TRIM_SYSTEM');
      world();
      await pulse.until('the watcher to go on after the error', () => changes.length === 4);
    } finally {
      watcher.close();
    }
    const closed = new Promise((resolve) => watcher.once('close', resolve));
    await closed;
    api.setAppVolumeSync(99, 1);
    await sleep(100);
    assert.equal(changes.length, 4);
  });

  test('watchApps checks its options as arguments', () => {
    const cases = [
      [{ interval: 0 }, RangeError, '"interval" must be a number of milliseconds above 0, not 0'],
      [{ interval: -1 }, RangeError, '"interval" must be a number of milliseconds above 0, not -1'],
      [{ interval: NaN }, RangeError, '"interval" must be a number of milliseconds above 0, not NaN'],
      [{ interval: '5' }, TypeError, '"interval" must be a number, not the string "5"'],
      [{ interval: null }, TypeError, '"interval" must be a number, not null'],
      [{ persistent: 'no' }, TypeError, '"options.persistent" must be a boolean, not the string "no"'],
      [5, TypeError, '"options" must be an object, not 5'],
      ['x', TypeError, '"options" must be an object, not the string "x"'],
      [null, TypeError, '"options" must be an object, not null'],
    ];
    for (const [options, Kind, message] of cases) {
      assert.throws(() => api.watchApps(options), (e) => e.constructor === Kind && e.message === `mixer-trim: ${message}`,
        JSON.stringify(options));
    }
  });
});
