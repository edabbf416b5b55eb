// Test fixture for the native-volume datastore's message handlers and
// target requests: a node's files (sparse journal, pool directories) in a
// fresh directory, a started datastore over them with the target's test
// doubles, messages delivered as from a peer, and a settle loop that runs
// the engine and the store's completion work on the test thread until a
// condition holds. Test-only; everything runs on the test's thread but the
// store's own threads.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/blocking_guard.h"
#include "runtime/timer.h"
#include "target/target_test_util.h"
#include "vud/tw.h"
#include "vud/vud_callbacks.h"
#include "vud/vud_datastore.h"

namespace vud_request_testing {

namespace tqv = repl::target::tqv;
using namespace target_testing;

inline constexpr uint64_t kGiB = 1ull << 30;
inline constexpr uint32_t bs = 4096;
// The peer the messages come from.
inline constexpr uint32_t peer = 2;

struct node_files {
  std::string dir;
  node_files() {
    const char* e = getenv("TQ_TEST_DIR");
    std::string t = std::string(e && *e ? e : ".") + "/vudrq_XXXXXX";
    if (mkdtemp(t.data()) == nullptr) abort();
    dir = std::filesystem::absolute(t).string();
    std::ofstream(journal()).close();
    std::filesystem::resize_file(journal(), kGiB);
    std::filesystem::create_directories(dir + "/pools/101");
    std::filesystem::create_directories(dir + "/md");
  }
  ~node_files() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string journal() const { return dir + "/journal"; }
  config::Storage storage() const {
    config::Storage s;
    s.base_dir = dir + "/pools";
    s.base_dir_md = dir + "/md";
    s.journal_device = journal();
    s.pool_type = config::PoolType::btrfs;
    s.target_ds_type = config::TargetDataStoreType::vud;
    config::pool_info p;
    p.data_pool.size = kGiB;
    s.pool_info.push_back(p);
    return s;
  }
};

inline runtime_config vud_conf(bool async_read = true) {
  runtime_config c;
  c.vud_log_size = kGiB;
  // Test directories may not take O_DIRECT.
  c.vud_disable_direct_io = true;
  c.vud_direct_io = false;
  c.vud_meta_direct_io = false;
  c.vud_journal_direct_io = false;
  c.vud_async_read = async_read;
  return c;
}

// Volumes (this node is 1, its pool 101): 42 on nodes 1, 2, 3 (stable); 43
// on this node alone, mounted here (not stable); 44 on other nodes only.
inline cdb::block_state single_mounted_here(dm::dev_id id) {
  cdb::block_state b = volume(id, {1});
  b.mounted_on = net::node_id(me);
  return b;
}
inline cdb::ClusterState volumes() {
  return cluster_state({PoolState::up}, {volume(42), single_mounted_here(43), volume(44, {2, 3})});
}

struct node {
  rcu_registration rcu;
  std::shared_ptr<transport> t = std::make_shared<transport>(net::node_id(me));
  std::shared_ptr<engine_testing::RecordingCluster> cluster = std::make_shared<engine_testing::RecordingCluster>();
  std::shared_ptr<batcher> flush_done = std::make_shared<batcher>();
  std::shared_ptr<batcher> writeback_done = std::make_shared<batcher>();
  std::shared_ptr<repl_add_store> store = std::make_shared<repl_add_store>();
  std::shared_ptr<tqv::DataStore> ds;
  tq::Status init_status = tq::Status::ok;

  void start(const node_files& f, const cdb::ClusterState& cs = volumes(), runtime_config conf = vud_conf()) {
    sm::testing::ensure_engine();
    if (!tq::timer_list::instance.initialized()) tq::timer_list::instance.init();
    testing::internal::CaptureStderr();
    ds = std::make_shared<tqv::DataStore>(cluster, nullptr, t, conf, cs, f.storage(),
                                          repl::target::DoneBatchers{flush_done, writeback_done}, store);
    init_status = ds->init(cs);
    (void)testing::internal::GetCapturedStderr();
  }
  void stop() {
    if (!ds) return;
    settle();
    testing::internal::CaptureStderr();
    shutdown_with_engine(*ds);
    (void)testing::internal::GetCapturedStderr();
    ds.reset();
    sm::testing::drain();
  }
  ~node() { stop(); }

  void deliver(rpc::uptr m, uint32_t from = peer) {
    ASSERT_EQ(t->deliver(net::node_id(from), std::move(m)), tq::Status::ok);
  }
  // One pass: the engine's queued machines, then the store's completions.
  static void step() {
    sm::testing::drain();
    if (tqv::CallbackHandler* h = tqv::CallbackHandler::instance())
      while (h->queued() != 0) h->do_work();
    sm::testing::drain();
  }
  // Runs passes until `done` holds (true) or 30 s went by (false).
  static bool settle_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      step();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Until the store has answered everything queued for the volumes.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      step();
      if (ds)
        for (dm::dev_id id : {42, 43})
          if (tqv::FileHandle fh = ds->get_device_fh(id); fh != tqv::invalid_fh) {
            tq::blocking_guard g;
            tw_processUpdates(fh);
          }
    }
    step();
  }
  size_t answers() const { return t->responses().size(); }
  std::vector<uint8_t> last_body() const { return t->bodies().back(); }
};

// Block-aligned bytes (the store may read and write with direct I/O).
class block_bytes {
 public:
  explicit block_bytes(const std::vector<uint8_t>& data) : len_(data.size()) {
    if (posix_memalign(&p_, 4096, std::max<size_t>(len_, 4096)) != 0) abort();
    std::memcpy(p_, data.data(), len_);
  }
  ~block_bytes() { free(p_); }
  block_bytes(const block_bytes&) = delete;
  block_bytes& operator=(const block_bytes&) = delete;
  iovec iov() const { return iovec{p_, len_}; }

 private:
  void* p_ = nullptr;
  size_t len_;
};

// `blocks` blocks whose bytes name their block and `seed`.
inline std::vector<uint8_t> pattern(uint64_t first_block, uint32_t blocks, uint8_t seed) {
  std::vector<uint8_t> d(size_t(blocks) * bs);
  for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(seed + (first_block + i / bs) * 7 + (i % 251));
  return d;
}

inline std::vector<uint32_t> crcs_of(const std::vector<uint8_t>& data) {
  std::vector<uint32_t> c(data.size() / bs);
  for (size_t i = 0; i < c.size(); ++i) c[i] = tqv::vud_crc_calculate(data.data() + i * bs, bs);
  return c;
}

// A write handed to the store directly (no request): its completions do
// nothing.
class store_buf final : public tqv::data_buf_interface {
 public:
  store_buf(uint64_t off, const std::vector<uint8_t>& data)
      : data_buf_interface(io::range(io::off(off), io::len(int64_t(data.size())))), bytes_(data), iov_(bytes_.iov()) {}
  io::data_desc get_data() override { return io::data_desc{&iov_, 1}; }
  void fsync_done(bool) override {}
  void write_done() override {}
  void stable() override {}

 private:
  block_bytes bytes_;
  iovec iov_;
};

// Writes `data` at `off` into the volume of `dev` as of {version, time}
// and waits until the store committed and synced it. False when the store
// did not answer in time.
inline bool write_durable(tqv::DataStore& ds, dm::dev_id dev, uint64_t off, const std::vector<uint8_t>& data,
                          uint64_t time, cdb::version version) {
  tq::intrusive_ptr<tqv::Device> d = ds.get_vud_device(dev);
  if (!d || d->fh() == tqv::invalid_fh) return false;
  const std::vector<uint32_t> crcs = crcs_of(data);
  io::data_buf::ref b(new store_buf(off, data), tq::ref_action::adopt);
  const uint64_t seq = d->flush_record().last_write_seq() + 1;
  ds.write(d->fh(), static_cast<tqv::data_buf_interface&>(*b), crcs.data(), time, version);
  (void)tw_fsync(d->fh(), 0);
  return node::settle_until(
      [&] { return d->flush_record().last_flush_seq() >= seq && d->flush_record().last_stable_seq() >= seq; });
}

// A write the store has not committed yet, as a read meets it in the
// device's cache: it lends its bytes while `has_data`, else the read must
// go to the store. Counts what was lent and given back.
class cached_write final : public tqv::data_buf_interface {
 public:
  cached_write(uint64_t off, const std::vector<uint8_t>& data, const net::Timestamp& ts, bool has_data)
      : data_buf_interface(io::range(io::off(off), io::len(int64_t(data.size()))), ts),
        bytes_(data),
        iov_(bytes_.iov()),
        has_data_(has_data) {
    const std::vector<uint32_t> c = crcs_of(data);
    chksum_ = std::make_unique<uint32_t[]>(c.size());
    std::copy(c.begin(), c.end(), chksum_.get());
  }
  io::data_desc get_data() override { return io::data_desc{&iov_, 1}; }
  io::data_ref get_data_ref_cache_locked(io::range r, bool& release_wrr) override {
    release_wrr = false;
    if (!has_data_) return io::data_ref(io::data_buf::ref(this, tq::ref_action::clone), io::data_desc(nullptr, 0), io::len(0));
    release_wrr = true;
    ++lent;
    return io::data_ref(io::data_buf::ref(this, tq::ref_action::clone), get_data(), r.start() - offset(), r.len());
  }
  void release_req_ref() override { ++returned; }
  void fsync_done(bool) override {}
  void write_done() override {}
  void stable() override {}
  std::atomic<int> lent{0}, returned{0};

 private:
  block_bytes bytes_;
  iovec iov_;
  const bool has_data_;
};

// A peer message holding `body`.
template <class Body>
rpc::uptr message(const Body& body) {
  rpc::uptr m = rpc::make_heap();
  m->make_request<Body>(body);
  return m;
}

}  // namespace vud_request_testing
