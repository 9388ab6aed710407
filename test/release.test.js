'use strict';
// The release tarball as users meet it: the prebuilds it holds load on every
// glibc from 2.28 on (read from their symbol tables), install with no
// compiler, make or Python and offline, run in the real arm64 Node.js under
// qemu against a real server, and load where libpulse is missing; where no
// prebuild fits, the install says why, and require() repeats it.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const linux = require('../scripts/build-linux');
const { buildFailure } = require('../lib/build-failure');
const pulse = require('./support/pulse');
const { arm64Node } = require('./support/old-node');

const root = path.join(__dirname, '..');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-release-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));

const onPath = (program) => spawnSync('sh', ['-c', `command -v ${program}`]).status === 0;

// Every prebuild this machine makes, built once into a folder of the tests' own.
let built;
function prebuilds() {
  if (!built) {
    const dir = path.join(work, 'prebuilds');
    built = {
      x64: linux.build('x64', path.join(dir, 'linux-x64')),
      arm64: linux.build('arm64', path.join(dir, 'linux-arm64')),
      dir,
    };
  }
  return built;
}

// The Windows engine as it ships, from the cross-build that npm test makes first.
const shippedWindows = path.join(root, 'lib', 'mixerTrim', 'build', 'win32-x64', 'ship', 'node.napi.node');

// The tarball npm would publish with the release's prebuilds (the Windows one
// from the cross-build that npm test makes first), less `without`.
function releaseTarball(name, { without = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(work, `${name}-`));
  const [packed] = JSON.parse(execFileSync('npm', ['pack', '--json', '--pack-destination', dir], { cwd: root, encoding: 'utf8' }));
  execFileSync('tar', ['xzf', path.join(dir, packed.filename), '-C', dir]);
  const pkg = path.join(dir, 'package');
  fs.rmSync(path.join(pkg, 'prebuilds'), { recursive: true, force: true });
  fs.cpSync(prebuilds().dir, path.join(pkg, 'prebuilds'), { recursive: true });
  const windows = shippedWindows;
  fs.mkdirSync(path.join(pkg, 'prebuilds', 'win32-x64'));
  fs.copyFileSync(windows, path.join(pkg, 'prebuilds', 'win32-x64', 'node.napi.node'));
  for (const file of without) fs.rmSync(path.join(pkg, file), { recursive: true });
  const [repacked] = JSON.parse(execFileSync('npm', ['pack', '--json', '--pack-destination', dir], { cwd: pkg, encoding: 'utf8' }));
  return { tarball: path.join(dir, repacked.filename), files: repacked.files.map((f) => f.path) };
}

// A user's machine without a compiler, make or Python: PATH holds only node
// and the shell that npm runs scripts with.
function bareEnv(extra = {}) {
  const bin = path.join(work, 'bare-bin');
  if (!fs.existsSync(bin)) {
    fs.mkdirSync(bin);
    fs.symlinkSync(process.execPath, path.join(bin, 'node'));
    fs.symlinkSync('/bin/sh', path.join(bin, 'sh'));
  }
  const env = {
    HOME: path.join(work, 'home'), PATH: bin, npm_config_cache: path.join(work, 'npm-cache'), LANG: 'C',
    npm_config_update_notifier: 'false',
  };
  return Object.assign(env, extra);
}
const npm = path.join(path.dirname(process.execPath), 'npm');

// A new app that depends on the tarball, installed offline; npm 11 runs the
// install step only for the packages that the app allows.
function install(name, tarball, env, args = []) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({
    name, version: '1.0.0', private: true, allowScripts: { 'mixer-trim': true },
  }));
  const result = spawnSync(npm, ['install', '--offline', '--no-audit', '--no-fund', ...args, tarball], {
    cwd: dir, env, encoding: 'utf8', timeout: 120_000,
  });
  return { dir, status: result.status, output: result.stdout + result.stderr };
}

describe('the release prebuilds', () => {
  for (const arch of ['x64', 'arm64']) {
    test(`linux-${arch}: no GLIBCXX, nothing above GLIBC_2.28, libpulse not linked, only the Node-API entry exported`, () => {
      assert.deepEqual(linux.problems(prebuilds()[arch], arch), []);
    });
  }

  test('each shipped prebuild and the tarball weigh under 1,000,000 bytes, the debug information kept apart', () => {
    const { x64, arm64 } = prebuilds();
    for (const file of [x64, arm64, shippedWindows]) {
      assert.ok(fs.statSync(file).size < 1000000, `${file}: ${fs.statSync(file).size} bytes`);
    }
    const { tarball } = releaseTarball('sizes');
    assert.ok(fs.statSync(tarball).size < 1000000, `the tarball: ${fs.statSync(tarball).size} bytes`);
    // The shipped engine names its debug information, which stays out of the package.
    const debug = path.join(path.dirname(shippedWindows), '..', 'winaudio.debug');
    assert.ok(fs.statSync(debug).size > fs.statSync(shippedWindows).size, debug);
    assert.ok(fs.readFileSync(shippedWindows).includes('winaudio.debug'), 'the debug link');
  });
  test('the check sees what an ordinary build needs', () => {
    // The test build links libstdc++ as any build does by default.
    const found = linux.problems(path.join(pulse.buildDir, 'pulse.node'), 'x64');
    assert.ok(found.some((p) => /needs GLIBCXX_/.test(p)), found.join('\n'));
    assert.ok(found.some((p) => /needs libstdc\+\+\.so\.6/.test(p)), found.join('\n'));
  });
});

describe('the release tarball, installed with no compiler, make or Python, offline', () => {
  let server;
  before(async () => {
    server = await pulse.startServer({ kind: 'pulseaudio' });
  });
  after(() => server && server.stop());

  test('takes its prebuild, loads and lists what plays on the real server', { timeout: 180_000 }, async () => {
    const { tarball, files } = releaseTarball('release');
    for (const file of ['prebuilds/linux-x64/node.napi.node', 'prebuilds/linux-arm64/node.napi.armv8.node',
      'prebuilds/win32-x64/node.napi.node', 'docs/raw-modules.md']) {
      assert.ok(files.includes(file), `${file} in ${files.join(', ')}`);
    }
    const env = bareEnv();
    const installed = install('release-app', tarball, env, ['--foreground-scripts']);
    assert.equal(installed.status, 0, installed.output);
    assert.match(installed.output, /mixer-trim: using the prebuilt pulse module \(prebuilds\/linux-x64\/node\.napi\.node\)/);
    const client = await pulse.play(server);
    try {
      const listed = execFileSync(process.execPath, ['-e', `
        const m = require('mixer-trim');
        console.log(JSON.stringify(m.listAppsSync().map((a) => a.pid)));`], {
        cwd: installed.dir, env: Object.assign(bareEnv(), server.env), encoding: 'utf8', timeout: 30_000,
      });
      assert.deepEqual(JSON.parse(listed), [client.pid]);
    } finally {
      await client.stop();
    }
  });

  test('where no prebuild fits: the install fails with the reason, and rebuild and require repeat it', { timeout: 180_000 }, () => {
    const { tarball } = releaseTarball('no-prebuild', { without: ['prebuilds/linux-x64'] });
    const env = bareEnv();
    const reason = /the Linux module could not be built: no C\+\+ compiler, make or Python on PATH\. /;
    const failed = install('no-prebuild-app', tarball, env);
    assert.notEqual(failed.status, 0, failed.output);
    assert.match(failed.output, reason);
    // Said once, at the end, without node-gyp's stack: the host, what ships, what to install.
    const said = failed.output.split('\n').filter((line) => /the Linux module could not be built/.test(line));
    assert.equal(said.length, 1, failed.output);
    assert.match(said[0], new RegExp(`This host is linux-${process.arch} with glibc \\d+\\.\\d+; the package ships ` +
      'prebuilds for linux-arm64, win32-x64 \\(the Linux ones for glibc 2\\.28 and later\\), and none for ' +
      `linux-${process.arch}\\. Building needs .*g\\+\\+ make python3 libpulse-dev`));
    assert.doesNotMatch(failed.output, /gyp ERR! stack/);
    // The files stay when the step is skipped; the rebuild runs it again.
    fs.rmSync(path.join(failed.dir, 'node_modules'), { recursive: true, force: true });
    const skipped = spawnSync(npm, ['install', '--offline', '--no-audit', '--no-fund', '--ignore-scripts', tarball], {
      cwd: failed.dir, env, encoding: 'utf8', timeout: 120_000,
    });
    assert.equal(skipped.status, 0, skipped.stdout + skipped.stderr);
    const rebuilt = spawnSync(npm, ['rebuild', 'mixer-trim'], { cwd: failed.dir, env, encoding: 'utf8', timeout: 120_000 });
    assert.notEqual(rebuilt.status, 0, rebuilt.stdout + rebuilt.stderr);
    assert.match(rebuilt.stdout + rebuilt.stderr, reason);
    assert.doesNotMatch(rebuilt.stdout + rebuilt.stderr, /rebuilt dependencies successfully/);
    const loaded = spawnSync(process.execPath, ['-e', 'require("mixer-trim")'], { cwd: failed.dir, env, encoding: 'utf8' });
    assert.match(loaded.stderr, /mixer-trim: the pulse module is not built \(.*pulse\.node\): the install step's build failed: no C\+\+ compiler, make or Python on PATH; run "npm rebuild mixer-trim"/);
  });
});

test('where libpulse.so.0 cannot be found, the package loads and each call fails with a coded error naming it', { timeout: 60_000 }, (t) => {
  const probe = spawnSync('unshare', ['-m', 'true']);
  if (probe.status !== 0) {
    t.skip(`no mount namespace here (unshare -m: ${(probe.stderr || '').toString().trim() || probe.error}), so libpulse cannot be hidden`);
    return;
  }
  const library = execFileSync('sh', ['-c', 'readlink -f "$(ldconfig -p | sed -n "s/.*libpulse\\.so\\.0 (libc6,x86-64) => //p" | head -n1)"'], { encoding: 'utf8' }).trim();
  assert.ok(library, 'libpulse.so.0 is installed');
  const empty = path.join(work, 'empty');
  fs.writeFileSync(empty, '');
  const pkg = releaseTarball('no-libpulse');
  const installed = install('no-libpulse-app', pkg.tarball, bareEnv());
  assert.equal(installed.status, 0, installed.output);
  const script = `
    const m = require('mixer-trim');
    const sync = (() => { try { m.listAppsSync(); return 'listed'; } catch (e) { return [e.code, e.message]; } })();
    const watch = (() => { try { m.watch(() => {}).close(); return 'watched'; } catch (e) { return e.code; } })();
    m.setAppVolume(1, 0.5).then(() => 'set', (e) => e.code)
      .then((set) => console.log(JSON.stringify({ sync, watch, set, maxVolume: m.maxVolume })));`;
  // The library hidden behind an empty file, in a mount namespace of this command's own.
  const out = execFileSync('unshare', ['-m', 'sh', '-c', 'mount --bind "$1" "$2" && exec "$3" -e "$4"', 'sh', empty, library,
    process.execPath, script], { cwd: installed.dir, env: bareEnv({ PATH: process.env.PATH }), encoding: 'utf8', timeout: 30_000 });
  const result = JSON.parse(out);
  assert.equal(result.sync[0], 'ERR_MIXER_TRIM_NO_SERVER');
  assert.match(result.sync[1], /^mixer-trim: libpulse\.so\.0 could not be loaded \(.*\); install the PulseAudio client library \(Debian and Ubuntu: libpulse0/);
  assert.deepEqual([result.watch, result.set], ['ERR_MIXER_TRIM_NO_SERVER', 'ERR_MIXER_TRIM_NO_SERVER']);
  assert.equal(result.maxVolume > 1.5, true);
});

describe('the linux-arm64 prebuild in the real arm64 Node.js under qemu', () => {
  const qemu = 'qemu-aarch64-static';
  const loader = '/lib/ld-linux-aarch64.so.1';
  const missing = !onPath(qemu) ? `${qemu} is not installed (Debian: qemu-user-static)`
    : !fs.existsSync(loader) ? 'no arm64 C library (dpkg --add-architecture arm64; apt-get install libpulse0:arm64 libstdc++6:arm64)'
      : !fs.existsSync('/usr/lib/aarch64-linux-gnu/libpulse.so.0') ? 'no arm64 libpulse (apt-get install libpulse0:arm64)' : '';

  test('loads, lists a playing client, sets its level, lists the devices and hears a change', { skip: missing || false, timeout: 300_000 }, async (t) => {
    const node = arm64Node('20.20.2').node;
    const server = await pulse.startServer({ kind: 'pulseaudio' });
    try {
      const client = await pulse.play(server);
      try {
        // The package's API and the raw watch, as an app on an arm64 machine uses them.
        const script = `
          const m = require('mixer-trim');
          const pid = ${client.pid};
          const listed = m.listAppsSync().map((a) => a.pid);
          const set = m.setAppVolumeSync(pid, 0.25);
          const level = m.listAppsSync().find((a) => a.pid === pid).volume;
          const devices = m.listDevicesSync().map((d) => d.id);
          let calls = 0;
          const watch = m.watch((error) => {
            if (error) throw error;
            // The first call is the subscription's start; the next, the change below.
            if (++calls === 1) m.setAppVolumeSync(pid, 0.5);
            else {
              watch.close();
              console.log(JSON.stringify({ arch: process.arch, listed, set, level, devices, heard: true }));
            }
          });`;
        const pkg = path.join(work, 'arm64-app', 'node_modules', 'mixer-trim');
        fs.mkdirSync(pkg, { recursive: true });
        const { tarball } = releaseTarball('arm64');
        execFileSync('tar', ['xzf', tarball, '-C', pkg, '--strip-components=1']);
        const started = process.hrtime.bigint();
        const run = spawnSync(qemu, [node, '-e', script], {
          cwd: path.dirname(path.dirname(pkg)), env: Object.assign(bareEnv(), server.env), encoding: 'utf8',
          timeout: 120_000, killSignal: 'SIGKILL',
        });
        t.diagnostic(`the arm64 run took ${(Number(process.hrtime.bigint() - started) / 1e9).toFixed(1)} s`);
        assert.equal(run.status, 0, run.stdout + run.stderr);
        assert.deepEqual(JSON.parse(run.stdout), {
          arch: 'arm64', listed: [client.pid], set: true, level: 0.25, devices: [pulse.DEFAULT_SINK, pulse.OTHER_SINK], heard: true,
        });
      } finally {
        await client.stop();
      }
    } finally {
      await server.stop();
    }
  });
});

describe('the install step names the cause of a failed build', () => {
  const none = { compiler: false, make: false, python: false, platform: 'linux' };
  const all = { compiler: true, make: true, python: true, platform: 'linux' };
  // [what, output, tools on PATH, the cause]
  const table = [
    ['nothing to build with', 'gyp ERR! find Python\ngyp ERR! find Python You need to install the latest version of Python.', none,
      'no C++ compiler, make or Python on PATH'],
    ['no compiler', 'make: g++: No such file or directory\nmake: *** [pulse.target.mk:1] Error 127', { ...all, compiler: false },
      'no C++ compiler on PATH'],
    ['no make', 'gyp ERR! stack Error: not found: make', { ...all, make: false }, 'no make on PATH'],
    ['no libpulse headers', '../lib/mixerTrim/pulse/libpulse.h:8:10: fatal error: pulse/pulseaudio.h: No such file or directory', all,
      'libpulse headers missing (Debian and Ubuntu: libpulse-dev; Fedora: pulseaudio-libs-devel)'],
    ['headers not downloadable', 'gyp http GET https://nodejs.org/download/release/v20.20.2/node-v20.20.2-headers.tar.gz\n' +
      'gyp ERR! stack Error: 404 status code downloading tarball https://nodejs.org/download/release/v20.20.2/node-v20.20.2-headers.tar.gz', all,
    /^Node\.js headers could not be downloaded; set npm_config_nodedir/],
    ['offline', 'gyp ERR! stack FetchError: request to https://nodejs.org/download/release/v20.20.2/node-v20.20.2-headers.tar.gz failed, reason: getaddrinfo ENOTFOUND nodejs.org', all,
      /^Node\.js headers could not be downloaded/],
    ['a compile error', 'calls.cpp:3:1: error: expected unqualified-id\ngyp ERR! build error', all,
      'the build failed: calls.cpp:3:1: error: expected unqualified-id'],
  ];
  for (const [what, output, tools, cause] of table) {
    test(what, () => {
      const found = buildFailure(output, tools);
      if (cause instanceof RegExp) assert.match(found, cause);
      else assert.equal(found, cause);
    });
  }
});
