// The simulated Windows world behind the stand-in headers: what the tests set
// up and what they read back. Shared by the stand-in library and its control
// addon.
#pragma once

#include <windows.h>
#include <delayimp.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace win32sim {

struct Session {
  uint32_t pid;
  float level;
};

struct Failure {
  HRESULT status;
  unsigned at;  // 1-based call to fail; 0 fails every call
};

struct World {
  std::optional<std::wstring> endpoint = L"{0.0.0.00000000}.{00000000-0000-0000-0000-000000000001}";
  std::vector<Session> sessions;
  std::map<uint32_t, std::optional<std::wstring>> processes;  // nullopt: cannot be opened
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

void Reset(World world);
const World& Current();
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
