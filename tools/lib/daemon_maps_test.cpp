// The stand-in's mapped copies from another process: bytes in that
// process's sealed read buffers are copied both ways; anything else (its
// heap, a buffer running past the object, an unsealed object of the same
// name) is left to process_vm_*, with nothing copied.
#include "tools/lib/daemon_maps.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/read_buffers.h"

namespace kdrv {
namespace {

constexpr size_t MiB = 1 << 20;

// A child process holding a slot of sealed read buffers, a heap buffer and
// an unsealed memfd of the buffers' name, each filled with its own byte; it
// waits until killed.
struct other_process {
  pid_t pid = -1;
  uint8_t *slot = nullptr, *heap = nullptr, *unsealed = nullptr;
  other_process() {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(p[0]);
      auto* b = new tq::read_buffers(2);
      auto* s = static_cast<uint8_t*>(b->alloc(MiB));
      auto* h = static_cast<uint8_t*>(aligned_alloc(4096, MiB));
      const int fd = memfd_create(tq::read_buffers::name, MFD_CLOEXEC);
      auto* u = fd >= 0 && ftruncate(fd, MiB) == 0
                    ? static_cast<uint8_t*>(mmap(nullptr, MiB, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0))
                    : nullptr;
      memset(s, 'S', MiB);
      memset(h, 'H', MiB);
      if (u != nullptr && u != MAP_FAILED) memset(u, 'U', MiB);
      uint8_t* addrs[3] = {s, h, u};
      if (write(p[1], addrs, sizeof(addrs)) != sizeof(addrs)) _exit(1);
      for (;;) pause();
    }
    close(p[1]);
    uint8_t* addrs[3] = {};
    if (read(p[0], addrs, sizeof(addrs)) == sizeof(addrs)) {
      slot = addrs[0];
      heap = addrs[1];
      unsealed = addrs[2];
    }
    close(p[0]);
  }
  ~other_process() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // The child's bytes, read the slow way.
  std::vector<uint8_t> peek(const uint8_t* at, size_t n) const {
    std::vector<uint8_t> v(n);
    iovec l{v.data(), n}, r{const_cast<uint8_t*>(at), n};
    if (process_vm_readv(pid, &l, 1, &r, 1, 0) != ssize_t(n)) v.clear();
    return v;
  }
};

TEST(DaemonMaps, CopiesOnlyWhatLiesInTheSealedBuffers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to open another process's mapped files";
  other_process o;
  ASSERT_GT(o.pid, 0);
  ASSERT_NE(o.slot, nullptr);
  daemon_maps m;
  std::vector<uint8_t> buf(MiB, 0);
  const iovec local{buf.data(), MiB};
  // The slot in three pieces, read in one call.
  const iovec parts[3] = {{o.slot, 4096}, {o.slot + 4096, MiB / 2 - 4096}, {o.slot + MiB / 2, MiB / 2}};
  EXPECT_EQ(m.copy(o.pid, false, local, parts, 3), long(MiB));
  EXPECT_EQ(buf, std::vector<uint8_t>(MiB, 'S'));

  struct row {
    const char* what;
    iovec remote;
  };
  const row refused[] = {
      {"heap", {o.heap, MiB}},
      {"unsealed object of the same name", {o.unsealed, MiB}},
      {"past the object's end", {o.slot + 2 * tq::read_buffers::slot_size - 4096, 8192}},
  };
  for (const row& r : refused) {
    SCOPED_TRACE(r.what);
    if (r.remote.iov_base == nullptr) continue;
    std::fill(buf.begin(), buf.end(), 0);
    const iovec l{buf.data(), r.remote.iov_len};
    EXPECT_EQ(m.copy(o.pid, false, l, &r.remote, 1), -1);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), ptrdiff_t(MiB));  // nothing copied
  }
  // Lengths that disagree copy nothing either.
  const iovec short_local{buf.data(), 4096};
  EXPECT_EQ(m.copy(o.pid, false, short_local, parts + 1, 1), -1);

  // Into the other process, then seen there.
  std::fill(buf.begin(), buf.end(), 'W');
  const iovec first_page{o.slot, 4096};
  const iovec w{buf.data(), 4096};
  EXPECT_EQ(m.copy(o.pid, true, w, &first_page, 1), 4096);
  EXPECT_EQ(o.peek(o.slot, 4096), std::vector<uint8_t>(4096, 'W'));
  EXPECT_EQ(o.peek(o.slot + 4096, 1), std::vector<uint8_t>(1, 'S'));
}

TEST(DaemonMaps, AnotherProcessStartsAfresh) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to open another process's mapped files";
  daemon_maps m;
  std::vector<uint8_t> buf(MiB, 0);
  const iovec local{buf.data(), MiB};
  {
    other_process a;
    ASSERT_NE(a.slot, nullptr);
    const iovec r{a.slot, MiB};
    EXPECT_EQ(m.copy(a.pid, false, local, &r, 1), long(MiB));
  }
  // The same addresses in a process that holds something else there are
  // not taken from the first one's mapping.
  other_process b;
  ASSERT_NE(b.slot, nullptr);
  const iovec heap{b.heap, MiB};
  EXPECT_EQ(m.copy(b.pid, false, local, &heap, 1), -1);
  const iovec slot{b.slot, MiB};
  EXPECT_EQ(m.copy(b.pid, false, local, &slot, 1), long(MiB));
  EXPECT_EQ(buf[MiB - 1], 'S');
}

}  // namespace
}  // namespace kdrv
