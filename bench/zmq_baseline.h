// Stock libzmq for the baselines the messaging benchmarks measure in the
// same run: its C API loaded with dlopen, so the stock header never meets
// the project's own ZMTP declarations. `stock()` loads it once (thread-safe
// static); `ok` is false when the library or a symbol is missing, and the
// caller then skips the baseline. The constants are libzmq's public values.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <type_traits>

namespace tq::bench {

struct stock_api {
  void* (*ctx_new)();
  int (*ctx_term)(void*);
  void* (*socket)(void*, int);
  int (*close)(void*);
  int (*bind)(void*, const char*);
  int (*connect)(void*, const char*);
  int (*getsockopt)(void*, int, void*, size_t*);
  int (*setsockopt)(void*, int, const void*, size_t);
  int (*send)(void*, const void*, size_t, int);
  int (*recv)(void*, void*, size_t, int);
  int (*msg_init)(void*);
  int (*msg_init_data)(void*, void*, size_t, void (*)(void*, void*), void*);
  int (*msg_send)(void*, void*, int);
  int (*msg_recv)(void*, void*, int);
  void* (*msg_data)(void*);
  size_t (*msg_size)(void*);
  int (*msg_close)(void*);
  int (*msg_copy)(void*, void*);
  int (*msg_more)(void*);
  bool ok = false;
};

inline stock_api& stock() {
  static stock_api a = [] {
    stock_api s{};
    void* h = dlopen("libzmq.so.5", RTLD_NOW);
    if (!h) return s;
    bool all = true;
    auto sym = [&](auto& f, const char* name) {
      f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(h, name));
      all = all && f != nullptr;
    };
    sym(s.ctx_new, "zmq_ctx_new");
    sym(s.ctx_term, "zmq_ctx_term");
    sym(s.socket, "zmq_socket");
    sym(s.close, "zmq_close");
    sym(s.bind, "zmq_bind");
    sym(s.connect, "zmq_connect");
    sym(s.getsockopt, "zmq_getsockopt");
    sym(s.setsockopt, "zmq_setsockopt");
    sym(s.send, "zmq_send");
    sym(s.recv, "zmq_recv");
    sym(s.msg_init, "zmq_msg_init");
    sym(s.msg_init_data, "zmq_msg_init_data");
    sym(s.msg_send, "zmq_msg_send");
    sym(s.msg_recv, "zmq_msg_recv");
    sym(s.msg_data, "zmq_msg_data");
    sym(s.msg_size, "zmq_msg_size");
    sym(s.msg_close, "zmq_msg_close");
    sym(s.msg_copy, "zmq_msg_copy");
    sym(s.msg_more, "zmq_msg_more");
    s.ok = all;
    return s;
  }();
  return a;
}

// Room for a stock zmq_msg_t (64 bytes, 8-aligned).
struct alignas(8) stock_msg {
  unsigned char b[64];
};

constexpr int stock_dealer = 5, stock_router = 6;
constexpr int stock_linger = 17, stock_sndhwm = 23, stock_rcvhwm = 24, stock_last_endpoint = 32;
constexpr int stock_sndmore = 2;

}  // namespace tq::bench
