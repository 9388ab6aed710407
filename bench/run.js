'use strict';
// Figures only: per-call cost and resident memory around many calls. Nothing
// here fails on time.
require('../tools/needs-node')(18, 'npm run bench');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const CALLS = 100000;

function rssMiB() {
  return (process.memoryUsage.rss() / 1048576).toFixed(1);
}

function perCall(fn, calls) {
  for (let i = 0; i < Math.min(1000, calls); i++) fn();
  const start = performance.now();
  for (let i = 0; i < calls; i++) fn();
  return ((performance.now() - start) * 1000) / calls;
}

function row(label, micros, before, after) {
  console.log(`${label.padEnd(40)} ${micros.toFixed(2).padStart(9)} µs/call   RSS ${before} MiB -> ${after} MiB`);
}

function measure(label, fn, calls = CALLS) {
  if (global.gc) global.gc();
  const before = rssMiB();
  const micros = perCall(fn, calls);
  if (global.gc) global.gc();
  row(label, micros, before, rssMiB());
}

async function windows() {
  const win32 = require('../test/support/win32');
  const mixer = win32.load();
  console.log(`mixerTrim (simulated Windows world), ${CALLS} calls each`);
  for (const count of [1, 10, 100]) {
    const sessions = Array.from({ length: count }, (_, i) => ({ pid: 1000 + i, level: 0.5 }));
    const processes = Object.fromEntries(sessions.map((s) => [s.pid, `\\Device\\HarddiskVolume3\\Apps\\app${s.pid}.exe`]));
    // No call log: it would be the simulated world's cost and memory, not the module's.
    win32.reset({ sessions, processes, log: false });
    measure(`getProcesses, ${count} session${count > 1 ? 's' : ''}`, () => mixer.getProcesses());
  }
  const sessions = Array.from({ length: 10 }, (_, i) => ({ pid: 1000 + i, level: 0.5 }));
  win32.reset({ sessions, log: false });
  measure('setVolume, 10 sessions, last one', () => mixer.setVolume(1009, 0.25));
  const { live } = win32.state();
  console.log(`still held afterwards: ${live.objects} COM references, ${live.strings} strings, ${live.handles} handles`);

  // The engine through its own thread, and mixerTrim, on the same world:
  // two devices, the sessions split between them (mixerTrim sees the default's).
  const engine = win32.loadEngine();
  const calls = 2000;
  console.log(`\nwinaudio (the engine's thread) beside mixerTrim, two devices, ${calls} calls each`);
  for (const count of [10, 100]) {
    const sessions = Array.from({ length: count }, (_, i) => ({ pid: 1000 + i, level: 0.5 }));
    const processes = Object.fromEntries(sessions.map((s) => [s.pid, `\\Device\\HarddiskVolume3\\Apps\\app${s.pid}.exe`]));
    const half = count / 2;
    win32.reset({
      devices: [
        { id: 'speakers', name: 'Speakers', default: true, sessions: sessions.slice(0, half) },
        { id: 'headset', name: 'Headset', sessions: sessions.slice(half) },
      ],
      processes,
      log: false,
    });
    measure(`engine getOutputs, ${count} sessions`, () => engine.getOutputs(), calls);
    measure(`engine setOutputsVolume, ${count} sessions`, () => engine.setOutputsVolume(1000, 0.25), calls);
    measure(`mixerTrim getProcesses, ${count / 2} on the default`, () => mixer.getProcesses(), calls);
    measure(`mixerTrim setVolume, ${count / 2} on the default`, () => mixer.setVolume(1000, 0.25), calls);
  }
  const after = win32.state().live;
  console.log(`still held afterwards: ${after.objects} COM references, ${after.strings} strings, ${after.handles} handles`);

  // The audio service down for 10 s while a watch is open: every call the
  // engine makes meanwhile (the world's call log counts each), and how soon
  // it hears the service again once it is back.
  const world = {
    devices: [
      { id: 'speakers', name: 'Speakers', default: true, sessions: [{ pid: 1000, level: 0.5 }] },
      { id: 'headset', name: 'Headset', sessions: [] },
    ],
    processes: { 1000: '\\Device\\HarddiskVolume3\\Apps\\app1000.exe' },
  };
  win32.reset(world);
  const events = [];
  const watch = engine.watch((error) => events.push([Date.now(), error]));
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  while (events.length === 0) await wait(10);
  const before = win32.state().calls.length;
  win32.change({ ...world, restart: 'down' });
  await wait(10000);
  const asked = win32.state().calls.length - before;
  const told = events.filter(([, error]) => error).length;
  const back = Date.now();
  const heard = events.length;
  win32.change(world);
  while (events.length === heard && Date.now() - back < 5000) await wait(5);
  console.log(`\nthe audio service down for 10 s with a watch open: ${asked} calls into it (${(asked / 10).toFixed(1)} a second), ` +
    `the outage told ${told} time${told === 1 ? '' : 's'}, heard again ${Date.now() - back} ms after it returned`);
  watch.close();
}

async function macos() {
  const darwin = require('../test/support/darwin');
  const volume = darwin.load();
  const table = require('node:fs').readdirSync('/proc').filter((d) => /^\d+$/.test(d)).length;
  console.log(`\nvolume (GNUstep Foundation, libproc over /proc), this machine's ${table} processes`);
  const rounds = 200;
  const ours = perCall(() => volume.getProcesses(), rounds);
  console.log(`${'getProcesses, one call'.padEnd(40)} ${ours.toFixed(2).padStart(9)} µs/call`);
  try {
    const { default: psList } = await import('ps-list');
    await psList();
    const start = performance.now();
    for (let i = 0; i < rounds; i++) await psList();
    const theirs = ((performance.now() - start) * 1000) / rounds;
    console.log(`${'ps-list, one listing'.padEnd(40)} ${theirs.toFixed(2).padStart(9)} µs/call`);
    console.log(`${'ratio ps-list / getProcesses'.padEnd(40)} ${(theirs / ours).toFixed(2).padStart(9)}`);
  } catch (error) {
    console.log(`ps-list could not run here (${error.message.split('\n')[0]}); no ratio`);
  }
  measure('getProcesses, 10000 calls', () => volume.getProcesses(), 10000);
}

// CPU time that a set of processes has spent, in nanoseconds, from the
// scheduler's own count for each of their threads.
function cpuNanos(pids) {
  const fs = require('node:fs');
  let total = 0;
  for (const pid of pids) {
    let tasks = [];
    try {
      tasks = fs.readdirSync(`/proc/${pid}/task`);
    } catch (error) {
      continue;
    }
    for (const task of tasks) {
      try {
        total += Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
      } catch (error) {
        // the thread ended in between
      }
    }
  }
  return total;
}

// µs per call here and the servers' µs of CPU per call.
function costs(server, fn, calls) {
  for (let i = 0; i < Math.min(20, calls); i++) fn(i);
  const cpu = cpuNanos(server.daemons);
  const start = performance.now();
  for (let i = 0; i < calls; i++) fn(i);
  const micros = ((performance.now() - start) * 1000) / calls;
  return { micros, server: (cpuNanos(server.daemons) - cpu) / 1000 / calls };
}

// The C floor (floor.c), built once: a plain client on one held connection.
let floorProgram;
function floor(server, pid, rounds) {
  const { execFileSync } = require('node:child_process');
  if (!floorProgram) {
    floorProgram = path.join(require('node:os').tmpdir(), `mixer-trim-floor-${process.pid}`);
    execFileSync('cc', ['-O2', '-o', floorProgram, path.join(__dirname, 'floor.c'), '-lpulse']);
    process.on('exit', () => require('node:fs').rmSync(floorProgram, { force: true }));
  }
  return JSON.parse(execFileSync(floorProgram, [String(pid), String(rounds)], { env: server.env, encoding: 'utf8' }));
}

// Calls made all at once with 50 streams, as one batch serves them, beside
// the floor of what that batch must do: one look, then one level per stream.
async function batchesBesideFloor(server, mixer) {
  const pulse = require('../test/support/pulse');
  const lines = [];
  const client = await pulse.play(server, { streams: 50, name: 'bench' });
  try {
    const base = floor(server, client.pid, 50);
    lines.push(`floor, 50 streams: one look ${base.look.toFixed(0)} µs; one look and 50 levels sent together ` +
      `${base.lookAndSets.toFixed(0)} µs`);
    for (const [what, calls] of [
      ['L S L S ... x10,000 (5,000 of each), 50 streams', Array.from({ length: 10000 }, (_, i) =>
        (i % 2 ? () => mixer.setOutputsVolumeAsync(client.pid, i % 4 === 1 ? 0.5 : 0.6) : () => mixer.getOutputsAsync()))],
      ['10,000 listings then 20,000 sets, 50 streams', Array.from({ length: 30000 }, (_, i) =>
        (i < 10000 ? () => mixer.getOutputsAsync() : () => mixer.setOutputsVolumeAsync(client.pid, i % 2 ? 0.5 : 0.6)))],
    ]) {
      // Settled once before, so that the connection is held.
      await mixer.getOutputsAsync();
      const start = performance.now();
      const outcomes = await Promise.allSettled(calls.map((call) => call()));
      const ms = performance.now() - start;
      const rejected = outcomes.filter((o) => o.status === 'rejected').length;
      lines.push(`${what}: all settled in ${ms.toFixed(0)} ms, ${rejected} rejected; ` +
        `${(ms * 1000 / base.lookAndSets).toFixed(1)}× the floor's one look and 50 levels`);
    }
  } finally {
    await client.stop();
  }
  return lines;
}

// 2,000 listApps() at once over 50 streams (5 processes of 10 streams
// each), best of five rounds, beside the same Apps built as object literals
// from the same data: what an answer costs over what the script would pay
// to build it itself.
async function answersBesideLiterals(server) {
  const pulse = require('../test/support/pulse');
  const { packageExports } = require('../lib/api');
  const api = packageExports('pulse', pulse.load());
  const clients = [];
  try {
    for (let i = 0; i < 5; i++) clients.push(await pulse.play(server, { streams: 10, name: `bench${i}` }));
    const data = await api.listApps();
    const build = () => data.map((a) => ({
      pid: a.pid, name: a.name, title: a.title, volume: a.volume, muted: a.muted,
      outputs: a.outputs.map((o) => ({ device: o.device, volume: o.volume, muted: o.muted })),
    }));
    const calls = 2000;
    const best = async (round) => {
      let ms = Infinity;
      for (let r = 0; r < 5; r++) {
        if (global.gc) global.gc();
        const start = performance.now();
        await round();
        ms = Math.min(ms, performance.now() - start);
      }
      return ms;
    };
    const listed = await best(() => Promise.all(Array.from({ length: calls }, () => api.listApps())));
    const built = await best(async () => {
      const all = new Array(calls);
      for (let i = 0; i < calls; i++) all[i] = build();
      return all;
    });
    return [`${calls} listApps() at once, ${data.length} apps of ${data.reduce((n, a) => n + a.outputs.length, 0)} ` +
      `outputs: ${listed.toFixed(1)} ms; the same Apps as object literals: ${built.toFixed(1)} ms; ` +
      `ratio ${(listed / built).toFixed(1)}×`];
  } finally {
    for (const client of clients) await client.stop();
  }
}

// Both servers side by side, one after the other in this process, with the
// same clients on each.
async function linux() {
  const pulse = require('../test/support/pulse');
  const { execFileSync } = require('node:child_process');
  const mixer = pulse.load();
  const rounds = 400;
  const figures = {};
  const extra = {};
  for (const kind of pulse.KINDS) {
    let server;
    try {
      server = await pulse.startServer({ kind });
    } catch (error) {
      console.log(`\npulse: no ${kind} server here (${error.message.split('\n')[0]})`);
      continue;
    }
    const address = server.env.PULSE_SERVER;
    // The same socket by two paths, which the module takes for two servers:
    // a call that names the other one than the last drops the held
    // connection and connects anew, as every call did when nothing was held.
    const names = [address, address.replace(/\/([^/]+)$/, '/./$1')];
    process.env.PULSE_SERVER = address;
    process.env.HOME = server.env.HOME;
    const rows = (figures[kind] = {});
    const ours = () => server.clientsNamed('mixer-trim');
    try {
      for (const count of [1, 10, 50]) {
        const client = await pulse.play(server, { streams: count, name: 'bench' });
        const n = `${count} stream${count > 1 ? 's' : ''}`;
        process.env.PULSE_SERVER = address;
        rows[`getProcesses, ${n}`] = costs(server, () => mixer.getProcesses(), rounds);
        rows[`setVolume, ${n}`] = costs(server, (i) => mixer.setVolume(client.pid, (i % 2) / 2), rounds);
        {
          const calls = rounds / 8;
          const cpu = cpuNanos(server.daemons);
          const start = performance.now();
          for (let i = 0; i < calls; i++) await Promise.all(Array.from({ length: 8 }, () => mixer.getProcessesAsync()));
          rows[`getProcessesAsync, 8 at once, ${n}`] = {
            micros: ((performance.now() - start) * 1000) / (calls * 8),
            server: (cpuNanos(server.daemons) - cpu) / 1000 / (calls * 8),
          };
        }
        rows[`getProcesses, connect per call, ${n}`] = costs(server, (i) => {
          process.env.PULSE_SERVER = names[i % 2];
          mixer.getProcesses();
        }, rounds / 4);
        process.env.PULSE_SERVER = address;
        rows[`pactl list sink-inputs, ${n}`] =
          costs(server, () => execFileSync('pactl', ['list', 'sink-inputs'], { env: server.env }), rounds / 20);
        await client.stop();
      }
      const client = await pulse.play(server, { streams: 1, name: 'bench' });
      if (global.gc) global.gc();
      const before = { rss: rssMiB(), clients: ours() };
      for (let i = 0; i < 100000; i++) mixer.getProcesses();
      if (global.gc) global.gc();
      extra[kind] = [`RSS ${before.rss} -> ${rssMiB()} MiB, mixer-trim clients on the server ${before.clients} -> ${ours()}, over 100000 getProcesses`];
      // Bursts: every call made at once, as a busy app's workers might.
      for (const [what, count, call] of [
        ['getProcessesAsync', 10000, () => mixer.getProcessesAsync()],
        ['setVolumeAsync', 20000, (i) => mixer.setVolumeAsync(client.pid, (i % 2) / 2)],
      ]) {
        const start = performance.now();
        const outcomes = await Promise.allSettled(Array.from({ length: count }, (_, i) => call(i)));
        const ms = performance.now() - start;
        const rejected = outcomes.filter((o) => o.status === 'rejected').length;
        extra[kind].push(`${count} ${what} at once: all settled in ${ms.toFixed(0)} ms ` +
          `(${((ms * 1000) / count).toFixed(1)} µs/call), ${rejected} rejected, mixer-trim clients on the server ${ours()}`);
      }
      await client.stop();
      extra[kind].push(...await batchesBesideFloor(server, mixer));
      extra[kind].push(...await answersBesideLiterals(server));
    } finally {
      // Let go of the connection before the server goes.
      process.env.PULSE_SERVER = 'unix:/nonexistent';
      try {
        mixer.getProcesses();
      } catch (error) {
        // expected
      }
      await server.stop();
    }
  }
  const kinds = Object.keys(figures);
  console.log('\npulse (private servers, null sink; one client with n streams)');
  console.log('µs per call here, and µs of the servers\' CPU per call (all their daemons\' threads)');
  console.log(`${''.padEnd(44)} ${kinds.map((k) => `${k} µs`.padStart(15) + `${k} cpu`.padStart(15)).join('')}`);
  const labels = [...new Set(kinds.flatMap((k) => Object.keys(figures[k])))];
  for (const label of labels) {
    const cells = kinds.map((k) => {
      const v = figures[k][label];
      return v === undefined ? ''.padStart(30) : v.micros.toFixed(0).padStart(15) + v.server.toFixed(0).padStart(15);
    }).join('');
    console.log(`${label.padEnd(44)} ${cells}`);
  }
  console.log('\nratios');
  for (const kind of kinds) {
    const f = figures[kind];
    const ratio = (what, slow, fast, field = 'micros') =>
      console.log(`${kind}: ${what.padEnd(56)} ${(f[slow][field] / f[fast][field]).toFixed(1).padStart(7)}×`);
    ratio('pactl list sink-inputs / getProcesses, 1 stream', 'pactl list sink-inputs, 1 stream', 'getProcesses, 1 stream');
    ratio('connect per call / held, 50 streams', 'getProcesses, connect per call, 50 streams', 'getProcesses, 50 streams');
    ratio('servers\' CPU, connect per call / held, 50 streams', 'getProcesses, connect per call, 50 streams',
      'getProcesses, 50 streams', 'server');
  }
  for (const kind of kinds) for (const line of extra[kind]) console.log(`${kind}: ${line}`);
}

// This process's threads' CPU time in ns: the script's (the main thread)
// and the module's connection thread (named mixer-trim).
function ownThreads() {
  const fs = require('node:fs');
  const read = (task) => Number(fs.readFileSync(`/proc/self/task/${task}/schedstat`, 'utf8').split(' ')[0]);
  let engine = 0;
  for (const task of fs.readdirSync('/proc/self/task')) {
    try {
      if (fs.readFileSync(`/proc/self/task/${task}/comm`, 'utf8').trim() === 'mixer-trim') engine += read(task);
    } catch (error) {
      // the thread ended in between
    }
  }
  return { script: read(process.pid), engine };
}

// Peak meters: 50 streams metered at 30 Hz for 10 s, beside the same meters
// opened by a plain C client (meters.c), and the time from a player's start
// to its first loud peak.
async function meters() {
  const pulse = require('../test/support/pulse');
  const { packageExports } = require('../lib/api');
  const { execFileSync } = require('node:child_process');
  const { spawnTracked } = require('../tools/children');
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const program = path.join(require('node:os').tmpdir(), `mixer-trim-meters-${process.pid}`);
  execFileSync('cc', ['-O2', '-o', program, path.join(__dirname, 'meters.c'), '-lpulse']);
  process.on('exit', () => require('node:fs').rmSync(program, { force: true }));
  const SECONDS = 10;
  const lines = [];
  for (const kind of pulse.KINDS) {
    let server;
    try {
      server = await pulse.startServer({ kind });
    } catch (error) {
      console.log(`\nmeters: no ${kind} server here (${error.message.split('\n')[0]})`);
      continue;
    }
    process.env.PULSE_SERVER = server.env.PULSE_SERVER;
    const api = packageExports('pulse', pulse.load());
    const percent = (ns) => `${((ns / (SECONDS * 1e9)) * 100).toFixed(2)} %`;
    try {
      const client = await pulse.play(server, { streams: 50, name: 'bench', square: true });
      // Ours: the meters open, settle, then 10 s are counted.
      const watcher = api.watchPeaks({ interval: 33, devices: false });
      let readings = 0;
      watcher.on('peaks', () => readings++);
      // Counted once every meter records, as the floor's are: PipeWire takes
      // seconds to link fifty.
      await pulse.until('our 50 meters to record', () => JSON.parse(server.pactl('--format=json', 'list', 'source-outputs'))
        .filter((o) => o.properties['mixer-trim.meter'] === 'peak' && !o.corked).length === 50, 30000);
      await sleep(2000);
      const before = { own: ownThreads(), server: cpuNanos(server.daemons), readings };
      await sleep(SECONDS * 1000);
      const own = ownThreads();
      const ours = cpuNanos(server.daemons) - before.server;
      const count = readings - before.readings;
      watcher.close();
      await sleep(500);
      // The floor: the same 50 meters from C, counted over the same time.
      const inputs = JSON.parse(server.pactl('--format=json', 'list', 'sink-inputs'));
      const sinks = JSON.parse(server.pactl('--format=json', 'list', 'sinks'));
      const monitor = sinks.find((s) => s.name === pulse.DEFAULT_SINK).monitor_source;
      const rate = Math.ceil(2000 / 33);
      const floorChild = spawnTracked(program, [monitor, String(rate), ...inputs.map((i) => String(i.index))],
        { env: server.env, stdio: ['ignore', 'pipe', 'inherit'] });
      await new Promise((resolve) => floorChild.stdout.once('data', resolve));
      await sleep(2000);
      const floorStart = cpuNanos(server.daemons);
      await sleep(SECONDS * 1000);
      const floorCpu = cpuNanos(server.daemons) - floorStart;
      await floorChild.stop();
      await client.stop();
      lines.push(`${kind}: 50 streams metered at 30 Hz for ${SECONDS} s: ${count} readings; script thread ` +
        `${percent(own.script - before.own.script)} of one core, connection thread ${percent(own.engine - before.own.engine)}, ` +
        `server ${percent(ours)}; the C floor's server ${percent(floorCpu)} (${(ours / floorCpu).toFixed(2)}× the floor)`);
      // Latency: the meters run, as in a mixer that shows them, and a player
      // starts a full-scale square.
      const latencies = [];
      const quiet = await pulse.play(server, {});
      const watching = api.watchPeaks({ interval: 16, devices: false });
      let player = null;
      let started = 0;
      let heard = () => {};
      watching.on('peaks', (reading) => {
        if (player && reading.apps.some((a) => a.pid === player.pid && a.peak > 0.5)) heard(Date.now() - started);
      });
      await sleep(3000);
      for (let round = 0; round < 5; round++) {
        const loud = new Promise((resolve) => {
          heard = resolve;
        });
        started = Date.now();
        player = spawnTracked(path.join(pulse.buildDir, 'streams'), ['1', '', 'bench', 'square'],
          { env: server.env, stdio: 'ignore' });
        latencies.push(await Promise.race([loud, sleep(5000).then(() => Infinity)]));
        await player.stop();
        player = null;
        await sleep(1000);
      }
      watching.close();
      await quiet.stop();
      latencies.sort((a, b) => a - b);
      lines.push(`${kind}: a player's start to its first peak above 0.5, 5 rounds: median ${latencies[2]} ms, ` +
        `worst ${latencies[4]} ms`);
    } finally {
      await server.stop();
    }
  }
  console.log('\nmeters (private servers, null sink)');
  for (const line of lines) console.log(line);
}

// The write calls of this process's connection thread: each request to a
// sound server is one.
function connectionWrites() {
  const fs = require('node:fs');
  let writes = 0;
  for (const task of fs.readdirSync('/proc/self/task')) {
    try {
      if (fs.readFileSync(`/proc/self/task/${task}/comm`, 'utf8').trim() !== 'mixer-trim') continue;
      writes += Number(/syscw: (\d+)/.exec(fs.readFileSync(`/proc/self/task/${task}/io`, 'utf8'))[1]);
    } catch (error) {
      // the thread ended in between
    }
  }
  return writes;
}

// Held levels: from another client's change, acknowledged, to the level
// back, for a hold and for the floor (holds.c: a plain C client that
// subscribes and sets it back), and what 10 open holds ask of the server
// over 10 quiet seconds.
async function holds() {
  const pulse = require('../test/support/pulse');
  const { packageExports } = require('../lib/api');
  const { execFileSync } = require('node:child_process');
  const { spawnTracked } = require('../tools/children');
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const program = path.join(require('node:os').tmpdir(), `mixer-trim-holds-${process.pid}`);
  execFileSync('cc', ['-O2', '-o', program, path.join(__dirname, 'holds.c'), '-lpulse']);
  process.on('exit', () => require('node:fs').rmSync(program, { force: true }));
  const ROUNDS = 100;
  const lines = [];
  const spread = (times) => {
    const sorted = times.map(Number).sort((a, b) => a - b);
    return { median: sorted[Math.floor(sorted.length / 2)] / 1000, worst: sorted[sorted.length - 1] / 1000 };
  };
  const mover = (server) => new Promise((resolve, reject) => {
    const { execFile } = require('node:child_process');
    execFile(program, ['mover', 'mic', String(ROUNDS), '80', '30'], { env: server.env, timeout: 120000 },
      (error, stdout) => (error ? reject(error) : resolve(stdout.trim().split('\n'))));
  });
  for (const kind of pulse.KINDS) {
    let server;
    try {
      server = await pulse.startServer({ kind });
    } catch (error) {
      console.log(`\nholds: no ${kind} server here (${error.message.split('\n')[0]})`);
      continue;
    }
    process.env.PULSE_SERVER = server.env.PULSE_SERVER;
    const api = packageExports('pulse', pulse.load());
    try {
      server.pactl('load-module', 'module-remap-source', `master=${pulse.DEFAULT_SINK}.monitor`, 'source_name=mic');
      const hold = api.holdDeviceVolume('mic', 0.8, { kind: 'input' });
      await sleep(500);
      const ours = spread(await mover(server));
      hold.close();
      const floorChild = spawnTracked(program, ['floor', 'mic', '80'], { env: server.env, stdio: ['ignore', 'pipe', 'inherit'] });
      await new Promise((resolve) => floorChild.stdout.once('data', resolve));
      const base = spread(await mover(server));
      await floorChild.stop();
      lines.push(`${kind}: another client's change acknowledged to the level back, ${ROUNDS} changes: median ` +
        `${ours.median.toFixed(2)} ms, worst ${ours.worst.toFixed(2)} ms; the C floor's median ${base.median.toFixed(2)} ms, ` +
        `worst ${base.worst.toFixed(2)} ms (${(ours.median / base.median).toFixed(2)}× the floor)`);
      // Ten devices' holds, then ten apps', none of whose devices or apps
      // are there: nothing changes.
      for (const [what, open] of [
        ['devices\'', (i) => api.holdDeviceVolume(`mic${i}`, 0.5, { kind: 'input' })],
        ['apps\'', (i) => api.holdAppVolume(4000000 + i, 0.5)],
      ]) {
        const held = Array.from({ length: 10 }, (_, i) => open(i));
        await sleep(1000);
        const before = connectionWrites();
        await sleep(10000);
        const writes = connectionWrites() - before;
        for (const h of held) h.close();
        lines.push(`${kind}: 10 ${what} holds open over 10 quiet seconds: ${writes} writes to the server from the connection thread`);
      }
    } finally {
      process.env.PULSE_SERVER = 'unix:/nonexistent';
      await sleep(100);
      await server.stop();
    }
  }
  console.log('\nholds (private servers, a remapped source)');
  for (const line of lines) console.log(line);
}

// `node bench/run.js [windows|macos|linux|meters|holds]...`: those sections, or all.
(async () => {
  const sections = { windows, macos, linux, meters, holds };
  const asked = process.argv.slice(2);
  for (const name of asked.length ? asked : Object.keys(sections)) await sections[name]();
})();
