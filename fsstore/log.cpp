// Log construction and accessors; Tx and SyncTx.
#include "fsstore/log.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "control/engine/runtime_config.h"
#include "control/engine/storage_config.h"
#include "fsstore/writeback.h"
#include "runtime/blocking_guard.h"
#include "runtime/sm.h"
#include "runtime/tq_assert.h"

// Builds a log object with its ring, places the page being filled, answers position and space
// queries under the lock, and delivers the outcome of a wait to a transaction. Construction only
// allocates the ring; init_new_page later sets the LSNs and the page header that appending relies
// on. A transaction carries reserved bytes that appends use up, and it hears of success or
// abandonment either as an event to its machine or, in SyncTx, through a condition variable.
std::atomic<uint64_t> Log::next_txid_{0};

void Log::ring_deleter::operator()(void* p) const { munmap(p, buffer_size); }

namespace {

// Anonymous pages: page aligned and zero-filled without touching 16 MiB up
// front.
uint8_t* alloc_ring() {
  void* p = mmap(nullptr, Log::buffer_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

// With the option at 0 and the default 256 MiB cache, the limit is 268435456 / 3 = 89478485 bytes.
// Once the dirty data of committed dependents exceeds it, writev schedules a write unasked.
io::len dependency_limit(const Log::options& o) {
  return io::len(o.log_max_write_dependency_size != 0 ? o.log_max_write_dependency_size
                                                      : o.writeback_cache_mem / 3);
}

}  // namespace

Log::Log(const options& o, std::string path)
    : path_(std::move(path)),
      page_size_(uint64_t(sysconf(_SC_PAGESIZE))),
      max_sync_waiters_dirty_data_(dependency_limit(o)),
      debug_log_refs_(o.debug_log_refs),
      buf_(alloc_ring()),
      hdr_(reinterpret_cast<PageHeader*>(buf_.get())) {}

Log::Log(const runtime_config& conf, std::string path) : Log(options_from(conf), std::move(path)) {}

Log::Log(const runtime_config& conf, const config::Storage& storage) : Log(conf, path(storage)) {}

Log::options Log::options_from(const runtime_config& conf) {
  options o;
  o.log_max_write_dependency_size = conf.log_max_write_dependency_size;
  o.writeback_cache_mem = conf.writeback_cache_mem;
  o.debug_log_refs = conf.debug_log_refs;
  return o;
}

// A log destroyed with batches still queued (one never shut down) takes
// them out of the writeback list first, so no worker writes through it.
Log::~Log() {
  bool queued;
  {
    std::lock_guard<tq::mutex> g(lock_);
    // The two LSNs are equal when every scheduled batch has completed. The lock is dropped before
    // the writeback list is called.
    queued = !shutdown_ && unscheduled_lsn_ != stable_lsn_;
  }
  if (queued) io::writeback_list::instance_.log_shutdown(*this);
}

std::string Log::path(const std::string& journal_device, const std::string& base_dir_md) {
  return journal_device.empty() ? base_dir_md + "/log" : journal_device;
}

std::string Log::path(const config::Storage& storage) { return path(storage.journal_device, storage.base_dir_md); }

void Log::preinit(const config::Storage& storage) { preinit(storage.journal_device, storage.base_dir_md); }

// fetch_add returns the old value, so adding 1 makes the first id 1; writev asserts that an id is
// not 0. Relaxed order is enough because only uniqueness matters.
uint64_t Log::next_txid() { return next_txid_.fetch_add(1, std::memory_order_relaxed) + 1; }

void Log::init_new_page(lsn_t page_lsn) {
  std::lock_guard<tq::mutex> g(lock_);
  TQ_ASSERT(page_lsn % page_size_ == 0);
  const uint32_t version = disk_header_.version_ != 0 ? disk_header_.version_ : version_;
  // The ring slot is the LSN modulo 16 MiB: page_lsn 16781312 lands at offset 4096.
  hdr_ = reinterpret_cast<PageHeader*>(buf_.get() + page_lsn % buffer_size);
  new (hdr_) PageHeader(log_fmt::page_magic, version, page_lsn);
  // Everything before this page counts as on disk, and no batch is outstanding.
  stable_lsn_ = unscheduled_lsn_ = page_lsn;
  // The header is part of the LSN space, so the first record starts right after it.
  lsn_ = page_lsn + hdr_->size();
}

Log::lsn_t Log::lsn() const {
  std::lock_guard<tq::mutex> g(lock_);
  return lsn_;
}
Log::lsn_t Log::stable_lsn() const {
  std::lock_guard<tq::mutex> g(lock_);
  return stable_lsn_;
}
Log::lsn_t Log::unscheduled_lsn() const {
  std::lock_guard<tq::mutex> g(lock_);
  return unscheduled_lsn_;
}
uint64_t Log::available() const {
  std::lock_guard<tq::mutex> g(lock_);
  return available_;
}
uint64_t Log::buf_available() const {
  std::lock_guard<tq::mutex> g(lock_);
  return buf_available_;
}
uint32_t Log::page_hdr_size() const {
  std::lock_guard<tq::mutex> g(lock_);
  return hdr_->size();
}

// Tx

Tx::Tx(StateMachine* sm) : id_(Log::next_txid()), sm_(sm) {}

// Emptying the source's reservation keeps the bytes owned once and lets its destructor's assertion
// hold.
Tx::Tx(Tx&& o) noexcept
    : reserved_(std::exchange(o.reserved_, 0)), id_(o.id_), commit_lsn_(o.commit_lsn_), sm_(o.sm_) {}

Tx& Tx::operator=(Tx&& o) noexcept {
  TQ_ASSERT(reserved_ == 0);
  reserved_ = std::exchange(o.reserved_, 0);
  id_ = o.id_;
  commit_lsn_ = o.commit_lsn_;
  sm_ = o.sm_;
  return *this;
}

// Leftover bytes must go back to the log before destruction; a committing writev does this itself.
Tx::~Tx() { TQ_ASSERT(!reserved_); }

void Tx::wait_done() {
  if (sm_ != nullptr) sm_->send_event(sm::Event::success, this);
}

void Tx::release() {
  if (sm_ != nullptr) sm_->send_event(sm::Event::failure, this);
}

// The assertion keeps the unsigned subtraction from wrapping.
void Tx::consume_reservation(uint64_t len) {
  TQ_ASSERT(reserved_ >= len);
  reserved_ -= len;
}

// Only the pointer is kept, so the waiter must outlive its notification. A committing writev
// queues it at the commit LSN, or releases it if the log has shut down.
void Tx::add_dependency(Log::waiter& waiter, io::len dirty_size) {
  dependents_.push_back(&waiter);
  dirty_data_size_ += dirty_size;
}

// SyncTx

void SyncTx::wait_done() {
  // Notifying under the lock matters: the waiter may own this object on its stack, and cannot
  // leave wait() and destroy cond_ until the lock is free.
  std::lock_guard<std::mutex> g(lock_);
  done_ = true;
  cond_.notify_all();
}

// The log shut down before the wait was over: the waiter learns it from
// wait()'s status rather than sleeping for ever.
void SyncTx::release() {
  std::lock_guard<std::mutex> g(lock_);
  status_ = tq::Status::shutdown;
  done_ = true;
  cond_.notify_all();
}

tq::Status SyncTx::wait() {
  tq::blocking_guard g;
  std::unique_lock<std::mutex> lk(lock_);
  // The predicate covers a notification that arrived before the wait began, as well as spurious
  // wake-ups.
  cond_.wait(lk, [&] { return done_; });
  return status_;
}
