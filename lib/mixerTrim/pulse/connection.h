// One connection to a sound server and the queries the Linux module makes on
// it. System code only: no Node-API types. It runs on a main loop that its
// owner (the connection thread) holds, and only that thread uses it.
#pragma once

#include "libpulse.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "stream.h"

namespace mixer_trim {

using Clock = std::chrono::steady_clock;

// What is left of `left`, in microseconds, as libpulse's waits take it.
int Micros(Clock::duration left);

// A failure never reads "OK", even where libpulse recorded no cause.
int FailureCode(int error);

class Connection {
 public:
  // `stopping` tells a wait to give up: nobody is left for its answer.
  Connection(pa_mainloop* loop, const std::atomic<bool>& stopping) : loop_(loop), stopping_(stopping) {}
  ~Connection() { Drop(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool open() const { return context_ != nullptr; }
  bool subscribed() const { return subscribed_; }
  // The sound server it was opened to; empty: libpulse's default.
  const std::string& server() const { return server_; }
  bool Usable() const;

  // Connects to `server`, trying a refused connect again a few times; a
  // failed attempt leaves no connection behind.
  bool Connect(const std::string& server, Clock::time_point deadline, int* error);
  // Lets go of the connection and of everything that waits on it.
  void Drop();
  // Runs the main loop until `until` at the latest, serving what comes.
  void Wait(Clock::time_point until);
  // Asks for the server's announcements of streams, clients, sinks and the
  // default sink; `changed` is called for each. False, with the connection dropped,
  // when the request cannot be sent.
  bool Subscribe(void (*changed)(void* data), void* data);

  // One look at everything the module reports: the sinks, the default one,
  // and the playback streams on every sink with their owners.
  bool Look(Clock::time_point deadline, Snapshot* snapshot, int* error);

  // One request about one stream: its volume, or its mute.
  struct Change {
    uint32_t stream;
    bool is_mute;
    pa_cvolume volume;
    bool muted;
    // The answer: set, or refused with `error`; a stream that ended since it
    // was listed is neither.
    bool set = false;
    int error = PA_OK;
  };
  // Sends every change at once, then collects the answers, in order. False
  // only when the connection fails; each refusal stays with its change.
  bool Apply(std::vector<Change>* changes, Clock::time_point deadline, int* error);

 private:
  bool ConnectOnce(const std::string& server, Clock::time_point deadline, int* error);
  // One round of the main loop, waiting no later than the deadline.
  bool Iterate(Clock::time_point deadline, int* error);
  // Runs an operation to its end and lets go of it.
  bool Run(pa_operation* operation, Clock::time_point deadline, int* error);
  bool FailFromContext(int* error);
  // Lets go of an operation whose answer nobody waits for.
  static void Cancel(pa_operation* operation);

  pa_mainloop* const loop_;
  const std::atomic<bool>& stopping_;
  pa_context* context_ = nullptr;
  std::string server_;
  bool subscribed_ = false;
  void (*changed_)(void*) = nullptr;
  void* changed_data_ = nullptr;
};

}  // namespace mixer_trim
