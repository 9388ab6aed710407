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
#include <chrono>
#include <map>
#include <memory>
#include <set>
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
    kEndpoints,       // an endpoint came, went or changed state: `device`
    kSessionCreated,  // `session` holds a reference to it
    kSessionExpired,  // its state became expired
    kSessionGone,     // disconnected from its endpoint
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
  bool service_gone = false;  // the service said it shut down: subscribe again
  bool found_gone = false;    // a call found it gone: a failure, subscribe again later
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
  // Registers for endpoint changes, then takes every active endpoint in.
  // Fails when the endpoint notifications cannot be had, and with
  // AUDCLNT_E_SERVICE_NOT_RUNNING when the audio service is down (then
  // nothing is held); an endpoint or a session that refuses is left out and
  // tried again after its back-off.
  HRESULT Start();
  // Unregisters everything and lets go of it.
  void Stop();
  // Applies what the callbacks told since the last call, and tries again
  // what failed before where its back-off is over.
  Outcome Apply();
  // When something that failed is next tried again; the far future when nothing waits.
  std::chrono::steady_clock::time_point RetryAt() const { return retry_at_; }
  // A cheap question to an object the audio service itself serves: false
  // when it has gone without a word.
  bool Alive();
  // The sessions held, for a listing or a set to look at too.
  KnownSessions Known() const;

 private:
  struct Session {
    Ref<IAudioSessionControl2> control;
    SessionSink* sink = nullptr;
    // The system sounds session, which is shown whatever its state.
    bool system = false;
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

  // Brings the endpoints in line with the system's active ones;
  // those in `renewed` (whose state changed) are taken in afresh, since what
  // was activated on a device that went stays invalid when it is back.
  bool SyncEndpoints(const std::set<std::wstring>& renewed = {});
  // Tries again what failed, once its back-off is over; true when that
  // changed the answer.
  bool Retry();
  // Sets when what still fails is next tried.
  void Schedule();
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
  // Registered while active; the process's one endpoint client.
  EndpointSink* endpoint_sink_ = nullptr;
  // What failed is tried again no sooner than this, waiting longer while it
  // keeps failing.
  std::chrono::steady_clock::time_point retry_at_ = std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds retry_delay_{250};
  std::map<std::wstring, Endpoint> endpoints_;
  HRESULT unsupported_ = S_OK;
  bool gone_ = false;
};

}  // namespace win
}  // namespace mixer_trim
