// io::replay_data_buf: a writeback buffer rebuilt from a user_data or
// discard record while the write log is replayed. It owns a copy of the
// record's data and checksums, writeback memory of its datastore, a
// reference on the record's log segment (given back when clean) and an
// entry of the device's barrier holding the request and flush kinds, so
// that later requests of the device stay ordered after the replayed data.
// When clean it reports its transaction as fsync-done.
//
// Built on the replay thread after check_record accepted the record; then
// it goes through the writeback list like any other buffer. A record that
// check_record refuses is outside input gone bad: the replay reports it and
// stops, nothing here asserts on it.
#pragma once

#include <cstdint>
#include <memory>

#include "fsstore/sync_done_accumulator.h"
#include "fsstore/writeback_buf.h"
#include "runtime/reservation.h"
#include "runtime/status.h"
#include "target/data_store.h"
#include "target/target_barrier.h"

namespace io {

class replay_data_buf final : public writeback_buf {
 public:
  using memory_pool = repl::target::DataStoreInterface::pool_type;

  // What the buffer uses of its datastore and device; all outlive it.
  struct owner {
    memory_pool& writeback_pool;
    SyncDoneAccumulator& fsync_done;
    repl::target::Barrier& barrier;
  };

  // 0 when `len` bytes at `offset` with one checksum per block make a
  // buffer: whole blocks, not past the largest offset, checksums matching
  // the data. -22 for a shape that cannot be written, -5 (with an ERROR
  // line) for data that does not match its checksums.
  [[nodiscard]] static tq::Status check_record(io::off offset, io::len len, const void* data,
                                               const BlockChecksum* csums);
  // The index of the first of the `len` / 4096 blocks of `data` that does
  // not match its checksum, or -1. Silent.
  static int64_t first_bad_block(io::len len, const void* data, const BlockChecksum* csums);

  // A user_data record checked by check_record.
  replay_data_buf(writeback_device::ref dev, const owner& o, uint64_t commit_tx_id, io::off offset, io::len len,
                  const void* data, const BlockChecksum* csums, Log::lsn_t lsn, rm::reservation&& reservation);
  // A discard of `range`.
  replay_data_buf(writeback_device::ref dev, const owner& o, uint64_t commit_tx_id, io::range range, Log::lsn_t lsn,
                  rm::reservation&& reservation);
  ~replay_data_buf() override;

  uint64_t commit_tx_id() const { return commit_tx_id_; }

  io::data_desc get_data() override;
  io::data_ref get_data_ref(io::range range) override;
  void write_done() override;
  bool needs_stable_write() override { return true; }
  bool needs_sync_now() override { return needs_stable_write(); }
  void flush_done(state s) override;

 private:
  void enter_barrier();

  const uint64_t commit_tx_id_;
  iovec iov_;
  repl::target::Barrier::AcquiredInstance qb_;
  std::unique_ptr<uint8_t[]> data_;
  rm::reservation reservation_;
  writeback_device::ref dev_ref_;
  const owner owner_;
};

}  // namespace io
