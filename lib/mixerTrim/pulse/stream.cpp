// What the Linux module reads of a stream from libpulse's descriptions.
#include "stream.h"

#include <cstdlib>

namespace mixer_trim {

uint32_t ProcessIdFrom(const char* text) {
  // strtoull would skip leading blanks and take a sign, wrapping "-1" to a huge value, so the
  // first character has to be a digit.
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  // "12ab" stops at the "a" and gives 0. A number too long for strtoull comes back as ULLONG_MAX,
  // so the range test catches it without errno.
  if (*end != '\0' || value > UINT32_MAX) return 0;
  return static_cast<uint32_t>(value);
}

std::string TextFrom(const pa_proplist* properties, const char* key) {
  const char* text = pa_proplist_gets(properties, key);
  // A std::string must not be built from a null pointer.
  return text != nullptr ? text : std::string();
}

Stream StreamFrom(const pa_sink_input_info& info) {
  return Stream{
      info.index,
      info.client,
      TextFrom(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
      TextFrom(info.proplist, PA_PROP_APPLICATION_NAME),
      LevelOf(info.volume),
      ProcessIdFrom(pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID)),
      info.sample_spec.channels,
      info.sink,
      info.volume,
      info.mute != 0,
  };
}

void TakeOwnerFrom(const pa_proplist* client, Stream* stream) {
  // Each field is filled separately and only when blank, so what the stream says of itself wins
  // over its client.
  if (stream->pid == 0) stream->pid = ProcessIdFrom(pa_proplist_gets(client, PA_PROP_APPLICATION_PROCESS_ID));
  if (stream->binary.empty()) stream->binary = TextFrom(client, PA_PROP_APPLICATION_PROCESS_BINARY);
  if (stream->application.empty()) stream->application = TextFrom(client, PA_PROP_APPLICATION_NAME);
}

double LevelOf(const pa_cvolume& volume) {
  if (volume.channels == 0) return 0.0;
  double sum = 0.0;
  for (uint8_t i = 0; i < volume.channels; ++i) sum += volume.values[i];
  // Channels at 65536 and 32768 average 49152, which over a PA_VOLUME_NORM of 65536 is 0.75;
  // LoudestOf gives 1.0.
  return sum / volume.channels / PA_VOLUME_NORM;
}

double LoudestOf(const pa_cvolume& volume) {
  if (volume.channels == 0) return 0.0;
  pa_volume_t loudest = PA_VOLUME_MUTED;
  for (uint8_t i = 0; i < volume.channels; ++i) loudest = volume.values[i] > loudest ? volume.values[i] : loudest;
  // Without the cast, integer division would drop the fraction.
  return static_cast<double>(loudest) / PA_VOLUME_NORM;
}

std::string Snapshot::SinkName(uint32_t index) const {
  for (const Sink& sink : sinks) {
    if (sink.index == index) return sink.name;
  }
  return std::string();
}

}  // namespace mixer_trim
