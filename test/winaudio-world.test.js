'use strict';
// The Windows engine against Windows as Microsoft documents it: sessions that
// expire and linger, owners that are elevated, ended or shared, defaults per
// role, an enumerator that misses new sessions, endpoints and sessions that
// fail on their own, a service that dies without a word, unplugged and
// renamed endpoints, and callbacks that arrive while the engine is busy.
const { describe, test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const win32 = require('./support/win32');
const pulse = require('./support/pulse');

const engine = win32.loadEngine();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const SPEAKERS = '{0.0.0.00000000}.{11111111-0000-0000-0000-000000000001}';
const HEADSET = '{0.0.0.00000000}.{22222222-0000-0000-0000-000000000002}';
const MICROPHONE = '{0.0.1.00000000}.{33333333-0000-0000-0000-000000000003}';
const INVALIDATED = 0x88890004;
const exe = (name) => `\\Device\\HarddiskVolume3\\Apps\\${name}`;
const processes = { 4321: exe('player.exe'), 99: exe('chat.exe'), 55: exe('game.exe') };
const devices = () => [
  { id: SPEAKERS, name: 'Speakers', default: ['console'], sessions: [
    { pid: 0, system: true, level: 1 },
    { pid: 4321, level: 0.25 },
  ] },
  { id: HEADSET, name: 'Headset', default: ['multimedia', 'communications'], sessions: [
    { pid: 99, level: 0.75 },
  ] },
  { id: MICROPHONE, name: 'Microphone', flow: 'capture', default: true, sessions: [] },
];

afterEach(async () => {
  const drained = () => {
    const { live, registrations } = win32.state();
    return live.objects === 0 && live.strings === 0 && live.handles === 0 && registrations === 0;
  };
  for (const deadline = Date.now() + 2000; !drained() && Date.now() < deadline;) await sleep(10);
  const { live, misuse, registrations } = win32.state();
  assert.deepEqual({ ...live, registrations }, { objects: 0, strings: 0, handles: 0, registrations: 0 });
  assert.deepEqual(misuse, []);
});

async function until(condition, what, limit = 5000) {
  const deadline = Date.now() + limit;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (registrations ${win32.state().registrations})`);
    await sleep(10);
  }
}

const count = (pattern) => win32.state().calls.filter((c) => pattern.test(c)).length;
const streams = () => engine.getOutputs().streams.map((s) => [s.id, s.device]);

// Runs `fn(events)` with a watch open over `world`, once it has registered,
// and closes it on every way out.
async function watching(world, fn) {
  win32.reset(world);
  const events = [];
  const watch = engine.watch((error) => events.push(error));
  try {
    await until(() => events.length >= 1, 'the first event');
    await fn(events);
  } finally {
    watch.close();
  }
  await until(() => win32.state().registrations === 0, 'the watch to let go');
}

describe('sessions and their owners', () => {
  test('a table of sessions: listed or not, with the name and title Windows gives', () => {
    win32.reset({
      devices: [{ id: SPEAKERS, name: 'Speakers', default: true, sessions: [
        { pid: 0, system: true, level: 1, displayName: '@%SystemRoot%\\System32\\AudioSrv.Dll,-202' },
        { pid: 10, level: 1, state: 'expired' },
        { pid: 11, level: 0.5, state: 'inactive' },
        { pid: 12, level: 1 },
        { pid: 13, level: 1 },
        { pid: 14, level: 1 },
        { pid: 15, level: 1, shared: true },
        { pid: 16, level: 1, displayName: 'Protected' },
      ] }],
      processes: {
        10: exe('closed.exe'),
        11: exe('paused.exe'),
        // 12 has ended.
        13: { path: exe('admin.exe'), elevated: true },
        14: exe('Müzik 音楽.exe'),
        15: exe('host.exe'),
        16: null,
      },
      resources: { '@%SystemRoot%\\System32\\AudioSrv.Dll,-202': 'System Sounds' },
      versions: { 'C:\\Apps\\admin.exe': 'Admin Tool' },
    });
    const listed = engine.getOutputs().streams.map((s) => [s.id, s.name, s.title]);
    assert.deepEqual(listed, [
      [0, 'System Sounds', 'System Sounds'],
      [11, 'paused.exe', 'paused.exe'],
      [13, 'admin.exe', 'Admin Tool'],
      [14, 'Müzik 音楽.exe', 'Müzik 音楽.exe'],
      [15, 'host.exe', 'host.exe'],
      [16, '', 'Protected'],
    ]);
    // Only the limited right is asked for.
    assert.ok(win32.state().calls.filter((c) => /^OpenProcess/.test(c)).every((c) => c.startsWith('OpenProcess(0x1000,')));
    // The expired and the ended sessions are not set either.
    assert.equal(engine.setOutputsVolume(10, 0.5), 0);
    assert.equal(engine.setOutputsVolume(12, 0.5), 0);
    assert.equal(engine.setOutputsVolume(15, 0.5), 1);
    assert.deepEqual(win32.state().devices[0].sessions.map((s) => s.level), [1, 1, 0.5, 1, 1, 1, 0.5, 1]);
  });

  test('the engine\'s own sets carry its event context, and a watcher hears them', () => watching(
    { devices: devices(), processes }, async (events) => {
      const heard = events.length;
      assert.equal(engine.setOutputsVolume(4321, 0.5), 1);
      assert.ok(win32.state().calls.includes('ISimpleAudioVolume::SetMasterVolume(0.5, context)'));
      await until(() => events.length > heard, 'the set heard');
      assert.deepEqual(events.slice(heard), [null]);
    }));
});

describe('endpoints', () => {
  test('the default is the multimedia one of the render flow, wherever it is listed, and follows the role', () => watching(
    { devices: devices(), processes }, async (events) => {
      const defaults = () => engine.getOutputs().devices.filter((d) => d.isDefault).map((d) => d.id);
      assert.deepEqual(engine.getOutputs().devices.map((d) => d.id), [SPEAKERS, HEADSET]);
      assert.deepEqual(defaults(), [HEADSET]);
      // The console role moving is not in the answer; the multimedia one is.
      const next = devices();
      next[0].default = ['console', 'communications'];
      next[1].default = ['multimedia'];
      const heard = events.length;
      win32.change({ devices: next, processes });
      await sleep(200);
      assert.equal(events.length, heard, 'a role that is not shown is not news');
      next[0].default = true;
      next[1].default = false;
      win32.change({ devices: next, processes });
      await until(() => events.length > heard, 'the default moving');
      assert.deepEqual(defaults(), [SPEAKERS]);
    }));

  test('an unplugged and re-plugged headset, a renamed one, and a capture endpoint that changes', () => watching(
    { devices: devices(), processes }, async (events) => {
      const registered = win32.state().registrations;
      const step = async (change, what) => {
        const heard = events.length;
        const next = devices();
        change(next);
        win32.change({ devices: next, processes });
        await until(() => events.length > heard, what);
      };
      await step((w) => { w[1].state = 'unplugged'; }, 'the headset unplugged');
      assert.deepEqual(streams(), [[0, SPEAKERS], [4321, SPEAKERS]]);
      await until(() => win32.state().registrations === registered - 3, 'the headset\'s registrations gone');
      await step(() => {}, 'the headset back');
      assert.deepEqual(streams(), [[0, SPEAKERS], [4321, SPEAKERS], [99, HEADSET]]);
      await until(() => win32.state().registrations === registered, 'the headset registered again');
      await step((w) => { w[1].name = 'Headset (Bluetooth)'; }, 'the rename');
      assert.equal(engine.getOutputs().devices[1].name, 'Headset (Bluetooth)');
      // A capture endpoint is followed too, for the apps that record: its
      // state and its name are heard, and it is taken in again.
      const next = devices();
      next[1].name = 'Headset (Bluetooth)';
      let heard = events.length;
      next[2].state = 'disabled';
      win32.change({ devices: next, processes });
      await until(() => events.length > heard && win32.state().registrations === registered - 2, 'the microphone disabled');
      next[2].state = 'active';
      win32.change({ devices: next, processes });
      await until(() => win32.state().registrations === registered, 'the microphone back');
      heard = events.length;
      next[2].name = 'Mic';
      win32.change({ devices: next, processes });
      await until(() => events.length > heard, 'the microphone renamed');
    }));
});

describe('the engine\'s own table of sessions', () => {
  test('a player started after the watch began is listed and heard, though the enumerator misses it', () => watching(
    { devices: devices(), processes }, async (events) => {
      const heard = events.length;
      const next = devices();
      next[0].sessions.push({ pid: 55, level: 0.5 });
      win32.change({ devices: next, processes, enumeratorLags: true });
      await until(() => events.length > heard, 'the new session');
      // A fresh enumerator does not list it: the table does.
      assert.deepEqual(streams(), [[0, SPEAKERS], [4321, SPEAKERS], [55, SPEAKERS], [99, HEADSET]]);
      assert.equal(engine.setOutputsVolume(55, 0.25), 1);
      const set = events.length;
      await until(() => events.length > set, 'the set heard');
      // Its level changed elsewhere is heard through its own registration.
      const again = events.length;
      next[0].sessions[2].level = 0.125;
      win32.change({ devices: next, processes });
      await until(() => events.length > again, 'its level changed elsewhere');
      assert.equal(engine.getOutputs().streams.find((s) => s.id === 55).volume, 0.125);
    }));

  test('a session that expires leaves the table and the answer while it lingers in the enumerator', () => watching(
    { devices: devices(), processes }, async (events) => {
      const registered = win32.state().registrations;
      const heard = events.length;
      const next = devices();
      next[0].sessions[1].state = 'expired';
      win32.change({ devices: next, processes });
      await until(() => events.length > heard && win32.state().registrations === registered - 1, 'the expiry');
      assert.deepEqual(streams(), [[0, SPEAKERS], [99, HEADSET]]);
      // Dropped by the world, and the others keep their identity.
      next[0].sessions.splice(1, 1);
      win32.change({ devices: next, processes });
      await sleep(100);
      assert.equal(win32.state().registrations, registered - 1);
      assert.deepEqual(streams(), [[0, SPEAKERS], [99, HEADSET]]);
    }));
});

describe('failures of one part', () => {
  // A part that fails is tried again after its back-off, which doubles from
  // 250 ms up to 2 s while it keeps failing: a handful of tries in 3 s.
  const backedOff = async (pattern) => {
    const before = count(pattern);
    await sleep(3200);
    return count(pattern) - before;
  };

  test('an endpoint whose Activate fails: the rest is answered and heard, and it is tried again less and less often', () => watching(
    { devices: devices(), processes, fail: { 'IMMDevice::Activate': { hr: INVALIDATED, device: HEADSET } } }, async (events) => {
      assert.deepEqual(events, [null]);
      assert.deepEqual(streams(), [[0, SPEAKERS], [4321, SPEAKERS]]);
      // Its level control and its session manager, at 0.25, 0.75 and 1.75 s.
      const tries = await backedOff(/^IMMDevice::Activate/);
      assert.ok(tries >= 2 && tries <= 8, `${tries} activations`);
      // The failure goes: the headset is taken in at the next try, without
      // any news of its own.
      win32.change({ devices: devices(), processes });
      await until(() => win32.state().registrations === 1 + 3 * 2 + 3, 'the headset registered', 3000);
      assert.deepEqual(events.filter((e) => e !== null), []);
    }));

  test('a session that refuses its registration: the others are registered and heard, it is tried again less and less often, and heard once it registers', () => watching(
    { devices: devices(), processes, fail: { 'IAudioSessionControl::RegisterAudioSessionNotification': { hr: INVALIDATED, pid: 99 } } },
    async (events) => {
      // The endpoint client, both managers and volumes, and two of the three sessions.
      assert.equal(win32.state().registrations, 1 + 3 * 2 + 2);
      const tries = await backedOff(/RegisterAudioSessionNotification/);
      assert.ok(tries >= 1 && tries <= 4, `${tries} registrations`);
      const heard = events.length;
      const next = devices();
      next[0].sessions[1].level = 0.5;
      win32.change({ devices: next, processes, fail: { 'IAudioSessionControl::RegisterAudioSessionNotification': { hr: INVALIDATED, pid: 99 } } });
      await until(() => events.length > heard, 'the player\'s change');
      assert.deepEqual(events.filter((e) => e !== null), []);
      assert.deepEqual(streams(), [[0, SPEAKERS], [4321, SPEAKERS], [99, HEADSET]]);
      // The refusal ends: registered at its next try, its own change is heard.
      win32.change({ devices: next, processes });
      await until(() => win32.state().registrations === 1 + 3 * 2 + 3, 'the chat registered', 3000);
      const registered = events.length;
      next[1].sessions[0].level = 0.5;
      win32.change({ devices: next, processes });
      await until(() => events.length > registered, 'the chat\'s change');
    }));
});

describe('the service', () => {
  test('a silent death while watching is heard once, the subscription is made again, and a new session is reported', () => watching(
    { devices: devices(), processes }, async (events) => {
      const registered = win32.state().registrations;
      const started = Date.now();
      const heard = events.length;
      win32.change({ devices: devices(), processes, restart: 'silent' });
      // The endpoint builder's registration outlives the audio service.
      assert.equal(win32.state().registrations, 1);
      await until(() => events.slice(heard).some((e) => e !== null), 'the death noticed', 2500);
      const failures = events.slice(heard).filter((e) => e !== null);
      assert.deepEqual(failures.map((e) => e.code), ['ERR_MIXER_TRIM_SYSTEM']);
      await until(() => win32.state().registrations === registered, 'registered anew');
      const after = events.length;
      const next = devices();
      next[1].sessions.push({ pid: 55, level: 1 });
      win32.change({ devices: next, processes });
      await until(() => events.length > after, 'the new session');
      assert.ok(Date.now() - started < 5000, `${Date.now() - started} ms`);
      assert.deepEqual(streams(), [[0, SPEAKERS], [4321, SPEAKERS], [99, HEADSET], [55, HEADSET]]);
      assert.equal(events.slice(heard).filter((e) => e !== null).length, 1);
    }));

  test('callbacks that arrive from several threads while the engine is inside a stalled call', async () => {
    win32.reset({ devices: devices(), processes, stall: { 'IAudioSessionManager2::GetSessionEnumerator': 300 } });
    const events = [];
    const watch = engine.watch((error) => events.push(error));
    try {
      const listing = engine.getOutputsAsync();
      await sleep(50);
      const next = devices();
      for (let i = 1; i <= 10; i++) {
        next[0].sessions[1].level = i / 20;
        next[1].sessions[0].muted = i % 2 === 0;
        win32.change({ devices: next, processes });
      }
      await listing;
      await until(() => events.length >= 1, 'the watch');
      await until(() => engine.getOutputs().streams[1].volume === 0.5, 'the last level');
    } finally {
      watch.close();
    }
    await until(() => win32.state().registrations === 0, 'the watch to let go');
  });
});

// The audit's second round: what real Windows does that the first world let pass.
describe('outages, bounces and owners as Windows has them', () => {
  const api = win32.api();
  const ACCESS_DENIED = 0x80070005;
  const full = 1 + 3 * 2 + 3;

  test('the audio service down for 3 s while watching: told once, asked less and less often, and heard again soon after it returns', () => watching(
    { devices: devices(), processes }, async (events) => {
      const heard = events.length;
      const calls = win32.state().calls.length;
      win32.change({ devices: devices(), processes, restart: 'down' });
      await sleep(3000);
      const asked = win32.state().calls.length - calls;
      assert.ok(asked < 300, `${asked} calls into a stopped service in 3 s`);
      assert.deepEqual(events.slice(heard).map((e) => e && e.code), ['ERR_MIXER_TRIM_SYSTEM']);
      // It comes back with a new player: heard within the longest back-off.
      const next = devices();
      next[1].sessions.push({ pid: 55, level: 1 });
      const back = events.length;
      win32.change({ devices: next, processes });
      await until(() => events.length > back && win32.state().registrations === full + 1, 'the service back', 4000);
      assert.deepEqual(streams(), [[0, SPEAKERS], [4321, SPEAKERS], [99, HEADSET], [55, HEADSET]]);
    }));

  test('a silent death while nothing plays is noticed on what the audio service serves, and a new player is heard', () => watching(
    { devices: devices().map((d) => ({ ...d, sessions: [] })), processes }, async (events) => {
      const heard = events.length;
      win32.change({ devices: devices().map((d) => ({ ...d, sessions: [] })), processes, restart: 'silent' });
      await until(() => events.slice(heard).some((e) => e !== null), 'the death noticed', 3000);
      const next = devices().map((d) => ({ ...d, sessions: [] }));
      next[1].sessions.push({ pid: 55, level: 1 });
      await until(() => win32.state().registrations === 1 + 3 * 2, 'registered anew', 3000);
      const after = events.length;
      win32.change({ devices: next, processes });
      await until(() => events.length > after, 'the new player');
      assert.deepEqual(streams(), [[55, HEADSET]]);
    }));

  test('a headset that goes and comes back in one delivery: its objects are made anew, and a player that starts on it is heard', () => watching(
    { devices: devices(), processes }, async (events) => {
      const activations = count(/^IMMDevice::Activate/);
      win32.change({ devices: devices(), processes, bounce: [HEADSET] });
      await until(() => count(/^IMMDevice::Activate/) > activations && win32.state().registrations === full,
        'registered anew', 3000);
      const after = events.length;
      const next = devices();
      next[1].sessions.push({ pid: 55, level: 1 });
      win32.change({ devices: next, processes });
      await until(() => events.length > after && streams().some(([pid]) => pid === 55), 'the player on the headset');
    }));

  test('an endpoint level that cannot be heard holds up none of its sessions', async () => {
    const cases = [
      ['no level control of its own', (d) => { d[1].volume = null; d[1].muted = null; }, {}],
      ['its level refuses its registration', () => {}, { 'IAudioEndpointVolume::RegisterControlChangeNotify': { hr: ACCESS_DENIED, device: HEADSET } }],
    ];
    for (const [what, shape, fail] of cases) {
      const world = devices();
      shape(world);
      await watching({ devices: world, processes, fail }, async (events) => {
        await until(() => win32.state().calls.some((c) => c.startsWith('IAudioSessionManager2::RegisterSessionNotification')) &&
          count(/RegisterSessionNotification/) >= 2, `${what}: the headset's sessions tracked`);
        const heard = events.length;
        world[1].sessions[0].level = 0.5;
        win32.change({ devices: world, processes, fail });
        await until(() => events.length > heard, `${what}: the chat's change`);
        assert.equal(await api.setAppVolume(99, 0.25), true, what);
      });
    }
  });

  test('owners: an expired System Sounds is kept, a shared session outlives its creator, an exited process still referenced is gone', async () => {
    win32.reset({
      devices: [{ id: SPEAKERS, name: 'Speakers', default: true, sessions: [
        { pid: 0, system: true, level: 1, state: 'expired' },
        { pid: 77, level: 0.5, shared: true },
        { pid: 4321, level: 0.25 },
        { pid: 66, level: 0.5 },
      ] }],
      // 77 created the shared session and has gone; 66 has exited, its object still held.
      processes: { 4321: exe('player.exe'), 66: { path: exe('ended.exe'), exited: true } },
    });
    assert.deepEqual((await api.listApps()).map((a) => a.pid), [0, 77, 4321]);
    assert.equal(await api.setAppVolume(0, 0.5), true);
    assert.equal(await api.setAppVolume(77, 0.75), true);
    assert.equal(await api.setAppVolume(66, 0.75), false);
    assert.deepEqual(win32.state().devices[0].sessions.map((s) => s.level), [0.5, 0.75, 0.25, 0.5]);
  });

  test('access refused: on one device the rest is answered, on every device a listing and a set fail', async () => {
    const refused = (device) => ({ 'IAudioSessionManager2::GetSessionEnumerator': device ? { hr: ACCESS_DENIED, device } : ACCESS_DENIED });
    win32.reset({ devices: devices(), processes, fail: refused(HEADSET) });
    assert.deepEqual((await api.listApps()).map((a) => a.pid), [0, 4321]);
    assert.equal(await api.setAppVolume(4321, 0.5), true);
    win32.reset({ devices: devices(), processes, fail: refused() });
    await assert.rejects(api.listApps(), { code: 'ERR_MIXER_TRIM_SYSTEM' });
    await assert.rejects(api.setAppVolume(4321, 0.5), { code: 'ERR_MIXER_TRIM_SYSTEM' });
    assert.throws(() => api.listAppsSync(), { code: 'ERR_MIXER_TRIM_SYSTEM' });
  });

  // IMMDeviceEnumerator::UnregisterEndpointNotificationCallback does not
  // promise to wait for a call in flight: the client must outlive it.
  test('watches opened and closed while endpoint news is delivered, whether or not unregistering waits for it', async () => {
    for (const endpointUnregisterWaits of [true, false]) {
      const world = { devices: devices(), processes, endpointUnregisterWaits };
      win32.reset(world);
      for (let round = 0; round < 20; round++) {
        const events = [];
        const watch = engine.watch((error) => events.push(error));
        await until(() => events.length >= 1, 'the watch');
        world.devices[1].name = `Headset ${round}`;
        const news = new Promise((resolve) => setImmediate(() => resolve(win32.change(world))));
        watch.close();
        await news;
      }
      await until(() => win32.state().registrations === 0, 'the watches to let go');
    }
  });

  test('a set queued behind a stalled call times out and is never carried out', async () => {
    win32.reset({ devices: devices().slice(0, 2), processes, stall: { 'IMMDeviceEnumerator::GetDefaultAudioEndpoint': 6000 } });
    const listing = api.listApps().catch((e) => e);
    await sleep(50);
    const started = Date.now();
    await assert.rejects(api.setAppVolume(4321, 0.1), { code: 'ERR_MIXER_TRIM_TIMEOUT' });
    assert.ok(Date.now() - started < 5500, `${Date.now() - started} ms`);
    assert.equal((await listing).code, 'ERR_MIXER_TRIM_TIMEOUT');
    // The stalled call ends at 6 s; the set behind it is dropped.
    await until(() => win32.state().calls.filter((c) => c.startsWith('IMMDeviceEnumerator::GetDefaultAudioEndpoint')).length >= 1 &&
      Date.now() - started > 6500, 'the stall to end', 8000);
    assert.equal(win32.state().calls.some((c) => c.startsWith('ISimpleAudioVolume::SetMasterVolume')), false);
    assert.equal(win32.state().devices[0].sessions[1].level, 0.25);
  });

  test('a process whose only call stalls for 15 s exits soon after the call times out', async () => {
    const mark = path.join(os.tmpdir(), `mixertrim-stall-${process.pid}-${Date.now()}`);
    const code = `
      const win32 = require(${JSON.stringify(require.resolve('./support/win32'))});
      const fs = require('fs');
      win32.reset({ devices: [{ id: 'spk', name: 'Speakers', default: true, sessions: [] }],
        stall: { 'IMMDeviceEnumerator::EnumAudioEndpoints': 15000 } });
      win32.api().listDevices().then(() => process.exit(3), (e) => {
        fs.writeFileSync(${JSON.stringify(mark)}, String(Date.now()));
        process.exitCode = e.code === 'ERR_MIXER_TRIM_TIMEOUT' ? 0 : 4;
      });`;
    try {
      assert.equal(await pulse.nodeScript(code, { limit: 30000 }), 0);
      const held = Date.now() - Number(fs.readFileSync(mark, 'utf8'));
      assert.ok(held < (process.env.LD_PRELOAD ? 5000 : 2500), `exited ${held} ms after the timeout`);
    } finally {
      fs.rmSync(mark, { force: true });
    }
  });
});
