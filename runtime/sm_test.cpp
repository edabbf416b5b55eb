/*
 * Exercises the state machine engine through recording machines: event order, lifetime, stale ids,
 * the thread an event runs on, deferral, invalid events and work on pool threads. Most tests make
 * a Recorder, give it a hook that acts inside an action, start it with create, send more events
 * and compare its log with the expected order. Picky, Deferrer and Settler bring their own tables,
 * registered at static initialisation so that the start-up pass finds them. The tests share one
 * engine, so queued work must not pass from one to the next.
 */
#include "runtime/sm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sm_test_util.h"
#include "runtime/thread_pool.h"

namespace {

using sm::testing::drain;
using sm::testing::ensure_engine;
using sm::testing::Recorder;

// Turns a number into an event's data pointer, so a test can tell which send an event came from.
// The result is compared or turned back into a number here, never dereferenced.
void* tag(uintptr_t v) { return reinterpret_cast<void*>(v); }

class SmEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_engine();
    drain();
  }
  // Runs after the test body has returned. A hook that captures the body's locals by reference
  // must not have events left for this drain to run.
  void TearDown() override { drain(); }
};

// ---- ordering ----------------------------------------------------------------

TEST_F(SmEngine, SendSelfRunsLastSentFirstBeforeOutsideEvents) {
  // Machines are made with new and end by reference count, so a test gives up its own reference
  // with release and never deletes one.
  auto* m = new Recorder();
  // An outside event sent before the start event waits in the pending queue.
  m->send_event(sm::data_request, tag(1));
  m->hook = [](Recorder& r, sm::Event e, void*) {
    if (e == sm::create) {
      // Self events behave as a stack: next is sent first and repeat second, so repeat runs first.
      // data_request was sent before both and still waits until neither is left.
      r.send_self(sm::next, nullptr);
      r.send_self(sm::repeat, nullptr);
    }
  };
  m->run_start_event(sm::create, nullptr);
  EXPECT_EQ(m->events(), (std::vector<sm::Event>{sm::create, sm::repeat, sm::next, sm::data_request}));
  m->release();
}

TEST_F(SmEngine, SendSelfAfterExternal) {
  struct Case {
    const char* name;
    // When set, data_request is already queued as create runs, so the events sent by the hook
    // compete with an outside one.
    bool pending_before_start;
    std::function<void(Recorder&)> in_create;
    std::vector<sm::Event> want;
  };
  const Case cases[] = {
      {"queues behind a pending outside event", true,
       [](Recorder& r) { r.send_self_after_external(sm::retry, nullptr); },
       {sm::create, sm::data_request, sm::retry}},
      {"with nothing pending it runs after the self events", false,
       [](Recorder& r) {
         // retry is sent first and still runs last: a self event goes ahead of it even when no
         // outside event is pending.
         r.send_self_after_external(sm::retry, nullptr);
         r.send_self(sm::next, nullptr);
       },
       {sm::create, sm::next, sm::retry}},
      {"self events first, then pending, then it", true,
       [](Recorder& r) {
         r.send_self(sm::next, nullptr);
         r.send_self_after_external(sm::retry, nullptr);
       },
       {sm::create, sm::next, sm::data_request, sm::retry}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* m = new Recorder();
    if (c.pending_before_start) m->send_event(sm::data_request, nullptr);
    auto f = c.in_create;
    m->hook = [f](Recorder& r, sm::Event e, void*) {
      if (e == sm::create) f(r);
    };
    m->run_start_event(sm::create, nullptr);
    EXPECT_EQ(m->events(), c.want);
    m->release();
  }
}

TEST_F(SmEngine, EventSentBeforeStartRunsAfterIt) {
  auto* m = new Recorder();
  // The join makes sure the send has finished before the run queue is inspected, while the event
  // still comes from a thread other than the one that starts the machine.
  std::thread([&] { m->send_event(sm::node_up, tag(7)); }).join();
  EXPECT_EQ(StateMachine::engine_.run_queue_size(), 0u);  // not runnable before its start
  // Queues the start event, where run_start_event would run it before returning; the log can be
  // read only after the drain.
  m->send_start_event(sm::create, tag(1));
  drain();
  ASSERT_EQ(m->log.size(), 2u);
  EXPECT_EQ(m->log[0].event, sm::create);
  EXPECT_EQ(m->log[0].data, tag(1));
  EXPECT_EQ(m->log[1].event, sm::node_up);
  EXPECT_EQ(m->log[1].data, tag(7));
  m->release();
}

TEST_F(SmEngine, SendEventOnceDoesNotPileUp) {
  auto* m = new Recorder();
  m->run_start_event(sm::create, nullptr);
  m->send_event_once(sm::success);
  m->send_event_once(sm::success);
  drain();
  EXPECT_EQ(m->events(), (std::vector<sm::Event>{sm::create, sm::success}));
  // The earlier success has run, so it no longer holds back a new one: the log grows from two
  // entries to three.
  m->send_event_once(sm::success);
  drain();
  EXPECT_EQ(m->log.size(), 3u);
  m->release();
}

// ---- lifetime ----------------------------------------------------------------

TEST_F(SmEngine, DestroyedByWhicheverComesLast) {
  // The owner's release and the end of the event loop can come in either order, and a further
  // reference can outlast both. Each case fixes one order and checks that the destroyed flag is
  // set at the last of them and not before.
  struct Case {
    const char* name;
    bool release_inside_action;  // the owner's release happens while running
    bool extra_holder;           // someone else holds a reference past the loop
  };
  const Case cases[] = {
      {"last release inside its own action: destroyed when the loop ends", true, false},
      {"loop ends first: destroyed at the last release", false, false},
      {"another holder outlives owner and loop", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> destroyed{false};
    auto* m = new Recorder();
    m->destroyed = &destroyed;
    // Taken before the start event, because the hook gives up the owner's reference during it;
    // without this one the machine would be gone once run_start_event returns.
    if (c.extra_holder) m->add_ref();
    bool alive_after_release = false;
    if (c.release_inside_action) {
      m->hook = [&](Recorder& r, sm::Event e, void*) {
        if (e != sm::create) return;
        r.release();
        // Records from inside the action that giving up the owner's reference did not destroy the
        // machine while its loop was still using it.
        alive_after_release = !destroyed.load();
      };
    }
    m->run_start_event(sm::create, nullptr);
    if (c.release_inside_action) {
      EXPECT_TRUE(alive_after_release);
    }
    // Here the machine went away as run_start_event ended. m is dangling from now on, so the round
    // stops before the code below can use it.
    if (c.release_inside_action && !c.extra_holder) {
      EXPECT_TRUE(destroyed.load());
      continue;
    }
    EXPECT_FALSE(destroyed.load());
    // The owner's reference is still held only if the hook did not release it; a second release
    // would take a reference that belongs to someone else.
    if (!c.release_inside_action) m->release();
    if (c.extra_holder) {
      EXPECT_FALSE(destroyed.load());
      m->release();
    }
    EXPECT_TRUE(destroyed.load());
  }
}

// A machine made and never run: a release alone would leave it claimed by
// its maker forever; discard ends it, at once or at the last other release.
TEST_F(SmEngine, DiscardEndsAMachineThatNeverRan) {
  for (bool extra_holder : {false, true}) {
    SCOPED_TRACE(extra_holder ? "another holder" : "maker only");
    std::atomic<bool> destroyed{false};
    auto* m = new Recorder();
    m->destroyed = &destroyed;
    // Saved while the machine exists. With the maker as sole holder, discard destroys it and the
    // id is all that may be used afterwards.
    const uint64_t id = m->id();
    if (extra_holder) m->add_ref();
    m->discard();
    if (extra_holder) {
      EXPECT_FALSE(destroyed.load());
      // Not claimed any more: an event makes it run.
      EXPECT_TRUE(StateMachine::send_to_sm_id(id, sm::next, nullptr));
      drain();
      // No start event was ever sent, so the log holds next alone, without a create before it.
      EXPECT_EQ(m->events(), std::vector<sm::Event>{sm::next});
      m->release();
    }
    EXPECT_TRUE(destroyed.load());
    EXPECT_FALSE(StateMachine::send_to_sm_id(id, sm::next, nullptr));
  }
}

TEST_F(SmEngine, StaleIdIsRefused) {
  std::atomic<bool> destroyed{false};
  auto* m1 = new Recorder();
  m1->destroyed = &destroyed;
  // Read before the last release, after which m1 must not be touched. The id stays usable as a
  // plain number, and that is what the refused sends rely on.
  const uint64_t id1 = m1->id();
  m1->run_start_event(sm::create, nullptr);
  EXPECT_TRUE(StateMachine::send_to_sm_id(id1, sm::next, nullptr));
  drain();
  m1->release();
  ASSERT_TRUE(destroyed.load());
  EXPECT_FALSE(StateMachine::send_to_sm_id(id1, sm::next, nullptr));
  EXPECT_FALSE(StateMachine::send_start_to_sm_id(id1, sm::create, nullptr));

  // The slot goes to the next machine of this thread with a new generation:
  // the old id still names nothing.
  auto* m2 = new Recorder();
  EXPECT_EQ(m2->id() & sm::id_mask, id1 & sm::id_mask);
  EXPECT_NE(m2->id(), id1);
  EXPECT_FALSE(StateMachine::send_to_sm_id(id1, sm::next, nullptr));
  EXPECT_TRUE(StateMachine::send_start_to_sm_id(m2->id(), sm::create, nullptr));
  EXPECT_TRUE(StateMachine::send_to_sm_id(m2->id(), sm::repeat, nullptr));
  drain();
  EXPECT_EQ(m2->events(), (std::vector<sm::Event>{sm::create, sm::repeat}));
  m2->release();
}

TEST_F(SmEngine, RunHereRunsAnIdleMachineOnTheCallerAndQueuesForOneRunningElsewhere) {
  // Idle: the event has run on this thread when the call returns.
  auto* idle = new Recorder();
  std::thread::id ran_on;
  idle->hook = [&](Recorder&, sm::Event e, void*) {
    // create passes through this hook as well, on the same thread. Without the check on next,
    // ran_on would be set even if next never ran.
    if (e == sm::next) ran_on = std::this_thread::get_id();
  };
  idle->run_start_event(sm::create, nullptr);
  // The final true asks for a run on the caller. No drain follows, so finding next in the log
  // shows that it ran inside this call.
  EXPECT_EQ(StateMachine::send_to_sm_id_if_accepted(idle->id(), sm::next, tag(1), true),
            StateMachine::send_result::sent);
  EXPECT_EQ(idle->events(), (std::vector<sm::Event>{sm::create, sm::next}));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(StateMachine::engine_.run_queue_size(), 0u);

  // Running on another thread: the call neither waits nor runs it; the
  // running thread takes it before the machine goes idle.
  auto* busy = new Recorder();
  std::atomic<bool> inside{false}, release{false};
  std::thread::id repeat_on;
  // next keeps the runner thread inside an action until release is set. That holds the machine in
  // its running state while the main thread sends repeat to it.
  busy->hook = [&](Recorder&, sm::Event e, void*) {
    if (e == sm::next) {
      inside.store(true);
      while (!release.load()) std::this_thread::yield();
    }
    if (e == sm::repeat) repeat_on = std::this_thread::get_id();
  };
  busy->run_start_event(sm::create, nullptr);
  std::thread runner([&] { busy->send_event_sync(sm::next, nullptr); });
  ASSERT_TRUE(sm::testing::wait_until([&] { return inside.load(); }));
  EXPECT_EQ(StateMachine::send_to_sm_id_if_accepted(busy->id(), sm::repeat, tag(2), true),
            StateMachine::send_result::sent);
  // The runner is still inside the machine, so this looks at the atomic count and leaves the log
  // until after the join.
  EXPECT_EQ(busy->count.load(), 1u);  // create done, next still inside, repeat not run
  // Taken before the join, since a thread object that has been joined returns an empty id.
  const std::thread::id runner_id = runner.get_id();
  release.store(true);
  runner.join();
  EXPECT_EQ(busy->events(), (std::vector<sm::Event>{sm::create, sm::next, sm::repeat}));
  EXPECT_EQ(repeat_on, runner_id);
  EXPECT_EQ(busy->overlaps.load(), 0);

  // The caller's reference keeps a machine that ends inside the run: it is
  // destroyed by the last release, after the run.
  std::atomic<bool> destroyed{false};
  auto* ending = new Recorder();
  ending->destroyed = &destroyed;
  ending->hook = [&](Recorder& r, sm::Event e, void*) {
    // Drops the owner's reference in the middle of the run. The test reads the id before the call
    // and does not touch the machine after it, only the destroyed flag.
    if (e == sm::next) r.release();
  };
  ending->run_start_event(sm::create, nullptr);
  EXPECT_EQ(StateMachine::send_to_sm_id_if_accepted(ending->id(), sm::next, nullptr, true),
            StateMachine::send_result::sent);
  EXPECT_TRUE(destroyed.load());
  idle->release();
  busy->release();
}

// A recorder that says per event whether it takes it on the receiving
// thread, and counts the questions.
struct ReceiverRecorder : Recorder {
  // May be empty, which means decline: runs_on_receiver tests it first, because calling an empty
  // std::function throws.
  std::function<bool(sm::Event)> takes;
  // Mutable because runs_on_receiver is const and still has to count; atomic so that the question
  // may come from whichever thread delivers the event.
  mutable std::atomic<int> asked{0};
  bool runs_on_receiver(sm::Event e, void*) const override {
    asked.fetch_add(1);
    return takes && takes(e);
  }
};

TEST_F(SmEngine, AnswerOnTheReceiverRunsThereOnlyWhenIdleAndTaken) {
  struct receiver_case {
    const char* name;
    bool takes;          // the machine takes the answer on the receiver
    bool busy;           // another thread runs the machine when it comes
    bool want_here;      // run on the calling thread before the call returns
    bool want_queued;    // went to the engine's run queue
    int want_asked;      // questions to runs_on_receiver
  };
  const receiver_case cases[] = {
      {"idle and taken: runs at once on the receiver", true, false, true, false, 1},
      {"idle and declined: a worker's, through the run queue", false, false, false, true, 1},
      {"running elsewhere: that thread takes it, nobody asks", true, true, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* m = new ReceiverRecorder();
    // Says yes to receive_reply alone, so a question about some other event would be declined and
    // would still show in the asked count.
    m->takes = [&](sm::Event e) { return c.takes && e == sm::receive_reply; };
    std::atomic<bool> inside{false}, release{false};
    std::thread::id reply_on;
    m->hook = [&](Recorder&, sm::Event e, void*) {
      if (e == sm::next) {
        inside.store(true);
        while (!release.load()) std::this_thread::yield();
      }
      if (e == sm::receive_reply) reply_on = std::this_thread::get_id();
    };
    m->run_start_event(sm::create, nullptr);
    std::thread runner;
    if (c.busy) {
      runner = std::thread([&] { m->send_event_sync(sm::next, nullptr); });
      ASSERT_TRUE(sm::testing::wait_until([&] { return inside.load(); }));
    }
    m->send_event_on_receiver(sm::receive_reply, tag(7));
    // Checked ahead of the drain, so these values describe what the send itself did. Only the
    // declined reply leaves the machine in the run queue; the busy machine's reply goes to the
    // thread that is already running it.
    EXPECT_EQ(m->asked.load(), c.want_asked);
    EXPECT_EQ(StateMachine::engine_.run_queue_size(), c.want_queued ? 1u : 0u);
    if (c.want_here) {
      EXPECT_EQ(m->events().back(), sm::receive_reply);
      EXPECT_EQ(reply_on, std::this_thread::get_id());
    }
    if (c.busy) {
      const std::thread::id runner_id = runner.get_id();
      release.store(true);
      runner.join();
      EXPECT_EQ(reply_on, runner_id);
    }
    // Runs the declined reply, which was only queued until now. In the other two cases the reply
    // has run by this point, so the checks below hold for all three.
    drain();
    ASSERT_FALSE(m->log.empty());
    EXPECT_EQ(m->log.back().event, sm::receive_reply);
    EXPECT_EQ(m->log.back().data, tag(7));
    EXPECT_EQ(m->overlaps.load(), 0);
    m->release();
  }
}

// ---- tables: invalid events and deferral ---------------------------------------

// A machine type with a few accepted events, registered at load like every
// machine type, so the engine's start fills its empty cells.
struct Picky : Recorder {
  // User states start at 3, so idle is 3 and last is 4. num_states is the highest index and not a
  // count, which is why the arrays have num_states + 1 = 5 rows.
  enum : uint32_t { idle = sm::begin_user_states, last = idle + 1, num_states = last };
  static sm::Transition cells[(num_states + 1) * sm::num_events];
  static const char* const names[num_states + 1];
  static uint16_t watch[num_states + 1];
  static sm::TransitionTable table;
  Picky() : Recorder(table) {}
};
sm::Transition Picky::cells[(num_states + 1) * sm::num_events];
const char* const Picky::names[num_states + 1] = {"Picky::invalid", "Picky::start", "Picky::end", "Picky::idle",
                                                   "Picky::last"};
uint16_t Picky::watch[num_states + 1] = {};
// 251 is the registry index. Deferrer uses 252 and Settler 249; if two types shared an id, the
// later registration would replace the earlier one and the start-up pass would leave the lost
// table's empty cells without an action.
sm::TransitionTable Picky::table{sm::num_events, num_states, cells, names, watch, 0, 0, 251};
// The variable exists so that its initialiser runs at load. It stands after the definitions of
// cells and table, which the lambda writes to and registers, so they are initialised by then.
const bool picky_registered = [] {
  const sm::ActionFunc rec = sm::action(&Recorder::record);
  sm::build_cells(Picky::table, {{sm::start, sm::create, Picky::idle, rec},
                                 {Picky::idle, sm::next, Picky::last, rec},
                                 {Picky::last, sm::success, Picky::last, &StateMachine::null_action}});
  return sm::register_table("Picky", Picky::table);
}();

TEST(SmEngineDeathTest, UnacceptedEventEndsTheProcessWithTheMessage) {
  // The threadsafe style starts the test program afresh for the child process, which matters when
  // the parent may already have threads. The block under EXPECT_DEATH runs in that child, so it
  // has to bring up the engine and build the machine itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::vector<sm::Event> accepted;
    sm::Event bad;
    // The state in which the bad event arrives. An empty cell has next state 0, so the message
    // must name the state the machine was in and not the target of the cell. In the second case
    // create leads to idle, next to last, success stays there, and repeat then finds no rule.
    const char* state;
  };
  const Case cases[] = {
      {{}, sm::repeat, "Picky::idle"},
      {{sm::next, sm::success}, sm::repeat, "Picky::last"},  // the last row is filled too
      {{sm::next}, sm::finised_exit_quiesce, "Picky::last"},
  };
  for (const auto& c : cases) {
    // This is a regular expression, so the parentheses and the star of the message are escaped,
    // and the hex digits after 0x match whatever address the machine has.
    const std::string want = std::string("void StateMachine::invalid_action\\(sm::Event, void\\*\\): sm 0x[0-9a-f]+ "
                                         "invalid event ") +
                             sm::event_names[c.bad] + " in state \\(" + c.state + "\\)";
    EXPECT_DEATH(
        {
          ensure_engine();
          auto* m = new Picky();
          m->run_start_event(sm::create, nullptr);
          for (sm::Event e : c.accepted) m->send_event_sync(e, nullptr);
          m->send_event_sync(c.bad, nullptr);
        },
        want);
  }
}

TEST_F(SmEngine, ExplicitNullCellIsKeptByTheStartPass) {
  // null_action is a real function pointer, so the pass sees this cell as filled and leaves it.
  // The repeat cell beside it had no rule and therefore holds invalid_action.
  EXPECT_EQ(Picky::table.cell(Picky::last, sm::success).action_, &StateMachine::null_action);
  EXPECT_EQ(Picky::table.cell(Picky::last, sm::repeat).action_, &StateMachine::invalid_action);
}

struct Deferrer : Recorder {
  enum : uint32_t { ready = sm::begin_user_states, wait = ready + 1, num_states = wait };
  static sm::Transition cells[(num_states + 1) * sm::num_events];
  static const char* const names[num_states + 1];
  static uint16_t watch[num_states + 1];
  static sm::TransitionTable table;
  Deferrer() : Recorder(table) {}
};
sm::Transition Deferrer::cells[(num_states + 1) * sm::num_events];
const char* const Deferrer::names[num_states + 1] = {"Deferrer::invalid", "Deferrer::start", "Deferrer::end",
                                                      "Deferrer::ready", "Deferrer::wait"};
uint16_t Deferrer::watch[num_states + 1] = {};
sm::TransitionTable Deferrer::table{sm::num_events, num_states, cells, names, watch, 0, 0, 252};
const bool deferrer_registered = [] {
  const sm::ActionFunc rec = sm::action(&Recorder::record);
  // create runs null_action and not rec, so it moves the machine to wait without a log entry. The
  // test depends on that when it expects an empty log before success.
  sm::build_cells(Deferrer::table, {{sm::start, sm::create, Deferrer::wait, &StateMachine::null_action},
                                    {Deferrer::wait, sm::data_request, Deferrer::wait, &StateMachine::defer_action, true},
                                    {Deferrer::wait, sm::next, Deferrer::wait, &StateMachine::defer_once_action, true},
                                    {Deferrer::wait, sm::success, Deferrer::ready, rec},
                                    {Deferrer::ready, sm::any_event, Deferrer::ready, rec, true}});
  return sm::register_table("Deferrer", Deferrer::table);
}();

TEST_F(SmEngine, DeferredEventsReplayInOrderWhenAStateAcceptsThem) {
  auto* m = new Deferrer();
  m->run_start_event(sm::create, nullptr);
  m->send_event_sync(sm::data_request, tag(1));
  m->send_event_sync(sm::next, tag(2));
  m->send_event_sync(sm::next, tag(3));  // deferred once: dropped
  m->send_event_sync(sm::data_request, tag(4));
  EXPECT_TRUE(m->log.empty());
  // success moves wait to ready, whose row accepts any event, so the held ones replay before this
  // call returns. With tag 3 dropped, the log becomes success 5, data_request 1, next 2,
  // data_request 4.
  m->send_event_sync(sm::success, tag(5));
  ASSERT_EQ(m->log.size(), 4u);
  const std::pair<sm::Event, void*> want[] = {
      {sm::success, tag(5)}, {sm::data_request, tag(1)}, {sm::next, tag(2)}, {sm::data_request, tag(4)}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(m->log[i].event, want[i].first) << i;
    EXPECT_EQ(m->log[i].data, want[i].second) << i;
  }
  m->release();
}

// Deferral that moves: b and a both defer data_request; a's resync_failure
// defers itself and moves back to b, which takes it.
struct Settler : Recorder {
  // The values follow declaration order: b is 3, a is 4 and c is 5. The names array lists its rows
  // in this order too, so both have to change together.
  enum : uint32_t { b = sm::begin_user_states, a = b + 1, c = a + 1, num_states = c };
  static sm::Transition cells[(num_states + 1) * sm::num_events];
  static const char* const names[num_states + 1];
  static uint16_t watch[num_states + 1];
  static sm::TransitionTable table;
  Settler() : Recorder(table) {}
};
sm::Transition Settler::cells[(num_states + 1) * sm::num_events];
const char* const Settler::names[num_states + 1] = {"Settler::invalid", "Settler::start", "Settler::end",
                                                     "Settler::b",       "Settler::a",     "Settler::c"};
uint16_t Settler::watch[num_states + 1] = {};
sm::TransitionTable Settler::table{sm::num_events, num_states, cells, names, watch, 0, 0, 249};
const bool settler_registered = [] {
  const sm::ActionFunc rec = sm::action(&Recorder::record);
  const sm::ActionFunc defer = &StateMachine::defer_action;
  // Two kinds of cell leave no log entry when they run: create with null_action, and those with
  // defer. A deferred event therefore appears in the log once, at the point where a rec cell
  // finally takes it.
  sm::build_cells(Settler::table, {{sm::start, sm::create, Settler::b, &StateMachine::null_action},
                                   {Settler::b, sm::data_request, Settler::b, defer, true},
                                   {Settler::b, sm::next, Settler::a, rec},
                                   {Settler::b, sm::resync_failure, Settler::b, rec},
                                   {Settler::b, sm::success, Settler::c, rec},
                                   {Settler::a, sm::data_request, Settler::a, defer, true},
                                   {Settler::a, sm::repeat, Settler::a, rec},
                                   {Settler::a, sm::resync_failure, Settler::b, defer, true},
                                   {Settler::a, sm::success, Settler::c, rec},
                                   {Settler::c, sm::any_event, Settler::c, rec, true}});
  return sm::register_table("Settler", Settler::table);
}();

// A deferred event waits while the state that defers it holds, however many
// other events run, and runs once a state takes it; an event deferred by a
// cell that leaves the state is judged in the state it left for, even when
// the queue was last found settled there.
TEST_F(SmEngine, DeferredEventsAreJudgedAgainWhenTheStateOrTheQueueChanges) {
  struct Case {
    const char* name;
    bool next_sends_resync_failure;  // b's next also sends itself resync_failure, run in a
    std::vector<sm::Event> sent;     // after create, each with send_event_sync
    std::vector<sm::Event> want;     // the events recorded, in order
  };
  // In the second case b holds data_request, then next moves to a and sends resync_failure to the
  // machine itself. The a row defers that and moves back to b, which records it but goes on
  // holding data_request. success then leads to c, where data_request runs last.
  const Case cases[] = {
      {"stays deferred while the state holds", false,
       {sm::data_request, sm::next, sm::repeat, sm::repeat, sm::success},
       {sm::next, sm::repeat, sm::repeat, sm::success, sm::data_request}},
      {"deferred by a cell that moves back to a settled state", true,
       {sm::data_request, sm::next, sm::success},
       {sm::next, sm::resync_failure, sm::success, sm::data_request}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* m = new Settler();
    // The hook is set before create runs but acts on next alone. By the time the self event is
    // handled the machine has moved to a, so it meets the deferring cell of a and not the
    // recording cell of b.
    if (c.next_sends_resync_failure)
      m->hook = [](Recorder& r, sm::Event e, void*) {
        if (e == sm::next) r.send_self(sm::resync_failure, nullptr);
      };
    m->run_start_event(sm::create, nullptr);
    for (sm::Event e : c.sent) m->send_event_sync(e, nullptr);
    EXPECT_EQ(m->events(), c.want);
    m->release();
  }
}

// ---- on a pool with workers --------------------------------------------------

TEST_F(SmEngine, HighPriorityMachinesGoThroughTheHighPriorityQueue) {
  // No worker exists until init below, so both start events stay queued and the queues can be
  // examined at rest.
  tq::thread_pool pool;
  StateMachine::engine_.set_pool(&pool);
  std::atomic<int> order{0};
  // -1 stands for a hook that has not run, so it cannot be mistaken for position 0 or 1.
  int hp_order = -1, normal_order = -1;
  auto* hp = new Recorder();
  hp->set_priority(sm::high);
  hp->hook = [&](Recorder&, sm::Event, void*) { hp_order = order.fetch_add(1); };
  auto* normal = new Recorder();
  normal->hook = [&](Recorder&, sm::Event, void*) { normal_order = order.fetch_add(1); };

  // The normal machine is sent first on purpose: if the high-priority one still runs first, the
  // order of sending cannot be the reason.
  normal->send_start_event(sm::create, nullptr);
  hp->send_start_event(sm::create, nullptr);
  const uint64_t hp_bit = uint64_t(1) << tq::thread_pool::high_priority;
  const uint64_t sm_bit = uint64_t(1) << tq::thread_pool::sm;
  EXPECT_EQ(pool.pending_work() & (hp_bit | sm_bit), hp_bit | sm_bit);
  EXPECT_EQ(StateMachine::engine_.run_queue_size(), 1u);  // only the normal one
  // Two entries, one for the high-priority machine and one for the engine, whose own run queue
  // holds the normal machine.
  EXPECT_EQ(pool.items_pending(tq::thread_pool::cpu), 2);

  // One worker: it takes the high-priority entry before the engine's item.
  pool.set_work_sources(tq::work_sources{nullptr, nullptr, &StateMachine::engine_, nullptr, nullptr});
  tq::thread_pool::options o;
  // With a single worker the two hooks cannot run side by side, so the order numbers show which
  // entry was taken first.
  o.num_threads = 1;
  o.watchdog_expiry = std::chrono::seconds(0);
  pool.init(o, nullptr);
  // The positions are plain ints written on the worker thread, so both waits have to come before
  // they are read.
  ASSERT_TRUE(hp->wait_count(1));
  ASSERT_TRUE(normal->wait_count(1));
  EXPECT_EQ(hp_order, 0);
  EXPECT_EQ(normal_order, 1);
  ASSERT_TRUE(sm::testing::wait_until([&] { return pool.items_pending(tq::thread_pool::cpu) == 0; }));
  pool.shutdown();
  // The local pool is destroyed when the test ends. The engine is pointed back at the shared
  // instance first, or later tests would use a dead pool.
  StateMachine::engine_.set_pool(&tq::thread_pool::instance());
  hp->release();
  normal->release();
}

TEST_F(SmEngine, StressExactlyOncePerSenderOrderOneThreadPerMachine) {
  constexpr int kSenders = 4, kEvents = 4000, kMachines = 8;
  sm::testing::worker_pool workers(3);
  struct Seen {
    // -1 lies below any sequence number, so a sender's first event, which may be number 0, is not
    // counted as out of order.
    std::vector<int> last = std::vector<int>(kSenders, -1);
    int out_of_order = 0;
  };
  std::vector<Recorder*> machines;
  // Given its full size at once, because each hook keeps a pointer to its element and growth of
  // the vector would invalidate it.
  std::vector<Seen> seen(kMachines);
  for (int k = 0; k < kMachines; ++k) {
    auto* m = new Recorder();
    Seen* s = &seen[k];
    // Updates Seen without a lock. That works only while one thread at a time runs a given
    // machine, which the overlaps check below tests as well.
    m->hook = [s](Recorder&, sm::Event e, void* data) {
      if (e != sm::next) return;
      auto v = reinterpret_cast<uintptr_t>(data);
      // The sender is in the upper 32 bits and its sequence number in the lower ones: 0x200000005
      // is event 5 of sender 2. This needs 64-bit pointers.
      int sender = int(v >> 32), seq = int(v & 0xffffffff);
      // A machine gets every eighth number of a sender, such as 0, 8, 16, so the test is for
      // growth and not for steps of one. An equal number counts as an error too, which catches a
      // repeated event.
      if (seq <= s->last[sender]) ++s->out_of_order;
      s->last[sender] = seq;
    };
    m->send_start_event(sm::create, nullptr);
    machines.push_back(m);
  }
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEvents; ++i) {
        // Adding t makes the senders begin on different machines, and each one then visits the
        // eight in turn.
        Recorder* m = machines[(i + t) % kMachines];
        void* data = tag((uintptr_t(t) << 32) | uintptr_t(i));
        // Odd senders go through the id and even ones through the pointer, so both routes feed the
        // same machines at once. The ids stay valid because the machines are not released until
        // the end.
        if (t % 2) {
          ASSERT_TRUE(StateMachine::send_to_sm_id(m->id(), sm::next, data));
        } else {
          m->send_event(sm::next, data);
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  // Every machine gets create plus its share of every sender's events.
  for (int k = 0; k < kMachines; ++k) {
    // Starts at 1 for create. Each of the 4 senders gives a machine 4000 / 8 = 500 events, so the
    // total is 2001.
    size_t want = 1;
    for (int t = 0; t < kSenders; ++t)
      for (int i = 0; i < kEvents; ++i) want += ((i + t) % kMachines == k);
    ASSERT_TRUE(machines[k]->wait_count(want)) << k;
    // An exact comparison, so an event that ran twice shows up here as well as one that was lost.
    EXPECT_EQ(machines[k]->count.load(), want) << k;
    EXPECT_EQ(machines[k]->overlaps.load(), 0) << k;
    EXPECT_EQ(seen[k].out_of_order, 0) << k;
    // Each sender's last event to this machine arrived (none lost at the end).
    for (int t = 0; t < kSenders; ++t) {
      // Finds the highest number this sender gave this machine: for machine 0 that is 3992 from
      // sender 0 and 3999 from sender 1.
      int last = -1;
      for (int i = 0; i < kEvents; ++i)
        if ((i + t) % kMachines == k) last = i;
      EXPECT_EQ(seen[k].last[t], last) << k << " " << t;
    }
  }
  // Released last, because the senders use these raw pointers up to the join and the checks above
  // read the machines' counters.
  for (auto* m : machines) m->release();
}

}  // namespace
