// The target's flush on a started write-log datastore: it answers only once
// every earlier write is durable, the flush-done notices for its sender
// leave ahead of the answer, a pool sync is forced only for a single-node
// replica that does not log its data, and a log that gives the sync up
// makes it answer -5.
#include "fsstore/flush_remote_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "fsstore/fs_device.h"
#include "fsstore/write_test_util.h"
#include "messaging/request_bodies.h"

namespace {

using namespace write_testing;

constexpr uint32_t bsz = 4096;

// Records, for each notice batch pushed out to a node, how many answers
// had been sent and how many notices queued by then.
class ordered_batcher : public batcher {
 public:
  explicit ordered_batcher(const transport& t) : t_(t) {}
  void flush_node(net::node_id node) override {
    batcher::flush_node(node);
    answers_before.push_back(t_.responses().size());
    notices_before.push_back(pushed.size());
  }
  std::vector<size_t> answers_before, notices_before;

 private:
  const transport& t_;
};

rpc::uptr flush_message(dm::dev_id vol, uint32_t flags) {
  rpc::uptr m = rpc::make_heap();
  m->make_request<net::flush_req>(cdb::version(7), vol, flags);
  return m;
}

std::string pattern(uint64_t off, uint32_t size) {
  std::string d;
  for (uint32_t i = 0; i < size; ++i) d.push_back(char('f' + (off / bsz + i / bsz) % 17));
  return d;
}

struct flush_fixture : write_fixture {
  std::shared_ptr<ordered_batcher> ordered = std::make_shared<ordered_batcher>(*t);
  flush_fixture() { flush_done = ordered; }

  void deliver(rpc::uptr m) { ASSERT_EQ(t->deliver(net::node_id(source_node), std::move(m)), tq::Status::ok); }
  // Machines and the log's writes, without any writeback or pool sync.
  void log_only() {
    for (int i = 0; i < 3; ++i) {
      sm::testing::drain();
      log_test::write_all();
      sm::testing::drain();
    }
  }
  uint64_t syncs() { return io::writeback_list::instance_.info(dm::pool_id(1)).sync_gen; }
  // The machines, the log's writes and the writeback list's queued data
  // writes and syncs, but neither of the timers (the log's tick, the
  // list's flush timer).
  void without_timers() {
    for (int i = 0; i < 4; ++i) {
      sm::testing::drain();
      log_test::write_all();
      sm::testing::drain();
      wb_test::run_all(io::writeback_list::instance_);
    }
  }
};

// Flushes as a table over a replica that logs its data or does not, and a
// single-node or multi-node volume. After plain writes, the flush is not
// answered while a write is not durable; when it is answered, the log is on
// disk past the writes and, without logged data, the replica file holds
// them; the notices for the sender were pushed out before the answer. A
// second flush with no earlier write shows which kinds need a pool sync:
// only the single-node replica without logged data.
TEST(FlushRemoteRequest, TableOfFlushesAnswersOnlyWhenEarlierWritesAreDurable) {
  flush_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  uint64_t off = 0;
  for (bool logged : {false, true})
    for (bool multi : {false, true}) {
      SCOPED_TRACE(std::string(logged ? "logs data" : "does not log data") + (multi ? "/multi-node" : "/single-node"));
      const dm::dev_id vol = logged ? logged_vol : plain_vol;
      const uint32_t flags = multi ? f_multi : 0;
      off += 16 * bsz;
      const std::string data = pattern(off, 2 * bsz);
      for (int i = 0; i < 2; ++i)
        ASSERT_NO_FATAL_FAILURE(f.deliver(write_message(vol, source_node, {}, off + i * bsz,
                                                        data.substr(i * bsz, bsz), bsz, flags)));
      sm::testing::drain();
      const uint64_t written_lsn = f.ds->log().lsn();
      const size_t answers0 = f.t->responses().size();
      ASSERT_NO_FATAL_FAILURE(f.deliver(flush_message(vol, flags)));
      sm::testing::drain();
      EXPECT_EQ(f.t->responses().size(), answers0) << "answered before the writes were durable";
      const size_t pushes0 = f.ordered->answers_before.size();
      const size_t notices0 = f.ordered->pushed.size();
      f.log_only();
      if (logged) {
        // The log holds the data: its writes alone make the flush's answer,
        // with no pool sync and no log timer in between.
        EXPECT_EQ(f.t->responses().size(), answers0 + 1) << "a logged write waited for more than the log";
      } else {
        EXPECT_EQ(f.t->responses().size(), answers0) << "answered before the data reached the replica";
      }
      f.settle();
      ASSERT_EQ(f.t->responses().size(), answers0 + 1);
      EXPECT_EQ(f.t->responses().back(), tq::Status::ok);
      EXPECT_EQ(f.t->bodies().back().size(), 4u) << "a flush answer is the bare status";
      // Writes that put records into the log: on its disk now.
      if (logged || multi) {
        EXPECT_GE(f.ds->log().stable_lsn(), written_lsn);
      }
      if (!logged) {
        EXPECT_EQ(f.replica_bytes(vol, off, 2 * bsz), data);
      }
      ASSERT_EQ(f.ordered->answers_before.size(), pushes0 + 1);
      EXPECT_EQ(f.ordered->flushed.back(), source_node);
      EXPECT_EQ(f.ordered->answers_before.back(), answers0) << "the notices left after the answer";
      EXPECT_GE(f.ordered->notices_before.back(), notices0 + 2) << "a write's notice was not in the batch";

      // Nothing earlier: a pool sync only where nothing else makes data
      // durable.
      const bool forced = !logged && !multi;
      const uint64_t syncs0 = f.syncs();
      ASSERT_NO_FATAL_FAILURE(f.deliver(flush_message(vol, flags)));
      f.log_only();
      EXPECT_EQ(f.t->responses().size(), answers0 + (forced ? 1 : 2)) << "answered without a pool sync";
      EXPECT_EQ(f.syncs(), syncs0);
      f.settle();
      ASSERT_EQ(f.t->responses().size(), answers0 + 2);
      EXPECT_EQ(f.t->responses().back(), tq::Status::ok);
      if (forced) {
        EXPECT_GT(f.syncs(), syncs0) << "the single-node replica's pool was synced";
      }
    }
}

// Writes each followed by a flush on a replica that logs its data: every
// flush answers from the work it sets going itself (the log's writes, the
// earlier writes' writeback and pool sync), never from a timer. A logged
// write stays in the replica's barrier until its data is stable in the
// replica file, and the barrier lets a flush go only once every earlier
// flush's generation has ended: the second flush used to wait for the
// pool's flush timer (100-200 ms a durable write on a cluster).
TEST(FlushRemoteRequest, FlushAfterEachLoggedWriteWaitsForNoTimer) {
  flush_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  uint64_t off = 1024 * bsz;
  for (bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "multi-node" : "single-node");
    const uint32_t flags = multi ? f_multi : 0;
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("write " + std::to_string(i));
      off += bsz;
      const size_t answers0 = f.t->responses().size();
      ASSERT_NO_FATAL_FAILURE(f.deliver(write_message(logged_vol, source_node, {}, off, pattern(off, bsz), bsz, flags)));
      sm::testing::drain();
      ASSERT_NO_FATAL_FAILURE(f.deliver(flush_message(logged_vol, flags)));
      f.without_timers();
      ASSERT_EQ(f.t->responses().size(), answers0 + 2) << "the flush waited for a timer";
      EXPECT_EQ(f.t->responses().back(), tq::Status::ok);
    }
  }
  f.settle();
}

// The writeback list's clock for the test below: it runs a thousand times
// slower than the steady clock (the flushes of a test step come within the
// window however slowly the machine runs them), and the test moves it on
// when it needs a second without flushes.
std::atomic<int64_t> clock_shift_ns{0};
const io::writeback_list::clock::time_point clock_start = io::writeback_list::clock::now();
io::writeback_list::clock::time_point shifted_now() {
  return clock_start + (io::writeback_list::clock::now() - clock_start) / 1000 +
         std::chrono::nanoseconds(clock_shift_ns.load());
}
void skip_time(std::chrono::milliseconds d) {
  clock_shift_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}
// The writeback list runs on that clock for the life of one of these.
struct slow_clock {
  slow_clock() { io::writeback_list::instance_.set_clock(&shifted_now); }
  ~slow_clock() { io::writeback_list::instance_.set_clock(nullptr); }
  slow_clock(const slow_clock&) = delete;
  slow_clock& operator=(const slow_clock&) = delete;
};

// A replica whose volume does not ask for logged data logs it while
// multi-node flushes come one after another, so that a durable write waits
// for the log alone (no pool sync), and goes back to its volume's mode once
// a write finds no flush in the last second. Both changes are switches at a
// quiet point: every write before them ends first (its data stable), and
// the writes on either side keep their data. Single-node flushes, and a
// volume that asks for logged data, change nothing. A flush whose replica
// changes its mode while the flush waits keeps to the road it started on
// (it used to take the other road half-way and end the process on an event
// that road does not expect).
TEST(FlushRemoteRequest, FlushesOneAfterAnotherMakeTheReplicaLogItsDataUntilTheyStop) {
  flush_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  const slow_clock clock;
  auto plain = f.ds->get_fs_device(plain_vol);
  auto journal = f.ds->get_fs_device(logged_vol);
  ASSERT_TRUE(plain && journal);
  uint64_t off = 4096 * bsz;
  std::vector<std::pair<uint64_t, std::string>> written;
  // A write and then a flush of the volume; true when the flush was
  // answered by the log's writes alone.
  auto durable_write = [&](dm::dev_id vol, uint32_t flags, uint32_t size = bsz) {
    off += 128 * bsz;
    written.emplace_back(off, pattern(off, size));
    const size_t answers0 = f.t->responses().size();
    f.deliver(write_message(vol, source_node, {}, off, written.back().second, size, flags));
    sm::testing::drain();
    f.deliver(flush_message(vol, flags));
    f.log_only();
    const bool by_log = f.t->responses().size() == answers0 + 2;
    f.settle();
    EXPECT_EQ(f.t->responses().size(), answers0 + 2);
    EXPECT_EQ(f.t->responses().back(), tq::Status::ok);
    return by_log;
  };

  // Single-node flushes one after another: no change.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(durable_write(plain_vol, 0));
  EXPECT_FALSE(plain->log_data());
  skip_time(std::chrono::seconds(2));

  // Large writes with their flushes one after another (a stream the disk's
  // bandwidth bounds, which logged data would halve): no change.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(durable_write(plain_vol, f_multi, 72 * bsz));
  EXPECT_FALSE(plain->log_data());
  skip_time(std::chrono::seconds(2));

  // Multi-node: the first flush has none before it; the second switches.
  EXPECT_FALSE(durable_write(plain_vol, f_multi));
  EXPECT_FALSE(plain->log_data());
  durable_write(plain_vol, f_multi);
  EXPECT_TRUE(plain->log_data()) << "flushes one after another did not make the replica log its data";
  EXPECT_TRUE(plain->auto_log_data());
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(durable_write(plain_vol, f_multi)) << "a durable write waited for more than the log";

  // A second without flushes: the next write switches back (itself still
  // logged), and the writes after it go to the file without the log.
  skip_time(std::chrono::seconds(2));
  off += 128 * bsz;
  written.emplace_back(off, pattern(off, bsz));
  f.deliver(write_message(plain_vol, source_node, {}, off, written.back().second, bsz, f_multi));
  f.settle();
  EXPECT_FALSE(plain->log_data()) << "the replica kept logging its data without flushes";
  EXPECT_FALSE(durable_write(plain_vol, f_multi)) << "answered without the replica file's sync";

  // The mode changes while a flush waits for the writeback: the flush
  // still waits for it and answers once the data is durable.
  off += 128 * bsz;
  written.emplace_back(off, pattern(off, bsz));
  const size_t answers0 = f.t->responses().size();
  f.deliver(write_message(plain_vol, source_node, {}, off, written.back().second, bsz, f_multi));
  sm::testing::drain();
  f.deliver(flush_message(plain_vol, f_multi));
  sm::testing::drain();
  plain->set_log_data(true);
  f.log_only();
  EXPECT_EQ(f.t->responses().size(), answers0 + 1) << "the flush did not wait for the writeback";
  f.settle();
  plain->set_log_data(false);
  ASSERT_EQ(f.t->responses().size(), answers0 + 2);
  EXPECT_EQ(f.t->responses().back(), tq::Status::ok);

  for (const auto& [o, d] : written) EXPECT_EQ(f.replica_bytes(plain_vol, o, d.size()), d) << "offset " << o;

  // A volume that asks for logged data keeps it through flushes and quiet.
  skip_time(std::chrono::seconds(2));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(durable_write(logged_vol, f_multi));
  skip_time(std::chrono::seconds(2));
  EXPECT_TRUE(durable_write(logged_vol, f_multi));
  EXPECT_TRUE(journal->log_data());
  EXPECT_FALSE(journal->auto_log_data());
  f.settle();
}

// The volume's state changes while the replica logs its data for its
// flushes, or while a switch the flushes started waits for the writes
// before it: a state that asks for logged data keeps it logged for good
// (no quiet second takes it back), one that still does not ask for it
// leaves the flushes' mode to the quiet that ends it, and a state that
// asks for logged data and drops it again while a switch waits leaves the
// replica in the flushes' mode. Every write keeps its data.
TEST(FlushRemoteRequest, VolumeStateChangesAroundTheFlushesSwitches) {
  enum class when { logging_on_flushes, switch_back_waits, switch_on_waits };
  struct change_case {
    const char* name;
    when at;
    std::vector<bool> states;  // the volume's log_data, one change each
    bool logged_after_quiet;
  };
  const change_case cases[] = {
      {"asks for logged data while logging on flushes", when::logging_on_flushes, {true}, true},
      {"still without logged data while logging on flushes", when::logging_on_flushes, {false}, false},
      {"asks for logged data while the switch back waits", when::switch_back_waits, {true}, true},
      {"asks for logged data while the switch on waits", when::switch_on_waits, {true}, true},
      {"asks for it and drops it while the switch on waits", when::switch_on_waits, {true, false}, false},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.name);
    flush_fixture f;
    std::string why;
    ASSERT_TRUE(f.start(&why)) << why;
    const slow_clock clock;
    auto plain = f.ds->get_fs_device(plain_vol);
    ASSERT_TRUE(plain);
    uint64_t off = 4096 * bsz;
    std::vector<std::pair<uint64_t, std::string>> written;
    auto send_write = [&] {
      off += 128 * bsz;
      written.emplace_back(off, pattern(off, bsz));
      f.deliver(write_message(plain_vol, source_node, {}, off, written.back().second, bsz, f_multi));
    };
    cdb::version v = 8;
    auto change_state = [&] {
      for (bool log_data : c.states)
        f.ds->block_state_change(v++, BlockUpdateType::change, held_volume(plain_vol, log_data), cdb::op_id(0),
                                 cdb::token(0), {});
    };
    skip_time(std::chrono::seconds(2));
    for (int i = 0; i < 2; ++i) {
      send_write();
      sm::testing::drain();
      f.deliver(flush_message(plain_vol, f_multi));
      // The second flush starts the switch on, which waits for the
      // write's data to be stable.
      if (i == 1 && c.at == when::switch_on_waits) {
        f.log_only();
        EXPECT_FALSE(plain->log_data());
        change_state();
      }
      f.settle();
    }
    EXPECT_TRUE(plain->log_data());
    if (c.at == when::logging_on_flushes) change_state();
    skip_time(std::chrono::seconds(2));
    send_write();
    if (c.at == when::switch_back_waits) {
      // The write started the switch back; its data is not stable yet.
      f.log_only();
      EXPECT_TRUE(plain->log_data());
      change_state();
    }
    f.settle();
    // Another quiet second and a write: the mode the volume's state and
    // the flushes leave.
    skip_time(std::chrono::seconds(2));
    send_write();
    f.settle();
    EXPECT_EQ(plain->log_data(), c.logged_after_quiet);
    EXPECT_FALSE(plain->auto_log_data());
    for (const auto& [o, d] : written) EXPECT_EQ(f.replica_bytes(plain_vol, o, d.size()), d) << "offset " << o;
  }
}

// A flush of a volume without a replica here answers -2; a flush whose log
// sync is given up (the log shutting down) answers -5, not 0, since the
// writes before it may not be durable.
TEST(FlushRemoteRequest, NoReplicaAndGivenUpLogSync) {
  flush_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  const size_t answers0 = f.t->responses().size();
  ASSERT_NO_FATAL_FAILURE(f.deliver(flush_message(dm::dev_id(999), 0)));
  f.log_only();
  ASSERT_EQ(f.t->responses().size(), answers0 + 1);
  EXPECT_EQ(f.t->responses().back(), tq::Status::no_entry);

  ASSERT_NO_FATAL_FAILURE(
      f.deliver(write_message(logged_vol, source_node, {}, 0, pattern(0, bsz), bsz, 0)));
  sm::testing::drain();
  ASSERT_NO_FATAL_FAILURE(f.deliver(flush_message(logged_vol, 0)));
  sm::testing::drain();
  ASSERT_EQ(f.t->responses().size(), answers0 + 2) << "the write answered, the flush waits for the log";
  f.ds->log().shutdown();
  f.settle();
  ASSERT_EQ(f.t->responses().size(), answers0 + 3);
  EXPECT_EQ(f.t->responses().back(), tq::Status::io_error);
}

}  // namespace
