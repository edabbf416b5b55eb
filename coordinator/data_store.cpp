#include "coordinator/data_store.h"

#include "coordinator/write_done.h"
#include "coordinator/write_done_handler.h"
#include "messaging/response_bodies.h"
#include "messaging/rpc.h"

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

DataStore::DataStore(std::shared_ptr<repl::NodeTransport> transport, std::shared_ptr<ClusterInterface> cluster)
    : transport_(std::move(transport)), cluster_(std::move(cluster)) {
  write_done_ = new WriteDone(transport_, MsgId::write_done, WriteDone::default_max_msg_size);
}

DataStore::~DataStore() { shutdown(); }

void DataStore::register_handlers() {
  write_done_started_ = true;
  write_done_->send_start_event(sm::create, nullptr);
  // Batches run on the receiving thread, which hands each to its handler
  // machine. Before going live there is none, and no write of this node
  // can wait for a notice: the batch is answered so that its sender's
  // credit and entry go, and applied nowhere.
  auto hand_over = [this](std::atomic<WriteDoneHandler*> DataStore::*slot) {
    return [this, slot](rpc::uptr msg) {
      if (WriteDoneHandler* h = (this->*slot).load(std::memory_order_acquire)) {
        h->send_event(sm::receive_reply, msg.release());
        return;
      }
      answer(*transport_, *msg, tq::Status::ok);
    };
  };
  transport_->register_handler(MsgId::flush_done, {null_classify, hand_over(&DataStore::flush_done_handler_)});
  transport_->register_handler(MsgId::writeback_done,
                               {null_classify, hand_over(&DataStore::writeback_done_handler_)});
  register_ping_handler(*transport_);
}

void DataStore::start_write_done_handlers() {
  TQ_ASSERT(!writeback_done_handler() && !flush_done_handler());
  auto* wb = new WriteDoneHandler(shared_from_this(), sm::writeback_complete);
  auto* fl = new WriteDoneHandler(shared_from_this(), sm::flush_complete);
  wb->send_start_event(sm::create, nullptr);
  fl->send_start_event(sm::create, nullptr);
  writeback_done_handler_.store(wb, std::memory_order_release);
  flush_done_handler_.store(fl, std::memory_order_release);
}

void DataStore::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  for (auto* slot : {&writeback_done_handler_, &flush_done_handler_})
    if (WriteDoneHandler* h = slot->exchange(nullptr, std::memory_order_acq_rel)) h->send_event(sm::destroy, nullptr);
  // A batcher never started has nothing queued: its reference just goes.
  if (write_done_started_)
    write_done_->send_event(sm::destroy, nullptr);
  else
    write_done_->release();
}

}  // namespace repl::coordinator
