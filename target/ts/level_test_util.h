// Test helpers for the timestamp level files: a directory on a small btrfs
// loop file system (level files are sparse up to 2^48 bytes, which ext4
// refuses; the image caps what a test can really write), a copy that keeps
// holes, a parser of the raw file bytes that reads every field at its
// documented offset, independent of the writer's structs, and record
// generators. Test thread only; the directory needs root, else path() is
// empty and why() says why.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/loop_fs_test_util.h"
#include "target/ts/level_file.h"

namespace ts_testing {

class LevelDir {
 public:
  LevelDir() : fs_(tq::testing::loop_fs_options{tq::testing::fs_type::btrfs, 0, 0}) {}
  LevelDir(const LevelDir&) = delete;
  LevelDir& operator=(const LevelDir&) = delete;
  const std::string& path() const { return fs_.path(); }
  const std::string& why() const { return fs_.why(); }
  std::string file(const std::string& name) const { return path() + "/" + name; }

 private:
  tq::testing::loop_fs fs_;
};

// Copies src to dst extent by extent (SEEK_DATA / SEEK_HOLE), so a level
// file with locators near 2^48 stays sparse; false on any failure.
inline bool copy_sparse(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY);
  if (in < 0) return false;
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  bool ok = out >= 0;
  struct stat sb;
  ok = ok && ::fstat(in, &sb) == 0 && ::ftruncate(out, sb.st_size) == 0;
  std::vector<uint8_t> buf(1 << 20);
  off_t pos = 0;
  while (ok) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0) break;  // no data past pos
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    ok = hole > data;
    for (off_t at = data; ok && at < hole;) {
      const size_t want = size_t(std::min<off_t>(hole - at, off_t(buf.size())));
      ssize_t n = ::pread(in, buf.data(), want, at);
      ok = n > 0 && ::pwrite(out, buf.data(), size_t(n), at) == n;
      at += n;
    }
    pos = hole;
  }
  ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

// Little-endian fields at byte offsets.
inline uint64_t le(const std::vector<uint8_t>& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(at + size_t(i));
  return v;
}
inline void put_le(std::vector<uint8_t>& b, size_t at, int width, uint64_t v) {
  for (int i = 0; i < width; ++i) b.at(at + size_t(i)) = uint8_t(v >> (8 * i));
}

inline std::vector<uint8_t> read_at(const std::string& path, uint64_t offset, size_t len) {
  std::vector<uint8_t> b(len);
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  ssize_t got = ::pread(fd, b.data(), len, off_t(offset));
  ::close(fd);
  b.resize(got < 0 ? 0 : size_t(got));
  return b;
}
inline void write_at(const std::string& path, uint64_t offset, const std::vector<uint8_t>& b) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::pwrite(fd, b.data(), b.size(), off_t(offset));
  ::close(fd);
}

// A record as the parser sees it.
struct RawRecord {
  uint64_t dev, offset;
  uint32_t rset, pad;
  uint64_t version, time;
  uint32_t node, invalid, num_nodes;
  uint32_t stable[5];
};
inline RawRecord raw_record(const std::vector<uint8_t>& b, size_t at) {
  RawRecord r;
  r.dev = le(b, at, 8);
  r.offset = le(b, at + 8, 8);
  r.rset = uint32_t(le(b, at + 16, 4));
  r.pad = uint32_t(le(b, at + 20, 4));
  r.version = le(b, at + 24, 8);
  r.time = le(b, at + 32, 8);
  r.node = uint32_t(le(b, at + 40, 4));
  r.invalid = uint32_t(le(b, at + 44, 4));
  r.num_nodes = uint32_t(le(b, at + 48, 4));
  for (int i = 0; i < 5; ++i) r.stable[i] = uint32_t(le(b, at + 52 + size_t(i) * 4, 4));
  return r;
}

// Records of several volumes and sets in record order, no device 0.
inline std::vector<ts::disk::TimestampRecord> sorted_records(size_t n, uint32_t seed, uint32_t vols = 3,
                                                             uint32_t sets = 2) {
  std::mt19937_64 rng(seed);
  std::map<ts::BlockLocator, ts::disk::TimestampRecord> m;
  // Spread over a range four times the count, so absent keys sit between.
  const uint64_t span = std::max<uint64_t>(4 * n / (vols * sets) + 4, 8);
  while (m.size() < n) {
    ts::BlockLocator bl(10 + rng() % vols, (rng() % span) * 4096, uint32_t(rng() % sets));
    ts::disk::TimestampRecord r;
    r.bl_ = bl;
    r.ts_ = ts::Timestamp(1 + rng() % 50, 1 + rng() % 1000000, net::node_id(uint32_t(1 + rng() % 3)),
                          uint32_t(rng() % 16 == 0));
    r.num_nodes_ = uint32_t(rng() % 4);
    for (uint32_t i = 0; i < 5; ++i) r.stable_nodes_[i] = i < r.num_nodes_ ? net::node_id(i + 1) : net::node_id(~0u);
    m.emplace(bl, r);
  }
  std::vector<ts::disk::TimestampRecord> out;
  out.reserve(n);
  for (auto& [k, v] : m) out.push_back(v);
  return out;
}

inline ts::disk::Header write_level(const std::string& path, const std::vector<ts::disk::TimestampRecord>& recs,
                                    ts::Host* host = nullptr, ts::lsn_t lsn = 1000) {
  ts::disk::OutIterator out(host, lsn, path);
  for (const auto& r : recs) *out++ = r;
  out.finalize();
  return out.header();
}

// A record set too large to hold, made by index: record i is block
// (10 + i / per_dev, 0, 8192 * (i % per_dev)), so the block after each is
// absent. A file of such records can be written with its data pages left as
// holes and only chosen pages written for real.
struct IndexedRecords {
  uint64_t n;
  uint64_t per_dev = 300000;

  ts::disk::TimestampRecord at(uint64_t i) const {
    ts::disk::TimestampRecord r;
    r.bl_ = ts::BlockLocator(10 + i / per_dev, (i % per_dev) * 8192, 0);
    r.ts_ = ts::Timestamp(1 + i % 7, 1000 + i, net::node_id(uint32_t(1 + i % 3)), uint32_t(i % 11 == 0));
    r.num_nodes_ = uint32_t(i % 3);
    for (uint32_t k = 0; k < 5; ++k) r.stable_nodes_[k] = k < r.num_nodes_ ? net::node_id(k + 1) : net::node_id(~0u);
    return r;
  }
  // The index of bl's record, or n when it has none.
  uint64_t index_of(const ts::BlockLocator& bl) const {
    if (bl.dev_id_ < 10 || bl.repl_set_id_ != 0 || bl.offset_ % 8192 != 0 || bl.offset_ / 8192 >= per_dev) return n;
    const uint64_t i = (bl.dev_id_ - 10) * per_dev + bl.offset_ / 8192;
    return i < n ? i : n;
  }

  // Writes all n records; with data_holes only the header, statistics and
  // locators take space.
  ts::disk::Header write(const std::string& path, bool data_holes, uint64_t locator_hold, ts::lsn_t lsn = 1000) const {
    ts::disk::OutIterator out(nullptr, lsn, path);
    out.set_test_geometry(data_holes, locator_hold);
    for (uint64_t i = 0; i < n; ++i) *out++ = at(i);
    out.finalize();
    return out.header();
  }
  // Writes data page p (1-based) of such a file for real.
  void write_page(const std::string& path, uint64_t p) const {
    ts::disk::array_page page;
    for (uint64_t s = 0; s < ts::disk::records_per_page; ++s) {
      const uint64_t i = (p - 1) * ts::disk::records_per_page + s;
      page.records_[s] = i < n ? at(i) : ts::disk::filler_record();
    }
    const auto* b = reinterpret_cast<const uint8_t*>(&page);
    write_at(path, p * ts::disk::page_size, std::vector<uint8_t>(b, b + sizeof page));
  }
};

// 128 x 128 data pages fill two locator levels; one more page needs a third.
inline constexpr uint64_t three_locator_levels_records = 128 * 128 * 56 + 1;

}  // namespace ts_testing
