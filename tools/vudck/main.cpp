// tq-vudck: the offline checker of the native volume store's devices.
//
//   tq-vudck [--kind KIND] [--base N] [--count N] DEVICE BLOCK
//
// Decodes BLOCK (and the COUNT - 1 blocks after it) of DEVICE field by
// field, by the block's magic or as KIND (pool-super, journal-super,
// journal-block, volume-header, btree-inner, blockmap-leaf, snapmap-leaf,
// trash, summary, bitmap; BASE is a summary block's first chunk or a bitmap's
// first block). A device that a running store holds (the store keeps an
// exclusive flock on every device it opens) is refused with status 2.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "tools/vudck/vudck_format.h"

namespace {

int usage() {
  fprintf(stderr, "usage: tq-vudck [--kind KIND] [--base N] [--count N] DEVICE BLOCK\n");
  return 1;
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
  int fd = open(dev, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "tq-vudck: %s: %s\n", dev, strerror(errno));
    return 1;
  }
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      fprintf(stderr, "tq-vudck: %s is held by a running store; stop it first\n", dev);
      return 2;
    }
    fprintf(stderr, "tq-vudck: flock %s: %s\n", dev, strerror(errno));
    return 1;
  }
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
