'use strict';
// Runs one node-gyp release's own configure step for another platform, here:
//   node gyp-configure.js <node-gyp dir> <win32|darwin> <project dir> [gyp format]
// process.platform is faked before node-gyp loads, so every branch it takes
// for that platform is its own. Only what cannot run here is replaced: the
// PowerShell query behind Visual Studio's discovery (node-gyp's own finder
// judges the installation that a hosted Windows image has), the search for
// Python, Xcode's answers to gyp's questions, and a fault of
// gyp's Visual Studio writer that shows only off Windows, mended in a copy of
// gyp. Prints one JSON line: {ok, vs?, error?}.
const fs = require('fs');
const os = require('os');
const path = require('path');

const [nodeGypDir, platform, project, format] = process.argv.slice(2);
const python = require('child_process').execFileSync('python3', ['-c', 'import sys; print(sys.executable)'], { encoding: 'utf8' }).trim();

// What the Visual Studio Installer reports for an image's installation: the
// version, and the workload packages that node-gyp looks for.
const installations = {
  2022: { path: 'C:\\Program Files\\Microsoft Visual Studio\\2022\\Enterprise', version: '17.14.36310.24' },
  2026: { path: 'C:\\Program Files\\Microsoft Visual Studio\\18\\Enterprise', version: '18.0.11205.157' },
};
const packages = [
  'Microsoft.VisualStudio.Component.VC.Tools.x86.x64',
  'Microsoft.VisualStudio.Component.Windows11SDK.26100',
  'Microsoft.VisualStudio.VC.MSBuild.Base',
];

// What this node-gyp's finder makes of each installation: its pick, or null.
function judgeVisualStudio(Finder) {
  const finder = new Finder(process.version.slice(1), undefined);
  finder.msBuildPathExists = () => true;
  finder.log = Object.assign(Object.create(finder.log), { silly() {}, verbose() {} });
  const seen = {};
  for (const year of Object.keys(installations)) {
    const info = { ...installations[year], packages };
    seen[year] = finder.processData([info], [2019, 2022, 2026]);
  }
  return seen;
}

// gyp's copy with the writer's fault mended: where the locale's encoding is
// UTF-8 or unknown it writes a str to a file opened "wb", a path that only
// Windows' code-page locales never take.
function patchedGyp(tmp) {
  const copy = path.join(tmp, 'gyp');
  fs.cpSync(path.join(nodeGypDir, 'gyp'), copy, { recursive: true });
  const file = path.join(copy, 'pylib', 'gyp', 'easy_xml.py');
  const source = fs.readFileSync(file, 'utf8');
  const broken = /(with open\(path, "wb"\) as file:\s*file\.write\()xml_string\)/;
  if (!broken.test(source)) throw new Error(`gyp's XML writer changed: ${file}`);
  fs.writeFileSync(file, source.replace(broken,
    '$1xml_string if isinstance(xml_string, bytes) else xml_string.encode(encoding))'));
  return copy;
}

async function main() {
  Object.defineProperty(process, 'platform', { value: platform });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'mixer-trim-gyp-'));
  const result = { ok: false };
  try {
    let gypCopy;
    if (platform === 'win32') {
      const Finder = require(path.join(nodeGypDir, 'lib', 'find-visualstudio.js'));
      const seen = judgeVisualStudio(Finder);
      result.vs = Object.fromEntries(Object.entries(seen).map(([year, info]) =>
        [year, info && { versionYear: info.versionYear, toolset: info.toolset, sdk: info.sdk }]));
      const chosen = seen[2026] || seen[2022];
      Finder.findVisualStudio = async () => chosen;
      // Its search for Python runs Windows' own commands; this one is Linux's.
      require(path.join(nodeGypDir, 'lib', 'find-python.js')).findPython = async () => python;
      gypCopy = patchedGyp(tmp);
    }
    if (platform === 'darwin') {
      // gyp asks Xcode for its version and its SDK; a macOS 15 image's Xcode
      // answers so.
      const bin = path.join(tmp, 'bin');
      const sdk = '/Applications/Xcode.app/Contents/Developer/Platforms/MacOSX.platform/Developer/SDKs/MacOSX.sdk';
      fs.mkdirSync(bin);
      fs.writeFileSync(path.join(bin, 'xcodebuild'), '#!/bin/sh\nprintf "Xcode 16.4\\nBuild version 16F6\\n"\n', { mode: 0o755 });
      fs.writeFileSync(path.join(bin, 'xcrun'), [
        '#!/bin/sh',
        'case "$*" in',
        `  *--show-sdk-path*) echo ${sdk} ;;`,
        '  *--show-sdk-version*) echo 15.5 ;;',
        '  *) exit 1 ;;',
        'esac',
        '',
      ].join('\n'), { mode: 0o755 });
      process.env.PATH = `${bin}${path.delimiter}${process.env.PATH}`;
    }
    const gyp = require(nodeGypDir)();
    const args = ['configure', `--nodedir=${path.dirname(path.dirname(process.execPath))}`, `--python=${python}`];
    if (format) args.push('--', '-f', format);
    gyp.parseArgv(['node', 'node-gyp', ...args]);
    if (gypCopy) {
      const spawn = gyp.spawn.bind(gyp);
      gyp.spawn = (command, argv, opts = {}) => {
        argv = [path.join(gypCopy, 'gyp_main.py'), ...argv.slice(1)];
        const env = { ...process.env, PYTHONPATH: path.join(gypCopy, 'pylib') };
        return spawn(command, argv, { ...opts, env });
      };
    }
    process.chdir(project);
    const command = gyp.todo.shift();
    await gyp.commands[command.name](command.args);
    result.ok = true;
  } catch (error) {
    result.error = error.message;
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  process.stdout.write(`${JSON.stringify(result)}\n`);
}

main();
