#!/usr/bin/env node
'use strict';
// npm run release: the release tarball. Builds every prebuild this machine
// can make, checks each, and packs:
//   prebuilds/linux-x64/node.napi.node          build-linux.js, x64
//   prebuilds/linux-arm64/node.napi.armv8.node  build-linux.js, g++-aarch64-linux-gnu
//   prebuilds/win32-x64/node.napi.node          the Windows engine, cross-built with mingw-w64
// The macOS prebuilds come from the hosted-runner workflow's macOS jobs, whose
// release job adds them (with --keep, which keeps what prebuilds/ already
// holds). Prints the tarball's name last.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { build } = require('./build-linux');

const root = path.join(__dirname, '..');
const keep = process.argv.includes('--keep');

function run(command, args) {
  const result = spawnSync(command, args, { cwd: root, stdio: ['ignore', 'inherit', 'inherit'], encoding: 'utf8' });
  if (result.error || result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed${result.error ? `: ${result.error.message}` : ''}`);
  }
}

// A PE file for x86-64 that exports the Node-API entry.
function checkWindows(file) {
  const data = fs.readFileSync(file);
  const pe = data.readUInt32LE(0x3c);
  if (data.toString('latin1', 0, 2) !== 'MZ' || data.toString('latin1', pe, pe + 4) !== 'PE\0\0' ||
      data.readUInt16LE(pe + 4) !== 0x8664) {
    throw new Error(`${path.relative(root, file)} is not an x86-64 Windows module`);
  }
  if (!data.includes('napi_register_module_v1')) throw new Error(`${path.relative(root, file)} has no Node-API entry`);
}

// What a shipped prebuild, and the whole tarball, may weigh: the debug
// information stays with the maintainers.
const MAX_BYTES = 1000000;

function checkSize(what, bytes) {
  if (bytes >= MAX_BYTES) throw new Error(`${what} is ${bytes} bytes, over ${MAX_BYTES}`);
}

function main() {
  const prebuilds = path.join(root, 'prebuilds');
  if (!keep) fs.rmSync(prebuilds, { recursive: true, force: true });
  const made = [build('x64'), build('arm64')];
  run(process.execPath, [path.join(root, 'tools', 'build-win-cross.js'), '--prebuild']);
  const windows = path.join(prebuilds, 'win32-x64', 'node.napi.node');
  checkWindows(windows);
  made.push(windows);
  for (const file of made) {
    checkSize(path.relative(root, file), fs.statSync(file).size);
    console.log(`release: ${path.relative(root, file)}`);
  }
  const pack = spawnSync('npm', ['pack', '--json'], { cwd: root, encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  if (pack.status !== 0) throw new Error('npm pack failed');
  const [packed] = JSON.parse(pack.stdout);
  const files = packed.files.map((f) => f.path);
  const missing = made.map((f) => path.relative(root, f)).filter((f) => !files.includes(f));
  if (missing.length > 0) throw new Error(`the tarball lacks ${missing.join(', ')}`);
  checkSize(`the tarball ${packed.filename}`, packed.size);
  console.log(packed.filename);
}

try {
  main();
} catch (error) {
  console.error(`release: ${error.message}`);
  process.exit(1);
}
