// The test request handler: a request type the daemon serves only when the
// environment asks for it (TQD_TEST_MSG_ID=<message id>), so that
// end-to-end tests can drive real traffic between daemons. Off by default;
// nothing of it runs in a daemon started without the variable.
//
// One request body (test_msg_req, 24 bytes) asks for one of:
//  - echo: answered at once with status 0 and the answering process's pid;
//  - hold: kept unanswered (the request stays outstanding at the sender),
//    only in the process whose pid is hold_pid_ (0: any); another process
//    answers it as an echo, so that a request re-sent to a restarted daemon
//    completes;
//  - relay: sends a request of the op in flags_ to node target_ and answers
//    the original with that reply's status (and value): a daemon then has a
//    request outstanding at a peer, with or without a copy kept for
//    retransmission (flags_ bit 2).
// Replies are test_msg_resp (16 bytes). A body that is not exactly one of
// these is answered -22 with a WARN line. Handlers run on workers; the relay
// runs as a state machine (TestRequestSm, type id 240) that any code may
// also use to send one test request and learn its reply.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "messaging/msg_id.h"
#include "messaging/node_id.h"
#include "messaging/rpc_header.h"
#include "runtime/status.h"

class Messenger;
class rpc;

namespace net::test {

enum class test_op : uint8_t { echo = 0, hold = 1, relay = 2 };

// flags_ of a relay: bits 0-1 the op at the target (echo or hold), bit 2
// keep a copy of the relayed request for retransmission.
inline constexpr uint8_t relay_op_mask = 0x3;
inline constexpr uint8_t relay_keep_copy = 0x4;

struct test_msg_req {
  msg_hdr hdr_;
  test_op op_;
  uint8_t flags_;     // relay only; 0 otherwise
  uint16_t target_;   // relay only: the node to send to; 0 otherwise
  uint32_t hold_pid_; // hold (and a relay's hold): the process that holds; 0 any

  test_msg_req(MsgId id, cdb::version v, test_op op, uint8_t flags = 0, uint16_t target = 0,
               uint32_t hold_pid = 0) noexcept
      : hdr_(id, v), op_(op), flags_(flags), target_(target), hold_pid_(hold_pid) {}
};
static_assert(sizeof(test_msg_req) == 24);

struct test_msg_resp {
  int32_t status_;
  uint32_t pad_ = 0;
  uint64_t value_;  // echo: the answering process's pid; relay: the relayed reply's value
};
static_assert(sizeof(test_msg_resp) == 16);

// The environment variable naming the message id to serve.
inline constexpr const char* env_name = "TQD_TEST_MSG_ID";

// The id named by the environment, when it names one that may serve tests:
// a number 2..30 other than the ids the messenger handles itself or runs on
// its receiving thread (6, 16, 23). Anything else: nullopt, with an ERROR
// line when the variable is set.
std::optional<MsgId> test_msg_id_from_env();

// Registers the handler for `id` unless a handler serves it already (then
// -17 and an ERROR line). Before Messenger::init.
[[nodiscard]] tq::Status register_test_handler(Messenger& m, MsgId id);

// The daemon's one-call hook: registers the handler when TQD_TEST_MSG_ID
// asks for it (see above); does nothing otherwise.
void maybe_register_test_handler(Messenger& m);

// Checks a received test request body: size, op, flags, target.
[[nodiscard]] tq::Status validate_test_request(const rpc& msg);

// Sends one test request (body as given; its id and version are filled in)
// to `node` from a new state machine, and calls done(status, value) once,
// on a worker, when the reply arrives (status -112 or -116 included).
void send_test_request(Messenger& m, MsgId id, net::node_id node, test_op op, uint8_t flags, uint16_t target,
                       uint32_t hold_pid, bool keep_copy, std::function<void(int32_t status, uint64_t value)> done);

// Requests held by the hold op in this process so far.
uint64_t held_count() noexcept;

}  // namespace net::test
