'use strict';
// The app-facing API over both real Linux sound servers.
const { describe, test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { documented, plain } = require('./support/shapes');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { packageExports: packageOver } = require('../lib/api');
const pulse = require('./support/pulse');
const { badArguments } = require('./support/bad-arguments');

const root = path.join(__dirname, '..');
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-api-linux-'));
process.env.HOME = home;
after(() => fs.rmSync(home, { recursive: true, force: true }));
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
          assert.deepEqual(documented(await api.listApps()), [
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
        await pulse.moveStream(server, streamOf(both)[1].index, pulse.OTHER_SINK);
        const app = async (client) => (await api.listApps()).find((a) => a.pid === client.pid);
        assert.deepEqual((await app(elsewhere)).outputs.map(plain), [{ device: pulse.OTHER_SINK, volume: 1, muted: false }]);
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
          // A sink that does not exist is an error, not a "no".
          [() => api.setAppVolume(both.pid, 1, { device: 'no-such-sink' }), 'ERR_MIXER_TRIM_NO_DEVICE',
            [[0.25, false], [0.75, false]], [[0.5, false]]],
          [() => api.setAppMuted(both.pid, true, { device: pulse.DEFAULT_SINK }), true, [[0.25, true], [0.75, false]],
            [[0.5, false]]],
          [() => api.setAppMutedSync(elsewhere.pid, true), true, [[0.25, true], [0.75, false]], [[0.5, true]]],
          [() => api.setAppMuted(both.pid, false), true, [[0.25, false], [0.75, false]], [[0.5, true]]],
          [() => api.setAppMuted(1, true), false, [[0.25, false], [0.75, false]], [[0.5, true]]],
        ];
        for (const [call, answer, ofBoth, ofElsewhere] of cases) {
          if (typeof answer === 'string') await assert.rejects(call(), { code: answer }, call.toString());
          else assert.equal(await call(), answer, call.toString());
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
        // Named: which server did not answer.
        const noServer = (e) => e.code === 'ERR_MIXER_TRIM_NO_SERVER' &&
          e.message === `mixer-trim: Connection refused: the sound server at PULSE_SERVER "${process.env.PULSE_SERVER}"` &&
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
