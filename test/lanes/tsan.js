#!/usr/bin/env node
'use strict';
// The ThreadSanitizer lane: the Linux module, whose connection thread is
// shared by every script thread, and the Windows engine over its stand-in,
// whose audio thread is too, built by GCC with -fsanitize=thread into
// test/build-tsan, and their suites run on them with GCC's runtime preloaded
// (clang's does not start this Node.js). Node.js itself is not instrumented;
// races are looked for only in code that is. The lane proves on every run
// that it sees one: a copy of the modules that takes no lock when it queues a
// call is driven from workers, and each race must be reported.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { collect, plantedSources } = require('./common');

const root = path.join(__dirname, '..', '..');
const FLAGS = '-fsanitize=thread -fno-omit-frame-pointer';
// The Linux module's calls and watches, its queue and per-server connections
// under load and faults, and the Windows engine's thread over its stand-in.
const SUITES = ['pulse.test.js', 'pulse-thread.test.js', 'peaks.test.js', 'holds.test.js', 'batches.test.js', 'winaudio.test.js', 'winaudio-world.test.js', 'devices.test.js',
  'macos-engine.test.js', 'mixer.test.js'];
const OPTIONS = 'halt_on_error=1:ignore_noninstrumented_modules=1:second_deadlock_stack=1';

function runtime() {
  const file = execFileSync('gcc', ['-print-file-name=libtsan.so'], { encoding: 'utf8' }).trim();
  if (!path.isAbsolute(file)) throw new Error('gcc has no ThreadSanitizer runtime (Debian: libtsan2)');
  return fs.realpathSync(file);
}

function build(dir, product) {
  execFileSync('cmake', ['-S', path.join(root, 'test'), '-B', dir, '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
    '-DCMAKE_C_COMPILER=gcc', '-DCMAKE_CXX_COMPILER=g++', `-DSANITIZE=${FLAGS}`,
    ...(product ? [`-DPRODUCT=${product}`] : [])], { stdio: ['ignore', 'ignore', 'inherit'] });
  execFileSync('cmake', ['--build', dir, '--parallel', '--target', 'pulse_module', 'streams', 'winaudio', 'mixerTrim',
    'win32sim_control', 'coreaudio', 'coreaudio_control'],
    { stdio: ['ignore', 'ignore', 'inherit'] });
}

function run(args, preload, buildDir) {
  return collect(process.execPath, args, {
    // The simulated world's limit for a callback, for code that runs several times slower.
    env: { ...process.env, LD_PRELOAD: preload, TSAN_OPTIONS: OPTIONS, MIXERTRIM_TEST_BUILD: buildDir, WIN32SIM_CALLBACK_MS: '100',
      COREAUDIOSIM_LISTENER_MS: '100' },
  });
}

// A copy of the modules whose call queue, the skeleton's that both engines
// share, is touched without its lock.
function plantedSource() {
  return plantedSources(fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-race-')), 'common/worker.h',
    /( {2}bool Submit\(Job\* job\) \{\n)\s*std::lock_guard<std::mutex> lock\(mutex_\);\n/, '$1', 'the race');
}

// Workers that queue calls at once, against no server.
const DRIVER = `
const { Worker } = require('worker_threads');
const path = require('path');
const file = path.join(process.env.MIXERTRIM_TEST_BUILD, 'linux', 'pulse.node');
process.env.PULSE_SERVER = 'unix:/nonexistent/mixer-trim-race';
const code = "const m = require(require('worker_threads').workerData);" +
  "for (let i = 0; i < 20; i++) { try { m.getProcesses(); } catch (e) {} }";
for (let i = 0; i < 8; i++) new Worker(code, { eval: true, workerData: file });
`;

// Workers that queue the engine's calls at once, in the simulated world.
const ENGINE_DRIVER = `
const { Worker } = require('worker_threads');
const path = require('path');
const file = path.join(process.env.MIXERTRIM_TEST_BUILD, 'win32', 'winaudio.node');
const code = "const m = require(require('worker_threads').workerData);" +
  "Promise.all(Array.from({ length: 20 }, () => m.getOutputsAsync().catch(() => {})))";
for (let i = 0; i < 8; i++) new Worker(code, { eval: true, workerData: file });
`;

// The same for the macOS engine, over the stand-in Core Audio.
const MAC_DRIVER = `
const { Worker } = require('worker_threads');
const path = require('path');
const file = path.join(process.env.MIXERTRIM_TEST_BUILD, 'darwin', 'coreaudio.node');
const code = "const m = require(require('worker_threads').workerData);" +
  "Promise.all(Array.from({ length: 20 }, () => m.getDevicesAsync().catch(() => {})))";
for (let i = 0; i < 8; i++) new Worker(code, { eval: true, workerData: file });
`;

async function main() {
  const preload = runtime();
  const lane = path.join(root, 'test', 'build-tsan');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-race-build-'));
  const src = plantedSource();
  try {
    build(lane);
    build(scratch, src);
    const started = Date.now();
    const [suite, planted, plantedEngine, plantedMac] = await Promise.all([
      run(['--test', '--test-reporter=spec', ...SUITES.map((file) => path.join(root, 'test', file))], preload, lane),
      run(['-e', DRIVER], preload, scratch),
      run(['-e', ENGINE_DRIVER], preload, scratch),
      run(['-e', MAC_DRIVER], preload, scratch),
    ]);
    let failed = 0;
    const reports = (output) => output.split('\n').filter((line) => /WARNING: ThreadSanitizer|SUMMARY: ThreadSanitizer/.test(line));
    if (suite.code === 0 && reports(suite.output).length === 0) {
      const summary = suite.output.split('\n').filter((line) => /^ℹ (tests|pass|fail) /.test(line)).join(', ');
      console.log(`tsan: ${SUITES.join(', ')}: no report (${summary.replace(/ℹ /g, '')})`);
    } else {
      failed++;
      console.log(`tsan: ${SUITES.join(', ')} failed (exit ${suite.code === null ? suite.signal : suite.code}):\n${suite.output}`);
    }
    if (/WARNING: ThreadSanitizer: data race/.test(planted.output) && /connection_thread\.cpp/.test(planted.output)) {
      console.log('tsan: the race planted in a copy of the shared job queue was, for the Linux module, reported');
    } else {
      failed++;
      console.log(`tsan: the race planted in a copy of the shared job queue was, for the Linux module, not reported (exit ${planted.code}):\n${planted.output}`);
    }
    if (/WARNING: ThreadSanitizer: data race/.test(plantedEngine.output) && /audio_thread\.cpp/.test(plantedEngine.output)) {
      console.log('tsan: the race planted in a copy of the shared job queue was, for the Windows engine, reported');
    } else {
      failed++;
      console.log(`tsan: the race planted in a copy of the shared job queue was, for the Windows engine, not reported (exit ${plantedEngine.code}):\n${plantedEngine.output}`);
    }
    if (/WARNING: ThreadSanitizer: data race/.test(plantedMac.output) && /mac\/audio_thread\.cpp|coreaudio/.test(plantedMac.output)) {
      console.log('tsan: the race planted in a copy of the shared job queue was, for the macOS engine, reported');
    } else {
      failed++;
      console.log(`tsan: the race planted in a copy of the shared job queue was, for the macOS engine, not reported (exit ${plantedMac.code}):\n${plantedMac.output}`);
    }
    console.log(`tsan: the lane took ${((Date.now() - started) / 1000).toFixed(0)} s`);
    console.log(`tsan: ${4 - failed} passed, ${failed} failed`);
    process.exitCode = failed ? 1 : 0;
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
    fs.rmSync(src, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(`tsan: ${error.message}`);
  process.exit(1);
});
