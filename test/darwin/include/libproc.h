// Stand-in for macOS's libproc.h over Linux /proc: the three calls the module
// makes, with the layouts and constants macOS defines for them.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// Fixes the record layouts and the calls that fill them. A caller sizes and fetches the pid list,
// then asks about each pid, and any pid may have exited in between.
#define MAXCOMLEN 16
#define PROC_PIDTASKALLINFO 2
#define PROC_PIDPATHINFO_MAXSIZE 4096

struct proc_bsdinfo {
  uint32_t pbi_flags;
  uint32_t pbi_status;
  uint32_t pbi_xstatus;
  uint32_t pbi_pid;
  uint32_t pbi_ppid;
  uid_t pbi_uid;
  gid_t pbi_gid;
  uid_t pbi_ruid;
  gid_t pbi_rgid;
  uid_t pbi_svuid;
  gid_t pbi_svgid;
  uint32_t rfu_1;
  // Holds at most 15 characters and a NUL, so longer names are cut.
  char pbi_comm[MAXCOMLEN];
  char pbi_name[2 * MAXCOMLEN];  // the executable's name, NUL-padded only when shorter
  uint32_t pbi_nfiles;
  uint32_t pbi_pgid;
  uint32_t pbi_pjobc;
  uint32_t e_tdev;
  uint32_t e_tpgid;
  int32_t pbi_nice;
  uint64_t pbi_start_tvsec;
  uint64_t pbi_start_tvusec;
};

struct proc_taskinfo {
  uint64_t pti_virtual_size;
  uint64_t pti_resident_size;
  uint64_t pti_total_user;
  uint64_t pti_total_system;
  uint64_t pti_threads_user;
  uint64_t pti_threads_system;
  int32_t pti_policy;
  int32_t pti_faults;
  int32_t pti_pageins;
  int32_t pti_cow_faults;
  int32_t pti_messages_sent;
  int32_t pti_messages_received;
  int32_t pti_syscalls_mach;
  int32_t pti_syscalls_unix;
  int32_t pti_csw;
  int32_t pti_threadnum;
  int32_t pti_numrunning;
  int32_t pti_priority;
};

// The two records lie back to back, 136 and 96 bytes, 232 in all.
struct proc_taskallinfo {
  struct proc_bsdinfo pbsd;
  struct proc_taskinfo ptinfo;
};

#ifdef __cplusplus
extern "C" {
#endif
// buffersize is in bytes but the result counts pids. A null buffer asks for a count to allocate
// by.
int proc_listallpids(void* buffer, int buffersize);
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize);
// Returns the length without the NUL, or 0 on failure.
int proc_pidpath(int pid, void* buffer, uint32_t buffersize);
#ifdef __cplusplus
}
#endif
