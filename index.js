'use strict';
// Loads the native module of this platform (and on Windows the engine beside
// it), a prebuilt one that fits this host or else the local build. Exports the API that applications use, the
// same on every platform, beside the raw module's own functions, unchanged,
// and `platform`, the raw module's name.
const { load } = require('./lib/native');
const { packageExports } = require('./lib/api');

const { name, native, engine } = load();

module.exports = packageExports(name, native, engine);
// For TypeScript's default import without esModuleInterop, which reads
// `.default`; not enumerable, so the exports list as before.
Object.defineProperty(module.exports, 'default', { value: module.exports });
