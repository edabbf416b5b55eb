#include "fsstore/write_remote_request.h"

#include <cstring>
#include <limits>
#include <utility>

#include "control/engine/node_transport.h"
#include "fsstore/fs_data_store.h"
#include "fsstore/fs_device.h"
#include "fsstore/writeback.h"
#include "messaging/response_bodies.h"
#include "messaging/wire.h"
#include "messaging/zmq/pools.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/sm_type_ids.h"
#include "runtime/tq_assert.h"
#include "trace/tq_request_tp.h"

namespace repl::target {

namespace {

using W = WriteRemoteRequest;
constexpr size_t bs = 4096;

sm::Transition cells[(W::num_states + 1) * sm::num_events];
const char* const names[W::num_states + 1] = {
    "WriteRemoteRequest::invalid",       "WriteRemoteRequest::start",         "WriteRemoteRequest::end",
    "WriteRemoteRequest::get_device",    "WriteRemoteRequest::log_reserve",   "WriteRemoteRequest::reserve_cache",
    "WriteRemoteRequest::wait_version",  "WriteRemoteRequest::write_data"};
uint16_t watch[W::num_states + 1] = {};
sm::TransitionTable wrr_table{sm::num_events, W::num_states, cells, names, watch, 0, W::abort_seconds,
                              sm::type_id::WriteRemoteRequest};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc watch_timeout = action(&::Request::state_watch_timeout);
  const ActionFunc abort_timeout = action(&::Request::sm_abort_timeout);
  watch[W::wait_version_st] = W::wait_version_seconds;
  std::vector<rule> rows = {
      {start, create, W::get_device_st, action(&W::get_device_step)},
      {W::get_device_st, success, W::log_reserve_st, action(&W::log_reserve)},
      {W::get_device_st, failure, end, action(&W::finish)},
      {W::get_device_st, version_mismatch, W::wait_version_st, null},
      {W::wait_version_st, version_change, W::get_device_st, action(&W::get_device_step)},
      {W::log_reserve_st, success, W::reserve_cache_st, action(&W::reserve_cache)},
      {W::reserve_cache_st, success, W::write_data_st, action(&W::write_data)},
      {W::write_data_st, success, W::write_data_st, action(&W::data_stable)},
      {W::write_data_st, failure, W::write_data_st, action(&W::write_failed)},
      {W::write_data_st, no_pending_io, end, action(&W::finish)},
  };
  for (uint32_t s = start; s <= W::num_states; ++s) {
    // Credits and cache memory both arrive as reservation_done: the
    // action tells them apart by the reservation they name.
    if (s != start && s != end) rows.push_back({s, reservation_done, s, action(&W::on_reservation)});
    rows.push_back({s, receive_reply, s, action(&W::receive_reply)});
    if (s == start) continue;
    rows.push_back({s, cancel_local, s, null, true});
    rows.push_back({s, cancel_remote, s, null, true});
    if (s != W::wait_version_st) rows.push_back({s, version_change, s, null, true});
    rows.push_back({s, sm_abort_timeout, s, abort_timeout, true});
    rows.push_back({s, state_watch_timeout, s, watch_timeout, true});
  }
  for (Event e : {resync_failure, resync_retry, resync_success}) rows.push_back({end, e, end, null, true});
  for (const rule& r : rows) build_cells(wrr_table, {r});
  return register_table("WriteRemoteRequest", wrr_table);
}
const bool registered = build();

// The 24-byte head of a user_data or discard record.
void put_record_head(uint8_t* p, dm::dev_id dev, uint32_t len, uint64_t offset) {
  wire::store(wire::at(p, 0), uint64_t(dev));
  wire::store(wire::at(p, 8), len);
  wire::store(wire::at(p, 12), uint32_t(Checksum::instance()->type()));
  wire::store(wire::at(p, 16), offset);
}

}  // namespace

sm::TransitionTable& WriteRemoteRequest::table() {
  (void)registered;
  return wrr_table;
}

// ---------------------------------------------------------------- the message

tq::Status WriteRemoteRequest::check_message(const rpc& msg, layout* out) {
  const net::node_id from = msg.carries_local_header() ? msg.rsp_peer_id()
                            : msg.msg_id() != 0 ? msg.peer_id() : net::node_id::none();
  auto bad = [&](const char* why) {
    LOG_ERROR("write from node %u refused: %s", unsigned(from.val_), why);
    return tq::Status(tq::Status::invalid_value);
  };
  if (!msg.has_body()) return bad("no body");
  const size_t contig = msg.contig_size();
  const uint8_t* p = msg.data();
  if (contig < net::write_proxy_req::fixed_size) return bad("head too short");
  const uint32_t nt = net::write_proxy_req::num_targets(p);
  if (nt > 5) return bad("more than 5 targets");
  const size_t boff = net::write_proxy_req::body_offset(nt);
  if (contig < boff + net::rdwr_req_body::fixed_size) return bad("read/write body too short");
  net::rdwr_req_body b;
  std::memcpy(static_cast<void*>(&b), p + boff, net::rdwr_req_body::fixed_size);
  const uint64_t head = boff + net::rdwr_req_body::size_for(b.num_timestamps_);
  if (head > contig) return bad("timestamp ranges past the head");
  if (b.num_timestamps_ == 0) b.ts_ = wire::load<net::Timestamp>(p + boff + net::rdwr_req_body::fixed_size);
  const int64_t size = b.size_.to_int();
  const uint64_t off = b.offset_.to_ulong();
  if (size <= 0 || size % int64_t(bs) != 0) return bad("size not a positive number of whole blocks");
  if (off % bs != 0) return bad("offset not on a block");
  if (off > uint64_t(std::numeric_limits<int64_t>::max()) - uint64_t(size)) return bad("range wraps");
  ranges_type ranges;
  if (b.num_timestamps_ == 0) {
    ranges.push_back({net::TimestampRange{b.ts_, io::len(size)}, Log::invalid_lsn});
  } else {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < b.num_timestamps_; ++i) {
      const net::TimestampRange r = wire::load<net::TimestampRange>(p + boff + net::rdwr_req_body::fixed_size + 32 * size_t(i));
      const int64_t len = r.len.to_long();
      if (len <= 0 || len % int64_t(bs) != 0 || uint64_t(len) > uint64_t(size) - sum)
        return bad("timestamp range not whole blocks within the write");
      sum += uint64_t(len);
      ranges.push_back({r, Log::invalid_lsn});
    }
    if (sum != uint64_t(size)) return bad("timestamp ranges do not cover the write");
  }
  const bool discard = (b.flags_ >> discard_bit) & 1u;
  const uint32_t blocks = uint32_t(uint64_t(size) / bs);
  BlockChecksum* chksum = nullptr;
  const iovec* data_iov = nullptr;
  if (!discard) {
    zmq::msg_t& m = const_cast<rpc&>(msg).msg();
    const iovec* iov = m.iov();
    const int n = m.iovcnt();
    int k = 0;
    for (; k < n; ++k) {
      const auto* base = static_cast<const uint8_t*>(iov[k].iov_base);
      if (p >= base && p < base + iov[k].iov_len) break;
    }
    if (k == n) return bad("body outside its iovecs");
    const size_t rest = iov[k].iov_len - size_t(p - static_cast<const uint8_t*>(iov[k].iov_base));
    if (rest != head + 4 * uint64_t(blocks)) return bad("checksums do not end the head's iovec");
    if (n - k - 1 != int64_t(blocks)) return bad("not one data iovec per block");
    for (int i = k + 1; i < n; ++i)
      if (iov[i].iov_len != bs || iov[i].iov_base == nullptr) return bad("a data iovec that is not one block");
    chksum = reinterpret_cast<BlockChecksum*>(const_cast<uint8_t*>(p) + head);
    data_iov = iov + k + 1;
  }
  if (out != nullptr) {
    out->body = b;
    out->ranges = std::move(ranges);
    out->blocks = blocks;
    out->chksum = chksum;
    out->data_iov = data_iov;
    out->data_iovcnt = discard ? 0 : int(blocks);
  }
  return tq::Status::ok;
}

WriteRemoteRequest::WriteRemoteRequest(DataStore& ds, rpc::uptr msg, layout&& l)
    : RemoteRequest(table(), ds, std::move(msg)),
      io::writeback_buf(nullptr, io::range(l.body.offset_, io::len(l.body.size_.to_int())), Log::invalid_lsn),
      fs_ds_(ds),
      tx_(this),
      req_(l.body),
      timestamps_(std::move(l.ranges)),
      msg_chksum_(l.chksum),
      msg_data_iov_(l.data_iov),
      blocks_(l.blocks) {
  const uint8_t* p = req_msg_->data();
  write_source_ = net::write_proxy_req::source(p);
  const uint32_t nt = net::write_proxy_req::num_targets(p);
  for (uint32_t i = 0; i < nt; ++i) proxy_targets_.push_back(net::write_proxy_req::target(p, i));
  remote_version_ = wire::load<cdb::version>(wire::at(p, offsetof(msg_hdr, cluster_version_)));
  head_len_ = net::write_proxy_req::head_size(nt, req_.num_timestamps_);
  if (req_msg_->header() != nullptr) {
    // A local send header stays behind header() once the parser (or the
    // conversion of a plain write) has taken it off the message's size.
    const size_t len = req_msg_->carries_local_header() ? sizeof(netreq_hdr) : req_msg_->hdr_size();
    saved_header_len_ = std::min<size_t>(len, saved_header_.size());
    std::memcpy(saved_header_.data(), req_msg_->header(), saved_header_len_);
  }
  saved_id_ = req_msg_->msg_id();
  start_time_ = ds.net_io_stats().start(stats::io_type::write, std::chrono::steady_clock::now());
  if (auto& cs = ds.cluster_stats()) cs->op_started(uint64_t(req_.size_.to_int()));
  tracepoint(tq_request, wrr_msg_id, id(), table().type_, ds.identity(), write_source_, req_.dev_id_,
             wire::load<MsgId>(wire::at(p, offsetof(msg_hdr, msg_id_))), uint64_t(saved_id_), req_.offset_,
             io::len(req_.size_.to_int()), req::flags(uint32_t(req_.flags_)));
}

WriteRemoteRequest::~WriteRemoteRequest() {
  if (dev_ref_ && barrier_) dev_ref_->barrier.complete(barrier_, EventSet{EventType::request});
  return_cache();
}

void* WriteRemoteRequest::operator new(size_t size) { return tq::req_pool::alloc_fitting(size); }

void WriteRemoteRequest::operator delete(void* p, size_t size) { tq::req_pool::free_fitting(p, size); }

// Every request of this kind is an object of the pool.
static_assert(sizeof(WriteRemoteRequest) <= tq::req_pool::object_size);
static_assert(alignof(WriteRemoteRequest) <= alignof(std::max_align_t));

void WriteRemoteRequest::return_cache() {
  if (writeback_reserv_.reserved()) ds_.writeback_pool().release(writeback_reserv_);
  if (resync_reserv_.reserved()) ds_.resync_pool().release(resync_reserv_);
  if (read_on_restart_reserv_.reserved()) ds_.read_on_restart_pool().release(read_on_restart_reserv_);
}

void WriteRemoteRequest::run() {
  // This node's own copy of a write to several replicas is queued, so that
  // the coordinator's thread goes on sending the other copies; the last of
  // them runs here at once (its coordinator sends this node's copy last).
  if (write_source_ == ds_.identity() && multi_node() && !NodeTransport::take_last_local_send())
    send_start_event(sm::create, nullptr);
  else
    run_start_event(sm::create, nullptr);
}

sched::parameters WriteRemoteRequest::sched_parameters() const {
  return sched::parameters(cos(), sched::queue_parameters{uint64_t(req_.dev_id_), 1}, uint64_t(req_.size_.to_int()));
}

Device& WriteRemoteRequest::fs_dev() const { return *static_cast<Device*>(dev_ref_.get()); }

bool WriteRemoteRequest::data_logged() const { return dev_ref_ && fs_dev().log_data(); }

uint64_t WriteRemoteRequest::object_charge() const { return sizeof(WriteRemoteRequest); }

// ---------------------------------------------------------------- actions

void WriteRemoteRequest::get_device_step(sm::Event, void*) {
  const sm::Event e = get_device_and_event(req_.dev_id_, remote_version_, true, false);
  if (e != sm::success) {
    send_self(e, nullptr);
    return;
  }
  dev_ref_ = tq::intrusive_ptr<DeviceInterface>(RemoteRequest::dev_.get(), tq::ref_action::clone);
  if (dev_ref_->is_readonly()) {
    if (!has(repair_bit)) {
      status_ = tq::Status::read_only_fs;
      send_self(sm::failure, nullptr);
      return;
    }
    if (tq::Status st = ds_.modify(req_.dev_id_, false); !st.is_ok()) {
      status_ = st;
      send_self(sm::failure, nullptr);
      return;
    }
  }
  Device& d = fs_dev();
  if (d.fd() < 0) {
    LOG_ERROR("write from node %u to %ld at %lu: the replica is not open", unsigned(write_source_.val_),
              long(req_.dev_id_), req_.offset_.to_ulong());
    status_ = tq::Status::io_error;
    send_self(sm::failure, nullptr);
    return;
  }
  // A payload damaged on the way fails this write, before anything of it
  // is answered, cached, logged or forwarded, whether or not the replica
  // logs data: the received checksums become the block timestamps' and are
  // checked again when the data is written back, where a mismatch is taken
  // for memory corruption and ends the process. A write this node's own
  // coordinator sent came on no wire: its checksums were computed from
  // these very pages in this process, and the check before the data is
  // written back compares the two again, so it is not checked twice (a
  // pass over the whole write: a megabyte of cold memory for the largest).
  // A replica that logs its data has no such later check, nor has any
  // once that check is turned off: those keep this one.
  const bool checked_later = !d.log_data() && io::writeback_list::instance_.writeback_flush_checksum();
  if (!is_discard() && !(req_msg_->carries_local_header() && checked_later)) {
    const int64_t bad = first_bad_received_block();
    if (bad >= 0) {
      LOG_ERROR("write from node %u to %ld at %lu: checksum mismatch in block %ld", unsigned(write_source_.val_),
                long(req_.dev_id_), req_.offset_.to_ulong(), long(bad));
      status_ = tq::Status::io_error;
      send_self(sm::failure, nullptr);
      return;
    }
    sums_checked_ = true;
  }
  EventSet kinds{EventType::request, EventType::write, EventType::flush};
  if (!d.log_data()) kinds.set(EventType::writeback);
  d.write_arrived(is_discard() ? 0 : uint64_t(req_.size_.to_int()));
  set_dev(static_cast<io::writeback_device*>(&d));
  // Refused when the replica's storage release began since the state was
  // read: the descriptor checked above may be closed under this write.
  if (!enter_barrier(kinds, sm::success)) send_self(sm::failure, nullptr);
}

int64_t WriteRemoteRequest::first_bad_received_block() const {
  const Checksum* c = Checksum::instance();
  // The decoder summed the pages as they arrived: the same comparison of
  // the data received with the sender's checksums, without reading the
  // data again.
  if (const BlockChecksum* got = req_msg_->received_sums(c->type(), msg_data_iov_, int(blocks_))) {
    for (uint32_t i = 0; i < blocks_; ++i)
      if (got[i] != msg_chksum_[i]) return int64_t(i);
    return -1;
  }
  return c->first_bad_block(msg_chksum_, msg_data_iov_, int32_t(blocks_), size_t(blocks_) * bs);
}

void WriteRemoteRequest::log_reserve(sm::Event, void*) {
  // A replica that logs its data only for its flushes goes back to its
  // volume's mode once they stop (this write still in the mode it finds).
  fs_dev().write_for_auto_log_data();
  logged_ = fs_dev().log_data();
  const uint64_t size = uint64_t(req_.size_.to_int());
  if (is_discard()) {
    // The log record of a discard is its head alone.
    iov_.resize(1);
    if (!logged_ && multi_node()) {
      discard_chksums_.assign(blocks_, Checksum::instance()->zero_checksum());
      set_chksum(discard_chksums_.data());
    }
  } else {
    iov_data_idx_ = logged_ ? 2 : 1;
    iovcnt_ = int(blocks_);
    iov_.resize(size_t(iov_data_idx_) + blocks_);
    for (uint32_t i = 0; i < blocks_; ++i) iov_[size_t(iov_data_idx_) + i] = msg_data_iov_[i];
    set_chksum(msg_chksum_);
  }
  tracepoint(tq_request, wrr_txid, id(), ds_.identity(), req_.dev_id_, req_.offset_, io::len(req_.size_.to_int()),
             uint64_t(tx_.id()), uint32_t(proxy_targets_.size()));
  if (!proxy_targets_.empty()) {
    data_refs_.fetch_add(1, std::memory_order_relaxed);
    const uint64_t credits = is_discard() ? 1 : size / bs + 1;
    ds_.messenger().acquire_reservation(proxy_targets_[0], credits, proxy_reservation_, *this, cos(),
                                        sched::queue_parameters{uint64_t(req_.dev_id_), 1}, sm::reservation_done);
    count_message_sent();
  }
  count_message_sent();  // the write step
  const uint64_t data_bytes = is_discard() ? 0 : size;
  const uint64_t records = is_discard() ? 1 : blocks_ + 1;
  if (multi_node()) {
    const uint64_t ts_bytes = 56 * std::max<uint64_t>(req_.num_timestamps_, 1);
    fs_ds_.log().reserve(tx_, records + timestamps_.size(), (logged_ ? data_bytes + 24 : 24) + ts_bytes,
                         sched_parameters());
    return;
  }
  if (!logged_) {
    send_self(sm::success, nullptr);
    return;
  }
  fs_ds_.log().reserve(tx_, records, data_bytes + 24, sched_parameters());
}

void WriteRemoteRequest::reserve_cache(sm::Event, void*) {
  const uint64_t amount = object_charge() + (is_discard() ? 0 : uint64_t(req_.size_.to_int()));
  const sched::queue_parameters q{uint64_t(req_.dev_id_), 1};
  need_reservations_ = 1;
  const bool resync = cos() == sched::resync && write_source_ != ds_.identity();
  const bool restart = multi_node() && !logged_ && !is_discard();
  need_reservations_ += int(resync) + int(restart);
  if (resync) ds_.resync_pool().acquire(amount, resync_reserv_, *this, sm::reservation_done, cos(), q);
  ds_.writeback_pool().acquire(amount, writeback_reserv_, *this, sm::reservation_done, cos(), q);
  if (restart)
    ds_.read_on_restart_pool().acquire(uint64_t(req_.size_.to_int()), read_on_restart_reserv_, *this,
                                       sm::reservation_done, cos(), q);
}

void WriteRemoteRequest::on_reservation(sm::Event, void* data) {
  if (data == &proxy_reservation_) {
    net_reservation_acquired();
    return;
  }
  if (need_reservations_ <= 0) {
    LOG_ERROR("%s: cache reservation of %ld at %lu outside its step", "WriteRemoteRequest", long(req_.dev_id_),
              req_.offset_.to_ulong());
    return;
  }
  if (--need_reservations_ == 0) send_self(sm::success, nullptr);
}

void WriteRemoteRequest::net_reservation_acquired() {
  count_message_received();
  // The next node gets the same write with itself taken off the targets:
  // a head of its own, the received data pages as they are.
  const uint8_t* p = req_msg_->data();
  const size_t n = proxy_targets_.size();
  const size_t sums = is_discard() ? 0 : 4 * size_t(blocks_);
  const size_t body_len = head_len_ - net::write_proxy_req::body_offset(n);
  fwd_head_.resize(head_len_ - 4 + sums);
  uint8_t* h = fwd_head_.data();
  std::memcpy(h, p, sizeof(msg_hdr));
  wire::store(wire::at(h, 16), write_source_);
  wire::store(wire::at(h, 20), uint32_t(n - 1));
  for (size_t i = 1; i < n; ++i) wire::store(wire::at(h, net::write_proxy_req::fixed_size + 4 * (i - 1)), proxy_targets_[i]);
  std::memcpy(h + net::write_proxy_req::body_offset(n - 1), p + net::write_proxy_req::body_offset(n), body_len + sums);
  fwd_iov_.clear();
  fwd_iov_.push_back(iovec{h, fwd_head_.size()});
  if (!is_discard())
    for (uint32_t i = 0; i < blocks_; ++i) fwd_iov_.push_back(msg_data_iov_[i]);
  const size_t total = fwd_head_.size() + (is_discard() ? 0 : size_t(blocks_) * bs);
  rpc fwd;
  fwd.set_req(io::data_desc(fwd_iov_.data(), int(fwd_iov_.size())), total, &WriteRemoteRequest::free_proxy, this);
  if (!is_discard()) fwd.data_added(size_t(blocks_) * bs);
  add_ref();  // dropped by free_proxy with the message's content
  const net::node_id next = proxy_targets_[0];
  ds_.messenger().send_to_node_sm(proxy_reservation_, next, fwd, *this);
  if (proxy_reservation_.reserved()) ds_.messenger().release_reservation(next, proxy_reservation_);
}

void WriteRemoteRequest::free_proxy(void*, void* hint) {
  auto* r = static_cast<WriteRemoteRequest*>(hint);
  r->release_data();
  r->StateMachine::release();
}

void WriteRemoteRequest::write_data(sm::Event, void*) {
  count_message_received();
  reservation_done_ = true;
  add_ref();  // dropped by dispose with the buffer's last reference
  dev_ref_->local_cache().add(*this);
  if (multi_node())
    log_and_write_data();
  else
    write_data_single();
  // Answered only now that the write holds its place on this replica: its
  // buffer in the cache (so the writeback orders it behind older overlapping
  // data and ahead of newer), its records in the log and its timestamps in
  // the map. The sender keeps its byte-range lock until every node answered,
  // so an overlapping newer write reaches this node after the answer; had
  // the answer gone first, a worker descheduled here would let that newer
  // write take its place ahead of this one, and this older data would be
  // written over it (seen under load: one replica kept a 1 MiB write's
  // blocks over the 12 KiB write that followed it).
  maybe_reply();
  done_dependency();
  intrusive_ptr_release(static_cast<io::data_buf*>(this));
}

void WriteRemoteRequest::log_and_write_data() {
  update_timestamps();
  if (logged_) {
    write_data_to_log();
  } else {
    set_lsn(timestamps_.back().lsn);
    fs_ds_.log().acquire(timestamps_.back().lsn, 1);
  }
  add_to_tx();
  commit();
  count_message_sent();
  if (!logged_ && flush_or_fua()) count_message_sent();  // the stable-data event
}

void WriteRemoteRequest::write_data_single() {
  if (logged_) {
    write_data_to_log();
    add_to_tx();
    commit();
    count_message_sent();
    return;
  }
  count_message_sent();
  // Without logged data a plain write is done here; a flush or FUA waits
  // for its data to be stable in the replica file.
  if (!flush_or_fua()) send_self(sm::success, nullptr);
}

void WriteRemoteRequest::update_timestamps() {
  uint64_t off = req_.offset_.to_ulong();
  const BlockChecksum* c = logged_ ? nullptr : (is_discard() ? discard_chksums_.data() : msg_chksum_);
  for (TimestampRangeLsn& r : timestamps_) {
    const uint64_t len = uint64_t(r.ts_range.len.to_long());
    const uint32_t n = uint32_t(len / bs);
    r.lsn = fs_ds_.timestamps().insert(tx_, ts::BlockLocator(req_.dev_id_, off, req_.repl_set_id_), n,
                                       ts::Timestamp(r.ts_range.ts), c);
    off += len;
    if (c != nullptr) c += n;
  }
}

void WriteRemoteRequest::write_data_to_log() {
  put_record_head(record_head_, req_.dev_id_, uint32_t(req_.size_.to_int()), req_.offset_.to_ulong());
  iov_[0] = iovec{record_head_, sizeof record_head_};
  Log::lsn_t lsn;
  if (is_discard()) {
    lsn = fs_ds_.log().writev(tx_, Log::RecordType::discard, io::data_desc(iov_.data(), 1), sizeof record_head_, 1,
                              0, sizeof record_head_);
  } else {
    // A write from this node's own coordinator is not checked on receipt
    // where its data is not logged; the replica's mode may have changed
    // since (a switch held it at the barrier). Logged, its blocks have no
    // later check, and a damaged one would fail the replay: the sums it
    // came with must match its data (as the writeback's check, a mismatch
    // in this process's own pages is memory corruption).
    if (!sums_checked_) TQ_ASSERT(first_bad_received_block() < 0);
    iov_[1] = iovec{msg_chksum_, 4 * size_t(blocks_)};
    const size_t len = sizeof record_head_ + 4 * size_t(blocks_) + size_t(blocks_) * bs;
    lsn = fs_ds_.log().writev(tx_, Log::RecordType::user_data,
                              io::data_desc(iov_.data(), iov_data_idx_ + iovcnt_), len, 1, 0, sizeof record_head_);
  }
  set_lsn(lsn);
}

void WriteRemoteRequest::add_to_tx() {
  intrusive_ptr_add_ref(static_cast<io::data_buf*>(this));
  add_dependency();
  tx_.add_dependency(*this, len());
}

void WriteRemoteRequest::commit() {
  // The commit's page goes out in the log's next group batch: at once when
  // no batch is being written, else with the batch that follows the one in
  // flight (one device write for every commit appended meanwhile). The
  // data may reach the replica file only once its commit is on disk, and a
  // durable write then waits for the file's sync too; starting the log
  // write here, rather than when the flush asks for it, overlaps it with
  // the answer's and the flush's trips through the coordinator (a single
  // durable 4 KiB write paid both device writes after the flush arrived).
  // A resync stream and large writes, whose senders wait for their data to
  // be written back, gain the same: nothing waits for the log's timer or
  // its dependency bound. A flush or FUA write waits for its commit here.
  if (!flush_or_fua()) {
    fs_ds_.log().commit_soon(tx_);
    return;
  }
  tq::ignore(fs_ds_.log().commit(tx_, true), "the machine learns the outcome as success or failure");
}

void WriteRemoteRequest::data_stable(sm::Event, void*) {
  count_message_received();
  check_all_received();
}

void WriteRemoteRequest::write_failed(sm::Event, void*) {
  count_message_received();
  if (status_.is_ok()) status_ = tq::Status::io_error;
  check_all_received();
}

void WriteRemoteRequest::receive_reply(sm::Event, void* data) {
  rpc::uptr answer(static_cast<rpc*>(data));
  count_message_received();
  proxy_reply_received_ = true;
  make_proxy_response(*answer, proxy_targets_.begin(), proxy_targets_.end());
  maybe_reply();
  check_all_received();
}

void WriteRemoteRequest::check_all_received() {
  if (!reservation_done_ || messages_received() != messages_sent()) return;
  TQ_ASSERT(ds_.identity() == write_source_ || proxy_targets_.empty() || proxy_reply_received_);
  send_self(sm::no_pending_io, nullptr);
}

void WriteRemoteRequest::maybe_reply() {
  if (flush_or_fua() || !reservation_done_ || did_reply_) return;
  if (!proxy_targets_.empty() && !proxy_reply_received_) return;
  send_reply();
}

void WriteRemoteRequest::send_reply() {
  if (reply_msg_.has_body() && reply_msg_.contig_size() >= sizeof(net::write_proxy_resp))
    wire::store(reply_msg_.data(), status_);
  else
    init_reply_with_status();
  ds_.messenger().send_response(reply_msg_, saved_header_len_ ? saved_header_.data() : nullptr, saved_id_);
  did_reply_ = true;
}

void WriteRemoteRequest::finish(sm::Event, void*) {
  if (auto& cs = ds_.cluster_stats()) cs->op_ended(uint64_t(req_.size_.to_int()));
  ds_.net_io_stats().complete(stats::io_type::write, io::len(int64_t(req_.size_.to_int())), start_time_,
                              std::chrono::steady_clock::now());
  if (dev_ref_ && barrier_) dev_ref_->barrier.complete(barrier_, EventSet{EventType::write});
  fs_ds_.log().unreserve(tx_);
  if (!did_reply_) send_reply();
  StateMachine::release();
}

// ---------------------------------------------------------------- buffer hooks

io::data_desc WriteRemoteRequest::get_data() {
  if (is_discard()) return discard_data(len());
  return io::data_desc(iov_.data() + iov_data_idx_, iovcnt_);
}

io::data_ref WriteRemoteRequest::get_data_ref(io::range range) {
  data_refs_.fetch_add(1, std::memory_order_relaxed);
  if (is_discard()) return discard_data_ref(range);
  return io::writeback_buf::get_data_ref(range);
}

namespace {
class data_ref_resp final : public io::async_data_resp {
 public:
  data_ref_resp(io::range range, io::data_ref&& ref) : io::async_data_resp(range, ref.iter()), ref_(std::move(ref)) {}

 private:
  io::data_ref ref_;
};
}  // namespace

void WriteRemoteRequest::get_data_async(StateMachine& sm, io::range range) {
  sm.send_event(sm::data_read, new data_ref_resp(range, get_data_ref(range)));
}

void WriteRemoteRequest::release_data() {
  const uint32_t before = data_refs_.fetch_sub(1, std::memory_order_acq_rel);
  TQ_ASSERT(before >= 1);
  if (before != 1) return;
  req_msg_.reset();
  const uint64_t size = is_discard() ? 0 : uint64_t(req_.size_.to_int());
  if (size != 0 && writeback_reserv_.reserved() >= size) ds_.writeback_pool().release(writeback_reserv_, size);
  if (size != 0 && resync_reserv_.reserved() >= size) ds_.resync_pool().release(resync_reserv_, size);
}

void WriteRemoteRequest::dispose() { StateMachine::release(); }

void WriteRemoteRequest::write_done() {
  if (!flush_or_fua() && write_source_ != net::node_id::none())
    ds_.writeback_done().push_back(write_source_, io::wb_done(offset(), timestamps_.front().ts_range.ts));
  remove_from_cache();
  release_dependents();
  release_data();
  if (dev_ref_ && barrier_) dev_ref_->barrier.complete(barrier_, EventSet{EventType::writeback});
}

bool WriteRemoteRequest::needs_stable_write() {
  return multi_node() || logged_ || flush_or_fua() || write_source_ != ds_.identity();
}

// A resync write's sender waits for its flush-done notice: the pool's sync
// is asked for as its data reaches the file. While a sync runs the pool is
// marked again, so syncs follow each other through the resync's stream.
bool WriteRemoteRequest::needs_sync_now() { return (flush_or_fua() || has(resync_bit)) && !logged_; }

// A resync's writes come in bursts (one per log batch): their sync waits
// for the burst to be in the file, rather than one sync starting with the
// first buffers and the rest waiting for it to end and for another.
bool WriteRemoteRequest::sync_after_run() { return has(resync_bit) && !flush_or_fua(); }

void WriteRemoteRequest::notice_flush_done() {
  if (!flush_or_fua() && write_source_ != net::node_id::none())
    ds_.flush_done().push_back(write_source_, io::wb_done(offset(), timestamps_.front().ts_range.ts));
}

void WriteRemoteRequest::flush_done(io::writeback_buf::state s) {
  tracepoint(tq_request, wrr_flush_done, id());
  set_state(s);
  const bool canceled = s == io::writeback_buf::state::canceled;
  auto push_txid = [&] {
    if (SyncDoneAccumulator* a = fs_ds_.fsync_done_accumulator()) a->push(tx_.id());
  };
  if (logged_) {
    if (!canceled) push_txid();
  } else {
    if (flush_or_fua()) send_event(sm::success, nullptr);  // the stable-data event
    if (!canceled) {
      if (flush_or_fua() && data_logged()) {
        push_txid();
      } else {
        notice_flush_done();
        if (multi_node()) update_timestamps_data_stable();
      }
    }
  }
  if (dev_ref_ && barrier_) dev_ref_->barrier.complete(barrier_, EventSet{EventType::flush});
}

void WriteRemoteRequest::update_timestamps_data_stable() {
  if (read_on_restart_reserv_.reserved()) ds_.read_on_restart_pool().release(read_on_restart_reserv_);
  uint64_t off = req_.offset_.to_ulong();
  for (const TimestampRangeLsn& r : timestamps_) {
    const uint64_t len = uint64_t(r.ts_range.len.to_long());
    fs_ds_.timestamps().data_stable(req_.dev_id_, off, uint32_t(len / bs), req_.repl_set_id_, r.ts_range.ts, r.lsn);
    off += len;
  }
}

void WriteRemoteRequest::wait_done() {
  LOG_DEBUG("%s: %s %p dev %ld at %ld for %d", "wait_done", is_discard() ? "discard" : "data",
            static_cast<void*>(this), long(req_.dev_id_), long(req_.offset_.to_ulong()), req_.size_.to_int());
  if (dev_ref_ && logged_) {
    // A device shut down meanwhile (its volume left this node) sends no
    // notice; its flush kind still completes, so that the storage release
    // and flushes waiting in its barrier go on.
    if (!dev_ref_->is_shutdown()) notice_flush_done();
    if (barrier_) dev_ref_->barrier.complete(barrier_, EventSet{EventType::flush});
  }
  done_dependency();
  intrusive_ptr_release(static_cast<io::data_buf*>(this));
}

void WriteRemoteRequest::release() {
  cancel();
  intrusive_ptr_release(static_cast<io::data_buf*>(this));
}

}  // namespace repl::target
