'use strict';
// Loads the native module of this platform, a prebuilt one that fits this
// host or else the local build. Exports the API that applications use, the
// same on every platform, beside the raw module's own functions, unchanged,
// and `platform`, the raw module's name.
const { load } = require('./lib/native');
const { packageExports } = require('./lib/api');

const { name, native } = load();

module.exports = packageExports(name, native);
// For TypeScript's default import without esModuleInterop, which reads
// `.default`; not enumerable, so the exports list as before.
Object.defineProperty(module.exports, 'default', { value: module.exports });
