// End-to-end: a target daemon killed with SIGKILL under overlapping writes
// keeps every write it acknowledged as stable. One daemon on its own loop
// storage holds two one-replica volumes, one whose data goes through the
// write log (journal) and one whose data goes straight to the replica file;
// this process, joined to the cluster as node 1 with a messenger of its
// own, sends the coordinator's write and flush forms from many threads:
// plain and FUA writes of one to three blocks over a few hot blocks of each
// volume, and flushes of either volume among them. Every block is stamped
// with its write's generation (also the write's time stamp) and a checksum.
// Rounds differ in how the flushes come: one flush in ten throughout (a
// replica whose volume does not log data then logs it, on its flushes);
// the same with a stretch of more than a second without any (the replica
// goes back to its volume's mode, and comes again when the flushes do); or
// at most one flush of a volume every 150 ms (it never logs data).
// At a random moment the daemon is killed, then restarted and initialised
// again; each hot block of each replica file, read directly, must then hold
// one whole generation, none older than the newest write it must keep: a
// FUA write acknowledged, or a write acknowledged before an acknowledged
// flush of its volume was sent (on the native store, to the same daemon: a
// plain write answered before a kill may go with the killed daemon) (a
// write that ended before that one was sent is older; writes that
// overlapped it in time may land either side of it).
// On the native volume store (the Native case) the replicas are volumes in
// the node's pool: each is read, right after the kill and before the
// restart, from tq-vudck's export of the pool (its journal replayed into
// the view and its trash can checked as the next start would), never
// through a daemon.
// Two rounds by default; TQ_TARGET_CRASH_ROUNDS=N runs N. The run's seed
// (writers' choices and kill moments) is printed; TQ_TARGET_CRASH_SEED=S
// replays one. Needs root, mount namespaces and loop devices; skips without.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/messenger/messenger.h"
#include "messaging/messenger/messenger_test_util.h"
#include "messaging/net_types.h"
#include "messaging/rdwr_bodies.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "runtime/checksum.h"
#include "runtime/crc32c.h"
#include "runtime/sm_test_util.h"
#include "runtime/thread_ids.h"
#include "tools/e2e/e2e_util.h"
#include "tools/e2e/test_peer.h"
#include "tools/lib/cluster_nodes.h"

namespace {

using tq::e2e::can_unshare;
using tq::e2e::read_file;
using tq::e2e::run;

using Probe = tq::e2e::probe;

constexpr uint32_t self = 1;  // this process's node id: one daemon, node 0
constexpr uint32_t f_fua = 1u << 1, f_multi = 1u << 16;
constexpr uint64_t bs = net::block_size;
constexpr uint64_t volume_size = 1 << 20;
constexpr uint32_t hot_blocks = 6;
constexpr uint64_t probe_block = 200;  // outside the hot blocks: the readiness probe writes here
constexpr uint64_t magic = 0x74716372617368ull;  // "tqcrash"

struct volume {
  uint64_t id;
  bool journal;
};
constexpr volume volumes[] = {{5, true}, {6, false}};

// A block of generation `gen` at block `blk` of volume `vol`: a head naming
// them, bytes only they make, and a checksum over the rest in the last four.
// Every byte before the checksum is set: a message's data pages come from a
// pool and keep whatever their last use left in them (under the address
// sanitizer, the first page of each fresh pool chunk is the allocator's fill
// pattern), and the checker compares whole blocks.
void stamp_block(uint8_t* p, uint64_t vol, uint64_t blk, uint64_t gen) {
  const uint64_t head[4] = {magic, vol, blk, gen};
  std::memcpy(p, head, sizeof head);
  for (uint64_t i = sizeof head; i < bs - 4; i += 8) {
    uint64_t x = (gen * 0x9e3779b97f4a7c15ull) ^ (blk << 32 | i) ^ vol;
    x ^= x >> 31;
    std::memcpy(p + i, &x, std::min<uint64_t>(8, bs - 4 - i));
  }
  const uint32_t crc = tq::crc32c::extend(0, p, bs - 4);
  std::memcpy(p + bs - 4, &crc, 4);
}

// What a block read back holds: 0 for never written, the generation of a
// whole block, nullopt for anything else (torn, misplaced, foreign bytes).
std::optional<uint64_t> block_generation(const uint8_t* p, uint64_t vol, uint64_t blk) {
  bool zero = true;
  for (uint64_t i = 0; i < bs && zero; ++i) zero = p[i] == 0;
  if (zero) return 0;
  uint64_t head[4];
  std::memcpy(head, p, sizeof head);
  uint32_t crc;
  std::memcpy(&crc, p + bs - 4, 4);
  if (head[0] != magic || head[1] != vol || head[2] != blk || crc != tq::crc32c::extend(0, p, bs - 4)) return std::nullopt;
  std::vector<uint8_t> again(bs);
  stamp_block(again.data(), vol, blk, head[3]);
  if (std::memcmp(again.data(), p, bs) != 0) return std::nullopt;
  return head[3];
}

// What a block that is no whole write holds, for the failure message: its
// head, whether its checksum is right, and which bytes differ from the block
// its head names.
std::string describe_block(const uint8_t* p) {
  uint64_t head[4];
  std::memcpy(head, p, sizeof head);
  uint32_t crc;
  std::memcpy(&crc, p + bs - 4, 4);
  std::string out = "head magic " + std::string(head[0] == magic ? "right" : "wrong") + ", volume " +
                    std::to_string(head[1]) + " block " + std::to_string(head[2]) + " generation " +
                    std::to_string(head[3]) + ", checksum " +
                    (crc == tq::crc32c::extend(0, p, bs - 4) ? "right" : "wrong");
  std::vector<uint8_t> named(bs);
  stamp_block(named.data(), head[1], head[2], head[3]);
  uint64_t first = bs, last = 0, count = 0;
  for (uint64_t i = 0; i < bs - 4; ++i)
    if (p[i] != named[i]) {
      first = std::min(first, i);
      last = i;
      ++count;
    }
  if (count == 0) return out + ", no byte differs from that write";
  return out + ", " + std::to_string(count) + " bytes differ from that write between " + std::to_string(first) +
         " and " + std::to_string(last);
}

// The coordinator's write form, to the target alone (no chain): `n` blocks
// from block `first`, each stamped with `gen`, which is also the time of the
// write's timestamp.
std::function<void(rpc&)> write_blocks(uint64_t vol, uint64_t first, uint32_t n, uint64_t gen, uint32_t flags) {
  return [=](rpc& m) {
    const std::vector<uint32_t> targets;
    const size_t head = net::write_proxy_req::head_size(0);
    net::Timestamp ts;
    ts.version_ = 1;
    ts.time_ = gen;
    ts.node_ = net::node_id(self);
    m.make_aligned_request_size<net::write_proxy_req>(
        head + 4 * n, n * bs, MsgId::write_proxy, msg_hdr::any_version, net::node_id(self), targets.begin(),
        targets.end(), dm::dev_id(vol), io::off(first * bs), io::len32(int32_t(n * bs)), flags, dm::rset_id(0), ts);
    m.data_added(n * bs);
    iovec* iov = m.msg().iov();
    for (uint32_t i = 0; i < n; ++i) {
      auto* p = static_cast<uint8_t*>(iov[1 + i].iov_base);
      stamp_block(p, vol, first + i, gen);
      // The daemon checks logged blocks with its configured algorithm.
      BlockChecksum sum = 0;
      (void)Checksum::instance_for_type(default_runtime_config().chksum_type)
          ->calculate_block(&sum, &iov[1 + i], 1, bs, false);
      std::memcpy(m.data() + head + 4 * i, &sum, 4);
    }
  };
}

// A flush of one volume's replica.
std::function<void(rpc&)> flush_volume(uint64_t vol) {
  return [=](rpc& m) { m.make_request<net::flush_req>(msg_hdr::any_version, dm::dev_id(vol), f_multi); };
}

// One write or flush as this process saw it. Sequence numbers come from one
// counter: `gen` when it was sent, `acked` when its answer 0 came (0: never).
struct write_record {
  uint64_t vol, first;
  uint32_t n;  // 0: a flush
  uint64_t gen;
  bool fua;
  uint64_t acked;
  int life;  // the round (daemon start) it was sent in
};

class TargetCrashE2e : public ::testing::TestWithParam<bool> {
 protected:
  bool native() const { return GetParam(); }
  void SetUp() override {
    if (!can_unshare()) GTEST_SKIP() << "needs root and mount namespaces";
    if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "needs loop devices";
    char tmpl[] = "/tmp/tq-e2e-crash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = tq::e2e::pick_ports(6, 23);
    ASSERT_NE(base_, 0);
    self_port_ = base_ + 5;
    peer_ = std::make_unique<tq::e2e::test_peer>(self, base_, self_port_);
    // Eight writer threads besides the messenger's: room for them all.
    tq::thread::init_ids(64);
  }
  void TearDown() override {
    peer_.reset();
    cp_.stop(20000);
    if (!dir_.empty()) run(launcher("stop"), dir_ + "/stop.out", 60000);
    tq::e2e::drop_run_dir(dir_, HasFailure());
  }
  std::vector<std::string> launcher(const std::string& cmd, int node = -1) {
    std::vector<std::string> a = tq::e2e::launcher_args(cmd, dir_, 1, base_, node);
    if (cmd == "start" && native()) a.insert(a.end(), {"--store", "native"});
    return a;
  }
  // Where volume `id`'s replica is read: its file, or (native store) the
  // export of it that export_native_replicas made.
  std::string replica_path(uint64_t id) const {
    if (native()) return dir_ + "/export." + std::to_string(id);
    return node_.base_dir + "/0/" + std::to_string(id) + "/tqdev";
  }
  // Native store, daemon ended: each volume as the pool holds it, after
  // the start-up check of the trash can with the daemon's data checksum
  // (a block whose new data never reached the device reads as the data it
  // replaced). "" or what failed.
  std::string export_native_replicas() {
    const uint32_t code = uint32_t(default_runtime_config().chksum_type);
    const std::string checksum(reinterpret_cast<const char*>(&code), 4);
    for (const volume& v : volumes) {
      const std::string log = dir_ + "/export.out";
      const int rc = run({TQ_VUDCK_BINARY, "--export", std::to_string(v.id), replica_path(v.id),
                          node_.base_dir + "/0/data", "--journal", node_.journal_dev, "--checksum", checksum},
                         log, 60000);
      if (rc != 0) return "tq-vudck --export of volume " + std::to_string(v.id) + ": " + read_file(log);
    }
    return "";
  }
  bool step(const std::string& line) {
    if (!cp_.send(line)) return false;
    size_t at = 0;
    auto done = cp_.wait_line(std::regex("^step done: rc=(\\d) "), std::chrono::seconds(90), seen_, &at);
    if (!done) return false;
    seen_ = at + 1;
    return done->find("rc=0") != std::string::npos;
  }
  // The status of node 0's answer; 1 when none came within `wait`.
  int32_t write(std::function<void(rpc&)> build, std::chrono::milliseconds wait) {
    auto out = std::make_shared<Probe::result>();
    (new Probe(peer_->messenger(), net::node_id(0), std::move(build), out))->send_start_event(sm::create, nullptr);
    std::unique_lock<std::mutex> l(out->mu);
    if (!out->cv.wait_for(l, wait, [&] { return out->body.has_value(); })) return 1;
    if (out->body->size() < 4) return 1;
    int32_t s = 0;
    std::memcpy(&s, out->body->data(), 4);
    return s;
  }
  // The daemon serves writes to both volumes (after a start or restart).
  bool ready(std::chrono::seconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    for (const volume& v : volumes) {
      for (;;) {
        if (write(write_blocks(v.id, probe_block, 1, seq_.fetch_add(1), f_multi | f_fua),
                  std::chrono::seconds(5)) == 0)
          break;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    return true;
  }
  // How the flushes of a round come (the round's number modulo 3).
  enum flush_kind { flush_often = 0, flush_pause = 1, flush_sparse = 2 };
  // Writers until `stop`: overlapping writes of one to three blocks over the
  // hot blocks of both volumes, a third of them FUA, and one flush in ten,
  // none in [pause_from, pause_to) after the start (flush_pause), or none
  // within 150 ms of the volume's last (flush_sparse).
  void writers(int threads, int life, std::atomic<bool>& stop, flush_kind kind = flush_often,
               std::chrono::milliseconds pause_from = {}, std::chrono::milliseconds pause_to = {}) {
    std::vector<std::thread> ts;
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int64_t> last_flush_ms[2] = {-1000, -1000};
    auto since_start = [start] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    };
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        std::mt19937_64 rng(seed_ * 131 + t);
        while (!stop.load()) {
          write_record r;
          r.life = life;
          const size_t vi = rng() % 2;
          const volume& v = volumes[vi];
          r.vol = v.id;
          bool flush = rng() % 10 == 0;
          const auto now = since_start();
          if (flush && kind == flush_pause && now >= pause_from && now < pause_to) flush = false;
          if (flush && kind == flush_sparse) {
            int64_t last = last_flush_ms[vi].load();
            flush = now.count() - last >= 150 && last_flush_ms[vi].compare_exchange_strong(last, now.count());
          }
          r.first = rng() % hot_blocks;
          r.n = flush ? 0 : 1 + uint32_t(rng() % std::min<uint64_t>(3, hot_blocks - r.first));
          r.fua = !flush && rng() % 3 == 0;
          r.gen = seq_.fetch_add(1);
          const int32_t st =
              write(flush ? flush_volume(r.vol)
                          : write_blocks(r.vol, r.first, r.n, r.gen, f_multi | (r.fua ? f_fua : 0)),
                    std::chrono::seconds(10));
          r.acked = st == 0 ? seq_.fetch_add(1) : 0;
          std::lock_guard<std::mutex> g(mu_);
          records_.push_back(r);
          if (st == 0) ++acked_;
        }
      });
    for (auto& t : ts) t.join();
  }
  // Every hot block of every replica file holds a whole generation that is
  // allowed by the acknowledged FUA writes; "" or the first fault.
  std::string check_replicas() {
    std::map<uint64_t, const write_record*> by_gen;
    for (const write_record& r : records_) by_gen[r.gen] = &r;
    for (const volume& v : volumes) {
      const std::string path = replica_path(v.id);
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return path + ": cannot open";
      std::vector<uint8_t> buf(hot_blocks * bs);
      const ssize_t got = pread(fd, buf.data(), buf.size(), 0);
      close(fd);
      if (got != ssize_t(buf.size())) return path + ": short read";
      for (uint64_t b = 0; b < hot_blocks; ++b) {
        const std::string where = "volume " + std::to_string(v.id) + (v.journal ? " (journal)" : "") + " block " +
                                  std::to_string(b);
        // The newest write the block must keep, by send order: a FUA write
        // acknowledged, or a write acknowledged before an acknowledged flush
        // of the volume was sent. The native store answers a plain write
        // from the daemon's memory, so there a flush covers only the writes
        // the same daemon answered: one answered before a kill went with
        // that daemon, whatever a restarted one flushes later.
        auto life_of = [&](const write_record& r) { return native() ? r.life : 0; };
        std::map<int, uint64_t> last_flush;  // by life_of
        for (const write_record& r : records_)
          if (r.vol == v.id && r.n == 0 && r.acked) {
            uint64_t& f = last_flush[life_of(r)];
            f = std::max(f, r.gen);
          }
        auto flushed = [&](const write_record& r) {
          const auto f = last_flush.find(life_of(r));
          return f != last_flush.end() && r.acked < f->second;
        };
        uint64_t fua_sent = 0;
        for (const write_record& r : records_)
          if (r.vol == v.id && r.n && r.acked && (r.fua || flushed(r)) && b >= r.first && b < r.first + r.n)
            fua_sent = std::max(fua_sent, r.gen);
        const auto gen = block_generation(buf.data() + b * bs, v.id, b);
        if (!gen) return where + ": not one whole block of any write (" + describe_block(buf.data() + b * bs) + ")";
        if (*gen == 0) {
          if (fua_sent) return where + ": zeros, but write " + std::to_string(fua_sent) + " was made stable";
          continue;
        }
        auto it = by_gen.find(*gen);
        if (it == by_gen.end() || it->second->vol != v.id || it->second->n == 0 || b < it->second->first ||
            b >= it->second->first + it->second->n)
          return where + ": generation " + std::to_string(*gen) + " was never written there";
        const write_record& w = *it->second;
        if (fua_sent && w.acked && w.acked < fua_sent)
          return where + ": generation " + std::to_string(w.gen) + " (acknowledged at " + std::to_string(w.acked) +
                 ") is older than stable write " + std::to_string(fua_sent);
      }
    }
    return "";
  }

  std::string dir_;
  int base_ = 0;
  int self_port_ = 0;
  tq::e2e::driven_child cp_;
  size_t seen_ = 0;
  tools::node_entry node_;
  std::unique_ptr<tq::e2e::test_peer> peer_;
  std::atomic<uint64_t> seq_{1};
  uint64_t seed_ = 0;
  std::mutex mu_;
  std::vector<write_record> records_;  // guarded by mu_ while writers run
  uint64_t acked_ = 0;                 // guarded by mu_
};

TEST_P(TargetCrashE2e, KilledTargetKeepsEveryStableWriteWhole) {
  int rounds = 2;
  if (const char* r = getenv("TQ_TARGET_CRASH_ROUNDS")) rounds = std::max(1, atoi(r));
  seed_ = std::random_device{}();
  if (const char* s = getenv("TQ_TARGET_CRASH_SEED")) seed_ = strtoull(s, nullptr, 10);
  printf("seed %lu (TQ_TARGET_CRASH_SEED replays it)\n", (unsigned long)seed_);
  SCOPED_TRACE("seed " + std::to_string(seed_));
  std::mt19937_64 rng(seed_);

  ASSERT_EQ(run(launcher("start"), dir_ + "/start.out", 120000), 0) << read_file(dir_ + "/start.out");
  std::vector<tools::node_entry> nodes;
  ASSERT_EQ(tools::parse_nodes(read_file(dir_ + "/cluster.nodes"), nodes), "");
  ASSERT_EQ(nodes.size(), 1u);
  node_ = nodes[0];
  std::vector<std::string> args = {TQ_CP_BINARY, "--cluster", dir_, "--stdin", "--record", dir_ + "/callbacks",
                                   "--external-node", std::to_string(self_port_)};
  for (const std::string& o : tq::e2e::small_pool_options()) args.push_back(o);
  ASSERT_TRUE(cp_.start(args, dir_ + "/cp.out"));
  for (const char* s : {"init_check all", "init all expect=0", "await_ready all 60000", "node_up all",
                        "volume_create all 5 1048576 replicas=1 journal=1 expect=0",
                        "volume_create all 6 1048576 replicas=1 journal=0 expect=0"})
    ASSERT_TRUE(step(s)) << s << "\n" << cp_.text();
  auto up = cp_.wait_line(std::regex("node 0 node_up -> .* 1@v(\\d+)"), std::chrono::seconds(1));
  ASSERT_TRUE(up) << cp_.text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*up, m, std::regex("1@v(\\d+)")));
  ASSERT_NO_FATAL_FAILURE(peer_->join(std::stoull(m[1])));
  ASSERT_TRUE(ready(std::chrono::seconds(60))) << read_file(dir_ + "/node0/tqd.log");

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint64_t acked_before = acked_;
    std::atomic<bool> stop{false};
    const auto kind = flush_kind(round % 3);
    const auto pause_from = std::chrono::milliseconds(rng() % 600);
    const auto pause_to = pause_from + std::chrono::milliseconds(1200 + rng() % 600);
    std::thread load([&] { writers(8, round, stop, kind, pause_from, pause_to); });
    // Killed somewhere between 0.3 and 1.5 s after the first answer of the
    // round (up to 3.3 s in a round with a pause of its flushes, so that the
    // kill may come before, in or after it).
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (acked_ > acked_before) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % (kind == flush_pause ? 3000 : 1200)));
    const int killed = run(launcher("kill", 0), dir_ + "/kill.out", 30000);
    stop.store(true);
    load.join();
    ASSERT_EQ(killed, 0) << read_file(dir_ + "/kill.out");
    ASSERT_GT(acked_, acked_before) << "nothing was acknowledged before the kill";
    if (native()) {
      // The pool as the kill left it, before the restart touches it.
      ASSERT_EQ(export_native_replicas(), "");
      const std::string fault = check_replicas();
      ASSERT_EQ(fault, "") << records_.size() << " writes, " << acked_ << " acknowledged\n"
                           << read_file(dir_ + "/node0/tqd.log");
    }

    ASSERT_EQ(run(launcher("restart", 0), dir_ + "/restart.out", 60000), 0) << read_file(dir_ + "/restart.out");
    for (const char* s : {"init 0 expect=0", "await_ready 0 60000", "node_up 0"})
      ASSERT_TRUE(step(s)) << s << "\n" << cp_.text();
    ASSERT_TRUE(ready(std::chrono::seconds(90))) << read_file(dir_ + "/node0/tqd.log");

    // The restarted daemon writes back what its log holds on its own: wait
    // (bounded) until every block is as it must be. (A native replica was
    // checked before the restart.)
    std::string fault = native() ? "" : check_replicas();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fault.empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      fault = check_replicas();
    }
    ASSERT_EQ(fault, "") << records_.size() << " writes, " << acked_ << " acknowledged\n"
                         << read_file(dir_ + "/node0/tqd.log");
    size_t fua_acked = 0, flushes = 0, lost = 0;
    for (const write_record& r : records_) {
      fua_acked += r.fua && r.acked;
      flushes += r.n == 0 && r.acked;
      lost += !r.acked;
    }
    printf("round %d: %zu requests so far, %lu acknowledged (%zu FUA writes, %zu flushes), %zu unanswered\n",
           round, records_.size(), (unsigned long)acked_, fua_acked, flushes, lost);
  }
  const std::string log = read_file(dir_ + "/node0/tqd.log");
  EXPECT_EQ(log.find("Assertion"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Stores, TargetCrashE2e, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Native" : "FileSystem"; });

}  // namespace
