// The peak meters of one connection (meters.h).
#include "meters.h"

#include <algorithm>
#include <cmath>

namespace mixer_trim {

namespace {

// A sample of nothing but silence is exactly 0; a server's peak may pass 1
// by a rounding, and a meter shows no more than full scale.
float Clamped(float peak) { return std::isfinite(peak) ? std::min(std::max(peak, 0.0f), 1.0f) : 0.0f; }

}  // namespace

bool MeterWants::WantsPid(uint32_t pid) const {
  // A stream whose owner is unknown is nobody's app.
  if (pid == 0) return false;
  return pids.empty() || std::find(pids.begin(), pids.end(), pid) != pids.end();
}

void Meters::Sync(pa_context* context, const Snapshot& look, const std::vector<MeterWants>& readers, uint32_t rate) {
  if (rate != rate_) Clear();
  rate_ = rate;
  const bool readers_changed = readers.size() != readers_;
  readers_ = readers.size();
  // What the readers ask for, by (of, index), with the source each records.
  struct Wanted {
    Meter::Of of;
    uint32_t index;
    uint32_t sink;
    uint32_t pid;
    std::string device;
    std::string source;
  };
  std::vector<Wanted> wanted;
  bool outputs = false, inputs = false;
  for (const MeterWants& reader : readers) {
    outputs = outputs || reader.outputs;
    inputs = inputs || reader.inputs;
  }
  for (const Stream& stream : look.streams) {
    const bool asked = std::any_of(readers.begin(), readers.end(), [&](const MeterWants& reader) {
      return reader.streams && reader.WantsPid(stream.pid);
    });
    if (!asked) continue;
    // A stream on no sink (yet) has nothing to record.
    for (const Sink& sink : look.sinks) {
      if (sink.index == stream.sink && !sink.monitor.empty())
        wanted.push_back(Wanted{Meter::Of::kStream, stream.index, stream.sink, stream.pid, sink.name, sink.monitor});
    }
  }
  if (outputs) {
    for (const Sink& sink : look.sinks) {
      if (!sink.monitor.empty())
        wanted.push_back(Wanted{Meter::Of::kSink, sink.index, sink.index, 0, sink.name, sink.monitor});
    }
  }
  if (inputs) {
    for (const Sink& source : look.sources)
      wanted.push_back(Wanted{Meter::Of::kSource, source.index, PA_INVALID_INDEX, 0, source.name, source.name});
  }
  const auto same = [](const Meter& meter, const Wanted& want) {
    return meter.of == want.of && meter.index == want.index && meter.sink == want.sink;
  };
  // What is kept stays in the server's order of what is wanted.
  std::vector<std::unique_ptr<Meter>> kept;
  for (const Wanted& want : wanted) {
    auto found = std::find_if(meters_.begin(), meters_.end(),
                              [&](const std::unique_ptr<Meter>& meter) { return meter && same(*meter, want); });
    std::unique_ptr<Meter> meter;
    if (found != meters_.end()) {
      meter = std::move(*found);
    } else {
      meter.reset(new Meter{want.of, want.index, want.sink, want.pid, want.device, nullptr, {}, false});
      // One that cannot be opened is kept, closed, so that it is not tried
      // again until the server changes it.
      if (!Open(context, meter.get(), want.source, rate)) meter->failed = true;
    }
    meter->pid = want.pid;
    meter->device = want.device;
    if (readers_changed || meter->maxes.size() != readers_) meter->maxes.assign(readers_, 0.0f);
    kept.push_back(std::move(meter));
  }
  for (std::unique_ptr<Meter>& meter : meters_) {
    if (meter) Close(meter.get());
  }
  meters_ = std::move(kept);
}

bool Meters::Open(pa_context* context, Meter* meter, const std::string& source, uint32_t rate) {
  // The server's peak detection resamples to `rate` peaks a second, each the
  // loudest of its span; one float is one fragment.
  const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, rate, 1};
  pa_proplist* properties = pa_proplist_new();
  if (properties == nullptr) return false;
  pa_proplist_sets(properties, kMeterProperty, "peak");
  pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "Peak meter");
  meter->stream = pa_stream_new_with_proplist(context, "Peak meter", &format, nullptr, properties);
  pa_proplist_free(properties);
  if (meter->stream == nullptr) return false;
  pa_stream_set_read_callback(meter->stream, &Meters::Arrived, meter);
  pa_stream_set_state_callback(meter->stream, &Meters::StateChanged, meter);
  if (meter->of == Meter::Of::kStream && pa_stream_set_monitor_stream(meter->stream, meter->index) < 0) {
    Close(meter);
    return false;
  }
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.fragsize = sizeof(float);
  // A meter never keeps a device from suspending, and stays where it was put.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_PEAK_DETECT |
                                                    PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
  if (pa_stream_connect_record(meter->stream, source.c_str(), &attributes, flags) < 0) {
    Close(meter);
    return false;
  }
  return true;
}

void Meters::Close(Meter* meter) {
  if (meter->stream == nullptr) return;
  // Nothing of it is called back once it goes.
  pa_stream_set_read_callback(meter->stream, nullptr, nullptr);
  pa_stream_set_state_callback(meter->stream, nullptr, nullptr);
  pa_stream_disconnect(meter->stream);
  pa_stream_unref(meter->stream);
  meter->stream = nullptr;
}

void Meters::Clear() {
  for (std::unique_ptr<Meter>& meter : meters_) Close(meter.get());
  meters_.clear();
  readers_ = 0;
}

void Meters::Read(size_t reader, const MeterWants& wants, Reading* reading) {
  for (const std::unique_ptr<Meter>& meter : meters_) {
    if (reader >= meter->maxes.size()) continue;
    float& max = meter->maxes[reader];
    switch (meter->of) {
      case Meter::Of::kStream:
        if (wants.streams && wants.WantsPid(meter->pid)) reading->streams.push_back({meter->index, meter->pid, max});
        break;
      case Meter::Of::kSink:
        if (wants.outputs) reading->devices.push_back({meter->device, false, max});
        break;
      case Meter::Of::kSource:
        if (wants.inputs) reading->devices.push_back({meter->device, true, max});
        break;
    }
    max = 0.0f;
  }
}

void Meters::Arrived(pa_stream* stream, size_t, void* data) {
  auto* meter = static_cast<Meter*>(data);
  for (;;) {
    const void* samples = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &samples, &bytes) < 0 || bytes == 0) return;
    // A hole (samples null) is silence that was never sent.
    if (samples != nullptr) {
      float loudest = 0.0f;
      const auto* floats = static_cast<const float*>(samples);
      for (size_t i = 0; i < bytes / sizeof(float); ++i) loudest = std::max(loudest, std::fabs(floats[i]));
      loudest = Clamped(loudest);
      for (float& max : meter->maxes) max = std::max(max, loudest);
    }
    pa_stream_drop(stream);
  }
}

void Meters::StateChanged(pa_stream* stream, void* data) {
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) static_cast<Meter*>(data)->failed = true;
}

}  // namespace mixer_trim
