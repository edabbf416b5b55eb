// Soak of the core runtime as the data path uses it: fake write requests are
// admitted by the request scheduler, enter a shared/exclusive barrier
// shared, take a byte-range write lock, take units of a reservation pool,
// enter a counting barrier, put their data in the range cache, write it with
// native AIO to a file and record each block's checksum in a model, then
// give everything back. Beside them, one resync at a time locks a range and
// checks the file against the model under its lock, and a quiesce machine
// now and then enters the shared/exclusive barrier exclusive and waits for
// the counting barrier to drain. At the end every pool, cache, map and
// barrier must be empty, no machine alive, and the file equal to the model.
//
// Runs for about 2 s; TQ_SOAK_SECONDS sets another length.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "runtime/barrier.h"
#include "runtime/blocking_guard.h"
#include "runtime/brlock.h"
#include "runtime/checksum.h"
#include "runtime/data_buf.h"
#include "runtime/exclusive_barrier.h"
#include "runtime/io_cache.h"
#include "runtime/kaio.h"
#include "runtime/kaio_test_util.h"
#include "runtime/req_sched.h"
#include "runtime/reservation_pool.h"
#include "runtime/sm_test_util.h"
#include "runtime/thread_pool.h"

namespace {

using sm::testing::Recorder;
using tq::testing::wait_until;

constexpr uint64_t kBlk = 4096;
constexpr uint64_t kBlocks = 256;    // a 1 MiB file
constexpr uint64_t kMaxBlocks = 8;   // per request
constexpr uint64_t kUnits = 24;      // pool budget, in blocks: requests wait for it
constexpr int kInFlight = 32;

// Block b written by request `tag` holds this byte pattern.
void fill_block(char* p, uint32_t tag, uint64_t b) {
  for (uint64_t i = 0; i < kBlk; i += 8) {
    uint64_t v = (uint64_t(tag) << 32) ^ (b * 0x9E3779B97F4A7C15ull) ^ i;
    memcpy(p + i, &v, 8);
  }
}

BlockChecksum block_sum(const char* p) {
  BlockChecksum c = 0;
  iovec v{const_cast<char*>(p), kBlk};
  (void)Checksum::instance()->calculate_block(&c, &v, 1, kBlk, false);
  return c;
}

// Everything the requests share.
struct Node {
  tq::brlock_map locks;
  barrier_per_thread inflight;
  exclusive_barrier_per_thread quiesce;
  rm::pool<rm::LockPolicy::thread_safe, sched::fifo_io_origin> units{kUnits, {}};
  io::cache cache{false};
  io::kaio* aio = nullptr;
  int fd = -1;

  // What the file must hold: the tag and checksum of each block's last
  // completed write (tag 0: never written, zeros). Updated by a request
  // while it still holds its write lock, so the file and the model agree on
  // every range nobody holds.
  std::mutex model_mu;
  std::vector<uint32_t> tag = std::vector<uint32_t>(kBlocks, 0);
  std::vector<BlockChecksum> sum = std::vector<BlockChecksum>(kBlocks, 0);

  std::atomic<int> finished{0}, errors{0}, bufs_alive{0};
  std::atomic<int> resyncs{0}, quiesces{0};
  std::atomic<bool> resync_busy{false}, quiesce_busy{false};

  void fail() { errors.fetch_add(1, std::memory_order_relaxed); }

  // Compares the file's blocks [b, e) with the model; false on a mismatch.
  bool file_matches(uint64_t b, uint64_t e) {
    kaio_test::aligned_buf buf((e - b) * kBlk);
    ssize_t n;
    {
      tq::blocking_guard g;
      n = pread(fd, buf.data(), (e - b) * kBlk, off_t(b * kBlk));
    }
    if (n != ssize_t((e - b) * kBlk)) return false;
    std::lock_guard<std::mutex> g(model_mu);
    for (uint64_t x = b; x < e; ++x) {
      const char* p = buf.data() + (x - b) * kBlk;
      if (block_sum(p) != sum[x]) return false;
      std::vector<char> want(kBlk, 0);
      if (tag[x] != 0) fill_block(want.data(), tag[x], x);
      if (memcmp(p, want.data(), kBlk) != 0) return false;
    }
    return true;
  }
};

// The data of one write while it is newer than the file.
class write_buf final : public io::data_buf {
 public:
  write_buf(io::range r, char* data, std::atomic<int>& alive)
      : data_buf(r), iov_{data, size_t(r.len().to_ulong())}, alive_(alive) {
    alive_.fetch_add(1);
  }
  io::data_desc get_data() override { return io::data_desc(&iov_, 1); }
  void dispose() override {
    alive_.fetch_sub(1);
    delete this;
  }

 private:
  iovec iov_;
  std::atomic<int>& alive_;
};

// One write request: a machine whose steps run in the hook of a Recorder.
class WriteReq final : public io::kaio::item {
 public:
  WriteReq(Node& n, uint32_t tag, uint64_t first, uint64_t nblocks)
      : n_(n), tag_(tag), first_(first), nblocks_(nblocks), data_(nblocks * kBlk) {
    m_ = new Recorder();
    m_->destroyed = &gone_;
    m_->hook = [this](Recorder&, sm::Event e, void* d) { step(e, d); };
  }
  Recorder& machine() { return *m_; }
  // The machine has ended and its last step has returned.
  bool gone() const { return gone_.load(std::memory_order_acquire); }

  void aio_complete(io_event& ev) override {
    res_ = ev.res;
    m_->send_event(sm::done, nullptr);
  }

 private:
  void step(sm::Event e, void* d) {
    m_->log.clear();
    switch (e) {
      case sm::create:
        q_ = n_.quiesce.enter(*m_, sm::quiesce_barrier_acquired);
        if (q_) lock();
        break;
      case sm::quiesce_barrier_acquired:
        q_ = exclusive_barrier_per_thread::acquired_instance(static_cast<exclusive_barrier_per_thread*>(d));
        lock();
        break;
      case sm::lock_acquired:
        n_.units.acquire(nblocks_, res_units_, *m_, sm::reservation_done, sched::user_io);
        break;
      case sm::reservation_done:
        if (res_units_.reserved() != nblocks_) n_.fail();
        write();
        break;
      case sm::done:
        finish();
        break;
      default:
        n_.fail();  // conflict_failure: nobody here steps aside
    }
  }

  void lock() {
    lock_.reset(tq::brlock_type::write, range(), m_);
    n_.locks.acquire(lock_);
  }
  io::range range() const { return io::range(io::off(first_ * kBlk), io::off((first_ + nblocks_) * kBlk)); }

  void write() {
    in_ = n_.inflight.enter();
    for (uint64_t i = 0; i < nblocks_; ++i) {
      fill_block(data_.data() + i * kBlk, tag_, first_ + i);
      sums_.push_back(block_sum(data_.data() + i * kBlk));
    }
    buf_ = io::ref(new write_buf(range(), data_.data(), n_.bufs_alive), tq::ref_action::adopt);
    n_.cache.add(*buf_);
    cb_ = {};
    cb_.aio_data = reinterpret_cast<uintptr_t>(static_cast<io::kaio::item*>(this));
    cb_.aio_lio_opcode = IOCB_CMD_PWRITE;
    cb_.aio_fildes = static_cast<uint32_t>(n_.fd);
    cb_.aio_buf = reinterpret_cast<uintptr_t>(data_.data());
    cb_.aio_nbytes = nblocks_ * kBlk;
    cb_.aio_offset = static_cast<int64_t>(first_ * kBlk);
    n_.aio->submit(*this);
  }

  void finish() {
    const bool ok = res_ == int64_t(nblocks_ * kBlk);
    if (!ok) n_.fail();
    {
      std::lock_guard<std::mutex> g(n_.model_mu);
      for (uint64_t i = 0; i < nblocks_ && ok; ++i) {
        n_.tag[first_ + i] = tag_;
        n_.sum[first_ + i] = sums_[i];
      }
    }
    // The bytes are on the file now: the cache lets go of them.
    n_.cache.remove(*buf_);
    if (!buf_->release_dependency()) n_.fail();
    buf_.reset();
    n_.inflight.leave(in_, ok ? tq::Status::ok : tq::Status::io_error);
    n_.units.release(res_units_);
    n_.locks.release(lock_);
    n_.quiesce.leave(q_);
    n_.finished.fetch_add(1, std::memory_order_release);
    m_->release();
  }

  Node& n_;
  const uint32_t tag_;
  const uint64_t first_, nblocks_;
  kaio_test::aligned_buf data_;
  Recorder* m_;
  // Touched only by the machine's own steps (one thread at a time).
  exclusive_barrier_per_thread::acquired_instance q_;
  tq::brlock lock_;
  rm::reservation res_units_;
  barrier_per_thread::acquired_instance in_;
  io::ref buf_;
  std::vector<BlockChecksum> sums_;
  int64_t res_ = 0;  // written by the completion before it sends `done`
  std::atomic<bool> gone_{false};
};

// One resync: locks a range (ahead of queued writes), checks the file there
// against the model, and lets go.
class Resync {
 public:
  Resync(Node& n, uint64_t first, uint64_t nblocks) : n_(n), first_(first), nblocks_(nblocks) {
    m_ = new Recorder();
    m_->hook = [this](Recorder&, sm::Event e, void*) { step(e); };
  }
  Recorder& machine() { return *m_; }

 private:
  void step(sm::Event e) {
    m_->log.clear();
    if (e == sm::create) {
      lock_.reset(tq::brlock_type::resync,
                  io::range(io::off(first_ * kBlk), io::off((first_ + nblocks_) * kBlk)), m_);
      n_.locks.acquire(lock_);
      return;
    }
    if (e != sm::lock_acquired) return n_.fail();
    if (!n_.file_matches(first_, first_ + nblocks_)) n_.fail();
    n_.locks.release(lock_);
    n_.resyncs.fetch_add(1);
    n_.resync_busy.store(false, std::memory_order_release);
    m_->release();
  }

  Node& n_;
  const uint64_t first_, nblocks_;
  Recorder* m_;
  tq::brlock lock_;
};

// Quiesce: enters exclusive; inside, no write may hold a lock or have data
// in the cache; then waits for the counting barrier to drain and leaves.
class Quiesce {
 public:
  explicit Quiesce(Node& n) : n_(n) {
    m_ = new Recorder();
    m_->hook = [this](Recorder&, sm::Event e, void* d) { step(e, d); };
  }
  Recorder& machine() { return *m_; }

 private:
  void step(sm::Event e, void* d) {
    m_->log.clear();
    switch (e) {
      case sm::create:
        x_ = n_.quiesce.enter_exclusive(*m_, sm::modify_barrier_acquired);
        if (x_) inside();
        break;
      case sm::modify_barrier_acquired:
        x_ = exclusive_barrier_per_thread::acquired_instance(static_cast<exclusive_barrier_per_thread*>(d));
        inside();
        break;
      case sm::no_pending_io: {
        auto w = wait_status::from_data(d);
        if (!w.status.is_ok() || w.tag != 7) n_.fail();
        n_.quiesce.leave(x_);
        n_.quiesces.fetch_add(1);
        n_.quiesce_busy.store(false, std::memory_order_release);
        m_->release();
        break;
      }
      default:
        n_.fail();
    }
  }
  void inside() {
    // Every write holds the barrier shared from before it locks until after
    // it unlocks, so only a resync may hold bytes now.
    n_.locks.for_each_entry([&](const tq::brlock& e) {
      if (e.type() != tq::brlock_type::resync) n_.fail();
    });
    if (!n_.cache.empty()) n_.fail();
    n_.inflight.wait(*m_, sm::no_pending_io, 7);
  }

  Node& n_;
  Recorder* m_;
  exclusive_barrier_per_thread::acquired_instance x_;
};

// The lock map as "[start block, end block)type*holders{queued}" for failures.
std::string state(Node& n) {
  std::string s;
  n.locks.for_each_entry([&](const tq::brlock& e) {
    s += "[" + std::to_string(e.offset().to_ulong() / kBlk) + "," + std::to_string(e.end().to_ulong() / kBlk) + ")" +
         std::to_string(uint32_t(e.type())) + "*" + std::to_string(e.refs()) + "{" +
         std::to_string(e.waiters().size()) + "} ";
  });
  return s;
}

double soak_seconds() {
  const char* s = getenv("TQ_SOAK_SECONDS");
  double v = s ? atof(s) : 0;
  return v > 0 ? v : 2.0;
}

TEST(RuntimeSoak, WritesResyncsAndQuiescesEndWithEverythingGivenBack) {
  kaio_test::scratch_dir dir;
  if (dir.path().empty()) GTEST_SKIP() << "no file system here takes O_DIRECT";
  sm::testing::ensure_engine();
  sm::testing::drain();
  Checksum::set_instance(ChecksumType::crc32, false);
  const long live_before = StateMachine::engine_.count_live();

  Node n;
  const std::string path = dir.path() + "/soak.dat";
  n.fd = open(path.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
  ASSERT_GE(n.fd, 0);
  ASSERT_EQ(ftruncate(n.fd, off_t(kBlocks * kBlk)), 0);
  {
    std::vector<char> zero(kBlk, 0);
    for (auto& s : n.sum) s = block_sum(zero.data());
  }

  // Workers run the machines, the request scheduler and AIO completions.
  tq::thread_pool pool;
  io::kaio::pool_adapter adapter(pool);
  io::kaio aio(&adapter, 256);
  aio.config(16);
  n.aio = &aio;
  auto& rs = req::RequestScheduler::instance();
  pool.set_work_sources(tq::work_sources{nullptr, nullptr, &StateMachine::engine_, &aio, &rs});
  StateMachine::engine_.set_pool(&pool);
  tq::thread_pool::options o;
  o.num_threads = 3;
  o.watchdog_expiry = std::chrono::seconds(0);
  pool.init(o, nullptr);

  std::mt19937 rng(5);
  std::vector<std::unique_ptr<WriteReq>> writes;
  std::vector<std::unique_ptr<Resync>> resyncs;
  std::vector<std::unique_ptr<Quiesce>> quiesces;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(soak_seconds());
  uint32_t tag = 0;
  while (std::chrono::steady_clock::now() < until && n.errors.load() == 0) {
    // Keep a bounded number in flight (the writes are freed at the end, so
    // long runs recycle the finished ones).
    ASSERT_TRUE(wait_until([&] { return int(tag) - n.finished.load(std::memory_order_acquire) < kInFlight; }))
        << "issued " << tag << " finished " << n.finished.load() << " units " << n.units.allocated() << " aio "
        << aio.num_in_progress() << "/" << aio.num_waiting() << " resyncs " << n.resyncs.load() << " quiesces "
        << n.quiesces.load() << " live " << StateMachine::engine_.count_live() - live_before << " " << state(n)
        << " shared " << n.quiesce.count_unsafe() << " excl " << n.quiesce.has_exclusive_waiters() << " busy "
        << n.resync_busy.load() << n.quiesce_busy.load();
    uint64_t nb = 1 + rng() % kMaxBlocks;
    uint64_t first = rng() % (kBlocks - nb + 1);
    writes.push_back(std::make_unique<WriteReq>(n, ++tag, first, nb));
    rs.emplace(sched::parameters(sched::user_io, {1, 1}, nb * kBlk), writes.back()->machine());
    pool.wake_up_workers(1);  // producers wake the workers themselves
    if (tag % 16 == 0 && !n.resync_busy.load(std::memory_order_acquire)) {
      n.resync_busy.store(true);
      uint64_t rb = 1 + rng() % 32;
      resyncs.push_back(std::make_unique<Resync>(n, rng() % (kBlocks - rb + 1), rb));
      rs.emplace(sched::parameters(sched::resync, {1, 1}, rb * kBlk), resyncs.back()->machine());
      pool.wake_up_workers(1);
    }
    if (tag % 97 == 0 && !n.quiesce_busy.load(std::memory_order_acquire)) {
      n.quiesce_busy.store(true);
      quiesces.push_back(std::make_unique<Quiesce>(n));
      quiesces.back()->machine().send_start_event(sm::create, nullptr);
    }
    if (writes.size() > 4 * kInFlight) std::erase_if(writes, [](const auto& w) { return w->gone(); });
  }
  EXPECT_TRUE(wait_until([&] {
    return n.finished.load(std::memory_order_acquire) == int(tag) && !n.resync_busy.load() && !n.quiesce_busy.load();
  }));
  EXPECT_TRUE(wait_until([&] { return StateMachine::engine_.count_live() == live_before; }));
  EXPECT_TRUE(wait_until([&] { return aio.num_in_progress() == 0 && aio.num_waiting() == 0; }));
  EXPECT_TRUE(wait_until([] { return StateMachine::engine_.run_queue_size() == 0; }));
  pool.shutdown();
  StateMachine::engine_.set_pool(&tq::thread_pool::instance());
  // A few scans run what the workers retired (barrier instances wait for
  // grace periods in their threads' queues) and free the queues of the
  // workers that have ended.
  for (int i = 0; i < 4; ++i) {
    StateMachine::engine_.watchdog_run();
    sm::testing::drain();
  }

  EXPECT_EQ(n.errors.load(), 0);
  EXPECT_GT(tag, 100u);
  EXPECT_GT(n.resyncs.load(), 0);
  EXPECT_GT(n.quiesces.load(), 0);
  EXPECT_EQ(n.units.allocated(), 0u);
  EXPECT_TRUE(n.cache.empty());
  EXPECT_EQ(n.bufs_alive.load(), 0);
  int held = 0;
  n.locks.for_each_entry([&](const tq::brlock&) { ++held; });
  EXPECT_EQ(held, 0);
  EXPECT_TRUE(n.inflight.empty());
  EXPECT_EQ(n.quiesce.count_unsafe(), 0);
  EXPECT_FALSE(n.quiesce.has_exclusive_waiters());
  EXPECT_TRUE(n.file_matches(0, kBlocks));
  close(n.fd);
}

}  // namespace
