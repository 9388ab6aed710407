// The Windows engine's Core Audio side: endpoints by their property store,
// sessions by their control and volume interfaces, executables by the
// process table. Every interface, string, handle and variant is released on
// every way out.
#include "system.h"

#include "com.h"
#include "text.h"

#include <algorithm>
#include <map>
#include <vector>

#include <audiopolicy.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <psapi.h>
#include <shlwapi.h>
#include <winver.h>

namespace mixer_trim {
namespace win {

// The peak meter's interface: the SDK's endpointvolume.h defines it, and
// mingw's copy of that header only names it, so there it is declared here as
// the SDK does, outside the file's own namespace (the system, not this file,
// makes the objects behind it).
#ifdef __IAudioMeterInformation_INTERFACE_DEFINED__
using MeterInformation = IAudioMeterInformation;
#else
struct MeterInformation : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetPeakValue(float* peak) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMeteringChannelCount(UINT* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetChannelsPeakValues(UINT32 count, float* peaks) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* mask) = 0;
};
#endif

namespace {

// A meter's reading, where it has one; a peak past full scale is full scale.
bool PeakOf(MeterInformation* meter, float* peak) {
  if (FAILED(meter->GetPeakValue(peak))) return false;
  if (!(*peak >= 0.0f)) *peak = 0.0f;
  if (*peak > 1.0f) *peak = 1.0f;
  return true;
}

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

// What the process table tells of a session's owner: whether it still runs,
// its executable's file name, and the description in that file's version
// resource; each empty when it cannot be read.
struct Owner {
  bool running = true;
  std::wstring name;
  std::wstring description;
  std::wstring path;
};

// The limited right is what a process that is not elevated is granted to an
// elevated or protected one, and all that the wide name query needs.
Owner OwnerFiles(DWORD pid, bool running_only = false) {
  Owner owner;
  ProcessHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process.Get() == nullptr) {
    // No such process: it has ended, and its pid may be another's soon.
    owner.running = GetLastError() != ERROR_INVALID_PARAMETER;
    return owner;
  }
  // One that has exited opens while anybody still holds its object; its
  // exit code tells (the limited right allows the question).
  DWORD code = 0;
  if (GetExitCodeProcess(process.Get(), &code) && code != STILL_ACTIVE) {
    owner.running = false;
    return owner;
  }
  if (running_only) return owner;
  std::vector<WCHAR> file(32768);
  DWORD size = static_cast<DWORD>(file.size());
  if (!QueryFullProcessImageNameW(process.Get(), 0, file.data(), &size)) return owner;
  const std::wstring path(file.data(), size);
  const size_t slash = path.find_last_of(L'\\');
  owner.name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  owner.description = VersionDescription(path.c_str());
  owner.path = path;
  return owner;
}

// A session's text that a getter answers, with a resource reference
// ("@file,-id") resolved; empty when it has none or it cannot be resolved.
template <class Getter>
std::wstring SessionText(IAudioSessionControl2* control, Getter get) {
  TaskText given;
  if (FAILED((control->*get)(given.Put()))) return std::wstring();
  std::wstring text = given.Text();
  if (text.empty() || text[0] != L'@') return text;
  WCHAR resolved[512] = {};
  if (FAILED(SHLoadIndirectString(text.c_str(), resolved, sizeof resolved / sizeof resolved[0], nullptr)))
    return std::wstring();
  return resolved;
}

// The session's own name for itself: its display name.
std::wstring DisplayTitle(IAudioSessionControl2* control) {
  return SessionText(control, &IAudioSessionControl::GetDisplayName);
}

// The session's icon: IAudioSessionControl::GetIconPath, a file with an
// icon in it.
std::wstring IconOf(IAudioSessionControl2* control) { return SessionText(control, &IAudioSessionControl::GetIconPath); }

HRESULT DeviceEnumerator(Ref<IMMDeviceEnumerator>* enumerator) {
  return CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIidIMMDeviceEnumerator,
                          enumerator->PutVoid());
}

// One look at the system: what a listing or a set goes through. Failures of
// one endpoint or session leave it out; `gone` remembers whether any said
// that the service has gone. A look `without_files` reads no executable's
// name or description: whether its process runs is all it needs.
class Look {
 public:
  explicit Look(const KnownSessions& known, bool without_files = false)
      : known_(known), without_files_(without_files) {}
  bool gone() const { return gone_; }

  // Calls `each(id, device)` for every active endpoint of the flow whose id can be read.
  template <class Each>
  HRESULT ForEachEndpoint(Each each, EDataFlow flow = eRender) {
    if (enumerator_.Get() == nullptr) RETURN_IF_FAILED(Note(DeviceEnumerator(&enumerator_)));
    Ref<IMMDeviceCollection> collection;
    RETURN_IF_FAILED(Note(enumerator_->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.Put())));
    UINT count = 0;
    RETURN_IF_FAILED(Note(collection->GetCount(&count)));
    for (UINT i = 0; i < count; ++i) {
      Ref<IMMDevice> device;
      TaskText id;
      if (FAILED(Note(collection->Item(i, device.Put()))) || FAILED(Note(device->GetId(id.Put())))) continue;
      each(id.Text(), device.Get());
    }
    return S_OK;
  }

  std::wstring DefaultId(EDataFlow flow = eRender) {
    // No default endpoint (none active) is no failure: none is the default.
    Ref<IMMDevice> device;
    TaskText id;
    if (SUCCEEDED(Note(enumerator_->GetDefaultAudioEndpoint(flow, eMultimedia, device.Put()))) &&
        SUCCEEDED(Note(device->GetId(id.Put()))))
      return id.Text();
    return std::wstring();
  }

  // Calls `each(session)` for every live session of the endpoint: those its
  // enumerator lists, then those the engine holds that it did not list.
  // Answers the enumeration's failure, after which nothing was called.
  template <class Each>
  HRESULT ForEachSession(const std::wstring& id, IMMDevice* device, Each each) {
    Ref<IAudioSessionManager2> manager;
    Ref<IAudioSessionEnumerator> sessions;
    int count = 0;
    HRESULT status = Note(device->Activate(kIidIAudioSessionManager2, CLSCTX_ALL, nullptr, manager.PutVoid()));
    if (SUCCEEDED(status)) status = Note(manager->GetSessionEnumerator(sessions.Put()));
    if (SUCCEEDED(status)) status = Note(sessions->GetCount(&count));
    std::vector<std::wstring> seen;
    for (int i = 0; SUCCEEDED(status) && i < count; ++i) {
      Ref<IAudioSessionControl> control;
      Ref<IAudioSessionControl2> control2;
      if (FAILED(Note(sessions->GetSession(i, control.Put()))) ||
          FAILED(Note(control->QueryInterface(kIidIAudioSessionControl2, control2.PutVoid()))))
        continue;
      TaskText instance;
      if (SUCCEEDED(Note(control2->GetSessionInstanceIdentifier(instance.Put())))) seen.push_back(instance.Text());
      Visit(control2.Get(), each);
    }
    auto held = known_.find(id);
    if (held == known_.end()) return status;
    for (IAudioSessionControl2* control : held->second) {
      TaskText instance;
      if (FAILED(Note(control->GetSessionInstanceIdentifier(instance.Put()))) ||
          std::find(seen.begin(), seen.end(), instance.Text()) != seen.end())
        continue;
      Visit(control, each);
    }
    return held->second.empty() ? status : S_OK;
  }

  // Who owns a session: the system sounds session is pid 0, shown whatever
  // its state; a session that spans processes, its creator's, whether or not
  // that one still runs (the pid is only "the initial identifier of the
  // process that created the session"); none for another session that has
  // expired, or whose owner cannot be read or has ended.
  bool OwnerOf(IAudioSessionControl2* control, uint32_t* pid, const Owner** owner) {
    AudioSessionState state = AudioSessionStateExpired;
    if (FAILED(Note(control->GetState(&state)))) return false;
    const HRESULT system = Note(control->IsSystemSoundsSession());
    if (FAILED(system)) return false;
    if (state == AudioSessionStateExpired && system != S_OK) return false;
    DWORD id = 0;
    bool shared = false;
    if (system == S_OK) {
      *pid = 0;
    } else {
      const HRESULT status = Note(control->GetProcessId(&id));
      if (status != S_OK && status != AUDCLNT_S_NO_SINGLE_PROCESS) return false;
      shared = status == AUDCLNT_S_NO_SINGLE_PROCESS;
      *pid = id;
    }
    auto known = owners_.find(*pid);
    if (known == owners_.end()) {
      Owner found = system == S_OK ? Owner{true, L"System Sounds", std::wstring(), std::wstring()}
                                   : OwnerFiles(*pid, without_files_);
      known = owners_.emplace(*pid, std::move(found)).first;
    }
    *owner = &known->second;
    return shared || known->second.running;
  }

  HRESULT Note(HRESULT status) {
    if (ServiceGone(status)) gone_ = true;
    return status;
  }

 private:
  template <class Each>
  void Visit(IAudioSessionControl2* control, Each& each) {
    Ref<ISimpleAudioVolume> volume;
    if (SUCCEEDED(Note(control->QueryInterface(kIidISimpleAudioVolume, volume.PutVoid())))) each(control, volume.Get());
  }

  const KnownSessions& known_;
  const bool without_files_;
  Ref<IMMDeviceEnumerator> enumerator_;
  // A process with sessions on several endpoints is looked up once.
  std::map<uint32_t, Owner> owners_;
  bool gone_ = false;
};

const KnownSessions& NoSessions() {
  static const KnownSessions* none = new KnownSessions();
  return *none;
}

// The endpoint's own name, level and mute; false when its name cannot be read.
bool ReadEndpoint(Look& look, IMMDevice* device, EndpointEntry* entry) {
  Ref<IPropertyStore> store;
  Variant name;
  if (FAILED(look.Note(device->OpenPropertyStore(STGM_READ, store.Put()))) ||
      FAILED(look.Note(store->GetValue(kFriendlyName, name.Put()))))
    return false;
  entry->name = name.Text();
  // A level or mute that cannot be read is none (null), not a guess.
  Ref<IAudioEndpointVolume> volume;
  if (SUCCEEDED(look.Note(device->Activate(kIidIAudioEndpointVolume, CLSCTX_ALL, nullptr, volume.PutVoid())))) {
    entry->has_volume = SUCCEEDED(look.Note(volume->GetMasterVolumeLevelScalar(&entry->volume)));
    BOOL muted = FALSE;
    entry->has_mute = SUCCEEDED(look.Note(volume->GetMute(&muted)));
    entry->muted = entry->has_mute && muted != FALSE;
  }
  return true;
}

}  // namespace

HRESULT ListDevices(std::vector<EndpointEntry>* endpoints, bool* disconnected) {
  return ListEndpoints(false, NoSessions(), endpoints, disconnected, true);
}

HRESULT ApplyDeviceChange(const DeviceChange& change, uint32_t* count, bool* disconnected) {
  Look look(NoSessions());
  HRESULT failed = S_OK;
  const HRESULT status = look.ForEachEndpoint(
      [&](const std::wstring& id, IMMDevice* device) {
        if (id != change.id) return;
        Ref<IAudioEndpointVolume> volume;
        HRESULT set = look.Note(device->Activate(kIidIAudioEndpointVolume, CLSCTX_ALL, nullptr, volume.PutVoid()));
        if (SUCCEEDED(set))
          set = look.Note(change.is_mute ? volume->SetMute(change.muted ? TRUE : FALSE, &kEngineContext)
                                         : volume->SetMasterVolumeLevelScalar(change.level, &kEngineContext));
        if (SUCCEEDED(set))
          ++*count;
        else
          failed = set;
      },
      change.input ? eCapture : eRender);
  *disconnected = look.gone();
  if (FAILED(status)) return status;
  return *count == 0 ? failed : S_OK;
}

HRESULT ReadPeaks(bool sessions, bool outputs, bool inputs, const KnownSessions& known, PeakReading* reading,
                  bool* disconnected) {
  Look look(known, true);
  HRESULT status = S_OK;
  for (EDataFlow flow : {eRender, eCapture}) {
    const bool endpoints = flow == eRender ? outputs : inputs;
    if (!endpoints && !(flow == eRender && sessions)) continue;
    status = look.ForEachEndpoint(
        [&](const std::wstring& id, IMMDevice* device) {
          if (endpoints) {
            Ref<MeterInformation> meter;
            float peak = 0.0f;
            if (SUCCEEDED(
                    look.Note(device->Activate(kIidIAudioMeterInformation, CLSCTX_ALL, nullptr, meter.PutVoid()))) &&
                PeakOf(meter.Get(), &peak))
              reading->endpoints.push_back({id, flow == eCapture, peak});
          }
          if (flow != eRender || !sessions) return;
          look.ForEachSession(id, device, [&](IAudioSessionControl2* control, ISimpleAudioVolume*) {
            uint32_t pid = 0;
            const Owner* owner = nullptr;
            Ref<MeterInformation> meter;
            float peak = 0.0f;
            if (look.OwnerOf(control, &pid, &owner) &&
                SUCCEEDED(look.Note(control->QueryInterface(kIidIAudioMeterInformation, meter.PutVoid()))) &&
                PeakOf(meter.Get(), &peak))
              reading->sessions.push_back({pid, peak});
          });
        },
        flow);
    if (FAILED(status)) break;
  }
  *disconnected = look.gone();
  return status;
}

bool ServiceGone(HRESULT status) {
  // The service's own status, and COM's for a server whose process went away.
  return status == AUDCLNT_E_SERVICE_NOT_RUNNING || status == static_cast<HRESULT>(0x80010108L) ||
         status == static_cast<HRESULT>(0x800706BAL);
}

HRESULT ListEndpoints(bool sessions, const KnownSessions& known, std::vector<EndpointEntry>* endpoints,
                      bool* disconnected, bool inputs) {
  Look look(known);
  // Whether any endpoint's sessions could be read, and why one could not.
  bool any_read = false;
  HRESULT refused = S_OK;
  HRESULT status = S_OK;
  for (EDataFlow flow : {eRender, eCapture}) {
    if (flow == eCapture && !inputs) break;
    std::wstring default_id;
    bool asked_default = false;
    const size_t first = endpoints->size();
    status = look.ForEachEndpoint(
        [&](const std::wstring& id, IMMDevice* device) {
          if (!asked_default) default_id = look.DefaultId(flow);
          asked_default = true;
          EndpointEntry entry{id, std::wstring(), false, {}};
          entry.input = flow == eCapture;
          if (!ReadEndpoint(look, device, &entry)) return;
          if (sessions) {
            const HRESULT read =
                look.ForEachSession(id, device, [&](IAudioSessionControl2* control, ISimpleAudioVolume* volume) {
                  SessionEntry session{0,
                                       std::wstring(),
                                       std::wstring(),
                                       0.0f,
                                       false,
                                       std::wstring(),
                                       std::wstring(),
                                       std::wstring(),
                                       std::wstring()};
                  const Owner* owner = nullptr;
                  if (!look.OwnerOf(control, &session.pid, &owner)) return;
                  // A level that cannot be read is no level to show.
                  if (FAILED(look.Note(volume->GetMasterVolume(&session.level)))) return;
                  BOOL muted = FALSE;
                  session.muted = SUCCEEDED(look.Note(volume->GetMute(&muted))) && muted != FALSE;
                  // The session's own name, else its executable's description, else the file's name.
                  session.name = owner->name;
                  session.display = DisplayTitle(control);
                  session.title = session.display;
                  if (session.title.empty()) session.title = owner->description;
                  if (session.title.empty()) session.title = session.name;
                  session.path = owner->path;
                  session.icon = IconOf(control);
                  TaskText instance;
                  if (SUCCEEDED(look.Note(control->GetSessionInstanceIdentifier(instance.Put()))))
                    session.instance = instance.Text();
                  entry.sessions.push_back(std::move(session));
                });
            if (SUCCEEDED(read))
              any_read = true;
            else if (refused == S_OK && read != AUDCLNT_E_DEVICE_INVALIDATED)
              refused = read;
          }
          endpoints->push_back(std::move(entry));
        },
        flow);
    if (FAILED(status)) break;
    for (size_t i = first; i < endpoints->size(); ++i) (*endpoints)[i].is_default = (*endpoints)[i].id == default_id;
  }
  *disconnected = look.gone();
  if (FAILED(status)) return status;
  // Where no endpoint's sessions could be read, that is the answer, not
  // "nothing plays": a system that enumerates none at all (Wine), access
  // refused everywhere. An endpoint that went in between is no failure.
  if (sessions && !any_read && refused != S_OK) return refused;
  return S_OK;
}

HRESULT ApplyChange(const Change& change, const KnownSessions& known, uint32_t* count, bool* disconnected) {
  Look look(known);
  HRESULT failed = S_OK;
  // As a listing: where no endpoint's sessions could be read, the set failed.
  bool any_read = false;
  HRESULT refused = S_OK;
  const HRESULT status = look.ForEachEndpoint(
      [&](const std::wstring& id, IMMDevice* device) {
        if (!change.every_device && id != change.device) return;
        const HRESULT read =
            look.ForEachSession(id, device, [&](IAudioSessionControl2* control, ISimpleAudioVolume* volume) {
              uint32_t pid = 0;
              const Owner* owner = nullptr;
              if (!look.OwnerOf(control, &pid, &owner) || pid != change.pid) return;
              // One session alone, by its instance identifier.
              if (change.one_session) {
                TaskText instance;
                if (FAILED(look.Note(control->GetSessionInstanceIdentifier(instance.Put()))) ||
                    instance.Text() != change.instance)
                  return;
              }
              const HRESULT set =
                  look.Note(change.is_mute ? volume->SetMute(change.muted ? TRUE : FALSE, &kEngineContext)
                                           : volume->SetMasterVolume(change.level, &kEngineContext));
              if (SUCCEEDED(set))
                ++*count;
              else if (failed == S_OK)
                failed = set;
            });
        if (SUCCEEDED(read))
          any_read = true;
        else if (refused == S_OK && read != AUDCLNT_E_DEVICE_INVALIDATED)
          refused = read;
      },
      change.input ? eCapture : eRender);
  *disconnected = look.gone();
  if (FAILED(status)) return status;
  if (*count == 0 && failed == S_OK && !any_read) return refused;
  return *count == 0 ? failed : S_OK;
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
