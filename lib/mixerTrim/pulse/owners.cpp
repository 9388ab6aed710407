// Owners checked against the process table: /proc/<pid>/status's NSpid and
// the executable of each candidate.
#include "owners.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mixer_trim {
namespace {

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
  std::ifstream comm(dir + "/comm");
  std::string name;
  if (!std::getline(comm, name)) return std::string();
  *cut = true;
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
  std::ifstream status(dir + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "State:") == 0 && line.find_first_of("ZX", 6) != std::string::npos &&
        line.find_first_of("ZX", 6) == line.find_first_not_of(" \t", 6))
      return 0;
    if (line.compare(0, 6, "NSpid:") != 0) continue;
    std::istringstream fields(line.substr(6));
    std::string field, last;
    while (fields >> field) last = field;
    return ProcessIdFrom(last.c_str());
  }
  return 0;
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

void Owners::Resolve(std::vector<Stream>* streams) {
  std::map<Key, uint32_t> seen;
  for (Stream& stream : *streams) {
    if (stream.pid == 0) continue;
    const Key key{stream.client, stream.pid, stream.binary};
    auto found = known_.find(key);
    const uint32_t owner = found != known_.end() ? found->second : HostOwner(stream.pid, stream.binary);
    seen.emplace(key, owner);
    stream.pid = owner;
  }
  // Clients that left are forgotten: their indexes are not used again on
  // this connection, and the table stays as small as what plays.
  known_.swap(seen);
}

}  // namespace mixer_trim
