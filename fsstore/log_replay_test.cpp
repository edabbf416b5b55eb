// Write-log replay on logs made with the test builder: the valid range of
// logs that never wrapped and of wrapped ones, a 3 GiB log past the 2 GiB
// mark, which transactions are handed over (commit records, commit flags,
// none, an update_config in the range), records joined from pieces, the
// results of handlers, empty logs, damaged pages, the live state after
// replay and the upgrade of older logs to version 8.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fsstore/log.h"
#include "fsstore/log_replay.h"
#include "fsstore/log_test_env.h"
#include "fsstore/log_test_util.h"
#include "fsstore/log_test_writer.h"
#include "runtime/tqunistd.h"

namespace {

using log_test::page;
using log_test::stream;
constexpr uint32_t kPage = 4096;
using placed_pages = std::vector<std::pair<uint64_t, const page*>>;

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 13 + seed * 101 + 7) & 0xff);
  return s;
}

// One record handed to a handler.
struct Call {
  uint64_t lsn;
  uint32_t type;
  uint64_t txid;
  std::string payload;
  bool operator==(const Call&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "{lsn " << c.lsn << " type " << c.type << " tx " << c.txid << " len " << c.payload.size() << "}";
}

class LogReplay : public testing::Test {
 protected:
  // Writes the log file and opens it with handlers that note every call
  // of both passes.
  Log& open(uint32_t version, uint64_t size, const placed_pages& pages = {}, bool write = true) {
    if (write || path_.empty()) path_ = dir_.path + "/log";
    if (write) {
      EXPECT_TRUE(log_test::write_log_file(path_, log_test::file_header(version, size), size, pages));
    }
    log_ = std::make_unique<Log>(Log::options{}, path_);
    quiet([&] { EXPECT_EQ(log_->init(), 0); });
    for (auto t : {Log::RecordType::user_data, Log::RecordType::discard, Log::RecordType::timestamp,
                   Log::RecordType::timestamp_done})
      log_->register_replay_handler(t, [this](uint64_t lsn, Log::Record& r, void* d) -> tq::Status {
        calls_.push_back({lsn, uint32_t(r.get_type()), r.txid_, std::string(static_cast<char*>(d), r.len_)});
        return handler_result_;
      });
    for (auto t : {Log::RecordType::user_data_stable, Log::RecordType::fsync_done, Log::RecordType::user_data})
      log_->register_pass_1_replay_handler(t, [this](uint64_t lsn, Log::Record& r, void*) -> tq::Status {
        pass1_.push_back({lsn, uint32_t(r.get_type()), r.txid_, {}});
        return -5;  // ignored
      });
    log_->register_finalize_replay_handler([this] { ++finalized_; });
    return *log_;
  }
  template <class F>
  static std::string quiet(F&& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
  }
  tq::Status replay() {
    tq::Status st;
    log_output_ = quiet([&] { st = log_->replay(); });
    return st;
  }
  std::vector<uint8_t> read_at(uint64_t off, size_t n) const {
    std::vector<uint8_t> b(n);
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::pread(fd, b.data(), n, off_t(off)), ssize_t(n));
    ::close(fd);
    return b;
  }

  log_test::temp_dir dir_;
  std::string path_;
  std::unique_ptr<Log> log_;
  std::vector<Call> calls_, pass1_;
  tq::Status handler_result_;
  int finalized_ = 0;
  std::string log_output_;
};

// Each page of a stream gets one committed user_data record of its own.
void one_record_per_page(stream& s, size_t pages, uint64_t txid, std::vector<Call>* expect) {
  for (size_t i = 0; i < pages; ++i) {
    const std::string p = pattern(100 + i % 50, uint32_t(txid + i));
    const uint64_t lsn = s.record(log_test::t_user_data, p, txid + i, true);
    if (expect) expect->push_back({lsn, 5, txid + i, p});
    s.close_page();
  }
}

TEST_F(LogReplay, NeverWrapped) {
  struct Case {
    const char* what;
    uint64_t size_pages;
    size_t written;  // pages 0 .. written-1
  };
  const Case cases[] = {
      {"written up to page 10", 64, 11},
      {"every page", 64, 64},
      {"buffers of three pages, the last one shorter", 208, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls_.clear();
    stream s(kPage, 8, 0);
    std::vector<Call> expect;
    one_record_per_page(s, c.written, 1000, &expect);
    auto pages = s.placed();
    pages.pop_back();  // the open page after the last one is not written
    Log& log = open(8, c.size_pages * kPage, pages);
    {
      Log::Iterator it(log, true);
      EXPECT_EQ(it.first_page(), 0u);
      EXPECT_EQ(it.last_page(), c.written * kPage);
    }
    ASSERT_EQ(replay(), 0);
    EXPECT_EQ(calls_, expect);
    EXPECT_NE(log_output_.find("never wrapped first 0 last " + std::to_string(c.written)), std::string::npos)
        << log_output_;
    // Live after the last valid page.
    EXPECT_EQ(log.lsn(), c.written * kPage + 32);
    EXPECT_EQ(log.stable_lsn(), c.written * kPage);
    EXPECT_EQ(log.unscheduled_lsn(), c.written * kPage);
    EXPECT_EQ(finalized_, 1);
    finalized_ = 0;
  }
}

// 64 pages, four per segment. The first pass wrote every page; the second
// has come up to the third page of segment 5 (page 22). A record of the
// first pass starts in page 23 and ends in page 24, where the range now
// begins: its tail is skipped.
TEST_F(LogReplay, WrappedStartsAtTheSegmentAfterTheNewestPage) {
  const uint64_t n = 64, size = n * kPage;
  stream first(kPage, 8, 0);
  std::vector<Call> expect_first, expect;
  one_record_per_page(first, 23, 1, nullptr);
  const std::string split = pattern(6000, 77);
  first.record(log_test::t_user_data, split, 500);
  first.commit(500);  // committed inside the range: still only a tail there
  first.close_page();
  one_record_per_page(first, n - 25, 600, &expect_first);
  stream second(kPage, 8, size);
  one_record_per_page(second, 23, 2000, &expect);
  placed_pages pages = first.placed();
  pages.resize(n);
  auto p2 = second.placed();
  p2.pop_back();
  pages.insert(pages.end(), p2.begin(), p2.end());
  Log& log = open(8, size, pages);
  {
    Log::Iterator it(log, true);
    EXPECT_EQ(it.first_page(), 24 * kPage);
    EXPECT_EQ(it.last_page(), size + 23 * kPage);
    // The range's first piece is the fragment.
    ASSERT_TRUE(it.valid());
    EXPECT_EQ(it.lsn(), 24 * kPage + 32);
    EXPECT_EQ(it.rec().get_type(), Log::RecordType::fragment);
  }
  ASSERT_EQ(replay(), 0);
  expect_first.insert(expect_first.end(), expect.begin(), expect.end());
  EXPECT_EQ(calls_, expect_first);
  EXPECT_NE(log_output_.find("log " + path_ + " first 24 last 87"), std::string::npos) << log_output_;
  EXPECT_EQ(log.lsn(), size + 23 * kPage + 32);
  EXPECT_EQ(log.seg_no(log.lsn()), 5);
}

// A data area of 3 GiB written from LSN 0 to just past 2 GiB: LSNs and
// offsets past 2^31 compare in full.
TEST_F(LogReplay, ThreeGibNeverWrappedSparse) {
  const uint64_t size = 3ull << 30, written = (2ull << 30) / kPage + 16;
  // In memory where there is a tmpfs: 2 GiB of pages need not go to disk.
  struct shm_dir {
    std::string path;
    shm_dir() {
      std::string t = "/dev/shm/tqlog.XXXXXX";
      if (mkdtemp(t.data()) != nullptr) path = t;
    }
    ~shm_dir() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } shm;
  path_ = (shm.path.empty() ? dir_.path : shm.path) + "/log";
  ASSERT_TRUE(log_test::write_log_file(path_, log_test::file_header(8, size), size));
  {
    // Empty pages, 256 to a write, then one record in the last page.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // An empty version-8 page: its checksum over no pieces is 0.
    std::vector<uint8_t> buf(256 * kPage);
    for (uint64_t p0 = 0; p0 + 1 < written; p0 += 256) {
      const uint64_t count = std::min<uint64_t>(256, written - 1 - p0);
      for (uint64_t i = 0; i < count; ++i) {
        uint8_t* h = buf.data() + i * kPage;
        log_test::put32(h, log_test::page_magic | 8u << 24);
        log_test::put32(h + 4, 32);
        log_test::put64(h + 8, (p0 + i) * kPage);
      }
      ASSERT_EQ(::pwrite(fd, buf.data(), count * kPage, off_t(4096 + p0 * kPage)), ssize_t(count * kPage));
    }
    page last(kPage, 8, (written - 1) * kPage);
    last.piece(log_test::t_user_data, std::string("past two GiB"), 77, false, true).seal();
    ASSERT_EQ(::pwrite(fd, last.data(), kPage, off_t(4096 + (written - 1) * kPage)), ssize_t(kPage));
    ::close(fd);
  }
  Log& log = open(8, size, {}, false);
  ASSERT_EQ(replay(), 0);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], (Call{(written - 1) * kPage + 32, 5, 77, "past two GiB"}));
  EXPECT_EQ(log.lsn(), written * kPage + 32);
  EXPECT_GT(log.lsn(), 1ull << 31);
}

TEST_F(LogReplay, WhichTransactionsAreHandedOver) {
  stream s(kPage, 8, 0);
  std::vector<Call> expect;
  auto rec = [&](uint32_t type, uint64_t tx, size_t len, bool flag, bool replayed) {
    const std::string p = pattern(len, uint32_t(tx * 3 + len));
    const uint64_t lsn = s.record(type, p, tx, flag);
    if (replayed) expect.push_back({lsn, type, tx, p});
  };
  rec(log_test::t_user_data, 13, 100, false, false);
  rec(log_test::t_discard, 13, 40, false, false);
  s.commit(13);  // committed before the upgrade: not replayed
  s.record(log_test::t_update_config, std::string(16, '\0'), 16);
  s.commit(16);
  rec(log_test::t_user_data, 10, 300, false, false);  // no commit anywhere
  rec(log_test::t_user_data, 11, 200, true, true);  // committed by its record's flag
  rec(log_test::t_timestamp, 12, 500, false, true);
  rec(log_test::t_timestamp_done, 12, 30, false, true);
  s.commit(12);
  rec(log_test::t_fsync_done, 14, 16, true, false);  // pass 1 only
  rec(log_test::t_user_data_stable, 15, 24, false, false);
  rec(log_test::t_user_data, 17, 9000, false, true);  // in three pieces, handed over once
  rec(log_test::t_discard, 18, 50, false, false);      // its commit is after the range
  s.commit(17);
  s.close_page();
  const uint64_t end = s.lsn() - 32;
  s.commit(18);  // in a page that is not written
  auto pages = s.placed();
  pages.pop_back();
  Log& log = open(8, 64 * kPage, pages);
  ASSERT_EQ(replay(), 0);
  EXPECT_EQ(calls_, expect);
  ASSERT_EQ(calls_.back().payload.size(), 9000u);
  EXPECT_EQ(log.stable_lsn(), end);
  // Pass 1 saw its types whether committed or not, in log order.
  std::vector<uint64_t> p1;
  for (auto& c : pass1_) p1.push_back(c.txid);
  EXPECT_EQ(p1, (std::vector<uint64_t>{13, 10, 11, 14, 15, 17}));
}

TEST_F(LogReplay, ARecordOverThreePagesIsHandedOverOnce) {
  stream s(kPage, 8, 3 * kPage);  // a fresh log's first pages are 0..2
  stream head(kPage, 8, 0);
  one_record_per_page(head, 3, 1, nullptr);
  const std::string p = pattern(10000, 4);
  const uint64_t lsn = s.record(log_test::t_user_data, p, 9, true);
  s.close_page();
  placed_pages pages = head.placed();
  pages.pop_back();
  auto tail = s.placed();
  tail.pop_back();
  pages.insert(pages.end(), tail.begin(), tail.end());
  EXPECT_EQ(s.pages().size(), 4u);  // three pages of the record and the open one
  open(8, 64 * kPage, pages);
  ASSERT_EQ(replay(), 0);
  ASSERT_EQ(calls_.size(), 4u);
  EXPECT_EQ(calls_[3], (Call{lsn, 5, 9, p}));
  // The same record whose last piece never reached the disk is dropped.
  calls_.clear();
  tail.pop_back();
  pages = head.placed();
  pages.pop_back();
  pages.insert(pages.end(), tail.begin(), tail.end());
  open(8, 64 * kPage, pages);
  ASSERT_EQ(replay(), 0);
  EXPECT_EQ(calls_.size(), 3u);
}

TEST_F(LogReplay, ResultsThatEndTheReplay) {
  struct Case {
    const char* what;
    uint32_t type;
    tq::Status handler;
    tq::Status result;
    size_t calls;
    int finalized;
  };
  const Case cases[] = {
      {"a record of type 11", 11, 0, tq::Status::invalid_value, 1, 0},
      {"a record of a type far above", 0x1FFFFFFF, 0, tq::Status::invalid_value, 1, 0},
      {"a handler's -5 stops at its record", log_test::t_user_data, tq::Status::io_error, tq::Status::io_error, 1, 0},
      {"a handler's 0", log_test::t_user_data, 0, 0, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls_.clear();
    finalized_ = 0;
    handler_result_ = c.handler;
    stream s(kPage, 8, 0);
    s.record(log_test::t_user_data, "first", 1, true);
    s.record(c.type, "second", 2, true);
    s.record(log_test::t_user_data, "third", 3, true);
    s.close_page();
    auto pages = s.placed();
    pages.pop_back();
    open(8, 64 * kPage, pages);
    EXPECT_EQ(replay(), c.result);
    EXPECT_EQ(calls_.size(), c.calls);
    EXPECT_EQ(finalized_, c.finalized);
  }
}

TEST_F(LogReplay, EmptyLogsStartAtLsnZero) {
  struct Case {
    const char* what;
    bool zero_filled;
    int finalized;  // a sparse file is found empty before any callback
  };
  for (const Case c : {Case{"sparse", false, 0}, Case{"zero-filled", true, 1}}) {
    SCOPED_TRACE(c.what);
    finalized_ = 0;
    const uint64_t size = 64 * kPage;
    path_ = dir_.path + "/log";
    ASSERT_TRUE(log_test::write_log_file(path_, log_test::file_header(8, size), size));
    if (c.zero_filled) {
      int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      std::vector<uint8_t> zeros(size, 0);
      ASSERT_EQ(::pwrite(fd, zeros.data(), size, 4096), ssize_t(size));
      ::close(fd);
    }
    Log& log = open(8, size, {}, false);
    ASSERT_EQ(replay(), 0);
    EXPECT_EQ(log.lsn(), 32u);
    EXPECT_EQ(log.stable_lsn(), 0u);
    EXPECT_EQ(log.available(), 15 * size / 16);
    EXPECT_EQ(finalized_, c.finalized);
    EXPECT_EQ(log_output_.find("empty log") != std::string::npos, !c.zero_filled) << log_output_;
  }
}

TEST_F(LogReplay, NewTransactionsAreAboveEveryReplayedId) {
  const uint64_t high = (1ull << 40) + 5;
  stream s(kPage, 8, 0);
  s.record(log_test::t_user_data, "x", 3, true);
  s.record(log_test::t_user_data, "never committed", high, false);
  s.record(log_test::t_pad, "", ~uint64_t(0));  // the pad id is not an id
  s.close_page();
  auto pages = s.placed();
  pages.pop_back();
  open(8, 64 * kPage, pages);
  ASSERT_EQ(replay(), 0);
  Tx tx(nullptr);
  EXPECT_GT(tx.id(), high);
  EXPECT_LT(tx.id(), high + 1000);
}

// Damaged pages are reported as the node's metadata errors; when the
// report returns (here) the replay gives up with -5.
TEST_F(LogReplay, DamagedPages) {
  struct Case {
    const char* what;
    uint32_t version;
    std::function<void(std::vector<page>&)> damage;
    int32_t alert;
    std::string line;
  };
  const Case cases[] = {
      {"a payload byte changed under the checksum", 8,
       [](std::vector<page>& p) { p[2].data()[p[2].payload_offset(0)] ^= 1; }, tq::node_alert_log_checksum_failure,
       "Log page checksum incorrect at lsn: 8192"},
      {"no magic on a page that carries an LSN", 8, [](std::vector<page>& p) { p[3].data()[0] = 'X'; },
       tq::node_alert_invalid, "Log page header magic incorrect at 12288"},
      {"a page version of 9", 8, [](std::vector<page>& p) { p[1].data()[3] = 9; }, tq::node_alert_invalid,
       "Unsupported log page header version 9, current version 8 at 4096"},
      {"an LSN that belongs elsewhere", 8, [](std::vector<page>& p) { log_test::put64(p[2].data() + 8, 4 * 4096); },
       tq::node_alert_invalid, "Log page lsn 16384 does not belong at 8192"},
      {"a record past used_ in an unchecked page", 5,
       [](std::vector<page>& p) { log_test::put32(p[1].data() + 16 + 4, 5000); }, tq::node_alert_invalid,
       "Log page at lsn 4096 is damaged: record past used"},
      {"used_ past the page", 5, [](std::vector<page>& p) { log_test::put32(p[2].data() + 4, 5000); },
       tq::node_alert_invalid, "Log page at lsn 8192 is damaged: bad used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls_.clear();
    stream s(kPage, c.version, 0);
    one_record_per_page(s, 5, 1, nullptr);
    auto placed = s.placed();
    placed.pop_back();
    c.damage(s.pages());
    log_test::report_recorder rec;
    open(c.version, 64 * kPage, placed);
    EXPECT_EQ(replay(), tq::Status::io_error);
    ASSERT_EQ(rec.reports().size(), 1u);
    EXPECT_EQ(rec.reports()[0].state, tq::node_err_metadata);
    EXPECT_EQ(rec.reports()[0].alert, c.alert);
    EXPECT_NE(log_output_.find("level=ERROR msg=\"" + c.line), std::string::npos) << log_output_;
    EXPECT_EQ(finalized_, 0);
  }
}

// A power cut in the middle of a page write leaves the page's header sector
// on disk with the rest of it old: damaged pages at the end of the range,
// with no whole page after them, end the range (their records were never
// synced) and the log goes on from the first of them; damage followed by a
// whole page is still refused. The next replay agrees, and a transaction
// written after the cut is found after the kept records.
TEST_F(LogReplay, ATornTailEndsTheRangeDamageBeforeAWholePageIsRefused) {
  // Keeps the first `sectors` 512-byte sectors of the page, the rest as the
  // place held before (zeros in the log's first pass).
  const auto tear = [](page& p, int sectors) { memset(p.data() + sectors * 512, 0, kPage - sectors * 512); };
  struct Case {
    const char* what;
    uint32_t version;
    std::function<void(std::vector<page>&)> damage;
    uint64_t end;  // the page the range ends at; 0: refused
  };
  const Case cases[] = {
      {"the last page torn after its first sector", 8, [&](std::vector<page>& p) { tear(p[4], 1); }, 4},
      {"the last page torn after seven sectors", 8,
       [&](std::vector<page>& p) {
         tear(p[4], 7);
         p[4].data()[kPage - 1] = 1;  // the old byte was not zero
       },
       4},
      {"an unchecked last page with a record past used", 5,
       [](std::vector<page>& p) { log_test::put32(p[4].data() + 16 + 4, 5000); }, 4},
      {"the last two pages torn", 8,
       [&](std::vector<page>& p) {
         tear(p[3], 2);
         tear(p[4], 1);
         p[4].data()[600] = 9;
       },
       3},
      {"a torn page followed by a whole one", 8, [&](std::vector<page>& p) { p[3].data()[3000] ^= 1; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls_.clear();
    finalized_ = 0;
    stream s(kPage, c.version, 0);
    std::vector<Call> expect;
    for (size_t i = 0; i < 5; ++i) {
      // Each record fills its page, so that a tear reaches it.
      const std::string p = pattern(3500, uint32_t(i));
      const uint64_t lsn = s.record(log_test::t_user_data, p, 20 + i, true);
      expect.push_back({lsn, 5, 20 + i, p});
      s.close_page();
    }
    auto placed = s.placed();
    placed.pop_back();
    c.damage(s.pages());
    log_test::report_recorder rec;
    log_test::log_writer writer;  // the upgrade of an older log writes
    Log& log = open(c.version, 64 * kPage, placed);
    if (c.end == 0) {
      EXPECT_EQ(replay(), tq::Status::io_error);
      EXPECT_EQ(rec.reports().size(), 1u);
      EXPECT_EQ(finalized_, 0);
      continue;
    }
    {
      Log::Iterator it(log, true);
      EXPECT_EQ(it.last_page(), c.end * kPage);
    }
    ASSERT_EQ(replay(), 0);
    EXPECT_EQ(rec.reports().size(), 0u);
    expect.resize(c.end);
    EXPECT_EQ(calls_, expect);
    EXPECT_NE(log_output_.find("damaged pages at the end of the valid range from lsn " + std::to_string(c.end * kPage)),
              std::string::npos)
        << log_output_;
    // An older log goes on after its upgrade's record.
    if (c.version == 8) EXPECT_EQ(log.lsn(), c.end * kPage + 32) << "the log goes on at the torn page";
    log.shutdown();
    if (c.version != 8) continue;

    // A transaction written after the cut joins the range after the kept
    // records; nothing of the torn pages comes back.
    calls_.clear();
    open(8, 64 * kPage, {}, false);
    ASSERT_EQ(replay(), 0);
    EXPECT_EQ(calls_, expect);
    Tx tx(nullptr);
    ASSERT_TRUE(log_->try_reserve(tx, 1, 100));
    const std::string p = "after the cut";
    const iovec iov{const_cast<char*>(p.data()), p.size()};
    const uint64_t lsn = log_->writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0,
                                      Log::add_commit | Log::do_sync);
    ASSERT_EQ(log_->tx_wait_sync(tx), 0);
    log_->shutdown();
    calls_.clear();
    open(8, 64 * kPage, {}, false);
    ASSERT_EQ(replay(), 0);
    EXPECT_EQ(rec.reports().size(), 0u);
    expect.push_back({lsn, 5, tx.id(), p});
    EXPECT_EQ(calls_, expect);
    log_->shutdown();
  }
}

// A batch that reached the disk while the one before it did not leaves
// pages past the end of the range with the very LSNs the log writes next.
// Replay clears them: once the log has written up to them again they must
// not join the range (their commits would commit, their fragments continue
// the new records). A cleared page must also leave the range of a replay
// right after (nothing written since) where it was: zeros in the log's
// first pass, an empty page with the previous pass's LSN after a wrap.
TEST_F(LogReplay, PagesPastALostBatchAreCleared) {
  struct Case {
    const char* what;
    uint64_t lost;      // the place of the lost page
    uint64_t newest;    // pages written after it, up to this place
    bool wrapped;       // a first pass over all 64 pages came before
    uint64_t first;     // the range, as page LSNs
  };
  const uint64_t n = 64;
  const Case cases[] = {
      {"in the first pass", 5, 8, false, 0},
      {"after a wrap, up to a later segment", 22, 29, true, 32},  // the newest page is in segment 7
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls_.clear();
    const uint64_t base = c.wrapped ? n : 0;  // LSN of place 0 in the last pass
    stream first(kPage, 8, 0), last(kPage, 8, base * kPage);
    std::vector<Call> expect, older;
    if (c.wrapped) one_record_per_page(first, n, 1000, &older);
    one_record_per_page(last, c.newest + 1, 10, &expect);
    expect.resize(c.lost);
    placed_pages pages;
    if (c.wrapped) {
      pages = first.placed();
      pages.pop_back();
      // The range starts at place `first`: the older pass from there on.
      expect.insert(expect.begin(), older.begin() + c.first, older.end());
    }
    auto p2 = last.placed();
    p2.pop_back();
    p2.erase(p2.begin() + c.lost);
    pages.insert(pages.end(), p2.begin(), p2.end());
    Log& log = open(8, n * kPage, pages);
    const uint64_t end = (base + c.lost) * kPage;
    ASSERT_EQ(replay(), 0);
    EXPECT_EQ(calls_, expect);
    EXPECT_EQ(log.lsn(), end + 32);
    EXPECT_NE(log_output_.find("clearing " + std::to_string(c.newest - c.lost) + " pages written past the end"),
              std::string::npos)
        << log_output_;
    for (uint64_t p = c.lost + 1; p <= c.newest; ++p) {
      SCOPED_TRACE(p);
      const auto pg = read_at(4096 + p * kPage, kPage);
      if (!c.wrapped) {
        EXPECT_EQ(pg, std::vector<uint8_t>(kPage, 0));
      } else {
        page want(kPage, 8, p * kPage);
        EXPECT_EQ(pg, want.seal().bytes());
      }
    }
    log.shutdown();

    // Replayed again at once: the range still ends where it did, and holds
    // what it held (with, after a wrap, the older pass from an earlier
    // segment on: the newest page is no longer the one that was cleared).
    const std::vector<Call> before = calls_;
    calls_.clear();
    open(8, n * kPage, {}, false);
    {
      Log::Iterator it(*log_, true);
      EXPECT_EQ(it.last_page(), end);
    }
    ASSERT_EQ(replay(), 0);
    ASSERT_GE(calls_.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), calls_.end() - before.size()));
    EXPECT_EQ(log_output_.find("clearing"), std::string::npos) << "nothing left to clear";

    // The log writes the lost place again, with a record that commits: the
    // range ends after it.
    log_test::log_writer writer;
    Tx tx(nullptr);
    ASSERT_TRUE(log_->try_reserve(tx, 1, 100));
    const std::string p = "written again";
    const iovec iov{const_cast<char*>(p.data()), p.size()};
    const uint64_t lsn = log_->writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0,
                                      Log::add_commit | Log::do_sync);
    ASSERT_EQ(log_->tx_wait_sync(tx), 0);
    EXPECT_EQ(log_->stable_lsn(), end + kPage);
    log_->shutdown();
    const std::vector<Call> again = calls_;
    calls_.clear();
    open(8, n * kPage, {}, false);
    {
      Log::Iterator it(*log_, true);
      EXPECT_EQ(it.last_page(), end + kPage);
    }
    ASSERT_EQ(replay(), 0);
    ASSERT_FALSE(calls_.empty());
    EXPECT_EQ(calls_.back(), (Call{lsn, 5, tx.id(), p}));
    EXPECT_EQ(calls_.size(), again.size() + 1);
    log_->shutdown();
  }
}

// A log of version 5, 6 or 7 is replayed, then upgraded: the header says 8
// with the size, and the log goes on after an update_config record in a
// version-8 page. Only what comes after the upgrade is replayed next time.
TEST_F(LogReplay, UpgradeToVersion8) {
  for (uint32_t version : {5u, 6u, 7u}) {
    SCOPED_TRACE(version);
    calls_.clear();
    const uint64_t size = 64 * kPage;
    stream s(kPage, version, 0);
    std::vector<Call> old;
    one_record_per_page(s, 3, 100, &old);
    auto pages = s.placed();
    pages.pop_back();
    log_test::log_writer writer;
    Log& log = open(version, size, pages);
    ASSERT_EQ(replay(), 0);
    EXPECT_EQ(calls_, old);
    EXPECT_NE(log_output_.find("Log:update_config: version " + std::to_string(version) + "->8"), std::string::npos);
    auto hdr = read_at(0, 16);
    const auto want = log_test::file_header(8, size);
    EXPECT_EQ(hdr, std::vector<uint8_t>(want.begin(), want.begin() + 16));
    EXPECT_EQ(log.disk_header().version_, 8u);
    EXPECT_EQ(log.page_hdr_size(), 32u);
    // The update_config record opens page 3, a version-8 page.
    auto pg = read_at(4096 + 3 * kPage, kPage);
    EXPECT_EQ(pg[3], 8);
    EXPECT_EQ(log_test::get32(pg.data() + 32), log_test::record_word(log_test::t_update_config, false, false, false));
    EXPECT_EQ(memcmp(pg.data() + 48, hdr.data(), 16), 0);

    Tx tx(nullptr);
    ASSERT_TRUE(log.try_reserve(tx, 1, 10));
    const std::string p = "after the upgrade";
    const iovec iov{const_cast<char*>(p.data()), p.size()};
    const uint64_t lsn = log.writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0, 0);
    ASSERT_EQ(log.commit(tx, true), 0);
    log.shutdown();

    calls_.clear();
    open(8, size, {}, false);
    ASSERT_EQ(replay(), 0);
    EXPECT_EQ(calls_, (std::vector<Call>{{lsn, 5, tx.id(), p}}));
    EXPECT_EQ(log_output_.find("update_config"), std::string::npos);
  }
}

// The upgrade with records already in the page being filled keeps them: the
// page is closed with a pad in its own version (and its checksum), the
// update_config record opens a version-8 page, and the new header of a log
// file is synced after it is written.
TEST_F(LogReplay, UpgradeKeepsRecordsOfThePageBeingFilled) {
  const uint64_t size = 64 * kPage;
  open(7, size, {});
  Log& log = *log_;
  log.init_new_page(0);
  log.calc_available();
  log_test::log_writer writer;
  Tx tx(nullptr);
  ASSERT_TRUE(log.try_reserve(tx, 1, 300));
  const std::string p = pattern(300, 5);
  const iovec iov{const_cast<char*>(p.data()), p.size()};
  (void)log.writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), p.size(), 0, 0);
  log.unreserve(tx);
  struct Waiter : Log::waiter {
    std::atomic<int> told{0};
    void wait_done() override { ++told; }
    void release() override {}
  } w;
  log.add_sync_waiter(w, tx.commit_lsn());

  static std::vector<std::string> calls;
  calls.clear();
  tq::file_syscalls layer{};
  layer.pwrite = [](int fd, const void* b, size_t n, off_t off) {
    calls.push_back("pwrite " + std::to_string(off));
    return ::pwrite(fd, b, n, off);
  };
  layer.fsync = [](int fd) {
    calls.push_back("fsync");
    return ::fsync(fd);
  };
  const tq::file_syscalls prev = tq::set_file_syscalls(layer);
  tq::Status st;
  quiet([&] { st = log.update_config(); });
  tq::set_file_syscalls(prev);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(w.told.load(), 1);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "pwrite 0");
  EXPECT_EQ(calls.back(), "fsync");

  stream s(kPage, 7, 0);
  s.record(log_test::t_user_data, p, tx.id());
  s.close_page();
  auto placed = s.placed();
  EXPECT_EQ(read_at(4096, kPage), placed[0].second->bytes());
  auto pg = read_at(4096 + kPage, kPage);
  EXPECT_EQ(pg[3], 8);
  EXPECT_EQ(log_test::get32(pg.data() + 32), log_test::record_word(log_test::t_update_config, false, false, false));
  EXPECT_EQ(read_at(0, 8), std::vector<uint8_t>({'L', 'O', 'G', 0, 8, 0, 0, 0}));
}

}  // namespace
