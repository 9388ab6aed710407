'use strict';
// Peak meters: watchPeaks() over both real Linux sound servers and the
// simulated Windows world, its options, and the command line's meter in a
// real terminal.
const { describe, test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { packageExports } = require('../lib/api');
const pulse = require('./support/pulse');
const win32 = require('./support/win32');

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-peaks-'));
process.env.HOME = home;
after(() => fs.rmSync(home, { recursive: true, force: true }));

// Every reading a watcher gave, and a wait for one that passes `test`.
function follow(watcher) {
  const readings = [];
  const errors = [];
  watcher.on('peaks', (reading) => readings.push(reading));
  watcher.on('error', (error) => errors.push(error));
  const until = (what, check, limit = 10000) => pulse.until(what, () => {
    const last = readings[readings.length - 1];
    return last !== undefined && check(last);
  }, limit);
  return { readings, errors, until };
}

const peakOf = (reading, pid) => (reading.apps.find((a) => a.pid === pid) || { peak: undefined }).peak;
const deviceAt = (reading, id) => (reading.devices.find((d) => d.id === id) || { peak: undefined }).peak;
const near = (value, expected, within = 0.02) => typeof value === 'number' && Math.abs(value - expected) <= within;

// The server's own meters (ours), by the property that marks them.
function meterStreams(server) {
  return JSON.parse(server.pactl('--format=json', 'list', 'source-outputs'))
    .filter((s) => s.properties && s.properties['mixer-trim.meter'] === 'peak');
}

describe('peak meters on Linux (real servers)', () => {
  for (const kind of pulse.KINDS) {
    describe(kind, () => {
      const api = packageExports('pulse', pulse.load());
      let server;
      const clients = [];
      const watchers = [];
      const play = async (options) => {
        const client = await pulse.play(server, options);
        clients.push(client);
        return client;
      };
      const meter = (options) => {
        const watcher = api.watchPeaks(options);
        watchers.push(watcher);
        return watcher;
      };

      before(async () => {
        server = await pulse.startServer({ kind });
      });
      afterEach(async () => {
        while (watchers.length) watchers.pop().close();
        while (clients.length) await clients.pop().stop();
        process.env.PULSE_SERVER = server.env.PULSE_SERVER;
      });
      after(async () => {
        if (server) await server.stop();
      });
      const it = (name, fn) => test(name, async () => {
        process.env.PULSE_SERVER = server.env.PULSE_SERVER;
        await fn();
      });

      // At half volume: PulseAudio's volume is cubic, an eighth of the signal;
      // PipeWire's pulse server gives this much more, as measured here.
      const half = { pulseaudio: 0.125, pipewire: 0.154 }[kind];

      it('silence reads 0, a full-scale square about 1, at half volume what the server makes of it, muted 0', async () => {
        const watcher = follow(meter());
        const quiet = await play();
        const loud = await play({ square: true });
        await watcher.until('the square at full scale, the silence at 0',
          (r) => near(peakOf(r, loud.pid), 1) && peakOf(r, quiet.pid) === 0 && near(deviceAt(r, pulse.DEFAULT_SINK), 1));
        assert.equal(await api.setAppVolume(loud.pid, 0.5), true);
        await watcher.until('the square at half volume', (r) => near(peakOf(r, loud.pid), half));
        assert.equal(await api.setAppMuted(loud.pid, true), true);
        await watcher.until('the square muted', (r) => peakOf(r, loud.pid) === 0);
        assert.deepEqual(watcher.errors, []);
        // A reading has the documented shape, and nothing of our own meters is an app.
        const last = watcher.readings[watcher.readings.length - 1];
        assert.deepEqual(Object.keys(last), ['apps', 'devices']);
        assert.deepEqual(last.devices.map((d) => [d.id, d.kind]), [[pulse.DEFAULT_SINK, 'output'], [pulse.OTHER_SINK, 'output']]);
        assert.ok(!(await api.listApps()).some((a) => a.pid === process.pid));
      });

      it('two players on two sinks are metered apart, and so are the sinks; pids meters those apps only', async () => {
        const here = await play({ square: true });
        const there = await play({ square: true, sink: pulse.OTHER_SINK });
        await api.setAppVolume(there.pid, 0.5);
        const all = follow(meter());
        const one = follow(meter({ pids: [there.pid], devices: false }));
        await all.until('each player and each sink at its own level', (r) => near(peakOf(r, here.pid), 1) &&
          near(peakOf(r, there.pid), half) && near(deviceAt(r, pulse.DEFAULT_SINK), 1) && near(deviceAt(r, pulse.OTHER_SINK), half));
        await one.until('only the one asked for', (r) => near(peakOf(r, there.pid), half));
        assert.ok(one.readings.every((r) => r.devices.length === 0 && r.apps.every((a) => a.pid === there.pid)));
      });

      it('a player that starts after the meter and one that moves are followed; the meters go with close()', async () => {
        const watcher = follow(meter());
        await watcher.until('a first reading', () => true);
        const late = await play({ square: true });
        await watcher.until('the player that started later', (r) => near(peakOf(r, late.pid), 1));
        const index = server.streams().find((s) => s.owner === late.pid).index;
        await pulse.moveStream(server, index, pulse.OTHER_SINK);
        await watcher.until('the player on the other sink', (r) => near(peakOf(r, late.pid), 1) &&
          near(deviceAt(r, pulse.OTHER_SINK), 1) && deviceAt(r, pulse.DEFAULT_SINK) === 0);
        // One meter for the stream and one for each sink, none listed as a stream of ours.
        assert.equal(meterStreams(server).length, 3);
        watchers.pop().close();
        await pulse.until('our meters to leave the server', () => meterStreams(server).length === 0);
      });

      it('a server that dies is one coded error, and the meters come back with it', async () => {
        const watcher = follow(meter({ kind: 'all' }));
        await watcher.until('a first reading', () => true);
        await server.kill();
        await pulse.until('the error', () => watcher.errors.length > 0);
        assert.equal(watcher.errors[0].code, 'ERR_MIXER_TRIM_NO_SERVER');
        await server.restart();
        const back = await play({ square: true });
        await watcher.until('a player on the new server', (r) => near(peakOf(r, back.pid), 1), 15000);
        assert.equal(watcher.errors.length, 1);
      });
    });
  }
});

describe('peak meters on Windows (simulated)', () => {
  const world = (peaks) => ({
    devices: [
      { id: 'speakers', name: 'Speakers', flow: 'render', default: true, peak: peaks.speakers, sessions: [
        { pid: 10, level: 1, peak: peaks.a }, { pid: 10, level: 1, peak: peaks.b }, { pid: 20, level: 1, peak: peaks.c }] },
      { id: 'mic', name: 'Microphone', flow: 'capture', default: true, peak: peaks.mic },
    ],
    processes: { 10: { path: 'C:\\Apps\\player.exe' }, 20: { path: 'C:\\Apps\\other.exe' } },
  });

  test('each app reads its loudest session, each device its own meter, as the world changes', async () => {
    win32.reset(world({ speakers: 0.9, a: 0.25, b: 0.5, c: 0, mic: 0.3 }));
    const api = win32.api();
    const watcher = api.watchPeaks({ kind: 'all', interval: 16 });
    const seen = follow(watcher);
    try {
      await seen.until('the first reading', () => true);
      assert.deepEqual(seen.readings[0], {
        apps: [{ pid: 10, peak: 0.5 }, { pid: 20, peak: 0 }],
        devices: [{ id: 'speakers', kind: 'output', peak: 0.9 }, { id: 'mic', kind: 'input', peak: 0.3 }],
      });
      win32.change(world({ speakers: 0.1, a: 1, b: 0, c: 0.75, mic: 0 }));
      await seen.until('the new peaks', (r) => peakOf(r, 10) === 1 && peakOf(r, 20) === 0.75 && deviceAt(r, 'mic') === 0);
    } finally {
      watcher.close();
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
    const state = win32.state();
    assert.deepEqual(state.misuse, []);
    assert.deepEqual(state.live, { objects: 0, strings: 0, handles: 0 });
  });

  test('a meter that fails is left out; a service that fails is one error, then readings again', async () => {
    const failing = world({ speakers: 0.5, a: 0.25, b: 0.5, c: 0.75, mic: 0 });
    win32.reset({ ...failing, fail: { 'IAudioMeterInformation::GetPeakValue': { hr: 0x80070005, pid: 20 } } });
    const api = win32.api();
    const watcher = api.watchPeaks({ devices: false });
    const seen = follow(watcher);
    try {
      await seen.until('a reading without the failing app', (r) => peakOf(r, 10) === 0.5 && peakOf(r, 20) === undefined);
      win32.change({ ...failing, fail: { 'IMMDeviceEnumerator::EnumAudioEndpoints': 0x80070005 } });
      await pulse.until('the error', () => seen.errors.length > 0);
      assert.equal(seen.errors[0].code, 'ERR_MIXER_TRIM_SYSTEM');
      const count = seen.readings.length;
      win32.change(failing);
      await seen.until('readings again', (r) => seen.readings.length > count && peakOf(r, 20) === 0.75);
      assert.equal(seen.errors.length, 1);
    } finally {
      watcher.close();
    }
  });
});

describe('watchPeaks() options', () => {
  test('a bad option is a TypeError or RangeError at once, and nothing is metered', () => {
    win32.reset({ devices: [] });
    const api = win32.api();
    const cases = [
      // [options, error, text]
      ['fast', TypeError, /"options" must be an object/],
      [{ interval: '33' }, TypeError, /"options.interval" must be a number/],
      [{ interval: 15 }, RangeError, /from 16 to 1000 ms, not 15/],
      [{ interval: 1001 }, RangeError, /from 16 to 1000 ms/],
      [{ interval: NaN }, RangeError, /from 16 to 1000 ms/],
      [{ apps: 1 }, TypeError, /"options.apps" must be a boolean/],
      [{ devices: 'yes' }, TypeError, /"options.devices" must be a boolean/],
      [{ pids: 10 }, TypeError, /"options.pids" must be an array/],
      [{ pids: [10, -1] }, RangeError, /"pid" must be a whole number/],
      [{ kind: 'both' }, TypeError, /"options.kind" must be 'output' or 'input' or 'all'/],
      [{ persistent: 'no' }, TypeError, /"options.persistent" must be a boolean/],
      [{ intervall: 33 }, TypeError, /"options.intervall" is not an option of watchPeaks/],
      [{ apps: false, devices: false }, TypeError, /needs "options.apps" or "options.devices"/],
    ];
    for (const [options, Kind, text] of cases) {
      assert.throws(() => api.watchPeaks(options), (error) => error instanceof Kind && text.test(error.message),
        JSON.stringify(options));
    }
    assert.equal(win32.state().calls.filter((c) => c.includes('GetPeakValue')).length, 0);
  });

  test('an unref()ed watcher keeps no process alive, a persistent one does until close()', async () => {
    const script = (code) => `const api = require('./lib/api').packageExports('mixerTrim', ` +
      `require('./test/support/win32').load(), require('./test/support/win32').loadEngine()); ${code}`;
    const cases = [
      // [what the script does, whether it ends by itself]
      ['api.watchPeaks().unref()', true],
      ['api.watchPeaks({ persistent: false })', true],
      ['const w = api.watchPeaks(); setTimeout(() => w.close(), 200)', true],
      ['api.watchPeaks()', false],
    ];
    for (const [code, ends] of cases) {
      const exit = await pulse.nodeScript(script(code), { limit: 3000 });
      assert.equal(exit, ends ? 0 : 'SIGKILL', code);
    }
  });
});

// tmux, where it is installed: the meter drawn in a real terminal. The
// terminal's processes do not carry a sanitizer lane's preloaded runtime.
const tmux = (() => {
  if (process.env.LD_PRELOAD) return 'a sanitizer lane: the terminal does not preload its runtime';
  try {
    execFileSync('tmux', ['-V'], { stdio: 'ignore' });
    return '';
  } catch (error) {
    return 'tmux is not installed (Debian: tmux)';
  }
})();

describe('mixer-trim meter in a terminal', { skip: tmux || false }, () => {
  test('a bar per app that moves with the signal; Ctrl-C leaves the terminal as it was', async () => {
    const server = await pulse.startServer({ kind: 'pulseaudio' });
    const socket = path.join(home, `tmux-${process.pid}`);
    const tmuxRun = (...args) => execFileSync('tmux', ['-S', socket, ...args], { encoding: 'utf8' });
    let client;
    let tmuxPid;
    try {
      client = await pulse.play(server, { square: true });
      const cli = path.join(__dirname, 'fixtures', 'cli-on-test-build.js');
      const env = Object.entries(server.env).filter(([k]) => k.startsWith('PULSE') || k.startsWith('XDG'))
        .map(([k, v]) => `${k}=${v}`);
      const marker = path.join(home, 'exited');
      tmuxRun('-f', '/dev/null', 'new-session', '-d', '-x', '100', '-y', '20',
        `env ${env.join(' ')} ${process.execPath} ${cli} meter; echo exit=$? > ${marker}; sleep 60`);
      tmuxPid = Number(tmuxRun('display-message', '-p', '#{pid}').trim());
      const screen = () => tmuxRun('capture-pane', '-p');
      const row = () => screen().split('\n').find((line) => line.includes(String(client.pid))) || '';
      const full = `[${'#'.repeat(30)}]`;
      await pulse.until('a full bar for the square', () => row().includes(full) && row().includes('1.00'), 15000);
      process.kill(client.pid, 'SIGUSR1');
      await pulse.until('an empty bar for its silence', () => row().includes(`[${'-'.repeat(30)}] 0.00`), 15000);
      // One row per app: the frame is drawn in place, not scrolled.
      assert.equal(screen().split('\n').filter((line) => line.includes(String(client.pid))).length, 1);
      assert.equal(tmuxRun('display-message', '-p', '#{cursor_flag}').trim(), '0');
      tmuxRun('send-keys', 'C-c');
      await pulse.until('the meter to end', () => fs.existsSync(marker), 10000);
      assert.equal(fs.readFileSync(marker, 'utf8').trim(), 'exit=0');
      assert.equal(tmuxRun('display-message', '-p', '#{cursor_flag}').trim(), '1');
    } finally {
      // The terminal's server and every process in it, then the player and the sound server.
      if (tmuxPid) {
        try {
          process.kill(tmuxPid, 'SIGKILL');
        } catch (error) {
          // already gone
        }
      }
      if (client) await client.stop();
      await server.stop();
    }
  });
});
