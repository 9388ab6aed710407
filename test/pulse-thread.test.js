'use strict';
// The Linux module's connection thread under load and faults, against both
// real servers: a watcher that keeps its own server while calls go to
// another, a frozen server that reads as a timeout, the queued calls of an
// ended worker, a worker's own PULSE_SERVER, listeners that throw, and a
// restart heard while workers keep calling.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { once } = require('node:events');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const pulse = require('./support/pulse');
const { createApi } = require('../lib/api');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const modulePath = path.join(pulse.buildDir, 'pulse.node');
const apiPath = path.join(__dirname, '..', 'lib', 'api.js');
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-engine-'));
after(() => fs.rmSync(home, { recursive: true, force: true }));

// A worker that runs `code` with `m`, the module, and posts what it answers.
function inWorker(code, options = {}) {
  const worker = new Worker(`
    const { parentPort } = require('worker_threads');
    const m = require(${JSON.stringify(modulePath)});
    (async () => { ${code} })().then((value) => parentPort.postMessage({ value }),
      (error) => parentPort.postMessage({ error: error.code || error.message }));`, Object.assign({ eval: true }, options));
  return { worker, answer: once(worker, 'message').then(([message]) => message) };
}

for (const kind of pulse.KINDS) {
  describe(kind, () => {
    const mixer = pulse.load();
    const saved = process.env.PULSE_SERVER;
    let a;
    let b;
    before(async () => {
      [a, b] = await Promise.all([pulse.startServer({ kind }), pulse.startServer({ kind })]);
    });
    after(async () => {
      process.env.PULSE_SERVER = saved;
      await Promise.all([a && a.stop(), b && b.stop()]);
    });

    it('a watcher keeps its server and lists from it while calls go to another, with no storm', async () => {
      process.env.PULSE_SERVER = a.env.PULSE_SERVER;
      let raw = 0;
      const watch = mixer.watch(() => raw++);
      const changes = [];
      const watcher = createApi('pulse', mixer).watchApps().on('change', (apps) => changes.push(apps));
      try {
        await pulse.until('the first change', () => changes.length === 1 && raw === 1);
        process.env.PULSE_SERVER = b.env.PULSE_SERVER;
        const onB = await pulse.play(b);
        assert.deepEqual((await createApi('pulse', mixer).listApps()).map((app) => app.pid), [onB.pid]);
        for (let i = 0; i < 50; i++) await mixer.getProcessesAsync();
        // Nothing happens on A: nothing is announced, and no connection to
        // it was dropped and made again.
        await sleep(3000);
        assert.equal(raw, 1);
        assert.equal(changes.length, 1);
        assert.equal(a.clientsNamed('mixer-trim'), 1);
        const onA = await pulse.play(a);
        await pulse.until('the client on A', () => changes.length >= 2 && changes[changes.length - 1].length === 1);
        assert.equal(changes[changes.length - 1][0].pid, onA.pid);
        await Promise.all([onA.stop(), onB.stop()]);
      } finally {
        watch.close();
        watcher.close();
      }
    });

    it('a frozen server gives every call a timeout, never "no server"', async () => {
      process.env.PULSE_SERVER = a.env.PULSE_SERVER;
      await mixer.getProcessesAsync();
      a.freeze();
      try {
        const wave = () => Promise.allSettled(Array.from({ length: 40 }, (_, i) =>
          (i % 2 ? mixer.getProcessesAsync() : mixer.setVolumeAsync(1, 0.5))));
        // The second wave comes after the held connection timed out.
        const results = [...await wave(), ...await wave()];
        assert.deepEqual([...new Set(results.map((r) => r.reason && r.reason.code))], ['ERR_MIXER_TRIM_TIMEOUT']);
      } finally {
        a.thaw();
      }
      assert.ok(Array.isArray(await mixer.getProcessesAsync()));
    });

    it('the calls an ended worker queued behind a stalled one are dropped, and change nothing', async () => {
      process.env.PULSE_SERVER = a.env.PULSE_SERVER;
      const client = await pulse.play(a);
      const level = () => JSON.stringify(a.streams().find((s) => s.owner === client.pid).volume);
      try {
        const before = level();
        a.freeze();
        let stalled;
        try {
          stalled = mixer.getProcessesAsync().catch(() => {});
          const { worker, answer } = inWorker(`
            for (let i = 0; i < 20; i++) m.setVolumeAsync(${client.pid}, 0.3).catch(() => {});`);
          await answer;
          await worker.terminate();
        } finally {
          a.thaw();
        }
        await stalled;
        await sleep(300);
        assert.equal(level(), before);
      } finally {
        await client.stop();
      }
    });

    it('the queued calls of an ended worker are dropped', async () => {
      process.env.PULSE_SERVER = a.env.PULSE_SERVER;
      const client = await pulse.play(a);
      const level = () => JSON.stringify(a.streams().find((s) => s.owner === client.pid).volume);
      const { worker, answer } = inWorker(`
        for (let i = 0; i < 5000; i++) m.setVolumeAsync(${client.pid}, i % 2 ? 0.2 : 0.8).catch(() => {});`);
      await answer;
      await worker.terminate();
      await sleep(100);
      const first = level();
      await sleep(500);
      assert.equal(level(), first);
      assert.equal(await mixer.setVolumeAsync(client.pid, 1), 1);
      await client.stop();
    });

    it('calls in flight when the server ends the held connection try once more; a watcher hears it as no server', {
      skip: kind === 'pulseaudio' && 'PulseAudio hands descriptors over its socket, which the relay here cannot carry',
    }, async () => {
      // A relay between the module and the server that can end every
      // connection at once, as a server that lets its clients go does.
      const relayed = new Set();
      const relay = net.createServer((inbound) => {
        const outbound = net.connect(a.env.PULSE_SERVER.replace(/^unix:/, ''));
        relayed.add(inbound);
        relayed.add(outbound);
        inbound.pipe(outbound).pipe(inbound);
        for (const socket of [inbound, outbound]) {
          socket.on('error', () => {});
          socket.on('close', () => [inbound, outbound].forEach((s) => s.destroy()));
        }
      });
      const socket = path.join(home, `${kind}-relay`);
      await new Promise((resolve) => relay.listen(socket, resolve));
      process.env.PULSE_SERVER = `unix:${socket}`;
      const events = [];
      const watch = mixer.watch((error) => events.push(error));
      const failures = [];
      let calling = true;
      try {
        await pulse.until('the watch to start', () => events.length > 0);
        const caller = (async () => {
          while (calling) await mixer.getProcessesAsync().catch((error) => failures.push(error.message));
        })();
        for (let i = 0; i < 10; i++) {
          await sleep(50);
          for (const end of relayed) end.destroy();
          relayed.clear();
        }
        calling = false;
        await caller;
      } finally {
        watch.close();
        relay.close();
        for (const end of relayed) end.destroy();
      }
      assert.deepEqual(failures, []);
      const lost = events.filter((event) => event !== null);
      assert.ok(lost.length > 0);
      for (const error of lost) assert.deepEqual([error.code, error.message], ['ERR_MIXER_TRIM_NO_SERVER', 'Connection terminated']);
    });

    it('a frozen server holds no other server\'s calls, and calls queued together for two servers each go to their own', async () => {
      const [onA, onB] = await Promise.all([pulse.play(a), pulse.play(b)]);
      const level = (server, client) => Object.values(server.streams().find((s) => s.owner === client.pid).volume)[0].value;
      try {
        // Queued at one moment: each listing sees its own server, each set lands on its own.
        const [listedA, listedB, setA, setB] = await Promise.all([
          mixer.getOutputsAsync(a.env.PULSE_SERVER), mixer.getOutputsAsync(b.env.PULSE_SERVER),
          mixer.setOutputsVolumeAsync(onA.pid, 0.25, null, a.env.PULSE_SERVER),
          mixer.setOutputsVolumeAsync(onB.pid, 0.75, null, b.env.PULSE_SERVER)]);
        assert.deepEqual([listedA.streams.map((st) => st.id), listedB.streams.map((st) => st.id)], [[onA.pid], [onB.pid]]);
        assert.deepEqual([setA, setB], [1, 1]);
        assert.deepEqual([level(a, onA), level(b, onB)], [16384, 49152]);

        await mixer.getProcessesAsync(a.env.PULSE_SERVER);
        a.freeze();
        let stalled;
        try {
          stalled = mixer.getProcessesAsync(a.env.PULSE_SERVER).then(() => 'answered', (error) => error.code);
          await sleep(200);
          const started = Date.now();
          await mixer.getProcessesAsync(b.env.PULSE_SERVER);
          assert.ok(Date.now() - started < 1000, `B answered after ${Date.now() - started} ms`);
        } finally {
          a.thaw();
        }
        // Answered after the thaw, or timed out: never lost.
        assert.ok(['answered', 'ERR_MIXER_TRIM_TIMEOUT'].includes(await stalled));
      } finally {
        await Promise.all([onA.stop(), onB.stop()]);
      }
    });

    it('a call queued behind another on a frozen server has its own 5 s', async () => {
      await mixer.getProcessesAsync(a.env.PULSE_SERVER);
      a.freeze();
      try {
        const timed = () => {
          const started = Date.now();
          return mixer.getProcessesAsync(a.env.PULSE_SERVER).then(() => ['answered'], (error) => [error.code, Date.now() - started]);
        };
        const first = timed();
        await sleep(100);
        const [code, ms] = await timed();
        assert.equal(code, 'ERR_MIXER_TRIM_TIMEOUT');
        assert.ok(ms < 6500, `the second call took ${ms} ms`);
        await first;
      } finally {
        a.thaw();
      }
    });

    it('a server that refuses every connection is tried again less and less often, 250 ms doubling to 4 s', async () => {
      // A server that takes each connection and ends it at once.
      const attempts = [];
      const refusing = net.createServer((socket) => {
        attempts.push(Date.now());
        socket.destroy();
      });
      const socket = path.join(home, `${kind}-refusing`);
      await new Promise((resolve) => refusing.listen(socket, resolve));
      const watch = mixer.watch(() => {}, true, `unix:${socket}`);
      try {
        await sleep(10000);
      } finally {
        watch.close();
        await new Promise((resolve) => refusing.close(resolve));
      }
      const gaps = attempts.slice(1).map((at, i) => at - attempts[i]);
      // Every 250 ms, forty; doubling to 4 s, about six.
      assert.ok(attempts.length >= 4 && attempts.length <= 14, `${attempts.length} attempts: ${gaps.join(', ')} ms apart`);
      assert.ok(Math.max(...gaps.slice(-2)) >= 1500, `the last gaps: ${gaps.join(', ')} ms`);
    });

    it('a call made after one that timed out with its answer held is answered once the server speaks again', {
      skip: kind === 'pulseaudio' && 'PulseAudio hands descriptors over its socket, which the relay here cannot carry',
    }, async () => {
      // A relay that can hold what the server says while it passes on what it is told.
      let holding = false;
      const held = [];
      const ends = new Set();
      const relay = net.createServer((inbound) => {
        const outbound = net.connect(a.env.PULSE_SERVER.replace(/^unix:/, ''));
        ends.add(inbound);
        ends.add(outbound);
        inbound.pipe(outbound);
        outbound.on('data', (chunk) => (holding ? held.push([inbound, chunk]) : inbound.write(chunk)));
        for (const end of [inbound, outbound]) {
          end.on('error', () => {});
          end.on('close', () => [inbound, outbound].forEach((e) => e.destroy()));
        }
      });
      const socket = path.join(home, `${kind}-holding`);
      await new Promise((resolve) => relay.listen(socket, resolve));
      const server = `unix:${socket}`;
      try {
        await mixer.getProcessesAsync(server);
        holding = true;
        const first = await mixer.getProcessesAsync(server).then(() => 'answered', (error) => error.code);
        assert.equal(first, 'ERR_MIXER_TRIM_TIMEOUT');
        const second = mixer.getProcessesAsync(server).then(() => 'answered', (error) => error.code);
        await sleep(500);
        holding = false;
        for (const [to, chunk] of held.splice(0)) to.write(chunk);
        assert.equal(await second, 'answered');
      } finally {
        // Lets go of the connection through the relay before it closes.
        try {
          mixer.getProcesses('unix:/nonexistent/mixer-trim-holding');
        } catch (error) {
          // expected
        }
        relay.close();
        for (const end of ends) end.destroy();
      }
    });

    it('a burst of 10,000 listings and 20,000 sets all resolve, over one connection, in order', async () => {
      process.env.PULSE_SERVER = a.env.PULSE_SERVER;
      const client = await pulse.play(a);
      try {
        const calls = [];
        for (let i = 0; i < 10000; i++) calls.push(mixer.getProcessesAsync());
        for (let i = 0; i < 20000; i++) calls.push(mixer.setVolumeAsync(client.pid, i % 2 ? 0.25 : 0.75));
        const outcomes = await Promise.allSettled(calls);
        const failed = outcomes.filter((o) => o.status === 'rejected').map((o) => o.reason.code);
        assert.deepEqual(failed, []);
        for (let i = 0; i < outcomes.length; i++) {
          if (i < 10000) assert.deepEqual(outcomes[i].value.map((s) => s.id), [client.pid]);
          else assert.equal(outcomes[i].value, 1);
        }
        assert.equal(a.clientsNamed('mixer-trim'), 1);
        // The last set (an odd one) is what the stream kept.
        assert.equal((await mixer.getProcessesAsync())[0].value, 0.25);
      } finally {
        await client.stop();
      }
    });

    it('a worker follows its own process.env.PULSE_SERVER', async () => {
      process.env.PULSE_SERVER = `unix:${path.join(home, 'nobody-here')}`;
      const client = await pulse.play(a);
      try {
        const own = inWorker('return (await m.getProcessesAsync()).map((s) => s.id);',
          { env: Object.assign({}, process.env, { PULSE_SERVER: a.env.PULSE_SERVER }) });
        assert.deepEqual(await own.answer, { value: [client.pid] });
        const set = inWorker(`process.env.PULSE_SERVER = ${JSON.stringify(a.env.PULSE_SERVER)};
          return m.setVolumeSync(${client.pid}, 0.5);`);
        assert.deepEqual(await set.answer, { value: 1 });
        await assert.rejects(mixer.getProcessesAsync(), { code: 'ERR_MIXER_TRIM_NO_SERVER' });
      } finally {
        await client.stop();
      }
    });

    it('a spawned child inherits none of the connection\'s descriptors', async () => {
      const report = path.join(home, `${kind}-descriptors`);
      const script = `
        const { execFileSync } = require('child_process');
        const fs = require('fs');
        const m = require(${JSON.stringify(modulePath)});
        // What a child holds beyond its standard streams, but for the
        // descriptor its own listing opens.
        const held = () => execFileSync('sh', ['-c',
          'for f in /proc/self/fd/*; do [ "\${f##*/}" -gt 2 ] && readlink "$f"; done; true'], { env: { PATH: process.env.PATH } })
          .toString().split('\\n').filter((t) => t && !t.startsWith('/proc/'));
        const before = held();
        const watch = m.watch(() => {});
        m.getProcessesAsync().then(() => {
          fs.writeFileSync(process.argv[1], JSON.stringify(held().filter((t) => !before.includes(t))));
          watch.close();
        });`;
      assert.equal(await pulse.nodeScript(script, { env: a.env, args: [report] }), 0);
      assert.deepEqual(JSON.parse(fs.readFileSync(report, 'utf8')), []);
    });

    it('a listener that throws is the script\'s uncaught exception, and the watcher goes on', async () => {
      const marker = path.join(home, `${kind}-watching`);
      const script = `
        const mod = require(${JSON.stringify(modulePath)});
        const api = require(${JSON.stringify(apiPath)}).createApi('pulse', mod);
        const uncaught = new Set();
        process.on('uncaughtException', (error) => uncaught.add(error.message));
        const raw = mod.watch(() => { throw new Error('raw'); });
        let changes = 0;
        const watcher = api.watchApps().on('change', () => {
          if (++changes === 1) {
            require('fs').writeFileSync(process.argv[1], '');
            throw new Error('api');
          }
          raw.close();
          watcher.close();
          process.exitCode = uncaught.has('raw') && uncaught.has('api') ? 0 : 3;
        });`;
      const ran = pulse.nodeScript(script, { env: a.env, args: [marker], limit: 15000 });
      await pulse.until('the first change', () => fs.existsSync(marker), 15000);
      const client = await pulse.play(a);
      assert.equal(await ran, 0);
      await client.stop();
    });

    it('a restart is heard while eight workers keep calling', async () => {
      process.env.PULSE_SERVER = a.env.PULSE_SERVER;
      const events = [];
      const watch = mixer.watch((error) => events.push(error ? error.code : 'change'));
      const workers = [];
      try {
        await pulse.until('the watch to start', () => events.includes('change'));
        for (let i = 0; i < 8; i++) {
          workers.push(inWorker(`
            for (;;) await m.getProcessesAsync().catch(() => new Promise((resolve) => setTimeout(resolve, 5)));`).worker);
        }
        await sleep(300);
        await a.kill();
        await pulse.until('the loss', () => events.includes('ERR_MIXER_TRIM_NO_SERVER'));
        const lost = events.length;
        await a.restart();
        await pulse.until('the server back', () => events.slice(lost).includes('change'));
      } finally {
        watch.close();
        await Promise.all(workers.map((worker) => worker.terminate()));
      }
    });

    if (kind === 'pulseaudio') {
      it('a thousand watches opened and closed make a handful of connections', async () => {
        process.env.PULSE_SERVER = a.env.PULSE_SERVER;
        // PulseAudio numbers its clients in order: pactl's own tells how many came before.
        const lastClient = () => Math.max(...a.pactl('list', 'clients', 'short').trim().split('\n').map((l) => Number(l.split('\t')[0])));
        const first = lastClient();
        for (let i = 0; i < 1000; i++) {
          let heard;
          const greeted = new Promise((resolve) => { heard = resolve; });
          const watch = mixer.watch(() => heard());
          await greeted;
          watch.close();
        }
        assert.ok(lastClient() - first <= 5, `${lastClient() - first} clients for 1,000 watches`);
      });
    }
  });
}
