'use strict';
// The macOS engine (coreaudio) over the stand-in of Core Audio's hardware
// interface, and the package's API for macOS over it: every device with its
// own level and mute, the defaults, the processes that play from macOS 14,
// the listeners' events, with and without the Volume framework.
const { describe, test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { once } = require('node:events');
const { spawnTracked } = require('../tools/children');
const darwin = require('./support/darwin');
const pulse = require('./support/pulse');

const engine = darwin.loadEngine();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(condition, what, limit = 5000) {
  const deadline = Date.now() + limit;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

const devices = () => [
  { uid: 'BuiltInSpeaker', name: 'MacBook Pro Speakers', output: true, volume: 0.5, muted: false, default: ['output'] },
  { uid: 'BuiltInMic', name: 'MacBook Pro Microphone', input: true, volume: 0.75, muted: true, default: ['input'] },
  { uid: 'USBHeadset', name: 'USB Headset', output: true, input: true, volume: 1, muted: false },
  // No level control, and a mute only.
  { uid: 'HDMI', name: 'LG TV', output: true, volume: null, muted: false },
  // Levels it reports but that cannot be changed.
  { uid: 'Fixed', name: 'Line Out', output: true, volume: 0.25, muted: false, settable: false },
];

afterEach(async () => {
  // The engine's thread lets go of a closed watch's listeners on its own time.
  for (const deadline = Date.now() + 2000; darwin.state().listeners > 0 && Date.now() < deadline;) await sleep(10);
  const { listeners, misuse, strings } = darwin.state();
  assert.deepEqual({ listeners, misuse, strings }, { listeners: 0, misuse: [], strings: 0 });
});

describe('devices', () => {
  const api = darwin.api({ withoutFramework: true });

  test('a table of devices: output, input, both, no level control, not settable, mute only; and the defaults', async () => {
    darwin.reset({ devices: devices() });
    const row = (d) => [d.id, d.kind, d.isDefault, d.volume, d.muted];
    const outputs = [['BuiltInSpeaker', 'output', true, 0.5, false], ['USBHeadset', 'output', false, 1, false],
      ['HDMI', 'output', false, null, false], ['Fixed', 'output', false, 0.25, false]];
    const inputs = [['BuiltInMic', 'input', true, 0.75, true], ['USBHeadset', 'input', false, 1, false]];
    for (const [options, expected] of [[undefined, outputs], [{ kind: 'input' }, inputs], [{ kind: 'all' }, [...outputs, ...inputs]]]) {
      assert.deepEqual((await api.listDevices(options)).map(row), expected, JSON.stringify(options));
      assert.deepEqual(api.listDevicesSync(options).map(row), expected);
    }
    assert.equal((await api.listDevices())[0].name, 'MacBook Pro Speakers');
  });

  test('a device\'s set and mute; unknown, unsettable and level-less devices', async () => {
    const cases = [
      [() => api.setDeviceVolume('BuiltInSpeaker', 0.25), true, { BuiltInSpeaker: [0.25, false] }],
      [() => api.setDeviceMuted('BuiltInMic', false, { kind: 'input' }), true, { BuiltInMic: [0.75, false] }],
      [() => api.setDeviceVolumeSync('USBHeadset', 0.5, { kind: 'input' }), true, { USBHeadset: [0.5, false] }],
      [() => api.setDeviceVolume('BuiltInMic', 0.5), 'ERR_MIXER_TRIM_NO_DEVICE', {}],
      [() => api.setDeviceMuted('', true), 'ERR_MIXER_TRIM_NO_DEVICE', {}],
      [() => api.setDeviceVolume('HDMI', 0.5), 'ERR_MIXER_TRIM_SYSTEM', {}],
      [() => api.setDeviceVolume('Fixed', 0.5), 'ERR_MIXER_TRIM_SYSTEM', {}],
    ];
    for (const [call, expected, changed] of cases) {
      darwin.reset({ devices: devices() });
      const before = Object.fromEntries(darwin.state().devices.map((d) => [d.uid, [d.volume, d.muted]]));
      if (typeof expected === 'string') await assert.rejects(async () => call(), { code: expected }, call.toString());
      else assert.equal(await call(), expected, call.toString());
      const after = Object.fromEntries(darwin.state().devices.map((d) => [d.uid, [d.volume, d.muted]]));
      assert.deepEqual(after, { ...before, ...changed }, call.toString());
    }
    darwin.reset({ devices: devices() });
    await assert.rejects(api.setDeviceVolume('Fixed', 0.5), { message: "mixer-trim: Core Audio error 'nope' (1852797029)" });
  });
});

describe('processes', () => {
  const api = darwin.api({ withoutFramework: true });
  const processes = [
    { pid: 4001, bundle: 'com.example.player', running: true, devices: ['BuiltInSpeaker'] },
    { pid: 4002, bundle: 'com.example.paused', running: false, devices: ['BuiltInSpeaker'] },
    { pid: 4003, bundle: 'com.apple.WebKit.GPU', running: true, devices: ['BuiltInSpeaker', 'USBHeadset'] },
  ];

  test('from macOS 14, the processes playing now, one output per device; the framework absent', async () => {
    darwin.reset({ devices: devices(), processes });
    const apps = await api.listApps();
    assert.deepEqual(apps.map((a) => [a.pid, a.name, a.volume, a.outputs.map((o) => o.device)]), [
      [4001, 'com.example.player', null, ['BuiltInSpeaker']],
      [4003, 'com.apple.WebKit.GPU', null, ['BuiltInSpeaker', 'USBHeadset']],
    ]);
    assert.deepEqual(api.listAppsSync(), apps);
    assert.equal(await api.getAppVolume(4001), null);
    await assert.rejects(api.setAppVolume(4001, 0.5), (e) => e.code === 'ERR_MIXER_TRIM_UNSUPPORTED' && /Volume framework/.test(e.message));
    await assert.rejects(api.setAppMuted(4001, true), { code: 'ERR_MIXER_TRIM_UNSUPPORTED' });
    // The raw functions say why they are missing.
    assert.throws(() => api.getProcesses(), (e) => e.code === 'ERR_MIXER_TRIM_UNSUPPORTED' && /volume module/.test(e.message));
  });

  test('before macOS 14 there are no process objects: the framework\'s listing, or why there is none', async () => {
    darwin.reset({ devices: devices(), processes, version: 13 });
    assert.deepEqual(engine.getProcesses(), { supported: false, processes: [] });
    await assert.rejects(api.listApps(), (e) => e.code === 'ERR_MIXER_TRIM_UNSUPPORTED' && /Volume framework/.test(e.message));
    // The devices do not need process objects.
    assert.equal((await api.listDevices()).length, 4);
  });

  // The volume module is built where GNUstep's Objective-C builds are (not in the ThreadSanitizer lane's).
  const volumeBuilt = fs.existsSync(path.join(darwin.buildDir, 'volume.node'));
  describe('with the framework', { skip: !volumeBuilt && 'the volume module is not in this build' }, () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-mac-engine-'));
    const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-mac-bundle-')));
    const bundle = `com.example.engine${process.pid}`;
    let child;
    let withFramework;
    before(async () => {
      process.env.HOME = home;
      const executable = darwin.makeBundle(path.join(dir, 'Player.app'), { executable: 'Player', identifier: bundle });
      child = spawnTracked(executable, ['600'], { stdio: 'ignore' });
      withFramework = darwin.api();
      await pulse.until('the bundle to be listed', () => darwin.load().getProcesses().some((p) => p.id === child.pid));
      darwin.framework();
    });
    after(async () => {
      if (child) await child.stop();
      fs.rmSync(dir, { recursive: true, force: true });
      fs.rmSync(home, { recursive: true, force: true });
    });

    test('a playing bundle app is named from its bundle and set through the framework', async () => {
      darwin.reset({ devices: devices(), processes: [{ pid: child.pid, bundle, running: true, devices: ['USBHeadset'] }] });
      assert.equal(await withFramework.setAppVolume(child.pid, 0.3), true);
      const [app] = await withFramework.listApps();
      assert.deepEqual(app, { pid: child.pid, name: 'Player', title: 'Player', volume: 0.3, muted: null,
        outputs: [{ device: 'USBHeadset', volume: 0.3, muted: null }], bundle });
      assert.ok(darwin.framework().messages.some((m) => m.startsWith('setVolume:30')));
    });
  });
});

describe('the watch', () => {
  const api = darwin.api({ withoutFramework: true });

  test('each listener event is heard: a device added and removed, the default moved, a level changed, a process starting to play', async () => {
    darwin.reset({ devices: devices(), processes: [] });
    const heard = [];
    const watcher = api.watchApps({ interval: 100 })
      .on('devices', (list) => heard.push(['devices', list.map((d) => [d.id, d.isDefault, d.volume])]))
      .on('change', (apps) => heard.push(['change', apps.map((a) => a.pid)]));
    const last = (kind) => heard.filter((h) => h[0] === kind).pop()[1];
    try {
      await until(() => heard.length >= 2, 'the start');
      assert.ok(darwin.state().listeners > 0);
      const steps = [
        ['a device added', (w) => w.devices.push({ uid: 'AirPods', name: 'AirPods', output: true, volume: 0.4, muted: false }),
          () => last('devices').some(([id]) => id === 'AirPods')],
        ['the default moved', (w) => { w.devices[0].default = []; w.devices[2].default = ['output']; },
          () => last('devices').find(([id]) => id === 'USBHeadset')[1] === true],
        ['a level changed', (w) => { w.devices[0].volume = 0.125; }, () => last('devices')[0][2] === 0.125],
        ['a device removed', (w) => w.devices.splice(3, 1), () => !last('devices').some(([id]) => id === 'HDMI')],
        // IsRunningOutput sends nothing: the interval finds it.
        ['a process starting to play', (w) => w.processes.push({ pid: 77, bundle: 'com.example.x', running: true, devices: [] }),
          () => last('change').includes(77)],
      ];
      const world = { devices: devices(), processes: [] };
      for (const [what, step, done] of steps) {
        step(world);
        darwin.change(world);
        await until(done, what);
      }
      // A device's level set through the API is heard too.
      await api.setDeviceVolume('USBHeadset', 0.5);
      await until(() => last('devices').find(([id]) => id === 'USBHeadset')[2] === 0.5, 'the API\'s own set');
    } finally {
      watcher.close();
      await once(watcher, 'close');
    }
    await until(() => darwin.state().listeners === 0, 'the listeners to go');
  });

  test('a process that starts playing without a notification is found at the next interval', async () => {
    darwin.reset({ devices: devices(), processes: [{ pid: 90, bundle: 'com.example.quiet', running: false, devices: [] }] });
    const changes = [];
    const watcher = api.watchApps({ interval: 50 }).on('change', (apps) => changes.push(apps.map((a) => a.pid)));
    try {
      await until(() => changes.length === 1, 'the start');
      assert.deepEqual(changes[0], []);
      // Only the running flag moves: Core Audio calls no listener for it.
      darwin.change({ devices: devices(), processes: [{ pid: 90, bundle: 'com.example.quiet', running: true, devices: [] }] });
      await until(() => changes.length === 2, 'the next look');
      assert.deepEqual(changes[1], [90]);
    } finally {
      watcher.close();
      await once(watcher, 'close');
    }
  });
});
