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
// Core Audio keeps a level as a Float32.
const near = (a, b) => typeof a === 'number' && Math.abs(a - b) < 1e-6;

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
    // Any status but kAudioHardwareNoError is one failure, whichever it is.
    darwin.reset({ devices: devices() });
    await assert.rejects(api.setDeviceVolume('Fixed', 0.5), { code: 'ERR_MIXER_TRIM_SYSTEM', message: /Core Audio error/ });
  });

  // A device's level is on its main element where that can be set, else on
  // the channels of its preferred stereo pair, which keep their ratio.
  test('levels and mutes on the stereo pair\'s channels, a read-only main element, and a stepped device that lands late', async () => {
    const cases = [
      ['an interface with its pair on 3 and 4 and no main volume',
        { volume: null, channels: { 1: 0.1, 2: 0.1, 3: 0.8, 4: 0.4 }, stereo: [3, 4] }, 0.8,
        (id) => api.setDeviceVolume(id, 0.4), { channels: { 1: 0.1, 2: 0.1, 3: 0.4, 4: 0.2 } }],
      ['a read-only main element over settable channels',
        { volume: 0.9, settable: 'channels', channels: { 1: 0.6, 2: 0.3 } }, 0.6,
        (id) => api.setDeviceVolume(id, 0.3), { volume: 0.9, channels: { 1: 0.3, 2: 0.15 } }],
      ['mutes on the channels only', { volume: 0.5, muted: null, mutes: { 1: true, 2: true } }, 0.5,
        (id) => api.setDeviceMuted(id, false), { muted: null, mutes: { 1: false, 2: false } }],
    ];
    for (const [what, controls, level, set, after] of cases) {
      darwin.reset({ devices: [{ uid: 'Interface', output: true, muted: false, default: ['output'], ...controls }] });
      const [device] = await api.listDevices();
      assert.ok(near(device.volume, level), `${what}: ${device.volume}`);
      assert.equal(device.muted, controls.mutes ? true : false, what);
      assert.equal(await set('Interface'), true, what);
      const round = (v) => (typeof v === 'number' ? Math.round(v * 1e6) / 1e6 : v);
      const found = darwin.state().devices[0];
      found.volume = round(found.volume);
      found.channels = Object.fromEntries(Object.entries(found.channels).map(([n, v]) => [n, round(v)]));
      for (const [key, value] of Object.entries(after)) assert.deepEqual(found[key], value, `${what}: ${key}`);
    }
    // A set lands on the control's step, and only after its latency.
    darwin.reset({ devices: [{ uid: 'Stepped', output: true, volume: 0.5, muted: false, step: 0.25, latency: 40 }] });
    assert.equal(await api.setDeviceVolume('Stepped', 0.3), true);
    assert.equal((await api.listDevices())[0].volume, 0.5);
    await until(async () => (await api.listDevices())[0].volume !== 0.5, 'the set to land');
    assert.equal((await api.listDevices())[0].volume, 0.25);
  });

  test('a list that grows between its size and its read is read again', async () => {
    darwin.reset({ devices: devices(), processes: [{ pid: 5, bundle: 'com.example.a', running: true, devices: ['HDMI'] }], grows: 3 });
    assert.equal((await api.listDevices({ kind: 'all' })).length, 6);
    assert.deepEqual((await api.listApps()).map((a) => a.outputs.map((o) => o.device)), [['HDMI']]);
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

  test('a process that records and plays: its outputs at output scope, what it records at input scope', async () => {
    darwin.reset({ devices: devices(), processes: [
      { pid: 4010, bundle: 'com.example.call', running: true, runningInput: true,
        devices: { output: ['USBHeadset'], input: ['BuiltInMic', 'USBHeadset'] } },
      { pid: 4011, bundle: 'com.example.recorder', running: false, runningInput: true, devices: { output: [], input: ['BuiltInMic'] } },
    ] });
    assert.deepEqual((await api.listApps()).map((a) => [a.pid, a.outputs.map((o) => o.device)]), [[4010, ['USBHeadset']]]);
    assert.deepEqual(engine.getProcesses().processes.map((p) => [p.pid, p.running, p.devices, p.runningInput, p.inputs]), [
      [4010, true, ['USBHeadset'], true, ['BuiltInMic', 'USBHeadset']],
      [4011, false, [], true, ['BuiltInMic']],
    ]);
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
        outputs: [{ device: 'USBHeadset', volume: 0.3, muted: null, id: null, name: null }], inputs: [],
        path: path.join(dir, 'Player.app'), icon: null, bundle });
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

  // With an interval of an hour nothing is looked at on a timer: what is
  // heard comes from the listeners alone.
  test('with an hour\'s interval: levels, devices that come, go and come back, a control that appears, the default, players that start and stop', async () => {
    const world = { devices: devices(), processes: [{ pid: 81, bundle: 'com.example.later', running: false, devices: ['BuiltInSpeaker'] }] };
    darwin.reset(world);
    const heard = [];
    const watcher = api.watchApps({ interval: 3600000 })
      .on('devices', (list) => heard.push(['devices', list]))
      .on('change', (apps) => heard.push(['change', apps.map((a) => a.pid)]));
    const last = (kind) => heard.filter((h) => h[0] === kind).pop()[1];
    const device = (id) => last('devices').find((d) => d.id === id);
    try {
      await until(() => heard.length >= 2, 'the start');
      const steps = [
        ['a level', (w) => { w.devices[0].volume = 0.125; }, () => device('BuiltInSpeaker').volume === 0.125],
        ['a device added', (w) => w.devices.push({ uid: 'AirPods', output: true, volume: 0.4, muted: false }), () => device('AirPods')],
        ['the added device\'s level', (w) => { w.devices[5].volume = 0.75; }, () => device('AirPods').volume === 0.75],
        ['a level control that appears', (w) => { w.devices[3].volume = 0.3; }, () => near(device('HDMI').volume, 0.3)],
        ['that control\'s level', (w) => { w.devices[3].volume = 0.6; }, () => near(device('HDMI').volume, 0.6)],
        ['the default moved', (w) => { w.devices[0].default = []; w.devices[2].default = ['output']; }, () => device('USBHeadset').isDefault],
        ['a device gone', (w) => { w.gone = w.devices.splice(2, 1)[0]; }, () => !device('USBHeadset')],
        ['it back, under a new id', (w) => w.devices.push(w.gone), () => device('USBHeadset')],
        ['its level', (w) => { w.devices[w.devices.length - 1].volume = 0.25; }, () => device('USBHeadset').volume === 0.25],
        ['a player that starts', (w) => { w.processes[0].running = true; }, () => last('change').includes(81)],
        ['a player that stops', (w) => { w.processes[0].running = false; }, () => !last('change').includes(81)],
      ];
      for (const [what, step, done] of steps) {
        step(world);
        darwin.change(world);
        await until(done, what);
      }
      // The device that came back is set by its UID, and the set is heard.
      assert.equal(await api.setDeviceVolume('USBHeadset', 0.5), true);
      await until(() => device('USBHeadset').volume === 0.5, 'the API\'s own set');
    } finally {
      watcher.close();
      await once(watcher, 'close');
    }
  });

  test('a restart of the audio service while watching: heard, every listener back, later changes heard, none left after close', async () => {
    const world = { devices: devices(), processes: [] };
    darwin.reset(world);
    const levels = [];
    const watcher = api.watchApps({ interval: 3600000 })
      .on('devices', (list) => levels.push(list.find((d) => d.id === 'BuiltInSpeaker').volume));
    try {
      await until(() => levels.length === 1, 'the start');
      const listening = darwin.state().listeners;
      // The service comes back with the speaker at another level.
      world.devices[0].volume = 0.2;
      darwin.change({ ...world, restart: true });
      await until(() => levels.some((l) => near(l, 0.2)), 'the restart');
      await until(() => darwin.state().listeners === listening, 'every listener again');
      world.devices[0].volume = 0.7;
      darwin.change(world);
      await until(() => near(levels[levels.length - 1], 0.7), 'a change after the restart');
    } finally {
      watcher.close();
      await once(watcher, 'close');
    }
  });

  test('a process that starts playing while it records, which nothing announces, is found at the next interval', async () => {
    const recording = { pid: 90, bundle: 'com.example.quiet', running: false, runningInput: true, devices: { output: [], input: ['BuiltInMic'] } };
    darwin.reset({ devices: devices(), processes: [recording] });
    const changes = [];
    const watcher = api.watchApps({ interval: 50 }).on('change', (apps) => changes.push(apps.map((a) => a.pid)));
    try {
      await until(() => changes.length === 1, 'the start');
      assert.deepEqual(changes[0], []);
      // IsRunning stays true and the devices stay: only IsRunningOutput
      // moves, for which Core Audio calls no listener.
      darwin.change({ devices: devices(), processes: [{ ...recording, running: true }] });
      await until(() => changes.length === 2, 'the next look');
      assert.deepEqual(changes[1], [90]);
    } finally {
      watcher.close();
      await once(watcher, 'close');
    }
  });
});

// The HAL calls listeners on the main run loop until the process says
// otherwise, and no Node.js process runs that loop: a process of its own,
// since the setting stays with the process.
test('listeners are called in a process with no run loop', async () => {
  const code = `
    const darwin = require(${JSON.stringify(require.resolve('./support/darwin'))});
    const world = (volume) => ({ devices: [{ uid: 'A', output: true, volume, muted: false }] });
    darwin.reset(world(0.5));
    if (darwin.state().runLoop !== 'main') process.exit(2);
    let heard = 0;
    const watch = darwin.loadEngine().watch(() => heard++, true);
    const until = (done, then) => { const t = setInterval(() => { if (done()) { clearInterval(t); then(); } }, 10); };
    until(() => heard > 0 && darwin.state().listeners > 0, () => {
      if (darwin.state().runLoop !== null) process.exit(3);
      const before = heard;
      darwin.change(world(0.25));
      until(() => heard > before, () => {
        watch.close();
        process.exit(darwin.state().held === 0 ? 0 : 4);
      });
    });`;
  assert.equal(await pulse.nodeScript(code, { limit: 10000 }), 0);
});
