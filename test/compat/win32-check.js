'use strict';
// Runs in whatever Node.js starts it, down to 12: written without newer
// syntax or the node: module prefix. Exercises the Windows module's test
// build (in the tree that MIXERTRIM_TEST_BUILD names) through the simulated world and
// prints what it saw as one JSON line; the old-hosts test compares it across
// runtimes.
const win32 = require('../support/win32');

const mixer = win32.load();
const report = { modules: process.versions.modules, v8: process.versions.v8 };

function attempt(call) {
  try {
    return { result: call() === undefined ? 'undefined' : 'value' };
  } catch (error) {
    return { error: error.constructor.name, message: error.message };
  }
}

function changed() {
  return win32.state().sessions.filter((s) => s.level !== 1);
}

report.exports = Object.keys(mixer).map((key) => [key, typeof mixer[key], mixer[key].name]);

win32.reset({
  sessions: [{ pid: 0, level: 0.3 }, { pid: 4242, level: 1 }, { pid: 3000000000, level: 0.5 }],
  processes: { 4242: '\\Device\\HarddiskVolume3\\Program Files\\App\\player.exe', 3000000000: '\\Device\\HarddiskVolume1\\big.exe' },
});
report.listing = mixer.getProcesses();
report.ignoresArguments = JSON.stringify(mixer.getProcesses(1, 'x')) === JSON.stringify(report.listing);

const pids = [0, 1, 1234, 4294967295, 1410065408];
const conversions = [0, undefined, NaN, 'abc', true, '1234', 1234.9, -1, 1e10, Infinity, { valueOf: () => 1234 }];
report.conversions = conversions.map((pid) => {
  win32.reset({ sessions: pids.map((p) => ({ pid: p, level: 1 })) });
  const outcome = attempt(() => mixer.setVolume(pid, '0.3'));
  return { pid: String(pid), outcome, changed: changed() };
});

// A conversion that throws counts as 0, and its exception comes at the end.
win32.reset({ sessions: pids.map((p) => ({ pid: p, level: 1 })) });
const boom = { valueOf() { throw new RangeError('boom'); } };
report.throwingPid = { outcome: attempt(() => mixer.setVolume(boom, 0.5)), changed: changed() };
win32.reset({ sessions: pids.map((p) => ({ pid: p, level: 1 })) });
report.throwingLevel = { outcome: attempt(() => mixer.setVolume(1234, boom)), changed: changed() };
// The pid's conversion throws and the level's runs script of its own (an
// object's valueOf, a text): the pid's exception must survive the second.
report.throwingPidThenScript = [
  function (order) { return { valueOf: function () { order.push('level'); return 0.5; } }; },
  function () { return '0.5'; },
  function (order) { return { valueOf: function () { order.push('level'); throw new TypeError('level boom'); } }; },
].map(function (makeLevel) {
  win32.reset({ sessions: pids.map((p) => ({ pid: p, level: 1 })) });
  const order = [];
  const pid = { valueOf: function () { order.push('pid'); throw new RangeError('pid boom'); } };
  const level = makeLevel(order);
  const outcome = attempt(() => mixer.setVolume(pid, level));
  return { outcome, order, changed: changed() };
});
win32.reset({ sessions: pids.map((p) => ({ pid: p, level: 1 })) });
report.onlyTwo = attempt(() => mixer.setVolume(1234, 0.5, boom));

win32.reset({ endpoint: null });
report.noEndpoint = attempt(() => mixer.getProcesses());
win32.reset({ sessions: [{ pid: 7, level: 1 }] });
report.badLevel = attempt(() => mixer.setVolume(7, 1.5));
win32.reset({ sessions: [{ pid: 7, level: 1 }], fail: { 'IAudioSessionEnumerator::GetCount': 0x88890004 } });
report.unknownStatus = attempt(() => mixer.getProcesses());
win32.reset({ acp: 65001, sessions: [{ pid: 9, level: 1 }], processes: { 9: '\\Device\\HarddiskVolume3\\Müsik\\spieler.exe' } });
report.utf8 = mixer.getProcesses();

report.live = win32.state().live;
console.log(JSON.stringify(report));
