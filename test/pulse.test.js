'use strict';
// The Linux module against a real PulseAudio server started for this run.
const { describe, test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const pulse = require('./support/pulse');
const { run } = require('../bin/mixer-trim');

const NORM = 0x10000;
let server;
let mixer;
const clients = [];

async function play(options) {
  const client = await pulse.play(server, options);
  clients.push(client);
  return client;
}

// The per-channel volumes the server holds for each sink input.
function serverVolumes() {
  return Object.fromEntries(server.sinkInputs().map((s) => [
    s.index,
    Object.values(s.volume).map((channel) => channel.value),
  ]));
}

function openDescriptors() {
  return fs.readdirSync('/proc/self/fd').length;
}

before(async () => {
  server = await pulse.startServer();
  // libpulse reads these on every connection; HOME keeps its cookie out of
  // the real home folder.
  process.env.PULSE_SERVER = server.env.PULSE_SERVER;
  process.env.HOME = server.env.HOME;
  mixer = pulse.load();
});

afterEach(async () => {
  process.env.PULSE_SERVER = server.env.PULSE_SERVER;
  while (clients.length) await clients.pop().stop();
  for (const line of server.pactl('list', 'short', 'modules').split('\n')) {
    const [id, name] = line.split('\t');
    if (name === 'module-sine') server.pactl('unload-module', id);
  }
});

after(async () => {
  await server.stop();
});

describe('getProcesses', () => {
  test('lists nothing when nothing plays', () => {
    assert.deepEqual(mixer.getProcesses(), []);
  });

  test('lists every stream of the default sink in the server\'s order, and no other', async () => {
    const single = await play();
    const double = await play({ streams: 2, name: 'two-streams' });
    await play({ sink: pulse.OTHER_SINK });
    server.pactl('load-module', 'module-sine', `sink=${pulse.DEFAULT_SINK}`);
    await pulse.until('the sine stream', () => server.sinkInputs().length === 5);
    // The sine generator is the server's own: no client, no process.
    const list = mixer.getProcesses();
    assert.deepEqual(list, [
      { name: 'pacat', value: 1, id: single.pid },
      { name: 'streams', value: 1, id: double.pid },
      { name: 'streams', value: 1, id: double.pid },
      { name: '', value: 1, id: 0 },
    ]);
    assert.deepEqual(Object.keys(list[0]), ['name', 'value', 'id']);
  });

  test('names a stream by the application when the executable is unknown, and gives id 0 for a bad pid', async () => {
    const { spawn } = require('node:child_process');
    const child = spawn('pacat', [
      '--playback', '--raw', '--property=application.process.binary=', '--property=application.process.id=12ab',
      '--property=application.name=Radio', '/dev/zero',
    ], { env: server.env, stdio: 'ignore' });
    clients.push({
      async stop() {
        child.kill('SIGKILL');
        await pulse.until('the stream to go', () => server.sinkInputs().length === 0);
      },
    });
    await pulse.until('the stream', () => server.sinkInputs().length === 1);
    assert.deepEqual(mixer.getProcesses(), [{ name: 'Radio', value: 1, id: 0 }]);
  });

  test('reports the average of the channels over the normal volume', async () => {
    await play();
    const [stream] = server.sinkInputs();
    server.pactl('set-sink-input-volume', String(stream.index), String(NORM / 2), String(NORM));
    assert.equal(mixer.getProcesses()[0].value, 0.75);
    server.pactl('set-sink-input-volume', String(stream.index), '0', '0');
    assert.equal(mixer.getProcesses()[0].value, 0);
  });
});

describe('setVolume', () => {
  test('sets every channel of the first stream of that process, and only that one', async () => {
    const other = await play();
    const double = await play({ streams: 2 });
    const before = serverVolumes();
    const [first, second] = server.sinkInputs().filter((s) => s.properties['application.process.id'] === String(double.pid));

    assert.equal(mixer.setVolume(double.pid, 0.25), undefined);
    const after = serverVolumes();
    assert.deepEqual(after[first.index], [NORM / 4, NORM / 4]);
    assert.deepEqual(after[second.index], before[second.index]);
    const otherIndex = server.sinkInputs().find((s) => s.properties['application.process.id'] === String(other.pid)).index;
    assert.deepEqual(after[otherIndex], before[otherIndex]);
    assert.deepEqual(mixer.getProcesses().map((s) => s.value), [1, 0.25, 1]);
  });

  test('a process without a stream on the default sink is no error and changes nothing', async () => {
    await play();
    const elsewhere = await play({ sink: pulse.OTHER_SINK });
    const before = serverVolumes();
    assert.equal(mixer.setVolume(1, 0.5), undefined);
    assert.equal(mixer.setVolume(elsewhere.pid, 0.5), undefined);
    assert.deepEqual(serverVolumes(), before);
  });

  test('converts its arguments as Number() does, the level to single precision', async () => {
    const client = await play();
    const volume = () => serverVolumes()[server.sinkInputs()[0].index][0];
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
      [NaN, 1, NORM / 2], // 0: no such process
    ];
    for (const [pid, level, expected] of cases) {
      mixer.setVolume(pid, level);
      assert.equal(volume(), expected, `setVolume(${String(pid)}, ${String(level)})`);
    }
  });

  test('converts nothing beyond its two arguments', async () => {
    const client = await play();
    const third = { valueOf() { throw new Error('converted'); } };
    mixer.setVolume(client.pid, 0.5, third);
    assert.equal(mixer.getProcesses()[0].value, 0.5);
  });

  test('a conversion that throws reaches the script and nothing changes', async () => {
    const client = await play();
    const before = serverVolumes();
    const boom = { valueOf() { throw new Error('boom'); } };
    assert.throws(() => mixer.setVolume(boom, 0.5), { message: 'boom' });
    assert.throws(() => mixer.setVolume(client.pid, boom), { message: 'boom' });
    assert.throws(() => mixer.setVolume(client.pid, Symbol('level')), TypeError);
    assert.deepEqual(serverVolumes(), before);
  });

  test('refuses a level outside 0.0 to 1.0 with a RangeError and changes nothing', async () => {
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

describe('failures', () => {
  test('no server: both calls throw the server library\'s own text', () => {
    process.env.PULSE_SERVER = `unix:${path.join(server.dir, 'nobody-here')}`;
    for (const call of [() => mixer.getProcesses(), () => mixer.setVolume(1, 0.5)]) {
      assert.throws(call, (e) => e.constructor === Error && e.message === 'Connection refused');
    }
  });

  test('a server that never answers gives a timeout, not a hang', async () => {
    const socket = path.join(server.dir, 'silent');
    const silent = net.createServer(() => {});
    await new Promise((resolve) => silent.listen(socket, resolve));
    try {
      process.env.PULSE_SERVER = `unix:${socket}`;
      assert.throws(() => mixer.getProcesses(), { message: 'Timeout' });
    } finally {
      silent.close();
    }
  });

  test('clients that end during calls leave consistent results', async () => {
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

  test('every path gives back its connection, loop and descriptors', async () => {
    const client = await play({ streams: 2 });
    mixer.getProcesses();
    const before = openDescriptors();
    for (let i = 0; i < 200; i++) {
      mixer.getProcesses();
      mixer.setVolume(client.pid, (i % 10) / 10);
      mixer.setVolume(1, 0.5);
      assert.throws(() => mixer.setVolume(client.pid, 2), RangeError);
    }
    process.env.PULSE_SERVER = `unix:${path.join(server.dir, 'nobody-here')}`;
    for (let i = 0; i < 200; i++) assert.throws(() => mixer.getProcesses());
    assert.equal(openDescriptors(), before);
  });
});

test('the command-line tool lists the streams and sets a level', async () => {
  const client = await play();
  const load = () => Object.assign({}, mixer, { platform: 'pulse' });
  const out = [];
  const io = { load, out: (t) => out.push(t), err: (t) => out.push(`error: ${t}`) };
  assert.equal(run(['set', String(client.pid), '0.5'], io), 0);
  assert.equal(run(['list'], io), 0);
  assert.deepEqual(out, [
    `set process ${client.pid} to 0.5`,
    `ID${' '.repeat(String(client.pid).length - 2)}  LEVEL  NAME\n${client.pid}  0.50   pacat`,
  ]);
  process.env.PULSE_SERVER = `unix:${path.join(server.dir, 'nobody-here')}`;
  out.length = 0;
  assert.equal(run(['list'], io), 1);
  assert.deepEqual(out, ['error: mixer-trim list: Connection refused']);
});
