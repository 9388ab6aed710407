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

#include "../common/limits.h"
#include "meters.h"
#include "owners.h"
#include "stream.h"

namespace mixer_trim {

using Clock = std::chrono::steady_clock;

// A server that has answered nothing for this long, while asked, is frozen;
// a call waits no longer than this for its answer either.
constexpr std::chrono::milliseconds kServerTimeout = common::kCallTimeout;

// What a wait ends with when nobody is left for its answer; never a call's.
constexpr int kNobodyWaits = -1;

// Who waits for an answer, asked between rounds of the main loop: false when
// nobody waits any more. It may bring `wake` forward, to be asked again then.
class Waiter {
 public:
  virtual bool StillWaiting(Clock::time_point now, Clock::time_point* wake) = 0;

 protected:
  ~Waiter() = default;
};

// What is left of `left`, in microseconds, as libpulse's waits take it.
int Micros(Clock::duration left);

// A failure never reads "OK", even where libpulse recorded no cause.
int FailureCode(int error);

// One name for each server, so that one server is one queue: surrounding
// blanks go, and a unix socket's "unix:" prefix, which libpulse does not need.
std::string ServerName(const std::string& given);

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

  // Connects to `server` within `limit`, trying a refused connect again a
  // few times; a failed attempt leaves no connection behind.
  bool Connect(const std::string& server, Clock::duration limit, Waiter* waiter, int* error);
  // Lets go of the connection and of everything that waits on it.
  void Drop();
  // Runs the main loop until `until` at the latest, serving what comes.
  void Wait(Clock::time_point until);
  // Asks for the server's announcements of streams, clients, sinks and the
  // default sink; `changed` is called for each, with what it is about. False,
  // with the connection dropped, when the request cannot be sent.
  using Changed = void (*)(void* data, pa_subscription_event_type_t event);
  bool Subscribe(Changed changed, void* data);
  // The peak meters on this connection, closed with it.
  void SyncMeters(const Snapshot& look, const std::vector<MeterWants>& readers, uint32_t rate) {
    if (context_ != nullptr) meters_.Sync(context_, look, readers, rate);
  }
  Meters& meters() { return meters_; }

  // One look at everything the module reports: the sinks, the default one,
  // and the playback streams on every sink with their owners.
  bool Look(Waiter* waiter, Snapshot* snapshot, int* error);

  // One sink, or with `input` one source, by its name: `*found` is false
  // where the server has none of that name.
  bool ReadDevice(const std::string& name, bool input, Sink* device, bool* found, int* error);

  // One request about one stream, sink or source: its volume, or its mute.
  struct Change {
    // A move or a default carries no level and no mute.
    uint32_t stream = PA_INVALID_INDEX;
    bool is_mute = false;
    pa_cvolume volume{};
    bool muted = false;
    // A sink or a source is addressed by its index from the same look that
    // the change was computed on, so that it cannot reach another device of
    // the same name (a sink and a source may share one). A move takes its
    // stream (a playback one, or a recording one) to the device of index
    // `to`; a default is set by the device's name.
    enum class Target {
      kStream,
      kRecording,
      kSink,
      kSource,
      kMoveStream,
      kMoveRecording,
      kDefaultSink,
      kDefaultSource
    } target = Target::kStream;
    std::string device;
    uint32_t to = PA_INVALID_INDEX;
    // The answer: set, or refused with `error`; a stream that ended since it
    // was listed is neither.
    bool set = false;
    int error = PA_OK;
  };
  // Sends every change at once, then collects the answers, in order. False
  // only when the connection fails; each refusal stays with its change.
  bool Apply(std::vector<Change>* changes, Waiter* waiter, int* error);

  // Whether the operation being waited for has its answer (none: true).
  bool Answered() const;
  // While idle: asks the server something cheap every `every`, so that a
  // server that stops answering is noticed with nobody calling.
  void Probe(Clock::time_point now, Clock::duration every);
  // The server has been asked and has answered nothing for kServerTimeout.
  bool Frozen(Clock::time_point now) const { return asked_since_ != kNever && now - asked_since_ >= kServerTimeout; }
  // When the next probe is due.
  Clock::time_point next_probe(Clock::duration every) const { return last_probe_ + every; }

 private:
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  bool ConnectOnce(const std::string& server, Clock::time_point deadline, Waiter* waiter, int* error);
  // One round of the main loop, waiting no later than the deadline, or than
  // the waiter wants.
  bool Iterate(Clock::time_point deadline, Waiter* waiter, int* error);
  // Runs an operation to its answer and lets go of it. The server is frozen
  // (PA_ERR_TIMEOUT) when it answers nothing for kServerTimeout; an
  // operation whose waiter gives up stays pending, so that its answer still
  // tells that the server lives.
  bool Run(pa_operation* operation, Waiter* waiter, int* error);
  // Notes an answer from the server when the pending operation got one.
  void SettlePending();
  // Asks the server the cheapest question, whose answer only says it lives.
  pa_operation* Ask();
  bool FailFromContext(int* error);
  // Lets go of an operation whose answer nobody waits for.
  static void Cancel(pa_operation* operation);

  pa_mainloop* const loop_;
  const std::atomic<bool>& stopping_;
  pa_context* context_ = nullptr;
  std::string server_;
  bool subscribed_ = false;
  // Since when the server has been asked something and has answered nothing
  // (kNever: it owes nothing); the operation being run, and one left behind
  // by a waiter that gave up or by a probe.
  Clock::time_point asked_since_ = kNever;
  pa_operation* current_ = nullptr;
  pa_operation* pending_ = nullptr;
  Clock::time_point last_probe_{};
  Changed changed_ = nullptr;
  void* changed_data_ = nullptr;
  // The streams' owners on this host, per client of this connection.
  Owners owners_;
  Meters meters_;
};

}  // namespace mixer_trim
