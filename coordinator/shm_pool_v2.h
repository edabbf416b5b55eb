// shm::v2::buf_pool: a read-only reader of a pool an earlier release left in
// format 2 (two log segments of variable-size records that list their pages),
// used only by buf_pool::upgrade while BlockInit runs. It maps the old object
// read-only and never writes it, checks every live record against the
// object's bounds before anything is copied, and fails with -22 (a bad
// header or record) or -7 (records running past their segment).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "control/engine/runtime_config.h"
#include "coordinator/shm_pool_format.h"
#include "messaging/net_types.h"

namespace shm::v2 {

enum class log_record_type : uint32_t { invalid = 0, write = 1, completed_write = 2, freed_write = 3 };

struct page_offset {
  static constexpr uint32_t discard = 0xFFFFFFFFu;
  uint32_t offset_;
  uint32_t checksum_;
};
static_assert(sizeof(page_offset) == 8);

// The fixed part of a record; num_blocks_ page offsets follow it. Records
// sit at 4-byte alignment in the log, so they are copied out, never cast.
struct record_head {
  log_record_type type_;
  uint32_t num_blocks_;
  uint8_t list_[16];  // the old writer's list links; meaningless here
  net::Timestamp ts_;
  dm::dev_id dev_;
  io::off offset_;
  uint8_t ref_[8];  // the old writer's handle pointer; meaningless here
};
static_assert(sizeof(record_head) == 72 && offsetof(record_head, ts_) == 24 && offsetof(record_head, dev_) == 48 &&
              offsetof(record_head, offset_) == 56 && offsetof(record_head, ref_) == 64);
inline constexpr uint64_t record_fixed_size = sizeof(record_head);

// A live record as the reader copied it out: its head, its byte offset in
// the log area and its page offsets.
struct log_write_record : record_head {
  uint64_t log_offset = 0;
  std::vector<page_offset> pages_;
  bool is_discard() const { return !pages_.empty() && pages_[0].offset_ == page_offset::discard; }
};
inline constexpr uint64_t seg_header_size = 4;
inline constexpr uint32_t num_segments_ = 2;

class buf_pool {
 public:
  static constexpr uint8_t version_ = 2;
  using replay_fn = std::function<bool(const log_write_record&)>;

  buf_pool() = default;
  ~buf_pool();
  buf_pool(const buf_pool&) = delete;
  buf_pool& operator=(const buf_pool&) = delete;

  // Maps the existing object `name` and reads its current segment.
  [[nodiscard]] int init(uint8_t version, const runtime_config& rt_conf, const char* name, bool remove_previous,
                         bool debug);
  // Calls fn on every live record of `node` (every node for -1), in log
  // order. The old object is not changed whatever fn returns.
  void log_replay(net::node_id node, const replay_fn& fn) const;

  uint64_t log_size() const { return hdr_.log_size_; }
  uint64_t data_size() const { return hdr_.data_size_; }
  size_t live_records() const { return live_.size(); }
  // Data pages the live write records own.
  uint64_t live_pages() const { return live_pages_; }
  // The 4096 bytes at a page offset of the data area (checked by the scan).
  const char* page(uint32_t offset) const { return data_ + offset; }

 private:
  [[nodiscard]] int log_scan();

  int fd_ = -1;
  void* map_ = nullptr;
  size_t map_size_ = 0;
  layout::log_header hdr_{};
  const char* log_ = nullptr;
  const char* data_ = nullptr;
  uint64_t seg_size_ = 0;
  uint64_t num_pages_ = 0;
  uint64_t live_pages_ = 0;
  std::vector<log_write_record> live_;
};

}  // namespace shm::v2
