'use strict';
// The projects that node-gyp generates for Windows and macOS, made here by
// node-gyp's own configure step with the platform faked (support/gyp-configure.js),
// and read as Visual Studio, make and Xcode would. A fault in them shows only
// on a hosted runner or a user's machine otherwise.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.join(__dirname, '..');
const driver = path.join(__dirname, 'support', 'gyp-configure.js');
// The node-gyp of each npm in use: Node 20's, Node 22's, and the one the
// workflow installs for Visual Studio 2026.
const releases = [10, 11, 12].map((major) => ({
  major,
  dir: path.dirname(require.resolve(`node-gyp-${major}/package.json`)),
}));
const newest = releases[releases.length - 1];
const projectFiles = [
  'binding.gyp',
  'lib/mixerTrim/binding.gyp',
  'lib/mixerTrim/mixertrim.cpp',
  'lib/mixerTrim/volume.mm',
  ...fs.readdirSync(path.join(root, 'lib/mixerTrim/pulse')).map((name) => `lib/mixerTrim/pulse/${name}`),
  ...fs.readdirSync(path.join(root, 'lib/mixerTrim/win')).map((name) => `lib/mixerTrim/win/${name}`),
  ...fs.readdirSync(path.join(root, 'lib/mixerTrim/mac')).map((name) => `lib/mixerTrim/mac/${name}`),
  ...fs.readdirSync(path.join(root, 'lib/mixerTrim/common')).map((name) => `lib/mixerTrim/common/${name}`),
];

// A copy of the package's build files, edited by `edits` ({file: text => text}).
function project(edits = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mixer-trim-project-'));
  for (const file of projectFiles) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    let text = fs.readFileSync(path.join(root, file), 'utf8');
    if (edits[file]) {
      const edited = edits[file](text);
      assert.notEqual(edited, text, `the edit of ${file} applies`);
      text = edited;
    }
    fs.writeFileSync(path.join(dir, file), text);
  }
  return dir;
}

function configure(release, platform, dir, format) {
  const args = [driver, release.dir, platform, dir];
  if (format) args.push(format);
  const run = spawnSync(process.execPath, args, { encoding: 'utf8', timeout: 60_000, killSignal: 'SIGKILL' });
  const line = (run.stdout || '').trim().split('\n').pop();
  let result;
  try {
    result = JSON.parse(line);
  } catch {
    assert.fail(`node-gyp ${release.major} configure gave no result (status ${run.status}, ${run.signal || 'no signal'}):\n${run.stderr}`);
  }
  assert.ok(result.ok, `node-gyp ${release.major} configure for ${platform} ${format || ''}: ${result.error}\n${run.stderr.slice(-4000)}`);
  return { ...result, build: path.join(dir, 'build') };
}

function withProject(edits, fn) {
  const dir = project(edits);
  try {
    return fn(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const read = (file) => fs.readFileSync(file, 'utf8');
const xmlText = (s) => s.replace(/&#xD;/g, '\r').replace(/&#xA;/g, '\n').replace(/&quot;/g, '"')
  .replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
const elements = (xml, name) => [...xml.matchAll(new RegExp(`<${name}[^>]*>([\\s\\S]*?)</${name}>`, 'g'))].map((m) => xmlText(m[1]));

// What MSBuild would build wrongly, read from the solution and its projects.
function windowsProblems(build) {
  const problems = [];
  const sln = read(path.join(build, 'binding.sln'));
  const projects = Object.fromEntries([...sln.matchAll(/^Project\("\{[^}]+\}"\) = "([^"]+)", "([^"]+)", "\{([^}]+)\}"\r?\n([\s\S]*?)^EndProject/gm)]
    .map(([, name, file, guid, body]) => [name, { file, guid, body }]));
  const top = projects.mixer_trim;
  // Each module, with the libraries it links beside the host's node.lib.
  const modules = { mixerTrim: 'delayimp.lib kernel32.lib ole32.lib', winaudio: 'delayimp.lib kernel32.lib ole32.lib shlwapi.lib version.lib' };
  if (!top || Object.keys(modules).some((name) => !projects[name])) return [`binding.sln lists ${Object.keys(projects).join(', ')}`];
  const vcx = { mixer_trim: read(path.join(build, top.file.replace(/\\/g, '/'))) };
  for (const name of Object.keys(modules)) {
    const module = projects[name];
    if (!top.body.includes(`{${module.guid}} = {${module.guid}}`)) problems.push(`binding.sln: mixer_trim is not built after ${name}`);
    vcx[name] = read(path.join(build, module.file.replace(/\\/g, '/')));
  }
  for (const { guid } of [...Object.keys(modules).map((name) => projects[name]), top]) {
    if (!sln.includes(`{${guid}}.Release|x64.Build.0 = Release|x64`)) problems.push(`binding.sln: {${guid}} is not built in Release|x64`);
  }
  for (const [name, text] of Object.entries(vcx)) {
    if (/win_delay_load_hook/.test(text)) problems.push(`${name}: node-gyp's delay-load hook is compiled in`);
  }
  for (const [name, expected] of Object.entries(modules)) {
    if (!new RegExp(`<ProjectReference Include="lib[\\\\/]mixerTrim[\\\\/]${name}\\.vcxproj">`).test(vcx.mixer_trim)) {
      problems.push(`mixer_trim: no reference to ${name}.vcxproj`);
    }
    const m = vcx[name];
    if (!/<ConfigurationType>DynamicLibrary<\/ConfigurationType>/.test(m)) problems.push(`${name}: not a DLL`);
    const ext = elements(m, 'TargetExt');
    if (!ext.length || ext.some((e) => e !== '.node')) problems.push(`${name}: target extension ${ext.join(', ')}`);
    const delay = elements(m, 'DelayLoadDLLs');
    if (!delay.length || delay.some((d) => !d.split(';').includes('node.exe'))) problems.push(`${name}: delay-loads ${delay.join(' | ') || 'nothing'}`);
    for (const deps of elements(m, 'AdditionalDependencies')) {
      // The linker takes library names in any case.
      const libs = new Set(deps.split(';').map((d) => d.replace(/"/g, '').toLowerCase())
        .filter((d) => d && !d.startsWith('%(') && !/node\.lib$/.test(d)));
      if ([...libs].sort().join(' ') !== expected) problems.push(`${name}: links ${[...libs].join(' ')}`);
    }
  }

  // The copy into lib/mixerTrim/build/Release: a failed copy must fail the build.
  const t = vcx.mixer_trim;
  if (/set\s+ERRORLEVEL\s*=/i.test(xmlText(t))) problems.push('mixer_trim: a command sets ERRORLEVEL, which hides the real status');
  const events = elements(t, 'PostBuildEvent').map((e) => elements(`<x>${e}</x>`, 'Command')[0] || '');
  const copyLine = /^copy \/Y "\$\(OutDir\)mixerTrim\.node" "[^"]*\\lib\\mixerTrim\\build\\Release\\mixerTrim\.node"$/;
  if (events.length !== 2) problems.push(`mixer_trim: ${events.length} post-build events for 2 configurations`);
  for (const command of events) {
    const lines = command.split('\r\n');
    if (!copyLine.test(lines[lines.length - 1])) problems.push(`mixer_trim: the post-build event does not end in the copy: ${JSON.stringify(command)}`);
    if (/&|\|/.test(command)) problems.push(`mixer_trim: the post-build event chains commands: ${JSON.stringify(command)}`);
    // Every copy but the last stops the command when it fails.
    lines.forEach((line, i) => {
      if (/^copy /.test(line) && i < lines.length - 1 && lines[i + 1] !== 'if errorlevel 1 exit /b 1') {
        problems.push(`mixer_trim: a failed copy would not stop the post-build event: ${JSON.stringify(line)}`);
      }
    });
  }
  return problems;
}

// The words of a make variable: `NAME := \` and its tab-led lines.
function makeWords(text, name) {
  const match = new RegExp(`^${name} := ?\\\\?\\n((?:\\t.*\\n)*)`, 'm').exec(text);
  if (!match) return null;
  return match[1].split('\n').map((l) => l.replace(/\\$/, '').trim()).filter(Boolean);
}

function makeMacProblems(build) {
  const problems = [];
  const mk = read(path.join(build, 'lib', 'mixerTrim', 'volume.target.mk'));
  // Today's link line: Foundation, then Volume by its install name, found in
  // /Library/Frameworks and bound at run time through that one run path.
  const libs = makeWords(mk, 'LIBS');
  if (JSON.stringify(libs) !== JSON.stringify(['-framework Foundation', '-framework Volume'])) problems.push(`make: LIBS are ${JSON.stringify(libs)}`);
  for (const config of ['Debug', 'Release']) {
    const ldflags = makeWords(mk, `LDFLAGS_${config}`) || [];
    for (const flag of ['-Wl,-rpath,/Library/Frameworks', '-F/Library/Frameworks', '-undefined dynamic_lookup', '-mmacosx-version-min=10.10']) {
      if (!ldflags.includes(flag)) problems.push(`make: LDFLAGS_${config} lack ${flag}`);
    }
    if (ldflags.filter((f) => f.includes('-rpath')).length !== 1) problems.push(`make: LDFLAGS_${config} have ${ldflags.filter((f) => f.includes('-rpath')).join(' ')}`);
    if (!(makeWords(mk, `CFLAGS_${config}`) || []).includes('-F/Library/Frameworks')) problems.push(`make: CFLAGS_${config} lack the framework folder`);
  }
  if (/-fobjc-arc/.test(mk)) problems.push('make: compiled with ARC');
  if (!/^\$\(builddir\)\/volume\.node: /m.test(mk)) problems.push('make: the product is not volume.node');
  const top = read(path.join(build, 'mixer_trim.target.mk'));
  if (!top.includes('lib/mixerTrim/build/Release/volume.node')) problems.push('make: no copy to lib/mixerTrim/build/Release');
  return problems;
}

function xcodeProblems(build) {
  const problems = [];
  const pbx = read(path.join(build, 'lib', 'mixerTrim', 'binding.xcodeproj', 'project.pbxproj'));
  const reference = /(\w+) \/\* Volume\.framework \*\/ = \{isa = PBXFileReference; lastKnownFileType = wrapper\.framework; [^}]*path = \/Library\/Frameworks\/Volume\.framework;/.exec(pbx);
  if (!reference) problems.push('xcode: no framework reference to /Library/Frameworks/Volume.framework');
  // One frameworks phase per target: volume's links Volume; the engine's
  // CoreAudio and CoreFoundation only, so that it loads on every Mac.
  const phases = [...pbx.matchAll(/isa = PBXFrameworksBuildPhase;[\s\S]*?files = \(([\s\S]*?)\);/g)].map((m) => m[1]);
  if (!phases.some((p) => /Volume\.framework in Frameworks/.test(p))) problems.push('xcode: Volume.framework is not linked');
  const engine = phases.find((p) => /CoreAudio\.framework in Frameworks/.test(p));
  if (!engine || !/CoreFoundation\.framework in Frameworks/.test(engine) || /Volume\.framework/.test(engine)) {
    problems.push('xcode: the engine does not link CoreAudio and CoreFoundation alone');
  }
  for (const [, name] of pbx.matchAll(/\/\* (-[^*]*) \*\/ = \{isa = PBXFileReference/g)) problems.push(`xcode: a file reference named "${name}"`);
  // The target's configurations; the project's own carry only folders.
  const configs = [...pbx.matchAll(/isa = XCBuildConfiguration;\s*buildSettings = \{([\s\S]*?)\n\t\t\t\};/g)]
    .map((m) => m[1]).filter((settings) => /\bPRODUCT_NAME = volume;/.test(settings));
  if (configs.length !== 2) problems.push(`xcode: ${configs.length} build configurations of volume`);
  for (const settings of configs) {
    const setting = (key) => {
      const m = new RegExp(`\\b${key} = (\\([\\s\\S]*?\\)|[^;]*);`).exec(settings);
      return m ? m[1] : null;
    };
    if (!/(^|[\s"(,])\/Library\/Frameworks([\s",)]|$)/.test(setting('FRAMEWORK_SEARCH_PATHS') || '')) problems.push('xcode: FRAMEWORK_SEARCH_PATHS lack /Library/Frameworks');
    for (const key of ['OTHER_LDFLAGS', 'OTHER_CFLAGS', 'OTHER_CPLUSPLUSFLAGS']) {
      if (/-framework|"?-F/.test(setting(key) || '')) problems.push(`xcode: the framework is named in ${key}: ${setting(key)}`);
    }
    if (!/"-Wl,-rpath,\/Library\/Frameworks"/.test(setting('OTHER_LDFLAGS') || '')) problems.push('xcode: no run path /Library/Frameworks');
    if (setting('CLANG_ENABLE_OBJC_ARC') !== 'NO') problems.push(`xcode: CLANG_ENABLE_OBJC_ARC is ${setting('CLANG_ENABLE_OBJC_ARC')}`);
    if (setting('EXECUTABLE_EXTENSION') !== 'node' || setting('MACH_O_TYPE') !== 'mh_bundle') problems.push('xcode: the product is not a .node bundle');
    if (setting('MACOSX_DEPLOYMENT_TARGET') !== '10.10') problems.push(`xcode: deployment target ${setting('MACOSX_DEPLOYMENT_TARGET')}`);
  }
  const top = read(path.join(build, 'binding.xcodeproj', 'project.pbxproj'));
  if (!top.includes('dstPath = "$(SRCROOT)/lib/mixerTrim/build/Release";')) problems.push('xcode: no copy to lib/mixerTrim/build/Release');
  if (!/isa = PBXTargetDependency;/.test(top)) problems.push('xcode: mixer_trim does not depend on volume');
  return problems;
}

const checks = {
  win32: { platform: 'win32', problems: windowsProblems },
  'make-mac': { platform: 'darwin', format: 'make-mac', problems: makeMacProblems },
  xcode: { platform: 'darwin', format: 'xcode', problems: xcodeProblems },
};

describe('generated projects', () => {
  for (const release of releases) {
    test(`node-gyp ${release.major}: Visual Studio`, () => withProject({}, (dir) => {
      const result = configure(release, 'win32', dir);
      assert.deepEqual(windowsProblems(result.build), []);
      // A hosted Windows image has Visual Studio 2026 only: its toolset is
      // known from node-gyp 12 on, the older ones see an unknown version.
      const sdk = '10.0.26100.0';
      assert.deepEqual(result.vs, {
        2022: { versionYear: 2022, toolset: 'v143', sdk },
        2026: release.major >= 12 ? { versionYear: 2026, toolset: 'v145', sdk } : null,
      });
      const toolset = release.major >= 12 ? 'v145' : 'v143';
      const module = read(path.join(result.build, 'lib', 'mixerTrim', 'mixerTrim.vcxproj'));
      assert.deepEqual([...new Set(elements(module, 'PlatformToolset'))], [toolset]);
    }));

    for (const format of ['make-mac', 'xcode']) {
      test(`node-gyp ${release.major}: macOS, ${format}`, () => withProject({}, (dir) => {
        assert.deepEqual(checks[format].problems(configure(release, 'darwin', dir, format).build), []);
      }));
    }
  }

  // MSBuild runs a build event as a batch file that ends in the label :VCEnd,
  // and fails the build on its exit status. Wine's cmd stands in for cmd.exe;
  // it does not hide a status behind a set ERRORLEVEL, so it cannot stand in
  // for the check above, only show that the command does its work.
  const wine = spawnSync('sh', ['-c', 'command -v wine && command -v wineserver']).status === 0;
  test('the copy runs in a cmd, and fails when there is nothing to copy', {
    skip: !wine && 'wine is not installed',
    timeout: 180_000,
  }, () => withProject({}, (dir) => {
    const { build } = configure(newest, 'win32', dir);
    const event = elements(read(path.join(build, 'mixer_trim.vcxproj')), 'PostBuildEvent')[0];
    const command = elements(`<x>${event}</x>`, 'Command')[0];
    const windows = (p) => `Z:${p.replace(/\//g, '\\')}`;
    const out = path.join(dir, 'out');
    fs.mkdirSync(out);
    const batch = path.join(dir, 'event.cmd');
    fs.writeFileSync(batch, `${command.split(dir).join(windows(dir)).split('$(OutDir)').join(`${windows(out)}\\`)}\r\n:VCEnd\r\n`);
    const env = { ...process.env, WINEPREFIX: path.join(dir, 'prefix'), WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=', DISPLAY: '' };
    const run = () => spawnSync('wine', ['cmd', '/Q', '/D', '/C', windows(batch)], { env, encoding: 'utf8', timeout: 120_000, killSignal: 'SIGKILL' });
    const copied = (name) => path.join(dir, 'lib', 'mixerTrim', 'build', 'Release', `${name}.node`);
    try {
      let result = run();
      assert.notEqual(result.status, 0, `nothing to copy, yet the event passed:\n${result.stdout}${result.stderr}`);
      assert.equal(fs.existsSync(copied('mixerTrim')), false);
      // mixerTrim alone: the engine's copy fails, and so does the event.
      fs.writeFileSync(path.join(out, 'mixerTrim.node'), 'no engine');
      result = run();
      assert.notEqual(result.status, 0, `no engine to copy, yet the event passed:\n${result.stdout}${result.stderr}`);
      for (const content of ['first build', 'second build']) {
        for (const name of ['mixerTrim', 'winaudio']) fs.writeFileSync(path.join(out, `${name}.node`), `${name} ${content}`);
        result = run();
        assert.equal(result.status, 0, `${result.stdout}${result.stderr}`);
        for (const name of ['mixerTrim', 'winaudio']) assert.equal(read(copied(name)), `${name} ${content}`);
      }
    } finally {
      spawnSync('wineserver', ['-k'], { env, timeout: 30_000, killSignal: 'SIGKILL' });
    }
  }));

  // Each of these would break a build on a hosted runner; the checks above
  // must see it.
  const gyp = 'binding.gyp';
  const moduleGyp = 'lib/mixerTrim/binding.gyp';
  const noHook = (text) => text.replace(/\n\s*'win_delay_load_hook': 'false',/, '');
  const faults = [
    { fault: 'the top target compiles node-gyp\'s hook', check: 'win32', edits: { [gyp]: noHook }, expect: /mixer_trim: node-gyp's delay-load hook/ },
    { fault: 'the module compiles node-gyp\'s hook', check: 'win32', edits: { [moduleGyp]: noHook }, expect: /mixerTrim: node-gyp's delay-load hook/ },
    {
      fault: 'gyp\'s own copy step on Windows',
      check: 'win32',
      edits: { [gyp]: (text) => text.replace('[\'module!="" and OS!="win"\'', '[\'module!=""\'').replace(/'msvs_postbuild': [\s\S]*?\.node"',\n/, '') },
      expect: /sets ERRORLEVEL/,
    },
    {
      fault: 'a copy whose status is thrown away',
      check: 'win32',
      edits: { [gyp]: (text) => text.replace(/(<\(module\)\.node"')(,\n)/, '$1 \' & exit /b 0\'$2') },
      expect: /chains commands/,
    },
    {
      fault: '-framework back among the libraries',
      check: 'xcode',
      edits: { [moduleGyp]: (text) => text.replace("'/Library/Frameworks/Volume.framework',", "'-F/Library/Frameworks', '-framework Volume',").replace(/\n\s*'mac_framework_dirs': .*/, '') },
      expect: /a file reference named "-framework Volume"/,
    },
    {
      fault: '-framework in the linker flags',
      check: 'xcode',
      edits: { [moduleGyp]: (text) => text.replace("'/Library/Frameworks/Volume.framework',", '').replace("'OTHER_LDFLAGS': [", "'OTHER_LDFLAGS': ['-F/Library/Frameworks', '-framework', 'Volume', ") },
      expect: /the framework is named in OTHER_LDFLAGS/,
    },
    {
      fault: 'a second run path',
      check: 'make-mac',
      edits: { [moduleGyp]: (text) => text.replace("'OTHER_LDFLAGS': [", "'OTHER_LDFLAGS': ['-Wl,-rpath,@loader_path', ") },
      expect: /LDFLAGS_Release have .*@loader_path/,
    },
  ];
  // A source file added to the engine's list is compiled by every build: the
  // generated Visual Studio project, the mingw-w64 cross-build and the test
  // build. Its #error shows that a build compiled it.
  test('a source added to win/sources.gypi is compiled by every build', { timeout: 300_000 }, () => {
    const planted = "#error \"the planted source was compiled\"\n";
    const plant = (text) => text.replace("    'host.cpp',\n", "    'host.cpp',\n    'planted.cpp',\n");
    withProject({ 'lib/mixerTrim/win/sources.gypi': plant }, (dir) => {
      const product = path.join(dir, 'lib', 'mixerTrim');
      fs.writeFileSync(path.join(product, 'win', 'planted.cpp'), planted);
      const { build } = configure(newest, 'win32', dir);
      const engine = read(path.join(build, 'lib', 'mixerTrim', 'winaudio.vcxproj'));
      assert.match(engine, /<ClCompile Include="[^"]*win\\planted\.cpp"/);
      const cross = spawnSync(process.execPath, [path.join(root, 'tools', 'build-win-cross.js'), `--product=${product}`],
        { encoding: 'utf8', timeout: 240_000 });
      assert.notEqual(cross.status, 0);
      assert.match(cross.stderr, /planted\.cpp.*the planted source was compiled/);
      const tests = path.join(dir, 'test-build');
      const cmake = (args) => spawnSync('cmake', args, { encoding: 'utf8', timeout: 240_000 });
      const configured = cmake(['-S', path.join(root, 'test'), '-B', tests, `-DPRODUCT=${product}`]);
      assert.equal(configured.status, 0, configured.stdout + configured.stderr);
      const built = cmake(['--build', tests, '--target', 'winaudio', '--parallel']);
      assert.notEqual(built.status, 0);
      assert.match(built.stdout + built.stderr, /planted\.cpp.*the planted source was compiled/);
    });
  });

  for (const { fault, check, edits, expect } of faults) {
    test(`sees ${fault}`, () => withProject(edits, (dir) => {
      const { platform, format, problems } = checks[check];
      const found = problems(configure(newest, platform, dir, format).build);
      assert.ok(found.some((p) => expect.test(p)), `expected ${expect} in ${JSON.stringify(found)}`);
    }));
  }
});
