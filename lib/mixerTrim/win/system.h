// The Windows engine's system side: the active render endpoints and the
// audio sessions on each, read and set through Core Audio. Plain C++ over
// the platform's interfaces, no Node-API types; every call runs on a thread
// that lives in the multithreaded apartment.
#pragma once

#include <windows.h>

#include <audiopolicy.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mixer_trim {
namespace win {

struct SessionEntry {
  uint32_t pid;
  // The executable's file name ("System Sounds" for the system sounds
  // session), and the title people read: the session's display name,
  // resolved, else the executable's own description, else the name.
  std::wstring name;
  std::wstring title;
  float level;
  bool muted;
  // The session's instance identifier, which names it while it lives; its
  // own display name, resolved; its owner's full path; its icon path,
  // resolved. Each empty where there is none.
  std::wstring instance;
  std::wstring display;
  std::wstring path;
  std::wstring icon;
};

struct EndpointEntry {
  std::wstring id;
  std::wstring name;
  bool is_default;
  std::vector<SessionEntry> sessions;
  // A capture endpoint; its own level and mute, where it has them.
  bool input = false;
  bool has_volume = false;
  float volume = 0.0f;
  bool has_mute = false;
  bool muted = false;
};

// Sessions the engine holds that an endpoint's enumerator may not know of
// yet, by endpoint id; borrowed for the length of one call.
using KnownSessions = std::map<std::wstring, std::vector<IAudioSessionControl2*>>;

// Every active render endpoint, in the system's order, with its live sessions
// when `sessions` is set. An endpoint or a session whose calls fail is left
// out and the rest answered; only a service that cannot be asked at all
// fails the call. `disconnected` tells that some object answered that the
// service has gone.
// With `inputs`, the active capture endpoints follow, with their sessions.
HRESULT ListEndpoints(bool sessions, const KnownSessions& known, std::vector<EndpointEntry>* endpoints,
                      bool* disconnected, bool inputs = false);

// Every active render endpoint, then every active capture one, each with its
// own level and mute; the default is each flow's multimedia one.
HRESULT ListDevices(std::vector<EndpointEntry>* endpoints, bool* disconnected);

// A device's own level or mute, on the engine's event context.
struct DeviceChange {
  std::wstring id;
  bool input;
  bool is_mute;
  float level;
  bool muted;
};
// `count` is 1 when the endpoint was set, 0 when no active one of that flow
// has the id.
HRESULT ApplyDeviceChange(const DeviceChange& change, uint32_t* count, bool* disconnected);

// What a set changes: the level, or the mute, of every session of `pid`
// (on the capture endpoints with `input`), on every endpoint or only on the
// one whose id is `device`, and with `one_session` only the session whose
// instance identifier is `instance`.
struct Change {
  uint32_t pid;
  bool every_device;
  std::wstring device;
  bool is_mute;
  float level;
  bool muted;
  bool input = false;
  bool one_session = false;
  std::wstring instance;
};
// `count` is how many sessions were set. Fails only when none was and a set
// failed, or the service cannot be asked.
HRESULT ApplyChange(const Change& change, const KnownSessions& known, uint32_t* count, bool* disconnected);

// One reading of the peak meters: each live session's on the active render
// endpoints (`sessions`), and each active render (`outputs`) or capture
// (`inputs`) endpoint's own, from 0.0 to 1.0. A meter that cannot be read
// is left out.
struct PeakReading {
  struct Session {
    uint32_t pid;
    float peak;
  };
  struct Endpoint {
    std::wstring id;
    bool input;
    float peak;
  };
  std::vector<Session> sessions;
  std::vector<Endpoint> endpoints;
};
HRESULT ReadPeaks(bool sessions, bool outputs, bool inputs, const KnownSessions& known, PeakReading* reading,
                  bool* disconnected);

// Whether a status says that the audio service has gone away.
bool ServiceGone(HRESULT status);

// The system's text for a status, in UTF-16 without the line break.
std::wstring StatusText(HRESULT status);

}  // namespace win
}  // namespace mixer_trim
