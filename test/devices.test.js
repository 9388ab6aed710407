'use strict';
// Devices with their own level and mute, outputs and inputs, through the
// package's API: on real PulseAudio and PipeWire servers, and in the
// simulated Windows world. An unknown device is an error, not a "no".
const { describe, test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { once } = require('node:events');
const { packageExports } = require('../lib/api');
const pulse = require('./support/pulse');
const { spawnTracked } = require('../tools/children');
const win32 = require('./support/win32');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const NORM = 65536;

async function until(condition, what, limit = 5000) {
  const deadline = Date.now() + limit;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

// Runs `call` sync and async: both answer `expected`, or both fail with its code.
async function both(api, name, args, expected, what) {
  if (typeof expected === 'string' && expected.startsWith('ERR_')) {
    assert.throws(() => api[`${name}Sync`](...args), { code: expected }, `${what} (sync)`);
    await assert.rejects(api[name](...args), { code: expected }, what);
    return;
  }
  assert.deepEqual(api[`${name}Sync`](...args), expected, `${what} (sync)`);
  assert.deepEqual(await api[name](...args), expected, what);
}

for (const kind of pulse.KINDS) {
  describe(`on Linux (${kind})`, () => {
    let server;
    let player;
    let api;
    const saved = process.env.PULSE_SERVER;
    before(async () => {
      server = await pulse.startServer({ kind });
      process.env.PULSE_SERVER = server.env.PULSE_SERVER;
      // An input of its own, and one that shares a sink's name.
      for (const name of ['mic', pulse.OTHER_SINK]) {
        server.pactl('load-module', 'module-remap-source', `master=${pulse.DEFAULT_SINK}.monitor`, `source_name=${name}`,
          `source_properties=device.description=${name === 'mic' ? 'Microphone' : 'Line'}`);
      }
      player = await pulse.play(server, { name: 'player' });
      api = packageExports('pulse', pulse.load());
    });
    after(async () => {
      process.env.PULSE_SERVER = saved;
      if (player) await player.stop();
      if (server) await server.stop();
    });
    const devices = (list) => list.map((d) => [d.id, d.kind, d.isDefault, d.volume, d.muted]);
    const held = (what) => JSON.parse(server.pactl('--format=json', 'list', what))
      .filter((d) => !d.name.endsWith('.monitor'))
      .map((d) => [d.name, Object.values(d.volume).map((c) => c.value), d.mute]);
    const reset = () => {
      for (const [what, list] of [['sink', 'sinks'], ['source', 'sources']]) {
        for (const [name] of held(list)) {
          server.pactl(`set-${what}-volume`, name, String(NORM), String(NORM));
          server.pactl(`set-${what}-mute`, name, '0');
        }
      }
    };
    // PulseAudio gives a source that asks for a sink's name another one
    // ("trim_other.2"); PipeWire lets them share it.
    const shared = () => held('sources').some(([name]) => name === pulse.OTHER_SINK);

    test('a stream on no sink has no device: null, in the raw answer and the API\'s', {
      skip: kind === 'pulseaudio' && 'PulseAudio puts every stream on a sink',
    }, async () => {
      // A native client that asks not to be linked: PipeWire leaves it on no sink.
      const zero = fs.openSync('/dev/zero', 'r');
      let child;
      try {
        child = spawnTracked('pw-cat', ['--playback', '--format=s16', '--rate=8000', '--channels=2',
          '-P', '{ node.autoconnect = false }', '-'], { env: server.env, stdio: [zero, 'ignore', 'ignore'] });
      } finally {
        fs.closeSync(zero);
      }
      try {
        const raw = pulse.load();
        await pulse.until('the unlinked stream', () => raw.getOutputs(null).streams.some((st) => st.id === child.pid));
        assert.deepEqual(raw.getOutputs(null).streams.filter((st) => st.id === child.pid).map((st) => st.device), [null]);
        const app = api.listAppsSync().find((a) => a.pid === child.pid);
        assert.deepEqual(app.outputs.map((o) => o.device), [null]);
      } finally {
        await child.stop();
      }
    });

    test('one batch that sets a sink and a source of one name sets each its own', {
      skip: kind === 'pulseaudio' && 'PulseAudio gives a source that asks for a sink\'s name another one',
    }, async () => {
      await pulse.until('the source of the sink\'s name', shared);
      reset();
      const raw = pulse.load();
      // Made at one moment, so one batch takes them all.
      assert.deepEqual(await Promise.all([raw.setDeviceLevelAsync(pulse.OTHER_SINK, false, 0.25, null),
        raw.setDeviceLevelAsync(pulse.OTHER_SINK, true, 0.5, null), raw.setDeviceMuteAsync(pulse.OTHER_SINK, true, true, null)]),
      [1, 1, 1]);
      const of = (list) => held(list).find(([name]) => name === pulse.OTHER_SINK);
      assert.deepEqual([of('sinks'), of('sources')],
        [[pulse.OTHER_SINK, [NORM / 4, NORM / 4], false], [pulse.OTHER_SINK, [NORM / 2, NORM / 2], true]]);
      // Put back by index: pactl's name may reach either of the two.
      await Promise.all([raw.setDeviceLevelAsync(pulse.OTHER_SINK, false, 1, null),
        raw.setDeviceLevelAsync(pulse.OTHER_SINK, true, 1, null), raw.setDeviceMuteAsync(pulse.OTHER_SINK, true, false, null)]);
      reset();
    });

    test('lists outputs, inputs (no monitors) or both, each with its own level and mute', async () => {
      reset();
      const outputs = [[pulse.DEFAULT_SINK, 'output', true, 1, false], [pulse.OTHER_SINK, 'output', false, 1, false]];
      const inputs = held('sources').map(([name]) => [name, 'input', false, 1, false]);
      assert.deepEqual(inputs.length, 2);
      assert.ok(inputs.some(([name]) => name === 'mic'));
      for (const [options, expected] of [[undefined, outputs], [{ kind: 'output' }, outputs],
        [{ kind: 'input' }, inputs], [{ kind: 'all' }, [...outputs, ...inputs]]]) {
        const found = await api.listDevices(options);
        // The default source is the server's choice: only one at most is it.
        assert.deepEqual(devices(found).map((d) => (d[1] === 'input' ? [d[0], d[1], false, d[3], d[4]] : d)), expected,
          JSON.stringify(options));
        assert.deepEqual(devices(api.listDevicesSync(options)), devices(found));
      }
      assert.equal(api.listDevicesSync()[1].name.length > 0, true);
    });

    test('a table of device calls: set, mute, input or output of the same name, unknown and empty ids', async () => {
      const cases = [
        ['setDeviceVolume', [pulse.DEFAULT_SINK, 0.5], true, { sinks: [[pulse.DEFAULT_SINK, [NORM / 2, NORM / 2], false]] }],
        ['setDeviceMuted', ['mic', true, { kind: 'input' }], true, { sources: [['mic', [NORM, NORM], true]] }],
        // The name a sink and a source share: the sink unless the input is asked for.
        ['setDeviceVolume', [pulse.OTHER_SINK, 0.25], true, { sinks: [[pulse.OTHER_SINK, [NORM / 4, NORM / 4], false]] }],
        ...(shared() ? [['setDeviceVolume', [pulse.OTHER_SINK, 0.25, { kind: 'input' }], true,
          { sources: [[pulse.OTHER_SINK, [NORM / 4, NORM / 4], false]] }]] : []),
        ['setDeviceVolume', ['mic', 0.5], 'ERR_MIXER_TRIM_NO_DEVICE', {}],
        ['setDeviceMuted', ['no-such-device', true], 'ERR_MIXER_TRIM_NO_DEVICE', {}],
        ['setDeviceVolume', ['', 0.5, { kind: 'input' }], 'ERR_MIXER_TRIM_NO_DEVICE', {}],
        ['setAppVolume', [player.pid, 0.5, { device: 'no-such-device' }], 'ERR_MIXER_TRIM_NO_DEVICE', {}],
        ['setAppMuted', [player.pid, true, { device: '' }], 'ERR_MIXER_TRIM_NO_DEVICE', {}],
        // The device exists and the app has no output there: a "no".
        ['setAppVolume', [player.pid, 0.5, { device: pulse.OTHER_SINK }], false, {}],
      ];
      for (const [name, args, expected, changed] of cases) {
        reset();
        const before = { sinks: held('sinks'), sources: held('sources') };
        await both(api, name, args, expected, `${name}(${JSON.stringify(args)})`);
        for (const what of ['sinks', 'sources']) {
          const want = before[what].map((d) => (changed[what] || []).find((c) => c[0] === d[0]) || d);
          assert.deepEqual(held(what), want, `${name}(${JSON.stringify(args)}): ${what}`);
        }
      }
      await assert.rejects(api.setDeviceVolume('mic', 0.5), {
        message: `mixer-trim: no output device has the id "mic"`,
      });
    });

    test('a device\'s level keeps the balance of its channels', async () => {
      reset();
      server.pactl('set-sink-volume', pulse.DEFAULT_SINK, String(Math.round(NORM * 0.8)), String(Math.round(NORM * 0.4)));
      assert.equal((await api.listDevices())[0].volume.toFixed(2), '0.80');
      assert.equal(await api.setDeviceVolume(pulse.DEFAULT_SINK, 0.5), true);
      const [[, [left, right]]] = held('sinks');
      assert.ok(Math.abs(left - NORM / 2) <= 1 && Math.abs(right - NORM / 4) <= 1, `${left} ${right}`);
      assert.equal((await api.listDevices())[0].volume.toFixed(2), '0.50');
    });

    test('a device\'s level or mute changed by pactl is a \'devices\' event', async () => {
      reset();
      const heard = [];
      const watcher = api.watchApps().on('devices', (list) => heard.push(list.map((d) => [d.volume, d.muted])));
      try {
        await until(() => heard.length === 1, 'the first devices');
        server.pactl('set-sink-volume', pulse.OTHER_SINK, String(NORM / 2));
        await until(() => heard.length === 2, 'the level');
        server.pactl('set-sink-mute', pulse.DEFAULT_SINK, '1');
        await until(() => heard.length === 3, 'the mute');
        assert.deepEqual(heard[2], [[1, true], [0.5, false]]);
      } finally {
        watcher.close();
        await once(watcher, 'close');
      }
    });

    test('the raw sets with an empty device name set nothing', () => {
      reset();
      const mixer = pulse.load();
      const before = server.streams().filter((s) => s.owner === player.pid).map((s) => [s.volume, s.mute]);
      assert.equal(mixer.setOutputsVolume(player.pid, 0.1, ''), 0);
      assert.equal(mixer.setOutputsMuted(player.pid, true, ''), 0);
      assert.equal(mixer.setDeviceLevel('', false, 0.1), 0);
      assert.deepEqual(server.streams().filter((s) => s.owner === player.pid).map((s) => [s.volume, s.mute]), before);
    });
  });
}

describe('on Windows (the simulated world)', () => {
  const SPEAKERS = '{0.0.0.00000000}.{11111111-0000-0000-0000-000000000001}';
  const HDMI = '{0.0.0.00000000}.{22222222-0000-0000-0000-000000000002}';
  const MIC = '{0.0.1.00000000}.{33333333-0000-0000-0000-000000000003}';
  const LINE = '{0.0.1.00000000}.{44444444-0000-0000-0000-000000000004}';
  const processes = { 4321: '\\Device\\HarddiskVolume3\\Apps\\player.exe' };
  const world = () => ({
    devices: [
      { id: SPEAKERS, name: 'Speakers', default: true, volume: 0.5, muted: false, sessions: [{ pid: 4321, level: 1 }] },
      // No level control and no mute of its own.
      { id: HDMI, name: 'HDMI', volume: null, muted: null, sessions: [] },
      { id: MIC, name: 'Microphone', flow: 'capture', default: ['multimedia'], volume: 0.8, muted: true, sessions: [] },
      { id: LINE, name: 'Line In', flow: 'capture', state: 'disabled', sessions: [] },
    ],
    processes,
  });
  const api = win32.api();

  afterEach(async () => {
    const drained = () => {
      const { live, registrations } = win32.state();
      return live.objects + live.strings + live.handles + registrations === 0;
    };
    for (const deadline = Date.now() + 2000; !drained() && Date.now() < deadline;) await sleep(10);
    const { live, misuse, registrations } = win32.state();
    assert.deepEqual({ ...live, registrations }, { objects: 0, strings: 0, handles: 0, registrations: 0 });
    assert.deepEqual(misuse, []);
  });

  test('lists the active render and capture endpoints, each with its own level and mute', async () => {
    win32.reset(world());
    const speakers = { id: SPEAKERS, name: 'Speakers', kind: 'output', isDefault: true, volume: 0.5, muted: false };
    const hdmi = { id: HDMI, name: 'HDMI', kind: 'output', isDefault: false, volume: null, muted: null };
    const mic = { id: MIC, name: 'Microphone', kind: 'input', isDefault: true, volume: 0.800000011920929, muted: true };
    for (const [options, expected] of [[undefined, [speakers, hdmi]], [{ kind: 'input' }, [mic]],
      [{ kind: 'all' }, [speakers, hdmi, mic]]]) {
      await both(api, 'listDevices', [options], expected, JSON.stringify(options));
    }
  });

  test('a table of device calls: set, mute, input or output, no level control, unknown and empty ids', async () => {
    const cases = [
      ['setDeviceVolume', [SPEAKERS, 0.25], true, { [SPEAKERS]: [0.25, false] }],
      ['setDeviceMuted', [MIC, false, { kind: 'input' }], true, { [MIC]: [0.800000011920929, false] }],
      ['setDeviceVolume', [MIC, 0.5], 'ERR_MIXER_TRIM_NO_DEVICE', {}],
      ['setDeviceVolume', [LINE, 0.5, { kind: 'input' }], 'ERR_MIXER_TRIM_NO_DEVICE', {}],
      ['setDeviceMuted', ['', true], 'ERR_MIXER_TRIM_NO_DEVICE', {}],
      ['setDeviceVolume', [HDMI, 0.5], 'ERR_MIXER_TRIM_SYSTEM', {}],
      ['setAppVolume', [4321, 0.5, { device: 'nope' }], 'ERR_MIXER_TRIM_NO_DEVICE', {}],
      ['setAppVolume', [4321, 0.5, { device: HDMI }], false, {}],
    ];
    for (const [name, args, expected, changed] of cases) {
      win32.reset(world());
      const before = Object.fromEntries(win32.state().devices.map((d) => [d.id, [d.volume, d.muted]]));
      await both(api, name, args, expected, `${name}(${JSON.stringify(args)})`);
      const after = Object.fromEntries(win32.state().devices.map((d) => [d.id, [d.volume, d.muted]]));
      assert.deepEqual(after, { ...before, ...changed }, `${name}(${JSON.stringify(args)})`);
    }
    win32.reset(world());
    await api.setDeviceVolume(SPEAKERS, 0.75);
    assert.ok(win32.state().calls.includes('IAudioEndpointVolume::SetMasterVolumeLevelScalar(0.75, context)'));
  });

  test('a device\'s level or mute moved by the system, or by the API, is a \'devices\' event', async () => {
    win32.reset(world());
    const heard = [];
    const watcher = api.watchApps({ interval: 60000 }).on('devices', (list) => heard.push(list.map((d) => d.volume)));
    try {
      await until(() => heard.length === 1 && win32.state().registrations === 1 + 3 * 2 + 1, 'the watch');
      const next = world();
      next.devices[0].volume = 0.125;
      win32.change(next);
      await until(() => heard.length === 2, 'the change');
      assert.deepEqual(heard[1], [0.125, null]);
      await api.setDeviceVolume(SPEAKERS, 0.25);
      await until(() => heard.length === 3, 'the API\'s own set');
      assert.deepEqual(heard[2], [0.25, null]);
    } finally {
      watcher.close();
      await once(watcher, 'close');
    }
  });
});
