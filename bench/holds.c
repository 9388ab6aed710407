/* Held levels, timed from outside. On one libpulse connection:
 *   holds mover <source> <rounds> <held %> <moved %>
 *     sets the source to `moved` %, and times each round from the server's
 *     acknowledgement of that set to the moment the source reads `held` %
 *     again (someone else put it back); prints the times in µs, one a line.
 *   holds floor <source> <held %>
 *     the floor of a hold: subscribes to the source's changes and, each time
 *     it reads other than `held` %, sets it back. Prints "ready", then holds
 *     until it is killed.
 * PULSE_SERVER names the server. */
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static pa_mainloop* loop;
static pa_context* context;
static const char* source;
static pa_volume_t held;
static int acked, changed, is_held;

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static pa_volume_t Percent(const char* text) { return (pa_volume_t)(atof(text) / 100.0 * PA_VOLUME_NORM + 0.5); }

static void Acked(pa_context* c, int success, void* data) {
  (void)c, (void)success, (void)data;
  acked = 1;
}

static void SetTo(pa_volume_t volume) {
  pa_cvolume cv;
  pa_cvolume_set(&cv, 2, volume);
  pa_operation* o = pa_context_set_source_volume_by_name(context, source, &cv, Acked, NULL);
  if (o) pa_operation_unref(o);
}

static void Read(pa_context* c, const pa_source_info* info, int eol, void* data) {
  (void)c, (void)data;
  if (eol || info == NULL) return;
  pa_volume_t max = pa_cvolume_max(&info->volume);
  is_held = max + 2 >= held && max <= held + 2;
}

static void Changed(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* data) {
  (void)c, (void)t, (void)index, (void)data;
  changed = 1;
}

static void Look(void) {
  is_held = -1;
  pa_operation* o = pa_context_get_source_info_by_name(context, source, Read, NULL);
  while (o && pa_operation_get_state(o) == PA_OPERATION_RUNNING) pa_mainloop_iterate(loop, 1, NULL);
  if (o) pa_operation_unref(o);
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  source = argv[2];
  loop = pa_mainloop_new();
  context = pa_context_new(pa_mainloop_get_api(loop), "holds-bench");
  if (pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) return 1;
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return 1;
    pa_mainloop_iterate(loop, 1, NULL);
  }
  pa_context_set_subscribe_callback(context, Changed, NULL);
  pa_operation* o = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, NULL, NULL);
  if (o) pa_operation_unref(o);
  if (strcmp(argv[1], "floor") == 0) {
    held = Percent(argv[3]);
    printf("ready\n");
    fflush(stdout);
    for (;;) {
      pa_mainloop_iterate(loop, 1, NULL);
      if (!changed) continue;
      changed = 0;
      Look();
      if (is_held == 0) SetTo(held);
    }
  }
  if (argc < 6) return 2;
  const int rounds = atoi(argv[3]);
  held = Percent(argv[4]);
  const pa_volume_t moved = Percent(argv[5]);
  for (int round = 0; round < rounds; ++round) {
    acked = 0;
    SetTo(moved);
    while (!acked) pa_mainloop_iterate(loop, 1, NULL);
    const double start = Now();
    for (;;) {
      /* Cleared before the look: news that comes during it is not lost. */
      changed = 0;
      Look();
      if (is_held == 1) break;
      while (!changed) pa_mainloop_iterate(loop, 1, NULL);
    }
    printf("%.0f\n", Now() - start);
    fflush(stdout);
    /* Quiet between rounds, so that a hold's limit of one restore each 50 ms never applies. */
    struct timespec pause = {0, 80 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return 0;
}
