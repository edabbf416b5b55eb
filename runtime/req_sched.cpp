/*
 * Carries requests from producers to workers: each queueing call adds one unit of new_requests
 * work under the mutex, and a worker's step takes the front item under the same mutex, then runs
 * it after unlocking. Items still queued stay visible to the engine's scan through mark_owned,
 * which walks origins, then volumes, under that lock.
 */
#include "runtime/req_sched.h"

#include "runtime/thread_pool.h"

namespace req {

// The storage holds a pointer to the machine, not the machine, hence the double indirection.
void NewRequest::run_sm(void* p) { (*static_cast<StateMachine**>(p))->run_start_event(sm::create, nullptr); }

void NewRequest::run() {
  // A moved-from request is never run.
  if (type_ == destroyed) TQ_ASSERT(0);
  ops_->run(storage_);
}

void NewRequest::mark_owned() {
  if (type_ == destroyed) TQ_ASSERT(0);
  if (owner_) owner_->mark();
}

RequestScheduler::RequestScheduler(const weights& w)
    : scheduler_({{sched::resync, w.resync_weight},
                  {sched::repl_add, w.repl_add_weight},
                  {sched::user_io, w.write_weight},
                  {sched::net_io, w.write_weight}}) {}

RequestScheduler& RequestScheduler::instance() {
  static RequestScheduler s;
  return s;
}

void RequestScheduler::added() {
  // Producers wake workers themselves once they have queued what they have.
  StateMachine::engine_.pool().work_added(tq::thread_pool::new_requests, 1);
}

void RequestScheduler::emplace(sched::parameters p, StateMachine& m) {
  std::lock_guard<tq::mutex> g(lock_);
  scheduler_.emplace(p.origin, p.device_queue, m, static_cast<uint32_t>(p.cost));
  added();
}

void RequestScheduler::process_new_request() {
  tq::thread_pool& pool = StateMachine::engine_.pool();
  std::unique_lock<tq::mutex> g(lock_);
  if (scheduler_.empty()) {
    pool.work_done(tq::thread_pool::new_requests);
    return;
  }
  NewRequest r(std::move(scheduler_.front()));
  scheduler_.pop();
  // Still under the lock that added() is called with: cleared after the unlock, this could wipe
  // out the announcement of a request queued in between.
  if (scheduler_.empty()) pool.work_done(tq::thread_pool::new_requests);
  g.unlock();
  r.run();
  pool.work_consumed(tq::thread_pool::new_requests, 1);
}

void RequestScheduler::mark_owned() {
  std::lock_guard<tq::mutex> g(lock_);
  for (auto& origin_queue : scheduler_.queues())
    for (auto& node : origin_queue.items_.queues())
      for (NewRequest& r : node.value.items_) r.mark_owned();
}

}  // namespace req
