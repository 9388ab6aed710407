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
// name, title, outputs, then for each output: device (NaN: none, a stream
// not on any device yet), volume, muted]; a
// string is its index in `strings`. An engine groups its streams by
// process, in the order each process first appears.
const DEVICE = 6;

// The engines' raw functions that give the packed forms: the adapters' own,
// not passed on to the package's exports.
const INTERNAL = ['packOutputs', 'packOutputsAsync', 'packDevices', 'packDevicesAsync'];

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

// The Apps of a packed answer: loud as the loudest output, muted when every
// output is. An app of pid 0 is the server's own on Linux, nobody's
// application (`ownerless`), and System Sounds on Windows, an app.
function appsOf(packed, ownerless) {
  const numbers = packed[0];
  const strings = packed[1];
  const count = numbers[1];
  const apps = [];
  for (let i = 0, at = 2 + numbers[0] * DEVICE; i < count; i++) {
    const pid = numbers[at];
    const name = strings[numbers[at + 1]];
    const title = strings[numbers[at + 2]];
    const end = at + 4 + numbers[at + 3] * 3;
    const outputs = [];
    let volume = 0;
    let muted = true;
    for (at += 4; at < end; at += 3) {
      const level = numbers[at + 1];
      const mute = numbers[at + 2] === 1;
      const device = numbers[at];
      outputs.push({ device: device !== device ? null : strings[device], volume: level, muted: mute }); // eslint-disable-line no-self-compare
      if (level > volume) volume = level;
      if (!mute) muted = false;
    }
    if (!ownerless || pid !== 0) apps.push({ pid, name, title, volume, muted, outputs });
  }
  return apps;
}

module.exports = { INTERNAL, devicesOf, appsOf };
