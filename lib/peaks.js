'use strict';
// watchPeaks()'s watcher. Written for every Node.js from 12.13 on.
const { EventEmitter } = require('events');
const { outward } = require('./checks');
const { readingOf } = require('./meters');

// Emits 'peaks' with { apps: [{ pid, peak }], devices: [{ id, kind, peak }] }
// every interval; 'error' with a coded error once for each spell of failures
// (and keeps metering), the next reading ending the spell; 'close' once
// closed. `source.start(onReading, onError, persistent)` starts the engine's
// meters and answers { close, ref, unref }.
class PeakWatcher extends EventEmitter {
  constructor(source, settings) {
    super();
    this._closed = false;
    this._failing = false;
    this._pids = settings.pids ? new Set(settings.pids) : null;
    this._handle = source.start((raw) => this._reading(raw), (error) => this._fail(error), settings.persistent);
  }

  _reading(raw) {
    if (this._closed) return;
    this._failing = false;
    const reading = readingOf(raw);
    // An engine that cannot meter some apps alone meters all of them.
    if (this._pids) reading.apps = reading.apps.filter((app) => this._pids.has(app.pid));
    this.emit('peaks', reading);
  }

  _fail(error) {
    if (this._closed || this._failing) return;
    this._failing = true;
    // An app that listens for no error is not stopped by one.
    if (this.listenerCount('error') > 0) this.emit('error', outward(error));
  }

  close() {
    if (this._closed) return;
    this._closed = true;
    this._handle.close();
    process.nextTick(() => this.emit('close'));
  }

  ref() {
    if (!this._closed) this._handle.ref();
    return this;
  }

  unref() {
    if (!this._closed) this._handle.unref();
    return this;
  }
}

module.exports = { PeakWatcher };
