'use strict';
// The drivers' bookkeeping: `call(fn, expected)` runs one script call,
// which must throw an error whose message is `expected` (a text, or a
// pattern) when given, and must not throw otherwise; `count()` tells how
// many calls were made.
function calls() {
  let made = 0;
  function call(fn, expected) {
    made++;
    try {
      fn();
    } catch (error) {
      const matches = typeof expected === 'string' ? error.message === expected : expected && expected.test(error.message);
      if (matches) return;
      throw error;
    }
    if (expected) throw new Error(`no error ${expected}`);
  }
  return { call, count: () => made };
}

module.exports = { calls };
