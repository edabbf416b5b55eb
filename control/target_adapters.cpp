/*
 * Carries the target datastore's write-done notices to the coordinator's WriteDone machine, and
 * its replica-add records to the system monitor. A batcher passes each call on to its machine
 * until destroy() sets destroyed_; calls that see the flag set return at once. The store converts
 * between the two record forms and hands back the monitor's status.
 */
#include "control/target_adapters.h"

#include <utility>

#include "control/system_monitor.h"
#include "coordinator/write_done.h"
#include "runtime/dprintf.h"

WriteDoneBatcher::WriteDoneBatcher(std::shared_ptr<repl::NodeTransport> transport, MsgId msg_id, size_t max_msg_size,
                                   tq::timer_list::duration idle_flush, tq::timer_list* timers)
    : wd_(new WriteDone(std::move(transport), msg_id, max_msg_size, idle_flush, timers)) {
  // The machine's own reference ends with its last node machine; this one
  // with the batcher.
  wd_->add_ref();
  // Sent only after add_ref(), so wd_ stays valid until the destructor's release() even if the
  // machine ends early.
  wd_->send_start_event(sm::create, nullptr);
}

WriteDoneBatcher::~WriteDoneBatcher() {
  // Does nothing if the owner has already called destroy(). It must come before release(), because
  // it still uses wd_.
  destroy();
  wd_->release();
}

void WriteDoneBatcher::push_back(net::node_id node, const io::wb_done& rec) {
  if (destroyed_.load(std::memory_order_acquire)) return;
  // Valid ids run from 0 to max_nodes - 1.
  if (node.val_ >= WriteDone::max_nodes) {
    LOG_ERROR("write-done batcher %u: record for node %u dropped: no such node\n", unsigned(wd_->msg_id()),
              unsigned(node.val_));
    return;
  }
  wd_->push_back(node, rec);
}

void WriteDoneBatcher::flush_node(net::node_id node) {
  if (!destroyed_.load(std::memory_order_acquire)) wd_->flush_node(node);
}

void WriteDoneBatcher::flush_all() {
  if (!destroyed_.load(std::memory_order_acquire)) wd_->flush_all();
}

void WriteDoneBatcher::destroy() {
  // The exchange lets one caller through, so the flush and the destroy event go out once even when
  // the destructor follows an explicit destroy().
  if (destroyed_.exchange(true, std::memory_order_acq_rel)) return;
  // Each node machine handles its send before the destroy queued behind it,
  // so what was pending leaves before the machines end.
  wd_->flush_all();
  wd_->send_event(sm::destroy, nullptr);
}

repl::target::DoneBatchers make_target_done_batchers(std::shared_ptr<repl::NodeTransport> transport,
                                                     tq::timer_list::duration writeback_idle_flush,
                                                     tq::timer_list* timers) {
  // flush_done is built without an idle flush: its partial batches wait for a flush call or
  // destroy().
  return repl::target::DoneBatchers{
      std::make_shared<WriteDoneBatcher>(transport, MsgId::flush_done, WriteDoneBatcher::flush_done_max_msg_size),
      std::make_shared<WriteDoneBatcher>(transport, MsgId::writeback_done,
                                         WriteDoneBatcher::writeback_done_max_msg_size, writeback_idle_flush, timers)};
}

repl::target::repl_add_record MonitorReplAddStore::to_record(const repl_add_status& s) {
  repl::target::repl_add_record r;
  r.pool_id = s.pool_id;
  r.dev_id = s.dev_id;
  r.dest_id = s.dest_id;
  r.clone_id = s.clone_id;
  r.prev_clone_id = s.prev_clone_id;
  r.last_offset = s.last_offset;
  r.rset_id = s.rset_id;
  r.finished = s.finished;
  r.ts = s.ts;
  return r;
}

repl_add_status MonitorReplAddStore::to_status(const repl::target::repl_add_record& r) {
  repl_add_status s;
  // A record has no such field, so a status converted to a record and back comes out as 0 whatever
  // it held.
  s.is_source = 0;
  s.pool_id = r.pool_id;
  s.dev_id = r.dev_id;
  s.dest_id = r.dest_id;
  s.clone_id = r.clone_id;
  s.prev_clone_id = r.prev_clone_id;
  s.last_offset = r.last_offset;
  s.rset_id = r.rset_id;
  s.finished = r.finished;
  s.ts = r.ts;
  return s;
}

tq::Status MonitorReplAddStore::get(uint64_t dev_id, uint32_t rset_id, repl::target::repl_add_record& out,
                                    bool& found) {
  auto [st, rec, exists] = monitor_.get_repl_add_target_status(dm::dev_id(dev_id), dm::rset_id(rset_id));
  // A failed lookup also gives found == false, so callers must check the status before they take
  // it as "no such record". In both cases out is left untouched.
  found = st.is_ok() && exists;
  if (found) out = to_record(rec);
  return st;
}

tq::Status MonitorReplAddStore::put(const repl::target::repl_add_record& rec, bool remove) {
  return monitor_.put_repl_add_target_status(to_status(rec), remove);
}
