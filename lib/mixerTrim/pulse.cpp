// Per-application volume on Linux over PulseAudio (and PipeWire's PulseAudio
// server), with the Windows module's script surface: getProcesses() lists the
// playback streams of the default sink as { name, value, id }, and
// setVolume(pid, level) sets the level of every stream of that process on it.
// Beside them: Promise forms that never wait on the script thread, and
// watch(), which reports changes that the server announces.
//
// The process holds one connection to the server, served by a thread of its
// own and shared by every script thread (main thread and workers). It opens on
// first use and closes after kIdleClose without calls and when the last
// environment that loaded the module ends.

#include <node_api.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A server that stops answering fails the call after this long.
constexpr std::chrono::milliseconds kServerTimeout{5000};
// How long the connection stays open after the last call.
constexpr std::chrono::milliseconds kIdleClose{5000};
// A server whose listen queue is full refuses a connect just as a missing
// server does; a refused connect is tried again after each of these waits
// (under 40 ms in all), so that a missing server still fails fast.
constexpr std::chrono::milliseconds kRefusedRetries[] = {std::chrono::milliseconds(2), std::chrono::milliseconds(5),
                                                         std::chrono::milliseconds(10), std::chrono::milliseconds(20)};
// While somebody watches and the server is away, how often to look again,
// and how long one such attempt may take.
constexpr std::chrono::milliseconds kWatchRetry{500};
constexpr std::chrono::milliseconds kWatchConnectTimeout{1000};

struct Stream {
  uint32_t index;
  uint32_t client;
  // The executable's name and the application's own, each empty when unknown.
  std::string binary;
  std::string application;
  double level;
  uint32_t pid;
  uint8_t channels;

  bool OwnerKnown() const { return pid != 0 && !binary.empty(); }
  // The executable's name, else the name the application gave itself.
  const std::string& Name() const { return binary.empty() ? application : binary; }
};

// The decimal process id in a stream's properties; 0 when it is missing or
// not a plain number that fits.
uint32_t ProcessIdFrom(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || value > UINT32_MAX) return 0;
  return static_cast<uint32_t>(value);
}

// A text property; an empty or missing one counts as none.
std::string TextFrom(const pa_proplist* properties, const char* key) {
  const char* text = pa_proplist_gets(properties, key);
  return text != nullptr ? text : std::string();
}

// Fills in what the stream leaves out of its owner from its client's
// properties: PipeWire's native and ALSA clients carry their process id and
// executable on the client only.
void TakeOwnerFrom(const pa_proplist* client, Stream* stream) {
  if (stream->pid == 0) stream->pid = ProcessIdFrom(pa_proplist_gets(client, PA_PROP_APPLICATION_PROCESS_ID));
  if (stream->binary.empty()) stream->binary = TextFrom(client, PA_PROP_APPLICATION_PROCESS_BINARY);
  if (stream->application.empty()) stream->application = TextFrom(client, PA_PROP_APPLICATION_NAME);
}

double LevelOf(const pa_cvolume& volume) {
  if (volume.channels == 0) return 0.0;
  double sum = 0.0;
  for (uint8_t i = 0; i < volume.channels; ++i) sum += volume.values[i];
  return sum / volume.channels / PA_VOLUME_NORM;
}

// The code that a script sees beside the server library's text.
const char* CodeOf(int error) {
  switch (error) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_CONNECTIONTERMINATED:
      return "ERR_MIXER_TRIM_NO_SERVER";
    case PA_ERR_TIMEOUT:
      return "ERR_MIXER_TRIM_TIMEOUT";
    default:
      return "ERR_MIXER_TRIM_SYSTEM";
  }
}

// A failure never reads "OK", even where libpulse recorded no cause.
int FailureCode(int error) { return error == PA_OK ? PA_ERR_UNKNOWN : error; }

struct EnvState;

// One call, from the script thread that made it to the connection's thread
// and back.
struct Job {
  enum class Kind { kList, kSet } kind;
  uint32_t pid = 0;
  pa_volume_t volume = 0;
  // PULSE_SERVER as the calling thread saw it; empty: libpulse's default.
  std::string server;
  Clock::time_point deadline;

  // The answer: the streams listed, how many were set, or a failure.
  std::vector<Stream> streams;
  uint32_t set = 0;
  int error = PA_OK;

  // A synchronous caller waits for `done`; an asynchronous one is answered
  // through its environment's thread-safe function.
  bool done = false;
  std::condition_variable finished;
  std::shared_ptr<EnvState> env;
  napi_deferred deferred = nullptr;
};

// What one script environment holds: the thread-safe function that settles
// its Promises, and how many are still open.
struct EnvState {
  napi_threadsafe_function settle = nullptr;
  // Guarded by the server's lock: false once the function is finalized.
  bool alive = false;
  // Touched on the script thread only.
  size_t open = 0;
};

// One watcher: a thread-safe function that tells its listener about a change
// or a failure.
struct Watcher {
  napi_threadsafe_function notify = nullptr;
  std::string server;
  // Guarded by the server's lock.
  bool change_queued = false;
  bool closed = false;
};

// What a watcher's listener is told: a change, or a failure.
struct Event {
  std::shared_ptr<Watcher> watcher;
  int error;
};

// The process's one connection and the thread that serves it. Only that
// thread touches libpulse; everything else hands it jobs.
class Server {
 public:
  static Server& Get() {
    // Never destroyed: the last environment stops the thread, and a static
    // destructor would run after the runtime is gone.
    static Server* server = new Server();
    return *server;
  }

  void Use() {
    std::lock_guard<std::mutex> life(life_);
    ++users_;
  }

  // The last environment to end stops the thread and closes the connection.
  void Unuse() {
    std::lock_guard<std::mutex> life(life_);
    if (--users_ > 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_) return;
    stopping_ = true;
    pa_mainloop_wakeup(loop_);
    lock.unlock();
    pthread_join(thread_, nullptr);
    lock.lock();
    running_ = false;
    pa_mainloop_free(loop_);
    loop_ = nullptr;
    stopping_ = false;
    // Nobody is left to answer.
    for (Job* job : queue_) delete job;
    queue_.clear();
  }

  std::mutex& mutex() { return mutex_; }

  // Hands a job to the thread; false when the thread cannot be started.
  bool Submit(Job* job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Start()) return false;
    queue_.push_back(job);
    pa_mainloop_wakeup(loop_);
    return true;
  }

  bool Watch(const std::shared_ptr<Watcher>& watcher) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Start()) return false;
    watchers_.push_back(watcher);
    watch_server_ = watcher->server;
    pa_mainloop_wakeup(loop_);
    return true;
  }

  // Called with the lock held.
  void Unwatch(const std::shared_ptr<Watcher>& watcher) {
    watcher->closed = true;
    for (auto it = watchers_.begin(); it != watchers_.end(); ++it) {
      if (*it == watcher) {
        watchers_.erase(it);
        break;
      }
    }
    if (loop_ != nullptr) pa_mainloop_wakeup(loop_);
  }

 private:
  Server() = default;

  // With the lock held. A thread that cannot be made is a failed call, not
  // an abort.
  bool Start() {
    if (running_) return true;
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return false;
    if (pthread_create(&thread_, nullptr, &Server::Main, this) != 0) {
      pa_mainloop_free(loop_);
      loop_ = nullptr;
      return false;
    }
    running_ = true;
    return true;
  }

  static void* Main(void* self) {
    // Named, so that it can be told apart in a process's thread list.
    pthread_setname_np(pthread_self(), "mixer-trim");
    static_cast<Server*>(self)->Loop();
    return nullptr;
  }

  // --- the connection's thread ---------------------------------------------

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      if (!queue_.empty()) {
        Job* job = queue_.front();
        queue_.pop_front();
        lock.unlock();
        Serve(job);
        lock.lock();
        Finish(job);
        continue;
      }
      const bool watching = !watchers_.empty();
      const std::string watch_server = watch_server_;
      lock.unlock();
      const int timeout = Between(watching, watch_server);
      // Clears earlier wake-ups, so look for work only after it.
      bool ok = pa_mainloop_prepare(loop_, timeout) >= 0;
      lock.lock();
      const bool work = stopping_ || !queue_.empty();
      lock.unlock();
      if (ok && work) pa_mainloop_wakeup(loop_);
      if (ok) ok = pa_mainloop_poll(loop_) >= 0 && pa_mainloop_dispatch(loop_) >= 0;
      if (!ok) Drop();
      lock.lock();
    }
    lock.unlock();
    Drop();
  }

  // Between calls: closes an idle connection, keeps one open for watchers.
  // Answers how long the loop may wait, in microseconds, or -1 for ever.
  int Between(bool watching, const std::string& watch_server) {
    const auto now = Clock::now();
    if (context_ != nullptr && !Usable()) {
      Drop();
      if (watching) Lost(PA_ERR_CONNECTIONTERMINATED);
    }
    if (!watching) {
      watch_healthy_ = true;
      if (context_ == nullptr) return -1;
      if (now - last_used_ >= kIdleClose) {
        Drop();
        return -1;
      }
      return Micros(last_used_ + kIdleClose - now);
    }
    if (context_ != nullptr && server_ != watch_server) Drop();
    if (context_ == nullptr) {
      if (now < next_watch_try_) return Micros(next_watch_try_ - now);
      int error = PA_OK;
      if (!Connect(watch_server, now + kWatchConnectTimeout, &error)) return WatchLater(error);
    }
    if (!subscribed_ && !Subscribe()) return WatchLater(PA_ERR_INTERNAL);
    return -1;
  }

  // The watchers hear of the failure; the next attempt is a while away.
  int WatchLater(int error) {
    Lost(error);
    next_watch_try_ = Clock::now() + kWatchRetry;
    return Micros(kWatchRetry);
  }

  static int Micros(Clock::duration left) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    return us < 0 ? 0 : static_cast<int>(us);
  }

  bool Usable() const {
    return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  void Serve(Job* job) {
    if (context_ != nullptr && (server_ != job->server || !Usable())) Drop();
    bool fresh = context_ == nullptr;
    if (fresh && !Connect(job->server, job->deadline, &job->error)) return;
    if (!Work(job) && !fresh && job->error == PA_ERR_CONNECTIONTERMINATED) {
      // The held connection went away (a restarted server): once more, on a
      // new one.
      Drop();
      job->error = PA_OK;
      job->streams.clear();
      job->set = 0;
      if (Connect(job->server, job->deadline, &job->error)) Work(job);
    }
    // Nothing of a failed connection is kept: its pending replies went with it.
    if (job->error != PA_OK) Drop();
    last_used_ = Clock::now();
  }

  bool Work(Job* job) {
    if (!DefaultSinkStreams(job)) return false;
    if (job->kind == Job::Kind::kSet) return SetLevels(job);
    return true;
  }

  // Connects, trying a refused connect again a few times; a failed attempt
  // leaves no connection behind.
  bool Connect(const std::string& server, Clock::time_point deadline, int* error) {
    for (size_t attempt = 0;; ++attempt) {
      if (ConnectOnce(server, deadline, error)) {
        server_ = server;
        return true;
      }
      Drop();
      if (*error != PA_ERR_CONNECTIONREFUSED || attempt == sizeof kRefusedRetries / sizeof kRefusedRetries[0])
        return false;
      if (Clock::now() + kRefusedRetries[attempt] >= deadline) return false;
      std::this_thread::sleep_for(kRefusedRetries[attempt]);
    }
  }

  bool ConnectOnce(const std::string& server, Clock::time_point deadline, int* error) {
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "mixer-trim");
    if (context_ == nullptr) return Fail(PA_ERR_INTERNAL, error);
    // Never start a sound server on the application's behalf.
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return FailFromContext(error);
    for (;;) {
      switch (pa_context_get_state(context_)) {
        case PA_CONTEXT_READY:
          return true;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
          return FailFromContext(error);
        default:
          if (!Iterate(deadline, error)) return false;
      }
    }
  }

  // Lets go of the connection and of everything that waits on it.
  void Drop() {
    if (context_ == nullptr) return;
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    subscribed_ = false;
  }

  // False, with the connection dropped, when the request cannot be sent.
  bool Subscribe() {
    pa_context_set_subscribe_callback(context_, Changed, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                          PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SERVER);
    pa_operation* operation = pa_context_subscribe(context_, mask, nullptr, nullptr);
    if (operation == nullptr) {
      Drop();
      return false;
    }
    pa_operation_unref(operation);
    subscribed_ = true;
    // Whatever happened while nobody was subscribed is news.
    watch_healthy_ = true;
    Notify(PA_OK);
    return true;
  }

  // The watchers hear of a lost server once, until it answers again.
  void Lost(int error) {
    if (!watch_healthy_) return;
    watch_healthy_ = false;
    Notify(error);
  }

  static void Changed(pa_context*, pa_subscription_event_type_t, uint32_t, void* data) {
    static_cast<Server*>(data)->Notify(PA_OK);
  }

  void Notify(int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::shared_ptr<Watcher>& watcher : watchers_) {
      if (error == PA_OK) {
        if (watcher->change_queued) continue;
        watcher->change_queued = true;
      }
      auto* event = new Event{watcher, error};
      if (napi_call_threadsafe_function(watcher->notify, event, napi_tsfn_nonblocking) != napi_ok) {
        if (error == PA_OK) watcher->change_queued = false;
        delete event;
      }
    }
  }

  // With the lock held: hands the answer back.
  void Finish(Job* job) {
    if (job->deferred == nullptr) {
      job->done = true;
      job->finished.notify_all();
      return;
    }
    if (!job->env->alive || napi_call_threadsafe_function(job->env->settle, job, napi_tsfn_nonblocking) != napi_ok)
      delete job;
  }

  // The playback streams of the default sink, in the server's order.
  bool DefaultSinkStreams(Job* job) {
    std::string sink_name;
    if (!Run(pa_context_get_server_info(context_, ServerInfo, &sink_name), job)) return false;
    if (sink_name.empty()) return true;  // no default sink: nothing plays on it

    // A default sink that went away in between ends the lookup without an
    // answer: there is nothing on it.
    SinkLookup sink;
    if (!Run(pa_context_get_sink_info_by_name(context_, sink_name.c_str(), SinkInfo, &sink), job)) return false;
    if (!sink.found) return true;

    StreamList list{sink.index, &job->streams};
    if (!Run(pa_context_get_sink_input_info_list(context_, SinkInputInfo, &list), job)) return false;

    // One look at the clients, and only when a stream needs it: PulseAudio
    // copies the client's properties onto its streams, PipeWire not always.
    for (const Stream& stream : job->streams) {
      if (stream.OwnerKnown() || stream.client == PA_INVALID_INDEX) continue;
      return Run(pa_context_get_client_info_list(context_, ClientInfo, &job->streams), job);
    }
    return true;
  }

  // Every stream of the process, in one pass: all requests go out, then the
  // answers are collected.
  bool SetLevels(Job* job) {
    // Id 0 is a stream whose owner nobody knows, not a process: it names none.
    if (job->pid == 0) return true;
    std::vector<Ack> acks;
    for (const Stream& stream : job->streams) {
      if (stream.pid == job->pid) acks.push_back(Ack{stream.index, stream.channels, nullptr, -1, PA_OK});
    }
    for (Ack& ack : acks) {
      pa_cvolume channels;
      pa_cvolume_set(&channels, ack.channels, job->volume);
      ack.operation = pa_context_set_sink_input_volume(context_, ack.index, &channels, Acked, &ack);
      if (ack.operation == nullptr) {
        Cancel(&acks);
        return FailFromContext(&job->error);
      }
    }
    for (Ack& ack : acks) {
      pa_operation* operation = ack.operation;
      ack.operation = nullptr;
      if (!Run(operation, job)) {
        Cancel(&acks);
        return false;
      }
      // A stream that ended since it was listed is one stream fewer.
      if (ack.success > 0) ++job->set;
      else if (ack.error != PA_ERR_NOENTITY) {
        Cancel(&acks);
        return Fail(ack.error, &job->error);
      }
    }
    return true;
  }

  struct Ack {
    uint32_t index;
    uint8_t channels;
    pa_operation* operation;
    int success;
    int error;
  };

  static void Cancel(std::vector<Ack>* acks) {
    for (Ack& ack : *acks) {
      if (ack.operation == nullptr) continue;
      pa_operation_cancel(ack.operation);
      pa_operation_unref(ack.operation);
      ack.operation = nullptr;
    }
  }

  struct SinkLookup {
    bool found = false;
    uint32_t index = PA_INVALID_INDEX;
  };
  struct StreamList {
    uint32_t sink;
    std::vector<Stream>* streams;
  };

  static void ServerInfo(pa_context*, const pa_server_info* info, void* data) {
    if (info != nullptr && info->default_sink_name != nullptr)
      *static_cast<std::string*>(data) = info->default_sink_name;
  }

  static void SinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    auto* sink = static_cast<SinkLookup*>(data);
    sink->found = true;
    sink->index = info->index;
  }

  static void SinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    auto* list = static_cast<StreamList*>(data);
    if (info->sink != list->sink) return;
    list->streams->push_back(Stream{
        info->index,
        info->client,
        TextFrom(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
        TextFrom(info->proplist, PA_PROP_APPLICATION_NAME),
        LevelOf(info->volume),
        ProcessIdFrom(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)),
        info->sample_spec.channels,
    });
  }

  static void ClientInfo(pa_context*, const pa_client_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    for (Stream& stream : *static_cast<std::vector<Stream>*>(data)) {
      if (stream.client == info->index) TakeOwnerFrom(info->proplist, &stream);
    }
  }

  static void Acked(pa_context* context, int success, void* data) {
    auto* ack = static_cast<Ack*>(data);
    ack->success = success;
    // Read now: a later answer in the same round would overwrite it.
    if (!success) ack->error = pa_context_errno(context);
  }

  static bool Fail(int code, int* error) {
    *error = FailureCode(code);
    return false;
  }

  bool FailFromContext(int* error) { return Fail(pa_context_errno(context_), error); }

  // One round of the main loop, waiting no later than the deadline. A thread
  // asked to stop waits out no server: nobody is left for the answer.
  bool Iterate(Clock::time_point deadline, int* error) {
    if (stopping_) return Fail(PA_ERR_KILLED, error);
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Fail(PA_ERR_TIMEOUT, error);
    if (pa_mainloop_prepare(loop_, Micros(left)) < 0 || pa_mainloop_poll(loop_) < 0 ||
        pa_mainloop_dispatch(loop_) < 0)
      return Fail(PA_ERR_INTERNAL, error);
    return true;
  }

  // Runs an operation to its end and lets go of it; a cancelled one cannot
  // call back into data that is gone.
  bool Run(pa_operation* operation, Job* job) {
    if (operation == nullptr) return FailFromContext(&job->error);
    bool ok = true;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        ok = FailFromContext(&job->error);
        break;
      }
      if (!Iterate(job->deadline, &job->error)) {
        ok = false;
        break;
      }
    }
    if (ok && pa_operation_get_state(operation) == PA_OPERATION_CANCELLED) ok = FailFromContext(&job->error);
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return ok;
  }

  // Start and stop of the thread, against the environments that use it.
  std::mutex life_;
  int users_ = 0;

  // The queue, the watchers and the thread's start, for every thread.
  std::mutex mutex_;
  pthread_t thread_{};
  bool running_ = false;
  pa_mainloop* loop_ = nullptr;
  // Read by the connection's thread inside its waits too, without the lock.
  std::atomic<bool> stopping_{false};
  std::deque<Job*> queue_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
  std::string watch_server_;

  // The connection's thread's own.
  pa_context* context_ = nullptr;
  std::string server_;
  bool subscribed_ = false;
  bool watch_healthy_ = true;
  Clock::time_point last_used_;
  Clock::time_point next_watch_try_;
};

// --- the script side ----------------------------------------------------------

// Hands a failed Node-API call to the script unless it already threw.
napi_value ThrowLastError(napi_env env) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (!pending) {
    const napi_extended_error_info* info = nullptr;
    napi_get_last_error_info(env, &info);
    napi_throw_error(env, nullptr,
                     info != nullptr && info->error_message != nullptr ? info->error_message : "Node-API call failed");
  }
  return nullptr;
}

#define CHECK(env, call)                               \
  do {                                                 \
    if ((call) != napi_ok) return ThrowLastError(env); \
  } while (0)

// The server library's text, with the code that says what kind of failure it is.
napi_value ServerError(napi_env env, int error) {
  napi_value code, message, result;
  if (napi_create_string_utf8(env, CodeOf(error), NAPI_AUTO_LENGTH, &code) != napi_ok ||
      napi_create_string_utf8(env, pa_strerror(error), NAPI_AUTO_LENGTH, &message) != napi_ok ||
      napi_create_error(env, code, message, &result) != napi_ok)
    return nullptr;
  return result;
}

napi_value ThrowServerError(napi_env env, int error) {
  napi_throw_error(env, CodeOf(error), pa_strerror(error));
  return nullptr;
}

napi_value StreamsToArray(napi_env env, const std::vector<Stream>& streams) {
  napi_value result;
  CHECK(env, napi_create_array_with_length(env, streams.size(), &result));
  for (size_t i = 0; i < streams.size(); ++i) {
    const Stream& stream = streams[i];
    napi_value entry, name, value, id;
    CHECK(env, napi_create_object(env, &entry));
    const std::string& text = stream.Name();
    CHECK(env, napi_create_string_utf8(env, text.data(), text.size(), &name));
    CHECK(env, napi_create_double(env, stream.level, &value));
    CHECK(env, napi_create_uint32(env, stream.pid, &id));
    CHECK(env, napi_set_named_property(env, entry, "name", name));
    CHECK(env, napi_set_named_property(env, entry, "value", value));
    CHECK(env, napi_set_named_property(env, entry, "id", id));
    CHECK(env, napi_set_element(env, result, static_cast<uint32_t>(i), entry));
  }
  return result;
}

// What a finished job answers: the list, the number of streams set, or
// undefined for setVolume.
napi_value ResultOf(napi_env env, const Job& job, bool count) {
  napi_value result;
  if (job.kind == Job::Kind::kList) return StreamsToArray(env, job.streams);
  if (count) {
    CHECK(env, napi_create_uint32(env, job.set, &result));
  } else {
    CHECK(env, napi_get_undefined(env, &result));
  }
  return result;
}

// A new job with the caller's server and deadline.
std::unique_ptr<Job> NewJob(Job::Kind kind) {
  std::unique_ptr<Job> job(new Job());
  job->kind = kind;
  const char* server = std::getenv("PULSE_SERVER");
  if (server != nullptr) job->server = server;
  job->deadline = Clock::now() + kServerTimeout;
  return job;
}

// Converts setVolume's arguments into the job; false with an exception
// pending when they do not convert or the level is out of range.
bool TakeArguments(napi_env env, napi_callback_info info, Job* job) {
  size_t count = 2;
  napi_value args[2];
  if (napi_get_cb_info(env, info, &count, args, nullptr, nullptr) != napi_ok) return ThrowLastError(env), false;
  // Missing arguments convert as undefined does; further ones are ignored.
  for (size_t i = count; i < 2; ++i) {
    if (napi_get_undefined(env, &args[i]) != napi_ok) return ThrowLastError(env), false;
  }
  // Both arguments are converted, in order, before anything else happens.
  napi_value pid_number, level_number;
  double level_value;
  if (napi_coerce_to_number(env, args[0], &pid_number) != napi_ok ||
      napi_coerce_to_number(env, args[1], &level_number) != napi_ok ||
      napi_get_value_uint32(env, pid_number, &job->pid) != napi_ok ||
      napi_get_value_double(env, level_number, &level_value) != napi_ok)
    return ThrowLastError(env), false;
  const float level = static_cast<float>(level_value);
  if (!(level >= 0.0f && level <= 1.0f)) {
    napi_throw_range_error(env, nullptr, "The level must be from 0.0 to 1.0");
    return false;
  }
  job->volume = static_cast<pa_volume_t>(std::lround(static_cast<double>(level) * PA_VOLUME_NORM));
  return true;
}

// Runs a job on the connection's thread and waits for its answer.
napi_value Call(napi_env env, std::unique_ptr<Job> job, bool count) {
  Server& server = Server::Get();
  if (!server.Submit(job.get())) return ThrowServerError(env, PA_ERR_INTERNAL);
  {
    std::unique_lock<std::mutex> lock(server.mutex());
    job->finished.wait(lock, [&] { return job->done; });
  }
  if (job->error != PA_OK) return ThrowServerError(env, job->error);
  return ResultOf(env, *job, count);
}

// Runs a job on the connection's thread and answers with a Promise that
// settles once it is done. An argument that does not convert rejects it.
napi_value CallAsync(napi_env env, napi_callback_info info, std::unique_ptr<Job> job, bool take_arguments) {
  void* data = nullptr;
  CHECK(env, napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data));
  const std::shared_ptr<EnvState>& state = *static_cast<std::shared_ptr<EnvState>*>(data);
  napi_value promise;
  CHECK(env, napi_create_promise(env, &job->deferred, &promise));
  if (take_arguments && !TakeArguments(env, info, job.get())) {
    napi_value error;
    CHECK(env, napi_get_and_clear_last_exception(env, &error));
    CHECK(env, napi_reject_deferred(env, job->deferred, error));
    return promise;
  }
  job->env = state;
  // An open Promise keeps the process alive, as an fs call does.
  if (state->open++ == 0) napi_ref_threadsafe_function(env, state->settle);
  if (!Server::Get().Submit(job.get())) {
    if (--state->open == 0) napi_unref_threadsafe_function(env, state->settle);
    CHECK(env, napi_reject_deferred(env, job->deferred, ServerError(env, PA_ERR_INTERNAL)));
    return promise;
  }
  job.release();
  return promise;
}

// On the script thread: settles the Promise of a finished job.
void Settle(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  if (env == nullptr) return;  // the environment is ending
  auto* state = static_cast<std::shared_ptr<EnvState>*>(context)->get();
  if (--state->open == 0) napi_unref_threadsafe_function(env, state->settle);
  if (job->error != PA_OK) {
    napi_reject_deferred(env, job->deferred, ServerError(env, job->error));
    return;
  }
  napi_value result = ResultOf(env, *job, true);
  if (result == nullptr) {
    napi_value error;
    if (napi_get_and_clear_last_exception(env, &error) == napi_ok) napi_reject_deferred(env, job->deferred, error);
    return;
  }
  napi_resolve_deferred(env, job->deferred, result);
}

napi_value GetProcesses(napi_env env, napi_callback_info) { return Call(env, NewJob(Job::Kind::kList), false); }

napi_value SetVolume(napi_env env, napi_callback_info info) {
  std::unique_ptr<Job> job = NewJob(Job::Kind::kSet);
  if (!TakeArguments(env, info, job.get())) return nullptr;
  return Call(env, std::move(job), false);
}

// setVolume, answering how many streams it set.
napi_value SetVolumeSync(napi_env env, napi_callback_info info) {
  std::unique_ptr<Job> job = NewJob(Job::Kind::kSet);
  if (!TakeArguments(env, info, job.get())) return nullptr;
  return Call(env, std::move(job), true);
}

napi_value GetProcessesAsync(napi_env env, napi_callback_info info) {
  return CallAsync(env, info, NewJob(Job::Kind::kList), false);
}

napi_value SetVolumeAsync(napi_env env, napi_callback_info info) {
  return CallAsync(env, info, NewJob(Job::Kind::kSet), true);
}

// --- watch --------------------------------------------------------------------

// On the script thread: calls the listener with null for a change, or with
// the coded error.
void Tell(napi_env env, napi_value listener, void*, void* data) {
  std::unique_ptr<Event> event(static_cast<Event*>(data));
  if (env == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(Server::Get().mutex());
    if (event->error == PA_OK) event->watcher->change_queued = false;
    if (event->watcher->closed) return;
  }
  napi_value argument, global;
  if (event->error == PA_OK) {
    if (napi_get_null(env, &argument) != napi_ok) return;
  } else if ((argument = ServerError(env, event->error)) == nullptr) {
    return;
  }
  if (napi_get_global(env, &global) != napi_ok) return;
  // A listener that throws is the script's own uncaught exception.
  napi_call_function(env, global, listener, 1, &argument, nullptr);
}

// Takes the watcher out before its thread-safe function goes: the connection's
// thread calls it only while it is in.
void Close(const std::shared_ptr<Watcher>& watcher) {
  {
    std::lock_guard<std::mutex> lock(Server::Get().mutex());
    if (watcher->closed) return;
    Server::Get().Unwatch(watcher);
  }
  napi_release_threadsafe_function(watcher->notify, napi_tsfn_abort);
}

// The thread-safe function is gone: with close(), or with its environment.
void Finalized(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<Watcher>> watcher(static_cast<std::shared_ptr<Watcher>*>(data));
  std::lock_guard<std::mutex> lock(Server::Get().mutex());
  if (!(*watcher)->closed) Server::Get().Unwatch(*watcher);
}

std::shared_ptr<Watcher>* WatcherOf(napi_env env, napi_callback_info info) {
  napi_value self;
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr) != napi_ok ||
      napi_unwrap(env, self, &data) != napi_ok)
    return nullptr;
  return static_cast<std::shared_ptr<Watcher>*>(data);
}

napi_value WatchClose(napi_env env, napi_callback_info info) {
  std::shared_ptr<Watcher>* watcher = WatcherOf(env, info);
  if (watcher == nullptr) return ThrowLastError(env);
  Close(*watcher);
  return nullptr;
}

// ref() and unref(): whether the watcher keeps the process alive.
napi_value KeepAlive(napi_env env, napi_callback_info info, bool keep) {
  std::shared_ptr<Watcher>* watcher = WatcherOf(env, info);
  if (watcher == nullptr) return ThrowLastError(env);
  std::lock_guard<std::mutex> lock(Server::Get().mutex());
  if ((*watcher)->closed) return nullptr;
  if (keep) napi_ref_threadsafe_function(env, (*watcher)->notify);
  else napi_unref_threadsafe_function(env, (*watcher)->notify);
  return nullptr;
}

napi_value WatchRef(napi_env env, napi_callback_info info) { return KeepAlive(env, info, true); }
napi_value WatchUnref(napi_env env, napi_callback_info info) { return KeepAlive(env, info, false); }

// watch(listener[, persistent]): calls listener(null) when the streams, the
// clients or the default sink changed, listener(error) when the server went
// away, and again listener(null) once it is back. Answers { close, ref, unref }.
napi_value Watch(napi_env env, napi_callback_info info) {
  size_t count = 2;
  napi_value args[2];
  CHECK(env, napi_get_cb_info(env, info, &count, args, nullptr, nullptr));
  napi_valuetype type = napi_undefined;
  if (count >= 1) CHECK(env, napi_typeof(env, args[0], &type));
  if (type != napi_function) {
    napi_throw_type_error(env, nullptr, "The listener must be a function");
    return nullptr;
  }
  bool persistent = true;
  if (count >= 2) {
    napi_value flag;
    CHECK(env, napi_coerce_to_bool(env, args[1], &flag));
    CHECK(env, napi_get_value_bool(env, flag, &persistent));
  }

  auto watcher = std::make_shared<Watcher>();
  const char* server = std::getenv("PULSE_SERVER");
  if (server != nullptr) watcher->server = server;

  napi_value name, handle;
  CHECK(env, napi_create_string_utf8(env, "mixer-trim watch", NAPI_AUTO_LENGTH, &name));
  CHECK(env, napi_create_object(env, &handle));
  const auto plain = static_cast<napi_property_attributes>(napi_writable | napi_configurable);
  const napi_property_descriptor methods[] = {
      {"close", nullptr, WatchClose, nullptr, nullptr, nullptr, plain, nullptr},
      {"ref", nullptr, WatchRef, nullptr, nullptr, nullptr, plain, nullptr},
      {"unref", nullptr, WatchUnref, nullptr, nullptr, nullptr, plain, nullptr},
  };
  CHECK(env, napi_define_properties(env, handle, 3, methods));
  // From here on every way out lets go of the thread-safe function.
  auto* finalize_data = new std::shared_ptr<Watcher>(watcher);
  if (napi_create_threadsafe_function(env, args[0], nullptr, name, 0, 1, finalize_data, Finalized, nullptr, Tell,
                                      &watcher->notify) != napi_ok) {
    delete finalize_data;
    return ThrowLastError(env);
  }
  auto* held = new std::shared_ptr<Watcher>(watcher);
  if (napi_wrap(env, handle, held, [](napi_env, void* data, void*) { delete static_cast<std::shared_ptr<Watcher>*>(data); },
                nullptr, nullptr) != napi_ok) {
    delete held;
    napi_release_threadsafe_function(watcher->notify, napi_tsfn_abort);
    return ThrowLastError(env);
  }
  if (!persistent) napi_unref_threadsafe_function(env, watcher->notify);
  if (!Server::Get().Watch(watcher)) {
    Close(watcher);
    return ThrowServerError(env, PA_ERR_INTERNAL);
  }
  return handle;
}

// --- registration -------------------------------------------------------------

// Finalizes the environment's thread-safe function; no Promise is settled after.
void SettleFinalized(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<EnvState>> state(static_cast<std::shared_ptr<EnvState>*>(data));
  std::lock_guard<std::mutex> lock(Server::Get().mutex());
  (*state)->alive = false;
}

void EnvEnded(void* data) {
  delete static_cast<std::shared_ptr<EnvState>*>(data);
  Server::Get().Unuse();
}

napi_value Init(napi_env env, napi_value exports) {
  auto state = std::make_shared<EnvState>();
  napi_value name;
  CHECK(env, napi_create_string_utf8(env, "mixer-trim settle", NAPI_AUTO_LENGTH, &name));
  auto* settle_data = new std::shared_ptr<EnvState>(state);
  if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, settle_data, SettleFinalized, settle_data,
                                      Settle, &state->settle) != napi_ok) {
    delete settle_data;
    return ThrowLastError(env);
  }
  state->alive = true;
  // Idle, it keeps nothing alive; open Promises take a reference.
  CHECK(env, napi_unref_threadsafe_function(env, state->settle));
  auto* held = new std::shared_ptr<EnvState>(state);
  Server::Get().Use();
  if (napi_add_env_cleanup_hook(env, EnvEnded, held) != napi_ok) {
    EnvEnded(held);
    return ThrowLastError(env);
  }

  // Plain data properties, the Windows module's two first and in its order.
  const auto plain = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  const napi_property_descriptor functions[] = {
      {"setVolume", nullptr, SetVolume, nullptr, nullptr, nullptr, plain, held},
      {"getProcesses", nullptr, GetProcesses, nullptr, nullptr, nullptr, plain, held},
      {"setVolumeSync", nullptr, SetVolumeSync, nullptr, nullptr, nullptr, plain, held},
      {"getProcessesAsync", nullptr, GetProcessesAsync, nullptr, nullptr, nullptr, plain, held},
      {"setVolumeAsync", nullptr, SetVolumeAsync, nullptr, nullptr, nullptr, plain, held},
      {"watch", nullptr, Watch, nullptr, nullptr, nullptr, plain, held},
  };
  CHECK(env, napi_define_properties(env, exports, sizeof functions / sizeof functions[0], functions));
  return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, Init)
