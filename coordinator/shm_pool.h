// shm::buf_pool: the shared-memory pool that stages every client write the
// coordinator takes in, so that a restarted daemon can replay what it had
// acknowledged. It owns one mapped object (header page, log area of write and
// page records, data area of 4096-byte pages; format in shm_pool_format.h),
// the free lists of pages and records and the log-record budget.
//
// Threads: init, clear_and_unmap and upgrade run on the thread serving
// BlockInit before any worker uses the pool; log_replay runs once at the
// coordinator's go-live, before the devices start; every other operation is
// called concurrently by workers, each using its own per-thread lists (the
// page list under its own spin lock, which another thread takes only to
// hand parked pages to a waiter). Lock order: lock_, then a thread's page
// lock or the log-space pool's lock.
//
// Failures: init returns 0 or a negative errno (-22 for a bad object or an
// unusable configuration, -5 for a log that contradicts itself; the object
// is then left as it was). Allocation never fails: shortage is met by
// waiting. Broken invariants end the process.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>
#include <mutex>

#include "control/engine/runtime_config.h"
#include "coordinator/shm_pool_format.h"
#include "messaging/net_types.h"
#include "runtime/assert_deleter.h"
#include "runtime/file_descriptor.h"
#include "runtime/reservation_pool.h"
#include "runtime/sched.h"
#include "runtime/sched_keyed.h"
#include "runtime/spinlock.h"
#include "runtime/status.h"
#include "runtime/tq_mutex.h"

class StateMachine;

namespace shm {

namespace v2 {
class buf_pool;
struct log_write_record;
}  // namespace v2

class buf_pool {
 public:
  using log_header = layout::log_header;
  using log_record_type = layout::log_record_type;
  using log_write_record = layout::log_write_record;
  using page_record = layout::page_record;
  using log_ref_instance = std::unique_ptr<log_write_record, tq::assert_deleter<log_write_record>>;
  // Takes the record's handle, the write's pages in block order and their
  // checksums; keeps the record (moves the handle away, returns true) or
  // declines it (releases the handle without freeing it, returns false).
  using replay_fn = std::function<bool(log_ref_instance, const std::vector<iovec>&, const std::vector<BlockChecksum>&)>;
  using SpacePool = rm::pool<rm::LockPolicy::per_thread, sched::device_scheduler>;

  struct page_key {
    uint64_t uid;
    uint16_t block_offset;
    friend bool operator==(const page_key&, const page_key&) = default;
  };
  struct page_key_hash {
    size_t operator()(const page_key& k) const noexcept { return size_t(k.uid ^ k.block_offset); }
  };

  // A machine waiting for pages; cancelled ones keep cnt_ and stay queued
  // until they reach the front.
  struct waiter {
    waiter(size_t cnt, iovec* iov, StateMachine* sm) : cnt_(cnt), iov_(iov), sm_(sm) {}
    size_t cnt_;
    iovec* iov_;
    StateMachine* sm_;
    uint64_t cost() const { return uint64_t(cnt_) << 12; }
    bool cancelled() const { return sm_ == nullptr; }
  };

  static constexpr uint8_t version_ = layout::current_version;
  static constexpr const char* version_str_ = "LOG";
  static constexpr size_t version_slot_ = layout::version_slot;
  static constexpr uint64_t header_size_ = layout::header_size;
  static constexpr uint32_t default_max_allocs_ = 65'536;
  static constexpr uint64_t default_log_size_ = 12ull << 20;
  static constexpr size_t max_pages_per_thread = 256;
  static constexpr size_t max_records_per_thread = 128;
  static constexpr const char* shm_name_ = "bufpool.shm";

  static buf_pool instance_;

  buf_pool();
  ~buf_pool();
  buf_pool(const buf_pool&) = delete;
  buf_pool& operator=(const buf_pool&) = delete;

  // Opens (or creates and formats) the object `name`: a name starting with
  // '/' is a plain file, any other a shared-memory object. A second call
  // returns 0 and changes nothing unless remove_previous is set.
  [[nodiscard]] int init(uint8_t version, const runtime_config& rt_conf, const char* name, bool remove_previous,
                         bool debug);
  [[nodiscard]] int reinit_rescan(uint8_t version, const char* name);
  void clear_and_unmap();
  uint64_t shm_size() const;
  bool initialized() const { return init_done_; }
  // True once the free lists reflect the log: formatted here, or replayed.
  bool scan_done() const { return scan_done_; }

  // Pages (shm_pool_alloc.cpp). Every call comes from an action of `sm`.
  void alloc(iovec* iov, size_t cnt, StateMachine& sm, sched::queue_parameters qp);
  void cancel_alloc(iovec* iov, size_t cnt, StateMachine& sm, uint64_t tag);
  // Takes pages only if it can without waiting (no event is sent). Nothing
  // in the daemon calls it; benches and tests do.
  [[nodiscard]] bool try_alloc(iovec* iov, size_t cnt);
  void free(iovec* iov, int cnt);
  void mprotectv(iovec* iov, int iovcnt, int prot);

  // Records.
  void log_reserve(rm::reservation& res, StateMachine& sm, sched::queue_parameters qp);
  void cancel_log_reserve(rm::reservation& res, StateMachine& sm, uint64_t tag);
  [[nodiscard]] bool log_try_reserve(rm::reservation& res);
  log_ref_instance log_write(rm::reservation& res, const net::Timestamp& ts, dm::dev_id dev, io::off offset,
                             const iovec* iov, int iovcnt, const BlockChecksum* checksums);
  void log_release(rm::reservation& res, log_ref_instance rec);
  void mark_data_freed(const log_write_record& rec);

  // Replay after a restart (shm_pool_replay.cpp); once per process.
  // Returns the newest write time the log holds for `node`, in a record of
  // any type (completed ones keep theirs until reused), 0 for none: the
  // earlier run handed that time out.
  uint64_t log_replay(net::node_id node, replay_fn fn);
  bool replayed() const { return replayed_; }

  // Read without the lock (early acknowledge, statistics).
  uint32_t max_allocs() const { return max_allocs_; }
  uint32_t num_records() const { return num_records_; }
  size_t free_list_size() const { return free_pages_.load(std::memory_order_relaxed); }
  uint64_t used_bytes() const { return (uint64_t(max_allocs_) - free_list_size()) * layout::page_size; }
  uint64_t allocated_unsafe() const;
  bool is_shm_buf(const void* p) const;
  uint64_t next_uid_value() const { return next_uid.load(std::memory_order_relaxed); }

  // A named crash point for tests: when set, log_write calls it after the
  // record's fields and page records are written, before the type store.
  static inline void (*before_type_store_hook)() = nullptr;
  // Another for tests: when set, free calls it with the pages before they
  // go back to a list.
  static inline void (*page_free_hook)(const iovec* iov, int cnt) = nullptr;

  // For tests and benches: how often lock_ was taken; the per-thread list
  // sizes of the calling thread; the global record list; the record budget.
  uint64_t lock_count() const { return lock_count_.load(std::memory_order_relaxed); }
  size_t thread_free_pages() const;
  size_t thread_free_records() const;
  size_t global_free_records();
  // Exact only while no thread works on the pool.
  size_t free_records_unsafe();
  SpacePool& log_space_pool() { return *log_space_pool_; }
  char* data_area() const { return buf_mem_; }
  log_write_record* records() const { return record_mem_; }
  page_record* page_records() const { return page_record_mem_; }

 private:
  friend class v2::buf_pool;

  struct alignas(64) PerThreadAlloc {
    PerThreadAlloc() = default;
    // Only while the lists are sized, before any thread uses them.
    PerThreadAlloc(PerThreadAlloc&& o) noexcept
        : free_list(std::move(o.free_list)), free_records(std::move(o.free_records)) {}
    std::vector<char*> free_list;  // under pages_lock
    std::vector<log_write_record*> free_records;
    // Uncontended but for a page waiter that takes the parked pages back.
    mutable tq::spinlock pages_lock;
  };
  static_assert(sizeof(PerThreadAlloc) == 64);
  using page_map = std::unordered_map<page_key, uint32_t, page_key_hash>;

  [[nodiscard]] int open_existing(uint8_t version, const runtime_config& rt_conf, const char* name, bool debug,
                                  uint64_t obj_size);
  [[nodiscard]] int check_log(const char* name) const;
  void do_init(uint8_t version, const runtime_config& rt_conf);
  void setup_sizes();
  void unmap();
  void init_space_pool(uint64_t size, uint64_t allocated);
  void free_pages(const std::vector<bool>& used);

  // shm_pool_alloc.cpp
  PerThreadAlloc& my_lists();
  bool alloc_fast(iovec* iov, size_t cnt, PerThreadAlloc& mine);
  bool alloc_locked(iovec* iov, size_t cnt, PerThreadAlloc& mine);
  std::unique_lock<tq::mutex> take_lock();
  void wake_up_waiters();
  void move_to_global(PerThreadAlloc& from, size_t keep);
  bool reclaim_parked_pages();
  void take_global(iovec* iov, size_t n);
  void set_free_count() { free_pages_.store(free_list_.size(), std::memory_order_relaxed); }
  log_write_record* take_record();
  void put_record(log_write_record* rec);
  uint32_t page_index(const void* base) const;
  void debug_alloc(const iovec* iov, size_t cnt);
  void debug_free(const iovec* iov, size_t cnt);

  // shm_pool_replay.cpp
  void scan_pages(page_map& map) const;
  void log_scan(const page_map& map);

  // shm_pool_v2.cpp (the upgrade)
  [[nodiscard]] int upgrade(int prev_version, const runtime_config& rt_conf, const char* name, bool debug);
  bool log_copy_replay(const v2::buf_pool& from, const v2::log_write_record& rec);

  std::atomic<uint64_t> next_uid{1};
  // Guards free_list_, record_free_list_, waiters_, in_use_ and the replay.
  tq::mutex lock_;
  sched::device_scheduler<waiter> waiters_;
  std::vector<char*> free_list_;
  // Fixed by init (the RPC thread, before workers use the pool).
  bool debug_ = false;
  bool init_done_ = false;
  bool scan_done_ = false;
  uint32_t num_records_ = 0;
  uint32_t max_allocs_ = 0;
  char* log_mem_ = nullptr;
  log_header* log_hdr_ = nullptr;
  // Replaced whole by init_space_pool (the scheduler cannot be assigned).
  std::unique_ptr<SpacePool> log_space_pool_ = std::make_unique<SpacePool>();
  // Entry i is used by the thread with dense id i; its page list is taken
  // by others (under lock_ and its pages_lock) only when a waiter is stuck.
  std::vector<PerThreadAlloc> per_thread_free_lists_;
  char* buf_mem_ = nullptr;
  log_write_record* record_mem_ = nullptr;
  page_record* page_record_mem_ = nullptr;
  // Guarded by lock_.
  std::vector<log_write_record*> record_free_list_;
  unique_fd fd_;
  std::set<char*> in_use_;
  // Mirrors for the unlocked readers; written under lock_.
  std::atomic<size_t> free_pages_{0};
  std::atomic<size_t> num_waiters_{0};
  std::atomic<uint64_t> lock_count_{0};
  size_t map_size_ = 0;
  bool replayed_ = false;
};

// The checks a name from the control plane must pass before it is opened:
// a shared-memory name holds no '/'; a path is absolute, has no ".." part,
// its parent is a directory and the target, when present, a regular file.
[[nodiscard]] tq::Status check_object_name(const char* name);

}  // namespace shm
