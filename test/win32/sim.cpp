// The simulated Windows platform: the component-object runtime, the audio
// endpoint and session service and the kernel calls the module makes, each
// behaving as the platform documents, failure statuses included. Tests set the
// world up and read it back through world.h.
#include "world.h"

#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <psapi.h>
#include <shlwapi.h>
#include <winver.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace win32sim {
namespace {

World world;
// Every call and control takes it: the module calls from a thread of its own.
std::recursive_mutex bigLock;
#define GUARD std::lock_guard<std::recursive_mutex> guard(bigLock)
// Moves on each reset: what was handed out before belongs to a service that is gone.
unsigned generation = 0;
std::map<std::string, unsigned> callCounts;
std::vector<std::string> calls;
std::vector<std::string> misuse;
Live live{0, 0, 0};
std::set<void*> strings;
std::map<HANDLE, uint32_t> handles;
uintptr_t nextHandle = 0x100;
PfnDliHook* delayHook = nullptr;
HMODULE const kMainExecutable = reinterpret_cast<HMODULE>(uintptr_t{0x140000000});

struct ThreadState {
  Apartment kind = Apartment::None;
  int depth = 0;
};
thread_local ThreadState apartment;
// Set on the world's notification thread while it calls a client back.
thread_local bool inCallback = false;

// The clients' notification registrations, each holding a reference to the
// client's object; `live` is false for one made outside the multithreaded
// apartment, to which nothing is delivered.
struct EndpointRegistration {
  IMMNotificationClient* client;
  bool live;
};
struct SessionRegistration {
  std::wstring device;
  std::shared_ptr<bool> counted;  // the manager's first GetCount happened
  IAudioSessionNotification* client;
  bool live;
};
struct EventsRegistration {
  std::wstring device;
  size_t session;
  IAudioSessionEvents* client;
  bool live;
};
std::vector<EndpointRegistration> endpointClients;
std::vector<SessionRegistration> sessionClients;
std::vector<EventsRegistration> eventClients;

// The loading thread may already live in an apartment when the module loads.
struct LoaderApartment {
  LoaderApartment() {
    const char* kind = std::getenv("WIN32SIM_APARTMENT");
    if (kind && std::strcmp(kind, "mta") == 0) apartment = {Apartment::Multi, 1};
    if (kind && std::strcmp(kind, "sta") == 0) apartment = {Apartment::Single, 1};
  }
} loaderApartment;

constexpr GUID kClsidMMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr GUID kIidIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID kIidIMMDeviceEnumerator = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
constexpr GUID kIidIMMDevice = {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
constexpr GUID kIidIAudioSessionManager = {
    0xBFA971F1, 0x4D5E, 0x40BB, {0x93, 0x5E, 0x96, 0x70, 0x39, 0xBF, 0xBE, 0xE4}};
constexpr GUID kIidIAudioSessionManager2 = {
    0x77AA99A0, 0x1BD6, 0x484F, {0x8B, 0xC7, 0x2C, 0x65, 0x4C, 0x9A, 0x9B, 0x6F}};
constexpr GUID kIidIAudioSessionEnumerator = {
    0xE2F5BB11, 0x0570, 0x40CA, {0xAC, 0xDD, 0x3A, 0xA0, 0x12, 0x77, 0xDE, 0xE8}};
constexpr GUID kIidIAudioSessionControl = {
    0xF4B1A599, 0x7266, 0x4319, {0xA8, 0xCA, 0xE7, 0x0A, 0xCB, 0x11, 0xE8, 0xCD}};
constexpr GUID kIidIAudioSessionControl2 = {
    0xBFB7FF88, 0x7239, 0x4FC9, {0x8F, 0xA2, 0x07, 0xC9, 0x50, 0xBE, 0x9C, 0x6D}};
constexpr GUID kIidISimpleAudioVolume = {
    0x87CE5498, 0x68D6, 0x44E5, {0x92, 0x15, 0x6D, 0xA4, 0x7E, 0xF8, 0x83, 0xD8}};
constexpr GUID kIidIMMDeviceCollection = {
    0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
constexpr GUID kIidIPropertyStore = {
    0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
constexpr PROPERTYKEY kPkeyDeviceFriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};

// What Windows answers in English for the common statuses; the audio
// service's own AUDCLNT_E statuses have no text in the system table.
const std::map<uint32_t, std::wstring> kSystemMessages = {
    {0x80004001, L"Not implemented\r\n"},
    {0x80004002, L"No such interface supported\r\n"},
    {0x80004003, L"Invalid pointer\r\n"},
    {0x80004005, L"Unspecified error\r\n"},
    {0x80070005, L"Access is denied.\r\n"},
    {0x8007000E, L"Not enough memory resources are available to complete this operation.\r\n"},
    {0x80070057, L"The parameter is incorrect.\r\n"},
    {0x80070490, L"Element not found.\r\n"},
    {0x80010106, L"Cannot change thread mode after it is set.\r\n"},
    {0x800401F0, L"CoInitialize has not been called.\r\n"},
    {0x80040154, L"Class not registered\r\n"},
};

// Code page 1252 from 0x80 to 0x9F; the five unassigned bytes map to the C1
// controls of the same value, as Windows does.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Builds the entry only when the log is kept.
#define Log(entry)                         \
  do {                                     \
    if (world.log) calls.push_back(entry); \
  } while (0)

// Counts the call and answers the status the world injects for it, if any.
HRESULT Injected(const std::string& op) {
  if (inCallback) misuse.push_back(op + " called inside a notification callback");
  const unsigned n = ++callCounts[op];
  auto it = world.fail.find(op);
  if (it == world.fail.end()) return S_OK;
  if (it->second.at != 0 && it->second.at != n) return S_OK;
  return it->second.status;
}

// A call the world makes hang: it waits without the world's lock, so that
// the tests' own thread goes on meanwhile.
void Stall(const char* op) {
  unsigned ms = 0;
  {
    GUARD;
    auto it = world.stall.find(op);
    if (it != world.stall.end()) ms = it->second;
  }
  if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The sessions of device `d`; a world without devices has its one endpoint.
std::vector<Session>* SessionsOf(size_t d) {
  if (world.devices.empty()) return d == 0 ? &world.sessions : nullptr;
  return d < world.devices.size() ? &world.devices[d].sessions : nullptr;
}

// A copy of the text that the caller frees with CoTaskMemFree.
WCHAR* TaskString(const std::wstring& value);

// The id of device `d`; a world without devices has its one endpoint.
std::wstring DeviceId(size_t d) {
  if (world.devices.empty()) return world.endpoint ? *world.endpoint : std::wstring();
  return d < world.devices.size() ? world.devices[d].id : std::wstring();
}

// Whether a registration may be made now: from the multithreaded apartment,
// and never inside a callback. What breaks a rule is recorded as misuse.
bool Registrable(const std::string& what) {
  if (inCallback) misuse.push_back(what + " inside a notification callback");
  if (apartment.kind != Apartment::Multi) {
    misuse.push_back(what + " from a thread outside the multithreaded apartment: it will hear nothing");
    return false;
  }
  return true;
}

template <class Registration, class Client>
HRESULT Unregister(std::vector<Registration>& list, Client* client, const std::string& what) {
  if (inCallback) misuse.push_back(what + " inside a notification callback");
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->client == client) {
      list.erase(it);
      client->Release();
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

// --- Text in code pages -----------------------------------------------------

std::vector<uint32_t> CodePoints(const std::wstring& units) {
  std::vector<uint32_t> points;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = static_cast<uint16_t>(units[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) {
      uint32_t d = static_cast<uint16_t>(units[i + 1]);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        points.push_back(0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
        ++i;
        continue;
      }
    }
    points.push_back(c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
  }
  return points;
}

void AppendUnits(std::wstring& out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out += static_cast<wchar_t>(0xD800 + (cp >> 10));
    out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<wchar_t>(cp);
  }
}

// Bytes of the code page to UTF-16; invalid UTF-8 becomes U+FFFD, as Windows does.
std::wstring Decode(unsigned codePage, const std::string& bytes) {
  std::wstring out;
  if (codePage != 65001) {
    for (unsigned char b : bytes) AppendUnits(out, b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
    return out;
  }
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char b = bytes[i];
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    uint32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    bool ok = extra >= 0;
    for (int k = 1; ok && k <= extra; ++k) {
      if (i + k >= bytes.size() || (static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
    }
    static constexpr uint32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      AppendUnits(out, 0xFFFD);
      ++i;
      continue;
    }
    AppendUnits(out, cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

// UTF-16 to bytes of the code page; what the code page cannot hold becomes '?'.
std::string Encode(unsigned codePage, const std::wstring& units) {
  std::string out;
  for (uint32_t cp : CodePoints(units)) {
    if (codePage == 65001) {
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
      continue;
    }
    char byte = '?';
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
      byte = static_cast<char>(cp);
    else
      for (int k = 0; k < 32; ++k)
        if (kCp1252High[k] == cp) byte = static_cast<char>(0x80 + k);
    out += byte;
  }
  return out;
}

unsigned CodePage(UINT requested) { return requested == CP_ACP ? world.acp : requested; }

WCHAR* TaskString(const std::wstring& value) {
  auto* text = static_cast<WCHAR*>(std::calloc(value.size() + 1, sizeof(WCHAR)));
  if (!text) return nullptr;
  std::memcpy(text, value.c_str(), value.size() * sizeof(WCHAR));
  strings.insert(text);
  ++live.strings;
  return text;
}

// --- COM objects --------------------------------------------------------------

// Every reference handed out counts in live.objects until it is released.
class Object {
 public:
  virtual ~Object() = default;
  // Made by a service that a reset has replaced since.
  bool Stale() const { return made_ != generation; }
  ULONG Ref() {
    GUARD;
    ++refs_;
    ++live.objects;
    return refs_;
  }
  ULONG Unref(const char* iface) {
    GUARD;
    Log(std::string(iface) + "::Release");
    if (refs_ == 0) {
      misuse.push_back(std::string(iface) + "::Release of a released object");
      return 0;
    }
    --live.objects;
    if (--refs_ == 0) {
      delete this;
      return 0;
    }
    return refs_;
  }

 private:
  ULONG refs_ = 0;
  unsigned made_ = generation;
};

template <class I>
I* Handout(I* facet, Object* owner) {
  owner->Ref();
  return facet;
}

// The facets of one session object, each named for its interface.
class SessionObject : public Object {
 public:
  SessionObject(size_t device, size_t index) : device_(device), index_(index) {}

  HRESULT Query(const char* iface, REFIID iid, void** out) {
    GUARD;
    Log(std::string(iface) + "::QueryInterface(" + GuidText(iid) + ")");
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = Injected(std::string(iface) + "::QueryInterface")) return hr;
    if (iid == kIidIUnknown || iid == kIidIAudioSessionControl)
      *out = Handout<IAudioSessionControl>(&control_, this);
    else if (iid == kIidIAudioSessionControl2)
      *out = Handout<IAudioSessionControl2>(&control2_, this);
    else if (iid == kIidISimpleAudioVolume)
      *out = Handout<ISimpleAudioVolume>(&volume_, this);
    else
      return E_NOINTERFACE;
    return S_OK;
  }

  Session* Current() {
    std::vector<Session>* sessions = Stale() ? nullptr : SessionsOf(device_);
    return sessions && index_ < sessions->size() ? &(*sessions)[index_] : nullptr;
  }
  HRESULT Gone() const { return Stale() ? AUDCLNT_E_SERVICE_NOT_RUNNING : E_FAIL; }

  HRESULT State(AudioSessionState* state) {
    GUARD;
    Log("IAudioSessionControl::GetState");
    Session* session = Current();
    if (!session) return Gone();
    *state = static_cast<AudioSessionState>(session->state);
    return S_OK;
  }
  HRESULT RegisterEvents(IAudioSessionEvents* client) {
    GUARD;
    Log("IAudioSessionControl::RegisterAudioSessionNotification");
    if (!client) return E_POINTER;
    if (HRESULT hr = Injected("IAudioSessionControl::RegisterAudioSessionNotification")) return hr;
    const bool live = Registrable("IAudioSessionControl::RegisterAudioSessionNotification");
    client->AddRef();
    eventClients.push_back({DeviceId(device_), index_, client, live});
    return S_OK;
  }
  HRESULT UnregisterEvents(IAudioSessionEvents* client) {
    GUARD;
    Log("IAudioSessionControl::UnregisterAudioSessionNotification");
    return Unregister(eventClients, client, "IAudioSessionControl::UnregisterAudioSessionNotification");
  }

  HRESULT DisplayName(LPWSTR* name) {
    GUARD;
    Log("IAudioSessionControl::GetDisplayName");
    *name = nullptr;
    if (HRESULT hr = Injected("IAudioSessionControl::GetDisplayName")) return hr;
    Session* session = Current();
    if (!session) return Gone();
    *name = TaskString(session->displayName ? *session->displayName : std::wstring());
    return *name ? S_OK : E_OUTOFMEMORY;
  }

  IAudioSessionControl* Control() { return Handout<IAudioSessionControl>(&control_, this); }

 private:
  struct ControlFacet : IAudioSessionControl {
    SessionObject* s;
    explicit ControlFacet(SessionObject* owner) : s(owner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
      return s->Query("IAudioSessionControl", iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return s->Ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return s->Unref("IAudioSessionControl"); }
    HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* state) override { return s->State(state); }
    HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* name) override { return s->DisplayName(name); }
    HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents* c) override {
      return s->RegisterEvents(c);
    }
    HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents* c) override {
      return s->UnregisterEvents(c);
    }
  };

  struct Control2Facet : IAudioSessionControl2 {
    SessionObject* s;
    explicit Control2Facet(SessionObject* owner) : s(owner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
      return s->Query("IAudioSessionControl2", iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return s->Ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return s->Unref("IAudioSessionControl2"); }
    HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* state) override { return s->State(state); }
    HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* name) override { return s->DisplayName(name); }
    HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents* c) override {
      return s->RegisterEvents(c);
    }
    HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents* c) override {
      return s->UnregisterEvents(c);
    }
    HRESULT STDMETHODCALLTYPE GetSessionIdentifier(LPWSTR* id) override {
      *id = nullptr;
      return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* pid) override {
      GUARD;
      Log("IAudioSessionControl2::GetProcessId");
      if (HRESULT hr = Injected("IAudioSessionControl2::GetProcessId")) {
        *pid = 0xDEADBEEF;  // an out value is undefined after a failure
        return hr;
      }
      Session* session = s->Current();
      if (!session) return s->Gone();
      *pid = session->pid;
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() override {
      GUARD;
      Session* session = s->Current();
      return session && session->pid == 0 ? S_OK : S_FALSE;
    }
  };

  struct VolumeFacet : ISimpleAudioVolume {
    SessionObject* s;
    explicit VolumeFacet(SessionObject* owner) : s(owner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
      return s->Query("ISimpleAudioVolume", iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return s->Ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return s->Unref("ISimpleAudioVolume"); }
    HRESULT STDMETHODCALLTYPE SetMasterVolume(float level, LPCGUID context) override {
      Stall("ISimpleAudioVolume::SetMasterVolume");
      GUARD;
      Log("ISimpleAudioVolume::SetMasterVolume(" + Number(level) + ", " + (context ? "context" : "null") + ")");
      if (HRESULT hr = Injected("ISimpleAudioVolume::SetMasterVolume")) return hr;
      if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
      Session* session = s->Current();
      if (!session) return s->Gone();
      session->level = level;
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMasterVolume(float* level) override {
      Stall("ISimpleAudioVolume::GetMasterVolume");
      GUARD;
      Log("ISimpleAudioVolume::GetMasterVolume");
      if (HRESULT hr = Injected("ISimpleAudioVolume::GetMasterVolume")) {
        *level = 0.77f;  // an out value is undefined after a failure
        return hr;
      }
      Session* session = s->Current();
      if (!session) return s->Gone();
      *level = session->level;
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMute(BOOL muted, LPCGUID) override {
      Stall("ISimpleAudioVolume::SetMute");
      GUARD;
      Log(std::string("ISimpleAudioVolume::SetMute(") + (muted ? "TRUE" : "FALSE") + ")");
      if (HRESULT hr = Injected("ISimpleAudioVolume::SetMute")) return hr;
      Session* session = s->Current();
      if (!session) return s->Gone();
      session->muted = muted != FALSE;
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMute(BOOL* muted) override {
      GUARD;
      Log("ISimpleAudioVolume::GetMute");
      if (HRESULT hr = Injected("ISimpleAudioVolume::GetMute")) return hr;
      Session* session = s->Current();
      if (!session) return s->Gone();
      *muted = session->muted ? TRUE : FALSE;
      return S_OK;
    }
  };

  size_t device_;
  size_t index_;
  ControlFacet control_{this};
  Control2Facet control2_{this};
  VolumeFacet volume_{this};
};

class SessionList : public IAudioSessionEnumerator, public Object {
 public:
  // The enumerator is a snapshot of the sessions at the time it was made.
  SessionList(size_t device, std::shared_ptr<bool> counted)
      : device_(device), count_(SessionsOf(device) ? SessionsOf(device)->size() : 0), counted_(std::move(counted)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != kIidIUnknown && iid != kIidIAudioSessionEnumerator) return E_NOINTERFACE;
    *out = Handout<IAudioSessionEnumerator>(this, this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return Unref("IAudioSessionEnumerator"); }
  HRESULT STDMETHODCALLTYPE GetCount(int* count) override {
    GUARD;
    Log("IAudioSessionEnumerator::GetCount");
    if (HRESULT hr = Injected("IAudioSessionEnumerator::GetCount")) {
      *count = 0x7FFF;  // an out value is undefined after a failure
      return hr;
    }
    *count = static_cast<int>(count_);
    // From now on the manager's new sessions are announced.
    *counted_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSession(int index, IAudioSessionControl** session) override {
    GUARD;
    Log("IAudioSessionEnumerator::GetSession(" + std::to_string(index) + ")");
    *session = nullptr;
    if (HRESULT hr = Injected("IAudioSessionEnumerator::GetSession")) return hr;
    if (Stale()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (index < 0 || static_cast<size_t>(index) >= count_) return E_INVALIDARG;
    *session = (new SessionObject(device_, static_cast<size_t>(index)))->Control();
    return S_OK;
  }

 private:
  size_t device_;
  size_t count_;
  std::shared_ptr<bool> counted_;
};

class SessionManager : public IAudioSessionManager2, public Object {
 public:
  explicit SessionManager(size_t device) : device_(device) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != kIidIUnknown && iid != kIidIAudioSessionManager && iid != kIidIAudioSessionManager2)
      return E_NOINTERFACE;
    *out = Handout<IAudioSessionManager2>(this, this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return Unref("IAudioSessionManager2"); }
  HRESULT STDMETHODCALLTYPE GetAudioSessionControl(LPCGUID, DWORD, IAudioSessionControl** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID, DWORD, ISimpleAudioVolume** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** out) override {
    Stall("IAudioSessionManager2::GetSessionEnumerator");
    GUARD;
    Log("IAudioSessionManager2::GetSessionEnumerator");
    *out = nullptr;
    if (HRESULT hr = Injected("IAudioSessionManager2::GetSessionEnumerator")) return hr;
    if (Stale()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    SessionList* list = new SessionList(device_, counted_);
    *out = Handout<IAudioSessionEnumerator>(list, list);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* client) override {
    GUARD;
    Log("IAudioSessionManager2::RegisterSessionNotification");
    if (!client) return E_POINTER;
    if (HRESULT hr = Injected("IAudioSessionManager2::RegisterSessionNotification")) return hr;
    const bool live = Registrable("IAudioSessionManager2::RegisterSessionNotification");
    client->AddRef();
    sessionClients.push_back({DeviceId(device_), counted_, client, live});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* client) override {
    GUARD;
    Log("IAudioSessionManager2::UnregisterSessionNotification");
    return Unregister(sessionClients, client, "IAudioSessionManager2::UnregisterSessionNotification");
  }

 private:
  size_t device_;
  std::shared_ptr<bool> counted_ = std::make_shared<bool>(false);
};

class PropertyStore : public IPropertyStore, public Object {
 public:
  explicit PropertyStore(std::wstring name) : name_(std::move(name)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != kIidIUnknown && iid != kIidIPropertyStore) return E_NOINTERFACE;
    *out = Handout<IPropertyStore>(this, this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return Unref("IPropertyStore"); }
  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    GUARD;
    Log("IPropertyStore::GetValue");
    PropVariantInit(value);
    if (HRESULT hr = Injected("IPropertyStore::GetValue")) return hr;
    // A key the store does not hold is an empty value, not a failure.
    if (key.fmtid != kPkeyDeviceFriendlyName.fmtid || key.pid != kPkeyDeviceFriendlyName.pid) return S_OK;
    value->pwszVal = TaskString(name_);
    if (!value->pwszVal) return E_OUTOFMEMORY;
    value->vt = VT_LPWSTR;
    return S_OK;
  }

 private:
  std::wstring name_;
};

class Device : public IMMDevice, public Object {
 public:
  Device(size_t index, std::wstring id, std::wstring name) : index_(index), id_(std::move(id)), name_(std::move(name)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != kIidIUnknown && iid != kIidIMMDevice) return E_NOINTERFACE;
    *out = Handout<IMMDevice>(this, this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return Unref("IMMDevice"); }
  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** out) override {
    GUARD;
    Log("IMMDevice::Activate(" + GuidText(iid) + ", " + std::to_string(context) + ", " +
        (params ? "params" : "null") + ")");
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = Injected("IMMDevice::Activate")) return hr;
    if (iid != kIidIAudioSessionManager2 && iid != kIidIAudioSessionManager) return E_NOINTERFACE;
    if (Stale()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    SessionManager* manager = new SessionManager(index_);
    *out = Handout<IAudioSessionManager2>(manager, manager);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** out) override {
    GUARD;
    Log("IMMDevice::OpenPropertyStore(" + std::to_string(access) + ")");
    *out = nullptr;
    if (HRESULT hr = Injected("IMMDevice::OpenPropertyStore")) return hr;
    if (access != STGM_READ) return E_ACCESSDENIED;
    PropertyStore* store = new PropertyStore(name_);
    *out = Handout<IPropertyStore>(store, store);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* out) override {
    GUARD;
    Log("IMMDevice::GetId");
    *out = nullptr;
    if (HRESULT hr = Injected("IMMDevice::GetId")) return hr;
    WCHAR* text = TaskString(id_);
    if (!text) return E_OUTOFMEMORY;
    *out = text;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    *state = 1;  // DEVICE_STATE_ACTIVE
    return S_OK;
  }

 private:
  size_t index_;
  std::wstring id_;
  std::wstring name_;
};

// The device at `index` of the world, handed out.
IMMDevice* NewDevice(size_t index) {
  Device* device = world.devices.empty() ? new Device(0, *world.endpoint, L"Speakers")
                                         : new Device(index, world.devices[index].id, world.devices[index].name);
  return Handout<IMMDevice>(device, device);
}

class DeviceCollection : public IMMDeviceCollection, public Object {
 public:
  // A snapshot of the active endpoints when it was made.
  DeviceCollection() : count_(world.devices.empty() ? (world.endpoint ? 1 : 0) : world.devices.size()) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != kIidIUnknown && iid != kIidIMMDeviceCollection) return E_NOINTERFACE;
    *out = Handout<IMMDeviceCollection>(this, this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return Unref("IMMDeviceCollection"); }
  HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
    GUARD;
    Log("IMMDeviceCollection::GetCount");
    *count = static_cast<UINT>(count_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** out) override {
    GUARD;
    Log("IMMDeviceCollection::Item(" + std::to_string(index) + ")");
    *out = nullptr;
    if (HRESULT hr = Injected("IMMDeviceCollection::Item")) return hr;
    if (Stale()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (index >= count_) return E_INVALIDARG;
    *out = NewDevice(index);
    return S_OK;
  }

 private:
  size_t count_;
};

class DeviceEnumerator : public IMMDeviceEnumerator, public Object {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != kIidIUnknown && iid != kIidIMMDeviceEnumerator) return E_NOINTERFACE;
    *out = Handout<IMMDeviceEnumerator>(this, this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return Unref("IMMDeviceEnumerator"); }
  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override {
    Stall("IMMDeviceEnumerator::EnumAudioEndpoints");
    GUARD;
    Log("IMMDeviceEnumerator::EnumAudioEndpoints(" + std::to_string(flow) + ", " + std::to_string(mask) + ")");
    *out = nullptr;
    if (HRESULT hr = Injected("IMMDeviceEnumerator::EnumAudioEndpoints")) return hr;
    if (flow != eRender || (mask & DEVICE_STATE_ACTIVE) == 0) return E_INVALIDARG;
    DeviceCollection* collection = new DeviceCollection();
    *out = Handout<IMMDeviceCollection>(collection, collection);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** out) override {
    GUARD;
    Log("IMMDeviceEnumerator::GetDefaultAudioEndpoint(" + std::to_string(flow) + ", " + std::to_string(role) +
        ")");
    *out = nullptr;
    if (HRESULT hr = Injected("IMMDeviceEnumerator::GetDefaultAudioEndpoint")) return hr;
    if (flow != eRender) return E_NOTFOUND;
    if (world.devices.empty()) {
      if (!world.endpoint) return E_NOTFOUND;
      *out = NewDevice(0);
      return S_OK;
    }
    for (size_t i = 0; i < world.devices.size(); ++i) {
      if (world.devices[i].isDefault) {
        *out = NewDevice(i);
        return S_OK;
      }
    }
    return E_NOTFOUND;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** out) override {
    GUARD;
    Log("IMMDeviceEnumerator::GetDevice(" + Utf8FromUtf16(id ? id : L"(null)") + ")");
    *out = nullptr;
    if (HRESULT hr = Injected("IMMDeviceEnumerator::GetDevice")) return hr;
    if (!id) return E_NOTFOUND;
    if (world.devices.empty()) {
      if (!world.endpoint || *world.endpoint != id) return E_NOTFOUND;
      *out = NewDevice(0);
      return S_OK;
    }
    for (size_t i = 0; i < world.devices.size(); ++i) {
      if (world.devices[i].id == id) {
        *out = NewDevice(i);
        return S_OK;
      }
    }
    return E_NOTFOUND;
  }
  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    GUARD;
    Log("IMMDeviceEnumerator::RegisterEndpointNotificationCallback");
    if (!client) return E_POINTER;
    if (HRESULT hr = Injected("IMMDeviceEnumerator::RegisterEndpointNotificationCallback")) return hr;
    const bool live = Registrable("IMMDeviceEnumerator::RegisterEndpointNotificationCallback");
    client->AddRef();
    endpointClients.push_back({client, live});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    GUARD;
    Log("IMMDeviceEnumerator::UnregisterEndpointNotificationCallback");
    return Unregister(endpointClients, client, "IMMDeviceEnumerator::UnregisterEndpointNotificationCallback");
  }
};

}  // namespace

// --- Control ------------------------------------------------------------------

// Calls each delivery on a thread of the world's own, as the service's
// callbacks arrive; a callback must return at once.
void Deliver(std::vector<std::function<void()>>& deliveries) {
  std::thread([&deliveries] {
    inCallback = true;
    for (auto& deliver : deliveries) {
      const auto started = std::chrono::steady_clock::now();
      deliver();
      if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(100)) {
        GUARD;
        misuse.push_back("a notification callback that blocked");
      }
    }
    inCallback = false;
  }).join();
}

void Reset(World next) {
  // The service goes, and another takes its place: nothing that was
  // registered with the old one stays so, and its sessions tell their
  // clients that they are disconnected.
  std::vector<std::function<void()>> deliveries;
  std::vector<IUnknown*> released;
  {
    GUARD;
    for (const auto& r : eventClients) {
      IAudioSessionEvents* client = r.client;
      if (r.live) deliveries.push_back([client] { client->OnSessionDisconnected(DisconnectReasonServerShutdown); });
      released.push_back(client);
    }
    for (const auto& r : endpointClients) released.push_back(r.client);
    for (const auto& r : sessionClients) released.push_back(r.client);
    endpointClients.clear();
    sessionClients.clear();
    eventClients.clear();
    world = std::move(next);
    ++generation;
    callCounts.clear();
    calls.clear();
    misuse.clear();
  }
  if (!deliveries.empty()) Deliver(deliveries);
  for (IUnknown* client : released) client->Release();
}

World Current() {
  GUARD;
  return world;
}

size_t Registrations() {
  GUARD;
  return endpointClients.size() + sessionClients.size() + eventClients.size();
}

void Change(World next) {
  std::vector<std::function<void()>> deliveries;
  {
    GUARD;
    const World before = world;
    world = std::move(next);
    world.stall.clear();
    auto indexOf = [](const World& w, const std::wstring& id) {
      for (size_t i = 0; i < w.devices.size(); ++i)
        if (w.devices[i].id == id) return static_cast<long>(i);
      return -1L;
    };
    auto defaultOf = [](const World& w) {
      for (const win32sim::Device& d : w.devices)
        if (d.isDefault) return d.id;
      return std::wstring();
    };
    // Each delivery holds its own reference to the client, as the service's would.
    auto toEndpoints = [&](std::function<void(IMMNotificationClient*)> call) {
      for (const auto& r : endpointClients) {
        if (!r.live) continue;
        IMMNotificationClient* client = r.client;
        client->AddRef();
        deliveries.push_back([client, call] {
          call(client);
          client->Release();
        });
      }
    };
    for (const win32sim::Device& d : before.devices) {
      if (indexOf(world, d.id) < 0) toEndpoints([id = d.id](IMMNotificationClient* c) { c->OnDeviceRemoved(id.c_str()); });
    }
    for (const win32sim::Device& d : world.devices) {
      if (indexOf(before, d.id) < 0) toEndpoints([id = d.id](IMMNotificationClient* c) { c->OnDeviceAdded(id.c_str()); });
    }
    if (defaultOf(before) != defaultOf(world)) {
      toEndpoints([id = defaultOf(world)](IMMNotificationClient* c) {
        c->OnDefaultDeviceChanged(eRender, eConsole, id.c_str());
        c->OnDefaultDeviceChanged(eRender, eMultimedia, id.c_str());
      });
    }
    for (size_t j = 0; j < world.devices.size(); ++j) {
      const win32sim::Device& now = world.devices[j];
      const long i = indexOf(before, now.id);
      if (i < 0) continue;
      const std::vector<Session>& was = before.devices[static_cast<size_t>(i)].sessions;
      for (const auto& r : eventClients) {
        if (!r.live || r.device != now.id || r.session >= was.size()) continue;
        IAudioSessionEvents* client = r.client;
        if (r.session >= now.sessions.size() || now.sessions[r.session].pid != was[r.session].pid) {
          client->AddRef();
          deliveries.push_back([client] {
            client->OnStateChanged(AudioSessionStateExpired);
            client->Release();
          });
          continue;
        }
        const Session& a = was[r.session];
        const Session& b = now.sessions[r.session];
        if (a.level != b.level || a.muted != b.muted) {
          client->AddRef();
          deliveries.push_back([client, level = b.level, muted = b.muted] {
            client->OnSimpleVolumeChanged(level, muted ? TRUE : FALSE, nullptr);
            client->Release();
          });
        }
        if (a.displayName != b.displayName) {
          client->AddRef();
          deliveries.push_back([client, name = b.displayName.value_or(std::wstring())] {
            client->OnDisplayNameChanged(name.c_str(), nullptr);
            client->Release();
          });
        }
      }
      // A session of a pid the device did not have there before is new.
      for (size_t k = 0; k < now.sessions.size(); ++k) {
        if (k < was.size() && was[k].pid == now.sessions[k].pid) continue;
        for (const auto& r : sessionClients) {
          // Before the manager's first GetCount, creations are dropped.
          if (!r.live || r.device != now.id || !*r.counted) continue;
          IAudioSessionNotification* client = r.client;
          client->AddRef();
          IAudioSessionControl* control = (new SessionObject(j, k))->Control();
          deliveries.push_back([client, control] {
            client->OnSessionCreated(control);
            control->Release();
            client->Release();
          });
        }
      }
    }
  }
  Deliver(deliveries);
}
std::recursive_mutex& Lock() { return bigLock; }
Live LiveCounts() {
  GUARD;
  return live;
}
const std::vector<std::string>& Calls() { return calls; }
const std::vector<std::string>& Misuse() { return misuse; }

Apartment ThreadApartment(int* depth) {
  *depth = apartment.depth;
  return apartment.kind;
}

void SetDelayHook(PfnDliHook* hook) { delayHook = hook; }

FARPROC NotifyDelayHook(unsigned notification, const char* library) {
  if (!delayHook || !*delayHook) return nullptr;
  DelayLoadInfo info{};
  info.cb = sizeof info;
  info.szDll = library;
  info.dlp.fImportByName = TRUE;
  info.dlp.szProcName = "node_module_register";
  return (*delayHook)(notification, &info);
}

HMODULE MainExecutable() { return kMainExecutable; }

std::wstring Utf16FromUtf8(const std::string& text) { return Decode(65001, text); }
std::string Utf8FromUtf16(const std::wstring& text) { return Encode(65001, text); }

}  // namespace win32sim

using namespace win32sim;

// --- The platform's exports ---------------------------------------------------

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD mode) {
  GUARD;
  Log("CoInitializeEx(" + std::to_string(mode) + ")");
  if (HRESULT hr = Injected("CoInitializeEx")) return hr;
  if (reserved) return E_INVALIDARG;
  const Apartment wanted = (mode & COINIT_APARTMENTTHREADED) ? Apartment::Single : Apartment::Multi;
  if (apartment.kind == Apartment::None) {
    apartment = {wanted, 1};
    return S_OK;
  }
  if (apartment.kind != wanted) return RPC_E_CHANGED_MODE;
  ++apartment.depth;
  return S_FALSE;
}

HRESULT WINAPI CoInitialize(LPVOID reserved) {
  GUARD;
  Log("CoInitialize");
  if (HRESULT hr = Injected("CoInitialize")) return hr;
  if (reserved) return E_INVALIDARG;
  switch (apartment.kind) {
    case Apartment::None:
      apartment = {Apartment::Single, 1};
      return S_OK;
    case Apartment::Single:
      ++apartment.depth;
      return S_FALSE;
    case Apartment::Multi:
      return RPC_E_CHANGED_MODE;
  }
  return E_FAIL;
}

void WINAPI CoUninitialize() {
  GUARD;
  Log("CoUninitialize");
  if (apartment.depth == 0) {
    misuse.push_back("CoUninitialize without a matching CoInitialize");
    return;
  }
  if (--apartment.depth == 0) apartment.kind = Apartment::None;
}

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* out) {
  GUARD;
  Log("CoCreateInstance(" + GuidText(clsid) + ", " + (outer ? "outer" : "null") + ", " + std::to_string(context) +
      ", " + GuidText(iid) + ")");
  if (!out) return E_POINTER;
  *out = nullptr;
  if (HRESULT hr = Injected("CoCreateInstance")) return hr;
  if (apartment.kind == Apartment::None) return 0x800401F0;  // CO_E_NOTINITIALIZED
  if (clsid != kClsidMMDeviceEnumerator) return 0x80040154;  // REGDB_E_CLASSNOTREG
  if (outer) return 0x80040110;                              // CLASS_E_NOAGGREGATION
  DeviceEnumerator* enumerator = new DeviceEnumerator();
  HRESULT hr = enumerator->QueryInterface(iid, out);
  if (FAILED(hr)) delete enumerator;
  return hr;
}

void WINAPI CoTaskMemFree(LPVOID p) {
  GUARD;
  if (!p) return;
  Log("CoTaskMemFree");
  if (!strings.erase(p)) {
    misuse.push_back("CoTaskMemFree of memory the runtime did not allocate");
    return;
  }
  --live.strings;
  std::free(p);
}

HRESULT WINAPI PropVariantClear(PROPVARIANT* value) {
  GUARD;
  if (!value) return E_INVALIDARG;
  if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
  PropVariantInit(value);
  return S_OK;
}

HRESULT WINAPI SHLoadIndirectString(LPCWSTR source, LPWSTR out, UINT capacity, void** reserved) {
  GUARD;
  Log("SHLoadIndirectString(" + Utf8FromUtf16(source ? source : L"(null)") + ")");
  if (!source || !out || capacity == 0 || reserved) return E_INVALIDARG;
  if (HRESULT hr = Injected("SHLoadIndirectString")) return hr;
  auto it = world.resources.find(source);
  if (it == world.resources.end()) return 0x80070716;  // HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND)
  const size_t n = std::min<size_t>(it->second.size(), capacity - 1);
  std::copy(it->second.begin(), it->second.begin() + n, out);
  out[n] = L'\0';
  return S_OK;
}

HANDLE WINAPI OpenProcess(DWORD access, BOOL inherit, DWORD pid) {
  GUARD;
  Log("OpenProcess(" + Hex(access) + ", " + std::to_string(inherit) + ", " + std::to_string(pid) + ")");
  if (Injected("OpenProcess")) return nullptr;
  auto it = world.processes.find(pid);
  if (it == world.processes.end() || !it->second) return nullptr;
  HANDLE h = reinterpret_cast<HANDLE>(nextHandle += 4);
  handles[h] = pid;
  ++live.handles;
  return h;
}

BOOL WINAPI CloseHandle(HANDLE h) {
  GUARD;
  Log("CloseHandle");
  if (!handles.erase(h)) {
    misuse.push_back("CloseHandle of a handle that is not open");
    return FALSE;
  }
  --live.handles;
  return TRUE;
}

DWORD WINAPI K32GetProcessImageFileNameA(HANDLE h, LPSTR buffer, DWORD size) {
  GUARD;
  Log("K32GetProcessImageFileNameA(" + std::to_string(size) + ")");
  auto it = handles.find(h);
  if (it == handles.end()) return 0;
  if (Injected("K32GetProcessImageFileNameA")) {
    std::memset(buffer, 'X', size);  // what a failed call leaves is not a path
    return 0;
  }
  const std::string bytes = Encode(world.acp, *world.processes[it->second]);
  if (bytes.size() + 1 > size) {
    std::memcpy(buffer, bytes.data(), size);  // cut, unterminated: the call fails
    return 0;
  }
  std::memcpy(buffer, bytes.c_str(), bytes.size() + 1);
  return static_cast<DWORD>(bytes.size());
}

// The process's image as a file path: its volume as drive C:.
BOOL WINAPI QueryFullProcessImageNameW(HANDLE h, DWORD flags, LPWSTR out, PDWORD size) {
  GUARD;
  Log("QueryFullProcessImageNameW");
  auto it = handles.find(h);
  if (it == handles.end() || flags != 0 || !out || !size) return FALSE;
  if (Injected("QueryFullProcessImageNameW")) return FALSE;
  std::wstring path = *world.processes[it->second];
  static const std::wstring kVolume = L"\\Device\\HarddiskVolume3";
  if (path.compare(0, kVolume.size(), kVolume) == 0) path = L"C:" + path.substr(kVolume.size());
  if (path.size() + 1 > *size) return FALSE;  // ERROR_INSUFFICIENT_BUFFER
  std::copy(path.begin(), path.end(), out);
  out[path.size()] = L'\0';
  *size = static_cast<DWORD>(path.size());
  return TRUE;
}

// A version resource here is its description in UTF-16 units after a
// marker; only VerQueryValueW reads it.
constexpr uint32_t kVersionMarker = 0x56455253;

DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle) {
  GUARD;
  Log("GetFileVersionInfoSizeW(" + Utf8FromUtf16(path ? path : L"(null)") + ")");
  if (handle) *handle = 0;
  if (!path || Injected("GetFileVersionInfoSizeW")) return 0;
  auto it = world.versions.find(path);
  if (it == world.versions.end()) return 0;  // ERROR_RESOURCE_TYPE_NOT_FOUND
  return static_cast<DWORD>(sizeof kVersionMarker + (it->second.size() + 1) * sizeof(WCHAR));
}

BOOL WINAPI GetFileVersionInfoW(LPCWSTR path, DWORD, DWORD size, LPVOID data) {
  GUARD;
  Log("GetFileVersionInfoW");
  if (!path || !data || Injected("GetFileVersionInfoW")) return FALSE;
  auto it = world.versions.find(path);
  if (it == world.versions.end()) return FALSE;
  const size_t need = sizeof kVersionMarker + (it->second.size() + 1) * sizeof(WCHAR);
  if (size < need) return FALSE;
  std::memcpy(data, &kVersionMarker, sizeof kVersionMarker);
  auto* text = reinterpret_cast<WCHAR*>(static_cast<char*>(data) + sizeof kVersionMarker);
  std::copy(it->second.begin(), it->second.end(), text);
  text[it->second.size()] = L'\0';
  return TRUE;
}

BOOL WINAPI VerQueryValueW(LPCVOID block, LPCWSTR sub, LPVOID* out, PUINT length) {
  GUARD;
  Log("VerQueryValueW(" + Utf8FromUtf16(sub ? sub : L"(null)") + ")");
  if (!block || !sub || !out || !length) return FALSE;
  if (std::memcmp(block, &kVersionMarker, sizeof kVersionMarker) != 0) {
    misuse.push_back("VerQueryValueW of a block GetFileVersionInfoW did not fill");
    return FALSE;
  }
  // US English in Unicode, as most executables have it.
  static WORD translation[2] = {0x0409, 0x04B0};
  const std::wstring asked = sub;
  if (asked == L"\\VarFileInfo\\Translation") {
    *out = translation;
    *length = sizeof translation;
    return TRUE;
  }
  if (asked == L"\\StringFileInfo\\040904b0\\FileDescription" ||
      asked == L"\\StringFileInfo\\040904B0\\FileDescription") {
    auto* text = reinterpret_cast<WCHAR*>(const_cast<char*>(static_cast<const char*>(block)) + sizeof kVersionMarker);
    *out = text;
    *length = static_cast<UINT>(std::wcslen(text) + 1);
    return TRUE;
  }
  return FALSE;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
  Log(std::string("GetModuleHandleA(") + (name ? name : "null") + ")");
  return name ? nullptr : kMainExecutable;
}

int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength, LPWSTR out,
                               int capacity) {
  GUARD;
  if (Injected("MultiByteToWideChar")) return 0;
  if (!source || sourceLength == 0 || flags != 0) return 0;
  const std::string bytes =
      sourceLength < 0 ? std::string(source, std::strlen(source) + 1) : std::string(source, sourceLength);
  const std::wstring wide = Decode(CodePage(codePage), bytes);
  if (capacity == 0) return static_cast<int>(wide.size());
  if (static_cast<size_t>(capacity) < wide.size()) return 0;  // ERROR_INSUFFICIENT_BUFFER
  std::copy(wide.begin(), wide.end(), out);
  return static_cast<int>(wide.size());
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, LPSTR out,
                               int capacity, LPCSTR, LPBOOL) {
  GUARD;
  if (Injected("WideCharToMultiByte")) return 0;
  if (!source || sourceLength == 0 || flags != 0) return 0;
  const std::wstring wide =
      sourceLength < 0 ? std::wstring(source, std::wcslen(source) + 1) : std::wstring(source, sourceLength);
  const std::string bytes = Encode(CodePage(codePage), wide);
  if (capacity == 0) return static_cast<int>(bytes.size());
  if (static_cast<size_t>(capacity) < bytes.size()) return 0;  // ERROR_INSUFFICIENT_BUFFER
  std::memcpy(out, bytes.data(), bytes.size());
  return static_cast<int>(bytes.size());
}

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD id, DWORD language, LPWSTR buffer, DWORD size,
                            va_list* arguments) {
  GUARD;
  Log("FormatMessageW(" + Hex(flags) + ", " + Hex(id) + ", " + std::to_string(language) + ", " +
      std::to_string(size) + ")");
  if (Injected("FormatMessageW")) return 0;
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || source || arguments || language != 0 || !buffer) return 0;
  const std::wstring* text = nullptr;
  if (auto it = world.messages.find(id); it != world.messages.end())
    text = &it->second;
  else if (auto known = kSystemMessages.find(id); known != kSystemMessages.end())
    text = &known->second;
  if (!text || text->size() + 1 > size) return 0;  // ERROR_MR_MID_NOT_FOUND, ERROR_INSUFFICIENT_BUFFER
  std::copy(text->begin(), text->end(), buffer);
  buffer[text->size()] = L'\0';
  return static_cast<DWORD>(text->size());
}

}  // extern "C"
