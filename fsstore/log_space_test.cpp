// Log space as scenario tables: reservations granted at once or queued
// fairly, segment references freeing space only in log order, the flush
// handlers (recorders here) asked once when space runs low and again only
// after it came back; plus transactions, sync waiters at shut-down and the
// broken invariants.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/engine/runtime_config.h"
#include "control/engine/storage_config.h"
#include "fsstore/log.h"
#include "fsstore/log_test_access.h"
#include "fsstore/log_test_env.h"
#include "fsstore/log_test_util.h"
#include "runtime/sm_test_util.h"

namespace {

using sm::testing::drain;
using sm::testing::Recorder;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t kLogSize = 16 * MiB;  // segments of 1 MiB
constexpr uint64_t kSeg = kLogSize / 16;

// A started machine owning one transaction; run(f) calls f inside one of
// the machine's actions, where reserve must be called from.
struct Mach {
  Recorder* m = new Recorder();
  std::unique_ptr<Tx> tx;
  std::function<void(Recorder&)> todo;
  Mach() : tx(std::make_unique<Tx>(m)) {
    m->hook = [this](Recorder& r, sm::Event e, void*) {
      if (e == sm::retry && todo) std::exchange(todo, nullptr)(r);
    };
    m->run_start_event(sm::create, nullptr);
  }
  ~Mach() {
    drain();
    m->release();
  }
  void run(std::function<void(Recorder&)> f) {
    todo = std::move(f);
    m->send_event(sm::retry, nullptr);
    drain();
  }
  int count(sm::Event ev) const {
    int n = 0;
    for (auto& e : m->log)
      if (e.event == ev && e.data == tx.get()) ++n;
    return n;
  }
};

// An open 16 MiB log (version 8 unless asked) with the append position in
// segment 0.
class LogSpace : public testing::Test {
 protected:
  void SetUp() override {
    sm::testing::ensure_engine();
    drain();
  }
  void TearDown() override { drain(); }

  std::unique_ptr<Log> open(uint32_t version = 8, Log::options o = {}) {
    const std::string path = dir_.path + "/log" + std::to_string(n_++);
    EXPECT_TRUE(log_test::write_log_file(path, log_test::file_header(version, kLogSize), kLogSize));
    auto log = std::make_unique<Log>(o, path);
    testing::internal::CaptureStderr();
    tq::Status st = log->init();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, 0);
    log->init_new_page(0);
    log->register_flush_handler([this] { ++flushes_; });
    log->register_flush_handler([this] { flush_order_.push_back(flushes_); });
    return log;
  }

  log_test::temp_dir dir_;
  int n_ = 0;
  int flushes_ = 0;
  std::vector<int> flush_order_;
};

TEST_F(LogSpace, ReservationFormula) {
  struct Case {
    uint32_t version;
    uint64_t per_record;  // H
  };
  for (const Case c : {Case{5, 64}, Case{6, 80}, Case{7, 80}, Case{8, 80}}) {
    SCOPED_TRACE(c.version);
    auto log = open(c.version);
    EXPECT_EQ(log->page_hdr_size(), c.version < 6 ? 16u : 32u);
    // len + 2 pages + H * (records + pages of payload + 1)
    EXPECT_EQ(log->space_required(3, 10000), 10000 + 2 * 4096 + c.per_record * (3 + 3 + 1));
    EXPECT_EQ(log->space_required(1, 0), 2 * 4096 + c.per_record * 2);
    EXPECT_EQ(log->space_required(2, 4096), 4096 + 2 * 4096 + c.per_record * 4);
  }
}

// One step of a scenario on machines 0..3 of one log.
struct Step {
  enum Kind { reserve, try_reserve, unreserve, release, check } kind;
  int tx = 0;
  uint64_t len = 0;  // reserve: payload bytes of one record
  int seg = 0;       // release: the segment that loses one reference
  sched::io_origin origin = sched::user_io;
  bool expect_try = true;
  // check: the machines told `success` so far (bit per machine), flush calls
  // so far, the space not held by a granted transaction in whole segments
  // (-1: not checked), the tail segment (-1: not checked).
  unsigned granted = 0;
  int flushes = 0;
  int free_segs = -1;
  int tail = -1;
};

Step R(int tx, uint64_t len, sched::io_origin o = sched::user_io) {
  Step s{Step::reserve};
  s.tx = tx, s.len = len, s.origin = o;
  return s;
}
Step T(int tx, uint64_t len, bool ok) {
  Step s{Step::try_reserve};
  s.tx = tx, s.len = len, s.expect_try = ok;
  return s;
}
Step U(int tx) {
  Step s{Step::unreserve};
  s.tx = tx;
  return s;
}
Step Rel(int seg) {
  Step s{Step::release};
  s.seg = seg;
  return s;
}
Step Check(unsigned granted, int flushes, int free_segs = -1, int tail = -1) {
  Step s{Step::check};
  s.granted = granted, s.flushes = flushes, s.free_segs = free_segs, s.tail = tail;
  return s;
}

struct Scenario {
  const char* what;
  int start_seg;                   // where replay left the append position
  std::vector<int> refs_at_start;  // one reference on each segment listed
  std::vector<Step> steps;
  std::vector<int> grant_order;    // machines in the order they were told
};

TEST_F(LogSpace, Scenarios) {
  const uint64_t k12 = 12 * MiB, k1 = 1024;
  const Scenario scenarios[] = {
      {"with 10 MiB free a 12 MiB reservation waits, and so does a later 1 KiB one of another origin",
       0,
       {11},
       {Check(0, 0, 10, 11), R(0, k12), Check(0, 0, 10), R(1, k1, sched::resync), Check(0, 0, 10),
        T(2, k1, false),  // nor does try_reserve pass a queue
        Rel(11), Check(0b11, 0, 15, 0)},
       {0, 1}},
      {"the waiter at the head blocks those behind it",
       0,
       {11},
       {R(2, MiB - 20000), Check(0b100, 0, 10), R(0, k12), R(1, k1, sched::resync), Check(0b100, 0, 10),
        U(2),  // 10 MiB free again: the small one would fit, the head does not
        Check(0b100, 0, 10), Rel(11), Check(0b111, 0, 15, 0)},
       {2, 0, 1}},
      {"releasing the last reference of a segment that is not the tail frees nothing",
       0,
       {3, 5},
       {Check(0, 0, 2, 3), Rel(5), Check(0, 0, 2, 3), Rel(3), Check(0, 0, 15, 0)},
       {}},
      {"releasing the tail frees it and what follows up to the next referenced segment",
       0,
       {3, 7},
       {Check(0, 0, 2, 3), Rel(3), Check(0, 0, 6, 7), Rel(7), Check(0, 0, 15, 0)},
       {}},
      {"freeing stops at the segment being written",
       6,
       {0, 1},
       {Check(0, 0, 9, 0), Rel(1), Check(0, 0, 9, 0), Rel(0), Check(0, 0, 15, 6)},
       {}},
      {"freeing wraps around the end of the log",
       2,
       {14},
       {Check(0, 0, 11, 14), Rel(14), Check(0, 0, 15, 2)},
       {}},
      {"the flush handlers are asked once below two segments",
       0,
       {3},
       {Check(0, 0, 2), R(0, MiB / 2), Check(1, 1, 2), R(1, 1000), Check(0b11, 1), U(1), R(2, 1000),
        Check(0b111, 1)},
       {0, 1, 2}},
      {"and again only after space climbed to three segments",
       0,
       {3, 4},
       {R(0, MiB / 2), Check(1, 1, 2, 3), Rel(3), Check(1, 1, 3, 4),  // 2.5 segments free: still asked
        R(1, MiB - 20000), Check(0b11, 1), Rel(4), Check(0b11, 1, 15, 0), R(2, 13 * MiB), Check(0b111, 2)},
       {0, 1, 2}},
      {"try_reserve takes space at once or not at all",
       0,
       {2},
       {Check(0, 1, 1), T(0, MiB / 2, true), Check(0, 1, 1), T(1, MiB, false), Check(0, 1, 1)},
       {}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.what);
    flushes_ = 0;
    flush_order_.clear();
    auto log = open();
    for (int seg : sc.refs_at_start) log->acquire(uint64_t(seg) * kSeg + 100, 1);
    LogTestAccess::set_lsn(*log, uint64_t(sc.start_seg) * kSeg + 64);
    log->calc_available();
    Mach m[4];
    bool asked[4] = {};
    std::vector<int> order;
    for (int t = 0; t < 4; ++t) {
      auto inner = m[t].m->hook;
      m[t].m->hook = [&, t, inner](Recorder& r, sm::Event e, void* d) {
        if (e == sm::success) order.push_back(t);
        inner(r, e, d);
      };
    }
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& s = sc.steps[i];
      SCOPED_TRACE(testing::Message() << "step " << i);
      switch (s.kind) {
        case Step::reserve:
          asked[s.tx] = true;
          m[s.tx].run([&](Recorder&) {
            log->reserve(*m[s.tx].tx, 1, s.len,
                         sched::parameters(s.origin, sched::queue_parameters{7, 1}, s.len));
          });
          break;
        case Step::try_reserve:
          EXPECT_EQ(log->try_reserve(*m[s.tx].tx, 1, s.len), s.expect_try);
          break;
        case Step::unreserve:
          log->unreserve(*m[s.tx].tx);
          drain();
          break;
        case Step::release:
          log->release(uint64_t(s.seg) * kSeg + 100, 1);
          drain();
          break;
        case Step::check: {
          unsigned granted = 0;
          uint64_t held = 0;
          for (int t = 0; t < 4; ++t) {
            const int told = m[t].count(sm::success);
            EXPECT_LE(told, 1);
            if (told == 1) granted |= 1u << t;
            // A queued transaction's reserved_ is not taken from the log yet.
            if (!(asked[t] && told == 0)) held += m[t].tx->reserved();
          }
          EXPECT_EQ(granted, s.granted);
          EXPECT_EQ(flushes_, s.flushes);
          if (s.free_segs >= 0) {
            EXPECT_EQ(log->available() + held, uint64_t(s.free_segs) * kSeg);
          }
          if (s.tail >= 0) {
            EXPECT_EQ(LogTestAccess::last_used_seg(*log), s.tail);
          }
          break;
        }
      }
    }
    EXPECT_EQ(order, sc.grant_order);
    for (auto& mm : m) log->unreserve(*mm.tx);
    drain();
    // Each flush call ran every handler, in registration order.
    ASSERT_EQ(flush_order_.size(), size_t(flushes_));
    for (int i = 0; i < flushes_; ++i) EXPECT_EQ(flush_order_[i], i + 1);
    for (int seg = 0; seg < 16; ++seg)
      while (log->refs(seg) != 0) log->release(uint64_t(seg) * kSeg, 1);
  }
}

TEST_F(LogSpace, ReleaseOfTheInvalidLsnDoesNothing) {
  auto log = open();
  log->acquire(kSeg * 3, 2);
  log->calc_available();
  const uint64_t before = log->available();
  log->release(Log::invalid_lsn, 1);
  log->release(Log::invalid_lsn, 1000);
  EXPECT_EQ(log->refs(3), 2u);
  EXPECT_EQ(log->available(), before);
  log->release(kSeg * 3, 2);
}

TEST_F(LogSpace, DependencyLimit) {
  struct Case {
    uint64_t option, cache;
    uint64_t limit;
  };
  const Case cases[] = {
      {0, 3ull << 30, 1ull << 30},  // a third of writeback_cache_mem
      {5 * MiB, 3ull << 30, 5 * MiB},
      {0, 256 * MiB, 256 * MiB / 3},
  };
  for (const auto& c : cases) {
    runtime_config conf;
    conf.log_max_write_dependency_size = c.option;
    conf.writeback_cache_mem = c.cache;
    config::Storage storage;
    storage.base_dir_md = "/md";
    const Log log(conf, storage);
    EXPECT_EQ(log.max_sync_waiters_dirty_data(), io::len(c.limit));
    EXPECT_EQ(log.log_path(), "/md/log");
  }
}

TEST_F(LogSpace, HasSpace) {
  auto log = open();
  log->calc_available();
  struct Case {
    uint64_t pos;  // offset of the append position in segment 5
    uint32_t len;
    bool next_referenced;
    bool has;
  };
  const Case cases[] = {
      {100, 1000, true, true},
      {kSeg - 1016, 1000, true, false},  // 1000 + 16 is not less than what is left
      {kSeg - 1017, 1000, true, true},
      {kSeg - 1016, 1000, false, true},  // the next segment is free
      {kSeg - 10, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pos << " " << c.len);
    LogTestAccess::set_lsn(*log, 5 * kSeg + c.pos);
    if (c.next_referenced) log->acquire(6 * kSeg, 1);
    EXPECT_EQ(log->has_space(c.len), c.has);
    if (c.next_referenced) log->release(6 * kSeg, 1);
  }
}

TEST_F(LogSpace, ReferenceBookkeeping) {
  Log::options o;
  o.debug_log_refs = true;
  auto log = open(8, o);
  log->calc_available();
  log->acquire(kSeg + 10, 3);
  log->acquire(kSeg + 10, 1);
  log->acquire(2 * kSeg, 1);
  EXPECT_EQ(log->refs(1), 4u);
  EXPECT_EQ(LogTestAccess::outstanding_refs(*log), 3u);
  log->release(kSeg + 10, 2);  // from the first entry
  EXPECT_EQ(LogTestAccess::outstanding_refs(*log), 3u);
  log->release(kSeg + 10, 2);  // the rest of the first and the second
  EXPECT_EQ(LogTestAccess::outstanding_refs(*log), 1u);
  EXPECT_EQ(log->refs(1), 0u);
  log->release(2 * kSeg, 1);
  EXPECT_EQ(LogTestAccess::outstanding_refs(*log), 0u);
}

TEST_F(LogSpace, ForceFlushReturnsOnceNoSegmentIsReferenced) {
  auto log = open();
  log->calc_available();
  log->acquire(3 * kSeg, 2);
  log->acquire(9 * kSeg, 1);
  // The flush handlers stand for the datastore: each call writes one
  // buffer out and drops its reference.
  std::vector<uint64_t> held = {3 * kSeg, 3 * kSeg, 9 * kSeg};
  log->register_flush_handler([&] {
    if (!held.empty()) {
      log->release(held.back(), 1);
      held.pop_back();
    }
  });
  flushes_ = 0;
  log->force_flush();
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(flushes_, 3);
  for (int seg = 0; seg < Log::num_segments; ++seg) EXPECT_EQ(log->refs(seg), 0u);
}

TEST_F(LogSpace, Transactions) {
  Mach a;
  Tx t1(a.m);
  Tx t2(nullptr);
  EXPECT_EQ(t2.id(), t1.id() + 1);
  EXPECT_EQ(Log::next_txid(), t2.id() + 1);
  EXPECT_EQ(t1.commit_lsn(), Log::invalid_lsn);
  // A move takes the reservation, id, commit position and machine.
  auto log = open();
  log->calc_available();
  ASSERT_TRUE(log->try_reserve(t1, 2, 100));
  const uint64_t r = t1.reserved();
  t1.set_commit_lsn(4096);
  Tx moved(std::move(t1));
  EXPECT_EQ(t1.reserved(), 0u);
  EXPECT_EQ(moved.reserved(), r);
  EXPECT_EQ(moved.id(), t2.id() - 1);
  EXPECT_EQ(moved.commit_lsn(), 4096u);
  EXPECT_EQ(moved.sm(), a.m);
  moved.consume_reservation(100);
  EXPECT_EQ(moved.reserved(), r - 100);
  Log::waiter* dep = &t2;
  moved.add_dependency(*dep, io::len(4096));
  moved.add_dependency(*dep, io::len(8192));
  EXPECT_EQ(moved.dependents().size(), 2u);
  EXPECT_EQ(moved.dirty_data_size(), io::len(12288));
  t2 = std::move(moved);
  EXPECT_EQ(t2.reserved(), r - 100);
  EXPECT_EQ(t2.dependents().size(), 0u);  // its own dependents stay
  log->unreserve(t2);
  EXPECT_EQ(log->available(), 15 * kSeg - 100);  // appended bytes are not returned
  // A machine hears wait_done as success and release as failure.
  a.tx->wait_done();
  a.tx->release();
  drain();
  EXPECT_EQ(a.count(sm::success), 1);
  EXPECT_EQ(a.count(sm::failure), 1);
}

// A thread blocked on a synchronous transaction learns that the log shut
// down instead of sleeping for ever; a waiter added afterwards is told at once.
TEST_F(LogSpace, SyncWaitersAtShutdown) {
  auto log = open();
  log->calc_available();
  SyncTx blocked;
  std::atomic<int> status{1};
  log->add_sync_waiter(blocked, 1 << 20);
  std::thread t([&] { status = blocked.wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(status.load(), 1);  // nothing will write that far
  Mach m;
  log->add_sync_waiter(*m.tx, 2 << 20);
  log->shutdown();
  t.join();
  EXPECT_EQ(status.load(), tq::Status::shutdown);
  drain();
  EXPECT_EQ(m.count(sm::failure), 1);
  SyncTx late;
  log->add_sync_waiter(late, 0);
  EXPECT_EQ(late.wait(), tq::Status::shutdown);
  // Told normally, a waiter returns 0.
  SyncTx told;
  told.wait_done();
  EXPECT_EQ(told.wait(), 0);
}

TEST(LogSpaceDeathTest, BrokenInvariants) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  log_test::temp_dir dir;
  const std::string path = dir.path + "/log";
  auto opened = [&](bool debug_refs) {
    log_test::write_log_file(path, log_test::file_header(8, kLogSize), kLogSize);
    Log::options o;
    o.debug_log_refs = debug_refs;
    auto log = std::make_unique<Log>(o, path);
    if (log->init() != 0) abort();
    log->init_new_page(0);
    log->calc_available();
    return log;
  };
  EXPECT_DEATH(opened(false)->acquire(0, 0), "num_refs > 0");
  EXPECT_DEATH(opened(false)->release(kSeg, 1), "refcnt->load\\(std::memory_order_relaxed\\) >= count");
  EXPECT_DEATH(opened(true)->release(kSeg, 1), "res.first != res.second");
  EXPECT_DEATH(
      {
        auto log = opened(true);
        log->acquire(kSeg, 1);
        log->release(kSeg, 2);
      },
      "!remain");
  EXPECT_DEATH(
      {
        auto log = opened(false);
        Tx tx(nullptr);
        if (log->try_reserve(tx, 1, 10)) tx.consume_reservation(tx.reserved() + 1);
      },
      "reserved_ >= len");
  EXPECT_DEATH(
      {
        auto log = opened(false);
        Tx tx(nullptr);
        if (!log->try_reserve(tx, 1, 10)) abort();
      },
      "!reserved_");
  EXPECT_DEATH(
      {
        auto log = opened(false);
        Tx a(nullptr);
        Tx b(nullptr);
        if (!log->try_reserve(a, 1, 10)) abort();
        a = std::move(b);
      },
      "reserved_ == 0");
  EXPECT_DEATH(opened(false)->refs(16), "0 <= seg_no && seg_no < num_segments");
}

}  // namespace
