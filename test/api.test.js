'use strict';
// The API that applications use, over each platform's test build: the
// simulated Windows world, GNUstep with the stand-in framework, and both real
// Linux sound servers. Then the command-line tool over it, the ES module
// entry and the Electron helper.
const { describe, test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { packageExports: packageOver, audioServicePid } = require('../lib/api');
const { run } = require('../bin/mixer-trim');
const { spawnTracked } = require('../tools/children');
const win32 = require('./support/win32');
const darwin = require('./support/darwin');
const pulse = require('./support/pulse');
const { libFiles } = require('./support/shipped');

const root = path.join(__dirname, '..');
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-api-'));
process.env.HOME = home;
after(() => fs.rmSync(home, { recursive: true, force: true }));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Values that are no pid or no volume, with what each must be rejected as.
const NOT_NUMBERS = [null, undefined, '', '5', [], true, {}, 5n];
const PID_OUT_OF_RANGE = [-1, 1.5, NaN, Infinity, -Infinity, 2 ** 32];
const VOLUME_OUT_OF_RANGE = (max) => [-0.01, max + 0.01, NaN, Infinity, -Infinity];
const NOT_BOOLEANS = [null, undefined, 0, 1, 'true', {}];
const NOT_OPTIONS = [5, 'x', null, true, []];

// Every way of calling with a bad argument, sync and async: each is refused
// with the right error naming the argument, and `unchanged` then holds.
async function badArguments(api, goodPid, unchanged) {
  const cases = [
    ...NOT_NUMBERS.map((v) => ['pid', v, TypeError]),
    ...PID_OUT_OF_RANGE.map((v) => ['pid', v, RangeError]),
    ...NOT_NUMBERS.map((v) => ['volume', v, TypeError]),
    ...VOLUME_OUT_OF_RANGE(api.maxVolume).map((v) => ['volume', v, RangeError]),
    ...NOT_BOOLEANS.map((v) => ['muted', v, TypeError]),
    ...NOT_OPTIONS.map((v) => ['options', v, TypeError]),
    ...[5, null, {}].map((v) => ['options.device', { device: v }, TypeError]),
  ];
  const callsOf = {
    pid: (v) => [['getAppVolume', [v]], ['setAppVolume', [v, 0.5]], ['setAppMuted', [v, true]]],
    volume: (v) => [['setAppVolume', [goodPid, v]]],
    muted: (v) => [['setAppMuted', [goodPid, v]]],
    options: (v) => [['setAppVolume', [goodPid, 0.5, v]], ['setAppMuted', [goodPid, true, v]]],
  };
  callsOf['options.device'] = callsOf.options;
  for (const [which, value, Kind] of cases) {
    const calls = callsOf[which](value);
    for (const [fn, args] of calls) {
      const what = `${fn}(${args.map((a) => (typeof a === 'bigint' ? `${a}n` : JSON.stringify(a))).join(', ')})`;
      const expected = (e) => e.constructor === Kind && e.message.startsWith(`mixer-trim: "${which}" must be`);
      assert.throws(() => api[`${fn}Sync`](...args), expected, `${what}Sync`);
      const promise = api[fn](...args);
      assert.ok(promise instanceof Promise, what);
      await assert.rejects(promise, expected, what);
    }
  }
  unchanged();
}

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
      ({ pid, name, title: name, volume, muted: null, outputs: [{ device: null, volume, muted: null }] });
    const expected = [app(0, 'System Sounds', 1), app(4321, 'player.exe', 0.25), app(99, 'chat.exe', 0.5)];
    assert.deepEqual(await api.listApps(), expected);
    assert.deepEqual(api.listAppsSync(), expected);
    // mixerTrim reports no devices and no mute.
    assert.deepEqual(await api.listDevices(), []);
    assert.equal(api.maxVolume, 1);
    await assert.rejects(api.setAppMuted(4321, true), { code: 'ERR_MIXER_TRIM_UNSUPPORTED' });
    assert.equal(await api.setAppVolume(4321, 0.5, { device: 'headset' }), false);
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
    assert.equal(await api.setAppVolume(child.pid, 0.3), true);
    assert.equal(api.setAppVolumeSync(child.pid, 0.304), true);
    assert.equal(api.setAppVolumeSync(child.pid, 0.305), true);
    const set = darwin.framework().messages.filter((m) => m.startsWith('setVolume:'));
    assert.deepEqual(set.map((m) => m.split(' ')[0]), ['setVolume:30', 'setVolume:30', 'setVolume:31']);
    for (const message of set) {
      assert.ok(message.includes(` forAppWithProcessID:${child.pid} bundleID:"${bundle}"`), message);
    }
    api.setAppVolumeSync(child.pid, 0.3);
    assert.equal(await api.getAppVolume(child.pid), 0.3);
    const app = (await api.listApps()).find((a) => a.pid === child.pid);
    assert.deepEqual(app, { pid: child.pid, name: 'Player', title: 'Player', volume: 0.3, muted: null,
      outputs: [{ device: null, volume: 0.3, muted: null }], bundle });
  });

  test('knows no devices and no mute: no device is named, and muting is unsupported', async () => {
    darwin.framework();
    assert.deepEqual(await api.listDevices(), []);
    assert.equal(api.maxVolume, 1);
    assert.equal(await api.setAppVolume(child.pid, 0.5, { device: 'headset' }), false);
    for (const call of [() => api.setAppMuted(child.pid, true), async () => api.setAppMutedSync(child.pid, false)]) {
      await assert.rejects(call(), (e) => e.code === 'ERR_MIXER_TRIM_UNSUPPORTED' &&
        e.message === 'mixer-trim: muting is not supported on this platform');
    }
    assert.deepEqual(darwin.framework().messages.filter((m) => m.startsWith('setVolume:')), []);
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

describe('on Linux (real servers)', () => {
  for (const kind of pulse.KINDS) {
    describe(kind, () => {
      const api = packageOver('pulse', pulse.load());
      let server;
      const clients = [];
      const play = async (options) => {
        const client = await pulse.play(server, options);
        clients.push(client);
        return client;
      };
      const volumes = () => server.sinkInputs().map((s) => Object.values(s.volume).map((c) => c.value));

      before(async () => {
        server = await pulse.startServer({ kind });
      });
      afterEach(async () => {
        process.env.PULSE_SERVER = server.env.PULSE_SERVER;
        while (clients.length) await clients.pop().stop();
      });
      after(async () => {
        if (server) await server.stop();
      });
      const it = (name, fn) => test(name, async () => {
        process.env.PULSE_SERVER = server.env.PULSE_SERVER;
        await fn();
      });

      it('one app per process, every stream of it set, and false or null for a process that plays nothing', async () => {
        const double = await play({ streams: 2, name: 'two-streams' });
        const single = await play();
        {
          // A stream of the server's own is nobody's application.
          const before = server.sinkInputs().length;
          const loopback = server.pactl('load-module', 'module-loopback', `source=${pulse.OTHER_SINK}.monitor`,
            `sink=${pulse.DEFAULT_SINK}`).trim();
          await pulse.untilMore(server, before, 1, 'the loopback stream');
          const outputs = (count) => Array(count).fill({ device: pulse.DEFAULT_SINK, volume: 1, muted: false });
          assert.deepEqual(await api.listApps(), [
            { pid: double.pid, name: 'streams', title: 'two-streams', volume: 1, muted: false, outputs: outputs(2) },
            { pid: single.pid, name: 'pacat', title: 'pacat', volume: 1, muted: false, outputs: outputs(1) },
          ]);
          server.pactl('unload-module', loopback);
        }
        assert.equal(await api.setAppVolume(double.pid, 0.5), true);
        assert.equal(api.setAppVolumeSync(single.pid, 0.25), true);
        assert.deepEqual(volumes(), [[0x8000, 0x8000], [0x8000, 0x8000], [0x4000, 0x4000]]);
        assert.equal(await api.getAppVolume(double.pid), 0.5);
        assert.equal(api.getAppVolumeSync(single.pid), 0.25);
        for (const pid of [0, 1, 2 ** 32 - 1]) {
          assert.equal(await api.setAppVolume(pid, 1), false);
          assert.equal(api.setAppVolumeSync(pid, 1), false);
          assert.equal(await api.getAppVolume(pid), null);
        }
        assert.deepEqual(volumes(), [[0x8000, 0x8000], [0x8000, 0x8000], [0x4000, 0x4000]]);
      });

      // The sink input of `client`, as the server has it.
      const streamOf = (client) => server.streams().filter((s) => s.owner === client.pid);
      const channels = (stream) => Object.values(stream.volume).map((c) => c.value);

      it('lists, sets and mutes an app on every device, or on the one named', async () => {
        const elsewhere = await play({ sink: pulse.OTHER_SINK });
        const both = await play({ streams: 2, name: 'both' });
        server.pactl('move-sink-input', String(streamOf(both)[1].index), pulse.OTHER_SINK);
        await pulse.until('the move', () => streamOf(both).some((s) => s.sink !== streamOf(both)[0].sink));
        const app = async (client) => (await api.listApps()).find((a) => a.pid === client.pid);
        assert.deepEqual((await app(elsewhere)).outputs, [{ device: pulse.OTHER_SINK, volume: 1, muted: false }]);
        assert.deepEqual((await app(both)).outputs.map((o) => o.device), [pulse.DEFAULT_SINK, pulse.OTHER_SINK]);
        const devices = await api.listDevices();
        assert.deepEqual(devices.map((d) => [d.id, d.isDefault]), [[pulse.DEFAULT_SINK, true], [pulse.OTHER_SINK, false]]);
        assert.ok(devices.every((d) => typeof d.name === 'string' && d.name.length > 0));
        assert.deepEqual(api.listDevicesSync(), devices);

        const cases = [
          // call, its answer, then each output of `both` and of `elsewhere` as [volume, muted]
          [() => api.setAppVolume(elsewhere.pid, 0.5), true, [[1, false], [1, false]], [[0.5, false]]],
          [() => api.setAppVolume(both.pid, 0.25), true, [[0.25, false], [0.25, false]], [[0.5, false]]],
          [() => api.setAppVolume(both.pid, 0.75, { device: pulse.OTHER_SINK }), true, [[0.25, false], [0.75, false]],
            [[0.5, false]]],
          [() => api.setAppVolume(both.pid, 1, { device: 'no-such-sink' }), false, [[0.25, false], [0.75, false]],
            [[0.5, false]]],
          [() => api.setAppMuted(both.pid, true, { device: pulse.DEFAULT_SINK }), true, [[0.25, true], [0.75, false]],
            [[0.5, false]]],
          [() => api.setAppMutedSync(elsewhere.pid, true), true, [[0.25, true], [0.75, false]], [[0.5, true]]],
          [() => api.setAppMuted(both.pid, false), true, [[0.25, false], [0.75, false]], [[0.5, true]]],
          [() => api.setAppMuted(1, true), false, [[0.25, false], [0.75, false]], [[0.5, true]]],
        ];
        for (const [call, answer, ofBoth, ofElsewhere] of cases) {
          assert.equal(await call(), answer, call.toString());
          for (const [client, expected] of [[both, ofBoth], [elsewhere, ofElsewhere]]) {
            assert.deepEqual((await app(client)).outputs.map((o) => [o.volume, o.muted]), expected, call.toString());
          }
        }
        // Loud as its loudest output, muted only when all are.
        assert.deepEqual([(await app(both)).volume, (await app(both)).muted, (await app(elsewhere)).muted], [0.75, false, true]);
      });

      it('levels round-trip up to maxVolume, with the balance kept', async () => {
        const client = await play();
        const index = String(streamOf(client)[0].index);
        assert.equal(api.maxVolume, 0x18675 / 0x10000);
        server.pactl('set-sink-input-volume', index, '50%', '10%');
        assert.equal(await api.getAppVolume(client.pid), 0.5);
        const right = channels(streamOf(client)[0])[1];
        assert.equal(await api.setAppVolume(client.pid, 1), true);
        assert.deepEqual(channels(streamOf(client)[0]), [0x10000, right * 2]);
        server.pactl('set-sink-input-volume', index, '150%');
        const read = await api.getAppVolume(client.pid);
        assert.equal(read, 1.5);
        for (const level of [read, api.maxVolume, 0]) {
          assert.equal(await api.setAppVolume(client.pid, level), true);
          assert.equal(await api.getAppVolume(client.pid), level);
        }
        // A level between the server's steps reads back as the nearest step,
        // which then round-trips.
        await api.setAppVolume(client.pid, 0.3);
        const step = await api.getAppVolume(client.pid);
        assert.ok(Math.abs(step - 0.3) < 1 / 0x10000);
        await api.setAppVolume(client.pid, step);
        assert.equal(await api.getAppVolume(client.pid), step);
        await assert.rejects(api.setAppVolume(client.pid, api.maxVolume + 0.01), RangeError);
      });

      it('a mute made by another client is read, and changed back by the API', async () => {
        const client = await play();
        server.pactl('set-sink-input-mute', String(streamOf(client)[0].index), '1');
        const app = (await api.listApps())[0];
        assert.deepEqual([app.muted, app.outputs[0].muted], [true, true]);
        assert.equal(api.setAppMutedSync(client.pid, false), true);
        assert.equal(streamOf(client)[0].mute, false);
      });

      it('refuses bad arguments before the server is asked, and no level changes', async () => {
        await play();
        const before = volumes();
        await badArguments(api, clients[0].pid, () => assert.deepEqual(volumes(), before));
      });

      it('no server, and a frozen one with the timers still running, each with its code', async () => {
        const client = await play();
        process.env.PULSE_SERVER = `unix:${path.join(home, 'nobody-here')}`;
        const noServer = (e) => e.code === 'ERR_MIXER_TRIM_NO_SERVER' && e.message === 'mixer-trim: Connection refused' &&
          e.cause.message === 'Connection refused';
        await assert.rejects(api.listApps(), noServer);
        assert.throws(() => api.setAppVolumeSync(client.pid, 0.5), noServer);

        process.env.PULSE_SERVER = server.env.PULSE_SERVER;
        api.listAppsSync();
        let ticks = 0;
        const timer = setInterval(() => ticks++, 100);
        server.freeze();
        try {
          await assert.rejects(api.setAppVolume(client.pid, 0.5),
            (e) => e.code === 'ERR_MIXER_TRIM_TIMEOUT' && e.message === 'mixer-trim: Timeout');
        } finally {
          server.thaw();
          clearInterval(timer);
        }
        assert.ok(ticks >= 30, `${ticks} ticks`);
      });

      it('watchApps hears a mute as a change, and a new default device as devices', async () => {
        const client = await play();
        const heard = [];
        const watcher = api.watchApps()
          .on('change', (apps) => heard.push(['change', apps.map((a) => a.muted)]))
          .on('devices', (devices) => heard.push(['devices', devices.filter((d) => d.isDefault).map((d) => d.id)]));
        try {
          await pulse.until('the start', () => heard.length === 2);
          server.pactl('set-sink-input-mute', String(streamOf(client)[0].index), '1');
          await pulse.until('the mute', () => heard.length === 3);
          server.pactl('set-default-sink', pulse.OTHER_SINK);
          const moved = ['devices', [pulse.OTHER_SINK]];
          await pulse.until('the new default', () => heard.some((h) => JSON.stringify(h) === JSON.stringify(moved)));
          assert.deepEqual(heard.slice(0, 3), [['devices', [pulse.DEFAULT_SINK]], ['change', [false]], ['change', [true]]]);
          assert.equal(heard.filter((h) => h[0] === 'devices').length, 2);
        } finally {
          watcher.close();
          server.pactl('set-default-sink', pulse.DEFAULT_SINK);
        }
      });

      it('watchApps follows a client that starts, changes and stops, from the server\'s own events', async () => {
        const changes = [];
        // A long interval: the events, not polling, drive it.
        const watcher = api.watchApps({ interval: 60000 });
        watcher.on('change', (apps) => changes.push(apps));
        try {
          await pulse.until('the first list', () => changes.length === 1);
          assert.deepEqual(changes[0], []);
          const client = await play();
          await pulse.until('the new client', () => changes[changes.length - 1].length === 1);
          await api.setAppVolume(client.pid, 0.5);
          await pulse.until('its volume', () => changes[changes.length - 1][0].volume === 0.5);
          await client.stop();
          clients.length = 0;
          await pulse.until('its end', () => changes[changes.length - 1].length === 0);
          // Only differences are emitted.
          for (let i = 1; i < changes.length; i++) assert.notDeepEqual(changes[i], changes[i - 1]);
        } finally {
          watcher.close();
        }
      });
    });
  }

  test('watchApps with persistent: false, and after close(), lets the process end', async () => {
    const server = await pulse.startServer({ kind: 'pulseaudio' });
    try {
      const script = (code) => `
        const { createApi } = require(${JSON.stringify(path.join(root, 'lib', 'api.js'))});
        const api = createApi('pulse', require(${JSON.stringify(path.join(pulse.buildDir, 'pulse.node'))}));
        ${code}`;
      const cases = [
        ['api.watchApps({ persistent: false })', 0],
        ['const w = api.watchApps(); w.once("change", () => w.close())', 0],
        ['api.watchApps()', 'SIGKILL'],
      ];
      for (const [code, expected] of cases) {
        assert.equal(await pulse.nodeScript(script(code), { env: server.env, limit: 3000 }), expected, code);
      }
    } finally {
      await server.stop();
    }
  });
});

describe('mixer-trim command', () => {
  function cli(argv, load) {
    const out = [];
    const err = [];
    const code = run(argv, { load, out: (t) => out.push(t), err: (t) => err.push(t) });
    return { code, out: out.join('\n'), err: err.join('\n') };
  }
  const windows = () => packageOver('mixerTrim', win32.load());
  const world = () => win32.reset({
    sessions: [{ pid: 0, level: 1 }, { pid: 4321, level: 0.25 }],
    processes: { 4321: '\\Device\\HarddiskVolume3\\Apps\\player.exe' },
  });

  test('list, get and set over the API, with their exit codes', () => {
    world();
    assert.deepEqual(cli(['list'], windows), {
      code: 0,
      out: 'PID   VOLUME  MUTED  DEVICES  NAME\n0     1.00    -      -        System Sounds\n4321  0.25    -      -        player.exe',
      err: '',
    });
    assert.deepEqual(JSON.parse(cli(['list', '--json'], windows).out), windows().listAppsSync());
    assert.deepEqual(cli(['devices'], windows), { code: 0, out: 'no output devices are known here', err: '' });
    assert.deepEqual(cli(['mute', '4321'], windows),
      { code: 1, out: '', err: 'mixer-trim mute: muting is not supported on this platform' });
    assert.deepEqual(cli(['set', '4321', '0.5'], windows), { code: 0, out: 'set process 4321 to 0.5', err: '' });
    assert.deepEqual(cli(['get', '4321'], windows), { code: 0, out: '0.50', err: '' });
    const none = { code: 1, out: '', err: 'mixer-trim: no application with process id 999999 is playing' };
    assert.deepEqual(cli(['set', '999999', '0.5'], windows), none);
    assert.deepEqual(cli(['get', '999999'], windows), none);
    assert.equal(win32.state().sessions[1].level, 0.5);
  });

  const usage = [
    { argv: [], code: 2, err: /^usage: mixer-trim list/ },
    { argv: ['--help'], code: 0, out: /mixer-trim set <pid> <volume>/ },
    { argv: ['--version'], code: 0, out: new RegExp(`^${require('../package.json').version.replace(/\./g, '\\.')}$`) },
    { argv: ['frobnicate'], code: 2, err: /unknown command "frobnicate"/ },
    { argv: ['list', '--yaml'], code: 2, err: /unknown option --yaml/ },
    { argv: ['set', '4321'], code: 2, err: /wrong number of arguments/ },
    { argv: ['set', 'abc', '0.5'], code: 2, err: /"pid" must be a number, not "abc"/ },
    { argv: ['set', '4321', '0.5x'], code: 2, err: /"volume" must be a number, not "0.5x"/ },
    { argv: ['set', '4321', '0.5', '--device'], code: 2, err: /"--device" needs a device id/ },
    { argv: ['mute'], code: 2, err: /wrong number of arguments/ },
    { argv: ['devices', '--all'], code: 2, err: /unknown option --all/ },
    { argv: ['set', '4321', '1.5'], code: 2, err: /"volume" must be a number from 0 to 1, not 1.5\nusage:/ },
    { argv: ['set', '4294993930', '0.5'], code: 2, err: /"pid" must be a whole number from 0 to 4294967295/ },
    { argv: ['set', '-1', '0.5'], code: 2, err: /"pid" must be a whole number/ },
    { argv: ['get', '1.5'], code: 2, err: /"pid" must be a whole number/ },
  ];
  for (const { argv, code, out, err } of usage) {
    test(`usage: ${JSON.stringify(argv)} exits with ${code}`, () => {
      world();
      const before = win32.state().sessions;
      const result = cli(argv, windows);
      assert.equal(result.code, code, JSON.stringify(result));
      if (out) assert.match(result.out, out);
      if (err) assert.match(result.err, err);
      assert.deepEqual(win32.state().sessions, before);
    });
  }

  test('on Linux it speaks of streams; a system failure is one line and exit code 1', () => {
    const linux = () => packageOver('pulse', pulse.load());
    assert.match(cli(['--help'], linux).out, /that process's streams/);
    process.env.PULSE_SERVER = `unix:${path.join(home, 'nobody-here')}`;
    assert.deepEqual(cli(['list'], linux), { code: 1, out: '', err: 'mixer-trim list: Connection refused' });
  });

  test('on Linux it lists each app\'s devices and mute, the devices, and sets and mutes on one device', async () => {
    const server = await pulse.startServer();
    const saved = process.env.PULSE_SERVER;
    process.env.PULSE_SERVER = server.env.PULSE_SERVER;
    const linux = () => packageOver('pulse', pulse.load());
    try {
      assert.deepEqual(cli(['list'], linux), { code: 0, out: 'no streams are playing', err: '' });
      const client = await pulse.play(server, { sink: pulse.OTHER_SINK });
      try {
        const pid = String(client.pid);
        assert.deepEqual(cli(['mute', pid], linux), { code: 0, out: `muted process ${pid}`, err: '' });
        assert.deepEqual(cli(['set', pid, '0.5', '--device', pulse.DEFAULT_SINK], linux), { code: 1, out: '',
          err: `mixer-trim: no application with process id ${pid} is playing on device "${pulse.DEFAULT_SINK}"` });
        assert.equal(cli(['set', pid, '0.5', '--device', pulse.OTHER_SINK], linux).code, 0);
        const [head, row] = cli(['list'], linux).out.split('\n');
        assert.deepEqual(head.split(/\s+/), ['PID', 'VOLUME', 'MUTED', 'DEVICES', 'NAME']);
        assert.deepEqual(row.split(/\s+/), [pid, '0.50', 'yes', pulse.OTHER_SINK, 'pacat']);
        assert.deepEqual(cli(['unmute', pid], linux), { code: 0, out: `unmuted process ${pid}`, err: '' });
        assert.equal(cli(['unmute', '1'], linux).code, 1);
        const devices = cli(['devices'], linux).out.split('\n').map((line) => line.split(/\s+/).slice(0, 2));
        assert.deepEqual(devices, [['ID', 'DEFAULT'], [pulse.DEFAULT_SINK, 'yes'], [pulse.OTHER_SINK, 'no']]);
        assert.deepEqual(JSON.parse(cli(['devices', '--json'], linux).out), linux().listDevicesSync());
      } finally {
        await client.stop();
      }
    } finally {
      process.env.PULSE_SERVER = saved;
      await server.stop();
    }
  });

  test('where no module loads, says why with exit code 1, and --help still helps', () => {
    const none = () => {
      throw new Error('mixer-trim: no native module for platform "freebsd" (supported: win32, darwin)');
    };
    assert.deepEqual(cli(['list'], none), {
      code: 1, out: '', err: 'mixer-trim: no native module for platform "freebsd" (supported: win32, darwin)',
    });
    const help = cli(['--help'], none);
    assert.equal(help.code, 0);
    assert.match(help.out, /^usage: mixer-trim list/);
  });
});

describe('the package entry', () => {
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

test('an engine\'s answer as Apps: loud as the loudest output wherever it stands, muted only when every output is', () => {
  const { appsFromOutputs, devicesFromOutputs } = require('../lib/apps');
  const stream = (id, device, volume, muted) => ({ id, name: `p${id}`, title: `P${id}`, device, volume, muted });
  const outputs = {
    devices: [{ id: 'a', name: 'A', isDefault: true, extra: 1 }],
    streams: [stream(7, 'a', 0.9, true), stream(0, 'a', 1, false), stream(7, 'b', 0.2, false), stream(7, 'a', 0.5, true)],
  };
  const [seven] = appsFromOutputs(outputs, { ownerless: true });
  assert.deepEqual(appsFromOutputs(outputs, { ownerless: true }).map((a) => a.pid), [7]);
  assert.deepEqual([seven.volume, seven.muted, seven.outputs.length], [0.9, false, 3]);
  assert.deepEqual(appsFromOutputs(outputs).map((a) => a.pid), [7, 0]);
  assert.deepEqual(devicesFromOutputs(outputs), [{ id: 'a', name: 'A', isDefault: true }]);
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
