// The queues a state machine keeps its events in.
//
// self_events_ is touched only by the thread that holds the machine's claim;
// pending_events_ has many producers serialised by the slot's queue_locked
// bit and one consumer, the running thread, which pops without a lock.
#pragma once

#include "runtime/queue.h"
#include "runtime/spsc_queue.h"

#include "runtime/sm_event.h"

namespace sm {

struct event_record {
  Event event_;
  void* data_;
};

namespace detail {
using event_ring = tq::queue<event_record, 4>;
using pending_ring = tq::spsc_queue<event_record, 4, 16>;
}  // namespace detail

}  // namespace sm
