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

#include <node.h>
#include <v8.h>

#include "win/holders.h"
#include "win/host_hook.h"
#include "win/identifiers.h"
#include "win/text.h"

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

using mixer_trim::win::kClsidMMDeviceEnumerator;
using mixer_trim::win::kIidIAudioSessionControl2;
using mixer_trim::win::kIidIAudioSessionManager2;
using mixer_trim::win::kIidIMMDeviceEnumerator;
using mixer_trim::win::kIidISimpleAudioVolume;
using mixer_trim::win::ProcessHandle;
using mixer_trim::win::Ref;
using mixer_trim::win::TaskText;
using mixer_trim::win::Utf8;
using mixer_trim::win::Widen;

// A session whose owner cannot be read is listed under this id. Windows process
// ids are multiples of four, so no process owns it.
constexpr DWORD kUnknownOwner = 0xFFFFFFFF;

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
  Ref<IMMDeviceEnumerator> enumerator;
  CheckStatus(
      CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIidIMMDeviceEnumerator, enumerator.PutVoid()));
  Ref<IMMDevice> endpoint;
  CheckStatus(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, endpoint.Put()));
  TaskText id;
  CheckStatus(endpoint->GetId(id.Put()));
  return std::wstring(id.Get() ? id.Get() : L"");
}

Ref<IAudioSessionManager2> GetSessionManager(const std::wstring& endpointId) {
  Ref<IMMDeviceEnumerator> enumerator;
  CheckStatus(
      CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIidIMMDeviceEnumerator, enumerator.PutVoid()));
  Ref<IMMDevice> endpoint;
  CheckStatus(enumerator->GetDevice(endpointId.c_str(), endpoint.Put()));
  Ref<IAudioSessionManager2> manager;
  CheckStatus(endpoint->Activate(kIidIAudioSessionManager2, CLSCTX_ALL, nullptr, manager.PutVoid()));
  enumerator.Reset();
  return manager;
}

// Walks the endpoint's sessions in enumeration order, handing each one's second
// control to `visit` until it answers true.
template <class Visit>
void ForEachSession(const std::wstring& endpointId, Visit visit) {
  Ref<IAudioSessionManager2> manager = GetSessionManager(endpointId);
  Ref<IAudioSessionEnumerator> sessions;
  CheckStatus(manager->GetSessionEnumerator(sessions.Put()));
  int count = 0;
  CheckStatus(sessions->GetCount(&count));
  for (int index = 0; index < count; ++index) {
    Ref<IAudioSessionControl> control;
    CheckStatus(sessions->GetSession(index, control.Put()));
    Ref<IAudioSessionControl2> control2;
    CheckStatus(control->QueryInterface(kIidIAudioSessionControl2, control2.PutVoid()));
    if (visit(control2.Get())) return;
  }
}

// The file name of a process's executable; empty when the process cannot be
// opened or its image name cannot be read.
std::wstring ExecutableName(DWORD processId) {
  char path[1024] = {};
  DWORD length = 0;
  if (HANDLE opened = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId)) {
    ProcessHandle process(opened);
    length = K32GetProcessImageFileNameA(process.Get(), path, sizeof path);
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
    Ref<ISimpleAudioVolume> volume;
    CheckStatus(control2->QueryInterface(kIidISimpleAudioVolume, volume.PutVoid()));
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
    Ref<ISimpleAudioVolume> volume;
    CheckStatus(control2->QueryInterface(kIidISimpleAudioVolume, volume.PutVoid()));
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
      utf8 = Utf8(Widen(ansi, static_cast<int>(std::strlen(ansi))));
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
      Ignore(entry->Set(context, Utf8String(isolate, "name"), Utf8String(isolate, Utf8(session.name).c_str())));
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

}  // namespace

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
