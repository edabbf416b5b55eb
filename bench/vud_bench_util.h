// What the store's benchmarks share: a data file written whole (so that
// neither side meets unallocated extents), the store's files made, a
// volume's blocks mapped straight through its block map, and a time-based
// fio run whose JSON report comes back as text, the wait on an answer
// counter and the wipe that makes a store file format afresh.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "runtime/kaio_test_util.h"
#include "vud/tw_btree.h"
#include "vud/tw_vol.h"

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

// Makes each of `files` (path, size): written whole with `prefill` (so
// that the store meets no unallocated extents), else sparse. False when any
// step fails.
inline bool make_store_files(const std::vector<std::pair<std::string, uint64_t>>& files, bool prefill) {
  bool ok = true;
  for (const auto& [path, size] : files) {
    if (prefill) {
      ok = ok && fill_file(path, size);
    } else {
      const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ok = ok && fd >= 0 && ftruncate(fd, off_t(size)) == 0;
      if (fd >= 0) close(fd);
    }
  }
  return ok;
}

// Maps the first `bytes` of `v` to data blocks written with 0xa5 in the
// pool file `pool`, straight through the block map (runs of up to 256
// blocks, each committed), and syncs the file. Aborts on any failure.
inline void map_written_blocks(vol* v, const std::string& pool, uint64_t bytes) {
  const int fd = open(pool.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) abort();
  std::vector<uint32_t> crcs(256, 1);
  std::vector<uint8_t> fill(256 * TW_BLOCK_SIZE, 0xa5);
  for (uint64_t off = 0; off < bytes / TW_BLOCK_SIZE;) {
    uint64_t n = std::min<uint64_t>(256, bytes / TW_BLOCK_SIZE - off), b;
    for (; (b = tw_blockAlloc(v, n, false)) == TW_INVALID_BLOCK; n /= 2)
      if (n == 1) abort();
    if (pwrite(fd, fill.data(), n * TW_BLOCK_SIZE, off_t(b * TW_BLOCK_SIZE)) != ssize_t(n * TW_BLOCK_SIZE)) abort();
    tranp* t = tw_tranInit(v);
    const btentry be{off, b, 0, 1, 0};
    tw_vLock(v, true);
    tw_btreeAddRecord(t, v, &be, nullptr, crcs.data(), off, uint32_t(n), &v->vl_header.vh_root,
                      v->vl_header.vh_rlevel, true);
    tw_vUnlock(v);
    tw_tranCommit(t, true);
    off += n;
  }
  if (fsync(fd) != 0) abort();
  close(fd);
}

// Waits until the counter `a` reaches `seq` (the answer callbacks raise it
// and notify).
inline void wait_for(const std::atomic<uint64_t>& a, uint64_t seq) {
  for (uint64_t cur = a.load(); cur < seq; cur = a.load()) a.wait(cur);
}

// Block 0 of a store file zeroed and synced: the store formats it afresh on
// its next start. Aborts on any failure.
inline void wipe(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  std::vector<uint8_t> z(TW_BLOCK_SIZE, 0);
  if (fd < 0 || pwrite(fd, z.data(), z.size(), 0) != ssize_t(z.size()) || fsync(fd) != 0) abort();
  close(fd);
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
