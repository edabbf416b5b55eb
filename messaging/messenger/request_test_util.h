// Test machines for requests through real messengers: a Caller is a state
// machine that reserves credits and sends requests from its own actions and
// keeps every reply it receives; a Server is a handler that keeps the
// requests it is given until the test answers them (or answers at once).
// Both are thread-safe where the test reads them. Test-only code.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "messaging/messenger/messenger.h"
#include "messaging/messenger/messenger_test_util.h"
#include "messaging/rpc.h"
#include "messaging/wire.h"
#include "runtime/sm_test_util.h"
#include "runtime/thread_pool.h"

namespace messenger_testing {

// One pass of the engine's scan on the calling thread (sm::for_each visits
// and collection): the fixture's engine has no timer of its own.
inline void scan() { StateMachine::engine_.watchdog_run(); }

// A request body: msg_hdr for `id` at `version`, then a 32-bit tag, then
// `pad` zero bytes.
inline rpc request_body(MsgId id, uint32_t tag, cdb::version version = 1, size_t pad = 0) {
  rpc m;
  m.make_request_size<msg_hdr>(sizeof(msg_hdr) + 4 + pad, id, version);
  std::memset(m.data() + sizeof(msg_hdr), 0, 4 + pad);
  wire::store(m.data() + sizeof(msg_hdr), tag);
  return m;
}

inline uint32_t tag_of(const rpc& m) { return wire::load<uint32_t>(m.data() + sizeof(msg_hdr)); }

class Caller {
 public:
  struct reply {
    tq::Status status;
    MsgId id;
    net::node_id node;
    uint32_t tag;  // the first word after the status, when the reply has one
  };

  explicit Caller(Messenger& m) : m_(m) {
    sm_ = new sm::testing::Recorder();
    sm_->hook = [this](sm::testing::Recorder& r, sm::Event e, void* data) { on_event(r, e, data); };
    sm_->send_start_event(sm::create, nullptr);
  }
  ~Caller() {
    // Every request must have had its reply (the engine checks the counts).
    sm_->release();
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // Queues a send of `body` to `node` from the machine's own action.
  void send(net::node_id node, rpc body, bool retransmit = false) {
    auto* r = new pending{node, std::move(body), {}};
    r->msg.set_needs_retransmit(retransmit);
    sm_->send_event(sm::send, r);
  }

  bool wait_replies(size_t n) {
    return tq::testing::wait_until([&] { return replies_count_.load(std::memory_order_acquire) >= n; });
  }
  std::vector<reply> replies() {
    std::lock_guard g(lock_);
    return replies_;
  }
  size_t num_replies() { return replies_count_.load(std::memory_order_acquire); }
  // cancel_local / cancel_remote data the machine received.
  std::vector<std::pair<sm::Event, uint64_t>> cancels() {
    std::lock_guard g(lock_);
    return cancels_;
  }
  // Requests whose credits were granted and that went to the messenger.
  size_t sent() const { return sent_.load(std::memory_order_acquire); }
  StateMachine& machine() { return *sm_; }
  pthread_t send_thread() const { return send_thread_.load(); }

 private:
  struct pending {
    net::node_id node;
    rpc msg;
    rm::reservation res;
  };

  void on_event(sm::testing::Recorder& r, sm::Event e, void* data) {
    switch (e) {
      case sm::send: {
        auto* p = static_cast<pending*>(data);
        waiting_.emplace_back(p);
        m_.acquire_reservation(p->node, p->msg.credits(), p->res, r, sched::user_io, sched::queue_parameters{0, 1},
                               sm::reservation_done);
        break;
      }
      case sm::reservation_done: {
        // Grants come in the order asked on one pool; find the owner.
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
          if (&(*it)->res != data) continue;
          std::unique_ptr<pending> p = std::move(*it);
          waiting_.erase(it);
          send_thread_.store(pthread_self());
          m_.send_to_node_sm(p->res, p->node, p->msg, r);
          sent_.fetch_add(1, std::memory_order_release);
          break;
        }
        break;
      }
      case sm::receive_reply: {
        rpc::uptr msg(static_cast<rpc*>(data));
        r.count_message_received();
        const netreq_hdr h = wire::load<netreq_hdr>(msg->header());
        reply rp{msg->status(), MsgId(h.msg_id_), net::node_id(h.peer_id_), 0};
        if (msg->contig_size() >= 8) rp.tag = wire::load<uint32_t>(msg->data() + 4);
        {
          std::lock_guard g(lock_);
          replies_.push_back(rp);
        }
        // Last: a test that sees the count may destroy this object.
        replies_count_.fetch_add(1, std::memory_order_release);
        break;
      }
      case sm::cancel_local:
      case sm::cancel_remote: {
        std::lock_guard g(lock_);
        cancels_.emplace_back(e, uint64_t(reinterpret_cast<uintptr_t>(data)));
        break;
      }
      default: break;
    }
  }

  Messenger& m_;
  sm::testing::Recorder* sm_;
  // The machine's own.
  std::list<std::unique_ptr<pending>> waiting_;
  std::atomic<size_t> sent_{0};
  std::atomic<pthread_t> send_thread_{0};
  std::mutex lock_;
  std::vector<reply> replies_;  // lock_
  std::vector<std::pair<sm::Event, uint64_t>> cancels_;  // lock_
  std::atomic<size_t> replies_count_{0};
};

// A handler that keeps what it is given (hold) or answers at once with the
// request's tag echoed after the status.
class Server {
 public:
  explicit Server(bool hold) : hold_(hold) {}

  // The classifier notes each request's tag as it is scheduled, on the
  // receiving thread, so tags() is the order the messenger scheduled them
  // in whatever order the workers then run them.
  Messenger::Handler handler(Messenger& m) {
    return Messenger::Handler{[this](const rpc& msg) {
                                note_tag(msg);
                                return Messenger::null_classify(msg);
                              },
                              [this, &m](rpc::uptr msg) { run(m, std::move(msg)); },
                              /*own_check=*/true};
  }

  // Answers every held request, in arrival order, with `status`, through
  // the messenger that received it.
  void reply_all(tq::Status status = tq::Status::ok) {
    std::vector<std::pair<Messenger*, rpc::uptr>> held;
    {
      std::lock_guard g(lock_);
      held.swap(held_);
    }
    for (auto& [m, r] : held) answer(*m, *r, status);
  }
  size_t num_held() {
    std::lock_guard g(lock_);
    return held_.size();
  }
  bool wait_count(size_t n) {
    return tq::testing::wait_until([&] { return count_.load(std::memory_order_acquire) >= n; });
  }
  size_t count() const { return count_.load(std::memory_order_acquire); }
  std::vector<uint32_t> tags() {
    std::lock_guard g(lock_);
    return tags_;
  }
  std::vector<int> workers() {
    std::lock_guard g(lock_);
    return workers_;
  }
  std::vector<pthread_t> threads() {
    std::lock_guard g(lock_);
    return threads_;
  }
  // Drops the held requests without answering them.
  void forget() {
    std::lock_guard g(lock_);
    held_.clear();
  }

  static void answer(Messenger& m, const rpc& req, tq::Status status) {
    rpc reply;
    reply.make_request_size<net::response_header>(8, net::response_header{status});
    wire::store(reply.data() + 4, req.contig_size() >= sizeof(msg_hdr) + 4 ? tag_of(req) : 0u);
    m.send_response(reply, req.header(), req.msg_id());
  }

 private:
  void note_tag(const rpc& msg) {
    std::lock_guard g(lock_);
    tags_.push_back(msg.contig_size() >= sizeof(msg_hdr) + 4 ? tag_of(msg) : 0);
  }
  // Requests that were never classified: write-done notices (served on the
  // receiving thread) and requests this node sent itself.
  static bool unscheduled(const rpc& msg) {
    const auto id = wire::load<MsgId>(msg.data());
    return id == MsgId::flush_done || id == MsgId::writeback_done ||
           wire::load<uint32_t>(msg.header()) == rpc_header::net;
  }

  void run(Messenger& m, rpc::uptr msg) {
    if (unscheduled(*msg)) note_tag(*msg);
    {
      std::lock_guard g(lock_);
      workers_.push_back(tq::thread_pool::current_worker_id());
      threads_.push_back(pthread_self());
    }
    if (hold_) {
      {
        std::lock_guard g(lock_);
        held_.emplace_back(&m, std::move(msg));
      }
      count_.fetch_add(1, std::memory_order_release);
    } else {
      // Counted before the answer leaves: a caller that saw the reply must
      // also see the count.
      count_.fetch_add(1, std::memory_order_release);
      answer(m, *msg, tq::Status::ok);
    }
  }

  const bool hold_;
  std::mutex lock_;
  std::vector<std::pair<Messenger*, rpc::uptr>> held_;  // lock_
  std::vector<uint32_t> tags_;      // lock_
  std::vector<int> workers_;        // lock_
  std::vector<pthread_t> threads_;  // lock_
  std::atomic<size_t> count_{0};
};

// An id answered at once on every node that registers it: a round trip on
// it proves the links up and acknowledges everything sent before it (the
// pings of the up events may be lost while the links connect).
constexpr MsgId echo_id = MsgId::device_cache_status;
inline Server& echo_server() {
  static Server s(/*hold=*/false);
  return s;
}
inline void register_echo(Messenger& m) { m.register_handler(echo_id, echo_server().handler(m)); }
// One echo from `from` to `to`; then nothing is in flight between them.
inline bool sync(Messenger& from, net::node_id to) {
  Caller c(from);
  c.send(to, request_body(echo_id, 0));
  if (!c.wait_replies(1)) return false;
  // A ping the own up event sends after the echo (an echo held until that
  // event goes first) is acknowledged by its own reply, a little later.
  return tq::testing::wait_until([&] {
    bool settled = false;
    messenger_test_access::run_as_owner(
        from, [&] { settled = from.peer(to).ack_seq() == from.peer(to).send_seq(); });
    return settled;
  });
}

}  // namespace messenger_testing
