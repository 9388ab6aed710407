'use strict';
// The macOS module in the real Node-API, against GNUstep Foundation, libproc
// over this machine's /proc and the stand-in Volume framework, with real
// processes started from real bundle directories.
const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { spawnTracked } = require('../tools/children');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const darwin = require('./support/darwin');

const volume = darwin.load();

// The real path: a Mac's temp folder lies behind a link, and the system
// reports executables by their real paths.
const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'volume-test-')));

// Where the real system and the Linux test world differ, a case runs only
// where it can, and says why elsewhere.
const onMac = process.platform === 'darwin';
const ONLY_LINUX = {
  nonUtf8: onMac && 'APFS refuses a file name that is not UTF-8',
  standIns: onMac && 'the real libproc and calloc cannot be made to answer less; the Linux test build injects that',
  missingFramework: onMac && 'the framework is installed for the whole system here',
};
const children = [];

// Fixture processes go with this one, however it ends.
function start(executable) {
  const child = spawnTracked(executable, ['600'], { stdio: 'ignore' });
  children.push(child);
  return child.pid;
}

function stop(pid) {
  return children.find((c) => c.pid === pid).stop();
}

// Bundle identifiers of this run's own: GNUstep hands back the bundle it
// first made for an identifier, and another run may have made one.
const run = `run${process.pid}${Date.now().toString(36)}`;
const ids = Object.fromEntries(['player', 'outer', 'inner', 'long', 'exact', 'mūsik']
  .map((name) => [name, `com.example.${run}.${name}`]));

function listed(pid) {
  return volume.getProcesses().filter((e) => e.id === pid);
}

// The framework is left with no instance after every call.
afterEach(() => assert.equal(darwin.framework().live, 0));

after(async () => {
  for (const child of children) await child.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

describe('exports', () => {
  it('are test, getProcesses, getVolume and setVolume, in that order', () => {
    assert.deepEqual(Object.keys(volume), ['test', 'getProcesses', 'getVolume', 'setVolume']);
    for (const key of Object.keys(volume)) assert.equal(typeof volume[key], 'function');
  });

  it('test() answers "Test passed" whatever it is given', () => {
    assert.equal(volume.test(), 'Test passed');
    assert.equal(volume.test(1, 'two', {}), 'Test passed');
  });
});

describe('argument rule', () => {
  const explode = { valueOf: () => assert.fail('an argument was converted') };
  // [call, arguments, message]
  const cases = [
    ['getVolume', [], 'Wrong number of arguments'],
    ['getVolume', [1], 'Wrong number of arguments'],
    ['getVolume', [1, 'x', 2], 'Wrong number of arguments'],
    ['getVolume', ['1', 'x'], 'Wrong arguments'],
    ['getVolume', [1, 2], 'Wrong arguments'],
    ['getVolume', [1n, 'x'], 'Wrong arguments'],
    ['getVolume', [new Number(1), 'x'], 'Wrong arguments'],
    ['getVolume', [explode, 'x'], 'Wrong arguments'],
    ['setVolume', [], 'Wrong number of arguments'],
    ['setVolume', [1], 'Wrong number of arguments'],
    ['setVolume', [1, 2, 'x', 4], 'Wrong number of arguments'],
    ['setVolume', ['1', '2'], 'Wrong 1 argument, must be number'],
    ['setVolume', [true, 2], 'Wrong 1 argument, must be number'],
    ['setVolume', [explode, explode], 'Wrong 1 argument, must be number'],
    ['setVolume', [1, '2'], 'Wrong 2 argument, must be number'],
    ['setVolume', [1, 2n, 'x'], 'Wrong 2 argument, must be number'],
    ['setVolume', [1, 2, 3], 'Wrong 3 argument, must be string'],
    ['setVolume', [1, 2, null], 'Wrong 3 argument, must be string'],
    ['setVolume', [1, 2, undefined], 'Wrong 3 argument, must be string'],
    ['setVolume', [1, 2, new String('x')], 'Wrong 3 argument, must be string'],
  ];
  for (const [call, args, message] of cases) {
    it(`${call}(${args.map((a) => typeof a).join(', ')}) throws "${message}" before the framework is asked`, () => {
      assert.throws(
        () => volume[call](...args),
        (e) => e instanceof TypeError && e.message === message && e.code === undefined,
      );
      assert.deepEqual(darwin.framework().messages, []);
    });
  }
});

describe('getProcesses', () => {
  const apps = {};
  let endedPid;

  before(async () => {
    const player = darwin.makeBundle(path.join(root, 'Player.app'), {
      executable: 'Player',
      identifier: ids.player,
    });
    const outerDir = path.join(root, 'Outer.app');
    const outer = darwin.makeBundle(outerDir, { executable: 'Outer', identifier: ids.outer });
    const inner = darwin.makeBundle(path.join(outerDir, 'Plugins', 'Inner.bundle'), {
      executable: 'Inner',
      identifier: ids.inner,
    });
    const noId = darwin.makeBundle(path.join(outerDir, 'Plugins', 'NoId.bundle'), { executable: 'NoId' });
    const helper = path.join(outerDir, 'Helper');
    fs.copyFileSync('/bin/sleep', helper);
    fs.mkdirSync(path.join(outerDir, 'Tools', 'bin'), { recursive: true });
    const tool = path.join(outerDir, 'Tools', 'bin', 'tool');
    fs.copyFileSync('/bin/sleep', tool);
    fs.mkdirSync(path.join(root, 'plain'));
    const plain = path.join(root, 'plain', 'sleep');
    fs.copyFileSync('/bin/sleep', plain);

    const long = darwin.makeBundle(path.join(root, 'Long.app'), {
      executable: 'AnExecutableNameThatIsLongerThan32Bytes',
      identifier: ids.long,
    });
    const exact = darwin.makeBundle(path.join(root, 'Exact.app'), {
      executable: 'Exactly32BytesLongExecutableName',
      identifier: ids.exact,
    });
    const unicode = darwin.makeBundle(path.join(root, 'Mūsik.app'), {
      executable: 'Mūsik Player',
      identifier: ids['mūsik'],
    });

    // A bundle whose path is not UTF-8, run through a link with a UTF-8 name.
    if (!ONLY_LINUX.nonUtf8) {
      const badDir = Buffer.concat([Buffer.from(path.join(root, 'Bad')), Buffer.from([0xff]), Buffer.from('.app')]);
      fs.mkdirSync(badDir);
      const badExe = Buffer.concat([badDir, Buffer.from('/Bad')]);
      fs.copyFileSync('/bin/sleep', badExe);
      fs.chmodSync(badExe, 0o755);
      const badLink = path.join(root, 'bad-link');
      fs.symlinkSync(badExe, badLink);
      apps.bad = { exe: badLink, pid: start(badLink) };
    }

    for (const [key, exe] of Object.entries({ player, outer, inner, noId, helper, tool, plain, long, exact, unicode })) {
      apps[key] = { exe, pid: start(exe) };
    }
    apps.player2 = { exe: player, pid: start(player) };
    endedPid = start(player);
    await stop(endedPid);
  });

  it('lists the main executables of bundles with an identifier, innermost bundle first', () => {
    const expect = [
      ['player', ids.player, 'Player'],
      ['player2', ids.player, 'Player'],
      ['outer', ids.outer, 'Outer'],
      ['inner', ids.inner, 'Inner'],
      ['unicode', ids['mūsik'], 'Mūsik Player'],
    ];
    for (const [key, bundle, name] of expect) {
      const { exe, pid } = apps[key];
      assert.deepEqual(listed(pid), [{ path: exe, id: pid, value: 50, bundle, name }], key);
    }
  });

  it('passes over tools in a bundle, programs outside bundles and bundles without identifier', () => {
    for (const key of ['helper', 'tool', 'plain', 'noId']) assert.deepEqual(listed(apps[key].pid), [], key);
  });

  it('passes over a process whose path is not UTF-8', { skip: ONLY_LINUX.nonUtf8 }, () => {
    assert.deepEqual(listed(apps.bad.pid), []);
  });

  it('passes over a process that has ended', () => {
    assert.deepEqual(listed(endedPid), []);
  });

  it('gives the name the system records, cut to its 32-byte field', () => {
    assert.equal(listed(apps.long.pid)[0].name, 'AnExecutableNameThatIsLongerThan');
    assert.equal(listed(apps.exact.pid)[0].name, 'Exactly32BytesLongExecutableName');
  });

  it('returns entries with five keys in order and no holes', () => {
    const list = volume.getProcesses();
    assert.deepEqual(Object.keys(list), list.map((_, i) => String(i)));
    for (const entry of list) {
      assert.deepEqual(Object.keys(entry), ['path', 'id', 'value', 'bundle', 'name']);
      assert.equal(entry.value, 50);
    }
    assert.ok(list.length >= 5);
  });

  it('ignores its arguments', () => {
    const ours = (list) => list.filter((e) => e.path.startsWith(root));
    assert.deepEqual(ours(volume.getProcesses(1, 2)), ours(volume.getProcesses()));
  });

  describe('when the system answers less', { skip: ONLY_LINUX.standIns }, () => {
    function withEnv(vars, fn) {
      Object.assign(process.env, vars);
      try {
        return fn();
      } finally {
        for (const key of Object.keys(vars)) delete process.env[key];
      }
    }

    for (const count of ['0', '-1']) {
      it(`returns an empty array when the pid count is ${count}`, () => {
        assert.deepEqual(withEnv({ PROCSIM_COUNT: count }, () => volume.getProcesses()), []);
      });
    }

    it('lists only the pids the second call delivered', () => {
      assert.deepEqual(withEnv({ PROCSIM_DELIVER: '0' }, () => volume.getProcesses()), []);
      const all = volume.getProcesses().length;
      const some = withEnv({ PROCSIM_DELIVER: '3' }, () => volume.getProcesses());
      assert.ok(some.length <= 3 && some.length <= all);
    });

    it('lists a process whose task record cannot be had with an empty name', () => {
      const { pid } = apps.player;
      const entries = withEnv({ PROCSIM_PIDINFO_FAIL: String(pid) }, () => listed(pid));
      assert.deepEqual(entries, [{ path: apps.player.exe, id: pid, value: 50, bundle: ids.player, name: '' }]);
    });

    it('returns an empty array when the pid buffer cannot be allocated', () => {
      assert.deepEqual(withEnv({ VOLUME_CALLOC_FAIL: '1' }, () => volume.getProcesses()), []);
    });

    it('throws "Out of memory" when a text buffer cannot be allocated', () => {
      withEnv({ VOLUME_CALLOC_FAIL: '1' }, () => {
        assert.throws(() => volume.getVolume(1, 'x'), (e) => e.constructor === Error && e.message === 'Out of memory');
        assert.throws(() => volume.setVolume(1, 2, 'x'), { message: 'Out of memory' });
        assert.equal(volume.setVolume(1, 2), 1, 'no text, no buffer');
      });
      darwin.framework();
    });
  });
});

describe('volume through VolumeControl', () => {
  const bundleOf = (message) => message.match(/bundleID:(.*)$/)[1];

  it('sets and reads back a volume per process and bundle, one instance per call', () => {
    assert.equal(volume.getVolume(4100, 'com.example.a'), 0, 'never set');
    assert.equal(volume.setVolume(4100, 30, 'com.example.a'), 1);
    assert.equal(volume.getVolume(4100, 'com.example.a'), 30);
    assert.equal(volume.getVolume(4100, 'com.example.b'), 0);
    assert.equal(volume.getVolume(4101, 'com.example.a'), 0);
    const { messages } = darwin.framework();
    assert.deepEqual(
      messages.filter((m) => !m.startsWith('getVolumeFor')).slice(0, 6),
      ['init', 'dealloc', 'init', messages[4], 'dealloc', 'init'],
    );
    assert.match(messages[4], /^setVolume:30 forAppWithProcessID:4100 bundleID:"com\.example\.a" /);
  });

  it('converts numbers as a 32-bit integer, neither rounding nor clamping', () => {
    // [given, stored]
    const cases = [
      [12.9, 12],
      [-12.9, -12],
      [-5, -5],
      [2 ** 31, -(2 ** 31)],
      [2 ** 32 + 7, 7],
      [NaN, 0],
      [Infinity, 0],
      [-0, 0],
    ];
    for (const [given, stored] of cases) {
      assert.equal(volume.setVolume(4200, given, 'com.example.int'), 1);
      assert.equal(volume.getVolume(4200, 'com.example.int'), stored, String(given));
    }
    volume.setVolume(4300.7, 9, 'com.example.pid');
    assert.equal(volume.getVolume(4300, 'com.example.pid'), 9);
    darwin.framework();
  });

  it('hands over the constant empty string without a bundle and a made one for ""', () => {
    assert.equal(volume.setVolume(4400, 11), 1);
    assert.equal(volume.getVolume(4400, ''), 11);
    assert.equal(volume.setVolume(4400, 12, ''), 1);
    const sets = darwin.framework().messages.filter((m) => m.startsWith('setVolume:'));
    assert.equal(bundleOf(sets[0]), '"" NSConstantString');
    assert.match(bundleOf(sets[1]), /^"" /);
    assert.notEqual(bundleOf(sets[1]), '"" NSConstantString');
    assert.equal(volume.getVolume(4400, ''), 12);
  });

  it('carries identifiers as UTF-8, up to a NUL character', () => {
    volume.setVolume(4500, 21, 'com.exämple.音楽.😀');
    assert.equal(volume.getVolume(4500, 'com.exämple.音楽.😀'), 21);
    volume.setVolume(4500, 22, 'com.example\0hidden');
    assert.equal(volume.getVolume(4500, 'com.example'), 22);
    assert.match(darwin.framework().messages.find((m) => m.includes('22 for')), /bundleID:"com\.example" /);
  });

  it('answers a volume with its top bit set as a negative number', () => {
    volume.setVolume(4600, -1, 'com.example.neg');
    assert.equal(volume.getVolume(4600, 'com.example.neg'), -1);
    darwin.framework();
  });
});

describe('loading', () => {
  it('runs every call inside a pool of its own: no autorelease warning', () => {
    const script = `
      const v = require(${JSON.stringify(path.join(darwin.buildDir, 'volume.node'))});
      v.test(); v.getProcesses(); v.setVolume(1, 2); v.setVolume(1, 2, 'b'); v.getVolume(1, 'b');
    `;
    const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
    assert.equal(child.status, 0, child.stderr);
    assert.doesNotMatch(child.stderr, /autorelease called without pool/);
  });

  it('fails as a whole where the Volume framework is missing', { skip: ONLY_LINUX.missingFramework }, () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'volume-noframework-'));
    try {
      for (const file of ['volume.node', 'libproc.so']) fs.copyFileSync(path.join(darwin.buildDir, file), path.join(dir, file));
      const child = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(path.join(dir, 'volume.node'))})`], {
        encoding: 'utf8',
      });
      assert.notEqual(child.status, 0);
      assert.match(child.stderr, /libVolume\.so: cannot open shared object file/);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('bundle fixtures', () => {
  // Both layouts are written here whatever the system; the suite above runs
  // on the one of the system it runs on.
  const layouts = [
    ['macos', 'Contents/MacOS/Tool', 'Contents/Info.plist', 'CFBundleExecutable'],
    ['gnustep', 'Tool', 'Resources/Info-gnustep.plist', 'NSExecutable'],
  ];
  for (const [layout, exe, info, key] of layouts) {
    it(`are written in ${layout}'s layout`, () => {
      const dir = path.join(root, `layout-${layout}.app`);
      const made = darwin.makeBundle(dir, { executable: 'Tool', identifier: 'com.example.<&>', layout });
      assert.equal(made, path.join(dir, exe));
      assert.equal(fs.statSync(made).mode & 0o111, 0o111);
      const text = fs.readFileSync(path.join(dir, info), 'utf8');
      assert.match(text, new RegExp(`<key>${key}</key>\\n  <string>Tool</string>`));
      assert.match(text, /<key>CFBundleIdentifier<\/key>\n {2}<string>com\.example\.&lt;&amp;&gt;<\/string>/);
      const bare = path.join(root, `bare-${layout}.app`);
      darwin.makeBundle(bare, { executable: 'Tool', layout });
      assert.doesNotMatch(fs.readFileSync(path.join(bare, info), 'utf8'), /CFBundleIdentifier/);
    });
  }

  it('are written in the layout of this system by default', () => {
    assert.equal(darwin.systemLayout, process.platform === 'darwin' ? 'macos' : 'gnustep');
  });
});
