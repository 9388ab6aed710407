// The peak meters of one connection: a recording stream per metered playback
// stream, sink or source, with the server's own peak detection, so that one
// small float a fragment is all that crosses the socket. System code only:
// no Node-API types. Only the connection thread uses it.
#pragma once

#include "libpulse.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stream.h"

namespace mixer_trim {

// The property that marks a recording stream as one of these meters, so that
// no listing of ours (nor another mixer that reads it) takes it for an app.
constexpr const char* kMeterProperty = "mixer-trim.meter";

// What one reader (a peak watcher) meters.
struct MeterWants {
  bool streams = false;
  bool outputs = false;
  bool inputs = false;
  // Only the streams of these processes; empty: of every known process.
  std::vector<uint32_t> pids;

  bool WantsPid(uint32_t pid) const;
};

// One reader's reading: the loudest sample since its last one, 0 to 1.
struct Reading {
  struct Stream {
    uint32_t index;
    uint32_t pid;
    float peak;
  };
  struct Device {
    std::string name;
    bool input;
    float peak;
  };
  std::vector<Stream> streams;
  std::vector<Device> devices;
};

class Meters {
 public:
  Meters() = default;
  ~Meters() { Clear(); }
  Meters(const Meters&) = delete;
  Meters& operator=(const Meters&) = delete;

  bool empty() const { return meters_.empty(); }

  // Makes the meters what `look` and the readers ask for, on `context`:
  // opens what is missing, closes what is no longer wanted, and opens again
  // a stream's meter when it moved to another sink. `rate` is how many peaks
  // a second each meter gives; a change of it opens every meter again.
  // The readers' maxes start again when the readers changed.
  void Sync(pa_context* context, const Snapshot& look, const std::vector<MeterWants>& readers, uint32_t rate);
  // Closes every meter; before the context goes.
  void Clear();
  // Reader `reader`'s reading, and its maxes start again.
  void Read(size_t reader, const MeterWants& wants, Reading* reading);

 private:
  struct Meter {
    enum class Of { kStream, kSink, kSource } of;
    // The playback stream's, sink's or source's index.
    uint32_t index;
    // The sink a stream plays on (it is opened again when that changes).
    uint32_t sink;
    uint32_t pid;
    std::string device;
    pa_stream* stream = nullptr;
    // The loudest sample since each reader's last reading.
    std::vector<float> maxes;
    bool failed = false;
  };

  bool Open(pa_context* context, Meter* meter, const std::string& source, uint32_t rate);
  static void Close(Meter* meter);
  static void Arrived(pa_stream* stream, size_t bytes, void* meter);
  static void StateChanged(pa_stream* stream, void* meter);

  std::vector<std::unique_ptr<Meter>> meters_;
  size_t readers_ = 0;
  uint32_t rate_ = 0;
};

}  // namespace mixer_trim
