'use strict';
// The Windows module in the real script engine, against the simulated Windows
// world of test/support/win32.js.
const { describe, it, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const win32 = require('./support/win32');

const mixer = win32.load();

const E_FAIL = 0x80004005;
const E_INVALIDARG = 0x80070057;
const E_NOTFOUND = 0x80070490;
const RPC_E_CHANGED_MODE = 0x80010106;
const AUDCLNT_E_DEVICE_INVALIDATED = 0x88890004;

const exe = (name) => `\\Device\\HarddiskVolume3\\Program Files\\App\\${name}`;

// Every call, whatever its outcome, must give back all it took.
afterEach(() => {
  const { live, misuse } = win32.state();
  assert.deepEqual(live, { objects: 0, strings: 0, handles: 0 });
  assert.deepEqual(misuse, []);
});

beforeEach(() => win32.reset());

describe('exports', () => {
  it('are setVolume then getProcesses, each named for its property', () => {
    assert.deepEqual(Object.keys(mixer), ['setVolume', 'getProcesses']);
    for (const key of Object.keys(mixer)) {
      assert.equal(typeof mixer[key], 'function');
      assert.equal(mixer[key].name, key);
    }
  });
});

describe('delay-load hook', () => {
  const cases = [
    [1, 'node.exe', 'main'],
    [1, 'NODE.EXE', 'main'],
    [1, 'Node.Exe', 'main'],
    [1, 'node.dll', null],
    [1, 'node.exe2', null],
    [1, 'node.ex', null],
    [1, 'electron.exe', null],
    [1, '', null],
    [0, 'node.exe', null],
    [2, 'node.exe', null],
    [3, 'node.exe', null],
  ];
  for (const [notification, library, expected] of cases) {
    it(`notification ${notification} for "${library}" gives ${expected ?? 'null'}`, () => {
      assert.equal(win32.delayHook(notification, library), expected);
    });
  }
});

describe('getProcesses', () => {
  it('returns an empty array when the device has no sessions', () => {
    assert.deepEqual(mixer.getProcesses(), []);
  });

  it('lists every session in enumeration order with name, value and id', () => {
    win32.reset({
      sessions: [
        { pid: 0, level: 0.3 },
        { pid: 4242, level: 1 },
        { pid: 4242, level: 0 },
        { pid: 3000000000, level: 0.5 },
      ],
      processes: { 4242: exe('player.exe'), 3000000000: '\\Device\\HarddiskVolume1\\tools\\big.exe' },
    });
    const list = mixer.getProcesses();
    assert.deepEqual(list, [
      { name: 'System Sounds', value: 0.30000001192092896, id: 0 },
      { name: 'player.exe', value: 1, id: 4242 },
      { name: 'player.exe', value: 0, id: 4242 },
      { name: 'big.exe', value: 0.5, id: 3000000000 },
    ]);
    for (const entry of list) assert.deepEqual(Object.keys(entry), ['name', 'value', 'id']);
    assert.ok(!win32.state().calls.includes('OpenProcess(0x410, 0, 0)'), 'pid 0 is never opened');
  });

  it('names a session after the last component of its image path', () => {
    const paths = {
      1: '\\Device\\HarddiskVolume3\\Windows\\explorer.exe',
      2: '/Device/HarddiskVolume3/app/run.exe',
      3: '\\Device\\HarddiskVolume3/mixed\\dir/tool.bin',
      4: '\\Device\\HarddiskVolume3\\folder\\',
      5: 'plain.exe',
      6: '',
    };
    win32.reset({
      sessions: Object.keys(paths).map((pid) => ({ pid: Number(pid), level: 1 })),
      processes: paths,
    });
    assert.deepEqual(
      mixer.getProcesses().map((e) => e.name),
      ['explorer.exe', 'run.exe', 'tool.bin', '', 'plain.exe', ''],
    );
  });

  it('lists a session with an empty name when its process cannot be named', () => {
    const long = `\\Device\\HarddiskVolume3\\${'d\\'.repeat(520)}long.exe`;
    const cases = [
      ['process that cannot be opened', { processes: { 7: null } }],
      ['process the system does not know', { processes: {} }],
      ['OpenProcess failing', { processes: { 7: exe('a.exe') }, fail: { OpenProcess: 1 } }],
      ['image name that cannot be read', { processes: { 7: exe('a.exe') }, fail: { K32GetProcessImageFileNameA: 1 } }],
      ['image path longer than the buffer', { processes: { 7: long } }],
      ['path that cannot be widened', { processes: { 7: exe('a.exe') }, fail: { MultiByteToWideChar: 1 } }],
    ];
    for (const [label, world] of cases) {
      win32.reset({ sessions: [{ pid: 7, level: 0.5 }], ...world });
      assert.deepEqual(mixer.getProcesses(), [{ name: '', value: 0.5, id: 7 }], label);
      assert.deepEqual(win32.state().live, { objects: 0, strings: 0, handles: 0 }, label);
    }
  });

  it('carries names through the ANSI code page into UTF-8', () => {
    const cases = [
      [1252, 'Café€.exe', 'Café€.exe'],
      [1252, 'Ωmega.exe', '?mega.exe'],
      [1252, '😀.exe', '?.exe'],
      [65001, 'Ωmega.exe', 'Ωmega.exe'],
      [65001, 'naïve 音楽 😀.exe', 'naïve 音楽 😀.exe'],
    ];
    for (const [acp, file, expected] of cases) {
      win32.reset({ acp, sessions: [{ pid: 9, level: 1 }], processes: { 9: exe(file) } });
      assert.equal(mixer.getProcesses()[0].name, expected, `${file} in code page ${acp}`);
    }
  });

  it('ignores its arguments', () => {
    win32.reset({ sessions: [{ pid: 5, level: 0.25 }], processes: { 5: exe('x.exe') } });
    assert.deepEqual(mixer.getProcesses(1, 2), mixer.getProcesses());
  });

  it('gives the same result on a second call, adding one COM initialisation it never undoes', () => {
    win32.reset({ sessions: [{ pid: 0, level: 1 }, { pid: 8, level: 0.5 }], processes: { 8: exe('y.exe') } });
    const first = mixer.getProcesses();
    const depth = win32.state().apartment.depth;
    assert.deepEqual(mixer.getProcesses(), first);
    const { apartment, calls } = win32.state();
    assert.deepEqual(apartment, { kind: 'sta', depth: depth + 1 });
    assert.ok(!calls.includes('CoUninitialize'));
  });

  it('counts a session whose owner cannot be read as nobody, and an unreadable level as 0', () => {
    win32.reset({
      sessions: [{ pid: 5, level: 0.5 }, { pid: 6, level: 0.75 }],
      processes: { 5: exe('five.exe'), 6: exe('six.exe') },
      fail: {
        'IAudioSessionControl2::GetProcessId': { hr: AUDCLNT_E_DEVICE_INVALIDATED, at: 1 },
        'ISimpleAudioVolume::GetMasterVolume': { hr: AUDCLNT_E_DEVICE_INVALIDATED, at: 2 },
      },
    });
    assert.deepEqual(mixer.getProcesses(), [
      { name: '', value: 0.5, id: 4294967295 },
      { name: 'six.exe', value: 0, id: 6 },
    ]);
  });

  it('goes on when COM cannot be initialised on the calling thread', () => {
    win32.reset({ sessions: [{ pid: 0, level: 1 }], fail: { CoInitialize: RPC_E_CHANGED_MODE } });
    assert.deepEqual(mixer.getProcesses(), [{ name: 'System Sounds', value: 1, id: 0 }]);
  });
});

describe('failed statuses', () => {
  const sessions = [{ pid: 0, level: 1 }, { pid: 11, level: 0.5 }, { pid: 12, level: 0.5 }];
  const processes = { 11: exe('a.exe'), 12: exe('b.exe') };
  // Every examined status, at its first call and, where a call repeats, a later one.
  const walk = [
    ['CoCreateInstance', 1],
    ['CoCreateInstance', 2],
    ['IMMDeviceEnumerator::GetDefaultAudioEndpoint', 1],
    ['IMMDevice::GetId', 1],
    ['IMMDeviceEnumerator::GetDevice', 1],
    ['IMMDevice::Activate', 1],
    ['IAudioSessionManager2::GetSessionEnumerator', 1],
    ['IAudioSessionEnumerator::GetCount', 1],
    ['IAudioSessionEnumerator::GetSession', 1],
    ['IAudioSessionEnumerator::GetSession', 3],
    ['IAudioSessionControl::QueryInterface', 1],
    ['IAudioSessionControl::QueryInterface', 3],
  ];
  const listing = [...walk, ['IAudioSessionControl2::QueryInterface', 1], ['IAudioSessionControl2::QueryInterface', 3]];
  const setting = [...walk, ['IAudioSessionControl2::QueryInterface', 1], ['ISimpleAudioVolume::SetMasterVolume', 1]];

  for (const [op, at] of listing) {
    it(`getProcesses throws the system's text when ${op} fails at call ${at}`, () => {
      win32.reset({ sessions, processes, fail: { [op]: { hr: E_FAIL, at } } });
      assert.throws(() => mixer.getProcesses(), { name: 'Error', message: 'Unspecified error\r\n' });
    });
  }

  for (const [op, at] of setting) {
    it(`setVolume throws the system's text and changes nothing when ${op} fails at call ${at}`, () => {
      win32.reset({ sessions, processes, fail: { [op]: { hr: E_INVALIDARG, at } } });
      assert.throws(() => mixer.setVolume(12, 0.25), { name: 'Error', message: 'The parameter is incorrect.\r\n' });
      assert.deepEqual(win32.state().sessions, sessions);
    });
  }

  it('reports a missing default device with the system text for E_NOTFOUND', () => {
    win32.reset({ endpoint: null, sessions });
    assert.throws(() => mixer.getProcesses(), { message: 'Element not found.\r\n' });
    assert.throws(() => mixer.setVolume(0, 0.5), { message: 'Element not found.\r\n' });
    assert.deepEqual(win32.state().sessions, sessions);
  });

  it('reports an endpoint that went away before its sessions were reached', () => {
    win32.reset({ sessions, fail: { 'IMMDeviceEnumerator::GetDevice': E_NOTFOUND } });
    assert.throws(() => mixer.getProcesses(), { message: 'Element not found.\r\n' });
  });

  it('says "unknown error" when the system has no text or the text cannot be converted', () => {
    const cases = [
      { fail: { 'IMMDevice::GetId': AUDCLNT_E_DEVICE_INVALIDATED } },
      { fail: { 'IMMDevice::GetId': E_FAIL, FormatMessageW: 1 } },
      { fail: { 'IMMDevice::GetId': E_FAIL, WideCharToMultiByte: 1 } },
    ];
    for (const world of cases) {
      win32.reset(world);
      assert.throws(() => mixer.getProcesses(), { name: 'Error', message: 'unknown error' });
    }
  });

  it('converts the text from the ANSI code page to UTF-8', () => {
    const text = 'Zugriff verweigert: Gerät ungültig Ω\r\n';
    for (const [acp, expected] of [[1252, 'Zugriff verweigert: Gerät ungültig ?\r\n'], [65001, text]]) {
      win32.reset({ acp, messages: { [E_FAIL]: text }, fail: { CoCreateInstance: E_FAIL } });
      assert.throws(() => mixer.getProcesses(), { message: expected });
    }
  });

  it('asks the system for the text as the system expects', () => {
    win32.reset({ fail: { CoCreateInstance: E_FAIL } });
    assert.throws(() => mixer.getProcesses());
    assert.ok(win32.state().calls.includes('FormatMessageW(0x1200, 0x80004005, 0, 32767)'));
  });
});

describe('setVolume', () => {
  const TWO_24 = 2 ** 24;
  const pids = [0, 1, 1234, TWO_24, TWO_24 + 4, 2147483648, 2147483904, 1410065408, 4294967295];

  function world() {
    return { sessions: pids.map((pid) => ({ pid, level: 1 })), processes: {} };
  }
  function changed() {
    return win32.state().sessions.filter((s) => s.level !== 1);
  }

  // [label, arguments, process id addressed]
  const conversions = [
    ['0', [0], 0],
    ['undefined', [undefined], 0],
    ['NaN', [NaN], 0],
    ['a text that is not a number', ['abc'], 0],
    ['null', [null], 0],
    ['true', [true], 1],
    ['the text "1234"', ['1234'], 1234],
    ['1234.9', [1234.9], 1234],
    ['0.99999999, rounded to 1 first', [0.99999999], 1],
    ['2^24 + 1, held as 2^24', [TWO_24 + 1], TWO_24],
    ['2^24 + 3, held as 2^24 + 4', [TWO_24 + 3], TWO_24 + 4],
    ['-1', [-1], 4294967295],
    ['-0.5', [-0.5], 0],
    ['-2^31', [-(2 ** 31)], 2147483648],
    ['2^31 + 256', [2147483904], 2147483904],
    ['2^32', [2 ** 32], 0],
    ['10^10', [1e10], 1410065408],
    ['Infinity', [Infinity], 0],
    ['-Infinity', [-Infinity], 0],
    ['2^63', [2 ** 63], 0],
    ['an object whose valueOf gives 1234', [{ valueOf: () => 1234 }], 1234],
  ];
  for (const [label, [pid], expected] of conversions) {
    it(`addresses process ${expected} for ${label}`, () => {
      win32.reset(world());
      assert.equal(mixer.setVolume(pid, 0.25), undefined);
      assert.deepEqual(changed(), [{ pid: expected, level: 0.25 }]);
    });
  }

  it('takes the level as text and sets it to its single-precision value', () => {
    win32.reset(world());
    mixer.setVolume('1234', '0.3');
    assert.deepEqual(changed(), [{ pid: 1234, level: 0.30000001192092896 }]);
    assert.deepEqual(mixer.getProcesses().find((e) => e.id === 1234).value, 0.30000001192092896);
  });

  it('sets only the first session of a process and leaves other processes alone', () => {
    win32.reset({ sessions: [{ pid: 3, level: 1 }, { pid: 7, level: 1 }, { pid: 7, level: 1 }] });
    mixer.setVolume(7, 0.5);
    assert.deepEqual(win32.state().sessions, [{ pid: 3, level: 1 }, { pid: 7, level: 0.5 }, { pid: 7, level: 1 }]);
    assert.equal(win32.state().calls.filter((c) => c === 'IAudioSessionControl2::GetProcessId').length, 2);
  });

  it('changes nothing and says nothing for a process without a session', () => {
    win32.reset(world());
    assert.equal(mixer.setVolume(999, 0.5), undefined);
    assert.deepEqual(changed(), []);
  });

  it('passes a session whose owner cannot be read', () => {
    win32.reset({
      sessions: [{ pid: 7, level: 1 }, { pid: 7, level: 1 }],
      fail: { 'IAudioSessionControl2::GetProcessId': { hr: E_FAIL, at: 1 } },
    });
    mixer.setVolume(7, 0.5);
    assert.deepEqual(win32.state().sessions, [{ pid: 7, level: 1 }, { pid: 7, level: 0.5 }]);
  });

  it('hands the level to the platform unchanged, which refuses what is out of range', () => {
    const cases = [
      [[1234, 1.5], '1.5'],
      [[1234, -0.1], '-0.10000000149011612'],
      [[1234, 1e39], 'inf'],
      [[1234, -1e39], '-inf'],
      [[1234, NaN], 'nan'],
      [[], 'nan'],
    ];
    for (const [args, level] of cases) {
      win32.reset(world());
      assert.throws(() => mixer.setVolume(...args), { name: 'Error', message: 'The parameter is incorrect.\r\n' });
      assert.ok(win32.state().calls.includes(`ISimpleAudioVolume::SetMasterVolume(${level}, null)`), level);
      assert.deepEqual(changed(), []);
    }
  });

  it('converts the two arguments in order before any audio work and never the third', () => {
    win32.reset(world());
    const seen = [];
    const probe = (label, value) => ({
      valueOf() {
        seen.push([label, win32.state().calls.length]);
        return value;
      },
    });
    const third = { valueOf: () => assert.fail('the third argument was converted') };
    mixer.setVolume(probe('pid', 1234), probe('level', 0.5), third, probe('fourth', 1));
    assert.deepEqual(seen, [['pid', 0], ['level', 0]]);
    assert.deepEqual(changed(), [{ pid: 1234, level: 0.5 }]);
  });

  it('goes on with 0.0 when a conversion throws, and the exception still reaches the script', () => {
    const cases = [
      ['the process id', [Symbol('pid'), 0.5], { pid: 0, level: 0.5 }],
      ['the level', [1234, Symbol('level')], { pid: 1234, level: 0 }],
    ];
    for (const [label, args, expected] of cases) {
      win32.reset(world());
      assert.throws(() => mixer.setVolume(...args), TypeError, label);
      assert.deepEqual(changed(), [expected], label);
    }

    win32.reset(world());
    const seen = [];
    const boom = new Error('valueOf failed');
    const first = { valueOf() { seen.push('pid'); throw boom; } };
    const second = { valueOf() { seen.push('level'); return 0.5; } };
    assert.throws(() => mixer.setVolume(first, second), (e) => e === boom);
    assert.deepEqual(seen, ['pid', 'level']);
    assert.deepEqual(changed(), [{ pid: 0, level: 0.5 }]);
  });

  it('sets the same level again on a second identical call', () => {
    win32.reset(world());
    mixer.setVolume(1, 0.5);
    mixer.setVolume(1, 0.5);
    const { calls, sessions } = win32.state();
    assert.equal(calls.filter((c) => c === 'ISimpleAudioVolume::SetMasterVolume(0.5, null)').length, 2);
    assert.equal(sessions[1].level, 0.5);
    assert.ok(!calls.includes('CoUninitialize'));
  });
});

describe('start-up probe', () => {
  // A fresh process: the probe runs once, when the module loads.
  function loadIn(apartment) {
    const script = `
      const win32 = require(${JSON.stringify(path.join(__dirname, 'support', 'win32.js'))});
      const mixer = win32.load();
      const before = win32.state();
      win32.reset({ sessions: [{ pid: 0, level: 1 }] });
      const listed = mixer.getProcesses();
      process.stderr.write(JSON.stringify({ before, listed, keys: Object.keys(mixer) }));
    `;
    const env = { ...process.env };
    delete env.WIN32SIM_APARTMENT;
    if (apartment) env.WIN32SIM_APARTMENT = apartment;
    const child = spawnSync(process.execPath, ['-e', script], { env, encoding: 'utf8' });
    assert.equal(child.status, 0, child.stderr);
    return { stdout: child.stdout, ...JSON.parse(child.stderr) };
  }

  const cases = [
    ['a thread without COM', undefined, '', { kind: 'none', depth: 0 }, ['CoInitialize', 'CoUninitialize']],
    ['a single-threaded apartment', 'sta', '', { kind: 'sta', depth: 1 }, ['CoInitialize', 'CoUninitialize']],
    ['the multithreaded apartment', 'mta', 'Cannot change thread mode after it is set.\r\n\n', { kind: 'mta', depth: 1 },
      ['CoInitialize', 'FormatMessageW(0x1200, 0x80010106, 0, 32767)']],
  ];
  for (const [label, apartment, stdout, after, calls] of cases) {
    it(`on ${label} writes ${stdout ? 'the system text' : 'nothing'} and leaves the thread as it was`, () => {
      const child = loadIn(apartment);
      assert.equal(child.stdout, stdout);
      assert.deepEqual(child.before.apartment, after);
      assert.deepEqual(child.before.calls, calls);
      assert.deepEqual(child.keys, ['setVolume', 'getProcesses']);
      assert.deepEqual(child.listed, [{ name: 'System Sounds', value: 1, id: 0 }]);
    });
  }
});
