'use strict';
// Processes that the tests and the demo start never outlive the process that
// started them, however it ends.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { alive } = require('../tools/children');

const fixture = path.join(__dirname, 'fixtures', 'leaves-children.js');


async function gone(pids, ms) {
  const end = Date.now() + ms;
  while (pids.some(alive) && Date.now() < end) await new Promise((resolve) => setTimeout(resolve, 50));
  return !pids.some(alive);
}

// [how the starting process ends, how soon its children must be gone]
const cases = [
  ['idle', 1000],
  ['exit', 1000],
  ['throw', 1000],
  ['SIGTERM', 1000],
  ['stop', 1000],
  // Killed outright, it can do nothing: its reaper looks once a second.
  ['SIGKILL', 4000],
];
for (const [how, ms] of cases) {
  test(`a child and its group are gone when the process that started them ends by ${how}`, async () => {
    const run = spawnSync(process.execPath, [fixture, how], { encoding: 'utf8', timeout: 10_000 });
    assert.ok(run.stdout, run.stderr);
    const { child, grandchild } = JSON.parse(run.stdout.split('\n')[0]);
    if (how === 'stop') assert.match(run.stdout, /stopped/);
    assert.ok(await gone([child, grandchild], ms), `${child} or ${grandchild} still runs`);
  });
}
