'use strict';
// Figures only: per-call cost and resident memory around many calls. Nothing
// here fails on time.
require('../scripts/needs-node')(18, 'npm run bench');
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

function windows() {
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

// Both servers side by side, one after the other in this process, with the
// same clients on each.
async function linux() {
  const pulse = require('../test/support/pulse');
  const { execFileSync } = require('node:child_process');
  const mixer = pulse.load();
  const rounds = 200;
  const figures = {};
  for (const kind of pulse.KINDS) {
    let server;
    try {
      server = await pulse.startServer({ kind });
    } catch (error) {
      console.log(`\npulse: no ${kind} server here (${error.message.split('\n')[0]})`);
      continue;
    }
    process.env.PULSE_SERVER = server.env.PULSE_SERVER;
    process.env.HOME = server.env.HOME;
    const rows = (figures[kind] = {});
    try {
      for (const count of [1, 10, 50]) {
        const client = await pulse.play(server, { streams: count, name: 'bench' });
        rows[`getProcesses, ${count} stream${count > 1 ? 's' : ''}`] = perCall(() => mixer.getProcesses(), rounds);
        rows[`pactl list sink-inputs, ${count} stream${count > 1 ? 's' : ''}`] =
          perCall(() => execFileSync('pactl', ['list', 'sink-inputs'], { env: server.env }), rounds / 10);
        if (count === 10) {
          rows['setVolume, 10 streams'] = perCall(() => mixer.setVolume(client.pid, 0.5), rounds);
          if (global.gc) global.gc();
          const before = rssMiB();
          perCall(() => mixer.getProcesses(), 2000);
          if (global.gc) global.gc();
          rows.rss = `${before} -> ${rssMiB()} MiB over 2000 getProcesses`;
        }
        await client.stop();
      }
      if (kind === 'pipewire') {
        const native = await pulse.play(server, { native: true });
        rows['getProcesses, 1 native stream'] = perCall(() => mixer.getProcesses(), rounds);
        await native.stop();
      }
    } finally {
      await server.stop();
    }
  }
  const kinds = Object.keys(figures);
  console.log(`\npulse (private servers, null sink; one client with n streams), µs per call`);
  console.log(`${''.padEnd(40)} ${kinds.map((k) => k.padStart(12)).join(' ')}${kinds.length === 2 ? '   ratio' : ''}`);
  const labels = [...new Set(kinds.flatMap((k) => Object.keys(figures[k])))].filter((l) => l !== 'rss');
  for (const label of labels) {
    const values = kinds.map((k) => figures[k][label]);
    const cells = values.map((v) => (v === undefined ? '-' : v.toFixed(0)).padStart(12)).join(' ');
    const ratio = values.length === 2 && values.every((v) => v !== undefined) ? (values[1] / values[0]).toFixed(2).padStart(8) : '';
    console.log(`${label.padEnd(40)} ${cells}${ratio}`);
  }
  for (const kind of kinds) console.log(`RSS on ${kind}: ${figures[kind].rss}`);
}

(async () => {
  windows();
  await macos();
  await linux();
})();
