// The kernel-driver channel over a seqpacket socket pair: the intake's record
// checks and replies, the start-up enumeration in both forms with its version
// window, the throttled init-failure alert, and a write's data from the
// driver's table of writes or by read-data message.
#include "coordinator/tqd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "control/engine/recording_cluster.h"
#include "coordinator/coordinator_test_util.h"
#include "messaging/tqd_write_table.h"
#include "runtime/thread_pool.h"
#include "trace/testing/lttng_harness.h"

namespace {

using namespace coordinator_testing;
using repl::coordinator::Device;

// Uniques of the records the scheduler ran, in order.
std::mutex ran_mu;
std::vector<uint64_t> ran;

void record_run(tqd::Tqd&, Device*, const tqd::rdwr_in& rec) {
  std::lock_guard g(ran_mu);
  ran.push_back(rec.in.unique);
}

struct fake_map : tqd::minor_map {
  std::map<uint64_t, Device*> devs;
  Device* find_minor_ptr(uint64_t minor) const override {
    auto it = devs.find(minor);
    return it == devs.end() ? nullptr : it->second;
  }
};

// Waits up to a second for one packet on fd; its bytes, or empty.
std::vector<uint8_t> recv_packet(int fd, int timeout_ms = 1000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return {};
  std::vector<uint8_t> buf(1 << 16);
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

void send_value(int fd, int64_t v) { ASSERT_EQ(::send(fd, &v, sizeof(v), 0), static_cast<ssize_t>(sizeof(v))); }

tqd::rdwr_in rec(uint64_t unique, uint32_t op, uint32_t minor, uint64_t offset, uint32_t size, uint32_t flags = 0) {
  tqd::rdwr_in r{};
  r.in.len = sizeof(r);
  r.in.opcode = op;
  r.in.unique = unique;
  r.rdwr.minor = minor;
  r.rdwr.size = size;
  r.rdwr.flags = flags;
  r.rdwr.offset = offset;
  return r;
}

struct channel_pair {
  int peer = -1;
  fake_map map;
  tqd::Tqd chan;

  explicit channel_pair(tqd::alert_throttle* throttle = nullptr) : chan(throttle) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    peer = sv[1];
    EXPECT_TRUE(chan.init_fd(unique_fd(sv[0]), tqd::transport::form::seqpacket, map).is_ok());
  }
  ~channel_pair() { ::close(peer); }

  // Every status reply waiting on the driver's side: unique -> error.
  std::map<uint64_t, int32_t> replies() {
    std::map<uint64_t, int32_t> out;
    for (;;) {
      auto p = recv_packet(peer, 50);
      if (p.empty()) return out;
      EXPECT_EQ(p.size(), sizeof(tqd::fuse_out_header));
      tqd::fuse_out_header h;
      memcpy(&h, p.data(), sizeof(h));
      EXPECT_EQ(h.len, sizeof(h));
      out[h.unique] = h.error;
    }
  }
};

// Runs what the intake queued and returns the uniques in run order.
std::vector<uint64_t> run_queued() {
  auto& s = req::RequestScheduler::instance();
  for (;;) {
    {
      std::lock_guard g(s.lock());
      if (s.empty()) break;
    }
    s.process_new_request();
  }
  std::lock_guard g(ran_mu);
  auto out = ran;
  ran.clear();
  return out;
}

constexpr uint32_t rw_minor = 3, ro_minor = 5;
constexpr uint32_t W = tqd::TQD_WRITE, R = tqd::TQD_READ, D = tqd::TQD_DISCARD;
constexpr uint32_t MiB = 1u << 20;
constexpr uint64_t GiB = uint64_t(1) << 30;  // the size of the test volumes

TEST(TqdIntake, RecordsAreQueuedOrAnswered) {
  test_device rw(volume({record({1, 2}, {1, 2})}));
  cdb::block_state ro_vol = volume({record({1, 2}, {1, 2})}, /*readonly=*/true);
  ro_vol.dev_id = 43;
  test_device ro(ro_vol);
  tqd::Tqd::set_request_handler(&record_run);

  struct Case {
    const char* name;
    std::vector<tqd::rdwr_in> records;  // handed to the intake as one read
    std::vector<uint64_t> queued;
    std::map<uint64_t, int32_t> replies;
  };
  const Case cases[] = {
      {"one 160-byte read: a read for an attached minor, a write for an unknown one",
       {rec(1, R, rw_minor, 0, 4096), rec(2, W, 9, 0, 4096)},
       {1},
       {{2, -2}}},
      {"zero-length write without flush or FUA is done at once", {rec(3, W, rw_minor, 0, 0)}, {}, {{3, 0}}},
      {"zero-length write with flush is queued", {rec(4, W, rw_minor, 0, 0, tqd::flag_flush)}, {4}, {}},
      {"zero-length write with FUA is queued", {rec(5, W, rw_minor, 4096, 0, tqd::flag_fua)}, {5}, {}},
      {"read-only volume: write and discard refused, read queued",
       {rec(6, W, ro_minor, 0, 4096), rec(7, D, ro_minor, 0, 4096), rec(8, R, ro_minor, 0, 4096)},
       {8},
       {{6, -5}, {7, -5}}},
      {"minor 612 is past the map", {rec(9, R, 612, 0, 4096)}, {}, {{9, -2}}},
      {"minor 0 is no device", {rec(10, R, 0, 0, 4096)}, {}, {{10, -2}}},
      {"largest request at the end of the device is queued", {rec(11, W, rw_minor, GiB - MiB, MiB)}, {11}, {}},
      // The block layer sends reads and writes in 512-byte sectors: the
      // coordinator reads and merges the blocks a write covers in part.
      {"reads and writes of whole sectors that cover blocks in part are queued",
       {rec(12, W, rw_minor, 1536, 1024), rec(13, R, rw_minor, 512, 512), rec(14, W, rw_minor, 4096 + 512, 8192),
        rec(15, W, rw_minor, GiB - 512, 512, tqd::flag_fua)},
       {12, 13, 14, 15},
       {}},
      // Malformed driver records: answered -22, the rest of the batch goes on.
      {"opcode other than read, write or discard",
       {rec(20, tqd::TQD_ADD, rw_minor, 0, 4096), rec(21, 77, rw_minor, 0, 4096), rec(22, R, rw_minor, 0, 4096)},
       {22},
       {{20, -22}, {21, -22}}},
      {"zero-length read or discard with flush or FUA",
       {rec(23, R, rw_minor, 0, 0, tqd::flag_flush), rec(24, D, rw_minor, 0, 0, tqd::flag_fua)},
       {},
       {{23, -22}, {24, -22}}},
      {"offset or size not whole sectors, or a discard not whole blocks",
       {rec(25, R, rw_minor, 100, 4096), rec(26, W, rw_minor, 0, 4095), rec(27, D, rw_minor, 4096, 6000),
        rec(32, D, rw_minor, 512, 4096), rec(33, D, rw_minor, 4096, 512), rec(34, W, rw_minor, 4096, 1000)},
       {},
       {{25, -22}, {26, -22}, {27, -22}, {32, -22}, {33, -22}, {34, -22}}},
      {"size above 1 MiB", {rec(28, W, rw_minor, 0, MiB + 4096)}, {}, {{28, -22}}},
      {"range past the device",
       {rec(29, R, rw_minor, GiB - 4096, 8192), rec(30, W, rw_minor, GiB, 4096),
        rec(31, R, rw_minor, ~uint64_t(0) - 4095, 4096)},
       {},
       {{29, -22}, {30, -22}, {31, -22}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel_pair ch;
    ch.map.devs = {{rw_minor, rw.dev.get()}, {ro_minor, ro.dev.get()}};
    std::vector<uint8_t> buf(c.records.size() * sizeof(tqd::rdwr_in));
    memcpy(buf.data(), c.records.data(), buf.size());
    ch.chan.schedule_requests(buf.data(), buf.size());
    EXPECT_EQ(ch.chan.queued(), c.queued.size());
    EXPECT_EQ(run_queued(), c.queued);
    EXPECT_EQ(ch.replies(), c.replies);
  }
  tqd::Tqd::set_request_handler(nullptr);
}

// Status replies made inside a wake batch (a worker's item, a messaging
// thread's round) go out when it ends, each its own packet and in the order
// made; outside a batch each goes at once; a batch with more than one call
// takes sends them in full calls as it goes; a channel shut down before the
// batch ends is not written to (the driver sends those requests again).
TEST(TqdMessages, StatusRepliesOfABatchGoTogetherAtItsEnd) {
  struct batch_case {
    const char* name;
    bool in_batch;
    size_t replies;
    size_t out_before_end;  // packets the driver has while the batch is open
    bool shut_down;         // the channel shuts down before the batch ends
  };
  constexpr size_t call = tqd::transport::max_replies_per_call;
  const batch_case cases[] = {
      {"outside a batch: each at once", false, 3, 3, false},
      {"inside a batch: all at its end", true, 5, 0, false},
      {"more than a call takes: full calls as they fill", true, 2 * call + 7, 2 * call, false},
      {"the channel shut down meanwhile: none", true, 4, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel_pair ch;
    // Every packet the driver has now, as (unique, error) in arrival order.
    auto packets = [&] {
      std::vector<std::pair<uint64_t, int32_t>> out;
      for (;;) {
        auto p = recv_packet(ch.peer, 0);
        if (p.empty()) return out;
        EXPECT_EQ(p.size(), sizeof(tqd::fuse_out_header));
        tqd::fuse_out_header h;
        memcpy(&h, p.data(), sizeof(h));
        EXPECT_EQ(h.len, sizeof(h));
        out.emplace_back(h.unique, h.error);
      }
    };
    std::vector<std::pair<uint64_t, int32_t>> want, got;
    {
      std::optional<tq::thread_pool::wake_batch> batch;
      if (c.in_batch) batch.emplace();
      for (size_t i = 0; i < c.replies; ++i) {
        const int32_t status = i % 3 == 1 ? -5 : 0;
        ch.chan.status_reply(100 + i, tq::Status(status));
        want.emplace_back(100 + i, status);
      }
      got = packets();
      EXPECT_EQ(got.size(), c.out_before_end);
      if (c.shut_down) ch.chan.shutdown();
    }
    auto rest = packets();
    got.insert(got.end(), rest.begin(), rest.end());
    if (c.shut_down) want.clear();
    EXPECT_EQ(got, want);
  }
}

TEST(TqdIntake, PartialRecordAfterTheLastWholeOneIsDropped) {
  test_device rw(volume({record({1, 2}, {1, 2})}));
  tqd::Tqd::set_request_handler(&record_run);
  channel_pair ch;
  ch.map.devs = {{rw_minor, rw.dev.get()}};
  std::vector<uint8_t> buf(sizeof(tqd::rdwr_in) + 17, 0xee);
  const tqd::rdwr_in r = rec(1, R, rw_minor, 0, 4096);
  memcpy(buf.data(), &r, sizeof(r));
  ch.chan.schedule_requests(buf.data(), buf.size());
  EXPECT_EQ(run_queued(), std::vector<uint64_t>{1});
  EXPECT_TRUE(ch.replies().empty());
  tqd::Tqd::set_request_handler(nullptr);
}

// A 0-byte read of the control device means nothing more: the intake
// returns instead of reading again and again.
TEST(TqdIntake, ZeroByteReadEndsTheIntake) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[1]);  // reads now return 0
  fake_map map;
  tqd::Tqd chan;
  ASSERT_TRUE(chan.init_fd(unique_fd(p[0]), tqd::transport::form::chardev, map).is_ok());
  chan.run();
  EXPECT_EQ(chan.reads(), 0u);
  EXPECT_EQ(chan.queued(), 0u);
}

// The init ioctl's argument block as the driver returns it: `result` bytes of
// a block with `version` and `n` devices.
std::vector<uint8_t> init_args(uint32_t version, uint32_t n, size_t result) {
  std::vector<uint8_t> out(std::max<size_t>(result, sizeof(tqd::tqd_init_in) + n * sizeof(tqd::tqd_dev_id)));
  tqd::tqd_init_in h{version, n};
  memcpy(out.data(), &h, sizeof(h));
  for (uint32_t i = 0; i < n; ++i) {
    tqd::tqd_dev_id d{10 + i, 0, 100 + i, (i + 1) * GiB};
    memcpy(out.data() + sizeof(h) + i * sizeof(d), &d, sizeof(d));
  }
  out.resize(result);
  return out;
}

std::vector<uint8_t> init_message(uint64_t unique, uint32_t version, uint32_t n, uint32_t trailing_records) {
  std::vector<uint8_t> m(tqd::init_message_head + n * sizeof(tqd::tqd_dev_id));
  tqd::fuse_in_header h{};
  h.len = static_cast<uint32_t>(m.size());
  h.opcode = tqd::TQD_INIT;
  h.unique = unique;
  tqd::tqd_init_in in{version, n};
  memcpy(m.data(), &h, sizeof(h));
  memcpy(m.data() + sizeof(h), &in, sizeof(in));
  for (uint32_t i = 0; i < n; ++i) {
    tqd::tqd_dev_id d{20 + i, 0, 200 + i, GiB};
    memcpy(m.data() + tqd::init_message_head + i * sizeof(d), &d, sizeof(d));
  }
  for (uint32_t i = 0; i < trailing_records; ++i) {
    const tqd::rdwr_in r = rec(500 + i, R, 1, 0, 4096);
    const auto* b = reinterpret_cast<const uint8_t*>(&r);
    m.insert(m.end(), b, b + sizeof(r));
  }
  return m;
}

TEST(TqdEnumerate, InitIoctlAndInitMessage) {
  struct Case {
    const char* name;
    const char* min_version_env;  // RUK_MIN_DRIVER_VERSION, or null
    bool message_form;            // the driver answers the ioctl -ENOTTY
    uint32_t version, n;
    long extra_bytes;  // added to the ioctl result 8 + 24n
    size_t short_result = 0;  // when non-zero: the ioctl result instead
    bool ok;
    size_t pending_records = 0;
    const char* log = nullptr;  // a line the refusal logs
    bool message_first = false;  // the driver writes its message on connecting, before the refusal
  };
  const Case cases[] = {
      {"no devices", nullptr, false, 7, 0, 0, 0, true},
      {"three devices", nullptr, false, 10, 3, 0, 0, true},
      {"result one byte long", nullptr, false, 8, 2, 1, 0, false, 0, "read_bytes mismatch"},
      {"result one byte short", nullptr, false, 8, 2, -1, 0, false, 0, "read_bytes mismatch"},
      {"result shorter than its head", nullptr, false, 8, 0, 0, 5, false},
      {"result of one byte", nullptr, false, 8, 0, 0, 1, false},
      {"version 6 refused", nullptr, false, 6, 0, 0, 0, false, 0, "TQD version supported7-10"},
      {"version 11 refused", nullptr, false, 11, 0, 0, 0, false, 0, "TQD version supported7-10"},
      {"lowered minimum accepts 6", "6", false, 6, 1, 0, 0, true},
      {"init message with records behind it", nullptr, true, 9, 2, 0, 0, true, 2},
      {"init message with records behind it, written on connecting", nullptr, true, 10, 1, 0, 0, true, 3, nullptr,
       true},
      {"init message of version 11 refused", nullptr, true, 11, 0, 0, 0, false, 0, "TQD version supported7-10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.min_version_env)
      setenv("RUK_MIN_DRIVER_VERSION", c.min_version_env, 1);
    else
      unsetenv("RUK_MIN_DRIVER_VERSION");
    channel_pair ch;
    std::thread driver([&] {
      auto m = init_message(77, c.version, c.n, static_cast<uint32_t>(c.pending_records));
      if (c.message_first) ASSERT_EQ(::send(ch.peer, m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
      auto req = recv_packet(ch.peer, 5000);
      ASSERT_EQ(req.size(), sizeof(tqd::fuse_out_header));
      tqd::fuse_out_header h;
      memcpy(&h, req.data(), sizeof(h));
      ASSERT_EQ(h.error, static_cast<int32_t>(tqd::TQD_INIT));
      if (c.message_form) {
        send_value(ch.peer, -ENOTTY);
        if (!c.message_first) ASSERT_EQ(::send(ch.peer, m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
        return;
      }
      const size_t result = c.short_result ? c.short_result
                                           : static_cast<size_t>(static_cast<long>(sizeof(tqd::tqd_init_in) +
                                                                                   c.n * sizeof(tqd::tqd_dev_id)) +
                                                                 c.extra_bytes);
      auto a = init_args(c.version, c.n, result);
      ASSERT_EQ(::send(ch.peer, a.data(), a.size(), 0), static_cast<ssize_t>(a.size()));
    });
    testing::internal::CaptureStderr();
    tqd::Tqd::enumeration e = ch.chan.enumerate();
    const std::string log = testing::internal::GetCapturedStderr();
    driver.join();
    EXPECT_EQ(e.status.is_ok(), c.ok) << e.status.value();
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    if (!c.ok) continue;
    ASSERT_EQ(e.devices.size(), c.n);
    const uint64_t first_dev = c.message_form ? 200 : 100;
    for (uint32_t i = 0; i < c.n; ++i) EXPECT_EQ(e.devices[i].dev_id, first_dev + i);
    EXPECT_EQ(e.pending.size(), c.pending_records * sizeof(tqd::rdwr_in));
    // The init message is answered 0; the ioctl form needs no answer.
    const auto r = ch.replies();
    if (c.message_form)
      EXPECT_EQ(r, (std::map<uint64_t, int32_t>{{77, 0}}));
    else
      EXPECT_TRUE(r.empty());
  }
  unsetenv("RUK_MIN_DRIVER_VERSION");
}

std::chrono::system_clock::time_point fake_now;
std::chrono::system_clock::time_point fake_clock() { return fake_now; }

// The throttle belongs to the process, not to one channel: an engine started
// again makes a new channel, which raises nothing within the day either.
TEST(TqdAlert, InitFailureAlertAtMostOncePerDay) {
  using namespace std::chrono;
  fake_now = system_clock::time_point(hours(24 * 365 * 50));
  tqd::alert_throttle throttle(&fake_clock);
  auto ch = std::make_unique<channel_pair>(&throttle);
  engine_testing::RecordingCluster cluster;
  struct Step {
    hours advance;
    bool new_channel;  // an engine started again
    size_t alerts_after;
  };
  const Step steps[] = {{hours(0), false, 1}, {hours(1), false, 1}, {hours(1), true, 1},
                        {hours(21), true, 1}, {hours(2), false, 2}, {hours(0), true, 2}};
  for (const Step& s : steps) {
    fake_now += s.advance;
    if (s.new_channel) {
      ch.reset();
      ch = std::make_unique<channel_pair>(&throttle);
    }
    ch->chan.driver_init_failed_alert(cluster);
    const auto a = cluster.alerts();
    ASSERT_EQ(a.size(), s.alerts_after);
    EXPECT_EQ(a.back().type, tq::AlertType::driver_init_failed);
    EXPECT_TRUE(a.back().raised);
  }
}

// Messages to the driver: each waits for its own return value, also when
// several threads send at once. The driver answers each message at once, or
// only once every sender waits (so one sender reads the others' answers and
// must hand the socket on when its own comes), several rounds each; a sender
// left asleep shows as a missed deadline, not a hang.
TEST(TqdMessages, ConcurrentSendersEachGetTheirOwnAnswer) {
  constexpr int senders = 8;
  constexpr int rounds = 25;
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "answers after every sender waits" : "answers at once");
    channel_pair ch;
    std::thread driver([&] {
      std::vector<int64_t> pending;
      for (int i = 0; i < senders * rounds; ++i) {
        auto p = recv_packet(ch.peer, 5000);
        ASSERT_EQ(p.size(), sizeof(tqd::fuse_out_header) + sizeof(tqd::tqd_update_size));
        tqd::tqd_update_size u;
        memcpy(&u, p.data() + sizeof(tqd::fuse_out_header), sizeof(u));
        // Answers the size message whole for even ids, refuses odd ones.
        pending.push_back(u.dev_id % 2 == 0 ? int64_t(p.size()) : -int64_t(EBUSY));
        if (!batched || pending.size() == senders) {
          for (int64_t v : pending) send_value(ch.peer, v);
          pending.clear();
        }
      }
    });
    std::array<std::array<int32_t, rounds>, senders> got{};
    std::atomic<int> finished{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < senders; ++i)
      ts.emplace_back([&, i] {
        for (int r = 0; r < rounds; ++r) got[i][r] = ch.chan.update_size(dm::dev_id(i), GiB).value();
        finished.fetch_add(1);
      });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (finished.load() < senders && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(finished.load(), senders) << "a sender never got its answer";
    for (auto& t : ts) t.join();
    driver.join();
    for (int i = 0; i < senders; ++i)
      for (int r = 0; r < rounds; ++r) EXPECT_EQ(got[i][r], i % 2 == 0 ? 0 : -EBUSY) << i << " round " << r;
  }
}

// A driver listening at a path, and maybe at "<path>.data": read-data
// messages and read replies with data from several threads at once each get
// their own answer, over
// data connections when the driver serves them (one per waiting sender, so
// none on the control connection), and over the control connection when
// none is offered or the driver closes the ones made (after which the
// transport makes no more).
TEST(TqdMessages, ReadDataOverDataConnectionsOrTheControlOne) {
  enum class offer { none, served, closed };
  struct row {
    const char* name;
    offer data;
  };
  const row rows[] = {{"no data socket", offer::none},
                      {"data connections served", offer::served},
                      {"data connections closed at once", offer::closed}};
  constexpr int senders = 6;
  constexpr int rounds = 20;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string dir = "/tmp/tqd_transport.XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    auto listen_at = [](const std::string& path) {
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      memcpy(a.sun_path, path.c_str(), path.size() + 1);
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      EXPECT_EQ(::listen(fd, 64), 0);
      return fd;
    };
    const std::string path = dir + "/control";
    const int lfd = listen_at(path);
    const int dfd = r.data == offer::none ? -1 : listen_at(path + ".data");
    tqd::transport t;
    ASSERT_EQ(t.open(path), 0);
    const int ctl = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(ctl, 0);
    // The driver: answers each read-data (here 8 bytes) with twice the
    // number it carries and a read reply (the header and one iovec) with
    // 0, on the connection it came on.
    std::atomic<bool> stop{false};
    std::atomic<int> on_control{0}, on_data{0};
    std::thread driver([&] {
      std::vector<int> data;
      while (!stop.load()) {
        std::vector<pollfd> p{{ctl, POLLIN, 0}, {dfd, POLLIN, 0}};
        for (int fd : data) p.push_back({fd, POLLIN, 0});
        if (::poll(p.data(), p.size(), 20) <= 0) continue;
        if (p[1].revents) {
          const int c = ::accept4(dfd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0 && r.data == offer::closed) ::close(c);
          else if (c >= 0) data.push_back(c);
        }
        for (size_t i = 0; i < p.size(); ++i) {
          if (i == 1 || !(p[i].revents & POLLIN)) continue;
          uint8_t b[64];
          const ssize_t n = ::recv(p[i].fd, b, sizeof(b), 0);
          uint64_t v = 0;
          memcpy(&v, b, sizeof(v));
          if (n == static_cast<ssize_t>(sizeof(v))) {
            send_value(p[i].fd, static_cast<int64_t>(2 * v));
          } else if (n == static_cast<ssize_t>(sizeof(tqd::fuse_out_header) + sizeof(iovec))) {
            send_value(p[i].fd, 0);
          } else {
            continue;
          }
          (i == 0 ? on_control : on_data).fetch_add(1);
        }
      }
      for (int fd : data) ::close(fd);
    });
    std::array<std::array<long, rounds>, senders> got{};
    std::array<std::array<ssize_t, rounds>, senders> replied{};
    std::vector<std::thread> ts;
    for (int i = 0; i < senders; ++i)
      ts.emplace_back([&, i] {
        uint8_t block[4096];
        for (int k = 0; k < rounds; ++k) {
          uint64_t v = uint64_t(i) * 1000 + uint64_t(k);
          iovec iov{&v, sizeof(v)};
          got[i][k] = t.write_data_message(&iov, 1);
          tqd::fuse_out_header h{uint32_t(sizeof(h) + sizeof(block)), 0, v};
          iovec rep[2] = {{&h, sizeof(h)}, {block, sizeof(block)}};
          replied[i][k] = t.write_read_reply(rep, 2);
        }
      });
    for (auto& th : ts) th.join();
    stop.store(true);
    driver.join();
    for (int i = 0; i < senders; ++i)
      for (int k = 0; k < rounds; ++k) {
        EXPECT_EQ(got[i][k], 2 * (i * 1000 + k)) << i << " round " << k;
        EXPECT_EQ(replied[i][k], ssize_t(sizeof(tqd::fuse_out_header) + 4096)) << i << " round " << k;
      }
    EXPECT_EQ(on_control.load() + on_data.load(), 2 * senders * rounds);
    if (r.data == offer::served) {
      EXPECT_EQ(on_control.load(), 0);
      EXPECT_GE(t.data_connections(), 1u);
      EXPECT_LE(t.data_connections(), size_t(senders));
    } else {
      EXPECT_EQ(on_data.load(), 0);
      EXPECT_EQ(t.data_connections(), 0u);
    }
    t.close();
    ::close(ctl);
    ::close(lfd);
    if (dfd >= 0) ::close(dfd);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

// A driver at a path that offers, at "<path>.writes", a table of writes
// made here by hand: its entries name bytes of this process, whose memory
// the transport reads as the driver's. It answers read-data messages on the
// control connection by copying from the same bytes, or with a set error.
struct table_driver {
  struct options {
    uint64_t slot_unique = 0;  // the write the slot names (0: empty)
    uint64_t slot_len = 0;
    bool odd_seq = false;      // caught while being rewritten
    bool bad_addr = false;     // names memory that is not mapped
    bool slot_read = false;    // the entry names a read's buffer
    bool sealed = true;
    uint32_t version = tqd::write_table_version;
    int64_t refuse = 0;        // the read-data answer when not 0
  };
  static constexpr uint32_t slots = 8;

  explicit table_driver(const options& o) : opt(o), src(16384) {
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    dir = "/tmp/tqd_writes.XXXXXX";
    EXPECT_NE(::mkdtemp(dir.data()), nullptr);
    path = dir + "/control";
    lfd = listen_at(path);
    wlfd = listen_at(path + ".writes");
    const size_t bytes = tqd::write_table_bytes(slots);
    table = unique_fd(::memfd_create("test-writes", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_EQ(::ftruncate(table.get(), static_cast<off_t>(bytes)), 0);
    if (o.sealed) {
      EXPECT_EQ(::fcntl(table.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    }
    map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, table.get(), 0);
    EXPECT_NE(map, MAP_FAILED);
    auto* s = reinterpret_cast<tqd::write_table_slot*>(static_cast<uint8_t*>(map) + sizeof(tqd::write_table_head));
    tqd::write_table_slot& e = s[o.slot_unique & (slots - 1)];
    e.seq.store(o.odd_seq ? 3 : 2);
    e.unique.store(o.slot_unique);
    e.addr.store(o.bad_addr ? 4096 : reinterpret_cast<uintptr_t>(src.data()));
    e.len.store(o.slot_read ? o.slot_len | tqd::read_entry_bit : o.slot_len);
    th = std::thread([this] { serve(); });
  }
  ~table_driver() {
    stop.store(true);
    th.join();
    for (int fd : {lfd, wlfd, ctl})
      if (fd >= 0) ::close(fd);
    ::munmap(map, tqd::write_table_bytes(slots));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static int listen_at(const std::string& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, p.c_str(), p.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
  }
  void hand_table(int c) {
    tqd::write_table_head h{tqd::write_table_magic, opt.version, slots, {}};
    iovec iov{&h, sizeof(h)};
    alignas(cmsghdr) char ctl_buf[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl_buf;
    m.msg_controllen = sizeof(ctl_buf);
    cmsghdr* cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    const int f = table.get();
    memcpy(CMSG_DATA(cm), &f, sizeof(f));
    EXPECT_EQ(::sendmsg(c, &m, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(h)));
  }
  void serve() {
    while (!stop.load()) {
      pollfd p[3] = {{lfd, POLLIN, 0}, {wlfd, POLLIN, 0}, {ctl, POLLIN, 0}};
      if (::poll(p, ctl >= 0 ? 3 : 2, 20) <= 0) continue;
      if (p[0].revents) ctl = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (p[1].revents) {
        const int c = ::accept4(wlfd, nullptr, nullptr, SOCK_CLOEXEC);
        table_asked.fetch_add(1);
        if (c >= 0) hand_table(c);
        if (c >= 0) ::close(c);
      }
      if (ctl >= 0 && (p[2].revents & POLLIN)) {
        std::vector<uint8_t> b(4096);
        const ssize_t n = ::recv(ctl, b.data(), b.size(), 0);
        tqd::fuse_out_header h;
        tqd::tqd_read_data_out d;
        if (n >= static_cast<ssize_t>(sizeof(h))) memcpy(&h, b.data(), sizeof(h));
        if (n == static_cast<ssize_t>(sizeof(h))) {
          // A status or placed-read reply: nothing is answered.
          std::lock_guard g(mu);
          replies.push_back(h);
          continue;
        }
        if (n > static_cast<ssize_t>(sizeof(h)) && h.error == 0) {
          // A read reply naming its data's addresses: taken as it is.
          std::lock_guard g(mu);
          replies.push_back(h);
          send_value(ctl, h.len);
          continue;
        }
        if (n < static_cast<ssize_t>(sizeof(h) + sizeof(d))) continue;
        memcpy(&h, b.data(), sizeof(h));
        memcpy(&d, b.data() + sizeof(h), sizeof(d));
        read_data.fetch_add(1);
        if (opt.refuse != 0) {
          send_value(ctl, opt.refuse);
          continue;
        }
        size_t at = d.offset;
        for (int i = 0; i < d.iovcnt; ++i) {
          iovec v;
          memcpy(&v, b.data() + sizeof(h) + sizeof(d) + i * sizeof(iovec), sizeof(v));
          memcpy(v.iov_base, src.data() + at, v.iov_len);
          at += v.iov_len;
        }
        send_value(ctl, static_cast<int64_t>(at - d.offset));
      }
    }
  }

  options opt;
  std::vector<uint8_t> src;
  std::string dir, path;
  int lfd = -1, wlfd = -1, ctl = -1;
  unique_fd table;
  void* map = nullptr;
  std::thread th;
  std::atomic<bool> stop{false};
  std::atomic<int> read_data{0}, table_asked{0};
  std::mutex mu;
  std::vector<tqd::fuse_out_header> replies;  // read and status replies, as they came
};

// A write's data through the channel: from the driver's table of writes
// when it holds the write (no message), by read-data message when it does
// not or its table is unusable, and refused, failing that write alone, when
// the entry does not cover the bytes asked for or the driver refuses the
// message.
TEST(TqdMessages, WriteDataFromTheDriversTableOfWritesOrByMessage) {
  constexpr uint64_t id = 77, other = 77 + table_driver::slots;
  struct row {
    const char* name;
    table_driver::options o;
    uint32_t offset;
    tq::Status want;
    int messages;
    bool mapped;
  };
  const row rows[] = {
      {"the write's entry", {id, 16384}, 4096, tq::Status::ok, 0, true},
      {"the range ends where the entry does", {id, 8192}, 4096, tq::Status::ok, 0, true},
      {"another write's entry in the slot", {other, 16384}, 4096, tq::Status::ok, 1, true},
      {"no entry", {0, 0}, 4096, tq::Status::ok, 1, true},
      {"an entry being rewritten", {.slot_unique = id, .slot_len = 16384, .odd_seq = true}, 4096, tq::Status::ok, 1,
       true},
      {"an entry naming no memory", {.slot_unique = id, .slot_len = 16384, .bad_addr = true}, 4096, tq::Status::ok,
       1, true},
      {"an entry shorter than the range", {id, 4096}, 4096, tq::Status::io_error, 0, true},
      {"an offset past the entry", {id, 16384}, 16384, tq::Status::io_error, 0, true},
      {"a table file that may shrink", {.slot_unique = id, .slot_len = 16384, .sealed = false}, 4096,
       tq::Status::ok, 1, false},
      {"a table of another version", {.slot_unique = id, .slot_len = 16384, .version = 9}, 4096, tq::Status::ok, 1,
       false},
      {"no entry and the driver refuses", {.refuse = -ENOENT}, 4096, tq::Status::io_error, 1, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    table_driver drv(r.o);
    fake_map map;
    tqd::Tqd chan;
    ASSERT_TRUE(chan.init(drv.path, map, runtime_config{}).is_ok());
    // Two buffers of the daemon's, the bytes [offset, offset + 4096).
    std::vector<uint8_t> a(1000, 0xee), b(3096, 0xee);
    iovec iov[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
    const tq::Status st = chan.read_write_data(io::data_desc(iov, 2), r.offset, id);
    EXPECT_EQ(st.value(), r.want.value());
    EXPECT_EQ(drv.read_data.load(), r.messages);
    EXPECT_EQ(drv.table_asked.load(), 1);
    if (st.is_ok()) {
      EXPECT_TRUE(std::equal(a.begin(), a.end(), drv.src.begin() + r.offset));
      EXPECT_TRUE(std::equal(b.begin(), b.end(), drv.src.begin() + r.offset + a.size()));
    }
    EXPECT_EQ(chan.io_for_tests().has_write_table(), r.mapped);
  }
}

// A read's reply through the channel: its bytes straight into the read's
// buffer when the driver's table names that read with that length (the
// reply is then the header alone, its length counting the data), and the
// reply with its data's addresses otherwise, without a byte written into
// the driver: a write's entry of that id, a read of another length,
// another request's entry, an entry being rewritten, memory that is not
// there, no usable table.
TEST(TqdMessages, ReadReplyBytesIntoTheDriversReadBufferOnlyByItsEntry) {
  constexpr uint64_t id = 78, other = 78 + table_driver::slots;
  struct row {
    const char* name;
    table_driver::options o;
    bool placed;
    bool mapped;
  };
  const row rows[] = {
      {"the read's entry", {.slot_unique = id, .slot_len = 4096, .slot_read = true}, true, true},
      {"a write's entry of that id", {.slot_unique = id, .slot_len = 4096}, false, true},
      {"a read's entry of another length", {.slot_unique = id, .slot_len = 8192, .slot_read = true}, false, true},
      {"another read's entry in the slot", {.slot_unique = other, .slot_len = 4096, .slot_read = true}, false, true},
      {"an entry being rewritten",
       {.slot_unique = id, .slot_len = 4096, .odd_seq = true, .slot_read = true}, false, true},
      {"an entry naming no memory",
       {.slot_unique = id, .slot_len = 4096, .bad_addr = true, .slot_read = true}, false, true},
      {"a table of another version",
       {.slot_unique = id, .slot_len = 4096, .slot_read = true, .version = 9}, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    table_driver drv(r.o);
    const std::vector<uint8_t> before = drv.src;
    fake_map map;
    tqd::Tqd chan;
    ASSERT_TRUE(chan.init(drv.path, map, runtime_config{}).is_ok());
    // The read's 4096 bytes in two buffers of the daemon's.
    std::vector<uint8_t> a(1000), b(3096);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 11 + 1);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 17 + 2);
    iovec iov[3] = {{}, {a.data(), a.size()}, {b.data(), b.size()}};
    chan.read_replyv(id, tq::Status::ok, iov, 2, 4096);
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard g(drv.mu);
        if (!drv.replies.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<tqd::fuse_out_header> got;
    {
      std::lock_guard g(drv.mu);
      got = drv.replies;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].unique, id);
    EXPECT_EQ(got[0].error, 0);
    EXPECT_EQ(got[0].len, 16u + 4096u) << "the length counts the data either way";
    EXPECT_EQ(chan.io_for_tests().has_write_table(), r.mapped);
    if (r.placed) {
      EXPECT_TRUE(std::equal(a.begin(), a.end(), drv.src.begin()));
      EXPECT_TRUE(std::equal(b.begin(), b.end(), drv.src.begin() + a.size()));
      EXPECT_TRUE(std::equal(before.begin() + 4096, before.end(), drv.src.begin() + 4096)) << "nothing past the read";
    } else {
      EXPECT_EQ(drv.src, before) << "nothing written into the driver";
    }
  }
}

// Kernel requests as the driver sends them, read by the intake from the
// control connection: three writes and a read queued, a write for an
// unknown minor refused. Run alone it checks the queue; recorded by the
// test below it leaves the scheduler's events.
TEST(TqdTrace, KernelRequestsThroughTheIntake) {
  test_device rw(volume({record({1, 2}, {1, 2})}));
  tqd::Tqd::set_request_handler(&record_run);
  channel_pair ch;
  ch.map.devs = {{rw_minor, rw.dev.get()}};
  const tqd::rdwr_in recs[] = {rec(11, W, rw_minor, 0, 4096), rec(12, W, rw_minor, 8192, 65536),
                               rec(13, W, 9, 0, 4096), rec(14, R, rw_minor, 4096, 4096),
                               rec(15, W, rw_minor, GiB - MiB, MiB, tqd::flag_fua)};
  ASSERT_EQ(::send(ch.peer, recs, sizeof(recs), 0), static_cast<ssize_t>(sizeof(recs)));
  ch.chan.run();
  EXPECT_EQ(run_queued(), (std::vector<uint64_t>{11, 12, 14, 15}));
  EXPECT_EQ((ch.replies()), (std::map<uint64_t, int32_t>{{13, -2}}));
  printf("tqd_trace volume %lu\n", (unsigned long)rw.dev->id());
  tqd::Tqd::set_request_handler(nullptr);
}

TEST(TqdTrace, OneEnqueuedEventPerQueuedKernelRequest) {
  using tq::trace::testing::PrivateLttng;
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  auto got = tq::trace::testing::record_self(lttng, "tq_request:enqueued", "TqdTrace.KernelRequestsThroughTheIntake");
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.program.status, 0) << got.program.out;
  const size_t at = got.program.out.find("tqd_trace volume ");
  ASSERT_NE(at, std::string::npos) << got.program.out;
  const std::string vol = std::to_string(std::stoul(got.program.out.substr(at + 17)));
  auto want = [&](uint32_t op, uint64_t offset, uint32_t size, uint64_t unique) {
    return "dev_id = " + vol + ", opcode = " + std::to_string(op) + ", offset = " + std::to_string(offset) +
           ", size = " + std::to_string(size) + ", unique_id = " + std::to_string(unique);
  };
  const std::vector<std::string> expected = {want(W, 0, 4096, 11), want(W, 8192, 65536, 12),
                                             want(R, 4096, 4096, 14), want(W, GiB - MiB, MiB, 15)};
  std::vector<std::string> payloads;
  for (const auto& r : got.records) {
    EXPECT_EQ(r.event, "tq_request:enqueued");
    payloads.push_back(r.payload);
  }
  EXPECT_EQ(payloads, expected);
}

}  // namespace
