/* Linked into the Linux prebuilds only, which must load on every glibc from
 * 2.28 (Node.js's own floor) on. The toolchain that makes them has a newer
 * glibc, which versions these symbols at 2.32 to 2.36; the linker's --wrap
 * sends every reference (static libstdc++ and libgcc included) here, and each
 * one is bound to the version the symbol had before. On glibc 2.28 the
 * pthread and dl functions live in libpthread.so.0 and libdl.so.2, which the
 * prebuild names as needed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#if defined(__x86_64__)
#define BASE "GLIBC_2.2.5"
#define SETNAME "GLIBC_2.12"
#elif defined(__aarch64__)
#define BASE "GLIBC_2.17"
#define SETNAME "GLIBC_2.17"
#else
#error "no glibc baseline for this architecture"
#endif

#define OLD(name, version) __asm__(".symver old_" #name "," #name "@" version)

OLD(pthread_create, BASE);
OLD(pthread_join, BASE);
OLD(pthread_once, BASE);
OLD(pthread_key_create, BASE);
OLD(pthread_key_delete, BASE);
OLD(pthread_getspecific, BASE);
OLD(pthread_setspecific, BASE);
OLD(pthread_setname_np, SETNAME);
OLD(dlopen, BASE);
OLD(dlsym, BASE);
OLD(dlerror, BASE);

int old_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int old_pthread_join(pthread_t, void**);
int old_pthread_once(pthread_once_t*, void (*)(void));
int old_pthread_key_create(pthread_key_t*, void (*)(void*));
int old_pthread_key_delete(pthread_key_t);
void* old_pthread_getspecific(pthread_key_t);
int old_pthread_setspecific(pthread_key_t, const void*);
int old_pthread_setname_np(pthread_t, const char*);
void* old_dlopen(const char*, int);
void* old_dlsym(void*, const char*);
char* old_dlerror(void);

int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* p) {
  return old_pthread_create(t, a, f, p);
}
int __wrap_pthread_join(pthread_t t, void** r) { return old_pthread_join(t, r); }
int __wrap_pthread_once(pthread_once_t* o, void (*f)(void)) { return old_pthread_once(o, f); }
int __wrap_pthread_key_create(pthread_key_t* k, void (*d)(void*)) { return old_pthread_key_create(k, d); }
/* libstdc++ tests this weak name to tell whether threads are there. */
int __wrap___pthread_key_create(pthread_key_t* k, void (*d)(void*)) { return old_pthread_key_create(k, d); }
int __wrap_pthread_key_delete(pthread_key_t k) { return old_pthread_key_delete(k); }
void* __wrap_pthread_getspecific(pthread_key_t k) { return old_pthread_getspecific(k); }
int __wrap_pthread_setspecific(pthread_key_t k, const void* v) { return old_pthread_setspecific(k, v); }
int __wrap_pthread_setname_np(pthread_t t, const char* n) { return old_pthread_setname_np(t, n); }
void* __wrap_dlopen(const char* f, int m) { return old_dlopen(f, m); }
void* __wrap_dlsym(void* h, const char* s) { return old_dlsym(h, s); }
char* __wrap_dlerror(void) { return old_dlerror(); }

/* glibc 2.32: set when the process has only ever had one thread. Never
 * claiming that keeps libstdc++'s reference counts atomic, which is always
 * correct. */
char __wrap___libc_single_threaded = 0;

/* glibc 2.36, for std::random_device: the kernel's generator (2.25). */
uint32_t __wrap_arc4random(void) {
  uint32_t value = 0;
  for (;;) {
    ssize_t got = getrandom(&value, sizeof value, 0);
    if (got == (ssize_t)sizeof value) return value;
    if (got < 0 && errno != EINTR) break;
  }
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (read(fd, &value, sizeof value) != (ssize_t)sizeof value) value = 0;
    close(fd);
  }
  return value;
}

/* glibc 2.35, for the unwinder, which takes a "not found" as the end of the
 * stack: the loader's own where it has one, else the same answer made from
 * dl_iterate_phdr (2.2.5), as the unwinder itself did before 2.35. */
typedef int (*find_object_fn)(void*, struct dl_find_object*);

struct lookup {
  uintptr_t pc;
  struct dl_find_object* result;
  int found;
};

static int FindIn(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct lookup* lookup = data;
  uintptr_t start = UINTPTR_MAX, end = 0, eh_frame = 0;
  int contains = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    uintptr_t at = info->dlpi_addr + ph->p_vaddr;
    if (ph->p_type == PT_LOAD) {
      if (at < start) start = at;
      if (at + ph->p_memsz > end) end = at + ph->p_memsz;
      if (lookup->pc >= at && lookup->pc < at + ph->p_memsz) contains = 1;
    } else if (ph->p_type == PT_GNU_EH_FRAME) {
      eh_frame = at;
    }
  }
  if (!contains) return 0;
  memset(lookup->result, 0, sizeof *lookup->result);
  lookup->result->dlfo_map_start = (void*)start;
  lookup->result->dlfo_map_end = (void*)end;
  lookup->result->dlfo_eh_frame = (void*)eh_frame;
  lookup->found = 1;
  return 1;
}

int __wrap__dl_find_object(void* pc, struct dl_find_object* result) {
  static find_object_fn loader;
  static int looked;
  if (!__atomic_load_n(&looked, __ATOMIC_ACQUIRE)) {
    find_object_fn fn = (find_object_fn)old_dlsym(RTLD_DEFAULT, "_dl_find_object");
    __atomic_store_n(&loader, fn, __ATOMIC_RELAXED);
    __atomic_store_n(&looked, 1, __ATOMIC_RELEASE);
  }
  find_object_fn fn = __atomic_load_n(&loader, __ATOMIC_RELAXED);
  if (fn != NULL) return fn(pc, result);
  struct lookup lookup = {(uintptr_t)pc, result, 0};
  dl_iterate_phdr(FindIn, &lookup);
  return lookup.found && result->dlfo_eh_frame != NULL ? 0 : -1;
}
