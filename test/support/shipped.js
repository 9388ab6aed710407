'use strict';
// The package's JavaScript layer as npm ships it, for the tests that copy the
// package by hand. Written for any Node.js.
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..', '..');

// lib/*.js, relative to the package's root.
function libFiles() {
  return fs.readdirSync(path.join(root, 'lib')).filter((name) => name.endsWith('.js')).map((name) => `lib/${name}`);
}

module.exports = { libFiles };
