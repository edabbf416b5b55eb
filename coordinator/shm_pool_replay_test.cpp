// Replay of the write-log pool after a restart: a child process logs writes
// and ends at a chosen step, a fresh pool object replays what it left; and
// hand-built logs that contradict themselves are refused at start.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "coordinator/shm_pool.h"
#include "coordinator/shm_pool_test_util.h"
#include "coordinator/shm_replay_buf.h"
#include "runtime/thread_ids.h"

namespace {

using namespace shm::testing;
using shm::buf_pool;
using log_record_type = buf_pool::log_record_type;

constexpr uint32_t me = 1, other = 2;

// One write the child logs: its node, its pages (indexes in the data area)
// or a discard's block count.
struct Planned {
  uint32_t node;
  std::vector<uint32_t> pages;
  uint16_t discard_blocks = 0;
};
// uids follow the order: 1 other node, 2 and 3 writes, 4 a discard, 5 the
// write the crash step applies to.
const std::vector<Planned> plan = {
    {other, {0, 1}}, {me, {10, 11}}, {me, {20, 21, 22}}, {me, {}, 8}, {me, {30, 31}},
};
uint64_t seed(uint64_t uid, uint64_t block) { return uid * 100 + block; }
BlockChecksum sum_of(uint64_t uid, uint64_t block) { return BlockChecksum(0xC0DE0000 + seed(uid, block)); }

enum class step { before_type_store, after_type_store, after_completed, after_mark_freed };

[[noreturn]] void quit() { ::_exit(0); }

// In a child: formats the pool at `path`, logs the plan and ends at `at`
// during or after the last write. Never returns.
[[noreturn]] void child_logs(const std::string& path, step at) {
  buf_pool p;
  if (p.init(3, conf_for(small_geom()), path.c_str(), false, false) != 0) ::_exit(2);
  rm::reservation res;
  for (size_t w = 0; w < plan.size(); ++w) {
    const uint64_t uid = w + 1;
    const Planned& pl = plan[w];
    if (!p.log_try_reserve(res)) ::_exit(3);
    std::vector<iovec> iov;
    std::vector<BlockChecksum> sums;
    for (size_t b = 0; b < pl.pages.size(); ++b) {
      char* page = p.data_area() + 4096ull * pl.pages[b];
      for (uint64_t k = 0; k < 4096; k += 8) {
        const uint64_t v = seed(uid, b) * 1000003 + k;
        std::memcpy(page + k, &v, 8);
      }
      iov.push_back(iovec{page, 4096});
      sums.push_back(sum_of(uid, b));
    }
    net::Timestamp ts;
    ts.version_ = 10 + uid;
    ts.time_ = 1000 + uid;
    ts.node_ = net::node_id(pl.node);
    const bool last = w + 1 == plan.size();
    if (last && at == step::before_type_store) buf_pool::before_type_store_hook = &quit;
    auto rec = pl.pages.empty()
                   ? p.log_write(res, ts, 7, io::off(uid << 20), nullptr, pl.discard_blocks, nullptr)
                   : p.log_write(res, ts, 7, io::off(uid << 20), iov.data(), int(iov.size()), sums.data());
    if (last) {
      if (at == step::after_mark_freed) p.mark_data_freed(*rec);
      if (at == step::after_completed) {
        rm::reservation none;
        p.log_release(none, std::move(rec));
      }
      ::_exit(0);
    }
    (void)rec.release();  // the record stays logged when the process ends
  }
  ::_exit(4);
}

void run_child(const std::string& path, step at) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) child_logs(path, at);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

buf_pool::log_write_record* by_uid(buf_pool& p, uint64_t uid) {
  for (uint32_t i = 0; i < p.num_records(); ++i)
    if (p.records()[i].uid == uid) return &p.records()[i];
  return nullptr;
}

struct Seen {
  uint64_t uid;
  log_record_type type;
  uint16_t num_blocks;
  std::vector<iovec> iov;
  std::vector<BlockChecksum> sums;
};

struct CrashCase {
  const char* name;
  step at;
  // What the replay hands over for uid 5: nothing, or a record of a type.
  bool last_replayed;
  log_record_type last_type;
};

TEST(ShmPoolReplay, AfterACrashAtEachStep) {
  const CrashCase cases[] = {
      {"before the type store", step::before_type_store, false, log_record_type::invalid},
      {"after the type store", step::after_type_store, true, log_record_type::write},
      {"after completed_write", step::after_completed, false, log_record_type::invalid},
      {"after mark_data_freed", step::after_mark_freed, true, log_record_type::freed_write},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    const std::string path = d.file("pool");
    run_child(path, c.at);

    buf_pool p;
    ASSERT_EQ(p.init(3, conf_for(geom{96 * 1024, 3 * 1024 * 1024}), path.c_str(), false, false), 0);
    ASSERT_FALSE(p.scan_done());
    std::vector<Seen> seen;
    std::vector<buf_pool::log_ref_instance> kept;
    // uid 3 is declined: its pages and its record are freed.
    p.log_replay(net::node_id(me), [&](buf_pool::log_ref_instance r, const std::vector<iovec>& iov,
                                       const std::vector<BlockChecksum>& sums) {
      seen.push_back(Seen{r->uid, r->type, r->num_blocks, iov, sums});
      if (r->uid == 3) {
        (void)r.release();
        return false;
      }
      kept.push_back(std::move(r));
      return true;
    });
    ASSERT_TRUE(p.scan_done());
    std::vector<uint64_t> uids;
    for (const Seen& s : seen) uids.push_back(s.uid);
    std::vector<uint64_t> want = {2, 3, 4};
    if (c.last_replayed) want.push_back(5);
    EXPECT_EQ(uids, want) << "this node's records, oldest first";
    EXPECT_EQ(p.next_uid_value(), 6u) << "one past the largest uid in the log, whatever its state";

    size_t used_pages = 2;  // the other node's write keeps its pages
    for (const Seen& s : seen) {
      const Planned& pl = plan[s.uid - 1];
      if (s.type == log_record_type::discard) {
        EXPECT_EQ(s.num_blocks, 8);
        EXPECT_TRUE(s.iov.empty());
        continue;
      }
      if (s.type == log_record_type::freed_write) {
        EXPECT_EQ(s.num_blocks, pl.pages.size());
        EXPECT_TRUE(s.iov.empty()) << "a freed write has no pages";
        continue;
      }
      ASSERT_EQ(s.type, log_record_type::write);
      ASSERT_EQ(s.iov.size(), pl.pages.size());
      for (size_t b = 0; b < s.iov.size(); ++b) {
        EXPECT_EQ(s.iov[b].iov_base, p.data_area() + 4096ull * pl.pages[b]);
        EXPECT_EQ(s.iov[b].iov_len, 4096u);
        EXPECT_EQ(s.sums[b], sum_of(s.uid, b));
        uint64_t v = 0;
        std::memcpy(&v, static_cast<char*>(s.iov[b].iov_base) + 4088, 8);
        EXPECT_EQ(v, seed(s.uid, b) * 1000003 + 4088);
      }
      if (s.uid != 3) used_pages += s.iov.size();
    }
    EXPECT_EQ(p.free_list_size(), p.max_allocs() - used_pages);
    // Records in use: the other node's, and every kept one.
    const size_t in_use = 1 + kept.size();
    EXPECT_EQ(p.free_records_unsafe(), p.num_records() - in_use) << "the declined record was freed once";
    EXPECT_EQ(by_uid(p, 3)->type, log_record_type::completed_write);
    EXPECT_EQ(by_uid(p, 1)->type, log_record_type::write) << "another node's record is untouched";
    if (!c.last_replayed) {
      EXPECT_NE(by_uid(p, 5)->type, log_record_type::write) << "a record that never counted is free";
    }
    EXPECT_EQ(p.log_space_pool().allocated_unsafe(), in_use);

    rm::reservation none;
    for (auto& r : kept) p.log_release(none, std::move(r));
    p.clear_and_unmap();
  }
}

// Hand-built logs. Each case adds records and page records to an otherwise
// empty formatted object.
struct LogCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&, const geom&)> build;
  int rc;
  const char* message;  // part of the ERROR line
};

rec3 write_rec3(uint64_t uid, uint16_t blocks, uint32_t node = me, uint8_t type = 1) {
  rec3 r;
  r.uid = uid;
  r.node = node;
  r.type = type;
  r.num_blocks = blocks;
  r.dev = 7;
  r.offset = uid << 20;
  return r;
}
void pages_for(std::vector<uint8_t>& b, const geom& g, uint64_t uid, std::vector<uint32_t> pages) {
  for (size_t i = 0; i < pages.size(); ++i) write_page_rec(b, g, pages[i], page3{uid, uint16_t(i), 0, 0});
}

TEST(ShmPoolReplay, ContradictingLogsAreRefusedAtStart) {
  const LogCase cases[] = {
      {"consistent log", [](auto& b, const geom& g) {
         write_rec(b, g, 0, write_rec3(1, 2));
         pages_for(b, g, 1, {4, 5});
         write_rec(b, g, 1, write_rec3(2, 0, me, 4));
       }, 0, nullptr},
      {"duplicate page record", [](auto& b, const geom& g) {
         pages_for(b, g, 9, {4});
         pages_for(b, g, 9, {6});
       }, -5, "page records 4 and 6 both hold uid 9 block 0"},
      {"record type above 4", [](auto& b, const geom& g) { write_rec(b, g, 3, write_rec3(1, 0, me, 5)); }, -5,
       "record 3 (uid 1) has type 5"},
      {"missing page", [](auto& b, const geom& g) {
         write_rec(b, g, 2, write_rec3(8, 3));
         pages_for(b, g, 8, {1, 2});
       }, -5, "record 2 (uid 8) has no page for block 2"},
      {"page taken over by a later write", [](auto& b, const geom& g) {
         write_rec(b, g, 0, write_rec3(1, 1));
         pages_for(b, g, 2, {0});
       }, -5, "record 0 (uid 1) has no page for block 0"},
      {"two records in use with one uid", [](auto& b, const geom& g) {
         write_rec(b, g, 0, write_rec3(3, 1));
         write_rec(b, g, 1, write_rec3(3, 1));
         pages_for(b, g, 3, {0});
       }, -5, "record 1 in use has a repeated uid 3"},
      {"record in use without uid", [](auto& b, const geom& g) { write_rec(b, g, 0, write_rec3(0, 0, me, 2)); },
       -5, "record 0 in use has no uid"},
      {"range past the end of the volume space", [](auto& b, const geom& g) {
         rec3 r = write_rec3(1, 16, me, 4);
         r.offset = UINT64_MAX - 4096;
         write_rec(b, g, 0, r);
       }, -5, "overflows"},
  };
  const geom g = small_geom();
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    const std::string path = d.file("pool");
    std::vector<uint8_t> b = make_object(g, 3);
    c.build(b, g);
    write_file(path, b);
    buf_pool p;
    ::testing::internal::CaptureStderr();
    const int rc = p.init(3, conf_for(g), path.c_str(), false, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, c.rc) << err;
    if (c.rc == 0) {
      p.clear_and_unmap();
      continue;
    }
    EXPECT_NE(err.find(std::string("level=ERROR msg=\"buf_pool::init(): shared memory ") + path), std::string::npos)
        << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(read_file(path), b) << "the object stays for inspection";
    EXPECT_FALSE(p.initialized());
    // Once the operator removed it, the next start formats a new one.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(p.init(3, conf_for(g), path.c_str(), false, false), 0);
    EXPECT_TRUE(p.scan_done());
    EXPECT_EQ(p.free_list_size(), g.pages());
    p.clear_and_unmap();
  }
}

// Replay order is by uid, not by place in the log: records of uids 7, 5
// and 6 come as 5, 6, 7; next_uid passes every uid in the log, completed
// ones included; declined records and pages all go back.
TEST(ShmPoolReplay, OlderWritesFirst) {
  const geom g = small_geom();
  temp_dir d;
  const std::string path = d.file("pool");
  std::vector<uint8_t> b = make_object(g, 3);
  write_rec(b, g, 0, write_rec3(7, 1));
  write_rec(b, g, 1, write_rec3(5, 1));
  write_rec(b, g, 2, write_rec3(3, 0, me, 3));  // completed: free, but its uid counts
  write_rec(b, g, 3, write_rec3(9, 0, me, 3));
  write_rec(b, g, 4, write_rec3(6, 4, me, 2));  // a discard, declined like the rest
  pages_for(b, g, 7, {3});
  pages_for(b, g, 5, {8});
  write_file(path, b);
  buf_pool p;
  ASSERT_EQ(p.init(3, conf_for(g), path.c_str(), false, false), 0);
  std::vector<uint64_t> order;
  p.log_replay(net::node_id(me), [&](buf_pool::log_ref_instance r, const std::vector<iovec>& iov,
                                     const std::vector<BlockChecksum>&) {
    order.push_back(r->uid);
    EXPECT_EQ(iov.size(), r->type == log_record_type::discard ? 0u : 1u);
    (void)r.release();
    return false;
  });
  EXPECT_EQ(order, (std::vector<uint64_t>{5, 6, 7}));
  EXPECT_EQ(p.next_uid_value(), 10u);
  EXPECT_EQ(p.free_list_size(), g.pages());
  EXPECT_EQ(p.free_records_unsafe(), p.num_records());
  EXPECT_EQ(p.log_space_pool().allocated_unsafe(), 0u);
  p.clear_and_unmap();
}

// The replay reports the newest write time this node's records hold,
// whatever their type (a completed record keeps its time until reused);
// records of other nodes and never-used ones do not count.
TEST(ShmPoolReplay, NewestTimeOfThisNodesRecords) {
  struct Rec {
    uint64_t uid;
    uint32_t node;
    uint8_t type;
    uint64_t time;
  };
  struct Case {
    const char* name;
    std::vector<Rec> recs;
    uint64_t newest;
  };
  const Case cases[] = {
      {"an empty log", {}, 0},
      {"a write in flight", {{4, me, 1, 700}}, 700},
      {"a completed write newer than the one in flight", {{4, me, 1, 700}, {5, me, 3, 900}}, 900},
      {"a record not yet counted (type unset) keeps its time", {{4, me, 1, 700}, {6, me, 0, 800}}, 800},
      {"another node's newer write", {{4, me, 3, 700}, {5, other, 1, 5000}}, 700},
      {"only another node's", {{5, other, 3, 5000}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const geom g = small_geom();
    temp_dir d;
    const std::string path = d.file("pool");
    std::vector<uint8_t> b = make_object(g, 3);
    uint32_t page = 1;
    for (size_t i = 0; i < c.recs.size(); ++i) {
      rec3 r = write_rec3(c.recs[i].uid, c.recs[i].type == 1 ? 1 : 0, c.recs[i].node, c.recs[i].type);
      r.version = 3;
      r.time = c.recs[i].time;
      write_rec(b, g, i, r);
      if (c.recs[i].type == 1) pages_for(b, g, c.recs[i].uid, {page++});
    }
    write_file(path, b);
    buf_pool p;
    ASSERT_EQ(p.init(3, conf_for(g), path.c_str(), false, false), 0);
    const uint64_t newest = p.log_replay(net::node_id(me), [](buf_pool::log_ref_instance r, const std::vector<iovec>&,
                                                              const std::vector<BlockChecksum>&) {
      (void)r.release();
      return false;
    });
    EXPECT_EQ(newest, c.newest);
    p.clear_and_unmap();
  }
}

// The buffers the data store makes of replayed records: what get_data
// gives per type, and the record, then its pages, going back to the pool
// with the buffer.
TEST(ShmPoolReplay, ReplayBuffers) {
  const geom g = small_geom();
  temp_dir d;
  const std::string path = d.file("pool");
  std::vector<uint8_t> b = make_object(g, 3);
  write_rec(b, g, 0, write_rec3(1, 2));
  pages_for(b, g, 1, {6, 2});
  write_rec(b, g, 1, write_rec3(2, 16, me, 4));
  write_rec(b, g, 2, write_rec3(3, 4, me, 2));
  write_file(path, b);
  buf_pool& p = buf_pool::instance_;
  // A pool still mapped would be kept by init, and this file never read.
  ASSERT_FALSE(p.initialized()) << "an earlier test of this process left the pool mapped";
  ASSERT_EQ(p.init(3, conf_for(g), path.c_str(), false, false), 0);
  std::map<uint64_t, io::data_buf::ref> bufs;
  p.log_replay(net::node_id(me), [&](buf_pool::log_ref_instance r, const std::vector<iovec>& iov,
                                     const std::vector<BlockChecksum>& sums) {
    const uint64_t uid = r->uid;
    std::vector<unsigned> s(sums.begin(), sums.end());
    bufs[uid] = io::data_buf::ref(new io::shm_replay_buf(std::move(r), iov, s), tq::ref_action::adopt);
    return true;
  });
  ASSERT_EQ(bufs.size(), 3u);
  const io::data_desc w = bufs[1]->get_data();
  ASSERT_EQ(w.iovcnt_, 2);
  EXPECT_EQ(w.iov_[0].iov_base, p.data_area() + 6 * 4096);
  EXPECT_EQ(w.iov_[1].iov_base, p.data_area() + 2 * 4096);
  EXPECT_EQ(bufs[1]->get_range(), io::range(io::off(1 << 20), io::off((1 << 20) + 2 * 4096)));
  const io::data_desc f = bufs[2]->get_data();
  EXPECT_EQ(f.iov_, nullptr);
  EXPECT_EQ(f.iovcnt_, 16);
  const io::data_desc x = bufs[3]->get_data();
  EXPECT_EQ(x.iov_, nullptr);
  EXPECT_EQ(x.iovcnt_, 0);
  const uint64_t in_use = p.log_space_pool().allocated_unsafe();
  bufs.erase(2);
  EXPECT_EQ(by_uid(p, 2)->type, log_record_type::completed_write);
  EXPECT_EQ(p.log_space_pool().allocated_unsafe(), in_use - 1);
  // Write 1's pages go back with its record, and only once the record is
  // no longer a `write`: a restart in between would find a `write` record
  // whose page a newer write had taken.
  static std::vector<uint64_t> freed_while_write;
  freed_while_write.clear();
  buf_pool::page_free_hook = [](const iovec* iov, int cnt) {
    buf_pool& bp = buf_pool::instance_;
    for (int i = 0; i < cnt; ++i) {
      const uint64_t index = uint64_t(static_cast<char*>(iov[i].iov_base) - bp.data_area()) / 4096;
      const uint64_t uid = bp.page_records()[index].uid;
      for (uint32_t r = 0; r < bp.num_records(); ++r)
        if (bp.records()[r].uid == uid && bp.records()[r].type == log_record_type::write)
          freed_while_write.push_back(index);
    }
  };
  bufs.clear();
  buf_pool::page_free_hook = nullptr;
  EXPECT_TRUE(freed_while_write.empty()) << "page " << freed_while_write.front() << " freed first";
  EXPECT_EQ(p.free_records_unsafe(), p.num_records());
  EXPECT_EQ(p.allocated_unsafe(), 0u);
  p.clear_and_unmap();
}

// A log this process wrote and that then contradicts itself is a broken
// invariant: the replay ends the process with the message.
TEST(ShmPoolReplayDeath, OverwrittenPageEndsTheProcess) {
  const geom g = small_geom();
  temp_dir d;
  const std::string path = d.file("pool");
  std::vector<uint8_t> b = make_object(g, 3);
  write_rec(b, g, 0, write_rec3(4, 1));
  pages_for(b, g, 4, {3});
  write_file(path, b);
  EXPECT_DEATH(
      {
        buf_pool p;
        if (p.init(3, conf_for(g), path.c_str(), false, false) != 0) return;
        p.page_records()[3].uid = 5;
        p.log_replay(net::node_id(me), [](buf_pool::log_ref_instance r, const std::vector<iovec>&,
                                          const std::vector<BlockChecksum>&) {
          (void)r.release();
          return false;
        });
      },
      "page for valid record uid 4 off 0 not found");
}

}  // namespace
