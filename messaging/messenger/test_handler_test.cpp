// The test request handler's checks of what it is sent and of the
// environment that turns it on.
#include "messaging/messenger/test_handler.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "messaging/rpc.h"

namespace net::test {
namespace {

// Builds a message whose body size can differ from the struct's, so that a row can present a valid
// request with a wrong length, such as 32 bytes instead of 24.
rpc body(const test_msg_req& r, size_t size = sizeof(test_msg_req)) {
  rpc m;
  auto* p = m.make_request_size<test_msg_req>(size, r);
  (void)p;
  return m;
}

// Rows marked false each break one rule of an otherwise acceptable request, so a failure points at
// one check. Node 2999 passes and 3000 fails, which pins the upper edge of the target range.
TEST(TestHandler, ValidatesEveryField) {
  const MsgId id = MsgId::device_cache_status;
  struct tc {
    const char* what;
    test_msg_req req;
    size_t size;
    bool ok;
  } cases[] = {
      {"echo", test_msg_req(id, 1, test_op::echo), 24, true},
      {"hold anywhere", test_msg_req(id, 1, test_op::hold), 24, true},
      {"hold in one process", test_msg_req(id, 1, test_op::hold, 0, 0, 4242), 24, true},
      {"relay echo", test_msg_req(id, 1, test_op::relay, uint8_t(test_op::echo), 2), 24, true},
      {"relay hold with a copy", test_msg_req(id, 1, test_op::relay, uint8_t(test_op::hold) | relay_keep_copy, 2999),
       24, true},
      {"long body", test_msg_req(id, 1, test_op::echo), 32, false},
      {"unknown op", test_msg_req(id, 1, static_cast<test_op>(3)), 24, false},
      {"echo with flags", test_msg_req(id, 1, test_op::echo, relay_keep_copy), 24, false},
      {"hold with a target", test_msg_req(id, 1, test_op::hold, 0, 1), 24, false},
      {"echo with a pid", test_msg_req(id, 1, test_op::echo, 0, 0, 7), 24, false},
      {"relay of a relay", test_msg_req(id, 1, test_op::relay, uint8_t(test_op::relay), 2), 24, false},
      {"relay with unknown flags", test_msg_req(id, 1, test_op::relay, 0x10, 2), 24, false},
      {"relay past the node table", test_msg_req(id, 1, test_op::relay, 0, 3000), 24, false},
  };
  for (const auto& c : cases) {
    // The row's name is attached to the expectation, since all rows share this line.
    rpc m = body(c.req, c.size);
    EXPECT_EQ(validate_test_request(m).is_ok(), c.ok) << c.what;
  }
  // Shorter than the head: nothing is read past the body.
  rpc shorter;
  shorter.make_request_size<msg_hdr>(sizeof(msg_hdr), id, 1);
  EXPECT_EQ(validate_test_request(shorter), tq::Status::invalid_value);
  // A message on which no body was ever made must be refused by the has_body test, before its size
  // or data is used.
  rpc empty;
  EXPECT_EQ(validate_test_request(empty), tq::Status::invalid_value);
}

// Covers both edges of the range, 2 and 30, with their neighbours 1 and 31, the ids excluded
// inside it, and text that strtoul alone would accept in part or wrap.
TEST(TestHandler, TheEnvironmentNamesOnlyIdsATestMayUse) {
  struct tc {
    const char* value;  // null: unset
    std::optional<MsgId> want;
  } cases[] = {
      {nullptr, std::nullopt},
      {"26", MsgId::device_cache_status},
      {"2", MsgId::write},
      {"30", MsgId::find_timestamps},
      {"1", std::nullopt},    // heartbeats are the messenger's
      {"31", std::nullopt},   // so are cancels
      {"6", std::nullopt},    // runs on the receiving thread
      {"23", std::nullopt},   // likewise
      {"16", std::nullopt},   // pings
      {"0", std::nullopt},
      {"32", std::nullopt},
      {"-26", std::nullopt},
      {"26x", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    // The unset row needs its own branch because setenv takes a string; an unset variable and an
    // empty one are separate cases.
    if (c.value)
      setenv(env_name, c.value, 1);
    else
      unsetenv(env_name);
    EXPECT_EQ(test_msg_id_from_env(), c.want) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process, so the last row's value is removed before other
  // tests run.
  unsetenv(env_name);
}

}  // namespace
}  // namespace net::test
