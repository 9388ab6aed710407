'use strict';
// The Linux module against both real servers that speak PulseAudio's
// protocol, each started for this run: PulseAudio, and PipeWire with
// WirePlumber and pipewire-pulse. The same cases run on both; native PipeWire
// clients exist only on the second.
const { describe, test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const pulse = require('./support/pulse');
const { Worker } = require('node:worker_threads');
const { once } = require('node:events');

const NORM = 0x10000;
const mixer = pulse.load();
// libpulse keeps a cookie in the home folder: this run's own, not the user's.
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-home-'));
process.env.HOME = home;
const nowhere = path.join(home, 'nobody-here');
after(() => fs.rmSync(home, { recursive: true, force: true }));

function openDescriptors() {
  return fs.readdirSync('/proc/self/fd').length;
}

const modulePath = path.join(pulse.buildDir, 'pulse.node');
// A Node.js process with the module's path as process.argv[1].
const withModule = (code, options = {}) =>
  pulse.nodeScript(code, { ...options, args: [modulePath, ...(options.args || [])] });

// Resolves once `events` has stopped growing for a moment.
async function quiet(events) {
  for (;;) {
    const count = events.length;
    await new Promise((resolve) => setTimeout(resolve, 200));
    if (events.length === count) return;
  }
}

for (const kind of pulse.KINDS) {
  describe(kind, () => {
    let server;
    const clients = [];
    const modules = [];

    async function play(options) {
      const client = await pulse.play(server, options);
      clients.push(client);
      return client;
    }

    // A stream of the server's own, with no client and so no process: the
    // monitor of the other sink looped back into the default one.
    async function ownerless() {
      const before = server.sinkInputs().length;
      modules.push(server.pactl('load-module', 'module-loopback', `source=${pulse.OTHER_SINK}.monitor`,
        `sink=${pulse.DEFAULT_SINK}`).trim());
      await pulse.untilMore(server, before, 1, 'the loopback stream');
    }

    // The per-channel volumes the server holds for each sink input.
    function serverVolumes() {
      return Object.fromEntries(server.sinkInputs().map((s) => [
        s.index,
        Object.values(s.volume).map((channel) => channel.value),
      ]));
    }
    const indexOf = (pid) => server.streams().find((s) => s.owner === pid).index;

    before(async () => {
      server = await pulse.startServer({ kind });
    });

    afterEach(async () => {
      process.env.PULSE_SERVER = server.env.PULSE_SERVER;
      while (clients.length) await clients.pop().stop();
      while (modules.length) server.pactl('unload-module', modules.pop());
      await pulse.until('no stream to be left', () => server.sinkInputs().length === 0);
    });

    after(async () => {
      if (server) await server.stop();
    });

    // libpulse reads the server's address on every connection: each test
    // starts pointed at this server.
    const it = (name, fn) => test(name, async () => {
      process.env.PULSE_SERVER = server.env.PULSE_SERVER;
      await fn();
    });

    describe('getProcesses', () => {
      it('lists nothing when nothing plays', () => {
        assert.deepEqual(mixer.getProcesses(), []);
      });

      it('lists every stream of the default sink in the server\'s order, and no other', async () => {
        const single = await play();
        const double = await play({ streams: 2, name: 'two-streams' });
        await play({ sink: pulse.OTHER_SINK });
        await ownerless();
        const list = mixer.getProcesses();
        assert.deepEqual(list, [
          { name: 'pacat', value: 1, id: single.pid },
          { name: 'streams', value: 1, id: double.pid },
          { name: 'streams', value: 1, id: double.pid },
          { name: '', value: 1, id: 0 },
        ]);
        assert.deepEqual(Object.keys(list[0]), ['name', 'value', 'id']);
      });

      it('names a stream by the application when the executable is unknown, and gives id 0 for a bad pid', async () => {
        await play({
          anonymous: true,
          properties: { 'application.process.binary': '', 'application.process.id': '12ab', 'application.name': 'Radio' },
        });
        assert.deepEqual(mixer.getProcesses(), [{ name: 'Radio', value: 1, id: 0 }]);
      });

      it('reports the average of the channels over the normal volume', async () => {
        const client = await play();
        const index = String(indexOf(client.pid));
        server.pactl('set-sink-input-volume', index, String(NORM / 2), String(NORM));
        assert.equal(mixer.getProcesses()[0].value, 0.75);
        server.pactl('set-sink-input-volume', index, '0', '0');
        assert.equal(mixer.getProcesses()[0].value, 0);
      });
    });

    describe('setVolume', () => {
      it('sets every channel of every stream of that process, and no other', async () => {
        const other = await play();
        const double = await play({ streams: 2 });
        const before = serverVolumes();
        const own = server.streams().filter((s) => s.owner === double.pid).map((s) => s.index);

        assert.equal(mixer.setVolume(double.pid, 0.25), undefined);
        const after = serverVolumes();
        for (const index of own) assert.deepEqual(after[index], [NORM / 4, NORM / 4]);
        assert.deepEqual(after[indexOf(other.pid)], before[indexOf(other.pid)]);
        assert.deepEqual(mixer.getProcesses().map((s) => s.value), [1, 0.25, 0.25]);
        // The counting forms answer how many streams they set.
        assert.equal(mixer.setVolumeSync(double.pid, 0.5), 2);
        assert.equal(await mixer.setVolumeAsync(other.pid, 0.5), 1);
        assert.equal(mixer.setVolumeSync(1, 0.5), 0);
        assert.deepEqual(mixer.getProcesses().map((s) => s.value), [0.5, 0.5, 0.5]);
      });

      it('a process without a stream on the default sink is no error and changes nothing', async () => {
        await play();
        const elsewhere = await play({ sink: pulse.OTHER_SINK });
        const before = serverVolumes();
        assert.equal(mixer.setVolume(1, 0.5), undefined);
        assert.equal(mixer.setVolume(elsewhere.pid, 0.5), undefined);
        assert.deepEqual(serverVolumes(), before);
      });

      it('a pid that converts to 0 names no stream, not even one whose owner is unknown', async () => {
        await ownerless();
        await play();
        const before = serverVolumes();
        for (const pid of [0, -0, NaN, undefined, 'abc', null, 2 ** 32]) {
          assert.equal(mixer.setVolume(pid, 0.5), undefined, String(pid));
        }
        assert.deepEqual(serverVolumes(), before);
      });

      it('converts its arguments as Number() does, the level to single precision', async () => {
        const client = await play();
        const volume = () => serverVolumes()[indexOf(client.pid)][0];
        const cases = [
          // [pid, level, channel volume afterwards]
          [String(client.pid), '0.5', NORM / 2],
          [client.pid + 0.9, 0.75, (NORM * 3) / 4],
          [{ valueOf: () => client.pid }, true, NORM],
          [client.pid, 0.3, Math.round(Math.fround(0.3) * NORM)],
          [client.pid, 1 + 1e-9, NORM], // single precision makes it 1
          [client.pid, -0, 0],
          [client.pid - 2 ** 32, 0.5, NORM / 2], // modulo 2^32
          [-1, 1, NORM / 2], // 4294967295: no such process
          [NaN, 1, NORM / 2], // 0: no process
        ];
        for (const [pid, level, expected] of cases) {
          mixer.setVolume(pid, level);
          assert.equal(volume(), expected, `setVolume(${String(pid)}, ${String(level)})`);
        }
      });

      it('converts its two arguments in order, and nothing beyond them', async () => {
        const client = await play();
        const order = [];
        const third = { valueOf() { throw new Error('converted'); } };
        mixer.setVolume({ valueOf: () => (order.push('pid'), client.pid) },
          { valueOf: () => (order.push('level'), 0.5) }, third);
        assert.deepEqual(order, ['pid', 'level']);
        assert.equal(mixer.getProcesses()[0].value, 0.5);
      });

      it('a conversion that throws reaches the script and nothing changes', async () => {
        const client = await play();
        const before = serverVolumes();
        const boom = { valueOf() { throw new Error('boom'); } };
        assert.throws(() => mixer.setVolume(boom, 0.5), { message: 'boom' });
        assert.throws(() => mixer.setVolume(client.pid, boom), { message: 'boom' });
        assert.throws(() => mixer.setVolume(client.pid, Symbol('level')), TypeError);
        assert.deepEqual(serverVolumes(), before);
      });

      it('refuses a level outside 0.0 to 1.0 with a RangeError and changes nothing', async () => {
        const client = await play();
        const before = serverVolumes();
        for (const level of [1.5, -0.1, NaN, Infinity, 'loud', undefined]) {
          assert.throws(
            () => (level === undefined ? mixer.setVolume(client.pid) : mixer.setVolume(client.pid, level)),
            (e) => e.constructor === RangeError && e.message === 'The level must be from 0.0 to 1.0',
            String(level),
          );
        }
        assert.deepEqual(serverVolumes(), before);
      });
    });

    if (kind === 'pipewire') {
      describe('native PipeWire clients', () => {
        it('are listed under the pid and executable of their client, and set by pid', async () => {
          const native = await play({ native: true });
          const pacat = await play();
          await play({ native: true, sink: pulse.OTHER_SINK });
          const [stream] = server.sinkInputs();
          // The stream itself carries neither.
          assert.equal(stream.properties['application.process.id'], undefined);
          assert.deepEqual(mixer.getProcesses(), [
            { name: 'pw-cat', value: 1, id: native.pid },
            { name: 'pacat', value: 1, id: pacat.pid },
          ]);
          mixer.setVolume(native.pid, 0.25);
          assert.deepEqual(serverVolumes()[stream.index], [NORM / 4, NORM / 4]);
          assert.deepEqual(mixer.getProcesses().map((s) => s.value), [0.25, 1]);
        });
      });
    }

    describe('the held connection', () => {
      const ours = () => server.clientsNamed('mixer-trim');
      // It closes 5 s after the last call.
      const untilClosed = () => pulse.until('the idle connection to close', () => ours() === 0, 9000);

      it('serves every call on one connection, follows PULSE_SERVER, and closes when idle with its descriptors given back', async () => {
        const client = await play({ streams: 2 });
        mixer.getProcesses();
        await untilClosed();
        const before = openDescriptors();
        for (let i = 0; i < 200; i++) {
          mixer.getProcesses();
          mixer.setVolume(client.pid, (i % 10) / 10);
          mixer.setVolume(1, 0.5);
          assert.throws(() => mixer.setVolume(client.pid, 2), RangeError);
        }
        await Promise.all(Array.from({ length: 50 }, (_, i) =>
          (i % 2 ? mixer.getProcessesAsync() : mixer.setVolumeAsync(client.pid, 0.5))));
        assert.equal(ours(), 1);
        process.env.PULSE_SERVER = `unix:${nowhere}`;
        for (let i = 0; i < 10; i++) assert.throws(() => mixer.getProcesses(), { code: 'ERR_MIXER_TRIM_NO_SERVER' });
        assert.equal(ours(), 0);
        process.env.PULSE_SERVER = server.env.PULSE_SERVER;
        mixer.getProcesses();
        assert.equal(ours(), 1);
        await untilClosed();
        assert.equal(openDescriptors(), before);
      });

      it('switches server when PULSE_SERVER changes between calls', async () => {
        const second = await pulse.startServer({ kind });
        try {
          const there = await pulse.play(second);
          const here = await play();
          for (const [where, pid] of [[server, here.pid], [second, there.pid], [server, here.pid]]) {
            process.env.PULSE_SERVER = where.env.PULSE_SERVER;
            assert.deepEqual(mixer.getProcesses().map((s) => s.id), [pid]);
          }
          await there.stop();
        } finally {
          await second.stop();
        }
      });

      it('a worker that used it, and a short script, leave nothing on the server or in the process', async () => {
        await play();
        // This process lets go of its own: a call to another server moves it.
        process.env.PULSE_SERVER = `unix:${nowhere}`;
        assert.throws(() => mixer.getProcesses());
        process.env.PULSE_SERVER = server.env.PULSE_SERVER;
        assert.equal(ours(), 0);
        const report = path.join(home, `report-${kind}.json`);
        const code = `
          const { Worker } = require('worker_threads');
          const fs = require('fs');
          const { execFileSync } = require('child_process');
          const threads = () => fs.readdirSync('/proc/self/task')
            .filter((t) => fs.readFileSync('/proc/self/task/' + t + '/comm', 'utf8').trim() === 'mixer-trim').length;
          // pactl without the sanitizer runtime that this script may have.
          const env = Object.assign({}, process.env, { LD_PRELOAD: '' });
          const clients = () => JSON.parse(execFileSync('pactl', ['--format=json', 'list', 'clients'], { encoding: 'utf8', env }))
            .filter((c) => c.properties['application.name'] === 'mixer-trim').length;
          const fds = () => fs.readdirSync('/proc/self/fd').length;
          const before = fds();
          const worker = new Worker(
            "const { parentPort, workerData } = require('worker_threads');" +
            "parentPort.postMessage(require(workerData.module).getProcesses().length);" +
            "parentPort.once('message', () => parentPort.close());",
            { eval: true, workerData: { module: process.argv[1] } });
          worker.once('message', (listed) => {
            const during = { listed, threads: threads(), clients: clients() };
            worker.once('exit', () => fs.writeFileSync(process.argv[2], JSON.stringify({
              during, after: { threads: threads(), clients: clients() }, fds: fds() - before })));
            worker.postMessage('end');
          });`;
        assert.equal(await withModule(code, { args: [report] }), 0);
        assert.deepEqual(JSON.parse(fs.readFileSync(report, 'utf8')), {
          during: { listed: 1, threads: 1, clients: 1 }, after: { threads: 0, clients: 0 }, fds: 0,
        });
        // It keeps nothing alive: a script that made calls ends at once, well
        // before the idle close, and its connection with it.
        const started = Date.now();
        assert.equal(await withModule(
          'const m = require(process.argv[1]); m.getProcesses(); m.getProcessesAsync().then(() => m.setVolume(1, 0.5))'), 0);
        assert.ok(Date.now() - started < 4000, `it took ${Date.now() - started} ms`);
        assert.equal(ours(), 0);
      });

      it('16 workers calling at once, and 16 processes started at once, see no refused connection', async () => {
        const code = `const { parentPort, workerData } = require('worker_threads');
          const mixer = require(workerData.module);
          parentPort.once('message', () => {
            const failed = [];
            for (let i = 0; i < 50; i++) {
              try { if (i % 2) mixer.getProcesses(); else mixer.setVolume(1, 0.5); } catch (e) { failed.push(e.message); }
            }
            parentPort.postMessage(failed);
          });
          parentPort.postMessage('ready');`;
        const workers = Array.from({ length: 16 }, () => new Worker(code, { eval: true, workerData: { module: modulePath } }));
        try {
          await Promise.all(workers.map((w) => once(w, 'message')));
          const results = workers.map((w) => once(w, 'message'));
          for (const w of workers) w.postMessage('go');
          assert.deepEqual((await Promise.all(results)).flatMap(([failed]) => failed), []);
        } finally {
          await Promise.all(workers.map((w) => w.terminate()));
        }
        const script = `const m = require(process.argv[1]); let failed = 0;
          for (let i = 0; i < 20; i++) { try { m.getProcesses(); } catch (e) { failed++; } }
          process.exitCode = failed;`;
        const codes = await Promise.all(Array.from({ length: 16 }, () => withModule(script)));
        assert.deepEqual(codes, new Array(16).fill(0));
      });
    });

    describe('the Promise forms', () => {
      it('answer as the calls do', async () => {
        const client = await play({ streams: 2 });
        assert.deepEqual(await mixer.getProcessesAsync(), mixer.getProcesses());
        assert.equal(await mixer.setVolumeAsync(client.pid, 0.5), 2);
        assert.equal(await mixer.setVolumeAsync(0, 0.5), 0);
        await assert.rejects(mixer.setVolumeAsync(client.pid, 2), RangeError);
        await assert.rejects(mixer.setVolumeAsync({ valueOf() { throw new Error('boom'); } }, 0.5), { message: 'boom' });
        assert.deepEqual((await mixer.getProcessesAsync()).map((s) => s.value), [0.5, 0.5]);
      });

      it('a frozen server rejects them after the timeout while the timers keep firing', async () => {
        const client = await play();
        mixer.getProcesses();
        let ticks = 0;
        const timer = setInterval(() => ticks++, 100);
        server.freeze();
        try {
          const results = await Promise.allSettled([mixer.getProcessesAsync(), mixer.setVolumeAsync(client.pid, 0.5)]);
          for (const result of results) {
            assert.equal(result.status, 'rejected');
            assert.equal(result.reason.message, 'Timeout');
            assert.equal(result.reason.code, 'ERR_MIXER_TRIM_TIMEOUT');
          }
        } finally {
          server.thaw();
          clearInterval(timer);
        }
        assert.ok(ticks >= 30, `${ticks} ticks in 5 s`);
        assert.deepEqual(await mixer.getProcessesAsync(), [{ name: 'pacat', value: 1, id: client.pid }]);
      });
    });

    describe('watch', () => {
      it('tells of a client that starts, changes and stops, and nothing after close()', async () => {
        const events = [];
        const watcher = mixer.watch((event) => events.push(event));
        try {
          await pulse.until('the event of the subscription', () => events.length > 0);
          let client;
          const steps = [
            ['a client starts', async () => { client = await play(); }],
            ['its volume changes', () => server.pactl('set-sink-input-volume', String(indexOf(client.pid)), '50%')],
            ['it stops', () => client.stop()],
          ];
          for (const [what, action] of steps) {
            await quiet(events);
            const count = events.length;
            await action();
            await pulse.until(`an event when ${what}`, () => events.length > count);
          }
          assert.ok(events.every((event) => event === null), String(events));
        } finally {
          watcher.close();
          watcher.close();
        }
        const count = events.length;
        await play();
        await new Promise((resolve) => setTimeout(resolve, 300));
        assert.equal(events.length, count);
      });

      it('keeps the process alive only while it is open and persistent', async () => {
        const cases = [
          // [what the script does, whether it ends by itself]
          ['m.watch(() => {}, false)', true],
          ['const w = m.watch(() => {}); w.unref()', true],
          ['const w = m.watch(() => {}); setTimeout(() => w.close(), 300)', true],
          ['m.watch(() => {})', false],
        ];
        for (const [code, ends] of cases) {
          const exit = await withModule(`const m = require(process.argv[1]); ${code}`, { limit: 3000 });
          assert.equal(exit, ends ? 0 : 'SIGKILL', code);
        }
      });
    });

    describe('the server failing', () => {
      it('clients that end during calls leave consistent results', async () => {
        for (let round = 0; round < 5; round++) {
          const client = await play({ streams: 3 });
          setTimeout(() => client.child.kill('SIGKILL'), 2);
          const deadline = Date.now() + 2000;
          let gone = false;
          while (!gone && Date.now() < deadline) {
            mixer.setVolume(client.pid, 0.5);
            const ids = mixer.getProcesses().map((s) => s.id);
            assert.ok(ids.every((id) => id === client.pid), JSON.stringify(ids));
            gone = ids.length === 0;
            await new Promise((resolve) => setImmediate(resolve));
          }
          assert.ok(gone, 'the ended client\'s streams went');
        }
      });

      it('a frozen server gives a timeout, and answers again once it runs', async () => {
        const client = await play();
        server.freeze();
        try {
          for (const call of [() => mixer.getProcesses(), () => mixer.setVolume(client.pid, 0.5)]) {
            assert.throws(call, (e) => e.constructor === Error && e.message === 'Timeout');
          }
        } finally {
          server.thaw();
        }
        assert.deepEqual(mixer.getProcesses(), [{ name: 'pacat', value: 1, id: client.pid }]);
      });

      // Last: the server is replaced.
      it('a server killed during calls fails them with its text, and a new one is answered and watched', async () => {
        const client = await play();
        const events = [];
        const watcher = mixer.watch((event) => events.push(event));
        // Closed on every way out, a failed assertion's included.
        let again;
        try {
          await pulse.until('the event of the subscription', () => events.length > 0);
          const seen = [];
          const killed = new Promise((resolve) => setTimeout(resolve, 20)).then(() => server.kill());
          const deadline = Date.now() + 5000;
          while (seen[seen.length - 1] !== 'Connection refused' && Date.now() < deadline) {
            try {
              mixer.setVolume(client.pid, 0.5);
              mixer.getProcesses();
            } catch (error) {
              assert.equal(error.constructor, Error);
              seen.push(error.message);
            }
            await new Promise((resolve) => setImmediate(resolve));
          }
          await killed;
          assert.ok(seen.length > 0, 'the calls failed');
          assert.equal(seen[seen.length - 1], 'Connection refused');
          const texts = new Set(seen);
          texts.delete('Connection refused');
          texts.delete('Connection terminated');
          assert.deepEqual([...texts], []);
          // Its clients went with it.
          for (const gone of clients.splice(0)) await gone.child.stop();

          await pulse.until('the watcher to hear of it', () => events.some((e) => e !== null));
          const lost = events.filter((e) => e !== null);
          assert.deepEqual(lost.map((e) => [e.constructor, e.code]), [[Error, 'ERR_MIXER_TRIM_NO_SERVER']]);
          assert.match(lost[0].message, /^Connection (terminated|refused)$/);

          await server.restart();
          assert.deepEqual(mixer.getProcesses(), []);
          // Subscribed again: a new client is news.
          await pulse.until('the watcher to subscribe again', () => events[events.length - 1] === null);
          await quiet(events);
          const count = events.length;
          again = await play();
          await pulse.until('an event for the new client', () => events.length > count);
        } finally {
          watcher.close();
        }
        mixer.setVolume(again.pid, 0.5);
        assert.deepEqual(mixer.getProcesses(), [{ name: 'pacat', value: 0.5, id: again.pid }]);
      });
    });
  });
}

describe('without a server', () => {
  test('both calls throw the server library\'s own text', () => {
    process.env.PULSE_SERVER = `unix:${nowhere}`;
    for (const call of [() => mixer.getProcesses(), () => mixer.setVolume(1, 0.5)]) {
      assert.throws(call, (e) => e.constructor === Error && e.message === 'Connection refused' &&
        e.code === 'ERR_MIXER_TRIM_NO_SERVER');
    }
  });

  test('the Promise forms reject with the same coded errors', async () => {
    process.env.PULSE_SERVER = `unix:${nowhere}`;
    for (const call of [() => mixer.getProcessesAsync(), () => mixer.setVolumeAsync(1, 0.5)]) {
      await assert.rejects(call(), { message: 'Connection refused', code: 'ERR_MIXER_TRIM_NO_SERVER' });
    }
  });

  test('never starts a sound server of its own', async () => {
    // libpulse would start one only for a user other than root, with no
    // server named and a client.conf that allows it: run as nobody, with a
    // stand-in daemon that only tells that it was started.
    const asRoot = process.getuid() === 0;
    const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-nospawn-'));
    const daemon = path.join(runtime, 'daemon');
    const started = path.join(runtime, 'started');
    fs.writeFileSync(daemon, `#!/bin/sh\ntouch '${started}'\nexit 1\n`, { mode: 0o755 });
    fs.writeFileSync(path.join(runtime, 'client.conf'), `autospawn = yes\ndaemon-binary = ${daemon}\n`);
    if (asRoot) fs.chownSync(runtime, 65534, 65534);
    try {
      const script = `require(${JSON.stringify(path.join(pulse.buildDir, 'pulse.node'))}).getProcessesAsync().then(
        () => process.exit(2), (error) => process.exit(error.code === 'ERR_MIXER_TRIM_NO_SERVER' ? 0 : 3));`;
      const env = Object.assign({}, process.env, { HOME: runtime, XDG_RUNTIME_DIR: runtime,
        PULSE_CLIENTCONFIG: path.join(runtime, 'client.conf') });
      delete env.PULSE_SERVER;
      assert.equal(await pulse.nodeScript(script, { env, uid: asRoot ? 65534 : undefined }), 0);
      assert.equal(fs.existsSync(started), false);
    } finally {
      fs.rmSync(runtime, { recursive: true, force: true });
    }
  });

  test('a server that never answers gives a timeout, not a hang', async () => {
    const socket = path.join(home, 'silent');
    const silent = net.createServer(() => {});
    await new Promise((resolve) => silent.listen(socket, resolve));
    try {
      process.env.PULSE_SERVER = `unix:${socket}`;
      assert.throws(() => mixer.getProcesses(), { message: 'Timeout', code: 'ERR_MIXER_TRIM_TIMEOUT' });
    } finally {
      silent.close();
    }
  });
});
