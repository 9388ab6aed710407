'use strict';
// holdDeviceVolume()'s and holdAppVolume()'s LevelHold. Written for every
// Node.js from 12.13 on.
const { EventEmitter } = require('events');
const { outward } = require('./checks');

// Two levels closer than this are one: a server keeps a level in steps
// (PulseAudio's are 1/65536), and what it reads back of a set is the step
// nearest to it.
const SAME_LEVEL = 0.001;
// While another program keeps moving the level, it is put back no more often.
const RESTORE_EVERY = 50;

const same = (a, b) => Math.abs(a - b) <= SAME_LEVEL;

// Holds a level: sets it at once, then, each time the system announces a
// change, reads the target and puts it back where it moved. `target.read()`
// answers a Promise of { volume, muted } (what moved, where part of it did)
// or null while the target is not there; `target.write(held)` sets it.
// `source.watch(listener, persistent)` is the system's own news. Emits
// 'restore' with { from, to }, 'error' (coded, once a spell), 'close'.
class LevelHold extends EventEmitter {
  constructor(target, held, source, persistent, onClose) {
    super();
    this._target = target;
    this._held = held;
    this._closed = false;
    this._failing = false;
    this._running = false;
    this._again = false;
    this._last = 0;
    this._timer = null;
    this._persistent = persistent;
    this._onClose = onClose;
    this._native = source.watch((error) => {
      if (error) this._fail(error);
      else this._check();
    }, persistent);
    // At once, and then only when something changes.
    this._running = true;
    this._write().then(() => this._settled(), (error) => this._settled(error));
  }

  get held() {
    return Object.assign({}, this._held);
  }

  _fail(error) {
    if (this._closed || this._failing) return;
    this._failing = true;
    // An app that listens for no error is not stopped by one.
    if (this.listenerCount('error') > 0) this.emit('error', outward(error));
  }

  _write() {
    this._last = Date.now();
    return this._target.write(this._held);
  }

  // One look at a time; news during one is looked at after it.
  _check() {
    if (this._closed) return;
    if (this._running) {
      this._again = true;
      return;
    }
    this._running = true;
    this._target.read().then((state) => {
      if (this._closed) return undefined;
      this._failing = false;
      if (state === null || !this._differs(state)) return undefined;
      // A fight: no more than one restore each RESTORE_EVERY ms, and the
      // last word is the hold's, from a look when the wait is over.
      const wait = this._last + RESTORE_EVERY - Date.now();
      if (wait > 0) {
        this._later(wait);
        return undefined;
      }
      return this._write().then(() => {
        if (this._closed) return;
        const to = { volume: this._held.volume, muted: this._held.muted === undefined ? state.muted : this._held.muted };
        process.nextTick(() => this._closed || this.emit('restore', { from: state, to }));
      });
    }).then(() => this._settled(), (error) => this._settled(error));
  }

  _differs(state) {
    if (!same(state.volume, this._held.volume)) return true;
    return this._held.muted !== undefined && state.muted !== this._held.muted;
  }

  _later(wait) {
    if (this._timer) return;
    this._timer = setTimeout(() => {
      this._timer = null;
      this._check();
    }, wait);
    if (!this._persistent) this._timer.unref();
  }

  _settled(error) {
    this._running = false;
    if (error !== undefined) this._fail(error);
    if (this._again) {
      this._again = false;
      this._check();
    }
  }

  close() {
    if (this._closed) return;
    this._closed = true;
    this._native.close();
    if (this._timer) clearTimeout(this._timer);
    this._onClose(this);
    process.nextTick(() => this.emit('close'));
  }

  ref() {
    this._persistent = true;
    if (!this._closed) this._native.ref();
    if (this._timer) this._timer.ref();
    return this;
  }

  unref() {
    this._persistent = false;
    if (!this._closed) this._native.unref();
    if (this._timer) this._timer.unref();
    return this;
  }
}

// A hold that the engine keeps on its own thread (the Linux module's
// holdDevice): `start(onRestore, onError, persistent)` answers its handle,
// and the engine tells each restore with what it found.
class EngineHold extends EventEmitter {
  constructor(start, held, persistent, onClose) {
    super();
    this._held = held;
    this._closed = false;
    this._failing = false;
    this._onClose = onClose;
    this._native = start((from) => {
      if (this._closed) return;
      this._failing = false;
      const to = { volume: held.volume, muted: held.muted === undefined ? from.muted : held.muted };
      this.emit('restore', { from, to });
    }, (error) => {
      if (this._closed || this._failing) return;
      this._failing = true;
      if (this.listenerCount('error') > 0) this.emit('error', outward(error));
    }, persistent);
  }

  get held() {
    return Object.assign({}, this._held);
  }

  close() {
    if (this._closed) return;
    this._closed = true;
    this._native.close();
    this._onClose(this);
    process.nextTick(() => this.emit('close'));
  }

  ref() {
    if (!this._closed) this._native.ref();
    return this;
  }

  unref() {
    if (!this._closed) this._native.unref();
    return this;
  }
}

module.exports = { LevelHold, EngineHold, SAME_LEVEL };
