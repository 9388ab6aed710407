'use strict';
// The packed package as an Electron application meets it: installed into a
// throw-away app with npm, from a prebuild on a machine without a compiler,
// and rebuilt for an Electron target by @electron/rebuild, which
// electron-forge and electron-builder run. Offline: headers come from a
// loopback server, and nothing is read from or left in the real home folder.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile, execFileSync, spawnSync } = require('node:child_process');
const { spawnTracked, exitOf } = require('../tools/children');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { serveHeaders } = require('./support/headers');

const root = path.join(__dirname, '..');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-apps-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));

const ELECTRON = '33.2.0';
const ownHeaders = path.join(path.dirname(process.execPath), '..');

// What a user's machine has: no nodedir override, a home of its own.
function userEnv(extra = {}) {
  const env = { ...process.env, HOME: path.join(work, 'home'), npm_config_cache: path.join(work, 'npm-cache') };
  for (const key of Object.keys(env)) if (/^npm_/i.test(key) && key !== 'npm_config_cache') delete env[key];
  return Object.assign(env, extra);
}

// The files npm would publish, unpacked, without what `npm run prebuild` may
// have left in this checkout.
function unpacked(name) {
  const dir = fs.mkdtempSync(path.join(work, `${name}-`));
  const [packed] = JSON.parse(execFileSync('npm', ['pack', '--json', '--pack-destination', dir], { cwd: root, encoding: 'utf8' }));
  execFileSync('tar', ['xzf', path.join(dir, packed.filename), '-C', dir]);
  const pkg = path.join(dir, 'package');
  fs.rmSync(path.join(pkg, 'prebuilds'), { recursive: true, force: true });
  return { dir, pkg };
}

// `npm run prebuild` in a copy of the package, against this Node.js's headers.
function prebuild(pkg, ...args) {
  const made = spawnSync(process.execPath, [path.join(root, 'scripts', 'prebuild.js'), ...args, `--cwd=${pkg}`], {
    encoding: 'utf8', env: { ...process.env, npm_config_nodedir: ownHeaders },
  });
  assert.equal(made.status, 0, made.stdout + made.stderr);
  return made.stdout;
}

// The package packed as npm would publish it, without or with a prebuild.
function pack(name, { prebuild: withPrebuild }) {
  const { dir, pkg } = unpacked(name);
  if (withPrebuild) {
    prebuild(pkg);
    fs.rmSync(path.join(pkg, 'build'), { recursive: true, force: true });
    fs.rmSync(path.join(pkg, 'lib', 'mixerTrim', 'build'), { recursive: true, force: true });
  }
  const [repacked] = JSON.parse(execFileSync('npm', ['pack', '--json', '--pack-destination', dir], { cwd: pkg, encoding: 'utf8' }));
  return { tarball: path.join(dir, repacked.filename), files: repacked.files.map((f) => f.path) };
}

// A new app that depends on the tarball; npm runs the package's install
// step, which npm 11 does only for the packages that the app allows.
function app(name, tarball, env, args = []) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({
    name, version: '1.0.0', private: true, allowScripts: { 'mixer-trim': true },
  }));
  const started = process.hrtime.bigint();
  const install = spawnSync('npm', ['install', '--offline', '--no-audit', '--no-fund', '--foreground-scripts', ...args, tarball], {
    cwd: dir, env, encoding: 'utf8',
  });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  assert.equal(install.status, 0, install.stdout + install.stderr);
  return { dir, pkg: path.join(dir, 'node_modules', 'mixer-trim'), output: install.stdout + install.stderr, seconds };
}

function loadIn(dir, env) {
  return JSON.parse(execFileSync(process.execPath, ['-e', `
    const m = require('mixer-trim');
    console.log(JSON.stringify({ platform: m.platform, keys: Object.keys(m) }));`], { cwd: dir, env, encoding: 'utf8' }));
}

const LOADED = { platform: 'pulse', keys: require('./support/exports').packageKeys('pulse') };

// `npx mixer-trim ui` in the installed app: its first line is the address,
// which serves the page; Ctrl-C ends it with 0.
async function uiFrom(dir, env) {
  const child = spawnTracked(path.join(dir, 'node_modules', '.bin', 'mixer-trim'), ['ui'], { cwd: dir, env, stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    const deadline = Date.now() + 20000;
    while (!out.includes('\n')) {
      if (Date.now() > deadline || child.hasEnded()) throw new Error(`no address from mixer-trim ui: ${out}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const page = await fetch(out.split('\n')[0]);
    assert.equal(page.status, 200);
    assert.match(await page.text(), /<title>mixer-trim<\/title>/);
    const exit = exitOf(child);
    child.kill('SIGINT');
    assert.equal(await exit, 0);
  } finally {
    await child.stop();
  }
}

describe('an app installs the packed package', () => {
  test('from its prebuild, on a machine without a compiler: builds nothing and works, and npx mixer-trim ui serves its page', { timeout: 180_000 }, (t) => {
    const { tarball, files } = pack('prebuilt', { prebuild: true });
    assert.ok(files.includes(`prebuilds/linux-${process.arch}/node.napi.node`), files.join(', '));
    const env = userEnv({ CC: '/bin/false', CXX: '/bin/false' });
    const installed = app('prebuilt-app', tarball, env);
    assert.match(installed.output, /mixer-trim: using the prebuilt pulse module \(prebuilds\/linux-x64\/node\.napi\.node\)/);
    assert.equal(fs.existsSync(path.join(installed.pkg, 'build')), false, 'nothing was built');
    assert.deepEqual(loadIn(installed.dir, env), LOADED);
    t.diagnostic(`npm install from the prebuild took ${installed.seconds.toFixed(2)} s`);
    return uiFrom(installed.dir, env);
  });

  test('with a prebuild that does not load and no compiler: the rebuild fails, saying so, and require names both', { timeout: 180_000 }, () => {
    const { tarball } = pack('broken', { prebuild: false });
    const env = userEnv({ CC: '/bin/false', CXX: '/bin/false' });
    // Its install step would fail: no prebuild and no compiler.
    const installed = app('broken-app', tarball, env, ['--ignore-scripts']);
    // A prebuild of the wrong kind, put where this host's would be.
    const prebuilds = path.join(installed.pkg, 'prebuilds', `linux-${process.arch}`);
    fs.mkdirSync(prebuilds, { recursive: true });
    fs.copyFileSync(path.join(root, 'README.md'), path.join(prebuilds, 'node.napi.node'));
    const rebuilt = spawnSync('npm', ['rebuild', '--foreground-scripts', 'mixer-trim'], { cwd: installed.dir, env, encoding: 'utf8' });
    assert.notEqual(rebuilt.status, 0, rebuilt.stdout + rebuilt.stderr);
    assert.match(rebuilt.stderr, /the prebuilt module .*node\.napi\.node does not load here .*building it instead/);
    assert.match(rebuilt.stderr, /mixer-trim: the Linux module could not be built: /);
    const result = spawnSync(process.execPath, ['-e', 'require("mixer-trim")'], { cwd: installed.dir, env, encoding: 'utf8' });
    assert.match(result.stderr, /mixer-trim: the prebuilt pulse module does not load here \(.*node\.napi\.node: .*\) and the pulse module is not built \(.*pulse\.node\): the install step's build failed: /);
  });

  test('per-ABI prebuilds, as made for Windows, are named for their runtime and ABI', { timeout: 180_000 }, () => {
    const { pkg } = unpacked('tagged');
    const output = prebuild(pkg, '--tagged');
    const file = `node.abi${process.versions.modules}.node`;
    assert.deepEqual(fs.readdirSync(path.join(pkg, 'prebuilds', `linux-${process.arch}`)), [file]);
    assert.match(output, new RegExp(`prebuild: prebuilds/linux-${process.arch}/${file.replace(/\./g, '\\.')}`));
    const loaded = execFileSync(process.execPath, ['-p', `Object.keys(require(${JSON.stringify(path.join(pkg, 'prebuilds', `linux-${process.arch}`, file))}))`], { encoding: 'utf8' });
    assert.match(loaded, /setVolume.*getProcesses/s);
  });

  test('--build-from-source builds although a prebuild serves', { timeout: 180_000 }, () => {
    const { tarball } = pack('forced', { prebuild: true });
    const env = userEnv({ npm_config_nodedir: ownHeaders });
    const installed = app('forced-app', tarball, env);
    assert.equal(fs.existsSync(path.join(installed.pkg, 'lib', 'mixerTrim', 'build')), false);
    const rebuilt = spawnSync('npm', ['rebuild', '--foreground-scripts', 'mixer-trim', '--build-from-source'], {
      cwd: installed.dir, env, encoding: 'utf8',
    });
    assert.equal(rebuilt.status, 0, rebuilt.stdout + rebuilt.stderr);
    assert.ok(fs.existsSync(path.join(installed.pkg, 'lib', 'mixerTrim', 'build', 'Release', 'pulse.node')));
  });
});

describe('@electron/rebuild', () => {
  let headers;
  before(async () => {
    headers = await serveHeaders();
  });
  after(() => headers.close());

  // Runs the tool's API in a process of its own, as electron-forge does; its
  // header cache lives in that process's home folder.
  function rebuild(appDir, env) {
    const script = `
      const { rebuild } = require(${JSON.stringify(require.resolve('@electron/rebuild'))});
      const found = [];
      const run = rebuild({ buildPath: ${JSON.stringify(appDir)}, electronVersion: ${JSON.stringify(ELECTRON)},
        headerURL: ${JSON.stringify(headers.url)}, force: true });
      run.lifecycle.on('module-found', (name) => found.push(name));
      run.then(() => console.log(JSON.stringify({ found })),
        (error) => { console.log(JSON.stringify({ found, error: String(error && error.stack || error) })); });`;
    // Not spawnSync: the header server answers from this process's loop.
    return new Promise((resolve, reject) => {
      execFile(process.execPath, ['-e', script], { env, encoding: 'utf8', timeout: 240_000 }, (error, stdout, stderr) => {
        if (error) reject(new Error(`${error.message}\n${stdout}${stderr}`));
        else resolve(JSON.parse(stdout.trim().split('\n').pop()));
      });
    });
  }

  test('finds the package and rebuilds it for the Electron target, and it loads', { timeout: 300_000 }, async () => {
    const { tarball } = pack('electron', { prebuild: false });
    const installed = app('electron-app', tarball, userEnv({ npm_config_nodedir: ownHeaders }));
    // npm_config_nodedir would make node-gyp build against those headers
    // whatever the target: the tool must run without it.
    const env = userEnv();
    const { found, error } = await rebuild(installed.dir, env);
    assert.equal(error, undefined);
    assert.deepEqual(found, ['mixer-trim']);
    const config = fs.readFileSync(path.join(installed.pkg, 'build', 'config.gypi'), 'utf8');
    assert.match(config, new RegExp(`"target": "${ELECTRON.replace(/\./g, '\\.')}"`));
    assert.match(config, /"runtime": "electron"/);
    assert.ok(headers.requests.includes(`/v${ELECTRON}/node-v${ELECTRON}-headers.tar.gz`), headers.requests.join(', '));
    assert.deepEqual(loadIn(installed.dir, env), LOADED);
  });

  test('takes the Node-API prebuild as it is, without a compiler', { timeout: 300_000 }, async () => {
    const { tarball } = pack('electron-prebuilt', { prebuild: true });
    const env = userEnv({ CC: '/bin/false', CXX: '/bin/false' });
    const installed = app('electron-prebuilt-app', tarball, env);
    const { found, error } = await rebuild(installed.dir, env);
    assert.equal(error, undefined);
    assert.deepEqual(found, ['mixer-trim']);
    // The tool leaves only its own note in build/Release.
    assert.deepEqual(fs.readdirSync(path.join(installed.pkg, 'build', 'Release')), ['.forge-meta']);
    assert.equal(fs.existsSync(path.join(installed.pkg, 'lib', 'mixerTrim', 'build')), false, 'nothing was built');
    assert.deepEqual(loadIn(installed.dir, env), LOADED);
  });
});
