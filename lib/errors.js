'use strict';
// Every coded error of the package, made by one maker, and known as ours by
// a mark set when it is made, never by its text. Written for every Node.js
// from 12.13 on.

// The failures the API reports, and when; index.d.ts and the README's
// errors table list the same codes.
const CODES = {
  ERR_MIXER_TRIM_NO_SERVER: 'Linux: no sound server answers, or it went away, or libpulse.so.0 is not installed',
  ERR_MIXER_TRIM_TIMEOUT: 'the sound server or the audio service stopped answering',
  ERR_MIXER_TRIM_SYSTEM: 'any other failed system call',
  ERR_MIXER_TRIM_UNSUPPORTED: 'the platform cannot do it',
  ERR_MIXER_TRIM_NO_DEVICE: 'no device of that kind has the id a call names',
};
// Node.js's own codes for a bad argument, which the argument checks give.
const ARGUMENT_CODES = ['ERR_INVALID_ARG_TYPE', 'ERR_INVALID_ARG_VALUE', 'ERR_OUT_OF_RANGE'];

const ours = new WeakSet();

// An Error (or `Kind`) with `code`, whose message is "mixer-trim: " and
// `message`, and `cause` where given. With `raw`, it stands for a raw
// module's own error: the message as given, and not marked as the API's.
/**
 * @param {string} code
 * @param {string} message
 * @param {{ Kind?: ErrorConstructor | TypeErrorConstructor | RangeErrorConstructor, cause?: unknown, raw?: boolean }} [options]
 * @returns {Error & { code: string, cause?: unknown }}
 */
function codedError(code, message, { Kind = Error, cause, raw = false } = {}) {
  if (!Object.prototype.hasOwnProperty.call(CODES, code) && ARGUMENT_CODES.indexOf(code) < 0) {
    throw new Error(`mixer-trim: no such error code: ${code}`);
  }
  const error = Object.assign(new Kind(raw ? message : `mixer-trim: ${message}`), { code });
  if (cause !== undefined) Object.assign(error, { cause });
  if (!raw) ours.add(error);
  return error;
}

// Whether `error` was made by codedError for the API.
function isOurs(error) {
  return error !== null && typeof error === 'object' && ours.has(error);
}

// A system code the module gave, else ERR_MIXER_TRIM_SYSTEM.
function systemCode(code) {
  return Object.prototype.hasOwnProperty.call(CODES, code) ? code : 'ERR_MIXER_TRIM_SYSTEM';
}

module.exports = { CODES, ARGUMENT_CODES, codedError, isOurs, systemCode };
