// Log: the node's write log (write-ahead journal of the file-system
// datastore) on its journal device or in the file "log" of the metadata
// directory; Tx: one transaction of it; SyncTx: a transaction a thread
// blocks on; Log::buf: one batch of whole pages on its way to the disk.
//
// Owns the open log, the 16 MiB ring of pages in which records are built,
// the accounting of log and ring space with a fair queue of transactions
// waiting for space, the per-segment reference counts that decide when a
// segment is reused, and the stable LSN below which every byte is on disk.
// Workers call it from machine actions and write its batches through the
// writeback list (fsstore/writeback.h); init, reset, preinit, replay,
// update_config, force_flush, SyncTx::wait and a commit without a machine
// block and run on start-up or service threads. Opening failures and
// damaged pages are reported through the node-error report
// (runtime/node_error.h), which ends the process in the daemon; a failed
// write of the log ends it through tq::pwritev; broken invariants are
// assertions.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/engine/iostats.h"
#include "fsstore/log_format.h"
#include "runtime/file_descriptor.h"
#include "runtime/io_types.h"
#include "runtime/open_hash_map.h"
#include "runtime/prealloc_vector.h"
#include "runtime/sched_keyed.h"
#include "runtime/status.h"
#include "runtime/tq_mutex.h"

class Checksum;
class StateMachine;
class Tx;
struct runtime_config;
namespace config {
struct Storage;
}

class Log {
 public:
  using lsn_t = log_fmt::lsn_t;
  using RecordType = log_fmt::RecordType;
  using DiskHeader = log_fmt::DiskHeader;
  using DiskHeaderPage = log_fmt::DiskHeaderPage;
  using PageHeader = log_fmt::PageHeader;
  using Record = log_fmt::Record;

  static constexpr uint32_t magic = log_fmt::magic;
  static constexpr uint32_t min_version_ = log_fmt::min_version;
  static constexpr uint32_t version_ = log_fmt::current_version;
  static constexpr int num_segments = log_fmt::num_segments;
  static constexpr uint64_t buffer_size = log_fmt::buffer_size;
  static constexpr uint64_t max_record = log_fmt::max_record;
  // The most payload one record may carry: the reader reassembles a record
  // with its 16-byte header in a buffer of max_record bytes.
  static constexpr uint64_t max_record_payload = max_record - sizeof(Record);
  static constexpr lsn_t invalid_lsn = log_fmt::invalid_lsn;
  static constexpr uint64_t default_write_size = 8388608;

  // writev's flags.
  using write_flags = uint32_t;
  static constexpr write_flags do_sync = 1u << 0;     // start the write at once
  static constexpr write_flags add_commit = 1u << 1;  // the record also commits its transaction
  // The record's page goes out with the next batch without anyone waiting
  // for it: at once when no batch is being written, else as soon as the
  // last one in flight is on disk (one batch for every record appended
  // meanwhile: a group commit).
  static constexpr write_flags write_soon = 1u << 2;

  // Called in replay with the record's LSN, its header (of the reassembled
  // record, whose len_ is the whole payload, for one written in pieces) and
  // its payload; a non-zero result stops the replay.
  using ReplayHandler = std::function<tq::Status(lsn_t lsn, Record& rec, void* data)>;
  // Called in the first pass on every record of its type: the offset in the
  // payload of the last byte of the first damaged part (a data block whose
  // checksum does not match), or -1 when the record is whole.
  using ReplayCheck = std::function<int64_t(const Record& rec, const void* data)>;

  class buf;       // one batch of pages to write (log_buf.h)
  class Reader;    // read-ahead of the log (log_replay.h)
  class Iterator;  // one walk over the records (log_replay.h)

  // Anything that waits on the log. Both operations are called without the
  // log's lock held.
  class waiter {
   public:
    virtual ~waiter() = default;
    virtual void wait_done() = 0;  // the wait is over
    virtual void release() = 0;    // the wait is abandoned (the log shut down)
  };

  // A transaction waiting for space, charged cost_ by the fair queue.
  struct space_waiter {
    Tx* tx;
    uint64_t cost_;
    uint64_t cost() const { return cost_; }
  };

  // The runtime options the log reads.
  struct options {
    uint64_t log_max_write_dependency_size = 0;  // 0: a third of writeback_cache_mem
    uint64_t writeback_cache_mem = 256ull << 20;
    bool debug_log_refs = false;
  };

  // A log on `path`; opens nothing. The ring allocation throws bad_alloc.
  Log(const options& o, std::string path);
  // The same with the engine's runtime options: on `path` (node repair) or
  // on the storage configuration's log (the datastore).
  Log(const runtime_config& conf, std::string path);
  Log(const runtime_config& conf, const config::Storage& storage);
  static options options_from(const runtime_config& conf);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // The journal device when one is configured, else "log" in base_dir_md.
  static std::string path(const std::string& journal_device, const std::string& base_dir_md);
  static std::string path(const config::Storage& storage);
  // Before init: a journal device is opened for direct synchronous I/O; a log
  // file gets the no-copy-on-write attribute (log_preinit.cpp). Errors are
  // logged only.
  void preinit(const std::string& journal_device, const std::string& base_dir_md);
  void preinit(const config::Storage& storage);
  // Opens and validates the log; a failure is reported and, when the report
  // returns, given back as the negated errno.
  [[nodiscard]] tq::Status init();
  // Clears a log that is not open: a file is removed, a device's header
  // zeroed. 0 when the path does not exist.
  [[nodiscard]] tq::Status reset();

  // Page checksums (log_checksum.cpp): the algorithm of the page's version
  // (null for version 5), the checksum of a page by it, and the acceptance
  // check of a page read back, which reports a mismatch.
  static const Checksum* get_page_checksum_instance(const PageHeader& page);
  uint32_t checksum_page(const PageHeader& page, const Checksum* csum_inst) const;
  bool verify_page_checksum(const PageHeader& page, lsn_t curr_page) const;
  // The acceptance check alone, silent; the checksum it computed goes to
  // `expected` when not null.
  bool page_checksum_matches(const PageHeader& page, uint32_t* expected = nullptr) const;

  // Space (log_space.cpp). reserve sends `success` to the transaction's
  // machine, now (from that machine's own action) or once space is granted.
  void reserve(Tx& tx, size_t num_records, size_t len, sched::parameters p);
  [[nodiscard]] bool try_reserve(Tx& tx, size_t num_records, size_t len);
  void unreserve(Tx& tx);
  bool has_space(uint32_t len);
  // The reservation that covers num_records records of len payload bytes.
  uint64_t space_required(size_t num_records, size_t len) const;

  // Segment references.
  void acquire(lsn_t lsn, uint32_t num_refs);
  void release(lsn_t lsn, uint32_t num_refs);
  uint32_t refs(int seg_no) const;
  int seg_no(lsn_t lsn) const { return int((lsn % size_) / (size_ / num_segments)); }

  // Flushing and shut-down. shutdown drops the batches the writeback list
  // has not written yet and releases every sync waiter.
  void register_flush_handler(std::function<void()> fn);
  // The flush handlers were asked for space and the flush has not ended
  // (defined with the timestamp map's port, ts_log_port.cpp).
  bool flush_started() const;
  void force_flush();
  void shutdown();
  // Tells `w` (wait_done) once the stable LSN reaches `lsn`; after shutdown
  // the waiter is released at once.
  void add_sync_waiter(waiter& w, lsn_t lsn);

  // Appending and writing out (log_append.cpp).
  //
  // Appends one record of `len` payload bytes from `payload` as the
  // transaction's, paid from its reservation. num_refs > 0 takes that many
  // references on the segment where the record starts; checksum_len is the
  // checksummed prefix (0: all of it). Returns the LSN to hand to release.
  lsn_t writev(Tx& tx, RecordType rtype, io::data_desc payload, size_t len, uint32_t num_refs,
               write_flags flags, uint32_t checksum_len = 0);
  // Appends the transaction's commit record. Without `sync` its machine
  // gets `success` at once (the call must come from the machine's action);
  // with it as tx_wait_sync tells.
  [[nodiscard]] tq::Status commit(Tx& tx, bool sync);
  // Appends the commit record with write_soon: the machine gets `success`
  // at once (from its own action), and the transaction's dependents are
  // told once the commit reaches the disk with the next batch, rather than
  // whenever the pages fill or the flush timer fires.
  void commit_soon(Tx& tx);
  // The transaction learns when its commit_lsn is on disk: its machine gets
  // `success` (from the machine's own action when it already is); without a
  // machine the calling thread blocks: 0, or -108 when the log shut down.
  // A wait made while a batch is being written is written with the batch
  // that follows it, not beside it.
  [[nodiscard]] tq::Status tx_wait_sync(Tx& tx);
  // Closes the page being filled (if it holds a record), paid from the
  // transaction's reservation, and starts the write of every complete page.
  void flush(Tx& tx);
  // The same without a transaction: the page is closed only when a page of
  // space can be reserved on the spot.
  void schedule_write();
  // The batch [lsn, lsn + len) is on disk (Log::buf::flush).
  void write_done(lsn_t lsn, uint64_t len);
  // Upgrades a log opened below version 8: waits until no segment is
  // referenced, continues in a fresh version-8 page after an update_config
  // record, and rewrites the file header. Blocks.
  [[nodiscard]] tq::Status update_config();

  // Replay (log_replay.cpp). Handlers are registered before replay, for a
  // type other than invalid and below max; a second one replaces the first.
  void register_pass_1_replay_handler(RecordType type, ReplayHandler fn);
  void register_replay_handler(RecordType type, ReplayHandler fn);
  // A record found damaged by its check ends the valid range at the last
  // page when the damage lies on that page (a write torn by a power cut);
  // damage anywhere else makes replay fail with -5.
  void register_replay_check(RecordType type, ReplayCheck fn);
  void register_finalize_replay_handler(std::function<void()> fn);
  // Finds the valid range, hands every record of a committed transaction to
  // its handler and leaves the log live after the last valid page. 0, the
  // first non-zero result of a handler, or -22 for a record type of 11 or
  // more. Blocks; runs before the log is used.
  [[nodiscard]] tq::Status replay();

  // Replay's hand-over: the first page to fill, then the space ahead of it.
  void init_new_page(lsn_t page_lsn);
  void calc_available();

  static uint64_t next_txid();

  lsn_t lsn() const;
  lsn_t stable_lsn() const;
  lsn_t unscheduled_lsn() const;
  uint64_t available() const;
  uint64_t buf_available() const;
  uint64_t size() const { return size_; }
  uint64_t page_size() const { return page_size_; }
  uint32_t page_hdr_size() const;
  const DiskHeader& disk_header() const { return disk_header_; }
  const std::string& log_path() const { return path_; }
  bool checksummed() const { return checksummed_; }
  bool direct_io() const { return dio_; }
  int fd() const { return fd_.get(); }
  io::len max_sync_waiters_dirty_data() const { return max_sync_waiters_dirty_data_; }
  // Reads and writes of the log device, for the node statistics.
  const stats::Io& stats() const { return stats_; }

 private:
  friend class Tx;
  friend struct LogTestAccess;

  struct outstanding_ref {
    RecordType type_;
    uint32_t count_;
  };
  using woken_list = prealloc_vector<waiter*, 100>;
  struct ring_deleter {
    void operator()(void* p) const;
  };

  [[nodiscard]] tq::Status init_failed(int err, const char* function, int line);
  [[nodiscard]] tq::Status open_checked();
  uint64_t space_required_locked(size_t num_records, size_t len) const;
  bool try_reserve_locked(Tx& tx, uint64_t reserve_len);
  void wake_space_waiters_locked(woken_list& woken);
  void maybe_start_flush(std::unique_lock<tq::mutex>& lk);
  void release_segments();
  bool free_tail_locked(woken_list& woken);
  uint64_t segment_size() const { return size_ / num_segments; }
  static void tell(woken_list& woken);
  bool has_space_locked(uint64_t len) const;
  void add_sync_waiter_locked(waiter& w, lsn_t lsn);
  void take_sync_waiters_locked(woken_list& woken);

  // The page being filled and the ring (log_append.cpp), under lock_.
  uint64_t page_space() const { return page_size_ - hdr_->used(); }
  bool record_fits(uint64_t len) const { return len + sizeof(Record) <= page_space(); }
  bool page_holds_record() const { return hdr_->used() > hdr_->size(); }
  uint8_t* buf_ptr(lsn_t lsn) const { return buf_.get() + lsn % buffer_size; }
  uint64_t buf_space() const { return stable_lsn_ + ring_limit() - lsn_; }
  // How far appends may run ahead of the disk: the ring, or the log's own
  // size when that is smaller, so that a place of the log is written again
  // only after its previous page is on disk (two batches of one place in
  // flight at once could land in either order).
  uint64_t ring_limit() const { return size_ < buffer_size ? size_ : buffer_size; }
  uint32_t page_version() const;
  void next_page(Tx& tx);
  void pad_page(Tx& tx);
  void schedule_write_locked();
  void write_pieces(Tx& tx, RecordType rtype, io::data_desc payload, size_t len, bool commit, uint32_t checksum_len);
  void check_position() const;

  // Replay (log_replay.cpp).
  using txid_set = tq::open_hash_set<uint64_t>;
  // -5 for a damaged record before the last page; `cut` is set (to the
  // last page) and the scan stops for one on it.
  [[nodiscard]] tq::Status scan_committed(Iterator& it, txid_set& committed, lsn_t& cut);
  tq::Status replay_records(Iterator& it, const txid_set& committed,
                            const std::function<void(int)>& segment_replay_done_cb);
  void turn_checksums_on();
  static void raise_next_txid(uint64_t txid);
  void clear_pages(const std::vector<lsn_t>& lsns);

  static std::atomic<uint64_t> next_txid_;  // the last id handed out

  // Lock order: lock_ before outstanding_refs_lock_. Neither is held while a
  // waiter is told, a flush handler runs or the log file is written.
  mutable tq::mutex lock_;

  // Fixed once init has run (init and preinit run before any other use);
  // replay turns the checksums on for a log of an older version.
  std::string path_;
  uint64_t size_ = 0;
  uint64_t page_size_;
  unique_fd fd_;
  bool checksummed_ = false;
  bool dio_ = false;
  const Checksum* csum_instance_ = nullptr;
  const uint64_t write_size_ = default_write_size;
  const io::len max_sync_waiters_dirty_data_;
  const bool debug_log_refs_;

  // Guarded by lock_.
  DiskHeader disk_header_;
  lsn_t lsn_ = 0;
  lsn_t stable_lsn_ = 0;
  lsn_t unscheduled_lsn_ = 0;
  uint64_t buf_available_ = 0;
  uint64_t available_ = 0;
  int last_used_seg_ = 0;
  sched::io_origin_device_scheduler<space_waiter> space_waiters_;
  io::len sync_waiters_dirty_data_;
  std::deque<std::pair<lsn_t, waiter*>> sync_waiters_;
  std::map<lsn_t, uint64_t> done_writes_;
  // A write_soon record is appended and not yet scheduled: the batch in
  // flight schedules it when it is on disk (write_done).
  bool write_soon_pending_ = false;
  std::vector<std::function<void()>> flush_handlers_;  // registered before use, then read-only
  bool flush_started_ = false;
  bool shutdown_ = false;
  std::unique_ptr<uint8_t, ring_deleter> buf_;
  PageHeader* hdr_;  // the page being filled, inside buf_

  // Registered before replay, then read-only.
  std::array<ReplayHandler, size_t(RecordType::max)> pass_1_replay_handlers_;
  std::array<ReplayHandler, size_t(RecordType::max)> replay_handlers_;
  std::array<ReplayCheck, size_t(RecordType::max)> replay_checks_;
  std::vector<std::function<void()>> finalize_callbacks_;

  // Per-thread counters of their own.
  stats::Io stats_;

  // Atomics updated without lock_: release of the last reference of a
  // segment then takes lock_ to free segments.
  std::array<std::atomic<uint32_t>, num_segments> refs_{};

  // Bookkeeping of every reference, only with debug_log_refs_.
  tq::mutex outstanding_refs_lock_;
  std::multimap<lsn_t, outstanding_ref> outstanding_refs_;
};

// One write-log transaction: its id, its reservation and the machine told
// when space is granted or its commit is stable. Owned by the request that
// runs it; the log holds a pointer only while it waits for space.
class Tx : public Log::waiter {
 public:
  explicit Tx(StateMachine* sm);
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&& o) noexcept;
  ~Tx() override;

  // Sends `success` (wait over) or `failure` (abandoned) to the machine,
  // with the transaction as the event's data.
  void wait_done() override;
  void release() override;

  void consume_reservation(uint64_t len);
  void add_dependency(Log::waiter& waiter, io::len dirty_size);

  uint64_t reserved() const { return reserved_; }
  uint64_t id() const { return id_; }
  Log::lsn_t commit_lsn() const { return commit_lsn_; }
  void set_commit_lsn(Log::lsn_t lsn) { commit_lsn_ = lsn; }
  StateMachine* sm() const { return sm_; }
  io::len dirty_data_size() const { return dirty_data_size_; }
  const prealloc_vector<Log::waiter*, 3>& dependents() const { return dependents_; }

 private:
  friend class Log;

  uint64_t reserved_ = 0;
  uint64_t id_;
  Log::lsn_t commit_lsn_ = Log::invalid_lsn;
  StateMachine* sm_;
  io::len dirty_data_size_;
  prealloc_vector<Log::waiter*, 3> dependents_;
};

// A transaction without a machine: a thread blocks in wait() until the log
// tells it. When the log shuts down first, wait() returns
// tq::Status::shutdown instead of blocking for ever.
class SyncTx : public Tx {
 public:
  SyncTx() : Tx(nullptr) {}
  void wait_done() override;
  void release() override;
  // Blocks (watchdog suspended, RCU offline): 0 when told, -108 when the
  // log shut down.
  [[nodiscard]] tq::Status wait();

 private:
  std::mutex lock_;
  std::condition_variable cond_;
  bool done_ = false;
  tq::Status status_;
};

inline log_fmt::Record::Record(RecordType type, uint32_t len, const Tx& tx, bool more, bool commit,
                               bool no_checksum)
    : Record(type, len, tx.id(), more, commit, no_checksum) {}
