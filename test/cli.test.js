'use strict';
// The command-line tool over the API, on each platform's test world.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { packageExports: packageOver } = require('../lib/api');
const { run } = require('../bin/mixer-trim');
const win32 = require('./support/win32');
const darwin = require('./support/darwin');
const pulse = require('./support/pulse');

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-cli-'));
process.env.HOME = home;
after(() => fs.rmSync(home, { recursive: true, force: true }));
describe('mixer-trim command', () => {
  function cli(argv, load) {
    const out = [];
    const err = [];
    const code = run(argv, { load, out: (t) => out.push(t), err: (t) => err.push(t) });
    return { code, out: out.join('\n'), err: err.join('\n') };
  }
  const windows = () => packageOver('mixerTrim', win32.load());
  const world = () => win32.reset({
    sessions: [{ pid: 0, level: 1 }, { pid: 4321, level: 0.25 }],
    processes: { 4321: '\\Device\\HarddiskVolume3\\Apps\\player.exe' },
  });

  test('list, get and set over the API, with their exit codes', () => {
    world();
    assert.deepEqual(cli(['list'], windows), {
      code: 0,
      out: 'PID   VOLUME  MUTED  DEVICES  NAME\n0     1.00    -      -        System Sounds\n4321  0.25    -      -        player.exe',
      err: '',
    });
    assert.deepEqual(JSON.parse(cli(['list', '--json'], windows).out), windows().listAppsSync());
    assert.deepEqual(cli(['devices'], windows), { code: 0, out: 'no output devices are known here', err: '' });
    assert.deepEqual(cli(['mute', '4321'], windows),
      { code: 1, out: '', err: 'mixer-trim mute: muting is not supported on this platform' });
    assert.deepEqual(cli(['set', '4321', '0.5'], windows), { code: 0, out: 'set process 4321 to 0.5', err: '' });
    assert.deepEqual(cli(['get', '4321'], windows), { code: 0, out: '0.50', err: '' });
    const none = { code: 1, out: '', err: 'mixer-trim: no application with process id 999999 is playing' };
    assert.deepEqual(cli(['set', '999999', '0.5'], windows), none);
    assert.deepEqual(cli(['get', '999999'], windows), none);
    assert.equal(win32.state().sessions[1].level, 0.5);
  });

  const usage = [
    { argv: [], code: 2, err: /^usage: mixer-trim list/ },
    ...['list', 'devices', 'get', 'set', 'mute', 'unmute', 'move', 'default', 'set-device', 'mute-device', 'unmute-device',
      'hold', 'hold-device', 'watch', 'meter', '--version']
      .map((command) => ({ argv: ['--help'], code: 0, out: new RegExp(`mixer-trim ${command}[ \\n]`) })),
    { argv: ['--version'], code: 0, out: new RegExp(`^${require('../package.json').version.replace(/\./g, '\\.')}$`) },
    { argv: ['frobnicate'], code: 2, err: /unknown command "frobnicate"/ },
    { argv: ['list', '--yaml'], code: 2, err: /unknown option --yaml/ },
    { argv: ['set', '4321'], code: 2, err: /wrong number of arguments/ },
    { argv: ['set', 'abc', '0.5'], code: 2, err: /the pid must be a decimal whole number, not "abc"/ },
    { argv: ['set', '4321', '0.5x'], code: 2, err: /"volume" must be a number, not "0.5x"/ },
    { argv: ['set', '4321', '0.5', '--device'], code: 2, err: /"--device" needs a value/ },
    { argv: ['mute'], code: 2, err: /wrong number of arguments/ },
    { argv: ['list', '--inputs'], code: 0, out: /^no audio sessions$/ },
    { argv: ['list', '--inputs', '--all'], code: 2, err: /"--inputs" and "--all" exclude each other/ },
    { argv: ['list', '--wide'], code: 0, out: /^PID +VOLUME +MUTED +DEVICES +NAME +PATH\n0 .* -\n4321 .*player\.exe +-$/ },
    { argv: ['move', '4321', 'x'], code: 1, err: /^mixer-trim move: moving an app to another device is not supported on this platform: the system documents no way to do it$/ },
    { argv: ['default', 'x', '--input'], code: 1, err: /^mixer-trim default: setting the default device is not supported/ },
    { argv: ['move', '4321'], code: 2, err: /wrong number of arguments/ },
    // One option, two spellings, for every command that takes it.
    { argv: ['devices', '--input'], code: 0, out: /^no input devices are known here$/ },
    { argv: ['devices', '--inputs'], code: 0, out: /^no input devices are known here$/ },
    { argv: ['mute-device', 'x', '--inputs', '--input'], code: 1, err: /^mixer-trim mute-device: muting a device is not supported/ },
    { argv: ['devices', '--every'], code: 2, err: /unknown option --every/ },
    { argv: ['devices', '--inputs', '--all'], code: 2, err: /"--input" and "--all" exclude each other/ },
    { argv: ['set-device'], code: 2, err: /wrong number of arguments/ },
    { argv: ['set-device', 'x', 'loud'], code: 2, err: /"volume" must be a number, not "loud"/ },
    { argv: ['mute-device', 'a', 'b'], code: 2, err: /wrong number of arguments/ },
    { argv: ['set', '4321', '1.5'], code: 2, err: /"volume" must be a number from 0 to 1, not 1.5\nusage:/ },
    { argv: ['set', '4294993930', '0.5'], code: 2, err: /"pid" must be a whole number from 0 to 4294967295/ },
    { argv: ['set', '-1', '0.5'], code: 2, err: /^mixer-trim set: the pid must be a decimal whole number, not "-1"\n/ },
    { argv: ['get', '1.5'], code: 2, err: /^mixer-trim get: the pid must be a decimal whole number, not "1.5"\n/ },
    // A pid is decimal: neither an exponent nor hexadecimal.
    { argv: ['set', '1e3', '0.5'], code: 2, err: /^mixer-trim set: the pid must be a decimal whole number, not "1e3"\n/ },
    { argv: ['mute', '0x10'], code: 2, err: /^mixer-trim mute: the pid must be a decimal whole number, not "0x10"\n/ },
    // Every command refuses an unknown option by name on its first line,
    // wherever it stands, before anything is counted.
    ...[['list', '--jsn'], ['devices', '--inptus'], ['get', '4321', '-x'], ['set', '4321', '0.5', '--devic', 'x'],
      ['mute', '4321', '--json'], ['unmute', '--device=x', '4321'], ['set-device', 'x', '0.5', '--inputt'],
      ['mute-device', '--all', 'x'], ['unmute-device', 'x', '--json'], ['move', '4321', 'x', '--devic'],
      ['default', 'x', '--all'], ['hold', '4321', '0.5', '--jsn'], ['hold-device', 'x', '0.5', '--all'],
      ['watch', '--inputs'], ['meter', '--jsn']]
      .map((argv) => ({ argv, code: 2,
        err: new RegExp(`^mixer-trim ${argv[0]}: unknown option ${argv.find((a, i) => i > 0 && a.startsWith('-'))}\\n`) })),
  ];
  for (const { argv, code, out, err } of usage) {
    test(`usage: ${JSON.stringify(argv)} exits with ${code}`, () => {
      world();
      const before = win32.state().sessions;
      const result = cli(argv, windows);
      assert.equal(result.code, code, JSON.stringify(result));
      if (out) assert.match(result.out, out);
      if (err) assert.match(result.err, err);
      assert.deepEqual(win32.state().sessions, before);
    });
  }

  test('on Linux it speaks of streams; a system failure is one line and exit code 1', () => {
    const linux = () => packageOver('pulse', pulse.load());
    assert.match(cli(['--help'], linux).out, /that process's streams/);
    // The range that holds here: the server's ceiling for sliders.
    assert.match(cli(['--help'], linux).out, /mixer-trim set <pid> <volume> .*, 0 to 1\.52\n/);
    assert.match(cli(['--help'], windows).out, /mixer-trim set <pid> <volume> .*, 0 to 1\n/);
    // A server that does not answer is named: PULSE_SERVER's, or where the default is.
    const nobody = `unix:${path.join(home, 'nobody-here')}`;
    process.env.PULSE_SERVER = nobody;
    assert.deepEqual(cli(['list'], linux),
      { code: 1, out: '', err: `mixer-trim list: Connection refused: the sound server at PULSE_SERVER "${nobody}"` });
    const saved = process.env.XDG_RUNTIME_DIR;
    delete process.env.PULSE_SERVER;
    process.env.XDG_RUNTIME_DIR = path.join(home, 'runtime');
    try {
      assert.deepEqual(cli(['set', '1', '0.5'], linux), { code: 1, out: '', err: 'mixer-trim set: Connection refused: ' +
        `the default sound server, unix:${path.join(home, 'runtime')}/pulse/native (PULSE_SERVER is not set)` });
    } finally {
      if (saved === undefined) delete process.env.XDG_RUNTIME_DIR;
      else process.env.XDG_RUNTIME_DIR = saved;
    }
  });

  test('on Linux it lists each app\'s devices and mute, the devices, and sets and mutes on one device', async () => {
    const server = await pulse.startServer();
    const saved = process.env.PULSE_SERVER;
    process.env.PULSE_SERVER = server.env.PULSE_SERVER;
    const linux = () => packageOver('pulse', pulse.load());
    try {
      assert.deepEqual(cli(['list'], linux), { code: 0, out: 'no streams are playing', err: '' });
      const client = await pulse.play(server, { sink: pulse.OTHER_SINK });
      try {
        const pid = String(client.pid);
        assert.deepEqual(cli(['mute', pid], linux), { code: 0, out: `muted process ${pid}`, err: '' });
        assert.deepEqual(cli(['set', pid, '0.5', '--device', pulse.DEFAULT_SINK], linux), { code: 1, out: '',
          err: `mixer-trim: no application with process id ${pid} is playing on device "${pulse.DEFAULT_SINK}"` });
        // A device that does not exist says so.
        for (const command of [['set', pid, '0.5'], ['mute', pid], ['unmute', pid]]) {
          assert.deepEqual(cli([...command, '--device', 'nope'], linux),
            { code: 1, out: '', err: `mixer-trim ${command[0]}: no output device has the id "nope"` });
        }
        assert.equal(cli(['set', pid, '0.5', '--device', pulse.OTHER_SINK], linux).code, 0);
        const [head, row] = cli(['list'], linux).out.split('\n');
        // No title differs from its name: no TITLE column.
        assert.deepEqual(head.split(/\s+/), ['PID', 'VOLUME', 'MUTED', 'DEVICES', 'NAME']);
        assert.deepEqual(row.split(/\s+/), [pid, '0.50', 'yes', pulse.OTHER_SINK, 'pacat']);
        assert.deepEqual(cli(['unmute', pid], linux), { code: 0, out: `unmuted process ${pid}`, err: '' });
        assert.equal(cli(['unmute', '1'], linux).code, 1);
        const devices = () => cli(['devices'], linux).out.split('\n').map((line) => line.split(/\s+/).slice(0, 5));
        assert.deepEqual(devices(), [['ID', 'KIND', 'DEFAULT', 'VOLUME', 'MUTED'],
          [pulse.DEFAULT_SINK, 'output', 'yes', '1.00', 'no'], [pulse.OTHER_SINK, 'output', 'no', '1.00', 'no']]);
        assert.deepEqual(JSON.parse(cli(['devices', '--json'], linux).out), linux().listDevicesSync());
        assert.deepEqual(cli(['set-device', pulse.OTHER_SINK, '0.5'], linux),
          { code: 0, out: `set device ${pulse.OTHER_SINK} to 0.5`, err: '' });
        assert.deepEqual(cli(['mute-device', pulse.OTHER_SINK], linux), { code: 0, out: `muted device ${pulse.OTHER_SINK}`, err: '' });
        assert.deepEqual(devices()[2], [pulse.OTHER_SINK, 'output', 'no', '0.50', 'yes']);
        assert.deepEqual(cli(['unmute-device', pulse.OTHER_SINK], linux).code, 0);
        assert.deepEqual(cli(['set-device', 'nope', '0.5'], linux),
          { code: 1, out: '', err: 'mixer-trim set-device: no output device has the id "nope"' });
        assert.deepEqual(cli(['mute-device', pulse.DEFAULT_SINK, '--input'], linux),
          { code: 1, out: '', err: `mixer-trim mute-device: no input device has the id "${pulse.DEFAULT_SINK}"` });
        // The monitors are no inputs: this server has none.
        assert.deepEqual(cli(['devices', '--inputs'], linux), { code: 0, out: 'no input devices are known here', err: '' });
        assert.equal(cli(['devices', '--all'], linux).out.split('\n').length, 3);
        // Three players all named pacat tell apart by their titles.
        const titled = await pulse.play(server, { properties: { 'application.name': 'Voice Chat' } });
        try {
          const lines = cli(['list'], linux).out.split('\n');
          assert.deepEqual(lines[0].split(/\s+/), ['PID', 'VOLUME', 'MUTED', 'DEVICES', 'NAME', 'TITLE']);
          assert.match(lines.find((l) => l.startsWith(String(titled.pid))), /pacat\s+Voice Chat$/);
          assert.match(lines.find((l) => l.startsWith(pid)), /pacat$/);
        } finally {
          await titled.stop();
        }
      } finally {
        await client.stop();
      }
    } finally {
      process.env.PULSE_SERVER = saved;
      await server.stop();
    }
  });

  test('where no module loads, says why with exit code 1, and --help still helps', () => {
    const none = () => {
      throw new Error('mixer-trim: no native module for platform "freebsd" (supported: win32, darwin)');
    };
    assert.deepEqual(cli(['list'], none), {
      code: 1, out: '', err: 'mixer-trim: no native module for platform "freebsd" (supported: win32, darwin)',
    });
    const help = cli(['--help'], none);
    assert.equal(help.code, 0);
    assert.match(help.out, /^usage: mixer-trim list/);
  });
});
