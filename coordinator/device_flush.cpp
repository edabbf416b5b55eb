// Flush batching of a coordinator device: whether a kernel flush runs in
// full or is answered early and folded into the timer's system flush, the
// timer, the recording of flush results, and the early-acknowledge
// threshold. Counters, timer flags and degraded bits change under lock_;
// the last flush status is one atomic word that flush_complete exchanges.
#include "coordinator/device_flush.h"

#include <algorithm>
#include <climits>

#include "coordinator/device.h"
#include "coordinator/request.h"
#include "runtime/dprintf.h"
#include "trace/tq_request_tp.h"

namespace repl::coordinator {

std::atomic<Device::flush_clock::duration> Device::device_flush_period{std::chrono::milliseconds(500)};
std::atomic<int> Device::device_flush_count_high{128};
std::atomic_bool Device::read_checksum_{true};
std::atomic<Device::flush_clock::duration> Device::rset_degraded_timeout_period_{Device::flush_clock::duration(0)};
Device::flush_clock::time_point (*Device::flush_now)() = &Device::flush_clock::now;
tq::timer_list* Device::flush_timers = &tq::timer_list::instance;
std::atomic<flush_runner*> Device::flush_runner_{nullptr};
std::atomic<page_pool_view*> Device::page_pool_{nullptr};

uint64_t early_ack_bytes(uint64_t max_allocations, int32_t percentage) {
  const uint64_t pct = uint64_t(std::clamp<int32_t>(percentage, 0, 100));
  return max_allocations * pool_page_size * pct / 4 / 25;
}

void Device::set_device_runtime_config(const runtime_config& conf) {
  device_flush_count_high.store(int(std::min<uint64_t>(conf.device_flush_count_high, INT_MAX)),
                                std::memory_order_relaxed);
  device_flush_period.store(conf.device_flush_period, std::memory_order_relaxed);
  rset_degraded_timeout_period_.store(conf.rset_degraded_timeout_period, std::memory_order_relaxed);
  if (!conf.read_chksum_coordinator || conf.read_chksum_target)
    read_checksum_.store(conf.read_chksum_coordinator);
  else
    LOG_WARN("%s: cannot enable coordinator read checksum, target read checksum is off", "set_device_runtime_config");
}

void Device::setup_early_ack(const cdb::block_state& state) {
  const page_pool_view* pool = page_pool_.load(std::memory_order_acquire);
  early_ack_threshold_.store(early_ack_bytes(pool ? pool->max_allocations() : 0, state.early_ack_threshold),
                             std::memory_order_relaxed);
}

bool Device::can_early_ack() const {
  const page_pool_view* pool = page_pool_.load(std::memory_order_acquire);
  if (!pool) return false;
  const uint64_t max = pool->max_allocations(), free = pool->free_entries();
  const uint64_t used = free < max ? max - free : 0;
  return used * pool_page_size <= early_ack_threshold_.load(std::memory_order_relaxed);
}

bool Device::can_delay_flush() const {
  const cdb::block_state& b = curr_cdb_state_.get()->block_state();
  // A flush mode the control plane sent but this node does not know runs
  // every flush in full.
  if (b.flush_mode != FlushMode::delayed && b.flush_mode != FlushMode::skip) return false;
  if (last_flush_status() != tq::Status::ok || b.abort_on_failure) return false;
  std::lock_guard g(lock_);
  if (std::none_of(rset_degraded_.begin(), rset_degraded_.end(), [](bool d) { return d; })) return true;
  const flush_clock::duration period = rset_degraded_timeout_period_.load(std::memory_order_relaxed);
  if (period == flush_clock::duration(0)) return false;
  return flush_now() - rset_degraded_detected_timestamp_ < period;
}

bool Device::enqueue_flush() {
  std::lock_guard g(lock_);
  if (curr_cdb_state_.get()->block_state().flush_mode == FlushMode::skip) return true;
  if (++flush_accumulated_count_ >= device_flush_count_high.load(std::memory_order_relaxed)) return false;
  if (!timer_active_) flush_timer_add();
  return true;
}

void Device::flush_timer_add() {
  flush_timers->add(flush_timer_, device_flush_period.load(std::memory_order_relaxed));
  timer_active_ = true;
}

bool Device::process_sync_write() { return can_delay_flush() && enqueue_flush(); }

void Device::process_flush(uint32_t flags, uint64_t unique) {
  flush_runner* runner = flush_runner_.load(std::memory_order_acquire);
  if (!runner) {
    LOG_ERROR("dev %ld: no flush machinery, kernel flush %lu dropped", long(id_), (unsigned long)unique);
    return;
  }
  if (process_sync_write()) {
    if (early_ack_threshold_.load(std::memory_order_relaxed) == 0) {
      tracepoint(tq_request, frd_reply, uint64_t(id_), unique);
      runner->reply_kernel(*this, unique, tq::Status::ok);
      return;
    }
    req::flags f(flags);
    f.set(req::flag::delay_flush);
    runner->run_flush(*this, uint32_t(f.to_ulong()), unique);
    return;
  }
  runner->run_flush(*this, flags, unique);
}

void Device::flush_timer_cb(tq::timer_list::timer&) {
  {
    std::lock_guard g(lock_);
    if (curr_cdb_state_.get()->shutdown_) {
      timer_active_ = false;
      return;
    }
    if (timer_flush_pending_) {
      // The previous system flush still runs: look again a period later.
      flush_timer_add();
      return;
    }
    ++flush_timer_count_;
    timer_flush_pending_ = true;
    timer_active_ = false;
  }
  tq::intrusive_ptr<Device> self(this, tq::ref_action::clone);
  auto done = [self](tq::Status s) { self->timer_flush_complete(s); };
  if (flush_runner* runner = flush_runner_.load(std::memory_order_acquire))
    runner->run_system_flush(*this, std::move(done));
  else
    done(tq::Status::not_supported);
}

void Device::timer_flush_complete(tq::Status status) {
  std::lock_guard g(lock_);
  if (status != tq::Status::ok) {
    LOG_WARN("SystemFlush failed with status %d for dev %ld", int(status), long(id_));
    // Nobody waits for a system flush: the next successful flush reports it.
    last_flush_status_.store(unreported_failure | uint32_t(int32_t(status)));
  }
  timer_flush_pending_ = false;
  flush_accumulated_count_ = 0;
}

tq::Status Device::flush_complete(tq::Status status) {
  // One exchange: of flushes completing together exactly one takes over an
  // unreported failure. A failed flush reports its own status, which covers
  // an earlier failure as well.
  const uint64_t old = last_flush_status_.exchange(uint32_t(int32_t(status)));
  if (status != tq::Status::ok) return status;
  if (curr_cdb_state_.get()->block_state().flush_mode == FlushMode::strict) return status;
  if (!(old & unreported_failure)) return tq::Status::ok;
  const tq::Status earlier(int32_t(old & 0xFFFFFFFFu));
  LOG_ERROR("dev %ld: flush fails with %d: a system flush before it failed", long(id_), earlier.value());
  return earlier;
}

int Device::flush_accumulated_count() const {
  std::lock_guard g(lock_);
  return flush_accumulated_count_;
}

int Device::flush_timer_count() const {
  std::lock_guard g(lock_);
  return flush_timer_count_;
}

bool Device::flush_timer_active() const {
  std::lock_guard g(lock_);
  return timer_active_;
}

void Device::stop_flush_timer() {
  if (flush_timers && flush_timers->initialized()) flush_timers->del(flush_timer_);
  std::lock_guard g(lock_);
  timer_active_ = false;
}

}  // namespace repl::coordinator
