/* A test client: plays silence on N playback streams from one process until
 * it is killed. Usage: streams N [device] [name]. Prints "ready" once every
 * stream is connected. */
#include <pulse/simple.h>
#include <pulse/error.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  int count = argc > 1 ? atoi(argv[1]) : 1;
  const char* device = argc > 2 && argv[2][0] ? argv[2] : NULL;
  const char* name = argc > 3 ? argv[3] : "streams";
  if (count < 1 || count > 256) {
    fprintf(stderr, "usage: streams N [device] [name]\n");
    return 2;
  }
  pa_sample_spec format = {PA_SAMPLE_S16LE, 8000, 2};
  pa_simple** streams = calloc((size_t)count, sizeof *streams);
  if (streams == NULL) return 1;
  for (int i = 0; i < count; ++i) {
    int error = 0;
    streams[i] = pa_simple_new(NULL, name, PA_STREAM_PLAYBACK, device, "silence", &format, NULL, NULL, &error);
    if (streams[i] == NULL) {
      fprintf(stderr, "streams: %s\n", pa_strerror(error));
      return 1;
    }
  }
  printf("ready\n");
  fflush(stdout);
  static char silence[1600];
  for (;;) {
    for (int i = 0; i < count; ++i) {
      int error = 0;
      if (pa_simple_write(streams[i], silence, sizeof silence, &error) < 0) {
        fprintf(stderr, "streams: %s\n", pa_strerror(error));
        return 1;
      }
    }
  }
}
