'use strict';
// The macOS module's test world, from JavaScript: load the test build of
// volume (against GNUstep and the stand-ins on Linux, the real system on a
// Mac) and make bundle directories in the layout this system's Foundation
// recognises.
const fs = require('node:fs');
const path = require('node:path');
const { testBuild } = require('./build');

const buildDir = testBuild('darwin');

function load() {
  return require(path.join(buildDir, 'volume.node'));
}

function plistText(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

const plist = (entries) =>
  '<?xml version="1.0" encoding="UTF-8"?>\n' +
  '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n' +
  `<plist version="1.0">\n<dict>\n${entries.map(([key, value]) =>
    `  <key>${key}</key>\n  <string>${plistText(value)}</string>`).join('\n')}\n</dict>\n</plist>\n`;

// Where each Foundation looks for a bundle's executable and information file.
const LAYOUTS = {
  // Apple's: <X>.app/Contents/Info.plist and Contents/MacOS/<exe>.
  macos: {
    executable: (dir, name) => path.join(dir, 'Contents', 'MacOS', name),
    info: (dir) => path.join(dir, 'Contents', 'Info.plist'),
    key: 'CFBundleExecutable',
  },
  // GNUstep's: <dir>/<exe> and <dir>/Resources/Info-gnustep.plist.
  gnustep: {
    executable: (dir, name) => path.join(dir, name),
    info: (dir) => path.join(dir, 'Resources', 'Info-gnustep.plist'),
    key: 'NSExecutable',
  },
};
const systemLayout = process.platform === 'darwin' ? 'macos' : 'gnustep';

// Writes a bundle in the layout of the system this runs on (or the one
// given): the executable (a copy of `source`, /bin/sleep unless given) and
// the information file naming it; without `identifier` the bundle has none.
// Returns the executable's path.
function makeBundle(dir, { executable, identifier, source = '/bin/sleep', layout = systemLayout }) {
  const { executable: exePath, info, key } = LAYOUTS[layout];
  const entries = [[key, executable]];
  if (identifier !== undefined) entries.push(['CFBundleIdentifier', identifier]);
  fs.mkdirSync(path.dirname(info(dir)), { recursive: true });
  fs.writeFileSync(info(dir), plist(entries));
  const target = exePath(dir, executable);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.copyFileSync(source, target);
  fs.chmodSync(target, 0o755);
  return target;
}

// What the stand-in Volume framework saw since the last look: live instances
// and the messages it received.
let control;
function framework() {
  if (!control) control = require(path.join(buildDir, 'darwin_control.node'));
  return control.framework();
}

// The stand-in of Core Audio's hardware interface under the macOS engine.
let coreAudio;
function world() {
  if (!coreAudio) coreAudio = require(path.join(buildDir, 'coreaudio_control.node'));
  return coreAudio;
}

// The macOS engine's test build, over that stand-in.
function loadEngine() {
  return require(path.join(buildDir, 'coreaudio.node'));
}

// Replaces the world:
// - `devices: [{ uid, name, output, input, volume, muted, settable,
//   default: [kinds] }]`, where `volume: null` is no main-element volume,
//   `channels: { [n]: level }` the channels' own volumes, `mutes: { [n]:
//   muted }` their own mutes, `stereo: [l, r]` the preferred stereo pair
//   (default [1, 2]), `settable: 'channels'` a read-only main element over
//   settable channels, `step` the step a set lands on and `latency` the ms
//   before a set is read back and its listeners called;
// - `processes: [{ pid, bundle, running, runningInput, devices }]`, where
//   `devices` is its output devices or `{ output: [...], input: [...] }`;
// - `version` (below 14: no process objects), `grows` (that many size
//   queries of a list answer it one short, as when it grows before the read).
function reset(given = {}) {
  world().reset({ devices: [], processes: [], version: 14, ...given });
}

// Moves the world and calls the property listeners for the difference, on
// a thread of the world's own, as Core Audio does; with `restart: true`,
// the audio service restarts: every listener but those on
// kAudioHardwarePropertyServiceRestarted goes, every object gets a new id,
// and the restart is announced.
function change(given = {}) {
  world().change({ devices: [], processes: [], version: 14, ...given });
}

// { devices: [{ uid, volume, muted, channels, mutes }], listeners, misuse,
// strings, runLoop ('main' until the client sets it to NULL, then null),
// held (listener calls held for the main run loop) }.
function state() {
  return world().state();
}

// The package's API for macOS over the test builds, as require('mixer-trim')
// gives it on a Mac: over the engine, and over volume where it loads.
function api({ withoutFramework = false } = {}) {
  const { packageExports } = require('../../lib/api');
  const { missingVolume } = require('../../lib/native');
  const native = withoutFramework ? missingVolume('mixer-trim: the Volume framework is not installed') : load();
  return packageExports('volume', native, loadEngine());
}

module.exports = {
  load, makeBundle, framework, buildDir, systemLayout, loadEngine, reset, change, state, api,
};
