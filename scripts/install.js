#!/usr/bin/env node
'use strict';
// Install step: uses a prebuilt module that loads in this host, else builds
// the native module of this platform (from the root binding.gyp, which puts
// it in lib/mixerTrim/build/Release), and succeeds quietly on platforms
// without one. `npm rebuild mixer-trim --build-from-source` always builds.
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { modules, prebuildFile, ENGINE } = require('../lib/native');

const target = modules[process.platform];
if (!target) {
  console.log(`mixer-trim: no native module for ${process.platform}; nothing to build.`);
  process.exit(0);
}

const env = process.env;
const fromSource = env.npm_config_build_from_source !== undefined && env.npm_config_build_from_source !== 'false';
// npm's Electron settings name the host that will load the module; a
// Windows prebuild is for one runtime and ABI, so it is tried only when this
// Node.js is the host. The Node-API prebuilds serve any host.
const otherHost = env.npm_config_runtime === 'electron' ||
  (env.npm_config_target !== undefined && env.npm_config_target.replace(/^v/, '') !== process.versions.node);

// Why this host's prebuild did not serve, for the summary of a failed build.
let prebuildRefused;

function usablePrebuild(name = target) {
  if (fromSource || (name === 'mixerTrim' && otherHost)) return undefined;
  const file = prebuildFile(name, process.platform, process.arch, process.versions);
  if (!fs.existsSync(file)) return undefined;
  // Loaded in a child so that a module that cannot load cannot harm this one.
  const probe = spawnSync(process.execPath, ['-e', 'require(process.argv[1])', file], { encoding: 'utf8' });
  if (probe.status === 0) return file;
  const reason = (probe.stderr || '').split('\n').find((line) => /Error/.test(line)) || `exit ${probe.status}`;
  prebuildRefused = reason.trim();
  console.warn(`mixer-trim: the prebuilt module ${file} does not load here (${reason.trim()}); building it instead.`);
  return undefined;
}

// This host's C library, as the Linux prebuilds need to know it.
function libc() {
  try {
    const header = process.report && process.report.getReport().header;
    if (header && header.glibcVersionRuntime) return `glibc ${header.glibcVersionRuntime}`;
  } catch (error) {
    // An old Node.js without process.report.
  }
  try {
    if (fs.readdirSync('/lib').some((f) => f.startsWith('ld-musl-'))) return 'musl';
  } catch (error) {
    // No /lib to look in.
  }
  return 'a C library other than glibc';
}

// The prebuilds the package holds, by platform and architecture.
function shippedPrebuilds() {
  try {
    return fs.readdirSync(path.join(__dirname, '..', 'prebuilds')).filter((d) => /^[a-z0-9]+-[a-z0-9]+$/.test(d)).sort();
  } catch (error) {
    return [];
  }
}

// What a failed Linux install says last, once: this host, what the package
// ships and why none of it serves here, and what to install.
function linuxSummary(reason) {
  const host = `linux-${process.arch}`;
  const shipped = shippedPrebuilds();
  const ships = shipped.length > 0
    ? `the package ships prebuilds for ${shipped.join(', ')} (the Linux ones for glibc 2.28 and later)`
    : 'the package ships no prebuilds (installed from a source checkout?)';
  let why = shipped.length > 0 ? `, and none for ${host}` : '';
  if (fromSource) why = ', not used since a build from source was asked for';
  else if (prebuildRefused !== undefined) why = `, and the ${host} one does not load here: ${prebuildRefused}`;
  else if (shipped.includes(host)) why = `, and the ${host} one needs glibc, which this host does not have`;
  return `mixer-trim: the Linux module could not be built: ${reason}. This host is ${host} with ${libc()}; ` +
    `${ships}${why}. Building needs a C++ compiler, make, Python and the PulseAudio client headers ` +
    '(Debian and Ubuntu: g++ make python3 libpulse-dev; Fedora: gcc-c++ make python3 pulseaudio-libs-devel; ' +
    'Alpine: g++ make python3 pulseaudio-dev); install them and run "npm rebuild mixer-trim".';
}

const prebuilt = usablePrebuild();
if (prebuilt) {
  console.log(`mixer-trim: using the prebuilt ${target} module (${path.relative(path.join(__dirname, '..'), prebuilt)}).`);
  process.exit(0);
}

// What the build said, kept for require() to repeat: npm shows an install
// script's output only when it fails, and a user meets the failure later.
const reasonFile = require('../lib/native').buildReasonFile();
try {
  fs.unlinkSync(reasonFile);
} catch (error) {
  // None was there.
}

// npm hands its own node-gyp to install scripts; fall back to the one on PATH.
const gyp = env.npm_config_node_gyp;
const [command, args] = gyp ? [process.execPath, [gyp]] : ['node-gyp', []];
const child = spawn(command, args.concat(['rebuild']), {
  cwd: path.join(__dirname, '..'),
  stdio: ['inherit', 'pipe', 'pipe'],
  shell: !gyp && process.platform === 'win32',
});
// Kept to be read for the cause, and shown once the build is over: in
// full, unless a failure's cause says all it says (see finish).
let output = '';
const chunks = [];
let shown = true;
const keep = (stream) => (chunk) => {
  chunks.push([stream, chunk]);
  if (output.length < 4 << 20) output += chunk.toString();
};
child.stdout.on('data', keep(process.stdout));
child.stderr.on('data', keep(process.stderr));

function flush() {
  if (shown) for (const [stream, chunk] of chunks) stream.write(chunk);
  chunks.length = 0;
}
let spawnError;
child.on('error', (error) => {
  spawnError = error;
});
child.on('close', (code) => finish(spawnError || code === null ? 1 : code));

function finish(status) {
  if (spawnError) console.error(`mixer-trim: could not run node-gyp: ${spawnError.message}`);
  const reason = status !== 0 ? buildFailure(output, spawnError) : undefined;
  if (reason) record(reason);
  // No prebuild fits this Linux host and the build failed: the install fails,
  // so that the cause is in front of the user now, not at the first call.
  if (reason && process.platform === 'linux') {
    // node-gyp's own account of a missing tool is pages of stack; the cause
    // is above in a few words. A failure of another kind keeps its output.
    if (!/^the build failed/.test(reason)) shown = false;
    flush();
    console.error(linuxSummary(reason));
    process.exit(status);
  }
  flush();
  // On Windows the engine's Node-API prebuild serves the API in every host:
  // without a compiler, only the raw getProcesses and setVolume are missing.
  if (status !== 0 && process.platform === 'win32' && usablePrebuild(ENGINE)) {
    console.warn('mixer-trim: mixerTrim was not built (see above), so the raw getProcesses and setVolume are not ' +
      'available; the API (listApps, setAppVolume, ...) works from the prebuilt engine. To build mixerTrim, install ' +
      'Visual Studio with "Desktop development with C++" and run "npm rebuild mixer-trim --build-from-source".');
    process.exit(0);
  }
  // Visual Studio 2026 is found by node-gyp 12 and later only; npm bundles an
  // older one with Node.js 20 and 22.
  if (status !== 0 && process.platform === 'win32') {
    const version = gypVersion(gyp);
    if (version !== undefined && version < 12) {
      console.error(`mixer-trim: node-gyp ${version} cannot find Visual Studio 2026; run "npm install -g node-gyp@12" ` +
        'and set npm_config_node_gyp to its bin/node-gyp.js, then "npm rebuild mixer-trim".');
    }
  }
  process.exit(status);
}

function record(reason) {
  try {
    fs.mkdirSync(path.dirname(reasonFile), { recursive: true });
    fs.writeFileSync(reasonFile, `${reason}\n`);
  } catch (error) {
    // Only the loader's message loses the reason.
  }
}

// Which of `names` is a program on PATH.
function onPath(names) {
  const dirs = (env.PATH || '').split(path.delimiter).filter(Boolean);
  const exts = process.platform === 'win32' ? ['.exe', '.cmd', ''] : [''];
  return names.find((name) => dirs.some((dir) => exts.some((ext) => fs.existsSync(path.join(dir, name + ext)))));
}

// The cause of a failed build in a few words, from what node-gyp and the
// compiler said, else from what is missing on PATH.
function buildFailure(text, error) {
  return require('../lib/build-failure').buildFailure(text, {
    spawnError: error,
    // node-gyp finds Visual Studio itself, never on PATH.
    compiler: process.platform === 'win32' || Boolean(env.CXX) || Boolean(onPath(['c++', 'g++', 'clang++'])),
    make: Boolean(onPath(['make', 'gmake'])),
    python: Boolean(env.PYTHON || env.npm_config_python) || Boolean(onPath(['python3', 'python'])),
    platform: process.platform,
  });
}

// The major version of the node-gyp that ran, from its package.json.
function gypVersion(file) {
  try {
    const pkg = JSON.parse(fs.readFileSync(path.join(path.dirname(file || require.resolve('node-gyp/bin/node-gyp.js')),
      '..', 'package.json'), 'utf8'));
    return Number(String(pkg.version).split('.')[0]);
  } catch (error) {
    return undefined;
  }
}

