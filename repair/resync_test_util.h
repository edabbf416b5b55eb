// A rig for the resync's unit tests: one volume mounted on node 1 (this
// node) over one set of nodes {1, 2, 3}, the real data store and device,
// the transport double with every node's timestamp records scripted, a
// flush double (quiesce flushes wait for the set's modify barrier
// exclusively and hand it over), small budgets, and a resync whose ranges are recorded
// instead of run. The engine runs on the test thread (drain).
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "control/engine/recording_cluster.h"
#include "coordinator/coordinator_test_util.h"
#include "coordinator/data_store.h"
#include "coordinator/repair_requests.h"
#include "coordinator/transport_double.h"
#include "coordinator/write_done.h"
#include "messaging/rdwr_bodies.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "repair/resync_range.h"
#include "repair/resync_release.h"
#include "repair/resync_request.h"
#include "runtime/sm_test_util.h"

namespace resync_testing {

using coordinator_testing::transport_double;
using td = transport_double;

inline net::Timestamp ts(cdb::version v, uint64_t t, uint32_t node = 0, uint32_t error = 0) {
  net::Timestamp x;
  x.version_ = v;
  x.time_ = t;
  x.node_ = net::node_id(node);
  x.error_ = error;
  return x;
}

// One node's records: block number -> timestamp.
using node_records = std::map<uint64_t, net::Timestamp>;

// The flush double: a child that ends at once (a quiescing one once it holds
// the modify barrier).
class flush_double : public LinkedRequest {
 public:
  flush_double(repl::coordinator::DataStore& ds, ReplicationSet& set, bool quiesce, StateMachine& parent)
      : LinkedRequest(probe().table, ds, req::no_kernel_id, &parent), set_(set), quiesce_(quiesce) {}
  void run() override { send_start_event(sm::create, nullptr); }
  // A quiescing flush waits, as the set's own does, until the ranges still
  // running have left the modify barrier.
  void on_event(sm::Event e, void* data) {
    if (e == sm::create) {
      if (!quiesce_) {
        complete();
        return;
      }
      hold_ = acquire_barrier_exclusive(set_.modify_barrier_, sm::modify_barrier_acquired);
      if (hold_) complete();
    } else if (e == sm::modify_barrier_acquired) {
      barrier_acquired(hold_, static_cast<exclusive_barrier_per_thread*>(data));
      complete();
    }
  }
  exclusive_barrier_per_thread::acquired_instance hold_;
  ReplicationSet& set_;

 private:
  static coordinator_testing::probe_table& probe() {
    static coordinator_testing::probe_table t(static_cast<flush_double*>(nullptr),
                                              {"FlushDouble::invalid", "FlushDouble::start", "FlushDouble::end",
                                               "FlushDouble::run"},
                                              246);
    return t;
  }
  bool quiesce_;
};

struct flusher : repair::rset_flusher {
  std::vector<bool> quiesce;  // one entry per flush started
  bool held_exclusive = false;  // the last quiesce flush got the barrier
  LinkedRequest* start(repl::coordinator::DataStore& ds, const rset_instance_ref& rset, bool q,
                       StateMachine& parent) override {
    quiesce.push_back(q);
    auto* f = new flush_double(ds, *rset->parent(), q, parent);
    f->run();
    return f;
  }
  tq::Status result(LinkedRequest& child) override {
    auto& f = static_cast<flush_double&>(child);
    if (f.hold_) held_exclusive = true;
    return f.status();
  }
  void release(LinkedRequest& child) override {
    auto& f = static_cast<flush_double&>(child);
    if (f.hold_) f.set_.modify_barrier_.leave(f.hold_);
    f.release();
  }
};

struct range_record {
  uint64_t offset;
  uint32_t blocks;
  std::vector<std::vector<net::Timestamp>> views;  // per next node, per block
};

// A resync whose ranges are recorded, and run only when asked (else they
// are reported done at once without running).
class recorded_resync : public ResyncRequest {
 public:
  using ResyncRequest::ResyncRequest;
  // A range that is not run gives its budgets back and is reported done.
  void stop_unrun(ResyncRange& r) {
    auto& b = *env().budgets;
    b.read_mem.release(r.res_);
    b.write_requests.release(r.req_res_);
    b.resync_mem.release(r.resync_mem_res_);
    // Never started: the machine's start claim goes, the request's
    // reference stays for child_done to drop.
    r.add_ref();
    r.discard();
    send_self(sm::child_done, &r);
  }
  std::vector<range_record> ranges;
  bool run_ranges = false;

 protected:
  void start_range(ResyncRange& r) override {
    range_record rec{r.offset().to_ulong(), r.num_blocks(), {}};
    for (const auto& v : r.view().ts_) {
      std::vector<net::Timestamp> t;
      for (const auto& e : v.recs()) t.push_back(e.ts);
      rec.views.push_back(t);
    }
    ranges.push_back(rec);
    if (run_ranges)
      r.run();
    else
      stop_unrun(r);
  }
};

// One write-done record as a node received it.
struct wd {
  uint64_t node;
  uint64_t offset;
  uint64_t blocks;
  friend bool operator==(const wd&, const wd&) = default;
  friend bool operator<(const wd& a, const wd& b) {
    return std::tie(a.node, a.offset, a.blocks) < std::tie(b.node, b.offset, b.blocks);
  }
};

struct resync_fx {
  const bool engine = (sm::testing::ensure_engine(), true);
  std::shared_ptr<td> transport = std::make_shared<td>(1);
  std::shared_ptr<engine_testing::RecordingCluster> cluster = std::make_shared<engine_testing::RecordingCluster>();
  std::shared_ptr<repl::coordinator::DataStore> ds = std::make_shared<repl::coordinator::DataStore>(transport, cluster);
  coordinator_testing::cluster_view view;
  tq::intrusive_ptr<repl::coordinator::Device> dev;
  tq::intrusive_ptr<ReplicationSet> set;
  std::shared_ptr<flusher> flush = std::make_shared<flusher>();
  repair::resync_env env{std::make_shared<repair::resync_budgets>(64, 64ull << 20, 64ull << 20), flush,
                         &scheduler()};
  std::map<uint32_t, node_records> records;  // by node
  // What the scan's get_timestamps sees when set (the refresh then sees
  // `records`: the nodes were written meanwhile).
  std::map<uint32_t, node_records> merge_records;
  std::map<uint32_t, std::vector<uint64_t>> batch_ends;  // by node: a batch ends after these blocks
  sm::testing::Recorder* parent = new sm::testing::Recorder();

  // proxy_volume: the volume asks for proxy writes; proxy_capability off:
  // a node of an older release takes the proxy forms away.
  explicit resync_fx(bool proxy_volume = false, bool proxy_capability = true) {
    parent->send_start_event(sm::create, nullptr);
    ds->register_handlers();
    if (!proxy_capability)
      (void)ds->node_state_change(
          repl::NodeEvent(7, net::node_id(7), NodeState::up, "", {}, dm::sw_version{2, 0, 0, 0, 0}, {}));
    cdb::block_state vol =
        coordinator_testing::volume({coordinator_testing::record({1, 2, 3}, {1, 2, 3})}, false, 7, net::node_id(1));
    vol.proxy_write = proxy_volume;
    dev = tq::intrusive_ptr<repl::coordinator::Device>(new repl::coordinator::Device(ds, view.device_state(vol)),
                                                       tq::ref_action::adopt);
    dev->script_resyncs(repl::coordinator::resync_script{tq::Status::ok, false, true});
    set = dev->rsets().at(0);
    set->start();
    drain();
    if (set->resync_request()) {
      static_cast<ResyncStandIn*>(set->resync_request())->release();
      drain();
    }
    transport->set_responder([this](net::node_id node, MsgId id, const rpc& req, rpc& reply) {
      switch (id) {
        case MsgId::get_timestamps:
          answer(node, wire::load<net::get_timestamps_req>(req.data()), reply);
          return true;
        case MsgId::find_timestamps:
          answer_find(node, wire::load<net::get_timestamps_req>(req.data()), reply);
          return true;
        case MsgId::read:
          answer_read(node, wire::load<net::rdwr_req>(req.data()).body_, reply);
          return true;
        case MsgId::read_write_proxy:
          answer_proxy(req, reply);
          return true;
        default:
          return false;
      }
    });
  }
  ~resync_fx() {
    set->send_event(sm::destroy, nullptr);
    drain();
    dev->shutdown();
    ds->shutdown();
    set.reset();
    parent->release();
    drain();
  }
  // The resync's own admission queue, run here as a worker would.
  static req::RequestScheduler& scheduler() {
    static req::RequestScheduler s;
    return s;
  }
  // Runs the engine (with its high-priority machines) and the ranges the
  // scheduler admits until both are idle; while `hold` is set the admitted
  // ranges wait for step().
  static void drain() {
    do {
      sm::testing::drain();
      // The write-done batcher's node machines run as high-priority work.
      while (StateMachine::engine_.pool().run_high_priority_work() != 0) sm::testing::drain();
    } while (!hold && step());
  }
  // Starts the next range the scheduler admits; false when none waits.
  static bool step() {
    req::RequestScheduler& s = scheduler();
    std::unique_lock<tq::mutex> g(s.lock());
    if (s.empty()) return false;
    req::NewRequest r(std::move(s.front()));
    s.pop();
    g.unlock();
    r.run();
    sm::testing::drain();
    return true;
  }
  // What waits in the scheduler, by origin and volume: the items' costs.
  static std::vector<uint64_t> waiting(sched::io_origin o, uint64_t volume) {
    std::vector<uint64_t> costs;
    auto& map = scheduler().scheduler().queues()[o].items_.queues();
    auto it = map.find(volume);
    if (it != map.end())
      for (const req::NewRequest& r : it->value.items_) costs.push_back(r.cost());
    return costs;
  }
  static inline bool hold = false;

  void answer(net::node_id node, const net::get_timestamps_req& q, rpc& reply) {
    const node_records& recs = merge_records.empty() || q.buf_size_ != ResyncRequest::buf_size_
                                   ? records[node.val_]
                                   : merge_records[node.val_];
    std::vector<net::TimestampRecord> out;
    bool eof = true;
    for (auto it = recs.lower_bound((q.offset_.to_ulong() + 4095) / 4096); it != recs.end(); ++it) {
      if (out.size() == q.buf_size_) {
        eof = false;
        break;
      }
      net::TimestampRecord r;
      r.bl_ = net::BlockLocator{q.dev_id_, io::off(it->first * 4096), q.repl_set_id_, 0};
      r.ts_ = it->second;
      r.num_nodes_ = 1;
      r.stable_nodes_[0] = node;
      out.push_back(r);
      const auto& ends = batch_ends[node.val_];
      if (std::find(ends.begin(), ends.end(), it->first) != ends.end()) {
        eof = std::next(it) == recs.end() ? true : false;
        break;
      }
    }
    auto* h = reply.make_request_size<net::get_timestamps_resp>(net::get_timestamps_resp::size(out.size()),
                                                                tq::Status::ok, uint32_t(out.size()), eof ? 1u : 0u,
                                                                uint64_t(out.size()));
    for (size_t i = 0; i < out.size(); ++i)
      std::memcpy(reinterpret_cast<uint8_t*>(h) + net::get_timestamps_resp::size(i), &out[i], sizeof(out[i]));
  }

  // The bytes node n holds at a block.
  static uint8_t pattern(uint32_t node, uint64_t block) { return uint8_t(block * 7 + node * 31 + 1); }
  std::map<uint32_t, std::set<uint64_t>> bad_blocks;  // by node: read with error_ set
  tq::Status proxy_status = tq::Status::ok;           // the holder's answer to read_write_proxy

  void answer_find(net::node_id node, const net::get_timestamps_req& q, rpc& reply) {
    const node_records& recs = records[node.val_];
    auto* h = reply.make_request_size<net::find_timestamps_resp>(net::find_timestamps_resp::size(q.buf_size_),
                                                                 tq::Status::ok);
    for (uint32_t i = 0; i < q.buf_size_; ++i) {
      auto it = recs.find(q.offset_.to_ulong() / 4096 + i);
      const net::Timestamp t = it == recs.end() ? net::Timestamp{} : it->second;
      std::memcpy(reinterpret_cast<uint8_t*>(h) + net::find_timestamps_resp::size(i), &t, sizeof(t));
    }
  }
  std::set<uint32_t> short_reads;  // nodes answering reads with one block fewer than asked
  void answer_read(net::node_id node, const net::rdwr_req_body& b, rpc& reply) {
    const uint32_t n = uint32_t(b.size_.to_int()) / 4096 - (short_reads.count(node.val_) ? 1 : 0);
    auto* h = reply.make_request_size<net::read_resp>(net::read_resp::size(n), tq::Status::ok, n);
    const node_records& recs = records[node.val_];
    for (uint32_t j = 0; j < n; ++j) {
      const uint64_t blk = b.offset_.to_ulong() / 4096 + j;
      auto it = recs.find(blk);
      net::Timestamp t = it == recs.end() ? net::Timestamp{} : it->second;
      if (bad_blocks[node.val_].count(blk)) t.error_ = 5;
      net::read_resp::set_timestamp(h, j, t);
      std::memset(reinterpret_cast<uint8_t*>(h) + net::read_resp::head_size(n) + size_t(j) * 4096,
                  pattern(node.val_, blk), 4096);
    }
  }
  void answer_proxy(const rpc& req, rpc& reply) {
    if (!proxy_status.is_ok()) {
      reply.make_request<net::response_header>(net::response_header{proxy_status});
      return;
    }
    const uint32_t n = net::write_proxy_req::num_targets(req.data());
    reply.make_request_size<net::write_proxy_resp>(net::write_proxy_resp::size(n), tq::Status::ok, n);
    for (uint32_t i = 0; i < n; ++i)
      net::write_proxy_resp::set_target(reply.data(), i,
                                        net::proxy_resp::target_status{net::write_proxy_req::target(req.data(), i),
                                                                       tq::Status::ok});
  }
  // Tells every range that wrote that the nodes flushed (what the
  // write-done handler does with the targets' notices).
  void flushed(const std::vector<uint32_t>& nodes) {
    std::set<uint64_t> ids;
    for (auto& m : transport->sent_messages()) {
      if (m.id == MsgId::write) ids.insert(wire::load<net::rdwr_req>(m.body.data()).body_.ts_.sm_id());
      if (m.id == MsgId::write_proxy || m.id == MsgId::read_write_proxy)
        ids.insert(net::rdwr_req_body::range_at(net::write_proxy_req::body_ptr(m.body.data()), 0).ts.sm_id());
    }
    for (uint64_t id : ids)
      for (uint32_t n : nodes)
        (void)StateMachine::send_to_sm_id_if_accepted(id, sm::flush_complete, reinterpret_cast<void*>(uintptr_t(n)));
    drain();
  }

  // An instance of the set with the given current, next and clean nodes.
  rset_instance_ref instance(const dm::node_list& curr, const dm::node_list& next, const dm::node_list& clean,
                             bool needs_resync = false) {
    const rset_instance_ref i = set->get_instance();
    auto* n = new ReplicationSetInstance(*i);
    n->set_curr_nodes(curr);
    n->set_next_nodes(next);
    n->set_clean_nodes(clean);
    dm::rset_flags f = n->flags();
    f.set(dm::rset_flag::current_needs_resync, needs_resync);
    n->set_flags(f);
    return rset_instance_ref(n, tq::ref_action::adopt);
  }

  // Starts a resync on the instance; the test's recorder is told its end.
  recorded_resync* start(rset_instance_ref i, bool run_ranges = false) {
    auto* r = new recorded_resync(*ds, gc::ptr<repl::coordinator::Device>(dev.get()), rset_instance_ref(i), env);
    r->run_ranges = run_ranges;
    // The set runs on the instance the resync works on.
    set->set_instance(i);
    drain();
    r->set_waiter(parent);
    r->acquire_barriers(*dev, sm::create);
    drain();
    return r;
  }
  // The resync that ended (its child_done), or null.
  ResyncRequest* ended() const {
    for (const auto& e : parent->log)
      if (e.event == sm::child_done) return static_cast<ResyncRequest*>(e.data);
    return nullptr;
  }

  std::vector<td::sent> sent(MsgId id) const {
    std::vector<td::sent> out;
    for (auto& m : transport->sent_messages())
      if (m.id == id) out.push_back(m);
    return out;
  }
  // Every write-done record for the nodes, sent or still queued, sorted.
  std::vector<wd> write_dones() {
    std::vector<wd> out;
    const auto parse = [&out](uint32_t n, const uint8_t* b, size_t size) {
      size_t at = 0;
      while (at + net::write_done::head_size <= size) {
        const auto* r = reinterpret_cast<const net::write_done*>(b + at);
        out.push_back(wd{n, r->bl().offset_.to_ulong() / 4096, r->num_blocks()});
        at += r->size();
      }
    };
    for (auto& m : transport->sent_messages())
      if (m.id == MsgId::write_done && m.body.size() >= sizeof(net::write_done_req))
        parse(m.node.val_, m.body.data() + sizeof(net::write_done_req), m.body.size() - sizeof(net::write_done_req));
    for (uint32_t n = 0; n < 8; ++n) {
      WriteDone::msg_accumulator* acc = ds->write_done().accumulator(net::node_id(n));
      if (!acc) continue;
      std::vector<uint8_t> b;
      (void)acc->queue().read_segments([&](const void* p, size_t len) {
        b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + len);
      });
      parse(n, b.data(), b.size());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The write-done records still queued in the coordinator, for any node.
  size_t write_dones_queued() {
    size_t bytes = 0;
    for (uint32_t n = 0; n < 8; ++n)
      if (WriteDone::msg_accumulator* acc = ds->write_done().accumulator(net::node_id(n)))
        (void)acc->queue().read_segments([&](const void*, size_t len) { bytes += len; });
    return bytes;
  }
  uint64_t stat(uint32_t node, int which) const {
    const auto s = set->resync_stats().at(node);
    return which == 0 ? s.timestamps_processed_.load() : which == 1 ? s.blocks_timestamp_done_.load()
                                                                    : s.blocks_resynced_.load();
  }
};

}  // namespace resync_testing
