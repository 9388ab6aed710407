// Owners checked against the process table: /proc/<pid>/status's NSpid and
// the executable of each candidate.
#include "owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace mixer_trim {
namespace {

// A small file of /proc, whole; empty where it cannot be read. Plain reads:
// the C++ streams would tie the prebuild to a newer C library.
std::string ReadSmall(const std::string& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string text;
  char buffer[4096];
  ssize_t got;
  while (text.size() < (1 << 16) && (got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  close(fd);
  return text;
}

// The line of `text` that starts with `key`, without it; empty where none does.
std::string Field(const std::string& text, const char* key) {
  const std::string start = std::string("\n") + key;
  size_t at = text.compare(0, start.size() - 1, key) == 0 ? 0 : text.find(start);
  if (at == std::string::npos) return std::string();
  at += at == 0 ? start.size() - 1 : start.size();
  const size_t end = text.find('\n', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The file name of what `dir` (a process's /proc folder) runs: its
// executable, else its command name, which the kernel cuts to 15 bytes;
// `cut` says which. Empty where neither can be read.
std::string Runs(const std::string& dir, bool* cut) {
  char target[4096];
  const ssize_t length = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  *cut = false;
  if (length > 0) {
    std::string path(target, static_cast<size_t>(length));
    // A binary replaced on disk while it runs (an update) still is that binary.
    static const std::string kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      path.resize(path.size() - kDeleted.size());
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  // Another user's process: its executable is hidden, its command name is not.
  std::string name = ReadSmall(dir + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  *cut = !name.empty();
  return name;
}

bool RunsBinary(const std::string& dir, const std::string& binary) {
  bool cut = false;
  const std::string name = Runs(dir, &cut);
  if (name.empty()) return false;
  return cut ? name == binary.substr(0, 15) : name == binary;
}

// The last field of NSpid: the pid the process has in its innermost
// namespace, which is what it reports of itself. 0 where it cannot be read,
// and for a process that has ended and is not yet reaped (a zombie still
// shows its command name, and an ended player is nobody's owner).
uint32_t InnermostPid(const std::string& dir) {
  const std::string status = ReadSmall(dir + "/status");
  const std::string state = Field(status, "State:");
  const size_t letter = state.find_first_not_of(" \t");
  if (letter == std::string::npos || state[letter] == 'Z' || state[letter] == 'X') return 0;
  const std::string fields = Field(status, "NSpid:");
  const size_t end = fields.find_last_not_of(" \t");
  if (end == std::string::npos) return 0;
  const size_t begin = fields.find_last_of(" \t", end);
  return ProcessIdFrom(fields.substr(begin == std::string::npos ? 0 : begin + 1, end - begin).c_str());
}

}  // namespace

uint32_t HostOwner(uint32_t pid, const std::string& binary, const std::string& proc) {
  if (pid == 0 || binary.empty()) return 0;
  // Trusted where this host's own process of that pid runs that binary.
  const std::string own = proc + "/" + std::to_string(pid);
  if (InnermostPid(own) != 0 && RunsBinary(own, binary)) return pid;
  // Else the one process that has that pid in a namespace of its own.
  DIR* table = opendir(proc.c_str());
  if (table == nullptr) return 0;
  uint32_t found = 0;
  int candidates = 0;
  while (dirent* entry = readdir(table)) {
    const uint32_t host = ProcessIdFrom(entry->d_name);
    if (host == 0 || host == pid) continue;
    const std::string dir = proc + "/" + entry->d_name;
    if (InnermostPid(dir) != pid || !RunsBinary(dir, binary)) continue;
    found = host;
    if (++candidates > 1) break;
  }
  closedir(table);
  return candidates == 1 ? found : 0;
}

std::string ExecutableOf(uint32_t pid, const std::string& proc) {
  if (pid == 0) return std::string();
  char target[4096];
  const ssize_t length = readlink((proc + "/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target);
  if (length <= 0 || length >= static_cast<ssize_t>(sizeof target)) return std::string();
  std::string path(target, static_cast<size_t>(length));
  // An executable replaced or deleted since it started is not there to draw.
  static const char kDeleted[] = " (deleted)";
  if (path.size() > sizeof kDeleted - 1 &&
      path.compare(path.size() - (sizeof kDeleted - 1), std::string::npos, kDeleted) == 0)
    return std::string();
  return path;
}

void Owners::Resolve(std::vector<Stream>* streams, std::vector<Stream>* recordings) {
  std::map<Key, uint32_t> seen;
  std::map<uint32_t, std::string> paths;
  for (std::vector<Stream>* list : {streams, recordings}) {
    for (Stream& stream : *list) {
      if (stream.pid == 0) continue;
      const Key key{stream.client, stream.pid, stream.binary};
      const auto known = known_.find(key);
      const auto now = seen.find(key);
      const uint32_t owner = known != known_.end() ? known->second
                             : now != seen.end()   ? now->second
                                                   : HostOwner(stream.pid, stream.binary);
      seen.emplace(key, owner);
      stream.pid = owner;
      if (owner == 0) continue;
      auto path = paths.find(owner);
      if (path == paths.end()) path = paths.emplace(owner, ExecutableOf(owner)).first;
      stream.path = path->second;
    }
  }
  // Clients that left are forgotten: their indexes are not used again on
  // this connection, and the table stays as small as what plays.
  known_.swap(seen);
}

}  // namespace mixer_trim
