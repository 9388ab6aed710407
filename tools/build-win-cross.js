#!/usr/bin/env node
'use strict';
// Cross-builds the Windows module with mingw-w64 into
// lib/mixerTrim/build/win32-x64/mixerTrim.node: the product source against
// mingw-w64's Windows headers and this machine's Node.js headers, the host's
// functions delay-loaded from node.exe, the C++ runtime linked in.
require('./needs-node')(16, 'npm run build:win-cross');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const source = path.join(root, 'lib', 'mixerTrim', 'mixertrim.cpp');
const out = path.join(root, 'lib', 'mixerTrim', 'build', 'win32-x64');
const obj = path.join(out, 'obj');
const nodeHeaders = process.env.NODE_HEADERS || '/usr/include/node';
const cxx = 'x86_64-w64-mingw32-g++';
const dlltool = 'x86_64-w64-mingw32-dlltool';

function run(command, args, { allowFailure = false } = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (result.error) {
    const hint = result.error.code === 'ENOENT' ? ' (install g++-mingw-w64-x86-64)' : '';
    throw new Error(`cannot run ${command}: ${result.error.message}${hint}`);
  }
  if (result.status !== 0 && !allowFailure) {
    throw new Error(`${command} failed:\n${result.stdout}${result.stderr}`);
  }
  return result;
}

// Everything but the host: the kernel and component-object libraries, and the
// C and C++ runtimes linked statically so that no mingw DLL is needed.
const systemLibraries = ['-static', '-static-libgcc', '-static-libstdc++', '-lole32', '-lkernel32'];

function main() {
  fs.mkdirSync(obj, { recursive: true });
  const object = path.join(obj, 'mixertrim.o');
  run(cxx, [
    '-std=c++17', '-O2', '-g', '-Wall', '-Wextra', '-Werror',
    '-DBUILDING_NODE_EXTENSION', '-isystem', nodeHeaders,
    '-c', source, '-o', object,
  ]);

  // The host symbols are whatever the object still needs once every other
  // library has had its say: a trial link lists them.
  const trial = run(cxx, ['-shared', '-o', path.join(obj, 'trial.dll'), object,
    ...systemLibraries, '-Wl,--no-demangle'], { allowFailure: true });
  const hostSymbols = [...new Set(
    [...(trial.stdout + trial.stderr).matchAll(/undefined reference to `([^']+)'/g)].map((m) => m[1]),
  )].sort();
  const notImports = hostSymbols.filter((s) => !s.startsWith('__imp_'));
  if (hostSymbols.length === 0 || notImports.length > 0) {
    throw new Error(`unexpected trial link result; not host imports: ${notImports.join(', ') || 'none found'}\n${trial.stderr}`);
  }
  const def = path.join(obj, 'node.def');
  fs.writeFileSync(def, ['LIBRARY node.exe', 'EXPORTS', ...hostSymbols.map((s) => `  ${s.slice(6)}`), ''].join('\n'));
  const delaylib = path.join(obj, 'libnode-delay.a');
  run(dlltool, ['--input-def', def, '--dllname', 'node.exe', '--output-delaylib', delaylib]);

  const target = path.join(out, 'mixerTrim.node');
  run(cxx, ['-shared', '-o', target, object, delaylib, ...systemLibraries]);
  console.log(`built ${path.relative(root, target)} (${hostSymbols.length} functions delay-loaded from node.exe)`);
}

try {
  main();
} catch (error) {
  console.error(`build:win-cross: ${error.message}`);
  process.exit(1);
}
