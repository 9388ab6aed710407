'use strict';
// Under Valgrind: every script function of the macOS module with wrong
// arguments, over real bundle processes, with the system answering less and
// with every allocation of the module failing. Prints the number of calls;
// an unexpected outcome throws.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { calls } = require('./calls');
const darwin = require('../support/darwin');
const { spawnTracked } = require('../../tools/children');

const volume = darwin.load();
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-vg-darwin-'));
const tag = `vg${process.pid}`;
const children = [];

const { call, count } = calls();

function withEnv(vars, fn) {
  Object.assign(process.env, vars);
  try {
    fn();
  } finally {
    for (const key of Object.keys(vars)) delete process.env[key];
  }
}

const WRONG = [
  ['getVolume', [], 'Wrong number of arguments'],
  ['getVolume', [1, 'x', 2], 'Wrong number of arguments'],
  ['getVolume', ['1', 'x'], 'Wrong arguments'],
  ['getVolume', [1, 2], 'Wrong arguments'],
  ['setVolume', [1], 'Wrong number of arguments'],
  ['setVolume', [1, 2, 'x', 4], 'Wrong number of arguments'],
  ['setVolume', ['1', 2], 'Wrong 1 argument, must be number'],
  ['setVolume', [1, '2'], 'Wrong 2 argument, must be number'],
  ['setVolume', [1, 2, undefined], 'Wrong 3 argument, must be string'],
];

function everyFunction() {
  call(() => volume.test(1, 2));
  call(() => volume.getProcesses());
  call(() => volume.setVolume(4100, 30, `com.example.${tag}.a`));
  call(() => volume.getVolume(4100, `com.example.${tag}.a`));
  call(() => volume.setVolume(4100.5, -1));
  call(() => volume.getVolume(4100, 'com.exämple.音楽\0hidden'));
  for (const [fn, args, message] of WRONG) call(() => volume[fn](...args), message);
}

try {
  for (const [name, identifier] of [['Player', `com.example.${tag}.player`], ['NoId', undefined], ['Mūsik', `com.example.${tag}.mūsik`]]) {
    const exe = darwin.makeBundle(path.join(dir, `${name}.app`), { executable: name, identifier });
    children.push(spawnTracked(exe, ['600'], { stdio: 'ignore' }));
  }
  for (let round = 0; round < 10; round++) everyFunction();
  for (const vars of [{ PROCSIM_COUNT: '0' }, { PROCSIM_COUNT: '-1' }, { PROCSIM_DELIVER: '2' },
    { PROCSIM_PIDINFO_FAIL: String(children[0].pid) }]) {
    withEnv(vars, () => { for (let round = 0; round < 3; round++) everyFunction(); });
  }
  withEnv({ VOLUME_CALLOC_FAIL: '1' }, () => {
    for (let round = 0; round < 20; round++) {
      call(() => volume.getProcesses());
      call(() => volume.getVolume(1, 'x'), 'Out of memory');
      call(() => volume.setVolume(1, 2, 'x'), 'Out of memory');
      call(() => volume.setVolume(1, 2));
    }
  });
  if (darwin.framework().live !== 0) throw new Error('a VolumeControl instance was left');
  console.log(`darwin driver: ${count()} calls`);
} finally {
  for (const child of children) child.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
