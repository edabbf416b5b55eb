// The kernel-driver stand-in as a program: a daemon-side connection to its
// socket gets the init message and the stand-in logs the daemon's answer.
// Needs no root. Every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "messaging/tqd_write_table.h"
#include "tools/e2e/e2e_util.h"
#include "tools/lib/kdrv_local.h"
#include "tools/lib/kdrv_proto.h"

extern char** environ;

namespace {

using tq::e2e::read_file;

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

struct kdrv_process {
  kdrv_process(const std::string& dir, const std::vector<std::string>& extra) : sock(dir + "/ctl"), log(dir + "/log") {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    std::vector<std::string> argv = {TQ_KDRV_BINARY, "--socket", sock, "--ready-fd", "3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_adddup2(&fa, ready[1], 3);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(ready[1]);
    char buf[8] = {};
    ok = readable(ready[0], 10000) && read(ready[0], buf, sizeof(buf)) == 6 && !strncmp(buf, "ready\n", 6);
    close(ready[0]);
  }
  // Stops the stand-in and returns its exit status (-1: it did not stop).
  int stop() {
    kill(pid, SIGTERM);
    int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool ended = readable(pfd, 10000);
    close(pfd);
    if (!ended) kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~kdrv_process() {
    if (pid > 0) stop();
  }
  // The control socket, or with a suffix ".data" the data connections'.
  int connect_daemon(const std::string& suffix = "") {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, (sock + suffix).c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
  }
  std::string sock, log;
  pid_t pid = -1;
  bool ok = false;
};

class KdrvSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tq-kdrv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    unlink((dir_ + "/log").c_str());
    unlink((dir_ + "/ctl").c_str());
    unlink((dir_ + "/local").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(KdrvSocket, SendsTheInitMessageAndLogsTheDaemonsAnswer) {
  kdrv_process k(dir_, {"--version", "8"});
  ASSERT_TRUE(k.ok) << read_file(k.log);
  int fd = k.connect_daemon();
  ASSERT_TRUE(readable(fd, 10000));
  uint8_t buf[256];
  ASSERT_EQ(recv(fd, buf, sizeof(buf), 0), 48);
  kdrv::fuse_in_header h;
  kdrv::tqd_init_in in;
  memcpy(&h, buf, sizeof(h));
  memcpy(&in, buf + 40, sizeof(in));
  EXPECT_EQ(h.opcode, kdrv::TQD_INIT);
  EXPECT_EQ(h.len, 48u);
  EXPECT_EQ(in.version, 8u);
  EXPECT_EQ(in.num_devices, 0u);
  kdrv::fuse_out_header rep{16, 0, h.unique};
  ASSERT_EQ(send(fd, &rep, sizeof(rep), 0), 16);
  // A daemon-to-driver message gets the driver's return value back.
  kdrv::fuse_out_header feat{16, static_cast<int32_t>(kdrv::TQD_GET_FEATURES), 0};
  ASSERT_EQ(send(fd, &feat, sizeof(feat), 0), 16);
  ASSERT_TRUE(readable(fd, 10000));
  int64_t ret = -1;
  ASSERT_EQ(recv(fd, &ret, sizeof(ret), 0), 8);
  EXPECT_EQ(ret, 0);
  // Garbage is dropped, and the connection stays usable.
  uint8_t junk[3] = {1, 2, 3};
  ASSERT_EQ(send(fd, junk, sizeof(junk), 0), 3);
  ASSERT_EQ(send(fd, &feat, sizeof(feat), 0), 16);
  ASSERT_TRUE(readable(fd, 10000));
  ASSERT_EQ(recv(fd, &ret, sizeof(ret), 0), 8);
  close(fd);
  EXPECT_EQ(k.stop(), 0);
  std::string log = read_file(k.log);
  EXPECT_NE(log.find("init message answered with status 0"), std::string::npos) << log;
  EXPECT_NE(log.find("short message of 3 bytes dropped"), std::string::npos) << log;
  EXPECT_NE(log.find("tq-kdrv stopped"), std::string::npos) << log;
}

TEST_F(KdrvSocket, AServedDaemonMayReconnectAndIsGreetedAgain) {
  kdrv_process k(dir_, {});
  ASSERT_TRUE(k.ok) << read_file(k.log);
  for (int round = 0; round < 2; ++round) {
    int fd = k.connect_daemon();
    ASSERT_TRUE(readable(fd, 10000)) << "round " << round;
    uint8_t buf[256];
    EXPECT_EQ(recv(fd, buf, sizeof(buf), 0), 48);
    close(fd);
  }
  EXPECT_EQ(k.stop(), 0);
}

TEST_F(KdrvSocket, IoctlModeWaitsForTheDaemonToAsk) {
  kdrv_process k(dir_, {"--init", "ioctl"});
  ASSERT_TRUE(k.ok) << read_file(k.log);
  int fd = k.connect_daemon();
  kdrv::fuse_out_header ask{16, static_cast<int32_t>(kdrv::TQD_INIT), 0};
  ASSERT_EQ(send(fd, &ask, sizeof(ask), 0), 16);
  ASSERT_TRUE(readable(fd, 10000));
  kdrv::tqd_init_in in{};
  ASSERT_EQ(recv(fd, &in, sizeof(in), 0), 8);
  EXPECT_EQ(in.version, 10u);
  close(fd);
  EXPECT_EQ(k.stop(), 0);
}

TEST_F(KdrvSocket, RefusesBadArgumentsAndForeignFilesAtThePath) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version", "ten"},
           {"--device", "5:1000"},      // not a whole number of blocks
           {"--device", "5"},           // no size
           {"--device", "-5:4096"},
           {"--refuse", "8196:0"},      // no errno
           {"--refuse", "8196:5000"},   // not an errno
       }) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    kdrv_process bad(dir_, args);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.stop(), 2);
  }
  // A regular file at the socket path is not removed to make room.
  { std::ofstream(dir_ + "/ctl") << "keep"; }
  kdrv_process k(dir_, {});
  EXPECT_FALSE(k.ok);
  EXPECT_EQ(k.stop(), 1);
  EXPECT_EQ(read_file(dir_ + "/ctl"), "keep");
}

// A write and a read from the local interface, with this process as the
// daemon: the stand-in sends each as a record, copies the write's data into
// the buffers a TQD_READ_DATA names and the read's data out of the buffers
// a read reply names, in this process's memory, before it answers. (The
// stand-in needs the right to reach this process: same user, or root where
// the kernel restricts it further.)
// The daemon's side after the init exchange, with volume 5 (1 MiB) added as
// minor 1; -1 on failure.
int attached_daemon(kdrv_process& k) {
  int fd = k.connect_daemon();
  uint8_t hello[256];
  if (!readable(fd, 5000) || recv(fd, hello, sizeof(hello), 0) <= 0) return -1;
  kdrv::fuse_out_header init_reply{16, 0, kdrv::init_unique};
  if (send(fd, &init_reply, sizeof(init_reply), 0) != 16) return -1;
  struct {
    kdrv::fuse_out_header h;
    kdrv::tqd_add_out b;
  } m{{static_cast<uint32_t>(sizeof(m)), static_cast<int32_t>(kdrv::TQD_ADD), 0}, {5, 1 << 20, 4, 0}};
  int64_t minor = -1;
  if (send(fd, &m, sizeof(m), 0) != static_cast<ssize_t>(sizeof(m)) || !readable(fd, 5000) ||
      recv(fd, &minor, sizeof(minor), 0) != 8 || minor != 1)
    return -1;
  return fd;
}

tqd::rdwr_in next_record(int fd) {
  tqd::rdwr_in r{};
  EXPECT_TRUE(readable(fd, 5000));
  EXPECT_EQ(recv(fd, &r, sizeof(r), 0), static_cast<ssize_t>(sizeof(r)));
  return r;
}

// Reads records until `n` have come, in one packet or several (the stand-in
// sends the records it has together); `log` is the stand-in's, shown on a
// failure.
void take_records(int fd, size_t n, const std::string& log, std::vector<tqd::rdwr_in>& recs) {
  while (recs.size() < n) {
    ASSERT_TRUE(readable(fd, 5000)) << read_file(log);
    tqd::rdwr_in pkt[8];
    const ssize_t got = recv(fd, pkt, sizeof(pkt), 0);
    ASSERT_TRUE(got > 0 && got % sizeof(tqd::rdwr_in) == 0) << got;
    recs.insert(recs.end(), pkt, pkt + got / sizeof(tqd::rdwr_in));
  }
}

TEST_F(KdrvSocket, MovesBlockDataWithTheDaemonsMemory) {
  kdrv_process k(dir_, {"--local", dir_ + "/local"});
  ASSERT_TRUE(k.ok) << read_file(k.log);
  const int fd = attached_daemon(k);
  ASSERT_GE(fd, 0) << read_file(k.log);

  kdrv::local_client c;
  ASSERT_EQ(c.connect(dir_ + "/local"), 0);
  std::vector<uint8_t> data(8192);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  ASSERT_EQ(c.send({static_cast<uint32_t>(kdrv::local_op::write), 0, 7, 5, 4096, 8192, 0}, data.data()), 0);
  const tqd::rdwr_in w = next_record(fd);
  EXPECT_EQ(w.in.opcode, kdrv::TQD_WRITE);
  EXPECT_EQ(w.rdwr.minor, 1u);
  EXPECT_EQ(w.rdwr.offset, 4096u);
  EXPECT_EQ(w.rdwr.size, 8192u);
  // The second half of the data, into two buffers of this process.
  std::vector<uint8_t> a(1000), b(3096);
  struct {
    kdrv::fuse_out_header h;
    tqd::tqd_read_data_out d;
    iovec iov[2];
  } rd{{sizeof(rd), static_cast<int32_t>(kdrv::TQD_READ_DATA), 0}, {w.in.unique, 2, 4096},
       {{a.data(), a.size()}, {b.data(), b.size()}}};
  ASSERT_EQ(send(fd, &rd, sizeof(rd), 0), static_cast<ssize_t>(sizeof(rd)));
  int64_t v = 0;
  ASSERT_TRUE(readable(fd, 5000));
  ASSERT_EQ(recv(fd, &v, sizeof(v), 0), 8);
  EXPECT_EQ(v, 4096) << read_file(k.log);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), data.begin() + 4096));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), data.begin() + 5096));
  // The first half over a data connection of this process (the connected
  // daemon's), answered there; anything but a read-data is refused there.
  {
    const int dc = k.connect_daemon(".data");
    std::vector<uint8_t> first(4096);
    rd.d.iovcnt = 1;
    rd.d.offset = 0;
    rd.iov[0] = {first.data(), first.size()};
    rd.h.len = sizeof(rd) - sizeof(iovec);
    ASSERT_EQ(send(dc, &rd, rd.h.len, 0), static_cast<ssize_t>(rd.h.len));
    ASSERT_TRUE(readable(dc, 5000)) << read_file(k.log);
    ASSERT_EQ(recv(dc, &v, sizeof(v), 0), 8);
    EXPECT_EQ(v, 4096) << read_file(k.log);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), data.begin()));
    EXPECT_FALSE(readable(fd, 0)) << "the answer went to the control connection too";
    kdrv::fuse_out_header other{16, 0, w.in.unique};
    ASSERT_EQ(send(dc, &other, sizeof(other), 0), 16);
    ASSERT_TRUE(readable(dc, 5000));
    ASSERT_EQ(recv(dc, &v, sizeof(v), 0), 8);
    EXPECT_EQ(v, -EINVAL);
    close(dc);
  }
  kdrv::fuse_out_header done{16, 0, w.in.unique};
  ASSERT_EQ(send(fd, &done, sizeof(done), 0), 16);
  kdrv::local_answer ans{};
  std::vector<uint8_t> back;
  ASSERT_EQ(c.receive(ans, back), 0);
  EXPECT_EQ(ans.tag, 7u);
  EXPECT_EQ(ans.status, 0);

  // Reads: the data comes from this process's buffer named by the reply,
  // sent on the control connection or on a data connection, and answered
  // on the one it came on.
  const int dc = k.connect_daemon(".data");
  for (const bool on_data : {false, true}) {
    SCOPED_TRACE(on_data ? "reply on a data connection" : "reply on the control connection");
    const uint64_t tag = on_data ? 9 : 8;
    ASSERT_EQ(c.send({static_cast<uint32_t>(kdrv::local_op::read), 0, tag, 5, 0, 4096, 0}, nullptr), 0);
    const tqd::rdwr_in r = next_record(fd);
    EXPECT_EQ(r.in.opcode, kdrv::TQD_READ);
    std::vector<uint8_t> src(4096, on_data ? 0x5a : 0x3c);
    src[0] = 0x01;
    struct {
      kdrv::fuse_out_header h;
      iovec iov;
    } rep{{16 + 4096, 0, r.in.unique}, {src.data(), src.size()}};
    const int via = on_data ? dc : fd;
    ASSERT_EQ(send(via, &rep, sizeof(rep), 0), static_cast<ssize_t>(sizeof(rep)));
    ASSERT_TRUE(readable(via, 5000)) << read_file(k.log);
    ASSERT_EQ(recv(via, &v, sizeof(v), 0), 8);
    EXPECT_EQ(v, 16 + 4096) << read_file(k.log);
    EXPECT_FALSE(readable(on_data ? fd : dc, 0)) << "answered on the other connection too";
    ASSERT_EQ(c.receive(ans, back), 0);
    EXPECT_EQ(ans.tag, tag);
    EXPECT_EQ(ans.status, 0);
    EXPECT_EQ(back, src);
  }
  close(dc);
  close(fd);
  EXPECT_EQ(k.stop(), 0);
}

// Asks the stand-in at `path` for its table of writes: the head's bytes
// received (0: the connection was closed) and the file that came with it
// (-1: none).
std::pair<ssize_t, int> ask_table(const std::string& path, tqd::write_table_head& h) {
  const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || !readable(s, 5000)) {
    close(s);
    return {-1, -1};
  }
  iovec iov{&h, sizeof(h)};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof(ctl);
  const ssize_t n = recvmsg(s, &m, MSG_CMSG_CLOEXEC);
  int fd = -1;
  if (n > 0)
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) memcpy(&fd, CMSG_DATA(c), sizeof(fd));
  close(s);
  return {n, fd};
}

// A burst of the daemon's messages, sent before the stand-in reads any (it
// takes what is queued in one pass): each is handled whole and in turn, a
// message longer than any the driver takes is dropped without losing those
// around it, a read-data among them is answered with its bytes, and every
// status reply ends its own request.
TEST_F(KdrvSocket, TakesABurstOfTheDaemonsMessagesEachInTurn) {
  kdrv_process k(dir_, {"--local", dir_ + "/local"});
  ASSERT_TRUE(k.ok) << read_file(k.log);
  const int fd = attached_daemon(k);  // queue depth 4
  ASSERT_GE(fd, 0) << read_file(k.log);
  kdrv::local_client c;
  ASSERT_EQ(c.connect(dir_ + "/local"), 0);
  ASSERT_EQ(c.set_timeout(10000), 0);
  std::vector<uint8_t> data(4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const auto wr = static_cast<uint32_t>(kdrv::local_op::write);
  for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(c.send({wr, 0, i + 1, 5, uint64_t(i) * 4096, 4096, 0}, data.data()), 0);
  std::vector<tqd::rdwr_in> recs;
  ASSERT_NO_FATAL_FAILURE(take_records(fd, 4, k.log, recs));
  ASSERT_EQ(recs.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(recs[i].rdwr.offset, uint64_t(i) * 4096);

  auto reply = [&](uint64_t unique, int32_t status) {
    const kdrv::fuse_out_header h{16, status, unique};
    ASSERT_EQ(send(fd, &h, sizeof(h), 0), 16);
  };
  reply(recs[0].in.unique, 0);
  // Longer than the largest message the driver takes (128 KiB).
  std::vector<uint8_t> huge(150000, 0);
  const kdrv::fuse_out_header hh{static_cast<uint32_t>(huge.size()), 0, recs[1].in.unique};
  memcpy(huge.data(), &hh, sizeof(hh));
  ASSERT_EQ(send(fd, huge.data(), huge.size(), 0), static_cast<ssize_t>(huge.size()));
  reply(recs[1].in.unique, -5);
  std::vector<uint8_t> got(4096, 0);
  struct {
    kdrv::fuse_out_header h;
    tqd::tqd_read_data_out d;
    iovec iov;
  } rd{{sizeof(rd), static_cast<int32_t>(kdrv::TQD_READ_DATA), 0}, {recs[2].in.unique, 1, 0}, {got.data(), got.size()}};
  ASSERT_EQ(send(fd, &rd, sizeof(rd), 0), static_cast<ssize_t>(sizeof(rd)));
  reply(recs[2].in.unique, 0);
  reply(recs[3].in.unique, -28);

  int64_t v = 0;
  ASSERT_TRUE(readable(fd, 5000)) << read_file(k.log);
  ASSERT_EQ(recv(fd, &v, sizeof(v), 0), 8);
  EXPECT_EQ(v, 4096) << read_file(k.log);
  EXPECT_EQ(got, data);
  const int32_t want[] = {0, -5, 0, -28};
  for (uint64_t tag = 1; tag <= 4; ++tag) {
    kdrv::local_answer a{};
    std::vector<uint8_t> back;
    ASSERT_EQ(c.receive(a, back), 0) << read_file(k.log);
    EXPECT_EQ(a.tag, tag);
    EXPECT_EQ(a.status, want[tag - 1]);
  }
  EXPECT_FALSE(readable(fd, 100)) << "nothing more is answered";
  EXPECT_EQ(k.stop(), 0);
  EXPECT_NE(read_file(k.log).find("message of 150000 bytes larger than any the driver takes: dropped"),
            std::string::npos)
      << read_file(k.log);
  close(fd);
}

// The table of writes goes to the connected daemon alone, as a sealed file;
// it names each write in flight by the bytes in the stand-in's memory the
// daemon copies itself, until the daemon's status reply ends the write.
// With --writes off none is offered.
TEST_F(KdrvSocket, HandsItsTableOfWritesToTheConnectedDaemonAlone) {
  {
    kdrv_process off(dir_, {"--writes", "off"});
    ASSERT_TRUE(off.ok) << read_file(off.log);
    EXPECT_NE(access((off.sock + ".writes").c_str(), F_OK), 0);
    EXPECT_EQ(off.stop(), 0);
  }
  kdrv_process k(dir_, {"--local", dir_ + "/local"});
  ASSERT_TRUE(k.ok) << read_file(k.log);
  const std::string at = k.sock + ".writes";
  tqd::write_table_head h{};
  EXPECT_EQ(ask_table(at, h), std::make_pair(ssize_t(0), -1)) << "asked before any daemon connected";
  const int fd = attached_daemon(k);
  ASSERT_GE(fd, 0) << read_file(k.log);
  // Another process of the same user is not the connected daemon.
  const pid_t child = fork();
  if (child == 0) {
    tqd::write_table_head ch{};
    const auto [n, f] = ask_table(at, ch);
    _exit(n == 0 && f < 0 ? 0 : 1);
  }
  int cst = -1;
  ASSERT_EQ(waitpid(child, &cst, 0), child);
  EXPECT_TRUE(WIFEXITED(cst) && WEXITSTATUS(cst) == 0) << read_file(k.log);

  const auto [n, tfd] = ask_table(at, h);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof(h))) << read_file(k.log);
  ASSERT_GE(tfd, 0);
  EXPECT_EQ(h.magic, tqd::write_table_magic);
  EXPECT_EQ(h.version, tqd::write_table_version);
  ASSERT_GT(h.slots, 0u);
  ASSERT_EQ(h.slots & (h.slots - 1), 0u);
  EXPECT_TRUE(fcntl(tfd, F_GET_SEALS) & F_SEAL_SHRINK);
  const size_t bytes = tqd::write_table_bytes(h.slots);
  void* map = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, tfd, 0);
  close(tfd);
  ASSERT_NE(map, MAP_FAILED);
  const auto* slots = reinterpret_cast<const tqd::write_table_slot*>(static_cast<uint8_t*>(map) + sizeof(h));

  kdrv::local_client c;
  ASSERT_EQ(c.connect(dir_ + "/local"), 0);
  std::vector<uint8_t> data(8192);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 29 + 3);
  ASSERT_EQ(c.send({static_cast<uint32_t>(kdrv::local_op::write), 0, 7, 5, 4096, 8192, 0}, data.data()), 0);
  const tqd::rdwr_in w = next_record(fd);
  ASSERT_EQ(w.in.opcode, kdrv::TQD_WRITE);
  const tqd::write_table_slot& e = slots[w.in.unique & (h.slots - 1)];
  EXPECT_EQ(e.seq.load() % 2, 0u);
  EXPECT_EQ(e.unique.load(), w.in.unique);
  ASSERT_EQ(e.len.load(), 8192u);
  // Byte for byte from the stand-in's memory, as the daemon copies them.
  std::vector<uint8_t> got(8192);
  iovec local{got.data(), got.size()};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(e.addr.load())), got.size()};
  EXPECT_EQ(process_vm_readv(k.pid, &local, 1, &remote, 1, 0), 8192) << strerror(errno);
  EXPECT_EQ(got, data);

  kdrv::fuse_out_header done{16, 0, w.in.unique};
  ASSERT_EQ(send(fd, &done, sizeof(done), 0), 16);
  kdrv::local_answer ans{};
  std::vector<uint8_t> back;
  ASSERT_EQ(c.receive(ans, back), 0);
  EXPECT_EQ(ans.status, 0);
  EXPECT_EQ(e.unique.load(), 0u) << "the entry outlived its write";
  EXPECT_EQ(read_file(k.log).find("read-data"), std::string::npos) << read_file(k.log);
  munmap(map, bytes);
  close(fd);
  EXPECT_EQ(k.stop(), 0);
}

// A share request with `fd` over a connection of its own: the stand-in's
// status, or a transport error.
int share_raw(const std::string& path, int fd, uint64_t size) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(s);
    return -errno;
  }
  kdrv::local_request r{static_cast<uint32_t>(kdrv::local_op::share), 0, 9, 0, size, 0, 0};
  kdrv::local_answer ans{0, -1, 0};
  const bool ok = kdrv::send_with_fd(s, &r, sizeof(r), fd) == static_cast<ssize_t>(sizeof(r)) && readable(s, 5000) &&
                  recv(s, &ans, sizeof(ans), MSG_WAITALL) == static_cast<ssize_t>(sizeof(ans));
  close(s);
  return ok ? ans.status : -EPROTO;
}

// The stand-in maps only a memory file that cannot shrink under it and
// holds the size asked for.
TEST_F(KdrvSocket, SharesOnlyASealedAreaOfTheSizeAsked) {
  kdrv_process k(dir_, {"--local", dir_ + "/local"});
  ASSERT_TRUE(k.ok) << read_file(k.log);
  struct Case {
    const char* name;
    bool seal;
    uint64_t file_size, asked;
    int want;
  };
  const Case cases[] = {
      {"sealed, whole pages", true, 8192, 8192, 0},
      {"not sealed against shrinking", false, 8192, 8192, -EINVAL},
      {"asks for more than the file holds", true, 4096, 8192, -EINVAL},
      {"not whole pages", true, 8192, 4000, -EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int mem = memfd_create("area", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(mem, 0);
    ASSERT_EQ(ftruncate(mem, static_cast<off_t>(c.file_size)), 0);
    if (c.seal) {
      ASSERT_EQ(fcntl(mem, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    }
    EXPECT_EQ(share_raw(dir_ + "/local", mem, c.asked), c.want) << read_file(k.log);
    close(mem);
  }
  EXPECT_EQ(k.stop(), 0);
}

// With a shared area the bytes move once, between the client's area and the
// daemon, and the answers carry none; what the area cannot hold is refused.
TEST_F(KdrvSocket, MovesBlockDataBetweenTheDaemonAndASharedArea) {
  kdrv_process k(dir_, {"--local", dir_ + "/local", "--verbose"});
  ASSERT_TRUE(k.ok) << read_file(k.log);
  const int fd = attached_daemon(k);
  ASSERT_GE(fd, 0) << read_file(k.log);
  kdrv::local_client c;
  ASSERT_EQ(c.connect(dir_ + "/local"), 0);
  // Three pieces of 64 KiB.
  constexpr uint32_t piece = 64 << 10, piece_pages = piece / 4096;
  ASSERT_EQ(c.share(3 * piece), 0) << read_file(k.log);
  ASSERT_EQ(c.share(4096), -EINVAL) << "one area per client object";
  uint8_t* area = c.area();
  ASSERT_NE(area, nullptr);
  for (size_t i = 0; i < 3 * piece; ++i) area[i] = static_cast<uint8_t>(i * 29 + 3);
  const uint32_t in_area = kdrv::local_in_area;
  const auto wr = static_cast<uint32_t>(kdrv::local_op::write), rd = static_cast<uint32_t>(kdrv::local_op::read);

  struct Refused {
    const char* name;
    kdrv::local_request r;
  };
  const Refused refused[] = {
      {"past the area's end", {rd, in_area, 1, 5, 0, 8192, 3 * piece_pages - 1}},
      {"page far past the end", {wr, in_area, 2, 5, 0, 4096, 0x80000000u}},
      {"a discard names no bytes", {static_cast<uint32_t>(kdrv::local_op::discard), in_area, 3, 5, 0, 4096, 0}},
      {"a share without its descriptor", {static_cast<uint32_t>(kdrv::local_op::share), 0, 4, 0, 4096, 0, 0}},
  };
  kdrv::local_answer ans{};
  std::vector<uint8_t> back;
  for (const Refused& x : refused) {
    SCOPED_TRACE(x.name);
    ASSERT_EQ(c.send(x.r, nullptr), 0);
    ASSERT_EQ(c.receive(ans, back), 0);
    EXPECT_EQ(ans.tag, x.r.tag);
    EXPECT_EQ(ans.status, -EINVAL);
  }

  // Each way once over the control connection and once over a data
  // connection (where the connection's own thread moves the bytes and
  // answers): a write of the area's second and third pieces, which the
  // daemon copies out, then a read into the first, whose bytes land in the
  // area while the answer carries nothing.
  const int dc = k.connect_daemon(".data");
  for (const bool on_data : {false, true}) {
    SCOPED_TRACE(on_data ? "data connection" : "control connection");
    const int via = on_data ? dc : fd;
    const uint64_t tag = on_data ? 17 : 7;
    ASSERT_EQ(c.send({wr, in_area, tag, 5, 2 * piece, 2 * piece, piece_pages}, nullptr), 0);
    const tqd::rdwr_in w = next_record(fd);
    EXPECT_EQ(w.rdwr.size, 2 * piece);
    std::vector<uint8_t> got(2 * piece);
    struct {
      kdrv::fuse_out_header h;
      tqd::tqd_read_data_out d;
      iovec iov;
    } rdm{{sizeof(rdm), static_cast<int32_t>(kdrv::TQD_READ_DATA), 0}, {w.in.unique, 1, 0}, {got.data(), got.size()}};
    ASSERT_EQ(send(via, &rdm, sizeof(rdm), 0), static_cast<ssize_t>(sizeof(rdm)));
    int64_t v = 0;
    ASSERT_TRUE(readable(via, 5000)) << read_file(k.log);
    ASSERT_EQ(recv(via, &v, sizeof(v), 0), 8);
    EXPECT_EQ(v, 2 * piece) << read_file(k.log);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), area + piece));
    kdrv::fuse_out_header done{16, 0, w.in.unique};
    ASSERT_EQ(send(fd, &done, sizeof(done), 0), 16);
    ASSERT_EQ(c.receive(ans, back), 0);
    EXPECT_EQ(ans.tag, tag);
    EXPECT_EQ(ans.status, 0);

    ASSERT_EQ(c.send({rd, in_area, tag + 1, 5, 0, piece, 0}, nullptr), 0);
    const tqd::rdwr_in r = next_record(fd);
    std::vector<uint8_t> src(piece, on_data ? 0x6b : 0xa7);
    src[17] = 0x42;
    struct {
      kdrv::fuse_out_header h;
      iovec iov;
    } rep{{16 + piece, 0, r.in.unique}, {src.data(), src.size()}};
    ASSERT_EQ(send(via, &rep, sizeof(rep), 0), static_cast<ssize_t>(sizeof(rep)));
    ASSERT_TRUE(readable(via, 5000)) << read_file(k.log);
    ASSERT_EQ(recv(via, &v, sizeof(v), 0), 8);
    EXPECT_EQ(v, 16 + piece);
    EXPECT_FALSE(readable(on_data ? fd : dc, 0)) << "answered on the other connection too";
    ASSERT_EQ(c.receive(ans, back), 0);
    EXPECT_EQ(ans.tag, tag + 1);
    EXPECT_EQ(ans.status, 0);
    EXPECT_TRUE(back.empty());
    EXPECT_TRUE(std::equal(src.begin(), src.end(), area));
    EXPECT_EQ(area[piece], static_cast<uint8_t>(piece * 29 + 3)) << "past the read, the area is untouched";
  }
  close(dc);
  close(fd);
  // Read once the stand-in has stopped: it writes its log out when it
  // idles, which may come after the answers above.
  EXPECT_EQ(k.stop(), 0);
  const std::string log = read_file(k.log);
  for (const char* moved : {"131072 bytes (data connection)", "65536 bytes (data connection)"})
    EXPECT_NE(log.find(moved), std::string::npos) << moved << "\n" << log;
}

// Read replies on several data connections at once, each served by its own
// thread: every reply's bytes land in its own request's place in the shared
// area, every answer comes on the connection its reply came on, and each
// request is answered once. When the daemon's control connection then ends,
// its data connections are closed and the request it still held waits for
// the next daemon; none comes within the wait limit: it fails -EIO.
TEST_F(KdrvSocket, ServesSeveralDataConnectionsAtOnce) {
  kdrv_process k(dir_, {"--local", dir_ + "/local", "--wait-daemon", "1"});
  ASSERT_TRUE(k.ok) << read_file(k.log);
  const int fd = attached_daemon(k);  // queue depth 4
  ASSERT_GE(fd, 0) << read_file(k.log);
  kdrv::local_client c;
  ASSERT_EQ(c.connect(dir_ + "/local"), 0);
  ASSERT_EQ(c.set_timeout(10000), 0);
  constexpr uint32_t slot = 64 << 10;
  ASSERT_EQ(c.share(4 * slot), 0) << read_file(k.log);
  uint8_t* area = c.area();
  std::memset(area, 0xee, 4 * slot);
  // Sizes on both sides of what a copy of its own used to need.
  const uint32_t sizes[4] = {4096, slot, slot, 8192};
  const auto rd = static_cast<uint32_t>(kdrv::local_op::read);
  for (uint32_t i = 0; i < 4; ++i)
    ASSERT_EQ(c.send({rd, kdrv::local_in_area, i + 1, 5, uint64_t(i) * slot, sizes[i], i * (slot / 4096)}, nullptr),
              0);
  std::vector<tqd::rdwr_in> recs;
  ASSERT_NO_FATAL_FAILURE(take_records(fd, 4, k.log, recs));
  ASSERT_EQ(recs.size(), 4u);
  std::vector<std::vector<uint8_t>> src(4);
  int dcs[4];
  for (size_t i = 0; i < 4; ++i) dcs[i] = k.connect_daemon(".data");
  // Every reply goes out before any answer is read.
  for (size_t i = 0; i < 4; ++i) {
    const uint32_t len = recs[i].rdwr.size;
    const size_t which = recs[i].rdwr.offset / slot;
    ASSERT_EQ(len, sizes[which]);
    src[i].assign(len, static_cast<uint8_t>(0x11 * (which + 1)));
    src[i][len - 1] = static_cast<uint8_t>(which);
    struct {
      kdrv::fuse_out_header h;
      iovec iov;
    } rep{{16 + len, 0, recs[i].in.unique}, {src[i].data(), len}};
    ASSERT_EQ(send(dcs[i], &rep, sizeof(rep), 0), static_cast<ssize_t>(sizeof(rep)));
  }
  for (size_t i = 0; i < 4; ++i) {
    int64_t v = 0;
    ASSERT_TRUE(readable(dcs[i], 5000)) << read_file(k.log);
    ASSERT_EQ(recv(dcs[i], &v, sizeof(v), 0), 8);
    EXPECT_EQ(v, 16 + recs[i].rdwr.size);
    EXPECT_FALSE(readable(dcs[i], 0)) << "a second answer on connection " << i;
  }
  EXPECT_FALSE(readable(fd, 0)) << "an answer on the control connection";
  std::set<uint64_t> tags;
  for (int i = 0; i < 4; ++i) {
    kdrv::local_answer ans{};
    std::vector<uint8_t> back;
    ASSERT_EQ(c.receive(ans, back), 0) << read_file(k.log);
    EXPECT_EQ(ans.status, 0);
    EXPECT_TRUE(back.empty());
    EXPECT_TRUE(tags.insert(ans.tag).second) << "tag " << ans.tag << " answered twice";
  }
  EXPECT_EQ(tags, (std::set<uint64_t>{1, 2, 3, 4}));
  for (size_t i = 0; i < 4; ++i) {
    const size_t which = recs[i].rdwr.offset / slot;
    const uint8_t* at = area + which * slot;
    EXPECT_TRUE(std::equal(src[i].begin(), src[i].end(), at)) << "slot " << which;
    if (sizes[which] < slot) {
      EXPECT_EQ(at[sizes[which]], 0xee) << "past slot " << which << "'s read";
    }
  }

  // One more read, held by the daemon when its control connection ends.
  ASSERT_EQ(c.send({rd, kdrv::local_in_area, 5, 5, 0, 4096, 0}, nullptr), 0);
  ASSERT_TRUE(readable(fd, 5000)) << read_file(k.log);
  close(fd);
  kdrv::local_answer ans{};
  std::vector<uint8_t> back;
  ASSERT_EQ(c.receive(ans, back), 0) << read_file(k.log);
  EXPECT_EQ(ans.tag, 5u);
  EXPECT_EQ(ans.status, -EIO);
  for (int dc : dcs) {
    char b[16];
    ASSERT_TRUE(readable(dc, 5000)) << "a data connection left open\n" << read_file(k.log);
    EXPECT_EQ(recv(dc, b, sizeof(b), 0), 0);
    close(dc);
  }
  EXPECT_EQ(k.stop(), 0);
}


// The daemon's connection ends (a crash) with requests in flight and held
// behind the device's queue depth: the stand-in answers none of them, keeps
// the device and a request made while no daemon is there, and hands the
// next daemon the device and, behind its init message, the requests in
// flight at the crash, in their order and with their ids; the held ones
// follow as the queue depth frees, and every answer reaches its client.
TEST_F(KdrvSocket, ALostDaemonsRequestsGoToTheNextOneWithTheDevices) {
  kdrv_process k(dir_, {"--local", dir_ + "/local"});
  ASSERT_TRUE(k.ok) << read_file(k.log);
  // The next record the daemon gets (several may come in one packet).
  std::deque<tqd::rdwr_in> queued;
  // Connects a daemon, answers its init message and returns the volumes it
  // listed; the records behind the message are queued.
  auto daemon = [&](int& fd) {
    fd = k.connect_daemon();
    std::vector<uint64_t> listed;
    EXPECT_TRUE(readable(fd, 5000));
    uint8_t hello[4096];
    const ssize_t n = recv(fd, hello, sizeof(hello), 0);
    constexpr size_t head = sizeof(kdrv::fuse_in_header) + sizeof(kdrv::tqd_init_in);
    EXPECT_GE(n, static_cast<ssize_t>(head));
    if (n < static_cast<ssize_t>(head)) return listed;
    kdrv::tqd_init_in in;
    memcpy(&in, hello + sizeof(kdrv::fuse_in_header), sizeof(in));
    kdrv::fuse_in_header h;
    memcpy(&h, hello, sizeof(h));
    EXPECT_EQ(h.len, head + in.num_devices * sizeof(kdrv::tqd_dev_id));
    EXPECT_GE(static_cast<size_t>(n), h.len);
    EXPECT_EQ((static_cast<size_t>(n) - h.len) % sizeof(tqd::rdwr_in), 0u);
    for (size_t at = h.len; at + sizeof(tqd::rdwr_in) <= size_t(n); at += sizeof(tqd::rdwr_in)) {
      tqd::rdwr_in r;
      memcpy(&r, hello + at, sizeof(r));
      queued.push_back(r);
    }
    for (uint32_t i = 0; i < in.num_devices && head + (i + 1) * sizeof(kdrv::tqd_dev_id) <= size_t(n); ++i) {
      kdrv::tqd_dev_id d;
      memcpy(&d, hello + head + i * sizeof(d), sizeof(d));
      listed.push_back(d.dev_id);
      EXPECT_EQ(d.size, 1u << 20);
    }
    kdrv::fuse_out_header init_reply{16, 0, kdrv::init_unique};
    EXPECT_EQ(send(fd, &init_reply, sizeof(init_reply), 0), 16);
    return listed;
  };
  auto record = [&](int fd) {
    tqd::rdwr_in r{};
    if (queued.empty()) {
      EXPECT_TRUE(readable(fd, 5000)) << read_file(k.log);
      tqd::rdwr_in pkt[16];
      const ssize_t n = recv(fd, pkt, sizeof(pkt), MSG_DONTWAIT);
      EXPECT_TRUE(n > 0 && n % sizeof(r) == 0) << n;
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(r)); ++i) queued.push_back(pkt[i]);
    }
    if (!queued.empty()) {
      r = queued.front();
      queued.pop_front();
    }
    return r;
  };
  int fd = -1;
  EXPECT_TRUE(daemon(fd).empty());
  struct {
    kdrv::fuse_out_header h;
    kdrv::tqd_add_out b;
  } add{{sizeof(add), static_cast<int32_t>(kdrv::TQD_ADD), 0}, {5, 1 << 20, 2, 0}};  // queue depth 2
  ASSERT_EQ(send(fd, &add, sizeof(add), 0), static_cast<ssize_t>(sizeof(add)));
  int64_t minor = -1;
  ASSERT_TRUE(readable(fd, 5000));
  ASSERT_EQ(recv(fd, &minor, sizeof(minor), 0), 8);
  ASSERT_EQ(minor, 1) << read_file(k.log);

  kdrv::local_client c;
  ASSERT_EQ(c.connect(dir_ + "/local"), 0);
  ASSERT_EQ(c.set_timeout(10000), 0);
  // Two writes, a read and a flush: two go out, two wait for room.
  std::vector<uint8_t> data(4096, 0x5a);
  const kdrv::local_request reqs[] = {{static_cast<uint32_t>(kdrv::local_op::write), 0, 1, 5, 0, 4096, 0},
                                      {static_cast<uint32_t>(kdrv::local_op::read), 0, 2, 5, 8192, 4096, 0},
                                      {static_cast<uint32_t>(kdrv::local_op::write), 0, 3, 5, 4096, 4096, 0},
                                      {static_cast<uint32_t>(kdrv::local_op::flush), 0, 4, 5, 0, 0, 0}};
  for (const auto& r : reqs)
    ASSERT_EQ(c.send(r, r.op == static_cast<uint32_t>(kdrv::local_op::write) ? data.data() : nullptr), 0);
  const tqd::rdwr_in first = record(fd);
  EXPECT_EQ(first.in.opcode, kdrv::TQD_WRITE);
  EXPECT_EQ(record(fd).in.opcode, kdrv::TQD_READ);
  EXPECT_TRUE(queued.empty());
  EXPECT_FALSE(readable(fd, 200)) << "the queue depth holds the rest back";

  // The daemon dies without answering: nothing is answered, and a write
  // made now waits too; the device stays listed.
  close(fd);
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       read_file(k.log).find("4 requests wait for the next daemon") == std::string::npos &&
       std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const kdrv::local_request late{static_cast<uint32_t>(kdrv::local_op::write), 0, 6, 5, 12288, 4096, 0};
  ASSERT_EQ(c.send(late, data.data()), 0);
  std::vector<kdrv::local_device> l;
  ASSERT_EQ(c.list(l), 0) << "an answer other than the list's came first\n" << read_file(k.log);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].dev_id, 5u);

  // The restarted daemon finds the device and, behind the init message,
  // the two requests in flight at the crash, as they were.
  EXPECT_EQ(daemon(fd), (std::vector<uint64_t>{5}));
  ASSERT_EQ(queued.size(), 2u) << read_file(k.log);
  const tqd::rdwr_in w1 = record(fd), r2 = record(fd);
  EXPECT_EQ(w1.in.unique, first.in.unique);
  EXPECT_EQ(w1.in.opcode, kdrv::TQD_WRITE);
  EXPECT_EQ(w1.rdwr.offset, 0u);
  EXPECT_EQ(r2.in.opcode, kdrv::TQD_READ);
  EXPECT_EQ(r2.rdwr.offset, 8192u);
  EXPECT_FALSE(readable(fd, 200)) << "the queue depth still holds the rest back";
  // Each answer ends its own request and lets the next held one go, in
  // the order they were made.
  struct step {
    uint64_t unique;
    int32_t status;
    uint64_t tag;
  };
  std::vector<step> steps = {{w1.in.unique, 0, 1}, {r2.in.unique, -5, 2}};
  const std::pair<uint32_t, uint64_t> then[] = {{kdrv::TQD_WRITE, 4096}, {kdrv::TQD_WRITE, 0}, {kdrv::TQD_WRITE, 12288}};
  const uint64_t then_tags[] = {3, 4, 6};
  const int32_t then_status[] = {0, -28, 0};
  for (size_t i = 0; i < steps.size(); ++i) {
    kdrv::fuse_out_header done{16, steps[i].status, steps[i].unique};
    ASSERT_EQ(send(fd, &done, sizeof(done), 0), 16);
    kdrv::local_answer a{};
    std::vector<uint8_t> back;
    ASSERT_EQ(c.receive(a, back), 0) << read_file(k.log);
    EXPECT_EQ(a.tag, steps[i].tag);
    EXPECT_EQ(a.status, steps[i].status);
    if (i < std::size(then)) {
      const tqd::rdwr_in next = record(fd);
      EXPECT_EQ(next.in.opcode, then[i].first) << "after tag " << steps[i].tag;
      EXPECT_EQ(next.rdwr.offset, then[i].second) << "after tag " << steps[i].tag;
      steps.push_back({next.in.unique, then_status[i], then_tags[i]});
    }
  }
  EXPECT_EQ(steps.size(), 5u);
  close(fd);
  EXPECT_EQ(k.stop(), 0);
  const std::string log = read_file(k.log);
  EXPECT_NE(log.find("daemon disconnected"), std::string::npos) << log;
  EXPECT_NE(log.find("init message sent: version 10, 1 devices, 2 pending requests"), std::string::npos) << log;
}

}  // namespace
