// Test-side reader and writer of pool objects, built from the format's
// field tables by byte offset (never from the pool's own structs), so that
// a layout fault in the pool cannot hide behind a shared definition. Also a
// temporary folder per test, and a small pool geometry that still meets the
// pool's limits with the test process's thread ids.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "control/engine/runtime_config.h"
#include "runtime/thread_ids.h"

namespace shm::testing {

// Little-endian fields at byte offsets.
template <class T>
inline T get(const std::vector<uint8_t>& b, uint64_t off) {
  T v{};
  std::memcpy(&v, b.data() + off, sizeof(T));
  return v;
}
template <class T>
inline void put(std::vector<uint8_t>& b, uint64_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof(T));
}

// Geometry worked out from the tables: header page, log area, data area;
// page records end where the data area begins; records fill the log from
// its start, 48 bytes each.
struct geom {
  uint64_t log = 0;
  uint64_t data = 0;
  uint64_t pages() const { return data / 4096; }
  uint64_t page_rec_log_off() const { return log - 16 * pages(); }
  uint64_t records() const { return page_rec_log_off() / 48; }
  uint64_t object() const { return 4096 + log + data; }
  uint64_t record_at(uint64_t i) const { return 4096 + 48 * i; }
  uint64_t page_rec_at(uint64_t i) const { return 4096 + page_rec_log_off() + 16 * i; }
  uint64_t page_at(uint64_t i) const { return 4096 + log + 4096 * i; }
};

// `g` for a process that has used `thread_ids` thread ids: the log grows by
// whole pages, 128 records for each id past 8, so that the pool keeps the
// same budget of records beyond what the per-thread lists may hold (and the
// same leftover bytes). The pool checks its log against the ids in use when
// it starts, and every thread an earlier test of the process ran counts.
inline geom for_thread_ids(geom g, uint64_t thread_ids = tq::thread::max_id()) {
  if (thread_ids > 8) g.log += ((thread_ids - 8) * 128 * 48 + 4095) / 4096 * 4096;
  return g;
}
// 512 pages and a log with more than 128 records for each of 8 thread ids.
inline geom small_geom_for(uint64_t thread_ids) { return for_thread_ids(geom{64 * 1024, 2 * 1024 * 1024}, thread_ids); }
// small_geom_for the thread ids this process has used so far.
inline geom small_geom() { return small_geom_for(tq::thread::max_id()); }
inline runtime_config conf_for(const geom& g) {
  runtime_config c = default_runtime_config();
  c.shm_log_size = g.log;
  c.shm_data_size = g.data;
  return c;
}

struct rec3 {
  uint64_t uid = 0, version = 0, time = 0;
  uint32_t node = 0;
  uint8_t type = 0, pad = 0;
  uint16_t num_blocks = 0;
  uint64_t dev = 0, offset = 0;
};
inline rec3 read_rec(const std::vector<uint8_t>& b, const geom& g, uint64_t i) {
  const uint64_t o = g.record_at(i);
  return rec3{get<uint64_t>(b, o),      get<uint64_t>(b, o + 8),  get<uint64_t>(b, o + 16),
              get<uint32_t>(b, o + 24), get<uint8_t>(b, o + 28),  get<uint8_t>(b, o + 29),
              get<uint16_t>(b, o + 30), get<uint64_t>(b, o + 32), get<uint64_t>(b, o + 40)};
}
inline void write_rec(std::vector<uint8_t>& b, const geom& g, uint64_t i, const rec3& r) {
  const uint64_t o = g.record_at(i);
  put(b, o, r.uid), put(b, o + 8, r.version), put(b, o + 16, r.time), put(b, o + 24, r.node);
  put(b, o + 28, r.type), put(b, o + 29, r.pad), put(b, o + 30, r.num_blocks), put(b, o + 32, r.dev);
  put(b, o + 40, r.offset);
}

struct page3 {
  uint64_t uid = 0;
  uint16_t block_offset = 0, pad = 0;
  uint32_t checksum = 0;
};
inline page3 read_page_rec(const std::vector<uint8_t>& b, const geom& g, uint64_t i) {
  const uint64_t o = g.page_rec_at(i);
  return page3{get<uint64_t>(b, o), get<uint16_t>(b, o + 8), get<uint16_t>(b, o + 10), get<uint32_t>(b, o + 12)};
}
inline void write_page_rec(std::vector<uint8_t>& b, const geom& g, uint64_t i, const page3& p) {
  const uint64_t o = g.page_rec_at(i);
  put(b, o, p.uid), put(b, o + 8, p.block_offset), put(b, o + 10, p.pad), put(b, o + 12, p.checksum);
}

// A header page: current segment, "LOG" and the version byte, log and data
// sizes.
inline std::vector<uint8_t> make_object(const geom& g, uint8_t version, uint32_t curr_seg = 0) {
  std::vector<uint8_t> b(g.object(), 0);
  put<uint32_t>(b, 0, curr_seg);
  std::memcpy(b.data() + 4, "LOG", 3);
  b[7] = version;
  put<uint64_t>(b, 8, g.log);
  put<uint64_t>(b, 16, g.data);
  return b;
}

// Fills a page with a pattern that names the write and the block.
inline void fill_page(std::vector<uint8_t>& b, uint64_t at, uint64_t seed) {
  for (uint64_t k = 0; k < 4096; k += 8) put<uint64_t>(b, at + k, seed * 1000003 + k);
}

// The format-2 log: two segments of log/2 bytes, a 4-byte used count, then
// records of 72 + 8 * blocks bytes packed from byte 4.
struct v2_writer {
  std::vector<uint8_t>& b;
  uint64_t log;
  uint32_t seg;
  uint64_t seg_base() const { return 4096 + seg * (log / 2); }
  uint32_t used() const { return get<uint32_t>(b, seg_base()); }
  struct page {
    uint32_t offset, checksum;
  };
  void add(uint32_t type, uint64_t version, uint64_t time, uint32_t node, uint64_t dev, uint64_t offset,
           const std::vector<page>& pages, uint32_t num_blocks_field = UINT32_MAX) {
    uint32_t u = used();
    if (u == 0) u = 4;
    const uint64_t o = seg_base() + u;
    put<uint32_t>(b, o, type);
    put<uint32_t>(b, o + 4, num_blocks_field == UINT32_MAX ? uint32_t(pages.size()) : num_blocks_field);
    put<uint64_t>(b, o + 24, version), put<uint64_t>(b, o + 32, time), put<uint32_t>(b, o + 40, node);
    put<uint64_t>(b, o + 48, dev), put<uint64_t>(b, o + 56, offset);
    for (size_t i = 0; i < pages.size(); ++i) {
      put<uint32_t>(b, o + 72 + 8 * i, pages[i].offset);
      put<uint32_t>(b, o + 72 + 8 * i + 4, pages[i].checksum);
    }
    put<uint32_t>(b, seg_base(), uint32_t(u + 72 + 8 * pages.size()));
  }
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> b;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return b;
  struct stat st {};
  ::fstat(fd, &st);
  b.resize(size_t(st.st_size));
  size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::pread(fd, b.data() + done, b.size() - done, off_t(done));
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
  return b;
}
inline void write_file(const std::string& path, const std::vector<uint8_t>& b) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::pwrite(fd, b.data() + done, b.size() - done, off_t(done));
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
}

// A folder of its own under /tmp, removed with everything in it.
class temp_dir {
 public:
  temp_dir() {
    std::string t = "/tmp/tq-shm-XXXXXX";
    if (::mkdtemp(t.data()) != nullptr) path_ = t;
  }
  ~temp_dir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace shm::testing
