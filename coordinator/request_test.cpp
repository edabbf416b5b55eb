/*
 * Exercises the request bases and the send barriers by running steps inside probe machines on the
 * engine, against a transport double and a recording cluster. A step travels as the data of a next
 * event; what it causes comes back as events that the probe logs, and the test reads the log after
 * the engine has drained. A table of scenarios runs one after another, each on a fresh fixture,
 * and a death test covers calls that must end the process.
 */
#include "coordinator/request.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "control/engine/recording_cluster.h"
#include "coordinator/coordinator_test_util.h"
#include "coordinator/data_store.h"
#include "coordinator/device_request.h"
#include "coordinator/range_repl_request.h"
#include "coordinator/send_barriers.h"
#include "coordinator/transport_double.h"

namespace {

using namespace coordinator_testing;
using step = std::function<void()>;

// What data points to depends on the event: the reservation for a grant sent as success, the rpc
// for receive_reply. The record does not own it.
struct recorded {
  sm::Event e;
  void* data;
};

// A probe records every event, except `next`, whose data is a step that
// runs inside the machine (where actions may send to self).
template <class Base>
class Probe : public Base {
 public:
  template <class... A>
  explicit Probe(A&&... a) : Base(table(), std::forward<A>(a)...) {}
  static sm::TransitionTable& table() {
    // A function-local static: built on first use and shared by the probes of one Base.
    static coordinator_testing::probe_table t(static_cast<Probe*>(nullptr),
                                             {"Probe::invalid", "Probe::start", "Probe::end", "Probe::run"}, 248);
    return t.table;
  }
  void run() override {}
  // Steps sent as next leave no trace in the log, so counts show what the code under test sent.
  // create is logged too, which makes count(create) 1 for a freshly started probe.
  void on_event(sm::Event e, void* data) {
    if (e == sm::next) {
      (*static_cast<step*>(data))();
      return;
    }
    log.push_back({e, data});
  }
  // Valid after a drain: the log is written on the engine's workers without a lock.
  size_t count(sm::Event e) const {
    size_t n = 0;
    for (const auto& r : log) n += r.e == e;
    return n;
  }
  std::vector<recorded> log;
};

using RangeProbe = Probe<RangeReplRequest>;
using DeviceProbe = Probe<DeviceRequest>;

// The event carries the address of the parameter s, so the drain must finish before this returns.
// It also lets the events the step sent reach the log.
template <class M>
void in_machine(M& m, step s) {
  m.send_event(sm::next, &s);
  sm::testing::drain();
}

// One device of three sets' worth of nodes, the double and a data store.
struct fixture {
  // Declared above ds, whose initialiser uses both transport and cluster.
  std::shared_ptr<transport_double> transport = std::make_shared<transport_double>(1);
  std::shared_ptr<engine_testing::RecordingCluster> cluster = std::make_shared<engine_testing::RecordingCluster>();
  std::shared_ptr<repl::coordinator::DataStore> ds = std::make_shared<repl::coordinator::DataStore>(transport, cluster);
  test_device dev;

  explicit fixture(std::vector<uint32_t> nodes = {1, 2, 3}) : dev(volume({record(nodes, nodes)})) {}
  ~fixture() { ds->shutdown(); }

  // The caller ends the probe with release. The default range covers bytes 4096 up to 12288.
  RangeProbe* range_probe(io::range r = io::range(io::off(4096), io::len(8192)),
                          tq::brlock_type t = tq::brlock_type::write) {
    // A pointer for this probe alone, as the ReplRequest constructor empties the one it is given.
    gc::ptr<repl::coordinator::Device> d(dev.dev.get());
    auto* p = new RangeProbe(*ds, d, t, r, req::flags(), req::no_kernel_id, nullptr, nullptr);
    p->set_rset(dev.instance().get());
    p->send_start_event(sm::create, nullptr);
    sm::testing::drain();
    return p;
  }
  DeviceProbe* device_probe() {
    gc::ptr<repl::coordinator::Device> d(dev.dev.get());
    auto* p = new DeviceProbe(*ds, d, req::flags(), req::no_kernel_id, nullptr);
    p->send_start_event(sm::create, nullptr);
    sm::testing::drain();
    return p;
  }
};

struct scenario {
  const char* name;
  std::function<void(fixture&)> run;
};

TEST(RequestBases, Scenarios) {
  sm::testing::ensure_engine();
  const scenario scenarios[] = {
      {"one occupied slot leaves multi_node clear, two set it",
       [](fixture& f) {
         RangeProbe* p = f.range_probe();
         EXPECT_TRUE(p->flags().test(req::flag::multi_node));
         fixture single({4});
         RangeProbe* q = single.range_probe();
         EXPECT_FALSE(q->flags().test(req::flag::multi_node));
         // A hole in the list counts nothing.
         dm::node_list holes;
         // Slot 3 is the one in use, so a count that stopped at the first empty slot would find no
         // node at all.
         holes.set(3, 6);
         cdb::repl_set rec(0, holes, holes, {}, {}, {pool_of(6)}, {}, {});
         auto st = single.dev.state();
         rset_instance_ref i(new ReplicationSetInstance(st->rsets_.at(0), *st, rec, holes, {}), tq::ref_action::adopt);
         // q takes no counted reference here; i stays in scope until after q->release().
         q->set_rset(i.get());
         EXPECT_FALSE(q->flags().test(req::flag::multi_node));
         q->release();
         p->release();
       }},
      {"reservations past five stay in place and reservation_done comes only at zero",
       [](fixture& f) {
         RangeProbe* p = f.range_probe();
         in_machine(*p, [&] {
           for (uint32_t n = 1; n <= 7; ++n) p->make_reservation(n, 1, sched::user_io, sm::success);
         });
         ASSERT_EQ(p->count(sm::success), 7u);
         // Seven elements do not fit in the list's inline storage, so growth past it is covered
         // too.
         EXPECT_FALSE(p->send_reservations().is_inline());
         // Still 7: the probe has logged the grants, but no reservation_success has run yet.
         EXPECT_EQ(p->need_reservations(), 7u);
         // Every grant names its own reservation, still where the pool wrote it.
         std::set<uint32_t> granted;
         for (const recorded& r : p->log) {
           if (r.e != sm::success) continue;
           auto* res = static_cast<req::node_reservation*>(r.data);
           EXPECT_EQ(res->reserved(), 1u);
           granted.insert(res->node_.val_);
         }
         EXPECT_EQ(granted, (std::set<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
         // Calls with i from 0 to 5 take the count from 7 to 1 and send nothing; i = 6 reaches 0
         // and sends the one reservation_done.
         for (int i = 0; i < 7; ++i) {
           in_machine(*p, [&] { p->reservation_success(sm::success, nullptr); });
           EXPECT_EQ(p->count(sm::reservation_done), i == 6 ? 1u : 0u) << i;
         }
         in_machine(*p, [&] { p->release_reservations(); });
         EXPECT_TRUE(p->send_reservations().empty());
         for (uint32_t node = 1; node <= 7; ++node) EXPECT_EQ(f.transport->credits_returned(node), 1u) << node;
         p->release();
       }},
      {"a reservation given back returns its credits",
       [](fixture& f) {
         RangeProbe* p = f.range_probe();
         in_machine(*p, [&] { p->make_reservation(2, 3, sched::user_io, sm::success); });
         // The grant is the last entry in the log, and its data is the reservation. Giving it back
         // returns 3 credits and takes the count from 1 to 0.
         void* res = p->log.back().data;
         in_machine(*p, [&] { p->release_reservation(sm::failure, res); });
         EXPECT_EQ(f.transport->credits_returned(2), 3u);
         EXPECT_EQ(p->need_reservations(), 0u);
         // The element is still listed after release_reservation; this clears it.
         in_machine(*p, [&] { p->release_reservations(); });
         p->release();
       }},
      {"a lower stale version never lowers version_required_",
       [](fixture& f) {
         RangeProbe* p = f.range_probe();
         // Versions 9, 4, 6 and then none (0) arrive in turn, and the highest stays.
         in_machine(*p, [&] {
           p->version_mismatch(cdb::version(9));
           p->version_mismatch(cdb::version(4));
           rpc stale;
           stale.make_request<net::version_mismatch_resp>(cdb::version(6));
           p->version_mismatch(stale);
           rpc lost = transport_double::make_status_reply(tq::Status::stale);  // made up: names no version
           p->version_mismatch(lost);
         });
         EXPECT_TRUE(p->version_mismatch_seen());
         EXPECT_EQ(p->version_required(), 9u);
         in_machine(*p, [&] { p->restart(); });
         EXPECT_FALSE(p->version_mismatch_seen());
         EXPECT_EQ(p->version_required(), 0u);
         p->release();
       }},
      {"replies pass the wire check of their request's type first",
       [](fixture& f) {
         RangeProbe* p = f.range_probe();
         // Node 1 has no script and answers ok, as the map below expects.
         f.transport->set_script(2, {transport_double::answer::interrupted});
         f.transport->set_script(3, {transport_double::answer::stale, tq::Status::ok, cdb::version(12)});
         in_machine(*p, [&] {
           for (uint32_t n = 1; n <= 3; ++n) p->make_reservation(n, 1, sched::user_io, sm::success);
         });
         // Iterates over a copy: the replies are appended to p->log while the loop runs, which may
         // move its elements.
         for (const recorded& r : std::vector<recorded>(p->log)) {
           if (r.e != sm::success) continue;
           in_machine(*p, [&] {
             rpc msg;
             msg.make_request<net::flush_req>(7, 42, 0);
             p->send_to_reserved(*static_cast<req::node_reservation*>(r.data), msg);
           });
         }
         std::map<uint32_t, tq::Status> got;
         // No copy here, so the steps run inside this loop must not add to the log.
         for (const recorded& r : p->log) {
           if (r.e != sm::receive_reply) continue;
           net::node_id node;
           // Status and node are read before drop_message frees the reply.
           const tq::Status st = ReplRequest::reply_status(*static_cast<rpc*>(r.data), &node);
           got[node.val_] = st;
           if (st == tq::Status::stale) in_machine(*p, [&] { p->version_mismatch(*static_cast<rpc*>(r.data)); });
           in_machine(*p, [&] { p->drop_message(sm::receive_reply, r.data); });
         }
         EXPECT_EQ(got, (std::map<uint32_t, tq::Status>{
                            {1, tq::Status::ok}, {2, tq::Status::interrupted}, {3, tq::Status::stale}}));
         EXPECT_EQ(p->version_required(), 12u);
         // A flush answered with a body of the wrong size is that node's I/O error.
         rpc bad;
         bad.make_request_size<net::response_header>(12, net::response_header{tq::Status::ok});
         // The header names flush as the request answered and 2 as the node. The status inside is
         // ok, so io_error can come from the body check alone.
         bad.add_nethdr(uint16_t(MsgId::flush), 2, p);
         EXPECT_EQ(ReplRequest::reply_status(bad), tq::Status::io_error);
         in_machine(*p, [&] { p->release_reservations(); });
         p->release();
       }},
      {"wait_version proceeds at once on a shutting-down device, else waits for the version",
       [](fixture& f) {
         RangeProbe* p = f.range_probe();
         in_machine(*p, [&] {
           p->version_mismatch(cdb::version(20));
           p->wait_version(sm::version_mismatch, nullptr);
         });
         EXPECT_EQ(p->count(sm::create), 1u);  // only the start event: instance at 7 < 20
         // The set publishes version 20: the next broadcast lets it go.
         ReplicationSet& set = f.dev.set();
         // A copy of the current instance under version 20, the least that meets the requirement
         // of 20. The reference made by new is adopted, not added to.
         set.set_instance(rset_instance_ref(new ReplicationSetInstance(*set.get_instance(), cdb::version(20)),
                                            tq::ref_action::adopt));
         in_machine(*p, [&] { p->wait_version(sm::version_change, nullptr); });
         EXPECT_EQ(p->count(sm::create), 2u);
         // Shutting down: at once, whatever the versions.
         in_machine(*p, [&] { p->version_mismatch(cdb::version(99)); });
         // The required 99 lies above the published 20, so the version comparison would keep the
         // request waiting; the create that follows is due to the shutdown.
         f.dev.dev->shutdown();
         in_machine(*p, [&] { p->wait_version(sm::version_change, nullptr); });
         EXPECT_EQ(p->count(sm::create), 3u);
         p->release();
       }},
      {"upgrade_lock on a fully held lock does not touch the lock map",
       [](fixture& f) {
         // The range runs from byte 100 to byte 5000; whole blocks widen it to 0 up to 8192.
         RangeProbe* p = f.range_probe(io::range(io::off(100), io::off(5000)));
         EXPECT_EQ(p->range_lock().range(), io::range(io::off(0), io::off(8192)));  // whole blocks
         in_machine(*p, [&] { p->upgrade_lock(sm::create, nullptr); });  // not held: acquired in the map
         ASSERT_EQ(p->count(sm::lock_acquired), 1u);
         const uint64_t ticket = p->range_lock().ticket();
         int entries = 0;
         f.dev.dev->lock_map_.for_each_entry([&](tq::brlock&) { ++entries; });
         // The lock is held in full now, so this answers lock_acquired without the map: same
         // ticket, same number of entries.
         in_machine(*p, [&] { p->upgrade_lock(sm::create, nullptr); });
         EXPECT_EQ(p->count(sm::lock_acquired), 2u);
         EXPECT_EQ(p->range_lock().ticket(), ticket);  // not submitted again
         int after = 0;
         f.dev.dev->lock_map_.for_each_entry([&](tq::brlock&) { ++after; });
         EXPECT_EQ(after, entries);
         // Downgraded for a resync, then upgraded back through the map.
         in_machine(*p, [&] { p->downgrade_lock(); });
         EXPECT_TRUE(p->lock_downgraded());
         EXPECT_EQ(p->range_lock().type(), tq::brlock_type::wait_resync_write);
         in_machine(*p, [&] { p->upgrade_lock(sm::create, nullptr); });
         EXPECT_FALSE(p->lock_downgraded());
         EXPECT_EQ(p->range_lock().type(), tq::brlock_type::write);
         EXPECT_EQ(p->count(sm::lock_acquired), 3u);
         in_machine(*p, [&] { p->release_lock(); });
         EXPECT_FALSE(p->range_lock().is_acquired());
         p->release();
       }},
      {"resync_success with -1 restarts, another set's id does nothing",
       [](fixture& f) {
         RangeProbe* p = f.range_probe();
         in_machine(*p, [&] {
           // The set id travels in the pointer value. The probe is bound to set 0, so 5 concerns
           // another set.
           p->resync_success(sm::resync_success, reinterpret_cast<void*>(uintptr_t(5)));
           p->resync_failure(sm::resync_failure, reinterpret_cast<void*>(uintptr_t(5)));
         });
         EXPECT_EQ(p->count(sm::create), 1u);
         EXPECT_EQ(p->count(sm::failure), 0u);
         in_machine(*p, [&] {
           // Here -1 is accepted whatever set the probe is on and sends create, the restart; 0 is
           // the probe's own set and makes resync_failure send failure.
           p->resync_success(sm::resync_success, reinterpret_cast<void*>(uintptr_t(dm::rset_id(-1))));
           p->resync_failure(sm::resync_failure, reinterpret_cast<void*>(uintptr_t(0)));
         });
         EXPECT_EQ(p->count(sm::create), 2u);
         EXPECT_EQ(p->count(sm::failure), 1u);
         p->release();
       }},
      {"a flush waits for every earlier write to a node, answers out of order",
       [](fixture& f) {
         rset_instance_ref i = f.dev.instance();
         const dm::node_subset all = i->write_nodes();
         RSetSendBarriers w1, w2;
         acquire_rset_send_barriers(*i, w1, all);
         acquire_rset_send_barriers(*i, w2, all);
         RangeProbe* flush = f.range_probe();
         int waits = 0;
         // One wait per slot with writes before the flush: 3 slots, 3 waits.
         in_machine(*flush, [&] { waits = wait_rset_send_barriers(*i, *flush, sm::send_barrier_acquired); });
         EXPECT_EQ(waits, 3);
         RSetSendBarriers later;  // after the flush: not waited for
         acquire_rset_send_barriers(*i, later, all);
         // Node of slot 2 answers both writes first, then slot 0 the second
         // write, then slot 1 the first one: only complete slots admit.
         leave_rset_send_barrier(*i, w2, 2);
         // Slot 2 now has both answers, in reverse order, which gives the first admission.
         leave_rset_send_barrier(*i, w1, 2);
         sm::testing::drain();
         EXPECT_EQ(flush->count(sm::send_barrier_acquired), 1u);
         // Slot 0 still lacks w1 and slot 1 still lacks w2, so neither lets the flush pass.
         leave_rset_send_barrier(*i, w2, 0);
         leave_rset_send_barrier(*i, w1, 1);
         leave_rset_send_barrier(*i, w1, 1);  // not held any more: nothing
         sm::testing::drain();
         EXPECT_EQ(flush->count(sm::send_barrier_acquired), 1u);
         leave_rset_send_barrier(*i, w1, 0);
         sm::testing::drain();
         EXPECT_EQ(flush->count(sm::send_barrier_acquired), 2u);
         // w2 has slot 1 left, and giving it up brings the third admission, though later still
         // holds all three slots.
         leave_all_rset_send_barriers(*i, w2);
         sm::testing::drain();
         EXPECT_EQ(flush->count(sm::send_barrier_acquired), 3u);
         EXPECT_TRUE(w1.acquired_mask.none() && w2.acquired_mask.none());
         // A child made from a write joins its generation: a flush started
         // before the split still waits for it.
         RSetSendBarriers child;
         dup_rset_send_barriers(*i, later, child);
         EXPECT_EQ(child.acquired_mask, all);
         // Waits for later and its child together: the count stays at 3 when later leaves and
         // rises by 3 when the child does.
         in_machine(*flush, [&] { wait_rset_send_barriers(*i, *flush, sm::send_barrier_acquired); });
         leave_all_rset_send_barriers(*i, later);
         sm::testing::drain();
         EXPECT_EQ(flush->count(sm::send_barrier_acquired), 3u);
         leave_all_rset_send_barriers(*i, child);
         sm::testing::drain();
         EXPECT_EQ(flush->count(sm::send_barrier_acquired), 6u);
         flush->release();
       }},
      {"device requests reserve one credit per write node of every set and flush at the lowest version",
       [](fixture& f) {
         DeviceProbe* p = f.device_probe();
         sm::Event start = sm::failure;
         in_machine(*p, [&] { start = p->map(); });
         EXPECT_EQ(start, sm::create);
         ASSERT_EQ(p->rsets().size(), 1u);
         in_machine(*p, [&] { p->make_write_reservations(sm::create, nullptr); });
         EXPECT_EQ(p->count(sm::success), 3u);
         // Copied out of the log first, because the sends append replies to it.
         std::vector<void*> grants;
         for (const recorded& r : p->log)
           if (r.e == sm::success) grants.push_back(r.data);
         for (void* g : grants) in_machine(*p, [&] { p->send_flush_request(sm::success, g); });
         const auto sent = f.transport->sent_messages();
         ASSERT_EQ(sent.size(), 3u);
         for (const auto& s : sent) {
           EXPECT_EQ(s.id, MsgId::flush);
           net::flush_req body(0, 0, 0);
           std::memcpy(&body, s.body.data(), sizeof(body));
           // 7 is the version of the device's single set, so it is the lowest as well.
           EXPECT_EQ(body.hdr_.cluster_version_, 7u);
           EXPECT_EQ(body.dev_id_, 42u);
           EXPECT_TRUE(req::flags(body.flags_).test(req::flag::multi_node));
         }
         EXPECT_EQ(p->count(sm::receive_reply), 3u);
         for (const recorded& r : p->log)
           if (r.e == sm::receive_reply) in_machine(*p, [&] { p->drop_message(sm::receive_reply, r.data); });
         EXPECT_EQ(p->messages_received(), 3u);
         // Shut down: admission says destroy and gives no sets.
         f.dev.dev->shutdown();
         // A second map also has to empty the list of sets the first one filled.
         in_machine(*p, [&] { start = p->map(); });
         EXPECT_EQ(start, sm::destroy);
         EXPECT_TRUE(p->rsets().empty());
         in_machine(*p, [&] { p->release_reservations(); });
         p->release();
       }},
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A scenario has to release its probes itself, before f shuts the data store down.
    fixture f;
    s.run(f);
  }
}

TEST(RequestBasesDeathTest, BrokenInvariants) {
  sm::testing::ensure_engine();
  // The pattern is the text of the assertion in version_mismatch, so rewording that expression
  // breaks this match.
  EXPECT_DEATH(
      {
        fixture f;
        RangeProbe* p = f.range_probe();
        rpc ok = transport_double::make_status_reply(tq::Status::ok);
        in_machine(*p, [&] { p->version_mismatch(ok); });
      },
      "resp->status_ == tq::Status::stale");
  // A fresh probe awaits no credits: the first reservation_success would take the counter below 0,
  // which it refuses.
  EXPECT_DEATH(
      {
        fixture f;
        RangeProbe* p = f.range_probe();
        in_machine(*p, [&] { p->reservation_success(sm::success, nullptr); });
      },
      "val_ != 0");
  // A record that already holds slots must not be filled again; the second acquire ends the
  // process. The parentheses are escaped because the pattern is a regular expression.
  EXPECT_DEATH(
      {
        fixture f;
        rset_instance_ref i = f.dev.instance();
        RSetSendBarriers sb;
        acquire_rset_send_barriers(*i, sb, i->write_nodes());
        acquire_rset_send_barriers(*i, sb, i->write_nodes());
      },
      "sb.acquired_mask.none\\(\\)");
}

}  // namespace
