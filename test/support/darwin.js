'use strict';
// The macOS stand-ins, from JavaScript: load the Linux test build of volume
// and make bundle directories in the layout this machine's Foundation
// (GNUstep) recognises.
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

// Writes <dir>/<executable> (a copy of `source`, /bin/sleep unless given) and
// <dir>/Resources/Info-gnustep.plist; without `identifier` the bundle has none.
// Returns the executable's path.
function makeBundle(dir, { executable, identifier, source = '/bin/sleep' }) {
  fs.mkdirSync(path.join(dir, 'Resources'), { recursive: true });
  const entries = [`  <key>NSExecutable</key>\n  <string>${plistText(executable)}</string>`];
  if (identifier !== undefined) {
    entries.push(`  <key>CFBundleIdentifier</key>\n  <string>${plistText(identifier)}</string>`);
  }
  fs.writeFileSync(
    path.join(dir, 'Resources', 'Info-gnustep.plist'),
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
      '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n' +
      `<plist version="1.0">\n<dict>\n${entries.join('\n')}\n</dict>\n</plist>\n`,
  );
  const target = path.join(dir, executable);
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

module.exports = { load, makeBundle, framework, buildDir };
