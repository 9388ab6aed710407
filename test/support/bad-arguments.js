'use strict';
// The shared table of bad arguments for the API's tests on every platform.
const assert = require('node:assert/strict');

// Values that are no pid or no volume, with what each must be rejected as.
const NOT_NUMBERS = [null, undefined, '', '5', [], true, {}, 5n];
const PID_OUT_OF_RANGE = [-1, 1.5, NaN, Infinity, -Infinity, 2 ** 32];
const VOLUME_OUT_OF_RANGE = (max) => [-0.01, max + 0.01, NaN, Infinity, -Infinity];
const NOT_BOOLEANS = [null, undefined, 0, 1, 'true', {}];
const NOT_OPTIONS = [5, 'x', null, true, []];

// Every way of calling with a bad argument, sync and async: each is refused
// with the right error naming the argument, and `unchanged` then holds.
async function badArguments(api, goodPid, unchanged) {
  const cases = [
    ...NOT_NUMBERS.map((v) => ['pid', v, TypeError]),
    ...PID_OUT_OF_RANGE.map((v) => ['pid', v, RangeError]),
    ...NOT_NUMBERS.map((v) => ['volume', v, TypeError]),
    ...VOLUME_OUT_OF_RANGE(api.maxVolume).map((v) => ['volume', v, RangeError]),
    ...NOT_BOOLEANS.map((v) => ['muted', v, TypeError]),
    ...NOT_OPTIONS.map((v) => ['options', v, TypeError]),
    ...[5, null, {}].map((v) => ['options.device', { device: v }, TypeError]),
  ];
  const callsOf = {
    pid: (v) => [['getAppVolume', [v]], ['setAppVolume', [v, 0.5]], ['setAppMuted', [v, true]]],
    volume: (v) => [['setAppVolume', [goodPid, v]]],
    muted: (v) => [['setAppMuted', [goodPid, v]]],
    options: (v) => [['setAppVolume', [goodPid, 0.5, v]], ['setAppMuted', [goodPid, true, v]]],
  };
  callsOf['options.device'] = callsOf.options;
  for (const [which, value, Kind] of cases) {
    const calls = callsOf[which](value);
    for (const [fn, args] of calls) {
      const what = `${fn}(${args.map((a) => (typeof a === 'bigint' ? `${a}n` : JSON.stringify(a))).join(', ')})`;
      const expected = (e) => e.constructor === Kind && e.message.startsWith(`mixer-trim: "${which}" must be`);
      assert.throws(() => api[`${fn}Sync`](...args), expected, `${what}Sync`);
      const promise = api[fn](...args);
      assert.ok(promise instanceof Promise, what);
      await assert.rejects(promise, expected, what);
    }
  }
  // Option keys a function does not take, device ids that are not strings
  // and kinds it does not know: each is named, and nothing is set.
  const more = [
    ['setAppVolume', [goodPid, 0.5, { devic: 'headset' }], /^mixer-trim: "options\.devic" is not an option of setAppVolume, which takes "device", "kind", "stream"$/],
    ['setAppMuted', [goodPid, true, { device: 'x', kind: 'all' }], /"options\.kind" must be 'output' or 'input', not the string "all"$/],
    ...[5, null, {}].map((v) => ['setAppVolume', [goodPid, 0.5, { stream: v }], /^mixer-trim: "options\.stream" must be a string/]),
    ['listApps', [{ kind: 'inputs' }], /^mixer-trim: "options\.kind" must be 'output' or 'input' or 'all', not the string "inputs"$/],
    ['getAppVolume', [goodPid, { device: 'x' }], /"options\.device" is not an option of getAppVolume, which takes "kind"$/],
    ...[5, null, undefined].map((v) => ['moveApp', [goodPid, v], /^mixer-trim: "id" must be a string/]),
    ['moveApp', [goodPid, 'x', { kind: 'all' }], /"options\.kind" must be 'output' or 'input', not the string "all"$/],
    ['setDefaultDevice', [5], /^mixer-trim: "id" must be a string/],
    ['setDefaultDevice', ['x', { device: 'y' }], /"options\.device" is not an option of setDefaultDevice, which takes "kind"$/],
    ['listDevices', [{ kinds: 'all' }], /"options\.kinds" is not an option of listDevices, which takes "kind"$/],
    ['listDevices', [{ kind: 'inputs' }], /^mixer-trim: "options\.kind" must be 'output' or 'input' or 'all', not the string "inputs"$/],
    ['setDeviceVolume', ['x', 0.5, { knd: 'input' }], /"options\.knd" is not an option of setDeviceVolume, which takes "kind"$/],
    ['setDeviceVolume', ['x', 0.5, { kind: 'all' }], /"options\.kind" must be 'output' or 'input', not the string "all"$/],
    ['setDeviceMuted', ['x', 1], /^mixer-trim: "muted" must be a boolean/],
    ...[5, null, undefined, {}].map((v) => ['setDeviceVolume', [v, 0.5], /^mixer-trim: "id" must be a string/]),
    ['setDeviceVolume', ['x', api.maxVolume + 1], /^mixer-trim: "volume" must be a number from 0/],
  ];
  for (const [fn, args, message] of more) {
    const what = `${fn}(${JSON.stringify(args)})`;
    const expected = (e) => (e instanceof TypeError || e instanceof RangeError) && message.test(e.message);
    assert.throws(() => api[`${fn}Sync`](...args), expected, `${what}Sync`);
    await assert.rejects(api[fn](...args), expected, what);
  }
  assert.throws(() => api.watchApps({ intervall: 10 }),
    (e) => e instanceof TypeError && e.code === 'ERR_INVALID_ARG_VALUE' &&
      e.message === 'mixer-trim: "options.intervall" is not an option of watchApps, which takes "persistent", "interval", "kind"');
  unchanged();
}

module.exports = { badArguments, NOT_NUMBERS, PID_OUT_OF_RANGE, VOLUME_OUT_OF_RANGE, NOT_BOOLEANS, NOT_OPTIONS };
