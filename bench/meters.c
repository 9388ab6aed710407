/* The floor for peak meters: what a plain C client on one libpulse
 * connection costs the server to meter the same streams the module meters,
 * each with the same kind of recording stream (mono float at `rate` peaks a
 * second, one float a fragment, peak detection, tied to the stream with
 * pa_stream_set_monitor_stream). Prints "ready" once every meter records,
 * then meters until it is killed.
 *   meters <monitor source> <rate> <sink input index>...   (PULSE_SERVER names the server) */
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static float loudest;

static void Arrived(pa_stream* stream, size_t bytes, void* data) {
  (void)bytes, (void)data;
  const void* samples;
  size_t size;
  while (pa_stream_peek(stream, &samples, &size) == 0 && size > 0) {
    if (samples != NULL) {
      const float* floats = samples;
      for (size_t i = 0; i < size / sizeof(float); ++i) {
        float v = floats[i] < 0 ? -floats[i] : floats[i];
        if (v > loudest) loudest = v;
      }
    }
    pa_stream_drop(stream);
  }
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: meters <monitor source> <rate> <sink input index>...\n");
    return 2;
  }
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "meters-floor");
  if (pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) return 1;
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return 1;
    pa_mainloop_iterate(loop, 1, NULL);
  }
  const int count = argc - 3;
  pa_stream** streams = calloc((size_t)count, sizeof *streams);
  const pa_sample_spec format = {PA_SAMPLE_FLOAT32NE, (uint32_t)atoi(argv[2]), 1};
  pa_buffer_attr attributes;
  memset(&attributes, 0, sizeof attributes);
  attributes.maxlength = (uint32_t)-1;
  attributes.fragsize = sizeof(float);
  for (int i = 0; i < count; ++i) {
    streams[i] = pa_stream_new(context, "Peak meter", &format, NULL);
    pa_stream_set_read_callback(streams[i], Arrived, NULL);
    pa_stream_set_monitor_stream(streams[i], (uint32_t)atoi(argv[3 + i]));
    if (pa_stream_connect_record(streams[i], argv[1], &attributes,
                                 PA_STREAM_DONT_MOVE | PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
                                     PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND) < 0)
      return 1;
  }
  for (int ready = 0; ready < count;) {
    pa_mainloop_iterate(loop, 1, NULL);
    ready = 0;
    for (int i = 0; i < count; ++i) ready += pa_stream_get_state(streams[i]) == PA_STREAM_READY;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) pa_mainloop_iterate(loop, 1, NULL);
}
