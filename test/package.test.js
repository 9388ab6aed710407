'use strict';
// The package as users meet it: what npm ships, the entry point on each
// platform, the types and the command-line tool.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const win32 = require('./support/win32');
const darwin = require('./support/darwin');
const pulse = require('./support/pulse');


const { libFiles } = require('./support/shipped');
const root = path.join(__dirname, '..');
const { packageKeys } = require('./support/exports');

test('npm pack ships only what users need', () => {
  const [pack] = JSON.parse(execFileSync('npm', ['pack', '--dry-run', '--json'], { cwd: root, encoding: 'utf8' }));
  // prebuilds/ holds what `npm run prebuild` made, if it ran here.
  assert.deepEqual(pack.files.map((f) => f.path).filter((f) => !f.startsWith('prebuilds/')).sort(), [
    'LICENSE',
    'README.md',
    'bin/mixer-trim.js',
    'binding.gyp',
    'docs/development.md',
    'docs/raw-modules.md',
    'docs/ui.png',
    'index.d.ts',
    'index.js',
    'index.mjs',
    'lib/answers.js',
    'lib/api.js',
    'lib/apps.js',
    'lib/build-failure.js',
    'lib/checks.js',
    'lib/darwin.js',
    'lib/doctor.js',
    'lib/electron.js',
    'lib/errors.js',
    'lib/holds.js',
    'lib/linux.js',
    'lib/meters.js',
    'lib/mixerTrim/binding.gyp',
    'lib/mixerTrim/common/answers.h',
    'lib/mixerTrim/common/arguments.h',
    'lib/mixerTrim/common/calls.h',
    'lib/mixerTrim/common/environment.h',
    'lib/mixerTrim/common/errors.h',
    'lib/mixerTrim/common/jobs.h',
    'lib/mixerTrim/common/limits.h',
    'lib/mixerTrim/common/thread_life.h',
    'lib/mixerTrim/common/values.h',
    'lib/mixerTrim/common/watch_handle.h',
    'lib/mixerTrim/common/worker.h',
    'lib/mixerTrim/mac/audio_thread.cpp',
    'lib/mixerTrim/mac/audio_thread.h',
    'lib/mixerTrim/mac/calls.cpp',
    'lib/mixerTrim/mac/calls.h',
    'lib/mixerTrim/mac/module.cpp',
    'lib/mixerTrim/mac/sources.gypi',
    'lib/mixerTrim/mac/system.cpp',
    'lib/mixerTrim/mac/system.h',
    'lib/mixerTrim/mixertrim.cpp',
    'lib/mixerTrim/pulse/calls.cpp',
    'lib/mixerTrim/pulse/calls.h',
    'lib/mixerTrim/pulse/connection.cpp',
    'lib/mixerTrim/pulse/connection.h',
    'lib/mixerTrim/pulse/connection_thread.cpp',
    'lib/mixerTrim/pulse/connection_thread.h',
    'lib/mixerTrim/pulse/jobs.h',
    'lib/mixerTrim/pulse/libpulse.cpp',
    'lib/mixerTrim/pulse/libpulse.h',
    'lib/mixerTrim/pulse/meters.cpp',
    'lib/mixerTrim/pulse/meters.h',
    'lib/mixerTrim/pulse/module.cpp',
    'lib/mixerTrim/pulse/owners.cpp',
    'lib/mixerTrim/pulse/owners.h',
    'lib/mixerTrim/pulse/sources.gypi',
    'lib/mixerTrim/pulse/stream.cpp',
    'lib/mixerTrim/pulse/stream.h',
    'lib/mixerTrim/pulse/watch.cpp',
    'lib/mixerTrim/pulse/watch.h',
    'lib/mixerTrim/volume.mm',
    'lib/mixerTrim/win/audio_thread.cpp',
    'lib/mixerTrim/win/audio_thread.h',
    'lib/mixerTrim/win/calls.cpp',
    'lib/mixerTrim/win/calls.h',
    'lib/mixerTrim/win/com.h',
    'lib/mixerTrim/win/holders.h',
    'lib/mixerTrim/win/host.cpp',
    'lib/mixerTrim/win/host_hook.h',
    'lib/mixerTrim/win/identifiers.h',
    'lib/mixerTrim/win/module.cpp',
    'lib/mixerTrim/win/notifications.cpp',
    'lib/mixerTrim/win/notifications.h',
    'lib/mixerTrim/win/sources.gypi',
    'lib/mixerTrim/win/system.cpp',
    'lib/mixerTrim/win/system.h',
    'lib/mixerTrim/win/text.h',
    'lib/mixerTrim/win/watch.cpp',
    'lib/mixerTrim/win/watch.h',
    'lib/native.js',
    'lib/peaks.js',
    'lib/ui/index.html',
    'lib/ui/mixer.css',
    'lib/ui/mixer.js',
    'lib/ui/server.js',
    'lib/watcher.js',
    'lib/win32.js',
    'package.json',
    'scripts/install.js',
  ]);
});

test('the README\'s links to files resolve inside the tarball', () => {
  const [pack] = JSON.parse(execFileSync('npm', ['pack', '--dry-run', '--json'], { cwd: root, encoding: 'utf8' }));
  const shipped = new Set(pack.files.map((f) => f.path));
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const links = [...readme.matchAll(/\]\(([^)#\s]+)(#[^)]*)?\)/g)].map((m) => m[1]).filter((l) => !/^[a-z]+:/.test(l));
  assert.ok(links.length > 0);
  assert.deepEqual(links.filter((l) => !shipped.has(path.posix.normalize(l))), []);
});

test('every coded error is registered once, documented in the types and the README, and known by its mark', () => {
  const { CODES, codedError } = require('../lib/errors');
  const { outward } = require('../lib/checks');
  const codes = Object.keys(CODES).sort();
  const types = fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8');
  const union = types.match(/interface MixerTrimError[\s\S]*?\n\s*code: ([^;]+);/)[1];
  assert.deepEqual([...union.matchAll(/'(ERR_MIXER_TRIM_\w+)'/g)].map((m) => m[1]).sort(), codes);
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  assert.deepEqual([...readme.matchAll(/^\| `(ERR_MIXER_TRIM_\w+)` \|/gm)].map((m) => m[1]).sort(), codes);
  // Every code the sources name is registered.
  const sources = (dir, pattern) => fs.readdirSync(path.join(root, dir)).filter((f) => pattern.test(f))
    .map((f) => fs.readFileSync(path.join(root, dir, f), 'utf8')).join('\n');
  const named = new Set([...[sources('lib', /\.js$/), sources('bin', /\.js$/), sources('lib/mixerTrim/pulse', /\.(cpp|h)$/),
    sources('lib/mixerTrim/win', /\.(cpp|h)$/)].join('\n').matchAll(/ERR_MIXER_TRIM_[A-Z_]+/g)].map((m) => m[0]));
  assert.deepEqual([...named].filter((code) => !codes.includes(code)), []);
  assert.throws(() => codedError('ERR_MIXER_TRIM_TYPO', 'x'), /no such error code/);
  // Ours by the mark it was made with: the same text and code made elsewhere
  // is a module's error, wrapped.
  const made = codedError('ERR_OUT_OF_RANGE', '"pid" must be a whole number', { Kind: RangeError });
  assert.equal(outward(made), made);
  const lookalike = Object.assign(new RangeError('mixer-trim: "pid" must be a whole number'), { code: 'ERR_OUT_OF_RANGE' });
  const wrapped = outward(lookalike);
  assert.deepEqual([wrapped.code, wrapped.cause, wrapped.message],
    ['ERR_MIXER_TRIM_SYSTEM', lookalike, 'mixer-trim: mixer-trim: "pid" must be a whole number']);
});

test('the types compile for each platform\'s use', () => {
  const tsc = require.resolve('typescript/bin/tsc');
  const result = spawnSync(process.execPath, [tsc, '-p', path.join(__dirname, 'types')], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stdout + result.stderr);
});

test('the adapters call the engines as their raw interface is typed (lib/engines.d.ts)', () => {
  const tsc = require.resolve('typescript/bin/tsc');
  const result = spawnSync(process.execPath, [tsc, '-p', path.join(__dirname, 'types', 'engines')], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stdout + result.stderr);
});

test('the types take every import form under module nodenext', () => {
  const tsc = require.resolve('typescript/bin/tsc');
  const result = spawnSync(process.execPath, [tsc, '-p', path.join(__dirname, 'types', 'nodenext')], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stdout + result.stderr);
});

describe('index.js', () => {
  // A copy of the package whose build folder holds the test build of one
  // module, and whose prebuilds/ holds `prebuilds` (a path below it to the
  // file copied there), loaded in a child process that reports the platform
  // given. `loaded` tells which native files were loaded, relative to it.
  function loadAs(platform, nativeBuild, prebuilds = {}, probe = 'undefined') {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-pkg-'));
    try {
      for (const file of ['index.js', 'index.mjs']) fs.copyFileSync(path.join(root, file), path.join(dir, file));
      fs.mkdirSync(path.join(dir, 'lib'));
      for (const file of libFiles()) fs.copyFileSync(path.join(root, file), path.join(dir, file));
      if (nativeBuild) {
        const release = path.join(dir, 'lib', 'mixerTrim', 'build', 'Release');
        fs.mkdirSync(release, { recursive: true });
        fs.symlinkSync(nativeBuild, path.join(release, path.basename(nativeBuild)));
      }
      for (const [file, source] of Object.entries(prebuilds)) {
        const target = path.join(dir, 'prebuilds', file);
        fs.mkdirSync(path.dirname(target), { recursive: true });
        fs.copyFileSync(source, target);
        // The test builds find their stand-in libraries beside themselves.
        for (const lib of fs.readdirSync(path.dirname(source)).filter((f) => /^lib.*\.so$/.test(f))) {
          if (!fs.existsSync(path.join(path.dirname(target), lib))) {
            fs.symlinkSync(path.join(path.dirname(source), lib), path.join(path.dirname(target), lib));
          }
        }
      }
      const script = `
        Object.defineProperty(process, 'platform', { value: ${JSON.stringify(platform)} });
        const loaded = () => Object.keys(require.cache).filter((f) => f.endsWith('.node'))
          .map((f) => require('path').relative(${JSON.stringify(fs.realpathSync(dir))}, f));
        (async () => {
          try {
            const pkg = require(${JSON.stringify(dir)});
            const files = loaded();
            const native = ${nativeBuild ? `require(${JSON.stringify(nativeBuild)})` : '{}'};
            // The packed forms are the adapters' own, never passed on.
            const internal = require(${JSON.stringify(path.join(root, 'lib', 'answers.js'))}).INTERNAL;
            const passed = Object.keys(native).every((k) => (internal.includes(k) ? !(k in pkg) : pkg[k] === native[k]));
            const probed = (() => { try { return ${probe}; } catch (error) { return [error.code, error.message]; } })();
            // The ES module entry: its named exports, and whether each is the very value require gives.
            const esm = await import(require('url').pathToFileURL(${JSON.stringify(path.join(dir, 'index.mjs'))}));
            const named = Object.keys(esm).filter((k) => k !== 'default');
            const same = esm.default === pkg && named.every((k) => esm[k] === pkg[k]);
            console.log(JSON.stringify({ keys: Object.keys(pkg), platform: pkg.platform, passed, loaded: files, probed,
              esm: { named, same } }));
          } catch (error) {
            console.log(JSON.stringify({ error: error.message, type: error.constructor.name, loaded: loaded() }));
          }
        })();`;
      const { loaded, probed, esm, ...result } = JSON.parse(execFileSync(process.execPath, ['-e', script], { encoding: 'utf8' }));
      Object.defineProperty(result, 'probed', { value: probed });
      Object.defineProperty(result, 'esm', { value: esm });
      return Object.defineProperty(result, 'loaded', { value: loaded });
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }

  const cases = [
    { platform: 'win32', build: path.join(win32.buildDir, 'mixerTrim.node'), keys: packageKeys('mixerTrim'), name: 'mixerTrim' },
    { platform: 'darwin', build: path.join(darwin.buildDir, 'volume.node'), keys: packageKeys('volume'), name: 'volume' },
    { platform: 'linux', build: path.join(pulse.buildDir, 'pulse.node'), keys: packageKeys('pulse'), name: 'pulse' },
  ];
  for (const { platform, build, keys, name } of cases) {
    test(`on ${platform} hands the ${name} module's functions through unchanged`, () => {
      assert.deepEqual(loadAs(platform, build), { keys, platform: name, passed: true });
    });
  }

  // Every name the types declare on the module, from the interfaces that make it up.
  function declaredNames() {
    const ts = require('typescript');
    const file = path.join(root, 'index.d.ts');
    const source = ts.createSourceFile(file, fs.readFileSync(file, 'utf8'), ts.ScriptTarget.Latest);
    const names = new Set();
    const visit = (node) => {
      if (ts.isInterfaceDeclaration(node) && ['Api', 'WindowsModule', 'MacModule', 'LinuxModule'].includes(node.name.text)) {
        for (const member of node.members) if (member.name) names.add(member.name.text);
      }
      ts.forEachChild(node, visit);
    };
    visit(source);
    return [...names].sort();
  }

  test('on every platform, require, the ES module\'s named exports and the types give the same names', () => {
    const declared = declaredNames();
    for (const { platform, build } of cases) {
      const result = loadAs(platform, build);
      assert.equal(result.error, undefined, platform);
      // What one platform lacks is still a named export there, undefined.
      assert.deepEqual([...result.esm.named].sort(), declared, `${platform}: index.mjs against index.d.ts`);
      assert.deepEqual(result.keys.filter((k) => !result.esm.named.includes(k)), [], `${platform}: not importable by name`);
      assert.equal(result.esm.same, true, `${platform}: the ES module's values are require's`);
    }
  });

  describe('prebuilds', () => {
    const abi = Number(process.versions.modules);
    const arch = process.arch;
    const windows = path.join(win32.buildDir, 'mixerTrim.node');
    const linux = path.join(pulse.buildDir, 'pulse.node');
    const notANodeModule = path.join(root, 'README.md');
    // [what, platform, local build, prebuilds, what loads: a file below the package, or an error]
    const table = [
      ['a Windows prebuild of this runtime and ABI', 'win32', null, { [`win32-${arch}/node.abi${abi}.node`]: windows },
        `prebuilds/win32-${arch}/node.abi${abi}.node`],
      ['a Windows prebuild is preferred to the local build', 'win32', windows, { [`win32-${arch}/node.abi${abi}.node`]: windows },
        `prebuilds/win32-${arch}/node.abi${abi}.node`],
      ['no Windows prebuild of another ABI or runtime is tried', 'win32', null, {
        [`win32-${arch}/node.abi${abi + 1}.node`]: windows,
        [`win32-${arch}/electron.abi${abi}.node`]: windows,
      }, /^mixer-trim: the mixerTrim module is not built/],
      ['the Node-API prebuild', 'linux', null, { [`linux-${arch}/node.napi.node`]: linux }, `prebuilds/linux-${arch}/node.napi.node`],
      ['a prebuild of another platform is not looked at', 'linux', null, { [`darwin-${arch}/node.napi.node`]: linux },
        /^mixer-trim: the pulse module is not built/],
      ['a prebuild that does not load falls back to the local build', 'linux', linux,
        { [`linux-${arch}/node.napi.node`]: notANodeModule }, null],
      ['a prebuild that does not load, without a local build, names both', 'linux', null,
        { [`linux-${arch}/node.napi.node`]: notANodeModule },
        new RegExp(`^mixer-trim: the prebuilt pulse module does not load here \\(.*prebuilds/linux-${arch}/node\\.napi\\.node: .*\\) ` +
          'and the pulse module is not built \\(.*pulse\\.node\\); run "npm rebuild mixer-trim --build-from-source"$')],
    ];
    for (const [what, platform, local, prebuilds, expected] of table) {
      test(what, () => {
        const result = loadAs(platform, local, prebuilds);
        if (expected instanceof RegExp) {
          assert.match(result.error, expected);
        } else if (expected) {
          assert.equal(result.error, undefined);
          assert.deepEqual(result.loaded, [expected]);
        } else {
          assert.equal(result.error, undefined);
          // Only the local build, the very file of the test build.
          assert.equal(result.loaded.length, 1);
          assert.equal(result.passed, true);
        }
      });
    }
  });

  test('on Windows the engine\'s prebuild serves the API where mixerTrim is not built, and the raw functions say why', () => {
    const engine = path.join(win32.buildDir, 'winaudio.node');
    const arch = process.arch;
    const result = loadAs('win32', null, { [`win32-${arch}/node.napi.node`]: engine },
      '[pkg.listDevicesSync(), pkg.getProcesses()]');
    assert.equal(result.error, undefined);
    assert.deepEqual(result.keys, packageKeys('mixerTrim'));
    assert.deepEqual(result.loaded, [`prebuilds/win32-${arch}/node.napi.node`]);
    assert.equal(result.probed[0], 'ERR_MIXER_TRIM_UNSUPPORTED');
    assert.match(result.probed[1], /^mixer-trim: getProcesses and setVolume need the mixerTrim module, which does not load here \(the mixerTrim module is not built .*run "npm rebuild mixer-trim"\); the rest of the API works without it$/);
    // With both, both load, and the raw functions are mixerTrim's own.
    const both = loadAs('win32', path.join(win32.buildDir, 'mixerTrim.node'), { [`win32-${arch}/node.napi.node`]: engine });
    assert.equal(both.passed, true);
    assert.equal(both.loaded.length, 2);
    assert.ok(both.loaded.includes(`prebuilds/win32-${arch}/node.napi.node`) && both.loaded.some((f) => f.endsWith('/mixerTrim.node')));
  });

  test('on a platform without a module throws an error naming it and the supported ones', () => {
    assert.deepEqual(loadAs('freebsd'), {
      type: 'Error',
      error: 'mixer-trim: no native module for platform "freebsd" (supported: win32, darwin, linux)',
    });
  });

  test('where the module was not built, says so', () => {
    const { type, error } = loadAs('win32');
    assert.equal(type, 'Error');
    assert.match(error, /^mixer-trim: the mixerTrim module is not built \(.*mixerTrim\.node\); run "npm rebuild mixer-trim"$/);
  });
});

describe('the install step on Linux', () => {
  // The packed package, unpacked where a user's node_modules would hold it.
  function unpacked() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-install-'));
    const [pack] = JSON.parse(execFileSync('npm', ['pack', '--json', '--pack-destination', dir], { cwd: root, encoding: 'utf8' }));
    execFileSync('tar', ['xzf', path.join(dir, pack.filename), '-C', dir]);
    // Without what `npm run prebuild` may have left here.
    fs.rmSync(path.join(dir, 'package', 'prebuilds'), { recursive: true, force: true });
    return { dir, pkg: path.join(dir, 'package') };
  }
  // node-gyp as npm hands it to install scripts, with this machine's headers.
  const gypEnv = () => {
    const env = { ...process.env };
    env.npm_config_node_gyp ||= path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js');
    env.npm_config_nodedir ||= path.join(path.dirname(process.execPath), '..');
    return env;
  };
  const loadIn = (pkg) => JSON.parse(execFileSync(process.execPath, ['-e', `
    try {
      const m = require(${JSON.stringify(pkg)});
      console.log(JSON.stringify({ platform: m.platform, keys: Object.keys(m) }));
    } catch (error) { console.log(JSON.stringify({ error: error.message })); }`], { encoding: 'utf8' }));

  test('builds the pulse module with node-gyp from the packed sources', { timeout: 120_000 }, () => {
    const { dir, pkg } = unpacked();
    try {
      const result = spawnSync(process.execPath, ['scripts/install.js'], { cwd: pkg, env: gypEnv(), encoding: 'utf8' });
      assert.equal(result.status, 0, result.stdout + result.stderr);
      assert.deepEqual(loadIn(pkg), { platform: 'pulse', keys: packageKeys('pulse') });
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a machine that cannot build it fails the install, and require says why', { timeout: 120_000 }, () => {
    const { dir, pkg } = unpacked();
    try {
      const result = spawnSync(process.execPath, ['scripts/install.js'], {
        cwd: pkg, env: { ...gypEnv(), CXX: '/bin/false' }, encoding: 'utf8',
      });
      assert.notEqual(result.status, 0, result.stdout + result.stderr);
      assert.match(result.stderr, /mixer-trim: the Linux module could not be built: the build failed.*libpulse-dev/);
      assert.match(loadIn(pkg).error, /^mixer-trim: the pulse module is not built \(.*\): the install step's build failed: the build failed/);
      // A build that then succeeds leaves no stale cause behind.
      const rebuilt = spawnSync(process.execPath, ['scripts/install.js'], { cwd: pkg, env: gypEnv(), encoding: 'utf8' });
      assert.equal(rebuilt.status, 0, rebuilt.stdout + rebuilt.stderr);
      assert.equal(loadIn(pkg).platform, 'pulse');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
