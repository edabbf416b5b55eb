// On-memory format (version 3) of the write-log buffer pool: the header page,
// the 48-byte write record and the 16-byte page record, and the geometry that
// follows from the two sizes in the header. Plain data only: the pool
// (shm_pool.h) and the old-format reader (shm_pool_v2.h) place these over a
// shared mapping. The layouts are pinned by static_assert; all integers are
// little-endian, as on every host the daemon runs on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "messaging/cluster_types.h"
#include "messaging/node_id.h"
#include "runtime/io_types.h"

namespace shm::layout {

inline constexpr uint8_t current_version = 3;
inline constexpr char version_str[3] = {'L', 'O', 'G'};
inline constexpr size_t version_slot = 3;
inline constexpr uint64_t header_size = 4096;
inline constexpr uint64_t page_size = 4096;
// Page numbers and in-area byte offsets are 32-bit.
inline constexpr uint64_t max_pages = uint64_t(1) << 20;
// One write covers at most 256 data pages plus one for an unaligned start.
inline constexpr uint64_t largest_write_pages = 257;

// First 24 bytes of the header page; the rest of the page is unused.
struct log_header {
  uint32_t curr_seg_;  // 0; the previous format kept its current segment here
  char magic_[4];      // "LOG" and the version byte
  uint64_t log_size_;
  uint64_t data_size_;
};
static_assert(sizeof(log_header) == 24 && offsetof(log_header, magic_) == 4 && offsetof(log_header, log_size_) == 8 &&
              offsetof(log_header, data_size_) == 16);

enum class log_record_type : uint8_t {
  invalid = 0,
  write = 1,
  discard = 2,
  completed_write = 3,
  freed_write = 4,
};
inline constexpr uint8_t max_record_type = 4;

// One logged write (or discard). `type` is stored last: only that store
// makes the record count for a replay.
struct log_write_record {
  uint64_t uid;
  cdb::version version;
  uint64_t time;
  net::node_id node;
  log_record_type type;
  uint8_t pad;
  uint16_t num_blocks;
  dm::dev_id dev;
  io::off offset;
};
static_assert(sizeof(log_write_record) == 48 && offsetof(log_write_record, version) == 8 &&
              offsetof(log_write_record, time) == 16 && offsetof(log_write_record, node) == 24 &&
              offsetof(log_write_record, type) == 28 && offsetof(log_write_record, pad) == 29 &&
              offsetof(log_write_record, num_blocks) == 30 && offsetof(log_write_record, dev) == 32 &&
              offsetof(log_write_record, offset) == 40);

// Which write last stored data in one data page. Not cleared when the page
// is freed: it counts only while a `write` record of the same uid exists.
struct page_record {
  uint64_t uid;
  uint16_t block_offset;
  uint16_t pad;
  BlockChecksum checksum;
};
static_assert(sizeof(page_record) == 16 && offsetof(page_record, block_offset) == 8 &&
              offsetof(page_record, pad) == 10 && offsetof(page_record, checksum) == 12);

// The areas of an object with the given sizes. Records fill the log area
// from its start; the page records end exactly where the data area begins.
struct geometry {
  uint64_t log_size = 0;
  uint64_t data_size = 0;

  constexpr uint64_t pages() const { return data_size / page_size; }
  constexpr uint64_t page_records_size() const { return pages() * sizeof(page_record); }
  // Offset of the first page record within the log area.
  constexpr uint64_t page_records_offset() const { return log_size - page_records_size(); }
  constexpr bool page_records_fit() const { return page_records_size() < log_size; }
  constexpr uint64_t records() const {
    return page_records_fit() ? page_records_offset() / sizeof(log_write_record) : 0;
  }
  constexpr uint64_t object_size() const { return header_size + log_size + data_size; }
  // The sum overflows for sizes no object can have.
  constexpr bool size_overflows() const {
    return log_size > UINT64_MAX - header_size || data_size > UINT64_MAX - header_size - log_size;
  }
};

// The engine's default options give this geometry.
static_assert(geometry{12ull << 20, 256ull << 20}.object_size() == 281'022'464);
static_assert(geometry{12ull << 20, 256ull << 20}.pages() == 65'536);
static_assert(geometry{12ull << 20, 256ull << 20}.records() == 240'298);
static_assert(geometry{12ull << 20, 256ull << 20}.page_records_offset() == 11'534'336);

}  // namespace shm::layout
