// mixerTrim: per-application volume for Windows, over the Core Audio session
// API of the default playback device. Loaded by Node.js or Electron through the
// legacy module interface; the host's functions are delay-loaded from
// "node.exe" and bound to whatever executable hosts the module.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <psapi.h>
#include <mmdeviceapi.h>
#include <audiopolicy.h>
#include <delayimp.h>

#include <node.h>
#include <v8.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

static_assert(std::numeric_limits<float>::is_iec559, "levels are IEEE single precision");

namespace {

// ---------------------------------------------------------------------------
// Identifiers, as the platform publishes them. Defined here so that the module
// needs no GUID library.

constexpr CLSID kClsidMMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr IID kIidIMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
constexpr IID kIidIAudioSessionManager2 = {
    0x77AA99A0, 0x1BD6, 0x484F, {0x8B, 0xC7, 0x2C, 0x65, 0x4C, 0x9A, 0x9B, 0x6F}};
constexpr IID kIidIAudioSessionControl2 = {
    0xBFB7FF88, 0x7239, 0x4FC9, {0x8F, 0xA2, 0x07, 0xC9, 0x50, 0xBE, 0x9C, 0x6D}};
constexpr IID kIidISimpleAudioVolume = {0x87CE5498, 0x68D6, 0x44E5, {0x92, 0x15, 0x6D, 0xA4, 0x7E, 0xF8, 0x83, 0xD8}};

// A session whose owner cannot be read is listed under this id. Windows process
// ids are multiples of four, so no process owns it.
constexpr DWORD kUnknownOwner = 0xFFFFFFFF;

// ---------------------------------------------------------------------------
// Owners: each releases its resource on every way out of a scope.

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~ComPtr() { reset(); }

  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

 private:
  T* p_ = nullptr;
};

class CoTaskMemString {
 public:
  CoTaskMemString() = default;
  CoTaskMemString(const CoTaskMemString&) = delete;
  CoTaskMemString& operator=(const CoTaskMemString&) = delete;
  ~CoTaskMemString() { CoTaskMemFree(p_); }

  const WCHAR* get() const { return p_; }
  LPWSTR* put() { return &p_; }

 private:
  LPWSTR p_ = nullptr;
};

class ProcessHandle {
 public:
  explicit ProcessHandle(HANDLE h) : h_(h) {}
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle() {
    if (h_) CloseHandle(h_);
  }

  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// ---------------------------------------------------------------------------
// The status rule.

// A failed system status. The text is in the ANSI code page, as the system
// formats it, line end included.
class StatusError : public std::exception {
 public:
  explicit StatusError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

std::string SystemMessage(DWORD id) {
  constexpr DWORD kCapacity = 32767;
  std::vector<WCHAR> wide(kCapacity);
  if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, id, 0, wide.data(), kCapacity,
                     nullptr) == 0)
    return "unknown error";
  std::vector<char> narrow(kCapacity);
  const int bytes =
      WideCharToMultiByte(CP_ACP, 0, wide.data(), -1, narrow.data(), static_cast<int>(kCapacity), nullptr, nullptr);
  if (bytes == 0) return "unknown error";
  return std::string(narrow.data(), static_cast<size_t>(bytes) - 1);
}

void CheckStatus(HRESULT status) {
  if (status >= 0) return;
  throw StatusError(SystemMessage(static_cast<DWORD>(status)));
}

// ---------------------------------------------------------------------------
// Text.

// ANSI code page bytes to 16-bit text.
std::wstring Widen(const char* bytes, int length) {
  const int units = MultiByteToWideChar(CP_ACP, 0, bytes, length, nullptr, 0);
  if (units <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(units), L'\0');
  const int written = MultiByteToWideChar(CP_ACP, 0, bytes, length, &wide[0], units);
  wide.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return wide;
}

// UTF-16 to UTF-8. Each element is one UTF-16 code unit; an unpaired surrogate
// cannot be encoded and becomes U+FFFD.
std::string ToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = static_cast<uint16_t>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      const uint32_t next = i + 1 < text.size() ? static_cast<uint16_t>(text[i + 1]) : 0;
      if (c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        const uint32_t cp = 0x10000 + ((c & 0x3FF) << 10) + (next & 0x3FF);
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
        ++i;
        continue;
      }
      c = 0xFFFD;
    }
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::wstring FileNameFromPath(const std::wstring& path) {
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

// ---------------------------------------------------------------------------
// The audio session service.

struct SessionInfo {
  DWORD processId;
  float level;
  std::wstring name;
};

std::wstring GetDefaultEndpoint() {
  ComPtr<IMMDeviceEnumerator> enumerator;
  CheckStatus(
      CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIidIMMDeviceEnumerator, enumerator.put_void()));
  ComPtr<IMMDevice> endpoint;
  CheckStatus(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, endpoint.put()));
  CoTaskMemString id;
  CheckStatus(endpoint->GetId(id.put()));
  return std::wstring(id.get() ? id.get() : L"");
}

ComPtr<IAudioSessionManager2> GetSessionManager(const std::wstring& endpointId) {
  ComPtr<IMMDeviceEnumerator> enumerator;
  CheckStatus(
      CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIidIMMDeviceEnumerator, enumerator.put_void()));
  ComPtr<IMMDevice> endpoint;
  CheckStatus(enumerator->GetDevice(endpointId.c_str(), endpoint.put()));
  ComPtr<IAudioSessionManager2> manager;
  CheckStatus(endpoint->Activate(kIidIAudioSessionManager2, CLSCTX_ALL, nullptr, manager.put_void()));
  enumerator.reset();
  return manager;
}

// Walks the endpoint's sessions in enumeration order, handing each one's second
// control to `visit` until it answers true.
template <class Visit>
void ForEachSession(const std::wstring& endpointId, Visit visit) {
  ComPtr<IAudioSessionManager2> manager = GetSessionManager(endpointId);
  ComPtr<IAudioSessionEnumerator> sessions;
  CheckStatus(manager->GetSessionEnumerator(sessions.put()));
  int count = 0;
  CheckStatus(sessions->GetCount(&count));
  for (int index = 0; index < count; ++index) {
    ComPtr<IAudioSessionControl> control;
    CheckStatus(sessions->GetSession(index, control.put()));
    ComPtr<IAudioSessionControl2> control2;
    CheckStatus(control->QueryInterface(kIidIAudioSessionControl2, control2.put_void()));
    if (visit(control2.get())) return;
  }
}

// The file name of a process's executable; empty when the process cannot be
// opened or its image name cannot be read.
std::wstring ExecutableName(DWORD processId) {
  char path[1024] = {};
  DWORD length = 0;
  if (HANDLE opened = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId)) {
    ProcessHandle process(opened);
    length = K32GetProcessImageFileNameA(process.get(), path, sizeof path);
  }
  if (length == 0 || length >= sizeof path) return std::wstring();
  return FileNameFromPath(Widen(path, static_cast<int>(length)));
}

std::vector<SessionInfo> ListSessions(const std::wstring& endpointId) {
  std::vector<SessionInfo> result;
  ForEachSession(endpointId, [&result](IAudioSessionControl2* control2) {
    DWORD processId = 0;
    // An owner that cannot be read is reported as kUnknownOwner with an empty
    // name, never as the system sounds session.
    if (FAILED(control2->GetProcessId(&processId))) processId = kUnknownOwner;
    ComPtr<ISimpleAudioVolume> volume;
    CheckStatus(control2->QueryInterface(kIidISimpleAudioVolume, volume.put_void()));
    float level = 0.0f;
    // A level that cannot be read is reported as 0.0 rather than a value the
    // platform never gave.
    if (FAILED(volume->GetMasterVolume(&level))) level = 0.0f;
    result.push_back({processId, level, processId == 0 ? L"System Sounds" : ExecutableName(processId)});
    return false;
  });
  return result;
}

void SetSessionLevel(const std::wstring& endpointId, DWORD processId, float level) {
  ForEachSession(endpointId, [processId, level](IAudioSessionControl2* control2) {
    DWORD owner = 0;
    // A session whose owner cannot be read is nobody's: it never matches.
    if (FAILED(control2->GetProcessId(&owner)) || owner != processId) return false;
    ComPtr<ISimpleAudioVolume> volume;
    CheckStatus(control2->QueryInterface(kIidISimpleAudioVolume, volume.put_void()));
    CheckStatus(volume->SetMasterVolume(level, nullptr));
    return true;
  });
}

// ---------------------------------------------------------------------------
// Script side.

v8::Local<v8::String> Utf8String(v8::Isolate* isolate, const char* text) {
  return v8::String::NewFromUtf8(isolate, text, v8::NewStringType::kNormal, -1).ToLocalChecked();
}

// Deliberately not examined: a failed store leaves a property out, nothing more.
void Ignore(v8::Maybe<bool> stored) { static_cast<void>(stored.IsJust()); }

// Runs one call's platform work; a failure becomes a thrown Error whose message
// is the system's text in UTF-8.
template <class Work>
void ReportingFailures(v8::Isolate* isolate, Work work) {
  try {
    work();
  } catch (const std::exception& failure) {
    const char* ansi = failure.what();
    std::string utf8;
    try {
      utf8 = ToUtf8(Widen(ansi, static_cast<int>(std::strlen(ansi))));
    } catch (const std::exception&) {
      utf8 = ansi;
    }
    isolate->ThrowException(v8::Exception::Error(Utf8String(isolate, utf8.c_str())));
  }
}

// The script value as a number (0.0 when the conversion throws), narrowed to
// single precision.
float ToSingle(v8::Local<v8::Value> value, v8::Local<v8::Context> context) {
  return static_cast<float>(value->NumberValue(context).FromMaybe(0.0));
}

// Truncates toward zero into 64 bits and keeps the low 32. NaN, the infinities
// and magnitudes from 2^63 up give -2^63, as the processor's conversion does.
DWORD ProcessIdFrom(float value) {
  const int64_t whole =
      std::fabs(value) < 9223372036854775808.0f ? static_cast<int64_t>(value) : std::numeric_limits<int64_t>::min();
  return static_cast<DWORD>(static_cast<uint64_t>(whole));
}

void GetProcesses(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Array> result = v8::Array::New(isolate, 0);
  ReportingFailures(isolate, [&] {
    CoInitialize(nullptr);
    const std::vector<SessionInfo> sessions = ListSessions(GetDefaultEndpoint());
    uint32_t index = 0;
    for (const SessionInfo& session : sessions) {
      v8::Local<v8::Object> entry = v8::Object::New(isolate);
      Ignore(entry->Set(context, Utf8String(isolate, "name"), Utf8String(isolate, ToUtf8(session.name).c_str())));
      Ignore(entry->Set(context, Utf8String(isolate, "value"),
                        v8::Number::New(isolate, static_cast<double>(session.level))));
      Ignore(entry->Set(context, Utf8String(isolate, "id"),
                        v8::Number::New(isolate, static_cast<double>(session.processId))));
      Ignore(result->Set(context, index++, entry));
    }
    info.GetReturnValue().Set(result);
  });
}

void SetVolume(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  // Both conversions run before any audio work, in argument order; a throwing
  // conversion counts as 0.0 and its exception reaches the script on return.
  // The first one's exception is held aside while the second runs: from V8
  // 12 on, running script with an exception pending drops it. When both
  // throw, the second one's is the call's.
  float processId;
  v8::Local<v8::Value> processIdError;
  {
    v8::TryCatch trap(isolate);
    processId = ToSingle(info[0], context);
    if (trap.HasCaught()) processIdError = trap.Exception();
  }
  const v8::Maybe<double> levelValue = info[1]->NumberValue(context);
  const float level = static_cast<float>(levelValue.FromMaybe(0.0));
  if (!processIdError.IsEmpty() && levelValue.IsJust()) isolate->ThrowException(processIdError);
  ReportingFailures(isolate, [&] {
    CoInitialize(nullptr);
    SetSessionLevel(GetDefaultEndpoint(), ProcessIdFrom(processId), level);
  });
}

// ---------------------------------------------------------------------------
// Entry.

void InstallFunction(v8::Local<v8::Object> exports, const char* name, v8::FunctionCallback callback) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Function> function =
      v8::FunctionTemplate::New(isolate, callback)->GetFunction(context).ToLocalChecked();
  v8::Local<v8::String> key =
      v8::String::NewFromUtf8(isolate, name, v8::NewStringType::kInternalized, -1).ToLocalChecked();
  function->SetName(key);
  exports->Set(context, key, function).FromJust();
}

// Tells, once, on standard output, when COM cannot start on the loading thread;
// otherwise leaves the thread as it found it.
void ProbeCom() {
  const HRESULT status = CoInitialize(nullptr);
  try {
    CheckStatus(status);
    CoUninitialize();
  } catch (const std::exception& failure) {
    std::wcout << failure.what() << std::endl;
  }
}

void InitModule(v8::Local<v8::Object> exports, v8::Local<v8::Value>, void*) {
  InstallFunction(exports, "setVolume", SetVolume);
  InstallFunction(exports, "getProcesses", GetProcesses);
  ProbeCom();
}

node::node_module registration = {
    NODE_MODULE_VERSION, 0, nullptr, __FILE__, InitModule, nullptr, "mixerTrim", nullptr, nullptr,
};

bool IsHostLibrary(const char* name) {
  static constexpr char kHost[] = "node.exe";
  for (size_t i = 0;; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHost[i]) return false;
    if (c == '\0') return true;
  }
}

}  // namespace

// The host's functions are imported from "node.exe"; whatever the executable
// that hosts the module is called, bind them to it.
FARPROC WINAPI HostModuleHook(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr || !IsHostLibrary(info->szDll))
    return nullptr;
  return reinterpret_cast<FARPROC>(GetModuleHandleA(nullptr));
}

// MSVC's delayimp.h declares the hook pointer const, mingw-w64's does not.
#if defined(_MSC_VER)
extern "C" const PfnDliHook __pfnDliNotifyHook2 = HostModuleHook;
#else
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = HostModuleHook;
}
#endif

// Hands the record to the host while the library loads, before the host's load
// request returns: from the C runtime's start-up initialisers on Windows, as an
// ordinary constructor elsewhere.
// The attribute under a condition reads to clang-format as a split declaration.
// clang-format off
#if !defined(_WIN32)
__attribute__((constructor))
#endif
static void _register_mixerTrim(void) {
  node_module_register(&registration);
}
// clang-format on

#if defined(_MSC_VER)
#pragma section(".CRT$XCU", read)
extern "C" __declspec(dllexport, allocate(".CRT$XCU")) void(__cdecl* _register_mixerTrim_)(void) = _register_mixerTrim;
#elif defined(_WIN32)
extern "C" {
__declspec(dllexport) void (*_register_mixerTrim_)(void)
    __attribute__((section(".CRT$XCU"), used)) = _register_mixerTrim;
}
#endif
