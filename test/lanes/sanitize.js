#!/usr/bin/env node
'use strict';
// The sanitizer lane: the test builds of all the modules (the Windows engine
// among them) and their stand-ins compiled by clang with AddressSanitizer and
// UndefinedBehaviorSanitizer into test/build-sanitize, and their suites run in
// this machine's Node.js. Node.js is not instrumented, so clang's runtime is
// preloaded; the programs the suites start do not inherit it. Any report
// stops its suite and fails the lane, with the file and line it names.
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { collect } = require('./common');

const root = path.join(__dirname, '..', '..');
const build = path.join(root, 'test', 'build-sanitize');
const SUITES = ['mixertrim.test.js', 'winaudio.test.js', 'winaudio-world.test.js', 'devices.test.js', 'macos-engine.test.js', 'volume.test.js', 'pulse.test.js', 'peaks.test.js', 'holds.test.js', 'mixer.test.js'];
const CHECKS = 'address,undefined,float-cast-overflow,float-divide-by-zero';
const FLAGS = [
  `-fsanitize=${CHECKS}`,
  '-fno-omit-frame-pointer',
  `-fno-sanitize-recover=undefined,float-cast-overflow,float-divide-by-zero`,
  // The runtime comes from the preload, one copy for the whole process.
  '-shared-libasan',
].join(' ');

function runtime() {
  const file = execFileSync('clang', ['-print-file-name=libclang_rt.asan-x86_64.so'], { encoding: 'utf8' }).trim();
  if (!path.isAbsolute(file)) throw new Error('clang has no shared AddressSanitizer runtime (Debian: libclang-rt-14-dev)');
  return file;
}

function configureAndBuild() {
  execFileSync('cmake', ['-S', path.join(root, 'test'), '-B', build, '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
    '-DCMAKE_C_COMPILER=clang', '-DCMAKE_CXX_COMPILER=clang++', '-DCMAKE_OBJCXX_COMPILER=clang++',
    `-DSANITIZE=${FLAGS}`], { stdio: ['ignore', 'ignore', 'inherit'] });
  execFileSync('cmake', ['--build', build, '--parallel'], { stdio: ['ignore', 'ignore', 'inherit'] });
}

function runSuite(suite, preload) {
  const env = {
    ...process.env,
    LD_PRELOAD: preload,
    ASAN_OPTIONS: 'detect_leaks=0:halt_on_error=1:abort_on_error=0:print_summary=1',
    UBSAN_OPTIONS: 'halt_on_error=1:print_stacktrace=1:print_summary=1',
    MIXERTRIM_TEST_BUILD: build,
    // The simulated world's limit for a callback, for code that runs several times slower.
    WIN32SIM_CALLBACK_MS: '100',
    COREAUDIOSIM_LISTENER_MS: '100',
  };
  return collect(process.execPath, ['--test', '--test-reporter=spec', path.join(root, 'test', suite)], { env })
    .then((result) => ({ suite, ...result }));
}

async function main() {
  const preload = runtime();
  configureAndBuild();
  const started = Date.now();
  const results = await Promise.all(SUITES.map((suite) => runSuite(suite, preload)));
  let failed = 0;
  for (const { suite, code, signal, output } of results) {
    const reports = output.split('\n').filter((line) => /ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer/.test(line));
    if (code === 0 && reports.length === 0) {
      const summary = output.split('\n').filter((line) => /^ℹ (tests|pass|fail) /.test(line)).join(', ');
      console.log(`sanitize: ${suite}: no report (${summary.replace(/ℹ /g, '')})`);
    } else {
      failed++;
      console.log(`sanitize: ${suite} failed (exit ${code === null ? signal : code}):\n${output}`);
    }
  }
  console.log(`sanitize: the suites took ${((Date.now() - started) / 1000).toFixed(1)} s`);
  console.log(`sanitize: ${SUITES.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.error(`sanitize: ${error.message}`);
  process.exit(1);
});
