'use strict';
// The Windows engine (winaudio) in the simulated Windows world: every
// endpoint and session, set and mute by process and device, its own thread
// in the multithreaded apartment, a stalled service, a restarted one,
// workers, and nothing left alive on any way out. Then the package's API
// for Windows over it.
const { describe, test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { once } = require('node:events');
const { Worker } = require('node:worker_threads');
const win32 = require('./support/win32');

const engine = win32.loadEngine();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const SPEAKERS = '{0.0.0.00000000}.{11111111-0000-0000-0000-000000000001}';
const HEADSET = '{0.0.0.00000000}.{22222222-0000-0000-0000-000000000002}';
const processes = {
  4321: '\\Device\\HarddiskVolume3\\Apps\\player.exe',
  99: '\\Device\\HarddiskVolume3\\Apps\\chat.exe',
};
const devices = () => [
  { id: SPEAKERS, name: 'Speakers (Realtek Audio)', default: true, sessions: [
    { pid: 0, system: true, level: 1, displayName: '@%SystemRoot%\\System32\\AudioSrv.Dll,-202' },
    { pid: 4321, level: 0.25, displayName: '' },
  ] },
  { id: HEADSET, name: 'Headset (USB)', sessions: [
    { pid: 4321, level: 0.5, muted: true, displayName: '@player.dll,-7' },
    { pid: 99, level: 0.75, displayName: 'Team Chat' },
  ] },
];
const world = (extra) => win32.reset(Object.assign({
  devices: devices(),
  processes,
  resources: { '@%SystemRoot%\\System32\\AudioSrv.Dll,-202': 'System Sounds' },
}, extra));
const levels = () => win32.state().devices.map((d) => d.sessions.map((s) => [s.level, s.muted]));

// The engine's thread lets go of a closed watch's subscription on its own
// time: a moment is allowed for that, then nothing may be left.
afterEach(async () => {
  const drained = () => {
    const { live } = win32.state();
    return live.objects === 0 && live.strings === 0 && live.handles === 0 && win32.state().registrations === 0;
  };
  for (const deadline = Date.now() + 2000; !drained() && Date.now() < deadline;) await sleep(10);
  const { live, misuse, registrations } = win32.state();
  assert.deepEqual({ ...live, registrations }, { objects: 0, strings: 0, handles: 0, registrations: 0 });
  assert.deepEqual(misuse, []);
});

describe('the engine', () => {
  test('lists every active endpoint and every session on it, with names and titles', async () => {
    world();
    const expected = {
      devices: [
        { id: SPEAKERS, name: 'Speakers (Realtek Audio)', kind: 'output', isDefault: true, volume: 1, muted: false },
        { id: HEADSET, name: 'Headset (USB)', kind: 'output', isDefault: false, volume: 1, muted: false },
      ],
      streams: [
        // A resource reference, resolved.
        { id: 0, name: 'System Sounds', title: 'System Sounds', device: SPEAKERS, volume: 1, muted: false },
        // No display name: the executable's.
        { id: 4321, name: 'player.exe', title: 'player.exe', device: SPEAKERS, volume: 0.25, muted: false },
        // A reference that does not resolve: the executable's too (it has no description).
        { id: 4321, name: 'player.exe', title: 'player.exe', device: HEADSET, volume: 0.5, muted: true },
        { id: 99, name: 'chat.exe', title: 'Team Chat', device: HEADSET, volume: 0.75, muted: false },
      ],
    };
    assert.deepEqual(engine.getOutputs(), expected);
    assert.deepEqual(await engine.getOutputsAsync(), expected);
    // Its own thread, in the multithreaded apartment.
    assert.ok(win32.state().calls.includes('CoInitializeEx(0)'));
    assert.equal(win32.state().apartment.kind, 'none');
    // Where the session names nothing, the executable's own description.
    world({ versions: { 'C:\\Apps\\player.exe': 'Music Player' } });
    assert.deepEqual(engine.getOutputs().streams.map((s) => s.title), ['System Sounds', 'Music Player', 'Music Player', 'Team Chat']);
  });

  test('sets the level or the mute of every session of a process, or of those on one endpoint', async () => {
    const cases = [
      [() => engine.setOutputsVolume(4321, 0.5), 2, [[[1, false], [0.5, false]], [[0.5, true], [0.75, false]]]],
      [() => engine.setOutputsVolumeAsync(4321, 0, HEADSET), 1, [[[1, false], [0.25, false]], [[0, true], [0.75, false]]]],
      [() => engine.setOutputsMuted(4321, false, HEADSET), 1, [[[1, false], [0.25, false]], [[0.5, false], [0.75, false]]]],
      [() => engine.setOutputsMutedAsync(99, true, null), 1, [[[1, false], [0.25, false]], [[0.5, true], [0.75, true]]]],
      [() => engine.setOutputsVolume(4321, 1, 'no-such-endpoint'), 0, [[[1, false], [0.25, false]], [[0.5, true], [0.75, false]]]],
      [() => engine.setOutputsMuted(5, true), 0, [[[1, false], [0.25, false]], [[0.5, true], [0.75, false]]]],
      [() => engine.setOutputsVolume(4321, 1, ''), 0, [[[1, false], [0.25, false]], [[0.5, true], [0.75, false]]]],
    ];
    for (const [call, count, after] of cases) {
      world();
      assert.equal(await call(), count, call.toString());
      assert.deepEqual(levels(), after, call.toString());
    }
  });

  test('a session whose owner cannot be read is listed by nobody and set by no pid', async () => {
    // The system sounds session is known without its pid: the first asked is the player's.
    world({ fail: { 'IAudioSessionControl2::GetProcessId': { hr: 0x80004005, at: 1 } } });
    assert.deepEqual(engine.getOutputs().streams.map((s) => s.id), [0, 4321, 99]);
    world({ fail: { 'IAudioSessionControl2::GetProcessId': { hr: 0x80004005, at: 1 } } });
    assert.equal(engine.setOutputsVolume(0xffffffff, 0), 0);
    assert.deepEqual(levels(), [[[1, false], [0.25, false]], [[0.5, true], [0.75, false]]]);
  });

  test('refuses what it cannot mean, and changes nothing', async () => {
    world();
    const cases = [
      ['setOutputsVolume', ['4321', 0.5], TypeError],
      ['setOutputsVolume', [-1, 0.5], RangeError],
      ['setOutputsVolume', [1.5, 0.5], RangeError],
      ['setOutputsVolume', [4321, 1.01], RangeError],
      ['setOutputsVolume', [4321, NaN], RangeError],
      ['setOutputsMuted', [4321, 1], TypeError],
      ['setOutputsMuted', [4321, true, 5], TypeError],
      // Arguments past the third are ignored, never read as the device.
      ['setOutputsMuted', [4321, 1, null, 'x', {}, 7], TypeError],
    ];
    for (const [name, args, Kind] of cases) {
      assert.throws(() => engine[name](...args), Kind, `${name}(${args})`);
      await assert.rejects(engine[`${name}Async`](...args), Kind, `${name}Async(${args})`);
    }
    assert.deepEqual(levels(), [[[1, false], [0.25, false]], [[0.5, true], [0.75, false]]]);
  });

  test('a service that cannot be asked fails the call with its text; a failing endpoint or session is left out', async () => {
    const unspecified = (e) => e.code === 'ERR_MIXER_TRIM_SYSTEM' && e.message === 'Unspecified error';
    for (const op of ['CoCreateInstance', 'IMMDeviceEnumerator::EnumAudioEndpoints']) {
      world({ fail: { [op]: 0x80004005 } });
      assert.throws(() => engine.getOutputs(), unspecified, op);
      await assert.rejects(engine.getOutputsAsync(), unspecified, op);
      assert.deepEqual(win32.state().live, { objects: 0, strings: 0, handles: 0 }, op);
    }
    // Each failure is bound to one endpoint or one process's sessions, and
    // fails every call of its method there: the rest is answered.
    const E_FAIL = 0x80004005;
    const INVALIDATED = 0x88890004;
    const cases = [
      ['IMMDevice::Activate', { device: HEADSET }, [SPEAKERS, HEADSET], [[0, SPEAKERS], [4321, SPEAKERS]]],
      ['IMMDeviceCollection::Item', { device: SPEAKERS }, [HEADSET], [[4321, HEADSET], [99, HEADSET]]],
      ['IMMDevice::GetId', { device: SPEAKERS }, [HEADSET], [[4321, HEADSET], [99, HEADSET]]],
      ['IPropertyStore::GetValue', { device: HEADSET }, [SPEAKERS], [[0, SPEAKERS], [4321, SPEAKERS]]],
      ['IAudioSessionManager2::GetSessionEnumerator', { device: SPEAKERS }, [SPEAKERS, HEADSET], [[4321, HEADSET], [99, HEADSET]]],
      ['IAudioSessionEnumerator::GetSession', { device: HEADSET }, [SPEAKERS, HEADSET], [[0, SPEAKERS], [4321, SPEAKERS]]],
      ['IAudioSessionControl::QueryInterface', { pid: 4321 }, [SPEAKERS, HEADSET], [[0, SPEAKERS], [99, HEADSET]]],
      ['IAudioSessionControl::GetState', { pid: 99, hr: INVALIDATED }, [SPEAKERS, HEADSET], [[0, SPEAKERS], [4321, SPEAKERS], [4321, HEADSET]]],
      ['ISimpleAudioVolume::GetMasterVolume', { pid: 4321 }, [SPEAKERS, HEADSET], [[0, SPEAKERS], [99, HEADSET]]],
    ];
    for (const [op, bound, deviceIds, streams] of cases) {
      world({ fail: { [op]: { hr: E_FAIL, ...bound } } });
      for (const answer of [engine.getOutputs(), await engine.getOutputsAsync()]) {
        assert.deepEqual(answer.devices.map((d) => d.id), deviceIds, op);
        assert.deepEqual(answer.streams.map((s) => [s.id, s.device]), streams, op);
      }
      assert.deepEqual(win32.state().live, { objects: 0, strings: 0, handles: 0 }, op);
    }
    // A set that fails on one endpoint still sets the other, and says how many it set.
    world({ fail: { 'ISimpleAudioVolume::SetMasterVolume': { hr: INVALIDATED, device: HEADSET } } });
    assert.equal(engine.setOutputsVolume(4321, 0.5), 1);
    assert.deepEqual(levels(), [[[1, false], [0.5, false]], [[0.5, true], [0.75, false]]]);
    // What a session cannot tell is no failure: it reads as nothing.
    world({ fail: { 'ISimpleAudioVolume::GetMute': 0x80004005, 'IAudioSessionControl::GetDisplayName': 0x80004005 } });
    assert.deepEqual(engine.getOutputs().streams.map((s) => [s.title, s.muted]),
      [['System Sounds', false], ['player.exe', false], ['player.exe', false], ['chat.exe', false]]);
    world({ fail: { 'ISimpleAudioVolume::SetMute': 0x80070005 } });
    await assert.rejects(engine.setOutputsMutedAsync(4321, false), { message: 'Access is denied.' });
  });

  test('a stalled service times out the sync call at 5 s, and answers again once it runs', async () => {
    world({ stall: { 'IMMDeviceEnumerator::EnumAudioEndpoints': 5600 } });
    const started = Date.now();
    assert.throws(() => engine.getOutputs(), { code: 'ERR_MIXER_TRIM_TIMEOUT', message: 'Timeout' });
    const waited = Date.now() - started;
    assert.ok(waited >= 4900 && waited < 5500, `${waited} ms`);
    // The stalled call ends; then the thread answers again.
    await sleep(800);
    world();
    assert.equal(engine.getOutputs().devices.length, 2);
  });

  test('the audio service restarting during a call: once more, on the new service', async () => {
    world({ stall: { 'IAudioSessionManager2::GetSessionEnumerator': 300 } });
    const answer = engine.getOutputsAsync();
    await sleep(100);
    const restarted = devices();
    restarted[1].sessions.pop();
    win32.reset({ devices: restarted, processes });
    const { streams } = await answer;
    assert.deepEqual(streams.map((s) => s.id), [0, 4321, 4321]);
  });

  test('the calls an ended worker queued behind a stalled one are dropped, and change nothing', async () => {
    world({ stall: { 'IMMDeviceEnumerator::EnumAudioEndpoints': 600 } });
    const stalled = engine.getOutputsAsync();
    const code = `
      const { parentPort, workerData } = require('worker_threads');
      const m = require(workerData);
      for (let i = 0; i < 20; i++) m.setOutputsVolumeAsync(4321, 0.9).catch(() => {});
      parentPort.postMessage('queued');`;
    const worker = new Worker(code, { eval: true, workerData: path.join(win32.buildDir, 'winaudio.node') });
    await once(worker, 'message');
    await worker.terminate();
    await stalled;
    await sleep(200);
    assert.deepEqual(levels(), [[[1, false], [0.25, false]], [[0.5, true], [0.75, false]]]);
  });

  test('works from workers, and each worker\'s end leaves nothing behind', async () => {
    world();
    const code = `
      const { parentPort, workerData } = require('worker_threads');
      const m = require(workerData);
      m.getOutputsAsync().then((o) => parentPort.postMessage(o.streams.length));`;
    const counts = await Promise.all(Array.from({ length: 4 }, async () => {
      const worker = new Worker(code, { eval: true, workerData: path.join(win32.buildDir, 'winaudio.node') });
      const [count] = await once(worker, 'message');
      await worker.terminate();
      return count;
    }));
    assert.deepEqual(counts, [4, 4, 4, 4]);
    assert.equal(engine.getOutputs().streams.length, 4);
  });
});

describe('the engine\'s watch', () => {
  const until = win32Until;

  test('hears volume, mute, a new session, a device that comes and goes and the default moving, and looks at nothing in between', async () => {
    world();
    const events = [];
    const watch = engine.watch((error) => events.push(error));
    try {
      await until(() => events.length >= 1 && win32.state().registrations === 1 + 2 * 2 + 4);
      // Registered: the endpoint client, a session client and a volume client per endpoint, and each session's events.
      assert.equal(win32.state().registrations, 1 + 2 * 2 + 4);
      const enumerations = () => win32.state().calls.filter((c) => c === 'IAudioSessionEnumerator::GetCount').length;
      const before = enumerations();
      await sleep(300);
      assert.equal(enumerations(), before, 'nothing is looked at while nothing changes');
      const steps = [
        (w) => { w[0].sessions[1].level = 0.125; },
        (w) => { w[1].sessions[0].muted = false; },
        (w) => { w[1].sessions.push({ pid: 77, level: 1 }); },
        (w) => { w.push({ id: 'usb', name: 'USB Speakers', sessions: [] }); },
        (w) => { w[0].default = false; w[1].default = true; },
        (w) => { w.splice(2, 1); },
      ];
      const next = devices();
      for (const step of steps) {
        step(next);
        const count = events.length;
        win32.change({ devices: next, processes, resources: {} });
        await until(() => events.length > count);
        assert.equal(events[events.length - 1], null, step.toString());
      }
      // The new session is registered too.
      await until(() => win32.state().registrations === 1 + 2 * 2 + 5);
    } finally {
      watch.close();
    }
    await until(() => win32.state().registrations === 0);
  });

  // Runs `fn(events)` while a watch over the usual world is registered, and
  // closes the watch on every way out.
  async function watching(fn) {
    world();
    const events = [];
    const watch = engine.watch((error) => events.push(error));
    try {
      await until(() => events.length >= 1 && win32.state().registrations === 1 + 2 * 2 + 4);
      await fn(events);
    } finally {
      watch.close();
    }
    await until(() => win32.state().registrations === 0);
  }

  test('a burst of changes while the script is busy is one call of the listener', () => watching(async (events) => {
    const heard = events.length;
    const next = devices();
    // The script thread does not yield meanwhile: every notification is
    // waiting for it when it does.
    for (let i = 0; i < 20; i++) {
      next[0].sessions[1].level = (i + 1) / 40;
      win32.change({ devices: next, processes, resources: {} });
    }
    await until(() => events.length > heard);
    await sleep(300);
    assert.ok(events.length - heard <= 2, `${events.length - heard} calls for one burst`);
  }));

  test('a restarted service while watching is followed: the watcher hears it and registers anew', () => watching(async (events) => {
    const heard = events.length;
    const fewer = devices().slice(0, 1);
    win32.reset({ devices: fewer, processes });
    await until(() => events.length > heard && win32.state().registrations === 1 + 2 + 2);
    assert.deepEqual(events.filter((e) => e !== null), []);
  }));

  test('a system without notifications is told once to each watcher, as unsupported', async () => {
    world({ fail: { 'IMMDeviceEnumerator::RegisterEndpointNotificationCallback': 0x80004001 } });
    const events = [[], []];
    const watches = [engine.watch((error) => events[0].push(error))];
    try {
      await until(() => events[0].length >= 1);
      watches.push(engine.watch((error) => events[1].push(error)));
      await sleep(700);
      for (const heard of events) {
        assert.deepEqual(heard.map((e) => e && [e.code, e.message]), [['ERR_MIXER_TRIM_UNSUPPORTED', 'Not implemented']]);
      }
    } finally {
      for (const watch of watches) watch.close();
    }
    assert.equal(win32.state().registrations, 0);
  });
});

describe('the package\'s API on Windows, over the engine', () => {
  const api = win32.api();

  test('every app on every device, with mute, and a device to set on', async () => {
    world();
    const apps = await api.listApps();
    assert.deepEqual(apps.map((a) => [a.pid, a.title, a.volume, a.muted, a.outputs.map((o) => o.device)]), [
      [0, 'System Sounds', 1, false, [SPEAKERS]],
      [4321, 'player.exe', 0.5, false, [SPEAKERS, HEADSET]],
      [99, 'Team Chat', 0.75, false, [HEADSET]],
    ]);
    assert.deepEqual(api.listDevicesSync().map((d) => d.isDefault), [true, false]);
    assert.equal(await api.setAppVolume(4321, 0.125, { device: SPEAKERS }), true);
    assert.equal(api.setAppMutedSync(4321, true), true);
    assert.equal(await api.setAppMuted(12345, true), false);
    assert.deepEqual(levels(), [[[1, false], [0.125, true]], [[0.5, true], [0.75, false]]]);
    assert.equal(await api.getAppVolume(99), 0.75);
    assert.equal(api.maxVolume, 1);
  });

  test('a stalled service rejects the Promise forms at 5 s while a timer keeps firing', async () => {
    world({ stall: { 'IMMDeviceEnumerator::EnumAudioEndpoints': 5600 } });
    let ticks = 0;
    const timer = setInterval(() => ticks++, 100);
    try {
      await assert.rejects(api.listApps(), { code: 'ERR_MIXER_TRIM_TIMEOUT', message: 'mixer-trim: Timeout' });
    } finally {
      clearInterval(timer);
    }
    assert.ok(ticks >= 45, `${ticks} ticks`);
    await sleep(800);
    world();
  });

  test('watchApps follows the service\'s notifications, and tells devices and mutes', async () => {
    world();
    const heard = [];
    // A long interval: the notifications, not polling, drive it.
    const watcher = api.watchApps({ interval: 60000 })
      .on('devices', (list) => heard.push(['devices', list.length]))
      .on('change', (list) => heard.push(['change', list.map((a) => a.muted)]));
    try {
      await win32Until(() => heard.length === 2);
      const muted = devices();
      muted[1].sessions[1].muted = true;
      win32.change({ devices: muted, processes, resources: {} });
      await win32Until(() => heard.length === 3);
      const fewer = muted.slice(0, 1);
      win32.change({ devices: fewer, processes, resources: {} });
      // A sanitizer's runtime under a loaded machine is several times slower;
      // what was heard is in the failure.
      await win32Until(() => heard.length === 5, process.env.LD_PRELOAD ? 15000 : 5000).catch((error) => {
        throw new Error(`${error.message}; heard ${JSON.stringify(heard)}`);
      });
      assert.deepEqual(heard, [['devices', 2], ['change', [false, false, false]], ['change', [false, false, true]],
        ['devices', 1], ['change', [false, false]]]);
    } finally {
      watcher.close();
      await once(watcher, 'close');
    }
  });
});

test('where no session can be listed (Wine), listApps fails and watchApps still tells the devices', async () => {
  const api = win32.api();
  world({ fail: { 'IAudioSessionManager2::GetSessionEnumerator': 0x80004001 } });
  await assert.rejects(api.listApps(), { code: 'ERR_MIXER_TRIM_SYSTEM', message: 'mixer-trim: Not implemented' });
  assert.deepEqual((await api.listDevices()).map((d) => d.name), ['Speakers (Realtek Audio)', 'Headset (USB)']);
  const heard = [];
  const watcher = api.watchApps({ interval: 100 })
    .on('devices', (list) => heard.push(['devices', list.length]))
    .on('error', (error) => heard.push(['error', error.code]));
  try {
    await win32Until(() => heard.length >= 2);
    assert.deepEqual(heard.slice(0, 2).sort(), [['devices', 2], ['error', 'ERR_MIXER_TRIM_SYSTEM']]);
  } finally {
    watcher.close();
    await once(watcher, 'close');
  }
});

test('where the system has no notifications, watchApps looks every interval', async () => {
  const api = win32.api();
  world({ fail: { 'IMMDeviceEnumerator::RegisterEndpointNotificationCallback': 0x80004001 } });
  const changes = [];
  const errors = [];
  const watcher = api.watchApps({ interval: 20 }).on('change', (apps) => changes.push(apps.map((a) => a.muted)))
    .on('error', (error) => errors.push(error));
  try {
    await win32Until(() => changes.length === 1);
    // A change the system does not announce: polling finds it.
    api.setAppMutedSync(99, true);
    await win32Until(() => changes.length === 2);
    assert.deepEqual(changes, [[false, false, false], [false, false, true]]);
    assert.deepEqual(errors, []);
  } finally {
    watcher.close();
    await once(watcher, 'close');
  }
});

async function win32Until(condition, limit = 5000) {
  const deadline = Date.now() + limit;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out (registrations ${win32.state().registrations})`);
    await sleep(10);
  }
}
