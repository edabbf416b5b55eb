// The proxy read (read_write_proxy, 29): a range read from this replica
// straight into the pages of a write_proxy message, which goes down the
// chain of targets with read_clean and multi_node; the answer is the
// chain's per-node statuses. A range with an unreadable block answers -5
// and forwards nothing.
#include <cstring>
#include <limits>

#include "fsstore/fs_data_store.h"
#include "fsstore/fs_device.h"
#include "fsstore/read_remote_request.h"
#include "messaging/response_bodies.h"
#include "messaging/wire.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/sm_type_ids.h"
#include "runtime/tq_assert.h"

namespace repl::target {

namespace {

using R = ReadRemoteRequest;
using P = ReadWriteProxyRemoteRequest;

// States are numbered from 1, so there is one row more than num_states, and row 0 belongs to
// "invalid". The names and watch arrays below are indexed by state in the same way, so a new state
// needs an entry in each.
sm::Transition cells[(R::num_states + 1) * sm::num_events];
const char* const names[R::num_states + 1] = {
    "ReadWriteProxyRemoteRequest::invalid",        "ReadWriteProxyRemoteRequest::start",
    "ReadWriteProxyRemoteRequest::end",            "ReadWriteProxyRemoteRequest::get_device",
    "ReadWriteProxyRemoteRequest::reserve_memory", "ReadWriteProxyRemoteRequest::read_data",
    "ReadWriteProxyRemoteRequest::wait_version",   "ReadWriteProxyRemoteRequest::check_data",
    "ReadWriteProxyRemoteRequest::reserve_net",    "ReadWriteProxyRemoteRequest::send_request"};
uint16_t watch[R::num_states + 1] = {};
sm::TransitionTable rwp_table{sm::num_events, R::num_states, cells, names, watch, 0, R::abort_seconds,
                              sm::type_id::ReadWriteProxyRemoteRequest};

// Fills the state table by taking the device and memory steps of the plain read from R and putting
// this request's own steps from read_data onwards. A version mismatch parks the request in
// wait_version with no action. A later version_change runs get_device_step again, so the device is
// looked up afresh, and the watch entry bounds that wait. Every failure row here leads to finish,
// so a failed request still gets its answer.
bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  watch[R::wait_version_st] = R::wait_version_seconds;
  std::vector<rule> rows = {
      {start, create, R::get_device_st, action(&R::get_device_step)},
      {R::get_device_st, success, R::reserve_memory_st, action(&R::reserve_memory)},
      {R::get_device_st, failure, end, action(&P::finish)},
      {R::get_device_st, version_mismatch, R::wait_version_st, null},
      {R::wait_version_st, version_change, R::get_device_st, action(&R::get_device_step)},
      {R::reserve_memory_st, success, R::read_data_st, action(&P::read_data)},
      {R::read_data_st, success, R::check_data_st, action(&P::check_data)},
      {R::read_data_st, failure, end, action(&P::finish)},
      {R::check_data_st, success, R::reserve_net_st, action(&P::reserve_net)},
      {R::check_data_st, failure, end, action(&P::finish)},
      {R::reserve_net_st, success, R::send_request_st, action(&P::send_request)},
      {R::send_request_st, receive_reply, R::send_request_st, action(&P::process_response)},
      {R::send_request_st, success, end, action(&P::finish)},
  };
  read_request_common_rows(rows, R::num_states, true);
  for (const rule& r : rows) build_cells(rwp_table, {r});
  return register_table("ReadWriteProxyRemoteRequest", rwp_table);
}
const bool registered = build();

}  // namespace

sm::TransitionTable& ReadWriteProxyRemoteRequest::table() {
  (void)registered;
  return rwp_table;
}

// Checks all that the constructor and read_data later use without looking again: the target count,
// the offsets derived from it and the timestamp ranges. Each length is tested before the bytes it
// covers are read. The body is stored in out only when the whole message passes.
tq::Status ReadWriteProxyRemoteRequest::check_message(const rpc& msg, net::rdwr_req_body* out) {
  const net::node_id from = message_sender(msg);
  auto bad = [&](const char* why) {
    LOG_ERROR("proxy read from node %u refused: %s", unsigned(from.val_), why);
    return tq::Status(tq::Status::invalid_value);
  };
  if (!msg.has_body()) return bad("no body");
  const size_t contig = msg.contig_size();
  const uint8_t* p = msg.data();
  if (contig < net::write_proxy_req::fixed_size) return bad("head too short");
  const uint32_t nt = net::write_proxy_req::num_targets(p);
  // With no target there is no node to forward to.
  if (nt == 0) return bad("no target");
  if (nt > 5) return bad("more than 5 targets");
  const size_t boff = net::write_proxy_req::body_offset(nt);
  if (contig < boff + net::rdwr_req_body::fixed_size) return bad("read body too short");
  net::rdwr_req_body b;
  // Only the fixed part is copied. The timestamp ranges behind it stay in the message and are read
  // in place through range_at, which is why their full length is checked before the loop.
  std::memcpy(static_cast<void*>(&b), p + boff, net::rdwr_req_body::fixed_size);
  if (tq::Status st = check_body(b, from, "proxy read"); !st.is_ok()) return st;
  if (b.num_timestamps_ == 0) return bad("no timestamp ranges");
  if (boff + net::rdwr_req_body::size_for(b.num_timestamps_) > contig) return bad("timestamp ranges past the head");
  // The sum never exceeds the read size, so the subtraction in the loop cannot wrap, as adding a
  // huge length could. For a read of three blocks, ranges of two and one pass, while two and two
  // are refused at the second, since only one block is left.
  uint64_t sum = 0;
  for (uint32_t i = 0; i < b.num_timestamps_; ++i) {
    const int64_t len = net::rdwr_req_body::range_at(p + boff, i).len.to_long();
    if (len <= 0 || len % int64_t(bs) != 0 || uint64_t(len) > uint64_t(b.size_.to_int()) - sum)
      return bad("timestamp range not whole blocks within the read");
    sum += uint64_t(len);
  }
  if (sum != uint64_t(b.size_.to_int())) return bad("timestamp ranges do not cover the read");
  if (out != nullptr) *out = b;
  return tq::Status::ok;
}

// The message must have passed check_message, and body must be the copy it gave out, because
// nothing is checked again here.
ReadWriteProxyRemoteRequest::ReadWriteProxyRemoteRequest(DataStore& ds, rpc::uptr msg,
                                                         const net::rdwr_req_body& body)
    : ReadRemoteRequest(table(), ds, std::move(msg), no_stats_tag{}) {
  const uint8_t* p = req_msg_->data();
  source_ = net::write_proxy_req::source(p);
  const uint32_t nt = net::write_proxy_req::num_targets(p);
  for (uint32_t i = 0; i < nt; ++i) targets_.push_back(net::write_proxy_req::target(p, i));
  // Length of the received head up to the end of the timestamp ranges. read_data subtracts the
  // body offset from it to learn how much to copy into the forwarded message.
  head_len_ = net::write_proxy_req::body_offset(nt) + net::rdwr_req_body::size_for(body.num_timestamps_);
  req_ = body;
  // The copy goes to replicas that must not take this node's timestamps
  // for their own: they are told the data is clean.
  req_.flags_ |= 1u << read_clean_bit;
  has_read_body_ = false;
  init_stats();
}

// A reservation is still held here if the request ended after it was granted but before
// send_request ran. It was taken for targets_[0] and has to go back under the same node.
ReadWriteProxyRemoteRequest::~ReadWriteProxyRemoteRequest() {
  if (send_reservation_.reserved()) ds_.messenger().release_reservation(targets_[0], send_reservation_);
}

// Builds the outgoing write_proxy head first, then starts the read into the pages of that same
// message, so the data is not copied on its way out. The first target is the receiver and is left
// out of the list: with three targets the message goes to targets_[0] and names the other two, and
// with one target it carries a count of zero.
void ReadWriteProxyRemoteRequest::read_data(sm::Event, void*) {
  if (!replica_open()) return;
  const uint8_t* p = req_msg_->data();
  const size_t nt = targets_.size();
  const size_t size = size_t(req_.size_.to_int());
  const uint32_t n = blocks();
  const size_t body_len = head_len_ - net::write_proxy_req::body_offset(nt);
  const size_t fwd_body = net::write_proxy_req::body_offset(nt - 1);
  // The head holds the fixed part and remaining targets, then the body with its ranges, then one
  // 4-byte checksum per block. The checksums stay zero until reserve_net fills them in.
  const size_t head = fwd_body + body_len + 4 * size_t(n);
  proxy_msg_.make_page_data(head, size);
  uint8_t* h = proxy_msg_.data();
  std::memset(h, 0, head);
  wire::store(h, msg_hdr(MsgId::write_proxy, remote_version_));
  wire::store(wire::at(h, 16), source_);
  wire::store(wire::at(h, 20), uint32_t(nt - 1));
  for (size_t i = 1; i < nt; ++i) wire::store(wire::at(h, net::write_proxy_req::fixed_size + 4 * (i - 1)), targets_[i]);
  // The received body with its timestamp ranges, flagged read_clean and
  // multi_node.
  std::memcpy(h + fwd_body, p + net::write_proxy_req::body_offset(nt), body_len);
  // Must follow the copy above, which brought in the sender's flags. req_.flags_ already has
  // read_clean from the constructor; multi_node is set in the message only.
  wire::store(wire::at(h, fwd_body + offsetof(net::rdwr_req_body, flags_)),
              uint32_t(req_.flags_ | (1u << multi_node_bit)));
  proxy_msg_.data_added(size);
  timestamps_.assign(n, net::Timestamp{});
  // The first entry is the head, so the block buffers start at iov + 1.
  const iovec* iov = proxy_msg_.msg().iov();
  do_read_data(timestamps_.data(), iov + 1, int(n));
}

// The read as a whole can succeed while single blocks carry an error in their timestamp, so each
// one is looked at. One bad block out of eight is enough to take the failure row to finish.
void ReadWriteProxyRemoteRequest::check_data(sm::Event, void*) {
  for (const net::Timestamp& t : timestamps_) {
    if (t.error_ != 0) {
      // A copy with a hole would be taken for good data.
      LOG_ERROR("proxy read of %ld at %lu: a block could not be read, nothing forwarded", long(req_.dev_id_),
                req_.offset_.to_ulong());
      status_ = tq::Status::io_error;
      send_self(sm::failure, nullptr);
      return;
    }
  }
  send_self(sm::success, nullptr);
}

// Checksums can be computed only now, when the pages hold the data. They fill the end of the head:
// for 8 blocks, its last 32 bytes. The reservation is for one unit per block plus one, 9 in that
// case, and its grant arrives as the success event that moves on to send_request.
void ReadWriteProxyRemoteRequest::reserve_net(sm::Event, void*) {
  const size_t size = size_t(req_.size_.to_int());
  const uint32_t n = blocks();
  const iovec* iov = proxy_msg_.msg().iov();
  auto* sums = reinterpret_cast<BlockChecksum*>(proxy_msg_.data() + iov[0].iov_len - 4 * size_t(n));
  const int ret = Checksum::instance()->calculate_block(sums, iov + 1, int32_t(n), size, false);
  TQ_ASSERT(ret == 0);
  ds_.messenger().acquire_reservation(targets_[0], size / bs + 1, send_reservation_, *this, sched::resync,
                                      sched::queue_parameters{uint64_t(req_.dev_id_), 1}, sm::success);
}

void ReadWriteProxyRemoteRequest::send_request(sm::Event, void*) {
  ds_.messenger().send_to_node_sm(send_reservation_, targets_[0], proxy_msg_, *this);
  // Whatever the send left of the reservation is given back at once rather than held while waiting
  // for the answer.
  if (send_reservation_.reserved()) ds_.messenger().release_reservation(targets_[0], send_reservation_);
}

// Takes ownership of the answer, which is freed on return. receive_reply keeps the request in
// send_request, so the success sent here is what takes it to finish.
void ReadWriteProxyRemoteRequest::process_response(sm::Event, void* data) {
  rpc::uptr answer(static_cast<rpc*>(data));
  count_message_received();
  make_proxy_response(*answer, targets_.begin(), targets_.end());
  send_self(sm::success, nullptr);
}

// Common end of the good and the failed paths. A failed read turns into io_error only if no
// earlier step has set an error. A reply body that is already there is kept; without one, as after
// a bad block in check_data, the reply is made from the status, which therefore has to be settled
// first.
void ReadWriteProxyRemoteRequest::finish(sm::Event, void*) {
  if (read_failed_.load(std::memory_order_acquire) && status_.is_ok()) status_ = tq::Status::io_error;
  complete_stats();
  if (!reply_msg_.has_body()) init_reply_with_status();
  release_memory();
  RemoteRequest::reply();
}

}  // namespace repl::target
