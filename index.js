'use strict';
// Loads the native module of this platform, a prebuilt one that fits this
// host or else the local build, and hands its functions through unchanged.
const { load } = require('./lib/native');

const { name, native } = load();

module.exports = Object.assign({}, native, { platform: name });
