// Test-only builder of write-log bytes: file headers, pages, record pieces
// with their flags, pad and commit records, page checksums of every format
// version, and whole logs written to a file or device.
//
// Written from the format's tables alone and sharing no code with the log
// (its own little-endian writer, its own bitwise CRC-32C, older CRC-32C
// routine and Adler-32), so that golden tests compare two independent
// readings of the format. Plain values, one thread at a time; failures of
// the file helpers are test failures (they return false).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace log_test {

inline constexpr uint32_t file_magic = 0x00474F4C;  // "LOG\0"
inline constexpr uint32_t page_magic = 0x474F4C;    // low 24 bits of a page's first word
inline constexpr uint32_t header_page = 4096;
inline constexpr int segments = 16;

// Record type values.
enum : uint32_t {
  t_invalid = 0, t_pad = 1, t_fragment = 2, t_commit = 3, t_timestamp = 4, t_user_data = 5, t_discard = 6,
  t_timestamp_done = 7, t_user_data_stable = 8, t_update_config = 9, t_fsync_done = 10,
};

inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// CRC-32C register update, one bit at a time, reflected polynomial 0x82F63B78,
// no inversion.
inline uint32_t crc32c_raw(uint32_t reg, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    reg ^= p[i];
    for (int k = 0; k < 8; ++k) reg = (reg >> 1) ^ (0x82F63B78u & (0u - (reg & 1)));
  }
  return reg;
}
// Standard CRC-32C continued from a finished value.
inline uint32_t crc32c(uint32_t crc, const uint8_t* p, size_t n) { return ~crc32c_raw(~crc, p, n); }

// The older routine: raw register; single bytes up to an 8-byte-aligned
// address, then the whole words, then the r = rest mod 8 bytes that start r
// bytes after the aligned point. Depends on the address of `p`.
inline uint32_t old_crc(uint32_t reg, const uint8_t* p, size_t n) {
  size_t head = (8 - reinterpret_cast<uintptr_t>(p) % 8) % 8;
  if (head > n) head = n;
  reg = crc32c_raw(reg, p, head);
  const uint8_t* a = p + head;
  const size_t rest = n - head, words = rest / 8 * 8, r = rest % 8;
  reg = crc32c_raw(reg, a, words);
  if (r == 0) return reg;
  return words != 0 ? crc32c_raw(reg, a + r, r) : crc32c_raw(reg, a, r);
}

// zlib's Adler-32 continued from `acc` (a block here starts from 0, not 1).
inline uint32_t adler(uint32_t acc, const uint8_t* p, size_t n) {
  uint32_t a = acc & 0xFFFF, b = acc >> 16;
  for (size_t i = 0; i < n; ++i) {
    a = (a + p[i]) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// The 32-bit word at offset 0 of a record header: more in bit 0, the type
// value from bit 1, no-checksum in bit 30, commit in bit 31.
inline uint32_t record_word(uint32_t type, bool more, bool commit, bool no_csum) {
  return (more ? 1u : 0u) | (type << 1) | (no_csum ? 1u << 30 : 0u) | (commit ? 1u << 31 : 0u);
}

inline std::vector<uint8_t> record_header(uint32_t type, uint32_t len, uint64_t txid, bool more = false,
                                          bool commit = false, bool no_csum = false) {
  std::vector<uint8_t> b(16);
  put32(&b[0], record_word(type, more, commit, no_csum));
  put32(&b[4], len);
  put64(&b[8], txid);
  return b;
}

// The 4096-byte file header.
inline std::vector<uint8_t> file_header(uint32_t version, uint64_t size, uint32_t magic = file_magic) {
  std::vector<uint8_t> b(header_page, 0);
  put32(&b[0], magic);
  put32(&b[4], version);
  put64(&b[8], size);
  return b;
}

inline uint32_t page_header_size(uint32_t version) { return version < 6 ? 16 : 32; }

// How a page's checksum is computed (the version's own rule by default).
enum class sum { by_version, none, crc32c, old_per_piece, adler_per_piece, old_whole_page };

// One page, 8-byte aligned so that the older routine sees the same
// alignments as in a 4096-byte aligned read buffer.
class page {
 public:
  page(uint32_t page_size, uint32_t version, uint64_t page_lsn)
      : words_(page_size / 8, 0), size_(page_size), version_(version) {
    put32(data(), page_magic | (version << 24));
    used_ = page_header_size(version);
    put32(data() + 4, used_);
    put64(data() + 8, page_lsn);
  }

  uint8_t* data() { return reinterpret_cast<uint8_t*>(words_.data()); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(words_.data()); }
  uint32_t size() const { return size_; }
  uint32_t version() const { return version_; }
  uint32_t used() const { return used_; }
  uint32_t room() const { return size_ - used_; }
  uint32_t header_size() const { return page_header_size(version_); }
  uint32_t stored_checksum() const { return version_ < 6 ? 0 : get32(data() + 16); }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data(), data() + size_); }

  // One piece: header plus payload, at used_.
  page& piece(uint32_t type, const void* payload, uint32_t len, uint64_t txid, bool more = false,
              bool commit = false, bool no_csum = false) {
    auto h = record_header(type, len, txid, more, commit, no_csum);
    memcpy(data() + used_, h.data(), 16);
    if (len != 0) memcpy(data() + used_ + 16, payload, len);
    pieces_.push_back({used_, len, no_csum});
    set_used(used_ + 16 + len);
    return *this;
  }
  page& piece(uint32_t type, const std::string& payload, uint64_t txid, bool more = false, bool commit = false,
              bool no_csum = false) {
    return piece(type, payload.data(), uint32_t(payload.size()), txid, more, commit, no_csum);
  }
  // Fills the rest of the page with a pad record when 16 bytes or more are left.
  page& pad() {
    if (room() < 16) return *this;
    const uint32_t len = room() - 16;
    std::vector<uint8_t> zeros(len, 0);
    return piece(t_pad, zeros.data(), len, ~uint64_t(0));
  }
  page& commit(uint64_t txid) { return piece(t_commit, nullptr, 0, txid); }

  // The checksum by a rule, as stored by seal().
  uint32_t checksum(sum how = sum::by_version) const {
    if (how == sum::by_version)
      how = version_ >= 8 ? sum::crc32c : version_ >= 6 ? sum::old_per_piece : sum::none;
    uint32_t acc = 0;
    if (how == sum::none) return 0;
    if (how == sum::old_whole_page) return old_crc(0, data() + 32, size_ - 32);
    for (const auto& pc : pieces_) {
      const uint8_t* p = data() + pc.off;
      const size_t n = 16 + (pc.no_csum ? 0 : pc.len);
      acc = how == sum::crc32c ? crc32c(acc, p, n) : how == sum::old_per_piece ? old_crc(acc, p, n) : adler(acc, p, n);
    }
    return acc;
  }
  // Stores the checksum (version 6 on).
  page& seal(sum how = sum::by_version) {
    if (version_ >= 6) put32(data() + 16, checksum(how));
    return *this;
  }
  // Offset in the page of the payload of piece i.
  uint32_t payload_offset(size_t i) const { return pieces_.at(i).off + 16; }

 private:
  struct piece_pos {
    uint32_t off, len;
    bool no_csum;
  };
  void set_used(uint32_t u) {
    used_ = u;
    put32(data() + 4, u);
  }

  std::vector<uint64_t> words_;
  uint32_t size_, version_, used_;
  std::vector<piece_pos> pieces_;
};

// A stream of pages filled with logical records as the format frames them:
// a record starts on the next page when fewer than 16 bytes are left; each
// piece takes what fits (payload up to the room less its 16-byte header, and
// no further than the end of a shorter checksummed prefix); later pieces are
// fragments; the commit flag goes on the first piece only. For replay
// fixtures and for append tests that compare bytes.
class stream {
 public:
  stream(uint32_t page_size, uint32_t version, uint64_t first_page_lsn)
      : page_size_(page_size), version_(version) {
    pages_.emplace_back(page_size, version, first_page_lsn);
  }

  // Returns the LSN of the record's first piece.
  uint64_t record(uint32_t type, const std::string& payload, uint64_t txid, bool commit = false,
                  uint32_t checksum_len = 0) {
    if (cur().room() < 16) next_page();
    const uint64_t start = lsn();
    const bool prefix = checksum_len != 0 && checksum_len < payload.size();
    size_t done = 0, csum_left = prefix ? checksum_len : payload.size();
    bool first = true;
    for (;;) {
      size_t take = std::min<size_t>(payload.size() - done, cur().room() - 16);
      if (prefix && csum_left != 0) take = std::min(take, csum_left);
      const bool no_csum = prefix && csum_left == 0;
      const bool more = done + take < payload.size();
      cur().piece(first ? type : t_fragment, payload.data() + done, uint32_t(take), txid, more, first && commit,
                  no_csum);
      done += take;
      csum_left -= std::min(take, csum_left);
      first = false;
      if (!more) break;
      if (cur().room() < 16) next_page();
    }
    return start;
  }
  uint64_t commit(uint64_t txid) { return record(t_commit, std::string(), txid); }
  // Pads the page being filled (when 16 bytes or more are left) and opens
  // the next one.
  void close_page() {
    cur().pad();
    next_page();
  }
  // The LSN of the next byte to append.
  uint64_t lsn() const { return page_lsn(pages_.size() - 1) + pages_.back().used(); }
  uint64_t page_lsn(size_t i) const { return first_lsn() + i * page_size_; }
  uint64_t first_lsn() const { return get64(pages_.front().data() + 8); }
  std::vector<page>& pages() { return pages_; }
  // Seals every page and lists them with their LSNs, for write_log_file.
  std::vector<std::pair<uint64_t, const page*>> placed(sum how = sum::by_version) {
    std::vector<std::pair<uint64_t, const page*>> out;
    for (size_t i = 0; i < pages_.size(); ++i) {
      pages_[i].seal(how);
      out.emplace_back(page_lsn(i), &pages_[i]);
    }
    return out;
  }

 private:
  static uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }
  page& cur() { return pages_.back(); }
  void next_page() { pages_.emplace_back(page_size_, version_, page_lsn(pages_.size())); }

  uint32_t page_size_, version_;
  std::vector<page> pages_;
};

// Writes a log file: the header, a data area of `size` bytes left sparse,
// and the given pages at 4096 + (page LSN mod size).
inline bool write_log_file(const std::string& path, const std::vector<uint8_t>& header, uint64_t size,
                           const std::vector<std::pair<uint64_t, const page*>>& pages = {}) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::pwrite(fd, header.data(), header.size(), 0) == ssize_t(header.size()) &&
            ::ftruncate(fd, off_t(header_page + size)) == 0;
  for (auto& [lsn, pg] : pages)
    ok = ok && ::pwrite(fd, pg->data(), pg->size(), off_t(header_page + lsn % size)) == ssize_t(pg->size());
  ::close(fd);
  return ok;
}

// Writes a header (and pages) onto an existing file or device without
// changing its length.
inline bool write_log_header(const std::string& path, const std::vector<uint8_t>& header) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::pwrite(fd, header.data(), header.size(), 0) == ssize_t(header.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace log_test
