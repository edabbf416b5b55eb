// The log's two small machines: the sync-done batcher (when a batch starts,
// what one record holds, who is told when) and the quiet-log flush tick.
// Both run on the engine stepped by the test (drain()); the log's batches
// are written by the test too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fsstore/log.h"
#include "fsstore/log_flush.h"
#include "fsstore/log_test_env.h"
#include "fsstore/log_test_util.h"
#include "fsstore/log_test_writer.h"
#include "fsstore/sync_done_accumulator.h"
#include "runtime/sm_test_util.h"

namespace {

using sm::testing::drain;
using sm::testing::Recorder;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint32_t kPage = 4096;
constexpr uint64_t kFirstPage = 5 * kPage;

// Gives each test a version-8 log with a 16 MiB data area in a temporary directory. Machines make
// progress only when the test calls drain(), so whatever is sent between two drains is queued
// together.
class LogMachines : public testing::Test {
 protected:
  void SetUp() override {
    sm::testing::ensure_engine();
    drain();
    path_ = dir_.path + "/log";
    ASSERT_TRUE(log_test::write_log_file(path_, log_test::file_header(8, 16 * MiB), 16 * MiB));
    log_ = std::make_unique<Log>(Log::options{}, path_);
    testing::internal::CaptureStderr();
    tq::Status st = log_->init();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(st, 0);
    // Puts the open page at LSN 20480, so LSNs and offsets into the data area are not near zero.
    log_->init_new_page(kFirstPage);
    log_->calc_available();
  }
  void TearDown() override {
    drain();
    // The accumulator works on *log_, so its destroy event is drained before the log shuts down.
    if (acc_ != nullptr) {
      acc_->send_event(sm::destroy, nullptr);
      drain();
    }
    log_->shutdown();
    drain();
  }

  SyncDoneAccumulator& start_acc() {
    acc_ = new SyncDoneAccumulator(*log_, Log::RecordType::fsync_done);
    acc_->run_start_event(sm::create, nullptr);
    return *acc_;
  }

  // The record at `lsn` as written on disk: header word, length, payload.
  struct record {
    Log::RecordType type;
    bool commit;
    std::vector<uint64_t> values;
  };
  // Forces the open page out and reads back the one page that holds `lsn`. The record must lie
  // whole in that page; a full batch of 16 + 256 * 8 = 2064 bytes can.
  record on_disk(uint64_t lsn) {
    log_->schedule_write();
    log_test::write_all();
    std::vector<uint8_t> page(kPage);
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    // The data area starts at 4096 and wraps at 16 MiB. LSN 20512 lies in the page at 20480, so
    // the read is at file offset 24576 and the record 32 bytes into it.
    EXPECT_EQ(::pread(fd, page.data(), kPage, off_t(4096 + (lsn - lsn % kPage) % (16 * MiB))), ssize_t(kPage));
    ::close(fd);
    // Record has no default constructor; these values are overwritten by the memcpy.
    Log::Record r(Log::RecordType::invalid, 0, 0, false, false, false);
    memcpy(&r, page.data() + lsn % kPage, sizeof r);
    record out{r.get_type(), r.commit(), {}};
    out.values.resize(r.len_ / 8);
    if (!out.values.empty()) memcpy(out.values.data(), page.data() + lsn % kPage + sizeof r, out.values.size() * 8);
    return out;
  }

  // Declared before log_, so the log is destroyed while the directory object still exists.
  log_test::temp_dir dir_;
  std::string path_;
  std::unique_ptr<Log> log_;
  SyncDoneAccumulator* acc_ = nullptr;
};

// Told events of a requester machine, with the batches the accumulator had
// appended when each arrived.
struct Requester {
  Recorder* m = new Recorder();
  std::vector<uint64_t> batches_when_told;
  explicit Requester(SyncDoneAccumulator& acc) {
    // The hook holds `this`, so a Requester must stay where it was built. It samples batches() on
    // arrival, which shows whether the append came before the news.
    m->hook = [this, &acc](Recorder&, sm::Event e, void* data) {
      if (e == sm::success && data == &acc) batches_when_told.push_back(acc.batches());
    };
    m->run_start_event(sm::create, nullptr);
  }
  ~Requester() {
    // Events still queued would call the hook, which writes to this object, so they are run before
    // it goes away.
    drain();
    m->release();
  }
};

TEST_F(LogMachines, AFullBatchStartsAtThe256thPushOnly) {
  SyncDoneAccumulator& acc = start_acc();
  const Log::lsn_t before = log_->lsn();
  // Multiples of 3 make a lost or swapped value visible: entry i must be (i + 1) * 3, from 3 up to
  // 768.
  for (uint64_t v = 1; v <= 255; ++v) acc.push(v * 3);
  drain();
  EXPECT_EQ(acc.batches(), 0u) << "255 values are below one batch";
  EXPECT_EQ(log_->lsn(), before) << "nothing appended";

  acc.push(256 * 3);
  drain();
  EXPECT_EQ(acc.batches(), 1u);
  acc.push(999);  // the 257th: the start of the next batch, which waits
  drain();
  EXPECT_EQ(acc.batches(), 1u);

  record r = on_disk(before);
  EXPECT_EQ(r.type, Log::RecordType::fsync_done);
  EXPECT_TRUE(r.commit) << "the record commits its own transaction";
  // 257 values were pushed by now; 999 must not be among the 256 in this record.
  ASSERT_EQ(r.values.size(), 256u);
  for (uint64_t i = 0; i < 256; ++i) EXPECT_EQ(r.values[i], (i + 1) * 3) << i;
}

TEST_F(LogMachines, WaitFlushCases) {
  struct Case {
    const char* what;
    std::vector<uint64_t> pushed_before;
    std::vector<uint64_t> first_record;
  };
  const Case cases[] = {
      {"nothing pushed: an empty record still goes to the log", {}, {}},
      {"a few values: all of them in one record, in push order", {7, 5, 9}, {7, 5, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs on a log of its own, so `before` and the batch count start afresh.
    SetUp();
    SyncDoneAccumulator& acc = start_acc();
    const Log::lsn_t before = log_->lsn();
    for (uint64_t v : c.pushed_before) acc.push(v);
    {
      Requester req(acc);
      acc.wait_flush(*req.m);
      drain();
      // One entry, equal to 1: told exactly once, and not before the batch was counted.
      EXPECT_EQ(req.batches_when_told, std::vector<uint64_t>{1}) << "told after its batch was appended";
    }
    EXPECT_GT(log_->lsn(), before);
    record r = on_disk(before);
    EXPECT_EQ(r.type, Log::RecordType::fsync_done);
    EXPECT_EQ(r.values, c.first_record);
    TearDown();
    // The fixture's own TearDown() still runs after the loop and must not send destroy to this
    // machine again.
    acc_ = nullptr;
  }
}

TEST_F(LogMachines, TwoWaitFlushCallsMakeTwoBatchesEachToldAfterItsOwn) {
  SyncDoneAccumulator& acc = start_acc();
  Requester a(acc), b(acc);
  const Log::lsn_t first = log_->lsn();
  acc.push(1);
  acc.wait_flush(*a.m);
  acc.wait_flush(*b.m);  // deferred while the first batch is on its way
  acc.push(2);           // pushed after both calls: in the second batch
  // Nothing ran before this drain, so the first batch finds both 1 and 2 waiting. The second call
  // still gets a batch of its own, with no values left for it.
  drain();
  EXPECT_EQ(acc.batches(), 2u);
  ASSERT_EQ(a.batches_when_told.size(), 1u);
  ASSERT_EQ(b.batches_when_told.size(), 1u);
  // Only a lower bound: the second batch may already be appended when the first requester is told.
  EXPECT_GE(a.batches_when_told[0], 1u);
  EXPECT_EQ(b.batches_when_told[0], 2u) << "the second requester waits for the second batch";
  EXPECT_EQ(on_disk(first).values, (std::vector<uint64_t>{1, 2})) << "the first batch took both values";
  // The first record takes a 16-byte header and two 8-byte values, so the second starts 32 bytes
  // after it.
  EXPECT_EQ(on_disk(first + sizeof(Log::Record) + 16).values, std::vector<uint64_t>{}) << "the second is empty";
}

TEST_F(LogMachines, AValuePushedBetweenTheSwapAndTheAppendGoesToTheNextBatch) {
  SyncDoneAccumulator& acc = start_acc();
  acc.push(11);
  // Called inside the batch once it has taken its values: 22 arrives too late for the record that
  // holds 11 and has to wait for the next one.
  acc.after_swap = [&] {
    acc.after_swap = nullptr;
    acc.push(22);
  };
  Requester a(acc), b(acc);
  const Log::lsn_t first = log_->lsn();
  acc.wait_flush(*a.m);
  drain();
  // Taken after the first append and before the second, so it is the LSN of the second record.
  // Both records are read only at the end, because on_disk() schedules a write.
  const Log::lsn_t second = log_->lsn();
  acc.wait_flush(*b.m);
  drain();
  EXPECT_EQ(on_disk(first).values, std::vector<uint64_t>{11});
  EXPECT_EQ(on_disk(second).values, std::vector<uint64_t>{22}) << "neither lost nor written twice";
}

TEST_F(LogMachines, TheFlushTickForcesOneWriteAtTheSecondQuietTick) {
  auto* lf = new log_flush(*log_);
  lf->run_start_event(sm::create, nullptr);
  // Sends the event by hand, with no timer armed, so the test does not depend on time.
  auto tick = [&] {
    lf->send_event(sm::timer_expired, nullptr);
    drain();
  };
  // The first tick only saves the positions, as none were saved before; the other three compare
  // and find nothing but the page header.
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(lf->forces(), 0u) << "an idle log is never forced";
  EXPECT_EQ(io::writeback_list::instance_.log_queued(), 0u);

  Tx tx(nullptr);
  ASSERT_TRUE(log_->try_reserve(tx, 1, 100));
  const std::string payload(100, 'x');
  const iovec iov{const_cast<char*>(payload.data()), payload.size()};
  (void)log_->writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), payload.size(), 0, Log::add_commit);

  // The comparison uses the lsn_ saved before the append, so the new bytes do not count yet; the
  // tick then saves an lsn_ that includes them.
  tick();
  EXPECT_EQ(lf->forces(), 0u) << "first tick after the append: only noted";
  EXPECT_EQ(io::writeback_list::instance_.log_queued(), 0u);
  // Now the saved lsn_ covers the record's 16 + 100 bytes and the unscheduled LSN has not moved,
  // so both conditions hold.
  tick();
  EXPECT_EQ(lf->forces(), 1u) << "second tick: the open page is handed to the writer";
  EXPECT_EQ(io::writeback_list::instance_.log_queued(), 1u);
  log_test::write_all();
  tick();
  tick();
  EXPECT_EQ(lf->forces(), 1u) << "quiet again: no more writes";

  lf->send_event(sm::destroy, nullptr);
  drain();
}

}  // namespace
