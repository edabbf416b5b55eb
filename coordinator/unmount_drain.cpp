#include "coordinator/unmount_drain.h"

#include <chrono>
#include <cstdint>

#include "coordinator/device.h"
#include "coordinator/sm_registry.h"
#include "runtime/sm_type_ids.h"

namespace repl::coordinator {

namespace {

using sm::Transition;
using sm::TransitionTable;

enum : uint32_t { waiting = sm::begin_user_states, num_states = waiting };
Transition cells[(num_states + 1) * sm::num_events];
const char* const names[num_states + 1] = {"UnmountDrain::invalid", "UnmountDrain::start", "UnmountDrain::end",
                                           "UnmountDrain::waiting"};
uint16_t watch[num_states + 1] = {};
TransitionTable drain_table{sm::num_events, num_states, cells, names, watch, 0, 0, sm::type_id::UnmountFlushRequest};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  build_cells(drain_table, {
                               // start: count the device's other machines
                               {start, create, waiting, action(&UnmountDrain::look)},
                               // waiting: the count came (data); none left ends the machine
                               {waiting, next, waiting, action(&UnmountDrain::counted)},
                               {waiting, timer_expired, waiting, action(&UnmountDrain::look)},
                               {waiting, no_pending_io, end, action(&UnmountDrain::finish)},
                               // broadcasts to the device's active requests
                               {waiting, resync_failure, waiting, null, true},
                               {waiting, node_down, waiting, null, true},
                               {end, any_event, end, null, true},
                           });
  // The slot of the unmount flush, which replaces this machine.
  return register_table("UnmountFlushRequest", drain_table);
}
const bool registered = build();

constexpr auto period = std::chrono::milliseconds(10);

}  // namespace

sm::TransitionTable& UnmountDrain::table() {
  (void)registered;
  (void)table_names;
  return drain_table;
}

UnmountDrain::UnmountDrain(tq::intrusive_ptr<Device> dev, ClusterInterface* cluster, cdb::op_id op_id)
    : StateMachine(table()),
      dev_(std::move(dev)),
      cluster_(cluster),
      op_id_(op_id),
      timer_([this](tq::timer_list::timer&) { send_event(sm::timer_expired, nullptr); }) {}

UnmountDrain::~UnmountDrain() = default;

void UnmountDrain::run() { send_start_event(sm::create, nullptr); }

bool UnmountDrain::match_filter(const sm::Filter& f) const {
  return f.type == sm::Filter::any || (f.type == sm::Filter::coordinator_device && f.ptr == dev_.get());
}

void UnmountDrain::look(sm::Event, void*) {
  // The visit runs in the engine's scan, on another worker; the count comes
  // back as the data of `next`. The machine stays alive meanwhile.
  others_.store(0, std::memory_order_relaxed);
  sm::for_each(
      sm::Filter{sm::Filter::coordinator_device, dev_.get()},
      [this](StateMachine& m) {
        if (&m != this) others_.fetch_add(1, std::memory_order_relaxed);
      },
      [this] { send_event(sm::next, reinterpret_cast<void*>(uintptr_t(others_.load(std::memory_order_relaxed)))); });
}

void UnmountDrain::counted(sm::Event, void* data) {
  if (reinterpret_cast<uintptr_t>(data) == 0) {
    send_self(sm::no_pending_io, nullptr);
    return;
  }
  if (tq::timer_list::instance.initialized())
    tq::timer_list::instance.add(timer_, period);
  else
    send_event(sm::timer_expired, nullptr);  // no wheel (a test): look again at once
}

void UnmountDrain::finish(sm::Event, void*) {
  // The timer fired before the last look; del waits out a callback still
  // finishing on the wheel's thread.
  if (tq::timer_list::instance.initialized()) tq::timer_list::instance.del(timer_);
  dev_->unmount_complete();
  if (cluster_) cluster_->block_state_op_complete(op_id_, tq::Status::ok);
  release();
}

}  // namespace repl::coordinator
