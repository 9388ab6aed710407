'use strict';
// The Windows module as mingw-w64 builds it for real Windows: the shape of the
// DLL, and its registration on a real Windows loader under Wine.
const { test, describe, before } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { readPe } = require('./support/pe');

const root = path.join(__dirname, '..');
const built = path.join(root, 'lib', 'mixerTrim', 'build', 'win32-x64');
const dll = path.join(built, 'mixerTrim.node');
const object = path.join(built, 'obj', 'mixertrim.o');

// What the module may take from its host, as the Node.js 20 headers spell it.
const hostFunctions = [
  'node_module_register',
  'v8::Array::New(v8::Isolate*, int)',
  'v8::Exception::Error(v8::Local<v8::String>)',
  'v8::Function::SetName(v8::Local<v8::String>)',
  'v8::FunctionTemplate::GetFunction(v8::Local<v8::Context>)',
  'v8::FunctionTemplate::New(v8::Isolate*, void (*)(v8::FunctionCallbackInfo<v8::Value> const&), ' +
    'v8::Local<v8::Value>, v8::Local<v8::Signature>, int, v8::ConstructorBehavior, v8::SideEffectType, ' +
    'v8::CFunction const*, unsigned short, unsigned short, unsigned short)',
  'v8::HandleScope::HandleScope(v8::Isolate*)',
  'v8::HandleScope::~HandleScope()',
  'v8::Isolate::GetCurrent()',
  'v8::Isolate::GetCurrentContext()',
  'v8::Isolate::ThrowException(v8::Local<v8::Value>)',
  'v8::Number::New(v8::Isolate*, double)',
  'v8::Object::New(v8::Isolate*)',
  'v8::Object::Set(v8::Local<v8::Context>, unsigned int, v8::Local<v8::Value>)',
  'v8::Object::Set(v8::Local<v8::Context>, v8::Local<v8::Value>, v8::Local<v8::Value>)',
  'v8::String::NewFromUtf8(v8::Isolate*, char const*, v8::NewStringType, int)',
  'v8::TryCatch::Exception() const',
  'v8::TryCatch::HasCaught() const',
  'v8::TryCatch::TryCatch(v8::Isolate*)',
  'v8::TryCatch::~TryCatch()',
  'v8::Value::NumberValue(v8::Local<v8::Context>) const',
  'v8::api_internal::FromJustIsNothing()',
  'v8::api_internal::ToLocalEmpty()',
].sort();

function demangle(names) {
  const out = execFileSync('x86_64-w64-mingw32-c++filt', { input: names.join('\n'), encoding: 'utf8' });
  return out.trim().split('\n');
}

describe('the cross-built DLL', () => {
  let pe;
  before(() => {
    pe = readPe(dll);
  });

  test('is a PE32+ x86-64 DLL', () => {
    assert.equal(pe.machine, 0x8664);
    assert.equal(pe.isDll, true);
  });

  test('exports only the registration pointer, placed among the start-up initialisers', () => {
    const exported = pe.exports();
    assert.deepEqual(exported.map((e) => e.name), ['_register_mixerTrim_']);
    const [entry] = exported;
    assert.equal(pe.sectionAt(entry.rva).name, '.CRT');
    const first = pe.symbol('__xc_a');
    const last = pe.symbol('__xc_z');
    assert.ok(first && last, 'the C runtime marks its initialiser table');
    assert.ok(entry.rva > first.rva && entry.rva < last.rva, 'between __xc_a and __xc_z');
    // The slot holds the address of the module's registration routine.
    const routine = pe.symbols.find((s) => s.name === '_ZL19_register_mixerTrimv');
    assert.ok(routine, 'the registration routine is in the symbol table');
    assert.equal(pe.readPointer(entry.rva), pe.imageBase + BigInt(routine.rva));
  });

  test('imports directly only from the kernel, the component-object library and the C runtime', () => {
    const dlls = pe.imports().map((i) => i.dll.toLowerCase()).sort();
    assert.deepEqual(dlls, ['kernel32.dll', 'msvcrt.dll', 'ole32.dll']);
  });

  test('delay-loads exactly the host functions it uses, all from node.exe', () => {
    const delayed = pe.delayImports();
    assert.equal(delayed.length, 1, delayed.map((d) => d.dll).join(', '));
    assert.equal(delayed[0].dll, 'node.exe');
    assert.deepEqual(demangle(delayed[0].functions).sort(), hostFunctions);
  });

  test('carries a registration record, found without symbols, with this Node.js\'s module ABI', () => {
    const record = pe.moduleRecord('mixerTrim');
    const symbol = pe.symbols.find((s) => /registrationE$/.test(s.name));
    // The very record that the symbol table names.
    assert.deepEqual(record, {
      rva: symbol.rva,
      version: Number(process.versions.modules),
      flags: 0,
      filename: record.filename,
      registers: true,
    });
    assert.match(record.filename, /mixertrim\.cpp$/);
    assert.equal(pe.moduleRecord('noSuchModule'), null);
  });

  test('leaves nothing of the object file unresolved', () => {
    const undefinedSymbols = execFileSync('x86_64-w64-mingw32-nm', ['-u', '--format=just-symbols', object], {
      encoding: 'utf8',
    }).trim().split('\n');
    const defined = new Set(pe.symbols.filter((s) => s.section > 0).map((s) => s.name));
    assert.deepEqual(undefinedSymbols.filter((s) => !defined.has(s)), []);
  });
});

describe('loading under Wine', () => {
  test('registers the module during LoadLibrary in a host not named node.exe', { timeout: 180_000 }, () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-wine-'));
    try {
      const host = path.join(dir, 'audio-host.exe');
      execFileSync('x86_64-w64-mingw32-g++', [
        '-std=c++17', '-O2', '-Wall', '-Wextra', '-Werror', '-DBUILDING_NODE_EXTENSION',
        '-isystem', '/usr/include/node',
        path.join(__dirname, 'win32', 'host', 'host.cpp'), path.join(__dirname, 'win32', 'host', 'host.def'),
        '-static', '-o', host,
      ]);
      fs.copyFileSync(dll, path.join(dir, 'mixerTrim.node'));
      const run = spawnSync('wine', [host, 'mixerTrim.node'], {
        cwd: dir,
        encoding: 'utf8',
        env: {
          ...process.env,
          WINEPREFIX: path.join(dir, 'prefix'),
          WINEDEBUG: '-all',
          WINEDLLOVERRIDES: 'mscoree,mshtml=',
          DISPLAY: '',
        },
      });
      assert.equal(run.status, 0, `${run.stdout}\n${run.stderr}`);
      const line = run.stdout.split(/\r?\n/).find((l) => l.startsWith('{'));
      assert.ok(line, run.stdout);
      const report = JSON.parse(line);

      const pe = readPe(dll);
      const init = pe.symbols.find((s) => s.section > 0 && /InitModule/.test(s.name));
      const record = pe.symbols.find((s) => s.section > 0 && /registrationE$/.test(s.name));
      assert.deepEqual(report, {
        loaded: true,
        calls: 1,
        version: Number(process.versions.modules),
        flags: 0,
        modname: 'mixerTrim',
        filename: report.filename,
        recordOffset: record.rva,
        registerOffset: init.rva,
        contextRegister: null,
        dso: null,
        priv: null,
        link: null,
        freed: true,
      });
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
