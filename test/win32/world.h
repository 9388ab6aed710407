// The simulated Windows world behind the stand-in headers: what the tests set
// up and what they read back. Shared by the stand-in library and its control
// addon.
#pragma once

#include <windows.h>
#include <delayimp.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace win32sim {

struct Session {
  uint32_t pid = 0;
  float level = 1.0f;
  bool muted = false;
  int state = 1;                            // AudioSessionState: 0 inactive, 1 active, 2 expired
  std::optional<std::wstring> displayName;  // nullopt: the session sets none ("")
  std::optional<std::wstring> iconPath;     // the same for its icon
  // Its identity, which outlives its place in the list; the session
  // identifier is derived from it. Filled in by the world when not given.
  std::wstring instance;
  bool system = false;  // the system sounds session
  bool shared = false;  // spans processes: GetProcessId answers AUDCLNT_S_NO_SINGLE_PROCESS
  float peak = 0.0f;    // what its meter's GetPeakValue answers
};

// Roles, as bits of ERole.
constexpr unsigned kAllRoles = 7;

// One endpoint of a world given by devices.
struct Device {
  std::wstring id;
  std::wstring name;
  int flow = 0;        // EDataFlow: eRender or eCapture
  unsigned state = 1;  // DEVICE_STATE_*
  unsigned roles = 0;  // the roles it is the default of, as 1 << ERole
  // Its own level (0.0 to 1.0) and mute; nullopt: it has no such control.
  std::optional<float> volume = 1.0f;
  std::optional<bool> muted = false;
  float peak = 0.0f;  // what its meter's GetPeakValue answers
  std::vector<Session> sessions;
};

struct Process {
  std::wstring path;
  bool elevated = false;
  // It has exited, but its process object is still referenced: OpenProcess
  // still succeeds, and GetExitCodeProcess answers `exitCode`.
  bool exited = false;
  unsigned exitCode = 0;
};

struct Failure {
  HRESULT status = S_OK;
  unsigned at = 0;  // 1-based call to fail; 0 fails every call
  // Bound to one object: the endpoint with this id, or the sessions of this
  // process; empty and unset otherwise.
  std::wstring device;
  std::optional<uint32_t> pid;
};

struct World {
  std::optional<std::wstring> endpoint = L"{0.0.0.00000000}.{00000000-0000-0000-0000-000000000001}";
  std::vector<Session> sessions;
  // When given, the endpoints of the world; `endpoint` and `sessions` then
  // are not used. Without it, `endpoint` is the one device, with `sessions`.
  std::vector<Device> devices;
  // A pid that is absent is a process that has ended. nullopt: a process
  // that nobody may open.
  std::map<uint32_t, std::optional<Process>> processes;
  // The FileDescription of an executable's version resource, by the file's
  // own path (the process table's path with its volume as drive C:).
  std::map<std::wstring, std::wstring> versions;
  // Resource references ("@...") and what SHLoadIndirectString makes of them.
  std::map<std::wstring, std::wstring> resources;
  // Calls that hang this long, in ms, before they answer.
  std::map<std::string, unsigned> stall;
  unsigned acp = 1252;
  std::map<std::string, Failure> fail;
  std::map<uint32_t, std::wstring> messages;  // added to or replacing the system's texts
  bool log = true;                            // keep the call log (benchmarks turn it off)
  // Sessions that change() creates are announced, and enumerators made
  // after the announcement miss them until the next change().
  bool enumeratorLags = false;
  // Whether unregistering an endpoint client waits for its callbacks in
  // flight, which the documentation does not promise.
  bool endpointUnregisterWaits = true;
};

// How the audio service goes in a change(): not at all; dying and coming
// back without a word; dying and staying down until the next change().
enum class Restart { kNone, kSilent, kDown };

struct Live {
  long objects;
  long strings;
  long handles;
};

enum class Apartment { None, Single, Multi };

// A reset while the module holds objects is the audio service restarting:
// what was handed out before answers AUDCLNT_E_SERVICE_NOT_RUNNING.
void Reset(World world);
// A copy of the world, taken under the world's lock.
World Current();
// Moves the world to `next` as the system would, and delivers, on a thread of
// the world's own, the notifications that Windows sends for the difference
// to the registrations made from the multithreaded apartment. Only for a
// world given by devices.
// With kSilent, the audio service dies and comes back without a word: what
// it served before is disconnected and its registrations are gone; with
// kDown it stays down until the next change(). The endpoint builder (the
// enumerator, devices, property stores, endpoint registrations) lives on.
// Each device of `bounce` goes away and comes back within the change.
void Change(World next, Restart restart = Restart::kNone, const std::vector<std::wstring>& bounce = {});
// How many times the module pinned itself.
size_t Pins();
// How many notification registrations are still held.
size_t Registrations();
// Kernel event objects still open (the module's own wake-up events).
size_t Events();
// The world's lock: every platform call takes it, as do the controls.
std::recursive_mutex& Lock();
Live LiveCounts();
const std::vector<std::string>& Calls();
const std::vector<std::string>& Misuse();
Apartment ThreadApartment(int* depth);

// The delay-load support linked into a module registers the module's hook.
void SetDelayHook(PfnDliHook* hook);
// Notifies the hook as the delay-load support would; null without a hook.
FARPROC NotifyDelayHook(unsigned notification, const char* library);
HMODULE MainExecutable();

std::wstring Utf16FromUtf8(const std::string& text);
std::string Utf8FromUtf16(const std::wstring& text);

}  // namespace win32sim
