// Test fixtures for the target side: recording batchers, a minimal device
// and datastore over the in-process transport double, and a cluster state
// of one volume with a replica here. The datastore's make_device asserts
// that it never runs under the datastore mutex and may run a hook (a race
// point). Test-only; counters are atomic, hooks run on the caller's thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "control/engine/recording_cluster.h"
#include "coordinator/transport_double.h"
#include "runtime/sm_test_util.h"
#include "runtime/tq_rcu.h"
#include "target/data_store.h"
#include "target/device.h"

namespace target_testing {

// A transport double that also keeps each response's bytes.
class transport : public coordinator_testing::transport_double {
 public:
  using transport_double::transport_double;
  void send_response(rpc& reply, const void* h, zmq::zmq_id id) override {
    std::function<void()> hook;
    {
      std::lock_guard g(body_lock_);
      bodies_.emplace_back(reply.data(), reply.data() + reply.contig_size());
      body_addrs_.push_back(reinterpret_cast<uintptr_t>(reply.data()));
      hook = std::move(on_response_);
      on_response_ = nullptr;
    }
    transport_double::send_response(reply, h, id);
    if (hook) hook();
  }
  // Runs once, on the answering thread, right after the next response left:
  // whatever its machine does after answering waits until it returns (a
  // worker descheduled there).
  void on_next_response(std::function<void()> hook) {
    std::lock_guard g(body_lock_);
    on_response_ = std::move(hook);
  }
  std::vector<std::vector<uint8_t>> bodies() const {
    std::lock_guard g(body_lock_);
    return bodies_;
  }
  // Where each response's body lay in memory when it was sent.
  std::vector<uintptr_t> body_addresses() const {
    std::lock_guard g(body_lock_);
    return body_addrs_;
  }
  void clear_bodies() {
    std::lock_guard g(body_lock_);
    bodies_.clear();
    body_addrs_.clear();
  }
  Handler handler(MsgId id) const { return handlers_copy_.at(size_t(id)); }
  dm::sw_version node_sw_version(net::node_id node) const override {
    std::lock_guard g(body_lock_);
    auto it = versions.find(node.val_);
    return it == versions.end() ? dm::sw_version::current() : it->second;
  }
  void set_sw_version(uint32_t node, dm::sw_version v) {
    std::lock_guard g(body_lock_);
    versions[node] = v;
  }
  void register_handler(MsgId id, const Handler& h) override {
    handlers_copy_.at(size_t(id)) = h;
    transport_double::register_handler(id, h);
  }

 private:
  mutable std::mutex body_lock_;
  std::vector<std::vector<uint8_t>> bodies_;
  std::vector<uintptr_t> body_addrs_;
  std::map<uint32_t, dm::sw_version> versions;
  std::array<Handler, size_t(MsgId::max)> handlers_copy_{};
  std::function<void()> on_response_;
};

class batcher : public repl::target::DoneBatcher {
 public:
  void push_back(net::node_id node, const io::wb_done& r) override {
    pushed.push_back(node.val_);
    records.push_back(r);
  }
  void flush_node(net::node_id node) override { flushed.push_back(node.val_); }
  void flush_all() override { ++flush_alls; }
  void destroy() override { ++destroyed; }
  std::vector<uint32_t> pushed, flushed;
  std::vector<io::wb_done> records;  // the records pushed, in order
  std::atomic<int> flush_alls{0}, destroyed{0};
};

// Replica-add records by (volume, set); `fail` makes lookups fail.
class repl_add_store : public repl::target::ReplAddStatusStore {
 public:
  tq::Status get(uint64_t dev, uint32_t rset, repl::target::repl_add_record& out, bool& found) override {
    std::lock_guard g(lock_);
    found = false;
    if (fail) return tq::Status::io_error;
    auto it = records.find({dev, rset});
    if (it == records.end()) return tq::Status::ok;
    out = it->second;
    found = true;
    return tq::Status::ok;
  }
  tq::Status put(const repl::target::repl_add_record& rec, bool remove) override {
    std::lock_guard g(lock_);
    puts.push_back({rec.dev_id, rec.rset_id, remove});
    if (remove)
      records.erase({rec.dev_id, rec.rset_id});
    else
      records[{rec.dev_id, rec.rset_id}] = rec;
    return tq::Status::ok;
  }
  struct put_call {
    uint64_t dev;
    uint32_t rset;
    bool remove;
  };
  std::mutex lock_;
  bool fail = false;
  std::map<std::pair<uint64_t, uint32_t>, repl::target::repl_add_record> records;
  std::vector<put_call> puts;
};

class device : public repl::target::DeviceInterface {
 public:
  using DeviceInterface::DeviceInterface;
  void release_storage() override { ++released; }
  void block_state_change(cdb::version, BlockUpdateType, const cdb::block_state& st, node_state_ref, cdb::op_id,
                          cdb::token) override {
    ++changes;
    replace_state(repl::target::DeviceState::make(ds().identity(), st, device_state()->this_node_state()));
  }
  void start_write_quiesce() override { ++quiesces; }
  // The datastore's usage_answer.
  std::pair<tq::Status, repl::target::device_stat> usage() override;
  ReplAddTargetRequestBase* make_new_txfer(rpc::uptr& msg) override {
    ++txfers;
    return new_txfer ? new_txfer(msg) : nullptr;
  }
  std::function<ReplAddTargetRequestBase*(rpc::uptr&)> new_txfer;
  std::atomic<int> txfers{0};
  std::atomic<int> released{0}, changes{0}, quiesces{0};
};

class datastore : public repl::target::DataStoreInterface {
 public:
  using DataStoreInterface::DataStoreInterface;
  using DataStoreInterface::set_this_node_state;
  using DataStoreInterface::unload_devices;

  std::function<void(const cdb::block_state&)> on_make;  // the race point
  // The kind's block counts and pool counters (none: the base's answers).
  std::function<tq::Status(dm::pool_id, std::map<dm::dev_id, uint64_t>&)> on_unique_blocks;
  std::function<void(pool_stat&)> on_pool_io_stats;
  std::atomic<int> made{0};
  // What every device's usage() answers.
  std::pair<tq::Status, repl::target::device_stat> usage_answer{tq::Status::not_supported, {}};
  std::vector<tq::intrusive_ptr<repl::target::DeviceInterface>> freed;
  std::vector<bool> freed_shut_down;  // whether each was shut down when its release began
  std::vector<uint64_t> wb_configs;

 protected:
  tq::intrusive_ptr<repl::target::DeviceInterface> make_device(const cdb::block_state& st) override {
    // glibc keeps the owner's thread id in the mutex.
    TQ_ASSERT(lock().native_handle()->__data.__owner != int(gettid()));
    ++made;
    if (on_make) on_make(st);
    return tq::intrusive_ptr<repl::target::DeviceInterface>(new device(shared_from_this(), st),
                                                            tq::ref_action::adopt);
  }
  void free_dev_storage(tq::intrusive_ptr<repl::target::DeviceInterface> d) override {
    freed_shut_down.push_back(d->is_shutdown());
    freed.push_back(d);
  }
  tq::Status unique_blocks(dm::pool_id pool, std::map<dm::dev_id, uint64_t>& usage) override {
    return on_unique_blocks ? on_unique_blocks(pool, usage) : DataStoreInterface::unique_blocks(pool, usage);
  }
  void pool_io_stats(pool_stat& out) const override {
    if (on_pool_io_stats) on_pool_io_stats(out);
  }
  void writeback_runtime_config_change(const runtime_config& c) override { wb_configs.push_back(c.writeback_cache_mem); }
};

inline std::pair<tq::Status, repl::target::device_stat> device::usage() {
  return static_cast<datastore&>(ds()).usage_answer;
}

// This node is 1; volume 42 lives on nodes 1, 2, 3 at version 7.
inline constexpr uint32_t me = 1;
inline constexpr dm::dev_id vol = 42;

inline cdb::block_state volume(dm::dev_id id = vol, std::vector<uint32_t> nodes = {1, 2, 3}, cdb::version v = 7,
                               std::vector<uint32_t> adding = {}) {
  cdb::block_state b;
  b.version = v;
  b.dev_id = id;
  b.size = io::off(uint64_t(1) << 30);
  b.mounted_on = net::node_id(5);
  dm::node_list list, add;
  std::vector<dm::pool_id> pools, add_pools;
  for (uint32_t n : nodes) {
    list.push_back(n);
    pools.push_back(dm::pool_id(100 + n));
  }
  for (uint32_t n : adding) {
    add.push_back(n);
    add_pools.push_back(dm::pool_id(100 + n));
  }
  b.repl_sets.push_back(cdb::repl_set(0, list, list, add, {}, pools, add_pools, {}));
  return b;
}

inline cdb::ClusterState cluster_state(std::vector<PoolState> my_pools = {PoolState::up},
                                       std::vector<cdb::block_state> vols = {volume()}) {
  cdb::ClusterState cs;
  cs.version = 7;
  for (uint32_t n = 0; n < 6; ++n) {
    node_config c;
    c.state = NodeState::up;
    c.sw_ver = dm::sw_version::current();
    if (n == me)
      for (size_t i = 0; i < my_pools.size(); ++i)
        c.pool_status_list.push_back(pool_status{dm::pool_id(101 + uint32_t(i)), my_pools[i], false, Cos::none});
    cs.nodes.push_back(c);
  }
  cs.devices = std::move(vols);
  return cs;
}

// Registers the test thread with RCU for the fixture's life (unless it
// already was), so that later tests may register it themselves.
struct rcu_registration {
  bool mine = !tq::rcu::is_registered();
  rcu_registration() {
    if (mine) tq::rcu::register_thread();
  }
  ~rcu_registration() {
    if (mine) tq::rcu::unregister_thread();
  }
};

// Shutdown waits for the request machines to drain; a thread of the test
// runs the engine and its scan meanwhile, the caller off RCU.
inline void shutdown_with_engine(repl::target::DataStoreInterface& ds) {
  std::atomic<bool> done{false};
  std::thread engine([&] {
    while (!done.load()) {
      sm::testing::drain();
      StateMachine::engine_.watchdog_run();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const bool online = tq::rcu::is_online();
  if (online) tq::rcu::thread_offline();
  ds.shutdown();
  // The engine thread may be in a grace period: it must not wait for us
  // while we wait for it.
  done = true;
  engine.join();
  if (online) tq::rcu::thread_online();
}

struct fixture {
  rcu_registration rcu;
  std::shared_ptr<transport> t = std::make_shared<transport>(net::node_id(me));
  std::shared_ptr<engine_testing::RecordingCluster> cluster = std::make_shared<engine_testing::RecordingCluster>();
  std::shared_ptr<batcher> flush_done = std::make_shared<batcher>();
  std::shared_ptr<batcher> writeback_done = std::make_shared<batcher>();
  std::shared_ptr<repl_add_store> store = std::make_shared<repl_add_store>();
  std::shared_ptr<datastore> ds;

  explicit fixture(const cdb::ClusterState& cs = cluster_state(), runtime_config conf = {},
                   config::Storage storage = {}) {
    sm::testing::ensure_engine();
    ds = std::make_shared<datastore>(cluster, nullptr, t, conf, cs, storage,
                                     repl::target::DoneBatchers{flush_done, writeback_done}, store);
    ds->set_this_node_state(NodeState::up);
  }
  ~fixture() {
    ds->shutdown();
    ds->unload_devices();
    ds->freed.clear();
    sm::testing::drain();
  }
};

}  // namespace target_testing
