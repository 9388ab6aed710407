'use strict';
// What the engines' meters read, as the API gives it, and how a reading is
// asked of an engine that reads on request. Written for every Node.js from
// 12.13 on.

// A peak as the engines measure it, in single precision, to the six digits
// that carries: 0.9, not 0.8999999761581421.
const digits = (peak) => Number(peak.toPrecision(6));

// An engine's reading, { streams: [pid, peak, ...], devices: [id, input,
// peak, ...] }, as the API's: the loudest stream of each app, in the order
// its first stream came, and each device with its kind.
function readingOf(raw) {
  const apps = [];
  const at = new Map();
  const streams = raw.streams;
  for (let i = 0; i + 1 < streams.length; i += 2) {
    const pid = streams[i];
    const peak = digits(streams[i + 1]);
    const index = at.get(pid);
    if (index === undefined) {
      at.set(pid, apps.length);
      apps.push({ pid, peak });
    } else if (peak > apps[index].peak) {
      apps[index].peak = peak;
    }
  }
  const devices = [];
  const found = raw.devices;
  for (let i = 0; i + 2 < found.length; i += 3) {
    devices.push({ id: found[i], kind: found[i + 1] ? 'input' : 'output', peak: digits(found[i + 2]) });
  }
  return { apps, devices };
}

// What an engine meters: the sum of 1 (the apps' streams), 2 (the output
// devices) and 4 (the input ones), as both engines take it.
function meteredOf({ apps, devices, kind }) {
  let what = apps ? 1 : 0;
  if (devices && kind !== 'input') what += 2;
  if (devices && kind !== 'output') what += 4;
  return what;
}

// A source over a Promise form that reads the meters once (the Windows
// engine's): one reading every `interval` ms, never two at a time, from a
// timer that keeps the process alive only while persistent.
function polledSource(read, interval) {
  return {
    start(onReading, onError, persistent) {
      let busy = false;
      let closed = false;
      const timer = setInterval(() => {
        if (busy) return;
        busy = true;
        read().then((raw) => {
          busy = false;
          if (!closed) onReading(raw);
        }, (error) => {
          busy = false;
          if (!closed) onError(error);
        });
      }, interval);
      if (!persistent) timer.unref();
      return {
        close() {
          closed = true;
          clearInterval(timer);
        },
        ref() {
          timer.ref();
        },
        unref() {
          timer.unref();
        },
      };
    },
  };
}

module.exports = { readingOf, meteredOf, polledSource };
