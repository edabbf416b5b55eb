// The native-volume datastore over sparse files: its start-up order, a node
// without storage, refused configurations, a full pool, the store's
// question whether a volume is wanted, and a restart after kill -9.
#include "vud/vud_datastore.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "runtime/child_report_test_util.h"
#include "runtime/dprintf.h"
#include "target/target_test_util.h"
#include "vud/vud_datastore_test_util.h"
#include "vud/vud_node_test_util.h"

namespace {

namespace tqv = repl::target::tqv;
namespace fs = std::filesystem;
using namespace target_testing;
using namespace vud_testing;

// Whether `lines` appear in `log` in this order.
::testing::AssertionResult in_order(const std::string& log, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& l : lines) {
    const size_t p = log.find(l, at);
    if (p == std::string::npos)
      return ::testing::AssertionFailure() << "\"" << l << "\" not found after offset " << at << " in:\n" << log;
    at = p + l.size();
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> files_starting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

TEST(VudDataStoreStart, StartUpOrder) {
  node_files f;
  struct start_case {
    const char* name;
    bool dump;
    std::string dump_tool;  // this build's checker when empty
    size_t dumps;           // dump files under the prefix afterwards
    std::vector<std::string> lines;
  };
  const std::string pool = "Opened device " + f.pool_file(101);
  const std::vector<start_case> cases = {
      {"first start: the store is made",
       false,
       "",
       0,
       {"vud journal device: " + f.journal(), "Journal with starting block", "vud meta device: ", pool,
        "Creating target devices... ", "Replaying the journal ...", "Journal started", "Pool 101 after replay",
        "device 42 opened volume", "device 43 opened volume", "GC deleted devices..."}},
      {"second start: the journal dumped first, the store opened again",
       true,
       "",
       1,
       {"Starting Journal Dump for VUD", "Finished Journal Dump for VUD", "vud journal device: " + f.journal(),
        "Journal with starting block", "vud meta device: ", pool, "Creating target devices... ",
        "Replaying the journal ...", "Journal is clean", "Pool 101 after replay", "device 42 opened volume",
        "device 43 opened volume", "GC deleted devices..."}},
      {"a dump tool that fails: logged, the start goes on",
       true,
       "/bin/false",
       1,
       {"Starting Journal Dump for VUD", "Unable to flush journals 1", "vud journal device: " + f.journal(),
        "Journal with starting block", "vud meta device: ", pool, "Creating target devices... ",
        "Replaying the journal ...", "Journal is clean", "Pool 101 after replay", "device 42 opened volume",
        "device 43 opened volume", "GC deleted devices..."}},
  };
  for (const start_case& c : cases) {
    SCOPED_TRACE(c.name);
    node n;
    runtime_config conf = vud_conf();
    conf.vud_dump_journal_on_startup = c.dump;
    tqv::DataStore::start_options o;
    o.dump = tqv::journal_dump_programs::daemon();
    o.dump->prefix = f.md() + "/vud_journal_dumps";
    if (!c.dump_tool.empty()) o.dump->dump_tool = c.dump_tool;
    n.start(three_volumes(), f.storage(), conf, o);
    ASSERT_EQ(n.init_status, tq::Status::ok) << n.log;
    EXPECT_TRUE(in_order(n.log, c.lines));
    EXPECT_EQ(n.log.find("no longer valid"), std::string::npos) << n.log;
    // Every target id this store serves has a handler; nothing else does.
    for (MsgId id : tqv::DataStore::handler_ids()) EXPECT_TRUE(n.t->handler(id).run) << int(id);
    EXPECT_EQ(tqv::DataStore::handler_ids().size(), 21u);
    EXPECT_FALSE(n.t->handler(MsgId::device_scan).run);
    EXPECT_NE(n.ds->get_device_fh(42), tqv::invalid_fh);
    EXPECT_NE(n.ds->get_device_fh(43), tqv::invalid_fh);
    EXPECT_FALSE(n.ds->get_vud_device(44));
    // 42 has replicas on three nodes, 43 is mounted elsewhere: both stable.
    EXPECT_TRUE(n.ds->get_vud_device(42)->vud_stable());
    EXPECT_TRUE(n.ds->get_vud_device(43)->vud_stable());
    const std::vector<std::string> dumps = files_starting(f.md(), "vud_journal_dumps_");
    ASSERT_EQ(dumps.size(), c.dumps);
    for (const std::string& d : dumps) EXPECT_EQ(d.substr(d.size() - 3), ".gz");
    if (!c.dump) EXPECT_EQ(n.log.find("Journal Dump"), std::string::npos) << n.log;
    n.stop();
    EXPECT_NE(n.log.find("Journal stopped"), std::string::npos) << n.log;
  }
}

// All pools down: the store is never opened, storage messages are
// answered as errors, a volume added here gets a device without a volume
// (and the process goes on), and the stop does not stop a store.
TEST(VudDataStoreStart, NodeWithoutStorage) {
  node_files f;
  node n;
  n.start(three_volumes({PoolState::down}), f.storage());
  ASSERT_EQ(n.init_status, tq::Status::ok) << n.log;
  EXPECT_TRUE(n.ds->is_storage_head());
  EXPECT_EQ(n.ds->vud_cookie(), nullptr);
  EXPECT_FALSE(fs::exists(f.pool_file(101)));
  EXPECT_EQ(n.log.find("vud journal device"), std::string::npos) << n.log;
  // Every storage message is answered -5 (a write of volume 42, held here).
  for (MsgId id : repl::target::DataStoreInterface::storage_down_ids()) {
    SCOPED_TRACE(int(id));
    auto h = n.t->handler(id);
    ASSERT_TRUE(h.run);
    rpc::uptr m = rpc::make_heap();
    m->make_request<net::rdwr_req>(MsgId::write, 7, dm::dev_id(42), io::off(0), io::len32(4096), 0u, 0,
                                   net::Timestamp{});
    n.t->clear_bodies();
    h.run(std::move(m));
    const auto bodies = n.t->bodies();
    ASSERT_EQ(bodies.size(), 1u);
    int32_t st;
    std::memcpy(&st, bodies[0].data(), 4);
    EXPECT_EQ(st, -5);
  }
  n.logged([&] { n.ds->block_state_change(9, BlockUpdateType::add, volume(45, {1, 2}, 9), 0, {}, {}); });
  EXPECT_NE(n.log.find("Device cannot be created since system was started without storage"), std::string::npos)
      << n.log;
  tq::intrusive_ptr<tqv::Device> d = n.ds->get_vud_device(45);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->fh(), tqv::invalid_fh);
  n.stop();
  EXPECT_EQ(n.log.find("Journal stopped"), std::string::npos) << n.log;
  EXPECT_EQ(n.log.find("Shutting down pools"), std::string::npos) << n.log;
}

// Control-plane input the store would end the process on is refused
// before any pool is opened; the process goes on.
TEST(VudDataStoreStart, RefusedConfigurations) {
  struct refused_case {
    const char* name;
    std::vector<PoolState> pools;
    std::function<void(config::Storage&, const node_files&)> change;
    bool hold_journal = false;  // another store holds the journal device
  };
  const auto rewrite_journal = [](const node_files& f, uint64_t size, uint8_t fill) {
    fs::resize_file(f.journal(), 0);
    fs::resize_file(f.journal(), size);
    if (fill == 0) return;
    std::fstream j(f.journal(), std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(4096, char(fill));
    j.write(garbage.data(), std::streamsize(garbage.size()));
  };
  const std::vector<refused_case> cases = {
      {"two pools listed, one described", {PoolState::up, PoolState::up}, nullptr},
      {"one pool listed, two described", {PoolState::up},
       [](config::Storage& s, const node_files&) { s.pool_info.push_back(s.pool_info[0]); }},
      {"metadata device missing", {PoolState::up},
       [](config::Storage& s, const node_files& f) { s.pool_info[0].base_dir_md = f.dir + "/nothing"; }},
      {"metadata device relative", {PoolState::up},
       [](config::Storage& s, const node_files&) { s.pool_info[0].base_dir_md = "md/meta"; }},
      {"metadata device a directory", {PoolState::up},
       [](config::Storage& s, const node_files& f) { s.pool_info[0].base_dir_md = f.md(); }},
      {"journal device missing", {PoolState::up},
       [](config::Storage& s, const node_files& f) { s.journal_device = f.dir + "/nothing"; }},
      {"journal device relative", {PoolState::up},
       [](config::Storage& s, const node_files&) { s.journal_device = "journal"; }},
      {"journal device a directory", {PoolState::up},
       [](config::Storage& s, const node_files& f) { s.journal_device = f.md(); }},
      {"journal device below 1 GiB", {PoolState::up},
       [&](config::Storage&, const node_files& f) { rewrite_journal(f, kGiB / 2, 0); }},
      {"journal device of garbage", {PoolState::up},
       [&](config::Storage&, const node_files& f) { rewrite_journal(f, kGiB, 0x5f); }},
      {"journal device held by another store", {PoolState::up}, nullptr, true},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.name);
    node_files f({101, 102});
    config::Storage st = f.storage();
    if (c.change) c.change(st, f);
    const int held = c.hold_journal ? ::open(f.journal().c_str(), O_RDWR | O_CLOEXEC) : -1;
    if (c.hold_journal) ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    node n;
    n.start(three_volumes(c.pools), st);
    if (held >= 0) ::close(held);
    EXPECT_EQ(n.init_status, tq::Status::invalid_value) << n.log;
    EXPECT_EQ(n.ds->vud_cookie(), nullptr);
    EXPECT_FALSE(fs::exists(f.pool_file(101)));
    EXPECT_NE(n.log.find("refused"), std::string::npos) << n.log;
  }
}

constexpr uint64_t kPatternOff = 4 << 20;
constexpr size_t kPatternLen = 1 << 20;
constexpr uint64_t kPatternTime = 0x1234;

std::vector<uint8_t> pattern() {
  std::vector<uint8_t> p(kPatternLen);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t((i * 7 + i / 4096) & 0xff);
  return p;
}

// A write's buffer (block-aligned: the store may write it with direct
// I/O); the test waits on the store's counters, not on it.
class test_buf final : public tqv::data_buf_interface {
 public:
  test_buf(uint64_t off, const std::vector<uint8_t>& data)
      : data_buf_interface(io::range(io::off(off), io::len(int64_t(data.size())))) {
    if (posix_memalign(&mem_, 4096, data.size()) != 0) abort();
    memcpy(mem_, data.data(), data.size());
    iov_.iov_base = mem_;
    iov_.iov_len = data.size();
  }
  ~test_buf() override { free(mem_); }
  io::data_desc get_data() override { return io::data_desc{&iov_, 1}; }
  void fsync_done(bool) override {}
  void write_done() override {}
  void stable() override {}

 private:
  void* mem_ = nullptr;
  iovec iov_{};
};

// Writes `data` at `off` into the volume of `dev` as of {version, time}
// and waits until the store has committed it to the block map and synced
// it; the completions then run here. False when the store did not answer
// in time.
bool write_durable(tqv::DataStore& ds, dm::dev_id dev, uint64_t off, const std::vector<uint8_t>& data,
                   uint64_t time, cdb::version version) {
  tq::intrusive_ptr<tqv::Device> d = ds.get_vud_device(dev);
  if (!d || d->fh() == tqv::invalid_fh) return false;
  std::vector<uint32_t> crcs(data.size() / 4096);
  for (size_t i = 0; i < crcs.size(); ++i) crcs[i] = tqv::vud_crc_calculate(data.data() + i * 4096, 4096);
  io::data_buf::ref b(new test_buf(off, data), tq::ref_action::adopt);
  const uint64_t seq = d->flush_record().last_write_seq() + 1;
  ds.write(d->fh(), static_cast<tqv::data_buf_interface&>(*b), crcs.data(), time, version);
  (void)tw_fsync(d->fh(), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (d->flush_record().last_flush_seq() < seq || d->flush_record().last_stable_seq() < seq) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  tqv::CallbackHandler* h = tqv::CallbackHandler::instance();
  while (h->queued() != 0) h->do_work();
  return true;
}

// A full pool fails the operation that needed room, with -28 and an ERROR
// line; the node goes on, and the same operation succeeds once there is
// room again.
TEST(VudDataStoreFaults, FullPoolFailsTheOperation) {
  struct full_case {
    const char* name;
    std::function<tq::Status(tqv::DataStore&)> op;
    const char* line;
  };
  const std::vector<full_case> cases = {
      {"a volume added here",
       [](tqv::DataStore& ds) {
         ds.block_state_change(9, BlockUpdateType::add, volume(45, {1, 2}, 9), 0, {}, {});
         tq::intrusive_ptr<tqv::Device> d = ds.get_vud_device(45);
         if (!d) return tq::Status::no_entry;
         return d->fh() == tqv::invalid_fh ? tq::Status::no_space : tq::Status::ok;
       },
       "device 45 not created, pool 101 on 1 is full"},
      {"a clone", [](tqv::DataStore& ds) { return ds.clone(42, 9042, true); }, "no clone 9042 of device 42"},
      {"a migrate", [](tqv::DataStore& ds) { return ds.migrate(dm::pool_id(101), 42, 43); },
       "volume 43 not migrated, pool 101 on 1 is full"},
  };
  for (const full_case& c : cases) {
    SCOPED_TRACE(c.name);
    node_files f;
    node n;
    n.start(three_volumes(), f.storage());
    ASSERT_EQ(n.init_status, tq::Status::ok) << n.log;
    vud_testing::set_pool_full(n.ds->vud_cookie(), 101, true);
    tq::Status st;
    n.logged([&] { st = c.op(*n.ds); });
    EXPECT_EQ(st, tq::Status::no_space);
    EXPECT_NE(n.log.find("level=ERROR"), std::string::npos) << n.log;
    EXPECT_NE(n.log.find(c.line), std::string::npos) << n.log;
    vud_testing::set_pool_full(n.ds->vud_cookie(), 101, false);
    if (std::string(c.name) == "a volume added here") {
      // The device is built again from its state on the next change.
      n.ds->block_state_change(10, BlockUpdateType::remove, volume(45, {1, 2}, 10), 0, {}, {});
      EXPECT_EQ(c.op(*n.ds), tq::Status::ok);
    } else {
      EXPECT_EQ(c.op(*n.ds), tq::Status::ok);
    }
  }
}

// The store asks, for each volume it loads, whether it is still wanted.
TEST(VudDataStoreFaults, VolumeExists) {
  node_files f;
  node n;
  cdb::ClusterState cs = three_volumes();
  cs.devices.push_back(volume(46, {2, 3}, 7, {1}));  // this node is being added
  n.start(cs, f.storage());
  ASSERT_EQ(n.init_status, tq::Status::ok) << n.log;
  void* cookie = static_cast<repl::target::DataStoreInterface*>(n.ds.get());
  struct exists_case {
    const char* name;
    uint32_t pool;
    uint64_t id;
    bool want;
  };
  const exists_case cases[] = {
      {"held here, its pool", 101, 42, true},
      {"held here, another pool", 102, 42, false},
      {"being added here", 101, 46, true},
      {"held by other nodes only", 101, 44, false},
      {"unknown", 101, 77, false},
  };
  for (const exists_case& c : cases) EXPECT_EQ(tqv::vud_volume_exists(cookie, c.pool, c.id), c.want) << c.name;
  n.ds->block_state_change(8, BlockUpdateType::remove, volume(42, {1, 2, 3}, 8), 0, {}, {});
  EXPECT_FALSE(tqv::vud_volume_exists(cookie, 101, 42)) << "removed";
}

// Whether the store serves a volume with id `id` in pool 101.
bool served(tqv::DataStore& ds, uint64_t id) {
  uint64_t bytes = 0;
  return tw_usage(ds.vud_cookie(), 101, id, 0, &bytes) == 0;
}

// A migration starts the destination's replica again from a copy of the
// source's volume, whether the destination had a volume or not: the copy is
// served under the destination's id (the temporary id is gone, an old
// volume is retired and its blocks freed), and a restart finds it there.
TEST(VudDataStoreVolumes, MigrateStartsTheDestinationFromTheSource) {
  struct migrate_case {
    const char* name;
    dm::dev_id dst;
    bool had_volume;
  };
  const migrate_case cases[] = {{"onto a device with a volume", 43, true},
                                {"onto a device without a volume", 45, false}};
  constexpr uint64_t kOldOff = 16 << 20;  // written only to the destination's old volume
  for (const migrate_case& c : cases) {
    SCOPED_TRACE(c.name);
    node_files f;
    cdb::ClusterState cs = three_volumes();
    {
      node n;
      n.start(cs, f.storage());
      ASSERT_EQ(n.init_status, tq::Status::ok) << n.log;
      // 45 is added while the pool is full: its device has no volume.
      vud_testing::set_pool_full(n.ds->vud_cookie(), 101, true);
      n.logged([&] { n.ds->block_state_change(9, BlockUpdateType::add, volume(45, {1, 2}, 9), 0, {}, {}); });
      vud_testing::set_pool_full(n.ds->vud_cookie(), 101, false);
      ASSERT_TRUE(write_durable(*n.ds, 42, kPatternOff, pattern(), kPatternTime, 7));
      if (c.had_volume) ASSERT_TRUE(write_durable(*n.ds, c.dst, kOldOff, pattern(), 3, 3));
      uint64_t before = 0;
      ASSERT_EQ(tw_poolUsage(n.ds->vud_cookie(), 101, &before), 0);
      const tqv::FileHandle old = n.ds->get_device_fh(c.dst);
      EXPECT_EQ(old != tqv::invalid_fh, c.had_volume);
      tq::Status st;
      n.logged([&] { st = n.ds->migrate(dm::pool_id(101), 42, c.dst); });
      ASSERT_EQ(st, tq::Status::ok) << n.log;
      const tqv::FileHandle now = n.ds->get_device_fh(c.dst);
      ASSERT_NE(now, tqv::invalid_fh);
      EXPECT_NE(now, old);
      EXPECT_TRUE(served(*n.ds, c.dst));
      EXPECT_FALSE(served(*n.ds, c.dst | tqv::migrate_temp_bits)) << "the temporary id is still served";
      EXPECT_TRUE(read_back(*n.ds, now, kPatternOff, kPatternLen) == pattern()) << "the destination holds the source's data";
      EXPECT_TRUE(read_back(*n.ds, now, kOldOff, kPatternLen) == std::vector<uint8_t>(kPatternLen, 0))
          << "the destination still shows its old volume";
      EXPECT_TRUE(read_back(*n.ds, n.ds->get_device_fh(42), kPatternOff, kPatternLen) == pattern());
      EXPECT_EQ(n.ds->get_vud_device(c.dst)->flush_record().last_write_seq(), 0u) << "a new volume starts at 1";
      // The destination is served under its own id: another write lands.
      ASSERT_TRUE(write_durable(*n.ds, c.dst, 0, std::vector<uint8_t>(4096, 0x5a), 9, 9));
      EXPECT_EQ(read_back(*n.ds, now, 0, 4096), std::vector<uint8_t>(4096, 0x5a));
      if (c.had_volume) {
        // The retired volume's own blocks go back to the pool.
        const auto freed = [&] {
          uint64_t used = 0;
          return tw_poolUsage(n.ds->vud_cookie(), 101, &used) == 0 && used + kPatternLen / 2 <= before;
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!freed() && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(freed()) << "the old volume's blocks were not freed";
      }
      n.stop();
    }
    EXPECT_EQ(vud_testing::pool_problems(f.pool_file(101), f.journal()), std::vector<std::string>{});
    // A restart finds the copy under the destination's id.
    if (!c.had_volume) cs.devices.push_back(volume(45, {1, 2}, 9));
    node n;
    n.start(cs, f.storage());
    ASSERT_EQ(n.init_status, tq::Status::ok) << n.log;
    EXPECT_EQ(n.log.find("no longer valid"), std::string::npos) << n.log;
    const tqv::FileHandle fh = n.ds->get_device_fh(c.dst);
    ASSERT_NE(fh, tqv::invalid_fh);
    EXPECT_TRUE(read_back(*n.ds, fh, kPatternOff, kPatternLen) == pattern());
    EXPECT_EQ(read_back(*n.ds, fh, 0, 4096), std::vector<uint8_t>(4096, 0x5a));
    EXPECT_FALSE(served(*n.ds, c.dst | tqv::migrate_temp_bits));
  }
}

// A replica this node no longer holds is deleted once every request on its
// device has drained (FreeDevStorage), and the store frees its blocks: the
// pool's count of blocks in use drops by what the volume held, and the
// stopped pool is clean for the offline checker.
TEST(VudDataStoreVolumes, RemovalFreesTheBlocksOnceDrained) {
  node_files f;
  {
    node n;
    n.start(three_volumes(), f.storage());
    ASSERT_EQ(n.init_status, tq::Status::ok) << n.log;
    ASSERT_TRUE(write_durable(*n.ds, 42, kPatternOff, pattern(), kPatternTime, 7));
    uint64_t before = 0;
    ASSERT_EQ(tw_poolUsage(n.ds->vud_cookie(), 101, &before), 0);
    tq::intrusive_ptr<tqv::Device> d = n.ds->get_vud_device(42);
    ASSERT_TRUE(d);
    auto req = d->barrier.try_enter(repl::target::EventSet{repl::target::EventType::request});
    ASSERT_TRUE(req);
    // This node leaves the volume's set.
    n.logged([&] {
      n.ds->block_state_change(8, BlockUpdateType::change, volume(42, {2, 3}, 8), 0, {}, {});
      sm::testing::drain();
    });
    EXPECT_NE(n.log.find("Removing device 42 storage on 1."), std::string::npos) << n.log;
    EXPECT_TRUE(d->has_volume()) << "deleted under a request";
    EXPECT_TRUE(served(*n.ds, 42));
    n.logged([&] {
      d->barrier.complete(req, repl::target::EventSet{repl::target::EventType::request});
      sm::testing::drain();
    });
    EXPECT_NE(n.log.find("Removing backing storage for device 42"), std::string::npos) << n.log;
    EXPECT_FALSE(d->has_volume());
    EXPECT_FALSE(served(*n.ds, 42));
    const auto freed = [&] {
      uint64_t used = 0;
      return tw_poolUsage(n.ds->vud_cookie(), 101, &used) == 0 && used + kPatternLen / 2 <= before;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!freed() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(freed()) << "the removed volume's blocks were not freed";
    n.stop();
  }
  EXPECT_EQ(vud_testing::pool_problems(f.pool_file(101), f.journal()), std::vector<std::string>{});
  // The next start neither finds nor makes the volume.
  cdb::ClusterState cs = three_volumes();
  cs.devices[0] = volume(42, {2, 3}, 8);
  node n;
  n.start(cs, f.storage());
  ASSERT_EQ(n.init_status, tq::Status::ok) << n.log;
  EXPECT_FALSE(n.ds->get_vud_device(42));
  EXPECT_FALSE(served(*n.ds, 42));
}

// ---- restart after kill -9 ----

constexpr const char* kChildEnv = "TQ_VUD_DS_CHILD";

// The child: starts the datastore over the files (replaying what the last
// one left), writes the pattern into volume 42 and waits until the store
// reports it durable, says "G", then waits to be killed.
TEST(VudDataStoreChild, Run) {
  const char* e = getenv(kChildEnv);
  if (e == nullptr) GTEST_SKIP() << "the child of VudDataStoreRestart.KillNineThenStartAgain";
  node_files* files = new node_files;  // never removed: the parent owns the directory
  files->dir = e;
  node* n = new node;  // never stopped: the process is killed
  n->start(three_volumes(), files->storage());
  if (!n->init_status.is_ok()) _exit(4);
  if (!write_durable(*n->ds, 42, kPatternOff, pattern(), kPatternTime, 7)) _exit(6);
  if (::write(3, "G\n", 2) != 2) _exit(3);
  for (;;) pause();
}

TEST(VudDataStoreRestart, KillNineThenStartAgain) {
  node_files f;
  {
    // The first start makes the store, the volumes and a clean journal.
    node n;
    n.start(three_volumes(), f.storage());
    ASSERT_EQ(n.init_status, tq::Status::ok) << n.log;
  }
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const pid_t pid = vud_testing::spawn_child_test("VudDataStoreChild.Run", kChildEnv, f.dir, p[1]);
  ::close(p[1]);
  ASSERT_GT(pid, 0);
  tq::testing::child_report rep(p[0]);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!rep.ready() && !rep.eof() && std::chrono::steady_clock::now() < end) rep.read_some(100);
  const bool ready = rep.ready();
  ::kill(pid, SIGKILL);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(ready) << "the child did not write and sync in time: " << rep.tail(4096);
  {
    node n;
    n.start(three_volumes(), f.storage());
    ASSERT_EQ(n.init_status, tq::Status::ok) << n.log;
    EXPECT_EQ(n.log.find("Journal is clean"), std::string::npos) << "a killed store left its journal clean";
    EXPECT_TRUE(in_order(n.log, {"Replaying the journal ...", "Pool 101 after replay", "device 42 opened volume",
                                 "device 43 opened volume"}));
    EXPECT_EQ(n.log.find("no longer valid"), std::string::npos) << n.log;
    const tqv::FileHandle fh = n.ds->get_device_fh(42);
    ASSERT_NE(fh, tqv::invalid_fh);
    std::vector<net::Timestamp> ts(kPatternLen / 4096);
    std::vector<uint32_t> csum(kPatternLen / 4096);
    EXPECT_TRUE(read_back(*n.ds, fh, kPatternOff, kPatternLen, ts.data(), csum.data()) == pattern())
        << "the durable write did not survive the kill";
    EXPECT_EQ(ts[0].version_, 7u);
    EXPECT_EQ(ts[0].time_, kPatternTime);
    // A clean read leaves every timestamp zero.
    EXPECT_TRUE(read_back(*n.ds, fh, kPatternOff, kPatternLen, ts.data(), csum.data(), true) == pattern());
    EXPECT_EQ(ts[3].version_, 0u);
    EXPECT_EQ(ts[3].time_, 0u);
    n.stop();
  }
  node n;
  n.start(three_volumes(), f.storage());
  ASSERT_EQ(n.init_status, tq::Status::ok) << n.log;
  EXPECT_NE(n.log.find("Journal is clean"), std::string::npos) << "a clean stop left the journal to replay:\n"
                                                               << n.log;
  EXPECT_NE(n.ds->get_device_fh(42), tqv::invalid_fh);
}

}  // namespace
