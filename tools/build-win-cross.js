#!/usr/bin/env node
'use strict';
// Cross-builds the Windows modules with mingw-w64 into
// lib/mixerTrim/build/win32-x64/: mixerTrim.node and the engine, winaudio.node,
// each from the product sources against mingw-w64's Windows headers and this
// machine's Node.js headers, the host's functions delay-loaded from node.exe,
// the C and C++ runtimes (and for the engine, its threads) linked in. The
// engine as it ships, without its debug information, goes to
// ship/node.napi.node beside them, and that information to winaudio.debug,
// which is not packed and which a debugger finds through the shipped file's
// debug link.
require('./needs-node')(16, 'npm run build:win-cross');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { gypSources } = require('../scripts/gyp-sources');

const root = path.join(__dirname, '..');
// --product=DIR builds another copy of lib/mixerTrim (into DIR/build).
const given = process.argv.find((a) => a.startsWith('--product='));
const product = given ? path.resolve(given.slice('--product='.length)) : path.join(root, 'lib', 'mixerTrim');
const out = path.join(product, 'build', 'win32-x64');
const obj = path.join(out, 'obj');
const nodeHeaders = process.env.NODE_HEADERS || '/usr/include/node';
// The engine's threads need the POSIX thread model's C++ library.
const compilers = { win32: 'x86_64-w64-mingw32-g++', posix: 'x86_64-w64-mingw32-g++-posix' };
const dlltool = 'x86_64-w64-mingw32-dlltool';
const objcopy = 'x86_64-w64-mingw32-objcopy';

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

// Everything but the host: the system libraries, and the C and C++ runtimes
// linked statically so that no mingw DLL is needed.
const MODULES = [
  { name: 'mixerTrim', sources: ['mixertrim.cpp'], cxx: compilers.win32, defines: [],
    libraries: ['-lole32', '-lkernel32'] },
  { name: 'winaudio', sources: gypSources('win', product),
    cxx: compilers.posix, defines: ['-DNAPI_VERSION=4', '-DNODE_GYP_MODULE_NAME=winaudio'],
    libraries: ['-lole32', '-lshlwapi', '-lversion', '-lkernel32'] },
];

function build({ name, sources, cxx, defines, libraries }) {
  const systemLibraries = ['-static', '-static-libgcc', '-static-libstdc++', ...libraries];
  const objects = sources.map((source) => {
    const object = path.join(obj, `${path.basename(source, '.cpp')}.o`);
    run(cxx, [
      '-std=c++17', '-O2', '-g', '-Wall', '-Wextra', '-Werror', '-DBUILDING_NODE_EXTENSION', ...defines,
      '-isystem', nodeHeaders, '-c', path.join(product, source), '-o', object,
    ]);
    return object;
  });

  // The host symbols are whatever the objects still need once every other
  // library has had its say: a trial link lists them.
  const trial = run(cxx, ['-shared', '-o', path.join(obj, `${name}-trial.dll`), ...objects,
    ...systemLibraries, '-Wl,--no-demangle'], { allowFailure: true });
  const hostSymbols = [...new Set(
    [...(trial.stdout + trial.stderr).matchAll(/undefined reference to `([^']+)'/g)].map((m) => m[1]),
  )].sort();
  const notImports = hostSymbols.filter((s) => !s.startsWith('__imp_'));
  if (hostSymbols.length === 0 || notImports.length > 0) {
    throw new Error(`unexpected trial link result; not host imports: ${notImports.join(', ') || 'none found'}\n${trial.stderr}`);
  }
  const def = path.join(obj, `${name}-node.def`);
  fs.writeFileSync(def, ['LIBRARY node.exe', 'EXPORTS', ...hostSymbols.map((s) => `  ${s.slice(6)}`), ''].join('\n'));
  const delaylib = path.join(obj, `lib${name}-node-delay.a`);
  run(dlltool, ['--input-def', def, '--dllname', 'node.exe', '--output-delaylib', delaylib]);

  const target = path.join(out, `${name}.node`);
  run(cxx, ['-shared', '-o', target, ...objects, delaylib, ...systemLibraries]);
  console.log(`built ${path.relative(root, target)} (${hostSymbols.length} functions delay-loaded from node.exe)`);
}

// The engine as it ships: its debug information kept apart, in a file that
// the shipped one names.
const shipped = path.join(out, 'ship', 'node.napi.node');
function ship() {
  const built = path.join(out, 'winaudio.node');
  const debug = path.join(out, 'winaudio.debug');
  fs.mkdirSync(path.dirname(shipped), { recursive: true });
  run(objcopy, ['--only-keep-debug', built, debug]);
  run(objcopy, ['--strip-all', `--add-gnu-debuglink=${debug}`, built, shipped]);
  console.log(`built ${path.relative(root, shipped)} (${fs.statSync(shipped).size} bytes; debug information in ` +
    `${path.relative(root, debug)})`);
}

// With --prebuild, the shipped engine also goes where the loader and
// @electron/rebuild look for a Node-API prebuild: one for every Node.js and
// Electron on Windows.
function main() {
  fs.mkdirSync(obj, { recursive: true });
  for (const module of MODULES) build(module);
  ship();
  if (process.argv.includes('--prebuild')) {
    const dir = path.join(root, 'prebuilds', 'win32-x64');
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, 'node.napi.node');
    fs.copyFileSync(shipped, file);
    console.log(`prebuild: ${path.relative(root, file)}`);
  }
}

try {
  main();
} catch (error) {
  console.error(`build:win-cross: ${error.message}`);
  process.exit(1);
}
