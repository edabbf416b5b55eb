// The write-log datastore's start-up on a full log against one sequential
// read of the same log file, side by side round by round.
//
//  - init: a datastore holding one volume starts on a log filled with 64 KiB
//    user_data records of that volume, none of them listed as synced, so
//    that every record is read, checked and rebuilt as a writeback buffer
//    (the writeback workers write them into the replica meanwhile). Timed
//    from init() to its return.
//  - baseline: the log file read once from start to end in 1 MiB reads.
// Both read from the page cache (the log is rewritten before each round).
// Expect a ratio of a few: the log is read more than once (the valid range,
// then each pass) and every record's data is checksummed and copied.
//
// The files live in $TQ_BENCH_DIR or the working directory when that file
// system takes O_DIRECT, else on a loop-mounted ext4 image (root only).
// Short form (TQ_BENCH_SHORT=1 or a tiny --benchmark_min_time): one round
// on a 16 MiB log; else three rounds on 128 MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "fsstore/fs_data_store.h"
#include "fsstore/log_test_util.h"
#include "fsstore/writeback.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/kaio_test_util.h"
#include "runtime/req_sched.h"
#include "runtime/sm_test_util.h"
#include "runtime/thread_ids.h"
#include "runtime/thread_pool.h"
#include "runtime/tq_rcu.h"
#include "target/target_test_util.h"

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint32_t record_bytes = 64 * 1024;

struct settings {
  int rounds = 3;
  uint64_t log_size = 128 * MiB;
};
settings g_set;
std::string g_data, g_md;
std::unique_ptr<log_test::stream> g_log;
std::vector<double> g_init_s, g_read_s;

std::string data_record(dm::dev_id dev, uint64_t off, const std::string& data) {
  std::string p(24, '\0');
  log_test::put64(reinterpret_cast<uint8_t*>(&p[0]), dev);
  log_test::put32(reinterpret_cast<uint8_t*>(&p[8]), uint32_t(data.size()));
  log_test::put32(reinterpret_cast<uint8_t*>(&p[12]), uint32_t(Checksum::instance()->type()));
  log_test::put64(reinterpret_cast<uint8_t*>(&p[16]), off);
  std::vector<BlockChecksum> sums(data.size() / 4096);
  iovec v{const_cast<char*>(data.data()), data.size()};
  (void)Checksum::instance()->calculate_block(sums.data(), &v, 1, data.size(), false);
  p.append(reinterpret_cast<const char*>(sums.data()), sums.size() * sizeof(BlockChecksum));
  return p + data;
}

// Records of volume 42 over its first 64 MiB until the log is nearly full.
void build_log() {
  g_log = std::make_unique<log_test::stream>(4096, 8, 0);
  const std::string data(record_bytes, 'd');
  const uint64_t room = g_set.log_size - 2 * (record_bytes + 4096);
  for (uint64_t i = 0; g_log->lsn() < room; ++i)
    g_log->record(log_test::t_user_data, data_record(target_testing::vol, (i * record_bytes) % (64 * MiB), data),
                  1000 + i, true);
  g_log->close_page();
}

void write_log() {
  if (!log_test::write_log_file(g_md + "/log", log_test::file_header(8, g_set.log_size), g_set.log_size,
                                g_log->placed()))
    abort();
}

cdb::block_state held_volume() {
  cdb::block_state b = target_testing::volume();
  dm::node_list list{1, 2, 3};
  b.repl_sets.clear();
  b.repl_sets.push_back(cdb::repl_set(0, list, list, {}, {}, {dm::pool_id(1), dm::pool_id(2), dm::pool_id(3)}, {}, {}));
  return b;
}

// Shutdown waits for the datastore's machines to drain, which the engine's
// scan (run by the workers) sees.
void shutdown(repl::target::DataStore& ds) { ds.shutdown(); }

void BM_init_full_log(benchmark::State& st) {
  for (auto _ : st) {
    write_log();
    cdb::ClusterState cs = target_testing::cluster_state({PoolState::up}, {held_volume()});
    cs.nodes[target_testing::me].pool_status_list = {pool_status{dm::pool_id(1), PoolState::up, false, Cos::low}};
    config::Storage storage;
    storage.base_dir = g_data;
    storage.base_dir_md = g_md;
    storage.pool_type = config::PoolType::ext4;
    runtime_config conf;
    auto ds = std::make_shared<repl::target::DataStore>(
        std::make_shared<engine_testing::RecordingCluster>(), nullptr,
        std::make_shared<target_testing::transport>(net::node_id(target_testing::me)), conf, cs, storage,
        repl::target::DoneBatchers{std::make_shared<target_testing::batcher>(),
                                   std::make_shared<target_testing::batcher>()},
        std::make_shared<target_testing::repl_add_store>(), repl::target::TimestampStore::memory);
    const auto t0 = std::chrono::steady_clock::now();
    const tq::Status rc = ds->init(cs);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!rc.is_ok()) {
      st.SkipWithError("init failed");
      shutdown(*ds);
      return;
    }
    st.SetIterationTime(secs);
    g_init_s.push_back(secs);
    st.counters["MiB_per_s"] = double(g_set.log_size) / secs / MiB;
    shutdown(*ds);
  }
}

void BM_read_log(benchmark::State& st) {
  std::vector<uint8_t> b(MiB);
  for (auto _ : st) {
    write_log();
    const int fd = ::open((g_md + "/log").c_str(), O_RDONLY);
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t off = 0; off < 4096 + g_set.log_size; off += MiB)
      if (::pread(fd, b.data(), MiB, off_t(off)) <= 0) abort();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::close(fd);
    st.SetIterationTime(secs);
    g_read_s.push_back(secs);
    st.counters["MiB_per_s"] = double(g_set.log_size) / secs / MiB;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (tq::bench::short_run(argc, argv)) {
    g_set.rounds = 1;
    g_set.log_size = 16 * MiB;
  }
  tq::set_log_level(tq::LOG_WARN);
  kaio_test::scratch_dir dir;
  if (dir.path().empty()) {
    fprintf(stderr, "fsstore_init_bench: no file system here takes O_DIRECT\n");
    return 1;
  }
  g_data = dir.path() + "/data";
  g_md = dir.path() + "/md";
  std::filesystem::create_directories(g_data);
  std::filesystem::create_directories(g_md);
  build_log();

  // Workers run the engine's machines and the writeback list, as in the
  // daemon; the log flush tick needs the timer thread.
  tq::rcu::register_thread();
  tq::thread::init_ids(tq::thread_pool::max_workers);
  sm::testing::ensure_engine();
  if (!tq::timer_list::instance.initialized()) tq::timer_list::instance.init();
  auto& pool = tq::thread_pool::instance();
  pool.set_work_sources(tq::work_sources{&io::writeback_list::instance_, nullptr, &StateMachine::engine_, nullptr,
                                         &req::RequestScheduler::instance()});
  StateMachine::engine_.set_pool(&pool);
  tq::thread_pool::options o;
  o.num_threads = 4;
  o.watchdog_expiry = std::chrono::seconds(0);
  pool.init(o, nullptr);

  // Alternate the sides so that drift of a shared machine hits both.
  for (int r = 0; r < g_set.rounds; ++r) {
    const std::string tag = "/round:" + std::to_string(r + 1);
    benchmark::RegisterBenchmark(("BM_init_full_log" + tag).c_str(), BM_init_full_log)
        ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_read_log" + tag).c_str(), BM_read_log)
        ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  tq::bench::ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const auto s = tq::bench::ratios(g_init_s, g_read_s);
  printf("\ninit of a full %lu MiB log / one sequential read of it: min %.2f median %.2f max %.2f (%zu rounds)\n",
         (unsigned long)(g_set.log_size / MiB), s.min, s.median, s.max, g_init_s.size());
  benchmark::Shutdown();
  pool.shutdown();
  // The engine and the writeback list live until the process ends: leave
  // without running static destructors, as the daemon does.
  fflush(nullptr);
  std::_Exit(g_init_s.empty() ? 1 : 0);
}
