// Which process of this host owns a stream. A client reports its own pid
// (application.process.id), and a client in a sandbox (Flatpak, Snap, any
// pid namespace) reports the pid it has there, which on this host is some
// other process or none: two sandboxed players both say "1". So a claim is
// checked against the real process table. System code only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "stream.h"

namespace mixer_trim {

// The owner of a claim of `pid` by a client whose executable is `binary`:
// `pid` itself where this host's process of that pid runs `binary` (its
// executable's file name, or where that cannot be read its command name);
// else the one process, as this host numbers it, whose innermost pid (the
// last field of NSpid) is `pid` and which runs `binary`. 0 where none or
// several are, or nothing is claimed. `proc` is the process table's mount.
uint32_t HostOwner(uint32_t pid, const std::string& binary, const std::string& proc = "/proc");

// The full path of a process's executable, from its exe link; empty where
// it cannot be read (another user's process, one that has ended).
std::string ExecutableOf(uint32_t pid, const std::string& proc = "/proc");

// The owners of one connection's streams, resolved once per client and
// claim: a client keeps its process for its life.
class Owners {
 public:
  // Replaces each stream's claimed pid by its owner on this host, and gives
  // it the owner's executable where it can be read.
  void Resolve(std::vector<Stream>* streams, std::vector<Stream>* recordings);
  void Clear() { known_.clear(); }

 private:
  using Key = std::tuple<uint32_t, uint32_t, std::string>;
  std::map<Key, uint32_t> known_;
};

}  // namespace mixer_trim
