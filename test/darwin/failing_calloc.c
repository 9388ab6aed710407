/* Linked into the test build of the module with --wrap=calloc: with
 * VOLUME_CALLOC_FAIL set, every allocation the module makes fails, as it
 * would when memory runs out. */
#include <stdlib.h>

void* __real_calloc(size_t count, size_t size);

void* __wrap_calloc(size_t count, size_t size) {
  if (getenv("VOLUME_CALLOC_FAIL")) return NULL;
  return __real_calloc(count, size);
}
