// Go-live with a full write pool: the time from the pool's replay of the
// write log (the page scan and the hand-over of every logged write to its
// volume's cache) through the replay requests made from the cache until
// each has sent its data to the replicas, against reading the same number
// of bytes from a file in the same run. The pool is the default one (256
// MiB of data, 12 MiB of log), filled with 64 KiB writes of one volume, in
// a plain file under /tmp (not /dev/shm: on this machine that is RAM); the
// baseline reads that file's data area with 1 MiB preads, after the pool
// has touched it (both sides then read the page cache). The road runs on
// the real data store, device and pool with three replicas of the
// transport double answering at once; the writes' flush notices and their
// end come after the clock stops.
//
// Figures: per round, both times and their ratio; min/median/max of the
// ratios. TQ_BENCH_ROUNDS sets the rounds (5); the short form
// (TQ_BENCH_SHORT=1) runs one round over a 4 MiB pool.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "coordinator/write_road_test_util.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace coordinator_testing;

bool short_run() { return std::getenv("TQ_BENCH_SHORT") != nullptr; }
int rounds() {
  if (short_run()) return 1;
  const char* r = std::getenv("TQ_BENCH_ROUNDS");
  return r ? std::max(1, std::atoi(r)) : 5;
}

constexpr uint32_t blocks_per_write = 16;
constexpr uint64_t page = 4096;

runtime_config pool_conf() {
  runtime_config c = default_runtime_config();
  if (short_run()) {
    c.shm_data_size = 4 << 20;
    c.shm_log_size = 2 << 20;
  }
  return c;
}

// Formats the pool in `path` and fills every page with logged writes of
// node 1 on volume 42, as a daemon that stopped with a full pool leaves it;
// then opens it again, as the next run does.
void fill_and_reopen(const std::string& path) {
  shm::buf_pool& pool = shm::buf_pool::instance_;
  pool.clear_and_unmap();
  if (pool.init(shm::buf_pool::version_, pool_conf(), path.c_str(), true, false) != 0) std::abort();
  const uint32_t writes = pool.max_allocs() / blocks_per_write;
  std::vector<iovec> iov(blocks_per_write);
  std::vector<BlockChecksum> sums(blocks_per_write, 0);
  net::Timestamp ts;
  ts.version_ = 3;
  ts.node_ = net::node_id(1);
  for (uint32_t w = 0; w < writes; ++w) {
    rm::reservation res;
    if (!pool.log_try_reserve(res) || !pool.try_alloc(iov.data(), blocks_per_write)) std::abort();
    for (const iovec& v : iov) std::memset(v.iov_base, int(w), page);
    ts.time_ = 1000 + w;
    auto rec = pool.log_write(res, ts, 42, io::off(uint64_t(w) * blocks_per_write * page), iov.data(),
                              int(blocks_per_write), sums.data());
    (void)rec.release();  // left in the log
  }
  pool.clear_and_unmap();
  if (pool.init(shm::buf_pool::version_, pool_conf(), path.c_str(), false, false) != 0) std::abort();
}

// Seconds from the log's replay to every replay request having sent.
double go_live(size_t* sent) {
  write_fx f;
  if (!f.ok) std::abort();
  f.transport->keep_whole(false);
  f.ds->adopt_device(f.dev);
  const auto t0 = clock_type::now();
  f.pool.log_replay(net::node_id(1), [&](shm::buf_pool::log_ref_instance r, const std::vector<iovec>& iov,
                                         const std::vector<BlockChecksum>& sums) {
    return f.ds->async_writes_replay_handler(std::move(r), iov, sums);
  });
  f.ds->make_write_replay_reqs();
  f.drain();
  const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
  *sent = f.writes().size();
  f.notify(sm::flush_complete, {1, 2, 3});
  f.ds->remove_device_from_map(f.dev->id());
  return s;
}

// Seconds to read the pool file's data area.
double read_file(const std::string& path, uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  const uint64_t start = uint64_t(::lseek(fd, 0, SEEK_END)) - bytes;
  std::vector<char> buf(1 << 20);
  const auto t0 = clock_type::now();
  for (uint64_t at = 0; at < bytes; at += buf.size()) {
    const ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(buf.size(), bytes - at), off_t(start + at));
    if (n <= 0) std::abort();
    benchmark::DoNotOptimize(buf.data());
  }
  const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
  ::close(fd);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sm::testing::ensure_engine();
  shm::testing::temp_dir dir;  // under /tmp
  const std::string path = dir.file("pool");
  std::vector<double> ratios;
  for (int r = 0; r < rounds(); ++r) {
    fill_and_reopen(path);
    const uint64_t bytes = uint64_t(shm::buf_pool::instance_.max_allocs()) * page;
    size_t sent = 0;
    const double live = go_live(&sent);
    const double base = read_file(path, bytes);
    ratios.push_back(live / base);
    std::printf("round %d: go-live %.1f ms (%zu data messages), read of %lu MiB %.1f ms, ratio %.2f\n", r,
                live * 1e3, sent, (unsigned long)(bytes >> 20), base * 1e3, live / base);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("go-live over file read: min %.2f median %.2f max %.2f\n", ratios.front(), ratios[ratios.size() / 2],
              ratios.back());
  shm::buf_pool::instance_.clear_and_unmap();
  return 0;
}
