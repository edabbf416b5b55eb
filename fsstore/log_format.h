// The write log's bytes on disk: the file header, the page header of each
// format version, the record header with its flags, the record types and the
// constants that tie them together (Log in log.h names them as its own).
//
// Plain little-endian layouts, pinned by static_asserts here and by the
// golden byte tests; nothing here locks or fails. Values read back from disk
// are checked by their readers (Log::init, the page checksum, replay) before
// they are trusted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/tq_assert.h"

class Tx;

namespace log_fmt {

using lsn_t = uint64_t;

// The file header's magic: the bytes "L", "O", "G", 0.
inline constexpr uint32_t magic = 0x00474F4C;
// The same three letters in the low 24 bits of every page's first word.
inline constexpr uint32_t page_magic = 0x474F4C;

inline constexpr uint32_t min_version = 5;  // oldest version read
inline constexpr uint32_t current_version = 8;
inline constexpr uint32_t has_fsync_done_records_version = 5;
inline constexpr uint32_t log_pages_checksummed_version = 6;  // 32-byte page headers with a checksum
inline constexpr uint32_t size_in_header_version = 7;        // the file header carries the size
inline constexpr uint32_t log_pages_new_sse4crc32_version = 8;  // page checksum is CRC-32C
inline constexpr uint32_t csum_type_current_version = 8;

inline constexpr size_t disk_header_page_size = 4096;  // the data area starts here
inline constexpr uint64_t size_before_v7 = 134217728;  // data area of an old journal device
inline constexpr int num_segments = 16;
inline constexpr uint64_t buffer_size = 16777216;  // the in-memory ring of pages
inline constexpr uint64_t max_record = 2097152;    // the reader's reassembly buffer
inline constexpr lsn_t invalid_lsn = ~lsn_t(0);

enum class RecordType : uint32_t {
  invalid = 0,
  pad = 1,
  fragment = 2,
  commit = 3,
  timestamp = 4,
  user_data = 5,
  discard = 6,
  timestamp_done = 7,
  user_data_stable = 8,
  update_config = 9,
  fsync_done = 10,
  max = 11,  // the size of the handler tables
};

// First 16 bytes of the file.
struct DiskHeader {
  uint32_t magic_ = 0;
  uint32_t version_ = 0;
  uint64_t size_ = 0;  // data-area bytes; read from version 7 on
};
static_assert(sizeof(DiskHeader) == 16);

// The 4096 bytes at file offset 0.
struct DiskHeaderPage {
  DiskHeader hdr_;
  uint8_t pad_[disk_header_page_size - sizeof(DiskHeader)] = {};
};
static_assert(sizeof(DiskHeaderPage) == disk_header_page_size);

// The header at the start of every page. Version 5 stores only the first 16
// bytes (the records follow right after them); from version 6 all 32. The
// constructor writes only the bytes of its version, so a version-5 header
// built in place never touches the record bytes after it.
struct PageHeader {
  static constexpr uint32_t v5_size = 16;
  static constexpr uint32_t v6_size = 32;

  PageHeader(uint32_t magic, uint32_t version, lsn_t page_lsn);

  uint32_t magic() const { return magic_version_ & 0xFFFFFF; }
  uint32_t version() const { return magic_version_ >> 24; }
  lsn_t page_lsn() const { return page_lsn_; }
  uint32_t used() const { return used_; }
  // The header's bytes on disk: 16 below version 6, else 32.
  uint32_t size() const { return size_for(version()); }
  static constexpr uint32_t size_for(uint32_t version) {
    return version < log_pages_checksummed_version ? v5_size : v6_size;
  }
  uint32_t checksum() const { return version() < log_pages_checksummed_version ? 0 : csum_; }
  void update_used(uint32_t delta) { used_ += delta; }
  // Stored from version 6 on; ignored below.
  void update_csum(uint32_t csum) {
    if (version() >= log_pages_checksummed_version) csum_ = csum;
  }

  uint32_t magic_version_;  // bits 0-23 magic, bits 24-31 version
  uint32_t used_;           // bytes of the page in use, header included
  lsn_t page_lsn_;
  // From version 6 on.
  uint32_t csum_;
  uint32_t rsrvd1_;
  uint64_t rsrvd2_;
};
static_assert(sizeof(PageHeader) == 32);
static_assert(offsetof(PageHeader, used_) == 4 && offsetof(PageHeader, page_lsn_) == 8);
static_assert(offsetof(PageHeader, csum_) == 16 && offsetof(PageHeader, rsrvd2_) == 24);

// A record piece's header; `len_` payload bytes follow it.
struct Record {
  // Flags inside the 31-bit type field, above the type value.
  static constexpr uint32_t no_checksum_flag = 0x20000000;
  static constexpr uint32_t commit_flag = 0x40000000;
  static constexpr uint32_t type_mask = 0x9FFFFFFF;  // both flags off
  static constexpr uint64_t pad_txid = ~uint64_t(0);

  Record(RecordType type, uint32_t len, uint64_t txid, bool more, bool commit, bool no_checksum)
      : more_(more ? 1 : 0),
        type_(static_cast<uint32_t>(type) | (commit ? commit_flag : 0) |
              (no_checksum ? no_checksum_flag : 0)),
        len_(len),
        txid_(txid) {}
  // The transaction's id as txid_ (defined in log.h).
  Record(RecordType type, uint32_t len, const Tx& tx, bool more, bool commit, bool no_checksum);

  // The type with both flags masked off. A value read from disk may be
  // outside the enumeration: replay checks it against RecordType::max.
  RecordType get_type() const { return static_cast<RecordType>(type_ & type_mask); }
  bool more() const { return more_ != 0; }
  bool commit() const { return (type_ & commit_flag) != 0; }
  bool no_checksum() const { return (type_ & no_checksum_flag) != 0; }
  // Keeps only the more bit: the record's type becomes `invalid`.
  void invalidate() { type_ = 0; }

  uint32_t more_ : 1;   // bit 0 of the first word: another piece follows
  uint32_t type_ : 31;  // bits 1-31: type value, no-checksum flag, commit flag
  uint32_t len_;
  uint64_t txid_;
};
static_assert(sizeof(Record) == 16);

// A pad record filling the rest of a page in which `used` bytes are taken.
inline Record pad_record(uint32_t page_size, uint32_t used) {
  return Record(RecordType::pad, page_size - used - uint32_t(sizeof(Record)), Record::pad_txid, false,
                false, false);
}
// The record that commits `txid`: no payload.
inline Record commit_record(uint64_t txid) { return Record(RecordType::commit, 0, txid, false, false, false); }

inline PageHeader::PageHeader(uint32_t magic, uint32_t version, lsn_t page_lsn)
    : magic_version_((magic & 0xFFFFFF) | (version << 24)), used_(size_for(version)), page_lsn_(page_lsn) {
  TQ_ASSERT(version >= 5);
  if (version >= log_pages_checksummed_version) {
    csum_ = 0;
    rsrvd1_ = 0;
    rsrvd2_ = 0;
  }
}

}  // namespace log_fmt
