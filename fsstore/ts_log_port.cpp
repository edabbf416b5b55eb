#include "fsstore/ts_log_port.h"

#include <sys/uio.h>

namespace fsstore {

namespace {

Log::RecordType record_type(ts::LogRecord t) { return static_cast<Log::RecordType>(static_cast<uint32_t>(t)); }

// The log hands a handler the reassembled record; the map reads the payload.
Log::ReplayHandler adapt(TimestampLogPort::ReplayHandler fn) {
  return [fn = std::move(fn)](Log::lsn_t lsn, Log::Record& rec, void* data) { return fn(lsn, data, rec.len_); };
}

}  // namespace

ts::lsn_t TimestampLogPort::append(Tx& tx, ts::LogRecord type, const void* payload, size_t len, uint32_t num_refs,
                                   bool add_commit) {
  iovec iov{const_cast<void*>(payload), len};
  return log_.writev(tx, record_type(type), io::data_desc(&iov, 1), len, num_refs, add_commit ? Log::add_commit : 0);
}

tq::Status TimestampLogPort::wait_synced(ts::lsn_t lsn) {
  if (lsn == 0 || lsn == ts::invalid_lsn) return tq::Status();
  // A transaction of no record whose commit position is `lsn`: the wait
  // closes the page holding it when needed and gives back what it took.
  SyncTx tx;
  tx.set_commit_lsn(lsn);
  tq::Status st = log_.tx_wait_sync(tx);
  log_.unreserve(tx);
  return st;
}

void TimestampLogPort::register_pass_1_replay_handler(ts::LogRecord type, ReplayHandler fn) {
  log_.register_pass_1_replay_handler(record_type(type), adapt(std::move(fn)));
}

void TimestampLogPort::register_replay_handler(ts::LogRecord type, ReplayHandler fn) {
  log_.register_replay_handler(record_type(type), adapt(std::move(fn)));
}

void TimestampLogPort::register_finalize_replay_handler(std::function<void()> fn) {
  log_.register_finalize_replay_handler(std::move(fn));
}

void TimestampLogPort::register_flush_handler(std::function<void()> fn) { log_.register_flush_handler(std::move(fn)); }

}  // namespace fsstore

// The log asked its flush handlers for space and that flush has not ended.
bool Log::flush_started() const {
  std::lock_guard<tq::mutex> g(lock_);
  return flush_started_;
}
