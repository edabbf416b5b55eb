// Test doubles of the timestamp map's surroundings: a write log that keeps
// a ledger of the references taken and given back per LSN (a release
// without a reference fails the test), level files filled by the test, and
// a datastore with replica files in memory.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "control/engine/recording_cluster.h"
#include "fsstore/log.h"
#include "target/ts/map.h"

namespace ts_testing {

using ts::lsn_t;

// append and acquire add to the ledger and release subtracts from it, all under lock_, so a test
// can compare what was taken with what is still held. The handler registrations are stored without
// the lock and must be finished before other threads use them.
class FakeLog : public ts::LogPort {
 public:
  struct Appended {
    ts::LogRecord type;
    std::vector<uint8_t> payload;
    lsn_t lsn;
    uint32_t num_refs;
    bool add_commit;
  };

  lsn_t append(Tx&, ts::LogRecord type, const void* payload, size_t len, uint32_t num_refs, bool add_commit) override {
    std::lock_guard g(lock_);
    const lsn_t lsn = next_lsn_;
    // The position advances by 16 plus the payload rounded up to 8 bytes: a 56-byte record at 4096
    // moves it to 4168, a 12-byte one would move it by 32.
    next_lsn_ += 16 + (len + 7) / 8 * 8;
    const auto* p = static_cast<const uint8_t*>(payload);
    records_.push_back({type, std::vector<uint8_t>(p, p + len), lsn, num_refs, add_commit});
    // Skipped for zero because take_locked would otherwise create a ledger entry holding nothing.
    if (num_refs != 0) take_locked(lsn, num_refs);
    // The commit position is the end of the record, not its start: 4168 in the example where
    // append returns 4096. One value serves all transactions, so commit_lsn reports the latest
    // append whichever Tx is passed.
    commit_lsn_ = next_lsn_;
    return lsn;
  }
  lsn_t commit_lsn(const Tx&) const override {
    std::lock_guard g(lock_);
    return commit_lsn_;
  }
  void acquire(lsn_t lsn, uint32_t n) override {
    std::lock_guard g(lock_);
    take_locked(lsn, n);
  }
  void release(lsn_t lsn, uint32_t n) override {
    if (lsn == ts::invalid_lsn) return;
    std::lock_guard g(lock_);
    auto it = refs_.find(lsn);
    // Releasing more than is held is reported as a non-fatal failure and leaves the ledger
    // unchanged, so the test runs on with its counts intact.
    if (it == refs_.end() || it->second < n) {
      ADD_FAILURE() << "release of " << n << " references on lsn " << lsn << " that holds "
                    << (it == refs_.end() ? 0 : it->second);
      return;
    }
    it->second -= n;
    released_ += n;
    // Erasing at zero makes a further release of this LSN find no entry and fail.
    if (it->second == 0) refs_.erase(it);
  }
  lsn_t lsn() const override {
    std::lock_guard g(lock_);
    return next_lsn_;
  }
  uint64_t size() const override { return size_; }
  bool flush_started() const override { return flush_started_.load(); }
  // Never blocks: it notes the position and returns the configured status at once.
  tq::Status wait_synced(lsn_t lsn) override {
    std::lock_guard g(lock_);
    synced_waits_.push_back(lsn);
    return sync_error_;
  }
  void register_pass_1_replay_handler(ts::LogRecord type, ReplayHandler fn) override { pass1_[type] = std::move(fn); }
  void register_replay_handler(ts::LogRecord type, ReplayHandler fn) override { handlers_[type] = std::move(fn); }
  void register_finalize_replay_handler(std::function<void()> fn) override { finalize_ = std::move(fn); }
  void register_flush_handler(std::function<void()> fn) override { flush_handler_ = std::move(fn); }

  // References held per LSN, and in all.
  uint64_t refs(lsn_t lsn) const {
    std::lock_guard g(lock_);
    auto it = refs_.find(lsn);
    return it == refs_.end() ? 0 : it->second;
  }
  // References held now, over all LSNs. After taking 3 and releasing 1 this is 2, while taken()
  // stays at 3.
  uint64_t outstanding() const {
    std::lock_guard g(lock_);
    uint64_t n = 0;
    for (const auto& [l, c] : refs_) n += c;
    return n;
  }
  uint64_t taken() const {
    std::lock_guard g(lock_);
    return taken_;
  }
  // Returns a copy, so the caller can walk it while other threads keep appending.
  std::vector<Appended> records() const {
    std::lock_guard g(lock_);
    return records_;
  }
  // The positions passes waited for, in order; and what those waits
  // answer (a log that shut down: -108).
  std::vector<lsn_t> synced_waits() const {
    std::lock_guard g(lock_);
    return synced_waits_;
  }
  void set_sync_error(tq::Status st) {
    std::lock_guard g(lock_);
    sync_error_ = st;
  }
  // Moves the log's position (replayed records sit at given LSNs).
  void set_lsn(lsn_t lsn) {
    std::lock_guard g(lock_);
    next_lsn_ = lsn;
  }

  // These accessors let a test play the replay by hand; at() throws if nothing was registered for
  // the type.
  ReplayHandler pass1(ts::LogRecord t) { return pass1_.at(t); }
  ReplayHandler handler(ts::LogRecord t) { return handlers_.at(t); }
  std::function<void()> finalize() { return finalize_; }
  std::function<void()> flush_handler() { return flush_handler_; }

  uint64_t size_ = 1ull << 30;
  // Atomic because it is read without lock_, so a test can flip it while other threads poll
  // flush_started.
  std::atomic<bool> flush_started_{false};

 private:
  // The caller holds lock_; the mutex is not recursive, so locking here again would deadlock.
  void take_locked(lsn_t lsn, uint32_t n) {
    refs_[lsn] += n;
    taken_ += n;
  }

  mutable std::mutex lock_;
  lsn_t next_lsn_ = 4096;
  lsn_t commit_lsn_ = 0;
  std::map<lsn_t, uint64_t> refs_;
  uint64_t taken_ = 0, released_ = 0;
  std::vector<Appended> records_;
  std::vector<lsn_t> synced_waits_;
  tq::Status sync_error_;
  std::map<ts::LogRecord, ReplayHandler> pass1_, handlers_;
  std::function<void()> finalize_, flush_handler_;
};

// Level files as a test states them.
class FakeLevels : public ts::Levels {
 public:
  // Held by shared_ptr, so a test can keep its own handle and change the levels after handing
  // FakeLevels over, taking `lock` to do so. The members are independent: adding to records does
  // not make dev_exists true or change file_size or dev_stats.
  struct Shared {
    std::mutex lock;
    std::set<std::tuple<int, dm::dev_id, dm::rset_id>> devs;  // (level, dev, rset) holds records
    std::vector<ts::disk::TimestampRecord> records[num_levels];  // sorted by the test
    uint64_t file_size[num_levels] = {};
    std::map<ts::stats::device_key, ts::stats::device> dev_stats[num_levels];
  };

  explicit FakeLevels(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  // Walks its own copy of the records, so later edits to Shared do not disturb it. record() may be
  // called only while at_end() is false.
  class VecCursor : public Cursor {
   public:
    VecCursor(std::vector<ts::disk::TimestampRecord> v) : v_(std::move(v)) {}
    bool at_end() const override { return i_ >= v_.size(); }
    const ts::disk::TimestampRecord& record() const override { return v_[i_]; }
    void next() override { ++i_; }

   private:
    std::vector<ts::disk::TimestampRecord> v_;
    size_t i_ = 0;
  };

  bool dev_exists(dm::dev_id dev, dm::rset_id rset, int level) const override {
    std::lock_guard g(s_->lock);
    return s_->devs.count({level, dev, rset}) != 0;
  }
  bool find(const ts::BlockLocator& first, uint32_t n, ts::Timestamp* out) override {
    std::lock_guard g(s_->lock);
    bool any = false;
    // Looks at every record, not just those of the requested volume: one unrelated record is
    // enough to return true with zero timestamps. Only with all levels empty is `out` left
    // untouched.
    for (const auto& level : s_->records) any = any || !level.empty();
    if (!any) return false;
    for (uint32_t i = 0; i < n; ++i) {
      out[i] = ts::Timestamp();
      // The greatest timestamp wins whichever level holds it, so the order of the levels does not
      // affect the result.
      for (int level = 2; level >= 0; --level)
        for (const auto& r : s_->records[level])
          if (r.bl_ == first.next(i) && r.ts_ > out[i]) out[i] = r.ts_;
    }
    return true;
  }
  std::unique_ptr<Cursor> lower_bound(int level, dm::dev_id dev, dm::rset_id rset, uint64_t offset) override {
    std::lock_guard g(s_->lock);
    std::vector<ts::disk::TimestampRecord> v;
    // Filters without sorting, so the cursor is ordered only if the test filled the level in
    // order. The bound is inclusive: with records at 0, 4096 and 8192, offset 4096 yields the last
    // two.
    for (const auto& r : s_->records[level])
      if (r.bl_.dev_id_ == dev && r.bl_.repl_set_id_ == rset && r.bl_.offset_ >= offset) v.push_back(r);
    return std::make_unique<VecCursor>(std::move(v));
  }
  uint64_t num_records(dm::dev_id dev, dm::rset_id rset) const override {
    std::lock_guard g(s_->lock);
    uint64_t n = 0;
    // A block recorded in two levels counts twice.
    for (const auto& level : s_->records)
      for (const auto& r : level) n += r.bl_.dev_id_ == dev && r.bl_.repl_set_id_ == rset;
    return n;
  }
  const ts::stats::device* dev_stat(int level, dm::dev_id dev, dm::rset_id rset) const override {
    std::lock_guard g(s_->lock);
    auto it = s_->dev_stats[level].find({dev, rset});
    // The pointer outlives the lock. Map nodes do not move on insertion, so it stays valid until
    // the test erases that entry.
    return it == s_->dev_stats[level].end() ? nullptr : &it->second;
  }
  void for_each_dev_stat(int level,
                         const std::function<void(const ts::stats::device_key&, const ts::stats::device&)>& fn)
      const override {
    std::lock_guard g(s_->lock);
    // fn runs with the lock held, so it must not call back into these levels.
    for (const auto& [k, d] : s_->dev_stats[level]) fn(k, d);
  }
  uint64_t file_size(int level) const override {
    std::lock_guard g(s_->lock);
    return s_->file_size[level];
  }
  bool l1_full() const override { return false; }

 private:
  std::shared_ptr<Shared> s_;
};

// A datastore with replica files in memory.
class FakeHost : public ts::Host {
 public:
  net::node_id identity() const override { return me; }
  ClusterInterface& cluster() override { return cluster_; }
  std::unordered_map<dm::dev_id, state_ref> devices_states() override {
    std::lock_guard g(lock_);
    return states_;
  }
  std::optional<Replica> replica(dm::dev_id dev) override {
    std::lock_guard g(lock_);
    auto it = states_.find(dev);
    if (it == states_.end()) return std::nullopt;
    // A volume counts as open when it has an entry in files_; one added with with_file false is
    // known but not open.
    return Replica{it->second, files_.count(dev) != 0};
  }
  int64_t read_replica(dm::dev_id dev, uint64_t offset, void* buf, size_t len) override {
    std::lock_guard g(lock_);
    // Counted before the outcomes below, so failed reads are included.
    ++reads_;
    if (read_error_ != 0) return read_error_;
    auto it = files_.find(dev);
    if (it == files_.end()) return -9;
    const auto& f = it->second;
    // Reading at or past the end gives 0 bytes. Checking this first also keeps the subtraction
    // below from wrapping.
    if (offset >= f.size()) return 0;
    // Reads are cut at the end of the file: 4096 bytes asked for 100 bytes before the end return
    // 100.
    const size_t n = std::min(len, f.size() - size_t(offset));
    std::memcpy(buf, f.data() + offset, n);
    return int64_t(n);
  }
  void user_data_stable(lsn_t lsn) override {
    std::lock_guard g(lock_);
    stable_.push_back(lsn);
  }

  void add_volume(const cdb::block_state& s, bool with_file = true) {
    std::lock_guard g(lock_);
    // Adding a volume again installs a new state object; references handed out earlier keep the
    // old one.
    states_[s.dev_id] = std::make_shared<const cdb::block_state>(s);
    // A new file is 1 MiB of zeros; adding the volume again keeps the contents already written.
    if (with_file) files_[s.dev_id].resize(1 << 20);
  }
  // Returns a reference without taking the lock, so use it only while no other thread touches the
  // files. Asking for an unknown volume creates an empty file entry.
  std::vector<uint8_t>& file(dm::dev_id dev) { return files_[dev]; }
  std::vector<lsn_t> stable() {
    std::lock_guard g(lock_);
    return stable_;
  }

  net::node_id me{1};
  engine_testing::RecordingCluster cluster_;
  // A non-zero value is returned by every read_replica call, so set a negative errno.
  int64_t read_error_ = 0;
  int reads_ = 0;

 private:
  std::mutex lock_;
  std::unordered_map<dm::dev_id, state_ref> states_;
  std::unordered_map<dm::dev_id, std::vector<uint8_t>> files_;
  std::vector<lsn_t> stable_;
};

// A small map: 1 MiB of timestamp memory (6553 entries).
inline runtime_config small_config() {
  runtime_config c;
  c.timestamp_mem = 1 << 20;
  return c;
}

}  // namespace ts_testing
