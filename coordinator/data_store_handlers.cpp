// The coordinator's handlers of node-to-node messages.
#include <cstring>

#include "coordinator/client_requests.h"
#include "coordinator/data_store.h"
#include "coordinator/write_done.h"
#include "coordinator/write_done_handler.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "messaging/rpc.h"
#include "runtime/dprintf.h"

namespace repl::coordinator {

namespace {

sched::parameters null_classify(const rpc&) { return sched::parameters(sched::net_io, sched::queue_parameters{0, 1}, 0); }

void answer(repl::NodeTransport& t, const rpc& request, tq::Status status) {
  rpc reply;
  reply.make_request<net::response_header>(net::response_header{status});
  t.send_response(reply, request.header(), request.msg_id());
}

}  // namespace

void register_ping_handler(repl::NodeTransport& transport) {
  repl::NodeTransport* t = &transport;
  transport.register_handler(MsgId::ping, {null_classify, [t](rpc::uptr msg) { answer(*t, *msg, tq::Status::ok); }});
}

void DataStore::register_handlers() {
  write_done_->start();
  // Other nodes' writes, reads and flushes of volumes attached here; each
  // client request answers its message once and releases itself.
  transport_->register_handler(MsgId::write_clnt, {null_classify, [this](rpc::uptr msg) {
                                 (new WriteClientRequest(*this, std::move(msg)))->run();
                               }});
  transport_->register_handler(MsgId::flush_clnt, {null_classify, [this](rpc::uptr msg) {
                                 (new FlushClientRequest(*this, std::move(msg)))->run();
                               }});
  transport_->register_handler(MsgId::read_clnt, {null_classify, [this](rpc::uptr msg) {
                                 (new ReadClientRequest(*this, std::move(msg)))->run();
                               }});
  // Batches run on the receiving thread, which hands each to its handler
  // machine. Before going live there is none, and no write of this node
  // can wait for a notice: the batch is answered so that its sender's
  // credit and entry go, and applied nowhere.
  auto hand_over = [this](std::atomic<WriteDoneHandler*> DataStore::*slot) {
    return [this, slot](rpc::uptr msg) {
      if (WriteDoneHandler* h = (this->*slot).load(std::memory_order_acquire)) {
        h->send_event_on_receiver(sm::receive_reply, msg.release());
        return;
      }
      answer(*transport_, *msg, tq::Status::ok);
    };
  };
  // The notices only wake waiting requests: served on the thread that
  // received them, whatever their size, without a hand-off.
  NodeTransport::Handler flush_done{null_classify, hand_over(&DataStore::flush_done_handler_)};
  flush_done.serve_on_receiver_up_to = SIZE_MAX;
  transport_->register_handler(MsgId::flush_done, flush_done);
  NodeTransport::Handler writeback_done{null_classify, hand_over(&DataStore::writeback_done_handler_)};
  writeback_done.serve_on_receiver_up_to = SIZE_MAX;
  transport_->register_handler(MsgId::writeback_done, writeback_done);
  register_ping_handler(*transport_);
  transport_->register_handler(MsgId::device_status,
                               {null_classify, [this](rpc::uptr msg) { device_status_handler(std::move(msg)); }});
}

void DataStore::device_status_handler(rpc::uptr msg) {
  // The transport checked the body's size (net::device_status_req).
  net::device_status_req req(0, 0);
  std::memcpy(&req, msg->data(), sizeof(req));
  std::vector<block_status> records;
  bool mounted = false;
  const tq::Status s = block_status_get(req.dev_id_, records, &mounted);
  if (!s.is_ok()) {
    answer(*transport_, *msg, s);
    return;
  }
  rpc reply;
  const size_t n = records.size();
  reply.make_request_size<net::device_status_resp>(net::device_status_resp::size(n), tq::Status::ok,
                                                   static_cast<int32_t>(n), mounted);
  if (n) std::memcpy(reply.data() + net::device_status_resp::size(0), records.data(), n * sizeof(block_status));
  transport_->send_response(reply, msg->header(), msg->msg_id());
}

}  // namespace repl::coordinator
