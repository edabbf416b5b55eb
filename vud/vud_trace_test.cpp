// The native-volume target's request events as a private tracing session
// records them. VudTracedRoad runs one road over a started datastore (a
// peer's write through the handler and its store completions, a write the
// store holds in its extent map read back through that map, a timestamp
// query); the recording runs it under a session and checks that every
// record carries the values of its own road: the write's machine, sequence
// number, read cookie, checksums and timestamp.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "messaging/rdwr_bodies.h"
#include "messaging/request_bodies.h"
#include "trace/testing/lttng_harness.h"
#include "vud/vud_request_test_util.h"

namespace {

using namespace vud_request_testing;
using tq::trace::testing::Record;
using tq::trace::testing::Recording;
using tq::trace::testing::record_self;

constexpr uint32_t f_multi = 1u << 16;
// The road's fixed values, which the recording looks for.
constexpr uint64_t write_off = 16 * bs, cookie_off = 64 * bs;
constexpr uint64_t write_time = 5000, cookie_time = 6000;
constexpr uint64_t cookie_sm = 0x5eed;

// A peer's write_proxy of `data` (one iovec per block) at `off` of 42,
// with this node last in its chain.
rpc::uptr write_message(uint64_t off, const std::vector<uint8_t>& data) {
  const uint32_t blocks = uint32_t(data.size() / bs);
  const std::vector<uint32_t> none;
  const size_t head = net::write_proxy_req::head_size(0);
  const net::Timestamp ts{7, write_time, net::node_id(peer), 0};
  rpc::uptr m = rpc::make_heap();
  m->make_aligned_request_size<net::write_proxy_req>(head + 4 * size_t(blocks), data.size(), MsgId::write_proxy,
                                                     cdb::version(7), net::node_id(peer), none.begin(), none.end(),
                                                     dm::dev_id(42), io::off(off), io::len32(int32_t(data.size())),
                                                     f_multi, dm::rset_id(0), ts);
  m->data_added(data.size());
  zmq::msg_t& z = m->msg();
  for (uint32_t b = 0; b < blocks; ++b) std::memcpy(z.iov()[1 + b].iov_base, data.data() + size_t(b) * bs, bs);
  const std::vector<uint32_t> c = crcs_of(data);
  std::memcpy(m->data() + head, c.data(), 4 * c.size());
  m->set_msg_id(net::link_msg_id(net::link_type::req, net::node_id16(net::node_id(peer))));
  return m;
}

// A write handed to the store directly, owned by machine `cookie_sm`: it
// lends no bytes, so a read that meets it in the cache goes through the
// extent map the store gave it.
class mapped_write final : public tqv::data_buf_interface {
 public:
  mapped_write(uint64_t off, const std::vector<uint8_t>& data)
      : data_buf_interface(io::range(io::off(off), io::len(int64_t(data.size()))),
                           net::Timestamp{7, cookie_time, net::node_id(peer), 0}),
        bytes_(data),
        iov_(bytes_.iov()) {}
  io::data_desc get_data() override { return io::data_desc{&iov_, 1}; }
  uint64_t sm_id() const noexcept override { return cookie_sm; }
  void fsync_done(bool) override {}
  void write_done() override {}
  void stable() override {}

 private:
  block_bytes bytes_;
  iovec iov_;
};

// The store has taken up, committed and synced the writes of `d` after
// sequence number `before`, and their completions ran.
bool drained(tqv::Device& d, uint64_t before) {
  if (!node::settle_until([&] { return d.flush_record().last_write_seq() > before; })) return false;
  const uint64_t seq = d.flush_record().last_write_seq();
  {
    tq::blocking_guard g;
    (void)tw_fsync(d.fh(), 0);
  }
  return node::settle_until([&] {
    return d.flush_record().last_flush_seq() >= seq && d.flush_record().last_stable_seq() >= seq &&
           d.local_cache().empty() && tqv::CallbackHandler::instance()->queued() == 0;
  });
}

TEST(VudTracedRoad, WriteReadThroughTheMapAndTimestamps) {
  node_files f;
  node n;
  n.start(f);
  ASSERT_EQ(n.init_status, tq::Status::ok);
  tq::intrusive_ptr<tqv::Device> d = n.ds->get_vud_device(42);
  ASSERT_TRUE(d && d->fh() != tqv::invalid_fh);

  // A peer's write, answered at once, then through the store's completions.
  const uint64_t before = d->flush_record().last_write_seq();
  n.deliver(write_message(write_off, pattern(16, 2, 3)));
  ASSERT_EQ(n.answers(), 1u);
  EXPECT_EQ(wire::load<int32_t>(n.last_body().data()), 0);
  ASSERT_TRUE(drained(*d, before)) << "the write's completions (its buffer leaves the cache)";

  // A write the store keeps an extent map of, met by a read in the cache.
  const std::vector<uint8_t> mapped = pattern(64, 1, 9);
  io::data_buf::ref w(new mapped_write(cookie_off, mapped), tq::ref_action::adopt);
  auto& mw = static_cast<tqv::data_buf_interface&>(*w);
  const std::vector<uint32_t> sums = crcs_of(mapped);
  n.ds->write(d->fh(), mw, sums.data(), cookie_time, 7);
  ASSERT_TRUE(drained(*d, before + 1));
  ASSERT_NE(mw.vud_read_cookie_, nullptr) << "the store gave the write no extent map";
  d->local_cache().add(*w);
  n.deliver(message(net::rdwr_req(MsgId::read, 7, 42, io::off(cookie_off), io::len32(int32_t(bs)), 0, 0,
                                  net::Timestamp{})));
  ASSERT_TRUE(node::settle_until([&] { return n.answers() == 2; }));
  w->remove_from_cache();
  const std::vector<uint8_t> body = n.last_body();
  ASSERT_GE(body.size(), bs);
  EXPECT_EQ(wire::load<int32_t>(body.data()), 0);
  EXPECT_TRUE(std::equal(mapped.begin(), mapped.end(), body.end() - ptrdiff_t(bs))) << "read through the map";

  n.deliver(message(net::get_timestamps_req(7, 42, 0, io::off(0), 100)));
  ASSERT_EQ(n.answers(), 3u);
}

// A record's fields by name ("a = 1, b = [ [0] = 2 ]": sequences kept whole).
std::map<std::string, std::string> fields(const std::string& payload) {
  std::map<std::string, std::string> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= payload.size(); ++i) {
    if (i < payload.size() && payload[i] == '[') ++depth;
    if (i < payload.size() && payload[i] == ']') --depth;
    if (i == payload.size() || (depth == 0 && payload.compare(i, 2, ", ") == 0)) {
      const std::string f = payload.substr(start, i - start);
      if (const size_t eq = f.find(" = "); eq != std::string::npos) out[f.substr(0, eq)] = f.substr(eq + 3);
      start = i + 2;
    }
  }
  return out;
}

std::string sequence(const std::vector<uint32_t>& v) {
  if (v.empty()) return "[ ]";
  std::string s = "[ ";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", [" : "[") + std::to_string(i) + "] = " + std::to_string(v[i]);
  return s + " ]";
}

TEST(VudTracedRoad, RecordsCarryTheRoadsValues) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording run = record_self(lttng,
                              "tq_request:wrr_msg_id,tq_request:wrr_ts_id,tq_request:wrr_txid,tq_request:vud_*,"
                              "tq_request:pending_callbacks_size,tq_request:get_timestamps,tq_request:wrr_flush_done",
                              "VudTracedRoad.WriteReadThroughTheMapAndTimestamps");
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.program.status, 0) << run.program.out;

  std::string all;
  std::map<std::string, std::vector<std::map<std::string, std::string>>> by_event;
  for (const Record& r : run.records) {
    all += r.event + ": " + r.payload + "\n";
    by_event[r.event.substr(r.event.find(':') + 1)].push_back(fields(r.payload));
  }
  SCOPED_TRACE(all);
  auto one = [&](const std::string& event) -> std::map<std::string, std::string> {
    const auto& v = by_event[event];
    EXPECT_EQ(v.size(), 1u) << event;
    return v.empty() ? std::map<std::string, std::string>{} : v[0];
  };
  // The peer's write: one machine from its message to its flush.
  const auto msg = one("wrr_msg_id");
  const std::string wrr = msg.count("sm") ? msg.at("sm") : "?";
  const auto ts = one("wrr_ts_id");
  const auto txid = one("wrr_txid");
  const auto wdone = one("vud_write_done");
  const auto fdone = one("vud_flush_done");
  // Two writes reach the store: the peer's, then the mapped one.
  const auto& adds = by_event["vud_add_writebuf"];
  const auto& sums = by_event["vud_wrr_chksum"];
  ASSERT_EQ(adds.size(), 2u);
  ASSERT_EQ(sums.size(), 2u);
  const auto cookie_read = one("vud_read_using_cookie");
  const auto gts = one("get_timestamps");

  struct row {
    const char* what;
    std::string got, want;
  };
  const std::vector<row> rows = {
      {"wrr_msg_id: peer, volume, range", msg.at("peer_id") + " " + msg.at("gid") + " " + msg.at("offset") + " " +
                                               msg.at("size"),
       "2 42 65536 8192"},
      {"wrr_ts_id: the request's, its timestamp", ts.at("sm") + " " + ts.at("ts") + " " + ts.at("version"),
       wrr + " 5000 7"},
      {"wrr_txid: the request's", txid.at("sm") + " " + txid.at("offset"), wrr + " 65536"},
      {"vud_wrr_chksum of the peer's write: node, range, timestamp",
       sums[0].at("identity") + " " + sums[0].at("offset") + " " + sums[0].at("size") + " " + sums[0].at("ts") + " " +
           sums[0].at("version") + " " + sums[0].at("_chksum_length"),
       "1 65536 8192 5000 7 2"},
      {"vud_wrr_chksum: the block checksums", sums[0].at("chksum"), sequence(crcs_of(pattern(16, 2, 3)))},
      {"vud_wrr_chksum of the mapped write", sums[1].at("offset") + " " + sums[1].at("ts") + " " + sums[1].at("chksum"),
       "262144 6000 " + sequence(crcs_of(pattern(64, 1, 9)))},
      {"vud_add_writebuf: the owners in store order", adds[0].at("sm") + " " + adds[1].at("sm"),
       wrr + " 0x5EED"},
      {"vud_write_done: the request's sequence number", wdone.at("sm") + " " + wdone.at("seq_no"),
       wrr + " " + adds[0].at("seq_no")},
      {"vud_flush_done: the request's sequence number", fdone.at("sm") + " " + fdone.at("seq_no"),
       wrr + " " + adds[0].at("seq_no")},
      {"vud_read_using_cookie: the mapped write's number and map",
       cookie_read.at("seq_no") + " " + cookie_read.at("read_emap"),
       adds[1].at("seq_no") + " " + adds[1].at("read_emap")},
      {"get_timestamps: volume, set, version, node, peer",
       gts.at("gid") + " " + gts.at("repl_set_id") + " " + gts.at("version") + " " + gts.at("identity") + " " +
           gts.at("peer_id"),
       "42 0 7 1 2"},
  };
  for (const row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  EXPECT_NE(cookie_read.at("sm"), wrr) << "the reading machine's";
  EXPECT_NE(cookie_read.at("read_emap"), "0x0");
  EXPECT_TRUE(by_event["wrr_flush_done"].empty()) << "the file-system store's event";
  // Each durable flush of the volume: its sequence number, the completion
  // lists' sizes after the move (fsync callbacks, type 2).
  ASSERT_FALSE(by_event["pending_callbacks_size"].empty());
  bool covers_the_write = false;
  for (const auto& p : by_event["pending_callbacks_size"]) {
    EXPECT_EQ(p.at("gid"), "42");
    EXPECT_EQ(p.at("cb_type"), "2");
    if (std::stoull(p.at("seq")) >= std::stoull(adds[0].at("seq_no"), nullptr, 16)) covers_the_write = true;
  }
  EXPECT_TRUE(covers_the_write);
}

}  // namespace

namespace {

// The receiving side of a replica add on the native store
// (vud_repl_add_request_test.cpp's transfers) as recorded: each piece
// records its machine, volume and range when made (txfr_msg_id), the
// checksums of its blocks as they came (rrr_chksum, one per block), and,
// once the store took it up, the same machine and sequence number when the
// store reports it written, flushed and committed; a piece whose checksums
// failed never reaches the store.
TEST(VudTracedRoad, ReplicaAddPiecesAsRecorded) {
  TQ_PRIVATE_LTTNG_OR_SKIP(lttng);
  Recording run = record_self(lttng,
                              "tq_request:txfr_msg_id,tq_request:rrr_chksum,tq_request:vud_add_writebuf,"
                              "tq_request:vud_write_done,tq_request:vud_flush_done,tq_request:vud_stable_done",
                              "VudReplAddTarget.Transfers");
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.program.status, 0) << run.program.out;
  std::string all;
  for (const Record& r : run.records) all += r.event + ": " + r.payload + "\n";
  SCOPED_TRACE(all);

  struct piece {
    std::map<std::string, std::string> made;
    std::vector<std::map<std::string, std::string>> sums;
    std::map<std::string, std::vector<std::string>> seqs;  // completion event -> sequence numbers
  };
  // In record order; each rig of the table numbers its machines afresh, so
  // a machine's events belong to its latest txfr_msg_id. The store's own
  // writes of a rig (no machine: sm 0) are left aside.
  std::vector<piece> pieces;
  std::map<std::string, size_t> current;
  for (const Record& r : run.records) {
    const std::string e = r.event.substr(r.event.find(':') + 1);
    std::map<std::string, std::string> f = fields(r.payload);
    if (e == "txfr_msg_id") {
      current[f["sm"]] = pieces.size();
      pieces.push_back({f, {}, {}});
      continue;
    }
    if (f["sm"] == "0x0") continue;
    ASSERT_EQ(current.count(f["sm"]), 1u) << "an event of a machine that no piece made: " << r.payload;
    piece& p = pieces[current[f["sm"]]];
    if (e == "rrr_chksum")
      p.sums.push_back(f);
    else
      p.seqs[e].push_back(f["seq_no"]);
  }
  size_t stored = 0, refused = 0, committed = 0;
  for (const piece& p : pieces) {
    SCOPED_TRACE(p.made.at("sm") + " at " + p.made.at("offset"));
    EXPECT_EQ(p.made.at("gid"), "42");
    const uint64_t blocks = std::stoull(p.made.at("size")) / bs;
    ASSERT_EQ(p.sums.size(), 1u) << "one answer per piece";
    EXPECT_EQ(p.sums[0].at("_chksum_length"), std::to_string(blocks));
    if (p.seqs.empty()) {
      ++refused;
      continue;
    }
    ++stored;
    ASSERT_EQ(p.seqs.count("vud_add_writebuf"), 1u);
    const std::vector<std::string>& taken = p.seqs.at("vud_add_writebuf");
    ASSERT_EQ(taken.size(), 1u) << "one store write per piece";
    for (const char* e : {"vud_write_done", "vud_flush_done"}) {
      ASSERT_EQ(p.seqs.count(e), 1u) << e;
      EXPECT_EQ(p.seqs.at(e), taken) << e;
    }
    // The commit may come after the transfer ended.
    if (p.seqs.count("vud_stable_done")) {
      EXPECT_EQ(p.seqs.at("vud_stable_done"), taken);
      ++committed;
    }
  }
  // The table's store writes (1, 1, 5, 2, 0, 1, 1) and the piece whose
  // block 17 did not match.
  EXPECT_EQ(stored, 11u);
  EXPECT_EQ(refused, 1u);
  EXPECT_GT(committed, 0u);
}

}  // namespace
