// The simulated Windows platform: the component-object runtime, the audio
// endpoint and session service and the kernel calls the module makes, each
// behaving as the platform documents, failure statuses included. Tests set the
// world up and read it back through world.h.
#include "world.h"

#include <audiopolicy.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <psapi.h>
#include <shlwapi.h>
#include <winver.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace win32sim {
namespace {

World world;
// Every call and control takes it: the module calls from a thread of its own.
std::recursive_mutex bigLock;
// How deep this thread holds it, so that a stalled call can let go of it.
thread_local int lockDepth = 0;
struct Guard {
  Guard() {
    bigLock.lock();
    ++lockDepth;
  }
  ~Guard() {
    --lockDepth;
    bigLock.unlock();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};
#define GUARD Guard guard
// Moves each time the world is reset: everything handed out before belongs
// to a system that is gone.
unsigned generation = 0;
// Moves each time the audio service goes away (a reset, a silent restart,
// an outage): what it served before, sessions, their managers, endpoint
// volumes and meters, is dead. The endpoint builder, a separate service
// ("Audio Endpoint Builder Algorithm"), serves the enumerator, the devices,
// their property stores and the endpoint notifications, and lives on.
unsigned audioGeneration = 0;
// The audio service is down: every Activate of an audio interface answers
// AUDCLNT_E_SERVICE_NOT_RUNNING until a change() brings it back.
bool serviceDown = false;
// Devices that went away and came back: what was activated on one before
// its last return is invalidated for good.
unsigned bounceClock = 0;
std::map<std::wstring, unsigned> bouncedAt;
size_t pins = 0;
// Set while the world itself lets go of what it handed to a callback.
thread_local bool worldReleasing = false;
// The world was given as one endpoint and its sessions, not as devices.
bool single = false;
// Calls per operation name since the last Reset. Change leaves the counts running, so a failure
// bound to the n-th call can fall after a change.
std::map<std::string, unsigned> callCounts;
// Filled while world.log is set, whereas misuse is recorded regardless. Reset empties both and
// Change keeps both.
std::vector<std::string> calls;
std::vector<std::string> misuse;
// References, strings and handles the client still holds. Reset does not zero them, because what
// was handed out before it stays the client's to give back.
Live live{0, 0, 0};
// Addresses TaskString gave out that have not been freed yet. CoTaskMemFree releases a pointer
// only if it finds it here.
std::set<void*> strings;
struct OpenedProcess {
  uint32_t pid;
  DWORD access;
};
// Open process handles with the access they were opened for, which Queryable checks before an
// image name is given.
std::map<HANDLE, OpenedProcess> handles;
// Grows by 4 before each use, so the first handle is 0x104 and no value comes twice in practice.
// Processes and events draw from the same counter; CloseHandle relies on that to tell the two
// kinds apart by lookup.
uintptr_t nextHandle = 0x100;
// Points at the hook variable, not at the hook, so the hook is read afresh at each notification.
PfnDliHook* delayHook = nullptr;
// An identity to compare with: GetModuleHandleA(null) and MainExecutable both answer it, and
// nothing here reads through it.
HMODULE const kMainExecutable = reinterpret_cast<HMODULE>(uintptr_t{0x140000000});
// Sessions announced by change() under enumeratorLags, which enumerators
// miss until the next change(): device id and instance.
std::set<std::pair<std::wstring, std::wstring>> unlisted;

// The depth counts initialisations not yet undone on this thread, and the kind is None exactly
// when the depth is 0.
struct ThreadState {
  Apartment kind = Apartment::None;
  int depth = 0;
};
// Per thread, as apartments are: initialising one thread leaves another at None, and
// CoCreateInstance refuses to work there.
thread_local ThreadState apartment;
// Set on the world's notification threads while they call a client back.
thread_local bool inCallback = false;
// Calls that fail set it and successful ones leave it as it was, so it means something only right
// after a failure.
thread_local DWORD lastError = 0;

// The clients' notification registrations; `live` is false for one made
// outside the multithreaded apartment, to which nothing is delivered.
// IMMDeviceEnumerator::RegisterEndpointNotificationCallback: "These methods
// do not call the client's IMMNotificationClient::AddRef and
// IMMNotificationClient::Release implementations", so the world holds no
// reference to an endpoint client; the two session registrations do
// (IAudioSessionManager2::RegisterSessionNotification,
// IAudioSessionControl::RegisterAudioSessionNotification: "it calls the
// AddRef method").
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
// Keyed by device and instance, not by the session object it was made through. Releasing that
// object therefore leaves the registration in force until it is unregistered or the service goes.
struct EventsRegistration {
  std::wstring device;
  std::wstring instance;
  IAudioSessionEvents* client;
  bool live;
};
// IAudioEndpointVolume::RegisterControlChangeNotify: "If the method succeeds,
// it calls the AddRef method on the client's IAudioEndpointVolumeCallback".
struct VolumeRegistration {
  std::wstring device;
  IAudioEndpointVolumeCallback* client;
  bool live;
};
std::vector<VolumeRegistration> volumeClients;
std::vector<EndpointRegistration> endpointClients;
std::vector<SessionRegistration> sessionClients;
std::vector<EventsRegistration> eventClients;

// The loading thread may already live in an apartment when the module loads.
struct LoaderApartment {
  // Runs during static initialisation, on the thread that loads the code. The depth starts at 1,
  // as if someone else had initialised already, so a later matching CoInitializeEx answers S_FALSE
  // and a different mode RPC_E_CHANGED_MODE. An unset or unknown value leaves the thread without
  // an apartment.
  LoaderApartment() {
    const char* kind = std::getenv("WIN32SIM_APARTMENT");
    if (kind && std::strcmp(kind, "mta") == 0) apartment = {Apartment::Multi, 1};
    if (kind && std::strcmp(kind, "sta") == 0) apartment = {Apartment::Single, 1};
  }
} loaderApartment;

// Returns the status of a call that failed.
#define RETURN_FAILED(call)              \
  do {                                   \
    const HRESULT status_ = (call);      \
    if (FAILED(status_)) return status_; \
  } while (0)

constexpr GUID kClsidMMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr GUID kIidIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID kIidIMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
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
constexpr GUID kIidISimpleAudioVolume = {0x87CE5498, 0x68D6, 0x44E5, {0x92, 0x15, 0x6D, 0xA4, 0x7E, 0xF8, 0x83, 0xD8}};
constexpr GUID kIidIMMDeviceCollection = {0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
constexpr GUID kIidIPropertyStore = {0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
constexpr GUID kIidIAudioEndpointVolume = {
    0x5CDF2C82, 0x841E, 0x4546, {0x97, 0x22, 0x0C, 0xF7, 0x40, 0x78, 0x22, 0x9A}};
constexpr GUID kIidIAudioMeterInformation = {
    0xC02216F6, 0x8C67, 0x4B5B, {0x9D, 0x00, 0xD0, 0x08, 0xE7, 0x3E, 0x00, 0x64}};
// The one key PropertyStore::GetValue answers with text. Change reports a renamed device under the
// same key.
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

// Uppercase digits without padding, so 0x0410 is logged as 0x410.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// The text takes 38 characters and a terminator, 39 of the 40 bytes.
std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Seventeen significant digits keep any two doubles apart, so the log shows the exact float that
// was passed: 0.1f appears as 0.10000000149011612.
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

// What a call is made on: a device, and a session's process.
struct Target {
  // Borrowed from the caller for the length of one call. Null means the call is not made on a
  // device, and a failure bound to a device then passes it by.
  const std::wstring* device = nullptr;
  std::optional<uint32_t> pid;
};
Target OnDevice(const std::wstring* device) { return {device, std::nullopt}; }

// Counts the call and answers the status the world injects for it, if any.
// A failure bound to a device or a process fails only the calls made on it.
HRESULT Injected(const std::string& op, Target target = {}) {
  if (inCallback) misuse.push_back(op + " called inside a notification callback");
  const unsigned n = ++callCounts[op];
  // A call the world makes hang waits without the world's lock, so that the
  // tests' own thread, and the service's callbacks, go on meanwhile.
  auto stalled = world.stall.find(op);
  if (stalled != world.stall.end() && stalled->second > 0) {
    const unsigned ms = stalled->second;
    const int depth = lockDepth;
    for (int i = 0; i < depth; ++i) bigLock.unlock();
    lockDepth = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    for (int i = 0; i < depth; ++i) bigLock.lock();
    lockDepth = depth;
  }
  auto it = world.fail.find(op);
  if (it == world.fail.end()) return S_OK;
  const Failure& failure = it->second;
  if (!failure.device.empty() && (!target.device || *target.device != failure.device)) return S_OK;
  if (failure.pid && (!target.pid || *target.pid != *failure.pid)) return S_OK;
  if (failure.at != 0 && failure.at != n) return S_OK;
  return failure.status;
}

// The pointer leads into world.devices and dies when the world is next assigned, so use it under
// the lock and keep the id instead. With duplicate ids the first wins.
win32sim::Device* FindDevice(const std::wstring& id) {
  for (win32sim::Device& d : world.devices)
    if (d.id == id) return &d;
  return nullptr;
}

// Accepts a null device so that FindDevice's answer can be passed straight in. The result is as
// short-lived as the device pointer.
Session* FindSession(win32sim::Device* device, const std::wstring& instance) {
  if (!device) return nullptr;
  for (Session& s : device->sessions)
    if (s.instance == instance) return &s;
  return nullptr;
}

// A copy of the text that the caller frees with CoTaskMemFree.
WCHAR* TaskString(const std::wstring& value);

// Whether a registration may be made now: from the multithreaded apartment,
// and never inside a callback (IAudioSessionNotification: "The application
// must not register or unregister notification callbacks during an event
// callback"). What breaks a rule is recorded as misuse.
bool Registrable(const std::string& what) {
  // A false answer does not refuse the registration: callers still store it and return S_OK, but
  // with live false, so no delivery is ever made for it. The callback rule is merely recorded and
  // does not affect the result.
  if (inCallback) misuse.push_back(what + " inside a notification callback");
  if (apartment.kind != Apartment::Multi) {
    misuse.push_back(what + " from a thread outside the multithreaded apartment: it will hear nothing");
    return false;
  }
  return true;
}

// IMMDeviceEnumerator::UnregisterEndpointNotificationCallback: E_NOTFOUND,
// "The specified notification interface was not found". `holds`: the
// registration held a reference, which unregistering releases.
template <class Registration, class Client>
HRESULT Unregister(std::vector<Registration>& list, Client* client, const std::string& what, bool holds) {
  if (inCallback) misuse.push_back(what + " inside a notification callback");
  if (!client) return E_POINTER;
  if (HRESULT hr = Injected(what)) return hr;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->client == client) {
      list.erase(it);
      if (holds) client->Release();
      return S_OK;
    }
  }
  return E_NOTFOUND;
}

// --- Text in code pages -----------------------------------------------------

std::vector<uint32_t> CodePoints(const std::wstring& units) {
  std::vector<uint32_t> points;
  for (size_t i = 0; i < units.size(); ++i) {
    // Keeps the low 16 bits, since wchar_t may be wider than a UTF-16 unit.
    uint32_t c = static_cast<uint16_t>(units[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) {
      uint32_t d = static_cast<uint16_t>(units[i + 1]);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra increment below then skips the second unit.
        points.push_back(0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD. The unit after it is not consumed and is
    // read on its own next.
    points.push_back(c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
  }
  return points;
}

// The reverse of the pairing in CodePoints: 0x1F600 less 0x10000 is 0xF600, whose upper bits give
// D83D and lower ten bits DE00.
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
    // Any page other than UTF-8 is read as 1252. Bytes 0x80 to 0x9F go through the table, so 0x80
    // becomes U+20AC; the others stand for themselves, so 0xE9 is U+00E9.
    for (unsigned char b : bytes) AppendUnits(out, b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
    return out;
  }
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char b = bytes[i];
    // The high bits of the first byte tell how many continuation bytes follow: 0xC3 announces one,
    // 0xE2 two, 0xF0 three. A stray continuation byte such as 0x82, or 0xF8 and above, gives -1
    // and is invalid.
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    uint32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    bool ok = extra >= 0;
    for (int k = 1; ok && k <= extra; ++k) {
      // The length test comes first, so a sequence cut off at the end of the text is found invalid
      // without reading past it.
      if (i + k >= bytes.size() || (static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
      // 0x20AC.
      cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
    }
    // The smallest value each length may carry. C0 80 decodes to 0, below 0x80, and is rejected as
    // overlong. The test of ok comes first and keeps an index of -1 out of this table.
    static constexpr uint32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      AppendUnits(out, 0xFFFD);
      // Moves on by one byte, not by the announced length, so a valid character right after a
      // broken one is still found. A lone E2 82 therefore yields two U+FFFD.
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
  // Working on code points means a pair is encoded as one character. A lone surrogate arrives as
  // U+FFFD, which is three bytes in UTF-8 and '?' in the other pages.
  for (uint32_t cp : CodePoints(units)) {
    if (codePage == 65001) {
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        // Three bytes for the range up to 0xFFFF: U+20AC splits into 2, 2 and 0x2C and becomes E2
        // 82 AC.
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
    // Stays '?' unless the code point equals its own byte or is found in the table. U+20AC is
    // entry 0 and becomes 0x80, while U+0080 is in neither place and stays '?'.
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

// CP_ACP means the system's own page, which the world chooses. Other numbers pass through
// unchanged.
unsigned CodePage(UINT requested) { return requested == CP_ACP ? world.acp : requested; }

WCHAR* TaskString(const std::wstring& value) {
  // calloc zeroes one unit more than the text has, and that unit is the terminator, since the copy
  // below leaves it out. An empty text still gives a real block to free, so null means out of
  // memory alone.
  auto* text = static_cast<WCHAR*>(std::calloc(value.size() + 1, sizeof(WCHAR)));
  if (!text) return nullptr;
  std::memcpy(text, value.c_str(), value.size() * sizeof(WCHAR));
  strings.insert(text);
  ++live.strings;
  return text;
}

// --- The service's callbacks ----------------------------------------------------

using Delivery = std::function<void()>;

// IMMNotificationClient, IAudioSessionEvents: the callbacks "must be
// nonblocking"; one that takes longer than this is recorded as blocking.
std::chrono::microseconds CallbackLimit() {
  // Read once, at the first delivery. Changing the variable afterwards has no effect, and text
  // that is not a number counts as 0 ms.
  static const long ms = [] {
    const char* given = std::getenv("WIN32SIM_CALLBACK_MS");
    return given ? std::atol(given) : 10L;
  }();
  return std::chrono::milliseconds(ms);
}

// Marks the thread for the length of the delivery, which is how Injected and the registration
// calls notice a client calling in from a callback. The time covers the whole delivery, including
// the client's release and any wait for a lock inside it.
void Run(const Delivery& deliver) {
  inCallback = true;
  const auto started = std::chrono::steady_clock::now();
  deliver();
  const auto took = std::chrono::steady_clock::now() - started;
  inCallback = false;
  if (took > CallbackLimit()) {
    GUARD;
    misuse.push_back("a notification callback that blocked for " +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms");
  }
}

// Delivers on two threads of the world's own at once, as the service calls
// from more than one, and waits for both.
void DeliverNow(const std::vector<Delivery>& deliveries) {
  // The caller must not hold the world's lock. Deliveries to endpoint clients take it, and one
  // running on the second thread would block while the join here waits for that thread.
  if (deliveries.empty()) return;
  std::atomic<size_t> next{0};
  auto serve = [&] {
    // The atomic increment gives each index to exactly one thread. Deliveries start in list order,
    // but two overlap, so a client must not count on the order in which they arrive.
    for (size_t i; (i = next++) < deliveries.size();) Run(deliveries[i]);
  };
  std::thread other(serve);
  serve();
  other.join();
}

// What the service tells later, on a thread of its own: the notifications
// of a client's own changes.
class Later {
 public:
  // May be called with the world's lock held: it takes its own mutex alone, and Serve does not
  // hold that mutex while a delivery runs.
  void Post(Delivery delivery) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The thread starts with the first delivery and is detached, as Serve has no way out of its
    // loop.
    if (!started_) {
      started_ = true;
      std::thread([this] { Serve(); }).detach();
    }
    queue_.push_back(std::move(delivery));
    wake_.notify_all();
  }
  // Waits until everything posted has been delivered.
  void Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    // An empty queue is not enough, because the last delivery leaves the queue before it runs;
    // busy_ covers that time. Waiting with the world's lock held could block the delivery being
    // waited for, so Reset and Change drain first and lock afterwards.
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Delivery delivery = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      // Unlocked while the client runs, so that further deliveries can be posted meanwhile, even
      // by the delivery itself. With a single thread serving the queue, deliveries arrive in the
      // order they were posted.
      lock.unlock();
      Run(delivery);
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Delivery> queue_;
  bool started_ = false;
  bool busy_ = false;
};
// Allocated and never deleted, because the detached thread goes on using the mutex and condition
// variables until the process ends. A plain static would be destroyed under it at exit.
Later& later = *new Later();

// Endpoint clients are called without a reference of the service's: an
// unregistration waits until no call to the client is in flight.
std::map<IMMNotificationClient*, int> inFlight;

Delivery ToEndpointClient(IMMNotificationClient* client, std::function<void(IMMNotificationClient*)> call) {
  // Counted when the delivery is made, under the caller's lock, not when it starts. A delivery
  // still waiting in the list thus also holds up an unregistration, and each one made has to be
  // run or the count never falls.
  ++inFlight[client];
  return [client, call] {
    call(client);
    // Taken after the client has returned: the client runs without the lock, which is needed here
    // for the shared count.
    GUARD;
    if (--inFlight[client] == 0) inFlight.erase(client);
  };
}

// --- COM objects --------------------------------------------------------------

// Every reference handed out counts in live.objects until it is released.
class Object {
 public:
  // `audio`: served by the audio service; else by the endpoint builder.
  explicit Object(bool audio = true) : audio_(audio) {}
  virtual ~Object() = default;
  // Made by a service that has gone away since: AUDCLNT_E_SERVICE_NOT_RUNNING,
  // "The Windows audio service is not running", for every call.
  bool Stale() const { return made_ != generation || (audio_ && audioMade_ != audioGeneration); }
  // An audio interface activated on a device before it last came back.
  bool Invalidated(const std::wstring& device) const {
    auto bounced = bouncedAt.find(device);
    return audio_ && bounced != bouncedAt.end() && bounced->second > born_;
  }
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
      // Audio Sessions, and each notification interface: a client must not
      // let go of the object that is calling it from inside the call.
      if (inCallback && !worldReleasing)
        misuse.push_back(std::string(iface) + " released for the last time inside a notification callback");
      delete this;
      return 0;
    }
    return refs_;
  }

 private:
  ULONG refs_ = 0;
  bool audio_;
  unsigned made_ = generation;
  unsigned audioMade_ = audioGeneration;
  unsigned born_ = bounceClock;
};

template <class I>
I* Handout(I* facet, Object* owner) {
  // The owner is passed separately because a session's facets are members and not Objects
  // themselves. For the other classes both arguments are the same object.
  owner->Ref();
  return facet;
}

// Whether the endpoint with this id can be used now.
HRESULT EndpointStatus(const Object& object, const std::wstring& id) {
  if (object.Stale()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  // Recovering from an Invalid-Device Error: what was activated on a device
  // that went away stays invalid, even once the device is back.
  if (object.Invalidated(id)) return AUDCLNT_E_DEVICE_INVALIDATED;
  win32sim::Device* device = FindDevice(id);
  // IMMDevice::Activate, AUDCLNT_E_DEVICE_INVALIDATED: "The user has removed
  // either the audio endpoint device or the adapter device".
  if (!device || device->state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
  return S_OK;
}

// A meter of one channel, as the world gives it: the rest of
// IAudioMeterInformation over its GetPeakValue.
struct OneChannelMeter : IAudioMeterInformation {
  HRESULT STDMETHODCALLTYPE GetMeteringChannelCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetChannelsPeakValues(UINT32 count, float* peaks) override {
    if (!peaks || count != 1) return E_INVALIDARG;
    return GetPeakValue(peaks);
  }
  HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* mask) override {
    if (!mask) return E_POINTER;
    *mask = 0;
    return S_OK;
  }
};

// The facets of one session object, each named for its interface. It is
// bound to the session's identity, not to its place in the list.
class SessionObject : public Object {
 public:
  // Copies what it needs, as the session passed in belongs to a world or a snapshot that may go.
  // The process id is kept so that a failure bound to a process still matches once the session has
  // been dropped.
  SessionObject(std::wstring device, const Session& session)
      : device_(std::move(device)), instance_(session.instance), pid_(session.pid) {}

  HRESULT Query(const char* iface, REFIID iid, void** out) {
    GUARD;
    Log(std::string(iface) + "::QueryInterface(" + GuidText(iid) + ")");
    if (!out) return E_POINTER;
    *out = nullptr;
    // A query is a call into the service too, never made inside a callback.
    if (HRESULT hr = Injected(std::string(iface) + "::QueryInterface", Of())) return hr;
    if (iid == kIidIUnknown || iid == kIidIAudioSessionControl)
      *out = Handout<IAudioSessionControl>(&control_, this);
    else if (iid == kIidIAudioSessionControl2)
      *out = Handout<IAudioSessionControl2>(&control2_, this);
    else if (iid == kIidISimpleAudioVolume)
      *out = Handout<ISimpleAudioVolume>(&volume_, this);
    else if (iid == kIidIAudioMeterInformation)
      *out = Handout<IAudioMeterInformation>(&meter_, this);
    else
      return E_NOINTERFACE;
    return S_OK;
  }

  Target Of() const { return {&device_, pid_}; }
  // The session now, or null with the status its calls answer.
  Session* Current(HRESULT* status) {
    *status = EndpointStatus(*this, device_);
    // Callers hold the lock for as long as they use the pointer that comes back. The status is set
    // on each path, so a null result has its reason beside it.
    if (FAILED(*status)) return nullptr;
    Session* session = FindSession(FindDevice(device_), instance_);
    // Dropped from the world after it expired.
    if (!session) *status = AUDCLNT_E_DEVICE_INVALIDATED;
    return session;
  }

  HRESULT State(AudioSessionState* state) {
    GUARD;
    Log("IAudioSessionControl::GetState");
    if (!state) return E_POINTER;
    if (HRESULT hr = Injected("IAudioSessionControl::GetState", Of())) return hr;
    // Does not go through Current, which turns a dropped session into a failure. Here the endpoint
    // alone must be usable, and a missing session is reported as expired with S_OK.
    HRESULT status = EndpointStatus(*this, device_);
    if (FAILED(status)) return status;
    // One that the world dropped once it expired stays expired.
    Session* session = FindSession(FindDevice(device_), instance_);
    *state = session ? static_cast<AudioSessionState>(session->state) : AudioSessionStateExpired;
    return S_OK;
  }
  HRESULT RegisterEvents(IAudioSessionEvents* client) {
    GUARD;
    Log("IAudioSessionControl::RegisterAudioSessionNotification");
    if (!client) return E_POINTER;
    if (HRESULT hr = Injected("IAudioSessionControl::RegisterAudioSessionNotification", Of())) return hr;
    HRESULT status;
    if (!Current(&status)) return status;
    // Asked after the checks above, so a call that fails anyway is not also recorded as made from
    // the wrong apartment.
    const bool live = Registrable("IAudioSessionControl::RegisterAudioSessionNotification");
    // The registration's own reference. Unregister gives it back, or Reset and a silent Change do
    // when the service goes.
    client->AddRef();
    eventClients.push_back({device_, instance_, client, live});
    return S_OK;
  }
  HRESULT UnregisterEvents(IAudioSessionEvents* client) {
    GUARD;
    Log("IAudioSessionControl::UnregisterAudioSessionNotification");
    return Unregister(eventClients, client, "IAudioSessionControl::UnregisterAudioSessionNotification", true);
  }

  HRESULT DisplayName(LPWSTR* name) {
    GUARD;
    Log("IAudioSessionControl::GetDisplayName");
    if (!name) return E_POINTER;
    *name = nullptr;
    if (HRESULT hr = Injected("IAudioSessionControl::GetDisplayName", Of())) return hr;
    HRESULT status;
    // A session without a display name answers S_OK with an empty string, which the client still
    // has to free.
    Session* session = Current(&status);
    if (!session) return status;
    *name = TaskString(session->displayName ? *session->displayName : std::wstring());
    return *name ? S_OK : E_OUTOFMEMORY;
  }

  // IAudioSessionControl::GetIconPath: "" where the session sets none.
  HRESULT IconPath(LPWSTR* path) {
    GUARD;
    Log("IAudioSessionControl::GetIconPath");
    if (!path) return E_POINTER;
    *path = nullptr;
    if (HRESULT hr = Injected("IAudioSessionControl::GetIconPath", Of())) return hr;
    HRESULT status;
    Session* session = Current(&status);
    if (!session) return status;
    *path = TaskString(session->iconPath ? *session->iconPath : std::wstring());
    return *path ? S_OK : E_OUTOFMEMORY;
  }

  // The session identifier is the instance identifier without its last
  // part, which tells the instances of one application apart.
  HRESULT Identifier(LPWSTR* out, bool instance) {
    GUARD;
    Log(instance ? "IAudioSessionControl2::GetSessionInstanceIdentifier"
                 : "IAudioSessionControl2::GetSessionIdentifier");
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = Injected(instance ? "IAudioSessionControl2::GetSessionInstanceIdentifier"
                                       : "IAudioSessionControl2::GetSessionIdentifier",
                              Of()))
      return hr;
    HRESULT status;
    if (!Current(&status)) return status;
    std::wstring text = instance_;
    if (!instance) {
      // Cuts at the last bar and drops the bar as well: "dev|7%b0" becomes "dev". An identifier
      // without a bar is returned whole.
      const size_t bar = text.find_last_of(L'|');
      if (bar != std::wstring::npos) text.resize(bar);
    }
    *out = TaskString(text);
    return *out ? S_OK : E_OUTOFMEMORY;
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
    HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR* path) override { return s->IconPath(path); }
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
    HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR* path) override { return s->IconPath(path); }
    HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents* c) override {
      return s->RegisterEvents(c);
    }
    HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents* c) override {
      return s->UnregisterEvents(c);
    }
    HRESULT STDMETHODCALLTYPE GetSessionIdentifier(LPWSTR* id) override { return s->Identifier(id, false); }
    HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR* id) override { return s->Identifier(id, true); }
    // IAudioSessionControl2::GetProcessId: AUDCLNT_S_NO_SINGLE_PROCESS, "The
    // session spans more than one process. In this case, pRetVal receives
    // the initial identifier of the process that created the session."
    HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* pid) override {
      GUARD;
      Log("IAudioSessionControl2::GetProcessId");
      if (!pid) return E_POINTER;
      if (HRESULT hr = Injected("IAudioSessionControl2::GetProcessId", s->Of())) {
        *pid = 0xDEADBEEF;  // an out value is undefined after a failure
        return hr;
      }
      HRESULT status;
      Session* session = s->Current(&status);
      if (!session) return status;
      *pid = session->pid;
      // The system sounds session is played for many processes.
      return session->shared || session->system ? AUDCLNT_S_NO_SINGLE_PROCESS : S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() override {
      GUARD;
      Log("IAudioSessionControl2::IsSystemSoundsSession");
      if (HRESULT hr = Injected("IAudioSessionControl2::IsSystemSoundsSession", s->Of())) return hr;
      HRESULT status;
      Session* session = s->Current(&status);
      if (!session) return status;
      return session->system ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE SetDuckingPreference(BOOL) override { return S_OK; }
  };

  // ISimpleAudioVolume::SetMasterVolume: "all clients that have registered
  // IAudioSessionEvents" hear the change through OnSimpleVolumeChanged, with
  // the caller's event context; so does SetMute.
  void Announce(const Session& session, LPCGUID context) {
    // The context pointer belongs to the caller and may be gone when the delivery runs, so its
    // value is copied. A null context stays null for the client.
    const std::optional<GUID> copy = context ? std::optional<GUID>(*context) : std::nullopt;
    for (const EventsRegistration& r : eventClients) {
      if (!r.live || r.device != device_ || r.instance != instance_) continue;
      IAudioSessionEvents* client = r.client;
      // Keeps the client alive until the delivery has run, even if it unregisters in between.
      client->AddRef();
      // Level and mute are captured as they are now. Setting 0.2 and then 0.5 tells the client 0.2
      // and then 0.5, not 0.5 twice.
      later.Post([client, level = session.level, muted = session.muted, copy] {
        client->OnSimpleVolumeChanged(level, muted ? TRUE : FALSE, copy ? &*copy : nullptr);
        client->Release();
      });
    }
  }

  struct VolumeFacet : ISimpleAudioVolume {
    SessionObject* s;
    explicit VolumeFacet(SessionObject* owner) : s(owner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
      return s->Query("ISimpleAudioVolume", iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return s->Ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return s->Unref("ISimpleAudioVolume"); }
    HRESULT STDMETHODCALLTYPE SetMasterVolume(float level, LPCGUID context) override {
      GUARD;
      Log("ISimpleAudioVolume::SetMasterVolume(" + Number(level) + ", " + (context ? "context" : "null") + ")");
      if (HRESULT hr = Injected("ISimpleAudioVolume::SetMasterVolume", s->Of())) return hr;
      if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
      HRESULT status;
      Session* session = s->Current(&status);
      if (!session) return status;
      session->level = level;
      s->Announce(*session, context);
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMasterVolume(float* level) override {
      GUARD;
      Log("ISimpleAudioVolume::GetMasterVolume");
      if (!level) return E_POINTER;
      if (HRESULT hr = Injected("ISimpleAudioVolume::GetMasterVolume", s->Of())) {
        *level = 0.77f;  // an out value is undefined after a failure
        return hr;
      }
      HRESULT status;
      Session* session = s->Current(&status);
      if (!session) return status;
      *level = session->level;
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMute(BOOL muted, LPCGUID context) override {
      GUARD;
      Log(std::string("ISimpleAudioVolume::SetMute(") + (muted ? "TRUE" : "FALSE") + ")");
      if (HRESULT hr = Injected("ISimpleAudioVolume::SetMute", s->Of())) return hr;
      HRESULT status;
      Session* session = s->Current(&status);
      if (!session) return status;
      session->muted = muted != FALSE;
      s->Announce(*session, context);
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMute(BOOL* muted) override {
      GUARD;
      Log("ISimpleAudioVolume::GetMute");
      if (!muted) return E_POINTER;
      if (HRESULT hr = Injected("ISimpleAudioVolume::GetMute", s->Of())) return hr;
      HRESULT status;
      Session* session = s->Current(&status);
      if (!session) return status;
      *muted = session->muted ? TRUE : FALSE;
      return S_OK;
    }
  };

  // "IAudioMeterInformation::GetPeakValue": the peak of the previous device
  // period, from 0.0 to 1.0.
  struct MeterFacet : OneChannelMeter {
    SessionObject* s;
    explicit MeterFacet(SessionObject* owner) : s(owner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
      return s->Query("IAudioMeterInformation", iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return s->Ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return s->Unref("IAudioMeterInformation"); }
    HRESULT STDMETHODCALLTYPE GetPeakValue(float* peak) override {
      GUARD;
      Log("IAudioMeterInformation::GetPeakValue");
      if (!peak) return E_POINTER;
      if (HRESULT hr = Injected("IAudioMeterInformation::GetPeakValue", s->Of())) return hr;
      HRESULT status;
      Session* session = s->Current(&status);
      if (!session) return status;
      *peak = session->peak;
      return S_OK;
    }
  };

  std::wstring device_;
  std::wstring instance_;
  uint32_t pid_;
  ControlFacet control_{this};
  Control2Facet control2_{this};
  VolumeFacet volume_{this};
  MeterFacet meter_{this};
};

// Count and indexes stay consistent while a client walks the list, because the sessions were
// copied at the start. The objects it gives out are live all the same: they find their session by
// instance and answer with its present state.
class SessionList : public IAudioSessionEnumerator, public Object {
 public:
  // A snapshot of the sessions when it was made (expired ones included, until
  // the world drops them), less those it does not know of yet.
  explicit SessionList(const std::wstring& device, std::shared_ptr<bool> counted)
      : device_(device), counted_(std::move(counted)) {
    // A device that is not in the world gives an empty list.
    if (win32sim::Device* d = FindDevice(device))
      for (const Session& s : d->sessions)
        if (!unlisted.count({device, s.instance})) sessions_.push_back(s);
  }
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
    if (!count) return E_POINTER;
    if (HRESULT hr = Injected("IAudioSessionEnumerator::GetCount", OnDevice(&device_))) {
      *count = 0x7FFF;  // an out value is undefined after a failure
      return hr;
    }
    if (Stale()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    *count = static_cast<int>(sessions_.size());
    // IAudioSessionManager2::RegisterSessionNotification: "The session
    // enumeration API discards new session notifications until the
    // application first retrieves the list of existing sessions."
    *counted_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSession(int index, IAudioSessionControl** session) override {
    GUARD;
    Log("IAudioSessionEnumerator::GetSession(" + std::to_string(index) + ")");
    if (!session) return E_POINTER;
    *session = nullptr;
    if (HRESULT hr = Injected("IAudioSessionEnumerator::GetSession", OnDevice(&device_))) return hr;
    if (Stale()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    // A new object comes out for each call, so asking twice for one index gives two objects with
    // separate reference counts. The session may have gone since the snapshot; that shows in the
    // object's own calls, not here.
    if (index < 0 || static_cast<size_t>(index) >= sessions_.size()) return E_INVALIDARG;
    *session = (new SessionObject(device_, sessions_[static_cast<size_t>(index)]))->Control();
    return S_OK;
  }

 private:
  std::wstring device_;
  std::vector<Session> sessions_;
  std::shared_ptr<bool> counted_;
};

class SessionManager : public IAudioSessionManager2, public Object {
 public:
  explicit SessionManager(std::wstring device) : device_(std::move(device)) {}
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
    GUARD;
    Log("IAudioSessionManager2::GetSessionEnumerator");
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = Injected("IAudioSessionManager2::GetSessionEnumerator", OnDevice(&device_))) return hr;
    RETURN_FAILED(EndpointStatus(*this, device_));
    SessionList* list = new SessionList(device_, counted_);
    *out = Handout<IAudioSessionEnumerator>(list, list);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* client) override {
    GUARD;
    Log("IAudioSessionManager2::RegisterSessionNotification");
    if (!client) return E_POINTER;
    if (HRESULT hr = Injected("IAudioSessionManager2::RegisterSessionNotification", OnDevice(&device_))) return hr;
    RETURN_FAILED(EndpointStatus(*this, device_));
    const bool live = Registrable("IAudioSessionManager2::RegisterSessionNotification");
    client->AddRef();
    // Shares the flag instead of copying its value. A client may register first and count later,
    // and the registration sees the change even after the manager has been released.
    sessionClients.push_back({device_, counted_, client, live});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* client) override {
    GUARD;
    Log("IAudioSessionManager2::UnregisterSessionNotification");
    return Unregister(sessionClients, client, "IAudioSessionManager2::UnregisterSessionNotification", true);
  }

 private:
  std::wstring device_;
  // One flag per manager. Counting through one manager does not start notifications for clients
  // registered with another, even on the same device.
  std::shared_ptr<bool> counted_ = std::make_shared<bool>(false);
};

class PropertyStore : public IPropertyStore, public Object {
 public:
  explicit PropertyStore(std::wstring device) : Object(false), device_(std::move(device)) {}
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
    if (!value) return E_POINTER;
    PropVariantInit(value);
    if (HRESULT hr = Injected("IPropertyStore::GetValue", OnDevice(&device_))) return hr;
    if (Stale()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    // A key the store does not hold is an empty value, not a failure.
    if (key.fmtid != kPkeyDeviceFriendlyName.fmtid || key.pid != kPkeyDeviceFriendlyName.pid) return S_OK;
    win32sim::Device* device = FindDevice(device_);
    if (!device) return S_OK;
    value->pwszVal = TaskString(device->name);
    if (!value->pwszVal) return E_OUTOFMEMORY;
    value->vt = VT_LPWSTR;
    return S_OK;
  }

 private:
  std::wstring device_;
};

// What an endpoint volume's clients are told, on a thread of the world's own.
Delivery VolumeNews(IAudioEndpointVolumeCallback* client, const win32sim::Device& device, const GUID* context) {
  // Zeroed first, so a change without a context carries an all-zero one. A device lacking a mute
  // or volume control is reported as not muted or as 1.0.
  AUDIO_VOLUME_NOTIFICATION_DATA data{};
  if (context) data.guidEventContext = *context;
  data.bMuted = device.muted.value_or(false) ? TRUE : FALSE;
  data.fMasterVolume = device.volume.value_or(1.0f);
  data.nChannels = 1;
  data.afChannelVolumes[0] = data.fMasterVolume;
  // Taken when the delivery is built and given back when it runs, so a delivery that was built
  // must also be run.
  client->AddRef();
  // mutable because OnNotify takes a pointer to data that is not const, and the data is the
  // closure's own copy.
  return [client, data]() mutable {
    client->OnNotify(&data);
    client->Release();
  };
}

// IAudioEndpointVolume: the endpoint's own level and mute. Where the device
// has no such control, its calls answer E_NOTIMPL.
class EndpointVolume : public IAudioEndpointVolume, public Object {
 public:
  explicit EndpointVolume(std::wstring device) : device_(std::move(device)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != kIidIUnknown && iid != kIidIAudioEndpointVolume) return E_NOINTERFACE;
    *out = Handout<IAudioEndpointVolume>(this, this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return Unref("IAudioEndpointVolume"); }
  HRESULT STDMETHODCALLTYPE RegisterControlChangeNotify(IAudioEndpointVolumeCallback* client) override {
    GUARD;
    Log("IAudioEndpointVolume::RegisterControlChangeNotify");
    if (!client) return E_POINTER;
    if (HRESULT hr = Injected("IAudioEndpointVolume::RegisterControlChangeNotify", OnDevice(&device_))) return hr;
    RETURN_FAILED(EndpointStatus(*this, device_));
    const bool live = Registrable("IAudioEndpointVolume::RegisterControlChangeNotify");
    client->AddRef();
    volumeClients.push_back({device_, client, live});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* client) override {
    GUARD;
    Log("IAudioEndpointVolume::UnregisterControlChangeNotify");
    return Unregister(volumeClients, client, "IAudioEndpointVolume::UnregisterControlChangeNotify", true);
  }
  HRESULT STDMETHODCALLTYPE GetChannelCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetMasterVolumeLevel(float, LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetMasterVolumeLevelScalar(float level, LPCGUID context) override {
    GUARD;
    Log("IAudioEndpointVolume::SetMasterVolumeLevelScalar(" + Number(level) + ", " + (context ? "context" : "null") +
        ")");
    win32sim::Device* device = nullptr;
    // Sets the order of failures: an injected status, then a service or endpoint that has gone,
    // then a missing control, then the range. A device without a volume answers E_NOTIMPL even for
    // a level of 2.
    RETURN_FAILED(Control("IAudioEndpointVolume::SetMasterVolumeLevelScalar", &device));
    if (!device->volume) return E_NOTIMPL;
    if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
    device->volume = level;
    Announce(*device, context);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMasterVolumeLevel(float*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMasterVolumeLevelScalar(float* level) override {
    GUARD;
    Log("IAudioEndpointVolume::GetMasterVolumeLevelScalar");
    if (!level) return E_POINTER;
    win32sim::Device* device = nullptr;
    RETURN_FAILED(Control("IAudioEndpointVolume::GetMasterVolumeLevelScalar", &device));
    if (!device->volume) return E_NOTIMPL;
    *level = *device->volume;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetChannelVolumeLevel(UINT, float, LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetChannelVolumeLevelScalar(UINT, float, LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetChannelVolumeLevel(UINT, float*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetChannelVolumeLevelScalar(UINT, float*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetMute(BOOL muted, LPCGUID context) override {
    GUARD;
    Log(std::string("IAudioEndpointVolume::SetMute(") + (muted ? "TRUE" : "FALSE") + ")");
    win32sim::Device* device = nullptr;
    RETURN_FAILED(Control("IAudioEndpointVolume::SetMute", &device));
    if (!device->muted) return E_NOTIMPL;
    device->muted = muted != FALSE;
    Announce(*device, context);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMute(BOOL* muted) override {
    GUARD;
    Log("IAudioEndpointVolume::GetMute");
    if (!muted) return E_POINTER;
    win32sim::Device* device = nullptr;
    RETURN_FAILED(Control("IAudioEndpointVolume::GetMute", &device));
    if (!device->muted) return E_NOTIMPL;
    *muted = *device->muted ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetVolumeStepInfo(UINT*, UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE VolumeStepUp(LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE VolumeStepDown(LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetVolumeRange(float*, float*, float*) override { return E_NOTIMPL; }

 private:
  // Needs the caller to hold the lock, under which the device stays valid. Once EndpointStatus has
  // succeeded the lookup cannot fail, so callers use the device without a null check.
  HRESULT Control(const char* op, win32sim::Device** device) {
    if (HRESULT hr = Injected(op, OnDevice(&device_))) return hr;
    RETURN_FAILED(EndpointStatus(*this, device_));
    *device = FindDevice(device_);
    return S_OK;
  }
  // IAudioEndpointVolumeCallback::OnNotify reaches every client of the
  // endpoint, the caller's own included, with the caller's event context.
  void Announce(const win32sim::Device& device, LPCGUID context) {
    for (const VolumeRegistration& r : volumeClients)
      if (r.live && r.device == device_) later.Post(VolumeNews(r.client, device, context));
  }
  std::wstring device_;
};

// An endpoint's IAudioMeterInformation: "For a rendering endpoint device,
// the IAudioMeterInformation interface monitors the peak levels in the
// output stream before the stream is attenuated by the endpoint volume
// controls." The world gives that peak.
class EndpointMeter : public OneChannelMeter, public Object {
 public:
  explicit EndpointMeter(std::wstring device) : device_(std::move(device)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != kIidIUnknown && iid != kIidIAudioMeterInformation) return E_NOINTERFACE;
    *out = Handout<IAudioMeterInformation>(this, this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return Unref("IAudioMeterInformation"); }
  HRESULT STDMETHODCALLTYPE GetPeakValue(float* peak) override {
    GUARD;
    Log("IAudioMeterInformation::GetPeakValue");
    if (!peak) return E_POINTER;
    if (HRESULT hr = Injected("IAudioMeterInformation::GetPeakValue", OnDevice(&device_))) return hr;
    RETURN_FAILED(EndpointStatus(*this, device_));
    *peak = FindDevice(device_)->peak;
    return S_OK;
  }

 private:
  std::wstring device_;
};

class Device : public IMMDevice, public Object {
 public:
  explicit Device(std::wstring id) : Object(false), id_(std::move(id)) {}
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
    Log("IMMDevice::Activate(" + GuidText(iid) + ", " + std::to_string(context) + ", " + (params ? "params" : "null") +
        ")");
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = Injected("IMMDevice::Activate", OnDevice(&id_))) return hr;
    // Every audio interface is the audio service's, which is down.
    if (serviceDown && !Stale()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (iid != kIidIAudioSessionManager2 && iid != kIidIAudioSessionManager && iid != kIidIAudioEndpointVolume &&
        iid != kIidIAudioMeterInformation)
      return E_NOINTERFACE;
    RETURN_FAILED(EndpointStatus(*this, id_));
    if (iid == kIidIAudioMeterInformation) {
      EndpointMeter* meter = new EndpointMeter(id_);
      *out = Handout<IAudioMeterInformation>(meter, meter);
      return S_OK;
    }
    if (iid == kIidIAudioEndpointVolume) {
      EndpointVolume* volume = new EndpointVolume(id_);
      *out = Handout<IAudioEndpointVolume>(volume, volume);
      return S_OK;
    }
    SessionManager* manager = new SessionManager(id_);
    *out = Handout<IAudioSessionManager2>(manager, manager);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** out) override {
    GUARD;
    Log("IMMDevice::OpenPropertyStore(" + std::to_string(access) + ")");
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = Injected("IMMDevice::OpenPropertyStore", OnDevice(&id_))) return hr;
    if (Stale()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (access != STGM_READ) return E_ACCESSDENIED;
    PropertyStore* store = new PropertyStore(id_);
    *out = Handout<IPropertyStore>(store, store);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* out) override {
    GUARD;
    Log("IMMDevice::GetId");
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = Injected("IMMDevice::GetId", OnDevice(&id_))) return hr;
    WCHAR* text = TaskString(id_);
    if (!text) return E_OUTOFMEMORY;
    *out = text;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    GUARD;
    Log("IMMDevice::GetState");
    if (!state) return E_POINTER;
    if (HRESULT hr = Injected("IMMDevice::GetState", OnDevice(&id_))) return hr;
    if (Stale()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    win32sim::Device* device = FindDevice(id_);
    *state = device ? device->state : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }

 private:
  std::wstring id_;
};

IMMDevice* NewDevice(const std::wstring& id) {
  Device* device = new Device(id);
  return Handout<IMMDevice>(device, device);
}

class DeviceCollection : public IMMDeviceCollection, public Object {
 public:
  // IMMDeviceEnumerator::EnumAudioEndpoints: the endpoints of that flow whose
  // state is in the mask, as they were when it was made.
  DeviceCollection(int flow, DWORD mask) : Object(false) {
    for (const win32sim::Device& d : world.devices)
      if ((flow == eAll || d.flow == flow) && (d.state & mask) != 0) ids_.push_back(d.id);
  }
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
    if (!count) return E_POINTER;
    *count = static_cast<UINT>(ids_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** out) override {
    GUARD;
    Log("IMMDeviceCollection::Item(" + std::to_string(index) + ")");
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = Injected("IMMDeviceCollection::Item", OnDevice(index < ids_.size() ? &ids_[index] : nullptr)))
      return hr;
    if (Stale()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (index >= ids_.size()) return E_INVALIDARG;
    *out = NewDevice(ids_[index]);
    return S_OK;
  }

 private:
  std::vector<std::wstring> ids_;
};

// The default endpoint of a flow for a role, among the active ones.
const win32sim::Device* DefaultOf(const World& w, int flow, int role) {
  // Roles are a bit mask indexed by role number, so role 1 tests the value 2. The first match in
  // the world's order wins. The world is a parameter so that Change can ask about both the old and
  // the new one.
  for (const win32sim::Device& d : w.devices)
    if (d.flow == flow && d.state == DEVICE_STATE_ACTIVE && (d.roles & (1u << role)) != 0) return &d;
  return nullptr;
}

class DeviceEnumerator : public IMMDeviceEnumerator, public Object {
 public:
  DeviceEnumerator() : Object(false) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != kIidIUnknown && iid != kIidIMMDeviceEnumerator) return E_NOINTERFACE;
    *out = Handout<IMMDeviceEnumerator>(this, this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return Unref("IMMDeviceEnumerator"); }
  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override {
    GUARD;
    Log("IMMDeviceEnumerator::EnumAudioEndpoints(" + std::to_string(flow) + ", " + std::to_string(mask) + ")");
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = Injected("IMMDeviceEnumerator::EnumAudioEndpoints")) return hr;
    if (flow < eRender || flow > eAll || mask == 0 || (mask & ~DWORD{DEVICE_STATEMASK_ALL}) != 0) return E_INVALIDARG;
    if (Stale()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    DeviceCollection* collection = new DeviceCollection(flow, mask);
    *out = Handout<IMMDeviceCollection>(collection, collection);
    return S_OK;
  }
  // IMMDeviceEnumerator::GetDefaultAudioEndpoint: per flow (eAll is
  // E_INVALIDARG) and role; E_NOTFOUND when no device of the flow is there.
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** out) override {
    GUARD;
    Log("IMMDeviceEnumerator::GetDefaultAudioEndpoint(" + std::to_string(flow) + ", " + std::to_string(role) + ")");
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = Injected("IMMDeviceEnumerator::GetDefaultAudioEndpoint")) return hr;
    if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications) return E_INVALIDARG;
    if (Stale()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    const win32sim::Device* device = DefaultOf(world, flow, role);
    if (!device) return E_NOTFOUND;
    *out = NewDevice(device->id);
    return S_OK;
  }
  // Any device the system knows, whatever its state.
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** out) override {
    GUARD;
    Log("IMMDeviceEnumerator::GetDevice(" + Utf8FromUtf16(id ? id : L"(null)") + ")");
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = Injected("IMMDeviceEnumerator::GetDevice")) return hr;
    if (Stale()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (!id || !FindDevice(id)) return E_NOTFOUND;
    *out = NewDevice(id);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    GUARD;
    Log("IMMDeviceEnumerator::RegisterEndpointNotificationCallback");
    if (!client) return E_POINTER;
    if (HRESULT hr = Injected("IMMDeviceEnumerator::RegisterEndpointNotificationCallback")) return hr;
    if (Stale()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    const bool live = Registrable("IMMDeviceEnumerator::RegisterEndpointNotificationCallback");
    endpointClients.push_back({client, live});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    GUARD;
    Log("IMMDeviceEnumerator::UnregisterEndpointNotificationCallback");
    const HRESULT status =
        Unregister(endpointClients, client, "IMMDeviceEnumerator::UnregisterEndpointNotificationCallback", false);
    // Calls to it already under way end first, where the world is told to
    // promise that: the documentation does not.
    while (world.endpointUnregisterWaits && inFlight.count(client)) {
      bigLock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      bigLock.lock();
    }
    return status;
  }
};

}  // namespace

// --- Control ------------------------------------------------------------------

// A world given as one endpoint and its sessions becomes that one device; a
// session without an instance identifier gets one made of its device, its
// process and its place among that process's sessions there, so that
// removing another session leaves it alone.
World Normalized(World w) {
  // Remembered beside the world, so that Current can answer in the form the world was given. Needs
  // the lock, as it writes shared state.
  single = w.devices.empty();
  if (single) {
    if (w.endpoint) {
      win32sim::Device device;
      device.id = *w.endpoint;
      device.name = L"Speakers";
      device.roles = kAllRoles;
      device.sessions = std::move(w.sessions);
      w.devices.push_back(std::move(device));
      w.sessions.clear();
    }
  }
  for (win32sim::Device& d : w.devices) {
    std::map<uint32_t, unsigned> seen;
    for (Session& s : d.sessions) {
      // Numbers the sessions of one process on one device. Two of process 7 on "d" become "d|7%b0"
      // and "d|7%b1". A session that brought its own identifier still uses up a number.
      const unsigned n = seen[s.pid]++;
      if (s.instance.empty())
        s.instance = d.id + L"|" + Utf16FromUtf8(std::to_string(s.pid)) + L"%b" + Utf16FromUtf8(std::to_string(n));
    }
  }
  return w;
}

// The audio service goes away: nothing registered with it stays so; with
// `builder`, the endpoint builder too (a reset). Answers the references
// its registrations held, for the caller to release.
std::vector<IUnknown*> DropRegistrations(bool builder) {
  std::vector<IUnknown*> held;
  for (const auto& r : sessionClients) held.push_back(r.client);
  for (const auto& r : eventClients) held.push_back(r.client);
  for (const auto& r : volumeClients) held.push_back(r.client);
  volumeClients.clear();
  sessionClients.clear();
  eventClients.clear();
  if (builder) {
    endpointClients.clear();
    ++generation;
  }
  ++audioGeneration;
  unlisted.clear();
  return held;
}

// A device that went away: what was registered on its objects hears nothing
// more. Answers the references those registrations held.
std::vector<IUnknown*> DropRegistrationsOn(const std::wstring& device) {
  std::vector<IUnknown*> held;
  auto drop = [&](auto& list) {
    for (auto it = list.begin(); it != list.end();) {
      if (it->device != device) {
        ++it;
        continue;
      }
      held.push_back(it->client);
      it = list.erase(it);
    }
  };
  drop(sessionClients);
  drop(eventClients);
  drop(volumeClients);
  return held;
}

void Reset(World next) {
  later.Drain();
  // The service goes, and another takes its place; its sessions tell their
  // clients that they are disconnected.
  std::vector<Delivery> deliveries;
  std::vector<IUnknown*> released;
  {
    GUARD;
    for (const auto& r : eventClients) {
      IAudioSessionEvents* client = r.client;
      if (r.live) deliveries.push_back([client] { client->OnSessionDisconnected(DisconnectReasonServerShutdown); });
    }
    released = DropRegistrations(true);
    serviceDown = false;
    world = Normalized(std::move(next));
    callCounts.clear();
    calls.clear();
    misuse.clear();
  }
  DeliverNow(deliveries);
  for (IUnknown* client : released) client->Release();
}

World Current() {
  GUARD;
  World copy = world;
  // Normalized moved these sessions onto the device, so they are copied back to where a world of
  // this form lists them.
  if (single && !copy.devices.empty()) copy.sessions = copy.devices[0].sessions;
  return copy;
}

size_t Registrations() {
  // Counts registrations that hear nothing as well, since those also have to be undone.
  GUARD;
  return endpointClients.size() + sessionClients.size() + eventClients.size() + volumeClients.size();
}

size_t Pins() {
  GUARD;
  return pins;
}

void Change(World next, Restart restart, const std::vector<std::wstring>& bounce) {
  later.Drain();
  std::vector<Delivery> deliveries;
  std::vector<IUnknown*> released;
  {
    GUARD;
    const World before = world;
    world = Normalized(std::move(next));
    // A change that is not an outage brings the service back; what it
    // served before the outage stays dead.
    if (restart != Restart::kDown) serviceDown = false;
    if (restart != Restart::kNone) {
      // "If the Windows audio service terminates unexpectedly, it does not
      // have an opportunity to notify clients" (Audio Events for Legacy
      // Audio Applications, and IAudioSessionEvents::OnSessionDisconnected).
      released = DropRegistrations(false);
      serviceDown = restart == Restart::kDown;
    } else {
      unlisted.clear();
      auto inWorld = [](const World& w, const std::wstring& id) -> const win32sim::Device* {
        for (const win32sim::Device& d : w.devices)
          if (d.id == id) return &d;
        return nullptr;
      };
      auto toEndpoints = [&](std::function<void(IMMNotificationClient*)> call) {
        for (const auto& r : endpointClients)
          if (r.live) deliveries.push_back(ToEndpointClient(r.client, call));
      };
      // Each delivery to a session's client holds a reference of its own.
      auto toEvents = [&](const std::wstring& device, const std::wstring* instance,
                          std::function<void(IAudioSessionEvents*)> call) {
        for (const auto& r : eventClients) {
          if (!r.live || r.device != device || (instance && r.instance != *instance)) continue;
          IAudioSessionEvents* client = r.client;
          client->AddRef();
          deliveries.push_back([client, call] {
            call(client);
            client->Release();
          });
        }
      };
      auto disconnected = [](IAudioSessionEvents* c) { c->OnSessionDisconnected(DisconnectReasonDeviceRemoval); };
      // IMMNotificationClient: a device gone, come, changing state or name.
      for (const win32sim::Device& d : before.devices) {
        const win32sim::Device* now = inWorld(world, d.id);
        if (!now) {
          toEndpoints([id = d.id](IMMNotificationClient* c) { c->OnDeviceRemoved(id.c_str()); });
          toEvents(d.id, nullptr, disconnected);
          continue;
        }
        if (now->state != d.state) {
          toEndpoints([id = d.id, state = now->state](IMMNotificationClient* c) {
            c->OnDeviceStateChanged(id.c_str(), state);
          });
          if (d.state == DEVICE_STATE_ACTIVE) toEvents(d.id, nullptr, disconnected);
        }
        if (now->volume != d.volume || now->muted != d.muted)
          for (const VolumeRegistration& r : volumeClients)
            if (r.live && r.device == d.id) deliveries.push_back(VolumeNews(r.client, *now, nullptr));
        if (now->name != d.name)
          toEndpoints([id = d.id](IMMNotificationClient* c) {
            c->OnPropertyValueChanged(id.c_str(), kPkeyDeviceFriendlyName);
          });
      }
      for (const win32sim::Device& d : world.devices)
        if (!inWorld(before, d.id))
          toEndpoints([id = d.id](IMMNotificationClient* c) { c->OnDeviceAdded(id.c_str()); });
      // A device that went and came back at once (a Bluetooth headset
      // changing profile): both state changes in one delivery, and what was
      // activated on it before is invalidated with its registrations.
      for (const std::wstring& id : bounce) {
        const win32sim::Device* d = inWorld(world, id);
        if (!d) continue;
        toEvents(id, nullptr, disconnected);
        bouncedAt[id] = ++bounceClock;
        for (IUnknown* client : DropRegistrationsOn(id)) released.push_back(client);
        toEndpoints([id, state = d->state](IMMNotificationClient* c) {
          c->OnDeviceStateChanged(id.c_str(), DEVICE_STATE_NOTPRESENT);
          c->OnDeviceStateChanged(id.c_str(), state);
        });
      }
      // IMMNotificationClient::OnDefaultDeviceChanged: once for each flow and
      // role whose default moved, with no id when there is none.
      for (int flow : {eRender, eCapture}) {
        for (int role : {eConsole, eMultimedia, eCommunications}) {
          const win32sim::Device* was = DefaultOf(before, flow, role);
          const win32sim::Device* is = DefaultOf(world, flow, role);
          if ((was ? was->id : L"") == (is ? is->id : L"") && (was != nullptr) == (is != nullptr)) continue;
          toEndpoints(
              [flow, role, id = is ? std::optional<std::wstring>(is->id) : std::nullopt](IMMNotificationClient* c) {
                c->OnDefaultDeviceChanged(static_cast<EDataFlow>(flow), static_cast<ERole>(role),
                                          id ? id->c_str() : nullptr);
              });
        }
      }
      // IAudioSessionEvents, and IAudioSessionNotification for new sessions.
      for (const win32sim::Device& now : world.devices) {
        const win32sim::Device* was = inWorld(before, now.id);
        if (!was || was->state != DEVICE_STATE_ACTIVE || now.state != DEVICE_STATE_ACTIVE) continue;
        for (const Session& a : was->sessions) {
          const Session* b = nullptr;
          for (const Session& s : now.sessions)
            if (s.instance == a.instance) b = &s;
          if (!b) {
            if (a.state != AudioSessionStateExpired)
              toEvents(now.id, &a.instance,
                       [](IAudioSessionEvents* c) { c->OnStateChanged(AudioSessionStateExpired); });
            continue;
          }
          if (a.state != b->state)
            toEvents(now.id, &a.instance, [state = b->state](IAudioSessionEvents* c) {
              c->OnStateChanged(static_cast<AudioSessionState>(state));
            });
          if (a.level != b->level || a.muted != b->muted)
            toEvents(now.id, &a.instance, [level = b->level, muted = b->muted](IAudioSessionEvents* c) {
              c->OnSimpleVolumeChanged(level, muted ? TRUE : FALSE, nullptr);
            });
          if (a.displayName != b->displayName)
            toEvents(now.id, &a.instance, [name = b->displayName.value_or(std::wstring())](IAudioSessionEvents* c) {
              c->OnDisplayNameChanged(name.c_str(), nullptr);
            });
        }
        for (const Session& s : now.sessions) {
          bool known = false;
          for (const Session& a : was->sessions) known = known || a.instance == s.instance;
          if (known) continue;
          // IAudioSessionEnumerator: "the session enumerator might not be
          // aware of the new sessions that are reported through
          // IAudioSessionNotification".
          if (world.enumeratorLags) unlisted.insert({now.id, s.instance});
          for (const auto& r : sessionClients) {
            // Before the manager's first GetCount, creations are dropped.
            if (!r.live || r.device != now.id || !*r.counted) continue;
            IAudioSessionNotification* client = r.client;
            client->AddRef();
            IAudioSessionControl* control = (new SessionObject(now.id, s))->Control();
            deliveries.push_back([client, control] {
              client->OnSessionCreated(control);
              worldReleasing = true;
              control->Release();
              worldReleasing = false;
              client->Release();
            });
          }
        }
      }
    }
  }
  DeliverNow(deliveries);
  for (IUnknown* client : released) client->Release();
}

std::recursive_mutex& Lock() { return bigLock; }
Live LiveCounts() {
  GUARD;
  return live;
}
// Neither list is locked here, and a new entry may move the storage. Hold Lock() while reading if
// other threads may still be calling.
const std::vector<std::string>& Calls() { return calls; }
const std::vector<std::string>& Misuse() { return misuse; }

// Answers for the calling thread alone, so it has to be asked on the thread in question.
Apartment ThreadApartment(int* depth) {
  *depth = apartment.depth;
  return apartment.kind;
}

void SetDelayHook(PfnDliHook* hook) { delayHook = hook; }

FARPROC NotifyDelayHook(unsigned notification, const char* library) {
  // Both an unregistered hook and an empty hook variable mean that nobody wants the notification,
  // and the answer is null.
  if (!delayHook || !*delayHook) return nullptr;
  // Zeroed, with the fields set below filled in. It lives on this stack, so the hook must not keep
  // the pointer.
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

namespace win32sim {
namespace {

// Event objects, for the module's own wake-ups: apart from the world's lock,
// so that setting one never waits on the service.
struct EventObject {
  // A manual event stays signaled after a wait, letting every waiter through. Otherwise one
  // successful wait consumes the signal.
  bool manual;
  bool signaled;
};
// Taken before the world's lock where both are needed, as in CreateEventW. Taking it while holding
// the world's lock would reverse that order and could deadlock.
std::mutex eventLock;
// Shared by all events, so waking one waiter might pick the wrong one. All are woken, and each
// checks its own handle.
std::condition_variable eventChanged;
std::map<HANDLE, EventObject> events;

// What a handle may be asked: the image name needs PROCESS_QUERY_INFORMATION
// or PROCESS_QUERY_LIMITED_INFORMATION (GetProcessImageFileNameA,
// QueryFullProcessImageNameW).
const OpenedProcess* Queryable(HANDLE h) {
  // Needs the lock, and the pointer is valid until the handle is closed. PROCESS_VM_READ alone is
  // not enough to get past the access test below.
  auto it = handles.find(h);
  if (it == handles.end()) {
    lastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  if ((it->second.access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) == 0) {
    lastError = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return &it->second;
}

}  // namespace

size_t Events() {
  std::lock_guard<std::mutex> lock(eventLock);
  return events.size();
}

}  // namespace win32sim

using namespace win32sim;

// --- The platform's exports ---------------------------------------------------

extern "C" {

// A success, S_FALSE included, has to be undone by one CoUninitialize. A failure changes neither
// kind nor depth and must not be undone.
HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD mode) {
  GUARD;
  Log("CoInitializeEx(" + std::to_string(mode) + ")");
  if (HRESULT hr = Injected("CoInitializeEx")) return hr;
  if (reserved) return E_INVALIDARG;
  // Tests the one bit and ignores other flags, so a mode of 0 means multithreaded.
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
  // The same rules as CoInitializeEx with the mode fixed to a single-threaded apartment.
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
  // The apartment ends with the last matching call, after which the thread may choose either kind
  // again.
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
  // Starts without references, and a successful QueryInterface gives it the first. If the
  // interface is refused nobody holds it, so it is deleted directly instead of released.
  DeviceEnumerator* enumerator = new DeviceEnumerator();
  HRESULT hr = enumerator->QueryInterface(iid, out);
  if (FAILED(hr)) delete enumerator;
  return hr;
}

void WINAPI CoTaskMemFree(LPVOID p) {
  GUARD;
  if (!p) return;
  Log("CoTaskMemFree");
  // A pointer that is not on record, including one already freed, is reported and left alone. Null
  // was let through above without even a log entry.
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
  // The recursive lock allows this nested call, which logs and counts the free as if the client
  // had made it. Other types own nothing here.
  if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
  // Leaves the value empty, so clearing it twice does not free the string twice.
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
  // A text that does not fit is cut and the call still succeeds: with a capacity of 4, "Speakers"
  // becomes "Spe" and a terminator.
  const size_t n = std::min<size_t>(it->second.size(), capacity - 1);
  std::copy(it->second.begin(), it->second.begin() + n, out);
  out[n] = L'\0';
  return S_OK;
}

DWORD WINAPI GetLastError() { return lastError; }
void WINAPI SetLastError(DWORD error) { lastError = error; }

// OpenProcess: a process that has ended cannot be opened
// (ERROR_INVALID_PARAMETER); an elevated one refuses PROCESS_QUERY_INFORMATION
// and PROCESS_VM_READ to a caller that is not, and grants
// PROCESS_QUERY_LIMITED_INFORMATION (Process Security and Access Rights).
HANDLE WINAPI OpenProcess(DWORD access, BOOL inherit, DWORD pid) {
  GUARD;
  Log("OpenProcess(" + Hex(access) + ", " + std::to_string(inherit) + ", " + std::to_string(pid) + ")");
  // The injected status serves as a switch here. Whatever its value, the client sees
  // ERROR_ACCESS_DENIED.
  if (Injected("OpenProcess")) {
    lastError = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  auto it = world.processes.find(pid);
  if (it == world.processes.end()) {
    lastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // A process listed without details refuses any access. For an elevated one, 0x1000 alone is
  // granted, while 0x1010 or 0x0410 is refused because of the other bits.
  if (!it->second || (it->second->elevated && (access & (PROCESS_QUERY_INFORMATION | PROCESS_VM_READ)) != 0)) {
    lastError = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  HANDLE h = reinterpret_cast<HANDLE>(nextHandle += 4);
  handles[h] = {pid, access};
  ++live.handles;
  return h;
}

HANDLE WINAPI CreateEventW(void* attributes, BOOL manual, BOOL initial, LPCWSTR name) {
  // Only unnamed events with default attributes are supported.
  if (attributes || name) return nullptr;
  std::lock_guard<std::mutex> lock(eventLock);
  HANDLE h;
  {
    // The counter belongs to the world's lock, which is taken here inside the event lock and held
    // just for this step.
    GUARD;
    h = reinterpret_cast<HANDLE>(nextHandle += 4);
  }
  events[h] = {manual != FALSE, initial != FALSE};
  return h;
}

BOOL WINAPI SetEvent(HANDLE h) {
  std::lock_guard<std::mutex> lock(eventLock);
  auto it = events.find(h);
  if (it == events.end()) return FALSE;
  // A flag and not a count: setting an event twice before anyone waits lets one wait through if it
  // resets itself.
  it->second.signaled = true;
  eventChanged.notify_all();
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) {
  std::unique_lock<std::mutex> lock(eventLock);
  auto signaled = [&] {
    auto it = events.find(h);
    // A handle that is not there ends the wait, so closing an event wakes its waiters, and the
    // lookup after the wait turns that into WAIT_FAILED.
    return it == events.end() || it->second.signaled;
  };
  if (ms == INFINITE)
    eventChanged.wait(lock, signaled);
  else if (!eventChanged.wait_for(lock, std::chrono::milliseconds(ms), signaled))
    return WAIT_TIMEOUT;
  auto it = events.find(h);
  if (it == events.end()) return WAIT_FAILED;
  // Still under the lock, so of several waiters woken together one takes the signal. The others
  // find it cleared and go on waiting.
  if (!it->second.manual) it->second.signaled = false;
  return WAIT_OBJECT_0;
}

BOOL WINAPI CloseHandle(HANDLE h) {
  {
    std::lock_guard<std::mutex> lock(eventLock);
    // Events are tried first. They are neither logged nor counted among the live handles; Events()
    // tells how many are open.
    if (events.erase(h)) {
      eventChanged.notify_all();
      return TRUE;
    }
  }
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
  const OpenedProcess* process = Queryable(h);
  if (!process) return 0;
  // Comes after the handle check, so a call on a handle without the needed access is not counted
  // and cannot use up an injected failure.
  if (Injected("K32GetProcessImageFileNameA")) {
    std::memset(buffer, 'X', size);  // what a failed call leaves is not a path
    return 0;
  }
  const std::string bytes = Encode(world.acp, world.processes[process->pid]->path);
  // Room for the terminator is needed: a path of 10 bytes fails with a size of 10 and works with
  // 11. The result then is 10, without the terminator.
  if (bytes.size() + 1 > size) {
    std::memcpy(buffer, bytes.data(), size);  // cut, unterminated: the call fails
    return 0;
  }
  std::memcpy(buffer, bytes.c_str(), bytes.size() + 1);
  return static_cast<DWORD>(bytes.size());
}

// The process's image as a file path (its volume as drive C:), or with
// PROCESS_NAME_NATIVE in device form.
BOOL WINAPI QueryFullProcessImageNameW(HANDLE h, DWORD flags, LPWSTR out, PDWORD size) {
  GUARD;
  Log("QueryFullProcessImageNameW");
  const OpenedProcess* process = Queryable(h);
  if (!process) return FALSE;
  if ((flags != 0 && flags != 1) || !out || !size) {
    lastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (Injected("QueryFullProcessImageNameW")) return FALSE;
  std::wstring path = world.processes[process->pid]->path;
  static const std::wstring kVolume = L"\\Device\\HarddiskVolume3";
  // Swaps the volume prefix for the drive, so "\Device\HarddiskVolume3\app.exe" becomes
  // "C:\app.exe". A path without the prefix is returned unchanged.
  if (flags == 0 && path.compare(0, kVolume.size(), kVolume) == 0) path = L"C:" + path.substr(kVolume.size());
  // On entry the size counts the terminator and on return it does not: "C:\app.exe" needs 11 and
  // reports 10.
  if (path.size() + 1 > *size) {
    lastError = 122;  // ERROR_INSUFFICIENT_BUFFER
    return FALSE;
  }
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
  // The marker, then the description with its terminator. GetFileVersionInfoW computes its need in
  // the same way, and the two must stay in step or a buffer of this size would be refused.
  return static_cast<DWORD>(sizeof kVersionMarker + (it->second.size() + 1) * sizeof(WCHAR));
}

BOOL WINAPI GetFileVersionInfoW(LPCWSTR path, DWORD, DWORD size, LPVOID data) {
  GUARD;
  Log("GetFileVersionInfoW");
  if (!path || !data || Injected("GetFileVersionInfoW")) return FALSE;
  auto it = world.versions.find(path);
  if (it == world.versions.end()) return FALSE;
  const size_t need = sizeof kVersionMarker + (it->second.size() + 1) * sizeof(WCHAR);
  // Checked before anything is written, so a buffer that is too small is left as it was.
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
  // Looks at the first four bytes, which GetFileVersionInfoW writes, so the block must be at least
  // that long.
  if (std::memcmp(block, &kVersionMarker, sizeof kVersionMarker) != 0) {
    misuse.push_back("VerQueryValueW of a block GetFileVersionInfoW did not fill");
    return FALSE;
  }
  // US English in Unicode, as most executables have it.
  static WORD translation[2] = {0x0409, 0x04B0};
  const std::wstring asked = sub;
  // The answer points to a static array, which outlives the call, and its length is in bytes.
  if (asked == L"\\VarFileInfo\\Translation") {
    *out = translation;
    *length = sizeof translation;
    return TRUE;
  }
  // Accepts the language and code page digits in lower or upper case, as clients format them
  // either way. Other strings are not found.
  if (asked == L"\\StringFileInfo\\040904b0\\FileDescription" ||
      asked == L"\\StringFileInfo\\040904B0\\FileDescription") {
    // Points into the client's own block, so the text is valid as long as that buffer is. The
    // length counts characters with the terminator, unlike the byte length above.
    auto* text = reinterpret_cast<WCHAR*>(const_cast<char*>(static_cast<const char*>(block)) + sizeof kVersionMarker);
    *out = text;
    *length = static_cast<UINT>(std::wcslen(text) + 1);
    return TRUE;
  }
  return FALSE;
}

// GetModuleHandleExW: with GET_MODULE_HANDLE_EX_FLAG_PIN "the module stays
// loaded until the process is terminated"; counted in state().pins.
BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  GUARD;
  Log("GetModuleHandleExW(" + Hex(flags) + ")");
  if (!module) {
    lastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  *module = nullptr;
  if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) || !name) {
    lastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) ++pins;
  *module = reinterpret_cast<HMODULE>(const_cast<WCHAR*>(name));
  return TRUE;
}

// GetExitCodeProcess: STILL_ACTIVE while the process runs; its exit code
// once it has exited, though its object is still referenced. It needs
// PROCESS_QUERY_INFORMATION or PROCESS_QUERY_LIMITED_INFORMATION.
BOOL WINAPI GetExitCodeProcess(HANDLE h, LPDWORD code) {
  GUARD;
  Log("GetExitCodeProcess");
  if (Injected("GetExitCodeProcess")) {
    lastError = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  auto it = handles.find(h);
  if (it == handles.end() || !code) {
    lastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (!(it->second.access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION))) {
    lastError = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  auto process = world.processes.find(it->second.pid);
  const bool exited = process == world.processes.end() || (process->second && process->second->exited);
  *code = exited && process != world.processes.end() && process->second ? process->second->exitCode : STILL_ACTIVE;
  return TRUE;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
  Log(std::string("GetModuleHandleA(") + (name ? name : "null") + ")");
  // Asked with null it means the program itself. No module is found by name.
  return name ? nullptr : kMainExecutable;
}

int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength, LPWSTR out, int capacity) {
  GUARD;
  if (Injected("MultiByteToWideChar")) return 0;
  if (!source || sourceLength == 0 || flags != 0) return 0;
  // A negative length means text up to its terminator, which is converted and counted too: "ab"
  // gives 3 with -1 and 2 with a length of 2.
  const std::string bytes =
      sourceLength < 0 ? std::string(source, std::strlen(source) + 1) : std::string(source, sourceLength);
  const std::wstring wide = Decode(CodePage(codePage), bytes);
  // With a capacity of 0 the output is not touched, and the needed size comes back, so clients
  // call once to measure and once to convert.
  if (capacity == 0) return static_cast<int>(wide.size());
  if (static_cast<size_t>(capacity) < wide.size()) return 0;  // ERROR_INSUFFICIENT_BUFFER
  std::copy(wide.begin(), wide.end(), out);
  return static_cast<int>(wide.size());
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, LPSTR out, int capacity,
                               LPCSTR, LPBOOL) {
  GUARD;
  if (Injected("WideCharToMultiByte")) return 0;
  if (!source || sourceLength == 0 || flags != 0) return 0;
  // The same length rule as in MultiByteToWideChar, so a negative length yields bytes that end
  // with a terminator.
  const std::wstring wide =
      sourceLength < 0 ? std::wstring(source, std::wcslen(source) + 1) : std::wstring(source, sourceLength);
  const std::string bytes = Encode(CodePage(codePage), wide);
  if (capacity == 0) return static_cast<int>(bytes.size());
  // Nothing is written when the room is too small. The size needed depends on the page: U+00E9
  // takes two bytes in UTF-8 and one in 1252.
  if (static_cast<size_t>(capacity) < bytes.size()) return 0;  // ERROR_INSUFFICIENT_BUFFER
  std::memcpy(out, bytes.data(), bytes.size());
  return static_cast<int>(bytes.size());
}

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD id, DWORD language, LPWSTR buffer, DWORD size,
                            va_list* arguments) {
  GUARD;
  Log("FormatMessageW(" + Hex(flags) + ", " + Hex(id) + ", " + std::to_string(language) + ", " + std::to_string(size) +
      ")");
  if (Injected("FormatMessageW")) return 0;
  // Supports plain lookup in the system table in the default language, into the caller's own
  // buffer. Anything else answers 0.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || source || arguments || language != 0 || !buffer) return 0;
  const std::wstring* text = nullptr;
  // The world's own messages come first, so a test can replace a standard text or add one for a
  // status that has none.
  if (auto it = world.messages.find(id); it != world.messages.end())
    text = &it->second;
  else if (auto known = kSystemMessages.find(id); known != kSystemMessages.end())
    text = &known->second;
  // "Element not found." with its line break is 20 units, so it needs a buffer of 21 and returns
  // 20.
  if (!text || text->size() + 1 > size) return 0;  // ERROR_MR_MID_NOT_FOUND, ERROR_INSUFFICIENT_BUFFER
  std::copy(text->begin(), text->end(), buffer);
  buffer[text->size()] = L'\0';
  return static_cast<DWORD>(text->size());
}

}  // extern "C"
