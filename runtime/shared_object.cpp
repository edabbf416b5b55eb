/*
 * Creates a named memfd, sizes, seals and maps it in one pass; once the descriptor exists, success
 * and failure share the same close.
 */
#include "runtime/shared_object.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"

namespace tq {

uint8_t* map_shared_object(const char* name, size_t bytes) {
  TQ_ASSERT(strncmp(name, shared_object_prefix, strlen(shared_object_prefix)) == 0);
  const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    LOG_WARN("%s: no shared object %s (%d): the heap serves instead\n", "map_shared_object", name, errno);
    return nullptr;
  }
  // Stays MAP_FAILED if sizing or sealing fails, so one check below covers all three calls.
  void* p = MAP_FAILED;
  // A new memfd has length 0 and F_SEAL_GROW forbids enlarging it, so the size must be set before
  // sealing.
  if (::ftruncate(fd, off_t(bytes)) == 0 &&
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
    p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Saved first because close may overwrite errno.
  const int e = errno;
  ::close(fd);  // the mapping keeps the object
  if (p == MAP_FAILED) {
    LOG_WARN("%s: shared object %s of %zu bytes not mapped (%d): the heap serves instead\n", "map_shared_object",
             name, bytes, e);
    return nullptr;
  }
  return static_cast<uint8_t*>(p);
}

}  // namespace tq
