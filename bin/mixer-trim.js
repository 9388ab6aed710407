#!/usr/bin/env node
'use strict';
// Command-line tool over the package: lists what plays and sets a volume.
// Exit codes: 0 done, 1 the module failed, 2 wrong usage.

const usages = {
  session: [
    'usage: mixer-trim list [--json]           the audio sessions: id, level, name',
    '       mixer-trim set <pid> <level>       set the level (0 to 1) of that process\'s session',
  ],
  application: [
    'usage: mixer-trim list [--json]                     the applications: id, bundle, name, path',
    '       mixer-trim get <pid> <bundleId>              the application\'s volume',
    '       mixer-trim set <pid> <volume> [bundleId]     set the application\'s volume',
  ],
};

class UsageError extends Error {}

// A number as the user typed it: decimal, no trailing text, nothing empty.
function number(text, what) {
  if (typeof text !== 'string' || !/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text)) {
    throw new UsageError(`${what} must be a number, not ${text === undefined ? 'nothing' : JSON.stringify(text)}`);
  }
  return Number(text);
}

function table(rows, columns) {
  const widths = columns.map((c) => Math.max(c.length, ...rows.map((r) => String(r[c]).length)));
  const line = (cells) => cells.map((cell, i) => String(cell).padEnd(widths[i])).join('  ').trimEnd();
  return [line(columns.map((c) => c.toUpperCase())), ...rows.map((r) => line(columns.map((c) => r[c])))].join('\n');
}

function commands(mixer) {
  const kind = mixer.platform === 'volume' ? 'application' : 'session';
  const expect = (args, min, max) => {
    if (args.length < min || args.length > max) throw new UsageError('wrong number of arguments');
  };
  return {
    kind,
    list(args, out) {
      const json = args.includes('--json');
      if (args.some((a) => a !== '--json')) throw new UsageError(`unknown option ${args.find((a) => a !== '--json')}`);
      const rows = mixer.getProcesses();
      if (json) return out(JSON.stringify(rows, null, 2));
      if (rows.length === 0) return out(kind === 'session' ? 'no audio sessions' : 'no applications');
      if (kind === 'session') {
        return out(table(rows.map((r) => ({ id: r.id, level: r.value.toFixed(2), name: r.name })), ['id', 'level', 'name']));
      }
      return out(table(rows, ['id', 'bundle', 'name', 'path']));
    },
    set(args, out) {
      if (kind === 'session') {
        expect(args, 2, 2);
        const pid = number(args[0], 'pid');
        const level = number(args[1], 'level');
        mixer.setVolume(pid, level);
        return out(`set process ${pid} to ${level}`);
      }
      expect(args, 2, 3);
      const pid = number(args[0], 'pid');
      const volume = number(args[1], 'volume');
      if (args.length === 3) mixer.setVolume(pid, volume, args[2]);
      else mixer.setVolume(pid, volume);
      return out(`set process ${pid} to ${volume}`);
    },
    get: kind === 'application'
      ? (args, out) => {
        expect(args, 2, 2);
        return out(String(mixer.getVolume(number(args[0], 'pid'), args[1])));
      }
      : undefined,
  };
}

const isHelp = (command) => command === '--help' || command === '-h' || command === 'help';

// Runs one command line; returns the exit code. `load` gives the module, so
// that usage errors and help work even where no module can be loaded.
function run(argv, { load, out = console.log, err = console.error } = {}) {
  const [command, ...args] = argv;
  let mixer;
  try {
    mixer = load();
  } catch (error) {
    const text = oneLine(error.message);
    err(text.startsWith('mixer-trim') ? text : `mixer-trim: ${text}`);
    if (isHelp(command)) {
      out(`${usages.session.join('\n')}\n(Windows and Linux)\n${usages.application.join('\n')}\n(macOS)`);
      return 0;
    }
    return 1;
  }
  const available = commands(mixer);
  const usage = usages[available.kind].join('\n');
  if (command === undefined) {
    err(usage);
    return 2;
  }
  if (isHelp(command)) {
    out(usage);
    return 0;
  }
  const action = ['list', 'set', 'get'].includes(command) ? available[command] : undefined;
  if (!action) {
    err(`mixer-trim: unknown command ${JSON.stringify(command)}\n${usage}`);
    return 2;
  }
  try {
    action(args, out);
    return 0;
  } catch (error) {
    if (error instanceof UsageError) {
      err(`mixer-trim ${command}: ${error.message}\n${usage}`);
      return 2;
    }
    err(`mixer-trim ${command}: ${oneLine(error && error.message !== undefined ? error.message : error)}`);
    return 1;
  }
}

// The system's texts end in a line break; one line is what a terminal wants.
function oneLine(text) {
  return String(text).trim().replace(/\s*[\r\n]+\s*/g, ' ');
}

module.exports = { run };

if (require.main === module) {
  process.exitCode = run(process.argv.slice(2), { load: () => require('..') });
}
