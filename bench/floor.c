/* The floor for a batch of calls: what the same answers cost a plain C client
 * on one held libpulse connection, measured by npm run bench beside the
 * module. For the process `pid`, it times one look (server, sinks and
 * streams, asked together) and one look followed by a level for each of the
 * process's streams, sent together. Prints {"look": µs, "lookAndSets": µs}.
 *   floor <pid> <rounds>   (PULSE_SERVER names the server) */
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static pa_mainloop* loop;
static pa_context* context;

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static void Wait(pa_operation* operation) {
  if (operation == NULL) exit(2);
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_mainloop_iterate(loop, 1, NULL);
  pa_operation_unref(operation);
}

static void OnServer(pa_context* c, const pa_server_info* info, void* data) {
  (void)c, (void)info, (void)data;
}

static void OnSink(pa_context* c, const pa_sink_info* info, int eol, void* data) {
  (void)c, (void)info, (void)eol, (void)data;
}

struct Streams {
  uint32_t pid;
  uint32_t index[256];
  pa_cvolume volume[256];
  int count;
};

static void OnStream(pa_context* c, const pa_sink_input_info* info, int eol, void* data) {
  (void)c;
  struct Streams* streams = data;
  if (eol || info == NULL || streams->count == 256) return;
  const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
  if (pid == NULL || (uint32_t)strtoul(pid, NULL, 10) != streams->pid) return;
  streams->index[streams->count] = info->index;
  streams->volume[streams->count] = info->volume;
  streams->count++;
}

static void Look(struct Streams* streams) {
  streams->count = 0;
  pa_operation* a = pa_context_get_server_info(context, OnServer, NULL);
  pa_operation* b = pa_context_get_sink_info_list(context, OnSink, NULL);
  pa_operation* c = pa_context_get_sink_input_info_list(context, OnStream, streams);
  Wait(a);
  Wait(b);
  Wait(c);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  struct Streams streams = {(uint32_t)strtoul(argv[1], NULL, 10), {0}, {{0}}, 0};
  const int rounds = atoi(argv[2]);
  loop = pa_mainloop_new();
  context = pa_context_new(pa_mainloop_get_api(loop), "mixer-trim-floor");
  if (pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) return 1;
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return 1;
    pa_mainloop_iterate(loop, 1, NULL);
  }
  double start = Now();
  for (int i = 0; i < rounds; ++i) Look(&streams);
  const double look = (Now() - start) / rounds;
  start = Now();
  for (int i = 0; i < rounds; ++i) {
    Look(&streams);
    pa_operation* sent[256];
    for (int s = 0; s < streams.count; ++s) {
      pa_cvolume_scale(&streams.volume[s], (pa_volume_t)(PA_VOLUME_NORM * (i % 2 ? 0.5 : 0.6)));
      sent[s] = pa_context_set_sink_input_volume(context, streams.index[s], &streams.volume[s], NULL, NULL);
    }
    for (int s = 0; s < streams.count; ++s) Wait(sent[s]);
  }
  const double sets = (Now() - start) / rounds;
  printf("{\"look\": %.1f, \"lookAndSets\": %.1f, \"streams\": %d}\n", look, sets, streams.count);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return 0;
}
