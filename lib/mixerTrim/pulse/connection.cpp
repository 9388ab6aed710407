// The Linux module's connection to a sound server: connect, subscribe, and
// the queries that list and set streams, each waiting no later than its
// call's deadline.
#include "connection.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace mixer_trim {

namespace {

// A server whose listen queue is full refuses a connect just as a missing
// server does; a refused connect is tried again after each of these waits
// (under 40 ms in all), so that a missing server still fails fast.
constexpr std::chrono::milliseconds kRefusedRetries[] = {std::chrono::milliseconds(2), std::chrono::milliseconds(5),
                                                         std::chrono::milliseconds(10), std::chrono::milliseconds(20)};

bool Fail(int code, int* error) {
  *error = FailureCode(code);
  return false;
}

void ServerInfo(pa_context*, const pa_server_info* info, void* data) {
  auto* snapshot = static_cast<Snapshot*>(data);
  if (info != nullptr && info->default_sink_name != nullptr) snapshot->default_sink = info->default_sink_name;
  if (info != nullptr && info->default_source_name != nullptr) snapshot->default_source = info->default_source_name;
}

void SinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
  if (eol != 0 || info == nullptr) return;
  static_cast<std::vector<Sink>*>(data)->push_back(
      Sink{info->index, info->name != nullptr ? info->name : "", info->description != nullptr ? info->description : "",
           info->volume, info->mute != 0, info->monitor_source_name != nullptr ? info->monitor_source_name : "",
           info->monitor_source});
}

// A sink's monitor is how its output is recorded, not an input of its own.
void SourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
  if (eol != 0 || info == nullptr || info->monitor_of_sink != PA_INVALID_INDEX) return;
  static_cast<std::vector<Sink>*>(data)->push_back(Sink{info->index, info->name != nullptr ? info->name : "",
                                                        info->description != nullptr ? info->description : "",
                                                        info->volume, info->mute != 0, std::string()});
}

void SinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
  if (eol != 0 || info == nullptr) return;
  static_cast<std::vector<Stream>*>(data)->push_back(StreamFrom(*info));
}

// What records on its own account; meters are no app recording.
void SourceOutputInfo(pa_context*, const pa_source_output_info* info, int eol, void* data) {
  if (eol != 0 || info == nullptr || IsMeter(*info)) return;
  static_cast<std::vector<Stream>*>(data)->push_back(StreamFrom(*info));
}

void ClientInfo(pa_context*, const pa_client_info* info, int eol, void* data) {
  if (eol != 0 || info == nullptr) return;
  auto* snapshot = static_cast<Snapshot*>(data);
  for (std::vector<Stream>* list : {&snapshot->streams, &snapshot->recordings}) {
    for (Stream& stream : *list) {
      if (stream.client == info->index) TakeOwnerFrom(info->proplist, &stream);
    }
  }
}

// libpulse keeps its shared-memory pool open as a memfd that is not
// close-on-exec, and PipeWire's server has it use one: every child the app
// spawned would inherit 64 MiB of it. Marks every such descriptor of the
// process close-on-exec; nobody means a sound pool for a child.
void KeepPoolsFromChildren() {
  static const char kPool[] = "/memfd:pulseaudio";
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    char path[64];
    char target[sizeof kPool + 16];
    std::snprintf(path, sizeof path, "/proc/self/fd/%ld", fd);
    const ssize_t length = readlink(path, target, sizeof target - 1);
    if (length < static_cast<ssize_t>(sizeof kPool - 1) || std::memcmp(target, kPool, sizeof kPool - 1) != 0) continue;
    const int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(dir);
}

}  // namespace

int Micros(Clock::duration left) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  return us < 0 ? 0 : static_cast<int>(us);
}

int FailureCode(int error) { return error == PA_OK ? PA_ERR_UNKNOWN : error; }

std::string ServerName(const std::string& given) {
  static const char kBlanks[] = " \t\n\r\f\v";
  const size_t first = given.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  std::string name = given.substr(first, given.find_last_not_of(kBlanks) - first + 1);
  // "unix:/path" is "/path"; a list of servers or another kind stays as it is.
  if (name.compare(0, 6, "unix:/") == 0 && name.find_first_of(kBlanks) == std::string::npos) name.erase(0, 5);
  return name;
}

bool Connection::Usable() const { return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY; }

bool Connection::Connect(const std::string& server, Clock::duration limit, Waiter* waiter, int* error) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (size_t attempt = 0;; ++attempt) {
    if (ConnectOnce(server, deadline, waiter, error)) {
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

bool Connection::ConnectOnce(const std::string& server, Clock::time_point deadline, Waiter* waiter, int* error) {
  context_ = pa_context_new(pa_mainloop_get_api(loop_), "mixer-trim");
  if (context_ == nullptr) return Fail(PA_ERR_INTERNAL, error);
  // The pool is made with the context; the server may hand over more.
  KeepPoolsFromChildren();
  // Never start a sound server on the application's behalf.
  if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return FailFromContext(error);
  for (;;) {
    switch (pa_context_get_state(context_)) {
      case PA_CONTEXT_READY:
        KeepPoolsFromChildren();
        return true;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        return FailFromContext(error);
      default:
        if (!Iterate(deadline, waiter, error)) return false;
    }
  }
}

void Connection::Drop() {
  owners_.Clear();
  // Each meter holds the context; they go first.
  meters_.Clear();
  if (context_ == nullptr) return;
  Cancel(pending_);
  pending_ = nullptr;
  asked_since_ = kNever;
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  subscribed_ = false;
}

bool Connection::Subscribe(Changed changed, void* data) {
  changed_ = changed;
  changed_data_ = data;
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t event, uint32_t, void* self) {
        auto* connection = static_cast<Connection*>(self);
        connection->changed_(connection->changed_data_, event);
      },
      this);
  const auto mask = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_CLIENT |
      PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
  pa_operation* operation = pa_context_subscribe(context_, mask, nullptr, nullptr);
  if (operation == nullptr) {
    Drop();
    return false;
  }
  pa_operation_unref(operation);
  subscribed_ = true;
  return true;
}

bool Connection::Look(Waiter* waiter, Snapshot* snapshot, int* error) {
  // All requests go out together; the server answers them in order.
  pa_operation* server = pa_context_get_server_info(context_, ServerInfo, snapshot);
  pa_operation* sinks =
      server != nullptr ? pa_context_get_sink_info_list(context_, SinkInfo, &snapshot->sinks) : nullptr;
  pa_operation* sources =
      sinks != nullptr ? pa_context_get_source_info_list(context_, SourceInfo, &snapshot->sources) : nullptr;
  pa_operation* streams =
      sources != nullptr ? pa_context_get_sink_input_info_list(context_, SinkInputInfo, &snapshot->streams) : nullptr;
  pa_operation* recordings =
      streams != nullptr ? pa_context_get_source_output_info_list(context_, SourceOutputInfo, &snapshot->recordings)
                         : nullptr;
  bool ok = Run(server, waiter, error);
  ok = (ok ? Run(sinks, waiter, error) : (Cancel(sinks), false));
  ok = (ok ? Run(sources, waiter, error) : (Cancel(sources), false));
  ok = (ok ? Run(streams, waiter, error) : (Cancel(streams), false));
  ok = (ok ? Run(recordings, waiter, error) : (Cancel(recordings), false));
  if (!ok) return false;
  // A default sink that is not listed (gone in between) has nothing on it.
  for (const Sink& sink : snapshot->sinks) {
    if (sink.name == snapshot->default_sink) snapshot->default_index = sink.index;
  }
  // One look at the clients, and only when a stream needs it: PulseAudio
  // copies the client's properties onto its streams, PipeWire not always.
  bool clients = false;
  for (const std::vector<Stream>* list : {&snapshot->streams, &snapshot->recordings})
    for (const Stream& stream : *list) clients = clients || (!stream.OwnerKnown() && stream.client != PA_INVALID_INDEX);
  if (clients && !Run(pa_context_get_client_info_list(context_, ClientInfo, snapshot), waiter, error)) return false;
  // A claimed pid counts only where it is the process on this host that runs
  // the claimed binary (a sandboxed client claims its sandbox's pid).
  owners_.Resolve(&snapshot->streams, &snapshot->recordings);
  return true;
}

bool Connection::ReadDevice(const std::string& name, bool input, Sink* device, bool* found, int* error) {
  std::vector<Sink> list;
  pa_operation* operation = input ? pa_context_get_source_info_by_name(context_, name.c_str(), SourceInfo, &list)
                                  : pa_context_get_sink_info_by_name(context_, name.c_str(), SinkInfo, &list);
  // A name the server does not know ends the operation with no entry.
  if (!Run(operation, nullptr, error)) return false;
  *found = !list.empty();
  if (*found) *device = list.front();
  return true;
}

namespace {

void Acked(pa_context* context, int success, void* data) {
  auto* change = static_cast<Connection::Change*>(data);
  change->set = success != 0;
  // Read now: a later answer in the same round would overwrite it.
  if (!success) change->error = pa_context_errno(context);
}

}  // namespace

bool Connection::Apply(std::vector<Change>* changes, Waiter* waiter, int* error) {
  std::vector<pa_operation*> operations;
  operations.reserve(changes->size());
  for (Change& change : *changes) {
    pa_operation* operation = nullptr;
    const int muted = change.muted ? 1 : 0;
    switch (change.target) {
      case Change::Target::kStream:
        operation = change.is_mute
                        ? pa_context_set_sink_input_mute(context_, change.stream, muted, Acked, &change)
                        : pa_context_set_sink_input_volume(context_, change.stream, &change.volume, Acked, &change);
        break;
      case Change::Target::kSink:
        operation = change.is_mute
                        ? pa_context_set_sink_mute_by_index(context_, change.stream, muted, Acked, &change)
                        : pa_context_set_sink_volume_by_index(context_, change.stream, &change.volume, Acked, &change);
        break;
      case Change::Target::kSource:
        operation = change.is_mute ? pa_context_set_source_mute_by_index(context_, change.stream, muted, Acked, &change)
                                   : pa_context_set_source_volume_by_index(context_, change.stream, &change.volume,
                                                                           Acked, &change);
        break;
      case Change::Target::kRecording:
        operation = change.is_mute
                        ? pa_context_set_source_output_mute(context_, change.stream, muted, Acked, &change)
                        : pa_context_set_source_output_volume(context_, change.stream, &change.volume, Acked, &change);
        break;
      case Change::Target::kMoveStream:
        operation = pa_context_move_sink_input_by_index(context_, change.stream, change.to, Acked, &change);
        break;
      case Change::Target::kMoveRecording:
        operation = pa_context_move_source_output_by_index(context_, change.stream, change.to, Acked, &change);
        break;
      case Change::Target::kDefaultSink:
        operation = pa_context_set_default_sink(context_, change.device.c_str(), Acked, &change);
        break;
      case Change::Target::kDefaultSource:
        operation = pa_context_set_default_source(context_, change.device.c_str(), Acked, &change);
        break;
    }
    if (operation == nullptr) {
      for (pa_operation* sent : operations) Cancel(sent);
      return FailFromContext(error);
    }
    operations.push_back(operation);
  }
  for (size_t i = 0; i < operations.size(); ++i) {
    if (!Run(operations[i], waiter, error)) {
      for (size_t j = i + 1; j < operations.size(); ++j) Cancel(operations[j]);
      return false;
    }
    // A stream that ended since it was listed is one stream fewer.
    Change& change = (*changes)[i];
    if (change.error == PA_ERR_NOENTITY) change.error = PA_OK;
  }
  return true;
}

void Connection::Cancel(pa_operation* operation) {
  if (operation == nullptr) return;
  pa_operation_cancel(operation);
  pa_operation_unref(operation);
}

bool Connection::FailFromContext(int* error) { return Fail(pa_context_errno(context_), error); }

// A thread asked to stop waits out no server: nobody is left for the answer.
bool Connection::Iterate(Clock::time_point deadline, Waiter* waiter, int* error) {
  if (stopping_) return Fail(PA_ERR_KILLED, error);
  const auto now = Clock::now();
  Clock::time_point wake = deadline;
  if (waiter != nullptr && !waiter->StillWaiting(now, &wake)) return Fail(kNobodyWaits, error);
  if (now >= deadline) return Fail(PA_ERR_TIMEOUT, error);
  if (pa_mainloop_prepare(loop_, Micros(std::min(wake, deadline) - now)) < 0 || pa_mainloop_poll(loop_) < 0 ||
      pa_mainloop_dispatch(loop_) < 0)
    return Fail(PA_ERR_INTERNAL, error);
  return true;
}

bool Connection::Answered() const {
  return current_ == nullptr || pa_operation_get_state(current_) != PA_OPERATION_RUNNING;
}

void Connection::SettlePending() {
  if (pending_ == nullptr || pa_operation_get_state(pending_) == PA_OPERATION_RUNNING) return;
  pa_operation_unref(pending_);
  pending_ = nullptr;
  asked_since_ = kNever;
}

void Connection::Probe(Clock::time_point now, Clock::duration every) {
  SettlePending();
  if (context_ == nullptr || pending_ != nullptr || now < last_probe_ + every) return;
  last_probe_ = now;
  pending_ = Ask();
  if (pending_ != nullptr && asked_since_ == kNever) asked_since_ = now;
}

pa_operation* Connection::Ask() {
  return pa_context_get_server_info(
      context_, [](pa_context*, const pa_server_info*, void*) {}, nullptr);
}

void Connection::Wait(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return;
  if (pa_mainloop_prepare(loop_, Micros(left)) >= 0 && pa_mainloop_poll(loop_) >= 0) pa_mainloop_dispatch(loop_);
}

// A cancelled operation cannot call back into data that is gone.
bool Connection::Run(pa_operation* operation, Waiter* waiter, int* error) {
  if (operation == nullptr) return FailFromContext(error);
  current_ = operation;
  if (asked_since_ == kNever) asked_since_ = Clock::now();
  bool ok = true;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
      ok = FailFromContext(error);
      break;
    }
    // An earlier operation answered: the server lives, and owes only this.
    if (pending_ != nullptr && pa_operation_get_state(pending_) != PA_OPERATION_RUNNING) {
      SettlePending();
      asked_since_ = Clock::now();
    }
    if (!Iterate(asked_since_ + kServerTimeout, waiter, error)) {
      ok = false;
      break;
    }
  }
  current_ = nullptr;
  if (ok) {
    // The server answered; an operation left before this one was answered first.
    SettlePending();
    asked_since_ = kNever;
    if (pa_operation_get_state(operation) == PA_OPERATION_CANCELLED) ok = FailFromContext(error);
    pa_operation_unref(operation);
    return ok;
  }
  const bool unanswered = pa_operation_get_state(operation) == PA_OPERATION_RUNNING;
  if (unanswered) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  // Nobody waits for the answer, whose data may be gone; a question asked
  // behind it, answered after it, still tells whether the server lives.
  if (*error == kNobodyWaits && unanswered && pending_ == nullptr && Usable()) pending_ = Ask();
  return ok;
}

}  // namespace mixer_trim
