// The coordinator's write road on the real data store, device, shared-memory
// pool and driver channel: kernel records go through process_request, the
// data comes from a driver double on the other end of a seqpacket pair (it
// copies with process_vm_writev, as the driver does), and three replicas of
// the transport double answer as each case scripts. Checks look at what the
// replicas received, what the kernel was answered, and that nothing is left
// in the pool, the cache or the lock map.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/engine/recording_cluster.h"
#include "coordinator/coordinator_test_util.h"
#include "coordinator/data_store.h"
#include "coordinator/device_flush.h"
#include "coordinator/repair_requests.h"
#include "coordinator/rset.h"
#include "coordinator/shm_pool.h"
#include "coordinator/shm_pool_test_util.h"
#include "coordinator/tqd.h"
#include "coordinator/transport_double.h"
#include "coordinator/write_done.h"
#include "coordinator/write_request.h"
#include "messaging/rdwr_bodies.h"
#include "runtime/checksum.h"
#include "runtime/sm_test_util.h"

namespace {

using namespace coordinator_testing;
using repl::coordinator::Device;
using td = transport_double;
constexpr uint32_t W = tqd::TQD_WRITE, D = tqd::TQD_DISCARD;
constexpr uint32_t flush_flag = 1, fua_flag = 2;
constexpr uint64_t KiB = 1024;

// The process's pool, in a file of its own under /tmp.
shm::buf_pool& shm_pool() {
  static shm::testing::temp_dir dir;
  static const int rc = shm::buf_pool::instance_.init(shm::buf_pool::version_,
                                                      shm::testing::conf_for(shm::testing::small_geom()),
                                                      dir.file("pool").c_str(), false, false);
  EXPECT_EQ(rc, 0);
  return shm::buf_pool::instance_;
}

struct no_minors : tqd::minor_map {
  Device* find_minor_ptr(uint64_t) const override { return nullptr; }
};

// The driver's side of the channel: the data of each client write by its
// request id, copied into the daemon's pages on TQD_READ_DATA; status
// replies are recorded.
class kernel_double {
 public:
  struct data_read {
    uint64_t unique;
    uint32_t offset;
    size_t bytes;
  };

  kernel_double() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = sv[1];
    EXPECT_TRUE(chan.init_fd(unique_fd(sv[0]), tqd::transport::form::seqpacket, minors_).is_ok());
    thread_ = std::thread([this] { loop(); });
  }
  ~kernel_double() {
    stop_.store(true);
    thread_.join();
    ::close(peer_);
  }

  void put(uint64_t unique, std::vector<uint8_t> bytes) {
    std::lock_guard g(mu_);
    data_[unique] = std::move(bytes);
  }
  std::vector<std::pair<uint64_t, int32_t>> replies() const {
    std::lock_guard g(mu_);
    return replies_;
  }
  std::vector<data_read> reads() const {
    std::lock_guard g(mu_);
    return reads_;
  }
  // The answers for one request (waiting a little for the first).
  std::vector<int32_t> answers(uint64_t unique, bool wait = true) const {
    if (wait) sm::testing::wait_until([&] { return !answers(unique, false).empty(); }, std::chrono::milliseconds(2000));
    std::vector<int32_t> out;
    for (auto& [u, s] : replies())
      if (u == unique) out.push_back(s);
    return out;
  }

  tqd::Tqd chan;

 private:
  void loop() {
    std::vector<uint8_t> buf(1 << 16);
    while (!stop_.load()) {
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(peer_, buf.data(), buf.size(), 0);
      if (n < ssize_t(sizeof(tqd::fuse_out_header))) continue;
      tqd::fuse_out_header h;
      std::memcpy(&h, buf.data(), sizeof(h));
      if (h.error != int32_t(tqd::TQD_READ_DATA)) {
        std::lock_guard g(mu_);
        replies_.emplace_back(h.unique, h.error);
        continue;
      }
      tqd::tqd_read_data_out out;
      std::memcpy(&out, buf.data() + sizeof(h), sizeof(out));
      std::vector<iovec> iov(size_t(out.iovcnt));
      std::memcpy(iov.data(), buf.data() + sizeof(h) + sizeof(out), sizeof(iovec) * iov.size());
      size_t total = 0;
      for (const iovec& v : iov) total += v.iov_len;
      int64_t rc = 0;
      {
        std::lock_guard g(mu_);
        const std::vector<uint8_t>& src = data_[out.unique];
        if (out.offset + total > src.size()) {
          rc = -22;
        } else {
          iovec local{const_cast<uint8_t*>(src.data()) + out.offset, total};
          if (::process_vm_writev(::getpid(), &local, 1, iov.data(), iov.size(), 0) != ssize_t(total)) rc = -14;
        }
        reads_.push_back(data_read{out.unique, out.offset, total});
      }
      (void)::send(peer_, &rc, sizeof(rc), 0);
    }
  }

  int peer_ = -1;
  no_minors minors_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<uint64_t, std::vector<uint8_t>> data_;
  std::vector<std::pair<uint64_t, int32_t>> replies_;
  std::vector<data_read> reads_;
  std::thread thread_;
};

struct spec {
  std::vector<std::vector<uint32_t>> sets{{1, 2, 3}};
  bool proxy_capability = false;  // message 27 rather than 2
  bool proxy_volume = false;      // the volume asks for proxy writes
  int early_ack_percent = -1;     // -1: no early acknowledgement at all
};

// One volume mounted on node 1 (this node) over clean sets, the real data
// store and device, the pool and the driver double.
struct write_fx {
  const bool engine = (sm::testing::ensure_engine(), true);
  shm::buf_pool& pool = shm_pool();
  std::shared_ptr<td> transport = std::make_shared<td>(1);
  std::shared_ptr<engine_testing::RecordingCluster> cluster = std::make_shared<engine_testing::RecordingCluster>();
  std::shared_ptr<repl::coordinator::DataStore> ds = std::make_shared<repl::coordinator::DataStore>(transport, cluster);
  cluster_view view;
  cdb::block_state vol;
  tq::intrusive_ptr<Device> dev;
  std::vector<tq::intrusive_ptr<ReplicationSet>> sets;
  kernel_double kernel;
  uint64_t next_unique = 100;
  std::map<uint64_t, std::vector<uint8_t>> data;
  const uint64_t pages_before = pool.allocated_unsafe();

  explicit write_fx(const spec& s = {}) {
    ds->register_handlers();  // starts the write-done batcher
    if (!s.proxy_capability)  // a node of an older release switches the proxy form off
      EXPECT_TRUE(ds->node_state_change(repl::NodeEvent(7, net::node_id(7), NodeState::up, "", {},
                                                        dm::sw_version{2, 0, 0, 0, 0}, {}))
                      .is_ok());
    std::vector<cdb::repl_set> recs;
    for (size_t i = 0; i < s.sets.size(); ++i) recs.push_back(record(s.sets[i], s.sets[i], dm::rset_id(i)));
    vol = volume(recs, false, 7, net::node_id(1));
    vol.proxy_write = s.proxy_volume;
    vol.early_ack_threshold = s.early_ack_percent < 0 ? 0 : s.early_ack_percent;
    dev = tq::intrusive_ptr<Device>(new Device(ds, view.device_state(vol)), tq::ref_action::adopt);
    dev->script_resyncs(repl::coordinator::resync_script{tq::Status::ok, false, true});
    sets = dev->rsets();
    for (auto& set : sets) {
      set->start();
      drain();
      if (set->state() == ReplicationSet::resync && set->resync_request()) {
        set->resync_request()->release();
        drain();
      }
      EXPECT_EQ(set->state(), ReplicationSet::clean);
    }
    Device::page_pool_.store(s.early_ack_percent < 0 ? nullptr : &repl::coordinator::shm_page_pool_view());
    dev->setup_early_ack(vol);
  }
  ~write_fx() {
    for (auto& s : sets) s->send_event(sm::destroy, nullptr);
    drain();
    dev->shutdown();
    ds->shutdown();
    sets.clear();
    drain();
    Device::page_pool_.store(nullptr);
  }
  static void drain() { sm::testing::drain(); }

  // A kernel record through the data path; its client data (for a write)
  // is a pattern of its own.
  uint64_t submit(uint32_t op, uint64_t offset, uint32_t size, uint32_t flags = 0) {
    const uint64_t unique = next_unique++;
    std::vector<uint8_t> bytes(op == W ? size : 0);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(unique * 131 + i * 7 + i / 4096);
    data[unique] = bytes;
    kernel.put(unique, std::move(bytes));
    tqd::rdwr_in r{};
    r.in.len = sizeof(r);
    r.in.opcode = op;
    r.in.unique = unique;
    r.rdwr.size = size;
    r.rdwr.flags = flags;
    r.rdwr.offset = offset;
    repl::coordinator::process_request(kernel.chan, dev.get(), r);
    drain();
    return unique;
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
    return m.id == MsgId::write_proxy ? net::write_proxy_req::body_offset(net::write_proxy_req::num_targets(m.body.data()))
                                      : sizeof(msg_hdr);
  }
  static net::rdwr_req_body body(const td::sent& m) {
    net::rdwr_req_body b;
    std::memcpy(&b, m.body.data() + body_at(m), sizeof(b));
    return b;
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
  void notify(sm::Event e, const std::vector<uint32_t>& nodes) {
    std::set<uint64_t> ids;
    for (auto& m : writes()) ids.insert(body(m).ts_.sm_id());
    for (uint64_t id : ids)
      for (uint32_t n : nodes)
        (void)StateMachine::send_to_sm_id_if_accepted(id, e, reinterpret_cast<void*>(uintptr_t(n)));
    drain();
  }
  size_t lock_entries() {
    size_t n = 0;
    dev->lock_map_.for_each_entry([&](const tq::brlock&) { ++n; });
    return n;
  }
  // Nothing of the writes is left behind.
  void expect_clean() {
    drain();
    EXPECT_TRUE(dev->mounted_cache_.empty());
    EXPECT_EQ(lock_entries(), 0u);
    EXPECT_EQ(pool.allocated_unsafe(), pages_before);
    EXPECT_EQ(pool.log_space_pool().allocated_unsafe(), 0u);
  }
};

// ---- the main road -------------------------------------------------------------

TEST(WriteRoad, MainRoadReachesEveryReplicaWithTheSameBytes) {
  struct row {
    const char* name;
    uint32_t size;
    bool proxy_capability;
    MsgId id;
  };
  const row rows[] = {
      {"4 KiB", 4096, false, MsgId::write},
      {"64 KiB", 64 * 1024, false, MsgId::write},
      {"1 MiB", 1024 * 1024, false, MsgId::write},
      {"4 KiB, proxy form", 4096, true, MsgId::write_proxy},
      {"64 KiB, proxy form", 64 * 1024, true, MsgId::write_proxy},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_fx f(spec{.proxy_capability = r.proxy_capability});
    const uint64_t u = f.submit(W, 1 << 20, r.size);
    // Acknowledged at quorum, exactly once, with the data read once.
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});
    ASSERT_EQ(f.kernel.reads().size(), 1u);
    EXPECT_EQ(f.kernel.reads()[0].offset, 0u);
    EXPECT_EQ(f.kernel.reads()[0].bytes, r.size);

    const auto msgs = f.writes();
    ASSERT_EQ(msgs.size(), 3u);
    std::set<uint32_t> nodes;
    std::vector<BlockChecksum> sums(r.size / 4096);
    const std::vector<uint8_t>& client = f.data[u];
    iovec whole{const_cast<uint8_t*>(client.data()), client.size()};
    Checksum::instance()->calculate_block(sums.data(), &whole, 1, client.size(), false);
    for (const auto& m : msgs) {
      nodes.insert(m.node.val_);
      EXPECT_EQ(m.id, r.id);
      EXPECT_EQ(m.credits, r.size / 4096 + 1);
      EXPECT_EQ(f.transport->credits_taken(m.node), r.size / 4096 + 1);
      EXPECT_TRUE(f.targets(m).empty());
      const net::rdwr_req_body b = f.body(m);
      EXPECT_EQ(b.offset_, io::off(1 << 20));
      EXPECT_EQ(b.size_.to_int(), int32_t(r.size));
      EXPECT_EQ(b.dev_id_, dm::dev_id(42));
      // header | one checksum per block | the client's bytes
      const size_t head = f.body_at(m) + b.size();
      ASSERT_EQ(m.whole.size(), head + 4 * sums.size() + r.size);
      EXPECT_EQ(std::memcmp(m.whole.data() + head, sums.data(), 4 * sums.size()), 0);
      EXPECT_EQ(std::memcmp(m.whole.data() + head + 4 * sums.size(), client.data(), r.size), 0);
      EXPECT_EQ(m.whole, msgs[0].whole);  // one message, built once
    }
    EXPECT_EQ(nodes, (std::set<uint32_t>{1, 2, 3}));

    // Cached (and holding its pages and log record) until every write node
    // reported the write flushed.
    EXPECT_EQ(f.dev->mounted_cache_.size(), 1u);
    f.notify(sm::flush_complete, {2, 3});
    EXPECT_EQ(f.dev->mounted_cache_.size(), 1u);
    f.notify(sm::flush_complete, {1});
    f.expect_clean();
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});
  }
}

// ---- answers --------------------------------------------------------------------------

TEST(WriteRoad, AnswerTable) {
  struct row {
    const char* name;
    std::map<uint32_t, td::script> scripts;
    int32_t kernel_status;
    std::map<uint32_t, size_t> messages_to;  // node -> messages it got
    std::vector<uint32_t> flushed;           // nodes that report the write flushed
  };
  const td::script interrupted_once{td::answer::interrupted, tq::Status::io_error, 0, 1};
  const td::script stale{td::answer::stale, tq::Status::io_error, 1, 0};
  const td::script fail{td::answer::fail, tq::Status::io_error, 0, 0};
  const td::script fail_other{td::answer::fail, tq::Status::no_space, 0, 0};
  const row rows[] = {
      {"-4: sent again once the others answered", {{2, interrupted_once}}, 0, {{1, 1}, {2, 2}, {3, 1}}, {1, 2, 3}},
      {"-116 on one node: quorum holds, the piece ends -5", {{2, stale}}, 0, {{2, 1}}, {}},
      {"-116 on two nodes: wait for the version, then -5", {{2, stale}, {3, stale}}, -5, {{2, 1}, {3, 1}}, {}},
      {"a failed node is not sent again", {{3, fail}}, 0, {{3, 1}}, {1, 2}},
      {"two failed nodes: below quorum", {{2, fail}, {3, fail_other}}, -5, {{2, 1}, {3, 1}}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_fx f;
    for (auto& [n, s] : r.scripts) f.transport->set_script(net::node_id(n), s);
    const uint64_t u = f.submit(W, 0, 8192);
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{r.kernel_status});
    std::map<uint32_t, size_t> got;
    for (auto& m : f.writes()) ++got[m.node.val_];
    for (auto& [n, count] : r.messages_to) EXPECT_EQ(got[n], count) << "node " << n;
    if (r.messages_to.count(2) && r.messages_to.at(2) == 2) {
      // The second message to node 2 follows the answers of the others.
      const auto msgs = f.writes();
      EXPECT_EQ(msgs.back().node.val_, 2u);
    }
    if (!r.flushed.empty()) f.notify(sm::flush_complete, r.flushed);
    f.expect_clean();
    EXPECT_EQ(f.kernel.answers(u).size(), 1u);
  }
}

TEST(WriteRoad, ProxyChoiceAndProxyFailures) {
  struct row {
    const char* name;
    std::vector<uint32_t> set;
    std::map<uint32_t, uint64_t> free_credits;
    std::map<uint32_t, td::script> scripts;
    // (node, targets) of each message in send order
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> sends;
    std::vector<uint32_t> flushed;
  };
  const td::script fail{td::answer::fail, tq::Status::io_error, 0, 0};
  const td::script foreign{td::answer::proxy_foreign, tq::Status::io_error, 0, 1};
  const row rows[] = {
      {"the local node is the proxy", {1, 2, 3}, {{2, 500}}, {}, {{1, {2, 3}}}, {1, 2, 3}},
      {"most free credits", {2, 3, 4}, {{2, 10}, {3, 300}, {4, 200}}, {}, {{3, {2, 4}}}, {2, 3, 4}},
      {"a tie keeps the lower slot", {2, 3, 4}, {{3, 50}, {4, 50}}, {}, {{3, {2, 4}}}, {2, 3, 4}},
      {"a failed proxy counts for itself only", {1, 2, 3}, {}, {{1, fail}}, {{1, {2, 3}}, {2, {3}}}, {2, 3}},
      {"a proxy naming a node outside the set fails",
       {1, 2, 3},
       {},
       {{1, foreign}},
       {{1, {2, 3}}, {3, {}}},
       {2, 3}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_fx f(spec{.sets = {r.set}, .proxy_capability = true, .proxy_volume = true});
    for (auto& [n, c] : r.free_credits) f.transport->set_free_credits(net::node_id(n), c);
    for (auto& [n, s] : r.scripts) f.transport->set_script(net::node_id(n), s);
    const uint64_t u = f.submit(W, 0, 4096);
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> sends;
    for (auto& m : f.writes()) {
      EXPECT_EQ(m.id, MsgId::write_proxy);
      sends.emplace_back(m.node.val_, f.targets(m));
    }
    EXPECT_EQ(sends, r.sends);
    f.notify(sm::flush_complete, r.flushed);
    f.expect_clean();
  }
}

// ---- durability -------------------------------------------------------------------------

TEST(WriteRoad, DurabilityTable) {
  struct row {
    const char* name;
    uint32_t flags;
    int early_ack_percent;
    bool hold;            // replies held back until the test lets them go
    int32_t early_status; // the kernel's answer while replies are held (1: none yet)
    std::vector<std::pair<sm::Event, std::vector<uint32_t>>> notices;
    bool cached_after_answers;
  };
  const row rows[] = {
      {"a plain write waits for every flush", 0, -1, false, 1, {{sm::flush_complete, {1, 2, 3}}}, true},
      {"a node that goes down counts as failed", 0, -1, false, 1,
       {{sm::node_down, {3}}, {sm::flush_complete, {1, 2}}}, true},
      {"flush ends at quorum", flush_flag, -1, false, 1, {}, false},
      {"fua ends at quorum", fua_flag, -1, false, 1, {}, false},
      {"early acknowledge right after the data", 0, 100, true, 0, {{sm::flush_complete, {1, 2, 3}}}, true},
      {"never early for fua", fua_flag, 100, true, 1, {}, false},
      {"no early acknowledge over the threshold", 0, 0, true, 1, {{sm::flush_complete, {1, 2, 3}}}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_fx f(spec{.early_ack_percent = r.early_ack_percent});
    if (r.hold)
      for (uint32_t n : {1, 2, 3}) f.transport->set_script(net::node_id(n), td::script{td::answer::hold});
    const uint64_t u = f.submit(W, 0, 16384, r.flags);
    if (r.hold) {
      if (r.early_status == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(f.kernel.answers(u, false).empty());
      } else {
        EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{r.early_status});
      }
      while (f.transport->held_count() != 0) f.transport->release_held(0);
      f.drain();
    }
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});
    EXPECT_EQ(f.dev->mounted_cache_.size(), r.cached_after_answers ? 1u : 0u);
    for (auto& [e, nodes] : r.notices) f.notify(e, nodes);
    f.expect_clean();
  }
}

// A flush or FUA write drops what is cached for its range; the older write
// ends on its own when its notices come.
TEST(WriteRoad, StableWriteDropsTheCachedRange) {
  write_fx f;
  const uint64_t a = f.submit(W, 0, 8192);
  EXPECT_EQ(f.dev->mounted_cache_.size(), 1u);
  const uint64_t b = f.submit(W, 4096, 4096, fua_flag);
  EXPECT_EQ(f.kernel.answers(b), std::vector<int32_t>{0});
  // Only the first block of the older write is still the newest data.
  ASSERT_EQ(f.dev->mounted_cache_.size(), 1u);
  EXPECT_EQ(f.dev->mounted_cache_.lookup(io::off(0), io::len(8192))->get_range(), io::range(io::off(0), io::off(4096)));
  f.notify(sm::flush_complete, {1, 2, 3});
  f.expect_clean();
  EXPECT_EQ(f.kernel.answers(a), std::vector<int32_t>{0});
}

// With relaxed recovery the pages go once this node wrote the data back,
// while the log record (marked freed) stays until the write ends; the
// write-done record then goes to every node with an empty list when all are
// stable, else to the stable nodes with theirs.
TEST(WriteRoad, EarlyReleaseAndWriteDoneRecords) {
  struct row {
    const char* name;
    td::script node3;
    std::vector<uint32_t> flushed;
    std::set<uint32_t> told;
    size_t list_len;
  };
  const row rows[] = {
      {"all stable", {}, {1, 2, 3}, {1, 2, 3}, 0},
      {"node 3 failed", td::script{td::answer::fail}, {1, 2}, {1, 2}, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_fx f;
    f.transport->set_script(net::node_id(3), r.node3);
    f.submit(W, 0, 8192);
    EXPECT_GT(f.pool.allocated_unsafe(), f.pages_before);
    f.notify(sm::flush_complete, {1});
    // Pages back, record still held: the write is still cached.
    EXPECT_EQ(f.pool.allocated_unsafe(), f.pages_before);
    EXPECT_EQ(f.pool.log_space_pool().allocated_unsafe(), 1u);
    EXPECT_EQ(f.dev->mounted_cache_.size(), 1u);
    f.notify(sm::flush_complete, r.flushed);
    f.expect_clean();
    // The records wait in the batcher's node queues (sent by size or time).
    std::set<uint32_t> told;
    for (uint32_t n = 0; n < 8; ++n) {
      WriteDone::msg_accumulator* acc = f.ds->write_done().accumulator(net::node_id(n));
      if (!acc || acc->queue().writes_since_mark() == 0) continue;
      told.insert(n);
      EXPECT_EQ(acc->queue().writes_since_mark(), net::write_done::size(r.list_len)) << "node " << n;
    }
    EXPECT_EQ(told, r.told);
  }
}

// ---- the aggregate --------------------------------------------------------------------

TEST(WriteRoad, AggregateCutsAtStripes) {
  struct row {
    const char* name;
    uint64_t offset;
    uint32_t size;
    std::vector<uint32_t> read_offsets;
  };
  constexpr uint64_t stripe = 512 * KiB;
  const row rows[] = {
      {"inside one stripe", stripe + 4096, 8192, {0}},
      {"crossing one stripe", stripe - 8192, 16384, {0, 8192}},
      {"three pieces", stripe - 4096, uint32_t(stripe + 8192), {0, 4096, uint32_t(stripe + 4096)}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_fx f(spec{.sets = {{1, 2, 3}, {1, 2, 3}}});
    const uint64_t u = f.submit(W, r.offset, r.size);
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});
    std::vector<uint32_t> offs;
    for (auto& rd : f.kernel.reads()) offs.push_back(rd.offset);
    std::sort(offs.begin(), offs.end());
    EXPECT_EQ(offs, r.read_offsets);
    const auto msgs = f.writes();
    ASSERT_EQ(msgs.size(), 3 * r.read_offsets.size());
    // One version and time for every piece; each piece on the set its
    // stripe maps to, and its bytes from its place in the client's data.
    std::set<uint64_t> ids;
    for (const auto& m : msgs) {
      const net::rdwr_req_body b = f.body(m);
      EXPECT_EQ(b.ts_.version_, f.body(msgs[0]).ts_.version_);
      EXPECT_EQ(b.ts_.time_, f.body(msgs[0]).ts_.time_);
      EXPECT_EQ(b.repl_set_id_, dm::rset_id((b.offset_.to_ulong() / stripe) % 2));
      const size_t head = f.body_at(m) + b.size() + 4 * size_t(b.size_.to_int() / 4096);
      EXPECT_EQ(std::memcmp(m.whole.data() + head, f.data[u].data() + (b.offset_.to_ulong() - r.offset),
                            size_t(b.size_.to_int())),
                0);
      ids.insert(b.ts_.sm_id());
    }
    EXPECT_EQ(ids.size(), r.read_offsets.size());
    f.notify(sm::flush_complete, {1, 2, 3});
    f.expect_clean();
    EXPECT_EQ(f.kernel.answers(u).size(), 1u);
    const stats::Snapshot s = f.dev->stats().snapshot();
    EXPECT_EQ(s[stats::io_type::write].num_ops, 1u);
    EXPECT_EQ(s[stats::io_type::write].num_bytes, io::len(r.size));
  }
}

TEST(WriteRoad, RefusedWrites) {
  {
    SCOPED_TRACE("a device going away answers -5 without reading");
    write_fx f(spec{.sets = {{1, 2, 3}, {1, 2, 3}}});
    f.dev->publish(repl::coordinator::DeviceState::make(*f.dev->state(), f.view.device_state(f.vol), true));
    const uint64_t u = f.submit(W, 512 * KiB - 4096, 8192);
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{-5});
    EXPECT_TRUE(f.kernel.reads().empty());
    EXPECT_TRUE(f.writes().empty());
    f.expect_clean();
  }
  {
    SCOPED_TRACE("pieces that do not fit the wire, or a range past 2^64");
    write_fx f;
    const uint64_t big = f.submit(D, 0, 0x80000000u);
    EXPECT_EQ(f.kernel.answers(big), std::vector<int32_t>{-22});
    const uint64_t wrap = f.submit(W, ~uint64_t(0) - 4095, 8192);
    EXPECT_EQ(f.kernel.answers(wrap), std::vector<int32_t>{-22});
    EXPECT_TRUE(f.writes().empty());
    f.expect_clean();
  }
}

// ---- readers of cached writes ------------------------------------------------------------

TEST(WriteRoad, ReadersServedFromTheCache) {
  struct row {
    const char* name;
    uint32_t op;
    uint32_t size;
    io::range ask;
  };
  const row rows[] = {
      {"a write's pages", W, 16384, io::range(io::off(4096 + 100), io::off(12288))},
      {"a discard reads zeros", D, 8192, io::range(io::off(0), io::off(8192))},
      {"a discard of more than 256 blocks", D, 2048 * 1024, io::range(io::off(4096), io::off(2044 * 1024))},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_fx f;
    const uint64_t u = f.submit(r.op, 0, r.size);
    EXPECT_EQ(f.kernel.answers(u), std::vector<int32_t>{0});
    auto* reader = new sm::testing::Recorder();
    reader->send_start_event(sm::create, nullptr);
    f.drain();
    io::data_buf::ref buf = f.dev->mounted_cache_.lookup(r.ask);
    ASSERT_TRUE(buf);
    buf->get_data_async(*reader, r.ask);
    buf.reset();
    f.drain();
    ASSERT_EQ(reader->log.size(), 2u);
    ASSERT_EQ(reader->log[1].event, sm::data_read);
    std::unique_ptr<io::async_data_resp> resp(static_cast<io::async_data_resp*>(reader->log[1].data));
    ASSERT_TRUE(resp->status().is_ok());
    std::vector<uint8_t> got(size_t(r.ask.len().to_ulong()));
    resp->iter().copy_out(got.data(), got.size());
    std::vector<uint8_t> want(got.size(), 0);
    if (r.op == W)
      std::memcpy(want.data(), f.data[u].data() + r.ask.start().to_ulong(), want.size());
    EXPECT_EQ(got, want);
    // The reader holds the write: it ends only after the reader lets go.
    f.notify(sm::flush_complete, {1, 2, 3});
    resp.reset();
    reader->release();
    f.expect_clean();
  }
}

}  // namespace
