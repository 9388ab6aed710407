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
  uint32_t pid;
  float level;
  bool muted = false;
  int state = 1;  // AudioSessionStateActive
  std::optional<std::wstring> displayName;  // nullopt: the session sets none ("")
};

// One render endpoint of a world given by devices.
struct Device {
  std::wstring id;
  std::wstring name;
  bool isDefault = false;
  std::vector<Session> sessions;
};

struct Failure {
  HRESULT status;
  unsigned at;  // 1-based call to fail; 0 fails every call
};

struct World {
  std::optional<std::wstring> endpoint = L"{0.0.0.00000000}.{00000000-0000-0000-0000-000000000001}";
  std::vector<Session> sessions;
  // When given, the endpoints of the world; `endpoint` and `sessions` then
  // are not used. Without it, `endpoint` is the one device, with `sessions`.
  std::vector<Device> devices;
  std::map<uint32_t, std::optional<std::wstring>> processes;  // nullopt: cannot be opened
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
  bool log = true;                             // keep the call log (benchmarks turn it off)
};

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
void Change(World next);
// How many notification registrations are still held.
size_t Registrations();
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
