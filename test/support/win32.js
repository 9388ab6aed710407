'use strict';
// The simulated Windows world, from JavaScript: load the Linux test builds of
// mixerTrim and of the engine, replace the world, read back what the modules
// left.
const path = require('path');
const { testBuild } = require('./build');

const buildDir = testBuild('win32');

const defaults = {
  endpoint: '{0.0.0.00000000}.{00000000-0000-0000-0000-000000000001}',
  sessions: [],
  devices: [],
  processes: {},
  resources: {},
  versions: {},
  stall: {},
  acp: 1252,
  fail: {},
  messages: {},
  log: true,
};

let control;
function sim() {
  if (!control) control = require(path.join(buildDir, 'win32sim_control.node'));
  return control;
}

function load() {
  return require(path.join(buildDir, 'mixerTrim.node'));
}

// The Windows engine's test build, over the same world.
function loadEngine() {
  return require(path.join(buildDir, 'winaudio.node'));
}

// The package's API for Windows over the test builds, as require('mixer-trim')
// gives it there.
function api() {
  return require('../../lib/api').packageExports('mixerTrim', load(), loadEngine());
}

// A status, { hr, at }, or a status bound to one object: { hr, device } or { hr, pid }.
function normalFailure(value) {
  if (typeof value === 'number') return { hr: value >>> 0, at: 0 };
  return { ...value, hr: value.hr >>> 0, at: value.at === undefined ? 0 : value.at };
}

function full(world) {
  const whole = { ...defaults, ...world };
  whole.fail = Object.fromEntries(Object.entries(whole.fail).map(([op, v]) => [op, normalFailure(v)]));
  return whole;
}

function reset(world = {}) {
  sim().reset(full(world));
}

// Moves the world to `world` as the system would, with its notifications;
// with `restart: 'silent'`, the service dies and comes back without any.
function change(world = {}) {
  sim().change(full(world));
}

function state() {
  return sim().state();
}

// Notifies the module's delay-load hook as the Windows loader would.
function delayHook(notification, library) {
  return sim().delayHook(notification, library);
}

module.exports = { load, loadEngine, api, reset, change, state, delayHook, buildDir };
