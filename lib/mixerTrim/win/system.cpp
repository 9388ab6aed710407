// The Windows engine's Core Audio side: endpoints by their property store,
// sessions by their control and volume interfaces, executables by the
// process table. Every interface, string, handle and variant is released on
// every way out.
#include "system.h"

#include "com.h"
#include "text.h"

#include <map>
#include <vector>

#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <psapi.h>
#include <shlwapi.h>
#include <winver.h>

namespace mixer_trim {
namespace win {
namespace {

class Variant {
 public:
  Variant() { PropVariantInit(&value_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { PropVariantClear(&value_); }
  PROPVARIANT* Put() { return &value_; }
  std::wstring Text() const {
    return value_.vt == VT_LPWSTR && value_.pwszVal != nullptr ? std::wstring(value_.pwszVal) : std::wstring();
  }

 private:
  PROPVARIANT value_;
};

// The executable's own description, from its version resource's first
// translation; empty when it has none.
std::wstring VersionDescription(const WCHAR* file) {
  DWORD unused = 0;
  const DWORD size = GetFileVersionInfoSizeW(file, &unused);
  if (size == 0) return std::wstring();
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(file, 0, size, data.data())) return std::wstring();
  WORD* translation = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) ||
      translation == nullptr || length < 2 * sizeof(WORD))
    return std::wstring();
  static const WCHAR kDigits[] = L"0123456789abcdef";
  std::wstring key = L"\\StringFileInfo\\";
  for (int word = 0; word < 2; ++word) {
    for (int shift = 12; shift >= 0; shift -= 4) key += kDigits[(translation[word] >> shift) & 0xF];
  }
  key += L"\\FileDescription";
  WCHAR* text = nullptr;
  if (!VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&text), &length) || text == nullptr ||
      length == 0)
    return std::wstring();
  return std::wstring(text);
}

// What the process table tells of a session's owner: its executable's file
// name, and the description in that file's version resource; each empty when
// it cannot be read.
struct Owner {
  std::wstring name;
  std::wstring description;
};

Owner OwnerFiles(DWORD pid) {
  Owner owner;
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (process == nullptr) return owner;
  char path[1024] = {};
  const DWORD length = K32GetProcessImageFileNameA(process, path, sizeof path);
  if (length != 0 && length < sizeof path) {
    const std::wstring wide = Widen(path, static_cast<int>(length));
    const size_t slash = wide.find_last_of(L'\\');
    owner.name = slash == std::wstring::npos ? wide : wide.substr(slash + 1);
  }
  WCHAR file[1024] = {};
  DWORD size = sizeof file / sizeof file[0];
  if (QueryFullProcessImageNameW(process, 0, file, &size)) owner.description = VersionDescription(file);
  CloseHandle(process);
  return owner;
}

// The session's own name for itself: its display name, with a resource
// reference ("@file,-id") resolved; empty when it has none.
std::wstring DisplayTitle(IAudioSessionControl2* control) {
  TaskText name;
  if (FAILED(control->GetDisplayName(name.Put()))) return std::wstring();
  std::wstring text = name.Text();
  if (text.empty() || text[0] != L'@') return text;
  WCHAR resolved[512] = {};
  if (FAILED(SHLoadIndirectString(text.c_str(), resolved, sizeof resolved / sizeof resolved[0], nullptr)))
    return std::wstring();
  return resolved;
}

HRESULT DeviceEnumerator(Ref<IMMDeviceEnumerator>* enumerator) {
  return CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIidIMMDeviceEnumerator,
                          enumerator->PutVoid());
}

// Calls `each(id, device)` for every active render endpoint.
template <class Each>
HRESULT ForEachEndpoint(IMMDeviceEnumerator* enumerator, Each each) {
  Ref<IMMDeviceCollection> collection;
  RETURN_IF_FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.Put()));
  UINT count = 0;
  RETURN_IF_FAILED(collection->GetCount(&count));
  for (UINT i = 0; i < count; ++i) {
    Ref<IMMDevice> device;
    RETURN_IF_FAILED(collection->Item(i, device.Put()));
    TaskText id;
    RETURN_IF_FAILED(device->GetId(id.Put()));
    RETURN_IF_FAILED(each(id.Text(), device.Get()));
  }
  return S_OK;
}

// Calls `each(control, volume)` for every session of the endpoint.
template <class Each>
HRESULT ForEachSession(IMMDevice* device, Each each) {
  Ref<IAudioSessionManager2> manager;
  RETURN_IF_FAILED(device->Activate(kIidIAudioSessionManager2, CLSCTX_ALL, nullptr, manager.PutVoid()));
  Ref<IAudioSessionEnumerator> sessions;
  RETURN_IF_FAILED(manager->GetSessionEnumerator(sessions.Put()));
  int count = 0;
  RETURN_IF_FAILED(sessions->GetCount(&count));
  for (int i = 0; i < count; ++i) {
    Ref<IAudioSessionControl> control;
    RETURN_IF_FAILED(sessions->GetSession(i, control.Put()));
    Ref<IAudioSessionControl2> control2;
    RETURN_IF_FAILED(control->QueryInterface(kIidIAudioSessionControl2, control2.PutVoid()));
    Ref<ISimpleAudioVolume> volume;
    RETURN_IF_FAILED(control->QueryInterface(kIidISimpleAudioVolume, volume.PutVoid()));
    RETURN_IF_FAILED(each(control2.Get(), volume.Get()));
  }
  return S_OK;
}

// A session whose owner cannot be read is nobody's: it is never matched.
constexpr uint32_t kUnknownOwner = 0xFFFFFFFF;

uint32_t OwnerOf(IAudioSessionControl2* control) {
  DWORD pid = 0;
  return SUCCEEDED(control->GetProcessId(&pid)) ? pid : kUnknownOwner;
}

}  // namespace

HRESULT ListEndpoints(bool sessions, std::vector<EndpointEntry>* endpoints) {
  Ref<IMMDeviceEnumerator> enumerator;
  RETURN_IF_FAILED(DeviceEnumerator(&enumerator));
  // A process with sessions on several endpoints is looked up once.
  std::map<uint32_t, Owner> owners;
  std::wstring default_id;
  {
    // No default endpoint (none active) is no failure: none is the default.
    Ref<IMMDevice> device;
    TaskText id;
    if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, device.Put())) &&
        SUCCEEDED(device->GetId(id.Put())))
      default_id = id.Text();
  }
  return ForEachEndpoint(enumerator.Get(), [&](const std::wstring& id, IMMDevice* device) {
    EndpointEntry entry{id, std::wstring(), id == default_id, {}};
    Ref<IPropertyStore> store;
    RETURN_IF_FAILED(device->OpenPropertyStore(STGM_READ, store.Put()));
    Variant name;
    RETURN_IF_FAILED(store->GetValue(kFriendlyName, name.Put()));
    entry.name = name.Text();
    if (!sessions) {
      endpoints->push_back(std::move(entry));
      return S_OK;
    }
    RETURN_IF_FAILED(ForEachSession(device, [&](IAudioSessionControl2* control, ISimpleAudioVolume* volume) {
      SessionEntry session{OwnerOf(control), std::wstring(), std::wstring(), 0.0f, false, 0};
      if (session.pid == kUnknownOwner) return S_OK;
      // What cannot be read is reported as nothing rather than a value the
      // system never gave.
      if (FAILED(volume->GetMasterVolume(&session.level))) session.level = 0.0f;
      BOOL muted = FALSE;
      session.muted = SUCCEEDED(volume->GetMute(&muted)) && muted != FALSE;
      AudioSessionState state = AudioSessionStateInactive;
      if (SUCCEEDED(control->GetState(&state))) session.state = static_cast<int>(state);
      // The session's own name, else its executable's description, else the file's name.
      auto known = owners.find(session.pid);
      if (known == owners.end()) {
        known = owners
                    .emplace(session.pid,
                             session.pid == 0 ? Owner{L"System Sounds", std::wstring()} : OwnerFiles(session.pid))
                    .first;
      }
      const Owner& owner = known->second;
      session.name = owner.name;
      session.title = DisplayTitle(control);
      if (session.title.empty()) session.title = owner.description;
      if (session.title.empty()) session.title = session.name;
      entry.sessions.push_back(std::move(session));
      return S_OK;
    }));
    endpoints->push_back(std::move(entry));
    return S_OK;
  });
}

HRESULT ApplyChange(const Change& change, uint32_t* count) {
  Ref<IMMDeviceEnumerator> enumerator;
  RETURN_IF_FAILED(DeviceEnumerator(&enumerator));
  return ForEachEndpoint(enumerator.Get(), [&](const std::wstring& id, IMMDevice* device) {
    if (!change.every_device && id != change.device) return S_OK;
    return ForEachSession(device, [&](IAudioSessionControl2* control, ISimpleAudioVolume* volume) {
      const uint32_t owner = OwnerOf(control);
      if (owner == kUnknownOwner || owner != change.pid) return S_OK;
      RETURN_IF_FAILED(change.is_mute ? volume->SetMute(change.muted ? TRUE : FALSE, nullptr)
                                      : volume->SetMasterVolume(change.level, nullptr));
      ++*count;
      return S_OK;
    });
  });
}

std::wstring StatusText(HRESULT status) {
  WCHAR text[512] = {};
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                      static_cast<DWORD>(status), 0, text, sizeof text / sizeof text[0], nullptr);
  std::wstring result(text, length);
  while (!result.empty() && (result.back() == L'\n' || result.back() == L'\r' || result.back() == L' '))
    result.pop_back();
  if (!result.empty()) return result;
  // The audio service's own statuses have no text in the system's table.
  WCHAR code[32];
  static const WCHAR kDigits[] = L"0123456789ABCDEF";
  DWORD value = static_cast<DWORD>(status);
  code[0] = L'0';
  code[1] = L'x';
  for (int i = 0; i < 8; ++i) code[2 + i] = kDigits[(value >> (28 - 4 * i)) & 0xF];
  code[10] = L'\0';
  return std::wstring(L"System error ") + code;
}

}  // namespace win
}  // namespace mixer_trim
