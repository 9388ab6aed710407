// One connection to a sound server and the queries the Linux module makes on
// it. System code only: no Node-API types. It runs on a main loop that its
// owner (the connection thread) holds, and only that thread uses it.
#pragma once

#include <pulse/pulseaudio.h>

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
  // Asks for the server's announcements of streams, clients and the default
  // sink; `changed` is called for each. False, with the connection dropped,
  // when the request cannot be sent.
  bool Subscribe(void (*changed)(void* data), void* data);

  // The playback streams of the default sink, in the server's order.
  bool DefaultSinkStreams(Clock::time_point deadline, std::vector<Stream>* streams, int* error);
  // Sets every listed stream of `pid` to `volume`, in one pass: all requests
  // go out, then the answers are collected. `set` counts the streams set.
  bool SetLevels(uint32_t pid, pa_volume_t volume, const std::vector<Stream>& streams, Clock::time_point deadline,
                 uint32_t* set, int* error);

 private:
  struct Ack;

  bool ConnectOnce(const std::string& server, Clock::time_point deadline, int* error);
  // One round of the main loop, waiting no later than the deadline.
  bool Iterate(Clock::time_point deadline, int* error);
  // Runs an operation to its end and lets go of it.
  bool Run(pa_operation* operation, Clock::time_point deadline, int* error);
  bool FailFromContext(int* error);

  pa_mainloop* const loop_;
  const std::atomic<bool>& stopping_;
  pa_context* context_ = nullptr;
  std::string server_;
  bool subscribed_ = false;
  void (*changed_)(void*) = nullptr;
  void* changed_data_ = nullptr;
};

}  // namespace mixer_trim
