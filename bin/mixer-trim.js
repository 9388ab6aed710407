#!/usr/bin/env node
'use strict';
// Command-line tool over the package's API: lists what plays and the
// devices, reads and sets an application's volume (0 to 1 on every
// platform) and mutes it, and sets and mutes a device itself.
// Exit codes: 0 done, 1 the system failed, nothing matched or no such
// device, 2 wrong usage.

// What one application is made of on each platform.
const WHAT = {
  mixerTrim: { unit: 'session', none: 'no audio sessions' },
  pulse: { unit: 'streams', none: 'no streams are playing' },
  volume: { unit: 'application', none: 'no applications' },
};

// The highest volume a set takes here, as the usage text shows it: rounded
// down, so that every value it names is taken.
function rangeText(maxVolume) {
  const max = typeof maxVolume === 'number' ? Math.floor(maxVolume * 100) / 100 : 1;
  return `0 to ${max}`;
}

function usageFor(platform, maxVolume) {
  const unit = (WHAT[platform] || WHAT.mixerTrim).unit;
  const whose = unit === 'application' ? 'the application\'s volume' : `the volume of that process's ${unit}`;
  const range = rangeText(maxVolume);
  return [
    'usage: mixer-trim list [--json]                        the applications that play: pid, volume, mute, devices, name, title',
    '       mixer-trim devices [--input | --all] [--json]   the output devices (or the inputs, or both): id, kind, default, volume, mute, name',
    `       mixer-trim get <pid>                            ${whose}`,
    `       mixer-trim set <pid> <volume> [--device <id>]   set ${whose}, ${range}`,
    '       mixer-trim mute <pid> [--device <id>]           mute that process',
    '       mixer-trim unmute <pid> [--device <id>]         unmute that process',
    `       mixer-trim set-device <id> <volume> [--input]   set a device's own volume, ${range} (an input with --input)`,
    '       mixer-trim mute-device <id> [--input]           mute a device',
    '       mixer-trim unmute-device <id> [--input]         unmute a device',
    '       mixer-trim --version                            the version of mixer-trim',
    '--input and --inputs are one option; a pid is a decimal whole number.',
  ].join('\n');
}

class UsageError extends Error {}

// A number as the user typed it: decimal, no trailing text, nothing empty.
function number(text, what) {
  if (typeof text !== 'string' || !/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text)) {
    throw new UsageError(`"${what}" must be a number, not ${text === undefined ? 'nothing' : JSON.stringify(text)}`);
  }
  return Number(text);
}

function table(rows, columns) {
  const widths = columns.map((c) => Math.max(c.length, ...rows.map((r) => String(r[c]).length)));
  const line = (cells) => cells.map((cell, i) => String(cell).padEnd(widths[i])).join('  ').trimEnd();
  return [line(columns.map((c) => c.toUpperCase())), ...rows.map((r) => line(columns.map((c) => r[c])))].join('\n');
}

function expect(args, count) {
  if (args.length !== count) throw new UsageError('wrong number of arguments');
}

// A process id as the user typed it: a decimal whole number.
function pidOf(text) {
  if (typeof text !== 'string' || !/^\d+$/.test(text)) {
    throw new UsageError(`the pid must be a decimal whole number, not ${text === undefined ? 'nothing' : JSON.stringify(text)}`);
  }
  return Number(text);
}

// The spellings of one option: each maps to the name a command asks for.
const SPELLINGS = { '--inputs': '--input' };

// A command's arguments: the options it takes (`flags`, and `values`, each
// followed by its value), anywhere on the line, and what is left, in order.
// An option it does not take is wrong usage, named.
function parse(args, { flags = [], values = [] } = {}) {
  const rest = [];
  const set = new Set();
  const given = {};
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (!/^--?[A-Za-z]/.test(arg)) {
      rest.push(arg);
      continue;
    }
    const name = SPELLINGS[arg] || arg;
    if (values.includes(name)) {
      if (i + 1 >= args.length) throw new UsageError(`"${arg}" needs a value`);
      given[name] = args[++i];
    } else if (flags.includes(name)) {
      set.add(name);
    } else {
      throw new UsageError(`unknown option ${arg}`);
    }
  }
  return { rest, flags: set, values: given };
}

// `--device <id>` taken out of the arguments: the options for the API.
function deviceOption(args) {
  const { rest, values } = parse(args, { values: ['--device'] });
  return { rest, options: values['--device'] === undefined ? undefined : { device: values['--device'] } };
}

const flag = (value) => (value === null ? '-' : value ? 'yes' : 'no');

// `--input` (or `--inputs`) taken out of the arguments: the device options for the API.
function kindOption(args) {
  const { rest, flags } = parse(args, { flags: ['--input'] });
  return { rest, options: flags.has('--input') ? { kind: 'input' } : undefined };
}

// A device's own mute: exit 1 (from the package's coded error) when there is no such device.
function muteDevice(muted) {
  return (mixer, args, io) => {
    const { rest, options } = kindOption(args);
    expect(rest, 1);
    checked(() => mixer.setDeviceMutedSync(rest[0], muted, options));
    io.out(`${muted ? 'muted' : 'unmuted'} device ${rest[0]}`);
    return 0;
  };
}

// The package's own argument checks say what is out of range; here that is
// wrong usage.
function checked(fn) {
  try {
    return fn();
  } catch (error) {
    if (error instanceof TypeError || error instanceof RangeError) {
      throw new UsageError(String(error.message).replace(/^mixer-trim: /, ''));
    }
    throw error;
  }
}

const notPlaying = (pid, options) => `mixer-trim: no application with process id ${pid} is playing` +
  (options ? ` on device ${JSON.stringify(options.device)}` : '');

// mute and unmute: exit 1 when no output of that process (on that device) was found.
function muting(muted) {
  return (mixer, args, io) => {
    const { rest, options } = deviceOption(args);
    expect(rest, 1);
    const pid = pidOf(rest[0]);
    if (!checked(() => mixer.setAppMutedSync(pid, muted, options))) {
      io.err(notPlaying(pid, options));
      return 1;
    }
    io.out(`${muted ? 'muted' : 'unmuted'} process ${pid}`);
    return 0;
  };
}

const commands = {
  list(mixer, args, io) {
    const { rest, flags } = parse(args, { flags: ['--json'] });
    expect(rest, 0);
    const apps = mixer.listAppsSync();
    if (flags.has('--json')) io.out(JSON.stringify(apps, null, 2));
    else if (apps.length === 0) io.out((WHAT[mixer.platform] || WHAT.mixerTrim).none);
    else {
      // A title only where some app's differs from its name: three players all named pacat tell apart by it.
      const titled = apps.some((a) => a.title !== a.name);
      const columns = ['pid', 'volume', 'muted', 'devices', 'name'].concat(titled ? ['title'] : [],
        mixer.platform === 'volume' ? ['bundle'] : []);
      const rows = apps.map((a) => Object.assign({}, a, {
        volume: a.volume === null ? '-' : a.volume.toFixed(2),
        muted: flag(a.muted),
        devices: Array.from(new Set(a.outputs.map((o) => (o.device === null ? '-' : o.device)))).join(','),
        title: a.title === a.name ? '' : a.title,
      }));
      io.out(table(rows, columns));
    }
    return 0;
  },
  devices(mixer, args, io) {
    const { rest, flags } = parse(args, { flags: ['--json', '--input', '--all'] });
    expect(rest, 0);
    if (flags.has('--input') && flags.has('--all')) throw new UsageError('"--input" and "--all" exclude each other');
    const kind = flags.has('--all') ? 'all' : flags.has('--input') ? 'input' : 'output';
    const devices = mixer.listDevicesSync({ kind });
    const which = { output: 'output devices', input: 'input devices', all: 'devices' }[kind];
    if (flags.has('--json')) io.out(JSON.stringify(devices, null, 2));
    else if (devices.length === 0) io.out(`no ${which} are known here`);
    else {
      const rows = devices.map((d) => Object.assign({}, d, {
        default: d.isDefault ? 'yes' : 'no',
        volume: d.volume === null ? '-' : d.volume.toFixed(2),
        muted: flag(d.muted),
      }));
      io.out(table(rows, ['id', 'kind', 'default', 'volume', 'muted', 'name']));
    }
    return 0;
  },
  'set-device'(mixer, args, io) {
    const { rest, options } = kindOption(args);
    expect(rest, 2);
    const volume = number(rest[1], 'volume');
    checked(() => mixer.setDeviceVolumeSync(rest[0], volume, options));
    io.out(`set device ${rest[0]} to ${volume}`);
    return 0;
  },
  'mute-device': muteDevice(true),
  'unmute-device': muteDevice(false),
  get(mixer, args, io) {
    const { rest } = parse(args);
    expect(rest, 1);
    const pid = pidOf(rest[0]);
    const volume = checked(() => mixer.getAppVolumeSync(pid));
    if (volume === null) {
      io.err(notPlaying(pid));
      return 1;
    }
    io.out(volume.toFixed(2));
    return 0;
  },
  set(mixer, args, io) {
    const { rest, options } = deviceOption(args);
    expect(rest, 2);
    const pid = pidOf(rest[0]);
    const volume = number(rest[1], 'volume');
    if (!checked(() => mixer.setAppVolumeSync(pid, volume, options))) {
      io.err(notPlaying(pid, options));
      return 1;
    }
    io.out(`set process ${pid} to ${volume}`);
    return 0;
  },
  mute: muting(true),
  unmute: muting(false),
};

const isHelp = (command) => command === '--help' || command === '-h' || command === 'help';

// Runs one command line; returns the exit code. `load` gives the package, so
// that usage, help and the version work even where no module can be loaded.
function run(argv, { load, out = console.log, err = console.error, version } = {}) {
  const [command, ...args] = argv;
  const io = { out, err };
  if (command === '--version' || command === '-v') {
    out(version || require('../package.json').version);
    return 0;
  }
  let mixer;
  try {
    mixer = load();
  } catch (error) {
    err(oneLine(error.message).replace(/^(?!mixer-trim)/, 'mixer-trim: '));
    if (isHelp(command)) {
      out(usageFor());
      return 0;
    }
    return 1;
  }
  const usage = usageFor(mixer.platform, mixer.maxVolume);
  if (command === undefined) {
    err(usage);
    return 2;
  }
  if (isHelp(command)) {
    out(usage);
    return 0;
  }
  if (!Object.prototype.hasOwnProperty.call(commands, command)) {
    err(`mixer-trim: unknown command ${JSON.stringify(command)}\n${usage}`);
    return 2;
  }
  try {
    return commands[command](mixer, args, io);
  } catch (error) {
    if (error instanceof UsageError) {
      err(`mixer-trim ${command}: ${error.message}\n${usage}`);
      return 2;
    }
    const text = oneLine(error && error.message !== undefined ? error.message : error).replace(/^mixer-trim: /, '');
    err(`mixer-trim ${command}: ${text}`);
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
