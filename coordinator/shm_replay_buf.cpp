#include "coordinator/shm_replay_buf.h"

#include "runtime/reservation.h"

namespace io {

namespace {

io::range record_range(const shm::buf_pool::log_write_record& rec) {
  return io::range(rec.offset, io::off(rec.offset.to_ulong() + uint64_t(rec.num_blocks) * shm::layout::page_size));
}

}  // namespace

shm_replay_buf::shm_replay_buf(shm::buf_pool::log_ref_instance rec, const std::vector<iovec>& iovecs,
                               const std::vector<unsigned>& checksums)
    : data_buf(record_range(*rec)),
      log_ref_(std::move(rec)),
      checksums_(checksums.begin(), checksums.end()),
      iovecs_(iovecs) {
  ts_.version_ = log_ref_->version;
  ts_.time_ = log_ref_->time;
  ts_.node_ = log_ref_->node;
  ts_.error_ = 0;
}

shm_replay_buf::~shm_replay_buf() {
  // The record stops being a `write` before its pages can be handed out
  // again: a page reused first would get a new page record, and the next
  // start would find this record's page missing and refuse the whole log.
  if (log_ref_) {
    rm::reservation none;
    shm::buf_pool::instance_.log_release(none, std::move(log_ref_));
  }
  if (!iovecs_.empty()) shm::buf_pool::instance_.free(iovecs_.data(), int(iovecs_.size()));
}

bool shm_replay_buf::is_discard() const noexcept {
  return log_ref_ && log_ref_->type == shm::buf_pool::log_record_type::discard;
}

io::data_desc shm_replay_buf::get_data() {
  if (!iovecs_.empty()) return io::data_desc(iovecs_.data(), int(iovecs_.size()));
  if (log_ref_ && log_ref_->type == shm::buf_pool::log_record_type::discard) return io::data_desc(nullptr, 0);
  return io::data_desc(nullptr, int(log_ref_ ? log_ref_->num_blocks : 0));
}

}  // namespace io
