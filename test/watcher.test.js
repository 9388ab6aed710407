'use strict';
// AppWatcher over a source whose listings and announcements the test hands
// out one at a time, so that the order of events is the test's.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { AppWatcher } = require('../lib/watcher');

// A source whose every listing waits for `answer()`, and whose announcements
// the test makes with `announce()`.
function source() {
  const pending = [];
  let listener;
  return {
    list: () => new Promise((resolve, reject) => pending.push({ resolve, reject })),
    watch(heard) {
      listener = heard;
      return { close() {}, ref() {}, unref() {} };
    },
    listings: () => pending.length,
    answer: (apps, devices = []) => pending.shift().resolve({ apps, devices }),
    fail: (error) => pending.shift().reject(error),
    announce: (error) => listener(error),
  };
}

const turn = () => new Promise((resolve) => setImmediate(resolve));
const app = (volume) => [{ pid: 7, name: 'player', volume }];

test('a change announced during a listing is listed after it', async () => {
  const world = source();
  const changes = [];
  const watcher = new AppWatcher(world, {}).on('change', (apps) => changes.push(apps));
  world.announce(null);
  assert.equal(world.listings(), 1);
  world.answer(app(0.5));
  await turn();
  assert.equal(world.listings(), 1, 'listed again');
  world.answer(app(0.25));
  await turn();
  assert.deepEqual(changes, [app(0.5), app(0.25)]);
  watcher.close();
});

test('an error with nobody listening for one is not thrown, and the watcher goes on', async () => {
  const world = source();
  const changes = [];
  const watcher = new AppWatcher(world, {}).on('change', (apps) => changes.push(apps));
  world.answer(app(0.5));
  await turn();
  const failure = Object.assign(new Error('Connection terminated'), { code: 'ERR_MIXER_TRIM_NO_SERVER' });
  assert.doesNotThrow(() => world.announce(failure));
  world.announce(null);
  world.answer(app(0.75));
  await turn();
  assert.deepEqual(changes, [app(0.5), app(0.75)]);
  const heard = [];
  watcher.on('error', (error) => heard.push([error.code, error.message]));
  world.announce(failure);
  assert.deepEqual(heard, [['ERR_MIXER_TRIM_NO_SERVER', 'mixer-trim: Connection terminated']]);
  watcher.close();
});

test('devices are told at the start and on each difference only, before the apps', async () => {
  const world = source();
  const heard = [];
  const watcher = new AppWatcher(world, {})
    .on('devices', (devices) => heard.push(['devices', devices.map((d) => d.id)]))
    .on('change', (apps) => heard.push(['change', apps.length]));
  const speakers = { id: 'speakers', name: 'Speakers', isDefault: true };
  const headset = { id: 'headset', name: 'Headset', isDefault: false };
  for (const devices of [[speakers], [speakers], [speakers, headset]]) {
    world.answer(app(0.5), devices);
    await turn();
    world.announce(null);
  }
  world.answer(app(0.5), [speakers, headset]);
  await turn();
  assert.deepEqual(heard, [['devices', ['speakers']], ['change', 1], ['devices', ['speakers', 'headset']]]);
  watcher.close();
});

test('failures in a row are one error, until a listing works again', async () => {
  const world = source();
  const errors = [];
  const watcher = new AppWatcher(world, {}).on('error', (error) => errors.push(error.message));
  const lost = new Error('Connection refused');
  world.announce(lost);
  // The first listing fails as well: the same spell.
  await new Promise((resolve) => {
    world.fail(lost);
    setImmediate(resolve);
  });
  assert.deepEqual(errors, ['mixer-trim: Connection refused']);
  world.announce(null);
  world.answer(app(0.5));
  await turn();
  world.announce(lost);
  assert.deepEqual(errors, ['mixer-trim: Connection refused', 'mixer-trim: Connection refused']);
  watcher.close();
});

test('after a spell of failures, the first good listing is told as \'devices\' and \'change\' though nothing changed', async () => {
  const world = source();
  const events = [];
  const devices = [{ id: 'a' }];
  const watcher = new AppWatcher(world, {})
    .on('change', () => events.push('change'))
    .on('devices', () => events.push('devices'))
    .on('error', (error) => events.push(error.code));
  world.answer(app(0.5), devices);
  await turn();
  world.announce(Object.assign(new Error('Timeout'), { code: 'ERR_MIXER_TRIM_TIMEOUT' }));
  world.announce(null);
  world.answer(app(0.5), devices);
  await turn();
  // The same again, with no spell between: nothing to tell.
  world.announce(null);
  world.answer(app(0.5), devices);
  await turn();
  assert.deepEqual(events, ['devices', 'change', 'ERR_MIXER_TRIM_TIMEOUT', 'devices', 'change']);
  watcher.close();
});
