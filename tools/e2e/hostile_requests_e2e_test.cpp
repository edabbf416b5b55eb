// End-to-end: volume requests and extent I/O that an operator's mistake or
// a buggy control plane can send, against a three-node cluster holding a
// filled three-replica volume mounted on node 0. Each row sends one request
// the way the control plane does (a volume request to every node, extents
// to node 0) straight through the nodes' control-plane service, and checks
// the answer on every node (the reply's code, and the operation's or
// extent's completion through the control-plane stand-in's callbacks),
// that every daemon still runs its engine, that every replica file still
// holds the volume's bytes, and that no pool gained or lost a file or
// changed a file's size. Needs root, mount namespaces and loop devices.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/gocpp.grpc.pb.h"
#include "tools/e2e/volume_e2e_util.h"
#include "tools/lib/cluster_nodes.h"

namespace {

using namespace tq::e2e;

constexpr uint64_t TiB = 1024 * 1024 * MiB;

class HostileRequestsE2e : public VolumeClusterE2e {
 protected:
  void SetUp() override {
    VolumeClusterE2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::vector<tools::node_entry> nodes;
    ASSERT_EQ(tools::parse_nodes(read_file(dir_ + "/cluster.nodes"), nodes), "");
    ASSERT_EQ(nodes.size(), 3u);
    for (const auto& n : nodes)
      stubs_.push_back(service::GoCpp::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(n.service_port),
                                                                   grpc::InsecureChannelCredentials())));
    // The volume filled, and on every replica.
    for (uint64_t off = 0; off < volume_size; off += 256 * KiB) ASSERT_EQ(write(off, 256 * KiB), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(await_replica(i), volume_size) << "node " << i;
    // A change that changes nothing, through the control plane, tells the
    // cluster's version.
    const size_t mark = cp_.text().size();
    ASSERT_TRUE(step("volume_resize " + std::to_string(volume) + " " + std::to_string(volume_size)));
    std::smatch m;
    const std::string out = cp_.text().substr(mark);
    ASSERT_TRUE(std::regex_search(out, m, std::regex("volume_resize [0-9]+ [0-9]+ op_id [0-9]+ version ([0-9]+)")))
        << out;
    version_ = std::stoull(m[1]);
    pools_ = pool_files();
  }
  void TearDown() override {
    if (seg_id_ >= 0) {
      if (seg_ != nullptr) shmdt(seg_);
      shmctl(seg_id_, IPC_RMID, nullptr);
    }
    VolumeClusterE2e::TearDown();
  }

  std::unique_ptr<grpc::ClientContext> call_ctx() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return c;
  }

  // The volume's record as the control plane keeps it.
  common::BlockState record() const {
    common::BlockState b;
    b.set_version(version_);
    b.set_dev_id(volume);
    b.set_size(volume_size);
    b.set_aggregation_type(common::AGGR_TYPE_NONE);
    b.set_mounted_on(0);
    b.set_num_repl_sets(1);
    auto* rs = b.add_repl_sets();
    rs->set_id(0);
    rs->set_num_nodes(3);
    rs->set_num_curr_nodes(3);
    for (uint32_t n = 0; n < 3; ++n) {
      rs->add_nodes(n);
      rs->add_pool_ids(n);
      rs->add_curr_nodes(n);
    }
    return b;
  }

  // Every file under every node's pool, with its size.
  std::map<std::string, uintmax_t> pool_files() const {
    std::map<std::string, uintmax_t> out;
    for (int i = 0; i < 3; ++i) {
      const std::string pool = dir_ + "/node" + std::to_string(i) + "/data/" + std::to_string(i);
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(pool, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == "lost+found") {
          it.disable_recursion_pending();
          continue;
        }
        std::error_code e2;
        const uintmax_t size = it->is_regular_file(e2) ? it->file_size(e2) : 0;
        out[it->path().string()] = size;
      }
    }
    return out;
  }

  // The completion of `op` from `node` through the control plane's
  // callbacks, waiting at most 20 s.
  std::optional<int64_t> completion(int node, uint64_t op) {
    const std::regex re("callback node=" + std::to_string(node) +
                        " method=BlockStateOpComplete tag=[0-9]+ op_id=" + std::to_string(op) + " status=(-?[0-9]+)");
    for (const auto end = clock_type::now() + std::chrono::seconds(20); clock_type::now() < end;) {
      const std::string text = read_file(dir_ + "/callbacks");
      std::smatch m;
      if (std::regex_search(text, m, re)) return std::stoll(m[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  // Every daemon still runs its engine: a daemon that ended (and was
  // started again by its supervisor) has none until its next init.
  void expect_engines_running(const std::string& row) {
    for (int i = 0; i < 3; ++i) {
      common::StorageLoad req;
      common::StorageLoadResponse rep;
      auto ctx = call_ctx();
      const grpc::Status st = stubs_[i]->StorageLoadGet(ctx.get(), req, &rep);
      EXPECT_TRUE(st.ok() && rep.ret() == 0) << row << ": node " << i << " is not running its engine";
    }
  }

  // The row's aftermath: engines, replicas, pools.
  void expect_nothing_changed(const std::string& row) {
    expect_engines_running(row);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(first_difference(replica_file(i), image_), volume_size) << row << ": replica on node " << i;
    EXPECT_EQ(pool_files(), pools_) << row << ": the pools' files changed";
  }

  // The shared segment of extent I/O, attached here and on node 0 with
  // guard areas of 4096 bytes at both ends.
  static constexpr uint64_t seg_len = 1 * MiB, guard = 4096;
  void attach_segment() {
    seg_id_ = shmget(IPC_PRIVATE, seg_len, IPC_CREAT | 0600);
    ASSERT_GE(seg_id_, 0);
    seg_ = static_cast<uint8_t*>(shmat(seg_id_, nullptr, 0));
    ASSERT_NE(seg_, reinterpret_cast<uint8_t*>(-1));
    common::ShmOpRequest req;
    req.set_shm_id(seg_id_);
    req.set_op_type(common::SHM_ATTACH);
    req.set_shm_len(seg_len);
    req.set_shm_guard_len(guard);
    common::ShmOpResponse rep;
    auto ctx = call_ctx();
    ASSERT_TRUE(stubs_[0]->ShmOpProcess(ctx.get(), req, &rep).ok());
    ASSERT_EQ(rep.status(), 0);
    daemon_seg_ = rep.shm_addr();
    ASSERT_NE(daemon_seg_, 0u);
  }

  std::vector<std::unique_ptr<service::GoCpp::Stub>> stubs_;
  uint64_t version_ = 0;
  std::map<std::string, uintmax_t> pools_;
  int seg_id_ = -1;
  uint8_t* seg_ = nullptr;
  uint64_t daemon_seg_ = 0;
  uint64_t next_op_ = 7000000;
};

TEST_F(HostileRequestsE2e, EveryBadRequestIsRefusedAndChangesNothing) {
  using edit = std::function<void(common::BlockState&)>;
  auto sized = [](uint64_t s) -> edit { return [s](common::BlockState& b) { b.set_size(s); }; };

  // ---- volume changes, sent to every node as the control plane sends them
  struct change_row {
    const char* name;
    common::BlockUpdateType type;
    edit change;
    int64_t code;
    uint64_t version = 0;  // 0: the cluster's
    uint64_t flags = 0;
  };
  const change_row changes[] = {
      {"shrink 4 MiB to 2 MiB", common::BLOCK_CHANGE, sized(2 * MiB), -22},
      {"resize to 0", common::BLOCK_CHANGE, sized(0), -22},
      {"resize to 4097", common::BLOCK_CHANGE, sized(4097), -22},
      {"resize to 4 MiB + 1", common::BLOCK_CHANGE, sized(4 * MiB + 1), -22},
      {"resize to 2^63", common::BLOCK_CHANGE, sized(uint64_t(1) << 63), -22},
      {"grow past the pool's largest file (16 TiB)", common::BLOCK_CHANGE, sized(16 * TiB), -22},
      {"an older version", common::BLOCK_CHANGE, [](common::BlockState&) {}, -116, 1},
      {"move to node 7, not in the cluster", common::BLOCK_CHANGE,
       [](common::BlockState& b) { b.set_mounted_on(7); }, -22},
      {"move to node 2999", common::BLOCK_CHANGE, [](common::BlockState& b) { b.set_mounted_on(2999); }, -22},
      {"remove while mounted, without force", common::BLOCK_REMOVE, [](common::BlockState&) {}, -16},
  };
  for (const change_row& r : changes) {
    SCOPED_TRACE(r.name);
    common::BlockStateChangeRequest req;
    const uint64_t v = r.version ? r.version : version_;
    *req.mutable_block_state() = record();
    req.mutable_block_state()->set_version(v);
    r.change(*req.mutable_block_state());
    req.set_version(v);
    req.set_update_type(r.type);
    req.set_flags(r.flags);
    const uint64_t op = next_op_++;
    req.set_op_id(op);
    for (int i = 0; i < 3; ++i) {
      common::Empty rep;
      auto ctx = call_ctx();
      ASSERT_TRUE(stubs_[i]->BlockStateChange(ctx.get(), req, &rep).ok()) << "node " << i;
      EXPECT_EQ(rep.msg(), std::to_string(r.code)) << "node " << i;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(completion(i, op), r.code) << "node " << i;
    expect_nothing_changed(r.name);
  }

  // ---- volume creates, sent to every node
  struct create_row {
    const char* name;
    edit change;
    int64_t code;
  };
  auto as_new = [](edit e) -> edit {
    return [e](common::BlockState& b) {
      b.set_dev_id(6);
      e(b);
    };
  };
  const create_row creates[] = {
      {"size 2^63", as_new(sized(uint64_t(1) << 63)), -22},
      {"size 2^64 - 1", as_new(sized(~uint64_t(0))), -22},
      {"size 16 TiB, past the pool's largest file", as_new(sized(16 * TiB)), -22},
      {"size 0", as_new(sized(0)), -22},
      {"size 4097", as_new(sized(4097)), -22},
      {"size 16 KiB + 512", as_new(sized(16 * KiB + 512)), -22},
      {"a set with no nodes", as_new([](common::BlockState& b) {
         auto* rs = b.mutable_repl_sets(0);
         rs->clear_nodes();
         rs->clear_pool_ids();
         rs->clear_curr_nodes();
         rs->set_num_nodes(0);
         rs->set_num_curr_nodes(0);
       }), -22},
      {"a node not in the cluster", as_new([](common::BlockState& b) {
         b.mutable_repl_sets(0)->set_nodes(2, 7);
         b.mutable_repl_sets(0)->set_curr_nodes(2, 7);
       }), -22},
      {"a current node named twice", as_new([](common::BlockState& b) {
         b.mutable_repl_sets(0)->set_curr_nodes(2, 1);
       }), -22},
      {"mounted on a node not in the cluster", as_new([](common::BlockState& b) { b.set_mounted_on(7); }), -22},
      {"volume id 0", [](common::BlockState& b) { b.set_dev_id(0); }, -22},
      {"an existing id with another size", sized(8 * MiB), -17},
      {"an existing id with the same record", [](common::BlockState&) {}, 0},
  };
  for (const create_row& r : creates) {
    SCOPED_TRACE(r.name);
    common::BlockState req = record();
    r.change(req);
    for (int i = 0; i < 3; ++i) {
      common::DiskError rep;
      auto ctx = call_ctx();
      ASSERT_TRUE(stubs_[i]->BlockCreate(ctx.get(), req, &rep).ok()) << "node " << i;
      EXPECT_EQ(rep.disk_error(), r.code) << "node " << i;
    }
    expect_nothing_changed(r.name);
  }

  // ---- snapshot migration onto the volume, on every node
  struct migrate_row {
    const char* name;
    uint64_t source;
    int64_t code;
  };
  const migrate_row migrates[] = {
      {"an unknown source", 77, -19},
      {"the volume onto itself", volume, -22},
  };
  for (const migrate_row& r : migrates) {
    SCOPED_TRACE(r.name);
    common::CloudSnapRequest req;
    req.set_source(r.source);
    req.set_destination(volume);
    for (int i = 0; i < 3; ++i) {
      common::GenericInt rep;
      auto ctx = call_ctx();
      ASSERT_TRUE(stubs_[i]->MigrateCloudSnap(ctx.get(), req, &rep).ok()) << "node " << i;
      EXPECT_EQ(rep.num(), r.code) << "node " << i;
    }
    expect_nothing_changed(r.name);
  }

  // ---- extents on node 0, through a segment with guard areas
  ASSERT_NO_FATAL_FAILURE(attach_segment());
  const uint64_t buf = daemon_seg_ + guard;  // the first byte between the guards
  struct extent_row {
    const char* name;
    common::ExtentOpType op;
    uint64_t volume_id, offset, length, buf;
    int64_t code;
  };
  const extent_row extents[] = {
      {"a read of 0 bytes", common::READ, volume, 0, 0, buf, -22},
      {"a read into the start guard", common::READ, volume, 0, 4096, daemon_seg_, -22},
      {"a read into the end guard", common::READ, volume, 0, 8192, daemon_seg_ + seg_len - 8192, -22},
      {"a write past the end", common::WRITE, volume, volume_size, 4096, buf, -22},
      {"a write across the end", common::WRITE, volume, volume_size - 4096, 8192, buf, -22},
      {"a read past the end", common::READ, volume, volume_size + 13 * MiB, 4096, buf, -22},
      {"a read of 512 bytes", common::READ, volume, 0, 512, buf, -22},
      {"a write of 512 bytes", common::WRITE, volume, 0, 512, buf, -22},
      {"a volume this node does not serve", common::READ, 99, 0, 4096, buf, -19},
  };
  for (const extent_row& r : extents) {
    SCOPED_TRACE(r.name);
    common::ExtentRWRequest req;
    req.set_volume(r.volume_id);
    req.set_op_type(r.op);
    auto* e = req.add_extents();
    e->set_offset(r.offset);
    e->set_length(r.length);
    const uint64_t op = next_op_++;
    e->set_requestid(op);
    e->set_bufoffset(r.buf);
    common::GenericInt rep;
    auto ctx = call_ctx();
    ASSERT_TRUE(stubs_[0]->ExtentReadWrite(ctx.get(), req, &rep).ok());
    EXPECT_EQ(rep.num(), 0);
    EXPECT_EQ(completion(0, op), r.code);
    expect_nothing_changed(r.name);
  }

  // The volume still serves: an extent read of its last 64 KiB, and the
  // whole volume through the driver.
  {
    common::ExtentRWRequest req;
    req.set_volume(volume);
    req.set_op_type(common::READ);
    auto* e = req.add_extents();
    e->set_offset(volume_size - 64 * KiB);
    e->set_length(64 * KiB);
    const uint64_t op = next_op_++;
    e->set_requestid(op);
    e->set_bufoffset(buf);
    common::GenericInt rep;
    auto ctx = call_ctx();
    ASSERT_TRUE(stubs_[0]->ExtentReadWrite(ctx.get(), req, &rep).ok());
    EXPECT_EQ(completion(0, op), 0);
    EXPECT_EQ(std::memcmp(seg_ + guard, image_.data() + volume_size - 64 * KiB, 64 * KiB), 0);
  }
  int status = 0;
  EXPECT_EQ(read_back(&status), static_cast<int64_t>(volume_size)) << status;
  // And a grow the pools can hold still goes through the control plane.
  EXPECT_TRUE(step("volume_resize " + std::to_string(volume) + " " + std::to_string(8 * MiB)));
  expect_clean_logs();
}

}  // namespace
