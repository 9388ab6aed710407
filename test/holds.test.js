'use strict';
// Held levels: holdDeviceVolume() and holdAppVolume() against other programs'
// changes, on both real Linux sound servers and in the simulated Windows
// world, their arguments, and the command line's hold-device.
const { describe, test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { packageExports } = require('../lib/api');
const pulse = require('./support/pulse');
const win32 = require('./support/win32');
const darwin = require('./support/darwin');
const { spawnTracked } = require('../tools/children');

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-holds-'));
process.env.HOME = home;
after(() => fs.rmSync(home, { recursive: true, force: true }));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const NORM = 65536;

// Every 'restore' and 'error' of a hold.
function follow(hold) {
  const restores = [];
  const errors = [];
  hold.on('restore', (restore) => restores.push(restore));
  hold.on('error', (error) => errors.push(error));
  return { restores, errors };
}

describe('held levels on Linux (real servers)', () => {
  for (const kind of pulse.KINDS) {
    describe(kind, () => {
      const api = packageExports('pulse', pulse.load());
      let server;
      const clients = [];
      const holds = [];
      const keep = (hold) => {
        holds.push(hold);
        return hold;
      };
      // Answers the module's index.
      const addMic = () => server.pactl('load-module', 'module-remap-source', `master=${pulse.DEFAULT_SINK}.monitor`,
        'source_name=mic', 'source_properties=device.description=Microphone').trim();
      let micModule;
      // The source's level (its channels' values) and mute as the server holds them.
      const mic = () => {
        const found = JSON.parse(server.pactl('--format=json', 'list', 'sources')).find((s) => s.name === 'mic');
        return found && { values: Object.values(found.volume).map((c) => c.value), muted: found.mute };
      };
      const level = (volume) => Math.round(volume * NORM);
      const near = (values, volume) => values.every((v) => Math.abs(v - level(volume)) <= 2);

      before(async () => {
        server = await pulse.startServer({ kind });
        process.env.PULSE_SERVER = server.env.PULSE_SERVER;
        micModule = addMic();
        await pulse.until('the microphone', () => mic());
      });
      afterEach(async () => {
        while (holds.length) holds.pop().close();
        while (clients.length) await clients.pop().stop();
      });
      after(async () => {
        if (server) await server.stop();
      });
      const it = (name, fn) => test(name, async () => {
        process.env.PULSE_SERVER = server.env.PULSE_SERVER;
        await fn();
      });

      it('an input\'s level and mute are held against other programs, a fight included, and left alone after close()', async () => {
        const hold = keep(api.holdDeviceVolume('mic', 0.8, { kind: 'input', muted: false }));
        const seen = follow(hold);
        await pulse.until('the held level', () => near(mic().values, 0.8) && !mic().muted);
        server.pactl('set-source-volume', 'mic', '30%');
        await pulse.until('the level put back', () => seen.restores.length === 1 && near(mic().values, 0.8));
        assert.ok(Math.abs(seen.restores[0].from.volume - 0.3) < 0.01, JSON.stringify(seen.restores[0]));
        assert.deepEqual(seen.restores[0].to, { volume: 0.8, muted: false });
        server.pactl('set-source-mute', 'mic', '1');
        await pulse.until('the mute put back', () => seen.restores.length === 2 && !mic().muted);
        // A gain control that moves it five times at once: the last word is the hold's.
        for (const percent of [10, 95, 20, 70, 5]) server.pactl('set-source-volume', 'mic', `${percent}%`);
        await pulse.until('the level back after the fight', () => near(mic().values, 0.8));
        await sleep(300);
        assert.ok(near(mic().values, 0.8), JSON.stringify(mic()));
        assert.deepEqual(seen.errors, []);
        holds.pop().close();
        await sleep(100);
        server.pactl('set-source-volume', 'mic', '40%');
        await sleep(300);
        assert.ok(near(mic().values, 0.4), JSON.stringify(mic()));
      });

      it('an app\'s stream that starts after the hold gets the held level', async () => {
        const first = await pulse.play(server, { streams: 1, name: 'held' });
        clients.push(first);
        const hold = keep(api.holdAppVolume(first.pid, 0.5));
        const levels = () => server.streams().filter((s) => s.owner === first.pid).map((s) => s.volume);
        await pulse.until('the first stream held', () => levels().length === 1);
        await pulse.until('the held level', () => server.sinkInputs().filter((s) => s.properties['application.process.id'] ===
          String(first.pid)).every((s) => near(Object.values(s.volume).map((c) => c.value), 0.5)));
        // A second client of the same process id is not possible; a second hold
        // on the same app closes the first.
        let closed = false;
        hold.on('close', () => {
          closed = true;
        });
        keep(api.holdAppVolume(first.pid, 0.25));
        await pulse.until('the first hold closed', () => closed);
        await pulse.until('the new held level', () => server.sinkInputs().filter((s) => s.properties['application.process.id'] ===
          String(first.pid)).every((s) => near(Object.values(s.volume).map((c) => c.value), 0.25)));
      });

      it('a device unloaded and loaded again, and a server that restarts, get the held level', async () => {
        keep(api.holdDeviceVolume('mic', 0.6, { kind: 'input' }));
        await pulse.until('the held level', () => near(mic().values, 0.6));
        server.pactl('unload-module', micModule);
        await pulse.until('the microphone gone', () => !mic());
        micModule = addMic();
        await pulse.until('the microphone back at the held level', () => mic() && near(mic().values, 0.6));
        await server.kill();
        await server.restart();
        micModule = addMic();
        await pulse.until('the microphone on the new server at the held level', () => mic() && near(mic().values, 0.6), 15000);
      });
    });
  }
});

describe('held levels on Windows (simulated)', () => {
  const world = (mic, session) => ({
    devices: [
      { id: 'speakers', name: 'Speakers', flow: 'render', default: true, sessions: [{ pid: 10, level: session }] },
      { id: 'mic', name: 'Microphone', flow: 'capture', default: true, volume: mic, muted: false },
    ],
    processes: { 10: { path: 'C:\\Apps\\call.exe' } },
  });
  const calls = (what) => win32.state().calls.filter((c) => c.includes(what)).length;

  test('a capture endpoint and a session are held; the hold\'s own sets are not answered by more sets', async () => {
    win32.reset(world(0.3, 1));
    const api = win32.api();
    const device = api.holdDeviceVolume('mic', 0.8, { kind: 'input' });
    const session = api.holdAppVolume(10, 0.5);
    const seen = { device: follow(device), session: follow(session) };
    try {
      await pulse.until('both held', () => {
        const state = win32.state();
        return state.devices[1].volume === Math.fround(0.8) && state.devices[0].sessions[0].level === 0.5;
      });
      await sleep(200);
      const sets = calls('SetMasterVolumeLevelScalar') + calls('SetMasterVolume(');
      // Quiet: the hold's own sets were heard, and answered by no set.
      await sleep(300);
      assert.equal(calls('SetMasterVolumeLevelScalar') + calls('SetMasterVolume('), sets);
      win32.change(world(0.1, 0.9));
      await pulse.until('both put back', () => seen.device.restores.length === 1 && seen.session.restores.length === 1);
      const state = win32.state();
      assert.equal(state.devices[1].volume, Math.fround(0.8));
      assert.equal(state.devices[0].sessions[0].level, 0.5);
      assert.equal(Math.fround(seen.device.restores[0].from.volume), Math.fround(0.1));
      assert.deepEqual(state.misuse, []);
    } finally {
      device.close();
      session.close();
    }
  });

  test('no polling: an open hold makes no more calls in two quiet seconds than an open watch', async () => {
    win32.reset(world(0.8, 0.5));
    const api = win32.api();
    const count = async (open) => {
      const handle = open();
      await sleep(500);
      const before = win32.state().calls.length;
      await sleep(2000);
      const made = win32.state().calls.length - before;
      handle.close();
      await sleep(100);
      return made;
    };
    const watching = await count(() => api.watchApps());
    const holding = await count(() => api.holdDeviceVolume('mic', 0.8, { kind: 'input' }));
    assert.ok(holding <= watching, `a hold made ${holding} calls, a watch ${watching}`);
  });
});

describe('held levels on macOS (stand-in Core Audio)', () => {
  test('a device\'s level and mute are held from the listeners alone, and nothing is left after close()', async () => {
    const device = (volume, muted) => ({ uid: 'Line', name: 'Line Out', output: true, volume, muted, settable: true,
      default: ['output'] });
    darwin.reset({ devices: [device(0.3, true)] });
    // A device's hold needs no Volume framework.
    const api = darwin.api({ withoutFramework: true });
    const hold = api.holdDeviceVolume('Line', 0.75, { muted: false });
    const seen = follow(hold);
    const now = () => darwin.state().devices[0];
    try {
      await pulse.until('the held level', () => Math.abs(now().volume - 0.75) < 1e-6 && !now().muted);
      darwin.change({ devices: [device(0.1, true)] });
      await pulse.until('the level put back', () => seen.restores.length === 1 && Math.abs(now().volume - 0.75) < 1e-6 &&
        !now().muted);
      assert.ok(Math.abs(seen.restores[0].from.volume - 0.1) < 1e-6);
    } finally {
      hold.close();
    }
    // An app's level goes through the framework, as a set does.
    assert.throws(() => api.holdAppVolume(process.pid, 0.5), { code: 'ERR_MIXER_TRIM_UNSUPPORTED', message: /Volume framework/ });
    await pulse.until('the listeners to go', () => darwin.state().listeners === 0);
    const { misuse, strings } = darwin.state();
    assert.deepEqual({ misuse, strings }, { misuse: [], strings: 0 });
  });
});

describe('holds\' arguments', () => {
  test('a bad argument is a TypeError or RangeError at once, and nothing is changed', () => {
    win32.reset({ devices: [{ id: 'mic', name: 'Microphone', flow: 'capture', default: true, volume: 0.3 }] });
    const api = win32.api();
    const cases = [
      // [call, arguments, error, text]
      ['holdDeviceVolume', [7, 0.5], TypeError, /"id" must be a string/],
      ['holdDeviceVolume', ['mic', '0.5'], TypeError, /"volume" must be a number/],
      ['holdDeviceVolume', ['mic', 2], RangeError, /"volume" must be a number from 0 to 1/],
      ['holdDeviceVolume', ['mic', 0.5, { kind: 'both' }], TypeError, /"options.kind"/],
      ['holdDeviceVolume', ['mic', 0.5, { muted: 'no' }], TypeError, /"options.muted" must be a boolean/],
      ['holdDeviceVolume', ['mic', 0.5, { device: 'x' }], TypeError, /"options.device" is not an option of holdDeviceVolume/],
      ['holdAppVolume', [-1, 0.5], RangeError, /"pid" must be a whole number/],
      ['holdAppVolume', [10, NaN], RangeError, /"volume" must be a number from 0 to 1/],
      ['holdAppVolume', [10, 0.5, { device: 5 }], TypeError, /"options.device" must be a string/],
      ['holdAppVolume', [10, 0.5, { kind: 'input' }], TypeError, /"options.kind" is not an option of holdAppVolume/],
      ['holdAppVolume', [10, 0.5, { persistent: 1 }], TypeError, /"options.persistent" must be a boolean/],
    ];
    for (const [call, args, Kind, text] of cases) {
      assert.throws(() => api[call](...args), (error) => error instanceof Kind && text.test(error.message),
        `${call}(${JSON.stringify(args)})`);
    }
    assert.equal(win32.state().devices[0].volume, Math.fround(0.3));
  });
});

describe('mixer-trim hold-device', () => {
  test('holds the level while it runs, prints each restore, and exits 0 on SIGINT', async () => {
    const server = await pulse.startServer({ kind: 'pulseaudio' });
    let child;
    try {
      server.pactl('load-module', 'module-remap-source', `master=${pulse.DEFAULT_SINK}.monitor`, 'source_name=mic');
      const cli = path.join(__dirname, 'fixtures', 'cli-on-test-build.js');
      // A sanitizer lane's runtime goes with it, since it loads the module.
      const argv = [process.execPath, cli, 'hold-device', 'mic', '0.7', '--input', '--json'];
      const preload = process.env.LD_PRELOAD;
      child = spawnTracked(preload ? 'env' : argv[0], preload ? [`LD_PRELOAD=${preload}`, ...argv] : argv.slice(1),
        { env: server.env, stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      child.stdout.on('data', (chunk) => {
        out += chunk;
      });
      const value = () => Object.values(JSON.parse(server.pactl('--format=json', 'list', 'sources'))
        .find((s) => s.name === 'mic').volume)[0].value;
      await pulse.until('the held level', () => Math.abs(value() - 0.7 * NORM) <= 2);
      server.pactl('set-source-volume', 'mic', '20%');
      await pulse.until('a restore printed', () => out.includes('"restore"'));
      assert.ok(Math.abs(value() - 0.7 * NORM) <= 2);
      process.kill(child.pid, 'SIGINT');
      await pulse.until('the hold to end', () => child.hasEnded());
      assert.equal(child.exitCode, 0);
      const restore = JSON.parse(out.trim().split('\n').find((line) => line.includes('"restore"')));
      assert.deepEqual(restore.to, { volume: 0.7, muted: false });
    } finally {
      if (child) await child.stop();
      await server.stop();
    }
  });
});
