// Write-done batching between real messengers: node 2 plays the target
// that batches, node 1 the coordinator that handles (or a handler of the
// test's own that counts, or holds, what arrives).
#include "coordinator/write_done.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "coordinator/data_store.h"
#include "coordinator/transport_double.h"
#include "coordinator/write_done_handler.h"
#include "messaging/messenger/messenger_test_util.h"
#include "messaging/messenger/request_test_util.h"
#include "messaging/request_bodies.h"
#include "runtime/sm_test_util.h"
#include "runtime/timer.h"

namespace {

using namespace messenger_testing;
using sm::testing::Recorder;

constexpr size_t target = 2, coordinator = 1;

// The transport of a fixture's messenger, not owned.
std::shared_ptr<repl::NodeTransport> transport_of(Messenger& m) {
  return std::shared_ptr<repl::NodeTransport>(std::shared_ptr<repl::NodeTransport>(), &m);
}

io::wb_done record_for(uint64_t sm_id, uint64_t offset = 0) {
  net::Timestamp ts;
  ts.version_ = 1;
  ts.time_ = 5;
  ts.set_sm_id(sm_id);
  return io::wb_done(io::off(offset), ts);
}

// What arrives at the coordinator node.
struct batches {
  enum class mode { count, hold, data_store };
  std::mutex lock;
  std::vector<uint32_t> data_lens;  // per batch received
  std::vector<rpc::uptr> held;
  std::atomic<uint64_t> records{0};
  std::atomic<size_t> n{0};
};

struct fixture {
  batches got;
  batches::mode mode;
  std::shared_ptr<repl::coordinator::DataStore> ds;
  std::unique_ptr<Cluster> c;
  WriteDone* wd = nullptr;

  explicit fixture(batches::mode m, MsgId id = MsgId::writeback_done, size_t max = WriteDone::default_max_msg_size)
      : mode(m) {
    ClusterOptions o;
    o.nodes = 3;
    o.workers = 3;
    o.before_init = [this](size_t i, Messenger& msgr) {
      if (i != coordinator) return;
      if (mode == batches::mode::data_store) {
        ds = std::make_shared<repl::coordinator::DataStore>(transport_of(msgr), std::make_shared<RecordingCluster>());
        ds->register_handlers();
        return;
      }
      Messenger* mp = &msgr;
      Messenger::Handler h{Messenger::null_classify, [this, mp](rpc::uptr msg) {
                             net::write_done_req hdr(MsgId::null, 0, 0);
                             std::memcpy(&hdr, msg->data(), sizeof(hdr));
                             std::lock_guard g(got.lock);
                             got.data_lens.push_back(hdr.data_len_);
                             got.records.fetch_add(hdr.data_len_ / sizeof(io::wb_done));
                             if (mode == batches::mode::hold) {
                               got.held.push_back(std::move(msg));
                             } else {
                               rpc reply = Messenger::make_reply_msg(tq::Status::ok);
                               mp->send_response(reply, msg->header(), msg->msg_id());
                             }
                             got.n.fetch_add(1, std::memory_order_release);
                           }};
      for (MsgId b : {MsgId::writeback_done, MsgId::flush_done, MsgId::write_done}) msgr.register_handler(b, h);
    };
    c = std::make_unique<Cluster>(o);
    if (ds) ds->start_write_done_handlers();
    wd = new WriteDone(transport_of((*c)[target]), id, max);
    wd->send_start_event(sm::create, nullptr);
  }
  ~fixture() {
    if (wd) stop_batcher();
    if (ds) ds->shutdown();
    c.reset();
  }
  void stop_batcher() {
    wd->send_event(sm::destroy, nullptr);
    wd = nullptr;
  }
  std::vector<uint32_t> lens() {
    std::lock_guard g(got.lock);
    return got.data_lens;
  }
  // Answers every held batch with 0.
  void answer_held() {
    std::vector<rpc::uptr> h;
    {
      std::lock_guard g(got.lock);
      h = std::move(got.held);
    }
    for (auto& m : h) {
      rpc reply = Messenger::make_reply_msg(tq::Status::ok);
      (*c)[coordinator].send_response(reply, m->header(), m->msg_id());
    }
  }
  WriteDone::msg_accumulator* queue() { return wd->accumulator(coordinator); }
};

// A short pause: long enough for a batch that would go to have gone.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

struct row {
  const char* name;
  batches::mode mode;
  std::function<void(fixture&)> run;
};

TEST(WriteDone, BatchingBetweenMessengers) {
  const row rows[] = {
      {"127 records of 32 bytes send nothing, the 128th sends one batch of 4096", batches::mode::count,
       [](fixture& f) {
         for (int i = 0; i < 127; ++i) f.wd->push_back(coordinator, record_for(1, i));
         settle();
         EXPECT_EQ(f.got.n.load(), 0u);
         f.wd->push_back(coordinator, record_for(1, 127));
         ASSERT_TRUE(wait_until([&] { return f.got.n.load() == 1; }));
         EXPECT_EQ(f.lens(), std::vector<uint32_t>{4096});
         settle();
         EXPECT_EQ(f.got.n.load(), 1u);
       }},
      {"flush_node on an empty queue sends nothing", batches::mode::count,
       [](fixture& f) {
         f.wd->push_back(coordinator, record_for(1));
         f.wd->flush_node(coordinator);
         ASSERT_TRUE(wait_until([&] { return f.got.n.load() == 1; }));
         EXPECT_EQ(f.lens(), std::vector<uint32_t>{32});
         f.wd->flush_node(coordinator);
         f.wd->flush_node(coordinator);
         settle();
         EXPECT_EQ(f.got.n.load(), 1u);
         EXPECT_EQ(f.queue()->state(), sm::begin_user_states);  // accumulate
       }},
      {"flush_node(-1) and a node without a queue do nothing", batches::mode::count,
       [](fixture& f) {
         f.wd->flush_node(net::node_id(~0u));
         f.wd->flush_node(0);
         f.wd->flush_all();
         settle();
         EXPECT_EQ(f.got.n.load(), 0u);
         EXPECT_EQ(f.wd->accumulator(0), nullptr);
         EXPECT_EQ(f.queue(), nullptr);
       }},
      {"after destroy a node queue ends only after its last reply; new nodes get nothing", batches::mode::hold,
       [](fixture& f) {
         for (int i = 0; i < 128; ++i) f.wd->push_back(coordinator, record_for(1, i));
         ASSERT_TRUE(wait_until([&] { return f.got.n.load() == 1; }));
         WriteDone* wd = f.wd;
         WriteDone::msg_accumulator* q = f.queue();
         wd->add_ref();
         q->add_ref();
         f.stop_batcher();
         settle();
         EXPECT_NE(wd->state(), sm::end);
         EXPECT_NE(q->state(), sm::end);
         wd->push_back(net::node_id(0), record_for(1));  // no queue for node 0: dropped
         EXPECT_EQ(wd->accumulator(0), nullptr);
         f.answer_held();
         EXPECT_TRUE(wait_until([&] { return wd->state() == sm::end && q->state() == sm::end; }));
         q->release();
         wd->release();
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f(r.mode);
    r.run(f);
  }
}

TEST(WriteDone, RecordSizes) {
  // A write-done record names its stable nodes; empty list slots are skipped.
  fixture f(batches::mode::count, MsgId::write_done);
  const net::BlockLocator bl{42, io::off(8192), 0, 0};
  net::Timestamp ts;
  dm::node_list holes;
  holes.set(0, 2);
  holes.set(2, 5);
  add_write_done(*f.wd, coordinator, 1, bl, ts, holes.begin(), holes.end());  // {2, empty, 5}
  f.wd->flush_node(coordinator);
  ASSERT_TRUE(wait_until([&] { return f.got.n.load() == 1; }));
  const net::node_id ids[] = {1, 2, 3};
  add_write_done(*f.wd, coordinator, 1, bl, ts, std::begin(ids), std::end(ids));
  add_write_done(*f.wd, coordinator, 1, bl, ts);
  const dm::node_subset s(holes);
  add_write_done(*f.wd, coordinator, 1, bl, ts, s.begin(holes), s.end(holes));
  f.wd->flush_node(coordinator);
  ASSERT_TRUE(wait_until([&] { return f.got.n.load() == 2; }));
  EXPECT_EQ(f.lens(), (std::vector<uint32_t>{64, 68 + 56 + 64}));
}

// The coordinator's handler wakes the machines its records name.
TEST(WriteDone, HandlerWakesTheNamedMachines) {
  fixture f(batches::mode::data_store);
  Recorder* r[3];
  for (auto*& m : r) {
    m = new Recorder();
    m->send_start_event(sm::create, nullptr);
  }
  ASSERT_TRUE(wait_until([&] { return r[2]->count.load() == 1; }));
  // 96 bytes: three records, one batch, the sender's node id as data.
  for (auto* m : r) f.wd->push_back(coordinator, record_for(m->id()));
  f.wd->flush_node(coordinator);
  for (auto* m : r) {
    ASSERT_TRUE(m->wait_count(2));
    EXPECT_EQ(m->log.back().event, sm::writeback_complete);
    EXPECT_EQ(m->log.back().data, reinterpret_cast<void*>(uintptr_t(target)));
  }

  repl::coordinator::WriteDoneHandler& h = *f.ds->writeback_done_handler();
  std::vector<uint8_t> bytes(40, 0);
  const io::wb_done rec = record_for(r[0]->id());
  std::memcpy(bytes.data(), &rec, sizeof(rec));
  // Handed over directly, 40 bytes wake one machine and the last 8 are ignored.
  rpc::uptr direct = coordinator_testing::transport_double::make_batch(target, MsgId::writeback_done, bytes);
  EXPECT_EQ(h.apply(*direct), tq::Status::ok);
  ASSERT_TRUE(r[0]->wait_count(3));
  // Through the messenger the same batch is refused at dispatch.
  Caller caller((*f.c)[target]);
  rpc sent;
  sent.make_request_size<net::write_done_req>(sizeof(net::write_done_req) + 40, MsgId::writeback_done, 1, 40);
  std::memcpy(sent.data() + sizeof(net::write_done_req), bytes.data(), 40);
  caller.send(coordinator, std::move(sent));
  ASSERT_TRUE(caller.wait_replies(1));
  EXPECT_EQ(caller.replies()[0].status, tq::Status::invalid_value);
  settle();
  EXPECT_EQ(r[0]->count.load(), 3u);
  for (auto* m : r) m->release();
}

// Peer input the handler must survive: a body shorter than its header says
// is answered -22 and applied nowhere; a record naming a live machine that
// does not take the event now is skipped; one naming nothing is skipped.
TEST(WriteDone, HandlerRefusesWhatItCannotApply) {
  sm::testing::worker_pool workers(2);
  auto t = std::make_shared<coordinator_testing::transport_double>(1);
  auto ds = std::make_shared<repl::coordinator::DataStore>(t, std::make_shared<RecordingCluster>());
  ds->register_handlers();
  ds->start_write_done_handlers();
  Recorder* r = new Recorder();
  r->send_start_event(sm::create, nullptr);
  ASSERT_TRUE(r->wait_count(1));
  // The flush-done handler is a live machine that never takes writeback_complete.
  const uint64_t busy = ds->flush_done_handler()->id();
  const io::wb_done recs[] = {record_for(busy), record_for(0xdead00000001ull), record_for(r->id())};
  std::vector<uint8_t> three(sizeof(recs));
  std::memcpy(three.data(), recs, sizeof(recs));

  repl::coordinator::WriteDoneHandler& h = *ds->writeback_done_handler();
  // Short: the header announces three records, the body holds one.
  rpc::uptr short_body =
      coordinator_testing::transport_double::make_batch(2, MsgId::writeback_done,
                                                        std::vector<uint8_t>(three.begin(), three.begin() + 32), 96);
  EXPECT_EQ(h.apply(*short_body), tq::Status::invalid_value);
  // Whole, through the double's dispatch: only the recorder is woken.
  EXPECT_EQ(t->send_batch(2, MsgId::writeback_done, three), tq::Status::ok);
  ASSERT_TRUE(r->wait_count(2));
  ASSERT_TRUE(wait_until([&] { return t->responses().size() == 1; }));
  EXPECT_EQ(t->responses()[0], tq::Status::ok);
  EXPECT_EQ(r->log.back().event, sm::writeback_complete);
  // The same short batch through the dispatch check: -22, nothing applied.
  EXPECT_EQ(t->send_batch(2, MsgId::writeback_done, std::vector<uint8_t>(three.begin(), three.begin() + 32), 96),
            tq::Status::invalid_value);
  settle();
  EXPECT_EQ(r->count.load(), 2u);
  ds->shutdown();
  r->release();
}

// A batch's answer only gives the credit back: the idle node machine takes
// it on the thread that hands it over, with nothing queued for a worker.
TEST(WriteDone, BatchAnswerIsTakenOnTheReceivingThread) {
  sm::testing::ensure_engine();
  auto drain = [] {
    while (StateMachine::engine_.pool().run_high_priority_work() != 0 || StateMachine::engine_.run_queue_size() != 0)
      sm::testing::drain();
  };
  auto t = std::make_shared<coordinator_testing::transport_double>(2);
  using td = coordinator_testing::transport_double;
  t->set_script(net::node_id(1), td::script{td::answer::hold});
  auto* wd = new WriteDone(t, MsgId::flush_done, WriteDone::default_max_msg_size);
  wd->send_start_event(sm::create, nullptr);
  wd->push_back(1, record_for(7));
  WriteDone::msg_accumulator* q = wd->accumulator(1);
  ASSERT_NE(q, nullptr);
  drain();
  wd->flush_node(1);
  drain();
  ASSERT_EQ(t->held_count(), 1u);
  EXPECT_EQ(q->messages_sent(), 1u);
  EXPECT_EQ(q->messages_received(), 0u);
  t->release_held(0, true);
  EXPECT_EQ(q->messages_received(), 1u) << "taken before release_held returned";
  EXPECT_EQ(StateMachine::engine_.pool().run_high_priority_work(), 0u) << "nothing left for a worker";
  wd->send_event(sm::destroy, nullptr);
  drain();
}

// A batch of a few records is applied on the thread that received it, as
// the dispatch hands it over; a larger one waits for a worker (here: the
// test thread's run of the high-priority queue, there being no workers).
TEST(WriteDone, SmallBatchesOnTheReceiverLargeOnesOnAWorker) {
  sm::testing::ensure_engine();
  using handler = repl::coordinator::WriteDoneHandler;
  struct batch_case {
    const char* name;
    size_t records;
    bool want_at_once;
  };
  const batch_case cases[] = {
      {"one record", 1, true},
      {"the most the receiver takes", handler::receiver_records, true},
      {"one more: a worker's", handler::receiver_records + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_shared<coordinator_testing::transport_double>(1);
    auto ds = std::make_shared<repl::coordinator::DataStore>(t, std::make_shared<RecordingCluster>());
    ds->register_handlers();
    ds->start_write_done_handlers();
    auto run_all = [] {
      while (StateMachine::engine_.pool().run_high_priority_work() != 0 || StateMachine::engine_.run_queue_size() != 0)
        sm::testing::drain();
    };
    run_all();
    Recorder* r = new Recorder();
    r->run_start_event(sm::create, nullptr);
    std::vector<uint8_t> bytes(c.records * sizeof(io::wb_done));
    for (size_t i = 0; i < c.records; ++i) {
      const io::wb_done rec = record_for(r->id(), i * 4096);
      std::memcpy(bytes.data() + i * sizeof(rec), &rec, sizeof(rec));
    }
    EXPECT_EQ(t->send_batch(2, MsgId::flush_done, bytes), tq::Status::ok);
    EXPECT_EQ(r->count.load(), c.want_at_once ? 1 + c.records : 1u);
    EXPECT_EQ(t->responses().size(), c.want_at_once ? 1u : 0u);
    run_all();
    EXPECT_EQ(r->count.load(), 1 + c.records);
    ASSERT_EQ(t->responses().size(), 1u);
    EXPECT_EQ(t->responses()[0], tq::Status::ok);
    ds->shutdown();
    run_all();
    r->release();
  }
}

// Producers on many threads at once, flushes from another: every record
// arrives exactly once.
TEST(WriteDone, ConcurrentProducers) {
  fixture f(batches::mode::count, MsgId::flush_done, 512);
  constexpr int threads = 8, per_thread = 2000;
  std::atomic<bool> stop{false};
  std::thread flusher([&] {
    while (!stop.load()) {
      f.wd->flush_all();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        // Two destinations: the coordinator node and node 0.
        const net::node_id to = (i % 3 == 0) ? net::node_id(0) : net::node_id(coordinator);
        f.wd->push_back(to, record_for(uint64_t(t) << 32 | uint64_t(i), uint64_t(i)));
      }
    });
  for (auto& p : producers) p.join();
  stop.store(true);
  flusher.join();
  f.wd->flush_all();
  // Node 0 has no handler of the test's: its batches come back -95 and are
  // only counted; the coordinator's count them all.
  const uint64_t to_coordinator = uint64_t(threads) * (per_thread - (per_thread + 2) / 3);
  EXPECT_TRUE(wait_until([&] { return f.got.records.load() == to_coordinator; }));
  EXPECT_EQ(f.got.records.load(), to_coordinator);
  ASSERT_NE(f.wd->accumulator(0), nullptr);
  // The fixture's end destroys the batcher, which waits for node 0's replies.
}

// The credit of a send that finds its queue empty goes back; each batch
// takes one, returned with its reply (counted by the transport double).
TEST(WriteDone, EmptyFlushGivesItsCreditBack) {
  sm::testing::worker_pool workers(2);
  auto t = std::make_shared<coordinator_testing::transport_double>(2);
  auto* wd = new WriteDone(t, MsgId::writeback_done, WriteDone::default_max_msg_size);
  wd->send_start_event(sm::create, nullptr);
  wd->push_back(1, record_for(7));
  wd->flush_node(1);
  ASSERT_TRUE(wait_until([&] { return t->sent_count() == 1; }));
  ASSERT_TRUE(wait_until([&] { return t->credits_returned(1) == 1; }));
  EXPECT_EQ(t->credits_taken(1), 1u);
  wd->flush_node(1);
  ASSERT_TRUE(wait_until([&] { return t->credits_taken(1) == 2; }));
  EXPECT_TRUE(wait_until([&] { return t->credits_returned(1) == 2; }));
  EXPECT_EQ(t->sent_count(), 1u);
  wd->send_event(sm::destroy, nullptr);
}

// flush_node runs an idle node machine on the caller's thread: the batch
// is with the transport when the call returns (a target's flush answer,
// sent next, follows its notices); a machine that must wait (here: for its
// credit) sends once it can. No workers: the test thread runs every queued
// machine (drain), so the node machine is idle when asked.
TEST(WriteDone, FlushNodeSendsAnIdleNodesBatchBeforeItReturns) {
  sm::testing::ensure_engine();
  // Node machines run at high priority: through the pool's queue of such
  // items, which the test thread runs too.
  auto drain = [] {
    while (StateMachine::engine_.pool().run_high_priority_work() != 0 || StateMachine::engine_.run_queue_size() != 0)
      sm::testing::drain();
  };
  auto t = std::make_shared<coordinator_testing::transport_double>(2);
  auto* wd = new WriteDone(t, MsgId::flush_done, WriteDone::default_max_msg_size);
  wd->send_start_event(sm::create, nullptr);
  wd->push_back(1, record_for(7));
  WriteDone::msg_accumulator* q = wd->accumulator(1);
  ASSERT_NE(q, nullptr);
  drain();
  ASSERT_EQ(q->state(), sm::begin_user_states);  // accumulate
  wd->flush_node(1);
  EXPECT_EQ(t->sent_count(), 1u) << "sent on this thread, before flush_node returned";
  EXPECT_EQ(q->queue().unread_bytes(), 0u);
  drain();

  t->withhold_credits(1, true);
  wd->push_back(1, record_for(8));
  wd->flush_node(1);
  EXPECT_EQ(t->sent_count(), 1u) << "waits for its credit";
  t->withhold_credits(1, false);
  drain();
  EXPECT_EQ(t->sent_count(), 2u);
  wd->send_event(sm::destroy, nullptr);
  drain();
}

// A batcher ended without a start, as a data store that never registered
// its handlers ends it: node machines that records made meanwhile end
// first, and only then the batcher (it reaches its end state); without
// records it goes at once.
TEST(WriteDone, EndedBeforeItsStartItEndsTheNodeMachinesRecordsMade) {
  sm::testing::worker_pool workers(2);
  auto t = std::make_shared<coordinator_testing::transport_double>(2);
  for (int nodes : {0, 2}) {
    SCOPED_TRACE(nodes);
    auto* wd = new WriteDone(t, MsgId::write_done, WriteDone::default_max_msg_size);
    wd->publish();
    for (int n = 1; n <= nodes; ++n) wd->push_back(net::node_id(n), record_for(7));
    if (nodes == 0) {
      wd->end();  // discarded: nothing to look at afterwards
      continue;
    }
    ASSERT_NE(wd->accumulator(net::node_id(nodes)), nullptr);
    wd->add_ref();  // kept to look at once it ended
    wd->end();
    EXPECT_TRUE(wait_until([&] { return wd->state() == sm::end; })) << "state " << wd->state();
    wd->push_back(net::node_id(1), record_for(8));  // ended: goes nowhere
    EXPECT_EQ(wd->accumulator(net::node_id(1)), nullptr);
    EXPECT_EQ(t->sent_count(), 0u);
    wd->release();
  }
}

}  // namespace

// ---- the idle flush, on a wheel the test drives --------------------------------

std::atomic<int64_t> wheel_ns{1'000'000'000};
tq::timer_list::time_point wheel_now() { return tq::timer_list::time_point(std::chrono::nanoseconds(wheel_ns.load())); }
void wheel_forward(tq::timer_list& w, std::chrono::milliseconds d) {
  wheel_ns += std::chrono::nanoseconds(d).count();
  w.advance(wheel_now());
}

// Records that fill no batch still reach their node, without another record
// and without anyone asking: once per quiet period, after the delay.
TEST(WriteDone, IdleFlushSendsWhatNoBatchFilled) {
  using namespace std::chrono_literals;
  sm::testing::worker_pool workers(2);
  tq::timer_list wheel(&wheel_now);
  wheel.init_without_thread();
  auto t = std::make_shared<coordinator_testing::transport_double>(0);
  auto* wd = new WriteDone(t, MsgId::write_done, WriteDone::default_max_msg_size, 20ms, &wheel);
  wd->send_start_event(sm::create, nullptr);
  const net::BlockLocator bl{5, io::off(65536), 0, 0};
  net::Timestamp ts;
  ts.version_ = 3;
  ts.time_ = 9;
  auto sent_list = [&] {
    std::string l;
    for (const auto& m : t->sent_messages())
      l += " " + std::to_string(m.node.val_) + ":" + std::to_string(m.body.size() - sizeof(net::write_done_req));
    return l;
  };
  auto bytes_to = [&](net::node_id n) {
    size_t b = 0;
    for (const auto& m : t->sent_messages())
      if (m.node == n) b += m.body.size() - sizeof(net::write_done_req);
    return b;
  };

  // Three nodes, one record each: nothing leaves before the delay.
  for (net::node_id n : {net::node_id(0), net::node_id(1), net::node_id(2)}) add_write_done(*wd, n, 4, bl, ts);
  EXPECT_TRUE(wd->idle_flush_armed());
  wheel_forward(wheel, 10ms);
  settle();
  EXPECT_EQ(t->sent_count(), 0u);
  wheel_forward(wheel, 20ms);
  ASSERT_TRUE(wait_until([&] { return t->sent_count() == 3; }));
  for (net::node_id n : {net::node_id(0), net::node_id(1), net::node_id(2)}) {
    EXPECT_EQ(bytes_to(n), net::write_done::size(0)) << n.val_;
  }
  EXPECT_EQ(t->sent_messages()[0].id, MsgId::write_done);
  EXPECT_FALSE(wd->idle_flush_armed());

  // Quiet: the timer stays off and nothing more is sent.
  wheel_forward(wheel, 100ms);
  settle();
  EXPECT_EQ(t->sent_count(), 3u);

  // A record after the flush arms it again and goes alone to its node.
  add_write_done(*wd, 1, 1, bl, ts);
  wheel_forward(wheel, 40ms);
  ASSERT_TRUE(wait_until([&] { return t->sent_count() == 4; }));
  EXPECT_EQ(t->sent_messages()[3].node, net::node_id(1));

  // A batch filled by size leaves at once; the idle flush then finds that
  // node's queue empty and sends no second, empty batch (node 3: a queue
  // that never sent, so the size counts from its first record).
  constexpr size_t per_batch = (WriteDone::default_max_msg_size + 55) / 56;
  for (size_t i = 0; i < per_batch; ++i) add_write_done(*wd, 3, 1, bl, ts);
  ASSERT_TRUE(wait_until([&] { return t->sent_count() == 5; }));
  settle();
  wheel_forward(wheel, 40ms);
  settle();
  EXPECT_EQ(t->sent_count(), 5u) << sent_list();
  EXPECT_EQ(bytes_to(3), net::write_done::size(0) * per_batch);

  // Destroying the batcher disarms the timer before it is released.
  add_write_done(*wd, 0, 1, bl, ts);
  wd->add_ref();
  wd->send_event(sm::destroy, nullptr);
  ASSERT_TRUE(wait_until([&] { return wd->state() == sm::end; }));
  EXPECT_FALSE(wd->idle_flush_armed());
  wheel_forward(wheel, 40ms);
  settle();
  EXPECT_EQ(t->sent_count(), 5u) << sent_list();  // a stopped batcher sends nothing more
  wd->release();
  wheel.shutdown();
}
