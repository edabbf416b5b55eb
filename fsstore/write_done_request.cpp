/*
 * Applies a batch of write-done records as a state machine that loops over one received message.
 * check_batch tests the raw bytes first, and the constructor and the actions then read them
 * without further bounds checks, so it has to accept a message before a request is built from it.
 * Each pass reserves log space, updates the timestamp map under the current transaction and steps
 * to the following record. The answer goes out once, after the last record, and the request then
 * releases itself.
 */
#include "fsstore/write_done_request.h"

#include <vector>

#include "control/engine/node_transport.h"
#include "fsstore/fs_data_store.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "messaging/wire.h"
#include "messaging/zmq/pools.h"
#include "runtime/dprintf.h"
#include "runtime/sm_type_ids.h"
#include "runtime/tq_assert.h"

namespace repl::target {

namespace {

using W = WriteDoneRequest;

sm::Transition cells[(W::num_states + 1) * sm::num_events];
// Indexed by state number, so the order has to follow wdr_state, with invalid, start and end in
// front.
const char* const names[W::num_states + 1] = {
    "WriteDoneRequest::invalid",     "WriteDoneRequest::start",             "WriteDoneRequest::end",
    "WriteDoneRequest::log_reserve", "WriteDoneRequest::update_timestamps", "WriteDoneRequest::next_block"};
uint16_t watch[W::num_states + 1] = {};
sm::TransitionTable wdr_table{sm::num_events, W::num_states, cells, names, watch, 0, 0, sm::type_id::WriteDoneRequest};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  std::vector<rule> rows = {
      {start, create, W::log_reserve_st, action(&W::log_reserve)},
      {W::log_reserve_st, success, W::update_timestamps_st, action(&W::update_timestamps)},
      {W::update_timestamps_st, success, W::next_block_st, action(&W::next_block)},
      {W::next_block_st, next, W::log_reserve_st, action(&W::log_reserve)},
      {W::next_block_st, success, end, action(&W::finish)},
  };
  // These events leave the state unchanged and run no action, so a cancel or version change does
  // not stop a batch halfway.
  for (uint32_t s = end; s <= W::num_states; ++s)
    for (Event e : {cancel_local, cancel_remote, version_change}) rows.push_back({s, e, s, null, true});
  for (Event e : {resync_failure, resync_retry, resync_success}) rows.push_back({end, e, end, null, true});
  for (const rule& r : rows) build_cells(wdr_table, {r});
  return register_table("WriteDoneRequest", wdr_table);
}
const bool registered = build();

constexpr size_t head = sizeof(net::write_done_req);

}  // namespace

sm::TransitionTable& WriteDoneRequest::table() {
  (void)registered;
  return wdr_table;
}

tq::Status WriteDoneRequest::check_batch(const rpc& msg) {
  const net::node_id from = msg.carries_local_header() ? msg.rsp_peer_id()
                            : msg.msg_id() != 0 ? msg.peer_id() : net::node_id::none();
  auto bad = [&](const char* why) {
    LOG_ERROR("write done batch from node %u refused: %s", unsigned(from.val_), why);
    return tq::Status(tq::Status::invalid_value);
  };
  if (!msg.has_body() || msg.contig_size() < head) return bad("head too short");
  const size_t contig = msg.contig_size();
  const uint8_t* p = msg.data();
  const uint32_t len = wire::load<uint32_t>(wire::at(p, offsetof(net::write_done_req, data_len_)));
  if (uint64_t(len) + head != msg.size() || msg.size() > contig) return bad("record bytes do not match the body");
  if (len == 0) return bad("no record");
  // Each step is at most the bytes left, so off lands exactly on head + len and the subtraction
  // below cannot wrap.
  for (size_t off = head; off < head + len;) {
    const size_t left = head + len - off;
    if (left < net::write_done::head_size) return bad("a partial record");
    const uint32_t n = wire::load<uint32_t>(wire::at(p, off + net::write_done::off_num_nodes));
    // Tested before size(n) is computed, so a huge count such as 0x40000000 never enters the size
    // arithmetic.
    if (n > net::write_done::max_nodes) return bad("more than 5 nodes in a record");
    if (left < net::write_done::size(n)) return bad("a partial record");
    off += net::write_done::size(n);
  }
  return tq::Status::ok;
}

// rec_off_ starts just past the head and remain_ at data_len. next_block moves both by the same
// amount, so their sum stays the end of the batch while records are left.
WriteDoneRequest::WriteDoneRequest(DataStore& ds, rpc::uptr msg)
    : Request(table(), ds), fs_ds_(ds), req_msg_(std::move(msg)), rec_off_(head), tx_(this) {
  remain_ = wire::load<uint32_t>(wire::at(req_msg_->data(), offsetof(net::write_done_req, data_len_)));
}

WriteDoneRequest::~WriteDoneRequest() { fs_ds_.log().unreserve(tx_); }

bool WriteDoneRequest::match_filter(const sm::Filter& f) const {
  if (f.type == sm::Filter::any) return true;
  return f.type == sm::Filter::target_ds && f.ptr == static_cast<const DataStoreInterface*>(&fs_ds_);
}

void* WriteDoneRequest::operator new(size_t size) { return tq::req_pool::alloc_fitting(size); }

void WriteDoneRequest::operator delete(void* p, size_t size) { tq::req_pool::free_fitting(p, size); }

// Every request of this kind is an object of the pool.
static_assert(sizeof(WriteDoneRequest) <= tq::req_pool::object_size);
static_assert(alignof(WriteDoneRequest) <= alignof(std::max_align_t));

// A view into the message body, not a copy: it is valid only while req_msg_ lives, and it means
// another record once rec_off_ moves.
const net::write_done& WriteDoneRequest::record() const {
  return *reinterpret_cast<const net::write_done*>(req_msg_->data() + rec_off_);
}

// Reserves for one record only; with 3 nodes that is 56 + 4 * 3 = 68 bytes. The success event
// moves the machine on to update_timestamps.
void WriteDoneRequest::log_reserve(sm::Event, void*) {
  fs_ds_.log().reserve(tx_, 1, record_bytes(record().num_nodes()),
                       sched::parameters(sched::user_io, sched::queue_parameters{0, 1}, 0));
}

void WriteDoneRequest::update_timestamps(sm::Event, void*) {
  fs_ds_.timestamps().write_done(tx_, record());
  ++records_applied_;
  // The next record gets a transaction of its own.
  fs_ds_.log().unreserve(tx_);
  tx_ = Tx(this);
  send_self(sm::success, nullptr);
}

// Picks the loop's way out: a batch of three records sends next twice, then success, which leads
// to finish.
void WriteDoneRequest::next_block(sm::Event, void*) {
  const size_t sz = record().size();
  // check_batch made every record whole; the batch ends on a boundary.
  TQ_ASSERT(sz <= remain_);
  if (sz == remain_) {
    remain_ = 0;
    send_self(sm::success, nullptr);
    return;
  }
  rec_off_ += sz;
  remain_ -= sz;
  send_self(sm::next, nullptr);
}

// release comes last because the answer still needs the header and id held by req_msg_.
void WriteDoneRequest::finish(sm::Event, void*) {
  rpc reply;
  reply.make_request<net::response_header>(net::response_header{tq::Status::ok});
  ds_.messenger().send_response(reply, req_msg_->header(), req_msg_->msg_id());
  release();
}

}  // namespace repl::target
