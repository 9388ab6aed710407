/* A test client: plays silence on N playback streams from one process until
 * it is killed. Usage: streams N [device] [name] [square]. Prints "ready"
 * once every stream is connected. Its streams are named "silence", or
 * "silence 1" to "silence N" where there are several. With "square" it plays a full-scale square
 * wave instead, and each SIGUSR1 turns it to silence and back. */
#include <pulse/simple.h>
#include <pulse/error.h>

#include <signal.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static volatile sig_atomic_t loud;

static void Toggle(int signal) {
  (void)signal;
  loud = !loud;
}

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
    char title[32];
    snprintf(title, sizeof title, count > 1 ? "silence %d" : "silence", i + 1);
    streams[i] = pa_simple_new(NULL, name, PA_STREAM_PLAYBACK, device, title, &format, NULL, NULL, &error);
    if (streams[i] == NULL) {
      fprintf(stderr, "streams: %s\n", pa_strerror(error));
      return 1;
    }
  }
  printf("ready\n");
  fflush(stdout);
  /* 400 frames: 50 ms at 8 kHz, a square wave of 8 frames up and 8 down. */
  static short silence[800], square[800];
  for (int i = 0; i < 800; ++i) square[i] = (i / 16) % 2 ? -32767 : 32767;
  if (argc > 4 && strcmp(argv[4], "square") == 0) {
    loud = 1;
    signal(SIGUSR1, Toggle);
  }
  for (;;) {
    for (int i = 0; i < count; ++i) {
      int error = 0;
      if (pa_simple_write(streams[i], loud ? square : silence, sizeof silence, &error) < 0) {
        fprintf(stderr, "streams: %s\n", pa_strerror(error));
        return 1;
      }
    }
  }
}
