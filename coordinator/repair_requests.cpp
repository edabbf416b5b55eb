/*
 * Runs two small child machines for a replication set, driven by transition tables that are filled
 * and registered once during static initialisation. A run call sends create; the actions then
 * report a result at once or leave the machine waiting for a cluster database answer, a cancel or
 * a release. Results travel through status_, which has to be written before complete hands the
 * request to the parent set. Rows with a null action absorb events that change nothing, such as
 * those that arrive after the end.
 */
#include "coordinator/repair_requests.h"

#include "coordinator/rset.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"

namespace {

using sm::ActionFunc;
using sm::Transition;
using sm::TransitionTable;

// ---- ResyncStandIn -------------------------------------------------------------

enum : uint32_t { resync_waiting = sm::begin_user_states, resync_num_states = resync_waiting };
Transition resync_cells[(resync_num_states + 1) * sm::num_events];
const char* const resync_names[resync_num_states + 1] = {"ResyncStandIn::invalid", "ResyncStandIn::start",
                                                         "ResyncStandIn::end", "ResyncStandIn::waiting"};
uint16_t resync_watch[resync_num_states + 1] = {};
TransitionTable resync_table{sm::num_events,     resync_num_states, resync_cells, resync_names, resync_watch, 0, 0,
                             sm::type_id::ResyncStandIn};

// ---- ReplAddStandIn ------------------------------------------------------------

Transition add_cells[(sm::end + 1) * sm::num_events];
const char* const add_names[sm::end + 1] = {"ReplAddStandIn::invalid", "ReplAddStandIn::start",
                                            "ReplAddStandIn::end"};
uint16_t add_watch[sm::end + 1] = {};
TransitionTable add_table{sm::num_events, sm::end, add_cells, add_names, add_watch, 0, 0, sm::type_id::ReplAddStandIn};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc finish = action(&ResyncStandIn::finish);
  // The success row stands under waiting, so start and proposal_done end the machine by sending
  // success to themselves instead of completing in place. A failed proposal goes straight to end
  // without passing through finish.
  build_cells(resync_table, {
                                {start, create, resync_waiting, action(&ResyncStandIn::start)},
                                {resync_waiting, cdb_update_success, resync_waiting,
                                 action(&ResyncStandIn::proposal_done), true},
                                {resync_waiting, cdb_update_failed, end, action(&ResyncStandIn::proposal_failed)},
                                {resync_waiting, success, end, finish},
                                {resync_waiting, cancel_local, resync_waiting, action(&ResyncStandIn::cancelled), true},
                                {end, cdb_update_success, end, null, true},
                                {end, cdb_update_failed, end, null, true},
                                {end, success, end, null, true},
                            });
  // The casts give both values one type, which the braced list of a range for needs:
  // resync_waiting belongs to this unit's own enum and end does not.
  for (uint32_t s : {uint32_t(resync_waiting), uint32_t(end)})
    build_cells(resync_table, {{s, cancel_remote, s, null, true},
                               {s, resync_failure, s, null, true},
                               {s, resync_retry, s, null, true},
                               {s, resync_success, s, null, true},
                               {s, version_change, s, null, true}});
  build_cells(resync_table, {{end, cancel_local, end, null, true}});

  build_cells(add_table, {
                             {start, create, end, action(&ReplAddStandIn::finish)},
                             {end, cancel_local, end, null, true},
                             {end, cancel_remote, end, null, true},
                             {end, cancel_repl_add, end, null, true},
                             {end, cdb_update_success, end, null, true},
                             {end, cdb_update_failed, end, null, true},
                             {end, resync_failure, end, null, true},
                             {end, resync_retry, end, null, true},
                             {end, resync_success, end, null, true},
                             {end, version_change, end, null, true},
                         });
  return register_table("ResyncStandIn", resync_table) && register_table("ReplAddStandIn", add_table);
}
// Has to stay below the tables: objects of one unit are initialised in the order of their
// definitions, and build writes into these.
const bool registered = build();

}  // namespace

// The base is built before the members, so rset->parent() is read while rset still holds the
// instance that rset_ then takes over.
ResyncStandIn::ResyncStandIn(repl::coordinator::DataStore& ds, tq::intrusive_ptr<repl::coordinator::Device>&& dev,
                             rset_instance_ref&& rset, std::optional<repl::coordinator::resync_script> script)
    : LinkedRequest(resync_table, ds, req::no_kernel_id, rset->parent()),
      dev_(std::move(dev)),
      rset_(std::move(rset)),
      script_(std::move(script)) {
  (void)registered;
}

ResyncStandIn::~ResyncStandIn() = default;

void ResyncStandIn::acquire_barriers(repl::coordinator::Device&, sm::Event event) {
  // Neither form copies data, so neither takes a barrier that client I/O
  // would wait for.
  send_start_event(event, nullptr);
}

void ResyncStandIn::run() { send_start_event(sm::create, nullptr); }

// Picks the path by the script. Without one, or with hold and no proposal, nothing is sent and the
// machine rests in waiting; after a proposal it rests there until the database answers.
void ResyncStandIn::start(sm::Event, void*) {
  ReplicationSet& set = *rset_->parent();
  if (!script_) {
    LOG_WARN("resync: dev %lu rset %u: replica resync is not built; the set stays in resync (writes to current and "
             "next nodes, reads from every current replica)\n",
             (unsigned long)set.dev_id(), unsigned(set.repl_set_id()));
    return;
  }
  if (script_->propose) {
    // A copy, so the instance keeps its own record. With current nodes 1, 2 and next nodes 1, 3,
    // the proposed record has 1, 3 as current.
    cdb::repl_set record = rset_->cdb_state();
    record.curr_nodes = rset_->next_nodes();
    dev_->update_cdb(rset_->version(), set.resync_token(), record);
    return;
  }
  if (!script_->hold) send_self(sm::success, nullptr);
}

// With hold set, success has to come from release. If release is called before the answer, the
// machine is already at end when cdb_update_success arrives, and the null row there takes it.
void ResyncStandIn::proposal_done(sm::Event, void*) {
  if (script_ && script_->propose && !script_->hold) send_self(sm::success, nullptr);
}

// The row already leads to end, so this completes by itself; finish and the scripted status play
// no part.
void ResyncStandIn::proposal_failed(sm::Event, void*) {
  status_ = tq::Status::stale;
  complete();
}

void ResyncStandIn::cancelled(sm::Event, void*) {
  // The set drains: the holding form ends; a scripted one ends as scripted.
  if (script_) return;
  status_ = tq::Status::shutdown;
  send_self(sm::success, nullptr);
}

// The scripted status applies where no other result was recorded: ok is replaced, an error is
// kept.
void ResyncStandIn::finish(sm::Event, void*) {
  if (script_ && status_.is_ok()) status_ = script_->status;
  complete();
}

ReplAddStandIn::ReplAddStandIn(repl::coordinator::DataStore& ds, tq::intrusive_ptr<repl::coordinator::Device>&& dev,
                               rset_instance_ref&& rset)
    : ReplAddChild(add_table, ds, gc::ptr<repl::coordinator::Device>(dev.get()), *rset, rset->parent()) {
  (void)registered;
}

ReplAddStandIn::~ReplAddStandIn() = default;

void ReplAddStandIn::run() { send_start_event(sm::create, nullptr); }

void ReplAddStandIn::finish(sm::Event, void*) {
  LOG_WARN("repl-add: dev %lu rset %u: replica add is not built; the nodes to add wait\n",
           (unsigned long)rset_->parent()->dev_id(), unsigned(rset_->parent()->repl_set_id()));
  // Status and dont_retry_ are written before complete, because complete lets the set read them.
  status_ = tq::Status::not_supported;
  dont_retry_ = true;
  complete();
}
