'use strict';
// The engines' packed answers as the API's objects. An engine hands a
// listing over as [numbers, strings]: every number in one Float64Array and
// each distinct string once, so that it pays a handful of Node-API calls
// instead of one per property. These functions, shared by the three
// adapters, build the objects from object literals, so that every answer of
// a kind has one shape. Written for every Node.js from 12.13 on.
//
// numbers: [devices, apps, then for each device: id, name, kind (1: input),
// isDefault, volume (NaN: none), muted (NaN: none), then for each app: pid,
// name, title, path, icon (NaN: none), outputs, inputs, then for each
// output and then each input: device (NaN: none, a stream not on any device
// yet), volume, muted, id, name (NaN: none)]; a string is its index in
// `strings`. An engine groups its streams by process, in the order each
// process first appears.
const DEVICE = 6;

// The engines' raw functions that give the packed forms: the adapters' own,
// not passed on to the package's exports.
const INTERNAL = ['packOutputs', 'packOutputsAsync', 'packDevices', 'packDevicesAsync', 'packApps', 'packAppsAsync'];

const optional = (n) => (n !== n ? null : n); // eslint-disable-line no-self-compare
const optionalFlag = (n) => (n !== n ? null : n === 1); // eslint-disable-line no-self-compare

// The devices of a packed answer, of `kind` ('output', 'input'; 'all' or
// left out: every one).
function devicesOf(packed, kind) {
  const numbers = packed[0];
  const strings = packed[1];
  const count = numbers[0];
  const devices = [];
  for (let i = 0, at = 2; i < count; i++, at += DEVICE) {
    const deviceKind = numbers[at + 2] === 1 ? 'input' : 'output';
    if (kind !== undefined && kind !== 'all' && kind !== deviceKind) continue;
    devices.push({
      id: strings[numbers[at]],
      name: strings[numbers[at + 1]],
      kind: deviceKind,
      isDefault: numbers[at + 3] === 1,
      volume: optional(numbers[at + 4]),
      muted: optionalFlag(numbers[at + 5]),
    });
  }
  return devices;
}

const STREAM = 5;

// `count` streams of a packed answer from `at`.
function streamsAt(numbers, strings, at, count) {
  const streams = [];
  for (let end = at + count * STREAM; at < end; at += STREAM) {
    streams.push({
      device: numbers[at] !== numbers[at] ? null : strings[numbers[at]], // eslint-disable-line no-self-compare
      volume: numbers[at + 1],
      muted: numbers[at + 2] === 1,
      id: numbers[at + 3] !== numbers[at + 3] ? null : strings[numbers[at + 3]], // eslint-disable-line no-self-compare
      name: numbers[at + 4] !== numbers[at + 4] ? null : strings[numbers[at + 4]], // eslint-disable-line no-self-compare
    });
  }
  return streams;
}

// The Apps of a packed answer that have streams of `kind` ('output' when
// left out, 'input', or 'all' for either): loud as the loudest of those
// (the outputs for 'all', where it has any), muted when every one is. An
// app of pid 0 is the server's own on Linux, nobody's application
// (`ownerless`), and System Sounds on Windows, an app.
function appsOf(packed, ownerless, kind) {
  const numbers = packed[0];
  const strings = packed[1];
  const count = numbers[1];
  const apps = [];
  for (let i = 0, at = 2 + numbers[0] * DEVICE; i < count; i++) {
    const pid = numbers[at];
    const name = strings[numbers[at + 1]];
    const title = strings[numbers[at + 2]];
    const path = optionalText(numbers[at + 3], strings);
    const icon = optionalText(numbers[at + 4], strings);
    const outputCount = numbers[at + 5];
    const inputCount = numbers[at + 6];
    at += 7;
    const outputs = streamsAt(numbers, strings, at, outputCount);
    at += outputCount * STREAM;
    const inputs = streamsAt(numbers, strings, at, inputCount);
    at += inputCount * STREAM;
    const described = kind === 'input' ? inputs : kind === 'all' && outputs.length === 0 ? inputs : outputs;
    if (described.length === 0 || (ownerless && pid === 0)) continue;
    let volume = 0;
    let muted = true;
    for (const stream of described) {
      if (stream.volume > volume) volume = stream.volume;
      if (!stream.muted) muted = false;
    }
    apps.push({ pid, name, title, volume, muted, outputs, inputs, path, icon });
  }
  return apps;
}

function optionalText(n, strings) {
  return n !== n ? null : strings[n]; // eslint-disable-line no-self-compare
}

module.exports = { INTERNAL, devicesOf, appsOf };
