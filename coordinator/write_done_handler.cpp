#include "coordinator/write_done_handler.h"

#include <algorithm>
#include <cstring>

#include "coordinator/data_store.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "runtime/dprintf.h"
#include "runtime/sm_type_ids.h"
#include "runtime/tq_rcu.h"
#include "messaging/wb_done.h"
#include "trace/tq_request_tp.h"

namespace repl::coordinator {

namespace {

using sm::ActionFunc;
using sm::Transition;
using sm::TransitionTable;

enum : uint32_t { run = sm::begin_user_states, num_states = run };
Transition cells[(num_states + 1) * sm::num_events];
const char* const names[num_states + 1] = {"WriteDoneHandler::invalid", "WriteDoneHandler::start",
                                           "WriteDoneHandler::end", "WriteDoneHandler::run"};
uint16_t watch[num_states + 1] = {};
TransitionTable handler_table{sm::num_events, num_states, cells, names, watch, 0, 0, sm::type_id::WriteDoneHandler};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  build_cells(handler_table,
              {
                  {start, create, run, null},
                  // run: one batch per event
                  {run, receive_reply, run, action(&WriteDoneHandler::process_request), true},
                  {run, destroy, end, action(&WriteDoneHandler::finish)},
                  {run, cancel_local, run, null, true},
                  {run, cancel_remote, run, null, true},
                  // end: a batch handed over while the handler was stopping is
                  // answered, not applied
                  {end, receive_reply, end, action(&WriteDoneHandler::refuse_late), true},
                  {end, cancel_local, end, null, true},
                  {end, cancel_remote, end, null, true},
                  {end, resync_failure, end, null, true},
                  {end, resync_retry, end, null, true},
                  {end, resync_success, end, null, true},
                  {end, version_change, end, null, true},
              });
  return register_table("WriteDoneHandler", handler_table);
}
const bool registered = build();

}  // namespace

sm::TransitionTable& WriteDoneHandler::table() {
  (void)registered;
  return handler_table;
}

WriteDoneHandler::WriteDoneHandler(std::shared_ptr<DataStore> ds, sm::Event event)
    : StateMachine(table()), event_(event), ds_(std::move(ds)) {
  set_priority(sm::high);
}

WriteDoneHandler::~WriteDoneHandler() = default;

tq::Status WriteDoneHandler::apply(const rpc& msg) {
  const net::node_id sender = msg.peer_id();
  const size_t contig = msg.contig_size();
  if (!msg.has_body() || contig < sizeof(net::write_done_req)) {
    LOG_WARN("%s: batch of %zu bytes from node %u: no header", "WriteDoneHandler::apply", msg.size(), sender.val_);
    return tq::Status::invalid_value;
  }
  net::write_done_req hdr(MsgId::null, 0, 0);
  std::memcpy(&hdr, msg.data(), sizeof(hdr));
  // The walk is bounded by the bytes received, whatever the header says.
  if (uint64_t(hdr.data_len_) > contig - sizeof(net::write_done_req)) {
    LOG_WARN("%s: batch from node %u announces %u record bytes, carries %zu", "WriteDoneHandler::apply",
             sender.val_, hdr.data_len_, contig - sizeof(net::write_done_req));
    return tq::Status::invalid_value;
  }
  // A trailing partial record is ignored.
  const size_t n = hdr.data_len_ / sizeof(io::wb_done);
  const uint8_t* records = msg.data() + sizeof(net::write_done_req);
  auto timestamp_at = [records](size_t i) {
    net::Timestamp ts;
    std::memcpy(&ts, records + i * sizeof(io::wb_done) + offsetof(io::wb_done, ts_), sizeof(ts));
    return ts;
  };
  // Each record names a write last run on another worker: its slot and its
  // machine are not in this processor's cache. Their loads are started
  // ahead (slots `ahead` records on, machines half as far, once their
  // slots are in) so that a batch does not wait for each in turn.
  constexpr size_t ahead = 8;
  for (size_t i = 0; i < std::min(n, ahead); ++i) StateMachine::prefetch_sm_id(timestamp_at(i).sm_id(), false);
  const net::node_id self = ds_->identity();
  for (size_t i = 0; i < n; ++i) {
    if (i + ahead < n) StateMachine::prefetch_sm_id(timestamp_at(i + ahead).sm_id(), false);
    if (i + ahead / 2 < n) StateMachine::prefetch_sm_id(timestamp_at(i + ahead / 2).sm_id(), true);
    const net::Timestamp ts = timestamp_at(i);
    const uint64_t id = ts.sm_id();
    tracepoint(tq_request, write_done, id, self, sender, event_);
    void* data = reinterpret_cast<void*>(uintptr_t(sender.val_));
    // An idle write takes its notice here, on this worker: a batch costs
    // one wake-up, not one per record (each record's work is a few marks,
    // at most the write's end).
    if (StateMachine::send_to_sm_id_if_accepted(id, event_, data, true) == send_result::not_accepted)
      LOG_DEBUG("%s: machine %#lx from node %u does not take %s now", "WriteDoneHandler::apply",
                static_cast<unsigned long>(id), sender.val_, sm::event_name(event_));
  }
  return tq::Status::ok;
}

bool WriteDoneHandler::runs_on_receiver(sm::Event e, void* msg) const {
  // Judged by its size alone: apply() checks the body whatever thread runs it.
  return e == sm::receive_reply && state() == run &&
         static_cast<const rpc*>(msg)->size() <= sizeof(net::write_done_req) + receiver_records * sizeof(io::wb_done);
}

void WriteDoneHandler::answer(rpc::uptr msg, tq::Status status) {
  rpc reply;
  reply.make_request<net::response_header>(net::response_header{status});
  ds_->transport().send_response(reply, msg->header(), msg->msg_id());
}

void WriteDoneHandler::process_request(sm::Event, void* m) {
  rpc::uptr msg(static_cast<rpc*>(m));
  const tq::Status st = apply(*msg);
  answer(std::move(msg), st);
}

void WriteDoneHandler::refuse_late(sm::Event, void* m) { answer(rpc::uptr(static_cast<rpc*>(m)), tq::Status::ok); }

void WriteDoneHandler::finish(sm::Event, void*) {
  // The receiving side may have read the handler's pointer just before it
  // was cleared: free the machine only after a grace period.
  tq::rcu::schedule_callback([this] { StateMachine::release(); });
}

}  // namespace repl::coordinator
