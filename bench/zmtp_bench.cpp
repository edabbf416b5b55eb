// The project's ZMTP transport against stock libzmq on loopback: a DEALER
// streaming messages one way to a receiver, each side in its own process,
// for 64-byte, 4 KiB and 1 MiB messages.
//  - ours: our DEALER to our server socket with the receive callback and
//    the zero-copy decoder; messages of 4 KiB and more are write_proxy
//    requests, whose data the decoder reads straight into pool pages.
//  - stock: libzmq's DEALER to its ROUTER (loaded with dlopen, so the
//    stock header never meets ours), sending the same bytes.
// Both sides do the same work: the sender builds its message once and sends
// a reference to it each time (ours msg_t::copy, stock zmq_msg_copy); the
// receiver reads one word of every 4 KiB of payload and releases the
// message. Only the transfer is timed: both processes are connected and a
// first message has gone through before the clock starts.
// Rounds alternate the two sides (stock first in odd rounds, ours first in
// even ones); per size the program prints the ratio ours/stock of
// messages/s per round as min / median / max, and the system calls per
// message of each side (sender and receiver processes together, counted
// with the raw_syscalls:sys_enter tracepoint on every thread while the
// transfer runs; "n/a" where tracefs or perf events are not available),
// and for ours the transport's own counters (writes, reads, I/O-thread
// wake-ups per message).
// TQ_BENCH_ROUNDS sets the rounds (default 7). Short form (TQ_BENCH_SHORT=1):
// two rounds of a few messages each, only to prove the program runs.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench/zmq_baseline.h"
#include "messaging/zmq/decoder.h"
#include "messaging/zmq/pools.h"
#include "messaging/zmq/wrappers.h"
#include "runtime/status.h"

namespace {

bool short_run() { return std::getenv("TQ_BENCH_SHORT") != nullptr; }

int rounds() {
  if (short_run()) return 2;
  const char* r = std::getenv("TQ_BENCH_ROUNDS");
  return r && atoi(r) > 0 ? atoi(r) : 7;
}

size_t count_for(size_t size) {
  if (short_run()) return 20;
  if (size <= 64) return 400000;
  if (size <= 4096) return 100000;
  return 300;
}

// The write_proxy head ours puts in front of 4 KiB and larger payloads (the
// decoder then reads the payload into pages); stock sends the same bytes.
constexpr size_t proxy_head_len = 16 + 24 + 4 + 56;
void fill_proxy_head(uint8_t* head, size_t size) {
  std::memset(head, 0, proxy_head_len);
  auto put = [&](size_t at, uint32_t v) { std::memcpy(head + at, &v, 4); };
  put(0, 2);   // request
  put(4, 2);   // protocol version
  put(16, 27);  // write_proxy
  put(16 + 20, 1);  // one target
  put(16 + 28, uint32_t(size));
}
size_t head_for(size_t size) { return size >= 4096 ? proxy_head_len : 0; }

// The receivers' handling of a payload: one word of every 4 KiB.
uint64_t touch(const iovec* iov, int cnt) {
  uint64_t sum = 0;
  for (int i = 0; i < cnt; ++i) {
    auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
    for (size_t at = 0; at < iov[i].iov_len; at += 4096) sum += p[at];
  }
  return sum;
}

void noop_free(void*, void*) {}

// ---- control between the parent and a child: one pipe each way.
struct channel {
  int to_child[2];
  int to_parent[2];
  bool open() { return pipe(to_child) == 0 && pipe(to_parent) == 0; }
  void child_side() {
    close(to_child[1]);
    close(to_parent[0]);
  }
  void parent_side() {
    close(to_child[0]);
    close(to_parent[1]);
  }
  void close_parent() {
    close(to_child[1]);
    close(to_parent[0]);
  }
  template <class T>
  void put_child(const T& v) {
    if (write(to_parent[1], &v, sizeof v) != ssize_t(sizeof v)) _exit(3);
  }
  template <class T>
  T get_child() {
    T v{};
    if (read(to_child[0], &v, sizeof v) != ssize_t(sizeof v)) _exit(0);  // the parent went away
    return v;
  }
  template <class T>
  bool get_parent(T& v) {
    return read(to_parent[0], &v, sizeof v) == ssize_t(sizeof v);
  }
  template <class T>
  void put_parent(const T& v) {
    if (write(to_child[1], &v, sizeof v) != ssize_t(sizeof v)) abort();
  }
};

// What a child reports when the parent asks at the end: the transport's
// counters during the transfer (ours; zero for stock).
struct child_report {
  uint64_t writev_calls, direct_writes, output_wakeups, readv_calls;
  child_report operator-(const child_report& o) const {
    return {writev_calls - o.writev_calls, direct_writes - o.direct_writes, output_wakeups - o.output_wakeups,
            readv_calls - o.readv_calls};
  }
};
child_report our_counters() {
  auto& s = zmq::stats();
  return {s.writev_calls.load(), s.direct_writes.load(), s.output_wakeups.load(), s.readv_calls.load()};
}

// ---- stock libzmq
using tq::bench::stock;
using tq::bench::stock_dealer;
using tq::bench::stock_last_endpoint;
using tq::bench::stock_linger;
using tq::bench::stock_msg;
using tq::bench::stock_rcvhwm;
using tq::bench::stock_router;
using tq::bench::stock_sndhwm;

// Protocol of every receiver: port -> parent; ready (after the first
// message) -> parent; done (after n more) -> parent; then a report request.
void stock_receiver(channel& ch, size_t n) {
  auto& z = stock();
  void* ctx = z.ctx_new();
  void* s = z.socket(ctx, stock_router);
  int zero = 0;
  z.setsockopt(s, stock_rcvhwm, &zero, sizeof zero);
  z.bind(s, "tcp://127.0.0.1:*");
  char ep[256];
  size_t len = sizeof ep;
  z.getsockopt(s, stock_last_endpoint, ep, &len);
  ch.put_child(atoi(strrchr(ep, ':') + 1));
  stock_msg m;
  uint64_t sum = 0;
  for (size_t i = 0; i <= n; ++i) {
    // Identity frame, then the payload.
    for (;;) {
      z.msg_init(&m);
      z.msg_recv(&m, s, 0);
      const bool more = z.msg_more(&m);
      if (!more) {
        const iovec v{z.msg_data(&m), z.msg_size(&m)};
        sum += touch(&v, 1);
        z.msg_close(&m);
        break;
      }
      z.msg_close(&m);
    }
    if (i == 0) ch.put_child(char('r'));
  }
  ch.put_child(char('d'));
  benchmark::DoNotOptimize(sum);
  (void)ch.get_child<char>();
  ch.put_child(child_report{});
  (void)ch.get_child<char>();
  z.close(s);
  z.ctx_term(ctx);
}

void stock_sender(channel& ch, int port, size_t size, size_t n) {
  auto& z = stock();
  void* ctx = z.ctx_new();
  void* s = z.socket(ctx, stock_dealer);
  int zero = 0;
  z.setsockopt(s, stock_sndhwm, &zero, sizeof zero);
  const std::string ep = "tcp://127.0.0.1:" + std::to_string(port);
  z.connect(s, ep.c_str());
  const size_t hl = head_for(size);
  std::vector<uint8_t> bytes(hl + size, 0x5a);
  if (hl) fill_proxy_head(bytes.data(), size);
  stock_msg orig, m;
  z.msg_init_data(&orig, bytes.data(), bytes.size(), noop_free, nullptr);
  auto send_one = [&] {
    z.msg_init(&m);
    z.msg_copy(&m, &orig);
    z.msg_send(&m, s, 0);
  };
  send_one();  // the first message opens the connection; not timed
  (void)ch.get_child<char>();  // go
  for (size_t i = 0; i < n; ++i) send_one();
  (void)ch.get_child<char>();  // report
  ch.put_child(child_report{});
  (void)ch.get_child<char>();
  z.msg_close(&orig);
  z.setsockopt(s, stock_linger, &zero, sizeof zero);
  z.close(s);
  z.ctx_term(ctx);
}

// ---- ours
struct our_receiver_state {
  std::mutex lock;
  std::condition_variable cv;
  std::atomic<size_t> got{0};
  size_t want = 0;
  uint64_t sum = 0;  // the I/O thread only
};

void our_callback(void* arg, zmq::msg_t* m) {
  auto* st = static_cast<our_receiver_state*>(arg);
  rpc::uptr r(zmq::decoder::owner_of(m));
  st->sum += touch(m->iov(), m->iovcnt());
  r.reset();
  // Only the I/O thread counts; the lock is taken for the first and last.
  const size_t got = st->got.fetch_add(1, std::memory_order_relaxed) + 1;
  if (got == 1 || got == st->want) {
    std::lock_guard g(st->lock);
    st->cv.notify_one();
  }
}

void our_receiver(channel& ch, size_t n) {
  our_receiver_state st;
  st.want = n + 1;
  zmq::ctx_t* ctx = zmq::zctx_new();
  auto* s = zmq::zmq_make_server_sock(ctx, zmq::ZMQ_TQ_SERVER, "tcp://127.0.0.1:*", our_callback, &st,
                                      &zmq::decoder::ops);
  char ep[256];
  size_t len = sizeof ep;
  s->getsockopt(zmq::ZMQ_LAST_ENDPOINT, ep, &len);
  ch.put_child(atoi(strrchr(ep, ':') + 1));
  auto wait_for = [&](size_t k) {
    std::unique_lock g(st.lock);
    st.cv.wait(g, [&] { return st.got.load() >= k; });
  };
  wait_for(1);
  const child_report before = our_counters();
  ch.put_child(char('r'));
  wait_for(n + 1);
  ch.put_child(char('d'));
  (void)ch.get_child<char>();
  ch.put_child(our_counters() - before);
  (void)ch.get_child<char>();
  s->close();
  zmq::zctx_deleter()(ctx);
}

void our_sender(channel& ch, int port, size_t size, size_t n) {
  zmq::ctx_t* ctx = zmq::zctx_new();
  uint8_t id[3] = {1, 7, 0};
  const std::string ep = "tcp://127.0.0.1:" + std::to_string(port);
  auto* s = zmq::zmq_make_client_sock_with_id(ctx, zmq::ZMQ_DEALER, id, 3, ep.c_str(), 30);
  std::vector<uint8_t> payload(size, 0x5a);
  uint8_t head[proxy_head_len];
  iovec iov[2];
  zmq::msg_t orig;
  if (size < 4096) {
    orig.init_data(payload.data(), size, nullptr, nullptr);
  } else {
    // Header bytes and data pages as iovecs of one message (the send path
    // of a proxied write), handed over without a copy.
    fill_proxy_head(head, size);
    iov[0] = {head, proxy_head_len};
    iov[1] = {payload.data(), size};
    orig.init_iov(iov, 2, proxy_head_len + size, noop_free, nullptr);
  }
  auto send_one = [&] {
    zmq::msg_t m;
    m.init();
    m.copy(orig);
    s->send(&m, 0);
  };
  send_one();
  (void)ch.get_child<char>();  // go
  const child_report before = our_counters();
  for (size_t i = 0; i < n; ++i) send_one();
  (void)ch.get_child<char>();  // report
  ch.put_child(our_counters() - before);
  (void)ch.get_child<char>();
  orig.close();
  s->close();
  zmq::zctx_deleter()(ctx);
}

// ---- system calls of a process while the transfer runs: one counter of
// raw_syscalls:sys_enter per thread (every thread exists once connected).
int syscall_tracepoint_id() {
  for (const char* p : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                        "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
    std::ifstream f(p);
    int id = -1;
    if (f >> id) return id;
  }
  return -1;
}

struct syscall_counter {
  std::vector<int> fds;
  bool ok = false;
  void open(pid_t pid) {
    static const int id = syscall_tracepoint_id();
    ok = id >= 0;
    if (!ok) return;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) {
      ok = false;
      return;
    }
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      perf_event_attr a{};
      a.type = PERF_TYPE_TRACEPOINT;
      a.size = sizeof a;
      a.config = uint64_t(id);
      a.disabled = 1;
      const int fd = int(syscall(SYS_perf_event_open, &a, atoi(e->d_name), -1, -1, 0));
      if (fd < 0) {
        ok = false;
        break;
      }
      fds.push_back(fd);
    }
    closedir(d);
  }
  void enable() {
    for (int fd : fds) ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
  }
  void disable() {
    for (int fd : fds) ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
  }
  uint64_t total() {
    uint64_t sum = 0;
    for (int fd : fds) {
      uint64_t v = 0;
      if (read(fd, &v, sizeof v) == ssize_t(sizeof v)) sum += v;
    }
    return sum;
  }
  ~syscall_counter() {
    for (int fd : fds) close(fd);
  }
};

// CPU time (ns) the threads of a process have run, from schedstat.
uint64_t cpu_ns(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  uint64_t sum = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    uint64_t ns = 0;
    if (f >> ns) sum += ns;
  }
  closedir(d);
  return sum;
}

struct side_result {
  double rate = 0;            // messages/s
  double sender_calls = -1;   // system calls per message, -1 when not counted
  double receiver_calls = -1;
  double cpu_us = 0;          // CPU time of both processes per message
  child_report tx{}, rx{};    // transport counters during the transfer (ours)
};

side_result run_side(bool ours, size_t size, size_t n) {
  side_result out;
  channel rx_ch, tx_ch;
  if (!rx_ch.open() || !tx_ch.open()) abort();
  fflush(nullptr);
  const pid_t rx = fork();
  if (rx == 0) {
    rx_ch.child_side();
    if (ours)
      our_receiver(rx_ch, n);
    else
      stock_receiver(rx_ch, n);
    _exit(0);
  }
  rx_ch.parent_side();
  int port = 0;
  if (!rx_ch.get_parent(port)) abort();
  const pid_t tx = fork();
  if (tx == 0) {
    rx_ch.close_parent();
    tx_ch.child_side();
    if (ours)
      our_sender(tx_ch, port, size, n);
    else
      stock_sender(tx_ch, port, size, n);
    _exit(0);
  }
  tx_ch.parent_side();
  char c;
  if (!rx_ch.get_parent(c)) abort();  // the first message went through
  syscall_counter rx_calls, tx_calls;
  rx_calls.open(rx);
  tx_calls.open(tx);
  rx_calls.enable();
  tx_calls.enable();
  const uint64_t cpu0 = cpu_ns(rx) + cpu_ns(tx);
  const auto t0 = std::chrono::steady_clock::now();
  tx_ch.put_parent('g');
  if (!rx_ch.get_parent(c)) abort();  // done
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rx_calls.disable();
  tx_calls.disable();
  out.cpu_us = double(cpu_ns(rx) + cpu_ns(tx) - cpu0) / 1e3 / double(n);
  tx_ch.put_parent('r');
  rx_ch.put_parent('r');
  if (!tx_ch.get_parent(out.tx) || !rx_ch.get_parent(out.rx)) abort();
  tx_ch.put_parent('x');
  rx_ch.put_parent('x');
  waitpid(tx, nullptr, 0);
  waitpid(rx, nullptr, 0);
  tx_ch.close_parent();
  rx_ch.close_parent();
  out.rate = double(n) / secs;
  if (tx_calls.ok) out.sender_calls = double(tx_calls.total()) / double(n);
  if (rx_calls.ok) out.receiver_calls = double(rx_calls.total()) / double(n);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct size_summary {
  size_t size;
  std::vector<double> ratio, ours_rate, stock_rate, ours_tx, ours_rx, stock_tx, stock_rx;
  std::vector<double> writes, direct, wakeups, reads;  // ours, per message
  std::vector<double> ours_cpu, stock_cpu;
};
std::vector<size_summary> g_summary;

void BM_stream(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const size_t n = count_for(size);
  if (!stock().ok) {
    state.SkipWithError("skipped: libzmq.so.5 not found");
    return;
  }
  size_summary sum{size, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  for (auto _ : state) {
    double total = 0;
    for (int r = 0; r < rounds(); ++r) {
      side_result o, s;
      // Odd rounds stock first, even rounds ours first.
      if (r % 2 == 0) {
        s = run_side(false, size, n);
        o = run_side(true, size, n);
      } else {
        o = run_side(true, size, n);
        s = run_side(false, size, n);
      }
      total += double(n) / o.rate;
      sum.ratio.push_back(o.rate / s.rate);
      sum.ours_rate.push_back(o.rate);
      sum.stock_rate.push_back(s.rate);
      sum.ours_tx.push_back(o.sender_calls);
      sum.ours_rx.push_back(o.receiver_calls);
      sum.stock_tx.push_back(s.sender_calls);
      sum.stock_rx.push_back(s.receiver_calls);
      sum.writes.push_back(double(o.tx.writev_calls) / double(n));
      sum.direct.push_back(double(o.tx.direct_writes) / double(n));
      sum.wakeups.push_back(double(o.tx.output_wakeups) / double(n));
      sum.reads.push_back(double(o.rx.readv_calls) / double(n));
      sum.ours_cpu.push_back(o.cpu_us);
      sum.stock_cpu.push_back(s.cpu_us);
    }
    state.SetIterationTime(total);
  }
  state.counters["ratio_median"] = median(sum.ratio);
  state.counters["ours_msgs_per_s"] = median(sum.ours_rate);
  state.counters["stock_msgs_per_s"] = median(sum.stock_rate);
  g_summary.push_back(sum);
}

BENCHMARK(BM_stream)->Arg(64)->Arg(4096)->Arg(1 << 20)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

std::string calls(double v) {
  if (v < 0) return "n/a";
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  // A child's pipe to a parent that failed must not end it by a signal.
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& s : g_summary) {
    if (s.ratio.empty()) continue;
    std::vector<double> r = s.ratio;
    std::sort(r.begin(), r.end());
    std::printf("zmtp %8zu B, %zu rounds: ratio ours/stock msgs/s min %.2f median %.2f max %.2f"
                " (median ours %.0f, stock %.0f msgs/s)\n",
                s.size, r.size(), r.front(), median(r), r.back(), median(s.ours_rate), median(s.stock_rate));
    std::printf("     system calls per message: ours sender %s receiver %s, stock sender %s receiver %s\n",
                calls(median(s.ours_tx)).c_str(), calls(median(s.ours_rx)).c_str(), calls(median(s.stock_tx)).c_str(),
                calls(median(s.stock_rx)).c_str());
    std::printf("     CPU per message (both processes, us): ours %.3f, stock %.3f\n", median(s.ours_cpu),
                median(s.stock_cpu));
    std::printf("     ours per message: %.3f writes (%.3f by the sending thread), %.3f I/O-thread wake-ups, %.3f reads\n",
                median(s.writes), median(s.direct), median(s.wakeups), median(s.reads));
  }
  benchmark::Shutdown();
  return 0;
}
