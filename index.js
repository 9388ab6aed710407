'use strict';
// Loads the native module built for this platform and hands its functions
// through unchanged.
const path = require('path');

const modules = { win32: 'mixerTrim', darwin: 'volume', linux: 'pulse' };

const name = modules[process.platform];
if (!name) {
  const supported = Object.keys(modules).join(', ');
  throw new Error(`mixer-trim: no native module for platform "${process.platform}" (supported: ${supported})`);
}

// The install step builds exactly this file; there is nothing to search for.
const file = path.join(__dirname, 'lib', 'mixerTrim', 'build', 'Release', `${name}.node`);
let native;
try {
  native = require(file);
} catch (error) {
  if (error.code !== 'MODULE_NOT_FOUND') throw error;
  throw new Error(`mixer-trim: the ${name} module is not built (${file}); run "npm rebuild mixer-trim"`);
}

module.exports = Object.assign({}, native, { platform: name });
