// tq-vudck: the offline checker of the native volume store's devices.
//
//   tq-vudck [--kind KIND] [--base N] [--count N] DEVICE BLOCK
//   tq-vudck --pool DEVICE [METADATA-DEVICE]
//
// Decodes BLOCK (and the COUNT - 1 blocks after it) of DEVICE field by
// field, by the block's magic or as KIND (pool-super, journal-super,
// journal-block, volume-header, btree-inner, blockmap-leaf, snapmap-leaf,
// trash, summary, bitmap; BASE is a summary block's first chunk or a bitmap's
// first block). With --pool, checks a whole pool: its super block and the
// geometry recomputed from it, each chunk's state against its bitmap, and
// the blocks in use against the bitmaps; status 3 when it finds a problem.
// A device that a running store holds (the store keeps an exclusive flock on
// every device it opens) is refused with status 2.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "tools/vudck/vudck_format.h"
#include "tools/vudck/vudck_pool.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: tq-vudck [--kind KIND] [--base N] [--count N] DEVICE BLOCK\n"
          "       tq-vudck --pool DEVICE [METADATA-DEVICE]\n");
  return 1;
}

// Opens a device for reading, refusing one a running store holds: the
// descriptor, -1 (status 1) or -2 (status 2) after a message.
int open_device(const char* dev) {
  const int fd = open(dev, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "tq-vudck: %s: %s\n", dev, strerror(errno));
    return -1;
  }
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    if (held)
      fprintf(stderr, "tq-vudck: %s is held by a running store; stop it first\n", dev);
    else
      fprintf(stderr, "tq-vudck: flock %s: %s\n", dev, strerror(errno));
    close(fd);
    return held ? -2 : -1;
  }
  return fd;
}

int check_pool(int argc, char** argv) {
  if (argc < 3 || argc > 4) return usage();
  int fds[2] = {-1, -1};
  uint64_t blocks[2] = {0, 0};
  for (int d = 0; d + 2 < argc; ++d) {
    fds[d] = open_device(argv[d + 2]);
    if (fds[d] < 0) return fds[d] == -2 ? 2 : 1;
    const off_t end = lseek(fds[d], 0, SEEK_END);
    blocks[d] = end > 0 ? uint64_t(end) / vudck::kBlock : 0;
  }
  const auto read = [&](bool meta, uint64_t n, uint8_t* buf) {
    const int d = meta ? 1 : 0;
    if (fds[d] < 0 || n >= blocks[d]) return false;
    return pread(fds[d], buf, vudck::kBlock, off_t(n * vudck::kBlock)) == ssize_t(vudck::kBlock);
  };
  const vudck::pool_report r = vudck::check_pool(read, blocks[0], blocks[1]);
  for (const auto& [name, value] : r.info) printf("  %s %s\n", name.c_str(), value.c_str());
  for (const auto& p : r.problems) printf("problem: %s\n", p.c_str());
  printf("%s\n", r.problems.empty() ? "clean" : "not clean");
  for (int fd : fds)
    if (fd >= 0) close(fd);
  return r.problems.empty() ? 0 : 3;
}

bool parse_u64(const char* s, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0' || s[0] == '-') return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--pool") == 0) return check_pool(argc, argv);
  vudck::kind k = vudck::kind::unknown;
  uint64_t base = 0, count = 1;
  int i = 1;
  for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--kind") {
      k = vudck::kind_by_name(argv[i + 1]);
      if (k == vudck::kind::unknown) return usage();
    } else if (opt == "--base") {
      if (!parse_u64(argv[i + 1], &base)) return usage();
    } else if (opt == "--count") {
      if (!parse_u64(argv[i + 1], &count) || count == 0 || count > (1u << 20)) return usage();
    } else {
      return usage();
    }
  }
  if (argc - i != 2) return usage();
  const char* dev = argv[i];
  uint64_t block;
  if (!parse_u64(argv[i + 1], &block) || block > (~uint64_t(0) >> 13)) return usage();
  const int fd = open_device(dev);
  if (fd < 0) return fd == -2 ? 2 : 1;
  static uint8_t buf[vudck::kBlock];
  for (uint64_t n = 0; n < count; ++n) {
    const ssize_t got = pread(fd, buf, sizeof buf, off_t((block + n) * vudck::kBlock));
    if (got != ssize_t(sizeof buf)) {
      fprintf(stderr, "tq-vudck: %s: block %llu cannot be read (%s)\n", dev,
              static_cast<unsigned long long>(block + n), got < 0 ? strerror(errno) : "past the end");
      return 1;
    }
    printf("block %llu\n", static_cast<unsigned long long>(block + n));
    for (const auto& [name, value] : vudck::decode(buf, k, base)) printf("  %s %s\n", name.c_str(), value.c_str());
  }
  close(fd);
  return 0;
}
