// The local interface's client against a peer that takes requests and
// never answers: with a timeout a call gives up with -ETIMEDOUT and the
// connection is closed (a late answer would put the stream out of step);
// without one nothing is given up.
#include "tools/lib/kdrv_local.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class SilentPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tq-kdrv-local-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/sock";
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listen_, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    ASSERT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(listen_, 4), 0);
  }
  void TearDown() override {
    if (listen_ >= 0) close(listen_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
  int listen_ = -1;
};

TEST_F(SilentPeer, TimedOutCallClosesTheConnection) {
  kdrv::local_client c;
  EXPECT_EQ(c.set_timeout(100), -ENOTCONN);
  ASSERT_EQ(c.connect(path_), 0);
  ASSERT_EQ(c.set_timeout(200), 0);
  EXPECT_EQ(c.set_timeout(-1), -EINVAL);
  const auto start = std::chrono::steady_clock::now();
  char buf[4096];
  EXPECT_EQ(c.read(5, 0, buf, sizeof(buf)), -ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(c.flush(5), -ENOTCONN);
}

}  // namespace
