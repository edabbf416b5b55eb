/*
 * Tests the shared request steps with small state machines that run against a fixture's datastore
 * and record the replies sent. StepRequest runs the device step and barrier entry in one action,
 * while LookThenEnter splits them so that a test can change the device in between. Both use
 * step_table, which sends success and failure to the reply and parks a version mismatch until a
 * version change. The tests drain the work queue before they look at replies, because the steps
 * run as queued events.
 */
#include "target/remote_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "messaging/rdwr_bodies.h"
#include "messaging/response_bodies.h"
#include "runtime/sm_test_util.h"
#include "target/free_dev_storage.h"
#include "target/target_test_util.h"

namespace {

using namespace target_testing;

// The device step as a machine: create runs the step; success and failure
// reply; version_mismatch waits in wait_version for version_change.
struct step_table {
  enum : uint32_t { device = sm::begin_user_states, wait_version, num_states = wait_version };
  // The table keeps raw pointers to these cells and to the two arrays below, so a step_table must
  // stay where it was built; the users hold it as a function-local static.
  std::vector<sm::Transition> cells = std::vector<sm::Transition>((num_states + 1) * sm::num_events);
  const char* names[num_states + 1] = {"Step::invalid", "Step::start", "Step::end", "Step::device",
                                       "Step::wait_version"};
  uint16_t watch[num_states + 1] = {};
  sm::TransitionTable table;
  // The pointer serves only to deduce the machine class M and is passed as null. M must have the
  // actions step and finish.
  template <class M>
  explicit step_table(M*, uint32_t type = 247, std::vector<sm::rule> more = {}) {
    table.num_states_ = num_states;
    table.transitions_ = cells.data();
    table.state_names_ = names;
    table.watch_states_ = watch;
    table.type_ = type;
    const sm::ActionFunc step = sm::action(&M::step);
    const sm::ActionFunc reply = sm::action(&M::finish);
    const sm::ActionFunc null = &StateMachine::null_action;
    // A version change in the device state is ignored, because the step has run and its outcome is
    // on the way. In wait_version the same event runs the step again.
    sm::build_cells(table, {{sm::start, sm::create, device, step},
                            {device, sm::success, sm::end, reply},
                            {device, sm::failure, sm::end, reply},
                            {device, sm::version_mismatch, wait_version, null},
                            {device, sm::version_change, device, null},
                            {wait_version, sm::version_change, device, step},
                            {sm::end, sm::version_change, sm::end, null}});
    // Added after the common rows, for machines that need further transitions.
    for (const sm::rule& r : more) sm::build_cells(table, {r});
  }
};

class StepRequest : public repl::target::RemoteRequest {
 public:
  StepRequest(repl::target::DataStoreInterface& ds, rpc::uptr msg, dm::dev_id dev, cdb::version v, bool write,
              bool adding)
      : RemoteRequest(table(), ds, std::move(msg)), dev_id_(dev), remote_(v), write_(write), adding_(adding) {}
  static sm::TransitionTable& table() {
    // Built and registered once, on first use, and then shared by all StepRequest machines.
    static step_table t(static_cast<StepRequest*>(nullptr));
    static bool reg = sm::register_table("StepRequest", t.table);
    (void)reg;
    return t.table;
  }
  // Follows RemoteRequest::get_device, but passes on write and adding, which get_device fixes to
  // false, and counts its runs.
  void step(sm::Event, void*) {
    ++steps;
    const sm::Event e = get_device_and_event(dev_id_, remote_, write_, adding_);
    if (e == sm::success) {
      acquire_request_barrier();
      return;
    }
    send_self(e, nullptr);
  }
  void finish(sm::Event, void*) { reply(); }
  // Shared by all instances and not reset between tests, so a test that reads it sets it to 0
  // first.
  static inline std::atomic<int> steps{0};

 private:
  dm::dev_id dev_id_;
  cdb::version remote_;
  bool write_, adding_;
};

// A 4096-byte read at offset 0. The message id carries node 2, which makes that node the sender.
rpc::uptr request_msg(cdb::version v, dm::dev_id dev = vol) {
  rpc::uptr m = rpc::make_heap();
  m->make_request<net::rdwr_req>(MsgId::read, v, dev, io::off(0), io::len32(4096), 0, 0, net::Timestamp{});
  m->set_msg_id(net::link_msg_id(net::link_type::req, net::node_id16(net::node_id(2))));
  return m;
}

struct reply_body {
  int32_t status;
  size_t size;
  uint64_t version_required;  // for a 16-byte body
};
// The first four bytes are the status in either layout. A 16-byte body is the stale reply, with
// the version to catch up to at byte 8; for an 8-byte body version_required stays 0.
reply_body decode(const std::vector<uint8_t>& b) {
  reply_body r{0, b.size(), 0};
  std::memcpy(&r.status, b.data(), 4);
  if (b.size() == 16) std::memcpy(&r.version_required, b.data() + 8, 8);
  return r;
}

StepRequest* start(fixture& f, cdb::version v, dm::dev_id dev, bool write, bool adding) {
  // any_version is a marker for the check and no real version, so the message itself then carries
  // 7. A machine that has replied has released itself, so the returned pointer may be used only
  // while the request still waits.
  auto* r = new StepRequest(*f.ds, request_msg(v == repl::target::RemoteRequest::any_version ? 7 : v, dev), dev, v,
                            write, adding);
  r->run();
  sm::testing::drain();
  return r;
}

// Each row prepares a fresh fixture at version 7, runs one request and compares the status, the
// body size and the version in the reply. Stale replies take 16 bytes and the others 8, so the
// size also shows which layout was chosen.
TEST(TargetRequestBase, DeviceStep) {
  const cdb::version any = repl::target::RemoteRequest::any_version;
  struct row {
    const char* name;
    std::function<void(fixture&)> setup;
    dm::dev_id dev;
    cdb::version sender;
    bool write, adding;
    int32_t status;
    size_t body;
    uint64_t version_required;
  };
  const row rows[] = {
      {"equal version: success", nullptr, vol, 7, false, false, 0, 8, 0},
      {"sender older: -116 with this node's version", nullptr, vol, 5, false, false, -116, 16, 7},
      {"-1 skips the check", nullptr, vol, any, false, false, 0, 8, 0},
      {"no device, datastore's version equal: -2", nullptr, 77, 7, false, false, -2, 8, 0},
      {"no device, sender older: -116", nullptr, 77, 6, false, false, -116, 16, 7},
      {"no device, write while storage_down: -28",
       [](fixture& f) { f.ds->set_this_node_state(NodeState::storage_down); }, 77, 7, true, false, -28, 8, 0},
      {"write while the device's state is storage_down: -28",
       [](fixture& f) {
         f.t->set_node_state(net::node_id(me), NodeState::storage_down);
         ASSERT_TRUE(f.ds->node_state_change(repl::NodeEvent(7, net::node_id(me), NodeState::storage_down, "", {},
                                                             dm::sw_version::current(), {}))
                         .is_ok());
       },
       vol, 7, true, false, -28, 8, 0},
      {"read while storage_down is served",
       [](fixture& f) {
         // The same node state as in the row above, but for a read: both storage_down tests in the
         // device step apply to writes alone, so this one reaches the storage check and succeeds.
         f.t->set_node_state(net::node_id(me), NodeState::storage_down);
         ASSERT_TRUE(f.ds->node_state_change(repl::NodeEvent(7, net::node_id(me), NodeState::storage_down, "", {},
                                                             dm::sw_version::current(), {}))
                         .is_ok());
       },
       vol, 7, false, false, 0, 8, 0},
      {"shut down device: -2",
       [](fixture& f) {
         auto d = f.ds->get_device(vol);
         d->shutdown();
       },
       vol, 7, false, false, -2, 8, 0},
      {"replica being added: -2 unless adding is allowed",
       [](fixture& f) {
         // Puts this node among the replicas being added and keeps version 7, so the request
         // passes the version check and the outcome depends on the adding flag. The next row
         // differs only in that flag.
         f.ds->block_state_change(7, BlockUpdateType::change, volume(vol, {2, 3}, 7, {me}), 0, {}, {});
       },
       vol, 7, false, false, -2, 8, 0},
      {"replica being added, adding allowed: success",
       [](fixture& f) {
         f.ds->block_state_change(7, BlockUpdateType::change, volume(vol, {2, 3}, 7, {me}), 0, {}, {});
       },
       vol, 7, false, true, 0, 8, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f;
    if (r.setup) r.setup(f);
    start(f, r.sender, r.dev, r.write, r.adding);
    const auto bodies = f.t->bodies();
    ASSERT_EQ(bodies.size(), 1u);  // exactly one reply
    const reply_body b = decode(bodies[0]);
    EXPECT_EQ(b.status, r.status);
    EXPECT_EQ(b.size, r.body);
    EXPECT_EQ(b.version_required, r.version_required);
  }
}

// The sender is at 9 and this node at 7, so the first step ends in wait_version. The change to 8
// runs the step a second time and it waits again, as 8 is still below 9; the change to 9 lets the
// third run succeed and reply.
TEST(TargetRequestBase, SenderNewerWaitsForVersionChange) {
  fixture f;
  StepRequest::steps = 0;
  start(f, 9, vol, false, false);
  EXPECT_TRUE(f.t->bodies().empty());  // waiting, no reply
  EXPECT_EQ(StepRequest::steps.load(), 1);
  // A version that is still behind wakes it, and it waits again.
  f.ds->version_change_notify(vol, 8);
  StateMachine::engine_.watchdog_run();
  sm::testing::drain();
  EXPECT_TRUE(f.t->bodies().empty());
  EXPECT_EQ(StepRequest::steps.load(), 2);
  f.ds->version_change_notify(vol, 9);
  StateMachine::engine_.watchdog_run();
  sm::testing::drain();
  const auto bodies = f.t->bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(decode(bodies[0]).status, 0);
}

// Two datastores each hold a waiting request. The step counter covers both, so going from 2 to 3
// and not to 4 after the first notification shows that one machine woke. match_filter decides this
// by comparing the filter's pointer with the request's own datastore.
TEST(TargetRequestBase, VersionChangeReachesOnlyThisDatastoresMachines) {
  fixture a, b;
  StepRequest::steps = 0;
  start(a, 9, vol, false, false);
  start(b, 9, vol, false, false);
  EXPECT_EQ(StepRequest::steps.load(), 2);
  a.ds->version_change_notify(vol, 9);
  StateMachine::engine_.watchdog_run();
  sm::testing::drain();
  EXPECT_EQ(StepRequest::steps.load(), 3);
  EXPECT_EQ(a.t->bodies().size(), 1u);
  EXPECT_TRUE(b.t->bodies().empty());
  b.ds->version_change_notify(vol, 9);
  StateMachine::engine_.watchdog_run();
  sm::testing::drain();
  EXPECT_EQ(b.t->bodies().size(), 1u);
}

// The device step and the barrier entry of a request as two steps, so that
// the test can act between them: the step reads the device's state (and its
// barrier ticket); the event `next`, which the test sends, enters.
class LookThenEnter : public repl::target::RemoteRequest {
 public:
  LookThenEnter(repl::target::DataStoreInterface& ds, rpc::uptr msg) : RemoteRequest(table(), ds, std::move(msg)) {}
  static sm::TransitionTable& table() {
    // The type number differs from StepRequest's 247, as both tables are registered. The extra row
    // keeps the machine in the device state while enter runs, so the barrier's success or a
    // refusal then takes the ordinary rows to the reply.
    static step_table t(static_cast<LookThenEnter*>(nullptr), 245,
                        {{step_table::device, sm::next, step_table::device, sm::action(&LookThenEnter::enter)}});
    static bool reg = sm::register_table("LookThenEnter", t.table);
    (void)reg;
    return t.table;
  }
  void step(sm::Event, void*) {
    const sm::Event e = get_device_and_event(vol, any_version, false, false);
    // Only a failed look sends an event. After a successful one the machine rests in the device
    // state until the test sends next.
    if (e != sm::success) send_self(e, nullptr);
    looked = e == sm::success;  // on success the test enters
  }
  // Uses the ticket that step took earlier, which is how the barrier can tell that a release began
  // after the look.
  void enter(sm::Event, void*) { acquire_request_barrier(); }
  void finish(sm::Event, void*) { reply(); }
  bool looked = false;
};

// A request that read the device's state before its storage release began,
// and enters the barrier only after the release's wait began, is not waited
// for: it is refused with -2 rather than left running on the storage being
// released. Earlier and unrelated waits let it through.
TEST(TargetRequestBase, RequestBetweenStateAndBarrierAroundAStorageRelease) {
  using repl::target::EventSet;
  using repl::target::EventType;
  struct row {
    const char* name;
    bool release_before_look;
    std::function<void(fixture&, tq::intrusive_ptr<repl::target::DeviceInterface>&)> between;
    int32_t status;
  };
  // The volume moves to version 8 with nodes 2, 3 and 4, and the storage release then runs to its
  // end within the drain, before the request tries to enter.
  auto drop_node = [](fixture& f, tq::intrusive_ptr<repl::target::DeviceInterface>& dev) {
    // This node leaves every set; the device starts its storage release.
    f.ds->block_state_change(8, BlockUpdateType::change, volume(vol, {2, 3, 4}, 8), 0, {}, {});
    (new repl::target::FreeDevStorage(dev))->run();
    sm::testing::drain();
  };
  const row rows[] = {
      {"nothing in between: served", false, nullptr, 0},
      {"a write quiesce in between: served", false,
       [](fixture&, tq::intrusive_ptr<repl::target::DeviceInterface>& dev) {
         auto* q = new sm::testing::Recorder();
         q->run_start_event(sm::create, nullptr);
         // A wait for requests that holds back flushes, finished before the request enters. The
         // request's ticket is older than this wait, yet it must be served, since no storage is
         // being released.
         auto held = dev->barrier.wait(*q, EventSet{EventType::request}, EventSet{EventType::flush});
         dev->barrier.release(*q, held);
         q->release();
       },
       0},
      {"the node dropped and the release begun in between: refused", false, drop_node, -2},
      {"the volume removed in between: refused", false,
       [](fixture& f, tq::intrusive_ptr<repl::target::DeviceInterface>&) {
         f.ds->block_state_change(8, BlockUpdateType::remove, volume(vol, {1, 2, 3}, 8), 0, {}, {});
         // The removal must have handed over exactly one device, because the next lines index the
         // first entry.
         ASSERT_EQ(f.ds->freed.size(), 1u);
         EXPECT_TRUE(f.ds->freed_shut_down.at(0)) << "released before it was shut down";
         (new repl::target::FreeDevStorage(f.ds->freed[0]))->run();
         sm::testing::drain();
       },
       -2},
      {"the release began before the state was read: the device step fails", true, drop_node, -2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f;
    // This reference keeps the device alive through the release, so its barrier and counter can
    // still be read at the end.
    tq::intrusive_ptr<repl::target::DeviceInterface> dev = f.ds->get_device(vol);
    ASSERT_TRUE(dev);
    auto& d = static_cast<device&>(*dev);
    // In the last row the release comes first, so the device step itself must fail and next is
    // never sent.
    if (r.release_before_look) r.between(f, dev);
    auto* req = new LookThenEnter(*f.ds, request_msg(7));
    req->run();
    sm::testing::drain();
    // A request whose device step failed has ended: it is read no more.
    if (!r.release_before_look) {
      ASSERT_TRUE(req->looked);
      if (r.between) r.between(f, dev);
      // The release, if any, did not wait for this request: it never counted.
      EXPECT_EQ(d.released.load(), r.status == 0 ? 0 : 1);
      req->send_event(sm::next, nullptr);
      sm::testing::drain();
    }
    const auto bodies = f.t->bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(decode(bodies[0]).status, r.status);
    // Neither the request nor a wait may leave an entry behind, whether the request was served or
    // refused.
    EXPECT_TRUE(dev->barrier.empty());
  }
}

TEST(TargetRequestBase, ReplyAfterSendResponseSendsNothingMore) {
  fixture f;
  auto* r = new StepRequest(*f.ds, request_msg(7), vol, 7, false, false);
  // Sends a status-only reply before the machine has started and sets did_reply_. When reply runs
  // later, its own send returns at once, but the barrier and the reference are still dropped.
  r->send_response();
  // The machine's own end replies (and releases it) once more.
  r->run();
  sm::testing::drain();
  EXPECT_EQ(f.t->bodies().size(), 1u);
}

// The next node's reply, from `node`, with `status` and `entries`.
rpc next_reply(uint32_t node, int32_t status, std::vector<std::pair<uint32_t, int32_t>> entries, int count = -1,
               size_t cut = 0) {
  rpc r;
  // A count of -1 states the true number of entries; another value makes the header disagree with
  // the list, as in the row that claims 3 for two entries.
  const uint32_t n = count < 0 ? uint32_t(entries.size()) : uint32_t(count);
  // A failure status, or a cut of exactly 1, gives a bare response header with no target list.
  if (status != 0 || cut == 1) {
    r.make_request<net::response_header>(net::response_header{tq::Status(status)});
  } else {
    r.make_request_size<net::write_proxy_resp>(net::write_proxy_resp::size(entries.size()) - cut,
                                               tq::Status::ok, n);
    // Stops before an entry that would not fit, so a body shortened by cut is not written past its
    // end.
    for (size_t i = 0; i < entries.size() && net::write_proxy_resp::size(i + 1) <= r.contig_size(); ++i)
      net::write_proxy_resp::set_target(
          r.data(), uint32_t(i),
          net::proxy_resp::target_status{net::node_id(entries[i].first), tq::Status(entries[i].second)});
  }
  // Adds the transport header from which make_proxy_response takes the answering node.
  r.add_nethdr(uint16_t(MsgId::write_proxy), net::node_id(node), nullptr);
  return r;
}

// The chain is 2, 3, 4 and the reply under test is node 2's. The result must list all three nodes
// in that order, whatever state node 2's reply is in.
TEST(TargetRequestBase, ProxyResponse) {
  const net::node_id chain[] = {net::node_id(2), net::node_id(3), net::node_id(4)};
  struct row {
    const char* name;
    rpc next;
    std::vector<std::pair<uint32_t, int32_t>> want;
  };
  std::vector<row> rows;
  // Node 4's own -28 is passed on unchanged and does not affect the entries of nodes 2 and 3.
  rows.push_back({"all well: the next node's entries follow", next_reply(2, 0, {{3, 0}, {4, -28}}),
                  {{2, 0}, {3, 0}, {4, -28}}});
  // The failure is a well-formed answer, so node 2 keeps its own -116. Nothing is known of nodes 3
  // and 4, which get -4.
  rows.push_back({"next failed: -4 behind it", next_reply(2, -116, {}), {{2, -116}, {3, -4}, {4, -4}}});
  // With three chain nodes the reply must list two. A count of 3 makes it malformed, so even the
  // entries that say 0 are not taken over.
  rows.push_back({"next lists the wrong count: -5, -4 behind", next_reply(2, 0, {{3, 0}, {4, 0}}, 3),
                  {{2, -5}, {3, -4}, {4, -4}}});
  rows.push_back({"next's reply is short: -5, -4 behind", next_reply(2, 0, {{3, 0}, {4, 0}}, -1, 8),
                  {{2, -5}, {3, -4}, {4, -4}}});
  for (row& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f;
    auto* req = new StepRequest(*f.ds, request_msg(7), vol, 7, false, false);
    // Captured because the log line is part of the outcome: it must appear for the malformed
    // replies, those with -5, and not for a status that node 2 itself reported.
    testing::internal::CaptureStderr();
    req->make_proxy_response(r.next, std::begin(chain), std::end(chain));
    const std::string err = testing::internal::GetCapturedStderr();
    const rpc& out = req->reply_msg();
    ASSERT_EQ(out.contig_size(), net::write_proxy_resp::size(3));
    EXPECT_EQ(net::write_proxy_resp::num_targets(out.data()), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      const auto t = net::write_proxy_resp::target_at(out.data(), i);
      EXPECT_EQ(t.node.val_, r.want[i].first);
      EXPECT_EQ(int32_t(t.status), r.want[i].second);
    }
    EXPECT_EQ(err.find("proxy reply from node 2") != std::string::npos, r.want[0].second == -5);
    // Its end sends the reply made above and releases the machine.
    req->run();
    sm::testing::drain();
    EXPECT_EQ(f.t->bodies().size(), 1u);
  }
}

}  // namespace
