// The replay of the map's write-log records after a restart: the first
// pass collects the LSNs a user_data_stable record vouches for; timestamp
// and timestamp_done records are then applied in log order, a checksummed
// record only for the blocks whose replica data matches it.
#include <cstring>
#include <vector>

#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "target/ts/map.h"
#include "trace/tq_ts_tp.h"

namespace ts {

// Adds the record's LSNs to the set that timestamp_replay_handler looks itself up in, so this has
// to run over the log before any timestamp record is applied. A record below the flush LSN returns
// before decoding, so even a malformed one there does not stop the replay.
tq::Status TimestampMap::user_data_stable_replay_handler(lsn_t lsn, const void* payload, size_t len) {
  if (lsn < flush_lsn()) return tq::Status::ok;
  std::vector<lsn_t> lsns;
  if (!decode_user_data_stable(payload, len, lsns).is_ok()) {
    LOG_ERROR("invalid length of user data stable record at %ld", long(lsn));
    return tq::Status(-90);
  }
  replay_stable_lsns_.insert(lsns.begin(), lsns.end());
  return tq::Status::ok;
}

tq::Status TimestampMap::timestamp_replay_handler(lsn_t lsn, const void* payload, size_t len) {
  // The comparison is strict: with a flush LSN of 100000 a record at 99999 is skipped and one at
  // 100000 is applied.
  if (lsn < flush_lsn()) return tq::Status::ok;
  DecodedTimestamp d;
  if (tq::Status st = decode_timestamp(payload, len, d); !st.is_ok()) {
    LOG_ERROR("invalid timestamp record at %ld", long(lsn));
    return st;
  }
  const TimestampChecksumRecord& rec = d.rec;
  // A volume unknown here or not placed on this node is dropped before the statistics, the replica
  // read and any log reference. Without a host nothing is filtered.
  if (ds_ != nullptr) {
    auto replica = ds_->replica(rec.dev_id_);
    if (!replica || !replica->state || !replica->state->has_node(ds_->identity())) return tq::Status::ok;
  }
  // A record without checksums has nothing to compare, so it counts as stable just like one whose
  // LSN was vouched for.
  const bool stable = !rec.has_checksum_ || replay_stable_lsns_.count(lsn) != 0;
  update_replay_stats(rec, stable);
  std::vector<BlockChecksum> device_csums;
  const bool verify = !stable && ds_ != nullptr;
  if (verify) {
    // The replica is read before lock_ is taken, so the map is not blocked during the read. A
    // failure returns here with no reference taken and last_lsn_ unchanged.
    tq::Status st = calculate_checksums(rec, device_csums);
    ++replay_stats_.ts_csum_replayed_;
    if (!st.is_ok()) return st;
  }
  bool mismatch = false;
  {
    std::lock_guard g(lock_);
    const BlockLocator first = rec.bl();
    const Timestamp ts = rec.ts();
    for (uint32_t i = 0; i < rec.num_blocks_; ++i) {
      // device_csums stays empty when nothing is verified, so verify must be tested before the
      // index.
      if (!verify || device_csums[i] == d.checksums[i]) {
        // One reference is taken per applied block, just before update settles which record the
        // entry keeps. A skipped block takes none.
        log_.acquire(lsn, 1);
        update(first.next(i), 1, ts, lsn, rec.has_checksum_ != 0);
        continue;
      }
      const uint64_t off = first.offset_ + uint64_t(i) * block_size;
      LOG_DEBUG("%s: skip replay dev %ld at %ld checksum mismatch", "timestamp_replay_handler", long(rec.dev_id_),
                long(off));
      ++replay_stats_.ts_skipped_;
      tracepoint(tq_ts, replay_csum_mismatch, rec.dev_id_, io::off(off), ts.version_, ts.time_, d.checksums[i],
                 device_csums[i]);
      // One differing block is enough to keep the whole record from being reported stable, so a
      // later replay checks it again.
      mismatch = true;
    }
    last_lsn_ = lsn + 56;
  }
  // Verified here: logged as stable, so a later replay need not read it.
  if (verify && !mismatch) ds_->user_data_stable(lsn);
  return tq::Status::ok;
}

// Applies a completion to each block of the record. Unlike the timestamp handler it asks for an
// open replica, and it counts the record before that test, so a skipped one still shows in
// ts_done_.
tq::Status TimestampMap::timestamp_done_replay_handler(lsn_t lsn, const void* payload, size_t len) {
  if (lsn < flush_lsn()) return tq::Status::ok;
  DecodedTimestampDone d;
  if (tq::Status st = decode_timestamp_done(payload, len, d); !st.is_ok()) {
    LOG_ERROR("invalid timestamp done record at %ld", long(lsn));
    return st;
  }
  const TimestampUpdateRecord& rec = d.rec;
  ++replay_stats_.ts_done_;
  if (ds_ != nullptr) {
    auto replica = ds_->replica(rec.dev_id_);
    if (!replica || !replica->open) return tq::Status::ok;
  }
  // References for all blocks are taken up front; done then keeps or gives back one per block.
  log_.acquire(lsn, rec.num_blocks_);
  const Timestamp ts = rec.ts();
  tracepoint(tq_ts, done, ds_ ? ds_->identity() : net::node_id(), rec.dev_id_, io::off(rec.offset_),
             rec.num_blocks_, ts.version_, ts.time_, int32_t(rec.num_nodes_));
  std::lock_guard g(lock_);
  last_lsn_ = lsn + 56;
  const BlockLocator first = rec.bl();
  for (uint32_t i = 0; i < rec.num_blocks_; ++i) done(first.next(i), ts, rec.num_nodes_, d.nodes, lsn);
  return tq::Status::ok;
}

// Reads the record's blocks with one call and computes one checksum per block, in the order of the
// logged ones. The host must not be null.
tq::Status TimestampMap::calculate_checksums(const TimestampChecksumRecord& rec, std::vector<BlockChecksum>& out) {
  const size_t len = size_t(rec.num_blocks_) * block_size;
  out.assign(rec.num_blocks_, 0);
  std::vector<uint8_t> buf(len, 0);
  replay_stats_.bytes_read_ += len;
  tracepoint(tq_ts, calc_chksum, rec.dev_id_, io::off(rec.offset_), len, rec.version_, rec.time_);
  const int64_t got = ds_->read_replica(rec.dev_id_, rec.offset_, buf.data(), len);
  // The sign is tested first because a negative result cast to unsigned is huge: -5 would
  // otherwise pass as a full read. A short read fails too, since the rest of the buffer is still
  // zeros.
  if (got < 0 || uint64_t(got) < len) {
    LOG_ERROR("read of dev %ld at %ld failed", long(rec.dev_id_), long(rec.offset_));
    return tq::Status::io_error;
  }
  tracepoint(tq_ts, calc_chksum_read_done, rec.dev_id_, io::off(rec.offset_), len, rec.version_, rec.time_);
  // The record's own algorithm: the process may have switched since.
  const Checksum* c = Checksum::instance_for_type(static_cast<ChecksumType>(rec.checksum_type_));
  for (uint32_t i = 0; i < rec.num_blocks_; ++i) out[i] = c->calculate(buf.data() + size_t(i) * block_size, block_size, 0);
  tracepoint(tq_ts, calc_chksum_done, rec.dev_id_, io::off(rec.offset_), len, rec.version_, rec.time_);
  return tq::Status::ok;
}

void TimestampMap::update_replay_stats(const TimestampChecksumRecord& rec, bool stable) {
  ++replay_stats_.ts_;
  if (rec.has_checksum_) {
    ++replay_stats_.ts_checksum_;
    if (stable) ++replay_stats_.ts_checksum_stable_;
  }
  if (replay_stats_.ts_ % 100000 == 0)
    LOG_INFO("Timestamp replay num records %ld, bytes read %ld", long(replay_stats_.ts_),
             long(replay_stats_.bytes_read_));
}

// Prints the totals and drops the vouched LSNs. It belongs after the last timestamp record: a
// checksummed record replayed later is read and verified again.
void TimestampMap::replay_cleanup() {
  LOG_INFO(
      "Timestamp replay total records %ld done records %ld checksum %ld stable %ld blocks skipped %ld bytes read %ld "
      "csum_replayed %ld",
      long(replay_stats_.ts_), long(replay_stats_.ts_done_), long(replay_stats_.ts_checksum_),
      long(replay_stats_.ts_checksum_stable_), long(replay_stats_.ts_skipped_), long(replay_stats_.bytes_read_),
      long(replay_stats_.ts_csum_replayed_));
  replay_stable_lsns_.clear();
  // Clearing a hash set usually keeps its bucket array; rehashing to zero lets the library shrink
  // it.
  replay_stable_lsns_.rehash(0);
}

}  // namespace ts
