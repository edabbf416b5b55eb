// What a resync draws on besides the coordinator's data store: the three
// budgets that bound the ranges and releases in flight (write-request slots,
// resync memory, read memory), the flush of a replication set that a
// resync runs before and after its scan, and the request scheduler that
// admits each range (origin resync, queued under its volume).
//
// One resync_env per process, built at start-up and shared by every resync;
// the pools synchronise themselves, the flusher is called from the resync's
// own actions. Nothing here fails: a budget that is short queues its asker.
#pragma once

#include <cstdint>
#include <memory>

#include "coordinator/request.h"
#include "runtime/exclusive_barrier.h"
#include "runtime/req_sched.h"
#include "runtime/reservation_pool.h"
#include "runtime/sched.h"

struct runtime_config;

namespace repair {

using budget_pool = rm::pool<rm::LockPolicy::thread_safe, sched::fifo_io_origin>;

struct resync_budgets {
  budget_pool write_requests;  // units: one per range or release in flight
  budget_pool resync_mem;      // bytes of the ranges' data
  budget_pool read_mem;        // bytes of the ranges' read replies
  resync_budgets(uint64_t write_slots, uint64_t resync_bytes, uint64_t read_bytes)
      : write_requests(write_slots, {{sched::io_origin::resync, 1}}),
        resync_mem(resync_bytes, {{sched::io_origin::resync, 1}}),
        read_mem(read_bytes, {{sched::io_origin::resync, 1}}) {}
  // max_pending_writes slots, half of resync_mem, read_mem.
  explicit resync_budgets(const runtime_config& c);
};

// The flush of a replication set for a resync: a child machine of the
// resync that reports child_done (itself as data). With quiesce it enters
// the set's modify barrier exclusively and keeps it until the resync lets
// the child go, after its proposal.
class rset_flusher {
 public:
  virtual ~rset_flusher() = default;
  virtual LinkedRequest* start(repl::coordinator::DataStore& ds, const rset_instance_ref& rset, bool quiesce,
                               StateMachine& parent) = 0;
  // The reported child's result; the child stays the resync's.
  virtual tq::Status result(LinkedRequest& child) = 0;
  // The resync lets the child go (and with it any barrier it holds).
  virtual void release(LinkedRequest& child) = 0;
};

// The set's own flush (FlushRSetRequest).
std::shared_ptr<rset_flusher> make_rset_flusher();

struct resync_env {
  std::shared_ptr<resync_budgets> budgets;
  std::shared_ptr<rset_flusher> flusher;
  // Null: the process's scheduler.
  req::RequestScheduler* scheduler = nullptr;
  req::RequestScheduler& admission() const { return scheduler ? *scheduler : req::RequestScheduler::instance(); }
};

}  // namespace repair
