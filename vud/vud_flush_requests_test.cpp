// The native-volume flush, snapshot, restore, snapshot removal and
// checksum requests as a peer sees them, over a started datastore on
// sparse files: replies checked as bytes.
#include "vud/vud_flush_requests.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "messaging/wire.h"
#include "runtime/child_report_test_util.h"
#include "runtime/tq_thread.h"
#include "vud/vud_checksum_request.h"
#include "vud/vud_datastore_test_util.h"
#include "vud/vud_request_test_util.h"

namespace {

using namespace vud_request_testing;

// Records, for each notice batch pushed out to a node, how many answers
// had been sent by then.
class ordered_batcher : public batcher {
 public:
  explicit ordered_batcher(const transport& t) : t_(t) {}
  void flush_node(net::node_id node) override {
    batcher::flush_node(node);
    answers_before.push_back(t_.responses().size());
  }
  std::vector<size_t> answers_before;

 private:
  const transport& t_;
};

rpc::uptr flush_message(dm::dev_id vol) { return message(net::flush_req(7, vol, 0)); }

rpc::uptr clone_message(MsgId id, dm::dev_id vol, dm::dev_id clone, bool old_form, cdb::version v = 7) {
  if (old_form) return message(net::v2::clone_req(id, v, vol, clone, true));
  return message(net::clone_req(id, v, vol, clone, true, net::Timestamp{3, 4, net::node_id(peer), 0}));
}

rpc::uptr checksum_message(dm::dev_id vol, dm::dev_id clone, uint32_t type, bool snap) {
  return message(net::get_vol_checksum_req(7, vol, clone, net::repl_add_checksum_type(type), snap));
}

int32_t status_of(const std::vector<uint8_t>& body) { return wire::load<int32_t>(body.data()); }

// Volume `id` of the stopped node's pool as tq-vudck exports it (through
// the journal): its bytes, or "" with tq-vudck's words in `why`.
std::string exported(const node_files& f, dm::dev_id id, std::string* why) {
  const std::string out = f.dir + "/export." + std::to_string(id);
  tq::command_output io;
  const int st = tq::run_command({TQ_VUDCK_BINARY, "--export", std::to_string(id), out, f.dir + "/pools/101/data",
                                  "--journal", f.journal()},
                                 io);
  *why = io.out + io.err;
  std::ifstream in(out, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? bytes : std::string();
}

// The bytes of `blocks` blocks of `vol` from block 0, read as a peer reads
// them (nothing when the read failed).
std::vector<uint8_t> peer_read(node& n, dm::dev_id vol, uint32_t blocks, dm::dev_id clone = 0) {
  const size_t before = n.answers();
  if (clone != 0)
    n.deliver(message(net::read_clone_req(7, vol, clone, io::off(0), io::len32(int32_t(blocks * bs)), {})));
  else
    n.deliver(message(net::rdwr_req(MsgId::read, 7, vol, io::off(0), io::len32(int32_t(blocks * bs)), 0, 0, {})));
  if (!n.settle_until([&] { return n.answers() == before + 1; })) return {};
  const std::vector<uint8_t> b = n.last_body();
  if (status_of(b) != 0) return {};
  return std::vector<uint8_t>(b.end() - ptrdiff_t(blocks) * bs, b.end());
}

struct flush_node : node {
  std::shared_ptr<ordered_batcher> fd = std::make_shared<ordered_batcher>(*t);
  std::shared_ptr<ordered_batcher> wd = std::make_shared<ordered_batcher>(*t);
  explicit flush_node(const node_files& f) {
    flush_done = fd;
    writeback_done = wd;
    start(f);
  }
};

// A flush is answered only once the volume's writes are durable (on a
// volume answered with its journal written, after a durable flush covers
// its last write), and after both notice batches for the flushing node
// were sent. A flush of a volume not here answers -2.
TEST(VudFlushRemoteRequest, AnsweredAfterDurabilityAndNotices) {
  node_files f;
  flush_node n(f);
  ASSERT_EQ(n.init_status, tq::Status::ok);
  for (dm::dev_id vol : {42, 43}) {
    SCOPED_TRACE(vol);
    tq::intrusive_ptr<tqv::Device> d = n.ds->get_vud_device(vol);
    EXPECT_EQ(d->vud_stable(), vol == 42);
    // A write the store picked up, not yet synced.
    io::data_buf::ref b(new store_buf(0, pattern(0, 2, 9)), tq::ref_action::adopt);
    const std::vector<uint32_t> crcs = crcs_of(pattern(0, 2, 9));
    const uint64_t seq = d->flush_record().last_write_seq() + 1;
    n.ds->write(d->fh(), static_cast<tqv::data_buf_interface&>(*b), crcs.data(), 11, 7);
    ASSERT_TRUE(n.settle_until([&] { return d->flush_record().last_write_seq() >= seq; }));
    uint64_t flushed_at_answer = 0;
    n.t->on_next_response([&] { flushed_at_answer = d->flush_record().last_flush_seq(); });
    const size_t before = n.answers();
    n.deliver(flush_message(vol));
    ASSERT_TRUE(n.settle_until([&] { return n.answers() == before + 1; }));
    EXPECT_EQ(status_of(n.last_body()), 0);
    EXPECT_EQ(n.last_body().size(), 4u) << "the bare status";
    if (vol == 43) EXPECT_GE(flushed_at_answer, seq) << "answered before a durable flush covered the write";
    for (ordered_batcher* bt : {n.fd.get(), n.wd.get()}) {
      ASSERT_FALSE(bt->flushed.empty());
      EXPECT_EQ(bt->flushed.back(), peer);
      EXPECT_EQ(bt->answers_before.back(), before) << "the notices left after the answer";
    }
    n.settle();
  }
  n.deliver(flush_message(44));
  ASSERT_TRUE(n.settle_until([&] { return n.answers() == 3; }));
  EXPECT_EQ(status_of(n.last_body()), -2);
}

// A snapshot in either body form holds the volume's data as it was; a
// snapshot id equal to the volume's is refused before anything is done
// (the volume keeps its data); a stale sender and a volume not here are
// refused.
TEST(VudCloneStorageRemoteRequest, SnapshotsAndRefusals) {
  node_files f;
  node n;
  n.start(f);
  ASSERT_EQ(n.init_status, tq::Status::ok);
  const std::vector<uint8_t> data = pattern(0, 4, 21);
  ASSERT_TRUE(write_durable(*n.ds, 42, 0, data, 10, 7));
  struct clone_case {
    const char* name;
    std::function<rpc::uptr()> make;
    int32_t status;
    dm::dev_id snapshot;  // checked to hold the data when not 0
  };
  const std::vector<clone_case> cases = {
      {"the current form", [] { return clone_message(MsgId::clone, 42, 1000, false); }, 0, 1000},
      {"the older 40-byte form", [] { return clone_message(MsgId::clone, 42, 1001, true); }, 0, 1001},
      {"again onto an existing snapshot id", [] { return clone_message(MsgId::clone, 42, 1000, true); }, 0, 1000},
      {"a snapshot of itself", [] { return clone_message(MsgId::clone, 42, 42, false); }, -22, 0},
      {"a snapshot of itself, older form", [] { return clone_message(MsgId::clone, 42, 42, true); }, -22, 0},
      {"a stale sender", [] { return clone_message(MsgId::clone, 42, 1002, false, 5); }, -116, 0},
      {"an id of another volume stored here", [] { return clone_message(MsgId::clone, 42, 43, false); }, -22, 0},
      {"a volume not here", [] { return clone_message(MsgId::clone, 44, 1003, false); }, -2, 0},
  };
  for (const clone_case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = n.answers();
    n.deliver(c.make());
    ASSERT_TRUE(n.settle_until([&] { return n.answers() == before + 1; }));
    EXPECT_EQ(status_of(n.last_body()), c.status);
    if (c.snapshot != 0) EXPECT_TRUE(peer_read(n, 42, 4, c.snapshot) == data);
    EXPECT_TRUE(peer_read(n, 42, 4) == data) << "the volume keeps its data";
  }
  EXPECT_TRUE(peer_read(n, 42, 4, 1002).empty()) << "nothing made for a refused snapshot";
  EXPECT_FALSE(peer_read(n, 43, 4).empty()) << "volume 43 untouched";
}

// Removing a snapshot: one that is there is gone afterwards, an absent one
// answers 0; a volume not here, or a snapshot id that names a volume
// stored here, answers -2. Every answer is the 4-byte status.
TEST(VudCloneStorageRemoveRemoteRequest, RemovalTable) {
  node_files f;
  node n;
  n.start(f);
  ASSERT_EQ(n.init_status, tq::Status::ok);
  ASSERT_TRUE(write_durable(*n.ds, 42, 0, pattern(0, 1, 5), 10, 7));
  ASSERT_EQ(n.ds->clone(42, 1000, true), tq::Status::ok);
  ASSERT_EQ(n.ds->clone(42, 1001, false), tq::Status::ok);
  ASSERT_FALSE(peer_read(n, 42, 1, 1000).empty());
  ASSERT_FALSE(peer_read(n, 42, 1, 1001).empty()) << "a writable snapshot is read as it was made";
  struct remove_case {
    const char* name;
    dm::dev_id vol, clone;
    int32_t status;
  };
  const remove_case cases[] = {
      {"a snapshot that is there", 42, 1000, 0},
      {"the same again: absent", 42, 1000, 0},
      {"never made", 42, 1005, 0},
      {"a volume not here", 44, 1000, -2},
      {"an id of a volume stored here", 42, 43, -2},
      {"a writable snapshot", 42, 1001, 0},
  };
  for (const remove_case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = n.answers();
    n.deliver(message(net::remove_clone_req(7, c.vol, c.clone)));
    ASSERT_TRUE(n.settle_until([&] { return n.answers() == before + 1; }));
    ASSERT_EQ(n.last_body().size(), 4u);
    EXPECT_EQ(status_of(n.last_body()), c.status);
  }
  EXPECT_TRUE(peer_read(n, 42, 1, 1000).empty()) << "the snapshot is gone";
  EXPECT_TRUE(peer_read(n, 42, 1, 1001).empty()) << "the writable snapshot is gone";
  EXPECT_FALSE(peer_read(n, 43, 1).empty()) << "volume 43 untouched";
}

// A restore gives the volume the snapshot's content. Requests that arrive
// while it drains wait until the volume is replaced: a read then reads the
// snapshot's data (a write would otherwise land in the volume retired). A
// restore from a snapshot not here answers -19.
TEST(VudCloneRestoreRemoteRequest, RestoredVolumeEqualsTheSnapshot) {
  node_files f;
  node n;
  n.start(f);
  ASSERT_EQ(n.init_status, tq::Status::ok);
  const std::vector<uint8_t> snap = pattern(0, 4, 31), later = pattern(0, 4, 77);
  ASSERT_TRUE(write_durable(*n.ds, 42, 0, snap, 10, 7));
  n.deliver(clone_message(MsgId::clone, 42, 50, false));
  ASSERT_TRUE(n.settle_until([&] { return n.answers() == 1; }));
  ASSERT_EQ(status_of(n.last_body()), 0);
  // The snapshot becomes a volume of the cluster (its device opens it).
  cdb::block_state snap_state = volume(50, {1, 2, 3}, 7);
  snap_state.readonly = true;
  n.ds->block_state_change(7, BlockUpdateType::add, snap_state, 0, {}, {});
  ASSERT_NE(n.ds->get_device_fh(50), tqv::invalid_fh);
  ASSERT_TRUE(write_durable(*n.ds, 42, 0, later, 20, 7));
  ASSERT_TRUE(peer_read(n, 42, 4) == later);

  // An earlier write still being written holds the restore in its drain;
  // a read that comes meanwhile must not see the volume being replaced.
  tq::intrusive_ptr<tqv::Device> d = n.ds->get_vud_device(42);
  repl::target::Barrier::AcquiredInstance earlier = d->barrier.try_enter({repl::target::EventType::writeback});
  ASSERT_TRUE(earlier);
  const size_t before = n.answers();
  n.deliver(clone_message(MsgId::clone_restore, 42, 50, false));
  n.deliver(message(net::rdwr_req(MsgId::read, 7, 42, io::off(0), io::len32(int32_t(4 * bs)), 0, 0, {})));
  for (int i = 0; i < 200; ++i) {
    n.step();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(n.answers(), before) << "answered while the restore waits for the earlier write";
  d->barrier.complete(earlier, {repl::target::EventType::writeback});
  ASSERT_TRUE(n.settle_until([&] { return n.answers() == before + 2; }));
  const std::vector<std::vector<uint8_t>> bodies = n.t->bodies();
  EXPECT_EQ(status_of(bodies[before]), 0) << "the restore answers first";
  const std::vector<uint8_t>& rd = bodies[before + 1];
  ASSERT_EQ(status_of(rd), 0);
  EXPECT_TRUE(std::vector<uint8_t>(rd.end() - 4 * bs, rd.end()) == snap) << "the read waited for the restore";
  EXPECT_TRUE(peer_read(n, 42, 4) == snap);
  EXPECT_TRUE(peer_read(n, 50, 4) == snap) << "the snapshot is unchanged";

  n.deliver(clone_message(MsgId::clone_restore, 42, 51, false));
  ASSERT_TRUE(n.settle_until([&] { return n.answers() == before + 5; }));
  EXPECT_EQ(status_of(n.last_body()), -19);
}

// Volumes 42 and 43 of 1 MiB (tq-vudck exports each whole); with
// `snapshots`, also 50 and 51, read-only, as the cluster records them once
// they were made (a start keeps only the volumes the cluster knows).
cdb::ClusterState small_volumes(bool snapshots) {
  cdb::ClusterState cs = volumes();
  for (cdb::block_state& v : cs.devices) v.size = io::off(1 << 20);
  if (snapshots)
    for (dm::dev_id snap : {50, 51}) {
      cdb::block_state s = volume(snap, {1, 2, 3}, 7);
      s.size = io::off(1 << 20);
      s.readonly = true;
      cs.devices.push_back(s);
    }
  return cs;
}

constexpr const char* kRestoreChildEnv = "TQ_VUD_RESTORE_CHILD";
const std::vector<uint8_t> kContentA = pattern(0, 4, 31), kContentB = pattern(0, 4, 77);

// The child of VudCloneRestoreRemoteRequest.SnapshotsAndRestoreOutliveAKill
// (a fresh process, killed): on the files of the directory it is given,
// writes A into volume 42, snapshots it as 50 (which becomes a volume of
// the cluster), writes B, snapshots it as 51 and restores it from 50;
// writes "G" on descriptor 3 once every answer was 0, then waits.
TEST(VudCloneRestoreChild, Run) {
  const char* e = getenv(kRestoreChildEnv);
  if (e == nullptr) GTEST_SKIP() << "the child of VudCloneRestoreRemoteRequest.SnapshotsAndRestoreOutliveAKill";
  node_files* f = new node_files;  // never removed: the parent owns the directory
  std::filesystem::remove_all(f->dir);
  f->dir = e;
  node* n = new node;  // never stopped: the process is killed
  n->start(*f, small_volumes(false));
  if (!n->init_status.is_ok()) _exit(4);
  if (!write_durable(*n->ds, 42, 0, kContentA, 10, 7)) _exit(5);
  n->deliver(clone_message(MsgId::clone, 42, 50, false));
  if (!n->settle_until([&] { return n->answers() == 1; }) || status_of(n->last_body()) != 0) _exit(6);
  n->ds->block_state_change(7, BlockUpdateType::add, small_volumes(true).devices[3], 0, {}, {});
  if (!write_durable(*n->ds, 42, 0, kContentB, 20, 7)) _exit(7);
  n->deliver(clone_message(MsgId::clone, 42, 51, false));
  if (!n->settle_until([&] { return n->answers() == 2; }) || status_of(n->last_body()) != 0) _exit(8);
  n->deliver(clone_message(MsgId::clone_restore, 42, 50, false));
  if (!n->settle_until([&] { return n->answers() == 3; }) || status_of(n->last_body()) != 0) _exit(9);
  if (::write(3, "G\n", 2) != 2) _exit(3);
  for (;;) pause();
}

// Snapshots and a restore, once answered, outlive a kill -9 of the node:
// its pool (exported by tq-vudck through the journal) holds A under the
// volume's id and under 50, B under 51; started again, the node reads the
// same.
TEST(VudCloneRestoreRemoteRequest, SnapshotsAndRestoreOutliveAKill) {
  node_files f;
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const pid_t pid = vud_testing::spawn_child_test("VudCloneRestoreChild.Run", kRestoreChildEnv, f.dir, p[1]);
  ::close(p[1]);
  ASSERT_GT(pid, 0);
  tq::testing::child_report rep(p[0]);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!rep.ready() && !rep.eof() && std::chrono::steady_clock::now() < end) rep.read_some(100);
  const bool ready = rep.ready();
  ::kill(pid, SIGKILL);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(ready) << "the child did not snapshot and restore in time: " << rep.tail(4096);
  struct held {
    dm::dev_id id;
    const std::vector<uint8_t>* want;
  };
  for (const held& h : {held{42, &kContentA}, held{50, &kContentA}, held{51, &kContentB}}) {
    SCOPED_TRACE(h.id);
    std::string why;
    const std::string got = exported(f, h.id, &why);
    ASSERT_EQ(got.size(), size_t(1 << 20)) << why;
    EXPECT_EQ(std::memcmp(got.data(), h.want->data(), h.want->size()), 0) << "the pool's volume " << h.id;
  }
  node n;
  n.start(f, small_volumes(true));
  ASSERT_EQ(n.init_status, tq::Status::ok);
  EXPECT_TRUE(peer_read(n, 42, 4) == kContentA) << "the restored volume";
  EXPECT_TRUE(peer_read(n, 50, 4) == kContentA) << "the snapshot restored from";
  EXPECT_TRUE(peer_read(n, 42, 4, 51) == kContentB) << "the later snapshot";
}

// The digest of a volume is the store's, as text; a snapshot's likewise;
// type 2 is not supported (-95) and a snapshot that is not there -19,
// each with the 16-byte head and no text.
TEST(VudGetChecksumRemoteRequest, DigestsAndRefusals) {
  node_files f;
  node n;
  n.start(f);
  ASSERT_EQ(n.init_status, tq::Status::ok);
  ASSERT_TRUE(write_durable(*n.ds, 42, 0, pattern(0, 8, 13), 10, 7));
  ASSERT_EQ(n.ds->clone(42, 1000, true), tq::Status::ok);
  ASSERT_TRUE(write_durable(*n.ds, 42, 0, pattern(0, 2, 14), 11, 7));
  auto digest = [&](tqv::FileHandle fh, bool data) {
    std::array<uint8_t, 16> md{};
    tw_vchecksum(fh, data, md.data());
    return tqv::VudGetChecksumRemoteRequest::digest_text(md.data(), md.size());
  };
  const tqv::FileHandle snap = n.ds->open_internal_clone(42, 1000, true);
  ASSERT_NE(snap, tqv::invalid_fh);
  struct sum_case {
    const char* name;
    dm::dev_id vol, clone;
    uint32_t type;
    bool is_snap;
    int32_t status;
    std::string text;
  };
  const std::vector<sum_case> cases = {
      {"the volume's checksums", 42, 0, 0, false, 0, digest(n.ds->get_device_fh(42), false)},
      {"the volume's data", 42, 0, 1, false, 0, digest(n.ds->get_device_fh(42), true)},
      {"the snapshot's checksums", 42, 1000, 0, true, 0, digest(snap, false)},
      {"type 2", 42, 0, 2, false, -95, ""},
      {"a snapshot not there", 42, 1001, 0, true, -19, ""},
      {"a volume not here", 44, 0, 0, false, -2, ""},
      {"a snapshot id naming another volume stored here", 42, 43, 0, true, -19, ""},
  };
  EXPECT_NE(cases[0].text, cases[2].text) << "the volume changed after the snapshot";
  for (const sum_case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = n.answers();
    n.deliver(checksum_message(c.vol, c.clone, c.type, c.is_snap));
    ASSERT_TRUE(n.settle_until([&] { return n.answers() == before + 1; }));
    const std::vector<uint8_t> b = n.last_body();
    ASSERT_GE(b.size(), 16u);
    EXPECT_EQ(status_of(b), c.status);
    EXPECT_EQ(b.size(), 16 + c.text.size());
    EXPECT_EQ(std::string(net::get_vol_checksum_resp::checksum(b.data())), c.text);
  }
}

// Each digest byte is lower-case hexadecimal without a leading zero.
TEST(VudGetChecksumRemoteRequest, DigestText) {
  const uint8_t md[16] = {0x05, 0xab, 0x00, 0x10, 0x0f, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0a};
  const std::string s = tqv::VudGetChecksumRemoteRequest::digest_text(md, 16);
  EXPECT_EQ(s, "5ab010fff123456789a");
  EXPECT_EQ(s.front(), '5');
}

}  // namespace
