// The store's completion callbacks and the handler that hands them to the
// workers: what each callback moves, which flushes answer waiting machines,
// what one work item takes, and a stress of store threads against workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sm_test_util.h"
#include "runtime/thread_ids.h"
#include "vud/tw_btree.h"
#include "vud/vud_callbacks.h"

namespace {

using repl::target::tqv::CallbackHandler;
using repl::target::tqv::data_buf_interface;
using sm::testing::Recorder;
using tq::thread_pool;
namespace tqv = repl::target::tqv;

constexpr auto vud_work = thread_pool::vud_callback;

// One completion a buffer saw: 'w' written, 'f' flushed, 's' committed.
struct done {
  char kind;
  int id;
  friend bool operator==(const done&, const done&) = default;
};
std::ostream& operator<<(std::ostream& o, const done& d) { return o << d.kind << d.id; }

struct test_buf final : data_buf_interface {
  test_buf(int id, std::vector<done>* log) : data_buf_interface(io::range(io::off(uint64_t(id) * 4096), io::len(4096))), id(id), log(log) {}
  io::data_desc get_data() override { return io::data_desc(nullptr, 0); }
  void write_done() override { log->push_back({'w', id}); }
  void fsync_done(bool cancelled) override { log->push_back({cancelled ? 'c' : 'f', id}); }
  void stable() override { log->push_back({'s', id}); }
  const int id;
  std::vector<done>* const log;
};

// A handler whose pool runs `workers` workers that take its work (the
// stress tests' store threads hand over, the workers complete).
struct running_handler {
  explicit running_handler(int workers, size_t cap = CallbackHandler::max_counted) : handler(pool, cap) {
    pool.set_work_sources(tq::work_sources{nullptr, &handler, nullptr, nullptr, nullptr});
    thread_pool::options o;
    o.num_threads = workers;
    pool.init(o, nullptr);
  }
  thread_pool pool;
  CallbackHandler handler;
};

// One volume's record on a handler whose pool has no workers: the test is
// the worker (step()).
struct volume_fixture {
  // The buffers outlive the lists that link them.
  std::vector<done> log;
  std::vector<std::unique_ptr<test_buf>> bufs;  // bufs[i] has id and seq i + 1
  thread_pool pool;  // never started
  CallbackHandler handler;
  CallbackHandler::bufs_to_flush vol{dm::dev_id(7), &handler};

  // `cap`: the most buffers a list of the handler counts before it spills.
  explicit volume_fixture(size_t cap = CallbackHandler::max_counted) : handler(pool, cap) {
    sm::testing::ensure_engine();
  }
  ~volume_fixture() {
    while (handler.queued() != 0) handler.do_work();
    sm::testing::drain();
  }

  test_buf* buf(int id) { return bufs[size_t(id) - 1].get(); }
  // The store picks up writes up to `n` (the datastore's three references
  // taken as it hands them over).
  void write_upto(int n) {
    while (int(bufs.size()) < n) {
      bufs.push_back(std::make_unique<test_buf>(int(bufs.size()) + 1, &log));
      test_buf* b = bufs.back().get();
      for (int i = 0; i < 3; ++i) intrusive_ptr_add_ref(b);
      tqv::vud_addWriteBuf(&vol, b, uint64_t(b->id), nullptr);
    }
  }
  void flush(uint64_t seq, int id, bool fsync) { tqv::vud_fsyncDone_cb(&vol, seq, id ? buf(id) : nullptr, fsync); }
  // Runs work items until one reports none left; returns what ran.
  std::vector<done> step() {
    log.clear();
    while (handler.queued() != 0) handler.do_work();
    handler.do_work();  // the empty pass clears the bit
    sm::testing::drain();
    return log;
  }
  Recorder* waiter() {
    auto* m = new Recorder();
    m->send_start_event(sm::create, nullptr);
    sm::testing::drain();
    return m;
  }
  size_t fsync_dones(Recorder* m) {
    size_t n = 0;
    for (auto& e : m->log) n += e.event == sm::fsync_done;
    return n;
  }
};

// The flush callbacks: which buffers move to the workers, whether a machine
// waiting for a flush of everything written is answered, and the counters.
TEST(VudCallbacks, FlushCallbacks) {
  struct call {
    uint64_t seq;
    int buf;  // 0: none
    bool fsync;
  };
  struct flush_case {
    const char* name;
    int written_before_waiter;  // the waiter waits for this sequence number
    int written;
    std::vector<call> calls;
    std::vector<int> flushed;  // buffers answered, in order
    bool released;
    uint64_t last_flush, last_unstable;
  };
  const flush_case cases[] = {
      {"durable flush without a buffer: counter and waiter, no buffer", 5, 5, {{5, 0, true}}, {}, true, 5, 0},
      {"a waiter for 5 is not answered by a durable flush of 4", 5, 5, {{4, 0, true}}, {}, false, 4, 0},
      {"a waiter for 5 is answered by a durable flush past it", 5, 6, {{6, 0, true}}, {}, true, 6, 0},
      {"a flush for buffer 3 moves 1, 2 and 3 and leaves 4", 4, 4, {{3, 3, false}}, {1, 2, 3}, false, 0, 3},
      {"the durable flush of a stable volume carries its last buffer", 4, 4, {{2, 2, true}, {4, 4, true}},
       {1, 2, 3, 4}, true, 4, 0},
      // "Journal written" is not durable: the waiter stays until the fsync
      // pass reports the data device synced.
      {"a journal-written flush answers writes but no waiter", 5, 5, {{5, 5, false}}, {1, 2, 3, 4, 5}, false, 0, 5},
      {"then the durable flush answers the waiter", 5, 5, {{5, 5, false}, {5, 0, true}}, {1, 2, 3, 4, 5}, true, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    volume_fixture f;
    f.write_upto(c.written_before_waiter);
    Recorder* m = f.waiter();
    EXPECT_EQ(f.vol.add_flush_waiter(m), uint64_t(c.written_before_waiter));
    f.write_upto(c.written);
    for (const call& k : c.calls) f.flush(k.seq, k.buf, k.fsync);
    std::vector<done> want;
    for (int id : c.flushed) want.push_back({'f', id});
    EXPECT_EQ(f.step(), want);
    EXPECT_EQ(f.fsync_dones(m), c.released ? 1u : 0u);
    EXPECT_EQ(f.vol.flush_waiters(), c.released ? 0u : 1u);
    EXPECT_EQ(f.vol.last_flush_seq(), c.last_flush);
    EXPECT_EQ(f.vol.last_unstable_flush_seq(), c.last_unstable);
    if (!c.released) {
      f.flush(c.written, 0, true);
      f.step();
      EXPECT_EQ(f.fsync_dones(m), 1u) << "a durable flush of everything answers it";
    }
    m->release();
  }
}

TEST(VudCallbacks, FlushWaiterWhenNothingIsUnflushed) {
  volume_fixture f;
  Recorder* m = f.waiter();
  EXPECT_EQ(f.vol.add_flush_waiter(m), 0u) << "nothing written: answered at once by the caller";
  f.write_upto(2);
  f.flush(2, 2, true);
  EXPECT_EQ(f.vol.add_flush_waiter(m), 0u) << "everything written is durable";
  f.write_upto(3);
  f.flush(3, 3, false);
  EXPECT_EQ(f.vol.add_flush_waiter(m), 3u) << "only journal-written";
  f.flush(3, 0, true);
  f.step();
  EXPECT_EQ(f.fsync_dones(m), 1u);
  m->release();
}

// What one work item takes: every list's queued buffers in sequence order
// (up to a pass's batch), the items counted are the passes the queue needs
// and are all taken back, and the three references the datastore took are
// given back.
TEST(VudCallbacks, WorkItems) {
  volume_fixture f;
  const auto items = [&] { return f.pool.items_pending(thread_pool::work_class_from_type(vud_work)); };
  const auto bit = [&] { return (f.pool.pending_work() >> vud_work) & 1; };

  f.handler.do_work();
  EXPECT_EQ(bit(), 0u) << "an empty pass reports no work";
  EXPECT_EQ(items(), 0);

  f.write_upto(4);
  tqv::vud_queueWriteDone(&f.vol, f.buf(3), f.buf(4));  // a later device write finished first
  tqv::vud_queueWriteDone(&f.vol, f.buf(1), f.buf(2));
  tqv::vud_update_cb(&f.vol, 2, f.buf(2));
  f.flush(3, 3, false);
  EXPECT_EQ(items(), 1) << "four enqueues, one pass's worth: counted once";
  EXPECT_EQ(bit(), 1u);
  EXPECT_EQ(f.vol.last_stable_seq(), 2u);

  f.log.clear();
  f.handler.do_work();
  EXPECT_EQ(f.log, (std::vector<done>{{'w', 3}, {'w', 4}, {'w', 1}, {'w', 2}, {'f', 1}, {'f', 2}, {'f', 3}, {'s', 1},
                                      {'s', 2}}));
  EXPECT_EQ(items(), 0);
  EXPECT_EQ(bit(), 1u) << "the pass that emptied the lists looks once more";
  f.handler.do_work();
  EXPECT_EQ(bit(), 0u);

  tqv::vud_update_cb(&f.vol, 4, f.buf(4));
  f.flush(4, 4, true);
  EXPECT_EQ(f.step(), (std::vector<done>{{'f', 4}, {'s', 3}, {'s', 4}}));
  EXPECT_EQ(items(), 0);
  for (auto& b : f.bufs) EXPECT_EQ(b->refs(), 1u) << "buffer " << b->id;

  // A new volume under the same device starts again at 1.
  f.vol.clear();
  EXPECT_EQ(f.vol.last_write_seq(), 0u);
  test_buf b(9, &f.log);
  intrusive_ptr_add_ref(&b);
  tqv::vud_addWriteBuf(&f.vol, &b, 1, nullptr);
  EXPECT_EQ(b.seq(), 1u);
  tqv::vud_queueWriteDone(&f.vol, &b, &b);
  tqv::vud_update_cb(&f.vol, 1, &b);
  intrusive_ptr_add_ref(&b);
  intrusive_ptr_add_ref(&b);
  f.flush(1, 0, true);
  tqv::vud_fsyncDone_cb(&f.vol, 1, &b, false);
  EXPECT_EQ(f.step(), (std::vector<done>{{'w', 9}, {'f', 9}, {'s', 9}}));
  EXPECT_EQ(b.refs(), 1u);
}

// A backlog: the pool counts one item per pass it needs (the longest list
// in batches, a machine alone needing one), so that several workers may
// share it; a pass takes a batch of each list from its head, and what is
// left stays counted until the pass that empties the lists.
TEST(VudCallbacks, PassesOverABacklog) {
  constexpr int batch = int(CallbackHandler::pass_batch);
  struct backlog_case {
    const char* name;
    int written, flushed, committed;  // buffers 1..n queued on each list
    bool machine;                      // a released flush waiter queued too
    std::vector<long> items;           // counted before each pass, then after the last
  };
  const backlog_case cases[] = {
      {"one buffer", 1, 0, 0, false, {1, 0}},
      {"a machine alone", 0, 0, 0, true, {1, 0}},
      {"exactly a batch", batch, batch, 0, false, {1, 0}},
      {"a batch and one", batch + 1, 0, 0, false, {2, 1, 0}},
      {"the longest list decides", 1, 2 * batch + 1, batch, true, {3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    volume_fixture f;
    const auto items = [&] { return f.pool.items_pending(thread_pool::work_class_from_type(vud_work)); };
    const int n = std::max({c.written, c.flushed, c.committed, 1});
    f.write_upto(n);
    Recorder* m = nullptr;
    if (c.machine) {
      m = f.waiter();
      ASSERT_NE(f.vol.add_flush_waiter(m), 0u);
    }
    if (c.written) tqv::vud_queueWriteDone(&f.vol, f.buf(1), f.buf(c.written));
    if (c.committed) tqv::vud_update_cb(&f.vol, uint64_t(c.committed), f.buf(c.committed));
    if (c.flushed || c.machine) f.flush(uint64_t(c.machine ? n : c.flushed), c.flushed, c.machine);
    std::vector<long> seen{items()};
    // Each list's buffers in order, a batch at most per pass.
    int next[3] = {1, 1, 1};
    const int last[3] = {c.written, c.flushed, c.committed};
    const char kinds[3] = {'w', 'f', 's'};
    f.log.clear();
    for (size_t pass = 0; pass + 1 < c.items.size(); ++pass) {
      f.log.clear();
      f.handler.do_work();
      seen.push_back(items());
      std::vector<done> want;
      for (int k = 0; k < 3; ++k)
        for (int i = 0; i < batch && next[k] <= last[k]; ++i) want.push_back({kinds[k], next[k]++});
      EXPECT_EQ(f.log, want) << "pass " << pass;
    }
    EXPECT_EQ(seen, c.items);
    EXPECT_EQ(f.handler.queued(), 0u);
    f.handler.do_work();
    EXPECT_EQ((f.pool.pending_work() >> vud_work) & 1, 0u);
    if (m != nullptr) {
      sm::testing::drain();
      EXPECT_EQ(f.fsync_dones(m), 1u);
      m->release();
    }
    // Lists the case left alone are the fixture's to drain.
    if (c.written < n) tqv::vud_queueWriteDone(&f.vol, f.buf(c.written + 1), f.buf(n));
    if (c.committed < n) tqv::vud_update_cb(&f.vol, uint64_t(n), f.buf(n));
    if (c.flushed < n) f.flush(uint64_t(n), n, true);
  }
}

// Lists past their cap: a run that would pass it, and every later run of
// the list until the passes have taken the spill, waits behind the counted
// buffers; each buffer completes once per list in sequence order, the
// items counted all go back and the type's bit is cleared at the end.
TEST(VudCallbacks, ListsPastTheirCap) {
  struct step {
    char kind;  // 'w' written, 'f' flushed, 's' committed: a run up to `upto`; 'p' one pass
    int upto;
  };
  struct cap_case {
    const char* name;
    size_t cap;
    std::vector<step> steps;
    bool machine;  // a waiter released by the last flush
  };
  const cap_case cases[] = {
      {"one run longer than the cap", 4, {{'w', 10}, {'f', 10}, {'s', 10}}, false},
      {"a run that passes the cap behind counted ones", 4, {{'w', 3}, {'w', 6}, {'w', 7}, {'f', 7}, {'s', 7}},
       false},
      // 30 counted, 31-50 spilled; the pass takes 1-32; 51-55 come while
      // the spill still holds 33-50 and wait behind it although the list
      // has room; then the spill is empty and 56-60 are counted again.
      {"runs wait behind the spill until it is taken",
       40,
       {{'w', 30}, {'w', 50}, {'p', 0}, {'w', 55}, {'p', 0}, {'w', 58}, {'p', 0}, {'w', 60}, {'f', 60}, {'s', 60}},
       false},
      {"every list spills, one buffer at a time", 1,
       {{'w', 1}, {'w', 2}, {'f', 1}, {'s', 2}, {'f', 3}, {'w', 3}, {'p', 0}, {'s', 3}, {'w', 4}, {'f', 4}, {'s', 4}},
       false},
      {"a backlog of many passes with a machine waiting", 40,
       {{'w', 100}, {'s', 70}, {'f', 90}, {'p', 0}, {'s', 100}, {'p', 0}, {'p', 0}, {'f', 100}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    volume_fixture f(c.cap);
    const auto items = [&] { return f.pool.items_pending(thread_pool::work_class_from_type(vud_work)); };
    int n = 0;
    for (const step& s : c.steps) n = std::max(n, s.upto);
    f.write_upto(n);
    Recorder* m = nullptr;
    if (c.machine) {
      m = f.waiter();
      ASSERT_EQ(f.vol.add_flush_waiter(m), uint64_t(n));
    }
    int handed[3] = {0, 0, 0};
    std::vector<done> log;  // every completion, in the order the passes took them
    for (const step& s : c.steps) {
      switch (s.kind) {
        case 'w':
          tqv::vud_queueWriteDone(&f.vol, f.buf(handed[0] + 1), f.buf(s.upto));
          handed[0] = s.upto;
          break;
        case 'f':
          f.flush(uint64_t(s.upto), s.upto, c.machine && s.upto == n);
          handed[1] = s.upto;
          break;
        case 's':
          tqv::vud_update_cb(&f.vol, uint64_t(s.upto), f.buf(s.upto));
          handed[2] = s.upto;
          break;
        case 'p':
          f.log.clear();
          f.handler.do_work();
          log.insert(log.end(), f.log.begin(), f.log.end());
          break;
      }
      EXPECT_EQ(items() >= 1, f.handler.queued() != 0) << "the pool counts a pass while work is queued";
    }
    while (f.handler.queued() != 0) {
      f.log.clear();
      f.handler.do_work();
      log.insert(log.end(), f.log.begin(), f.log.end());
    }
    EXPECT_EQ(items(), 0) << "work added == work taken";
    f.handler.do_work();
    EXPECT_EQ((f.pool.pending_work() >> vud_work) & 1, 0u);

    const char kinds[3] = {'w', 'f', 's'};
    for (int k = 0; k < 3; ++k) {
      std::vector<int> ids, want;
      for (const done& d : log)
        if (d.kind == kinds[k]) ids.push_back(d.id);
      for (int i = 1; i <= n; ++i) want.push_back(i);
      EXPECT_EQ(ids, want) << "list " << kinds[k];
    }
    for (auto& b : f.bufs) EXPECT_EQ(b->refs(), 1u) << "buffer " << b->id;
    if (m != nullptr) {
      sm::testing::drain();
      EXPECT_EQ(f.fsync_dones(m), 1u);
      m->release();
    }
  }
}

TEST(VudCallbacks, StoreVersionAsTimestamp) {
  const net::Timestamp ts = tqv::tw_version_to_timestamp(tw_version{7, 42});
  EXPECT_EQ(ts.version_, 7u);
  EXPECT_EQ(ts.time_, 42u);
  EXPECT_EQ(ts.node_.val_, 0xFFFFFFFFu);
  EXPECT_EQ(ts.error_, 0u);
}

// ---- stress ---------------------------------------------------------------------

// A buffer that counts its completions and checks the order in which they
// are taken (with one worker they also run in that order).
struct counting_buf final : data_buf_interface {
  struct volume_log {
    std::atomic<uint64_t> last[3] = {};  // per kind: the highest seq seen
    std::atomic<int> out_of_order{0};
    std::atomic<uint64_t> completions{0};
  };
  counting_buf(uint64_t seq, volume_log* v, bool ordered)
      : data_buf_interface(io::range(io::off(seq * 4096), io::len(4096))), v(v), ordered(ordered) {}
  io::data_desc get_data() override { return io::data_desc(nullptr, 0); }
  void note(int kind) {
    count[kind].fetch_add(1);
    const uint64_t prev = v->last[kind].exchange(seq());
    if (ordered && prev >= seq()) v->out_of_order.fetch_add(1);
    v->completions.fetch_add(1, std::memory_order_release);
  }
  void write_done() override { note(0); }
  void fsync_done(bool) override { note(1); }
  void stable() override { note(2); }
  volume_log* const v;
  const bool ordered;
  std::atomic<int> count[3] = {};
};

uint64_t stress_seed() {
  if (const char* s = getenv("TQ_VUD_CB_SEED")) return std::strtoull(s, nullptr, 0);
  return uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Store threads per volume (a writer picking writes up and finishing device
// writes in runs; an updater committing them and answering flushes; an
// fsync thread reporting durability; a flusher registering waiting
// machines) against the pool's workers. Every buffer completes once per
// list, work added equals work taken, every waiting machine is answered
// once. TQ_VUD_CB_SEED replays the run lengths of a failed run.
TEST(VudCallbacksStress, StoreThreadsAgainstWorkers) {
  sm::testing::ensure_engine();
  tq::thread::init_ids(thread_pool::max_workers);
  constexpr uint64_t writes = 2000;
  constexpr int volumes = 3;
  struct setup {
    int workers;
    size_t cap;  // a small one: the lists spill and are taken back in turn
  };
  for (const setup su : {setup{1, CallbackHandler::max_counted}, setup{4, CallbackHandler::max_counted}, setup{1, 5},
                         setup{4, 5}}) {
    const int workers = su.workers;
    const uint64_t seed = stress_seed();
    SCOPED_TRACE(testing::Message() << "TQ_VUD_CB_SEED=" << seed << " workers=" << workers << " cap=" << su.cap);
    const bool ordered = workers == 1;
    running_handler r(workers, su.cap);
    thread_pool& pool = r.pool;
    CallbackHandler& handler = r.handler;

    struct volume {
      std::unique_ptr<CallbackHandler::bufs_to_flush> rec;
      counting_buf::volume_log log;
      std::vector<std::unique_ptr<counting_buf>> bufs;
      std::atomic<uint64_t> picked{0}, committed{0}, journal_done{0};
      bool stable_path = false;
      std::mutex waiters_m;
      std::vector<Recorder*> waiters;
    };
    std::vector<std::unique_ptr<volume>> vols;
    for (int v = 0; v < volumes; ++v) {
      auto vol = std::make_unique<volume>();
      vol->rec = std::make_unique<CallbackHandler::bufs_to_flush>(dm::dev_id(v), &handler);
      vol->stable_path = v % 2 == 0;
      for (uint64_t s = 1; s <= writes; ++s) {
        vol->bufs.push_back(std::make_unique<counting_buf>(s, &vol->log, ordered));
        for (int i = 0; i < 3; ++i) intrusive_ptr_add_ref(vol->bufs.back().get());
      }
      vols.push_back(std::move(vol));
    }

    std::vector<std::thread> threads;
    for (int v = 0; v < volumes; ++v) {
      volume& vol = *vols[size_t(v)];
      const uint64_t vseed = seed + uint64_t(v) * 7919;
      threads.emplace_back([&vol, vseed] {  // writer
        std::mt19937_64 rnd(vseed);
        uint64_t done = 0;
        for (uint64_t s = 1; s <= writes; ++s) {
          tqv::vud_addWriteBuf(vol.rec.get(), vol.bufs[s - 1].get(), s, nullptr);
          vol.picked.store(s, std::memory_order_release);
          if (rnd() % 4 == 0 || s == writes) {  // a device write of the run done..s finished
            tqv::vud_queueWriteDone(vol.rec.get(), vol.bufs[done].get(), vol.bufs[s - 1].get());
            done = s;
          }
        }
      });
      threads.emplace_back([&vol, vseed] {  // updater
        std::mt19937_64 rnd(vseed + 1);
        uint64_t s = 0;
        while (s < writes) {
          const uint64_t upto = vol.picked.load(std::memory_order_acquire);
          if (upto == s) {
            std::this_thread::yield();
            continue;
          }
          s = std::min(upto, s + 1 + rnd() % 16);
          tqv::vud_update_cb(vol.rec.get(), s, vol.bufs[s - 1].get());
          vol.committed.store(s, std::memory_order_release);
          // An unstable volume is answered once the journal holds the
          // updates; a stable one by the fsync pass with its last buffer.
          if (vol.stable_path) {
            if (rnd() % 3 == 0 || s == writes) tqv::vud_fsyncDone_cb(vol.rec.get(), s, vol.bufs[s - 1].get(), true);
          } else {
            tqv::vud_fsyncDone_cb(vol.rec.get(), s, vol.bufs[s - 1].get(), false);
            vol.journal_done.store(s, std::memory_order_release);
          }
        }
      });
      if (!vol.stable_path) {
        threads.emplace_back([&vol] {  // fsync pass: durable, no buffer
          uint64_t reported = 0;
          while (reported < writes) {
            const uint64_t s = vol.journal_done.load(std::memory_order_acquire);
            if (s == reported) {
              std::this_thread::yield();
              continue;
            }
            tqv::vud_fsyncDone_cb(vol.rec.get(), s, nullptr, true);
            reported = s;
          }
        });
        threads.emplace_back([&vol] {  // flushes waiting for durability
          while (vol.picked.load(std::memory_order_acquire) < writes) {
            auto* m = new Recorder();
            m->send_start_event(sm::create, nullptr);
            if (vol.rec->add_flush_waiter(m) != 0) {
              std::lock_guard g(vol.waiters_m);
              vol.waiters.push_back(m);
            } else {
              m->release();
            }
            std::this_thread::yield();
          }
        });
      }
    }
    for (auto& t : threads) t.join();
    for (auto& vol : vols) {
      EXPECT_TRUE(sm::testing::wait_until([&] {
        return vol->log.completions.load(std::memory_order_acquire) == 3 * writes;
      })) << vol->log.completions.load();
    }
    EXPECT_TRUE(sm::testing::wait_until([&] { return handler.queued() == 0; }));
    pool.shutdown();
    sm::testing::drain();

    EXPECT_EQ(pool.items_pending(thread_pool::work_class_from_type(vud_work)), 0) << "work added == work taken";
    for (auto& vol : vols) {
      EXPECT_EQ(vol->log.out_of_order.load(), 0);
      EXPECT_EQ(vol->rec->flush_waiters(), 0u);
      for (auto& b : vol->bufs) {
        for (int k = 0; k < 3; ++k) ASSERT_EQ(b->count[k].load(), 1) << "seq " << b->seq() << " kind " << k;
        ASSERT_EQ(b->refs(), 1u);
      }
      for (Recorder* m : vol->waiters) {
        size_t n = 0;
        for (auto& e : m->log) n += e.event == sm::fsync_done;
        EXPECT_EQ(n, 1u);
        m->release();
      }
    }
  }
}

// Store threads that hand over one buffer at a time and wait for its
// completion before the next: nearly every hand-off finds the lists empty
// and the workers idle or on their way to sleep, so each must count its
// pass, set the type's bit again if a pass that found nothing cleared it,
// and wake a worker. A hand-off lost on the way leaves its buffer
// uncompleted and the wait for it runs out.
TEST(VudCallbacksStress, HandOffsToIdleWorkers) {
  sm::testing::ensure_engine();
  tq::thread::init_ids(thread_pool::max_workers);
  constexpr uint64_t writes = 400;
  constexpr int volumes = 3;
  for (int workers : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "workers=" << workers);
    running_handler r(workers);
    thread_pool& pool = r.pool;
    CallbackHandler& handler = r.handler;

    struct volume {
      std::unique_ptr<CallbackHandler::bufs_to_flush> rec;
      counting_buf::volume_log log;
      std::vector<std::unique_ptr<counting_buf>> bufs;
      std::atomic<int> stuck_at{0};  // the first kind*writes+seq whose completion never came
    };
    std::vector<std::unique_ptr<volume>> vols;
    for (int v = 0; v < volumes; ++v) {
      auto vol = std::make_unique<volume>();
      vol->rec = std::make_unique<CallbackHandler::bufs_to_flush>(dm::dev_id(v), &handler);
      for (uint64_t s = 1; s <= writes; ++s) {
        vol->bufs.push_back(std::make_unique<counting_buf>(s, &vol->log, true));
        for (int i = 0; i < 3; ++i) intrusive_ptr_add_ref(vol->bufs.back().get());
      }
      vols.push_back(std::move(vol));
    }
    std::vector<std::thread> threads;
    for (auto& vp : vols) {
      threads.emplace_back([&vol = *vp] {
        uint64_t handed = 0;
        for (uint64_t s = 1; s <= writes; ++s) {
          counting_buf* b = vol.bufs[s - 1].get();
          tqv::vud_addWriteBuf(vol.rec.get(), b, s, nullptr);
          // Written, committed, durable: each handed over alone.
          const std::function<void()> hand[3] = {
              [&] { tqv::vud_queueWriteDone(vol.rec.get(), b, b); },
              [&] { tqv::vud_fsyncDone_cb(vol.rec.get(), s, b, true); },
              [&] { tqv::vud_update_cb(vol.rec.get(), s, b); },
          };
          for (int kind : {0, 2, 1}) {
            hand[kind]();
            ++handed;
            // The completion's last step: its order is noted by then.
            const auto& done = vol.log.completions;
            if (!tq::testing::wait_until([&] { return done.load(std::memory_order_acquire) == handed; })) {
              vol.stuck_at.store(int(uint64_t(kind) * writes + s));
              return;
            }
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(sm::testing::wait_until([&] { return handler.queued() == 0; }));
    pool.shutdown();
    EXPECT_EQ(pool.items_pending(thread_pool::work_class_from_type(vud_work)), 0) << "work added == work taken";
    for (auto& vol : vols) {
      EXPECT_EQ(vol->stuck_at.load(), 0) << "a hand-off was never completed (kind * writes + seq)";
      EXPECT_EQ(vol->log.out_of_order.load(), 0);
      for (auto& b : vol->bufs) {
        for (int k = 0; k < 3; ++k) ASSERT_EQ(b->count[k].load(), 1) << "seq " << b->seq() << " kind " << k;
        ASSERT_EQ(b->refs(), 1u);
      }
    }
  }
}

}  // namespace
