'use strict';
// The API's argument checks and coded errors, in one place. The API checks
// every argument here before anything is read or changed; the native modules
// keep their own raw contracts (the Linux module's level range, for one),
// which the API never reaches with a value these checks refuse.
// Written for every Node.js from 12.13 on.

const { codedError, isOurs, systemCode } = require('./errors');

// What a wrong value was, in words: "undefined", "an object", "the string "5"".
function describe(value) {
  if (value === null || value === undefined) return String(value);
  if (Array.isArray(value)) return 'an array';
  if (typeof value === 'string') return `the string ${JSON.stringify(value)}`;
  if (typeof value === 'object') return 'an object';
  if (typeof value === 'function') return 'a function';
  if (typeof value === 'symbol') return 'a symbol';
  if (typeof value === 'bigint') return `the bigint ${value}n`;
  return String(value);
}

// An argument error of the API, or another of its own (errors.js).
function argumentError(Kind, code, message) {
  return codedError(code, message, { Kind });
}

function checkPid(pid, max) {
  if (typeof pid !== 'number') {
    throw typeError('pid', 'a number', pid);
  }
  if (!Number.isInteger(pid) || pid < 0 || pid > max) {
    throw argumentError(RangeError, 'ERR_OUT_OF_RANGE', `"pid" must be a whole number from 0 to ${max}, not ${pid}`);
  }
}

function typeError(name, kind, value) {
  return argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', `"${name}" must be ${kind}, not ${describe(value)}`);
}

function checkVolume(volume, max) {
  if (typeof volume !== 'number') throw typeError('volume', 'a number', volume);
  if (!(volume >= 0 && volume <= max)) {
    throw argumentError(RangeError, 'ERR_OUT_OF_RANGE', `"volume" must be a number from 0 to ${max}, not ${volume}`);
  }
}

function checkMuted(muted) {
  if (typeof muted !== 'boolean') throw typeError('muted', 'a boolean', muted);
}

function checkInterval(interval) {
  if (typeof interval !== 'number') throw typeError('interval', 'a number', interval);
  if (!(interval > 0 && interval < 2 ** 31)) {
    throw argumentError(RangeError, 'ERR_OUT_OF_RANGE',
      `"interval" must be a number of milliseconds above 0, not ${interval}`);
  }
}

// `options`, undefined or an object whose keys hold what they must; `keys`
// says which are known, each with its check, and a key it does not know is
// refused, so that a typo never widens a change. `fn` names the function.
function checkOptions(options, keys, fn) {
  if (options === undefined) return {};
  if (options === null || typeof options !== 'object' || Array.isArray(options)) {
    throw typeError('options', 'an object', options);
  }
  const known = Object.keys(keys);
  for (const key of Object.keys(options)) {
    if (known.indexOf(key) < 0) {
      throw argumentError(TypeError, 'ERR_INVALID_ARG_VALUE',
        `"options.${key}" is not an option of ${fn}, which takes ${known.map((k) => `"${k}"`).join(', ')}`);
    }
  }
  for (const key of known) {
    if (options[key] !== undefined) keys[key](options[key]);
  }
  return options;
}

// A device kind: `kinds` lists the ones a function takes.
function kindCheck(kinds) {
  return (kind) => {
    if (kinds.indexOf(kind) < 0) {
      throw argumentError(TypeError, 'ERR_INVALID_ARG_VALUE',
        `"options.kind" must be ${kinds.map((k) => `'${k}'`).join(' or ')}, not ${describe(kind)}`);
    }
  };
}

function checkDeviceId(id) {
  if (typeof id !== 'string') throw typeError('id', 'a string', id);
}

const OPTION_CHECKS = {
  device: (device) => {
    if (typeof device !== 'string') throw typeError('options.device', 'a string', device);
  },
  persistent: (persistent) => {
    if (typeof persistent !== 'boolean') throw typeError('options.persistent', 'a boolean', persistent);
  },
  interval: checkInterval,
  kind: kindCheck(['output', 'input']),
  listKind: kindCheck(['output', 'input', 'all']),
};

function checkMetrics(metrics) {
  if (!Array.isArray(metrics)) {
    throw typeError('metrics', 'an array', metrics);
  }
}

// A failure of the system: the module's text behind "mixer-trim: ", its code
// (a Linux server failure carries its own), and the module's error as cause.
function systemError(error) {
  const text = String(error && error.message !== undefined ? error.message : error).trim();
  return codedError(systemCode(error && error.code), text, { cause: error });
}

// The error a caller sees: an error the API made as it is, anything else
// (a module's, a listener's) as a system failure.
function outward(error) {
  return isOurs(error) ? error : systemError(error);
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
  describe, argumentError, checkPid, checkVolume, checkMuted, checkInterval, checkOptions, OPTION_CHECKS, checkMetrics,
  checkDeviceId,
  outward, guarded, rejecting,
};
