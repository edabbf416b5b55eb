// The test request handler and the machine that sends one test request.
#include "messaging/messenger/test_handler.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "messaging/messenger/messenger.h"
#include "messaging/rpc.h"
#include "runtime/dprintf.h"
#include "runtime/reservation.h"
#include "runtime/sm.h"
#include "runtime/tq_assert.h"

namespace net::test {
namespace {

// Counts every request held since the process started: serve adds one for each, and nothing
// subtracts when a handler_state frees its messages. Being a lone counter that guards no other
// data, it needs only relaxed order.
std::atomic<uint64_t> held_total{0};

uint32_t own_pid() noexcept { return static_cast<uint32_t>(getpid()); }

// The sending node for log lines; a message without an id names none.
unsigned sender_of(const rpc& m) noexcept {
  // Id 0 is caught first because peer_of_msg_id asserts a nonzero id; such a message is logged as
  // node 65535.
  return m.msg_id() == 0 ? 0xFFFFu : unsigned(net::peer_of_msg_id(m.msg_id()).val_);
}

// One test request in flight: reserves its credit on the node's pool, sends,
// and hands the reply's status and value to `done`. Ends itself (releasing
// the creator's reference) after the reply.
class TestRequestSm : public StateMachine {
 public:
  // User states follow the built-in invalid, start and end. num_states equals the last state
  // rather than the count, so arrays indexed by state need num_states + 1 entries.
  enum State : uint32_t { reserve = sm::begin_user_states, wait_reply, num_states = wait_reply };
  static constexpr uint32_t type_id = 240;

  TestRequestSm(Messenger& m, MsgId id, net::node_id node, const test_msg_req& body, bool keep_copy,
                std::function<void(int32_t, uint64_t)> done)
      : StateMachine(table()), messenger_(&m), id_(id), node_(node), body_(body), keep_copy_(keep_copy),
        done_(std::move(done)) {}
  ~TestRequestSm() override {
    // A reservation still held (a grant that came after the end) goes back.
    if (res_.reserved()) messenger_->release_reservation(node_, res_);
  }

  void mark_owned() override { messenger_.mark(); }

  // create: ask for the request's one credit.
  void reserve_action(sm::Event, void*) {
    // Asks for one credit to be put in res_. The grant comes back to this machine as
    // reservation_done, the only event in the table that leads from reserve to send_action.
    messenger_->acquire_reservation(node_, 1, res_, *this, sched::user_io, sched::queue_parameters{0, 1},
                                    sm::reservation_done);
  }
  // reservation_done: send it.
  void send_action(sm::Event, void*) {
    rpc msg;
    test_msg_req* b = msg.make_request<test_msg_req>(body_);
    // Replaces the header copied with body_, whose version send_test_request set to 0. The version
    // is read here, after the wait for credit, so the request carries the one in force when it is
    // sent.
    b->hdr_ = msg_hdr(id_, messenger_->version());
    msg.set_needs_retransmit(keep_copy_);
    messenger_->send_to_node_sm(res_, node_, msg, *this);
    // What the message did not take goes back at once.
    if (res_.reserved()) messenger_->release_reservation(node_, res_);
  }
  // receive_reply: the machine owns the reply.
  void reply_action(sm::Event, void* data) {
    // Ownership is taken before anything is examined, so the reply is freed on every path out of
    // the action.
    rpc::uptr reply(static_cast<rpc*>(data));
    count_message_received();
    // This status stands when the reply is missing or has fewer than 4 contiguous bytes; done then
    // receives invalid_value and value 0.
    int32_t status = tq::Status::invalid_value;
    uint64_t value = 0;
    if (reply && reply->has_body() && reply->contig_size() >= sizeof(int32_t)) {
      std::memcpy(&status, reply->data(), sizeof status);
      // The value is read only from a body of exactly 16 bytes, where it sits at offset 8. A reply
      // that carries a bare 4-byte status gives that status and value 0.
      if (reply->size() == sizeof(test_msg_resp) && reply->contig_size() >= sizeof(test_msg_resp))
        std::memcpy(&value, reply->data() + offsetof(test_msg_resp, value_), sizeof value);
    }
    reply.reset();
    // Moved into a local so that the callback and what it captured, such as a relay's original
    // request, are destroyed when this action returns and do not wait for the machine's
    // destructor.
    auto done = std::move(done_);
    if (done) done(status, value);
    // Must stay last: this gives up the creator's reference and the machine may be gone
    // afterwards, so no member may be touched below it.
    release();
  }

  static sm::TransitionTable& table();

 private:
  gc::ptr<Messenger> messenger_;
  const MsgId id_;
  const net::node_id node_;
  const test_msg_req body_;
  const bool keep_copy_;
  std::function<void(int32_t, uint64_t)> done_;
  rm::reservation res_;
};

namespace TestRequestTable {
// One cell for each pair of state and event; the extra row is there because states run from 0 to
// num_states inclusive.
sm::Transition transitions[(TestRequestSm::num_states + 1) * sm::num_events];
const char* const state_names[TestRequestSm::num_states + 1] = {"TestRequestSm::invalid", "TestRequestSm::start",
                                                                "TestRequestSm::end", "TestRequestSm::reserve",
                                                                "TestRequestSm::wait_reply"};
uint16_t watch[TestRequestSm::num_states + 1] = {};
sm::TransitionTable table{sm::num_events, TestRequestSm::num_states, transitions, state_names, watch, 0, 0,
                          TestRequestSm::type_id};
bool build() {
  using sm::action;
  const sm::ActionFunc null = &StateMachine::null_action;
  // Each row gives the state, the event, the next state and the action. The normal path is start,
  // reserve, wait_reply, end. The cancel rows stay in their state with a null action, so a cancel
  // does not cut the request short: the machine still waits for its grant or reply.
  sm::build_cells(table, {
                             {sm::start, sm::create, TestRequestSm::reserve, action(&TestRequestSm::reserve_action)},
                             {TestRequestSm::reserve, sm::reservation_done, TestRequestSm::wait_reply,
                              action(&TestRequestSm::send_action)},
                             {TestRequestSm::wait_reply, sm::receive_reply, sm::end,
                              action(&TestRequestSm::reply_action)},
                             {TestRequestSm::reserve, sm::cancel_local, TestRequestSm::reserve, null, true},
                             {TestRequestSm::reserve, sm::cancel_remote, TestRequestSm::reserve, null, true},
                             {TestRequestSm::wait_reply, sm::cancel_local, TestRequestSm::wait_reply, null, true},
                             {TestRequestSm::wait_reply, sm::cancel_remote, TestRequestSm::wait_reply, null, true},
                             {sm::end, sm::cancel_local, sm::end, null, true},
                             {sm::end, sm::cancel_remote, sm::end, null, true},
                         });
  return sm::register_table("TestRequestSm", table);
}
// Runs build() during static initialisation. Variables in one source file are initialised in order
// of definition, so this has to stay below the arrays and the table that build() fills.
bool registered = build();
}  // namespace TestRequestTable

// Defined down here because the table is built from the class's state numbers and action methods,
// while the constructor needs only the declaration.
sm::TransitionTable& TestRequestSm::table() { return TestRequestTable::table; }

// Takes the header and message id from the request to address the reply, so the request has to
// stay alive until this returns.
void answer(Messenger& m, const rpc& request, int32_t status, uint64_t value) {
  rpc reply;
  reply.make_request<test_msg_resp>(test_msg_resp{status, 0, value});
  m.send_response(reply, request.header(), request.msg_id());
}

// The handler's shared state: the requests it holds, freed with it.
struct handler_state {
  // A plain pointer that does not keep the messenger alive. The state itself is owned by the
  // closure stored in the handler's run.
  Messenger* messenger;
  MsgId id;
  std::mutex lock;
  std::vector<rpc::uptr> held;  // guarded by lock
};

// Owns msg: an echo frees it on return after answering, a hold moves it into the shared state, and
// a relay moves it into the completion callback.
void serve(const std::shared_ptr<handler_state>& st, rpc::uptr msg) {
  Messenger& m = *st->messenger;
  // Has to come before the copy below: it establishes that 24 contiguous bytes are there and that
  // op_ is one of the three cases, which is why the switch has no default.
  if (!validate_test_request(*msg).is_ok()) {
    rpc reply = Messenger::make_reply_msg(tq::Status::invalid_value);
    m.send_response(reply, msg->header(), msg->msg_id());
    return;
  }
  // The type has no default constructor, so a placeholder is built and then overwritten. Copying
  // the bytes out also avoids reading fields in place from a body that may be unaligned.
  test_msg_req req(st->id, 0, test_op::echo);
  std::memcpy(&req, msg->data(), sizeof req);
  switch (req.op_) {
    case test_op::hold:
      if (req.hold_pid_ == 0 || req.hold_pid_ == own_pid()) {
        // Logged before the move into held, which leaves msg null.
        LOG_INFO("%s: holding test request from node %u", "test_handler", sender_of(*msg));
        held_total.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard g(st->lock);
        st->held.push_back(std::move(msg));
        return;
      }
      answer(m, *msg, 0, own_pid());
      return;
    case test_op::echo: answer(m, *msg, 0, own_pid()); return;
    case test_op::relay: {
      LOG_INFO("%s: relaying test request from node %u to node %u", "test_handler", sender_of(*msg),
               unsigned(req.target_));
      // The original travels with the machine's completion and is answered
      // from there, on whatever thread delivers the relayed reply.
      auto original = std::make_shared<rpc::uptr>(std::move(msg));
      // Splits flags_ into the op and the copy choice: 0x5 relays a hold (1) and keeps a copy (4).
      // The relayed request gets flags 0 and target 0, as the target's own validation demands of
      // an echo or hold. The original sits in a shared_ptr because std::function requires a
      // copyable callable and a unique_ptr is not one.
      send_test_request(m, st->id, net::node_id(req.target_), static_cast<test_op>(req.flags_ & relay_op_mask), 0, 0,
                        req.hold_pid_, (req.flags_ & relay_keep_copy) != 0,
                        [&m, original](int32_t status, uint64_t value) {
                          LOG_INFO("%s: relayed test request ended with %d", "test_handler", status);
                          // Status and value pass through unchanged, so the sender of a relayed
                          // echo sees the pid of the target's process and not of this one.
                          answer(m, **original, status, value);
                        });
      return;
    }
  }
}

}  // namespace

std::optional<MsgId> test_msg_id_from_env() {
  const char* v = std::getenv(env_name);
  if (!v) return std::nullopt;
  char* end = nullptr;
  // strtoul sets errno only on failure, so an old value must be cleared for the overflow test
  // below to mean anything.
  errno = 0;
  unsigned long n = std::strtoul(v, &end, 10);
  // The first character must be a digit because strtoul also accepts blanks and a sign, and would
  // wrap "-26" to a huge number. The errno test catches overflow, and the test of *end catches
  // trailing text such as "26x".
  const bool number = *v >= '0' && *v <= '9' && errno == 0 && end && *end == 0;
  if (!number || n < 2 || n > 30 || n == uint32_t(MsgId::flush_done) || n == uint32_t(MsgId::ping) ||
      n == uint32_t(MsgId::writeback_done)) {
    LOG_ERROR("%s: %s=%s names no message id a test may use", "test_handler", env_name, v);
    return std::nullopt;
  }
  return static_cast<MsgId>(n);
}

tq::Status register_test_handler(Messenger& m, MsgId id) {
  if (m.handler(id).run) {
    LOG_ERROR("%s: message id %u already has a handler", "test_handler", unsigned(id));
    return tq::Status::exists;
  }
  // Shared because run is a copyable std::function while handler_state, with its mutex and unique
  // pointers, cannot be copied; all copies of the closure use one held list.
  auto st = std::make_shared<handler_state>();
  st->messenger = &m;
  st->id = id;
  Messenger::Handler h;
  h.classify = &Messenger::null_classify;
  h.run = [st](rpc::uptr msg) { serve(st, std::move(msg)); };
  h.own_check = true;  // validate_test_request
  m.register_handler(id, h);
  LOG_NOTE("test request handler serves message id %u (%s)", unsigned(id), msg_id_name(id));
  return tq::Status::ok;
}

void maybe_register_test_handler(Messenger& m) {
  if (auto id = test_msg_id_from_env())
    tq::ignore(register_test_handler(m, *id), "a taken id was logged; the daemon serves without the tests' handler");
}

tq::Status validate_test_request(const rpc& msg) {
  const char* why = nullptr;
  test_msg_req req(MsgId::null, 0, test_op::echo);
  // The total size must match exactly, and the contiguous part must cover it as well, because the
  // copy below reads 24 bytes straight from data().
  if (!msg.has_body() || msg.size() != sizeof(test_msg_req) || msg.contig_size() < sizeof(test_msg_req)) {
    why = "size";
  } else {
    std::memcpy(&req, msg.data(), sizeof req);
    const auto op = static_cast<uint8_t>(req.op_);
    // The first check that fails supplies the logged reason. The op range comes first so that the
    // later tests deal with known ops only. For a relay, flags 0x5 pass, 0x10 has an unknown bit,
    // and 0x2 would relay a relay, which is refused so that requests cannot chain from node to
    // node.
    if (op > uint8_t(test_op::relay)) why = "op";
    else if (req.op_ != test_op::relay && (req.flags_ != 0 || req.target_ != 0)) why = "relay fields";
    else if (req.op_ == test_op::relay &&
             ((req.flags_ & ~(relay_op_mask | relay_keep_copy)) != 0 ||
              (req.flags_ & relay_op_mask) > uint8_t(test_op::hold)))
      why = "relay flags";
    else if (req.op_ == test_op::relay && req.target_ >= Messenger::max_nodes) why = "target";
    else if (req.op_ == test_op::echo && req.hold_pid_ != 0) why = "hold pid";
  }
  if (!why) return tq::Status::ok;
  LOG_WARN("%s: invalid test request from node %u (%s, %zu bytes)", "test_handler", sender_of(msg),
           why, msg.size());
  return tq::Status::invalid_value;
}

// Does not check the body before sending: a bad combination is refused by the receiving handler
// and reaches done as invalid_value.
void send_test_request(Messenger& m, MsgId id, net::node_id node, test_op op, uint8_t flags, uint16_t target,
                       uint32_t hold_pid, bool keep_copy, std::function<void(int32_t status, uint64_t value)> done) {
  test_msg_req body(id, 0, op, flags, target, hold_pid);
  auto* sm = new TestRequestSm(m, id, node, body, keep_copy, std::move(done));
  // The creator's reference becomes the machine's own, dropped at its end.
  sm->send_start_event(sm::create, nullptr);
}

uint64_t held_count() noexcept { return held_total.load(std::memory_order_relaxed); }

}  // namespace net::test
