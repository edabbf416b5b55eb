// The rig of the quiesce and snapshot tests: the write road's rig (volume
// 7 over one set of nodes 1, 2 and 3, mounted here on node 1) with the
// quiesce and snapshot commands installed, a hold-timer wheel the test
// turns, and what the replicas were sent. The engine runs on the test's
// thread; one thread drives a rig.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/write_road_test_util.h"
#include "repair/clone_request.h"

namespace repair::testing {

using namespace coordinator_testing;

inline tq::timer_list::time_point fake_now_value{std::chrono::hours(5)};
inline tq::timer_list::time_point fake_now() { return fake_now_value; }

struct quiesce_rig : write_fx {
  tq::timer_list wheel{&fake_now};
  std::function<void()> after;  // undoes a case's set-up

  explicit quiesce_rig(const road_options& o = {}) : write_fx(o) {
    wheel.init_without_thread();
    QuiesceIORequest::timers = &wheel;
    repair::install_clone();
    ds->adopt_device(dev);
  }
  ~quiesce_rig() {
    // The device leaves the store here, the way the rig would end it: the
    // store's shut-down waits on worker threads this test does not run.
    for (auto& set : sets) set->send_event(sm::destroy, nullptr);
    drain();
    ds->remove_device_from_map(vol.dev_id);
    drain();
    sets.clear();
    QuiesceIORequest::timers = &tq::timer_list::instance;
    wheel.shutdown();
  }

  tq::Status quiesce(cdb::op_id op, uint64_t timeout_sec, const std::string& mount_path = "",
                     const std::string& id = "q1") {
    repl::coordinator::DataStore::quiesce_args a;
    a.op_id = op;
    a.mount_path = mount_path;
    a.quiesce_id = id;
    a.timeout_sec = timeout_sec;
    const tq::Status st = ds->block_quiesce(vol.dev_id, a);
    settle();
    return st;
  }
  // A quiesce built here (skip nodes, which the command does not take).
  void quiesce_skipping(cdb::op_id op, const std::vector<net::node_id>& skip) {
    (new QuiesceIORequest(*ds, gc::ptr<repl::coordinator::Device>(dev.get()), std::chrono::seconds(0), "", true, op,
                          "q", CloneSetType::curr_set, skip))
        ->run();
    settle();
  }
  // Runs the engine until `done` holds, waiting for the freeze service's
  // threads (deadline 10 s).
  template <class P>
  bool settle_until(P done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      drain();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void settle() { drain(); }
  std::map<uint32_t, int> sent_of(MsgId id) const {
    std::map<uint32_t, int> n;
    for (const auto& m : transport->sent_messages())
      if (m.id == id) ++n[m.node.val_];
    return n;
  }
  std::map<uint32_t, int> flushes() const { return sent_of(MsgId::flush); }
  std::vector<tq::Status> completions_of(cdb::op_id op) const {
    std::vector<tq::Status> v;
    for (const auto& c : cluster->completions())
      if (c.op == op) v.push_back(c.status);
    return v;
  }
  size_t write_messages() const { return writes().size(); }
  void pass(std::chrono::seconds d) {
    fake_now_value += d + std::chrono::milliseconds(20);
    wheel.advance(fake_now_value);
    drain();
  }
  // A new quiesce would take the device's one clone unit at once.
  bool pool_free() {
    rm::reservation r;
    if (!dev->clone_req_pool().try_acquire(1, r)) return false;
    dev->clone_req_pool().release(r);
    return true;
  }
};

}  // namespace repair::testing
