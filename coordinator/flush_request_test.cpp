// The volume flushes on the write road's rig: which node gets a flush
// message, when the kernel (or the control plane, or a parent) is
// answered, and how failures, stale answers, the delayed-flush timer, the
// unmount and a set's resync flush end. The engine runs on the test's
// thread; the transport double counts the messages.
#include "coordinator/flush_request.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "coordinator/flush_rset_request.h"
#include "coordinator/write_road_test_util.h"

namespace {

using namespace coordinator_testing;
using repl::coordinator::Device;
using clock_t_ = Device::flush_clock;
constexpr uint32_t flush_flag = 1, fua_flag = 2;

clock_t_::time_point fake_now_value{std::chrono::hours(3)};
clock_t_::time_point fake_now() { return fake_now_value; }

// The rig with the flush requests installed as the device's flush machinery
// and the delayed-flush timer on a wheel the test turns.
struct flush_rig : write_fx {
  tq::timer_list wheel{&fake_now};
  const int count_high = Device::device_flush_count_high.load();

  explicit flush_rig(const road_options& o = {}) : write_fx(o) {
    wheel.init_without_thread();
    Device::flush_timers = &wheel;
    Device::flush_now = &fake_now;
    Device::flush_runner_.store(&repl::coordinator::request_flush_runner());
  }
  ~flush_rig() {
    dev->stop_flush_timer();
    Device::flush_runner_.store(nullptr);
    Device::flush_timers = &tq::timer_list::instance;
    Device::flush_now = &clock_t_::now;
    Device::device_flush_count_high.store(count_high);
    wheel.shutdown();
  }

  // A kernel flush: a write record of size 0 with the flush (or FUA) bit.
  uint64_t kernel_flush(uint32_t flags = flush_flag) { return submit(W, 0, 0, flags); }
  // A control-plane flush of the volume, reported under op.
  void grpc_flush(cdb::op_id op) {
    gc::ptr<Device> d(dev.get());
    (new ::grpc::FlushRequest(*ds, d, op))->run();
    drain();
  }
  std::vector<tq::Status> completions_of(cdb::op_id op) const {
    std::vector<tq::Status> v;
    for (const auto& c : cluster->completions())
      if (c.op == op) v.push_back(c.status);
    return v;
  }
  // Flush messages per node so far.
  std::map<uint32_t, int> flushes() const {
    std::map<uint32_t, int> n;
    for (const auto& m : transport->sent_messages())
      if (m.id == MsgId::flush) ++n[m.node.val_];
    return n;
  }
  std::vector<net::flush_req> flush_bodies() const {
    std::vector<net::flush_req> v;
    for (const auto& m : transport->sent_messages())
      if (m.id == MsgId::flush) v.push_back(wire::load<net::flush_req>(m.body.data()));
    return v;
  }
  // The engine's scan (which runs sm::for_each) and the work it starts,
  // until nothing changes.
  void scan(int rounds = 4) {
    for (int i = 0; i < rounds; ++i) {
      StateMachine::engine_.watchdog_run();
      drain();
    }
  }
  // The delayed-flush period passes on the wheel.
  void pass_period() {
    fake_now_value += Device::device_flush_period.load() + std::chrono::milliseconds(20);
    wheel.advance(fake_now_value);
    drain();
  }
};

// A machine of the device that is still running (an in-flight read, say).
class device_holder : public sm::testing::Recorder {
 public:
  explicit device_holder(const Device* dev) : dev_(dev) {}
  bool match_filter(const sm::Filter& f) const override {
    return f.type == sm::Filter::any || (f.type == sm::Filter::coordinator_device && f.ptr == dev_);
  }

 private:
  const Device* dev_;
};

using flush_map = std::map<uint32_t, int>;
const std::vector<int32_t> answered_ok{0};

// ---- who gets a flush message -------------------------------------------------------

// With a write of set 0 in flight (acknowledged, not ended): which nodes
// get a flush message, and whether the answer comes before the write ends.
// Once the volume's writes have all ended the flush needs no message but
// to a set stored here alone (an ended write is durable on its replicas).
TEST(Flush, MessagesAndAnswerByLayout) {
  struct row {
    const char* name;
    std::vector<std::vector<uint32_t>> sets;
    FlushMode mode;
    int early_ack;  // -1: none
    uint32_t flags;
    flush_map messages;
    bool multi_node;
    bool answered_before_the_write_ends;
  };
  const row rows[] = {
      {"three replicas: every write node", {{1, 2, 3}}, FlushMode::strict, -1, flush_flag, {{1, 1}, {2, 1}, {3, 1}},
       true, false},
      {"FUA alone is a flush", {{1, 2, 3}}, FlushMode::strict, -1, fua_flag, {{1, 1}, {2, 1}, {3, 1}}, true, false},
      {"the only set on this node alone: this node only", {{1}}, FlushMode::strict, -1, flush_flag, {{1, 1}}, false,
       true},
      {"a set alone here among others: every write node", {{1}, {2, 3}}, FlushMode::strict, -1, flush_flag,
       {{1, 1}, {2, 1}, {3, 1}}, true, false},
      {"delayed: no message", {{1, 2, 3}}, FlushMode::skip, 100, flush_flag, {}, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    flush_rig f(road_options{.sets = r.sets, .early_ack_percent = r.early_ack, .flush_mode = r.mode});
    ASSERT_TRUE(f.ok);
    const uint64_t w = f.submit(W, 0, 4096);
    ASSERT_EQ(f.kernel.answers(w), answered_ok);
    const uint64_t u = f.kernel_flush(r.flags);
    EXPECT_EQ(f.flushes(), r.messages);
    for (const net::flush_req& b : f.flush_bodies()) {
      EXPECT_EQ(b.dev_id_, dm::dev_id(42));
      EXPECT_EQ(b.hdr_.cluster_version_, dm::min_version(f.dev->get_rset_instances()));
      EXPECT_EQ(req::flags(b.flags_).test(req::flag::multi_node), r.multi_node);
    }
    // (The double records answers on its own thread: only a wait is sure.)
    if (r.answered_before_the_write_ends)
      EXPECT_EQ(f.kernel.answers(u), answered_ok);
    else
      EXPECT_TRUE(f.kernel.answers(u, false).empty());
    f.notify(sm::flush_complete, r.sets[0]);
    EXPECT_EQ(f.kernel.answers(u), answered_ok) << "exactly one answer";
    EXPECT_EQ(f.kernel.reads().size(), 1u) << "a flush has no data";
    // Every credit went back.
    for (uint32_t n : {1u, 2u, 3u})
      EXPECT_EQ(f.transport->credits_taken(net::node_id(n)), f.transport->credits_returned(net::node_id(n)));
  }
}

// ---- what the answer waits for ---------------------------------------------------------

// Strict over three replicas: the answer waits for the volume's write
// barrier (every earlier write ended), not only for the flush answers.
TEST(Flush, StrictFlushWaitsForEarlierWritesToEnd) {
  flush_rig f;
  ASSERT_TRUE(f.ok);
  const uint64_t w = f.submit(W, 0, 8192);
  ASSERT_EQ(f.kernel.answers(w), answered_ok);
  const uint64_t u = f.kernel_flush();
  EXPECT_EQ(f.flushes(), (flush_map{{1, 1}, {2, 1}, {3, 1}})) << "the writes' sends were answered";
  EXPECT_TRUE(f.kernel.answers(u, false).empty()) << "the write has not ended yet";
  f.notify(sm::flush_complete, {1, 2, 3});
  EXPECT_EQ(f.kernel.answers(u), answered_ok);
}

// The only set on this node alone: the flush waits for this node's send
// barrier (its earlier writes answered), sends there, and answers with that
// answer, not waiting for the write to end.
TEST(Flush, LocalOnlySetAnswersWithTheLocalFlush) {
  flush_rig f(road_options{.sets = {{1}}});
  ASSERT_TRUE(f.ok);
  f.transport->set_script(net::node_id(1), {transport_double::answer::hold});
  const uint64_t w = f.submit(W, 0, 4096);
  const uint64_t u = f.kernel_flush();
  EXPECT_TRUE(f.flushes().empty()) << "the write to this node is not answered yet";
  ASSERT_EQ(f.transport->held_count(), 1u);
  f.transport->release_held(0);  // the write's answer
  f.drain();
  EXPECT_EQ(f.kernel.answers(w), answered_ok);
  EXPECT_EQ(f.flushes(), (flush_map{{1, 1}}));
  EXPECT_TRUE(f.kernel.answers(u, false).empty()) << "the local flush answer is held";
  ASSERT_EQ(f.transport->held_count(), 1u);
  f.transport->release_held(0);
  f.drain();
  EXPECT_EQ(f.kernel.answers(u), answered_ok) << "the write is still cached: its end is not awaited";
  EXPECT_EQ(f.dev->mounted_cache_.size(), 1u);
  f.notify(sm::flush_complete, {1});
  EXPECT_EQ(f.kernel.answers(u), answered_ok);
}

// A delayed flush sends nothing and answers once every write node's send
// barrier has passed.
TEST(Flush, DelayedFlushWaitsForTheSendBarriersOnly) {
  flush_rig f(road_options{.early_ack_percent = 100, .flush_mode = FlushMode::skip});
  ASSERT_TRUE(f.ok);
  f.transport->set_script(net::node_id(2), {transport_double::answer::hold});
  f.submit(W, 0, 4096);
  const uint64_t u = f.kernel_flush();
  EXPECT_TRUE(f.kernel.answers(u, false).empty()) << "node 2 has not answered the write";
  ASSERT_EQ(f.transport->held_count(), 1u);
  f.transport->release_held(0);
  f.drain();
  EXPECT_EQ(f.kernel.answers(u), answered_ok);
  EXPECT_TRUE(f.flushes().empty());
}

// The messenger hands each answer over on the thread that received it: a
// kernel flush takes its good answers there, and ends with the last one
// (its credits back) with nothing queued for a worker. Its answer to the
// kernel came with the write barrier, when the earlier write ended.
TEST(Flush, GoodAnswersRunOnTheReceivingThread) {
  flush_rig f;
  ASSERT_TRUE(f.ok);
  const uint64_t w = f.submit(W, 0, 4096);
  ASSERT_EQ(f.kernel.answers(w), answered_ok);
  for (uint32_t n : {1, 2, 3}) f.transport->set_script(net::node_id(n), {transport_double::answer::hold});
  const uint64_t u = f.kernel_flush();
  ASSERT_EQ(f.transport->held_count(), 3u);
  f.notify(sm::flush_complete, {1, 2, 3});
  EXPECT_EQ(f.kernel.answers(u), answered_ok);
  for (int i = 0; i < 3; ++i) {
    f.transport->release_held(0, true);
    ASSERT_EQ(StateMachine::engine_.run_queue_size(), 0u) << "answer " << i << " taken on this thread";
  }
  for (uint32_t n : {1u, 2u, 3u})
    EXPECT_EQ(f.transport->credits_taken(net::node_id(n)), f.transport->credits_returned(net::node_id(n)));
  EXPECT_EQ(f.kernel.answers(u), answered_ok) << "exactly one answer";
}

// ---- refusals and failures --------------------------------------------------------------

TEST(Flush, FailuresEndWithIoError) {
  enum class who { kernel, grpc };
  struct row {
    const char* name;
    road_options opts;
    std::function<void(flush_rig&)> before;
    who flush;
    tq::Status status;
  };
  const auto none = [](flush_rig&) {};
  const row rows[] = {
      {"kernel flush on a set that needs a resync proceeds", road_options{.fail_resyncs = true}, none, who::kernel,
       tq::Status::ok},
      {"control-plane flush on that set fails at once", road_options{.fail_resyncs = true}, none, who::grpc,
       tq::Status::io_error},
      {"control-plane flush on clean sets", road_options{}, none, who::grpc, tq::Status::ok},
      {"every pool full", road_options{.full_pools = {1, 2, 3}, .fail_resyncs = true}, none, who::kernel,
       tq::Status::io_error},
      {"device shut down", road_options{}, [](flush_rig& f) { f.dev->shutdown(); }, who::kernel, tq::Status::io_error},
      {"device unmounting", road_options{}, [](flush_rig& f) { f.dev->finish_io(900); }, who::kernel,
       tq::Status::io_error},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    flush_rig f(r.opts);
    r.before(f);
    f.drain();
    const size_t before = f.flushes().size();
    tq::Status got;
    if (r.flush == who::kernel) {
      const uint64_t u = f.kernel_flush();
      const std::vector<int32_t> a = f.kernel.answers(u);
      ASSERT_EQ(a.size(), 1u);
      got = tq::Status(a[0]);
    } else {
      f.grpc_flush(300);
      const std::vector<tq::Status> c = f.completions_of(300);
      ASSERT_EQ(c.size(), 1u);
      got = c[0];
    }
    EXPECT_EQ(got, r.status);
    if (!got.is_ok()) {
      EXPECT_EQ(f.flushes().size(), before) << "refused before any message";
    }
    f.scan();  // an unmount flush started by the row ends
  }
}

// A failed write before the flush is the flush's failure; the device's
// bookkeeping then reports a failure no flush has answered yet to the next
// successful flush, once, unless the mode is strict.
TEST(Flush, FailuresReachTheAnswerOnce) {
  {
    SCOPED_TRACE("a failed earlier write");
    flush_rig f;
    f.transport->set_script(net::node_id(2), {transport_double::answer::fail, tq::Status::io_error, 0, 1});
    f.transport->set_script(net::node_id(3), {transport_double::answer::fail, tq::Status::io_error, 0, 1});
    const uint64_t w = f.submit(W, 0, 4096);
    // Below quorum the write waits for a resync of its set, which fails.
    EXPECT_TRUE(f.kernel.answers(w, false).empty());
    f.resync_outcome(sm::resync_failure);
    EXPECT_EQ(f.kernel.answers(w), std::vector<int32_t>{-5});
    f.notify(sm::flush_complete, {1});
    EXPECT_EQ(f.kernel.answers(f.kernel_flush()), std::vector<int32_t>{-5});
    EXPECT_EQ(f.kernel.answers(f.kernel_flush()), answered_ok) << "the failure was reported";
  }
  for (FlushMode mode : {FlushMode::delayed, FlushMode::strict}) {
    SCOPED_TRACE(mode == FlushMode::strict ? "strict" : "delayed");
    flush_rig f(road_options{.early_ack_percent = 100, .flush_mode = mode});
    f.dev->timer_flush_complete(tq::Status::io_error);  // a system flush failed
    const int32_t first = mode == FlushMode::strict ? 0 : -5;
    EXPECT_EQ(f.kernel.answers(f.kernel_flush()), std::vector<int32_t>{first});
    EXPECT_EQ(f.kernel.answers(f.kernel_flush()), answered_ok);
    EXPECT_EQ(f.dev->last_flush_status(), tq::Status::ok);
  }
}

// A stale answer is ignored when the write barrier has passed and no local
// answer is awaited; otherwise the flush waits for the version and sends
// again.
TEST(Flush, StaleAnswers) {
  for (bool barrier_passed_first : {true, false}) {
    SCOPED_TRACE(barrier_passed_first ? "the write ends before the stale answer" : "a stale answer first");
    flush_rig f;
    f.submit(W, 0, 4096);
    f.transport->set_script(net::node_id(2), {barrier_passed_first ? transport_double::answer::hold_stale
                                                                   : transport_double::answer::stale,
                                              tq::Status::io_error, 0, 1});
    const uint64_t u = f.kernel_flush();
    if (barrier_passed_first) {
      ASSERT_EQ(f.transport->held_count(), 1u);
      f.notify(sm::flush_complete, {1, 2, 3});
      EXPECT_EQ(f.kernel.answers(u), answered_ok);
      f.transport->release_held(0);
      f.drain();
      EXPECT_EQ(f.flushes(), (flush_map{{1, 1}, {2, 1}, {3, 1}})) << "not sent again";
      EXPECT_EQ(f.kernel.answers(u), answered_ok);
      continue;
    }
    EXPECT_EQ(f.flushes(), (flush_map{{1, 2}, {2, 2}, {3, 2}})) << "sent again after the version wait";
    EXPECT_TRUE(f.kernel.answers(u, false).empty());
    f.notify(sm::flush_complete, {1, 2, 3});
    EXPECT_EQ(f.kernel.answers(u), answered_ok);
  }
}

// ---- the delayed-flush timer ------------------------------------------------------------

TEST(Flush, TimerFlushOncePerPeriodAndItsFailureReportedLater) {
  flush_rig f(road_options{.early_ack_percent = 100, .flush_mode = FlushMode::delayed});
  ASSERT_TRUE(f.ok);
  Device::device_flush_count_high.store(100);
  f.submit(W, 0, 4096);  // in flight until the replicas report it flushed
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.kernel.answers(f.kernel_flush()), answered_ok);
  EXPECT_TRUE(f.flushes().empty()) << "folded into the timer's flush";
  EXPECT_EQ(f.dev->flush_accumulated_count(), 3);
  f.pass_period();
  EXPECT_EQ(f.dev->flush_timer_count(), 1);
  EXPECT_EQ(f.flushes(), (flush_map{{1, 1}, {2, 1}, {3, 1}})) << "one system flush";
  EXPECT_EQ(f.dev->flush_accumulated_count(), 3) << "it waits for the write";
  f.notify(sm::flush_complete, {1, 2, 3});
  EXPECT_EQ(f.dev->flush_accumulated_count(), 0);
  f.pass_period();
  EXPECT_EQ(f.dev->flush_timer_count(), 1) << "nothing delayed since: the timer is idle";

  // A write fails after its early acknowledgement; the delayed flush after
  // it does not wait for it, the timer's flush does, fails, and the next
  // flush (run in full) reports it.
  f.transport->set_script(net::node_id(2), {transport_double::answer::fail, tq::Status::io_error, 0, 1});
  f.transport->set_script(net::node_id(3), {transport_double::answer::fail, tq::Status::io_error, 0, 1});
  const uint64_t w = f.submit(W, 0, 4096);
  EXPECT_EQ(f.kernel.answers(w), answered_ok) << "acknowledged early";
  f.notify(sm::flush_complete, {1});
  EXPECT_EQ(f.kernel.answers(f.kernel_flush()), answered_ok);
  f.resync_outcome(sm::resync_failure);  // the write waited for its set's resync
  testing::internal::CaptureStderr();
  f.pass_period();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.dev->flush_timer_count(), 2);
  EXPECT_NE(err.find("SystemFlush failed with status -5 for dev 42"), std::string::npos) << err;
  EXPECT_EQ(f.kernel.answers(f.kernel_flush()), std::vector<int32_t>{-5});
  EXPECT_EQ(f.dev->flush_accumulated_count(), 0) << "not delayed after a failure";
  EXPECT_EQ(f.kernel.answers(f.kernel_flush()), answered_ok);
  EXPECT_EQ(f.dev->flush_accumulated_count(), 1) << "delayed again";
}

// ---- unmount -----------------------------------------------------------------------------

TEST(Flush, UnmountFlushWaitsForTheVolumesOtherMachines) {
  flush_rig f;
  ASSERT_TRUE(f.ok);
  auto* holder = new device_holder(f.dev.get());  // a read still in flight
  holder->send_start_event(sm::create, nullptr);
  f.drain();
  f.dev->finish_io(77);
  f.scan();
  EXPECT_TRUE(f.completions_of(77).empty()) << "the read has not ended";
  EXPECT_EQ(f.kernel.answers(f.kernel_flush()), std::vector<int32_t>{-5}) << "no new flush while unmounting";
  f.scan();
  EXPECT_TRUE(f.completions_of(77).empty()) << "the read has still not ended";
  holder->release();
  f.scan();
  EXPECT_EQ(f.completions_of(77), std::vector<tq::Status>{tq::Status::ok});
  f.scan();
  EXPECT_EQ(f.completions_of(77).size(), 1u);
  EXPECT_TRUE(f.dev->unmounting());
}

// ---- a resync's flush of one set ----------------------------------------------------------

TEST(Flush, SetFlushTellsItsParentWhenEarlierWritesEnd) {
  for (bool quiesce : {false, true}) {
    SCOPED_TRACE(quiesce ? "modify barrier taken" : "no modify barrier");
    flush_rig f;
    ASSERT_TRUE(f.ok);
    f.submit(W, 0, 4096);  // acknowledged, not ended
    auto* parent = new sm::testing::Recorder();
    parent->send_start_event(sm::create, nullptr);
    f.drain();
    f.transport->set_script(net::node_id(2), {transport_double::answer::hold});
    auto* r = new FlushRSetRequest(*f.ds, f.sets[0]->get_instance(), quiesce, *parent);
    r->run();
    f.drain();
    EXPECT_EQ(f.flushes(), (flush_map{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(parent->count.load(), 1u) << "the set's write has not ended";
    EXPECT_FALSE(r->holds_modify_barrier()) << "the write holds it shared";
    f.notify(sm::flush_complete, {1, 2, 3});
    EXPECT_EQ(r->holds_modify_barrier(), quiesce);
    ASSERT_EQ(parent->count.load(), 2u) << "told before node 2 answered its flush";
    EXPECT_EQ(parent->log.back().event, sm::child_done);
    EXPECT_EQ(parent->log.back().data, static_cast<void*>(static_cast<StateMachine*>(r)));
    // With the modify barrier held, a new write waits.
    f.transport->set_script(net::node_id(2), {transport_double::answer::ok});
    const size_t writes = f.writes().size();
    const uint64_t w2 = f.submit(W, 8192, 4096);
    EXPECT_EQ(f.writes().size(), quiesce ? writes : writes + 3);
    ASSERT_EQ(f.transport->held_count(), 1u);
    f.transport->release_held(0);  // node 2's flush answer: the request ends
    f.drain();
    EXPECT_EQ(f.writes().size(), quiesce ? writes : writes + 3) << "the parent still holds the request";
    r->release();  // the parent's reference
    f.scan();
    EXPECT_EQ(f.writes().size(), writes + 3) << "the barrier was left";
    EXPECT_EQ(f.kernel.answers(w2), answered_ok);
    EXPECT_EQ(parent->count.load(), 2u) << "told once";
    parent->release();
    f.notify(sm::flush_complete, {1, 2, 3});
  }
}

}  // namespace
