'use strict';
// The API's argument checks and coded errors, in one place. The API checks
// every argument here before anything is read or changed; the native modules
// keep their own raw contracts (the Linux module's level range, for one),
// which the API never reaches with a value these checks refuse.
// Written for every Node.js from 12.13 on.

// System failures whose code a native module gives; anything else is
// ERR_MIXER_TRIM_SYSTEM.
const CODES = ['ERR_MIXER_TRIM_NO_SERVER', 'ERR_MIXER_TRIM_TIMEOUT', 'ERR_MIXER_TRIM_SYSTEM'];

function describe(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  if (typeof value === 'string') return `the string ${JSON.stringify(value)}`;
  if (typeof value === 'object' || typeof value === 'function') return `a ${typeof value}`;
  return `${typeof value} ${String(value)}`;
}

// The one maker of the API's own errors.
function argumentError(Kind, code, message) {
  const error = new Kind(`mixer-trim: ${message}`);
  error.code = code;
  return error;
}

function checkPid(pid, max) {
  if (typeof pid !== 'number') {
    throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', `"pid" must be a number, not ${describe(pid)}`);
  }
  if (!Number.isInteger(pid) || pid < 0 || pid > max) {
    throw argumentError(RangeError, 'ERR_OUT_OF_RANGE', `"pid" must be a whole number from 0 to ${max}, not ${pid}`);
  }
}

function checkVolume(volume) {
  if (typeof volume !== 'number') {
    throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', `"volume" must be a number, not ${describe(volume)}`);
  }
  if (!(volume >= 0 && volume <= 1)) {
    throw argumentError(RangeError, 'ERR_OUT_OF_RANGE', `"volume" must be a number from 0 to 1, not ${volume}`);
  }
}

function checkInterval(interval) {
  if (typeof interval !== 'number' || !(interval > 0 && interval < 2 ** 31)) {
    throw argumentError(RangeError, 'ERR_OUT_OF_RANGE',
      `"interval" must be a number of milliseconds above 0, not ${describe(interval)}`);
  }
}

function checkMetrics(metrics) {
  if (!Array.isArray(metrics)) {
    throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', `"metrics" must be an array, not ${describe(metrics)}`);
  }
}

// A failure of the system: the module's text behind "mixer-trim: ", its code
// (a Linux server failure carries its own), and the module's error as cause.
function systemError(error) {
  const text = String(error && error.message !== undefined ? error.message : error).trim();
  const wrapped = new Error(`mixer-trim: ${text}`);
  wrapped.code = error && CODES.indexOf(error.code) >= 0 ? error.code : 'ERR_MIXER_TRIM_SYSTEM';
  wrapped.cause = error;
  return wrapped;
}

// The error a caller sees: an argument error of ours as it is, anything else
// as a system failure.
function outward(error) {
  const ours = error instanceof Error && String(error.message).indexOf('mixer-trim: ') === 0 &&
    (error instanceof TypeError || error instanceof RangeError || CODES.indexOf(error.code) >= 0);
  return ours ? error : systemError(error);
}

// `fn`, throwing only errors as a caller sees them.
function guarded(fn) {
  return function () {
    try {
      return fn.apply(this, arguments);
    } catch (error) {
      throw outward(error);
    }
  };
}

// The same, as a Promise that rejects instead of throwing.
function rejecting(fn) {
  return function () {
    try {
      return Promise.resolve(fn.apply(this, arguments)).catch((error) => {
        throw outward(error);
      });
    } catch (error) {
      return Promise.reject(outward(error));
    }
  };
}

module.exports = {
  describe, argumentError, checkPid, checkVolume, checkInterval, checkMetrics, outward, guarded, rejecting,
};
