// tq-scattered-sync: the cost of making N scattered 4 KiB writes into an
// existing file durable, the way a replica's writeback could do it. It
// writes N distinct random blocks of the file (seeded) and then syncs:
//   direct          O_DIRECT writes through native AIO at queue depth Q,
//                   then one fdatasync of the file
//   buffered        pwrite of each block, then one fdatasync of the file
//   buffered-syncfs pwrite of each block, then syncfs of its file system
//                   (what the writeback list does for a pool)
//   buffered-early  pwrite of each block and at once the start of its
//                   writeback (sync_file_range, SYNC_FILE_RANGE_WRITE),
//                   then one fdatasync of the file
// and prints one line: "mode=M blocks=N write_s=W sync_s=S total_s=T".
// The resync bench runs it in the same pool as its copy, as the floor of
// what a resync's last flush can cost on that machine.
// Usage: tq-scattered-sync FILE BLOCKS SEED MODE [QUEUE_DEPTH]
// A failed call prints its error and exits 1.
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

constexpr size_t block = 4096;
using clock_type = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "tq-scattered-sync: %s: %s\n", what, strerror(errno));
  exit(1);
}

double seconds(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Native AIO: up to `depth` writes in flight, all of them reaped.
void write_direct(int fd, const std::vector<uint64_t>& offsets, char* buf, unsigned depth) {
  aio_context_t ctx = 0;
  if (syscall(SYS_io_setup, depth, &ctx) != 0) fail("io_setup");
  std::vector<iocb> cbs(depth);
  std::vector<iocb*> free_cbs;
  for (auto& c : cbs) free_cbs.push_back(&c);
  std::vector<io_event> events(depth);
  size_t next = 0, done = 0;
  while (done < offsets.size()) {
    std::vector<iocb*> batch;
    while (!free_cbs.empty() && next < offsets.size()) {
      iocb* c = free_cbs.back();
      free_cbs.pop_back();
      memset(c, 0, sizeof(*c));
      c->aio_fildes = uint32_t(fd);
      c->aio_lio_opcode = IOCB_CMD_PWRITE;
      c->aio_buf = uint64_t(uintptr_t(buf));
      c->aio_nbytes = block;
      c->aio_offset = int64_t(offsets[next++]);
      batch.push_back(c);
    }
    if (!batch.empty() && syscall(SYS_io_submit, ctx, long(batch.size()), batch.data()) != long(batch.size()))
      fail("io_submit");
    const long n = syscall(SYS_io_getevents, ctx, 1L, long(depth), events.data(), nullptr);
    if (n < 0) fail("io_getevents");
    for (long i = 0; i < n; ++i) {
      if (events[size_t(i)].res != long(block)) {
        errno = events[size_t(i)].res < 0 ? int(-events[size_t(i)].res) : EIO;
        fail("aio write");
      }
      free_cbs.push_back(reinterpret_cast<iocb*>(uintptr_t(events[size_t(i)].obj)));
      ++done;
    }
  }
  syscall(SYS_io_destroy, ctx);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: tq-scattered-sync FILE BLOCKS SEED direct|buffered|buffered-syncfs|buffered-early [QUEUE_DEPTH]\n");
    return 2;
  }
  const std::string path = argv[1];
  const size_t count = strtoull(argv[2], nullptr, 10);
  const uint64_t seed = strtoull(argv[3], nullptr, 10);
  const std::string mode = argv[4];
  const unsigned depth = argc > 5 ? unsigned(strtoul(argv[5], nullptr, 10)) : 64;
  if (mode != "direct" && mode != "buffered" && mode != "buffered-syncfs" && mode != "buffered-early") {
    fprintf(stderr, "tq-scattered-sync: unknown mode %s\n", mode.c_str());
    return 2;
  }
  const bool direct = mode == "direct";
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
  if (fd < 0) fail("open");
  struct stat st{};
  if (fstat(fd, &st) != 0) fail("fstat");
  const uint64_t blocks = uint64_t(st.st_size) / block;
  if (blocks < count || depth == 0) {
    fprintf(stderr, "tq-scattered-sync: %s holds %lu blocks, %zu asked\n", path.c_str(), (unsigned long)blocks, count);
    return 2;
  }
  // Distinct blocks in random order, as a resync meets them.
  std::mt19937_64 rng(seed);
  std::unordered_set<uint64_t> seen;
  std::vector<uint64_t> offsets;
  while (offsets.size() < count) {
    const uint64_t b = rng() % blocks;
    if (seen.insert(b).second) offsets.push_back(b * block);
  }
  void* mem = nullptr;
  if (posix_memalign(&mem, block, block) != 0) fail("posix_memalign");
  char* buf = static_cast<char*>(mem);
  for (size_t i = 0; i < block; ++i) buf[i] = char(rng());

  const auto t0 = clock_type::now();
  if (direct) {
    write_direct(fd, offsets, buf, depth);
  } else {
    const bool early = mode == "buffered-early";
    for (uint64_t off : offsets) {
      if (pwrite(fd, buf, block, off_t(off)) != ssize_t(block)) fail("pwrite");
      if (early && sync_file_range(fd, off_t(off), block, SYNC_FILE_RANGE_WRITE) != 0) fail("sync_file_range");
    }
  }
  const auto t1 = clock_type::now();
  if (mode == "buffered-syncfs") {
    if (syncfs(fd) != 0) fail("syncfs");
  } else if (fdatasync(fd) != 0) {
    fail("fdatasync");
  }
  const auto t2 = clock_type::now();
  printf("mode=%s blocks=%zu write_s=%.4f sync_s=%.4f total_s=%.4f\n", mode.c_str(), count, seconds(t0, t1),
         seconds(t1, t2), seconds(t0, t2));
  close(fd);
  free(mem);
  return 0;
}
