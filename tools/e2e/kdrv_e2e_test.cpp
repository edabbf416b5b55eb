// End-to-end: three daemons under the cluster launcher, each with its
// kernel-driver stand-in, driven by the control-plane stand-in. Mounting a
// volume adds its kernel device, resizing resizes it, no_device removes it
// unforced (a busy device is refused and the control plane hears -16), and
// a daemon killed while the driver holds devices takes them over after its
// restart, adds what is missing and removes what moved away. Requests sent
// through the driver's local interface reach the daemon's intake and are
// answered by it, malformed records included. Needs root and mount
// namespaces; skips without.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/tqd_proto.h"
#include "tools/e2e/e2e_util.h"
#include "tools/lib/cluster_nodes.h"
#include "tools/lib/kdrv_local.h"

namespace {

using tq::e2e::can_unshare;
using tq::e2e::read_file;
using tq::e2e::run;

constexpr uint64_t MiB = 1 << 20;

class KdrvE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_unshare()) GTEST_SKIP() << "needs root and mount namespaces";
    char tmpl[] = "/tmp/tq-e2e-kdrv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = tq::e2e::pick_ports(9, 13);
    ASSERT_NE(base_, 0);
    std::vector<std::string> start = launcher("start");
    for (const std::string& a : kdrv_args_) start.insert(start.end(), {"--kdrv-arg", a});
    ASSERT_EQ(run(start, dir_ + "/start.out", 60000), 0) << read_file(dir_ + "/start.out");
    started_ = true;
    std::vector<std::string> argv = {TQ_CP_BINARY, "--cluster", dir_, "--stdin", "--record", dir_ + "/callbacks"};
    for (const std::string& o : tq::e2e::small_pool_options()) argv.push_back(o);
    ASSERT_TRUE(cp_.start(argv, dir_ + "/cp.out"));
    for (const char* s : {"init_check all", "init all expect=0", "await_ready all 60000", "node_up all"})
      ASSERT_TRUE(step(s)) << s << "\n" << cp_.text();
    ASSERT_EQ(local_.connect(dir_ + "/node0/kdrv.sock"), 0);
  }
  void TearDown() override {
    cp_.stop(20000);
    if (started_) run(launcher("stop", -1), dir_ + "/stop.out", 60000);
    tq::e2e::drop_run_dir(dir_, HasFailure());
  }
  std::vector<std::string> launcher(const std::string& cmd, int node = -1) {
    return tq::e2e::launcher_args(cmd, dir_, 3, base_, node);
  }
  // One step of the control-plane stand-in: true when it ran with rc 0.
  bool step(const std::string& line) { return tq::e2e::cp_step(cp_, seen_, line); }
  // The op id the stand-in gave the last `verb vol value` change.
  std::string op_of(const std::string& change) {
    const std::string out = cp_.text();
    const std::regex re(change + " op_id (\\d+)");
    std::string last;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re);
         it != std::sregex_iterator(); ++it)
      last = (*it)[1];
    return last;
  }
  std::string kdrv_log() { return read_file(dir_ + "/node0/kdrv.log"); }
  std::string tqd_log() { return read_file(dir_ + "/node0/tqd.log"); }
  std::vector<kdrv::local_device> devices() {
    std::vector<kdrv::local_device> l;
    EXPECT_EQ(local_.list(l), 0);
    return l;
  }
  // The status the daemon gave an op, from the callbacks the stand-in recorded.
  bool completed(const std::string& op, int status) {
    const std::regex re("callback node=0 method=BlockStateOpComplete tag=\\d+ op_id=" + op +
                        " status=" + std::to_string(status) + "\\b");
    for (int i = 0; i < 200; ++i) {
      if (std::regex_search(read_file(dir_ + "/callbacks"), re)) return true;
      usleep(50000);
    }
    return false;
  }

  std::string dir_;
  int base_ = 0;
  bool started_ = false;
  tq::e2e::driven_child cp_;
  size_t seen_ = 0;
  kdrv::local_client local_;
  void writes_reach_the_other_daemons(bool by_table);
  // More arguments for the driver stand-ins, set before SetUp.
  std::vector<std::string> kdrv_args_;
};

const kdrv::local_device* find(const std::vector<kdrv::local_device>& l, uint64_t vol) {
  for (const auto& d : l)
    if (d.dev_id == vol) return &d;
  return nullptr;
}

TEST_F(KdrvE2e, KernelDevicesFollowTheVolumesAndOutliveADaemonCrash) {
  for (const char* v : {"5", "6", "9", "10"})
    ASSERT_TRUE(step(std::string("volume_create all ") + v + " 1048576 replicas=3 mount=0 expect=0")) << cp_.text();
  auto l = devices();
  ASSERT_EQ(l.size(), 4u);
  ASSERT_TRUE(find(l, 5));
  EXPECT_EQ(find(l, 5)->minor, 1u);
  EXPECT_EQ(find(l, 5)->size, MiB);
  EXPECT_EQ(find(l, 5)->queue_depth, 128) << "the volume's record names no queue depth";
  EXPECT_NE(kdrv_log().find("add of device 5 size 1048576 queue depth 128: minor 1"), std::string::npos)
      << kdrv_log();

  // A size change resizes the kernel device.
  ASSERT_TRUE(step("volume_resize 5 2097152")) << cp_.text();
  EXPECT_TRUE(completed(op_of("volume_resize 5 2097152"), 0)) << read_file(dir_ + "/callbacks");
  EXPECT_EQ(find(devices(), 5)->size, 2 * MiB);

  // no_device: an unforced remove; a device in use stays and the control
  // plane hears -16.
  ASSERT_EQ(local_.set_busy(6, true), 0);
  ASSERT_TRUE(step("volume_nodev 6 1")) << cp_.text();
  EXPECT_TRUE(completed(op_of("volume_nodev 6 1"), -16)) << read_file(dir_ + "/callbacks");
  EXPECT_NE(kdrv_log().find("remove of device 6: busy: -16"), std::string::npos) << kdrv_log();
  EXPECT_TRUE(find(devices(), 6));
  ASSERT_TRUE(step("volume_nodev 10 1")) << cp_.text();
  EXPECT_TRUE(completed(op_of("volume_nodev 10 1"), 0)) << read_file(dir_ + "/callbacks");
  EXPECT_NE(kdrv_log().find("remove of device 10: minor 4 freed"), std::string::npos) << kdrv_log();
  EXPECT_FALSE(find(devices(), 10));

  // Node 0's daemon dies while the driver holds 5, 6 and 9. Before the
  // restarted one starts its engine, volume 7 is mounted there and 9 moves
  // to node 1: the new daemon takes 5 over on its minor, adds 7, and
  // removes 6 (no device wanted) and 9 (not its volume any more).
  // A load run inside the driver at that moment pauses with the daemon: the
  // requests the dead daemon left are handed to the new one with its init
  // message, those that arrive meanwhile wait, and every one is answered
  // with success, reads holding what the run wrote. The changes made while
  // the daemon is away move the cluster's version past volume 5's: the
  // restarted daemon's up event moves its replicas to the cluster's version
  // and must do so on the other daemons too, or their replicas of 5 would
  // wait for ever for that version and its writes with them.
  int load_rc = -1;
  std::thread load([&] {
    load_rc = run({TQ_KDRV_BINARY, "load", "--in-driver", "--local", dir_ + "/node0/kdrv.sock", "--volume", "5",
                   "--qd", "8", "--read-pct", "30", "--seconds", "15"},
                  dir_ + "/load.out", 150000);
  });
  struct joiner {
    std::thread& t;
    ~joiner() {
      if (t.joinable()) t.join();
    }
  } join_load{load};
  for (int i = 0; i < 200 && kdrv_log().find("load run of volume 5 inside the driver") == std::string::npos; ++i)
    usleep(50000);
  usleep(300000);
  ASSERT_EQ(run(launcher("kill", 0), dir_ + "/kill.out", 30000), 0) << read_file(dir_ + "/kill.out");
  ASSERT_EQ(run(launcher("restart", 0), dir_ + "/restart.out", 30000), 0) << read_file(dir_ + "/restart.out");
  step("volume_create all 7 1048576 replicas=3 mount=0");  // node 0 has no engine to take it yet
  step("volume_move 9 1");
  ASSERT_TRUE(step("node_restart 0")) << cp_.text();
  load.join();
  const std::string load_out = read_file(dir_ + "/load.out");
  EXPECT_EQ(load_rc, 0) << load_out;
  EXPECT_TRUE(std::regex_search(load_out, std::regex("errors=0 verify_failures=0"))) << load_out;
  EXPECT_TRUE(std::regex_search(kdrv_log(), std::regex("init message sent: version \\d+, \\d+ devices, [1-9]\\d* pending")))
      << "nothing was handed over\n" << kdrv_log();
  const std::string log = tqd_log();
  for (const char* line : {"reconcile: dev 5 already mounted", "attach_if_mounted: dev 7 should be mounted but is not",
                           "remove_unmounted: dev 6 should not be mounted, remove from kernel",
                           "remove_unmounted: no match for dev 9, remove from kernel"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  l = devices();
  ASSERT_EQ(l.size(), 2u);
  ASSERT_TRUE(find(l, 5));
  EXPECT_EQ(find(l, 5)->minor, 1u) << "the same kernel device";
  EXPECT_TRUE(find(l, 7));
  const std::string k = kdrv_log();
  EXPECT_NE(k.find("remove of device 6 (forced)"), std::string::npos) << k;
  EXPECT_NE(k.find("remove of device 9 (forced)"), std::string::npos) << k;
  EXPECT_EQ(k.find("add of device 5: exists"), std::string::npos) << "a second add\n" << k;
}

tqd::rdwr_in record(uint32_t opcode, uint32_t minor, uint64_t offset, uint32_t size, uint32_t flags = 0) {
  tqd::rdwr_in r{};
  r.in.len = sizeof(r);
  r.in.opcode = opcode;
  r.rdwr.minor = minor;
  r.rdwr.offset = offset;
  r.rdwr.size = size;
  r.rdwr.flags = flags;
  return r;
}

TEST_F(KdrvE2e, RequestsReachTheIntakeAndMalformedRecordsAreRefused) {
  ASSERT_TRUE(step("volume_create all 5 1048576 replicas=3 mount=0 expect=0")) << cp_.text();
  ASSERT_TRUE(step("volume_create all 8 1048576 replicas=3 mount=0 ro=1 expect=0")) << cp_.text();
  const auto l = devices();
  ASSERT_TRUE(find(l, 5) && find(l, 8));
  const uint32_t m5 = find(l, 5)->minor, m8 = find(l, 8)->minor;
  std::vector<uint8_t> buf(8192, 0xab);
  // Writes, reads, flushes and discards take the data path to the replicas
  // and succeed; a read-only volume reads but refuses writes -5.
  EXPECT_EQ(local_.write(5, 4096, buf.data(), 8192), 0);
  EXPECT_EQ(local_.read(5, 0, buf.data(), 4096), 0);
  EXPECT_EQ(local_.flush(5), 0);
  EXPECT_EQ(local_.discard(5, 0, 4096), 0);
  EXPECT_EQ(local_.read(8, 0, buf.data(), 4096), 0);
  EXPECT_EQ(local_.write(8, 0, buf.data(), 4096), -5);
  EXPECT_EQ(local_.discard(8, 0, 4096), -5);
  // What a block layer never sends is refused by the stand-in itself...
  EXPECT_EQ(local_.write(5, 100, buf.data(), 4096), -22) << "not whole sectors";
  EXPECT_EQ(local_.discard(5, 512, 4096), -22) << "a discard of part of a block";
  EXPECT_EQ(local_.read(6, 0, buf.data(), 4096), -19) << "no such device";
  // ...and by the daemon when it comes all the same.
  struct Case {
    const char* name;
    tqd::rdwr_in rec;
    int want;
  };
  const Case cases[] = {
      {"opcode the intake does not take", record(tqd::TQD_WRITE_SAME, m5, 0, 4096), -22},
      {"minor nobody has", record(tqd::TQD_READ, 300, 0, 4096), -2},
      {"minor past the map", record(tqd::TQD_READ, 612, 0, 4096), -2},
      {"offset not whole sectors", record(tqd::TQD_READ, m5, 100, 4096), -22},
      {"discard of part of a block", record(tqd::TQD_DISCARD, m5, 512, 4096), -22},
      {"unaligned size", record(tqd::TQD_WRITE, m5, 0, 1000), -22},
      {"above 1 MiB", record(tqd::TQD_DISCARD, m5, 0, 2 * MiB), -22},
      {"past the device", record(tqd::TQD_READ, m5, MiB, 4096), -22},
      {"empty write", record(tqd::TQD_WRITE, m5, 0, 0), 0},
      {"empty read with flush", record(tqd::TQD_READ, m5, 0, 0, tqd::flag_flush), -22},
      {"empty write to a read-only volume with flush", record(tqd::TQD_WRITE, m8, 0, 0, tqd::flag_flush), -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(local_.raw(&c.rec), c.want);
  }
  // The daemon lived through all of it.
  const std::string pid = read_file(dir_ + "/node0/tqd.pid");
  EXPECT_EQ(kill(std::stoi(pid), 0), 0);
  EXPECT_EQ(local_.discard(5, 0, 4096), 0);
  EXPECT_NE(tqd_log().find("opcode 8200 refused"), std::string::npos) << tqd_log();

  // The load generator runs through the same path: every request answered,
  // reads and writes alike with success.
  ASSERT_EQ(run({TQ_KDRV_BINARY, "load", "--local", dir_ + "/node0/kdrv.sock", "--volume", "5", "--qd", "4",
                 "--read-pct", "50", "--count", "64"},
                dir_ + "/load.out", 60000),
            0)
      << read_file(dir_ + "/load.out");
  std::smatch lm;
  const std::string load = read_file(dir_ + "/load.out");
  ASSERT_TRUE(std::regex_search(load, lm, std::regex("load: ios=64 reads=(\\d+) writes=(\\d+) errors=0 verify_failures=0")))
      << load;
  EXPECT_EQ(std::stoi(lm[1]) + std::stoi(lm[2]), 64) << load;
  EXPECT_GT(std::stoi(lm[1]), 0) << load;
  EXPECT_GT(std::stoi(lm[2]), 0) << load;
  // Its slots' bytes went through an area shared with the stand-in (4 slots
  // of 4096 bytes), and were checked on the way back.
  EXPECT_NE(kdrv_log().find("shared area of 16384 bytes mapped"), std::string::npos) << kdrv_log();

  // The same run inside the stand-in: its requests take the driver's road
  // without the socket, reads checked against the run's own writes, and the
  // report comes back to the caller. A volume the driver has no device for
  // is refused with the reason.
  const std::vector<std::string> inside = {TQ_KDRV_BINARY, "load",      "--in-driver", "--local",
                                           dir_ + "/node0/kdrv.sock", "--volume", "5",        "--qd",
                                           "4",                       "--read-pct", "50",     "--count",
                                           "64"};
  ASSERT_EQ(run(inside, dir_ + "/inside.out", 60000), 0) << read_file(dir_ + "/inside.out");
  const std::string in = read_file(dir_ + "/inside.out");
  ASSERT_TRUE(std::regex_search(in, lm, std::regex("load: ios=64 reads=(\\d+) writes=(\\d+) errors=0 verify_failures=0")))
      << in;
  EXPECT_GT(std::stoi(lm[1]), 0) << in;
  EXPECT_GT(std::stoi(lm[2]), 0) << in;
  EXPECT_NE(in.find("gaps: "), std::string::npos) << in;
  EXPECT_NE(kdrv_log().find("load run of volume 5 inside the driver: 4 slots"), std::string::npos) << kdrv_log();
  // With --flush-each inside the stand-in too, each acknowledged write is
  // followed by the volume's flush before its slot goes on: as many
  // flushes answered 0 as writes, and the reads still check the run's
  // own writes.
  std::vector<std::string> durable = inside;
  durable.push_back("--flush-each");
  ASSERT_EQ(run(durable, dir_ + "/durable.out", 60000), 0) << read_file(dir_ + "/durable.out");
  const std::string dur = read_file(dir_ + "/durable.out");
  std::smatch fm;
  ASSERT_TRUE(std::regex_search(dur, lm, std::regex("load: ios=64 reads=(\\d+) writes=(\\d+) errors=0 verify_failures=0")))
      << dur;
  ASSERT_TRUE(std::regex_search(dur, fm, std::regex("load: flushes=(\\d+)\n"))) << dur;
  EXPECT_GT(std::stoi(lm[1]), 0) << dur;
  EXPECT_GT(std::stoi(lm[2]), 0) << dur;
  EXPECT_EQ(fm[1], lm[2]) << dur;
  std::vector<std::string> elsewhere = inside;
  elsewhere[6] = "77";
  EXPECT_EQ(run(elsewhere, dir_ + "/elsewhere.out", 60000), 1);
  EXPECT_NE(read_file(dir_ + "/elsewhere.out").find("volume 77 has no device"), std::string::npos)
      << read_file(dir_ + "/elsewhere.out");
}

// A write through the stand-in takes the coordinator's road to all three
// daemons and succeeds; the kernel is answered once per request, and the
// write leaves nothing behind: the volume's move away waits for every
// machine of its device to end. Its data is copied through the stand-in's
// table of writes, or by read-data messages when there is none.
void KdrvE2e::writes_reach_the_other_daemons(bool by_table) {
  ASSERT_TRUE(step("volume_create all 5 1048576 replicas=3 mount=0 expect=0")) << cp_.text();
  ASSERT_TRUE(find(devices(), 5));
  std::vector<uint8_t> buf(64 * 1024, 0x5a);
  EXPECT_EQ(local_.write(5, 0, buf.data(), 4096), 0);
  EXPECT_EQ(local_.write(5, 128 * 1024, buf.data(), 64 * 1024, kdrv::local_fua), 0);
  EXPECT_EQ(local_.discard(5, 8192, 8192), 0);
  // The data came from the stand-in's buffers: copied by the daemon itself
  // through the table of writes (no read-data message), or by read-data
  // messages when the stand-in offers no table. The other nodes were asked
  // (this node's own copy goes to its handler without the network): the
  // FUA write is in their replica files.
  EXPECT_EQ(kdrv_log().find("table of writes handed to the daemon") != std::string::npos, by_table) << kdrv_log();
  EXPECT_EQ(kdrv_log().find("read-data for") != std::string::npos, !by_table) << kdrv_log();
  // A line per request only with --verbose (the run by messages).
  EXPECT_EQ(kdrv_log().find("reply 0 to request") != std::string::npos, !by_table) << kdrv_log();
  std::vector<tools::node_entry> nodes;
  ASSERT_EQ(tools::parse_nodes(read_file(dir_ + "/cluster.nodes"), nodes), "");
  for (int node : {1, 2}) {
    const std::string replica = nodes[node].base_dir + "/" + std::to_string(node) + "/5/tqdev";
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
      const std::string bytes = read_file(replica);
      seen = bytes.size() >= 192 * 1024 && bytes.compare(128 * 1024, 64 * 1024, std::string(64 * 1024, 0x5a)) == 0;
      if (!seen) usleep(50000);
    }
    EXPECT_TRUE(seen) << "node " << node << "\n" << read_file(dir_ + "/node" + std::to_string(node) + "/tqd.log");
  }
  // No second answer for any request.
  EXPECT_EQ(kdrv_log().find("not a request's"), std::string::npos) << kdrv_log();
  // Nothing left: the move away completes only once every write of the
  // device has left its cache, its locks and its pool pages.
  ASSERT_TRUE(step("volume_move 5 1")) << cp_.text();
  EXPECT_TRUE(completed(op_of("volume_move 5 1"), 0)) << read_file(dir_ + "/callbacks");
  const std::string pid = read_file(dir_ + "/node0/tqd.pid");
  EXPECT_EQ(kill(std::stoi(pid), 0), 0);
}

TEST_F(KdrvE2e, WritesReachTheOtherDaemonsAndEndOnce) { writes_reach_the_other_daemons(true); }

// The same with the stand-in offering no table of writes: every write's
// data goes by read-data message, as before the table.
class KdrvE2eByMessage : public KdrvE2e {
 protected:
  KdrvE2eByMessage() { kdrv_args_ = {"--writes", "off", "--verbose"}; }
};

TEST_F(KdrvE2eByMessage, WritesReachTheOtherDaemonsAndEndOnce) { writes_reach_the_other_daemons(false); }

}  // namespace
