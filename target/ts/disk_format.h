// The on-disk layouts of the timestamp level files ("timestamps",
// "timestamps.l1", "timestamps.l2"), of the older version 4 records they are
// converted from, and of the checkpoint of the memory map.
//
// Little-endian, byte for byte, pinned by static_asserts. Plain values;
// nothing here reads, locks or fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "target/ts/types.h"

namespace ts::disk {

inline constexpr uint32_t this_version = 5;
inline constexpr uint32_t min_supported_version = 4;
inline constexpr uint32_t max_levels = 8;
inline constexpr uint64_t page_size = 4096;
inline constexpr uint32_t records_per_page = 56;
inline constexpr uint32_t locators_per_page = 128;
// The writer's and the iterator's run of data pages.
inline constexpr uint64_t merge_buf_pages = 256;
inline constexpr uint64_t merge_buf_size = merge_buf_pages * page_size;
inline constexpr char header_magic[4] = {'T', 'S', 'P', 0};
inline constexpr char checkpoint_magic[4] = {'T', 'C', 'H', 0};

struct Header {
  char magic_[4] = {};
  uint32_t version_ = 0;
  uint32_t num_devices_ = 0;
  uint32_t num_levels_ = 0;
  uint64_t lsn_ = 0;
  // 0: records; k >= 1: page locators of locator level k.
  uint64_t num_entries_[max_levels] = {};
  uint64_t dev_stat_size_ = 0;

  // The first byte of locator level 1; the file is sparse below it.
  static constexpr uint64_t page_locators_offset() { return uint64_t(1) << 48; }
  // Data pages of the file.
  uint64_t num_pages() const { return (num_entries_[0] + records_per_page - 1) / records_per_page; }
  // The end of the data area (the start of the statistics area).
  uint64_t data_end() const { return page_size + num_pages() * page_size; }
};
static_assert(sizeof(Header) == 96 && offsetof(Header, lsn_) == 16 && offsetof(Header, num_entries_) == 24 &&
              offsetof(Header, dev_stat_size_) == 88);

struct HeaderPage {
  Header header_;
  uint8_t pad_[page_size - sizeof(Header)] = {};

  void init(uint64_t lsn) {
    *this = HeaderPage();
    std::memcpy(header_.magic_, header_magic, 4);
    header_.version_ = this_version;
    header_.num_levels_ = 1;
    header_.lsn_ = lsn;
  }
};
static_assert(sizeof(HeaderPage) == page_size);

// One data page: 56 records, then 64 zero bytes.
struct array_page {
  TimestampRecord records_[records_per_page];
  uint8_t pad_[page_size - records_per_page * sizeof(TimestampRecord)] = {};
};
static_assert(sizeof(array_page) == page_size);

// The first block of a data page (level 1, page_offset_ a page number) or
// of a locator page of the level below (page_offset_ a byte offset).
struct PageLocator {
  BlockLocator bl_;
  int64_t page_offset_ = 0;
};
static_assert(sizeof(PageLocator) == 32);

struct locator_page {
  PageLocator locators_[locators_per_page];
};
static_assert(sizeof(locator_page) == page_size);

// One statistics record; device 0 ends the area.
struct disk_dev_stat {
  dm::dev_id dev_ = 0;
  dm::rset_id repl_set_id_ = 0;
  uint32_t pad_ = 0;
  stats::device stat_;
};
static_assert(sizeof(disk_dev_stat) == 88 && offsetof(disk_dev_stat, stat_) == 16 &&
              offsetof(stats::device, nodes_) == 12 && offsetof(stats::device, records_per_node_) == 32);

// Fills the slots after a page's last record; sorts after every block.
inline TimestampRecord filler_record() {
  TimestampRecord r;
  r.bl_.dev_id_ = ~uint64_t(0);
  r.bl_.offset_ = ~uint64_t(0);
  r.bl_.repl_set_id_ = 0xFFFFFFFFu;
  r.bl_.pad_ = 0;
  r.ts_ = Timestamp();
  r.num_nodes_ = 0;
  for (auto& n : r.stable_nodes_) n = net::node_id(0xFFFFFFFFu);
  return r;
}
inline bool is_filler(const BlockLocator& bl) {
  return bl.dev_id_ == ~uint64_t(0) && bl.offset_ == ~uint64_t(0) && bl.repl_set_id_ == 0xFFFFFFFFu;
}
inline PageLocator filler_locator() {
  PageLocator l;
  l.bl_.dev_id_ = ~uint64_t(0);
  l.bl_.offset_ = ~uint64_t(0);
  l.bl_.repl_set_id_ = 0xFFFFFFFFu;
  l.bl_.pad_ = 0;
  l.page_offset_ = -1;
  return l;
}

namespace v4 {
// The version 4 record: the word at 44 is an error code.
struct TimestampRecord {
  BlockLocator bl_;
  cdb::version version_ = 0;
  uint64_t time_ = 0;
  uint32_t node_ = 0;
  int32_t error_ = 0;
  uint32_t num_nodes_ = 0;
  uint32_t stable_nodes_[max_stable_nodes] = {};
};
static_assert(sizeof(TimestampRecord) == 72 && offsetof(TimestampRecord, error_) == 44 &&
              offsetof(TimestampRecord, num_nodes_) == 48);
struct array_page {
  TimestampRecord records_[records_per_page];
  uint8_t pad_[64] = {};
};
static_assert(sizeof(array_page) == page_size);
}  // namespace v4

struct CheckpointHeader {
  char magic_[4] = {};
  uint32_t version_ = 0;
  uint64_t lsn_ = 0;
  uint64_t num_entries_ = 0;
};
static_assert(sizeof(CheckpointHeader) == 24);

struct CheckpointHeaderPage {
  CheckpointHeader header_;
  uint8_t pad_[page_size - sizeof(CheckpointHeader)] = {};

  void init(uint64_t lsn, uint64_t num_entries) {
    *this = CheckpointHeaderPage();
    std::memcpy(header_.magic_, checkpoint_magic, 4);
    header_.version_ = this_version;
    header_.lsn_ = lsn;
    header_.num_entries_ = num_entries;
  }
};
static_assert(sizeof(CheckpointHeaderPage) == page_size);

// One memory-map entry, key and value byte for byte.
struct CheckpointRecord {
  BlockLocator bl_;
  TimestampLSN v_;
};
static_assert(sizeof(CheckpointRecord) == 80 && offsetof(CheckpointRecord, v_) == 24);

}  // namespace ts::disk
