// The table "WriteReplSendOnly": a replicated write child reduced to
// sending. It takes its barriers and its lock, reserves its log room and
// sends, restarts on a newer membership or after a lock conflict with a
// resync, and leaves the cache once the quorum answered either way (it does
// not wait for the write to be durable). Registered for the machines that
// name it; no request of the coordinator runs on it today.
#include <string>
#include <vector>

#include "coordinator/sm_registry.h"
#include "coordinator/write_repl_request.h"

namespace {

using namespace write_sm;
// This is the highest state index, not a count, so the arrays below hold num_states + 1 entries to
// give index 0 a place too.
constexpr uint32_t num_states = last_repl;
sm::Transition cells[(num_states + 1) * sm::num_events];
const char* names[num_states + 1];
uint16_t watch[num_states + 1] = {};
sm::TransitionTable send_only_table{sm::num_events, num_states, cells, names, watch, 5, 0,
                                    sm::type_id::WriteReplSendOnly};

bool build() {
  using namespace sm;
  using W = WriteReplRequest;
  // The table keeps bare pointers into these strings, so they must outlive build(). All of them
  // are pushed before the first c_str() is taken, because growth of the vector could move a string
  // and leave its pointer dangling.
  static std::vector<std::string> full;
  for (const char* n : {"invalid", "start", "end"}) full.push_back(std::string("WriteReplSendOnly::") + n);
  // Position is the state number: 0 to 2 are the fixed names above and repl_state_names starts at
  // 3, so its order must match the state enumeration.
  for (const char* n : repl_state_names) full.push_back(std::string("WriteReplSendOnly::") + n);
  for (uint32_t i = 0; i <= num_states; ++i) names[i] = full[i].c_str();
  auto& t = send_only_table;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc defer = &StateMachine::defer_action;
  // The states a send-only write passes through between start and end. One added to the rows below
  // belongs here too, or it gets no cells for the notices that can arrive at any moment.
  const uint32_t used[] = {write_sm::wait_barriers, write_sm::lock,         write_sm::buf_pool_reserve,
                           write_sm::send_requests, write_sm::wait_version, write_sm::restart,
                           reacquire_barriers,      write_sm::upgrade_lock, wait_conflict_failure,
                           write_sm::remove_from_cache};
  for (uint32_t s : used) {
    build_cells(t, {{s, version_change, s, action(&ReplRequest::version_update), true}});
    // Ignored by default. With flush_complete and writeback_complete among them, durability never
    // moves this machine.
    for (Event e : {cancel_local, cancel_remote, conflict_failure, flush_complete, lock_acquired, node_down,
                    resync_retry, rset_flush, writeback_complete})
      build_cells(t, {{s, e, s, null, true}});
    // These are deferred rather than dropped; of the four, only removed_from_cache gets a row of
    // its own below, in remove_from_cache.
    for (Event e : {removed_from_cache, resync_failure, resync_success, storage_full})
      build_cells(t, {{s, e, s, defer, true}});
  }
  for (Event e : {cancel_local, cancel_remote, conflict_failure, flush_complete, lock_acquired, node_down,
                  resync_retry, rset_flush, writeback_complete, resync_failure, resync_success, version_change})
    build_cells(t, {{end, e, end, null, true}});
  // These rows come after the defaults because they replace some of them, such as lock_acquired in
  // lock. A version mismatch while sending goes through wait_version and restart back to
  // buf_pool_reserve, so log room is reserved again but the lock state is not re-entered. A
  // conflict in lock goes to wait_conflict_failure, then on lock_acquired to reacquire_barriers
  // and upgrade_lock, and joins the same path at buf_pool_reserve. Both quorum results lead to
  // remove_from_cache, and finish runs only once removed_from_cache arrives.
  build_cells(t, {
      {end, removed_from_cache, end, defer, true},
      {end, storage_full, end, defer, true},
      {start, create, write_sm::wait_barriers, action(&LinkedRequest::wait_barriers)},
      {start, destroy, write_sm::remove_from_cache, action(&W::cache_remove)},
      {write_sm::wait_barriers, modify_barrier_acquired, write_sm::wait_barriers, action(&W::modify_barrier_acquired)},
      {write_sm::wait_barriers, success, write_sm::lock, action(&W::acquire_lock)},
      {write_sm::lock, lock_acquired, write_sm::buf_pool_reserve, action(&W::buf_pool_reserve)},
      {write_sm::lock, conflict_failure, wait_conflict_failure, action(&W::wait_resync)},
      {write_sm::upgrade_lock, lock_acquired, write_sm::buf_pool_reserve, action(&W::buf_pool_reserve)},
      {write_sm::upgrade_lock, conflict_failure, wait_conflict_failure, action(&W::wait_resync)},
      {write_sm::buf_pool_reserve, success, write_sm::send_requests, action(&W::send_requests)},
      {write_sm::send_requests, receive_reply, write_sm::send_requests, action(&W::process_response), true},
      {write_sm::send_requests, success, write_sm::send_requests, action(&W::reservation_success), true},
      {write_sm::send_requests, retry, write_sm::send_requests, action(&W::send_requests)},
      {write_sm::send_requests, version_mismatch, write_sm::wait_version, action(&ReplRequest::wait_version)},
      {write_sm::send_requests, quorum_success, write_sm::remove_from_cache, action(&W::cache_remove)},
      {write_sm::send_requests, quorum_failure, write_sm::remove_from_cache, action(&W::cache_remove)},
      {write_sm::wait_version, create, write_sm::restart, action(&W::restart)},
      {write_sm::wait_version, version_change, write_sm::wait_version, action(&ReplRequest::wait_version)},
      {write_sm::restart, create, write_sm::buf_pool_reserve, action(&W::buf_pool_reserve)},
      // A device gone meanwhile ends the write, as in the full table.
      {write_sm::restart, destroy, write_sm::remove_from_cache, action(&W::cache_remove)},
      {reacquire_barriers, success, write_sm::upgrade_lock, action(&RangeReplRequest::upgrade_lock)},
      {reacquire_barriers, modify_barrier_acquired, write_sm::upgrade_lock, action(&W::modify_barrier_then_upgrade)},
      {wait_conflict_failure, lock_acquired, reacquire_barriers, action(&W::reacquire_barriers)},
      {write_sm::remove_from_cache, removed_from_cache, end, action(&W::finish)},
  });
  return register_table("WriteReplSendOnly", send_only_table);
}
// Runs build() during static initialization. It must stay below the table and its arrays, since
// objects in one source file are initialized in the order they are defined.
const bool registered = build();

}  // namespace

namespace write_sm {

// Callers in other source files should wait until static initialization is over, as the order
// between files is not fixed and the cells may still be empty.
sm::TransitionTable& send_only_table() {
  (void)registered;
  (void)repl::coordinator::table_names;
  // The leading :: is needed: inside write_sm the plain name would find this function instead of
  // the table.
  return ::send_only_table;
}

}  // namespace write_sm
