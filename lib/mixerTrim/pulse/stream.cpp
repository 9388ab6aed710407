// What the Linux module reads of a stream from libpulse's descriptions.
#include "stream.h"

#include <cstdlib>
#include <cstring>

namespace mixer_trim {

// Gives 1234 for "1234" and 0 for "12a", "" or a name such as "self", so callers can pass property
// text and /proc entry names unchecked and treat 0 as no process.
uint32_t ProcessIdFrom(const char* text) {
  // strtoull itself would skip leading spaces and accept a sign, so the first character has to be
  // a digit.
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  // Digits too many for strtoull come back as its largest value, which the range test turns into 0
  // as well.
  if (*end != '\0' || value > UINT32_MAX) return 0;
  return static_cast<uint32_t>(value);
}

std::string TextFrom(const pa_proplist* properties, const char* key) {
  const char* text = pa_proplist_gets(properties, key);
  return text != nullptr ? text : std::string();
}

namespace {

// The two libpulse structs share these field names but no base type; only the device field differs
// (sink or source), so the caller passes it in.
template <class Info>
Stream Described(const Info& info, uint32_t device, bool input) {
  // The values go by position and must follow the order of Stream's fields. The pid is still the
  // client's claim, and the empty path at the end is filled by Owners::Resolve.
  Stream stream{
      info.index,
      info.client,
      TextFrom(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
      TextFrom(info.proplist, PA_PROP_APPLICATION_NAME),
      LevelOf(info.volume),
      ProcessIdFrom(pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID)),
      info.sample_spec.channels,
      device,
      info.volume,
      info.mute != 0,
      input,
      TextFrom(info.proplist, PA_PROP_MEDIA_NAME),
      TextFrom(info.proplist, PA_PROP_APPLICATION_ICON_NAME),
      std::string(),
  };
  return stream;
}

}  // namespace

Stream StreamFrom(const pa_sink_input_info& info) { return Described(info, info.sink, false); }

Stream StreamFrom(const pa_source_output_info& info) { return Described(info, info.source, true); }

// The first key repeats kMeterProperty, which Meters::Open sets, so the two must change together.
bool IsMeter(const pa_source_output_info& info) {
  // The module's own, by the property it sets on them.
  if (pa_proplist_gets(info.proplist, "mixer-trim.meter") != nullptr) return true;
  // A stream opened with PA_STREAM_PEAK_DETECT is resampled by peaks.
  if (info.resample_method != nullptr && std::strcmp(info.resample_method, "peaks") == 0) return true;
  // The mixers that meter every stream name themselves.
  static const char* const kMixers[] = {"org.PulseAudio.pavucontrol", "org.gnome.VolumeControl", "org.kde.kmixd",
                                        "org.kde.plasma-pa"};
  const char* id = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_ID);
  for (const char* mixer : kMixers)
    if (id != nullptr && std::strcmp(id, mixer) == 0) return true;
  return false;
}

// Only gaps are filled, so what the stream says of itself wins. Owners::Resolve skips a pid of 0,
// so this has to come before it.
void TakeOwnerFrom(const pa_proplist* client, Stream* stream) {
  if (stream->pid == 0) stream->pid = ProcessIdFrom(pa_proplist_gets(client, PA_PROP_APPLICATION_PROCESS_ID));
  if (stream->binary.empty()) stream->binary = TextFrom(client, PA_PROP_APPLICATION_PROCESS_BINARY);
  if (stream->application.empty()) stream->application = TextFrom(client, PA_PROP_APPLICATION_NAME);
  if (stream->icon.empty()) stream->icon = TextFrom(client, PA_PROP_APPLICATION_ICON_NAME);
}

// Channels at 65536 and 32768 give 0.75, where LoudestOf gives 1.0.
double LevelOf(const pa_cvolume& volume) {
  if (volume.channels == 0) return 0.0;
  double sum = 0.0;
  for (uint8_t i = 0; i < volume.channels; ++i) sum += volume.values[i];
  return sum / volume.channels / PA_VOLUME_NORM;
}

double LoudestOf(const pa_cvolume& volume) {
  if (volume.channels == 0) return 0.0;
  pa_volume_t loudest = PA_VOLUME_MUTED;
  for (uint8_t i = 0; i < volume.channels; ++i) loudest = volume.values[i] > loudest ? volume.values[i] : loudest;
  // Without the cast this would be integer division, and 32768 / 65536 would be 0.
  return static_cast<double>(loudest) / PA_VOLUME_NORM;
}

std::string Snapshot::SinkName(uint32_t index) const {
  for (const Sink& sink : sinks) {
    if (sink.index == index) return sink.name;
  }
  return std::string();
}

std::string Snapshot::SourceName(uint32_t index) const {
  for (const Sink& source : sources) {
    if (source.index == index) return source.name;
  }
  // A sink's monitor, which the sources leave out, by its own name.
  for (const Sink& sink : sinks) {
    if (sink.monitor_index == index) return sink.monitor;
  }
  return std::string();
}

}  // namespace mixer_trim
