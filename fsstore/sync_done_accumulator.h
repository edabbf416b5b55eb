// SyncDoneAccumulator: batches 64-bit values (ids of transactions whose data
// was synced, LSNs of data that became stable) into one write-log record of
// a fixed type, so that thousands of completions cost one record.
//
// push runs on any thread and only takes lock_; wait_flush tells a machine
// once everything pushed before the call is in a record appended to the
// log. Everything else runs in the machine's own actions. A batch whose
// space the log never grants (the log shut down) tells its requester
// `failure`, never `success`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "fsstore/log.h"
#include "runtime/sm.h"
#include "runtime/tq_mutex.h"

class SyncDoneAccumulator : public StateMachine {
 public:
  // 256 values per record.
  static constexpr size_t default_max_size = 2048;

  enum State : uint32_t {
    accumulate = sm::begin_user_states,  // values gather; `done` starts a batch
    flush,                               // the batch is being appended
    log_reserve,                         // waiting for the batch's log space
    num_states = log_reserve,
  };

  // Values go to `log`, which outlives the machine. Start it with `create`,
  // end it with `destroy` (taken once the batch in progress is appended).
  SyncDoneAccumulator(Log& log, Log::RecordType type, size_t max_size = default_max_size);
  ~SyncDoneAccumulator() override;

  // Any thread, never waits. The push that fills a batch starts it.
  void push(uint64_t value);
  // `sm` gets `success` (data: this accumulator) once every value pushed
  // before the call is in a record appended to the log; the record is on
  // disk after a later sync of the log. `failure` when the log shut down.
  void wait_flush(StateMachine& sm);
  size_t max_size() const { return max_size_; }

  // Observation: values pushed and not yet taken into a batch.
  size_t pending_values();
  // Observation: records appended so far.
  uint64_t batches() const { return batches_.load(std::memory_order_relaxed); }
  // Race point for tests: runs in the batch's action right after the
  // pushed values were taken, before the log space is asked for.
  std::function<void()> after_swap;

  // Actions.
  void start_batch(sm::Event e, void* data);
  void append_batch(sm::Event e, void* data);
  void reserve_failed(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

  static sm::TransitionTable& table();

 private:
  // Fixed at construction.
  Log& log_;
  const size_t max_size_;
  const Log::RecordType record_type_;

  // Guarded by lock_: the values pushed since the last batch was taken.
  tq::mutex lock_;
  std::vector<uint8_t> data_;

  // The machine's own (one action at a time).
  std::vector<uint8_t> ready_data_;
  StateMachine* request_sm_ = nullptr;
  Tx tx_;
  std::atomic<uint64_t> batches_{0};
};
