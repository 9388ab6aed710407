#!/usr/bin/env node
'use strict';
// Install step: builds the native module for the platform that has one and
// succeeds quietly everywhere else.
const { spawnSync } = require('child_process');
const path = require('path');

const modules = { win32: 'mixerTrim', darwin: 'volume', linux: 'pulse' };

const target = modules[process.platform];
if (!target) {
  console.log(`mixer-trim: no native module for ${process.platform}; nothing to build.`);
  process.exit(0);
}

// npm hands its own node-gyp to install scripts; fall back to the one on PATH.
const gyp = process.env.npm_config_node_gyp;
const [command, args] = gyp ? [process.execPath, [gyp]] : ['node-gyp', []];
const result = spawnSync(command, args.concat(['rebuild']), {
  cwd: path.join(__dirname, '..', 'lib', 'mixerTrim'),
  stdio: 'inherit',
  shell: !gyp && process.platform === 'win32',
});
const status = result.error ? 1 : result.status === null ? 1 : result.status;
if (result.error) console.error(`mixer-trim: could not run node-gyp: ${result.error.message}`);

// The Linux module is an extra: a machine without libpulse's headers still
// installs the package, and require() then says the module is not built.
if (status !== 0 && process.platform === 'linux') {
  console.warn('mixer-trim: the Linux module was not built (see above). It needs a C++ compiler, make, ' +
    'Python and the PulseAudio client headers (Debian and Ubuntu: libpulse-dev); ' +
    'install them and run "npm rebuild mixer-trim".');
  process.exit(0);
}
process.exit(status);
