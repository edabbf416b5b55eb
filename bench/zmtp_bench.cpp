// The project's ZMTP transport against stock libzmq on loopback, each side
// in its own process, in the same run: messages/s and MB/s of a DEALER
// sending to a receiver for 64-byte, 4 KiB and 1 MiB messages.
//  - ours: our DEALER to our server socket with the receive callback and
//    the zero-copy decoder; messages of 4 KiB and more are write_proxy
//    requests, whose data the decoder reads straight into pool pages.
//  - stock: libzmq's DEALER to its ROUTER (loaded with dlopen, so the
//    stock header never meets ours); for 4 KiB and more the receiver also
//    copies each payload into aligned pages, which is where the daemon
//    needs the data.
// Both senders hand over their payload without copying it. The time runs
// from the first send to the receiver's report of the last message.
// Prints the ratio ours/stock per size. Short form (TQ_BENCH_SHORT=1):
// a few messages each, only to prove the program runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "bench/zmq_baseline.h"
#include "messaging/zmq/decoder.h"
#include "messaging/zmq/pools.h"
#include "messaging/zmq/wrappers.h"
#include "runtime/status.h"

namespace {

bool short_run() { return std::getenv("TQ_BENCH_SHORT") != nullptr; }

size_t count_for(size_t size) {
  if (short_run()) return 20;
  if (size <= 64) return 400000;
  if (size <= 4096) return 100000;
  return 300;
}

// ---- stock libzmq
using tq::bench::stock;
using tq::bench::stock_dealer;
using tq::bench::stock_last_endpoint;
using tq::bench::stock_msg;
using tq::bench::stock_rcvhwm;
using tq::bench::stock_router;
using tq::bench::stock_sndhwm;
using tq::bench::stock_sndmore;

void noop_free(void*, void*) {}

// Copies a payload into 4096-aligned pages, as the daemon's storage needs.
void copy_to_pages(const uint8_t* p, size_t n) {
  static thread_local std::vector<void*> pages;
  size_t need = (n + 4095) / 4096;
  while (pages.size() < need) {
    void* pg = nullptr;
    if (posix_memalign(&pg, 4096, 4096) != 0) abort();
    pages.push_back(pg);
  }
  for (size_t i = 0; i < need; ++i) {
    size_t k = std::min<size_t>(4096, n - i * 4096);
    std::memcpy(pages[i], p + i * 4096, k);
  }
  benchmark::DoNotOptimize(pages[0]);
}

// ---- runs: the receiver is a child process; the parent sends and times.
struct pipe_pair {
  int to_parent[2];
};

void stock_receiver(int out, size_t size, size_t n) {
  auto& z = stock();
  void* ctx = z.ctx_new();
  void* s = z.socket(ctx, stock_router);
  int zero = 0;
  z.setsockopt(s, stock_rcvhwm, &zero, sizeof zero);
  z.bind(s, "tcp://127.0.0.1:*");
  char ep[256];
  size_t len = sizeof ep;
  z.getsockopt(s, stock_last_endpoint, ep, &len);
  int port = atoi(strrchr(ep, ':') + 1);
  tq::ignore(tq::sys_status(write(out, &port, sizeof port)), "a parent that is gone reads nothing");
  stock_msg m;
  for (size_t i = 0; i < n; ++i) {
    // Identity frame, then the payload.
    for (;;) {
      z.msg_init(&m);
      z.msg_recv(&m, s, 0);
      bool more = z.msg_more(&m);
      if (!more) {
        if (size >= 4096) copy_to_pages(static_cast<uint8_t*>(z.msg_data(&m)), z.msg_size(&m));
        z.msg_close(&m);
        break;
      }
      z.msg_close(&m);
    }
  }
  char done = 1;
  tq::ignore(tq::sys_status(write(out, &done, 1)), "a parent that is gone reads nothing");
  z.close(s);
  z.ctx_term(ctx);
}

void stock_sender(int port, size_t size, size_t n) {
  auto& z = stock();
  void* ctx = z.ctx_new();
  void* s = z.socket(ctx, stock_dealer);
  std::string ep = "tcp://127.0.0.1:" + std::to_string(port);
  z.connect(s, ep.c_str());
  static std::vector<uint8_t> payload;
  payload.assign(size, 0x5a);
  stock_msg m;
  for (size_t i = 0; i < n; ++i) {
    z.msg_init_data(&m, payload.data(), size, noop_free, nullptr);
    z.msg_send(&m, s, 0);
  }
  // The receiver's report ends the run; closing needs linger for the rest.
  (void)ctx;
  (void)s;
}

struct our_receiver_state {
  std::mutex lock;
  std::condition_variable cv;
  std::atomic<size_t> got{0};
  size_t want = 0;
};
void our_callback(void* arg, zmq::msg_t* m) {
  auto* st = static_cast<our_receiver_state*>(arg);
  rpc::uptr r(zmq::decoder::owner_of(m));
  r.reset();
  // Only the I/O thread counts; the lock is taken once, for the last one.
  if (st->got.fetch_add(1, std::memory_order_relaxed) + 1 == st->want) {
    std::lock_guard g(st->lock);
    st->cv.notify_one();
  }
}

void our_receiver(int out, size_t size, size_t n) {
  our_receiver_state st;
  st.want = n;
  zmq::ctx_t* ctx = zmq::zctx_new();
  auto* s = zmq::zmq_make_server_sock(ctx, zmq::ZMQ_TQ_SERVER, "tcp://127.0.0.1:*", our_callback, &st,
                                      &zmq::decoder::ops);
  char ep[256];
  size_t len = sizeof ep;
  s->getsockopt(zmq::ZMQ_LAST_ENDPOINT, ep, &len);
  int port = atoi(strrchr(ep, ':') + 1);
  tq::ignore(tq::sys_status(write(out, &port, sizeof port)), "a parent that is gone reads nothing");
  {
    std::unique_lock g(st.lock);
    st.cv.wait(g, [&] { return st.got.load() >= n; });
  }
  char done = 1;
  tq::ignore(tq::sys_status(write(out, &done, 1)), "a parent that is gone reads nothing");
  s->close();
  zmq::zctx_deleter()(ctx);
}

// A write_proxy request of `size` data bytes (pages on the receiving side),
// or a plain small request.
void our_sender(int port, size_t size, size_t n) {
  zmq::ctx_t* ctx = zmq::zctx_new();
  uint8_t id[3] = {1, 7, 0};
  std::string ep = "tcp://127.0.0.1:" + std::to_string(port);
  auto* s = zmq::zmq_make_client_sock_with_id(ctx, zmq::ZMQ_DEALER, id, 3, ep.c_str(), 30);
  static std::vector<uint8_t> payload;
  payload.assign(size, 0x5a);
  static uint8_t head[256];
  size_t head_len = 16 + 24 + 4 + 56;
  std::memset(head, 0, sizeof head);
  auto put = [](size_t at, uint32_t v) { std::memcpy(head + at, &v, 4); };
  put(0, 2);
  put(4, 2);
  put(16, 27);
  put(16 + 20, 1);
  put(16 + 28, uint32_t(size));
  for (size_t i = 0; i < n; ++i) {
    zmq::msg_t m;
    if (size < 4096) {
      m.init_data(payload.data(), size, nullptr, nullptr);
    } else {
      // Header bytes and data pages as iovecs of one message (the send
      // path of a proxied write), handed over without a copy.
      static iovec iov[2];
      iov[0] = {head, head_len};
      iov[1] = {payload.data(), size};
      m.init_iov(iov, 2, head_len + size, noop_free, nullptr);
    }
    s->send(&m, 0);
  }
  (void)ctx;
}

std::map<std::string, double> g_rate;

void run_pair(benchmark::State& state, bool ours) {
  size_t size = size_t(state.range(0));
  size_t n = count_for(size);
  if (!ours && !stock().ok) {
    state.SkipWithError("libzmq.so.5 not found");
    return;
  }
  for (auto _ : state) {
    int p[2];
    if (pipe(p) != 0) abort();
    pid_t rx = fork();
    if (rx == 0) {
      close(p[0]);
      if (ours)
        our_receiver(p[1], size, n);
      else
        stock_receiver(p[1], size, n);
      _exit(0);
    }
    close(p[1]);
    int port = 0;
    if (read(p[0], &port, sizeof port) != sizeof port) abort();
    pid_t tx = fork();
    if (tx == 0) {
      close(p[0]);
      if (ours)
        our_sender(port, size, n);
      else
        stock_sender(port, size, n);
      // Stay until the receiver is done (its exit closes nothing of ours).
      pause();
      _exit(0);
    }
    auto t0 = std::chrono::steady_clock::now();
    char done;
    if (read(p[0], &done, 1) != 1) abort();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    kill(tx, SIGKILL);
    waitpid(tx, nullptr, 0);
    waitpid(rx, nullptr, 0);
    close(p[0]);
    state.SetIterationTime(secs);
    double rate = double(n) / secs;
    state.counters["msgs_per_s"] = rate;
    state.counters["MB_per_s"] = rate * double(size) / 1e6;
    g_rate[(ours ? "ours/" : "stock/") + std::to_string(size)] = rate;
  }
}

void BM_ours(benchmark::State& s) { run_pair(s, true); }
void BM_stock(benchmark::State& s) { run_pair(s, false); }

BENCHMARK(BM_stock)->Arg(64)->Arg(4096)->Arg(1 << 20)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ours)->Arg(64)->Arg(4096)->Arg(1 << 20)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (size_t size : {size_t(64), size_t(4096), size_t(1) << 20}) {
    auto o = g_rate.find("ours/" + std::to_string(size)), s = g_rate.find("stock/" + std::to_string(size));
    if (o == g_rate.end() || s == g_rate.end()) continue;
    std::printf("zmtp %8zu B: ours %.0f msgs/s, stock %.0f msgs/s, ratio ours/stock %.2f\n", size, o->second,
                s->second, o->second / s->second);
  }
  benchmark::Shutdown();
  return 0;
}
