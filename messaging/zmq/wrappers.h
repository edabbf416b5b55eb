// The thin wrappers the messenger uses over the transport: context and
// socket creation with the system's options, sends and receives that retry
// interruptions, monitor events, and the rpc-level receive and send.
//
// Called from the socket's owner thread. Local failures the caller can act
// on return null or a negative errno (with an ERROR line); a broken
// invariant of the caller (a bad option, an unexpected error) ends the
// process, as the messenger cannot go on without its sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "messaging/rpc.h"
#include "messaging/zmq/msg.h"
#include "messaging/zmq/socket.h"
#include "messaging/zmq/zmtp.h"

namespace zmq {

// Owns one message handle; closes it when destroyed.
class zmq_msg {
 public:
  zmq_msg() noexcept { m_.init(); }
  explicit zmq_msg(msg_t& src) noexcept {
    m_.init();
    m_.copy(src);
  }
  explicit zmq_msg(size_t size) { m_.init_size(size); }
  zmq_msg(zmq_msg&& o) noexcept {
    m_.init();
    m_.move(o.m_);
  }
  ~zmq_msg() { m_.close(); }
  zmq_msg(const zmq_msg&) = delete;
  zmq_msg& operator=(const zmq_msg&) = delete;
  void reset(msg_t* src = nullptr) noexcept {
    m_.close();
    if (src) m_.copy(*src);
  }
  msg_t* get() noexcept { return &m_; }
  msg_t* operator->() noexcept { return &m_; }
  bool is_null() const noexcept { return m_.content() == nullptr; }

 private:
  msg_t m_;
};

struct zmq_sock_event {
  struct {
    uint16_t event;
    int32_t data;
  } hdr;
  std::string addr;
};

struct zctx_deleter {
  void operator()(ctx_t* c) const;
};
struct zsock_deleter {
  void operator()(socket_base_t* s) const;
};
using zctx_ptr = std::unique_ptr<ctx_t, zctx_deleter>;
using zsock_ptr = std::unique_ptr<socket_base_t, zsock_deleter>;

// A context whose I/O threads run SCHED_RR at the highest priority when the
// calling thread may; null when it cannot be created.
ctx_t* zctx_new();

// `admit`, when given, checks every announced identity; `sockbuf` (> 0)
// sets the kernel send and receive buffers of every connection. Both are set
// before the bind: a connection takes the socket's options when it starts.
socket_base_t* zmq_make_server_sock(ctx_t* ctx, int type, const char* addr, recv_callback_fn cb, void* arg,
                                    const decoder_ops* ops, const admit_opt* admit = nullptr, int sockbuf = -1);
socket_base_t* zmq_make_client_sock(ctx_t* ctx, int type, const char* addr);
// `sockbuf` (> 0): the connection's kernel buffers, set before the connect.
socket_base_t* zmq_make_client_sock_with_id(ctx_t* ctx, int type, const void* id, size_t id_len, const char* addr,
                                            int keep_alive_seconds, int sockbuf = -1);
int zmq_setsockbuf(socket_base_t* s, int sndbuf, int rcvbuf);
int zmq_bindr(socket_base_t* s, const char* addr);
int zmq_connectr(socket_base_t* s, const char* addr);
// 0, or -ETERM; any other failure ends the process.
int zmq_msg_sendr(msg_t* msg, socket_base_t* s, int flags);
// Receives count frames; every frame but the last carries more.
int zmq_recv_frames(socket_base_t* s, zmq_msg* msgs, int count);
int zmsg_recv_event(socket_base_t* s, zmq_sock_event* ev);
void zmq_free_char_array(void* data, void* hint);

// rpc-level operations. An empty object (no body) stands for nothing
// received, a terminated context or a dropped multi-part message.
rpc::uptr rpc_recv(socket_base_t* s, int flags, const char* op = "rpc_recv");
// The same without parsing (the in-process control channel): the frame as
// it came. 0, -EAGAIN (only with ZMQ_DONTWAIT), -ETERM, or -EPROTO for a
// dropped multi-part message.
int zmsg_recv(socket_base_t* s, int flags, zmq_msg* out, const char* op = "zmsg_recv");
// Sends the body (the rpc keeps none afterwards); a null socket drops it.
void zmsg_send(rpc* m, socket_base_t* s, const char* op = "zmsg_send");
void zmsg_drop(socket_base_t* s, const char* op = "zmsg_drop");

}  // namespace zmq
