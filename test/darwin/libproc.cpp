// libproc over Linux /proc: real processes, real executable paths. Like macOS,
// each call fails for a process that is gone or not ours to read.
//
// Tests steer the corner cases macOS can produce through the environment:
//   PROCSIM_COUNT         the first pid-list call answers this instead
//   PROCSIM_DELIVER       the second pid-list call delivers at most this many pids
//   PROCSIM_PIDINFO_FAIL  comma-separated pids whose task record cannot be had
#include <libproc.h>

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

static_assert(sizeof(proc_bsdinfo) == 136, "proc_bsdinfo as macOS lays it out");
static_assert(sizeof(proc_taskinfo) == 96, "proc_taskinfo as macOS lays it out");
static_assert(sizeof(proc_taskallinfo) == 232, "proc_taskallinfo as macOS lays it out");

namespace {

// Headroom macOS adds to the first answer for processes that start meanwhile.
constexpr int kSlack = 20;

std::vector<int> LivePids() {
  std::vector<int> pids;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      char* end = nullptr;
      long pid = strtol(entry->d_name, &end, 10);
      if (*entry->d_name && !*end && pid > 0) pids.push_back(static_cast<int>(pid));
    }
    closedir(proc);
  }
  return pids;
}

bool EnvNumber(const char* name, long* value) {
  const char* text = getenv(name);
  if (!text || !*text) return false;
  *value = strtol(text, nullptr, 10);
  return true;
}

bool PidInfoRefused(int pid) {
  const char* text = getenv("PROCSIM_PIDINFO_FAIL");
  if (!text) return false;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    long listed = strtol(p, &end, 10);
    if (end == p) break;
    if (listed == pid) return true;
    p = *end == ',' ? end + 1 : end;
  }
  return false;
}

// The executable's path, or empty with errno set as macOS sets it.
std::string ExecutablePath(int pid) {
  char link[64];
  snprintf(link, sizeof link, "/proc/%d/exe", pid);
  std::string path(PROC_PIDPATHINFO_MAXSIZE, '\0');
  ssize_t length = readlink(link, &path[0], path.size());
  if (length <= 0) {
    errno = errno == ENOENT ? ESRCH : EPERM;
    return std::string();
  }
  path.resize(static_cast<size_t>(length));
  return path;
}

}  // namespace

extern "C" int proc_listallpids(void* buffer, int buffersize) {
  const std::vector<int> pids = LivePids();
  long answer = 0;
  if (!buffer)
    return EnvNumber("PROCSIM_COUNT", &answer) ? static_cast<int>(answer) : static_cast<int>(pids.size()) + kSlack;
  size_t room = buffersize > 0 ? static_cast<size_t>(buffersize) / sizeof(int) : 0;
  long deliver = 0;
  if (EnvNumber("PROCSIM_DELIVER", &deliver) && deliver >= 0 && static_cast<size_t>(deliver) < room)
    room = static_cast<size_t>(deliver);
  const size_t n = pids.size() < room ? pids.size() : room;
  memcpy(buffer, pids.data(), n * sizeof(int));
  return static_cast<int>(n);
}

extern "C" int proc_pidpath(int pid, void* buffer, uint32_t buffersize) {
  const std::string path = ExecutablePath(pid);
  if (path.empty()) return 0;
  if (path.size() + 1 > buffersize) {
    errno = ENAMETOOLONG;
    return 0;
  }
  memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<int>(path.size());
}

extern "C" int proc_pidinfo(int pid, int flavor, uint64_t, void* buffer, int buffersize) {
  if (flavor != PROC_PIDTASKALLINFO || buffersize < static_cast<int>(sizeof(proc_taskallinfo))) {
    errno = EINVAL;
    return 0;
  }
  const std::string path = ExecutablePath(pid);
  if (path.empty()) return 0;
  if (PidInfoRefused(pid)) {
    errno = EPERM;
    return 0;
  }
  proc_taskallinfo info;
  memset(&info, 0, sizeof info);
  info.pbsd.pbi_pid = static_cast<uint32_t>(pid);
  const std::string name = path.substr(path.rfind('/') + 1);
  memcpy(info.pbsd.pbi_comm, name.data(), name.size() < MAXCOMLEN ? name.size() : MAXCOMLEN - 1);
  memcpy(info.pbsd.pbi_name, name.data(),
         name.size() < sizeof info.pbsd.pbi_name ? name.size() : sizeof info.pbsd.pbi_name);
  memcpy(buffer, &info, sizeof info);
  return static_cast<int>(sizeof info);
}
