// A playback or recording stream as the Linux module reports it, and what is
// read of it from libpulse's property lists. System code only: no Node-API
// types.
#pragma once

#include "libpulse.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mixer_trim {

struct Stream {
  uint32_t index;
  uint32_t client;
  // The executable's name and the application's own, each empty when unknown.
  std::string binary;
  std::string application;
  double level;
  uint32_t pid;
  uint8_t channels;
  // The sink it plays on (the source it records from), its channels'
  // volumes and its mute.
  uint32_t sink;
  pa_cvolume volume;
  bool muted;
  // A recording stream (a source output).
  bool input = false;
  // Its own name (media.name), the icon the application names
  // (application.icon_name, a name in the desktop's icon theme) and the
  // owner's executable; each empty when unknown.
  std::string media_name;
  std::string icon;
  std::string path;

  bool OwnerKnown() const { return pid != 0 && !binary.empty(); }
  // The executable's name, else the name the application gave itself.
  const std::string& Name() const { return binary.empty() ? application : binary; }
};

// The decimal process id in a stream's properties; 0 when it is missing or
// not a plain number that fits.
uint32_t ProcessIdFrom(const char* text);

// A text property; an empty or missing one counts as none.
std::string TextFrom(const pa_proplist* properties, const char* key);

// A stream as a sink input's description gives it, or a source output's.
Stream StreamFrom(const pa_sink_input_info& info);
Stream StreamFrom(const pa_source_output_info& info);

// A source output that only meters what it records: the module's own
// peak meters, and those of other mixers (pavucontrol's, GNOME's, KDE's),
// which are no app recording.
bool IsMeter(const pa_source_output_info& info);

// Fills in what the stream leaves out of its owner from its client's
// properties: PipeWire's native and ALSA clients carry their process id and
// executable on the client only.
void TakeOwnerFrom(const pa_proplist* client, Stream* stream);

// The mean of the channels' levels, 1.0 at the server's normal volume.
double LevelOf(const pa_cvolume& volume);
// The loudest channel's level, on the same scale: what a set of that level
// leaves it at.
double LoudestOf(const pa_cvolume& volume);

// A device: a sink (output) or a source (input), by the name that addresses
// it and the text that people read, with its channels' volumes and its mute.
struct Sink {
  uint32_t index;
  std::string name;
  std::string description;
  pa_cvolume volume;
  bool muted;
  // A sink's monitor source, which records what it plays, and its index;
  // empty and PA_INVALID_INDEX for a source.
  std::string monitor;
  uint32_t monitor_index = PA_INVALID_INDEX;
};

// What one look at a server sees: its sinks, which is the default, and the
// playback streams on every sink, in the server's order.
struct Snapshot {
  std::vector<Sink> sinks;
  std::string default_sink;
  // The sources, less the monitors of sinks, and the default one's name.
  std::vector<Sink> sources;
  std::string default_source;
  // The default sink's index; PA_INVALID_INDEX when there is none.
  uint32_t default_index = PA_INVALID_INDEX;
  std::vector<Stream> streams;
  // The recording streams on every source, monitors included, less meters.
  std::vector<Stream> recordings;

  // The sink's (the source's) name, empty when it is not listed.
  std::string SinkName(uint32_t index) const;
  std::string SourceName(uint32_t index) const;
};

}  // namespace mixer_trim
