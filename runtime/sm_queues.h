// The queues a state machine keeps its events in.
//
// self_events_ is touched only by the thread that holds the machine's claim;
// pending_events_ has many producers serialised by the slot's queue_locked
// bit, and the running thread takes the whole queue at once under the same
// bit (one hand-over per burst of events rather than one per event).
#pragma once

#include <deque>

#include "runtime/sm_event.h"

namespace sm {

struct event_record {
  Event event_;
  void* data_;
};

namespace detail {
using event_ring = std::deque<event_record>;
using pending_ring = std::deque<event_record>;
}  // namespace detail

}  // namespace sm
