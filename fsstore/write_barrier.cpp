/*
 * Runs two small state machines that quiet a device through its barrier, one of which then changes
 * the device's log_data mode. Both begin in quiesce(), which takes a barrier block and waits for
 * `success`. WriteBarrier then finishes at once, while SwitchLogData first asks the fsync-done
 * accumulator to append its pending ids and sets the mode only if that succeeds. The block stays
 * held through all of this, so held flushes resume after the mode is settled. Each way out gives
 * back the block before the machine releases itself.
 */
#include "fsstore/write_barrier.h"

#include "fsstore/fs_data_store.h"
#include "runtime/dprintf.h"
#include "runtime/sm_type_ids.h"
#include "runtime/tq_assert.h"

namespace repl::target {

namespace {

using W = WriteBarrier;
using S = SwitchLogData;

// What quiesce() passes to the barrier: the kind whose running entries it waits for, then the kind
// it holds back meanwhile.
const EventSet request_kind{EventType::request};
const EventSet flush_kind{EventType::flush};

sm::Transition wb_cells[(W::num_states + 1) * sm::num_events];
// Indexed by state number, with invalid at 0, hence num_states + 1 entries. The order must follow
// the State enum.
const char* const wb_names[W::num_states + 1] = {"WriteBarrier::invalid", "WriteBarrier::start", "WriteBarrier::end",
                                                 "WriteBarrier::quiesce", "WriteBarrier::flush_syncs"};
uint16_t wb_watch[W::num_states + 1] = {};
sm::TransitionTable wb_table{sm::num_events, W::num_states, wb_cells, wb_names, wb_watch, 0, 0,
                             sm::type_id::WriteBarrier};

// SwitchLogData shares WriteBarrier's states but needs its own table, because `success` in
// quiesce_wait leads it to flush_syncs instead of end.
sm::Transition sl_cells[(W::num_states + 1) * sm::num_events];
const char* const sl_names[W::num_states + 1] = {"SwitchLogData::invalid", "SwitchLogData::start", "SwitchLogData::end",
                                                 "SwitchLogData::quiesce", "SwitchLogData::flush_syncs"};
uint16_t sl_watch[W::num_states + 1] = {};
sm::TransitionTable sl_table{sm::num_events, W::num_states, sl_cells, sl_names, sl_watch, 0, 0,
                             sm::type_id::SwitchLogData};

// Events an ended machine may still be sent.
void end_rows(sm::TransitionTable& t) {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  build_cells(t, {
                     {end, cancel_local, end, null, true},
                     {end, cancel_remote, end, null, true},
                     {end, resync_failure, end, null, true},
                     {end, resync_retry, end, null, true},
                     {end, resync_success, end, null, true},
                     {end, version_change, end, null, true},
                 });
}

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  build_cells(wb_table, {
                            {start, create, W::quiesce_wait, action(&W::quiesce)},
                            {W::quiesce_wait, success, end, action(&W::finish)},
                            {W::quiesce_wait, cancel_local, W::quiesce_wait, null, true},
                            {W::quiesce_wait, cancel_remote, W::quiesce_wait, null, true},
                        });
  end_rows(wb_table);
  // A cancel leaves either waiting state unchanged, so the machine still reaches an action that
  // gives back the block. `failure` has a row only in flush_syncs, where the accumulator may
  // answer with it.
  build_cells(sl_table, {
                            {start, create, W::quiesce_wait, action(&W::quiesce)},
                            {W::quiesce_wait, success, W::flush_syncs, action(&S::flush_syncs)},
                            {W::quiesce_wait, cancel_local, W::quiesce_wait, null, true},
                            {W::quiesce_wait, cancel_remote, W::quiesce_wait, null, true},
                            {W::flush_syncs, success, end, action(&S::finish)},
                            {W::flush_syncs, failure, end, action(&S::log_shut_down)},
                            {W::flush_syncs, cancel_local, W::flush_syncs, null, true},
                            {W::flush_syncs, cancel_remote, W::flush_syncs, null, true},
                        });
  end_rows(sl_table);
  return register_table("WriteBarrier", wb_table) && register_table("SwitchLogData", sl_table);
}
const bool registered = build();

}  // namespace

sm::TransitionTable& WriteBarrier::table() {
  (void)registered;
  return wb_table;
}

sm::TransitionTable& SwitchLogData::table() {
  (void)registered;
  return sl_table;
}

WriteBarrier::WriteBarrier(tq::intrusive_ptr<DeviceInterface> dev) : WriteBarrier(table(), std::move(dev)) {}

WriteBarrier::WriteBarrier(sm::TransitionTable& t, tq::intrusive_ptr<DeviceInterface> dev)
    : StateMachine(t), dev_(std::move(dev)) {}

// A block still held here would leave the device's flushes waiting with no machine left to release
// them.
WriteBarrier::~WriteBarrier() { TQ_ASSERT(!qb_); }

void WriteBarrier::quiesce(sm::Event, void*) {
  // `success` (the request kind's completion) once every request entered
  // before this point has ended; new flushes wait for the release.
  qb_ = dev_->barrier.wait(*this, request_kind, flush_kind);
}

void WriteBarrier::release_block() {
  if (qb_) dev_->barrier.release(*this, qb_);
}

// The block goes back first: release_block() uses dev_ and qb_, which must not be touched once
// release() has given up the machine.
void WriteBarrier::finish(sm::Event, void*) {
  release_block();
  release();
}

// Here table() names SwitchLogData's own static function, which hides the base's, so the machine
// runs on sl_table.
SwitchLogData::SwitchLogData(tq::intrusive_ptr<DeviceInterface> dev, bool log_data, bool automatic)
    : WriteBarrier(table(), std::move(dev)), log_data_(log_data), automatic_(automatic) {}

void SwitchLogData::flush_syncs(sm::Event, void*) {
  SyncDoneAccumulator* acc = dev().fs_ds().fsync_done_accumulator();
  // Without an accumulator (the datastore shut down) nothing is pending.
  if (acc == nullptr) {
    // Takes the same path as a real answer from the accumulator, so finish() still runs as the
    // action of a `success` event.
    send_self(sm::success, nullptr);
    return;
  }
  // The accumulator answers with `success` once its batch is appended, or `failure` if the log
  // never grants the space. If a batch is already in progress, the request is deferred until that
  // one ends.
  acc->wait_flush(*this);
}

void SwitchLogData::finish(sm::Event, void*) {
  LOG_INFO("SwitchLogData finish node %d dev %ld log_data %d", int(dev().ds().identity().val_), long(dev().id()),
           int(log_data_));
  // An automatic switch back never takes logged data from a volume whose
  // state has asked for it since.
  dev().set_log_data(log_data_ || (automatic_ && dev().device_state()->state().log_data));
  if (automatic_) dev().auto_switch_done();
  release_block();
  release();
}

// The pushed ids did not reach the log, so the mode is left alone. The block must still go back,
// or the held flushes would never resume.
void SwitchLogData::log_shut_down(sm::Event, void*) {
  LOG_WARN("SwitchLogData: the log shut down, device %ld keeps log_data %d", long(dev().id()), int(dev().log_data()));
  if (automatic_) dev().auto_switch_done();
  release_block();
  release();
}

}  // namespace repl::target
