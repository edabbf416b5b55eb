/*
 * Runs a two-step state machine for one block: create queues for its byte-range lock at the
 * device, and lock_acquired runs the release and moves to end. With the lock held, the release
 * looks for overlapping writes in the device's cache and, finding none, queues a write-done record
 * for each node of the set. On either outcome it gives back the lock and the write-request slot
 * and then tells the resync request, which releases this object.
 */
#include "repair/resync_release.h"

#include "coordinator/data_store.h"
#include "coordinator/device.h"
#include "coordinator/rset.h"
#include "coordinator/write_done.h"
#include "repair/resync_merge.h"
#include "repair/resync_request.h"
#include "runtime/tq_assert.h"
#include "trace/tq_request_tp.h"

namespace {

using sm::ActionFunc;
using sm::Transition;
using sm::TransitionTable;
using RT = ResyncReleaseTimestamps;

enum : uint32_t { acquire_lock_state = sm::begin_user_states, num_states = acquire_lock_state };
Transition cells[(num_states + 1) * sm::num_events];
const char* const names[num_states + 1] = {"ResyncReleaseTimestamps::invalid", "ResyncReleaseTimestamps::start",
                                           "ResyncReleaseTimestamps::end", "ResyncReleaseTimestamps::acquire_lock"};
uint16_t watch[num_states + 1] = {};
TransitionTable the_table{sm::num_events, num_states, cells, names, watch, 0, 0, sm::type_id::ResyncReleaseTimestamps};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  build_cells(the_table, {{start, create, acquire_lock_state, action(&RT::acquire_lock)},
                      {acquire_lock_state, lock_acquired, end, action(&RT::release_timestamps)}});
  // Stop and membership events leave both states as they are. Once the lock has been asked for,
  // lock_acquired is what moves the request on, so lock and slot are given back on one path.
  for (uint32_t s : {uint32_t(acquire_lock_state), uint32_t(end)})
    for (Event e : {cancel_local, cancel_remote, conflict_failure, node_down, resync_retry, resync_success, rset_flush,
                    version_change})
      build_cells(the_table, {{s, e, s, null, true}});
  build_cells(the_table, {{end, resync_failure, end, null, true}});
  return register_table("ResyncReleaseTimestamps", the_table);
}
const bool registered = build();

}  // namespace

ResyncReleaseTimestamps::ResyncReleaseTimestamps(gc::ptr<repl::coordinator::Device>&& dev,
                                                 const rset_instance_ref& rset, io::range range,
                                                 const net::Timestamp& ts, ResyncRequest& parent,
                                                 rm::reservation&& req_res,
                                                 std::shared_ptr<repair::resync_budgets> budgets)
    : ReplRequest(the_table, *dev->ds(), dev, req::flags(), req::no_kernel_id, &parent),
      brlock_(tq::brlock_type::resync, range, this),
      ts_(ts),
      req_res_(std::move(req_res)),
      rset_hold_(rset),
      budgets_(std::move(budgets)) {
  (void)registered;
  // rset_hold_ keeps the instance referenced for as long as this request works through rset_.
  set_rset(rset_hold_.get());
}

// The slot must be back in its budget by now; release_timestamps returns it on both outcomes.
ResyncReleaseTimestamps::~ResyncReleaseTimestamps() { TQ_ASSERT(!req_res_.reserved()); }

void ResyncReleaseTimestamps::run() { run_start_event(sm::create, nullptr); }

void ResyncReleaseTimestamps::acquire_lock(sm::Event, void*) { dev_->lock_map_.acquire(brlock_); }

void ResyncReleaseTimestamps::release_timestamps(sm::Event, void*) {
  const io::range r = brlock_.range();
  if (!dev_->mounted_cache_.lookup(r)) {
    // Whole blocks only.
    const uint64_t b = resync::block_size;
    // The start rounds down and the end rounds up: with 4096-byte blocks, 5000 to 9000 becomes
    // 4096 to 12288, which is two blocks.
    const uint64_t start = r.start().to_ulong() / b * b;
    const uint64_t end = (r.end().to_ulong() + b - 1) / b * b;
    const ReplicationSetInstance& i = *rset_;
    const net::BlockLocator bl{dev_->id(), io::off(start), i.repl_set_id(), 0};
    const dm::node_list none;
    tracepoint(tq_request, resync_write_done, id(), identity(), dev_->id(), io::off(start), io::len(end - start), 4);
    for (net::node_id16 n : i.nodes()) {
      ds_.write_done().add_write_done(net::node_id(n), uint32_t((end - start) / b), bl, ts_, none.begin(), none.end());
      i.parent()->add_resync_stat(net::node_id(n), ReplicationSet::resync_counter::blocks_timestamp_done, 1);
    }
  }
  // The event goes last because release_done in the resync request releases this object; lock and
  // slot have to be given back before that.
  dev_->lock_map_.release(brlock_);
  budgets_->write_requests.release(req_res_);
  parent_sm_->send_event(sm::release_timestamps_child_done, this);
}
