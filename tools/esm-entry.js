#!/usr/bin/env node
'use strict';
// Writes index.mjs, the package as an ES module, from what the package
// exports: every key that require('mixer-trim') has on any platform (the API
// and each raw module's functions), read from the test builds of the three
// modules. An ES module's names are fixed when it is written, so a name that
// one platform lacks is still exported there, as undefined.
//   node tools/esm-entry.js          rewrite index.mjs
//   node tools/esm-entry.js --check  exit 1 where index.mjs is not what it would write
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const file = path.join(root, 'index.mjs');

// The keys of require('mixer-trim') on each platform, first seen first.
function packageNames() {
  const { packageExports } = require('../lib/api');
  const win32 = require('../test/support/win32');
  const darwin = require('../test/support/darwin');
  const pulse = require('../test/support/pulse');
  const worlds = [['mixerTrim', win32.load(), win32.loadEngine()], ['volume', darwin.load()], ['pulse', pulse.load()]];
  const names = new Set();
  for (const [name, native, engine] of worlds) {
    for (const key of Object.keys(packageExports(name, native, engine))) names.add(key);
  }
  return [...names];
}

function entryText(names) {
  const lines = [];
  let line = ' ';
  for (const name of names) {
    if (line.length + name.length + 2 > 110) {
      lines.push(line);
      line = ' ';
    }
    line += ` ${name},`;
  }
  lines.push(line);
  return [
    '// The package as an ES module: the same objects as require(\'mixer-trim\').',
    '// Written by tools/esm-entry.js from what the package exports on every',
    '// platform; a name this platform\'s module lacks is undefined here.',
    "import mixer from './index.js';",
    '',
    'export default mixer;',
    'export const {',
    ...lines,
    '} = mixer;',
    '',
  ].join('\n');
}

if (require.main === module) {
  const names = packageNames();
  const text = entryText(names);
  if (process.argv.includes('--check')) {
    if (fs.readFileSync(file, 'utf8') !== text) {
      console.error('index.mjs is not what tools/esm-entry.js writes; run "node tools/esm-entry.js"');
      process.exit(1);
    }
  } else {
    fs.writeFileSync(file, text);
    console.log(`wrote index.mjs (${names.length} names)`);
  }
}

module.exports = { packageNames, entryText };
