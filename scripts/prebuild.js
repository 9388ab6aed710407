#!/usr/bin/env node
'use strict';
// Makes prebuilds/<platform>-<arch>/ for the module of this platform with
// prebuildify:
//   Linux, macOS: node.napi.node (node.napi.armv8.node on arm64), one
//     Node-API build for every Node.js and Electron (on a Mac, add
//     --arch=arm64 or --arch=x64 for the other architecture);
//   Windows: <runtime>.abi<N>.node for each target given, for example
//     npm run prebuild -- -t 20.18.0 -t 22.11.0 -t electron@33.2.0
//     (this Node.js alone when none is given).
// For this Node.js it builds against the headers it was installed with when
// they are there, so that it needs no download.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { modules } = require('../lib/native');

const root = path.join(__dirname, '..');
const name = modules[process.platform];
if (!name) {
  console.error(`prebuild: no native module for ${process.platform}`);
  process.exit(1);
}

let prebuildify;
try {
  prebuildify = require.resolve('prebuildify/bin.js', { paths: [root] });
} catch (error) {
  console.error('prebuild: prebuildify is not installed; run "npm ci" first');
  process.exit(1);
}

const given = process.argv.slice(2);
const targets = given.some((a) => a === '-t' || a.startsWith('--target')) ? [] : ['-t', process.versions.node];
const args = name === 'mixerTrim' ? ['--strip'] : ['--napi', '--strip'];
const archArg = given.find((a) => a.startsWith('--arch='));
if ((archArg ? archArg.slice(7) : process.arch) === 'arm64') args.push('--tag-armv=8');
// prebuildify runs node-gyp from PATH, as `npm run` sets it.
const env = Object.assign({}, process.env, {
  PATH: [path.join(root, 'node_modules', '.bin'), process.env.PATH].join(path.delimiter),
});
const prefix = path.join(path.dirname(process.execPath), '..');
const ownHeaders = fs.existsSync(path.join(prefix, 'include', 'node', 'node.h'));
if (!env.npm_config_nodedir && ownHeaders && targets.length > 0) env.npm_config_nodedir = prefix;

const result = spawnSync(process.execPath, [prebuildify].concat(args, targets, given), {
  cwd: root,
  env,
  stdio: 'inherit',
});
if (result.error) console.error(`prebuild: could not run prebuildify: ${result.error.message}`);
process.exit(result.status === null ? 1 : result.status);
