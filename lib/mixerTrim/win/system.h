// The Windows engine's system side: the active render endpoints and the
// audio sessions on each, read and set through Core Audio. Plain C++ over
// the platform's interfaces, no Node-API types; every call runs on a thread
// that lives in the multithreaded apartment.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mixer_trim {
namespace win {

struct SessionEntry {
  uint32_t pid;
  // The executable's file name ("System Sounds" for pid 0), and the title
  // people read: the session's display name, resolved, else the
  // executable's own description, else the name.
  std::wstring name;
  std::wstring title;
  float level;
  bool muted;
  int state;
};

struct EndpointEntry {
  std::wstring id;
  std::wstring name;
  bool is_default;
  std::vector<SessionEntry> sessions;
};

// Every active render endpoint, in the system's order, with its sessions
// when `sessions` is set.
HRESULT ListEndpoints(bool sessions, std::vector<EndpointEntry>* endpoints);

// What a set changes: the level, or the mute, of every session of `pid`, on
// every endpoint or only on the one whose id is `device`.
struct Change {
  uint32_t pid;
  bool every_device;
  std::wstring device;
  bool is_mute;
  float level;
  bool muted;
};
// `count` is how many sessions were set.
HRESULT ApplyChange(const Change& change, uint32_t* count);

// The system's text for a status, in UTF-16 without the line break.
std::wstring StatusText(HRESULT status);

}  // namespace win
}  // namespace mixer_trim
