// The native-volume target's write request. See vud_write_remote_request.h.
#include "vud/vud_write_remote_request.h"

#include <cstring>
#include <utility>

#include "messaging/response_bodies.h"
#include "messaging/wire.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "trace/tq_request_tp.h"
#include "vud/vud_callbacks.h"
#include "vud/vud_datastore.h"

namespace repl::target::tqv {

namespace {

using W = WriteRemoteRequest;
constexpr uint64_t bs = net::block_size;

sm::Transition cells[(W::num_states + 1) * sm::num_events];
const char* const names[W::num_states + 1] = {
    "VudWriteRemoteRequest::invalid",      "VudWriteRemoteRequest::start",    "VudWriteRemoteRequest::end",
    "VudWriteRemoteRequest::get_device",   "VudWriteRemoteRequest::wait_version", "VudWriteRemoteRequest::get_lock",
    "VudWriteRemoteRequest::reserve_cache", "VudWriteRemoteRequest::write_data"};
uint16_t watch[W::num_states + 1] = {};
sm::TransitionTable wrr_table{sm::num_events, W::num_states, cells, names, watch, 0, W::abort_seconds,
                              sm::type_id::VudWriteRemoteRequest};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc watch_timeout = action(&::Request::state_watch_timeout);
  const ActionFunc abort_timeout = action(&::Request::sm_abort_timeout);
  watch[W::wait_version_st] = W::wait_version_seconds;
  std::vector<rule> rows = {
      {start, create, W::get_device_st, action(&W::get_device_step)},
      {W::get_device_st, success, W::get_lock_st, action(&W::get_lock)},
      {W::get_device_st, failure, end, action(&W::finish)},
      {W::get_device_st, version_mismatch, W::wait_version_st, null},
      {W::wait_version_st, version_change, W::get_device_st, action(&W::get_device_step)},
      {W::get_lock_st, lock_acquired, W::reserve_cache_st, action(&W::reserve_cache)},
      {W::reserve_cache_st, resync_mem_reserve, W::reserve_cache_st, action(&W::reserve_cache)},
      {W::reserve_cache_st, success, W::write_data_st, action(&W::write_data)},
      {W::write_data_st, success, W::write_data_st, action(&W::data_stable)},
      {W::write_data_st, failure, W::write_data_st, action(&W::write_failed)},
      {W::write_data_st, fsync_done, W::write_data_st, action(&W::durable)},
      {W::write_data_st, reservation_done, W::write_data_st, action(&W::on_reservation)},
      {W::write_data_st, receive_reply, W::write_data_st, action(&W::receive_reply)},
      {W::write_data_st, no_pending_io, end, action(&W::finish)},
  };
  for (uint32_t s = start + 1; s <= W::num_states; ++s) {
    if (s == end) continue;
    if (s != W::wait_version_st) rows.push_back({s, version_change, s, null, true});
    rows.push_back({s, sm_abort_timeout, s, abort_timeout, true});
    rows.push_back({s, state_watch_timeout, s, watch_timeout, true});
  }
  rows.push_back({end, version_change, end, null, true});
  for (const rule& r : rows) build_cells(wrr_table, {r});
  return register_table("VudWriteRemoteRequest", wrr_table);
}
const bool registered = build();

}  // namespace

sm::TransitionTable& WriteRemoteRequest::table() {
  (void)registered;
  return wrr_table;
}

// ---------------------------------------------------------------- the buffer

io::data_desc WriteRemoteRequest::buffer::get_data() {
  if (discard_) {
    const int64_t blocks = len().to_long() / int64_t(bs);
    return io::data_desc(iovec_iter::zeroes_iovec, int(std::min<int64_t>(blocks, 256)));
  }
  WriteRemoteRequest* w = wrr_.load(std::memory_order_acquire);
  return w != nullptr ? w->data() : io::data_desc(nullptr, 0);
}

void WriteRemoteRequest::buffer::add_req_refs() {
  WriteRemoteRequest* w = wrr_.load(std::memory_order_relaxed);
  TQ_ASSERT(w != nullptr && wrr_refs_.load(std::memory_order_relaxed) == 0);
  // Written, flushed, committed.
  for (int i = 0; i < 3; ++i) w->add_ref();
  wrr_refs_.store(3, std::memory_order_release);
}

void WriteRemoteRequest::buffer::release_req_ref() {
  WriteRemoteRequest* w = wrr_.load(std::memory_order_acquire);
  TQ_ASSERT(w != nullptr);
  const int before = wrr_refs_.fetch_sub(1, std::memory_order_acq_rel);
  TQ_ASSERT(before >= 1);
  if (before == 1) wrr_.store(nullptr, std::memory_order_release);
  w->StateMachine::release();
}

void WriteRemoteRequest::buffer::write_done() {
  wrr_.load(std::memory_order_acquire)->write_done();
  release_req_ref();
}

void WriteRemoteRequest::buffer::fsync_done(bool cancelled) {
  wrr_.load(std::memory_order_acquire)->fsync_done(cancelled);
  release_req_ref();
}

void WriteRemoteRequest::buffer::stable() {
  // The block map holds the write: reads go to the store from now on.
  remove_from_cache();
  (void)take_dependents();
  WriteRemoteRequest* w = wrr_.load(std::memory_order_acquire);
  // Without a read cookie a read could not have reached the written blocks
  // before this commit: the data was kept for reads until now.
  if (vud_read_cookie_ == nullptr && !discard_) w->release_data();
  release_req_ref();
}

io::data_ref WriteRemoteRequest::buffer::get_data_ref_cache_locked(io::range range, bool& release_wrr) {
  TQ_ASSERT(includes(get_range(), range));
  release_wrr = false;
  const io::data_buf::ref self(this, tq::ref_action::clone);
  if (discard_) {
    const io::len in_block((range.start() - offset()).to_long() % int64_t(bs));
    return io::data_ref(self, io::data_desc(iovec_iter::zeroes_iovec, 256), in_block, range.len());
  }
  // A reference on the request while it still has one from the store.
  int n = wrr_refs_.load(std::memory_order_acquire);
  do {
    if (n <= 0) return io::data_ref(self, io::data_desc(nullptr, 0), io::len(0));
  } while (!wrr_refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  WriteRemoteRequest* w = wrr_.load(std::memory_order_acquire);
  w->add_ref();
  const io::data_desc d = w->get_data_ref();
  if (d.iovcnt_ == 0) {
    release_req_ref();
    return io::data_ref(self, io::data_desc(nullptr, 0), io::len(0));
  }
  release_wrr = true;
  return io::data_ref(self, d, range.start() - offset(), range.len());
}

// ---------------------------------------------------------------- the request

WriteRemoteRequest::WriteRemoteRequest(DataStore& ds, rpc::uptr msg, write_layout&& l)
    : RemoteRequest(table(), ds, std::move(msg)),
      write_source_(l.source),
      req_(l.body),
      remote_version_(wire::load<cdb::version>(wire::at(req_msg_->data(), offsetof(msg_hdr, cluster_version_)))),
      msg_chksum_(l.chksum),
      data_iov_(std::move(l.data)),
      brlock_(tq::brlock_type::write, io::range(l.body.offset_, io::len(int64_t(l.body.size_.to_int()))), this) {
  const io::range r(req_.offset_, io::len(int64_t(req_.size_.to_int())));
  // Reads of the cached blocks report the write's version and time. A
  // resync write's timestamp also carries its range's machine id in the
  // node and error fields, for the notices to find the range by: a reader
  // would take that id for an error on the block.
  net::Timestamp read_ts = req_.ts_;
  read_ts.error_ = 0;
  buf_ = tq::intrusive_ptr<buffer>(new buffer(r, read_ts, this, is_discard()), tq::ref_action::adopt);
  if (req_msg_->header() != nullptr) {
    // A local send header stays behind header() once the parser (or the
    // conversion of a plain write) has taken it off the message's size.
    const size_t len = req_msg_->carries_local_header() ? sizeof(netreq_hdr) : req_msg_->hdr_size();
    saved_header_len_ = std::min<size_t>(len, saved_header_.size());
    std::memcpy(saved_header_.data(), req_msg_->header(), saved_header_len_);
  }
  saved_id_ = req_msg_->msg_id();
  const uint8_t* p = req_msg_->data();
  const uint32_t nt = net::write_proxy_req::num_targets(p);
  for (uint32_t i = 0; i < nt; ++i) proxy_targets_.push_back(net::write_proxy_req::target(p, i));
  start_time_ = ds.net_io_stats().start(stats::io_type::write, std::chrono::steady_clock::now());
  if (auto& cs = ds.cluster_stats()) cs->op_started(uint64_t(req_.size_.to_int()));
  tracepoint(tq_request, wrr_msg_id, id(), table().type_, ds.identity(), write_source_, req_.dev_id_,
             wire::load<MsgId>(wire::at(req_msg_->data(), offsetof(msg_hdr, msg_id_))), uint64_t(saved_id_),
             req_.offset_, io::len(req_.size_.to_int()), req::flags(uint32_t(req_.flags_)));
  tracepoint(tq_request, wrr_ts_id, id(), table().type_, ds.identity(), req_.ts_.time_, req_.ts_.version_,
             uint64_t(reinterpret_cast<uintptr_t>(buf_.get())));
}

WriteRemoteRequest::~WriteRemoteRequest() {
  leave_req_barrier();
  return_reservations();
}

void WriteRemoteRequest::run() {
  if (write_source_ == ds_.identity() && multi_node())
    send_start_event(sm::create, nullptr);
  else
    run_start_event(sm::create, nullptr);
}

// ---------------------------------------------------------------- actions

void WriteRemoteRequest::get_device_step(sm::Event, void*) {
  const sm::Event e = get_device_and_event(req_.dev_id_, remote_version_, true, false);
  if (e != sm::success) {
    send_self(e, nullptr);
    return;
  }
  dev_ref_ = tq::intrusive_ptr<Device>(static_cast<Device*>(dev_.get()), tq::ref_action::clone);
  Device& d = dev();
  if (d.is_readonly()) {
    if (!has(repair_bit)) {
      status_ = tq::Status::read_only_fs;
      send_self(sm::failure, nullptr);
      return;
    }
    if (tq::Status st = vud_ds().modify(req_.dev_id_, false); !st.is_ok()) {
      status_ = st;
      send_self(sm::failure, nullptr);
      return;
    }
  }
  if (!d.has_volume()) {
    // A replica whose volume could not be made (a full pool at its
    // creation): nothing to write into.
    LOG_ERROR("write from node %u to %ld at %lu: the replica has no volume here", unsigned(write_source_.val_),
              long(req_.dev_id_), req_.offset_.to_ulong());
    status_ = tq::Status::io_error;
    send_self(sm::failure, nullptr);
    return;
  }
  // Refused when the replica's storage release began since its state was
  // read (the volume may be deleted under this write).
  if (!enter_barrier(EventSet{EventType::request, EventType::writeback, EventType::flush}, sm::success)) {
    send_self(sm::failure, nullptr);
    return;
  }
  // A coordinator writing several replicas: this one is one of many, and
  // its writes are answered durably from now on.
  if (!d.vud_stable() && multi_node()) d.set_vud_stable(true);
}

void WriteRemoteRequest::get_lock(sm::Event, void*) { dev().lock_map().acquire(brlock_); }

void WriteRemoteRequest::reserve_cache(sm::Event, void*) {
  const uint64_t amount = object_charge + (is_discard() ? 0 : uint64_t(req_.size_.to_int()));
  const sched::queue_parameters q{uint64_t(req_.dev_id_), 1};
  if (cos() == sched::resync && write_source_ != ds_.identity() && !resync_reserv_.reserved()) {
    ds_.resync_pool().acquire(amount, resync_reserv_, *this, sm::resync_mem_reserve, sched::resync, q);
    return;
  }
  ds_.writeback_pool().acquire(amount, writeback_reserv_, *this, sm::success, cos(), q);
}

void WriteRemoteRequest::write_data(sm::Event, void*) {
  Device& d = dev();
  const uint32_t blocks = uint32_t(uint64_t(req_.size_.to_int()) / bs);
  if (!is_discard()) {
    buf_->chksum_ = std::make_unique<uint32_t[]>(blocks);
    std::memcpy(buf_->chksum_.get(), msg_chksum_, 4 * size_t(blocks));
    // On a stable volume the store keeps these checksums as the blocks'
    // own: data damaged on the way fails the write before anything of it
    // is answered, cached or written.
    if (d.vud_stable()) {
      const int64_t bad = Checksum::instance()->first_bad_block(buf_->chksum_.get(), data_iov_.data(),
                                                               int32_t(data_iov_.size()), size_t(blocks) * bs);
      if (bad >= 0) {
        LOG_ERROR("write from node %u to %ld at %lu: checksum mismatch in block %ld", unsigned(write_source_.val_),
                  long(req_.dev_id_), req_.offset_.to_ulong(), long(bad));
        d.lock_map().release(brlock_);
        status_ = tq::Status::io_error;
        send_self(sm::failure, nullptr);
        return;
      }
    }
  }
  tracepoint(tq_request, wrr_txid, id(), ds_.identity(), req_.dev_id_, req_.offset_, io::len(req_.size_.to_int()),
             uint64_t(0), uint32_t(proxy_targets_.size()));
  if (!proxy_targets_.empty()) {
    // The forwarded copy shares the message's data until it is let go.
    proxy_pending_ = true;
    data_refs_.fetch_add(1, std::memory_order_relaxed);
    const uint64_t credits = is_discard() ? 1 : blocks + 1;
    ds_.messenger().acquire_reservation(proxy_targets_[0], credits, proxy_reservation_, *this, cos(),
                                        sched::queue_parameters{uint64_t(req_.dev_id_), 1}, sm::reservation_done);
  }
  buf_->add_req_refs();
  submitted_ = true;
  d.local_cache().add(*buf_);
  // Handed to the store before the lock goes: a newer write over these
  // blocks reaches the store behind this one.
  CallbackHandler::instance()->pending_writes_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t time = multi_node() ? req_.ts_.time_ : 0;
  (void)vud_ds().write(d.fh(), *buf_, buf_->chksum_.get(), time, req_.ts_.version_);
  d.lock_map().release(brlock_);
  if (flush_or_fua()) return;  // answered once durable
  send_self(sm::success, nullptr);
}

void WriteRemoteRequest::data_stable(sm::Event, void*) {
  local_done_ = true;
  check_done();
}

void WriteRemoteRequest::durable(sm::Event, void*) { send_self(sm::success, nullptr); }

void WriteRemoteRequest::write_failed(sm::Event, void*) {
  if (status_.is_ok()) status_ = tq::Status::io_error;
  local_done_ = true;
  check_done();
}

void WriteRemoteRequest::check_done() {
  if (!local_done_ || proxy_pending_) return;
  send_reply();
  send_self(sm::no_pending_io, nullptr);
}

void WriteRemoteRequest::on_reservation(sm::Event, void* data) {
  if (data == &proxy_reservation_) forward();
}

void WriteRemoteRequest::forward() {
  // The next node gets the same write with itself taken off the targets:
  // a head of its own, the received data pages as they are.
  const uint64_t size = is_discard() ? 0 : uint64_t(req_.size_.to_int());
  fwd_.build(req_msg_->data(), size / bs * 4, data_iov_.data(), int(data_iov_.size()), size);
  rpc msg;
  fwd_.bind(msg, &WriteRemoteRequest::free_proxy, this);
  add_ref();  // dropped by free_proxy with the message's content
  const net::node_id next = proxy_targets_[0];
  ds_.messenger().send_to_node_sm(proxy_reservation_, next, msg, *this);
  if (proxy_reservation_.reserved()) ds_.messenger().release_reservation(next, proxy_reservation_);
}

void WriteRemoteRequest::free_proxy(void*, void* hint) {
  auto* r = static_cast<WriteRemoteRequest*>(hint);
  r->release_data();
  r->StateMachine::release();
}

void WriteRemoteRequest::receive_reply(sm::Event, void* data) {
  rpc::uptr answer(static_cast<rpc*>(data));
  count_message_received();  // the messenger counted the send
  proxy_pending_ = false;
  make_proxy_response(*answer, proxy_targets_.begin(), proxy_targets_.end());
  check_done();
}

void WriteRemoteRequest::finish(sm::Event, void*) {
  if (auto& cs = ds_.cluster_stats()) cs->op_ended(uint64_t(req_.size_.to_int()));
  ds_.net_io_stats().complete(stats::io_type::write, io::len(int64_t(req_.size_.to_int())), start_time_,
                              std::chrono::steady_clock::now());
  // A write that never reached the store completes the kinds its
  // completions would have.
  if (barrier_ && !submitted_) dev_ref_->barrier.complete(barrier_, EventSet{EventType::writeback, EventType::flush});
  leave_req_barrier();
  send_reply();
  StateMachine::release();
}

void WriteRemoteRequest::send_reply() {
  if (did_reply_) return;
  // After a chain's answer the body lists its targets; this node's own
  // status leads it.
  if (reply_msg_.has_body() && reply_msg_.contig_size() >= sizeof(net::write_proxy_resp))
    wire::store(reply_msg_.data(), status_);
  else
    init_reply_with_status();
  ds_.messenger().send_response(reply_msg_, saved_header_len_ ? saved_header_.data() : nullptr, saved_id_);
  did_reply_ = true;
}

// ---------------------------------------------------------------- completions

void WriteRemoteRequest::write_done() {
  tracepoint(tq_request, vud_write_done, id(), buf_->seq_);
  Device& d = dev();
  d.barrier.complete(barrier_, EventSet{EventType::writeback});
  if (write_source_ != net::node_id::none() && d.vud_stable())
    ds_.writeback_done().push_back(write_source_, io::wb_done(req_.offset_, req_.ts_));
  if (flush_or_fua()) d.sync_upto_last_write();
  // With a read cookie, reads of the blocks go to where the store wrote
  // them; without one, the data stays for reads until the commit.
  if (is_discard() || buf_->vud_read_cookie_ != nullptr) release_data();
}

void WriteRemoteRequest::fsync_done(bool cancelled) {
  tracepoint(tq_request, vud_flush_done, id(), buf_->seq_);
  if (cancelled) {
    if (flush_or_fua()) send_event(sm::failure, nullptr);
  } else {
    if (write_source_ != net::node_id::none())
      ds_.flush_done().push_back(write_source_, io::wb_done(req_.offset_, req_.ts_));
    if (flush_or_fua() && durable_or_wait()) send_event(sm::success, nullptr);
  }
  dev_ref_->barrier.complete(barrier_, EventSet{EventType::flush});
  return_reservations();
  CallbackHandler::instance()->pending_writes_.fetch_sub(1, std::memory_order_relaxed);
}

bool WriteRemoteRequest::durable_or_wait() {
  Device& d = dev();
  const uint64_t seq = buf_->seq();
  // The flush completion also comes when only the journal holds the write
  // (a volume answered that way): the answer waits for a durable flush.
  if (!d.flush_record().add_flush_waiter(this, seq)) return true;
  d.sync_upto_last_write();
  return false;
}

io::data_desc WriteRemoteRequest::get_data_ref() {
  int n = data_refs_.load(std::memory_order_acquire);
  do {
    if (n <= 0) return io::data_desc(nullptr, 0);
  } while (!data_refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  return data();
}

void WriteRemoteRequest::release_data() {
  const int before = data_refs_.fetch_sub(1, std::memory_order_acq_rel);
  TQ_ASSERT(before >= 1);
  if (before != 1) return;
  // Nobody reads the message any more; the reply goes with its saved
  // header.
  req_msg_.reset();
  const uint64_t size = is_discard() ? 0 : uint64_t(req_.size_.to_int());
  std::lock_guard g(reserv_lock_);
  if (size != 0 && writeback_reserv_.reserved() >= size) ds_.writeback_pool().release(writeback_reserv_, size);
  if (size != 0 && resync_reserv_.reserved() >= size) ds_.resync_pool().release(resync_reserv_, size);
}

uint64_t WriteRemoteRequest::writeback_reserved() const {
  std::lock_guard g(reserv_lock_);
  return writeback_reserv_.reserved();
}

uint64_t WriteRemoteRequest::resync_reserved() const {
  std::lock_guard g(reserv_lock_);
  return resync_reserv_.reserved();
}

void WriteRemoteRequest::return_reservations() {
  std::lock_guard g(reserv_lock_);
  if (writeback_reserv_.reserved()) ds_.writeback_pool().release(writeback_reserv_);
  if (resync_reserv_.reserved()) ds_.resync_pool().release(resync_reserv_);
}

}  // namespace repl::target::tqv
