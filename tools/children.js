'use strict';
// Child processes that never outlive the process that started them. Each one
// runs in a process group of its own and is recorded the moment it is
// spawned; its whole group is killed when it is stopped, when this process
// exits or is signalled, and, through a small reaper that watches this
// process, even when this process is killed outright. None of them keeps this
// process alive.
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const groups = new Set();
let listFile;

// The reaper reads the list of groups once this process is gone.
const REAPER = [
  'while kill -0 "$1" 2>/dev/null; do sleep 1; done',
  // dash's kill takes no '--': a negative number names the group.
  'while read -r g; do kill -9 "-$g" 2>/dev/null; done < "$2"',
  'rm -rf "$(dirname "$2")"',
].join('\n');

function startReaper() {
  listFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-reaper-')), 'groups');
  fs.writeFileSync(listFile, '');
  const reaper = spawn('/bin/sh', ['-c', REAPER, 'reaper', String(process.pid), listFile], {
    env: helperEnv(process.env),
    detached: true,
    stdio: 'ignore',
  });
  reaper.on('error', () => {});
  reaper.unref();
  process.on('exit', killAll);
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.once(signal, () => {
      killAll();
      process.kill(process.pid, signal);
    });
  }
}

function writeList() {
  fs.writeFileSync(listFile, Array.from(groups, (g) => `${g}\n`).join(''));
}

function killGroup(pgid, signal) {
  try {
    process.kill(-pgid, signal);
  } catch (error) {
    if (error.code !== 'ESRCH') throw error;
  }
}

// Whether a process runs; a killed child stays a zombie until its parent
// reaps it, and counts as gone.
function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch (error) {
    return false;
  }
  try {
    return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch (error) {
    return false;
  }
}

function killAll() {
  for (const pgid of groups) killGroup(pgid, 'SIGKILL');
  groups.clear();
  if (listFile) writeList();
}

// A sanitizer runtime preloaded into a test process is not for the programs
// it starts: some of them hang under it.
function helperEnv(env) {
  const copy = Object.assign({}, env);
  delete copy.LD_PRELOAD;
  return copy;
}

// spawn() with the same arguments, in a process group of its own whose id
// is the child's pid. Pipes on its standard streams would keep this process
// alive: give it 'ignore' or file descriptors. The child gets `ended`, a
// promise of its exit, `hasEnded()`, and `stop(signal)`, which signals the
// group (SIGKILL unless given), waits for the child to end, at most 5 s
// before SIGKILL, and then kills what is left of its group.
function spawnTracked(command, args, options) {
  if (!listFile) startReaper();
  const env = helperEnv((options && options.env) || process.env);
  const child = spawn(command, args, Object.assign({}, options, { env, detached: true }));
  let exited = false;
  const tracked = child.pid !== undefined;
  if (tracked) {
    groups.add(child.pid);
    writeList();
  }
  child.ended = new Promise((resolve) => {
    const done = () => {
      if (exited) return;
      exited = true;
      resolve();
    };
    child.once('exit', done);
    child.once('error', done);
  });
  child.unref();
  child.hasEnded = () => exited;
  child.stop = (signal) => {
    if (!tracked) return child.ended;
    if (!exited) killGroup(child.pid, signal || 'SIGKILL');
    const force = setTimeout(() => killGroup(child.pid, 'SIGKILL'), 5000);
    return child.ended.then(() => {
      clearTimeout(force);
      killGroup(child.pid, 'SIGKILL');
      groups.delete(child.pid);
      writeList();
    });
  };
  return child;
}

// A tracked child's exit code, or the signal that ended it, or a text that
// says it did not end within `limit` ms: the timer keeps the wait alive,
// since the child does not.
function exitOf(child, limit = 10000) {
  let timer;
  const exit = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code === null ? signal : code)));
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(`no exit within ${limit} ms`), limit);
  });
  return Promise.race([exit, late]).then((outcome) => {
    clearTimeout(timer);
    return outcome;
  });
}

module.exports = { spawnTracked, killAll, helperEnv, alive, exitOf };
