// fsstore::TimestampLogPort: the node's write log as the block timestamp
// map sees it (ts::LogPort): appends into the caller's transaction, segment
// references, the log's position and the registration of the map's replay
// and flush handlers. Owned by the datastore beside its Log, which must
// outlive it; every call is the Log's own, with the Log's threading.
#pragma once

#include "fsstore/log.h"
#include "target/ts/seams.h"

namespace fsstore {

class TimestampLogPort final : public ts::LogPort {
 public:
  explicit TimestampLogPort(Log& log) : log_(log) {}

  ts::lsn_t append(Tx& tx, ts::LogRecord type, const void* payload, size_t len, uint32_t num_refs,
                   bool add_commit) override;
  ts::lsn_t commit_lsn(const Tx& tx) const override { return tx.commit_lsn(); }
  void acquire(ts::lsn_t lsn, uint32_t num_refs) override { log_.acquire(lsn, num_refs); }
  void release(ts::lsn_t lsn, uint32_t num_refs) override { log_.release(lsn, num_refs); }
  ts::lsn_t lsn() const override { return log_.lsn(); }
  uint64_t size() const override { return log_.size(); }
  bool flush_started() const override { return log_.flush_started(); }
  [[nodiscard]] tq::Status wait_synced(ts::lsn_t lsn) override;
  void register_pass_1_replay_handler(ts::LogRecord type, ReplayHandler fn) override;
  void register_replay_handler(ts::LogRecord type, ReplayHandler fn) override;
  void register_finalize_replay_handler(std::function<void()> fn) override;
  void register_flush_handler(std::function<void()> fn) override;

 private:
  Log& log_;
};

}  // namespace fsstore
