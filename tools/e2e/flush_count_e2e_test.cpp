// End-to-end: which flushes reach the targets in each flush mode of a
// three-replica volume mounted on node 0. The daemons run under a private
// LTTng session that records each request their messengers receive
// (tq_messenger:receive_req); the flush messages (id 11) that nodes 1 and 2
// received are counted from the trace, rotated to be read while it records.
//  - strict: every kernel flush sends its flush message to each target
//    before it answers;
//  - delayed: the kernel flushes answer at once and send nothing; the
//    device's timer then runs one system flush, whose messages do.
// Needs root, mount namespaces, loop devices, lttng and babeltrace2; skips
// without.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "messaging/msg_id.h"
#include "tools/e2e/volume_e2e_util.h"
#include "trace/testing/lttng_harness.h"

namespace {

using namespace std::chrono_literals;
using tq::e2e::KiB;
using tq::e2e::read_file;
using tq::trace::testing::PrivateLttng;
using tq::trace::testing::RunResult;

// Reads and flushes through the driver answer -95 until the targets serve
// them; this test waits for that.
constexpr bool flushes_served = true;

// The delayed flushes' timer period: long enough that the kernel flushes
// below all answer before it fires.
constexpr int flush_period_ms = 4000;

class FlushCountE2e : public tq::e2e::VolumeClusterE2e, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (!flushes_served) GTEST_SKIP() << "kernel flushes answer -95 until the targets serve flush requests";
    if (std::string why = PrivateLttng::unavailable(); !why.empty()) GTEST_SKIP() << why;
    lttng_ = std::make_unique<PrivateLttng>();
    if (!lttng_->error().empty()) GTEST_SKIP() << lttng_->error();
    ASSERT_EQ(lttng_->start_sessiond(), "");
    // Recording before the daemons start: they register as they come up.
    trace_ = lttng_->dir() + "/trace";
    ASSERT_EQ(lttng_->start_session("flush", "tq_messenger:receive_req", trace_), "");
    VolumeClusterE2e::SetUp();
  }
  void TearDown() override {
    VolumeClusterE2e::TearDown();
    lttng_.reset();
  }
  // The launcher runs inside the session's namespace, so that the daemons
  // find its session daemon.
  int launch(const std::string& cmd, const std::string& out, int node = -1) override {
    RunResult r = lttng_->run(launcher(cmd, node), 120000ms);
    std::ofstream(out) << r.out;
    return r.status;
  }
  std::vector<std::string> cp_args() const override {
    // Sets that stay degraded are not flushed early by their degraded timer.
    return {"--option", "device_flush_period=" + std::to_string(flush_period_ms), "--option",
            "rset_degraded_timeout_period=3600"};
  }
  std::string volume_settings() const override { return std::string("flush=") + GetParam(); }

  // Flush messages received so far by nodes 1 and 2: the recording so far
  // is rotated into an archive and every archive is read.
  std::array<int, 3> flushes_received() {
    RunResult rot = lttng_->run({"lttng", "rotate", "flush"});
    EXPECT_EQ(rot.status, 0) << rot.out;
    std::array<int, 3> n{};
    RunResult text = lttng_->run({"babeltrace2", trace_ + "/archives"}, 60000ms);
    EXPECT_EQ(text.status, 0) << text.out;
    static const std::regex flush_re("tq_messenger:receive_req: .*identity = (\\d+), peer_id = \\d+, msg_id = " +
                                     std::to_string(unsigned(MsgId::flush)) + ",");
    std::istringstream in(text.out);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, flush_re) && std::stoi(m[1]) < 3) ++n[std::stoi(m[1])];
    }
    return n;
  }

  std::unique_ptr<PrivateLttng> lttng_;
  std::string trace_;
};

TEST_P(FlushCountE2e, KernelFlushesReachTheTargetsAsTheModeSays) {
  const bool strict = std::string(GetParam()) == "strict";
  constexpr int flushes = 3;
  // The new volume's set resyncs first (its flush reaches both targets):
  // count from the clean set on.
  ASSERT_NE(await_set("0,1,2").find(" set0_state=clean "), std::string::npos) << cp_.text();
  const std::array<int, 3> before = flushes_received();
  const auto since = [&before](std::array<int, 3> n) {
    for (size_t i = 0; i < n.size(); ++i) n[i] -= before[i];
    return n;
  };
  for (int i = 0; i < flushes; ++i) {
    ASSERT_EQ(write(uint64_t(i) * 64 * KiB, 64 * KiB), 0);
    ASSERT_EQ(local_.flush(volume), 0) << "flush " << i;
  }
  std::array<int, 3> n = since(flushes_received());
  if (strict) {
    // Each flush answered after its messages had reached both targets.
    EXPECT_EQ(n[1], flushes);
    EXPECT_EQ(n[2], flushes);
    return;
  }
  EXPECT_EQ(n[1], 0);
  EXPECT_EQ(n[2], 0);
  // The timer's system flush, once its period is over.
  const auto end = tq::e2e::clock_type::now() + 60s;
  while ((n[1] == 0 || n[2] == 0) && tq::e2e::clock_type::now() < end) {
    std::this_thread::sleep_for(500ms);
    n = since(flushes_received());
  }
  EXPECT_EQ(n[1], 1);
  EXPECT_EQ(n[2], 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, FlushCountE2e, ::testing::Values("strict", "delayed"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
