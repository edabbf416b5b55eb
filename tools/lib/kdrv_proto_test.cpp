/*
 * Drives a session with hand-built byte messages and checks the answers, with no socket involved.
 * out_header and device_msg build what the daemon would send, and as_return decodes the eight-byte
 * return values. The tests cover both init modes, messages that are dropped or refused, a sequence
 * of device changes in one session, and the cap on the device list. Sizes and offsets are written
 * as numbers, so a change in a protocol layout shows up here.
 */
#include "tools/lib/kdrv_proto.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace kdrv {
namespace {

// The len argument only fills the header field; the vector is one header long whatever it says.
// That lets a case claim 32 bytes while sending 16.
std::vector<uint8_t> out_header(uint32_t len, int32_t error, uint64_t unique) {
  fuse_out_header h{len, error, unique};
  std::vector<uint8_t> v(sizeof(h));
  memcpy(v.data(), &h, sizeof(h));
  return v;
}

// On a wrong size the expectation fails and 0 is returned, so the copy does not read past a short
// answer.
int64_t as_return(const std::vector<uint8_t>& v) {
  EXPECT_EQ(v.size(), 8u);
  int64_t r = 0;
  if (v.size() == 8) memcpy(&r, v.data(), 8);
  return r;
}

TEST(KdrvSession, InitMessageCarriesVersionAndDevicesAndTakesTheStatusReply) {
  std::vector<tqd_dev_id> devs = {{3, 0, 77, 1 << 20}, {4, 0, 78, 2 << 20}};
  session s(9, devs, init_mode::message);
  auto hello = s.on_connect();
  // 40 bytes of fuse_in_header and 8 of tqd_init_in make 48, then 24 for each device.
  ASSERT_EQ(hello.size(), 48u + 2 * 24u);
  fuse_in_header h;
  memcpy(&h, hello.data(), sizeof(h));
  EXPECT_EQ(h.len, hello.size());
  EXPECT_EQ(h.opcode, TQD_INIT);
  EXPECT_EQ(h.unique, init_unique);
  tqd_init_in in;
  memcpy(&in, hello.data() + 40, sizeof(in));
  EXPECT_EQ(in.version, 9u);
  EXPECT_EQ(in.num_devices, 2u);
  tqd_dev_id d;
  // Skips the first device's 24 bytes to read the second, which shows that the list keeps its
  // order.
  memcpy(&d, hello.data() + 48 + 24, sizeof(d));
  EXPECT_EQ(d.local_minor, 4u);
  EXPECT_EQ(d.dev_id, 78u);

  std::string note;
  auto rep = out_header(16, 0, init_unique);
  EXPECT_TRUE(s.on_message(rep.data(), rep.size(), note).empty());
  EXPECT_TRUE(s.init_done());
  EXPECT_EQ(s.init_status(), 0);
  // A second reply with the same id answers nothing the driver asked.
  EXPECT_TRUE(s.on_message(rep.data(), rep.size(), note).empty());
  EXPECT_NE(note.find("unknown request"), std::string::npos);
}

TEST(KdrvSession, IoctlModeAnswersTheInitRequestWithTheArgumentBlock) {
  session s(10, {}, init_mode::ioctl);
  EXPECT_TRUE(s.on_connect().empty());
  std::string note;
  auto req = out_header(16, TQD_INIT, 0);
  auto ans = s.on_message(req.data(), req.size(), note);
  // With no devices the answer is the bare tqd_init_in: no message header goes in front of it in
  // ioctl mode.
  ASSERT_EQ(ans.size(), 8u);
  tqd_init_in in;
  memcpy(&in, ans.data(), 8);
  EXPECT_EQ(in.version, 10u);
  EXPECT_EQ(in.num_devices, 0u);
  EXPECT_TRUE(s.init_done());
}

// Messages from the daemon that the driver must not act on, and the answer
// each gets: none for a malformed one, a return value otherwise.
TEST(KdrvSession, BadAndUnservedMessages) {
  struct tc {
    const char* what;
    std::vector<uint8_t> msg;
    init_mode mode;
    bool answered;
    // Compared only when answered is true; a dropped message has no return value.
    int64_t ret;
  } cases[] = {
      {"shorter than a header", {1, 2, 3}, init_mode::message, false, 0},
      {"length field lies", out_header(32, 0, 1), init_mode::message, false, 0},
      {"init request in message mode", out_header(16, TQD_INIT, 0), init_mode::message, true, -ENOTTY},
      {"opcode with a unique id", out_header(16, TQD_ADD, 5), init_mode::message, true, -EINVAL},
      {"unknown opcode", out_header(16, 9000, 0), init_mode::message, true, -EINVAL},
      {"feature request", out_header(16, TQD_GET_FEATURES, 0), init_mode::message, true, 0},
      {"device add without its body", out_header(16, TQD_ADD, 0), init_mode::ioctl, true, -EINVAL},
      {"device remove without its body", out_header(16, TQD_REMOVE, 0), init_mode::ioctl, true, -EINVAL},
      {"data copy not served yet", out_header(16, TQD_READ_DATA, 0), init_mode::ioctl, true, -EOPNOTSUPP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh session for each case, so that no case depends on what an earlier one left behind.
    session s(10, {}, c.mode);
    std::string note;
    auto ans = s.on_message(c.msg.data(), c.msg.size(), note);
    EXPECT_FALSE(note.empty());
    EXPECT_EQ(!ans.empty(), c.answered);
    if (c.answered) {
      EXPECT_EQ(as_return(ans), c.ret);
    }
    EXPECT_FALSE(s.init_done());
  }
}

// Builds a request: the opcode goes into the error field, unique is 0, and the length covers the
// 16-byte header plus the body, as the session's size checks demand.
template <class Body>
std::vector<uint8_t> device_msg(tqd_opcode op, const Body& b) {
  auto v = out_header(static_cast<uint32_t>(16 + sizeof(b)), static_cast<int32_t>(op), 0);
  const auto* p = reinterpret_cast<const uint8_t*>(&b);
  v.insert(v.end(), p, p + sizeof(b));
  return v;
}

// Adds, removes and resizes as the daemon asks them, in one session; the
// devices outlive it (a restarted daemon finds them in the init list).
TEST(KdrvSession, KeepsDevicesAcrossAddRemoveAndResize) {
  session s(10, {{1, 0, 70, 1 << 20}}, init_mode::ioctl);
  // Marked before device 72 exists; the mark takes effect once a later step has added it.
  s.set_busy(72);
  struct step {
    const char* what;
    std::vector<uint8_t> msg;
    int64_t ret;
  };
  // The order matters, as each step builds on the list the earlier ones left. Device 70 starts on
  // minor 1, 71 gets 2 and 72 gets 3; removing 70 frees minor 1, which 74 then takes. Successful
  // removes return 32 and resizes 40, the lengths of their messages.
  const step steps[] = {
      {"add takes the lowest free minor", device_msg(TQD_ADD, tqd_add_out{71, 8 << 20, 128, 0}), 2},
      {"add of a device that exists", device_msg(TQD_ADD, tqd_add_out{70, 8 << 20, 128, 0}), -EEXIST},
      {"add of an unaligned size", device_msg(TQD_ADD, tqd_add_out{73, 5000, 128, 0}), -EINVAL},
      {"add without a queue depth", device_msg(TQD_ADD, tqd_add_out{73, 8192, 0, 0}), -EINVAL},
      {"busy device added", device_msg(TQD_ADD, tqd_add_out{72, 4096, 32, 0}), 3},
      {"unforced remove of a busy device", device_msg(TQD_REMOVE, tqd_remove_out{72, false, {}}), -EBUSY},
      {"forced remove of a busy device", device_msg(TQD_REMOVE, tqd_remove_out{72, true, {}}), 32},
      {"remove of an unknown device", device_msg(TQD_REMOVE, tqd_remove_out{99, true, {}}), -ENOENT},
      {"remove frees minor 1", device_msg(TQD_REMOVE, tqd_remove_out{70, false, {}}), 32},
      {"add reuses minor 1", device_msg(TQD_ADD, tqd_add_out{74, 4096, 1, 0}), 1},
      {"resize", device_msg(TQD_UPDATE_SIZE, tqd_update_size{71, 16 << 20, 0, 0}), 40},
      {"resize of an unknown device", device_msg(TQD_UPDATE_SIZE, tqd_update_size{99, 4096, 0, 0}), -ENOENT},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    std::string note;
    EXPECT_EQ(as_return(s.on_message(st.msg.data(), st.msg.size(), note)), st.ret);
    EXPECT_FALSE(note.empty());
  }
  // Devices stay in the order they were added, not by minor: 71 on minor 2 comes before 74 on
  // minor 1.
  ASSERT_EQ(s.devices().size(), 2u);
  EXPECT_EQ(s.devices()[0].dev_id, 71u);
  EXPECT_EQ(s.devices()[0].local_minor, 2u);
  EXPECT_EQ(s.devices()[0].size, uint64_t(16) << 20);
  EXPECT_EQ(s.devices()[1].dev_id, 74u);
  EXPECT_EQ(s.devices()[1].local_minor, 1u);
  // Stands for the next connection: the device list is all that is carried over, and the new
  // session's init answer must list both devices.
  session next(10, s.devices(), init_mode::ioctl);
  std::string note;
  auto req = out_header(16, TQD_INIT, 0);
  EXPECT_EQ(next.on_message(req.data(), req.size(), note).size(), 8u + 2 * 24u);
  // A refusal of one opcode (test mode) leaves the others served.
  next.set_refusal(TQD_ADD, -ENOSPC);
  auto add = device_msg(TQD_ADD, tqd_add_out{75, 4096, 1, 0});
  // Without the refusal this add would be valid and return minor 3, so -ENOSPC can only come from
  // the refusal.
  EXPECT_EQ(as_return(next.on_message(add.data(), add.size(), note)), -ENOSPC) << note;
  auto resize = device_msg(TQD_UPDATE_SIZE, tqd_update_size{71, 8 << 20, 0, 0});
  EXPECT_EQ(as_return(next.on_message(resize.data(), resize.size(), note)), 40) << note;
  // The refused add must have left the list alone.
  EXPECT_EQ(next.devices().size(), 2u);
}

TEST(KdrvSession, NeverListsMoreDevicesThanTheDriverHolds) {
  // All entries are zero-filled and share one id; the constructor limits the count but does not
  // look for duplicates.
  session s(10, std::vector<tqd_dev_id>(max_devices + 5), init_mode::message);
  auto hello = s.on_connect();
  EXPECT_EQ(hello.size(), 48u + 24u * max_devices);
}

}  // namespace
}  // namespace kdrv
