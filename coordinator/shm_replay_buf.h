// io::shm_replay_buf: the data of one write record replayed from the
// write-log buffer pool after a restart, kept in a volume's cache until the
// write replay has sent it again. It owns the record and its pages and gives
// both back to the pool when the last reference goes: the record first (it
// stops being a `write`), then the pages, so that a restart at any moment
// finds every page of a `write` record. The requests that replay its pieces
// hold references on it until their data is no longer used; they never free
// its pages. Used from any worker, like every data buffer.
#pragma once

#include <sys/uio.h>

#include <vector>

#include "coordinator/shm_pool.h"
#include "runtime/data_buf.h"

namespace io {

class shm_replay_buf final : public data_buf {
 public:
  // The range runs from the record's offset over num_blocks pages.
  shm_replay_buf(shm::buf_pool::log_ref_instance rec, const std::vector<iovec>& iovecs,
                 const std::vector<unsigned>& checksums);
  ~shm_replay_buf() override;

  // A discard: no iovecs, count 0; a write with pages: its pages; a write
  // whose pages were given back: no iovecs, its count of blocks.
  io::data_desc get_data() override;

  const net::Timestamp& timestamp() const noexcept { return ts_; }
  bool is_discard() const noexcept;
  const std::vector<uint32_t>& checksums() const noexcept { return checksums_; }

 private:
  shm::buf_pool::log_ref_instance log_ref_;
  net::Timestamp ts_;
  std::vector<uint32_t> checksums_;
  std::vector<iovec> iovecs_;
};

}  // namespace io
