// The target's reads on a started write-log datastore: what a read answers
// from the range cache, from the replica file by pread and by native AIO,
// with and without timestamps and checksums; what a failed block turns
// into; the snapshot read; the proxy read's forward; and the bodies refused
// before a request exists.
#include "fsstore/read_remote_request.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fsstore/write_test_util.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "runtime/kaio_test_util.h"
#include "runtime/tqunistd.h"

namespace {

using namespace write_testing;

constexpr dm::dev_id aio_vol = 44;  // opened for direct I/O, read by native AIO
constexpr uint32_t bsz = 4096;
constexpr uint32_t f_clean = 1u << 19;

struct aio_hooks final : io::kaio::pool_hooks {
  void work_added(size_t) override {}
  void work_consumed() override {}
  void work_done() override {}
  void wake_up_workers(size_t) override {}
};

// Faults of the test's AIO engine. A bad block: every read whose range
// covers [bad, bad + 4096) fails with EIO. Or, once, the completion of the
// read that starts at `at` gets `res` instead.
struct aio_fault {
  uint64_t bad = ~0ull;
  uint64_t at = ~0ull;
  int64_t res = 0;
  int hits = 0;
  static void filter(void* ctx, io_event& ev) {
    auto* f = static_cast<aio_fault*>(ctx);
    const auto* cb = reinterpret_cast<const iocb*>(ev.obj);
    uint64_t len = cb->aio_nbytes;
    if (cb->aio_lio_opcode == IOCB_CMD_PREADV) {
      len = 0;
      const auto* v = reinterpret_cast<const iovec*>(cb->aio_buf);
      for (uint64_t i = 0; i < cb->aio_nbytes; ++i) len += v[i].iov_len;
    } else if (cb->aio_lio_opcode != IOCB_CMD_PREAD) {
      return;
    }
    const uint64_t off = uint64_t(cb->aio_offset);
    if (off < f->bad + bsz && f->bad < off + len) {
      ++f->hits;
      ev.res = -EIO;
    } else if (off == f->at && f->hits == 0) {
      ++f->hits;
      ev.res = f->res;
    }
  }
};

// pread/preadv of the file `fd` fail with EIO over [bad, bad + 4096).
struct sync_fault {
  static inline int fd = -1;
  static inline uint64_t bad = ~0ull;
  static inline std::atomic<int> hits{0};
  static bool hit(int f, uint64_t off, uint64_t len) { return f == fd && off < bad + bsz && bad < off + len; }
  static ssize_t pread(int f, void* buf, size_t n, off_t off) {
    if (hit(f, uint64_t(off), n)) {
      ++hits;
      errno = EIO;
      return -1;
    }
    return ::pread(f, buf, n, off);
  }
  static ssize_t preadv(int f, const iovec* iov, int cnt, off_t off) {
    size_t n = 0;
    for (int i = 0; i < cnt; ++i) n += iov[i].iov_len;
    if (hit(f, uint64_t(off), n)) {
      ++hits;
      errno = EIO;
      return -1;
    }
    return ::preadv(f, iov, cnt, off);
  }
};

class sync_fault_scope {
 public:
  sync_fault_scope(int fd, uint64_t bad) {
    sync_fault::fd = fd;
    sync_fault::bad = bad;
    sync_fault::hits = 0;
    tq::file_syscalls c = tq::system_file_syscalls();
    c.pread = &sync_fault::pread;
    c.preadv = &sync_fault::preadv;
    old_ = tq::set_file_syscalls(c);
  }
  ~sync_fault_scope() {
    tq::set_file_syscalls(old_);
    sync_fault::fd = -1;
  }

 private:
  tq::file_syscalls old_;
};

std::string pattern(uint64_t off, uint32_t size, char base) {
  std::string d;
  for (uint32_t i = 0; i < size; ++i) d.push_back(char(base + (off / bsz + i / bsz) % 20));
  return d;
}

net::Timestamp write_ts(uint64_t write_off) {
  net::Timestamp ts;
  ts.version_ = 7;
  ts.time_ = 1000 + write_off / bsz;
  ts.node_ = net::node_id(source_node);
  return ts;
}

rpc::uptr read_message(dm::dev_id vol, uint64_t off, uint32_t size, uint32_t flags) {
  rpc::uptr m = rpc::make_heap();
  m->make_request<net::rdwr_req>(MsgId::read, cdb::version(7), vol, io::off(off), io::len32(int32_t(size)), flags,
                                 dm::rset_id(0), net::Timestamp{});
  return m;
}

rpc::uptr proxy_read_message(dm::dev_id vol, const std::vector<uint32_t>& targets, uint64_t off, uint32_t size,
                             uint32_t flags, uint32_t ranges = 1) {
  std::vector<net::TimestampRange> r;
  for (uint32_t i = 0; i < ranges; ++i)
    r.push_back(net::TimestampRange{write_ts(off + i * bsz), io::len(i + 1 < ranges ? bsz : size - i * bsz)});
  rpc::uptr m = rpc::make_heap();
  m->make_request_size<net::write_proxy_req>(net::write_proxy_req::head_size(targets.size(), r.size()),
                                             MsgId::read_write_proxy, cdb::version(7), net::node_id(source_node),
                                             targets.begin(), targets.end(), vol, io::off(off),
                                             io::len32(int32_t(size)), flags, dm::rset_id(0), r.begin(), r.end());
  return m;
}

// A read answer taken apart.
struct read_answer {
  tq::Status status;
  uint32_t blocks = 0;
  std::vector<uint32_t> sums;
  std::vector<net::Timestamp> ts;
  std::string data;
  uintptr_t data_addr = 0;
};

read_answer parse(const std::vector<uint8_t>& b, uintptr_t addr, bool with_ts) {
  read_answer a;
  a.status = tq::Status(wire::load<int32_t>(b.data()));
  if (b.size() < 8) return a;
  a.blocks = net::read_resp::num_blocks(b.data());
  const size_t head = 8 + size_t(a.blocks) * (with_ts ? 28 : 4);
  if (b.size() != head + size_t(a.blocks) * bsz) return a;
  for (uint32_t i = 0; i < a.blocks; ++i) a.sums.push_back(net::read_resp::checksum_at(b.data(), i));
  if (with_ts)
    for (uint32_t i = 0; i < a.blocks; ++i) a.ts.push_back(net::read_resp::get_timestamp_at(b.data(), i));
  a.data.assign(reinterpret_cast<const char*>(b.data()) + head, size_t(a.blocks) * bsz);
  a.data_addr = addr + head;
  return a;
}

uint32_t crc_of(const std::string& block) {
  iovec v{const_cast<char*>(block.data()), block.size()};
  BlockChecksum c = 0;
  (void)Checksum::instance()->calculate_block(&c, &v, 1, block.size(), false);
  return c;
}

struct read_fixture : write_fixture {
  aio_hooks hooks;
  io::kaio k{&hooks, 64};
  bool aio = false;

  read_fixture() {
    const std::string dir = loop.path().empty() ? tmp.path : loop.path();
    aio = kaio_test::takes_o_direct(dir);
    if (aio) {
      cdb::block_state b = held_volume(aio_vol, false);
      b.async_io = true;
      extra_volumes.push_back(b);
    }
    io::writeback_list::instance_.set_aio(&k);
  }
  ~read_fixture() {
    pump();
    if (ds) {
      settle_all();
      shutdown_with_engine(*ds);
      ds.reset();
    }
    io::writeback_list::instance_.set_aio(nullptr);
  }
  // Machines, AIO completions, writeback and the log, until quiet.
  void pump() {
    for (int i = 0; i < 6; ++i) {
      sm::testing::drain();
      pollfd p{k.poll_fd(), POLLIN, 0};
      (void)poll(&p, 1, k.num_in_progress() > 0 ? 50 : 0);
      io::kaio::run(&k);
      sm::testing::drain();
    }
  }
  void settle_all() {
    for (int i = 0; i < 3; ++i) {
      pump();
      settle();
    }
    pump();
  }
  void write(dm::dev_id vol, uint64_t off, const std::string& data, uint32_t flags = f_multi) {
    ASSERT_EQ(t->deliver(net::node_id(source_node), write_message(vol, source_node, {}, off, data,
                                                                   uint32_t(data.size()), flags)),
              tq::Status::ok);
    pump();
  }
  // Delivers a read and returns its answer.
  read_answer read(dm::dev_id vol, uint64_t off, uint32_t size, uint32_t flags) {
    const size_t before = t->responses().size();
    EXPECT_EQ(t->deliver(net::node_id(source_node), read_message(vol, off, size, flags)), tq::Status::ok);
    pump();
    read_answer a;
    const auto bodies = t->bodies();
    if (bodies.size() != before + 1) {
      a.status = tq::Status(1);
      return a;
    }
    return parse(bodies.back(), t->body_addresses().back(), true);
  }
  // The replica file's bytes, through a page-aligned buffer (the file of
  // an AIO volume is open for direct I/O).
  std::string replica(dm::dev_id vol, uint64_t off, size_t len) {
    kaio_test::aligned_buf b(len);
    const ssize_t n = ::pread(replica_fd(vol), b.data(), len, off_t(off));
    return n == ssize_t(len) ? std::string(b.data(), len) : "short read";
  }
  int replica_fd(dm::dev_id vol) {
    auto d = ds->get_fs_device(vol);
    return d ? d->fd() : -1;
  }
};

struct checksum_switch {
  explicit checksum_switch(bool on) {
    runtime_config c;
    c.read_chksum_target = on;
    c.read_chksum_coordinator = false;
    repl::target::DeviceInterface::set_device_runtime_config(c);
  }
  ~checksum_switch() {
    runtime_config c;
    c.read_chksum_target = false;
    c.read_chksum_coordinator = false;
    repl::target::DeviceInterface::set_device_runtime_config(c);
  }
};

// One table over where the bytes are (the range cache, the replica file,
// both), how the file is read (pread, native AIO), read or read_clean, and
// the target read checksums on or off. The newest bytes win; blocks carry
// the timestamp of the write that wrote them (zeros under read_clean);
// checksums are there only while switched on; the data starts on a page.
TEST(ReadRemoteRequest, TableOfReadsFromCacheDiskAndBoth) {
  read_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  uint64_t off = 0;
  uint64_t reads = 0;
  for (const char* where : {"cached", "on disk", "mixed"})
    for (bool aio : {false, true})
      for (bool clean : {false, true})
        for (bool sums : {false, true}) {
          if (aio && !f.aio) continue;
          ++reads;
          SCOPED_TRACE(std::string(where) + (aio ? "/aio" : "/pread") + (clean ? "/read_clean" : "/read") +
                       (sums ? "/checksums" : "/no checksums"));
          const dm::dev_id vol = aio ? aio_vol : plain_vol;
          const uint32_t size = 4 * bsz;
          off += 64 * bsz;
          std::string want = pattern(off, size, 'a');
          std::vector<net::Timestamp> want_ts(4, write_ts(off));
          f.write(vol, off, want);
          if (std::string(where) != "cached") f.settle_all();
          if (std::string(where) == "mixed") {
            // Blocks 1 and 2 written again and still cached.
            const std::string newer = pattern(off + bsz, 2 * bsz, 'A');
            f.write(vol, off + bsz, newer);
            want.replace(bsz, 2 * bsz, newer);
            want_ts[1] = want_ts[2] = write_ts(off + bsz);
            ASSERT_FALSE(f.replica(vol, off, size) == want) << "the newer blocks are still only in the cache";
          }
          if (std::string(where) == "on disk") {
            ASSERT_TRUE(f.replica(vol, off, size) == want);
          }
          checksum_switch cs(sums);
          const uint64_t submits0 = f.k.submit_calls();
          const read_answer a = f.read(vol, off, size, clean ? f_clean : 0);
          ASSERT_EQ(a.status, tq::Status::ok);
          ASSERT_EQ(a.blocks, 4u);
          EXPECT_TRUE(a.data == want) << "the newest bytes of every block";
          EXPECT_EQ(a.data_addr % bsz, 0u) << "the data starts on a page";
          if (aio && std::string(where) != "cached") {
            EXPECT_GT(f.k.submit_calls(), submits0) << "read by native AIO";
          } else {
            EXPECT_EQ(f.k.submit_calls(), submits0) << "nothing asked of the AIO engine";
          }
          for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(a.ts[i], clean ? net::Timestamp{} : want_ts[i]) << "timestamp of block " << i;
            EXPECT_EQ(a.sums[i], sums ? crc_of(want.substr(i * bsz, bsz)) : 0u) << "checksum of block " << i;
          }
        }
  EXPECT_EQ(f.ds->read_memory_pool().allocated_unsafe(), 0u) << "every read gave its memory back";
  // Each read counted once, with its bytes, in the node's network reads.
  const stats::Snapshot st = f.ds->net_io_stats().snapshot();
  EXPECT_EQ(st[stats::io_type::read].num_ops, reads);
  EXPECT_EQ(st[stats::io_type::read].num_bytes, io::len(int64_t(reads * 4 * bsz)));
  EXPECT_EQ(st[stats::io_type::read].in_flight, 0u);
}

// A read answers a block's timestamp as time 0 only when the replica never
// logged a write of it, or once it was told (a write-done record without a
// node list) that a write no older than the newest it logged is done on
// every replica. A write it has answered is visible from that moment,
// written back or not, and no notice of an older write, nor one naming only
// some nodes, takes it away. Coordinators read back a write only from
// replicas that acknowledged it, so time 0 from them means a settled block.
TEST(ReadRemoteRequest, ABlockAnswersTimeZeroOnlyOnceSettled) {
  read_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  const uint64_t off = 4096 * bsz;
  auto stamp = [](uint64_t version, uint64_t time) {
    net::Timestamp t;
    t.version_ = version;
    t.time_ = time;
    t.node_ = net::node_id(source_node);
    return t;
  };
  auto notice = [&](const net::Timestamp& ts, const std::vector<uint32_t>& nodes) {
    std::vector<uint8_t> rec(net::write_done::size(nodes.size()));
    net::BlockLocator bl;
    bl.dev_id_ = plain_vol;
    bl.offset_ = io::off(off);
    new (rec.data()) net::write_done(1, bl, ts, nodes.begin(), nodes.end());
    const size_t before = f.t->responses().size();
    f.t->handler(MsgId::write_done)
        .run(coordinator_testing::transport_double::make_batch(net::node_id(source_node), MsgId::write_done, rec));
    f.pump();
    ASSERT_EQ(f.t->responses().size(), before + 1);
    ASSERT_EQ(f.t->responses().back(), tq::Status::ok);
  };
  enum kind { write, done, settle };
  struct step {
    const char* what;
    kind k;
    net::Timestamp ts;
    std::vector<uint32_t> nodes;
    net::Timestamp want;  // the read's timestamp after the step (node_ aside)
  };
  const net::Timestamp none{};
  const net::Timestamp a = stamp(7, 50), b = stamp(7, 60), c = stamp(8, 5);
  const step steps[] = {
      {"never logged here", settle, none, {}, none},
      {"a write answered, not yet written back", write, a, {}, a},
      {"written back and its log on disk", settle, none, {}, a},
      {"stable on two nodes only", done, a, {1, 2}, a},
      {"a newer write answered", write, b, {}, b},
      {"the older write done everywhere, told late", done, a, {}, b},
      {"a write between them done everywhere", done, stamp(7, 55), {}, b},
      {"the newest done on some nodes", done, b, {2, 3}, b},
      {"the newest done everywhere: settled", done, b, {}, none},
      {"a write of a newer version with a smaller time", write, c, {}, c},
      {"an older version with a larger time done everywhere", done, stamp(7, 99), {}, c},
      {"settled again", done, c, {}, none},
  };
  std::string data = "nothing written";
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.k == write) {
      data = pattern(off + s.ts.time_ * bsz, bsz, 'a');
      // Already in the map when the answer leaves.
      net::Timestamp at_answer{};
      bool answered = false;
      f.t->on_next_response([&] {
        f.ds->timestamps().find(ts::BlockLocator(plain_vol, off, 0), 1, &at_answer);
        answered = true;
      });
      ASSERT_EQ(f.t->deliver(net::node_id(source_node),
                             write_message(plain_vol, source_node, {}, off, data, bsz, f_multi, s.ts)),
                tq::Status::ok);
      f.pump();
      ASSERT_TRUE(answered);
      EXPECT_EQ(at_answer.version_, s.ts.version_);
      EXPECT_EQ(at_answer.time_, s.ts.time_);
    } else if (s.k == done) {
      notice(s.ts, s.nodes);
    } else {
      f.settle_all();
    }
    const read_answer r = f.read(plain_vol, off, bsz, 0);
    ASSERT_EQ(r.status, tq::Status::ok);
    ASSERT_EQ(r.ts.size(), 1u);
    EXPECT_EQ(r.ts[0].version_, s.want.version_);
    EXPECT_EQ(r.ts[0].time_, s.want.time_);
    if (s.k != settle || data != "nothing written") EXPECT_TRUE(r.data == data) << "the newest write's bytes";
  }
}

// A block that cannot be read: under read_clean it carries its real
// timestamp with error_ set, reads as zeros on the pread path and raises an
// io_error_warn alert; the blocks around it are served. The AIO path does
// the same for an EIO completion, reads zeros for a result of 0 (past the
// end) and resubmits a short result for the rest.
TEST(ReadRemoteRequest, FailedBlocksEndOfFileAndShortAioResults) {
  read_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  const uint32_t size = 4 * bsz;
  const uint64_t off = 32 * bsz;
  for (dm::dev_id vol : {plain_vol, aio_vol}) {
    if (vol == aio_vol && !f.aio) continue;
    f.write(vol, off, pattern(off, size, 'a'));
    f.settle_all();
  }
  const std::string good = pattern(off, size, 'a');
  auto zeroed = [&](uint32_t block) {
    std::string s = good;
    s.replace(size_t(block) * bsz, bsz, std::string(bsz, '\0'));
    return s;
  };

  struct row {
    const char* name;
    dm::dev_id vol;
    uint32_t flags;
  } rows[] = {{"pread/read_clean", plain_vol, f_clean}, {"pread/read", plain_vol, 0},
              {"aio/read_clean", aio_vol, f_clean},     {"aio/read", aio_vol, 0}};
  for (const row& r : rows) {
    if (r.vol == aio_vol && !f.aio) continue;
    SCOPED_TRACE(r.name);
    const size_t alerts0 = f.cluster->alerts().size();
    read_answer a;
    if (r.vol == plain_vol) {
      sync_fault_scope fault(f.replica_fd(plain_vol), off + 2 * bsz);
      a = f.read(r.vol, off, size, r.flags);
      EXPECT_EQ(sync_fault::hits.load(), 2) << "the whole range, then the bad block alone";
    } else {
      aio_fault fault;
      fault.bad = off + 2 * bsz;
      f.k.set_event_filter(&aio_fault::filter, &fault);
      a = f.read(r.vol, off, size, r.flags);
      f.k.set_event_filter(nullptr, nullptr);
      EXPECT_EQ(fault.hits, 2) << "the whole range, then the bad block alone";
    }
    const uint32_t bad = 2;
    ASSERT_EQ(a.status, tq::Status::ok) << "a failed block is flagged, not the read";
    EXPECT_TRUE(a.data == zeroed(bad)) << "the failed block reads as zeros, the others as written";
    for (uint32_t i = 0; i < 4; ++i) {
      net::Timestamp want = i == bad || !(r.flags & f_clean) ? write_ts(off) : net::Timestamp{};
      if (i == bad) want.error_ = 1;
      EXPECT_EQ(a.ts[i], want) << "block " << i;
    }
    const auto alerts = f.cluster->alerts();
    ASSERT_EQ(alerts.size(), alerts0 + 1);
    EXPECT_EQ(alerts.back().type, tq::AlertType::io_error_warn);
    EXPECT_EQ(alerts.back().words, (std::vector<uint64_t>{uint64_t(r.vol), off + bad * bsz}));
  }
  if (!f.aio) GTEST_SKIP() << "no file system here takes direct I/O";

  // A result of 0 is the end of the file: the rest reads as zeros.
  {
    aio_fault fault;
    fault.at = off;
    fault.res = 0;
    f.k.set_event_filter(&aio_fault::filter, &fault);
    const read_answer a = f.read(aio_vol, off, size, 0);
    f.k.set_event_filter(nullptr, nullptr);
    ASSERT_EQ(a.status, tq::Status::ok);
    EXPECT_EQ(fault.hits, 1);
    EXPECT_TRUE(a.data == std::string(size, '\0'));
  }
  // A short result: the rest is asked for again, and everything arrives.
  {
    aio_fault fault;
    fault.at = off;
    fault.res = int64_t(bsz);
    f.k.set_event_filter(&aio_fault::filter, &fault);
    const uint64_t submits0 = f.k.submit_calls();
    const read_answer a = f.read(aio_vol, off, size, 0);
    f.k.set_event_filter(nullptr, nullptr);
    ASSERT_EQ(a.status, tq::Status::ok);
    EXPECT_EQ(fault.hits, 1);
    EXPECT_EQ(f.k.submit_calls() - submits0, 2u) << "the read and one resubmission for the rest";
    EXPECT_TRUE(a.data == good);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(a.ts[i], write_ts(off));
  }
  EXPECT_EQ(f.ds->read_memory_pool().allocated_unsafe(), 0u);
}

// Bodies no request can serve are answered -22 before anything is read or
// reserved: a read of no block or of more than 258, one off a block
// boundary, and a proxy read with no target to forward to.
TEST(ReadRemoteRequest, UnservableBodiesAreRefused) {
  read_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  struct row {
    const char* name;
    rpc::uptr msg;
  };
  std::vector<row> rows;
  rows.push_back({"no block", read_message(plain_vol, 0, 0, 0)});
  rows.push_back({"259 blocks", read_message(plain_vol, 0, 259 * bsz, 0)});
  rows.push_back({"off a block", read_message(plain_vol, 512, bsz, 0)});
  rows.push_back({"proxy read with no target", proxy_read_message(plain_vol, {}, 0, bsz, 0)});
  for (row& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t before = f.t->responses().size();
    ASSERT_EQ(f.t->deliver(net::node_id(source_node), std::move(r.msg)), tq::Status::ok) << "past the wire check";
    f.pump();
    ASSERT_EQ(f.t->responses().size(), before + 1);
    EXPECT_EQ(f.t->responses().back(), tq::Status::invalid_value);
  }
  EXPECT_EQ(f.t->sent_count(), 0u);
  EXPECT_EQ(f.ds->read_memory_pool().allocated_unsafe(), 0u);
  // The largest read any sender makes is served.
  const read_answer a = f.read(plain_vol, 0, 258 * bsz, 0);
  EXPECT_EQ(a.status, tq::Status::ok);
  EXPECT_EQ(a.blocks, 258u);
}

// The ext4 store keeps no snapshots: every snapshot read answers -19.
TEST(ReadRemoteRequest, SnapshotThatCannotBeOpenedAnswersNoDevice) {
  read_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  rpc::uptr m = rpc::make_heap();
  m->make_request<net::read_clone_req>(cdb::version(7), plain_vol, dm::dev_id(777), io::off(0), io::len32(bsz),
                                       net::Timestamp{});
  const size_t before = f.t->responses().size();
  ASSERT_EQ(f.t->deliver(net::node_id(source_node), std::move(m)), tq::Status::ok);
  f.pump();
  ASSERT_EQ(f.t->responses().size(), before + 1);
  EXPECT_EQ(f.t->responses().back(), tq::Status::no_device);
  EXPECT_EQ(f.ds->read_memory_pool().allocated_unsafe(), 0u);
  // A read makes nothing: no directory of the snapshot in the pool.
  auto dev = f.ds->get_fs_device(plain_vol);
  ASSERT_TRUE(dev);
  const std::string pool = f.ds->device_store()->ds_pool_base(dev->ds_pool_id());
  ASSERT_TRUE(std::filesystem::is_directory(pool + "/" + std::to_string(plain_vol))) << pool;
  EXPECT_FALSE(std::filesystem::exists(pool + "/777"));
}

// A proxy read forwards the replica's bytes as a write_proxy to the first
// target, with the rest of the chain, read_clean and multi_node, checksums
// that match and the received timestamp ranges, paid with a credit per
// block and one more; it answers the chain's per-node statuses. One
// unreadable block answers -5 and forwards nothing.
TEST(ReadRemoteRequest, ProxyReadForwardsTheRangeOrNothing) {
  read_fixture f;
  std::string why;
  ASSERT_TRUE(f.start(&why)) << why;
  const uint32_t size = 3 * bsz;
  const uint64_t off = 80 * bsz;
  const std::string want = pattern(off, size, 'k');
  f.write(plain_vol, off, want);
  f.settle_all();

  {
    SCOPED_TRACE("good range");
    const size_t before = f.t->responses().size();
    const uint64_t credits0 = f.t->credits_taken(net::node_id(3));
    ASSERT_EQ(f.t->deliver(net::node_id(source_node), proxy_read_message(plain_vol, {3, 4}, off, size, 0, 2)),
              tq::Status::ok);
    f.pump();
    const auto sent = f.t->sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    const auto& fwd = sent.back();
    EXPECT_EQ(fwd.node.val_, 3u);
    EXPECT_EQ(fwd.id, MsgId::write_proxy);
    EXPECT_EQ(f.t->credits_taken(net::node_id(3)) - credits0, size / bsz + 1);
    const uint8_t* h = fwd.body.data();
    EXPECT_EQ(net::write_proxy_req::source(h).val_, source_node);
    ASSERT_EQ(net::write_proxy_req::num_targets(h), 1u);
    EXPECT_EQ(net::write_proxy_req::target(h, 0).val_, 4u);
    const net::rdwr_req_body b = net::write_proxy_req::body(h);
    EXPECT_EQ(b.flags_ & (f_clean | f_multi), f_clean | f_multi);
    EXPECT_EQ(b.offset_.to_ulong(), off);
    EXPECT_EQ(b.size_.to_int(), int32_t(size));
    ASSERT_EQ(b.num_timestamps_, 2u);
    EXPECT_EQ(net::rdwr_req_body::range_at(net::write_proxy_req::body_ptr(h), 1).ts, write_ts(off + bsz));
    const size_t head = net::write_proxy_req::head_size_of(h);
    ASSERT_EQ(fwd.body.size(), head + 4 * (size / bsz)) << "the head ends with the checksums";
    ASSERT_EQ(fwd.whole.size(), fwd.body.size() + size);
    const std::string data(reinterpret_cast<const char*>(fwd.whole.data()) + fwd.body.size(), size);
    EXPECT_TRUE(data == want);
    for (uint32_t i = 0; i < size / bsz; ++i)
      EXPECT_EQ(wire::load<uint32_t>(h + head + 4 * i), crc_of(want.substr(i * bsz, bsz))) << "block " << i;
    // The forward is a write the next node accepts as it is.
    rpc copy;
    copy.set_req(fwd.whole.data(), fwd.whole.size());
    EXPECT_EQ(net::validate_request(copy), tq::Status::ok);
    ASSERT_EQ(f.t->responses().size(), before + 1);
    EXPECT_EQ(f.t->responses().back(), tq::Status::ok);
    const auto body = f.t->bodies().back();
    ASSERT_EQ(body.size(), net::write_proxy_resp::size(2));
    EXPECT_EQ(net::write_proxy_resp::target_at(body.data(), 0).node.val_, 3u);
    EXPECT_EQ(net::write_proxy_resp::target_at(body.data(), 1).node.val_, 4u);
    EXPECT_EQ(net::write_proxy_resp::target_at(body.data(), 1).status, tq::Status::ok);
  }
  {
    SCOPED_TRACE("one unreadable block");
    const size_t before = f.t->responses().size();
    sync_fault_scope fault(f.replica_fd(plain_vol), off + bsz);
    ASSERT_EQ(f.t->deliver(net::node_id(source_node), proxy_read_message(plain_vol, {3}, off, size, 0)),
              tq::Status::ok);
    f.pump();
    EXPECT_EQ(f.t->sent_count(), 1u) << "nothing forwarded";
    ASSERT_EQ(f.t->responses().size(), before + 1);
    EXPECT_EQ(f.t->responses().back(), tq::Status::io_error);
  }
  EXPECT_EQ(f.ds->read_memory_pool().allocated_unsafe(), 0u);
}

}  // namespace
