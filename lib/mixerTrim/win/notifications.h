// The Windows engine's subscription to the audio service's notifications,
// and its own table of the sessions on each render endpoint. Microsoft
// documents that a session enumerator "might not be aware of the new
// sessions" that IAudioSessionNotification reports, and that an application
// should keep its own list: the sessions handed to OnSessionCreated are kept
// here, keyed by their instance identifiers. System code only, no Node-API
// types; everything but the callbacks runs on the engine's thread.
#pragma once

#include <windows.h>

#include <audiopolicy.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "holders.h"
#include "system.h"

namespace mixer_trim {
namespace win {

// What a callback tells the engine's thread. Callbacks run on the service's
// threads and must never wait: they push news onto a lock-free list and set
// the thread's wake-up event.
struct News {
  enum class Kind {
    kChanged,         // a level, a mute or a name that the answer shows
    kEndpoints,       // an endpoint came, went or changed state
    kSessionCreated,  // `session` holds a reference to it
    kSessionGone,     // expired, or disconnected from its endpoint
    kServiceGone,     // the service shut down
  } kind;
  unsigned epoch;  // the subscription it belongs to
  std::wstring device;
  std::wstring instance;
  IAudioSessionControl* session = nullptr;
  News* next = nullptr;
};

class Inbox {
 public:
  // The event is the engine thread's; it lives as long as the process.
  explicit Inbox(HANDLE wake) : wake_(wake) {}
  void Push(News* news);
  // Everything pushed so far, oldest first; the caller deletes each.
  News* TakeAll();

 private:
  HANDLE wake_;
  std::atomic<News*> head_{nullptr};
};

class EndpointSink;
class ManagerSink;
class SessionSink;
class VolumeSink;

// What one look at the news made of the subscription.
struct Outcome {
  bool changed = false;       // the answer may differ: tell the watchers
  bool service_gone = false;  // subscribe again
};

class Subscription {
 public:
  explicit Subscription(Inbox* inbox) : inbox_(inbox) {}
  ~Subscription() { Stop(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  bool active() const { return enumerator_.Get() != nullptr; }
  // E_NOTIMPL from a registration the system lacks (Wine), else S_OK.
  HRESULT unsupported() const { return unsupported_; }
  // Registers for endpoint changes, then takes every render endpoint in.
  // Fails only when the endpoint notifications cannot be had; an endpoint
  // or a session that refuses is left out and tried again on the next news.
  HRESULT Start();
  // Unregisters everything and lets go of it.
  void Stop();
  // Applies what the callbacks told since the last call.
  Outcome Apply();
  // A cheap question to a held object: false when the service has gone
  // without a word.
  bool Alive();
  // The sessions held, for a listing or a set to look at too.
  KnownSessions Known() const;

 private:
  struct Session {
    Ref<IAudioSessionControl2> control;
    SessionSink* sink = nullptr;
  };
  struct Endpoint {
    Ref<IMMDevice> device;
    // Its own level and mute, heard through their callback.
    Ref<IAudioEndpointVolume> volume;
    VolumeSink* volume_sink = nullptr;
    bool volume_done = false;
    Ref<IAudioSessionManager2> manager;
    ManagerSink* sink = nullptr;
    bool complete = false;  // its manager, registration and first enumeration are done
    std::map<std::wstring, Session> sessions;
    // Sessions whose registration failed, tried again on the next news.
    std::map<std::wstring, Ref<IAudioSessionControl2>> pending;
  };

  // Brings the endpoints in line with the system's active render ones.
  bool SyncEndpoints();
  // Activates, registers and enumerates what an endpoint still lacks.
  void Complete(const std::wstring& id, Endpoint* endpoint);
  // Takes a session in; false when it is expired or was already held.
  bool Take(const std::wstring& device, Endpoint* endpoint, IAudioSessionControl* session);
  void Register(const std::wstring& device, Endpoint* endpoint, const std::wstring& instance,
                Ref<IAudioSessionControl2> control);
  void Release(Endpoint* endpoint);
  void Note(HRESULT status);

  Inbox* inbox_;
  unsigned epoch_ = 0;
  Ref<IMMDeviceEnumerator> enumerator_;
  EndpointSink* endpoint_sink_ = nullptr;
  std::map<std::wstring, Endpoint> endpoints_;
  HRESULT unsupported_ = S_OK;
  bool gone_ = false;
};

}  // namespace win
}  // namespace mixer_trim
