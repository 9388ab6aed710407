'use strict';
// The rest of a desktop mixer: apps that record, moving an app, the default
// device, each app's path and icon, and one stream on its own; on both real
// servers, in the simulated Windows world and over the macOS stand-in.
const { describe, test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { once } = require('node:events');
const { packageExports } = require('../lib/api');
const { run } = require('../bin/mixer-trim');
const { spawnTracked } = require('../tools/children');
const pulse = require('./support/pulse');
const win32 = require('./support/win32');
const darwin = require('./support/darwin');

const NORM = 0x10000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('the rest of a mixer on Linux (real servers)', () => {
  for (const kind of pulse.KINDS) {
    describe(kind, () => {
      const api = packageExports('pulse', pulse.load());
      let server;
      const children = [];
      const json = (what) => JSON.parse(server.pactl('--format=json', 'list', what));
      // A recorder: pacat recording from `source` with these properties.
      const record = async (source, properties = {}) => {
        const args = ['--record', '--raw', `--device=${source}`,
          ...Object.entries(properties).map(([k, v]) => `--property=${k}=${v}`), '/dev/null'];
        const child = spawnTracked('pacat', args, { env: server.env, stdio: 'ignore' });
        children.push(child);
        // PipeWire lists a new stream corked, on no source, for a moment.
        await pulse.until(`pacat ${child.pid} to record`, () =>
          json('source-outputs').some((s) => Number(s.properties['application.process.id']) === child.pid && !s.corked));
        return child;
      };
      const recordingOf = (pid) => json('source-outputs').find((s) => Number(s.properties['application.process.id']) === pid);

      before(async () => {
        server = await pulse.startServer({ kind });
        process.env.PULSE_SERVER = server.env.PULSE_SERVER;
        for (const name of ['mic', 'mic2']) {
          server.pactl('load-module', 'module-remap-source', `master=${pulse.DEFAULT_SINK}.monitor`, `source_name=${name}`);
        }
        await pulse.until('the microphones', () => json('sources').filter((s) => /^mic2?$/.test(s.name)).length === 2);
      });
      afterEach(async () => {
        for (const child of children.splice(0)) await child.stop();
      });
      after(async () => {
        delete process.env.PULSE_SERVER;
        pulse.letGo();
        if (server) await server.stop();
      });

      test('a recorder: heard when it starts, listed with its source, path, icon and stream, set and muted as an input', async () => {
        const changes = [];
        const watcher = api.watchApps({ kind: 'input' }).on('change', (apps) => changes.push(apps.map((a) => a.pid)));
        try {
          await pulse.until('the watch', () => changes.length >= 1);
          const recorder = await record('mic', { 'media.name': 'Voice', 'application.icon_name': 'audio-input-microphone' });
          await pulse.until('the recorder heard', () => changes[changes.length - 1].includes(recorder.pid));
          const [app] = (await api.listApps({ kind: 'input' })).filter((a) => a.pid === recorder.pid);
          const index = String(recordingOf(recorder.pid).index);
          assert.deepEqual(app, { pid: recorder.pid, name: 'pacat', title: app.title, volume: 1, muted: false, outputs: [],
            inputs: [{ device: 'mic', volume: 1, muted: false, id: index, name: 'Voice' }],
            path: fs.realpathSync(`/proc/${recorder.pid}/exe`), icon: 'audio-input-microphone' });
          // It plays nothing: not an app that plays, but one of 'all'.
          assert.ok(!(await api.listApps()).some((a) => a.pid === recorder.pid));
          assert.ok(api.listAppsSync({ kind: 'all' }).some((a) => a.pid === recorder.pid));
          assert.equal(await api.setAppVolume(recorder.pid, 0.5, { kind: 'input' }), true);
          assert.equal(api.setAppMutedSync(recorder.pid, true, { kind: 'input', device: 'mic' }), true);
          const { volume, mute } = recordingOf(recorder.pid);
          assert.deepEqual([Object.values(volume).map((c) => c.value), mute], [[NORM / 2, NORM / 2], true]);
          assert.equal(await api.getAppVolume(recorder.pid, { kind: 'input' }), 0.5);
          // As an output it has nothing to set.
          assert.equal(await api.setAppVolume(recorder.pid, 0.25), false);
          await assert.rejects(api.setAppVolume(recorder.pid, 0.25, { kind: 'input', device: 'nowhere' }),
            { code: 'ERR_MIXER_TRIM_NO_DEVICE' });
        } finally {
          watcher.close();
          await once(watcher, 'close');
        }
      });

      test('meters are no recorders: ours and a mixer\'s are left out, a plain recording of a monitor is listed', async () => {
        const player = await pulse.play(server, { square: true });
        const meters = api.watchPeaks({ devices: true });
        try {
          const readings = [];
          meters.on('peaks', (peaks) => readings.push(peaks));
          await pulse.until('the meters', () => readings.length >= 2 && json('source-outputs').length >= 2);
          const mixer = await record(`${pulse.DEFAULT_SINK}.monitor`, { 'application.id': 'org.PulseAudio.pavucontrol' });
          const capture = await record(`${pulse.DEFAULT_SINK}.monitor`);
          const recording = (await api.listApps({ kind: 'input' })).map((a) => a.pid);
          assert.deepEqual(recording, [capture.pid], `${mixer.pid} is the mixer's, ${process.pid} ours`);
        } finally {
          meters.close();
          await player.stop();
        }
      });

      test('a player with two streams moved as one, recorders moved, and an unknown device refused; a move in a burst of sets ends as serial calls would', async () => {
        const player = await pulse.play(server, { streams: 2 });
        children.push(player.child);
        const sinks = () => json('sink-inputs').filter((s) => Number(s.properties['application.process.id']) === player.pid)
          .map((s) => s.sink);
        const other = json('sinks').find((s) => s.name === pulse.OTHER_SINK).index;
        assert.equal(await api.moveApp(player.pid, pulse.OTHER_SINK), true);
        await pulse.until('both streams moved', () => sinks().every((s) => s === other));
        assert.deepEqual((await api.listApps()).find((a) => a.pid === player.pid).outputs.map((o) => o.device),
          [pulse.OTHER_SINK, pulse.OTHER_SINK]);
        await assert.rejects(api.moveApp(player.pid, 'nowhere'), { code: 'ERR_MIXER_TRIM_NO_DEVICE' });
        assert.equal(api.moveAppSync(2 ** 32 - 1, pulse.DEFAULT_SINK), false);
        // Sets on the device it is moved to, around the move: the ones after it reach it.
        const burst = [api.setAppVolume(player.pid, 0.25, { device: pulse.DEFAULT_SINK }),
          api.moveApp(player.pid, pulse.DEFAULT_SINK), api.setAppVolume(player.pid, 0.75, { device: pulse.DEFAULT_SINK })];
        assert.deepEqual(await Promise.all(burst), [false, true, true]);
        const volumes = json('sink-inputs').filter((s) => Number(s.properties['application.process.id']) === player.pid)
          .map((s) => Object.values(s.volume)[0].value);
        assert.deepEqual(volumes, [0.75 * NORM, 0.75 * NORM]);
        const recorder = await record('mic');
        assert.equal(await api.moveApp(recorder.pid, 'mic2', { kind: 'input' }), true);
        const mic2 = json('sources').find((s) => s.name === 'mic2').index;
        await pulse.until('the recorder moved', () => recordingOf(recorder.pid).source === mic2);
      });

      test('the default sink and source set, and heard as \'devices\'', async () => {
        const defaults = [];
        const watcher = api.watchApps().on('devices', (list) => defaults.push(list.find((d) => d.isDefault)));
        try {
          await pulse.until('the watch', () => defaults.length >= 1);
          assert.equal(await api.setDefaultDevice(pulse.OTHER_SINK), true);
          await pulse.until('the new default heard', () => defaults[defaults.length - 1] &&
            defaults[defaults.length - 1].id === pulse.OTHER_SINK);
          assert.equal(server.pactl('get-default-sink').trim(), pulse.OTHER_SINK);
          assert.equal(api.setDefaultDeviceSync('mic2', { kind: 'input' }), true);
          await pulse.until('the default source', () => server.pactl('get-default-source').trim() === 'mic2');
          for (const [id, options] of [['nowhere'], [pulse.OTHER_SINK, { kind: 'input' }], ['']]) {
            await assert.rejects(api.setDefaultDevice(id, options), { code: 'ERR_MIXER_TRIM_NO_DEVICE' });
          }
          await api.setDefaultDevice(pulse.DEFAULT_SINK);
        } finally {
          watcher.close();
          await once(watcher, 'close');
        }
      });

      test('the command line: list --inputs --wide, move and default', async () => {
        const cli = (...argv) => {
          const out = [];
          const err = [];
          const code = run(argv, { load: () => api, out: (t) => out.push(t), err: (t) => err.push(t) });
          return { code, out: out.join('\n'), err: err.join('\n') };
        };
        const recorder = await record('mic');
        const listed = cli('list', '--inputs', '--wide');
        assert.equal(listed.code, 0, listed.err);
        assert.match(listed.out, new RegExp(`^PID .* PATH\n${recorder.pid} +1\.00 +no +mic +pacat +${fs.realpathSync(`/proc/${recorder.pid}/exe`)}$`));
        assert.deepEqual(cli('move', String(recorder.pid), 'mic2', '--input'),
          { code: 0, out: `moved process ${recorder.pid} to mic2`, err: '' });
        assert.deepEqual(cli('move', String(recorder.pid), pulse.DEFAULT_SINK),
          { code: 1, out: '', err: `mixer-trim: no application with process id ${recorder.pid} is playing` });
        assert.deepEqual(cli('default', 'nowhere'), { code: 1, out: '', err: 'mixer-trim default: no output device has the id "nowhere"' });
        assert.deepEqual(cli('default', pulse.DEFAULT_SINK), { code: 0, out: `made ${pulse.DEFAULT_SINK} the default output`, err: '' });
      });

      test('two streams of one app told apart by their names, and one set alone by its id', async () => {
        const player = await pulse.play(server, { streams: 2 });
        children.push(player.child);
        const app = (await api.listApps()).find((a) => a.pid === player.pid);
        assert.deepEqual(app.outputs.map((o) => o.name), ['silence 1', 'silence 2']);
        assert.equal(app.icon, null);
        assert.equal(app.path, fs.realpathSync(`/proc/${player.pid}/exe`));
        const [first, second] = app.outputs;
        assert.equal(await api.setAppVolume(player.pid, 0.5, { stream: second.id }), true);
        assert.equal(api.setAppMutedSync(player.pid, true, { stream: first.id }), true);
        const now = (await api.listApps()).find((a) => a.pid === player.pid).outputs;
        assert.deepEqual(now.map((o) => [o.id, o.volume, o.muted]), [[first.id, 1, true], [second.id, 0.5, false]]);
        // A stream the app does not have, or that is no stream's id.
        for (const stream of ['999999', 'x', '']) assert.equal(await api.setAppVolume(player.pid, 0.25, { stream }), false);
      });
    });
  }
});

describe('the rest of a mixer on Windows (the simulated world)', () => {
  const api = win32.api();
  const SPEAKERS = '{0.0.0.00000000}.{11111111-0000-0000-0000-000000000001}';
  const MICROPHONE = '{0.0.1.00000000}.{33333333-0000-0000-0000-000000000003}';
  const exe = (name) => `\\Device\\HarddiskVolume3\\Apps\\${name}`;
  const world = () => ({
    devices: [
      { id: SPEAKERS, name: 'Speakers', default: true, sessions: [
        { pid: 4321, level: 0.5, displayName: 'Music', iconPath: '@%SystemRoot%\\player.dll,-100' },
        { pid: 4321, level: 0.25, displayName: 'Alerts' },
      ] },
      { id: MICROPHONE, name: 'Microphone', flow: 'capture', default: true, sessions: [{ pid: 99, level: 0.75, displayName: 'Call' }] },
    ],
    processes: { 4321: exe('player.exe'), 99: exe('chat.exe') },
    resources: { '@%SystemRoot%\\player.dll,-100': 'C:\\Apps\\player.ico' },
  });
  afterEach(async () => {
    for (const deadline = Date.now() + 2000; win32.state().registrations > 0 && Date.now() < deadline;) await sleep(10);
    assert.deepEqual(win32.state().misuse, []);
  });

  test('capture sessions as apps that record, set as inputs; the path, the icon and each session apart', async () => {
    win32.reset(world());
    const [player] = await api.listApps();
    assert.deepEqual([player.pid, player.path, player.icon, player.outputs.map((o) => o.name)],
      [4321, 'C:\\Apps\\player.exe', 'C:\\Apps\\player.ico', ['Music', 'Alerts']]);
    assert.ok(player.outputs.every((o) => typeof o.id === 'string' && o.id.length > 0));
    const recording = await api.listApps({ kind: 'input' });
    assert.deepEqual(recording.map((a) => [a.pid, a.volume, a.inputs.map((i) => [i.device, i.name])]),
      [[99, 0.75, [[MICROPHONE, 'Call']]]]);
    assert.deepEqual((await api.listApps({ kind: 'all' })).map((a) => a.pid), [4321, 99]);
    assert.equal(await api.setAppVolume(99, 0.5, { kind: 'input' }), true);
    assert.equal(await api.setAppVolume(99, 0.5), false);
    // One session alone, by its instance identifier.
    assert.equal(await api.setAppVolume(4321, 1, { stream: player.outputs[1].id }), true);
    assert.equal(await api.setAppVolume(4321, 1, { stream: 'none' }), false);
    assert.deepEqual(win32.state().devices.map((d) => d.sessions.map((s) => s.level)), [[0.5, 1], [0.5]]);
  });

  test('a recorder that starts is heard by a watch of inputs', async () => {
    win32.reset(world());
    const changes = [];
    const watcher = api.watchApps({ kind: 'input', interval: 60000 }).on('change', (apps) => changes.push(apps.map((a) => a.pid)));
    try {
      await pulse.until('the watch', () => changes.length >= 1 && win32.state().registrations >= 1 + 2 * 2 + 3);
      const next = world();
      next.devices[1].sessions.push({ pid: 4321, level: 1 });
      win32.change(next);
      await pulse.until('the new recorder', () => changes[changes.length - 1].includes(4321));
    } finally {
      watcher.close();
      await once(watcher, 'close');
    }
  });

  test('moves and the default device: the system documents no way', async () => {
    win32.reset(world());
    for (const call of [() => api.moveApp(4321, MICROPHONE), () => api.setDefaultDevice(SPEAKERS)]) {
      await assert.rejects(call(), (e) => e.code === 'ERR_MIXER_TRIM_UNSUPPORTED' && /documents no way/.test(e.message));
    }
  });
});

describe('the rest of a mixer on macOS (the stand-in)', () => {
  const api = darwin.api({ withoutFramework: true });
  const devices = () => [
    { uid: 'Speaker', name: 'Speakers', output: true, volume: 0.5, muted: false, default: ['output'] },
    { uid: 'Headset', name: 'Headset', output: true, input: true, volume: 1, muted: false },
    { uid: 'Mic', name: 'Microphone', input: true, volume: 0.75, muted: false, default: ['input'] },
  ];
  afterEach(async () => {
    for (const deadline = Date.now() + 2000; darwin.state().listeners > 0 && Date.now() < deadline;) await sleep(10);
    assert.deepEqual({ listeners: darwin.state().listeners, misuse: darwin.state().misuse }, { listeners: 0, misuse: [] });
  });

  test('the processes that record, with their input devices and no level; the default set and heard; no move', async () => {
    darwin.reset({ devices: devices(), processes: [
      { pid: 10, bundle: 'com.example.call', running: true, runningInput: true, devices: { output: ['Headset'], input: ['Headset'] } },
      { pid: 11, bundle: 'com.example.recorder', running: false, runningInput: true, devices: { output: [], input: ['Mic'] } },
    ] });
    const recording = await api.listApps({ kind: 'input' });
    assert.deepEqual(recording.map((a) => [a.pid, a.volume, a.muted, a.inputs.map((i) => [i.device, i.volume])]),
      [[10, null, null, [['Headset', null]]], [11, null, null, [['Mic', null]]]]);
    assert.deepEqual((await api.listApps()).map((a) => a.pid), [10]);
    assert.deepEqual((await api.listApps({ kind: 'all' })).map((a) => a.pid), [10, 11]);
    await assert.rejects(api.setAppVolume(11, 0.5, { kind: 'input' }), { code: 'ERR_MIXER_TRIM_UNSUPPORTED' });
    const defaults = [];
    const watcher = api.watchApps({ interval: 3600000 }).on('devices', (list) => defaults.push(list.find((d) => d.isDefault).id));
    try {
      await pulse.until('the watch', () => defaults.length >= 1);
      assert.equal(await api.setDefaultDevice('Headset'), true);
      await pulse.until('the default heard', () => defaults[defaults.length - 1] === 'Headset');
      assert.equal(api.setDefaultDeviceSync('Headset', { kind: 'input' }), true);
      assert.deepEqual((await api.listDevices({ kind: 'input' })).filter((d) => d.isDefault).map((d) => d.id), ['Headset']);
      await assert.rejects(api.setDefaultDevice('Mic'), { code: 'ERR_MIXER_TRIM_NO_DEVICE' });
      await assert.rejects(api.moveApp(10, 'Speaker'), (e) => e.code === 'ERR_MIXER_TRIM_UNSUPPORTED' && /documents no way/.test(e.message));
    } finally {
      watcher.close();
      await once(watcher, 'close');
    }
  });
});
