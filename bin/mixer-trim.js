#!/usr/bin/env node
'use strict';
// Command-line tool over the package's API: lists what plays and the
// devices, reads and sets an application's volume (0 to 1 on every
// platform) and mutes it, sets and mutes a device itself, and follows the
// changes (watch) and the peaks (meter) until Ctrl-C.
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
    'usage: mixer-trim list [--inputs | --all] [--wide] [--json]',
    '                                                       the applications that play (or record, or both): pid, volume, mute,',
    '                                                       devices, name, title; with --wide their executables too',
    '       mixer-trim devices [--input | --all] [--json]   the output devices (or the inputs, or both): id, kind, default, volume, mute, name',
    `       mixer-trim get <pid>                            ${whose}`,
    `       mixer-trim set <pid> <volume> [--device <id>]   set ${whose}, ${range}`,
    '       mixer-trim mute <pid> [--device <id>]           mute that process',
    '       mixer-trim unmute <pid> [--device <id>]         unmute that process',
    '       mixer-trim move <pid> <device> [--input]        move every stream of that process (what it records, with --input)',
    '       mixer-trim default <device> [--input]           make the device the default output (input, with --input)',
    `       mixer-trim set-device <id> <volume> [--input]   set a device's own volume, ${range} (an input with --input)`,
    '       mixer-trim mute-device <id> [--input]           mute a device',
    '       mixer-trim unmute-device <id> [--input]         unmute a device',
    `       mixer-trim hold <pid> <volume> [--device <id>]  keep ${whose} at that volume, until Ctrl-C`,
    '       mixer-trim hold-device <id> <volume> [--input]  keep a device\'s own volume there, until Ctrl-C',
    '       mixer-trim watch [--json]                       each change of the apps and devices, until Ctrl-C',
    '       mixer-trim meter [--devices] [--json]           a live peak meter per app (and device), until Ctrl-C',
    '       mixer-trim ui [--port <n>] [--open]             a mixer in the browser, on 127.0.0.1, until Ctrl-C',
    '       mixer-trim doctor [--write] [--json]            a self-check to paste into a bug report (--write: a round trip)',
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
    const { rest, flags } = parse(args, { flags: ['--json', '--input', '--all', '--wide'] });
    expect(rest, 0);
    if (flags.has('--input') && flags.has('--all')) throw new UsageError('"--inputs" and "--all" exclude each other');
    const kind = flags.has('--all') ? 'all' : flags.has('--input') ? 'input' : 'output';
    const apps = mixer.listAppsSync({ kind });
    if (flags.has('--json')) io.out(JSON.stringify(apps, null, 2));
    else if (apps.length === 0) io.out((WHAT[mixer.platform] || WHAT.mixerTrim).none);
    else {
      // A title only where some app's differs from its name: three players all named pacat tell apart by it.
      const titled = apps.some((a) => a.title !== a.name);
      const columns = ['pid', 'volume', 'muted', 'devices', 'name'].concat(titled ? ['title'] : [],
        mixer.platform === 'volume' ? ['bundle'] : [], flags.has('--wide') ? ['path'] : []);
      const streams = (a) => (kind === 'input' ? a.inputs : kind === 'all' ? a.outputs.concat(a.inputs) : a.outputs);
      const rows = apps.map((a) => Object.assign({}, a, {
        volume: a.volume === null ? '-' : a.volume.toFixed(2),
        muted: flag(a.muted),
        devices: Array.from(new Set(streams(a).map((o) => (o.device === null ? '-' : o.device)))).join(','),
        title: a.title === a.name ? '' : a.title,
        path: a.path === null ? '-' : a.path,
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
  move(mixer, args, io) {
    const { rest, options } = kindOption(args);
    expect(rest, 2);
    const pid = pidOf(rest[0]);
    if (!checked(() => mixer.moveAppSync(pid, rest[1], options))) {
      io.err(`mixer-trim: no application with process id ${pid} is ${options ? 'recording' : 'playing'}`);
      return 1;
    }
    io.out(`moved process ${pid} to ${rest[1]}`);
    return 0;
  },
  default(mixer, args, io) {
    const { rest, options } = kindOption(args);
    expect(rest, 1);
    checked(() => mixer.setDefaultDeviceSync(rest[0], options));
    io.out(`made ${rest[0]} the default ${options ? 'input' : 'output'}`);
    return 0;
  },
  hold(mixer, args, io) {
    const { rest, flags, values } = parse(args, { flags: ['--json'], values: ['--device'] });
    expect(rest, 2);
    const pid = pidOf(rest[0]);
    const volume = number(rest[1], 'volume');
    const options = values['--device'] === undefined ? undefined : { device: values['--device'] };
    return holding(checked(() => mixer.holdAppVolume(pid, volume, options)), `process ${pid}`, flags.has('--json'), io);
  },
  'hold-device'(mixer, args, io) {
    const { rest, flags } = parse(args, { flags: ['--json', '--input'] });
    expect(rest, 2);
    const volume = number(rest[1], 'volume');
    const options = flags.has('--input') ? { kind: 'input' } : undefined;
    return holding(checked(() => mixer.holdDeviceVolume(rest[0], volume, options)), `device ${rest[0]}`,
      flags.has('--json'), io);
  },
  watch(mixer, args, io) {
    const { rest, flags } = parse(args, { flags: ['--json'] });
    expect(rest, 0);
    const json = flags.has('--json');
    const watcher = mixer.watchApps();
    const line = (what) => `${clock()} ${what}`;
    watcher.on('devices', (devices) => io.out(json ? JSON.stringify({ event: 'devices', devices })
      : line(`devices: ${devices.map(deviceText).join(', ') || 'none'}`)));
    watcher.on('change', (apps) => io.out(json ? JSON.stringify({ event: 'change', apps })
      : line(`apps: ${apps.map(appText).join(', ') || 'none'}`)));
    watcher.on('error', (error) => (json ? io.out(JSON.stringify({ event: 'error', code: error.code, message: error.message }))
      : io.err(line(`error: ${oneLine(error.message).replace(/^mixer-trim: /, '')}`))));
    return io.stop.then(() => {
      watcher.close();
      return 0;
    });
  },
  meter(mixer, args, io) {
    const { rest, flags } = parse(args, { flags: ['--json', '--devices'] });
    expect(rest, 0);
    return meter(mixer, { json: flags.has('--json'), devices: flags.has('--devices') }, io);
  },
  // The address with its token is the first line of the output.
  ui(mixer, args, io) {
    const { rest, flags, values } = parse(args, { flags: ['--open'], values: ['--port'] });
    expect(rest, 0);
    const given = values['--port'];
    if (given !== undefined && !(/^\d+$/.test(given) && Number(given) <= 65535)) {
      throw new UsageError(`the port must be a whole number from 0 to 65535, not ${JSON.stringify(given)}`);
    }
    const { startUi } = require('../lib/ui/server');
    return startUi(mixer, { port: given === undefined ? 0 : Number(given) }).then((ui) => {
      io.out(ui.url);
      if (flags.has('--open')) openBrowser(ui.url);
      return io.stop.then(() => ui.close()).then(() => 0);
    });
  },
  doctor(mixer, args, io) {
    const { rest, flags } = parse(args, { flags: ['--write', '--json'] });
    expect(rest, 0);
    const { doctor, reportText } = require('../lib/doctor');
    return doctor(mixer, { write: flags.has('--write') }).then((report) => {
      io.out(flags.has('--json') ? JSON.stringify(report, null, 2) : reportText(report));
      return report.ok ? 0 : 1;
    });
  },
};

// The user's browser, without a shell: the address is the server's own.
function openBrowser(url) {
  const { spawn } = require('child_process');
  const [command, args] = process.platform === 'win32' ? ['explorer.exe', [url]]
    : process.platform === 'darwin' ? ['open', [url]] : ['xdg-open', [url]];
  try {
    const child = spawn(command, args, { stdio: 'ignore', detached: true });
    child.on('error', () => {});
    child.unref();
  } catch (error) {
    // The address is printed: it can be opened by hand.
  }
}

const clock = () => new Date().toTimeString().slice(0, 8);

// `hold` and `hold-device`: a line for each restore (or a JSON object), the
// errors as they come, until stopped.
function holding(hold, what, json, io) {
  const state = (s) => `${level(s.volume)}${s.muted ? ' muted' : ''}`;
  hold.on('restore', ({ from, to }) => io.out(json ? JSON.stringify({ event: 'restore', from, to })
    : `${clock()} ${what} put back from ${state(from)} to ${state(to)}`));
  hold.on('error', (error) => (json ? io.out(JSON.stringify({ event: 'error', code: error.code, message: error.message }))
    : io.err(`${clock()} error: ${oneLine(error.message).replace(/^mixer-trim: /, '')}`)));
  return io.stop.then(() => {
    hold.close();
    return 0;
  });
}
const level = (value) => (value === null ? '-' : value.toFixed(2));
const appText = (a) => `${a.pid} ${a.name} ${level(a.volume)}${a.muted ? ' muted' : ''}`;
const deviceText = (d) => `${d.id}${d.isDefault ? ' (default)' : ''} ${level(d.volume)}${d.muted ? ' muted' : ''}`;

// The frames a meter is drawn at: about 20 a second.
const METER_INTERVAL = 50;
const BAR = 30;

// A bar of `width` cells for a peak from 0 to 1.
function bar(peak, width = BAR) {
  const full = Math.round(Math.max(0, Math.min(1, peak)) * width);
  return `[${'#'.repeat(full)}${'-'.repeat(width - full)}]`;
}

// `meter`: a live bar per app (and device) where stdout is a terminal,
// redrawn in place; else one line a reading. The apps' names and volumes
// come from a watcher beside the meters. The terminal is given back as it
// was (the cursor shown) on every way out.
function meter(mixer, { json, devices }, io) {
  const apps = new Map();
  const watcher = mixer.watchApps();
  watcher.on('change', (list) => {
    apps.clear();
    for (const app of list) apps.set(app.pid, app);
  });
  watcher.on('error', () => {});
  const peaks = mixer.watchPeaks({ interval: METER_INTERVAL, devices });
  let drawn = 0;
  const tty = Boolean(io.tty);
  // Back to the first line drawn, each line cleared before it is drawn
  // again; a shorter frame than the last clears what is left below it.
  const draw = (lines) => {
    let frame = drawn > 0 ? `\x1b[${drawn}A` : '';
    for (const text of lines) frame += `\r\x1b[2K${text}\n`;
    const extra = drawn - lines.length;
    for (let i = 0; i < extra; i++) frame += '\r\x1b[2K\n';
    if (extra > 0) frame += `\x1b[${extra}A`;
    drawn = lines.length;
    io.write(frame);
  };
  const restore = () => {
    if (tty) io.write('\x1b[?25h');
  };
  if (tty) io.write('\x1b[?25l');
  io.onExit(restore);
  peaks.on('error', (error) => {
    const text = oneLine(error.message).replace(/^mixer-trim: /, '');
    if (json) io.out(JSON.stringify({ error: { code: error.code, message: text } }));
    else if (tty) draw([`mixer-trim meter: ${text}`]);
    else io.err(`mixer-trim meter: ${text}`);
  });
  peaks.on('peaks', (reading) => {
    const rows = reading.apps.map((p) => {
      const app = apps.get(p.pid);
      return { pid: p.pid, name: app ? app.name : '?', volume: app ? app.volume : null, peak: p.peak };
    });
    if (json) return io.out(JSON.stringify({ apps: rows, devices: reading.devices }));
    if (!tty) {
      const parts = rows.map((r) => `${r.pid} ${r.name} ${r.peak.toFixed(2)}`)
        .concat(reading.devices.map((d) => `${d.kind} ${d.id} ${d.peak.toFixed(2)}`));
      return io.out(parts.join('  ') || 'nothing plays');
    }
    const width = Math.max(4, ...rows.map((r) => r.name.length));
    const lines = rows.map((r) => `${String(r.pid).padStart(7)}  ${r.name.padEnd(width)}  ${level(r.volume).padStart(4)}  ` +
      `${bar(r.peak)} ${r.peak.toFixed(2)}`);
    for (const d of reading.devices) lines.push(`${d.kind.padStart(7)}  ${d.id}  ${bar(d.peak)} ${d.peak.toFixed(2)}`);
    return draw(lines.length > 0 ? lines : ['nothing plays']);
  });
  return io.stop.then(() => {
    peaks.close();
    watcher.close();
    restore();
    return 0;
  });
}

const isHelp = (command) => command === '--help' || command === '-h' || command === 'help';

// Runs one command line; returns the exit code. `load` gives the package, so
// that usage, help and the version work even where no module can be loaded.
// A command that runs until stopped (watch, meter) answers a Promise of its
// exit code, settled once `stop` (a Promise) settles; `write` writes raw
// text, `tty` says whether it goes to a terminal, and `onExit` is called
// with what must run however the process ends.
function run(argv, {
  load, out = console.log, err = console.error, version, stop = new Promise(() => {}),
  write = (text) => process.stdout.write(text), tty = false, onExit = () => {},
} = {}) {
  const [command, ...args] = argv;
  const io = { out, err, stop, write, tty, onExit };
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
  const failed = (error) => {
    if (error instanceof UsageError) {
      err(`mixer-trim ${command}: ${error.message}\n${usage}`);
      return 2;
    }
    const text = oneLine(error && error.message !== undefined ? error.message : error).replace(/^mixer-trim: /, '');
    err(`mixer-trim ${command}: ${text}`);
    return 1;
  };
  try {
    const code = commands[command](mixer, args, io);
    return typeof code === 'number' ? code : code.catch(failed);
  } catch (error) {
    return failed(error);
  }
}

// The command line as the installed tool runs it: Ctrl-C (or a SIGTERM)
// ends a command that runs until stopped, with its exit code.
function main(argv, load) {
  let stopped;
  const stop = new Promise((resolve) => {
    stopped = resolve;
  });
  const exits = [];
  const onSignal = () => stopped();
  process.once('SIGINT', onSignal);
  process.once('SIGTERM', onSignal);
  process.once('exit', () => exits.forEach((fn) => fn()));
  const settle = (code) => {
    process.removeListener('SIGINT', onSignal);
    process.removeListener('SIGTERM', onSignal);
    process.exitCode = code;
  };
  const code = run(argv, {
    load, stop, tty: Boolean(process.stdout.isTTY), onExit: (fn) => exits.push(fn),
  });
  if (typeof code === 'number') settle(code);
  else code.then(settle);
}

// The system's texts end in a line break; one line is what a terminal wants.
function oneLine(text) {
  return String(text).trim().replace(/\s*[\r\n]+\s*/g, ' ');
}

module.exports = { run, main };

if (require.main === module) main(process.argv.slice(2), () => require('..'));
