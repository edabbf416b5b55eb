// Appending to the write log and writing it out: record framing as a table
// checked byte for byte against the test builder, commits with and without
// a sync, commits written soon and waits for the log's end as group
// commits behind the batch in flight, the stable LSN over batches that
// complete out of order, sync waiters, the layout of batches that wrap the
// ring or the data area, and a write started without a transaction when
// space is short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fsstore/log.h"
#include "fsstore/log_test_env.h"
#include "fsstore/log_test_util.h"
#include "fsstore/log_test_writer.h"
#include "fsstore/writeback.h"
#include "fsstore/writeback_test_util.h"
#include "runtime/sm_test_util.h"
#include "runtime/tqunistd.h"

namespace {

using sm::testing::drain;
using sm::testing::Recorder;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kHdr = 32;
auto& wb = io::writeback_list::instance_;

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + seed * 7 + 1) & 0xff);
  return s;
}

// A started machine owning a transaction; run(f) calls f inside one of the
// machine's actions, where commit and tx_wait_sync are called from.
struct Mach {
  Recorder* m = new Recorder();
  Tx tx{m};
  std::function<void(Recorder&)> todo;
  Mach() {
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
  int told() const {
    int n = 0;
    for (auto& e : m->log)
      if (e.event == sm::success && e.data == &tx) ++n;
    return n;
  }
};

// A waiter that notes when it is told.
struct Noting : Log::waiter {
  std::vector<int>* order;
  int id;
  Noting(std::vector<int>* o, int i) : order(o), id(i) {}
  void wait_done() override { order->push_back(id); }
  void release() override { order->push_back(-id); }
};

class LogAppend : public testing::Test {
 protected:
  void SetUp() override {
    sm::testing::ensure_engine();
    drain();
    baseline_ = wb_test::pending_items();
  }
  void TearDown() override {
    if (log_) log_->shutdown();
    drain();
    // The pool counts each queued batch as an item until it is written:
    // a count left behind would skew every later test of the process.
    EXPECT_EQ(wb_test::pending_items(), baseline_) << "the pool's class counters are back where they were";
  }

  // An open version-8 log of `size` bytes whose append position is the
  // first record position of the page at `page_lsn`.
  Log& open(uint64_t size = 16 * MiB, uint64_t page_lsn = 5 * kPage, Log::options o = {}) {
    path_ = dir_.path + "/log";
    EXPECT_TRUE(log_test::write_log_file(path_, log_test::file_header(8, size), size));
    log_ = std::make_unique<Log>(o, path_);
    testing::internal::CaptureStderr();
    tq::Status st = log_->init();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, 0);
    log_->init_new_page(page_lsn);
    log_->calc_available();
    size_ = size;
    return *log_;
  }

  std::vector<uint8_t> page_on_disk(uint64_t lsn) const {
    std::vector<uint8_t> b(kPage);
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::pread(fd, b.data(), kPage, off_t(4096 + lsn % size_)), ssize_t(kPage));
    ::close(fd);
    return b;
  }

  // The pieces (len_, more_, type) of the record whose first piece is at lsn.
  struct piece {
    uint32_t len;
    bool more;
    uint32_t type;
    bool operator==(const piece&) const = default;
  };
  std::vector<piece> pieces_at(uint64_t lsn) const {
    std::vector<piece> out;
    for (;;) {
      auto page = page_on_disk(lsn - lsn % kPage);
      Log::Record r(Log::RecordType::invalid, 0, 0, false, false, false);
      memcpy(&r, page.data() + lsn % kPage, sizeof r);
      out.push_back({r.len_, r.more(), uint32_t(r.get_type())});
      if (!r.more() || out.size() > 8) return out;
      lsn += sizeof r + r.len_;
      if (kPage - lsn % kPage < sizeof r) lsn += kPage - lsn % kPage;
      if (lsn % kPage == 0) lsn += kHdr;
    }
  }

  log_test::temp_dir dir_;
  std::string path_;
  uint64_t size_ = 0;
  std::unique_ptr<Log> log_;
  long baseline_ = 0;
};

// One step of an append case, done on the log and on the builder alike.
struct Op {
  enum Kind { record, commit } kind;
  uint32_t len = 0;
  uint32_t checksum_len = 0;
  bool add_commit = false;
  bool sync = false;
};
Op Rec(uint32_t len, uint32_t checksum_len = 0, bool add_commit = false) {
  return Op{Op::record, len, checksum_len, add_commit, false};
}
Op Commit(bool sync) { return Op{Op::commit, 0, 0, false, sync}; }

struct AppendCase {
  const char* what;
  int left;  // bytes left in the page when the ops start, after a filler record (-1: a fresh page)
  std::vector<Op> ops;
  // The pieces of the first op's record on disk.
  std::vector<std::pair<uint32_t, bool>> first_pieces;
  // The first record starts on the page after the one its returned LSN lies in.
  bool starts_on_next_page;
};

TEST_F(LogAppend, FramingMatchesTheBuilder) {
  const AppendCase cases[] = {
      {"5000 bytes at the start of a page: pieces of 4048 and 952", -1, {Rec(5000), Commit(false)},
       {{4048, true}, {952, false}}, false},
      {"exactly 16 bytes left: a first piece of only a header", 16, {Rec(100), Commit(false)},
       {{0, true}, {100, false}}, false},
      {"15 bytes left: the record starts on the next page, without a pad", 15, {Rec(100), Commit(false)},
       {{100, false}}, true},
      {"100 bytes with 10 left: the returned LSN lies in the previous page", 10, {Rec(100), Commit(false)},
       {{100, false}}, true},
      {"a commit record fits 16 bytes whole", 16, {Commit(false)}, {{0, false}}, false},
      {"a 24-byte checksummed prefix: the first piece ends after it", -1, {Rec(5000, 24), Commit(false)},
       {{24, true}, {4008, true}, {968, false}}, false},
      {"a prefix longer than the room of the page", 100, {Rec(5000, 200), Commit(false)},
       {{84, true}, {116, true}, {3916, true}, {884, false}}, false},
      {"the commit flag on the first piece only", -1, {Rec(9000, 0, true)},
       {{4048, true}, {4048, true}, {904, false}}, false},
      {"a commit with a sync closes the page with a pad", 200, {Rec(50), Commit(true), Rec(60), Commit(false)},
       {{50, false}}, false},
      {"a record of no payload", -1, {Rec(0), Commit(false)}, {{0, false}}, false},
      {"the largest record", -1, {Rec(uint32_t(Log::max_record_payload)), Commit(false)}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Log& log = open();
    log_test::log_writer writer;  // commits with a sync block until written
    log_test::stream s(kPage, 8, 5 * kPage);
    Tx tx(nullptr);
    uint64_t payload = 0;
    for (const Op& op : c.ops) payload += op.len;
    ASSERT_TRUE(log.try_reserve(tx, c.ops.size() + 1, payload + kPage));
    uint32_t seed = 1;
    if (c.left >= 0) {
      const std::string filler = pattern(kPage - kHdr - 16 - c.left, seed++);
      const iovec iov{const_cast<char*>(filler.data()), filler.size()};
      (void)log.writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), filler.size(), 0, 0);
      s.record(log_test::t_user_data, filler, tx.id());
    }
    uint64_t first_result = Log::invalid_lsn, first_start = 0;
    for (const Op& op : c.ops) {
      const uint64_t before = s.lsn();
      ASSERT_EQ(log.lsn(), before);
      uint64_t result, start;
      if (op.kind == Op::record) {
        // Split over two iovecs, so that the copy crosses an iovec boundary.
        const std::string p = pattern(op.len, seed++);
        const iovec iov[2] = {{const_cast<char*>(p.data()), p.size() / 3}, {const_cast<char*>(p.data()) + p.size() / 3, p.size() - p.size() / 3}};
        result = log.writev(tx, Log::RecordType::user_data, io::data_desc(iov, 2), p.size(), 0,
                            op.add_commit ? Log::add_commit : 0, op.checksum_len);
        start = s.record(log_test::t_user_data, p, tx.id(), op.add_commit, op.checksum_len);
        // A record that commits hands back what is left of the reservation.
        if (op.add_commit) {
          ASSERT_TRUE(log.try_reserve(tx, 2, kPage));
        }
      } else {
        result = before;
        start = s.commit(tx.id());
        ASSERT_EQ(log.commit(tx, op.sync), 0);
        EXPECT_EQ(tx.commit_lsn(), s.lsn());
        if (op.sync) {
          EXPECT_GE(log.stable_lsn(), tx.commit_lsn());  // told once on disk
          s.close_page();
        }
        ASSERT_TRUE(log.try_reserve(tx, 2, kPage));
      }
      EXPECT_EQ(result, before);
      if (op.kind == Op::record) {
        EXPECT_EQ(tx.commit_lsn(), s.lsn());
      }
      if (first_result == Log::invalid_lsn) first_result = result, first_start = start;
    }
    EXPECT_EQ(first_start / kPage != first_result / kPage, c.starts_on_next_page);
    log.flush(tx);
    if (s.pages().back().used() > kHdr) s.close_page();
    log.unreserve(tx);
    for (int i = 0; i < 1000 && log.stable_lsn() < log.unscheduled_lsn(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(log.stable_lsn(), s.lsn() - kHdr);
    auto placed = s.placed();
    placed.pop_back();  // the page being filled is not written
    for (auto& [lsn, pg] : placed) {
      SCOPED_TRACE(testing::Message() << "page at " << lsn);
      EXPECT_EQ(page_on_disk(lsn), pg->bytes());
    }
    std::vector<piece> want;
    for (auto [len, more] : c.first_pieces)
      want.push_back({len, more, want.empty() ? uint32_t(c.ops[0].kind == Op::commit ? 3 : 5) : 2u});
    if (!want.empty()) {
      EXPECT_EQ(pieces_at(first_start), want);
    }
    log.shutdown();
    log_.reset();
  }
}

// With a machine: without a sync the commit is told at once and nothing is
// written; with one the page is padded, written as one batch and told once
// on disk.
TEST_F(LogAppend, CommitWithAndWithoutSync) {
  Log& log = open();
  Mach a, b;
  ASSERT_TRUE(log.try_reserve(a.tx, 2, 300));
  ASSERT_TRUE(log.try_reserve(b.tx, 2, 300));
  const std::string p = pattern(300, 3);
  const iovec iov{const_cast<char*>(p.data()), p.size()};
  (void)log.writev(a.tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0, 0);
  a.run([&](Recorder&) { ASSERT_EQ(log.commit(a.tx, false), 0); });
  EXPECT_EQ(a.told(), 1);
  EXPECT_EQ(wb.log_queued(), 0u);
  EXPECT_EQ(a.tx.reserved(), 0u);  // the rest went back with the commit

  (void)log.writev(b.tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0, 0);
  const uint64_t page = log.lsn() - log.lsn() % kPage;
  b.run([&](Recorder&) { ASSERT_EQ(log.commit(b.tx, true), 0); });
  EXPECT_EQ(b.told(), 0);
  EXPECT_EQ(wb.log_queued(), 1u);
  EXPECT_EQ(log.lsn(), page + kPage + kHdr);  // padded: the next page is open
  EXPECT_EQ(log.unscheduled_lsn(), page + kPage);
  log_test::write_all();
  drain();
  EXPECT_EQ(b.told(), 1);
  EXPECT_EQ(log.stable_lsn(), page + kPage);
  // The page on disk ends with a pad record that fills it.
  Log::PageHeader h(0, 8, 0);
  memcpy(&h, page_on_disk(page).data(), sizeof h);
  EXPECT_EQ(h.used(), kPage);
  EXPECT_EQ(h.page_lsn(), page);
}

// Writes start by themselves once 8 MiB are pending or too much dirty data
// waits on commits that are not on disk.
TEST_F(LogAppend, ImplicitWriteTriggers) {
  {
    Log& log = open();
    Tx tx(nullptr);
    const std::string p = pattern(MiB, 5);
    const iovec iov{const_cast<char*>(p.data()), p.size()};
    int records = 0;
    while (wb.log_queued() == 0 && records < 12) {
      ASSERT_TRUE(log.try_reserve(tx, 1, p.size()));
      (void)log.writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0, 0);
      ++records;
    }
    // 8 MiB of payload fill more than 8 MiB of pages (headers and pieces).
    EXPECT_EQ(records, 8);
    log_test::write_all();
    log.unreserve(tx);
    log.shutdown();
    log_.reset();
  }
  Log::options o;
  o.log_max_write_dependency_size = 10000;
  Log& log = open(16 * MiB, 5 * kPage, o);
  std::vector<int> order;
  Noting dep(&order, 1);
  Tx tx(nullptr);
  ASSERT_TRUE(log.try_reserve(tx, 1, 100));
  tx.add_dependency(dep, io::len(6000));
  ASSERT_EQ(log.commit(tx, false), 0);
  EXPECT_EQ(wb.log_queued(), 0u);  // 6000 bytes wait: below the limit
  Tx tx2(nullptr);
  ASSERT_TRUE(log.try_reserve(tx2, 1, 100));
  Noting dep2(&order, 2);
  tx2.add_dependency(dep2, io::len(6000));
  ASSERT_EQ(log.commit(tx2, false), 0);
  EXPECT_EQ(wb.log_queued(), 1u);  // 12000 > 10000
  log_test::write_all();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A waiter for the first record position of a page waits for the page's
// start only: the empty page is not closed or written for it.
TEST_F(LogAppend, WaitForTheFirstRecordPositionOfAPage) {
  Log& log = open();
  Tx tx(nullptr);
  ASSERT_TRUE(log.try_reserve(tx, 1, 100));
  const std::string p = pattern(100, 9);
  const iovec iov{const_cast<char*>(p.data()), p.size()};
  (void)log.writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0, 0);
  log.flush(tx);
  log.unreserve(tx);
  const uint64_t first_pos = log.lsn();
  ASSERT_EQ(first_pos % kPage, kHdr);
  Mach m;
  m.tx.set_commit_lsn(first_pos);
  m.run([&](Recorder&) { ASSERT_EQ(log.tx_wait_sync(m.tx), 0); });
  EXPECT_EQ(wb.log_queued(), 1u);  // only the batch flush() made
  EXPECT_EQ(log.unscheduled_lsn(), first_pos - kHdr);
  EXPECT_EQ(m.told(), 0);
  log_test::write_all();
  drain();
  EXPECT_EQ(m.told(), 1);
  EXPECT_EQ(log.lsn(), first_pos);
  // Once stable, a wait is over at once.
  Mach n;
  n.tx.set_commit_lsn(first_pos);
  n.run([&](Recorder&) { ASSERT_EQ(log.tx_wait_sync(n.tx), 0); });
  EXPECT_EQ(n.told(), 1);
  // A transaction without a machine whose target lies in the page being
  // filled closes that page with a page of space taken on the spot.
  Tx t2(nullptr);
  ASSERT_TRUE(log.try_reserve(t2, 1, 100));
  (void)log.writev(t2, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0, 0);
  log.unreserve(t2);
  log_test::log_writer writer;
  EXPECT_EQ(log.tx_wait_sync(t2), 0);
  EXPECT_EQ(t2.reserved(), 0u);
  EXPECT_GE(log.stable_lsn(), t2.commit_lsn());
}

// Batches that complete in reverse order: stable_lsn_ moves only over an
// unbroken prefix; waiters at one LSN are told in the order they came.
TEST_F(LogAppend, BatchesCompletingInReverseOrder) {
  Log& log = open();
  Tx tx(nullptr);
  ASSERT_TRUE(log.try_reserve(tx, 4, 3 * kPage));
  const std::string p = pattern(5000, 2);
  const iovec iov{const_cast<char*>(p.data()), p.size()};
  const uint64_t start = log.stable_lsn();
  (void)log.writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0, 0);
  log.flush(tx);
  const uint64_t mid = log.unscheduled_lsn();
  (void)log.writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0, 0);
  log.flush(tx);
  const uint64_t end = log.unscheduled_lsn();
  log.unreserve(tx);
  ASSERT_EQ(wb.log_queued(), 2u);

  std::vector<int> order;
  Noting w1(&order, 1), w2(&order, 2), w3(&order, 3), early(&order, 4);
  log.add_sync_waiter(w1, end);
  log.add_sync_waiter(early, mid);
  log.add_sync_waiter(w2, end);
  log.add_sync_waiter(w3, end);
  auto first = log_test::take_batch();
  auto second = log_test::take_batch();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->lsn(), start);
  EXPECT_EQ(second->lsn(), mid);
  second->flush();
  EXPECT_EQ(log.stable_lsn(), start);
  EXPECT_TRUE(order.empty());
  first->flush();
  EXPECT_EQ(log.stable_lsn(), end);
  EXPECT_EQ(order, (std::vector<int>{4, 1, 2, 3}));
  // A waiter at an LSN already stable is told by the next completion that
  // wakes waiters.
  Noting late(&order, 5);
  log.add_sync_waiter(late, start);
  EXPECT_EQ(order.size(), 4u);
  log.shutdown();
  EXPECT_EQ(order.back(), -5);  // released at shut-down
}

// A commit that asks to be written soon: with no batch in flight its page
// goes out at once; while one is in flight, nothing more is queued, and the
// commits appended meanwhile leave together as one batch once it is on
// disk. Each commit's dependents are told when its page is stable.
TEST_F(LogAppend, CommitSoonGroupsBehindTheBatchInFlight) {
  Log& log = open();
  const std::string p = pattern(300, 4);
  const iovec iov{const_cast<char*>(p.data()), p.size()};
  std::vector<int> order;
  Mach a, b, c;
  Noting da(&order, 1), db(&order, 2), dc(&order, 3);
  auto commit_soon = [&](Mach& m, Noting& dep) {
    ASSERT_TRUE(log.try_reserve(m.tx, 2, p.size()));
    (void)log.writev(m.tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0, 0);
    m.tx.add_dependency(dep, io::len(4096));
    m.run([&](Recorder&) { log.commit_soon(m.tx); });
  };

  const uint64_t page = log.lsn() - log.lsn() % kPage;
  commit_soon(a, da);
  EXPECT_EQ(a.told(), 1);  // the machine goes on at once
  EXPECT_EQ(wb.log_queued(), 1u);
  EXPECT_EQ(log.unscheduled_lsn(), page + kPage);  // padded and scheduled
  EXPECT_EQ(a.tx.reserved(), 0u);

  // The first batch is taken but not yet written: later commits wait.
  auto in_flight = log_test::take_batch();
  ASSERT_TRUE(in_flight);
  commit_soon(b, db);
  commit_soon(c, dc);
  EXPECT_EQ(b.told(), 1);
  EXPECT_EQ(c.told(), 1);
  EXPECT_EQ(wb.log_queued(), 0u);
  EXPECT_EQ(log.unscheduled_lsn(), page + kPage);

  in_flight->flush();
  EXPECT_EQ(order, (std::vector<int>{1}));
  // One batch holds both later commits.
  ASSERT_EQ(wb.log_queued(), 1u);
  EXPECT_EQ(log.unscheduled_lsn(), page + 2 * kPage);
  log_test::write_all();
  drain();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(log.stable_lsn(), page + 2 * kPage);
  EXPECT_EQ(wb.log_queued(), 0u);

  // A plain commit after them is not written by anything of theirs.
  Mach d;
  ASSERT_TRUE(log.try_reserve(d.tx, 2, p.size()));
  (void)log.writev(d.tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0, 0);
  d.run([&](Recorder&) { ASSERT_EQ(log.commit(d.tx, false), 0); });
  EXPECT_EQ(wb.log_queued(), 0u);
}

// Waits for the log's end (a flush's) that come while a batch is being
// written start no write beside it: they are told once the one batch that
// follows, holding everything appended meanwhile, is on disk. Without a
// batch in flight a wait still starts its write at once, and a log with
// no page to spare still closes the page at once, paid by the waiter.
TEST_F(LogAppend, WaitsDuringAWriteJoinTheBatchAfterIt) {
  Log& log = open();
  const std::string p = pattern(300, 6);
  const iovec iov{const_cast<char*>(p.data()), p.size()};
  std::vector<int> order;
  Mach a, b, c;
  Noting da(&order, 1);
  auto append = [&](Mach& m) {
    ASSERT_TRUE(log.try_reserve(m.tx, 2, p.size()));
    (void)log.writev(m.tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0, 0);
  };
  auto wait_end = [&](Mach& m) {
    m.tx.set_commit_lsn(log.lsn());
    m.run([&](Recorder&) { ASSERT_EQ(log.tx_wait_sync(m.tx), 0); });
  };

  const uint64_t page = log.lsn() - log.lsn() % kPage;
  ASSERT_TRUE(log.try_reserve(a.tx, 2, p.size()));
  (void)log.writev(a.tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0, 0);
  a.tx.add_dependency(da, io::len(4096));
  a.run([&](Recorder&) { log.commit_soon(a.tx); });
  auto in_flight = log_test::take_batch();
  ASSERT_TRUE(in_flight);

  ASSERT_NO_FATAL_FAILURE(append(b));
  ASSERT_NO_FATAL_FAILURE(wait_end(b));
  ASSERT_NO_FATAL_FAILURE(append(c));
  ASSERT_NO_FATAL_FAILURE(wait_end(c));
  EXPECT_EQ(wb.log_queued(), 0u) << "a wait started a write beside the batch in flight";
  EXPECT_EQ(log.unscheduled_lsn(), page + kPage);
  EXPECT_EQ(b.told() + c.told(), 0);

  in_flight->flush();
  drain();
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_EQ(b.told() + c.told(), 0);
  // One batch: the page both records went to, closed.
  ASSERT_EQ(wb.log_queued(), 1u);
  EXPECT_EQ(log.unscheduled_lsn(), page + 2 * kPage);
  log_test::write_all();
  drain();
  EXPECT_EQ(b.told(), 1);
  EXPECT_EQ(c.told(), 1);
  EXPECT_EQ(log.stable_lsn(), page + 2 * kPage);

  // Nothing in flight: the wait's page is closed and written at once.
  Mach d;
  ASSERT_NO_FATAL_FAILURE(append(d));
  ASSERT_NO_FATAL_FAILURE(wait_end(d));
  EXPECT_EQ(wb.log_queued(), 1u);
  EXPECT_EQ(log.unscheduled_lsn(), page + 3 * kPage);
  log_test::write_all();
  drain();
  EXPECT_EQ(d.told(), 1);
  for (Mach* m : {&b, &c, &d}) log.unreserve(m->tx);
}

// A wait during a write on a log with less than two pages to spare closes
// its page at once, paid by its own reservation, and writes it beside the
// batch in flight: nothing later would close the page for it.
TEST_F(LogAppend, AWaitOnAFullLogDuringAWriteClosesItsPageAtOnce) {
  Log& log = open();
  const std::string p = pattern(300, 8);
  const iovec iov{const_cast<char*>(p.data()), p.size()};
  Mach a, b;
  ASSERT_TRUE(log.try_reserve(a.tx, 2, p.size()));
  (void)log.writev(a.tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0, 0);
  a.run([&](Recorder&) { log.commit_soon(a.tx); });
  auto in_flight = log_test::take_batch();
  ASSERT_TRUE(in_flight);
  ASSERT_TRUE(log.try_reserve(b.tx, 2, p.size()));
  // Reservations that leave less than two pages to spare.
  Tx hog(nullptr);
  for (uint64_t chunk = MiB; chunk >= kPage; chunk /= 2)
    while (log.available() >= 3 * kPage + chunk && log.try_reserve(hog, 0, chunk)) {
    }
  while (log.available() >= 2 * kPage && log.try_reserve(hog, 0, 0)) {
  }
  ASSERT_LT(log.available(), 2 * kPage);
  (void)log.writev(b.tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0, 0);
  b.tx.set_commit_lsn(log.lsn());
  const uint64_t page = log.lsn() - log.lsn() % kPage;
  b.run([&](Recorder&) { ASSERT_EQ(log.tx_wait_sync(b.tx), 0); });
  EXPECT_EQ(wb.log_queued(), 1u);
  EXPECT_EQ(log.unscheduled_lsn(), page + kPage);
  in_flight->flush();
  log_test::write_all();
  drain();
  EXPECT_EQ(b.told(), 1);
  log.unreserve(b.tx);
  log.unreserve(hog);
}

// The writes a batch becomes: one, or two when it runs past the end of the
// data area (the second at data offset 0); the ring's end makes a second
// iovec, not a second write.
TEST_F(LogAppend, BatchLayout) {
  struct Write {
    uint64_t file_off, len;
    int iovcnt;
    bool operator==(const Write&) const = default;
  };
  static std::vector<Write> writes;
  struct Case {
    const char* what;
    uint64_t size, page_lsn;
    std::vector<Write> want;
  };
  const uint64_t small = MiB;
  const Case cases[] = {
      {"inside the data area and the ring", 16 * MiB, 5 * kPage, {{4096 + 5 * kPage, 3 * kPage, 1}}},
      {"past the end of the data area", small, small - 2 * kPage,
       {{4096 + small - 2 * kPage, 2 * kPage, 1}, {4096, kPage, 1}}},
      {"past the end of the data area after a wrap", small, 3 * small - kPage,
       {{4096 + small - kPage, kPage, 1}, {4096, 2 * kPage, 1}}},
      {"past the end of the ring", 32 * MiB, 16 * MiB - kPage, {{4096 + 16 * MiB - kPage, 3 * kPage, 2}}},
      {"past the ends of both", 16 * MiB, 32 * MiB - 2 * kPage,
       {{4096 + 16 * MiB - 2 * kPage, 2 * kPage, 1}, {4096, kPage, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Log& log = open(c.size, c.page_lsn);
    Tx tx(nullptr);
    ASSERT_TRUE(log.try_reserve(tx, 1, 10000));
    const std::string p = pattern(10000, 4);
    const iovec iov{const_cast<char*>(p.data()), p.size()};
    const uint64_t at = log.writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0, 0);
    log.flush(tx);
    log.unreserve(tx);
    writes.clear();
    tq::file_syscalls calls{};
    calls.pwritev = [](int fd, const iovec* v, int n, off_t off) {
      uint64_t len = 0;
      for (int i = 0; i < n; ++i) len += v[i].iov_len;
      writes.push_back({uint64_t(off), len, n});
      return ::pwritev(fd, v, n, off);
    };
    const tq::file_syscalls prev = tq::set_file_syscalls(calls);
    log_test::write_all();
    tq::set_file_syscalls(prev);
    EXPECT_EQ(writes, c.want);
    EXPECT_EQ(log.stable_lsn(), c.page_lsn + 3 * kPage);
    // The record reads back from where its LSN maps.
    auto pg = page_on_disk(c.page_lsn);
    Log::Record r(Log::RecordType::invalid, 0, 0, false, false, false);
    memcpy(&r, pg.data() + at % kPage, sizeof r);
    EXPECT_EQ(r.get_type(), Log::RecordType::user_data);
    EXPECT_EQ(memcmp(pg.data() + at % kPage + 16, p.data(), r.len_), 0);
    log.shutdown();
    log_.reset();
  }
}

// schedule_write() without a page of space writes the complete pages and
// leaves the page being filled open; with space it closes that page too.
TEST_F(LogAppend, ScheduleWriteWithLessThanAPageOfSpace) {
  Log& log = open(MiB);  // segments of 64 KiB
  Tx tx(nullptr);
  ASSERT_TRUE(log.try_reserve(tx, 2, 6000));
  const std::string p = pattern(6000, 8);
  const iovec iov{const_cast<char*>(p.data()), p.size()};
  (void)log.writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0, 0);
  log.unreserve(tx);
  // Take all but less than a page of the space left.
  Tx hog(nullptr);
  uint64_t lo = 0, hi = log.available();
  while (lo + 1 < hi) {
    const uint64_t mid = (lo + hi) / 2;
    (log.space_required(1, mid) <= log.available() ? lo : hi) = mid;
  }
  ASSERT_TRUE(log.try_reserve(hog, 1, lo));
  ASSERT_LT(log.available(), kPage);
  const uint64_t lsn = log.lsn();
  log.schedule_write();
  EXPECT_EQ(log.lsn(), lsn);
  EXPECT_EQ(log.unscheduled_lsn(), lsn - lsn % kPage);
  EXPECT_EQ(wb.log_queued(), 1u);
  log_test::write_all();
  log.unreserve(hog);
  const uint64_t before = log.available();
  log.schedule_write();
  EXPECT_EQ(log.lsn(), lsn - lsn % kPage + kPage + kHdr);
  EXPECT_EQ(log.unscheduled_lsn(), lsn - lsn % kPage + kPage);
  // The pad's page was taken on the spot and what it did not use given back.
  EXPECT_EQ(log.available(), before - (kPage - lsn % kPage) - kHdr);
  log_test::write_all();
  EXPECT_EQ(log.stable_lsn(), log.unscheduled_lsn());
}

// Records that take no reference (commits, pads, sync-done notes) never
// call release: their segments are freed when a reservation finds the log
// short, and the log keeps going round.
TEST_F(LogAppend, SegmentsWithoutReferencesAreReused) {
  Log& log = open(MiB);  // segments of 64 KiB
  log_test::log_writer writer;
  const std::string p = pattern(40000, 6);
  const iovec iov{const_cast<char*>(p.data()), p.size()};
  for (int i = 0; i < 100; ++i) {  // about 4 MiB: the log wraps four times
    Tx tx(nullptr);
    ASSERT_TRUE(log.try_reserve(tx, 1, p.size())) << "transaction " << i;
    (void)log.writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0,
                     Log::add_commit | Log::do_sync);
    ASSERT_EQ(log.tx_wait_sync(tx), 0);
  }
  EXPECT_GT(log.lsn(), 3 * MiB);
}

TEST(LogAppendDeathTest, BrokenInvariants) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  log_test::temp_dir dir;
  const std::string path = dir.path + "/log";
  auto opened = [&] {
    log_test::write_log_file(path, log_test::file_header(8, MiB), MiB);
    auto log = std::make_unique<Log>(Log::options{}, path);
    if (log->init() != 0) abort();
    log->init_new_page(0);
    log->calc_available();
    return log;
  };
  static char big[Log::max_record];
  const iovec iov{big, sizeof big};
  EXPECT_DEATH(
      {
        auto log = opened();
        Tx tx(nullptr);
        if (!log->try_reserve(tx, 1, 10)) abort();
        // 10 payload bytes reserve 8442: a record of 9000 overruns them.
        (void)log->writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), 9000, 0, 0);
      },
      "reserved_ >= len");
  EXPECT_DEATH(
      {
        auto log = opened();
        Tx tx(nullptr);
        (void)log->writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), Log::max_record, 0, 0);
      },
      "len <= max_record_payload");
}

}  // namespace
