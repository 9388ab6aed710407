'use strict';
// What the lanes share: a child run to its end with its output kept, and a
// scratch copy of the module sources with a fault planted in it.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
// Far longer than any lane's child takes on a slow machine: one that hangs is
// stopped, and the lane fails instead of waiting for ever.
const LIMIT_MS = 20 * 60 * 1000;

// Resolves { code, signal, seconds, output }, stdout and stderr as they came.
function collect(command, args, { env = process.env, limit = LIMIT_MS } = {}) {
  return new Promise((resolve) => {
    const output = [];
    const started = Date.now();
    const child = spawn(command, args, { cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'] });
    const kill = (signal) => {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
    };
    const stopOnExit = () => kill('SIGKILL');
    process.on('exit', stopOnExit);
    const timer = setTimeout(() => {
      output.push(Buffer.from(`\n${command}: stopped after ${limit / 1000} s\n`));
      kill('SIGTERM');
      setTimeout(() => kill('SIGKILL'), 10_000).unref();
    }, limit);
    child.stdout.on('data', (chunk) => output.push(chunk));
    child.stderr.on('data', (chunk) => output.push(chunk));
    child.on('error', (error) => output.push(Buffer.from(`cannot run ${command}: ${error.message}\n`)));
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      process.off('exit', stopOnExit);
      resolve({ code, signal, seconds: (Date.now() - started) / 1000, output: Buffer.concat(output).toString() });
    });
  });
}

// Copies the module sources into `dir` and replaces `anchor` (a string or a
// pattern) in `file` there (a path below lib/mixerTrim); `what` names the fault in the error that a moved
// anchor gives.
function plantedSources(dir, file, anchor, replacement, what) {
  const sources = path.join(root, 'lib', 'mixerTrim');
  // The sources and their folders, without the builds.
  fs.cpSync(sources, dir, {
    recursive: true,
    filter: (from) => path.basename(from) !== 'build' && (fs.statSync(from).isDirectory() || /\.(cpp|mm|h|gypi)$/.test(from)),
  });
  const target = path.join(dir, file);
  const text = fs.readFileSync(target, 'utf8');
  const found = typeof anchor === 'string' ? text.includes(anchor) : anchor.test(text);
  if (!found) throw new Error(`cannot find where to plant ${what} in ${file}`);
  fs.writeFileSync(target, text.replace(anchor, replacement));
  return dir;
}

module.exports = { collect, plantedSources };
