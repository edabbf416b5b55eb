// Buffers rebuilt from replayed records: which records are accepted, what
// a rebuilt buffer holds while it waits (log segment, barrier entry,
// writeback memory) and gives back when clean, and the fsync-done report.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fsstore/log_test_env.h"
#include "fsstore/log_test_util.h"
#include "fsstore/replay_data_buf.h"
#include "fsstore/writeback_test_util.h"
#include "runtime/sm_test_util.h"

namespace {

using namespace wb_test;

const std::array<sm::Event, 4> kCompletion = {sm::success, sm::write_complete, sm::writeback_complete,
                                              sm::flush_complete};

// Byte i is seed + i % 13, and 13 does not divide a block of 4096 bytes, so neighbouring blocks
// differ: with seed 'a', block 0 starts with 'a' and block 1, at 4096 % 13 = 1, with 'b'. A
// swapped or repeated block would therefore show up in a comparison.
std::string block_data(size_t blocks, char seed) {
  std::string s(blocks * kBlock, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char(seed + i % 13);
  return s;
}
// One checksum per block. The data must be whole blocks, since c has d.size() / kBlock slots and a
// trailing part would have none.
std::vector<BlockChecksum> sums_of(const std::string& d) {
  std::vector<BlockChecksum> c(d.size() / kBlock);
  iovec v{const_cast<char*>(d.data()), d.size()};
  (void)Checksum::instance()->calculate_block(c.data(), &v, 1, d.size(), false);
  return c;
}

TEST(ReplayDataBuf, RecordsAreCheckedBeforeABufferIsBuilt) {
  const std::string two = block_data(2, 'a');
  std::vector<BlockChecksum> good = sums_of(two), bad = good;
  // Only the second block's sum is damaged, so the check has to get past a good block 0 and name
  // block 1, counted from zero.
  bad[1] ^= 1;
  struct Case {
    const char* what;
    uint64_t off;
    int64_t len;
    const std::vector<BlockChecksum>* sums;
    int expected;
  };
  // Malformed ranges expect -22, and well-formed data that fails its checksum expects -5. The
  // overflowing offset is 2^64 - 4096, itself a multiple of 4096, so alignment cannot be what
  // refuses it: adding 8192 wraps the end round to 4096.
  const Case cases[] = {
      {"two whole blocks with their checksums", 8192, 8192, &good, 0},
      {"no bytes", 8192, 0, &good, -22},
      {"part of a block", 8192, 1000, &good, -22},
      {"an offset inside a block", 100, 8192, &good, -22},
      {"an offset that overflows the range", ~uint64_t(0) - 4095, 8192, &good, -22},
      {"data that does not match its checksum", 8192, 8192, &bad, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    const tq::Status st =
        io::replay_data_buf::check_record(io::off(c.off), io::len(c.len), two.data(), c.sums->data());
    // Taken before the expectations because gtest allows one stderr capture at a time; the next
    // case starts its own.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st.value(), c.expected);
    if (c.expected == -5) {
      EXPECT_NE(err.find("block 1 checksum"), std::string::npos) << err;
    }
  }
}

// Adds to the writeback list fixture what a rebuilt buffer's owner needs: a real log on a
// temporary file, a running accumulator, a memory pool and a barrier.
class ReplayDataBufList : public list_fixture {
 protected:
  void SetUp() override {
    list_fixture::SetUp();
    sm::testing::ensure_engine();
    path_ = dir_.path + "/log";
    ASSERT_TRUE(log_test::write_log_file(path_, log_test::file_header(8, 16 * MiB), 16 * MiB));
    rlog_ = std::make_unique<Log>(Log::options{}, path_);
    testing::internal::CaptureStderr();
    ASSERT_EQ(rlog_->init(), 0);
    testing::internal::GetCapturedStderr();
    rlog_->init_new_page(5 * kBlock);
    rlog_->calc_available();
    // The default batch size is 2048 bytes, or 256 values. These tests push far fewer, so no batch
    // starts and pending_values() counts everything reported so far.
    acc_ = new SyncDoneAccumulator(*rlog_, Log::RecordType::fsync_done);
    acc_->run_start_event(sm::create, nullptr);
  }
  void TearDown() override {
    // The accumulator holds a reference to the log, so it is ended and drained while the log still
    // exists. Its finish action releases it, which is why nothing here deletes acc_.
    acc_->send_event(sm::destroy, nullptr);
    sm::testing::drain();
    list_fixture::TearDown();
    rlog_->shutdown();
    sm::testing::drain();
  }

  log_test::temp_dir dir_;
  std::string path_;
  std::unique_ptr<Log> rlog_;
  SyncDoneAccumulator* acc_ = nullptr;
  io::replay_data_buf::memory_pool mem_{1 << 20, 0.1f, {{sched::user_io, 1}}};
  repl::target::Barrier barrier_{kCompletion};
};

TEST_F(ReplayDataBufList, ARebuiltBufferHoldsItsLogBarrierAndMemoryUntilClean) {
  struct Case {
    const char* what;
    bool discard;
  };
  // Both cases share one accumulator that is never emptied, so the expected count carries over: 1
  // after the user data, 2 after the discard.
  size_t reported = 0;
  for (const Case c : {Case{"user data", false}, Case{"a discard", true}}) {
    SCOPED_TRACE(c.what);
    // The store is shared too; without this the second case would also see the first one's two
    // operations.
    store_->clear();
    fake_device dev(*rlog_, dm::pool_id(0));
    const std::string data = block_data(2, 'r');
    const std::vector<BlockChecksum> sums = sums_of(data);
    const Log::lsn_t lsn = 6 * kBlock;
    // A baseline read before the buffer exists, so the later checks measure only the reference the
    // buffer itself takes and returns.
    const uint32_t refs0 = rlog_->refs(rlog_->seg_no(lsn));
    rm::reservation res;
    ASSERT_TRUE(mem_.try_acquire(8192, res));
    const io::replay_data_buf::owner o{mem_, *acc_, barrier_};
    // Declared after dev and o, so this reference is dropped before either of them goes out of
    // scope.
    tq::intrusive_ptr<io::replay_data_buf> b;
    // The two constructors differ in what they carry: a discard gets only a range, while user data
    // also brings its bytes and one checksum per block. Both cover 8192 bytes at 1 MiB under id
    // 77, so the checks below can be shared.
    if (c.discard)
      b.reset(new io::replay_data_buf(io::writeback_device::ref(&dev, tq::ref_action::clone), o, 77,
                                      io::range(io::off(MiB), io::len(8192)), lsn, std::move(res)),
              tq::ref_action::adopt);
    else
      b.reset(new io::replay_data_buf(io::writeback_device::ref(&dev, tq::ref_action::clone), o, 77, io::off(MiB),
                                      io::len(8192), data.data(), sums.data(), lsn, std::move(res)),
              tq::ref_action::adopt);
    EXPECT_EQ(rlog_->refs(rlog_->seg_no(lsn)), refs0 + 1) << "the record's segment stays referenced";
    EXPECT_FALSE(barrier_.empty()) << "later requests of the device wait for it";
    b->done_dependency();
    run_all(wb_);  // written; a replayed buffer asks for a sync at once
    std::vector<op> got = store_->ops();
    // Fatal on a mismatch, because the lines below index got[0] and got[1].
    ASSERT_EQ(got.size(), 2u);
    if (c.discard) {
      EXPECT_EQ(got[0], (op{op::discard, 0, int64_t(MiB), 8192, {}}));
    } else {
      EXPECT_EQ(got[0], (op{op::write, 0, int64_t(MiB), 8192, {}}));
      // EXPECT_TRUE on the comparison keeps a failure from printing both 8192-byte strings, as
      // EXPECT_EQ would.
      EXPECT_TRUE(got[0].bytes == data) << "its own copy of the record's data";
    }
    EXPECT_EQ(got[1].k, op::sync);
    EXPECT_EQ(b->get_state(), io::writeback_buf::state::flushed);
    EXPECT_EQ(rlog_->refs(rlog_->seg_no(lsn)), refs0) << "the segment reference went back";
    EXPECT_TRUE(barrier_.empty()) << "the barrier entry was completed";
    EXPECT_EQ(acc_->pending_values(), ++reported) << "its transaction reported as fsync-done";
  }
}

TEST_F(ReplayDataBufList, ACanceledRebuiltBufferReportsNothing) {
  fake_device dev(*rlog_, dm::pool_id(0));
  rm::reservation res;
  ASSERT_TRUE(mem_.try_acquire(4096, res));
  const io::replay_data_buf::owner o{mem_, *acc_, barrier_};
  tq::intrusive_ptr<io::replay_data_buf> b(
      new io::replay_data_buf(io::writeback_device::ref(&dev, tq::ref_action::clone), o, 5,
                              io::range(io::off(0), io::len(4096)), 6 * kBlock, std::move(res)),
      tq::ref_action::adopt);
  // No run_all follows, so the buffer is still unwritten when the log shuts down.
  b->done_dependency();
  wb_.log_shutdown(*rlog_);  // the log goes before the buffer was written
  EXPECT_EQ(b->get_state(), io::writeback_buf::state::canceled);
  // Cancelling must complete the barrier entry as well, or later requests of the device would go
  // on waiting for a write that will not happen.
  EXPECT_TRUE(barrier_.empty());
  // A listed transaction lets a later replay skip its record. Reporting this one would lose the
  // operation, since the store never received it.
  EXPECT_EQ(acc_->pending_values(), 0u);
  EXPECT_TRUE(store_->ops().empty());
}

}  // namespace
