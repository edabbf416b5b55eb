/*
 * Drives one replica set through its states with a transition table: start, clean, resync,
 * resync_failed, drain_requests and end. Events pick an action, and actions post the next event to
 * the machine itself. The current membership is an instance that is replaced by a changed copy,
 * with replacement done under lock_. Up to three child requests (resync, add, remove) hang off the
 * set, and each hands itself back through child_done. A set must get one start event, from start()
 * or shut_down(), before it handles others, and it ends by draining its children and dropping its
 * instance.
 */
#include "coordinator/rset.h"

#include <cerrno>
#include <cstdint>

#include "coordinator/data_store.h"
#include "coordinator/device.h"
#include "coordinator/device_state.h"
#include "coordinator/remove_node_request.h"
#include "coordinator/repair_requests.h"
#include "coordinator/sm_registry.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "trace/tq_device_tp.h"

namespace {

using sm::ActionFunc;
using RS = ReplicationSet;

// Row 0 is the invalid state, so the tables indexed by state have num_states + 1 entries. The
// names must stay in the order of the state values.
constexpr uint32_t num_states = RS::num_states;
sm::Transition cells[(num_states + 1) * sm::num_events];
const char* const names[num_states + 1] = {"RSet::invalid", "RSet::start",          "RSet::end",          "RSet::clean",
                                           "RSet::drain_requests", "RSet::resync", "RSet::resync_failed"};
uint16_t watch[num_states + 1] = {};
sm::TransitionTable rset_table{sm::num_events, num_states, cells, names, watch, 0, 0, sm::type_id::RSet};

// Process-wide source of change tokens.
std::atomic<uint64_t> token_counter{1};

// Puts the node id plus one above bit 48 and the counter below it. Identity 2 with the counter at
// 5 gives (3 << 48) | 5. Relaxed order is enough because only the uniqueness of the counter value
// matters, not its order against other memory.
cdb::token draw_token(net::node_id identity) {
  return ((uint64_t(identity.val_) + 1) << 48) | token_counter.fetch_add(1, std::memory_order_relaxed);
}

// Carries a status in the event's data pointer itself, so nothing is allocated or freed. The cast
// through intptr_t keeps the sign: -5 comes back from data_status as -5. The pointer must never be
// dereferenced.
void* status_data(int32_t s) { return reinterpret_cast<void*>(intptr_t(s)); }
int32_t data_status(void* d) { return int32_t(reinterpret_cast<intptr_t>(d)); }

// Fills the table one state at a time: first the rows special to the state, then the shared ones,
// then the events it accepts without acting. An event that can reach a state needs a row there, so
// a new event has to be considered for each state below.
bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc defer_once = &StateMachine::defer_once_action;
  const ActionFunc resync = action(&RS::start_resync);
  const ActionFunc clean = action(&RS::clean_action);
  const ActionFunc drain = action(&RS::drain_requests_action);
  const uint32_t clean_s = RS::clean, drain_s = RS::drain_requests, resync_s = RS::resync,
                 failed_s = RS::resync_failed;
  // Rows every live state shares: the cluster's and the nodes' changes.
  auto shared = [&](uint32_t s, bool with_version_change) {
    build_cells(rset_table, {
                                {s, cdb_update, s, action(&RS::process_cdb_update), true, true},
                                {s, node_state_change, s, action(&RS::node_state_change), true, true},
                                {s, node_storage_down, s, action(&RS::node_storage_down), true, true},
                                {s, node_up, s, action(&RS::node_storage_up), true, true},
                                {s, node_down_for_long, s, action(&RS::node_down_for_long), true, true},
                                {s, version_advanced, s, action(&RS::version_advanced), true, true},
                            });
    // Only `end` passes false. Its instance has been dropped by destroy_action, so a version
    // change there is accepted and ignored.
    if (with_version_change)
      build_cells(rset_table, {{s, version_change, s, action(&RS::version_update), true, true}});
    else
      build_cells(rset_table, {{s, version_change, s, null, true, true}});
  };
  // Accepts events that may still arrive late in a state but need no work there.
  auto nulls = [&](uint32_t s, std::initializer_list<Event> events) {
    for (Event e : events) build_cells(rset_table, {{s, e, s, null, true, true}});
  };

  // The start state gets no shared rows: until the set is started, nothing but these four events
  // is expected to reach it.
  build_cells(rset_table, {
                              {start, need_resync, resync_s, resync, false, true},
                              {start, resync_success, clean_s, clean, false, true},
                              {start, skip_resync, clean_s, clean, false, true},
                              // A set shut down before it was started.
                              {start, destroy, drain_s, drain, false, true},
                          });

  // Only the clean state reacts to new_adds, and only here does a finished add lead straight to
  // another try. A need_resync leaves for resync at once, while skip_resync runs the clean action
  // again in place.
  build_cells(rset_table, {
                              {clean_s, need_resync, resync_s, resync, false, true},
                              {clean_s, skip_resync, clean_s, clean, false, true},
                              {clean_s, destroy, drain_s, drain, false, true},
                              {clean_s, child_done, clean_s, action(&RS::try_add_after_child_done), true, true},
                              {clean_s, new_adds, clean_s, action(&RS::try_add_nodes), true, true},
                              {clean_s, new_removes, clean_s, action(&RS::try_remove_nodes), true, true},
                              {clean_s, domain_state_change, clean_s, action(&RS::domain_state_change), true, true},
                              {clean_s, node_down, clean_s, action(&RS::node_storage_down), true, true},
                          });
  shared(clean_s, true);
  nulls(clean_s, {cancel_local, cancel_remote, resync_failed_timeout});

  // A need_resync that arrives during a resync is deferred, not dropped, so a change seen midway
  // still gets its own pass. resync_retry is the machine's own request to start over and therefore
  // runs start_resync directly.
  build_cells(rset_table, {
                              {resync_s, resync_success, clean_s, clean, false, true},
                              {resync_s, resync_failure, failed_s, action(&RS::resync_failed_action), false, true},
                              {resync_s, resync_retry, resync_s, resync, false, true},
                              {resync_s, domain_state_change, resync_s, action(&RS::domain_state_change_then_resync),
                               false, true},
                              {resync_s, destroy, drain_s, drain, false, true},
                              {resync_s, need_resync, resync_s, defer_once, true, false},
                              {resync_s, child_done, resync_s, action(&RS::child_done), true, true},
                              {resync_s, node_down, resync_s, action(&RS::node_storage_down), true, true},
                          });
  shared(resync_s, true);
  // Adds and removes are ignored here because clean_action looks for both again once the resync
  // has ended.
  nulls(resync_s, {new_adds, new_removes, cancel_local, cancel_remote, resync_failed_timeout});

  // The failed state can be left by a new need_resync, a skip, a domain change or a destroy. Node
  // removal is still served here, since taking a node out of the next set may be what lets the
  // resync go on.
  build_cells(rset_table, {
                              {failed_s, need_resync, resync_s, resync, false, true},
                              {failed_s, skip_resync, clean_s, clean, false, true},
                              {failed_s, domain_state_change, resync_s, action(&RS::domain_state_change_then_resync),
                               false, true},
                              {failed_s, node_down, failed_s, action(&RS::node_down_then_failed), false, true},
                              {failed_s, destroy, drain_s, drain, false, true},
                              {failed_s, new_removes, failed_s, action(&RS::remove_nodes_in_resync_failed), true,
                               true},
                              {failed_s, resync_failed_timeout, failed_s, action(&RS::resync_failed_timeout), true,
                               true},
                              {failed_s, child_done, failed_s, action(&RS::child_done), true, true},
                          });
  shared(failed_s, true);
  nulls(failed_s, {new_adds, resync_failure, cancel_local, cancel_remote});

  // The only way on to `end` is success, which drain_if_idle posts when no child is left. Each
  // child_done therefore has to check again whether it was the last.
  build_cells(rset_table, {
                              {drain_s, success, end, action(&RS::destroy_action), false, true},
                              {drain_s, child_done, drain_s, action(&RS::child_done_then_drain), false, true},
                              {drain_s, destroy, drain_s, drain, false, true},
                              {drain_s, need_resync, drain_s, defer_once, true, false},
                              {drain_s, domain_state_change, drain_s, action(&RS::domain_state_change), true, true},
                              {drain_s, node_down, drain_s, action(&RS::node_storage_down), true, true},
                          });
  shared(drain_s, true);
  // resync_complete still runs while draining and posts its success, failure or retry event as
  // usual. These rows swallow it, so that a finished resync can't pull the set out of draining.
  nulls(drain_s, {new_adds, new_removes, resync_failure, resync_retry, resync_success, resync_failed_timeout,
                  cancel_local, cancel_remote});

  // A late destroy drains once more and comes back here through destroy_action, which copes with
  // the instance being gone already.
  build_cells(rset_table, {
                              {end, destroy, drain_s, drain, false, true},
                              {end, need_resync, end, defer_once, true, false},
                              {end, child_done, end, action(&RS::child_done), true, true},
                              {end, domain_state_change, end, action(&RS::domain_state_change), true, true},
                              {end, node_down, end, action(&RS::node_storage_down), true, true},
                          });
  shared(end, false);
  nulls(end, {new_adds, new_removes, resync_failure, resync_retry, resync_success, resync_failed_timeout,
              cancel_local, cancel_remote});
  return register_table("RSet", rset_table);
}
// Dynamic initialisation within one source file follows the order of declaration, so this line
// must stay below the table and the arrays that build() fills.
const bool registered = build();

}  // namespace

// How long requests may wait in resync_failed before resync_failed_timeout fails them: 600
// seconds, counted from the first failure.
ReplicationSet::clock::duration ReplicationSet::abort_io_duration = std::chrono::seconds(600);
// The abort timer is both started and checked through this pointer, so a replaced clock applies to
// both sides of the comparison.
ReplicationSet::clock::time_point (*ReplicationSet::now)() = &ReplicationSet::clock::now;

sm::TransitionTable& ReplicationSet::table() {
  (void)registered;
  // Through the registry: this also links in the rest of the named list.
  return repl::coordinator::registered_table(sm::type_id::RSet);
}

ReplicationSet::ReplicationSet(tq::intrusive_ptr<repl::coordinator::Device> device,
                               const repl::coordinator::DeviceState& state, const cdb::repl_set& record)
    : StateMachine(table()), repl_set_id_(record.id), dev_id_(state.block_state().dev_id), dev_(std::move(device)) {
  // identity() goes through dev_, which the initialiser list has set by now. Each kind of change
  // gets its own token, so that an answer can later be matched to the child that waits for it.
  const net::node_id me = identity();
  resync_token_ = draw_token(me);
  add_node_token_ = draw_token(me);
  remove_node_token_ = draw_token(me);
  // The first instance: the record's current nodes are also its next nodes.
  tq::intrusive_ptr<ReplicationSet> self(this, tq::ref_action::clone);
  // The instance holds a counted reference to the set, and the set holds the instance. This cycle
  // keeps both alive until destroy_action resets curr_instance_.
  rset_instance_ref first(
      new ReplicationSetInstance(std::move(self), state, record, record.curr_nodes.unpack(record.nodes), {}),
      tq::ref_action::adopt);
  // Stored directly and not through set_instance, so the first version raises no version_advanced
  // event. The stats are sized afterwards because resize_resync_stats reads the node ids from this
  // instance.
  curr_instance_.store(std::move(first));
  resize_resync_stats();
  tracepoint(tq_device, rset_id, uintptr_t(this), dev_id_, me, resync_token_);
}

tq::intrusive_ptr<ReplicationSet> ReplicationSet::make(tq::intrusive_ptr<repl::coordinator::Device> device,
                                                       const repl::coordinator::DeviceState& state,
                                                       const cdb::repl_set& record) {
  // The reference that comes with `new` belongs to the machine and is given up in destroy_action.
  // The caller gets a second one, so dropping the returned pointer alone does not free the set.
  auto* s = new ReplicationSet(std::move(device), state, record);
  // Built: the engine's scan may visit it, although its device starts it
  // only later.
  s->publish();
  return tq::intrusive_ptr<ReplicationSet>(s, tq::ref_action::clone);
}

bool ReplicationSet::match_filter(const sm::Filter& f) const {
  // A set answers the form that reaches every set, never one naming a set.
  return f.type == sm::Filter::any || (f.type == sm::Filter::replication_set && f.ptr == nullptr);
}

repl::coordinator::DataStore* ReplicationSet::ds() const { return dev_ ? dev_->ds() : nullptr; }

// A set without a device or data store has no identity and yields the invalid node id.
net::node_id ReplicationSet::identity() const {
  repl::coordinator::DataStore* d = ds();
  return d ? d->identity() : net::invalid_node_id;
}

// Takes the counted reference under lock_, so the instance can't be replaced between reading the
// pointer and raising its count. The caller may go on using the result after the set has moved to
// a newer one, and gets null once the set is destroyed.
rset_instance_ref ReplicationSet::get_instance() const {
  std::lock_guard g(lock_);
  return curr_instance_.load();
}

void ReplicationSet::set_instance(rset_instance_ref instance) {
  std::lock_guard g(lock_);
  set_instance_locked(std::move(instance));
}

// The one place that replaces an instance once the set is built; the caller must hold lock_. The
// node list must not be empty, and the version may stay the same but never go back.
void ReplicationSet::set_instance_locked(rset_instance_ref instance) {
  TQ_ASSERT(!instance->nodes().empty());
  // Whatever the caller thinks is clean, nodes with a failed write are taken out. With clean nodes
  // {1, 2, 3} and a failed write on 2, the stored instance has {1, 3}. The change is made on a
  // copy because others may hold references to the instance passed in.
  if (!write_failed_.empty()) {
    dm::node_list clean;
    for (net::node_id16 n : instance->clean_nodes_list())
      if (!dm::node_in_list(write_failed_, net::node_id(n))) clean.push_back(net::node_id(n));
    // The loop can only leave nodes out, so equal sizes mean equal lists and no copy is needed.
    if (clean.size() != instance->clean_nodes_list().size()) {
      auto* n = new ReplicationSetInstance(*instance);
      n->set_clean_nodes(clean);
      instance = rset_instance_ref(n, tq::ref_action::adopt);
    }
  }
  cdb::version curr_version = 0;
  const cdb::version new_version = instance->version();
  if (const ReplicationSetInstance* curr = curr_instance_.get()) {
    curr_version = curr->version();
    TQ_ASSERT(curr_version <= new_version);
  }
  curr_instance_.store(std::move(instance));
  // Changes of flags or clean nodes keep the version and stay silent; only a higher version is
  // announced to the device.
  if (new_version > curr_version) send_to_self(sm::version_advanced);
}

// Records the failure, takes the node out of the clean ones and asks for a resync. A node outside
// the current membership is ignored, as is a call after destruction.
void ReplicationSet::write_failed_on(net::node_id node) {
  {
    std::lock_guard g(lock_);
    const ReplicationSetInstance* i = curr_instance_.get();
    if (!i || i->nodes().find(node) < 0) return;
    // Counted even when the node is already listed. A resync that started before this failure then
    // sees a changed count when it ends and keeps the list.
    ++write_fail_gen_;
    if (!dm::node_in_list(write_failed_, node)) {
      // Members only: a node that left the set since needs no catching up.
      dm::node_list kept;
      for (net::node_id16 n : write_failed_)
        if (i->nodes().find(net::node_id(n)) >= 0) kept.push_back(net::node_id(n));
      kept.push_back(node);
      write_failed_ = kept;
      LOG_INFO("%s: dev %ld rset %d node %u failed a write: not read alone until resynced\n", "write_failed_on",
               long(dev_id_), int(repl_set_id_), unsigned(node.val_));
    }
    // The same membership without the node among the clean ones.
    if (i->clean_nodes().has(node, i->nodes())) set_instance_locked(rset_instance_ref(i, tq::ref_action::clone));
  }
  // Sent after the lock is dropped. If a resync is running, the event is deferred until that one
  // is over.
  send_event(sm::need_resync, nullptr);
}

// Several callers can run either inside one of the machine's own actions or on another thread;
// running_here() picks the matching way to post.
void ReplicationSet::send_to_self(sm::Event e, void* data) {
  if (running_here())
    send_self(e, data);
  else
    send_event(e, data);
}

// Only the first call of start() or shut_down() may send the start event; the exchange decides
// which one it is. A set not mounted here goes straight to clean, a read-only one may skip the
// resync, and the others begin with a resync.
void ReplicationSet::start() {
  if (started_.exchange(true, std::memory_order_acq_rel)) return;
  if (dev_->readonly()) update_nodes();
  const rset_instance_ref i = get_instance();
  sm::Event e = sm::need_resync;
  if (!mounted_here(*i))
    e = sm::resync_success;
  else if (dev_->readonly())
    e = resync_event();
  send_start_event(e, nullptr);
}

void ReplicationSet::shut_down() {
  // Until started, the maker's claim holds back every event sent to the
  // set: only a start event lets `destroy` (and what waits behind it) run.
  if (started_.exchange(true, std::memory_order_acq_rel))
    send_event(sm::destroy, nullptr);
  else
    send_start_event(sm::destroy, nullptr);
}

void ReplicationSet::block_state_change(tq::intrusive_ptr<repl::coordinator::DeviceState> state, cdb::token token) {
  // Read before `state` is moved into the BlockState on the next line; afterwards the pointer must
  // not be used.
  const cdb::version v = state->block_state().version;
  send_event(sm::cdb_update, new BlockState(std::move(state), token));
  send_event(sm::version_change, reinterpret_cast<void*>(uintptr_t(v)));
}

void ReplicationSet::version_change_notify(cdb::version version) {
  send_event(sm::version_change, reinterpret_cast<void*>(uintptr_t(version)));
}

void ReplicationSet::block_state_notify_failed(cdb::token token) { forward_cdb_update_event(token, sm::cdb_update_failed); }

void ReplicationSet::forward_cdb_update_event(cdb::token token, sm::Event e) {
  StateMachine* child = nullptr;
  if (token == resync_token_)
    child = static_cast<StateMachine*>(resync_request_);
  else if (token == add_node_token_)
    child = static_cast<StateMachine*>(add_request_);
  else if (token == remove_node_token_)
    child = reinterpret_cast<StateMachine*>(remove_request_);
  // The token may match none of the three, or its child may have ended already. The event is then
  // dropped.
  if (child) child->send_event(e, nullptr);
}

void ReplicationSet::set_resync_switch(bool value) {
  std::lock_guard g(lock_);
  const ReplicationSetInstance* i = curr_instance_.get();
  if (!i) return;
  // Instances are shared with readers, so the switch is set on a copy, which then replaces the
  // current one.
  auto* n = new ReplicationSetInstance(*i);
  n->set_resync_switch(value);
  set_instance_locked(rset_instance_ref(n, tq::ref_action::adopt));
  // Still published: lock_ is held.
  tracepoint(tq_device, rset_resync_switch, *n, value);
}

// Nodes that are still being added count as well, not only the present members.
bool ReplicationSet::has_node(net::node_id node) const {
  std::lock_guard g(lock_);
  const ReplicationSetInstance* i = curr_instance_.get();
  return i && (i->nodes().find(node) >= 0 || i->new_rset_nodes().find(node) >= 0);
}

// Degraded means that some member is not current: 3 nodes with 2 current ones give true. A
// destroyed set reports false.
bool ReplicationSet::is_degraded() const {
  const rset_instance_ref i = get_instance();
  return i && size_t(i->curr_nodes().count()) != i->nodes().size();
}

bool ReplicationSet::mounted() const {
  const rset_instance_ref i = get_instance();
  return i && mounted_here(*i);
}

net::node_id ReplicationSet::mounted_on() const {
  const rset_instance_ref i = get_instance();
  return i ? i->mounted_on() : net::invalid_node_id;
}

block_runtime_state ReplicationSet::runtime_state() const {
  switch (state()) {
    case clean:
      // A running add copies data although the state is clean, so it is reported as resync.
      // adding_ is an atomic of its own because this may be called from outside the machine, where
      // add_request_ must not be read.
      return adding_.load(std::memory_order_relaxed) ? block_runtime_state::resync : block_runtime_state::clean;
    case resync_failed:
      return block_runtime_state::resync_failed;
    default:
      return block_runtime_state::resync;
  }
}

ReplicationSet::ResyncStatVec ReplicationSet::resync_stats() const {
  std::lock_guard g(lock_);
  return resync_stats_;
}

// Entries are indexed by node id, not by position in the node list. resize_resync_stats must have
// made room for the id, or the assert fires.
void ReplicationSet::add_resync_stat(net::node_id node, resync_counter c, uint64_t n) {
  std::lock_guard g(lock_);
  TQ_ASSERT(node.val_ < resync_stats_.size());
  ResyncStat& s = resync_stats_[node.val_];
  switch (c) {
    case resync_counter::blocks_resynced:
      s.blocks_resynced_ += n;
      break;
    case resync_counter::blocks_timestamp_done:
      s.blocks_timestamp_done_ += n;
      break;
    case resync_counter::timestamps_processed:
      s.timestamps_processed_ += n;
      break;
  }
}

// Makes room for the highest id among present and joining nodes: ids {1, 4} and a joining 7 give 8
// entries. Counters of ids that still fit are kept; when the highest id has left, the entries
// beyond the new end are lost.
void ReplicationSet::resize_resync_stats() {
  std::lock_guard g(lock_);
  const ReplicationSetInstance* i = curr_instance_.get();
  if (!i) return;
  uint32_t m = 0;
  for (net::node_id16 n : i->nodes()) m = std::max<uint32_t>(m, n.val_);
  for (net::node_id16 n : i->new_rset_nodes()) m = std::max<uint32_t>(m, n.val_);
  // Entries are atomics: rebuild the vector, copying what stays.
  ResyncStatVec next(m + 1);
  for (size_t k = 0; k < next.size() && k < resync_stats_.size(); ++k) {
    next[k].blocks_resynced_.store(resync_stats_[k].blocks_resynced_.load());
    next[k].blocks_timestamp_done_.store(resync_stats_[k].blocks_timestamp_done_.load());
    next[k].timestamps_processed_.store(resync_stats_[k].timestamps_processed_.load());
    next[k].blocks_sentrecvd_ = resync_stats_[k].blocks_sentrecvd_;
  }
  resync_stats_.swap(next);
}

void ReplicationSet::fill_status(block_status& out) const {
  out.state = runtime_state();
  out.id = repl_set_id_;
  // Works from one snapshot, so the node lists and quorums agree with each other even if the
  // instance is replaced meanwhile. After destruction only the state and id are filled in.
  const rset_instance_ref ci = get_instance();
  if (!ci) return;
  TQ_ASSERT(ci->curr_nodes().count() <= dm::max_repl_nodes);
  TQ_ASSERT(ci->next_nodes().count() <= dm::max_repl_nodes);
  auto put = [&](dm::node_subset s, uint32_t& num, net::node_id* ids) {
    num = 0;
    for (auto it = s.index_begin(); it != s.index_end(); ++it) ids[num++] = net::node_id(ci->nodes().at(*it));
  };
  put(ci->curr_nodes(), out.num_curr_nodes, out.curr_nodes);
  put(ci->curr_nodes(), out.num_read_nodes, out.read_nodes);
  put(ci->next_nodes(), out.num_next_nodes, out.next_nodes);
  put(ci->write_nodes(), out.num_write_nodes, out.write_nodes);
  out.read_quorum = ci->read_quorum_size();
  out.write_quorum = ci->write_quorum_size();
  // Taken only now because get_instance above takes lock_ itself.
  std::lock_guard g(lock_);
  int j = 0;
  for (net::node_id16 n : ci->nodes()) {
    if (size_t(j) >= resync_stats_.size()) break;
    const bool known = n.val_ < resync_stats_.size();
    out.resync_blocks[j] = {net::node_id(n), 0, known ? resync_stats_[n.val_].blocks_resynced_.load() : 0};
    out.fullresync_blocks[j] = {net::node_id(n), 0, known ? resync_stats_[n.val_].blocks_sentrecvd_ : 0};
    ++j;
  }
  for (; j < block_status::max_nodes; ++j)
    out.resync_blocks[j] = out.fullresync_blocks[j] = {net::node_id(~uint32_t(0)), 0, 0};
}

// A read-only device skips the resync as soon as the set has any next node; without one it goes
// through start_resync like a writable device.
sm::Event ReplicationSet::resync_event() const {
  if (!dev_->readonly()) return sm::need_resync;
  const ReplicationSetInstance* i = curr_instance_.get();
  return i && i->next_nodes().any() ? sm::skip_resync : sm::need_resync;
}

void ReplicationSet::set_abort_io_ts_timer() {
  // Later failures keep the first time, so repeated attempts can't push the deadline back.
  // start_resync clears it once its checks have passed.
  if (abort_io_timer_start_ts_ == clock::time_point{}) abort_io_timer_start_ts_ = now();
}

// ---- resync ------------------------------------------------------------------

void ReplicationSet::start_resync(sm::Event, void*) {
  const ReplicationSetInstance* i = curr_instance_.get();
  if (!i) return;
  if (!mounted_here(*i)) {
    send_self(sm::resync_failure, status_data(tq::Status::no_entry));
    return;
  }
  // The checks run from hard failure to shortcut, and each posts exactly one event and returns. A
  // failure here leaves the abort timer running, because it is cleared only further down.
  if (!i->has_domains(i->next_nodes())) {
    LOG_ERROR("resync failure: dev %lu repl-set %d next set [%s] does not have all domains\n",
              (unsigned long)dev_id_, int(repl_set_id_), dm::to_string(i->next_nodes(), i->nodes()).c_str());
    send_self(sm::resync_failure, status_data(0));
    return;
  }
  // A non-trivial resync needs a read quorum among the nodes that are both current and next. With
  // current {1, 2, 3}, next {3, 4} and a read quorum of 2, only node 3 is shared, so the resync
  // fails.
  if (!dm::is_trivial_resync(*i) && intersection(i->next_nodes(), i->curr_nodes()).count() < i->read_quorum_size()) {
    send_self(sm::resync_failure, status_data(0));
    return;
  }
  abort_io_timer_start_ts_ = {};
  if (dm::is_noop_resync(*i)) {
    send_self(sm::resync_success, nullptr);
    return;
  }
  // One resync at a time: a running one re-evaluates the set when it ends.
  if (resync_request_) return;
  resize_resync_stats();
  // The membership may change while the resync runs. Only the nodes chosen now will have been
  // caught up, and resync_complete marks just these as clean.
  resync_next_nodes_ = i->next_nodes_list();
  {
    std::lock_guard g(lock_);
    resync_fail_gen_ = write_fail_gen_;
  }
  resync_request_ = dev_->start_resync(rset_instance_ref(i, tq::ref_action::clone));
}

void ReplicationSet::resync_complete(LinkedRequest& r) {
  const tq::Status s = r.status();
  // Cleared before any event is posted: start_resync returns early while this pointer is set, so a
  // retry would otherwise start nothing.
  resync_request_ = nullptr;
  // Stale means the resync worked on outdated membership, which calls for another try and not for
  // a failure. resync_failed_action asserts that this status never reaches it.
  if (s == tq::Status::stale) {
    send_self(sm::resync_retry, nullptr);
    return;
  }
  if (!s.is_ok()) {
    send_self(sm::resync_failure, status_data(s));
    return;
  }
  {
    // The resync caught up the nodes that had failed writes before it
    // started; a failure since keeps its node out of the clean ones.
    std::lock_guard g(lock_);
    // If the count was 4 at the start and a write failed since, it is now 5 and the list stays.
    // This must come before nodes are made clean again, as set_instance_locked would strip the
    // listed ones.
    if (write_fail_gen_ == resync_fail_gen_) write_failed_ = dm::node_list();
  }
  const ReplicationSetInstance* i = curr_instance_.get();
  if (!i) return;
  update_nodes(i->node_states_ref(), i->pool_states_ref(), resync_next_nodes_, ~cdb::version(0));
  // update_nodes may have replaced the instance, so the old pointer must not be used any further.
  i = curr_instance_.get();
  if (i->curr_nodes() == i->next_nodes()) {
    send_self(sm::resync_success, nullptr);
    return;
  }
  // The data is in place, but the cluster has not made the next nodes
  // current yet: waiting requests may go on, and the set resyncs again.
  dev_->send_to_active_requests(sm::resync_success, repl_set_id_);
  send_self(sm::resync_retry, nullptr);
}

void ReplicationSet::resync_failed_action(sm::Event, void* data) {
  const int32_t s = data_status(data);
  TQ_ASSERT(s != -ESTALE);
  set_abort_io_ts_timer();
  const ReplicationSetInstance* i = curr_instance_.get();
  if (!i) return;
  // A hard error or the device's abort policy fails waiting requests at once. A full store only
  // blocks writes where reading is still allowed, hence the separate event. In other cases
  // requests wait until resync_failed_timeout gives up on them.
  const auto io = i->repl_io_state();
  const bool abort = dm::abort_on_resync_failure(*dev_);
  using IO = ReplicationSetInstance::ReplIOState;
  if (io == IO::down_error || abort)
    dev_->send_to_active_requests(sm::resync_failure, repl_set_id_);
  else if (io == IO::full)
    dev_->send_to_active_requests(dev_->can_read_in_storage_down() ? sm::storage_full : sm::resync_failure,
                                  repl_set_id_);
  // up or down: the requests wait.
}

void ReplicationSet::resync_failed_timeout(sm::Event, void*) {
  // Exactly 600 seconds still counts as waiting. Past the limit, each further timeout event
  // notifies the waiting requests again.
  if (now() - abort_io_timer_start_ts_ <= abort_io_duration) return;
  const ReplicationSetInstance* i = curr_instance_.get();
  if (!i) return;
  const bool full = i->repl_io_state() == ReplicationSetInstance::ReplIOState::full;
  dev_->send_to_active_requests(full && dev_->can_read_in_storage_down() ? sm::storage_full : sm::resync_failure,
                                repl_set_id_);
}

void ReplicationSet::clean_action(sm::Event, void*) {
  {
    std::lock_guard g(lock_);
    const ReplicationSetInstance* i = curr_instance_.get();
    if (!i) return;
    dm::rset_flags f = i->flags();
    f.set(dm::rset_flag::current_needs_resync, false);
    auto* n = new ReplicationSetInstance(*i, f);
    // All current nodes become clean, except those with a failed write, which set_instance_locked
    // takes out again. The braces end the lock before the calls below, since try_remove_nodes may
    // reach set_instance and take it again.
    n->set_clean_nodes(i->curr_nodes_list());
    set_instance_locked(rset_instance_ref(n, tq::ref_action::adopt));
  }
  const ReplicationSetInstance* i = curr_instance_.get();
  // Reports true only when every member is current, for example 3 of 3.
  dev_->update_rset_state(repl_set_id_, size_t(i->curr_nodes().count()) == i->nodes().size());
  dev_->send_to_active_requests(sm::resync_success, repl_set_id_);
  // Adds and removes that were ignored during the resync are picked up here.
  try_remove_nodes();
  try_add_nodes();
}

// ---- children ----------------------------------------------------------------

bool ReplicationSet::handle_child(LinkedRequest* child, bool retry_add) {
  bool was_add = false;
  if (child == static_cast<LinkedRequest*>(resync_request_)) {
    resync_complete(*resync_request_);
  } else if (child == static_cast<LinkedRequest*>(add_request_)) {
    was_add = true;
    // Read before the pointer is cleared. Without dont_retry, the clean state starts the next add
    // at once if nodes are still waiting.
    const bool dont_retry = add_request_->dont_retry();
    add_request_ = nullptr;
    adding_.store(false, std::memory_order_relaxed);
    if (retry_add && !dont_retry) try_add_nodes();
  } else if (child == static_cast<LinkedRequest*>(remove_request_)) {
    remove_complete(*remove_request_);
  }
  child->release();
  return was_add;
}

void ReplicationSet::child_done(sm::Event, void* data) { handle_child(static_cast<LinkedRequest*>(data), false); }

void ReplicationSet::try_add_after_child_done(sm::Event, void* data) {
  handle_child(static_cast<LinkedRequest*>(data), true);
}

void ReplicationSet::child_done_then_drain(sm::Event e, void* data) {
  handle_child(static_cast<LinkedRequest*>(data), false);
  // Must follow handle_child, which clears the child's pointer; before that the set would never
  // look idle.
  drain_if_idle();
}

void ReplicationSet::try_add_nodes(sm::Event, void*) { try_add_nodes(); }

void ReplicationSet::try_add_nodes() {
  const ReplicationSetInstance* i = curr_instance_.get();
  // At most one add runs at a time. Nothing happens on a node where the set is not mounted or when
  // no node is waiting to join.
  if (!i || !mounted_here(*i) || i->new_rset_nodes().empty() || add_request_) return;
  LOG_INFO("%s: Starting repl-add for dev: %lu rset: %u\n", "void ReplicationSet::try_add_nodes()",
             (unsigned long)dev_id_, unsigned(repl_set_id_));
  // The joining nodes need entries before the request can count its progress with add_resync_stat.
  resize_resync_stats();
  add_request_ = dev_->start_repl_add_v2(rset_instance_ref(i, tq::ref_action::clone));
  // start_repl_add_v2 may return null, in which case no add is running and the state is not
  // reported as resync.
  adding_.store(add_request_ != nullptr, std::memory_order_relaxed);
}

// ---- node removal ------------------------------------------------------------

void ReplicationSet::try_remove_nodes(sm::Event, void*) { try_remove_nodes(); }

// Removes one node at a time, the first in the list, in two passes. If it is still current, a
// resync has to take it out first; clean_action then calls this again, and only a node no longer
// current gets a RemoveNodeRequest.
void ReplicationSet::try_remove_nodes() {
  const ReplicationSetInstance* i = curr_instance_.get();
  if (!i || !mounted_here(*i) || i->remove_nodes().empty()) return;
  const net::node_id r(*i->remove_nodes().begin());
  // The last current node is never removed.
  if (i->curr_nodes().count() == 1 && i->curr_nodes().has(r, i->nodes())) return;
  if (!i->flags().test(dm::rset_flag::remove_started)) {
    dm::rset_flags f = i->flags();
    f.set(dm::rset_flag::remove_started, true);
    set_instance(rset_instance_ref(new ReplicationSetInstance(*i, f), tq::ref_action::adopt));
    // set_instance dropped the set's reference to the old instance, so `i` is fetched again before
    // further use.
    i = curr_instance_.get();
  }
  if (i->curr_nodes().has(r, i->nodes())) {
    update_nodes(i->node_states_ref(), i->pool_states_ref(), i->clean_nodes_list(), ~cdb::version(0));
    send_self(resync_event(), nullptr);
    return;
  }
  // Checked only after the flag and the current nodes, so a repeated call during a running removal
  // changes nothing more.
  if (remove_request_) return;
  remove_request_ = new RemoveNodeRequest(rset_instance_ref(i, tq::ref_action::clone));
  remove_request_->run();
}

void ReplicationSet::remove_nodes_in_resync_failed(sm::Event, void*) {
  const ReplicationSetInstance* i = curr_instance_.get();
  if (!i || !mounted_here(*i) || i->remove_nodes().empty()) return;
  const net::node_id r(*i->remove_nodes().begin());
  if (!i->flags().test(dm::rset_flag::remove_started)) {
    dm::rset_flags f = i->flags();
    f.set(dm::rset_flag::remove_started, true);
    set_instance(rset_instance_ref(new ReplicationSetInstance(*i, f), tq::ref_action::adopt));
    i = curr_instance_.get();
  }
  // A node on its way out may be the reason the resync fails. The next nodes are worked out again
  // without waiting for a clean state, and the normal removal path follows.
  if (i->next_nodes().has(r, i->nodes()))
    update_nodes(i->node_states_ref(), i->pool_states_ref(), i->clean_nodes_list(), ~cdb::version(0));
  try_remove_nodes();
}

void ReplicationSet::remove_complete(RemoveNodeRequest& r) {
  // Cleared first, so that the new_removes event posted for a stale result can create a fresh
  // request. Any other result, good or bad, ends the attempt and clears remove_started.
  remove_request_ = nullptr;
  if (r.status() == tq::Status::stale) {
    send_self(sm::new_removes, nullptr);
    return;
  }
  const ReplicationSetInstance* i = curr_instance_.get();
  if (!i) return;
  dm::rset_flags f = i->flags();
  f.set(dm::rset_flag::remove_started, false);
  set_instance(rset_instance_ref(new ReplicationSetInstance(*i, f), tq::ref_action::adopt));
}

// ---- destruction -------------------------------------------------------------

void ReplicationSet::drain_requests_action(sm::Event, void*) {
  // A holding resync ends when asked. So does a node removal: the control
  // plane's answer to its proposal comes through the device, and a device
  // shut down (volume removed, daemon stopping) gets none, so waiting for it
  // would keep the set, its instance and its device for ever. The replica
  // add ends on its own.
  if (resync_request_) static_cast<StateMachine*>(resync_request_)->send_event(sm::cancel_local, nullptr);
  // The cancelled children still report through child_done, and child_done_then_drain finishes the
  // drain when the last one is in.
  if (remove_request_) static_cast<StateMachine*>(remove_request_)->send_event(sm::cancel_local, nullptr);
  drain_if_idle();
}

// Posts success only when all three pointers are clear. Called from the drain action for a set
// without children, and after each child that ends.
void ReplicationSet::drain_if_idle() {
  if (!resync_request_ && !add_request_ && !remove_request_) send_self(sm::success, nullptr);
}

void ReplicationSet::destroy_action(sm::Event, void*) {
  bool first = false;
  {
    std::lock_guard g(lock_);
    first = curr_instance_.get() != nullptr;
    // Breaks the cycle between set and instance. The guard's scope ends before release(), which
    // may free the set and lock_ with it.
    curr_instance_.reset();
  }
  // A second destroy (the table lets `end` drain again) must not drop the
  // machine's own reference twice.
  if (first) release();
}

// The event may be handled after destruction, when there is no instance and nothing to report.
void ReplicationSet::version_advanced(sm::Event, void*) {
  if (curr_instance_.get()) dev_->rset_version_updated(repl_set_id_);
}

// Registers `sm` on the barrier of each write node and returns how many waits were started.
// Barriers are indexed by the node's position in the instance; the node id is only passed along as
// a value.
int wait_rset_send_barriers(const ReplicationSetInstance& instance, StateMachine& sm, sm::Event event) {
  ReplicationSet& set = *instance.parent();
  const dm::node_subset w = instance.write_nodes();
  for (auto it = w.index_begin(); it != w.index_end(); ++it)
    set.send_barriers[*it].wait(sm, event, instance.nodes().at(*it).val_);
  return w.count();
}

// Must be given the instance used for the wait, because positions and write nodes can differ in
// another one. Counts just the barriers whose exit_wait reported true.
int exit_wait_rset_send_barriers(const ReplicationSetInstance& instance, StateMachine& sm) {
  ReplicationSet& set = *instance.parent();
  const dm::node_subset w = instance.write_nodes();
  int n = 0;
  for (auto it = w.index_begin(); it != w.index_end(); ++it)
    if (set.send_barriers[*it].exit_wait(sm)) ++n;
  return n;
}
