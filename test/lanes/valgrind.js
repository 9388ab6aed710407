#!/usr/bin/env node
'use strict';
// The Valgrind lane: a driver per module (test/valgrind/*-driver.js) makes
// hundreds of calls of every script function through every failure path,
// run by this machine's Node.js under Memcheck on the test builds. Any
// invalid access or definite leak fails the lane. The suppression files
// beside the drivers hide only what glibc's loader, Node.js and GNUstep do
// on their own; the lane proves that on every run by planting an object
// leak in a scratch copy of the macOS module, which must be reported.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { collect, plantedSources } = require('./common');

const root = path.join(__dirname, '..', '..');
const here = path.join(root, 'test', 'valgrind');
const DRIVERS = ['win32', 'winaudio', 'darwin', 'coreaudio', 'linux'];
const ERROR_EXIT = 97;

const valgrindArgs = () => [
  `--error-exitcode=${ERROR_EXIT}`,
  '--leak-check=full',
  '--show-leak-kinds=definite',
  '--errors-for-leak-kinds=definite',
  '--num-callers=30',
  ...fs.readdirSync(here).filter((f) => f.endsWith('.supp')).sort().map((f) => `--suppressions=${path.join(here, f)}`),
];

function underValgrind(driver, extraEnv = {}) {
  return collect('valgrind', [...valgrindArgs(), process.execPath, path.join(here, `${driver}-driver.js`)], {
    env: { ...process.env, ...extraEnv },
  }).then((result) => ({ driver, ...result }));
}

function summary(output) {
  const pick = (re) => (output.match(re) || [])[1];
  return `${pick(/(\w+ driver: \d+ calls)/) || 'no call count'}, ${pick(/ERROR SUMMARY: (\d+ errors)/) || '? errors'}, ` +
    `definitely lost ${pick(/definitely lost: ([\d,]+ bytes)/) || '0 bytes'}`;
}

// A copy of the macOS module that forgets to release one string a call,
// built as the test build is, into a scratch folder.
function plantedBuild() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-planted-'));
  const src = path.join(dir, 'src');
  fs.mkdirSync(src);
  plantedSources(src, 'volume.mm', 'napi_value GetProcesses(napi_env env, napi_callback_info) {\n',
    '$&  (void)[[NSString alloc] initWithUTF8String:"planted leak"];\n', 'the leak');
  const build = path.join(dir, 'build');
  execFileSync('cmake', ['-S', path.join(root, 'test'), '-B', build, '-DCMAKE_BUILD_TYPE=RelWithDebInfo', `-DPRODUCT=${src}`], { stdio: ['ignore', 'ignore', 'inherit'] });
  execFileSync('cmake', ['--build', build, '--parallel', '--target', 'volume', 'darwin_control'], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  return { dir, build };
}

async function main() {
  const planted = plantedBuild();
  try {
    const started = Date.now();
    const [caught, ...runs] = await Promise.all([
      underValgrind('darwin', { MIXERTRIM_TEST_BUILD: planted.build }),
      ...DRIVERS.map((driver) => underValgrind(driver)),
    ]);
    let failed = 0;
    for (const { driver, code, seconds, output } of runs) {
      if (code === 0) {
        console.log(`valgrind: ${driver}: clean in ${seconds.toFixed(0)} s (${summary(output)})`);
      } else {
        failed++;
        console.log(`valgrind: ${driver} failed (exit ${code}):\n${output}`);
      }
    }
    const reported = caught.code === ERROR_EXIT && /definitely lost in loss record[\s\S]*?volume\.mm/.test(caught.output);
    if (reported) {
      console.log(`valgrind: the leak planted in a copy of volume.mm was reported despite the suppressions (${summary(caught.output)})`);
    } else {
      failed++;
      console.log(`valgrind: the leak planted in a copy of volume.mm was not reported (exit ${caught.code}):\n${caught.output}`);
    }
    const total = runs.length + 1;
    console.log(`valgrind: the lane took ${((Date.now() - started) / 1000).toFixed(0)} s`);
    console.log(`valgrind: ${total - failed} passed, ${failed} failed`);
    process.exitCode = failed ? 1 : 0;
  } finally {
    fs.rmSync(planted.dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(`valgrind: ${error.message}`);
  process.exit(1);
});
