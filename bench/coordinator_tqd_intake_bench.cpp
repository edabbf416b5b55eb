// Kernel requests per second through the driver channel: a driver process
// (forked, the stand-in's side) sends packets of 80-byte records over a
// SOCK_SEQPACKET pair, the channel's intake reads them, the scheduler queues
// them and a null handler answers each 0 with one reply message. The
// baseline, in the same run between the same two processes: the raw
// exchange, the daemon side receiving each packet and sending one 16-byte
// reply per record with plain system calls. Rounds alternate the two; main
// prints records/s of each, the min/median/max of the same-round ratios, and
// the channel's system calls per request (intake reads, replies).
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coordinator/coordinator_test_util.h"
#include "coordinator/tqd.h"
#include "runtime/sm_test_util.h"

namespace {

constexpr uint32_t minor = 3;
constexpr uint32_t window = 32;  // records per packet, the driver's queue depth

// The driver: a packet of `window` write records, then one reply per
// record, until the daemon side closes the connection.
[[noreturn]] void driver(int fd) {
  std::vector<tqd::rdwr_in> recs(window);
  uint64_t unique = 1;
  for (;;) {
    for (auto& r : recs) {
      r = {};
      r.in.len = sizeof(r);
      r.in.opcode = tqd::TQD_WRITE;
      r.in.unique = ++unique;
      r.rdwr.minor = minor;
      r.rdwr.size = 4096;
      r.rdwr.offset = (unique % 1024) * 4096;
    }
    if (send(fd, recs.data(), recs.size() * sizeof(recs[0]), MSG_NOSIGNAL) < 0) _exit(0);
    for (uint32_t i = 0; i < window; ++i) {
      tqd::fuse_out_header h;
      if (recv(fd, &h, sizeof(h), 0) <= 0) _exit(0);
    }
  }
}

struct driver_process {
  int fd = -1;
  pid_t pid = -1;
  driver_process() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) abort();
    pid = fork();
    if (pid == 0) {
      close(sv[0]);
      driver(sv[1]);
    }
    close(sv[1]);
    fd = sv[0];
  }
  ~driver_process() {
    if (fd >= 0) close(fd);
    int st;
    waitpid(pid, &st, 0);
  }
};

struct minors : tqd::minor_map {
  repl::coordinator::Device* dev = nullptr;
  repl::coordinator::Device* find_minor_ptr(uint64_t m) const override { return m == minor ? dev : nullptr; }
};

void null_handler(tqd::Tqd& ch, repl::coordinator::Device*, const tqd::rdwr_in& r) {
  ch.status_reply(r.in.unique, tq::Status::ok);
}

double intake_reads = 0, records_total = 0;

void channel(benchmark::State& state) {
  coordinator_testing::test_device dev(coordinator_testing::volume({coordinator_testing::record({1, 2}, {1, 2})}));
  minors map;
  map.dev = dev.dev.get();
  tqd::Tqd::set_request_handler(&null_handler);
  auto& sched = req::RequestScheduler::instance();
  {
    driver_process d;
    tqd::Tqd ch;
    if (!ch.init_fd(unique_fd(dup(d.fd)), tqd::transport::form::seqpacket, map).is_ok()) abort();
    for (auto _ : state) {
      // One wake-up: the intake drains the packet, the queued records run.
      pollfd p{ch.control_fd(), POLLIN, 0};
      poll(&p, 1, -1);
      ch.run();
      for (;;) {
        {
          std::lock_guard g(sched.lock());
          if (sched.empty()) break;
        }
        sched.process_new_request();
      }
    }
    intake_reads = static_cast<double>(ch.reads());
    records_total = static_cast<double>(ch.queued());
    ch.shutdown();
  }
  tqd::Tqd::set_request_handler(nullptr);
  state.SetItemsProcessed(static_cast<int64_t>(records_total));
}

void raw(benchmark::State& state) {
  driver_process d;
  std::vector<uint8_t> buf(tqd::max_records_per_read * sizeof(tqd::rdwr_in));
  int64_t n = 0;
  for (auto _ : state) {
    const ssize_t k = recv(d.fd, buf.data(), buf.size(), 0);
    if (k <= 0) abort();
    for (size_t at = 0; at + sizeof(tqd::rdwr_in) <= static_cast<size_t>(k); at += sizeof(tqd::rdwr_in)) {
      tqd::rdwr_in r;
      memcpy(&r, buf.data() + at, sizeof(r));
      tqd::fuse_out_header h{sizeof(h), 0, r.in.unique};
      if (send(d.fd, &h, sizeof(h), MSG_NOSIGNAL) != sizeof(h)) abort();
      ++n;
    }
  }
  state.SetItemsProcessed(n);
}

}  // namespace

int main(int argc, char** argv) {
  sm::testing::ensure_engine();
  signal(SIGPIPE, SIG_IGN);
  const int rounds = tq::bench::short_run(argc, argv) ? 1 : 5;
  for (int i = 0; i < rounds; ++i) {
    const std::string r = "round" + std::to_string(i);
    benchmark::RegisterBenchmark((r + "/raw_seqpacket").c_str(), raw)->UseRealTime()->MinTime(0.5);
    benchmark::RegisterBenchmark((r + "/channel_intake").c_str(), channel)->UseRealTime()->MinTime(0.5);
  }
  benchmark::Initialize(&argc, argv);
  tq::bench::ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Names carry the run's options after the benchmark's own.
  auto figure = [&](const std::string& prefix) {
    for (const auto& [name, v] : rep.ips)
      if (name.rfind(prefix, 0) == 0) return v;
    return 0.0;
  };
  std::vector<double> ours, base;
  for (int i = 0; i < rounds; ++i) {
    const std::string r = "round" + std::to_string(i);
    ours.push_back(figure(r + "/channel_intake"));
    base.push_back(figure(r + "/raw_seqpacket"));
  }
  const auto o = tq::bench::spread_of(ours), b = tq::bench::spread_of(base);
  const auto q = tq::bench::ratios(ours, base);
  printf("\nchannel intake %.3f M records/s (median), raw seqpacket %.3f M records/s (median)\n", o.median / 1e6,
         b.median / 1e6);
  printf("ratio channel/raw over %d rounds: min %.2f median %.2f max %.2f\n", rounds, q.min, q.median, q.max);
  // Per wake-up the intake also reads once more to learn the driver has
  // nothing more (EAGAIN); each reply is one sendmsg.
  const double per = records_total > 0 ? intake_reads / records_total : 0.0;
  printf("system calls per request (last channel run): %.4f intake reads with records + %.4f empty reads, "
         "1 reply message; %u records per packet\n",
         per, per, window);
  benchmark::Shutdown();
  return 0;
}
