'use strict';
// The hosts of the Electron 8 era: real Node.js 12.13 (Electron 8's Node,
// module ABI 72; Electron 8 itself is 76 with V8 8.0) and 14.21 (V8 8.4, the
// release after Electron 8's V8), from the npm registry. The Windows module's
// test build is compiled against their headers and must behave there as it
// does in this Node.js; the Node-API modules, the package entry, the CLI and
// the demo run in them as they are.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { oldNode } = require('./support/old-node');
const win32 = require('./support/win32');
const darwin = require('./support/darwin');
const pulse = require('./support/pulse');
const { libFiles } = require('./support/shipped');
const { MODULE, packageKeys } = require('./support/exports');

const root = path.join(__dirname, '..');
// Electron 8's Node.js and the release just past its V8, then the newest
// lines (V8 12.4, 13.6, 14.6: the V8 of current Electron and after).
const VERSIONS = ['12.13.0', '14.21.3', '22.24.0', '24.24.0', '26.15.1'];
// The C++ standard that each release's headers need, as node-gyp's
// common.gypi gives it.
const cxxStandard = (version) => (Number(version.split('.')[0]) >= 23 ? '20' : '17');
const check = path.join(__dirname, 'compat', 'win32-check.js');

function run(node, args, options = {}) {
  return spawnSync(node, args, { encoding: 'utf8', timeout: 120_000, ...options });
}

function report(node, build) {
  const result = run(node, [check], { env: { ...process.env, MIXERTRIM_TEST_BUILD: build } });
  assert.equal(result.status, 0, result.stdout + result.stderr);
  return JSON.parse(result.stdout);
}

// The first word of the registration record the module hands to the host:
// the module ABI it was compiled for, read from the built file.
function recordVersion(file) {
  const symbols = execFileSync('objdump', ['-t', file], { encoding: 'utf8' });
  const line = symbols.split('\n').find((l) => /\s_ZN12_GLOBAL__N_112registrationE$/.test(l));
  assert.ok(line, 'the registration record is in the symbol table');
  const address = parseInt(line.split(/\s+/)[0], 16);
  const dump = execFileSync('objdump', ['-s', `--start-address=${address}`, `--stop-address=${address + 4}`, file], { encoding: 'utf8' });
  const bytes = dump.split('\n').find((l) => new RegExp(`^ ${address.toString(16)} `).test(l)).trim().split(/\s+/)[1];
  return Buffer.from(bytes, 'hex').readInt32LE(0);
}

const reference = report(process.execPath, path.dirname(win32.buildDir));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-old-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));

test('the check sees in this Node.js what the suite asserts', () => {
  assert.deepEqual(reference.exports, [['setVolume', 'function', 'setVolume'], ['getProcesses', 'function', 'getProcesses']]);
  assert.deepEqual(reference.listing, [
    { name: 'System Sounds', value: 0.30000001192092896, id: 0 },
    { name: 'player.exe', value: 1, id: 4242 },
    { name: 'big.exe', value: 0.5, id: 3000000000 },
  ]);
  assert.deepEqual(reference.throwingPid, {
    outcome: { error: 'RangeError', message: 'boom' }, changed: [{ pid: 0, level: 0.5 }],
  });
  assert.deepEqual(reference.throwingPidThenScript, [
    { outcome: { error: 'RangeError', message: 'pid boom' }, order: ['pid', 'level'], changed: [{ pid: 0, level: 0.5 }] },
    { outcome: { error: 'RangeError', message: 'pid boom' }, order: ['pid'], changed: [{ pid: 0, level: 0.5 }] },
    { outcome: { error: 'TypeError', message: 'level boom' }, order: ['pid', 'level'], changed: [{ pid: 0, level: 0 }] },
  ]);
  assert.deepEqual(reference.noEndpoint, { error: 'Error', message: 'Element not found.\r\n' });
  assert.deepEqual(reference.badLevel, { error: 'Error', message: 'The parameter is incorrect.\r\n' });
  assert.deepEqual(reference.live, { objects: 0, strings: 0, handles: 0 });
});

for (const version of VERSIONS) {
  describe(`Node.js ${version}`, () => {
    let host;
    let build;
    before(() => {
      host = oldNode(version);
      build = path.join(root, 'test', 'build', `node-${version}`);
      // Configured like the main test build, for that release's headers.
      execFileSync('cmake', ['-S', path.join(root, 'test'), '-B', build, '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
        `-DNODE_INCLUDE_DIR=${host.include}`, `-DCXX_STANDARD=${cxxStandard(version)}`], { stdio: 'pipe' });
      execFileSync('cmake', ['--build', build, '--parallel', '--target', 'mixerTrim', 'win32sim_control'], { stdio: 'pipe' });
    });

    test('the Windows module compiled against its headers behaves as in this Node.js', () => {
      const seen = report(host.node, build);
      assert.equal(seen.modules, execFileSync(host.node, ['-p', 'process.versions.modules'], { encoding: 'utf8' }).trim());
      const { modules, v8, ...rest } = seen;
      const { modules: _m, v8: _v, ...expected } = reference;
      assert.deepEqual(rest, expected);
    });

    test('its registration record carries that runtime\'s module ABI, and a build for another one is refused', () => {
      const abi = Number(execFileSync(host.node, ['-p', 'process.versions.modules'], { encoding: 'utf8' }));
      assert.equal(recordVersion(path.join(build, 'win32', 'mixerTrim.node')), abi);
      const other = run(host.node, ['-e', `require(${JSON.stringify(path.join(win32.buildDir, 'mixerTrim.node'))})`]);
      assert.notEqual(other.status, 0);
      assert.match(other.stderr, new RegExp(`NODE_MODULE_VERSION ${process.versions.modules}\\. This version of Node\\.js requires\\s+NODE_MODULE_VERSION ${abi}`));
    });

    test('the Node-API modules, built once, load and answer', () => {
      const script = `
        const volume = require(${JSON.stringify(path.join(darwin.buildDir, 'volume.node'))});
        const linux = require(${JSON.stringify(path.join(pulse.buildDir, 'pulse.node'))});
        let refused;
        try { linux.getProcesses(); } catch (error) { refused = error.message; }
        console.log(JSON.stringify({ test: volume.test(), listed: Array.isArray(volume.getProcesses()),
          keys: Object.keys(linux), refused }));`;
      const result = run(host.node, ['-e', script], {
        env: { ...process.env, PULSE_SERVER: `unix:${path.join(work, 'nobody-here')}`, HOME: work },
      });
      assert.equal(result.status, 0, result.stderr);
      assert.deepEqual(JSON.parse(result.stdout), {
        test: 'Test passed', listed: true, keys: MODULE.pulse, refused: 'Connection refused',
      });
    });

    describe('the package, its CLI and the demo', () => {
      let pkg;
      before(() => {
        // The files npm ships, with the Linux module as its prebuild, and
        // the demo's scripts.
        pkg = fs.mkdtempSync(path.join(work, `pkg-${version}-`));
        const files = ['package.json', 'index.js', 'index.mjs', ...libFiles(), 'bin/mixer-trim.js', 'scripts/install.js',
          'tools/demo.js', 'tools/private-pulse.js', 'tools/children.js'];
        for (const file of files) {
          fs.mkdirSync(path.dirname(path.join(pkg, file)), { recursive: true });
          fs.copyFileSync(path.join(root, file), path.join(pkg, file));
        }
        const prebuilds = path.join(pkg, 'prebuilds', `linux-${process.arch}`);
        fs.mkdirSync(prebuilds, { recursive: true });
        fs.copyFileSync(path.join(pulse.buildDir, 'pulse.node'), path.join(prebuilds, 'node.napi.node'));
      });

      const nowhere = () => ({ ...process.env, PULSE_SERVER: `unix:${path.join(work, 'nobody-here')}`, HOME: work });

      test('require and the CLI', () => {
        const loaded = run(host.node, ['-p', `Object.keys(require(${JSON.stringify(pkg)})).join()`]);
        assert.equal(loaded.stdout.trim(), packageKeys('pulse').join(), loaded.stderr);
        const cli = run(host.node, [path.join(pkg, 'bin', 'mixer-trim.js'), 'list', '--json'], { env: nowhere() });
        assert.equal(cli.status, 1);
        assert.equal(cli.stderr, `mixer-trim list: Connection refused: the sound server at PULSE_SERVER ${
          JSON.stringify(nowhere().PULSE_SERVER)}\n`);
        const usage = run(host.node, [path.join(pkg, 'bin', 'mixer-trim.js'), 'set', 'x', '1'], { env: nowhere() });
        assert.equal(usage.status, 2);
      });

      // Node.js 12.13's experimental loader knows no conditional exports: it
      // takes the fallback, the CommonJS entry, whose default import is the
      // package; named imports need a later release.
      const named = Number(version.split('.')[0]) >= 14;
      test('the ES module entry, default and named', () => {
        const app = fs.mkdtempSync(path.join(work, `esm-${version}-`));
        fs.mkdirSync(path.join(app, 'node_modules'));
        fs.symlinkSync(pkg, path.join(app, 'node_modules', 'mixer-trim'));
        fs.writeFileSync(path.join(app, 'app.mjs'), [
          named ? "import mixer, { listApps, setAppVolume } from 'mixer-trim';" : "import mixer from 'mixer-trim';",
          named ? 'console.log(typeof mixer.listApps, listApps === mixer.listApps, setAppVolume === mixer.setAppVolume);'
            : 'console.log(typeof mixer.listApps, true, true);',
          '',
        ].join('\n'));
        // Node.js 12 keeps ES modules behind a flag.
        const flags = Number(version.split('.')[0]) < 13 ? ['--experimental-modules', '--no-warnings'] : [];
        const result = run(host.node, [...flags, path.join(app, 'app.mjs')], { cwd: app, env: nowhere() });
        assert.equal(result.status, 0, result.stderr);
        assert.equal(result.stdout.trim(), 'function true true');
      });

      test('the install step takes the prebuild', () => {
        const install = run(host.node, [path.join(pkg, 'scripts', 'install.js')], { env: nowhere() });
        assert.equal(install.status, 0, install.stdout + install.stderr);
        assert.match(install.stdout, /using the prebuilt pulse module/);
      });

      test('npm run demo', { timeout: 120_000 }, () => {
        const demo = run(host.node, [path.join(pkg, 'tools', 'demo.js')], { env: nowhere() });
        assert.equal(demo.status, 0, demo.stdout + demo.stderr);
        assert.match(demo.stdout, /starting a private PulseAudio server/);
        assert.match(demo.stdout, /level went from 1\.00 to 0\.25/);
      });
    });

    test('development scripts that need a newer Node.js say so', { skip: Number(version.split('.')[0]) >= 18 && 'this release is new enough for them' }, () => {
      for (const script of ['bench/run.js', 'tools/build-win-cross.js']) {
        const result = run(host.node, [path.join(root, script)]);
        assert.equal(result.status, 1, `${script}: ${result.stderr}`);
        assert.match(result.stderr, /^[\w: -]+ needs Node\.js \d+ or later; this is v\d+\.\d+\.\d+\.\n$/, script);
      }
    });
  });
}
