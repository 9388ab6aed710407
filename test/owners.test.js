'use strict';
// Who owns a stream on Linux, on both real servers: a client reports its own
// pid, and one in a sandbox (a pid namespace: Flatpak, Snap, unshare) reports
// the pid it has there. A claim counts where this host's process of that pid
// runs the claimed binary, else where exactly one process has that pid in a
// namespace of its own and runs it; else the owner is unknown. Two clients
// are never one app unless they have one owner.
const { describe, test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { packageExports } = require('../lib/api');
const { spawnTracked } = require('../tools/children');
const pulse = require('./support/pulse');

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-owners-'));
process.env.HOME = home;
after(() => fs.rmSync(home, { recursive: true, force: true }));

const pacat = spawnSync('sh', ['-c', 'command -v pacat'], { encoding: 'utf8' }).stdout.trim();
// A new pid namespace needs the right to make one (root, or user namespaces).
const probe = spawnSync('unshare', ['-p', '-f', 'true'], { encoding: 'utf8' });
const sandboxes = probe.status === 0 ? false
  : `unshare -p -f is refused here (${(probe.stderr || String(probe.error)).trim()}), so no pid namespace can be made`;

// A copy of pacat under another name: another binary, as two apps are.
function binary(name) {
  const file = path.join(home, name);
  if (!fs.existsSync(file)) fs.copyFileSync(pacat, file);
  fs.chmodSync(file, 0o755);
  return file;
}

// The process of this host that runs `file`.
function hostPidOf(file) {
  for (const entry of fs.readdirSync('/proc').filter((e) => /^\d+$/.test(e))) {
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) === file) return Number(entry);
    } catch (error) {
      // gone, or not ours to read
    }
  }
  return 0;
}

describe('stream owners', () => {
  for (const kind of pulse.KINDS) {
    describe(kind, () => {
      let server;
      const children = [];
      const api = packageExports('pulse', pulse.load());
      before(async () => {
        server = await pulse.startServer({ kind });
      });
      afterEach(async () => {
        while (children.length) await children.pop().stop();
        await pulse.until('every stream to go', () => server.sinkInputs().length === 0);
      });
      after(async () => {
        process.env.PULSE_SERVER = 'unix:/nonexistent/mixer-trim-owners';
        try {
          api.listAppsSync();
        } catch (error) {
          // lets go of the held connection
        }
        if (server) await server.stop();
      });

      // Plays silence from `file`, in a pid namespace of its own where
      // `sandboxed`, with `properties` on its stream; resolves once it plays.
      async function play(file, { sandboxed = false, properties = {} } = {}) {
        const args = ['--playback', '--raw', ...Object.entries(properties).map(([k, v]) => `--property=${k}=${v}`),
          '/dev/zero'];
        const before = server.sinkInputs().length;
        const child = spawnTracked(sandboxed ? 'unshare' : file, sandboxed ? ['-p', '-f', file, ...args] : args,
          { env: server.env, stdio: 'ignore' });
        children.push(child);
        await pulse.untilMore(server, before, 1, `${path.basename(file)} to play`, () => {
          if (child.hasEnded()) throw new Error(`${file} ended before it played`);
        });
        return sandboxed ? hostPidOf(file) : child.pid;
      }

      const owners = () => {
        process.env.PULSE_SERVER = server.env.PULSE_SERVER;
        return api.listAppsSync().map((a) => [a.pid, a.name, a.outputs.length]).sort((a, b) => a[0] - b[0]);
      };
      const levels = () => server.sinkInputs().map((s) => Object.values(s.volume)[0].value).sort();

      test('two sandboxed players of two binaries: each under its own host pid, each set alone', { skip: sandboxes }, async () => {
        const a = await play(binary('player-a'), { sandboxed: true });
        const b = await play(binary('player-b'), { sandboxed: true });
        // Both say they are pid 1.
        assert.deepEqual(server.streams().map((s) => s.owner), [1, 1]);
        assert.ok(a > 1 && b > 1, `${a} ${b}`);
        assert.deepEqual(owners(), [[a, 'player-a', 1], [b, 'player-b', 1]].sort((x, y) => x[0] - y[0]));
        assert.equal(api.setAppVolumeSync(1, 0.1), false);
        assert.equal(api.setAppVolumeSync(a, 0.5), true);
        assert.deepEqual(levels(), [32768, 65536]);
      });

      test('two sandboxed players of one binary, and a client claiming a pid it does not have: owners unknown, never one app', { skip: sandboxes }, async () => {
        const file = binary('player');
        await play(file, { sandboxed: true });
        await play(file, { sandboxed: true });
        // What Flatpak apps often report: a pid that is the host's kernel thread.
        await play(binary('claimer'), { properties: { 'application.process.id': 2 } });
        assert.deepEqual(owners(), []);
        for (const pid of [0, 1, 2]) {
          if (pid > 0) assert.equal(api.setAppVolumeSync(pid, 0.1), false, String(pid));
        }
        assert.deepEqual(levels(), [65536, 65536, 65536]);
      });

      test('a player outside any sandbox keeps its own pid', async () => {
        const pid = await play(binary('plain'));
        assert.deepEqual(owners(), [[pid, 'plain', 1]]);
      });
    });
  }
});
