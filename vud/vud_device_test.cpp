// Devices of the native volume store over a started store on sparse files:
// the stable rule as the replica set and mount change, what a cluster change
// does to the volume (resize, removal once drained, add complete), a
// replica-add transfer failed by removal or unmount, migration, the storage
// release after shut-down, control-plane input the store would die on, and
// a flush that waits for the data device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/request_bodies.h"
#include "runtime/checksum.h"
#include "runtime/sm_test_util.h"
#include "target/repl_add_target_request_base.h"
#include "target/target_test_util.h"
#include "vud/tw_io.h"
#include "vud/vud_device.h"
#include "vud/vud_device_test_util.h"

namespace {

namespace tqv = repl::target::tqv;
using target_testing::me;
using target_testing::vol;
using tqv::CallbackHandler;
using tqv::Device;
using tqv::invalid_fh;
using vud_device_testing::block_bytes;
using vud_device_testing::view;
using vud_device_testing::write_blocks;

constexpr uint32_t here_pool = 5;  // the store's pool (journal_store)
constexpr uint32_t nowhere = 0xFFFFFFFFu;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t tw_pool_bytes = 1ull << 30;  // sparse

// Volume `id` of `size` bytes in one set of `nodes` (this node's replica in
// pool 5), with `adding` being added, mounted on `mounted`.
cdb::block_state volume(std::vector<uint32_t> nodes, uint32_t mounted, std::vector<uint32_t> adding = {},
                        uint64_t size = 64 * kMiB, dm::dev_id id = vol, cdb::version v = 7) {
  cdb::block_state b;
  b.version = v;
  b.dev_id = id;
  b.size = io::off(size);
  b.mounted_on = net::node_id(mounted);
  dm::node_list list, add;
  std::vector<dm::pool_id> pools, add_pools;
  const auto pool_of = [](uint32_t n) { return dm::pool_id(n == me ? here_pool : 100 + n); };
  for (uint32_t n : nodes) {
    list.push_back(net::node_id(n));
    pools.push_back(pool_of(n));
  }
  for (uint32_t n : adding) {
    add.push_back(net::node_id(n));
    add_pools.push_back(pool_of(n));
  }
  b.repl_sets.push_back(cdb::repl_set(0, list, list, add, {}, pools, add_pools, {}));
  return b;
}

// The target datastore the devices see, over the test's store.
class store_ds final : public repl::target::DataStoreInterface, public tqv::VolumeHost {
 public:
  using DataStoreInterface::DataStoreInterface;
  using DataStoreInterface::set_this_node_state;
  using DataStoreInterface::unload_devices;

  void* vud_cookie() const noexcept override { return cookie; }
  bool enter_state_change() noexcept override {
    entered.fetch_add(1);
    if (!stopped.load()) return true;
    entered.fetch_sub(1);
    return false;
  }
  void leave_state_change() noexcept override { entered.fetch_sub(1); }

  void* cookie = nullptr;
  CallbackHandler* handler = nullptr;
  std::atomic<bool> stopped{false};
  std::atomic<int> entered{0};
  // Builds the device (a test's own kind when set).
  std::function<Device*(const cdb::block_state&)> make;
  std::vector<tq::Status> init_status;
  // One write-tracking record per volume, as the store keeps one cookie.
  std::map<dm::dev_id, std::shared_ptr<Device::bufs_to_flush>> records;
  std::shared_ptr<Device::bufs_to_flush> record(dm::dev_id id) {
    auto& r = records[id];
    if (!r) r = std::make_shared<Device::bufs_to_flush>(id, handler);
    return r;
  }

 protected:
  tq::intrusive_ptr<repl::target::DeviceInterface> make_device(const cdb::block_state& st) override {
    Device* d = make ? make(st) : new Device(shared_from_this(), *this, st, record(st.dev_id), handler);
    tq::intrusive_ptr<repl::target::DeviceInterface> ref(d, tq::ref_action::adopt);
    init_status.push_back(d->init_volume(st));
    return ref;
  }
  void free_dev_storage(tq::intrusive_ptr<repl::target::DeviceInterface>) override {}
  void writeback_runtime_config_change(const runtime_config&) override {}
};

// Store threads answer on their own time; a test waits for them.
template <class P>
bool eventually(P&& pred) {
  return tq::testing::wait_until(std::forward<P>(pred), std::chrono::seconds(60));
}

struct fixture {
  target_testing::rcu_registration rcu;
  vud_device_testing::test_store s{tw_pool_bytes};
  tq::thread_pool pool;  // never started: the test runs the handler's work
  CallbackHandler handler{pool};
  std::shared_ptr<target_testing::transport> t = std::make_shared<target_testing::transport>(net::node_id(me));
  std::shared_ptr<engine_testing::RecordingCluster> cluster = std::make_shared<engine_testing::RecordingCluster>();
  std::shared_ptr<store_ds> ds;

  explicit fixture(std::vector<cdb::block_state> vols, bool storage = true) {
    sm::testing::ensure_engine();
    EXPECT_EQ(s.start_status(), 0) << s.start_log();
    cdb::ClusterState cs = target_testing::cluster_state({PoolState::up}, std::move(vols));
    cs.nodes[me].pool_status_list[0].id_ = dm::pool_id(here_pool);
    ds = std::make_shared<store_ds>(cluster, nullptr, t, runtime_config{}, cs, config::Storage{},
                                    repl::target::DoneBatchers{std::make_shared<target_testing::batcher>(),
                                                               std::make_shared<target_testing::batcher>()},
                                    std::make_shared<target_testing::repl_add_store>());
    ds->set_this_node_state(NodeState::up);
    ds->cookie = storage ? s.handle() : nullptr;
    ds->handler = &handler;
  }
  ~fixture() {
    run_callbacks();
    // The store goes first: the devices are its volumes' cookies.
    s.stop();
    ds->stopped = true;
    ds->shutdown();
    ds->unload_devices();
    sm::testing::drain();
  }
  tq::intrusive_ptr<Device> dev(dm::dev_id id = vol) {
    tq::intrusive_ptr<repl::target::DeviceInterface> d = ds->get_device(id);
    return tq::intrusive_ptr<Device>(static_cast<Device*>(d.get()), tq::ref_action::clone);
  }
  // Bytes the store counts for volume `id`, or -1 when it holds no active
  // volume with that id.
  int64_t stored(dm::dev_id id = vol) {
    uint64_t bytes = 0;
    return tw_usage(s.handle(), here_pool, id, 0, &bytes) == 0 ? int64_t(bytes) : -1;
  }
  void change(Device& d, const cdb::block_state& st, BlockUpdateType type = BlockUpdateType::change) {
    std::lock_guard g(ds->lock());
    d.block_state_change(st.version, type, st, nullptr, 0, 0);
  }
  // The handler's work as a worker would run it, then the machines.
  void run_callbacks() {
    while (handler.queued() != 0) handler.do_work();
    handler.do_work();
    sm::testing::drain();
  }
};

// The stable rule: a volume is answered durably unless it is mounted here
// with a set of this node alone; a node only being added keeps the store's
// attribute as it was.
TEST(VudDevice, StableAttributeFollowsTheSetAndTheMount) {
  struct row {
    const char* name;
    cdb::block_state from, to;
    bool stable;        // the device's flag afterwards
    bool store_stable;  // the volume's attribute in the store afterwards
  };
  const row rows[] = {
      {"single node mounted here", volume({me}, 2), volume({me}, me), false, false},
      {"a second node joins the set", volume({me}, me), volume({me, 2}, me), true, true},
      {"single node mounted elsewhere", volume({me}, me), volume({me}, 2), true, true},
      {"single node mounted nowhere", volume({me}, me), volume({me}, nowhere), true, true},
      {"only being added: flag off, store untouched", volume({me, 2}, me), volume({2}, me, {me}), false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f({r.from});
    auto d = f.dev();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->has_volume());
    EXPECT_EQ(view(d->fh()).stable, r.from.repl_sets[0].nodes.size() > 1 || r.from.mounted_on != net::node_id(me));
    f.change(*d, r.to);
    EXPECT_EQ(d->vud_stable(), r.stable);
    EXPECT_EQ(view(d->fh()).stable, r.store_stable);
    EXPECT_TRUE(d->has_volume()) << "the volume stays";
  }
}

// Which volumes the set-up opens or creates, and what the store is left
// with when it cannot.
TEST(VudDevice, VolumeSetUp) {
  {
    SCOPED_TRACE("held here: created; one the pool holds (as after a restart) opened at the set's size");
    fixture f({volume({me, 2}, 2), volume({me, 2}, 2, {}, 128 * kMiB, 44)});
    auto d = f.dev();
    EXPECT_EQ(f.ds->init_status, std::vector<tq::Status>{tq::Status::ok});
    ASSERT_TRUE(d->has_volume());
    EXPECT_GE(f.stored(), 0);
    EXPECT_EQ(view(d->fh()).size, 64 * kMiB);
    EXPECT_EQ(view(d->fh()).cookie, &d->flush_record());
    const uint64_t held = tw_vcreate(f.s.handle(), here_pool, 44, 0, 64 * kMiB, false, true, nullptr);
    ASSERT_NE(held, TW_INVALID_VID);
    auto e = f.dev(44);
    EXPECT_EQ(e->fh(), held) << "the pool's volume is opened, not a second one made";
    EXPECT_EQ(view(held).size, 128 * kMiB);
    EXPECT_EQ(view(held).cookie, &e->flush_record());
    EXPECT_EQ(e->usage().first, tq::Status::ok);
    // A device built again for the volume (one unloaded and loaded anew)
    // shares the record and opens the same volume.
    Device again(f.ds, *f.ds, volume({me, 2}, 2, {}, 128 * kMiB, 44), f.ds->record(44), &f.handler);
    EXPECT_EQ(again.init_volume(volume({me, 2}, 2, {}, 128 * kMiB, 44)), tq::Status::ok);
    EXPECT_EQ(again.fh(), held);
    EXPECT_EQ(&again.flush_record(), &e->flush_record());
  }
  {
    SCOPED_TRACE("only being added: no volume, the store untouched");
    fixture f({volume({2}, 2, {me})});
    auto d = f.dev();
    EXPECT_FALSE(d->has_volume());
    EXPECT_EQ(f.stored(), -1);
    EXPECT_EQ(d->usage().first, tq::Status::no_entry);
  }
  {
    SCOPED_TRACE("storage-less node: the device is kept without a volume");
    fixture f({volume({me, 2}, 2)}, false);
    testing::internal::CaptureStderr();
    auto d = f.dev();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->has_volume());
    EXPECT_EQ(f.ds->init_status, std::vector<tq::Status>{tq::Status::no_device});
    EXPECT_NE(err.find("Device cannot be created since system was started without storage"), std::string::npos);
    EXPECT_EQ(d->usage().first, tq::Status::no_entry);
    // A resize of the replica it could not store leaves the node serving.
    f.change(*d, volume({me, 2}, 2, {}, 128 * kMiB));
    EXPECT_EQ(d->init_volume_for_repl_add(), tq::Status::no_device);
  }
  {
    SCOPED_TRACE("a pool this node has not opened: refused, not asserted");
    cdb::block_state st = volume({me, 2}, 2);
    st.repl_sets[0].pool_ids[0] = dm::pool_id(9);
    fixture f({st});
    testing::internal::CaptureStderr();
    auto d = f.dev();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(d->has_volume());
    EXPECT_EQ(f.ds->init_status, std::vector<tq::Status>{tq::Status::invalid_value});
    EXPECT_NE(err.find("pool 9 is not open"), std::string::npos) << err;
    EXPECT_EQ(d->usage().first, tq::Status::no_entry);
  }
  for (const bool held_readonly : {true, false}) {
    SCOPED_TRACE(held_readonly ? "the pool holds the volume read-only (a snapshot), the cluster names it writable: "
                                 "refused, not asserted"
                               : "the pool holds the volume writable, the cluster names it read-only: refused");
    cdb::block_state st = volume({me, 2}, 2, {}, 64 * kMiB, 44);
    st.readonly = !held_readonly;
    fixture f({st});
    const uint64_t held = tw_vcreate(f.s.handle(), here_pool, 44, 0, 64 * kMiB, held_readonly, true, nullptr);
    ASSERT_NE(held, TW_INVALID_VID);
    testing::internal::CaptureStderr();
    auto d = f.dev(44);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(d->has_volume());
    EXPECT_EQ(f.ds->init_status, std::vector<tq::Status>{tq::Status::invalid_value});
    EXPECT_NE(err.find("level=ERROR msg=\"init_device: device 44 refused: pool 5 on 1 holds its volume " +
                       std::string(held_readonly ? "read-only, the cluster names it writable"
                                                 : "writable, the cluster names it read-only")),
              std::string::npos)
        << err;
    EXPECT_EQ(view(held).cookie, nullptr) << "the pool's volume is left as it was";
    EXPECT_GE(f.stored(44), 0);
  }
  {
    SCOPED_TRACE("a full pool: -28 and no volume, the process goes on");
    fixture f({volume({me, 2}, 2, {}, 64 * kMiB, 43)});
    f.s.set_full(true);
    testing::internal::CaptureStderr();
    auto d = f.dev(43);
    const std::string err = testing::internal::GetCapturedStderr();
    f.s.set_full(false);
    EXPECT_FALSE(d->has_volume());
    EXPECT_EQ(f.ds->init_status, std::vector<tq::Status>{tq::Status::no_space});
    EXPECT_NE(err.find("is full"), std::string::npos) << err;
    EXPECT_EQ(f.stored(43), -1);
  }
}

// What a size change does: only a replica held in a set's nodes is resized.
TEST(VudDevice, ResizeOnlyWhenHeldInASet) {
  struct row {
    const char* name;
    cdb::block_state to;
    uint64_t size;  // the volume's size afterwards
  };
  const row rows[] = {
      {"held: resized", volume({me, 2}, 2, {}, 96 * kMiB), 96 * kMiB},
      {"same size: unchanged", volume({me, 2, 3}, 2, {}, 64 * kMiB), 64 * kMiB},
      {"only being added: not resized", volume({2}, 2, {me}, 96 * kMiB), 64 * kMiB},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f({volume({me, 2}, 2)});
    auto d = f.dev();
    ASSERT_TRUE(d->has_volume());
    f.change(*d, r.to);
    EXPECT_EQ(view(d->fh()).size, r.size);
    EXPECT_EQ(d->size().to_ulong(), r.to.size.to_ulong()) << "the snapshot follows in every case";
  }
}

// A removal frees the volume only once the device has drained; after the
// datastore's shut-down a release only forgets the handle.
TEST(VudDevice, RemovalDeletesTheVolumeOnceDrained) {
  fixture f({volume({me, 2}, 2)});
  auto d = f.dev();
  ASSERT_TRUE(d->has_volume());
  auto req = d->barrier.try_enter(repl::target::EventSet{repl::target::EventType::request});
  ASSERT_TRUE(req);
  testing::internal::CaptureStderr();
  f.change(*d, volume({2, 3}, 2));
  sm::testing::drain();
  EXPECT_TRUE(d->has_volume()) << "deleted under a request";
  EXPECT_GE(f.stored(), 0);
  d->barrier.complete(req, repl::target::EventSet{repl::target::EventType::request});
  sm::testing::drain();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(d->has_volume());
  EXPECT_EQ(f.stored(), -1) << "the store still serves the volume";
  EXPECT_NE(err.find("Removing device 42 storage on 1."), std::string::npos) << err;
  EXPECT_NE(err.find("Removing backing storage for device 42"), std::string::npos) << err;
  EXPECT_EQ(f.ds->entered.load(), 0);
  EXPECT_EQ(d->usage().first, tq::Status::no_entry);
}

TEST(VudDevice, ReleaseAfterShutdownOnlyForgetsTheHandle) {
  fixture f({volume({me, 2}, 2)});
  auto d = f.dev();
  ASSERT_TRUE(d->has_volume());
  f.ds->stopped = true;
  d->release_storage();
  EXPECT_FALSE(d->has_volume());
  EXPECT_GE(f.stored(), 0) << "the store was asked to delete after shut-down";
  EXPECT_EQ(f.ds->entered.load(), 0);
}

// A replica being added: its volume is stable with extent maps off until
// the add completes; then the extent map goes on and the set decides.
TEST(VudDevice, AddCompleteTurnsTheExtentMapOn) {
  fixture f({volume({2}, me, {me})});
  auto d = f.dev();
  ASSERT_FALSE(d->has_volume());
  ASSERT_EQ(d->init_volume_for_repl_add(), tq::Status::ok);
  ASSERT_TRUE(d->has_volume());
  const tqv::FileHandle v = d->fh();
  EXPECT_TRUE(d->vud_stable());
  EXPECT_TRUE(view(v).stable);
  EXPECT_TRUE(view(v).skip_emap);
  EXPECT_EQ(d->init_volume_for_repl_add(), tq::Status::ok) << "a second call keeps the volume";
  EXPECT_EQ(d->fh(), v);

  f.change(*d, volume({2}, me, {me}, 96 * kMiB));
  EXPECT_TRUE(view(v).skip_emap) << "still being added";
  EXPECT_EQ(view(v).size, 64 * kMiB) << "resized while only being added";
  f.change(*d, volume({2, me}, me));
  EXPECT_FALSE(view(v).skip_emap);
  EXPECT_TRUE(d->vud_stable()) << "two nodes";
  f.change(*d, volume({me}, me));
  EXPECT_FALSE(view(v).stable) << "alone and mounted here";
}

// A transfer that only records the events that reach it.
struct txfer_table {
  std::vector<sm::Transition> cells = std::vector<sm::Transition>((sm::end + 1) * sm::num_events);
  const char* names[sm::end + 1] = {"VudTxfer::invalid", "VudTxfer::start", "VudTxfer::end"};
  uint16_t watch[sm::end + 1] = {};
  sm::TransitionTable table;
  explicit txfer_table(sm::ActionFunc on_failure) {
    table.num_states_ = sm::end;
    table.transitions_ = cells.data();
    table.state_names_ = names;
    table.watch_states_ = watch;
    table.type_ = 245;
    sm::build_cells(table, {{sm::start, sm::create, sm::start, &StateMachine::null_action},
                            {sm::start, sm::resync_failure, sm::start, on_failure}});
  }
};

class Txfer : public ReplAddTargetRequestBase {
 public:
  Txfer(repl::target::DataStoreInterface& ds, tq::intrusive_ptr<repl::target::DeviceInterface> dev, rpc::uptr m)
      : ReplAddTargetRequestBase(table(), ds, dev, dev->cdb_state(), ids(), std::move(m)) {}
  static params ids() {
    params p;
    p.dest_id = 60;
    p.clone_id = 61;
    p.prev_clone_id = 62;
    p.pool_id = dm::pool_id(here_pool);
    return p;
  }
  static sm::TransitionTable& table() {
    static txfer_table t(static_cast<sm::ActionFunc>(&Txfer::failed));
    static bool reg = sm::register_table("VudTxfer", t.table);
    (void)reg;
    return t.table;
  }
  int open_volume() override { return 0; }
  void init_new_transfer(io::off, io::len, uint64_t, bool) override {}
  void start_new_transfer() override {}
  void failed(sm::Event, void*) { failures.fetch_add(1); }
  std::atomic<int> failures{0};
};

// A device whose transfers are recording ones.
class txfer_device final : public Device {
 public:
  using Device::Device;
  ReplAddTargetRequestBase* make_new_txfer(rpc::uptr& msg) override {
    started = new Txfer(ds(), tq::intrusive_ptr<repl::target::DeviceInterface>(this, tq::ref_action::clone),
                        std::move(msg));
    return started;
  }
  Txfer* started = nullptr;
};

// A running replica add here fails when the update removes the volume, when
// this node leaves it, or when it is mounted nowhere; any other change
// leaves it running.
TEST(VudDevice, ReplicaAddFailsOnRemovalOrUnmount) {
  struct row {
    const char* name;
    BlockUpdateType type;
    cdb::block_state to;
    bool fails;
  };
  const row rows[] = {
      {"another node's size change", BlockUpdateType::change, volume({2}, 2, {me}, 96 * kMiB), false},
      {"add completes", BlockUpdateType::change, volume({2, me}, 2), false},
      {"a removal update", BlockUpdateType::remove, volume({2}, 2, {me}), true},
      {"this node leaves the volume", BlockUpdateType::change, volume({2}, 2), true},
      {"mounted nowhere", BlockUpdateType::change, volume({2}, nowhere, {me}), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f({volume({2}, 2, {me})});
    f.ds->make = [&f](const cdb::block_state& st) { return new txfer_device(f.ds, *f.ds, st, nullptr, &f.handler); };
    auto d = f.dev();
    ASSERT_TRUE(d);
    auto& td = static_cast<txfer_device&>(*d);
    rpc::uptr m = rpc::make_heap();
    m->make_request<net::repl_add_snap_txfer>(cdb::version(7), vol, 60, 61, 62, dm::pool_id(here_pool), 0,
                                              io::off(0), false, false, net::Timestamp{});
    f.ds->repl_add_new_txfer(std::move(m));
    ASSERT_NE(td.started, nullptr);
    sm::testing::drain();
    testing::internal::CaptureStderr();
    f.change(*d, r.to, r.type);
    sm::testing::drain();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(td.started->failures.load(), r.fails ? 1 : 0);
  }
}

// Migration puts a clone of the source in place of the destination's
// volume, whether the destination had one or not; the clone starts at the
// destination's version and its writes are numbered afresh.
TEST(VudDevice, MigrateOntoADeviceWithAndWithoutAVolume) {
  constexpr dm::dev_id src_id = 50, dst_id = 51;
  for (const bool dst_has_volume : {false, true}) {
    SCOPED_TRACE(dst_has_volume ? "destination with a volume" : "destination without a volume");
    fixture f({volume({me, 2}, 2, {}, 64 * kMiB, src_id),
               dst_has_volume ? volume({me, 2}, 2, {}, 64 * kMiB, dst_id, 9) : volume({2}, 2, {me}, 64 * kMiB, dst_id, 9)});
    auto src = f.dev(src_id);
    auto dst = f.dev(dst_id);
    ASSERT_TRUE(src->has_volume());
    ASSERT_EQ(dst->has_volume(), dst_has_volume);
    write_blocks(f.s, src->fh(), 0, {0xA1, 0xA2});
    if (dst_has_volume) write_blocks(f.s, dst->fh(), 0, {0xD1, 0xD2, 0xD3});
    const tqv::FileHandle old = dst->fh();

    EXPECT_EQ(dst->migrate_from(dm::pool_id(7), *src), tq::Status::invalid_value) << "a pool not the source's";
    EXPECT_EQ(dst->fh(), old);
    testing::internal::CaptureStderr();
    ASSERT_EQ(dst->migrate_from(dm::pool_id(here_pool), *src), tq::Status::ok);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Migrating volume 51"), std::string::npos) << err;
    ASSERT_TRUE(dst->has_volume());
    EXPECT_NE(dst->fh(), old);
    const vud_device_testing::volume_view v = view(dst->fh());
    EXPECT_EQ(v.id, dst_id);
    EXPECT_EQ(v.cversion_start, 9u);
    EXPECT_EQ(v.cookie, &dst->flush_record());
    EXPECT_EQ(f.stored(dst_id | tqv::migrate_temp_bits), -1) << "the temporary id is still served";
    // The destination reads the source's blocks, the old volume's third
    // block is gone with it.
    std::vector<uint8_t> got(3 * TW_BLOCK_SIZE);
    ASSERT_EQ(tw_pread(dst->fh(), got.data(), int(got.size()), 0, nullptr, nullptr, nullptr, nullptr),
              ssize_t(got.size()));
    for (uint64_t b = 0; b < 2; ++b)
      EXPECT_EQ(std::vector<uint8_t>(got.begin() + b * TW_BLOCK_SIZE, got.begin() + (b + 1) * TW_BLOCK_SIZE),
                block_bytes(b, uint8_t(0xA1 + b)));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 2 * TW_BLOCK_SIZE, got.end()), std::vector<uint8_t>(TW_BLOCK_SIZE, 0));
    // The source is untouched.
    ASSERT_EQ(tw_pread(src->fh(), got.data(), TW_BLOCK_SIZE, 0, nullptr, nullptr, nullptr, nullptr),
              ssize_t(TW_BLOCK_SIZE));
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + TW_BLOCK_SIZE), block_bytes(0, 0xA1));
  }
}

// ---- flushes ----------------------------------------------------------------

// One write carried through the store's completions.
struct write_buf final : tqv::data_buf_interface {
  explicit write_buf(uint64_t block)
      : data_buf_interface(io::range(io::off(block * TW_BLOCK_SIZE), io::len(TW_BLOCK_SIZE))),
        bytes(block_bytes(block, 0x5A)) {}
  io::data_desc get_data() override { return io::data_desc(nullptr, 0); }
  void write_done() override { written.store(true); }
  void fsync_done(bool) override { flushed.store(true); }
  void stable() override { committed.store(true); }
  std::vector<uint8_t> bytes;
  std::atomic<bool> written{false}, flushed{false}, committed{false};
};

// Holds the store's fsync of one file (by its inode) until the test opens
// the gate; other files sync at once.
class fsync_gate {
 public:
  explicit fsync_gate(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) abort();
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    self() = this;
    tw_io_calls c{};
    c.fsync = &s_fsync;
    prev_ = tw_set_io_calls(c);
  }
  ~fsync_gate() {
    open();
    tw_set_io_calls(prev_);
    self() = nullptr;
  }
  void open() {
    std::lock_guard g(lock_);
    open_ = true;
    cond_.notify_all();
  }
  int held() const {
    std::lock_guard g(lock_);
    return held_;
  }

 private:
  static fsync_gate*& self() {
    static fsync_gate* s = nullptr;
    return s;
  }
  static int s_fsync(int fd) {
    fsync_gate* s = self();
    struct stat st;
    if (s != nullptr && ::fstat(fd, &st) == 0 && st.st_dev == s->dev_ && st.st_ino == s->ino_) {
      std::unique_lock g(s->lock_);
      ++s->held_;
      s->cond_.wait(g, [s] { return s->open_; });
      --s->held_;
    }
    return ::fsync(fd);
  }
  dev_t dev_;
  ino_t ino_;
  tw_io_calls prev_{};
  mutable std::mutex lock_;
  std::condition_variable cond_;
  bool open_ = false;
  int held_ = 0;
};

size_t fsync_dones(const sm::testing::Recorder& m) {
  size_t n = 0;
  for (const auto& e : m.log) n += e.event == sm::fsync_done;
  return n;
}

// A flush of a volume answered as soon as the journal holds its writes (alone
// in its set, mounted here) still waits until the data device is synced.
TEST(VudDevice, FlushWaitsForTheDataDevice) {
  fixture f({volume({me}, me)});
  auto d = f.dev();
  ASSERT_TRUE(d->has_volume());
  ASSERT_FALSE(d->vud_stable());
  auto* m = new sm::testing::Recorder();
  m->send_start_event(sm::create, nullptr);
  sm::testing::drain();
  d->sync_upto_last_shm_release(m);
  sm::testing::drain();
  EXPECT_EQ(fsync_dones(*m), 1u) << "nothing written: answered at once";

  fsync_gate gate(f.s.pool_path());
  auto* buf = new write_buf(3);
  for (int i = 0; i < 3; ++i) intrusive_ptr_add_ref(buf);  // one per completion list
  const iovec iov{buf->bytes.data(), buf->bytes.size()};
  const uint32_t crc = tqv::vud_crc_calculate(buf->bytes.data(), buf->bytes.size());
  const tw_version ver{0, 1};
  ASSERT_EQ(tw_pwritev(d->fh(), 3 * TW_BLOCK_SIZE, TW_BLOCK_SIZE, &iov, 1, &ver, &crc, buf, false),
            ssize_t(TW_BLOCK_SIZE));
  tw_fsync(d->fh(), 0);
  ASSERT_TRUE(eventually([&] { return d->flush_record().last_write_seq() == 1; }));

  d->sync_upto_last_shm_release(m);
  // The journal holds the write and answered it; the data device is not
  // synced yet.
  ASSERT_TRUE(eventually([&] { return d->flush_record().last_unstable_flush_seq() >= 1; }));
  ASSERT_TRUE(eventually([&] { return gate.held() > 0; }));
  f.run_callbacks();
  EXPECT_TRUE(buf->flushed.load()) << "the journal-written answer reaches the write";
  EXPECT_EQ(fsync_dones(*m), 1u) << "the flush was answered before the data device was synced";
  EXPECT_EQ(d->flush_record().flush_waiters(), 1u);

  gate.open();
  // The record lets the machine go under its lock, with the count.
  ASSERT_TRUE(eventually([&] { return d->flush_record().flush_waiters() == 0; }));
  f.run_callbacks();
  EXPECT_EQ(fsync_dones(*m), 2u);
  EXPECT_GE(d->flush_record().last_flush_seq(), 1u);

  // The asynchronous form asks for the same durability without waiting.
  d->sync_upto_last_write();
  tw_processUpdates(d->fh());
  f.run_callbacks();
  EXPECT_TRUE(buf->written.load());
  EXPECT_TRUE(buf->committed.load());
  EXPECT_EQ(buf->refs(), 1u) << "a completion list kept its reference";
  intrusive_ptr_release(buf);
  m->release();
}

// Version resets reach the store only for a device with a volume that is
// not shut down.
TEST(VudDevice, ReleaseTsOnlyOnALiveVolume) {
  fixture f({volume({me, 2}, 2), volume({2}, 2, {me}, 64 * kMiB, 43)});
  auto held = f.dev();
  auto adding = f.dev(43);
  ASSERT_TRUE(held->has_volume());
  ASSERT_FALSE(adding->has_volume());
  tw_version v{3, 8};
  adding->release_ts(0, 1, v, true);  // nothing to reset, nothing asked of the store
  held->release_ts(0, 1, v, false);
  held->release_ts(TW_BLOCK_SIZE, 2, v, true);
  tw_processUpdates(held->fh());
  EXPECT_EQ(view(held->fh()).version_resets, 2u);
  // Read-only, or a range past the volume's end: refused, not handed to the
  // store (which ends the process for either).
  ASSERT_EQ(tw_vmodify(held->fh(), true), 0);
  held->release_ts(0, 1, v, true);
  ASSERT_EQ(tw_vmodify(held->fh(), false), 0);
  held->release_ts(64 * kMiB, 1, v, true);
  tw_processUpdates(held->fh());
  EXPECT_EQ(view(held->fh()).version_resets, 2u);
  held->shutdown();
  held->release_ts(0, 1, v, true);
  tw_processUpdates(held->fh());
  EXPECT_EQ(view(held->fh()).version_resets, 2u) << "a shut-down device reset a version";
}

}  // namespace
