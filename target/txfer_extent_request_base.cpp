/*
 * Fills the state table that carries one piece from its barrier entry to the finished write, and
 * holds the actions that table runs. An action either sends its own machine the next event or
 * passes that event to a barrier or pool, which raises it once the request is granted. A failed
 * read loops back to reserve_read with the next source. Reservations live in members across these
 * steps, and finish is the one exit: it gives back what is still held. The steps here call report
 * before they send failure, because finish itself tells the parent nothing.
 */
#include "target/txfer_extent_request_base.h"

#include <cinttypes>
#include <cstring>

#include "control/engine/node_transport.h"
#include "messaging/body_check.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "messaging/rpc_header.h"
#include "messaging/wire.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "target/data_store.h"
#include "target/device.h"
#include "target/repl_add_target_request_base.h"
#include "trace/tq_request_tp.h"

namespace {

using T = TxferExtentRequestBase;
constexpr uint64_t block = 4096;

// One row of cells per state, with row 0 for the invalid state. The names below are indexed the
// same way, so they must follow the order of the state enum.
sm::Transition t_cells[(T::num_states + 1) * sm::num_events];
const char* const t_names[T::num_states + 1] = {
    "TxferExtentRequest::invalid",      "TxferExtentRequest::start",        "TxferExtentRequest::end",
    "TxferExtentRequest::wait_barrier", "TxferExtentRequest::wait_barrier_failure",
    "TxferExtentRequest::get_device",   "TxferExtentRequest::reserve_wb_cache",
    "TxferExtentRequest::reserve_read", "TxferExtentRequest::send_read",    "TxferExtentRequest::write_extent"};
uint16_t t_watch[T::num_states + 1] = {};
sm::TransitionTable t_table{sm::num_events, T::num_states, t_cells, t_names, t_watch, 0, 1200,
                            sm::type_id::TxferExtentRequest};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc abort_timeout = action(&::Request::sm_abort_timeout);
  std::vector<rule> rows = {
      {start, create, T::wait_barrier_st, action(&T::enter_barrier)},
      {T::wait_barrier_st, modify_barrier_acquired, T::get_device_st, action(&T::get_device_step)},
      {T::get_device_st, success, T::reserve_wb_cache_st, action(&T::reserve_wb_cache)},
      {T::get_device_st, failure, end, action(&T::finish)},
      {T::reserve_wb_cache_st, success, T::reserve_read_st, action(&T::reserve_read)},
      {T::reserve_read_st, success, T::send_read_st, action(&T::send_read)},
      {T::send_read_st, receive_reply, T::send_read_st, action(&T::process_read), true},
      {T::send_read_st, node_down, T::send_read_st, action(&T::read_failed), true},
      {T::send_read_st, retry, T::reserve_read_st, action(&T::reserve_read)},
      {T::send_read_st, success, T::write_extent_st, action(&T::write_extent)},
      {T::send_read_st, failure, end, action(&T::finish)},
      {T::write_extent_st, success, end, action(&T::finish)},
      // A write dropped at shut-down: the piece ends (reported -5).
      {T::write_extent_st, failure, end, action(&T::finish)},
  };
  // Cancels leave the state unchanged and do nothing, so a cancelled piece still runs on to finish
  // and returns its reservations.
  for (uint32_t s = start + 1; s <= T::num_states; ++s) {
    rows.push_back({s, cancel_local, s, null, true});
    rows.push_back({s, cancel_remote, s, null, true});
    rows.push_back({s, sm_abort_timeout, s, abort_timeout, true});
  }
  // Events still under way when the piece ends land here and are dropped.
  for (Event e : {resync_failure, resync_retry, resync_success, success, failure, version_change, receive_reply})
    rows.push_back({end, e, end, null, true});
  for (const rule& r : rows) build_cells(t_table, {r});
  return register_table("TxferExtentRequest", t_table);
}
// Must stay below t_table and its arrays: objects in one source file are initialized in order of
// definition, and build() writes into them.
const bool registered = build();

// Scans the pool list, so the caller holds ds.lock(), as get_device_step does. A pool that is not
// listed counts as not_present, which the caller treats as not up.
PoolState pool_state_of(const repl::target::DataStoreInterface& ds, dm::pool_id pool) {
  for (const pool_status& p : ds.my_pools())
    if (p.id_ == pool) return p.state_;
  return PoolState::not_present;
}

// The status travels in the pointer value itself: -5 becomes a pointer holding -5. The receiver
// must cast it back and never dereference or free it.
void* status_data(tq::Status s) { return reinterpret_cast<void*>(intptr_t(s.value())); }

}  // namespace

TxferExtentRequestBase::TxferExtentRequestBase(const sm::TransitionTable& table, repl::target::DataStoreInterface& ds,
                                               tq::intrusive_ptr<repl::target::DeviceInterface> dev,
                                               ReplAddTargetRequestBase& parent, cdb::version version,
                                               dm::dev_id clone, io::off offset, io::len len, uint32_t first_node,
                                               bool flush, const net::Timestamp& ts)
    : repl::target::Request(table, ds),
      dev_(std::move(dev)),
      parent_(parent),
      cluster_version_(version),
      clone_id_(clone),
      offset_(offset),
      len_(len),
      flush_(flush),
      ts_(ts),
      curr_node_(first_node) {
  (void)registered;
  tracepoint(tq_request, txfr_msg_id, id(), type_tag(), ds.identity(), parent.state_dev_id(), clone, offset, len,
             int(flush), uintptr_t(0), uintptr_t(0));
  // Catches an end that wraps past 64 bits. A length of -1 at offset 0 would pass here, since it
  // converts to the largest unsigned value; the next check stops it. The upper limit there matters
  // because send_read narrows the length to io::len32.
  TQ_ASSERT(offset.to_ulong() <= offset.to_ulong() + uint64_t(len.to_long()));  // "start <= end"
  TQ_ASSERT(len.to_long() > 0 && len.to_long() <= std::numeric_limits<int32_t>::max());
}

// Each path to destruction must have returned its reservations and completed its barrier entry;
// finish does this before it calls release().
TxferExtentRequestBase::~TxferExtentRequestBase() {
  TQ_ASSERT(send_reservation_.reserved() == 0);
  TQ_ASSERT(writeback_reserv_.reserved() == 0);
  TQ_ASSERT(resync_reserv_.reserved() == 0);
  TQ_ASSERT(flush_barrier_.mask().none());
}

sm::TransitionTable& TxferExtentRequestBase::base_table() {
  (void)registered;
  return t_table;
}

// The index may exceed the list: 7 with three sources selects entry 1. The empty case is handled
// first because the modulo would divide by zero.
net::node_id TxferExtentRequestBase::curr_node_id() const {
  const auto& nodes = parent_.query_nodes();
  return nodes.empty() ? net::node_id::none() : nodes[curr_node_ % nodes.size()];
}

void TxferExtentRequestBase::report(tq::Status st) {
  // The exchange picks one winner when a write completion on another thread and a worker report
  // together.
  if (reported_.exchange(true, std::memory_order_acq_rel)) return;
  if (st.is_ok()) {
    const auto us = [](auto d) { return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(d).count()); };
    parent_.piece_times(us(read_sent_ - started_), us(read_back_ - read_sent_),
                        us(std::chrono::steady_clock::now() - read_back_));
  }
  // A failed piece also counts its full length; only the timings are limited to success.
  // child_done goes last, so the parent's figures are up to date when it handles the event.
  parent_.piece_reported(uint64_t(len_.to_long()));
  parent_.send_event(sm::child_done, status_data(st));
}

void TxferExtentRequestBase::complete_barrier() {
  // Does nothing if the entry was not acquired or is already complete, so finish can call it after
  // a write completion has done so.
  if (flush_barrier_ && flush_barrier_.mask().any()) dev_->barrier.complete(flush_barrier_, flush_barrier_.mask());
}

void TxferExtentRequestBase::enter_barrier(sm::Event, void*) {
  flush_barrier_ = dev_->barrier.enter(*this, repl::target::EventSet{repl::target::EventType::flush},
                                       sm::modify_barrier_acquired);
}

void TxferExtentRequestBase::get_device_step(sm::Event, void*) {
  NodeState node;
  PoolState pool;
  {
    // One lock hold gives node and pool states from the same moment. It ends before any event is
    // sent.
    std::lock_guard g(ds_.lock());
    node = ds_.this_node_state();
    pool = pool_state_of(ds_, parent_.pool_id());
  }
  const repl::target::DeviceState& st = *dev_->device_state();
  // This test comes first, so a device that is gone is reported as no_entry even when the storage
  // is down too.
  if (st.shutdown() || !st.state().adding_node(ds_.identity()))
    status_ = tq::Status::no_entry;
  else if (node == NodeState::storage_down || pool != PoolState::up)
    status_ = tq::Status::no_space;
  if (!status_.is_ok()) {
    report(status_);
    send_self(sm::failure, nullptr);
    return;
  }
  send_self(sm::success, nullptr);
}

void TxferExtentRequestBase::reserve_wb_cache(sm::Event, void*) {
  // A 1 MiB piece charges 1048576 + 440 = 1049016 bytes. The charge is made before the read and
  // kept over retries, which go back to reserve_read and not to this step.
  ds_.writeback_pool().acquire(uint64_t(len_.to_long()) + wb_overhead, writeback_reserv_, *this, sm::success,
                               sched::repl_add, sched::queue_parameters{dev_->id(), 1});
}

void TxferExtentRequestBase::reserve_read(sm::Event, void*) {
  num_tries_ += 1;
  // The node is remembered because read_failed moves curr_node_ on, while a reservation must be
  // released against the node it was taken for.
  send_node_ = curr_node_id();
  ds_.messenger().acquire_reservation(send_node_, 1, send_reservation_, *this, sched::repl_add,
                                      sched::queue_parameters{dev_->id(), 1}, sm::success);
}

void TxferExtentRequestBase::send_read(sm::Event, void*) {
  // The source may have gone offline while the reservation was awaited. It is returned here
  // because a retry acquires into the same member.
  if (!ds_.messenger().node_online(send_node_)) {
    ds_.messenger().release_reservation(send_node_, send_reservation_);
    send_self(sm::node_down, nullptr);
    return;
  }
  rpc msg;
  msg.make_request<net::read_clone_req>(cluster_version_, dev_->id(), clone_id_, offset_, io::len32(len_), ts_);
  read_sent_ = std::chrono::steady_clock::now();
  ds_.messenger().send_to_node_sm(send_reservation_, send_node_, msg, *this);
  // Returns whatever the send did not use up, so that a retry starts with nothing held.
  if (send_reservation_.reserved()) ds_.messenger().release_reservation(send_node_, send_reservation_);
}

void TxferExtentRequestBase::process_read(sm::Event, void* data) {
  // Takes ownership at once, so every early return frees the reply.
  rpc::uptr reply(static_cast<rpc*>(data));
  count_message_received();
  read_back_ = std::chrono::steady_clock::now();
  tq::Status st = net::validate_response(MsgId::read_clone, *reply).is_ok() ? reply->status()
                                                                            : tq::Status(tq::Status::io_error);
  // An error status or a malformed response counts as a failed source and the next one is tried.
  // Bad data further down ends the piece instead.
  if (!st.is_ok()) {
    status_ = st;
    read_failed(sm::node_down, nullptr);
    return;
  }
  // The answer must be the piece: its block count, and every block
  // matching its checksum; anything else is written nowhere.
  const uint32_t n = net::read_resp::num_blocks(reply->data());
  const uint64_t want = uint64_t(len_.to_long()) / block;
  const char* why = nullptr;
  // A 1 MiB piece needs n = 256. A length that is no multiple of 4096 is refused as well, because
  // the division would hide the remainder.
  if (uint64_t(len_.to_long()) % block != 0 || n != want) why = "block count";
  iov_.clear();
  if (!why) {
    // The data runs from the end of the checksums through the message's
    // buffers.
    uint64_t skip = 8 + 4 * uint64_t(n);
    uint64_t left = uint64_t(n) * block;
    uint8_t* const start = reply->data();
    // Adds one buffer's share of the data to iov_. With n = 2, skip is 16 and left 8192: a first
    // buffer of 4112 bytes yields 4096, and a second of 5000 yields the last 4096, its tail
    // ignored.
    auto take = [&](uint8_t* p, uint64_t len) {
      if (skip >= len) {
        skip -= len;
        return;
      }
      p += skip;
      len -= skip;
      skip = 0;
      len = std::min(len, left);
      if (len == 0) return;
      iov_.push_back(iovec{p, size_t(len)});
      left -= len;
    };
    take(start, std::min<uint64_t>(reply->contig_size(), reply->size()));
    zmq::msg_t& m = reply->msg();
    int i = 0;
    // Finds the buffer that holds the start of the body, already taken above, and goes on with the
    // one after it. If none holds it, the walk begins at buffer 0.
    for (int j = 0; j < m.iovcnt(); ++j) {
      auto* b = static_cast<uint8_t*>(m.iov()[j].iov_base);
      if (start >= b && start < b + m.iov()[j].iov_len) {
        i = j + 1;
        break;
      }
    }
    for (; i < m.iovcnt() && left > 0; ++i) take(static_cast<uint8_t*>(m.iov()[i].iov_base), m.iov()[i].iov_len);
    if (left != 0) why = "data size";
  }
  if (!why) {
    checksums_.resize(n);
    for (uint32_t b = 0; b < n; ++b) checksums_[b] = net::read_resp::checksum_at(reply->data(), b);
    tracepoint(tq_request, rrr_chksum, id(), ds_.identity(), send_node_, n, checksums_.data());
    const int64_t bad = Checksum::instance()->first_bad_block(checksums_.data(), iov_.data(), int32_t(iov_.size()),
                                                              size_t(len_.to_long()));
    if (bad >= 0) why = "block checksum";
  }
  if (why) {
    LOG_ERROR("repl-add of %" PRIu64 ": snapshot %" PRIu64 " at %" PRIu64 " for %" PRId64
              " from node %u refused: %s",
              dev_->id(), clone_id_, uint64_t(offset_.to_ulong()), int64_t(len_.to_long()),
              unsigned(send_node_.val_), why);
    // The entries point into the reply, which is freed on return.
    iov_.clear();
    status_ = tq::Status::io_error;
    report(status_);
    send_self(sm::failure, nullptr);
    return;
  }
  status_ = tq::Status::ok;
  // iov_ points into the reply's buffers, so the reply must live as long as the write uses them.
  read_reply_ = std::move(reply);
  send_self(sm::success, nullptr);
}

void TxferExtentRequestBase::read_failed(sm::Event, void*) {
  const size_t n = parent_.query_nodes().size();
  // With three sources and first index 1 the order is 1, 2, 0; the third failure finds num_tries_
  // = 3 and gives up. For an empty list, max avoids a modulo by zero and the first failure is
  // final.
  curr_node_ = uint32_t((curr_node_ + 1) % std::max<size_t>(n, 1));
  if (num_tries_ < n) {
    send_self(sm::retry, nullptr);
    return;
  }
  status_ = tq::Status::host_down;
  report(status_);
  send_self(sm::failure, nullptr);
}

void TxferExtentRequestBase::write_extent(sm::Event, void*) { write_extent_data(); }

// Reached from success and failure alike, so each reservation is tested first: some were never
// taken or are already returned. release() must stay last, as it may drop the final reference and
// destroy this object.
void TxferExtentRequestBase::finish(sm::Event, void*) {
  complete_barrier();
  if (writeback_reserv_.reserved()) ds_.writeback_pool().release(writeback_reserv_);
  if (resync_reserv_.reserved()) ds_.resync_pool().release(resync_reserv_);
  if (send_reservation_.reserved()) ds_.messenger().release_reservation(send_node_, send_reservation_);
  release_write();
  release();
}
