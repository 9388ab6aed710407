'use strict';
// A reader for the parts of a PE32+ image that the cross-build checks look at:
// headers, sections, the COFF symbol table, exports, imports and delay-load
// descriptors.
const fs = require('node:fs');

const IMAGE_FILE_DLL = 0x2000;

function cString(buffer, offset, limit = buffer.length) {
  const end = buffer.indexOf(0, offset);
  return buffer.toString('latin1', offset, end < 0 || end > limit ? limit : end);
}

function readPe(file) {
  const b = fs.readFileSync(file);
  if (b.toString('latin1', 0, 2) !== 'MZ') throw new Error(`${file}: no DOS header`);
  const pe = b.readUInt32LE(0x3c);
  if (b.toString('latin1', pe, pe + 4) !== 'PE\0\0') throw new Error(`${file}: no PE signature`);
  const coff = pe + 4;
  const machine = b.readUInt16LE(coff);
  const sectionCount = b.readUInt16LE(coff + 2);
  const symbolTable = b.readUInt32LE(coff + 8);
  const symbolCount = b.readUInt32LE(coff + 12);
  const optionalSize = b.readUInt16LE(coff + 16);
  const characteristics = b.readUInt16LE(coff + 18);
  const opt = coff + 20;
  const magic = b.readUInt16LE(opt);
  if (magic !== 0x20b) throw new Error(`${file}: not PE32+ (optional header magic 0x${magic.toString(16)})`);
  const imageBase = b.readBigUInt64LE(opt + 24);
  const directoryCount = b.readUInt32LE(opt + 108);
  const directories = [];
  for (let i = 0; i < directoryCount; i++) {
    directories.push({ rva: b.readUInt32LE(opt + 112 + i * 8), size: b.readUInt32LE(opt + 116 + i * 8) });
  }

  const strings = symbolTable ? symbolTable + symbolCount * 18 : 0;
  const longName = (offset) => cString(b, strings + offset);

  const sections = [];
  for (let i = 0, at = opt + optionalSize; i < sectionCount; i++, at += 40) {
    let name = cString(b, at, at + 8);
    if (name.startsWith('/') && strings) name = longName(Number(name.slice(1)));
    sections.push({
      name,
      virtualSize: b.readUInt32LE(at + 8),
      rva: b.readUInt32LE(at + 12),
      rawSize: b.readUInt32LE(at + 16),
      rawOffset: b.readUInt32LE(at + 20),
    });
  }
  const sectionAt = (rva) => sections.find((s) => rva >= s.rva && rva < s.rva + Math.max(s.virtualSize, s.rawSize));
  const offsetOf = (rva) => {
    const s = sectionAt(rva);
    if (!s) throw new Error(`RVA 0x${rva.toString(16)} lies in no section`);
    return rva - s.rva + s.rawOffset;
  };
  const textAt = (rva) => cString(b, offsetOf(rva));

  // Symbols: name, section (1-based; 0 undefined, negative special) and RVA.
  const symbols = [];
  for (let i = 0; i < symbolCount; i++) {
    const at = symbolTable + i * 18;
    const name = b.readUInt32LE(at) === 0 ? longName(b.readUInt32LE(at + 4)) : cString(b, at, at + 8);
    const value = b.readUInt32LE(at + 8);
    const section = b.readInt16LE(at + 12);
    const auxiliary = b[at + 17];
    const rva = section > 0 ? sections[section - 1].rva + value : undefined;
    symbols.push({ name, section, value, rva });
    i += auxiliary;
  }
  const symbol = (name) => symbols.find((s) => s.name === name);

  function exports() {
    const dir = directories[0];
    if (!dir || dir.rva === 0) return [];
    const at = offsetOf(dir.rva);
    const nameCount = b.readUInt32LE(at + 24);
    const functions = offsetOf(b.readUInt32LE(at + 28));
    const names = offsetOf(b.readUInt32LE(at + 32));
    const ordinals = offsetOf(b.readUInt32LE(at + 36));
    const list = [];
    for (let i = 0; i < nameCount; i++) {
      const index = b.readUInt16LE(ordinals + i * 2);
      list.push({ name: textAt(b.readUInt32LE(names + i * 4)), rva: b.readUInt32LE(functions + index * 4) });
    }
    return list;
  }

  // Names behind a table of 64-bit thunks, up to its terminating zero.
  function thunkNames(rva) {
    const names = [];
    for (let at = offsetOf(rva); ; at += 8) {
      const thunk = b.readBigUInt64LE(at);
      if (thunk === 0n) return names;
      names.push(thunk & (1n << 63n) ? `#${thunk & 0xffffn}` : textAt(Number(thunk & 0x7fffffffn) + 2));
    }
  }

  function imports() {
    const dir = directories[1];
    const list = [];
    if (!dir || dir.rva === 0) return list;
    for (let at = offsetOf(dir.rva); ; at += 20) {
      const lookup = b.readUInt32LE(at);
      const name = b.readUInt32LE(at + 12);
      const first = b.readUInt32LE(at + 16);
      if (name === 0) return list;
      list.push({ dll: textAt(name), functions: thunkNames(lookup || first) });
    }
  }

  // Delay-load descriptors, found through the symbols that name them: the
  // header's directory entry cannot be relied on with every linker.
  function delayImports() {
    return symbols
      .filter((s) => s.name.startsWith('__DELAY_IMPORT_DESCRIPTOR_') && s.rva !== undefined)
      .map((s) => {
        const at = offsetOf(s.rva);
        return {
          descriptor: s.name,
          attributes: b.readUInt32LE(at),
          dll: textAt(b.readUInt32LE(at + 4)),
          functions: thunkNames(b.readUInt32LE(at + 16)),
        };
      });
  }

  const readPointer = (rva) => b.readBigUInt64LE(offsetOf(rva));

  // The legacy registration record (node::node_module) whose module name is
  // `name`, found without symbols, as an MSVC build has none in the image:
  // the name's text, then the record whose nm_modname points at it. Pointers
  // in the file hold addresses for the image's preferred base.
  function moduleRecord(name) {
    const text = Buffer.from(`${name}\0`, 'latin1');
    const MODNAME = 40; // int, unsigned, then four pointers
    for (const section of sections) {
      for (let at = b.indexOf(text, section.rawOffset); at >= 0 && at < section.rawOffset + section.rawSize;
        at = b.indexOf(text, at + 1)) {
        if (at > 0 && b[at - 1] !== 0) continue; // the tail of a longer text
        const address = imageBase + BigInt(at - section.rawOffset + section.rva);
        for (const data of sections) {
          for (let p = data.rawOffset; p + 8 <= data.rawOffset + data.rawSize; p += 8) {
            if (b.readBigUInt64LE(p) !== address || p - MODNAME < data.rawOffset) continue;
            const record = p - MODNAME;
            const filename = b.readBigUInt64LE(record + 16);
            return {
              rva: record - data.rawOffset + data.rva,
              version: b.readInt32LE(record),
              flags: b.readUInt32LE(record + 4),
              filename: filename ? textAt(Number(filename - imageBase)) : null,
              registers: b.readBigUInt64LE(record + 24) !== 0n,
            };
          }
        }
      }
    }
    return null;
  }

  return {
    machine,
    isDll: (characteristics & IMAGE_FILE_DLL) !== 0,
    imageBase,
    sections,
    sectionAt,
    symbols,
    symbol,
    exports,
    imports,
    delayImports,
    readPointer,
    moduleRecord,
  };
}

module.exports = { readPe };
