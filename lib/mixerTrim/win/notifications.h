// The Windows engine's subscription to the audio service's notifications:
// endpoints added, removed or changed and the default moving; sessions
// created; each session's volume, mute, state and disconnection. System code
// only, no Node-API types. The callbacks arrive on the service's threads:
// they only tell `heard`, which must return at once.
#pragma once

#include <windows.h>

#include <vector>

namespace mixer_trim {
namespace win {

class Listener;

class Subscription {
 public:
  // `structural`: what is registered no longer matches the system (a device
  // or a session came or went), so the subscription must be made again.
  using Heard = void (*)(bool structural);

  explicit Subscription(Heard heard) : heard_(heard) {}
  ~Subscription() { Stop(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  bool active() const { return enumerator_ != nullptr; }
  // Registers for everything; on failure nothing stays registered.
  HRESULT Start();
  // Unregisters everything and lets go of it. Never from inside a callback.
  void Stop();

 private:
  struct Held;
  // Start's registrations; on failure, what was made is left for Stop.
  HRESULT Register();
  Heard heard_;
  Listener* listener_ = nullptr;
  IUnknown* enumerator_ = nullptr;
  std::vector<Held*> held_;
};

}  // namespace win
}  // namespace mixer_trim
