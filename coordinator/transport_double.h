// Test double of the node-to-node transport (repl::NodeTransport): an
// in-process cluster whose replicas, by node id, answer what a coordinator
// sends them (write 2, discard 3, read 4, flush 11, ping 16, write_proxy 27)
// as each test scripts: success, a failure status, interrupted (-4), stale
// (-116 naming a version), a malformed reply, silence (never), or held
// (a success or a stale answer) until the test lets the reply go (in any
// order). It also plays the targets' side of write-done batching: it
// builds writeback-done (23) and flush-done (6) batches from a node and
// hands them to the handler registered for the id, after the same body
// check the messenger's dispatch makes.
//
// Quorum and reservation logic is thereby tested in one process; end-to-end
// tests use real daemons. Test-only; every member is guarded by one mutex,
// so machines on several workers may use one double at a time. Events are
// sent outside the mutex.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "control/engine/node_transport.h"
#include "messaging/body_check.h"
#include "messaging/rdwr_bodies.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "messaging/rpc.h"
#include "messaging/rpc_header.h"
#include "messaging/wb_done.h"
#include "runtime/checksum.h"

namespace coordinator_testing {

class transport_double : public repl::NodeTransport {
 public:
  enum class answer { ok, fail, interrupted, stale, silent, hold, malformed, proxy_foreign, hold_stale };
  struct script {
    answer mode = answer::ok;
    tq::Status status = tq::Status::io_error;  // for fail
    cdb::version stale_version = 0;            // for stale
    uint32_t times = 0;                        // answers given so, then ok (0: always)
  };
  // One message sent through the double.
  struct sent {
    net::node_id node;
    MsgId id;
    StateMachine* from;
    std::vector<uint8_t> body;
    uint32_t credits;
    std::vector<uint8_t> whole;  // every byte of a scatter-list message
  };
  // A reply held back for the test to release.
  struct held {
    net::node_id node;
    StateMachine* to;
    rpc::uptr reply;
  };

  explicit transport_double(net::node_id identity, size_t num_nodes = 8)
      : identity_(identity), states_(std::make_shared<NodeStateList>(num_nodes, NodeState::up)) {}

  // ---- scripting
  void set_script(net::node_id node, script s) {
    std::lock_guard g(lock_);
    scripts_[node.val_] = s;
  }
  void set_node_state(net::node_id node, NodeState s) {
    std::lock_guard g(lock_);
    auto next = std::make_shared<NodeStateList>(*states_);
    if (next->size() <= node.val_) next->resize(node.val_ + 1, NodeState::not_present);
    (*next)[node.val_] = s;
    states_ = std::move(next);
  }
  void set_version(cdb::version v) { version_.store(v, std::memory_order_relaxed); }
  // Builds the successful answer of a message the double has no form for
  // (get_timestamps, ...): returns false to leave it to the double. Called
  // outside the mutex.
  using responder = std::function<bool(net::node_id node, MsgId id, const rpc& request, rpc& reply)>;
  void set_responder(responder r) {
    std::lock_guard g(lock_);
    responder_ = std::move(r);
  }
  // What free_credits says for the node (0 unless set).
  void set_free_credits(net::node_id node, uint64_t n) {
    std::lock_guard g(lock_);
    free_[node.val_] = n;
  }
  // Keep a copy of each message sent (default); benchmarks turn it off.
  void keep_sent(bool on) {
    std::lock_guard g(lock_);
    keep_sent_ = on;
  }
  // Keep every byte of a scatter-list message (default); benchmarks turn it
  // off to count the road rather than the copy.
  void keep_whole(bool on) {
    std::lock_guard g(lock_);
    keep_whole_ = on;
  }
  // Keep a copy of each message sent, sharing its content (as this node's
  // target keeps a write message as its dirty buffer, or a link queues
  // it), until drop_kept.
  void keep_copies(bool on) {
    std::lock_guard g(lock_);
    keep_copies_ = on;
  }
  std::vector<rpc> kept() const {
    std::lock_guard g(lock_);
    return kept_;
  }
  void drop_kept() {
    std::vector<rpc> gone;
    {
      std::lock_guard g(lock_);
      gone.swap(kept_);
    }
  }
  // Credits toward the node are held back until grant_held (acquire waits).
  void withhold_credits(net::node_id node, bool on) {
    std::vector<std::function<void()>> grants;
    {
      std::lock_guard g(lock_);
      if (on) {
        withheld_[node.val_];
        return;
      }
      auto it = withheld_.find(node.val_);
      if (it == withheld_.end()) return;
      grants = std::move(it->second);
      withheld_.erase(it);
    }
    for (auto& f : grants) f();
  }

  // What a replica answers a read (4) with: the whole reply body for the
  // request's body (see read_replicas.h). Without one, every block reads
  // as zeros with their checksums and zero timestamps.
  using read_answer_fn = std::function<rpc(net::node_id node, const net::rdwr_req_body& req)>;
  void set_read_answer(read_answer_fn f) {
    std::lock_guard g(lock_);
    read_answer_ = std::move(f);
  }

  // ---- inspection
  std::vector<sent> sent_messages() const {
    std::lock_guard g(lock_);
    return sent_;
  }
  size_t sent_count() const {
    std::lock_guard g(lock_);
    return sent_.size();
  }
  uint64_t credits_taken(net::node_id node) const {
    std::lock_guard g(lock_);
    auto it = taken_.find(node.val_);
    return it == taken_.end() ? 0 : it->second;
  }
  uint64_t credits_returned(net::node_id node) const {
    std::lock_guard g(lock_);
    auto it = returned_.find(node.val_);
    return it == returned_.end() ? 0 : it->second;
  }
  std::vector<tq::Status> responses() const {
    std::lock_guard g(lock_);
    return responses_;
  }
  size_t held_count() const {
    std::lock_guard g(lock_);
    return held_.size();
  }
  // Lets the i-th held reply (in send order) go to its machine; with
  // `on_receiver`, as the messenger hands over a reply it received (an
  // idle machine that takes it there runs it before this returns).
  void release_held(size_t i, bool on_receiver = false) {
    held h;
    {
      std::lock_guard g(lock_);
      h = std::move(held_.at(i));
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (on_receiver)
      h.to->send_event_on_receiver(sm::receive_reply, h.reply.release());
    else
      h.to->send_event(sm::receive_reply, h.reply.release());
  }

  // ---- the targets' batches: a batch of `records` bytes from `from`, its
  // data_len_ as given (the byte count by default), through the body check
  // and into the handler registered for the id. Returns the check's status.
  tq::Status send_batch(net::node_id from, MsgId id, const std::vector<uint8_t>& records, int64_t data_len = -1) {
    rpc::uptr msg = make_batch(from, id, records, data_len);
    const tq::Status st = net::validate_request(*msg);
    if (st != tq::Status::ok) {
      rpc reply = make_status_reply(st);
      send_response(reply, msg->header(), msg->msg_id());
      return st;
    }
    Handler h;
    {
      std::lock_guard g(lock_);
      h = handlers_.at(size_t(id));
    }
    h.run(std::move(msg));
    return tq::Status::ok;
  }
  // The batch message alone, as a handler would receive it.
  static rpc::uptr make_batch(net::node_id from, MsgId id, const std::vector<uint8_t>& records,
                              int64_t data_len = -1) {
    rpc::uptr msg = rpc::make_heap();
    const uint32_t len = data_len < 0 ? uint32_t(records.size()) : uint32_t(data_len);
    auto* hdr = msg->make_request_size<net::write_done_req>(sizeof(net::write_done_req) + records.size(), id,
                                                             cdb::version(1), len);
    if (!records.empty()) std::memcpy(reinterpret_cast<uint8_t*>(hdr) + sizeof(*hdr), records.data(), records.size());
    msg->set_msg_id(net::link_msg_id(net::link_type::req, net::node_id16(from)));
    return msg;
  }
  static rpc make_status_reply(tq::Status s) {
    rpc r;
    r.make_request<net::response_header>(net::response_header{s});
    return r;
  }

  // ---- repl::NodeTransport
  net::node_id identity() const noexcept override { return identity_; }
  cdb::version version() const noexcept override { return version_.load(std::memory_order_relaxed); }

  void acquire_reservation(net::node_id node, uint64_t credits, rm::reservation& res, StateMachine& sm,
                           sched::io_origin, sched::queue_parameters, sm::Event event) override {
    std::unique_lock g(lock_);
    auto it = withheld_.find(node.val_);
    if (it != withheld_.end()) {
      it->second.push_back([this, node, credits, &res, &sm, event] {
        {
          std::lock_guard g2(lock_);
          taken_[node.val_] += credits;
        }
        res.create(credits);
        sm.send_event(event, &res);
      });
      return;
    }
    taken_[node.val_] += credits;
    g.unlock();
    res.create(credits);
    // As a pool that grants at once: on the asking machine's own thread.
    sm.send_self(event, &res);
  }
  [[nodiscard]] bool try_acquire_reservation(net::node_id node, uint64_t credits, rm::reservation& res) override {
    std::lock_guard g(lock_);
    if (withheld_.count(node.val_)) return false;
    taken_[node.val_] += credits;
    res.create(credits);
    return true;
  }
  uint64_t free_credits(net::node_id node) const override {
    std::lock_guard g(lock_);
    auto it = free_.find(node.val_);
    return it == free_.end() ? 0 : it->second;
  }
  void release_reservation(net::node_id node, rm::reservation& res) override {
    std::lock_guard g(lock_);
    returned_[node.val_] += res.reserved();
    res.consume(res.reserved());
  }

  void send_to_node_sm(rm::reservation& res, net::node_id node, rpc& msg, StateMachine& sm) override {
    const uint32_t credits = msg.credits();
    TQ_ASSERT(res.reserved() >= credits);
    res.consume(credits);
    sm.count_message_sent();
    const MsgId id = MsgId(*reinterpret_cast<const uint32_t*>(msg.data()));
    script s;
    responder answer_with;
    {
      std::lock_guard g(lock_);
      answer_with = responder_;
      // Credits of a message go back with its reply, as the messenger's do.
      returned_[node.val_] += credits;
      if (keep_sent_) {
        std::vector<uint8_t> whole;
        for (int i = 0; keep_whole_ && i < msg.msg().iovcnt(); ++i) {
          const auto* p = static_cast<const uint8_t*>(msg.msg().iov()[i].iov_base);
          whole.insert(whole.end(), p, p + msg.msg().iov()[i].iov_len);
        }
        sent_.push_back(sent{node, id, &sm, std::vector<uint8_t>(msg.data(), msg.data() + msg.contig_size()), credits,
                             std::move(whole)});
      }
      if (keep_copies_) kept_.push_back(msg);
      auto it = scripts_.find(node.val_);
      if (it != scripts_.end()) {
        s = it->second;
        if (it->second.times != 0 && --it->second.times == 0) scripts_.erase(it);
      }
    }
    if (s.mode == answer::silent) return;
    rpc::uptr reply = rpc::make_heap();
    read_answer_fn reader;
    {
      std::lock_guard g(lock_);
      reader = read_answer_;
    }
    switch (s.mode) {
      case answer::ok:
      case answer::hold:
        if (answer_with && answer_with(node, id, msg, *reply)) break;
        if (id == MsgId::read && reader && msg.contig_size() >= sizeof(msg_hdr) + net::rdwr_req_body::fixed_size)
          *reply = reader(node, wire::load<net::rdwr_req_body>(msg.data() + sizeof(msg_hdr)));
        else
          *reply = ok_reply(id, msg);
        break;
      case answer::proxy_foreign:  // a proxy answer whose last target is a node it was not sent
        *reply = ok_reply(id, msg);
        if (id == MsgId::write_proxy && net::write_proxy_resp::num_targets(reply->data()) > 0) {
          const uint32_t last = net::write_proxy_resp::num_targets(reply->data()) - 1;
          net::write_proxy_resp::set_target(reply->data(), last,
                                            net::proxy_resp::target_status{net::node_id(99), tq::Status::ok});
        }
        break;
      case answer::fail:
        *reply = make_status_reply(s.status);
        break;
      case answer::interrupted:
        *reply = make_status_reply(tq::Status::interrupted);
        break;
      case answer::stale:
      case answer::hold_stale:  // a stale answer the test lets go later
        reply->make_request<net::version_mismatch_resp>(s.stale_version);
        break;
      case answer::malformed:  // a status with bytes no reply type has
        reply->make_request_size<net::response_header>(12, net::response_header{tq::Status::ok});
        break;
      case answer::silent:
        break;
    }
    reply->add_nethdr(uint16_t(id), node, &sm);
    if (s.mode == answer::hold || s.mode == answer::hold_stale) {
      std::lock_guard g(lock_);
      held_.push_back(held{node, &sm, std::move(reply)});
      return;
    }
    sm.send_event(sm::receive_reply, reply.release());
  }
  // Counted only: a test's held reply plays the cancelled request's answer.
  void cancel_requests(StateMachine&, const dm::node_list&) override {
    std::lock_guard g(lock_);
    ++cancels_;
  }
  size_t cancels() const {
    std::lock_guard g(lock_);
    return cancels_;
  }

  void register_handler(MsgId id, const Handler& h) override {
    std::lock_guard g(lock_);
    handlers_.at(size_t(id)) = h;
  }
  size_t served_on_receiver_up_to(MsgId id) const {
    std::lock_guard g(lock_);
    return handlers_.at(size_t(id)).serve_on_receiver_up_to;
  }
  bool has_handler(MsgId id) const {
    std::lock_guard g(lock_);
    return bool(handlers_.at(size_t(id)).run);
  }
  void send_response(rpc& reply, const void* request_header, zmq::zmq_id) override {
    std::lock_guard g(lock_);
    responses_.push_back(reply.status());
    response_bodies_.emplace_back(reply.data(), reply.data() + reply.contig_size());
    // The messenger reads the request's header to route the reply: the
    // direction word first, then a local send header (which names the
    // machine waiting for the reply) only when the request carries one. A
    // peer's request carries the shorter rpc header; of that only the
    // direction is kept.
    netreq_hdr h{};
    if (request_header) {
      h.direction_ = wire::load<uint32_t>(request_header);
      if (h.direction_ == rpc_header::net) h = wire::load<netreq_hdr>(request_header);
    }
    response_headers_.push_back(h);
    reply.clear();
  }
  // The request header each reply was routed by: the whole local send
  // header, or only the direction of a peer's request (all zero when none).
  std::vector<netreq_hdr> response_headers() const {
    std::lock_guard g(lock_);
    return response_headers_;
  }
  // The bodies of the replies sent, in order.
  std::vector<std::vector<uint8_t>> response_bodies() const {
    std::lock_guard g(lock_);
    return response_bodies_;
  }
  // A request from `from` through the body check into its handler, as the
  // messenger's dispatch hands it on.
  tq::Status deliver(net::node_id from, rpc::uptr msg) {
    msg->set_msg_id(net::link_msg_id(net::link_type::req, net::node_id16(from)));
    const tq::Status st = net::validate_request(*msg);
    if (st != tq::Status::ok) return st;
    Handler h;
    {
      std::lock_guard g(lock_);
      h = handlers_.at(size_t(*reinterpret_cast<const uint32_t*>(msg->data())));
    }
    h.run(std::move(msg));
    return tq::Status::ok;
  }

  // A request this node sends itself from `from`, as the messenger hands
  // it to the local handler: with a local send header.
  tq::Status deliver_local(rpc::uptr msg, StateMachine* from) {
    const MsgId id = MsgId(*reinterpret_cast<const uint32_t*>(msg->data()));
    msg->add_nethdr(uint16_t(id), identity_, from);
    return deliver(identity_, std::move(msg));
  }

  node_state_ref node_states() const override {
    std::lock_guard g(lock_);
    return states_;
  }
  bool node_online(net::node_id node) const override {
    std::lock_guard g(lock_);
    return node.val_ < states_->size() && (*states_)[node.val_] == NodeState::up;
  }
  dm::sw_version node_sw_version(net::node_id) const override { return dm::sw_version::current(); }

 private:
  // A successful answer of the right shape for the request.
  static rpc ok_reply(MsgId id, const rpc& request) {
    rpc r;
    if (id == MsgId::read && request.contig_size() >= sizeof(msg_hdr) + net::rdwr_req_body::fixed_size) {
      net::rdwr_req_body b;
      std::memcpy(static_cast<void*>(&b), request.data() + sizeof(msg_hdr), net::rdwr_req_body::fixed_size);
      const uint32_t n = uint32_t(b.size_.to_int() / int32_t(net::block_size));
      r.make_request_size<net::read_resp>(net::read_resp::size(n), tq::Status::ok, n);
      std::memset(r.data() + sizeof(net::read_resp), 0, net::read_resp::size(n) - sizeof(net::read_resp));
      for (uint32_t i = 0; i < n; ++i) net::read_resp::set_checksum(r.data(), i, Checksum::instance()->zero_checksum());
      return r;
    }
    if (id == MsgId::write_proxy && request.contig_size() >= net::write_proxy_req::fixed_size) {
      const uint32_t n = net::write_proxy_req::num_targets(request.data());
      r.make_request_size<net::write_proxy_resp>(net::write_proxy_resp::size(n), tq::Status::ok, n);
      for (uint32_t i = 0; i < n; ++i) {
        const net::node_id t = wire::load<net::node_id>(wire::at(request.data(), net::write_proxy_req::fixed_size + 4 * size_t(i)));
        net::write_proxy_resp::set_target(r.data(), i, net::proxy_resp::target_status{t, tq::Status::ok});
      }
      return r;
    }
    return make_status_reply(tq::Status::ok);
  }

  const net::node_id identity_;
  std::atomic<cdb::version> version_{1};
  mutable std::mutex lock_;
  node_state_ref states_;
  std::map<uint32_t, script> scripts_;
  std::map<uint32_t, std::vector<std::function<void()>>> withheld_;
  std::map<uint32_t, uint64_t> taken_, returned_, free_;
  std::vector<sent> sent_;
  std::vector<held> held_;
  std::vector<tq::Status> responses_;
  std::vector<netreq_hdr> response_headers_;
  std::vector<std::vector<uint8_t>> response_bodies_;
  std::array<Handler, size_t(MsgId::max)> handlers_{};
  responder responder_;
  read_answer_fn read_answer_;
  bool keep_sent_ = true;
  bool keep_whole_ = true;
  bool keep_copies_ = false;
  std::vector<rpc> kept_;
  size_t cancels_ = 0;
};

}  // namespace coordinator_testing
