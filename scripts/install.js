#!/usr/bin/env node
'use strict';
// Install step: builds the native module for the platform that has one and
// succeeds quietly everywhere else.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const modules = { win32: 'mixerTrim', darwin: 'volume' };

const target = modules[process.platform];
if (!target) {
  console.log(`mixer-trim: no native module for ${process.platform}; nothing to build.`);
  process.exit(0);
}

// npm hands its own node-gyp to install scripts; fall back to the one on PATH.
const gyp = process.env.npm_config_node_gyp;
const [command, args] = gyp ? [process.execPath, [gyp]] : ['node-gyp', []];
const result = spawnSync(command, [...args, 'rebuild'], {
  cwd: path.join(__dirname, '..', 'lib', 'mixerTrim'),
  stdio: 'inherit',
  shell: !gyp && process.platform === 'win32',
});
if (result.error) {
  console.error(`mixer-trim: could not run node-gyp: ${result.error.message}`);
  process.exit(1);
}
process.exit(result.status === null ? 1 : result.status);
