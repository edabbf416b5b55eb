// WriteReplRequest: waiting for a resync, restarting on the set's newest
// membership, re-sending only the pieces of a restarted write that are
// still its own, giving way to a flush of its set, and reading back data
// whose pages went early. The actions run on the write's own machine.
#include <algorithm>
#include <cstring>
#include <vector>

#include "coordinator/data_store.h"
#include "coordinator/device.h"
#include "coordinator/recover_data_request.h"
#include "coordinator/rset.h"
#include "coordinator/shm_pool.h"
#include "coordinator/write_repl_request.h"
#include "messaging/rdwr_bodies.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "trace/tq_request_tp.h"

namespace {

constexpr uint64_t page = 4096;

shm::buf_pool& pool() { return shm::buf_pool::instance_; }

}  // namespace

// ---- the set's barriers ---------------------------------------------------------

void WriteReplRequest::free_rset_barriers() {
  if (!rset_) return;
  ReplicationSet& set = *rset_->parent();
  leave_all_rset_send_barriers(*rset_, rset_send_barriers_);
  if (!rset_write_barrier_) return;
  // A flush of the set that waits on the write barrier learns that this
  // write did not make it (yet).
  set.write_barrier_.leave(rset_write_barrier_, tq::Status::io_error);
  if (modify_barrier_)
    set.modify_barrier_.leave(modify_barrier_);
  else
    exit_barrier_wait(set.modify_barrier_);
}

void WriteReplRequest::leave_rset_barriers() {
  if (!rset_) return;
  ReplicationSet& set = *rset_->parent();
  if (rset_write_barrier_) set.write_barrier_.leave(rset_write_barrier_, status_);
  leave_all_rset_send_barriers(*rset_, rset_send_barriers_);
  if (modify_barrier_)
    set.modify_barrier_.leave(modify_barrier_);
  else
    exit_barrier_wait(set.modify_barrier_);
}

// ---- waiting --------------------------------------------------------------------

void WriteReplRequest::wait_resync(sm::Event, void*) {
  if (rset_) {
    // No abort while the set's next membership lacks its failure domains:
    // the wait may be long.
    const rset_instance_ref curr = rset_->parent()->get_instance();
    if (curr && !curr->next_has_required_domains()) disable_abort_timeout();
  }
  read_resp_.reset();
  if (rset_) maybe_free_data();
  free_rset_barriers();
  // The resync locks the range through the waiting form.
  downgrade_lock();
}

// ---- restart --------------------------------------------------------------------

sm::Event WriteReplRequest::refresh_rset_instance() {
  partial_blocks_ = reads_complete_ = reads_success_ = 0;
  // Only a write that never reached its quorum can fail here: one that did
  // is durable on its replicas or held in the pool's log.
  const bool reached = curr_ok() || curr_stable();
  if (!rset_) {
    if (status_.is_ok() && !reached) status_ = tq::Status::io_error;
    return sm::destroy;
  }
  auto [inst, ev] = dev_->refresh_instance_ptr(*rset_);
  if (!inst) {
    // The device went away: answered -5 rather than the 0 it still has.
    if (status_.is_ok() && !reached) status_ = tq::Status::io_error;
    leave_rset_barriers();
    set_rset(nullptr);
    return sm::destroy;
  }
  const dm::node_list before = rset_->nodes();
  set_rset(inst.get());
  const dm::node_list& after = rset_->nodes();
  if (!(before == after)) {
    // A node keeps its marks at its new slot; one that left loses them.
    for (dm::node_subset* s : {&stable_, &stable_failed_, &successes_, &writeback_complete_}) s->rebase(before, after);
  }
  recalc_result_sets();
  return ev;
}

void WriteReplRequest::recalc_result_sets() {
  const dm::node_subset wn = rset_->write_nodes(), curr = rset_->curr_nodes();
  successes_ = intersection(successes_ | stable_, wn);
  writeback_complete_ = intersection(writeback_complete_ | stable_, wn);
  curr_successes_ = uint8_t(intersection(successes_, curr).count());
  stable_failed_.reset();
  version_mismatch_ = false;
  version_required_ = 0;
  curr_stable_ = uint8_t(intersection(stable_, curr).count());
}

void WriteReplRequest::restart(sm::Event, void*) {
  reset_abort_sm_timeout();
  release_reservations();
  send_self(refresh_rset_instance(), nullptr);
}

void WriteReplRequest::reacquire_barriers(sm::Event, void*) {
  ReplicationSet& set = *rset_->parent();
  dev_->with_active_requests_lock([&] {
    if (rset_send_barriers_.acquired_mask.none())
      acquire_rset_send_barriers(*rset_, rset_send_barriers_, difference(rset_->write_nodes(), stable_));
    if (!rset_write_barrier_) rset_write_barrier_ = set.write_barrier_.enter();
    if (!modify_barrier_) modify_barrier_ = acquire_barrier(set.modify_barrier_, sm::modify_barrier_acquired);
  });
  if (modify_barrier_) send_self(sm::success, nullptr);
}

void WriteReplRequest::modify_barrier_then_upgrade(sm::Event e, void* data) {
  barrier_acquired(modify_barrier_, static_cast<exclusive_barrier_per_thread*>(data));
  upgrade_lock(e, data);
}

// ---- the pieces still current ---------------------------------------------------

void WriteReplRequest::check_overwrites(sm::Event, void*) {
  bool whole = false;
  std::vector<io::range> pieces;
  if (in_cache_) {
    io::data_buf* self = this;
    // Whole when nothing newer cut it: cached whole, or, across a boundary
    // of the cache's regions, as pieces that still cover all of it.
    io::len held(0);
    dev_->mounted_cache_.apply(get_range(), [&](io::range part, io::data_buf::ref buf) {
      if (buf.get() == self) {
        whole = true;
      } else if (buf->parent().get() == self) {
        pieces.push_back(buf->get_range());
        held += part.len();
      }
    });
    if (held == get_range().len()) whole = true;
  }
  if (!in_cache_ || whole) {
    // Sent again whole: the steps up to the send skip what is done.
    send_self(sm::success, nullptr);
    return;
  }
  // Newer writes cut this one: it was acknowledged, so it was logged (an
  // extent write, whose data lies outside the pool, never is).
  TQ_ASSERT(shm_logged_ || !uses_write_log());
  (void)refresh_rset_instance();
  if (!rset_) {
    // The device went away meanwhile: no instance to hand the pieces to.
    send_self(sm::destroy, nullptr);
    return;
  }
  std::vector<WriteReplRequest*> kids;
  kids.reserve(pieces.size());
  for (const io::range& r : pieces) kids.push_back(make_child(r));
  // Each child holds exactly its slice of the lock; the rest goes.
  if (brlock_.is_acquired())
    dev_->lock_map_.transfer_list(brlock_, kids.begin(), kids.end(),
                                  [](WriteReplRequest* k) -> tq::brlock& { return k->range_lock(); });
  release_reservations();
  leave_barriers();
  barrier_acquire_started_ = false;
  // The children stand for this write in the cache now.
  in_cache_ = false;
  io::data_buf::remove_from_cache();
  // The children report the replicas' timestamps.
  flags_.reset(req::flag::multi_node);
  children_sent_ = uint16_t(kids.size());
  children_done_ = 0;
  for (WriteReplRequest* k : kids) k->send_start_event(sm::send, nullptr);
  send_self(sm::in_progress, nullptr);
}

WriteReplRequest* WriteReplRequest::make_child_request(repl::coordinator::DataStore& ds,
                                                       gc::ptr<repl::coordinator::Device>& device, io::range range,
                                                       io::len data_offset, req::flags flags,
                                                       req::kernel_id kernel_id, LinkedRequest* aggregate,
                                                       StateMachine* parent, const sm::TransitionTable& tt) {
  return new WriteReplRequest(ds, device, range, data_offset, flags, kernel_id, aggregate, parent, tt);
}

WriteReplRequest* WriteReplRequest::make_child(io::range r) {
  gc::ptr<repl::coordinator::Device> d(dev_);
  WriteReplRequest* c = make_child_request(ds_, d, r, r.start() - range_.start() + data_offset_, flags_,
                                           req::no_kernel_id, nullptr, this, WriteReplRequest::table());
  c->set_timestamp(timestamp_);
  if (data_allocated_ && !is_discard()) {
    // The child's slice of the pages; they stay this write's, which keeps
    // them (and itself) until the child lets go.
    const size_t first = size_t((r.start() - range_.start()).to_ulong() / page);
    TQ_ASSERT(first + size_t(c->iovcnt_) <= size_t(iovcnt_));
    c->set_data(io::data_desc(data_iovecs() + first, c->iovcnt_), true);
    data_refs_.add();
    add_ref();
    c->release_func_ = [w = this] {
      w->release_data_ref();
      w->release();
    };
  } else {
    c->data_read_ = true;
  }
  c->shm_logged_ = true;
  c->set_rset(rset_.get());
  dup_barriers(*c);
  c->stable_ = stable_;
  c->stable_failed_ = stable_failed_;
  c->successes_ = successes_;
  c->curr_successes_ = curr_successes_;
  c->curr_stable_ = curr_stable_;
  c->writeback_complete_ = writeback_complete_;
  if (rset_->flags().test(dm::rset_flag::resync_switch_in_progress)) {
    c->flags_.set(req::flag::multi_node);
    c->resync_switch_ = true;
  }
  c->active_ = true;
  dev_->add_active_request(*c);
  c->in_cache_ = true;
  dev_->mounted_cache_.add(*c);
  // The cache's hold is the child's last as a buffer (as after reply).
  io::intrusive_ptr_release(static_cast<io::data_buf*>(c));
  return c;
}

void WriteReplRequest::dup_barriers(WriteReplRequest& c) {
  ReplicationSet& set = *rset_->parent();
  dev_->with_active_requests_lock([&] {
    c.barrier_acquire_started_ = true;
    // Through this write's own instances: the child joins its generations.
    dev_->quiesce_barrier_.enter(quiesce_barrier_);
    c.quiesce_barrier_ = exclusive_barrier_per_thread::acquired_instance(quiesce_barrier_.get());
    dev_->repl_write_barrier_.enter(dev_write_barrier_);
    c.dev_write_barrier_ = barrier_per_thread::acquired_instance(dev_write_barrier_.get());
    set.write_barrier_.enter(rset_write_barrier_);
    c.rset_write_barrier_ = barrier_per_thread::acquired_instance(rset_write_barrier_.get());
    set.modify_barrier_.enter(modify_barrier_);
    c.modify_barrier_ = exclusive_barrier_per_thread::acquired_instance(modify_barrier_.get());
    dup_rset_send_barriers(*rset_, rset_send_barriers_, c.rset_send_barriers_);
  });
}

void WriteReplRequest::reap_children(sm::Event, void*) {
  if (children_done_ == children_sent_) send_self(sm::success, nullptr);
}

void WriteReplRequest::child_done_then_reap(sm::Event e, void* data) {
  static_cast<StateMachine*>(data)->release();
  ++children_done_;
  reap_children(e, data);
}

// ---- giving way to a flush of the set ------------------------------------------

void WriteReplRequest::rset_flush(sm::Event, void* data) {
  if (rset_matches(dm::rset_id(reinterpret_cast<uintptr_t>(data)))) send_self(sm::rset_flush_this_rset, nullptr);
}

void WriteReplRequest::cancel_buf_pool_reserve(sm::Event, void*) {
  ++cancels_sent_;
  // Answered with success, whether the room was still awaited or granted.
  pool().cancel_log_reserve(buf_pool_reserv_, *this, dev_->id());
  free_resources_and_restart();
}

void WriteReplRequest::cancel_alloc_buffers(sm::Event, void*) {
  // Room not yet used goes back; a logged record stays until the write is
  // out again.
  if (!shm_logged_) release_shm_log_ref();
  ++cancels_sent_;
  if (data_read_ || is_discard()) {
    // Nothing was asked of the pool (alloc_buffers answered itself): the
    // pages, if any, were given with the data and stay this write's.
    free_resources_and_restart();
    return;
  }
  data_allocated_ = false;
  // Answered with buffers_allocated; granted pages go straight back.
  pool().cancel_alloc(data_iovecs(), size_t(iovcnt_), *this, dev_->id());
  free_resources_and_restart();
}

void WriteReplRequest::discard_success_then_free(sm::Event, void*) {
  ++cancels_done_;
  free_resources_and_restart();
}

void WriteReplRequest::free_resources_and_restart() {
  if (cancels_done_ != cancels_sent_) return;
  cancels_sent_ = cancels_done_ = 0;
  free_rset_barriers();
  downgrade_lock();
  send_self(sm::create, nullptr);
}

// ---- data read back from the replicas -------------------------------------------

void WriteReplRequest::recover_data(StateMachine& requester, io::range r) {
  gc::ptr<repl::coordinator::Device> d(dev_);
  auto* rr = new RecoverDataReplRequest(ds_, d, rset_, r, timestamp_, successes_ | writeback_complete_,
                                        requester);
  rr->trace_start();
  rr->run();
}

void WriteReplRequest::process_read_response(sm::Event, void* data) {
  std::unique_ptr<io::async_data_resp> r(static_cast<io::async_data_resp*>(data));
  read_pending_ = false;
  if (!r->status().is_ok()) {
    // Nothing to send: the nodes still to write fail.
    stable_failed_ |= nodes_to_write();
    check_all_received();
    return;
  }
  TQ_ASSERT((long)r->iter().remain() >= len().to_long());
  read_resp_ = std::move(r);
  start_sends_from_read_resp();
  check_all_received();
}

void WriteReplRequest::start_sends_from_read_resp() {
  release_reservations();
  // A copy to each node: a proxy would forward pages this node no longer has.
  target_nodes_.reset();
  proxy_node_ = net::node_id(uint32_t(-1));
  const dm::node_subset nodes = nodes_to_write();
  const dm::node_list& list = rset_->nodes();
  for (auto it = nodes.index_begin(); it != nodes.index_end(); ++it)
    make_reservation(net::node_id(list.at(*it)), credits_needed(), sched::user_io, sm::success);
}

void WriteReplRequest::send_from_read_resp(req::node_reservation& res) {
  // A message of its own per node, with the data read back copied in and
  // its block checksums computed over the copy.
  const size_t blocks = size_t(iovcnt_);
  const size_t data = size_t(range_.len().to_ulong());
  TQ_ASSERT(data == blocks * page);
  const size_t sums = sizeof(BlockChecksum) * blocks;
  const io::len32 len(range_.len());
  rpc msg;
  size_t hdr;
  if (ds_.capability_enabled(cdb::Capability::write_proxy)) {
    const dm::node_list none;
    hdr = net::write_proxy_req::head_size(0);
    msg.make_aligned_request_size<net::write_proxy_req>(hdr + sums, data, MsgId::write_proxy, rset_->version(),
                                                        identity(), none.begin(), none.end(), dev_->id(),
                                                        range_.start(), len, wire_flags(flags_), rset_->repl_set_id(),
                                                        timestamp_);
  } else {
    hdr = sizeof(net::rdwr_req);
    msg.make_aligned_request_size<net::rdwr_req>(hdr + sums, data, MsgId::write, rset_->version(), dev_->id(),
                                                 range_.start(), len, wire_flags(flags_), rset_->repl_set_id(),
                                                 timestamp_);
  }
  msg.data_added(data);
  zmq::msg_t& z = msg.msg();
  iovec_iter it = read_resp_->iter();
  for (size_t b = 0; b < blocks; ++b) it.copy_out(z.iov()[1 + b].iov_base, page);
  std::vector<BlockChecksum> cs(blocks);
  Checksum::instance()->calculate_block(cs.data(), &z.iov()[1], int(blocks), data, false);
  std::memcpy(msg.data() + hdr, cs.data(), sums);
  // A re-send, told apart from first sends in a trace.
  tracepoint(tq_request, wr_repl_id_req_csum_rr, this, cs.data(), uint32_t(blocks), proxy_node_.val_, credits_needed());
  send_to_reserved(res, msg);
}
