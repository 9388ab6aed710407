'use strict';
// Where the native module of this platform is found: a prebuilt one that fits
// this host first, then the local build. Shared by index.js and the install
// step.
const fs = require('fs');
const path = require('path');
const { codedError } = require('./errors');

const root = path.join(__dirname, '..');
const modules = { win32: 'mixerTrim', darwin: 'volume', linux: 'pulse' };

// Names as prebuildify gives them, which @electron/rebuild also looks for.
// The Node-API modules load in every Node.js and Electron: one prebuild
// serves them all (on 64-bit ARM tagged armv8). The Windows module is bound
// to one runtime and module ABI, so its prebuilds carry both in their names,
// and no other one is tried.
function prebuildFile(name, platform, arch, versions) {
  const dir = path.join(root, 'prebuilds', `${platform}-${arch}`);
  // The macOS engine sits beside volume, under its own name.
  const base = name === MAC_ENGINE ? 'coreaudio.napi' : 'node.napi';
  if (name !== 'mixerTrim') return path.join(dir, arch === 'arm64' ? `${base}.armv8.node` : `${base}.node`);
  const runtime = versions.electron ? 'electron' : 'node';
  return path.join(dir, `${runtime}.abi${versions.modules}.node`);
}

function localFile(name) {
  return path.join(root, 'lib', 'mixerTrim', 'build', 'Release', `${name}.node`);
}

// Where the install step keeps the cause of a build that failed.
function buildReasonFile() {
  return path.join(root, 'lib', 'mixerTrim', 'build', 'failed.txt');
}

// ": <the cause>" where the install step recorded why the build failed.
function buildReason() {
  try {
    const reason = fs.readFileSync(buildReasonFile(), 'utf8').trim();
    return reason ? `: the install step's build failed: ${reason}` : '';
  } catch (error) {
    return '';
  }
}

// The Windows engine, on Node-API: one prebuild for every host, or a local build.
const ENGINE = 'winaudio';
// The macOS engine, on Node-API, over Core Audio.
const MAC_ENGINE = 'coreaudio';

// The file each module was loaded from, for a report.
const loadedFrom = {};
function served() {
  return Object.assign({}, loadedFrom);
}

// The exports of `name` as a prebuild that fits this host or as the local
// build; throws an Error that says what was looked for and why it does not load.
function loadModule(name) {
  const prebuild = prebuildFile(name, process.platform, process.arch, process.versions);
  let prebuildError;
  if (fs.existsSync(prebuild)) {
    try {
      const exports = require(prebuild);
      loadedFrom[name] = `${path.relative(root, prebuild)} (prebuilt)`;
      return exports;
    } catch (error) {
      prebuildError = error;
    }
  }
  const file = localFile(name);
  try {
    const exports = require(file);
    loadedFrom[name] = `${path.relative(root, file)} (built here)`;
    return exports;
  } catch (error) {
    // A build that is there but does not load says why itself.
    if (error.code !== 'MODULE_NOT_FOUND') throw error;
  }
  if (prebuildError) {
    const reason = prebuildError.message.split('\n')[0];
    throw new Error(`mixer-trim: the prebuilt ${name} module does not load here (${prebuild}: ${reason}) ` +
      `and the ${name} module is not built (${file})${buildReason()}; run "npm rebuild mixer-trim --build-from-source"`);
  }
  throw new Error(`mixer-trim: the ${name} module is not built (${file})${buildReason()}; run "npm rebuild mixer-trim"`);
}

// The raw functions of a Windows host where mixerTrim does not load: each
// throws a coded error that says why and what to do.
function missingRaw(reason) {
  const fail = () => {
    throw codedError('ERR_MIXER_TRIM_UNSUPPORTED', 'getProcesses and setVolume need the mixerTrim module, which ' +
      `does not load here (${reason.replace(/^mixer-trim: /, '')}); the rest of the API works without it`);
  };
  return { setVolume: fail, getProcesses: fail };
}

// The raw functions of a Mac where volume does not load (it links the
// Volume framework, which is not part of macOS): each throws a coded error
// that says why.
function missingVolume(reason) {
  const fail = () => {
    throw codedError('ERR_MIXER_TRIM_UNSUPPORTED', 'test, getProcesses, getVolume and setVolume need the volume ' +
      `module, which does not load here (${reason.replace(/^mixer-trim: /, '')}); the devices work without it`);
  };
  // Marked for the adapter, and not among the package's exports.
  return Object.defineProperty({ test: fail, getProcesses: fail, getVolume: fail, setVolume: fail }, 'missing',
    { value: true });
}

// This platform's module as { name, native }, and on Windows and macOS the
// engine beside it as `engine` where it loads.
function load() {
  const name = modules[process.platform];
  if (!name) {
    const supported = Object.keys(modules).join(', ');
    throw new Error(`mixer-trim: no native module for platform "${process.platform}" (supported: ${supported})`);
  }
  if (name === 'volume') {
    let engine;
    try {
      engine = loadModule(MAC_ENGINE);
    } catch (error) {
      engine = undefined;
    }
    try {
      return { name, native: loadModule(name), engine };
    } catch (error) {
      // With the engine, the API works without the framework.
      if (!engine) throw error;
      return { name, native: missingVolume(error.message), engine };
    }
  }
  if (name !== 'mixerTrim') return { name, native: loadModule(name) };
  let engine;
  try {
    engine = loadModule(ENGINE);
  } catch (error) {
    engine = undefined;
  }
  try {
    // V8's own module interface registers with the main thread's host only; in
    // a worker it would fail with "Module did not self-register".
    if (!require('worker_threads').isMainThread) {
      throw new Error('mixer-trim: the Windows module loads on the main thread only; ' +
        'load mixer-trim there (its calls are local and short) and not in a worker');
    }
    return { name, native: loadModule(name), engine };
  } catch (error) {
    // With the engine, the API works without mixerTrim.
    if (!engine) throw error;
    return { name, native: missingRaw(error.message), engine };
  }
}

module.exports = { modules, prebuildFile, localFile, buildReasonFile, load, missingVolume, served, ENGINE, MAC_ENGINE };
