/*
 * Turns logged writes and discards back into writeback buffers and lets go of what they hold in
 * two stages. Construction takes hold of the log at the record's lsn and enters the device's
 * barrier; write_done gives back the memory and releases dependents, then flush_done reports the
 * transaction and leaves the barrier. The data constructor copies without checking, so
 * check_record must come first. A null iov_base marks a discard.
 */
#include "fsstore/replay_data_buf.h"

#include <cstring>
#include <limits>
#include <utility>

#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"

namespace io {

namespace {
const repl::target::EventSet held_kinds{repl::target::EventType::request, repl::target::EventType::flush};
}

tq::Status replay_data_buf::check_record(io::off offset, io::len len, const void* data, const BlockChecksum* csums) {
  // With 4096-byte blocks, 8192 bytes at 4096 pass and 6000 bytes are refused. The last test keeps
  // offset + length within 2^63 - 1 and subtracts rather than adds, so it cannot overflow itself.
  const uint64_t n = uint64_t(len.to_long());
  if (len <= io::len(0) || n % uint64_t(lbs.to_long()) != 0 || offset.to_ulong() % uint64_t(lbs.to_long()) != 0 ||
      offset.to_ulong() > std::numeric_limits<uint64_t>::max() / 2 - n)
    return tq::Status(tq::Status::invalid_value);
  const int64_t bad = first_bad_block(len, data, csums);
  if (bad >= 0) {
    // first_bad_block returns just an index, so the sum is computed again for the log line.
    BlockChecksum sum = 0;
    iovec v{const_cast<uint8_t*>(static_cast<const uint8_t*>(data) + bad * lbs.to_long()), size_t(lbs.to_long())};
    (void)Checksum::instance()->calculate_block(&sum, &v, 1, v.iov_len, false);
    LOG_ERROR("replayed data at %lu for %ld: block %ld checksum %08x, recorded %08x", offset.to_ulong(),
              long(len.to_long()), long(bad), sum, csums[bad]);
    return tq::Status(tq::Status::io_error);
  }
  return tq::Status(0);
}

int64_t replay_data_buf::first_bad_block(io::len len, const void* data, const BlockChecksum* csums) {
  const uint64_t n = uint64_t(len.to_long());
  const size_t blocks = size_t(n / uint64_t(lbs.to_long()));
  std::unique_ptr<BlockChecksum[]> sums(new BlockChecksum[blocks]);
  iovec v{const_cast<void*>(data), size_t(blocks * uint64_t(lbs.to_long()))};
  (void)Checksum::instance()->calculate_block(sums.get(), &v, 1, v.iov_len, false);
  for (size_t i = 0; i < blocks; ++i)
    if (sums[i] != csums[i]) return int64_t(i);
  return -1;
}

// The base is initialised before the members, so dev.get() is read before dev is moved into
// dev_ref_.
replay_data_buf::replay_data_buf(writeback_device::ref dev, const owner& o, uint64_t commit_tx_id, io::off offset,
                                 io::len len, const void* data, const BlockChecksum* csums, Log::lsn_t lsn,
                                 rm::reservation&& reservation)
    : writeback_buf(dev.get(), io::range(offset, len), lsn),
      commit_tx_id_(commit_tx_id),
      reservation_(std::move(reservation)),
      dev_ref_(std::move(dev)),
      owner_(o) {
  const size_t n = size_t(len.to_long());
  const size_t blocks = n / size_t(lbs.to_long());
  // One allocation holds the data and then its checksums: for 8192 bytes the sums start at byte
  // 8192. set_chksum points into it, so both live as long as data_.
  data_.reset(new uint8_t[n + blocks * sizeof(BlockChecksum)]);
  memcpy(data_.get(), data, n);
  iov_ = iovec{data_.get(), n};
  auto* sums = reinterpret_cast<BlockChecksum*>(data_.get() + n);
  memcpy(sums, csums, blocks * sizeof(BlockChecksum));
  set_chksum(sums);
  log().acquire(lsn, 1);
  enter_barrier();
}

replay_data_buf::replay_data_buf(writeback_device::ref dev, const owner& o, uint64_t commit_tx_id, io::range range,
                                 Log::lsn_t lsn, rm::reservation&& reservation)
    : writeback_buf(dev.get(), range, lsn),
      commit_tx_id_(commit_tx_id),
      iov_{nullptr, size_t(range.len().to_long())},
      reservation_(std::move(reservation)),
      dev_ref_(std::move(dev)),
      owner_(o) {
  log().acquire(lsn, 1);
  enter_barrier();
}

void replay_data_buf::enter_barrier() {
  qb_ = owner_.barrier.try_enter(held_kinds);
  // Replay runs before the device takes requests: nothing can block it.
  TQ_ASSERT(qb_);
}

// Each buffer must reach flush_done, canceled or not, before it is destroyed.
replay_data_buf::~replay_data_buf() {
  // The barrier entry was completed by flush_done.
  TQ_ASSERT(qb_.mask().none());
}

io::data_desc replay_data_buf::get_data() {
  if (iov_.iov_base == nullptr) return discard_data(len());
  return io::data_desc(&iov_, 1);
}

io::data_ref replay_data_buf::get_data_ref(io::range range) {
  if (iov_.iov_base == nullptr) return discard_data_ref(range);
  return writeback_buf::get_data_ref(range);
}

void replay_data_buf::write_done() {
  remove_from_cache();
  // The memory goes back once the data is written, without waiting for the flush.
  owner_.writeback_pool.release(reservation_);
  release_dependents();
}

void replay_data_buf::flush_done(state s) {
  set_state(s);
  // A canceled buffer is not reported as synced, but still leaves the barrier so that requests
  // behind it can go on.
  if (s != state::canceled) owner_.fsync_done.push(commit_tx_id_);
  owner_.barrier.complete(qb_, qb_.mask());
}

}  // namespace io
