// The snapshot messages (clone 10, remove_clone 22, clone_restore 24) on a
// started write-log datastore whose pool is a btrfs file system on a loop
// device (volume 42 in pool 1): what each answers and what it leaves in
// the pool, the refusals of malformed bodies and of a snapshot id equal to
// the volume's, the clone pool that lets one snapshot be made at a time,
// and a clone with nothing of its replica in the cache, which closes no
// log page.
#include "fsstore/clone_remote_requests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include "fsstore/btrfs/btrfs_test_util.h"
#include "fsstore/fs_storage_test_util.h"
#include "messaging/rpc_header.h"
#include "target/migrate.h"

namespace {

using namespace target_testing;

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string read_file(const std::string& path, off_t off, size_t n) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "no file";
  std::string s(n, '\0');
  if (::pread(fd, s.data(), n, off) != ssize_t(n)) s = "short read";
  ::close(fd);
  return s;
}

class CloneRemote : public tq::testing::BtrfsSuite {};

// A message from node 2 with the body given.
rpc::uptr message(const void* body, size_t len) {
  rpc::uptr m = rpc::make_heap();
  m->make_request_size<msg_hdr>(len, *static_cast<const msg_hdr*>(body));
  std::memcpy(m->data(), body, len);
  m->set_msg_id(net::link_msg_id(net::link_type::req, net::node_id16(uint16_t(2))));
  return m;
}

rpc::uptr clone_msg(MsgId id, dm::dev_id dev, dm::dev_id clone, size_t len = sizeof(net::clone_req)) {
  const net::clone_req b(id, cdb::version(-1), dev, clone, true, net::Timestamp{});
  std::vector<uint8_t> bytes(std::max(len, sizeof(b)), 0);
  std::memcpy(bytes.data(), &b, sizeof(b));
  return message(bytes.data(), len);
}

rpc::uptr remove_msg(dm::dev_id dev, dm::dev_id clone) {
  const net::remove_clone_req b(cdb::version(-1), dev, clone);
  return message(&b, sizeof(b));
}

// Hands the message to the datastore's handler and runs the engine and the
// log until the answer is out; its status (1: none came).
tq::Status answer_after(storage_fixture& f, size_t before) {
  for (int round = 0; round < 200 && f.t->responses().size() == before; ++round) {
    sm::testing::drain();
    log_test::write_all();
    wb_test::settle(io::writeback_list::instance_);
  }
  const auto r = f.t->responses();
  return r.size() > before ? r.back() : tq::Status(1);
}

tq::Status serve(storage_fixture& f, MsgId id, rpc::uptr m) {
  const size_t before = f.t->responses().size();
  f.t->handler(id).run(std::move(m));
  return answer_after(f, before);
}

TEST_F(CloneRemote, SnapshotsRemovalsAndRestores) {
  struct row {
    const char* name;
    std::function<void(storage_fixture&)> check;
  };
  const std::vector<row> rows = {
      {"a clone makes the snapshot; a second one of the same id replaces it; an older sender's body serves too",
       [](storage_fixture& f) {
         auto d = f.dev();
         ASSERT_EQ(::pwrite(d->fd(), "abcd", 4, 8192), 4);
         EXPECT_EQ(serve(f, MsgId::clone, clone_msg(MsgId::clone, vol, 500)), tq::Status::ok);
         EXPECT_EQ(read_file(f.file(500), 8192, 4), "abcd");
         ASSERT_EQ(::pwrite(d->fd(), "efgh", 4, 8192), 4);
         EXPECT_EQ(serve(f, MsgId::clone, clone_msg(MsgId::clone, vol, 500, sizeof(net::v2::clone_req))),
                   tq::Status::ok);
         EXPECT_EQ(read_file(f.file(500), 8192, 4), "efgh") << "the old snapshot was replaced";
         EXPECT_EQ(read_file(f.file(vol), 8192, 4), "efgh");
       }},
      {"a clone waits for the node's clone unit (num_target_clones) and runs once it is free",
       [](storage_fixture& f) {
         rm::reservation held;
         ASSERT_TRUE(f.ds->clone_req_pool().try_acquire(1, held));
         const size_t before = f.t->responses().size();
         EXPECT_EQ(serve(f, MsgId::clone, clone_msg(MsgId::clone, vol, 500)), tq::Status(1)) << "no answer yet";
         EXPECT_FALSE(exists(f.vol_dir(500)));
         f.ds->clone_req_pool().release(held);
         EXPECT_EQ(answer_after(f, before), tq::Status::ok);
         EXPECT_TRUE(exists(f.vol_dir(500)));
       }},
      {"malformed bodies and a snapshot of the volume onto itself are refused before anything",
       [](storage_fixture& f) {
         auto d = f.dev();
         ASSERT_EQ(::pwrite(d->fd(), "keep", 4, 0), 4);
         for (size_t len : {size_t(16), size_t(39), size_t(41), size_t(63), size_t(72)})
           EXPECT_EQ(serve(f, MsgId::clone, clone_msg(MsgId::clone, vol, 500, len)), tq::Status::invalid_value)
               << len;
         EXPECT_FALSE(exists(f.vol_dir(500)));
         for (MsgId id : {MsgId::clone, MsgId::clone_restore})
           EXPECT_EQ(serve(f, id, clone_msg(id, vol, vol)), tq::Status::invalid_value) << int(id);
         EXPECT_EQ(read_file(f.file(vol), 0, 4), "keep") << "the volume's storage was not touched";
         EXPECT_EQ(serve(f, MsgId::remove_clone, message(clone_msg(MsgId::remove_clone, vol, 1)->data(), 24)),
                   tq::Status::invalid_value);
       }},
      {"with nothing of the replica's waiting in its cache a clone leaves the log's open page as it is",
       [](storage_fixture& f) {
         // No tick of the quiet-log timer closes the page meanwhile.
         f.ds->log_flusher()->disarm();
         sm::testing::drain();
         Log& log = f.ds->log();
         Tx tx(nullptr);
         ASSERT_TRUE(log.try_reserve(tx, 1, 100));
         std::string rec(100, 'r');
         const iovec iov{rec.data(), rec.size()};
         (void)log.writev(tx, Log::RecordType::user_data, io::data_desc(&iov, 1), rec.size(), 0, 0);
         log.unreserve(tx);
         const Log::lsn_t open = log.lsn();
         ASSERT_GT(open % log.page_size(), log.page_hdr_size()) << "the open page holds a record";
         ASSERT_TRUE(f.dev()->local_cache().empty());
         EXPECT_EQ(serve(f, MsgId::clone, clone_msg(MsgId::clone, vol, 500)), tq::Status::ok);
         EXPECT_TRUE(exists(f.vol_dir(500)));
         EXPECT_EQ(log.lsn(), open) << "the clone padded and closed a page it had no write in";
       }},
      {"a clone of a volume not stored here answers -2",
       [](storage_fixture& f) {
         EXPECT_EQ(serve(f, MsgId::clone, clone_msg(MsgId::clone, 43, 500)), tq::Status::no_entry);
         EXPECT_EQ(serve(f, MsgId::clone, clone_msg(MsgId::clone, 77, 500)), tq::Status::no_entry);
       }},
      {"removal frees the snapshot and answers 0 (also without one); -2 without the volume or for a volume's id",
       [](storage_fixture& f) {
         ASSERT_EQ(serve(f, MsgId::clone, clone_msg(MsgId::clone, vol, 500)), tq::Status::ok);
         ASSERT_TRUE(exists(f.vol_dir(500)));
         EXPECT_EQ(serve(f, MsgId::remove_clone, remove_msg(vol, 500)), tq::Status::ok);
         EXPECT_FALSE(exists(f.vol_dir(500)));
         EXPECT_EQ(serve(f, MsgId::remove_clone, remove_msg(vol, 501)), tq::Status::ok);
         EXPECT_EQ(serve(f, MsgId::remove_clone, remove_msg(43, 500)), tq::Status::no_entry);
         EXPECT_EQ(serve(f, MsgId::remove_clone, remove_msg(43, vol)), tq::Status::no_entry);
         EXPECT_TRUE(exists(f.file(vol)));
       }},
      {"a restore from a snapshot the node does not know answers -19 and leaves the volume",
       [](storage_fixture& f) {
         auto d = f.dev();
         ASSERT_EQ(::pwrite(d->fd(), "mine", 4, 0), 4);
         EXPECT_EQ(serve(f, MsgId::clone_restore, clone_msg(MsgId::clone_restore, vol, 600)), tq::Status::no_device);
         EXPECT_EQ(read_file(f.file(vol), 0, 4), "mine");
         EXPECT_EQ(serve(f, MsgId::clone_restore, clone_msg(MsgId::clone_restore, 43, 600)), tq::Status::no_entry);
       }},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    storage_fixture f(*fs_, "row" + std::to_string(n++));
    ASSERT_TRUE(f.dev());
    r.check(f);
    // Every answer is the bare status the senders' reply check takes.
    for (const auto& b : f.t->response_bodies()) EXPECT_EQ(b.size(), sizeof(net::response_header));
  }
}

// Replacing a volume's storage by a snapshot of it: the datastore's clone
// of the snapshot under a temporary id, then its migrate into the volume's
// place; a snapshot that does not exist leaves the volume as it is.
TEST_F(CloneRemote, MigrateReplacesTheVolumeByItsSnapshot) {
  storage_fixture f(*fs_, "migrate");
  auto d = f.dev();
  ASSERT_TRUE(d);
  ASSERT_EQ(::pwrite(d->fd(), "old!", 4, 0), 4);
  ASSERT_EQ(serve(f, MsgId::clone, clone_msg(MsgId::clone, vol, 500)), tq::Status::ok);
  ASSERT_EQ(::pwrite(d->fd(), "new!", 4, 0), 4);
  // The snapshot becomes a volume this node stores (as the control plane
  // records one), so that the datastore can copy it.
  cdb::block_state snap = storage_fixture::held(500);
  snap.readonly = true;  // a read-only snapshot
  f.ds->block_state_change(snap.version, BlockUpdateType::add, snap, 0, 0, block_update_flags());
  sm::testing::drain();
  ASSERT_TRUE(f.ds->get_device(500));
  EXPECT_EQ(repl::target::migrate(*f.ds, dm::pool_id(1), vol, 500), tq::Status::ok);
  EXPECT_EQ(read_file(f.file(vol), 0, 4), "old!");
  EXPECT_EQ(::pwrite(d->fd(), "more", 4, 4096), 4) << "writable";
  EXPECT_NE(repl::target::migrate(*f.ds, dm::pool_id(1), vol, 777), tq::Status::ok);
  EXPECT_EQ(read_file(f.file(vol), 0, 4), "old!");
  // The same through the message, with the log synced first.
  ASSERT_EQ(::pwrite(d->fd(), "new2", 4, 0), 4);
  EXPECT_EQ(serve(f, MsgId::clone_restore, clone_msg(MsgId::clone_restore, vol, 500)), tq::Status::ok);
  EXPECT_EQ(read_file(f.file(vol), 0, 4), "old!");
  EXPECT_EQ(::pwrite(d->fd(), "last", 4, 0), 4) << "writable after the restore";
}

}  // namespace
