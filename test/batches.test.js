'use strict';
// Calls queued together against both real servers end exactly as the same
// calls one after another do: the same answers and the same levels. A batch
// is forced by holding a listing in flight on a server stopped with SIGSTOP,
// so that every call behind it is served in one batch once it runs again.
// Also: a fresh call on a busy server, a healthy server beside one that
// never answers, and a watcher through a freeze.
const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const pulse = require('./support/pulse');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const NORM = 0x10000;

for (const kind of pulse.KINDS) {
  describe(kind, () => {
    const mixer = pulse.load();
    const saved = process.env.PULSE_SERVER;
    let server;
    let other;
    let client;
    // PipeWire keeps levels as floats: a level may read back one step away.
    const step = kind === 'pulseaudio' ? 0 : 1;
    before(async () => {
      [server, other] = await Promise.all([pulse.startServer({ kind }), pulse.startServer({ kind })]);
      process.env.PULSE_SERVER = server.env.PULSE_SERVER;
      // One process with a stream on each sink.
      client = await pulse.play(server, { streams: 2, name: 'both' });
      const [, second] = server.streams().filter((s) => s.owner === client.pid);
      await pulse.moveStream(server, second.index, pulse.OTHER_SINK);
    });
    after(async () => {
      process.env.PULSE_SERVER = saved;
      if (client) await client.stop();
      await Promise.all([server && server.stop(), other && other.stop()]);
    });

    // The client's streams as the server holds them: [sink, channels, mute];
    // then the sinks': [name, channels, mute].
    const sinks = () => JSON.parse(server.pactl('--format=json', 'list', 'sinks'))
      .map((s) => [s.name, Object.values(s.volume).map((c) => c.value), s.mute]).sort();
    const streamsHeld = () => server.streams().filter((s) => s.owner === client.pid)
      .map((s) => [s.sink, Object.values(s.volume).map((c) => c.value), s.mute]).sort();
    const held = () => [...streamsHeld(), ...sinks()];
    // Every stream of the client, and every sink, back at 100 % / 50 %, unmuted.
    const reset = () => {
      for (const stream of server.streams().filter((s) => s.owner === client.pid)) {
        server.pactl('set-sink-input-volume', String(stream.index), String(NORM), String(NORM / 2));
        server.pactl('set-sink-input-mute', String(stream.index), '0');
      }
      for (const sink of [pulse.DEFAULT_SINK, pulse.OTHER_SINK]) {
        server.pactl('set-sink-volume', sink, String(NORM), String(NORM / 2));
        server.pactl('set-sink-mute', sink, '0');
      }
    };

    // Equal, numbers to within the server's own rounding.
    function near(actual, expected, where = 'answer') {
      if (typeof expected === 'number' && typeof actual === 'number') {
        const tolerance = Number.isInteger(expected) && expected > 2 ? step : step / NORM + 1e-9;
        assert.ok(Math.abs(actual - expected) <= tolerance, `${where}: ${actual} against ${expected}`);
      } else if (expected && typeof expected === 'object') {
        assert.equal(typeof actual, 'object', where);
        assert.deepEqual(Object.keys(actual || {}).sort(), Object.keys(expected).sort(), where);
        for (const key of Object.keys(expected)) near(actual[key], expected[key], `${where}.${key}`);
      } else {
        assert.equal(actual, expected, where);
      }
    }

    const serially = (calls) => calls.map(([name, ...args]) => mixer[name](...args));
    async function batched(calls) {
      server.freeze();
      const first = mixer.getOutputsAsync();
      let answers;
      try {
        // The listing's request is out, and the server holds it.
        await sleep(50);
        answers = calls.map(([name, ...args]) => mixer[`${name}Async`](...args));
      } finally {
        server.thaw();
      }
      await first;
      return Promise.all(answers);
    }

    // Sync and async names of the raw functions the cases use.
    const sync = { setVolume: 'setVolumeSync' };
    const socket = () => server.env.PULSE_SERVER.replace(/^unix:/, '');
    const cases = [
      ['a level on the default sink, then on every sink, scales what the first left', (p) => [
        ['setVolume', p, 0.5], ['setOutputsVolume', p, 0.8]]],
      ['0 then 0.5 on every sink', (p) => [['setOutputsVolume', p, 0], ['setOutputsVolume', p, 0.5]]],
      ['0 on one sink then 0.5 on every sink', (p) => [
        ['setOutputsVolume', p, 0, pulse.DEFAULT_SINK], ['setOutputsVolume', p, 0.5]]],
      ['0.01 then 1', (p) => [['setOutputsVolume', p, 0.01], ['setOutputsVolume', p, 1]]],
      ['the server as null, from the environment and as null again', (p) => [
        ['setOutputsVolume', p, 0.2, null, null], ['setOutputsVolume', p, 0.5], ['setOutputsVolume', p, 0.8, null, null]]],
      ['the socket with and without unix:, and a listing on the other name', (p) => [
        ['setOutputsVolume', p, 0.2, null, `unix:${socket()}`], ['setOutputsVolume', p, 0.5, null, socket()],
        ['setOutputsVolume', p, 0.8, null, `unix:${socket()}`], ['getOutputs', socket()]]],
      ['listings and sets interleaved', (p) => {
        const calls = [];
        for (let i = 0; i < 20; i++) calls.push(['getOutputs'], ['setOutputsVolume', p, (i % 5) / 5 + 0.1]);
        return [...calls, ['setOutputsMuted', p, true], ['getOutputs'], ['setOutputsMuted', p, false, pulse.OTHER_SINK],
          ['getOutputs']];
      }],
      ['two sets for one process on two sinks', (p) => [
        ['setOutputsVolume', p, 0.3, pulse.DEFAULT_SINK], ['setOutputsVolume', p, 0.7, pulse.OTHER_SINK], ['getOutputs']]],
      ['a listing right after a set', (p) => [['setOutputsVolume', p, 0.4], ['getOutputs']]],
      ['a thousand sets at 0.1, then one at 0.9', (p) => [
        ...Array.from({ length: 1000 }, () => ['setOutputsVolume', p, 0.1]), ['setOutputsVolume', p, 0.9], ['getOutputs']]],
      ['a mute between two levels, and pid 0 and an absent pid among them', (p) => [
        ['setOutputsVolume', p, 0.6], ['setOutputsMuted', p, true], ['setOutputsVolume', 0, 0.2],
        ['setOutputsVolume', 999999, 0.2], ['setOutputsVolume', p, 0.3, pulse.OTHER_SINK], ['getProcesses']]],
      ['a sink\'s own level and mute among the streams\' sets, with a listing, an unknown and an empty name', (p) => [
        ['setDeviceLevel', pulse.DEFAULT_SINK, false, 0.5], ['setOutputsVolume', p, 0.3],
        ['setDeviceLevel', pulse.DEFAULT_SINK, false, 0.25], ['setDeviceMute', pulse.OTHER_SINK, false, true],
        ['getDevices'], ['setDeviceLevel', 'no-such-sink', false, 0.2], ['setDeviceLevel', '', false, 0.2],
        ['setDeviceLevel', pulse.OTHER_SINK, false, 1.2], ['getOutputs']]],
      ['a thousand levels of a sink, then one', () => [
        ...Array.from({ length: 1000 }, (_, i) => ['setDeviceLevel', pulse.OTHER_SINK, false, (i % 10) / 10]),
        ['setDeviceLevel', pulse.OTHER_SINK, false, 0.7], ['getDevices']]],
    ];
    // What a listing answers, without what the cases do not change.
    const answerOf = (value) => (value && value.streams ? value.streams.filter((s) => s.id === client.pid) : value);

    for (const [what, make] of cases) {
      it(`as one batch as one after another: ${what}`, async () => {
        const calls = make(client.pid);
        reset();
        const one = serially(calls.map(([name, ...args]) => [sync[name] || name, ...args])).map(answerOf);
        const oneState = held();
        reset();
        const all = (await batched(calls)).map(answerOf);
        near(all, one);
        near(held(), oneState, 'the streams');
      });
    }

    it('a fresh call made just before queued calls\' deadline on a busy server is answered', async () => {
      const many = await pulse.play(server, { streams: 50, name: 'many' });
      try {
        const queued = [];
        for (let i = 0; i < 2000; i++) {
          queued.push(i % 2 ? mixer.getOutputsAsync() : mixer.setOutputsVolumeAsync(many.pid, i % 4 ? 0.5 : 0.6));
        }
        // Settled as they come, whatever the assertions below do.
        const all = Promise.allSettled(queued);
        await sleep(4800);
        const fresh = await Promise.allSettled([mixer.getOutputsAsync(), mixer.setOutputsVolumeAsync(client.pid, 0.7)]);
        assert.deepEqual(fresh.map((r) => r.status), ['fulfilled', 'fulfilled']);
        assert.equal(fresh[1].value, 2);
        const settled = await all;
        assert.deepEqual(settled.filter((r) => r.status === 'rejected').map((r) => r.reason.code), []);
      } finally {
        await many.stop();
      }
    });

    it('a server that never answers holds up no call to a healthy one', async () => {
      mixer.getOutputs(other.env.PULSE_SERVER);
      other.freeze();
      try {
        const stalled = mixer.getOutputsAsync(other.env.PULSE_SERVER);
        // Handled now: a failed assertion below must not leave it unhandled.
        stalled.catch(() => {});
        await sleep(6);
        const early = mixer.setOutputsVolumeAsync(client.pid, 0.3);
        await sleep(4500);
        const late = mixer.setOutputsVolumeAsync(client.pid, 0.6);
        assert.deepEqual(await Promise.all([early, late]), [2, 2]);
        await assert.rejects(stalled, { code: 'ERR_MIXER_TRIM_TIMEOUT' });
        near(streamsHeld().map(([, channels]) => Math.max(...channels)), [0.6 * NORM, 0.6 * NORM].map(Math.round), 'the levels');
      } finally {
        other.thaw();
      }
    });

    describe('a watcher through a freeze', () => {
      let watch;
      beforeEach(() => {
        watch = undefined;
      });
      after(() => watch && watch.close());

      it('hears one timeout, then a listing once the server answers again', async () => {
        const events = [];
        watch = mixer.watch((error) => events.push(error === null ? null : error.code));
        await pulse.until('the watch to start', () => events.length > 0);
        events.length = 0;
        server.freeze();
        try {
          await sleep(7000);
        } finally {
          server.thaw();
        }
        assert.deepEqual(events, ['ERR_MIXER_TRIM_TIMEOUT']);
        await pulse.until('a listing after the freeze', () => events.length > 1, 10000);
        assert.deepEqual(events.slice(0, 2), ['ERR_MIXER_TRIM_TIMEOUT', null]);
        watch.close();
        watch = undefined;
      });
    });
  });
}
