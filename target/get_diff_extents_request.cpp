/*
 * Serves one batch of the extents in which two snapshots of a volume differ, as a state machine.
 * check_message validates and bounds the request body; the machine finds the device and enters its
 * barrier, computes the batch on a separate thread, and replies. A failure of the device step or
 * of the computation goes straight to the reply with the status recorded so far. The thread stores
 * its result before it sends its event, and the reply joins the thread before it reads that
 * result.
 */
#include "target/get_diff_extents_request.h"

#include <cinttypes>

#include "control/engine/node_transport.h"
#include "messaging/response_bodies.h"
#include "messaging/rpc_header.h"
#include "messaging/wire.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "target/data_store.h"

namespace repl::target {

namespace {

using G = GetDiffExtentsRequest;

// One row of num_events cells per state; the extra row is for state 0, the invalid one.
sm::Transition g_cells[(G::num_states + 1) * sm::num_events];
// Indexed by state number, so the order must follow the enum: block_diff_extents is sm::end + 1
// and get_device comes after it, although the device step runs first.
const char* const g_names[G::num_states + 1] = {"GetDiffExtentsRequest::invalid", "GetDiffExtentsRequest::start",
                                                "GetDiffExtentsRequest::end",
                                                "GetDiffExtentsRequest::block_diff_extents",
                                                "GetDiffExtentsRequest::get_device"};
uint16_t g_watch[G::num_states + 1] = {};
sm::TransitionTable g_table{sm::num_events, G::num_states, g_cells, g_names, g_watch, 0, 0,
                            sm::type_id::GetDiffExtentsRequest};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  std::vector<rule> rows = {
      {start, create, G::get_device_st, action(&G::get_device_step)},
      {G::get_device_st, success, G::block_diff_extents_st, action(&G::block_diff_extents)},
      {G::get_device_st, failure, end, action(&G::reply_step)},
      {G::block_diff_extents_st, success, end, action(&G::reply_step)},
      {G::block_diff_extents_st, failure, end, action(&G::reply_step)},
  };
  // The loop includes end, so a cancel or version change that arrives after the reply still finds
  // a row and leaves the state as it is.
  for (uint32_t s = start; s <= G::num_states; ++s) {
    rows.push_back({s, cancel_local, s, action(&G::cancel), true});
    rows.push_back({s, cancel_remote, s, action(&G::cancel), true});
    rows.push_back({s, version_change, s, null, true});
  }
  for (Event e : {resync_failure, resync_retry, resync_success}) rows.push_back({end, e, end, null, true});
  for (const rule& r : rows) build_cells(g_table, {r});
  return register_table("GetDiffExtentsRequest", g_table);
}
// Builds the table during static initialization. Objects of one source file are initialized in
// order of definition, so this must stay below the cells, names, watch array and table it uses.
const bool registered = build();

net::node_id sender_of(const rpc& msg) {
  return msg.carries_local_header() ? msg.rsp_peer_id() : msg.msg_id() != 0 ? msg.peer_id() : net::node_id::none();
}

}  // namespace

// The event's pointer argument is a packed value, not an address: node in the low 32 bits,
// sequence in the high 32. 0x0000000500000002 means node 2, sequence 5.
net::node_id cancel_node(void* data) {
  return net::node_id(uint32_t(uint64_t(reinterpret_cast<uintptr_t>(data)) & 0xFFFFFFFFu));
}

uint32_t cancel_seq(void* data) { return uint32_t(uint64_t(reinterpret_cast<uintptr_t>(data)) >> 32); }

bool cancel_names(const rpc& msg, sm::Event e, void* data) {
  if (!msg.header()) return false;
  if (e == sm::cancel_local) {
    // A request from this node: its local send header names the machine.
    return msg.carries_local_header() && msg.hdr_size() >= sizeof(netreq_hdr) &&
           wire::load<netreq_hdr>(msg.header()).from_ == static_cast<StateMachine*>(data);
  }
  // The size is tested before the header is loaded, so a short header is a mismatch and is not
  // read past its end.
  if (e != sm::cancel_remote || msg.carries_local_header() || msg.hdr_size() < sizeof(rpc_header)) return false;
  return sender_of(msg) == cancel_node(data) && wire::load<rpc_header>(msg.header()).seq_.val_ == cancel_seq(data);
}

tq::Status GetDiffExtentsRequest::check_message(const rpc& msg, net::get_diff_extents_req* out) {
  // A message without a body counts as 0 bytes and fails the size test, so its data is not loaded.
  const size_t len = msg.has_body() ? msg.contig_size() : 0;
  const net::node_id from = sender_of(msg);
  if (len != sizeof(net::get_diff_extents_req)) {
    LOG_ERROR("diff extents from node %u refused: body of %zu bytes", unsigned(from.val_), len);
    return tq::Status::invalid_value;
  }
  net::get_diff_extents_req b = wire::load<net::get_diff_extents_req>(msg.data());
  if (b.num_extents_ == 0) {
    // An empty batch without its end mark would be asked for again and
    // again.
    LOG_ERROR("diff extents from node %u refused: no extents asked for", unsigned(from.val_));
    return tq::Status::invalid_value;
  }
  if (b.offset_.to_ulong() > uint64_t(INT64_MAX)) {
    LOG_ERROR("diff extents from node %u refused: offset %" PRIu64, unsigned(from.val_), uint64_t(b.offset_.to_ulong()));
    return tq::Status::invalid_value;
  }
  if (b.clone_id_ == b.prev_clone_id_) {
    LOG_ERROR("diff extents from node %u refused: snapshot %" PRIu64 " against itself", unsigned(from.val_),
              b.clone_id_);
    return tq::Status::invalid_value;
  }
  // The count sizes the reply: no more than senders ask for.
  if (b.num_extents_ > max_extents) b.num_extents_ = max_extents;
  // The caller gets the bounded copy, while the message stays as received: a request for 100000
  // extents arrives here as 65534. A null out asks for the verdict alone.
  if (out) *out = b;
  return tq::Status::ok;
}

GetDiffExtentsRequest::GetDiffExtentsRequest(DataStoreInterface& ds, rpc::uptr msg,
                                             const net::get_diff_extents_req& body)
    : RemoteRequest(table(), ds, std::move(msg)), req_(body) {}

// Destroying a joinable std::thread ends the process, so reply_step must have joined it by now.
GetDiffExtentsRequest::~GetDiffExtentsRequest() { TQ_ASSERT(!block_diff_extents_thread_.joinable()); }

sm::TransitionTable& GetDiffExtentsRequest::table() {
  (void)registered;
  return g_table;
}

// any_version skips the version check, so this step cannot yield version_mismatch; that is why the
// table has no wait state.
void GetDiffExtentsRequest::get_device_step(sm::Event, void*) { get_device(req_.dev_id_, any_version); }

void GetDiffExtentsRequest::block_diff_extents(sm::Event, void*) {
  TQ_ASSERT(!block_diff_extents_thread_.joinable());
  // Tells the reply whether the status comes from the difference or from a failed device step,
  // which starts no thread.
  thread_ran_ = true;
  // Read here and captured by value, so the thread does not touch dev_.
  const dm::pool_id pool = dev_->ds_pool_id();
  block_diff_extents_thread_ = std::thread([this, pool] {
    diff_extents r = ds_.block_diff_extents(pool, req_.dev_id_, req_.clone_id_, req_.prev_clone_id_, req_.offset_,
                                            req_.num_extents_, &cancel_);
    // The datastore keeps to the count; the reply never grows past it.
    if (r.extents.size() > req_.num_extents_) {
      LOG_ERROR("diff extents of %" PRIu64 ": %zu extents for %u asked", req_.dev_id_, r.extents.size(),
                req_.num_extents_);
      r = diff_extents{};
      r.status = tq::Status::io_error;
    }
    // Taken before the move below, which leaves r unusable for the test.
    const bool ok = r.status.is_ok();
    block_diff_extents_ret_ = std::move(r);
    send_event(ok ? sm::success : sm::failure, nullptr);
  });
}

void GetDiffExtentsRequest::reply_step(sm::Event, void*) {
  // Not joinable when the device step failed. Otherwise the thread has already sent its event, so
  // the wait covers just its last instructions.
  if (block_diff_extents_thread_.joinable()) block_diff_extents_thread_.join();
  if (thread_ran_) status_ = block_diff_extents_ret_.status;
  if (!status_.is_ok()) {
    if (status_ == tq::Status::stale)
      init_reply_with_status();
    else
      reply_msg_.make_request<net::get_diff_extents_resp>(status_, 0, 0, 0);
  } else {
    const diff_extents& d = block_diff_extents_ret_;
    const uint32_t n = uint32_t(d.extents.size());
    reply_msg_.make_request_size<net::get_diff_extents_resp>(net::get_diff_extents_resp::size(n), status_, n,
                                                             d.eof ? 1u : 0u, d.truncate_size);
    // size(i) is the length of a body with i extents, and so also the offset of extent i: the
    // first lands at size(0), right behind the fixed part.
    for (uint32_t i = 0; i < n; ++i)
      wire::store(wire::at(reply_msg_.data(), net::get_diff_extents_resp::size(i)),
                  net::get_diff_extents_resp::extent(d.extents[i]));
  }
  block_diff_extents_ret_.extents.clear();
  // Must come last: it drops the request's reference, and the object may be gone afterwards.
  reply();
}

void GetDiffExtentsRequest::cancel(sm::Event e, void* data) {
  // A cancel meant for another request is ignored here. One that matches before the thread starts
  // still counts, because the thread is handed the same flag.
  if (!cancel_names(*req_msg_, e, data)) return;
  if (e == sm::cancel_local)
    LOG_INFO("%d cancel diff_extents request from %d id 0x%0lx", int(ds_.identity().val_), int(ds_.identity().val_),
             (unsigned long)static_cast<StateMachine*>(data)->id());
  else
    LOG_INFO("%d cancel diff_extents request from %d id 0x%0x", int(ds_.identity().val_),
             int(cancel_node(data).val_), cancel_seq(data));
  // Only the flag: the status is the difference's, taken in the reply.
  cancel_.store(1, std::memory_order_seq_cst);
}

}  // namespace repl::target
