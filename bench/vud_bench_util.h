// What the store's benchmarks share: a data file written whole (so that
// neither side meets unallocated extents), and a time-based fio run on it
// whose JSON report comes back as text.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "runtime/kaio_test_util.h"

namespace tq::bench {

// Creates or reuses `path` with `size` bytes all written (1 MiB writes of
// `fill`) and on the device; false when any step fails.
inline bool fill_file(const std::string& path, uint64_t size, uint8_t fill = 0xa5) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint8_t> mb(1 << 20, fill);
  bool ok = true;
  for (uint64_t off = 0; ok && off < size; off += mb.size()) {
    const size_t n = size_t(std::min<uint64_t>(mb.size(), size - off));
    ok = pwrite(fd, mb.data(), n, off_t(off)) == ssize_t(n);
  }
  ok = ok && fsync(fd) == 0;
  close(fd);
  return ok;
}

// Runs fio for `seconds` on the first `size` bytes of `file` (direct I/O,
// no random map, a fresh seed each run) with the `extra` options (engine,
// pattern, block size, depth); its JSON report, or "" when fio did not run.
inline std::string run_fio(const std::string& name, const std::string& file, uint64_t size, double seconds,
                           const std::vector<std::string>& extra) {
  const std::string out = file + ".fio.json";
  std::vector<std::string> args = {"fio", "--name=" + name, "--filename=" + file, "--direct=1",
                                   "--size=" + std::to_string(size),
                                   "--runtime=" + std::to_string(int(seconds * 1000)) + "ms", "--time_based=1",
                                   "--norandommap=1", "--randrepeat=0", "--output-format=json", "--output=" + out};
  args.insert(args.end(), extra.begin(), extra.end());
  if (kaio_test::run_argv(args) != 0) {
    unlink(out.c_str());
    return "";
  }
  return take_file(out);
}

}  // namespace tq::bench
