#include "fsstore/sync_done_accumulator.h"

#include <sys/uio.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "runtime/sm_type_ids.h"

namespace {

using S = SyncDoneAccumulator;

sm::Transition cells[(S::num_states + 1) * sm::num_events];
const char* const names[S::num_states + 1] = {
    "SyncDoneAccumulator::invalid",    "SyncDoneAccumulator::start", "SyncDoneAccumulator::end",
    "SyncDoneAccumulator::accumulate", "SyncDoneAccumulator::flush", "SyncDoneAccumulator::log_reserve"};
uint16_t watch[S::num_states + 1] = {};
sm::TransitionTable sdacc_table{sm::num_events, S::num_states, cells, names, watch, 0, 0, sm::type_id::SyncDoneAccumulator};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc defer = &StateMachine::defer_action;
  build_cells(sdacc_table, {
                          {start, create, S::accumulate, null},
                          // accumulate: pushes gather; `done` (full batch or a waiter) takes them
                          {S::accumulate, done, S::log_reserve, action(&S::start_batch)},
                          {S::accumulate, destroy, end, action(&S::finish)},
                          {S::accumulate, cancel_local, S::accumulate, null, true},
                          {S::accumulate, cancel_remote, S::accumulate, null, true},
                          // log_reserve: the batch waits for its log space
                          {S::log_reserve, success, S::flush, action(&S::append_batch)},
                          {S::log_reserve, failure, S::accumulate, action(&S::reserve_failed)},
                          {S::log_reserve, done, S::log_reserve, defer, true},
                          {S::log_reserve, destroy, S::log_reserve, defer, true},
                          {S::log_reserve, cancel_local, S::log_reserve, null, true},
                          {S::log_reserve, cancel_remote, S::log_reserve, null, true},
                          // flush: appended; the action's own success goes back to accumulate
                          {S::flush, success, S::accumulate, null},
                          {S::flush, done, S::flush, defer, true},
                          {S::flush, destroy, S::flush, defer, true},
                          {S::flush, cancel_local, S::flush, null, true},
                          {S::flush, cancel_remote, S::flush, null, true},
                          // end: released; late requests are never run
                          {end, done, end, defer, true},
                          {end, destroy, end, defer, true},
                          {end, cancel_local, end, null, true},
                          {end, cancel_remote, end, null, true},
                          {end, resync_failure, end, null, true},
                          {end, resync_retry, end, null, true},
                          {end, resync_success, end, null, true},
                          {end, version_change, end, null, true},
                      });
  return register_table("SyncDoneAccumulator", sdacc_table);
}
const bool registered = build();

}  // namespace

sm::TransitionTable& SyncDoneAccumulator::table() {
  (void)registered;
  return sdacc_table;
}

SyncDoneAccumulator::SyncDoneAccumulator(Log& log, Log::RecordType type, size_t max_size)
    : StateMachine(table()), log_(log), max_size_(max_size), record_type_(type), tx_(this) {
  data_.reserve(max_size_);
  ready_data_.reserve(max_size_);
}

SyncDoneAccumulator::~SyncDoneAccumulator() = default;

void SyncDoneAccumulator::push(uint64_t value) {
  bool full;
  {
    std::lock_guard<tq::mutex> g(lock_);
    const bool below = data_.size() < max_size_;
    const size_t at = data_.size();
    data_.resize(at + sizeof value);
    memcpy(data_.data() + at, &value, sizeof value);
    // Only the push that crosses the size starts a batch: later ones until
    // the swap would only queue empty requests.
    full = below && data_.size() >= max_size_;
  }
  if (full) send_event(sm::done, nullptr);
}

size_t SyncDoneAccumulator::pending_values() {
  std::lock_guard<tq::mutex> g(lock_);
  return data_.size() / sizeof(uint64_t);
}

void SyncDoneAccumulator::wait_flush(StateMachine& sm) { send_event(sm::done, &sm); }

void SyncDoneAccumulator::start_batch(sm::Event, void* data) {
  {
    std::lock_guard<tq::mutex> g(lock_);
    data_.swap(ready_data_);
  }
  request_sm_ = static_cast<StateMachine*>(data);
  // A copy: the hook may replace itself.
  if (auto hook = after_swap) hook();
  // A fresh id: the previous batch's transaction committed with its record.
  tx_ = Tx(this);
  log_.reserve(tx_, 1, ready_data_.size(), sched::parameters(sched::user_io, sched::queue_parameters{0, 1}, 0));
}

void SyncDoneAccumulator::append_batch(sm::Event, void*) {
  const iovec iov{ready_data_.data(), ready_data_.size()};
  (void)log_.writev(tx_, record_type_, io::data_desc(&iov, 1), ready_data_.size(), 0, Log::add_commit);
  ready_data_.clear();
  batches_.fetch_add(1, std::memory_order_relaxed);
  if (request_sm_ != nullptr) std::exchange(request_sm_, nullptr)->send_event(sm::success, this);
  send_self(sm::success, nullptr);
}

void SyncDoneAccumulator::reserve_failed(sm::Event, void*) {
  // The log shut down before it granted the space: nothing of the batch is
  // in the log, so its requester must not be told that it is.
  ready_data_.clear();
  if (request_sm_ != nullptr) std::exchange(request_sm_, nullptr)->send_event(sm::failure, this);
}

void SyncDoneAccumulator::finish(sm::Event, void*) { release(); }
