// End-to-end: the block timestamps of a replica node survive kill -9. Three
// daemons hold a three-replica volume mounted on node 0, with a timestamp
// map of 256 entries and a 1 MiB write log. Node 1 is killed first, so that
// every block written afterwards keeps a record naming the nodes that hold
// it; writes through node 0's driver stand-in then move node 2's map into
// its level files (flushes to level 1) and into checkpoints (the log asks
// for its space back) many times over. This process, joined to the cluster
// as node 3, lists node 2's timestamps of the volume (get_timestamps) once
// they have settled: every block written must be there. Node 2 is then
// killed, restarted and initialised again, and its listing must be the
// same record for record. Needs root, mount namespaces and loop devices;
// skips without.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "tools/e2e/test_peer.h"
#include "tools/e2e/volume_e2e_util.h"

namespace {

using namespace std::chrono_literals;
using tq::e2e::MiB;
using tq::e2e::read_file;

constexpr uint32_t self = 3;
constexpr uint32_t replica_node = 2;
// 256 map entries before a flush to level 1 (each entry is charged 160
// bytes), against a volume of 1024 blocks.
constexpr uint64_t timestamp_mem = 256 * 160;
constexpr uint64_t log_size = 1 * MiB;

// One block's answer, as compared before and after the restart.
struct entry {
  uint64_t version, time;
  uint32_t node, num_nodes;
  std::vector<uint32_t> stable;
  bool operator==(const entry&) const = default;
};
using listing = std::map<uint64_t, entry>;  // by byte offset

std::string describe(const entry& e) {
  std::string s = "v" + std::to_string(e.version) + " t" + std::to_string(e.time) + " n" + std::to_string(e.node) +
                  " stable{";
  for (uint32_t n : e.stable) s += std::to_string(n) + ",";
  return s + "}";
}

class TimestampLevelsE2e : public tq::e2e::VolumeClusterE2e {
 protected:
  std::vector<std::string> cp_args() const override {
    return {"--option", "timestamp_mem=" + std::to_string(timestamp_mem), "--option", "shm_data_size=8388608",
            "--external-node", std::to_string(peer_port())};
  }
  std::string volume_settings() const override { return "journal=1"; }
  int launch(const std::string& cmd, const std::string& out, int node = -1) override {
    auto a = launcher(cmd, node);
    if (cmd == "start") a.insert(a.end(), {"--log-size", std::to_string(log_size)});
    return tq::e2e::run(a, out, 120000);
  }
  // Past the nine ports of the three daemons, in this process's block.
  int peer_port() const { return base_ + 12; }

  void TearDown() override {
    peer_.reset();
    VolumeClusterE2e::TearDown();
  }

  // Joins as node 3 at the version node 0 came up with.
  void join() {
    auto up = cp_.wait_line(std::regex("node 0 node_up -> .* 3@v(\\d+)"), 1s);
    ASSERT_TRUE(up) << cp_.text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*up, m, std::regex("3@v(\\d+)")));
    peer_ = std::make_unique<tq::e2e::test_peer>(self, base_, peer_port());
    ASSERT_NO_FATAL_FAILURE(peer_->join(std::stoull(m[1])));
  }

  // Node 2's whole listing of the volume; nullopt when a page was not
  // answered or malformed (`why` says how).
  std::optional<listing> list(std::string& why, uint32_t node = replica_node) {
    const auto records = peer_->list_timestamps(node, volume, why);
    if (!records) return std::nullopt;
    listing out;
    for (const auto& [off, r] : *records) {
      // A write's timestamp node carries part of the coordinator's request
      // id; the write log keeps its low 16 bits, which is all a replayed
      // entry has.
      entry e{r.ts_.version_, r.ts_.time_, r.ts_.node_.val_ & 0xFFFFu, r.num_nodes_, {}};
      for (uint32_t k = 0; k < r.num_nodes_; ++k) e.stable.push_back(r.stable_nodes_[k].val_);
      out[off] = e;
    }
    return out;
  }
  // The listing once two in a row, `gap` apart, agree (write-done notices
  // still arriving change the stable nodes).
  std::optional<listing> settled_list(std::string& why, std::chrono::milliseconds gap) {
    std::optional<listing> last = list(why);
    for (const auto end = tq::e2e::clock_type::now() + 60s; last && tq::e2e::clock_type::now() < end;) {
      std::this_thread::sleep_for(gap);
      auto now = list(why);
      if (!now) return now;
      if (*now == *last) return now;
      last = std::move(now);
    }
    if (last) why = "never settled";
    return std::nullopt;
  }
  // The first difference of `got` from `want`, or "".
  static std::string difference(const listing& want, const listing& got) {
    for (const auto& [off, e] : want) {
      auto it = got.find(off);
      if (it == got.end()) return "block at " + std::to_string(off) + " (" + describe(e) + ") is gone";
      if (!(it->second == e))
        return "block at " + std::to_string(off) + ": " + describe(it->second) + ", was " + describe(e);
    }
    for (const auto& [off, e] : got)
      if (want.count(off) == 0) return "block at " + std::to_string(off) + " (" + describe(e) + ") is new";
    return "";
  }

  std::unique_ptr<tq::e2e::test_peer> peer_;
};

TEST_F(TimestampLevelsE2e, ReplicaNodeListsTheSameTimestampsAfterKillNine) {
  ASSERT_NO_FATAL_FAILURE(join());

  // With every replica up a block's entry goes once all three hold it; with
  // node 1 down each block written keeps a record naming the nodes that do.
  ASSERT_EQ(launch("kill", dir_ + "/kill1.out", 1), 0) << read_file(dir_ + "/kill1.out");
  // A write that finds node 1 gone gets it marked down.
  std::vector<bool> written(volume_size / 4096, false);
  if (write(0, 4096) == 0) written[0] = true;
  ASSERT_TRUE(cp_.wait_line(std::regex("^mark down: node 1 version \\d+"), 60s)) << cp_.text();
  for (const char* n : {"0", "2"})
    ASSERT_TRUE(cp_.wait_line(std::regex(std::string("^node ") + n + ": NodeDown about=1 version=\\d+ -> ok"), 30s))
        << cp_.text();

  // Writes of one to eight blocks all over the volume, some FUA, a flush
  // now and then.
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 700; ++i) {
    const uint32_t blocks = 1 + uint32_t(rng() % 8);
    const uint64_t first = rng() % (volume_size / 4096 - blocks + 1);
    if (i % 50 == 49) {
      ASSERT_EQ(local_.flush(volume), 0) << "flush " << i;
    }
    ASSERT_EQ(write(first * 4096, blocks * 4096, rng() % 4 == 0 ? kdrv::local_fua : 0), 0) << "write " << i;
    for (uint32_t b = 0; b < blocks; ++b) written[first + b] = true;
  }
  ASSERT_EQ(local_.flush(volume), 0);

  std::string why;
  const auto before = settled_list(why, 1000ms);
  ASSERT_TRUE(before) << why;
  uint64_t blocks_written = 0;
  for (uint64_t b = 0; b < written.size(); ++b) {
    if (!written[b]) continue;
    ++blocks_written;
    auto it = before->find(b * 4096);
    ASSERT_NE(it, before->end()) << "block " << b << " was written but has no timestamp on node 2";
    EXPECT_NE(it->second.time, 0u) << "block " << b;
  }
  EXPECT_EQ(before->size(), blocks_written);
  size_t with_stable = 0;
  for (const auto& [off, e] : *before) with_stable += e.num_nodes > 0;

  // The map went to disk on node 2: a level file with records and a
  // checkpoint (its metadata tmpfs is seen through the daemon's root).
  {
    const std::string md = "/proc/" + std::to_string(std::stoi(read_file(node_file(int(replica_node), "tqd.pid")))) +
                           "/root" + node_file(int(replica_node), "md");
    std::string names;
    bool l1 = false, checkpoint = false;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(md, ec)) {
      const std::string name = f.path().filename();
      const uint64_t size = f.file_size();
      names += name + " (" + std::to_string(size) + ") ";
      l1 = l1 || (name == "timestamps.l1" && size > 4096);
      checkpoint = checkpoint || name == "timestamp.checkpoint";
    }
    EXPECT_TRUE(l1 && checkpoint) << md << ": " << names << ec.message();
    printf("node 2 lists %zu blocks (%zu with stable nodes); %s\n", before->size(), with_stable, names.c_str());
  }

  ASSERT_EQ(launch("kill", dir_ + "/kill2.out", int(replica_node)), 0) << read_file(dir_ + "/kill2.out");
  ASSERT_EQ(launch("restart", dir_ + "/restart.out", int(replica_node)), 0) << read_file(dir_ + "/restart.out");
  for (const char* s : {"init_check 2 expect=0", "node_rejoin 2", "init 2 expect=0", "await_ready 2 60000"})
    ASSERT_TRUE(step(s)) << s << "\n" << cp_.text();

  // The restarted node answers from its level files, checkpoint and log.
  std::optional<listing> after;
  for (const auto end = tq::e2e::clock_type::now() + 30s; !after && tq::e2e::clock_type::now() < end;) {
    after = list(why);
    if (!after) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(after) << why << "\n" << read_file(node_file(int(replica_node), "tqd.log"));
  EXPECT_EQ(difference(*before, *after), "") << before->size() << " blocks listed before the kill";

  for (int n : {0, 2}) {
    const std::string log = read_file(node_file(n, "tqd.log"));
    EXPECT_EQ(log.find("Assertion"), std::string::npos) << "node " << n << "\n" << log;
  }
}

}  // namespace
