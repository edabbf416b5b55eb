// Buffers that one item writes together: blocks adjacent in a file share a
// pwritev within its bounds, in file order unless two buffers share a
// block (then the queue's order, the newer written last), and a buffer
// written otherwise (runs around a zero block) lets the gathered writes go
// first. Checked by what reaches the recording store: the writes in order,
// and the bytes each file ends with against a model that applies the
// buffers one by one in queue order.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fsstore/writeback_test_util.h"
#include "runtime/tqunistd.h"

namespace {

using namespace wb_test;

class WritebackBatch : public list_fixture {};

constexpr int kFileA = -21, kFileB = -20;

struct BufSpec {
  int fd;
  int64_t block;       // first block in the file
  std::string blocks;  // pattern as make_buf takes it
};

struct Write {
  op::kind k;
  int fd;
  int64_t block, blocks;
};

struct LayoutCase {
  const char* what;
  std::vector<BufSpec> bufs;    // in queue order, each with its own fill
  std::vector<Write> expected;  // what reaches the store, in order
};

// The bytes a file holds after applying `ops` (writes and discards) in order.
std::map<int64_t, std::string> replay(const std::vector<op>& ops, int fd) {
  std::map<int64_t, std::string> file;  // block -> bytes
  for (const op& o : ops) {
    if (o.fd != fd) continue;
    for (int64_t b = 0; b < o.len / kBlock; ++b) {
      if (o.k == op::write)
        file[o.off / kBlock + b] = o.bytes.substr(size_t(b * kBlock), size_t(kBlock));
      else if (o.k == op::discard)
        file[o.off / kBlock + b] = std::string(size_t(kBlock), '\0');
    }
  }
  return file;
}

TEST_F(WritebackBatch, AdjacentBlocksShareAWriteAndTheNewerBlockWins) {
  constexpr int64_t bound = io::writeback_buf::max_write_bytes / kBlock;
  // The long case: 48 blocks, past the bound and within one item's run.
  static_assert(48 > bound && 48 * kBlock <= io::writeback_list::max_run_bytes);
  const std::vector<LayoutCase> cases = {
      {"adjacent, queued out of file order: one write in file order",
       {{kFileA, 2, "D"}, {kFileA, 0, "D"}, {kFileA, 1, "D"}},
       {{op::write, kFileA, 0, 3}}},
      {"a gap splits the writes",
       {{kFileA, 0, "D"}, {kFileA, 1, "DD"}, {kFileA, 4, "D"}, {kFileA, 5, "D"}},
       {{op::write, kFileA, 0, 3}, {op::write, kFileA, 4, 2}}},
      {"one block queued twice: queue order, the newer written last",
       {{kFileA, 0, "D"}, {kFileA, 1, "D"}, {kFileA, 0, "D"}},
       {{op::write, kFileA, 0, 2}, {op::write, kFileA, 0, 1}}},
      {"a newer buffer over an older one that starts later",
       {{kFileA, 1, "D"}, {kFileA, 0, "DDD"}},
       {{op::write, kFileA, 1, 1}, {op::write, kFileA, 0, 3}}},
      {"longer than the bound: split at it",
       {{kFileA, 0, "DDDD"}, {kFileA, 4, "DDDD"}, {kFileA, 8, "DDDD"}, {kFileA, 12, "DDDD"},
        {kFileA, 16, "DDDD"}, {kFileA, 20, "DDDD"}, {kFileA, 24, "DDDD"}, {kFileA, 28, "DDDD"},
        {kFileA, 32, "DDDD"}, {kFileA, 36, "DDDD"}, {kFileA, 40, "DDDD"}, {kFileA, 44, "DDDD"}},
       {{op::write, kFileA, 0, bound}, {op::write, kFileA, bound, 48 - bound}}},
      {"blocks of two files: one write per file, never across",
       {{kFileB, 2, "D"}, {kFileA, 0, "D"}, {kFileB, 3, "D"}, {kFileA, 1, "D"}},
       {{op::write, kFileA, 0, 2}, {op::write, kFileB, 2, 2}}},
      {"same offsets in two files are no overlap",
       {{kFileA, 1, "D"}, {kFileB, 1, "D"}, {kFileA, 0, "D"}},
       {{op::write, kFileA, 0, 2}, {op::write, kFileB, 1, 1}}},
      {"a zero block between: what came before goes first",
       {{kFileA, 1, "D"}, {kFileA, 0, "D"}, {kFileA, 0, "Z"}, {kFileA, 2, "D"}, {kFileA, 3, "D"}},
       {{op::write, kFileA, 0, 2}, {op::discard, kFileA, 0, 1}, {op::write, kFileA, 2, 2}}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    fake_device a(log_, dm::pool_id(0), kFileA), b(log_, dm::pool_id(0), kFileB, false, 8);
    store_->clear();
    std::vector<buf_ref> bufs;
    std::map<int, std::map<int64_t, std::string>> model;
    char fill = 'a';
    for (const BufSpec& s : c.bufs) {
      buf_ref buf = make_buf(s.fd == kFileA ? a : b, s.block * kBlock, s.blocks, fill);
      fill = char(fill + 3);
      const std::string bytes = buf->bytes();
      for (size_t k = 0; k < s.blocks.size(); ++k)
        model[s.fd][s.block + int64_t(k)] = bytes.substr(k * size_t(kBlock), size_t(kBlock));
      bufs.push_back(std::move(buf));
    }
    for (auto& buf : bufs) buf->done_dependency();
    wb_.write_data_all();
    for (size_t i = 0; i < bufs.size(); ++i) EXPECT_EQ(bufs[i]->write_dones.load(), 1) << "buffer " << i;

    std::vector<Write> got;
    const std::vector<op> ops = store_->ops();
    for (const op& o : ops)
      if (o.k != op::sync) got.push_back({o.k, o.fd, o.off / kBlock, o.len / kBlock});
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].k, c.expected[i].k) << "op " << i;
      EXPECT_EQ(got[i].fd, c.expected[i].fd) << "op " << i;
      EXPECT_EQ(got[i].block, c.expected[i].block) << "op " << i;
      EXPECT_EQ(got[i].blocks, c.expected[i].blocks) << "op " << i;
    }
    for (int fd : {kFileA, kFileB}) EXPECT_TRUE(replay(ops, fd) == model[fd]) << "the bytes of file " << fd;

    settle(wb_);
    for (auto& buf : bufs) EXPECT_EQ(buf->flushed.load(), 1);
    EXPECT_EQ(pending_items(), baseline_);
  }
}

// A pwritev that writes only the first iovec of a longer list.
ssize_t short_pwritev(int fd, const iovec* iov, int iovcnt, off_t off) {
  return iovcnt > 1 ? ::pwrite(fd, iov[0].iov_base, iov[0].iov_len, off)
                    : tq::system_file_syscalls().pwritev(fd, iov, iovcnt, off);
}

// A shared write that stops in the middle fails as a buffer's own write
// does: reported with the whole write's range, the process ends, and no
// buffer of it was told it reached the file.
TEST_F(WritebackBatch, AShortSharedWriteIsReportedAndNoBufferCompletes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char path[] = "/tmp/tq-wb-batch-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  EXPECT_DEATH(
      {
        tq::file_syscalls calls{};
        calls.pwritev = short_pwritev;
        tq::set_file_syscalls(calls);
        fake_device dev(log_, dm::pool_id(0), fd);
        std::vector<buf_ref> bufs;
        for (int64_t i : {1, 0, 2}) {
          bufs.push_back(make_buf(dev, i * kBlock, "D"));
          bufs.back()->on_write_done = [](test_buf& b) {
            fprintf(stderr, "written at %ld\n", long(b.offset().to_ulong()));
          };
        }
        for (auto& b : bufs) b->done_dependency();
        wb_.write_data_all();
      },
      testing::AllOf(testing::ContainsRegex("write failed at 0 for 12288 bytes, written: 4096 \\(short write\\)"
                                            ".*\n.*unrecoverable node error 1 at .*pwritev"),
                     testing::Not(testing::HasSubstr("written at"))));
  ::close(fd);
}

}  // namespace
