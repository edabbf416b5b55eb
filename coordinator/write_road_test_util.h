// The write road's rig for tests and benches: one volume mounted on node 1
// (this node) over clean sets, with the real data store and device, the
// process's shared-memory pool (a file under /tmp, formatted anew for each
// rig), the driver double and three or more replicas of the transport double. Kernel records go through
// process_request; the engine runs on the calling thread (drain). One
// thread builds and drives a rig; nothing here is shared.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "control/engine/recording_cluster.h"
#include "coordinator/coordinator_test_util.h"
#include "coordinator/data_store.h"
#include "coordinator/device_flush.h"
#include "coordinator/kernel_double.h"
#include "coordinator/repair_requests.h"
#include "coordinator/rset.h"
#include "coordinator/shm_pool.h"
#include "coordinator/shm_pool_test_util.h"
#include "coordinator/transport_double.h"
#include "coordinator/write_request.h"
#include "messaging/rdwr_bodies.h"
#include "runtime/sm_test_util.h"
#include "runtime/thread_ids.h"

namespace coordinator_testing {

using td = transport_double;
constexpr uint32_t W = tqd::TQD_WRITE, D = tqd::TQD_DISCARD;

// The process's pool for one rig: the one mapped now when the rig's maker
// set one up (a bench that filled it), else a new one formatted in a file
// under /tmp, unmapped again when the rig ends. So every rig of a test
// process starts from an empty log that no go-live replayed yet, and tests
// of the pool itself that run after a rig in the same process map their own.
struct rig_pool {
  shm::buf_pool& pool = shm::buf_pool::instance_;
  const bool own = !pool.initialized();

  rig_pool() {
    if (!own) return;
    static shm::testing::temp_dir dir;
    // Sized for the threads the process has made so far (earlier tests').
    g = shm::testing::small_geom_for(tq::thread::max_id());
    file = dir.file("pool");
    if (pool.init(shm::buf_pool::version_, shm::testing::conf_for(g), file.c_str(), true, false) != 0) std::abort();
  }
  shm::testing::geom g;
  std::string file;  // the pool's object, when the rig made it
  // After the rest of the rig: what its machines held is back by then.
  ~rig_pool() {
    if (!own) return;
    sm::testing::drain();
    pool.clear_and_unmap();
  }
  rig_pool(const rig_pool&) = delete;
  rig_pool& operator=(const rig_pool&) = delete;
};

struct road_options {
  std::vector<std::vector<uint32_t>> sets{{1, 2, 3}};
  bool proxy_capability = false;  // message 27 rather than 2
  bool proxy_volume = false;      // the volume asks for proxy writes
  int early_ack_percent = -1;     // -1: no early acknowledgement at all
  FlushMode flush_mode = FlushMode::strict;  // skip: the device takes every flush over
  std::vector<uint32_t> full_pools;          // nodes whose pool is full (the sets may fail to come up)
  bool unclean = false;                      // no resync runs: the sets stay in resync
  bool readonly = false;                     // a read-only volume
  bool fail_resyncs = false;                 // the sets' first resyncs fail: they wait in resync_failed
  uint64_t max_pending_writes = 0;           // 0: the default runtime option
};

// One volume mounted on node 1 (this node) over clean sets, the real data
// store and device, the pool and the driver double.
struct write_fx {
  const bool engine = (sm::testing::ensure_engine(), true);
  rig_pool own_pool;  // before every member that uses the pool: unmapped after them
  shm::buf_pool& pool = own_pool.pool;
  std::shared_ptr<td> transport = std::make_shared<td>(1);
  std::shared_ptr<engine_testing::RecordingCluster> cluster = std::make_shared<engine_testing::RecordingCluster>();
  std::shared_ptr<repl::coordinator::DataStore> ds = std::make_shared<repl::coordinator::DataStore>(transport, cluster);
  cluster_view view;
  cdb::block_state vol;
  tq::intrusive_ptr<repl::coordinator::Device> dev;
  std::vector<tq::intrusive_ptr<ReplicationSet>> sets;
  kernel_double kernel;
  uint64_t next_unique = 100;
  std::map<uint64_t, std::vector<uint8_t>> data;
  const uint64_t pages_before = pool.allocated_unsafe();
  bool ok = true;  // the sets came up clean

  explicit write_fx(const road_options& s = {}) {
    if (s.max_pending_writes != 0) {
      runtime_config conf = default_runtime_config();
      conf.max_pending_writes = s.max_pending_writes;
      ds = std::make_shared<repl::coordinator::DataStore>(transport, cluster, conf, cdb::ClusterState{});
    }
    ds->register_handlers();  // starts the write-done batcher
    if (!s.proxy_capability)  // a node of an older release switches the proxy form off
      ok &= ds->node_state_change(repl::NodeEvent(7, net::node_id(7), NodeState::up, "", {},
                                                  dm::sw_version{2, 0, 0, 0, 0}, {}))
                .is_ok();
    for (uint32_t n : s.full_pools) view.set_pool(n, PoolState::full);
    std::vector<cdb::repl_set> recs;
    for (size_t i = 0; i < s.sets.size(); ++i) recs.push_back(record(s.sets[i], s.sets[i], dm::rset_id(i)));
    vol = volume(recs, s.readonly, 7, net::node_id(1));
    vol.proxy_write = s.proxy_volume;
    vol.flush_mode = s.flush_mode;
    vol.early_ack_threshold = s.early_ack_percent < 0 ? 0 : s.early_ack_percent;
    dev = tq::intrusive_ptr<repl::coordinator::Device>(new repl::coordinator::Device(ds, view.device_state(vol)),
                                                       tq::ref_action::adopt);
    if (!s.unclean) dev->script_resyncs(repl::coordinator::resync_script{tq::Status::ok, false, true});
    sets = dev->rsets();
    for (auto& set : sets) {
      set->start();
      drain();
      if (set->state() == ReplicationSet::resync && set->resync_request()) {
        if (s.fail_resyncs)
          set->send_event(sm::resync_failure, reinterpret_cast<void*>(intptr_t(-5)));
        else
          static_cast<ResyncStandIn*>(set->resync_request())->release();
        drain();
      }
      if (set->state() != ReplicationSet::clean && s.full_pools.empty() && !s.unclean && !s.fail_resyncs) {
        std::fprintf(stderr, "set %u came up in state %u\n", unsigned(set->repl_set_id()), unsigned(set->state()));
        ok = false;
      }
    }
    if (s.unclean) {  // nothing is known clean: reads go to every current node
      dev->update_nodes();
      drain();
    }
    repl::coordinator::Device::page_pool_.store(s.early_ack_percent < 0 ? nullptr
                                                                        : &repl::coordinator::shm_page_pool_view());
    dev->setup_early_ack(vol);
  }
  ~write_fx() {
    for (auto& s : sets) s->send_event(sm::destroy, nullptr);
    drain();
    dev->shutdown();
    drain();
    for (auto& s : sets)
      if (!end_set(*s))
        std::fprintf(stderr, "set %u has not ended: it stays in state %u\n", unsigned(s->repl_set_id()),
                     unsigned(s->state()));
    ds->shutdown();
    sets.clear();
    // The write-done batcher's node machines run as high-priority work,
    // which drain() leaves queued: they take their start and their end
    // here, and free themselves.
    do drain();
    while (StateMachine::engine_.pool().run_high_priority_work() != 0);
    repl::coordinator::Device::page_pool_.store(nullptr);
  }
  static void drain() { sm::testing::drain(); }

  // A kernel record through the data path; its client data (for a write)
  // is a pattern of its own.
  uint64_t submit(uint32_t op, uint64_t offset, uint32_t size, uint32_t flags = 0) {
    const uint64_t unique = stage(op, size);
    issue(unique, op, offset, size, flags);
    return unique;
  }
  // The two halves of submit: the client's data made ready, then the
  // record through the data path (run until the engine is idle).
  uint64_t stage(uint32_t op, uint32_t size) {
    const uint64_t unique = next_unique++;
    std::vector<uint8_t> bytes(op == W ? size : 0);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(unique * 131 + i * 7 + i / 4096);
    data[unique] = bytes;
    kernel.put(unique, std::move(bytes));
    return unique;
  }
  void issue(uint64_t unique, uint32_t op, uint64_t offset, uint32_t size, uint32_t flags = 0, bool run = true) {
    tqd::rdwr_in r{};
    r.in.len = sizeof(r);
    r.in.opcode = op;
    r.in.unique = unique;
    r.rdwr.size = size;
    r.rdwr.flags = flags;
    r.rdwr.offset = offset;
    repl::coordinator::process_request(kernel.chan, dev.get(), r);
    if (run) drain();
  }

  // The data messages the replicas got.
  std::vector<td::sent> writes() const {
    std::vector<td::sent> out;
    for (auto& m : transport->sent_messages())
      if (m.id == MsgId::write || m.id == MsgId::discard || m.id == MsgId::write_proxy) out.push_back(m);
    return out;
  }
  // The read/write body and the targets of a data message.
  static size_t body_at(const td::sent& m) {
    if (m.id != MsgId::write_proxy) return sizeof(msg_hdr);
    return net::write_proxy_req::body_offset(net::write_proxy_req::num_targets(m.body.data()));
  }
  static net::rdwr_req_body body(const td::sent& m) {
    return wire::load<net::rdwr_req_body>(m.body.data() + body_at(m));
  }
  static std::vector<uint32_t> targets(const td::sent& m) {
    std::vector<uint32_t> t;
    if (m.id != MsgId::write_proxy) return t;
    for (uint32_t i = 0; i < net::write_proxy_req::num_targets(m.body.data()); ++i)
      t.push_back(net::write_proxy_req::target(m.body.data(), i).val_);
    return t;
  }
  // Tells every piece written so far that the nodes reported it flushed
  // (what the write-done handler does), or any other notice.
  void notify(sm::Event e, const std::vector<uint32_t>& nodes, bool run = true) {
    std::set<uint64_t> ids;
    for (auto& m : writes()) ids.insert(body(m).ts_.sm_id());
    for (uint64_t id : ids)
      for (uint32_t n : nodes)
        (void)StateMachine::send_to_sm_id_if_accepted(id, e, reinterpret_cast<void*>(uintptr_t(n)));
    if (run) drain();
  }
  // What the set tells its waiting requests when a resync of set `id`
  // ends (resync_success, resync_failure, storage_full; -1: every set).
  void resync_outcome(sm::Event e, dm::rset_id id = dm::rset_id(0), bool run = true) {
    dev->send_to_active_requests(e, id);
    if (run) drain();
  }
  // The locks holding bytes of the volume: the map's entries by the lock
  // each was cut from, since a lock over several of the map's regions holds
  // a piece in each (a shared read entry counts for its first holder).
  size_t locks_held() {
    std::vector<const tq::brlock*> locks;
    dev->lock_map_.for_each_entry([&](const tq::brlock& e) {
      if (std::find(locks.begin(), locks.end(), e.parent()) == locks.end()) locks.push_back(e.parent());
    });
    return locks.size();
  }
};

}  // namespace coordinator_testing
