/*
 * Turns transport calls that report through errno into a few plain outcomes: interruptions are
 * retried, failures a caller can handle come back as null or a negative value, and the rest end
 * the process. Sockets are built in a fixed order: create, set defaults, apply the caller's
 * options, then bind or connect, and a failure of that last step closes the half-built socket. On
 * the receive side rpc_recv parses what zmsg_recv returns, and zmsg_recv relies on zmsg_drop to
 * clear the rest of a multi-part message.
 */
#include "messaging/zmq/wrappers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstring>

#include "messaging/zmq/decoder.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "runtime/tq_rcu.h"
#include "runtime/tq_thread.h"

namespace zmq {

// Asks first whether the calling thread may use SCHED_RR at its top priority. A refusal or a
// rejected option is only logged, and the context is still returned.
ctx_t* zctx_new() {
  ctx_t* c = ctx_new();
  if (!c) return nullptr;
  int prio = sched_get_priority_max(SCHED_RR);
  int rc = tq::thread::validate_sched(pthread_self(), SCHED_RR, prio);
  if (rc != 0) {
    LOG_WARN("%s: Cannot set thread scheduler to SCHED_RR  %d: %s", "zctx_new", rc, strerror(rc));
    return c;
  }
  if (c->set(ZMQ_THREAD_SCHED_POLICY, SCHED_RR) != 0)
    LOG_WARN("%s: zmq_ctx_set ZMQ_THREAD_SCHED_POLICY failed %d: %s", "zctx_new", errno, strerror(errno));
  else if (c->set(ZMQ_THREAD_PRIORITY, prio) != 0)
    LOG_WARN("%s: zmq_ctx_set ZMQ_THREAD_PRIORITY to %d failed %d: %s", "zctx_new", prio, errno, strerror(errno));
  return c;
}

void zctx_deleter::operator()(ctx_t* c) const {
  if (!c) return;
  // An online RCU thread can hold up grace periods, so it goes offline while terminate runs. Only
  // a thread found online is put back, which leaves the caller's state as it was.
  bool online = tq::rcu::is_registered() && tq::rcu::is_online();
  if (online) tq::rcu::thread_offline();
  int rc;
  while ((rc = c->terminate()) != 0) TQ_ASSERT(errno == EINTR);
  if (online) tq::rcu::thread_online();
}

void zsock_deleter::operator()(socket_base_t* s) const {
  if (!s) return;
  int err = s->close();
  TQ_ASSERT(!err);
}

namespace {

void set_int(socket_base_t* s, int opt, int v) {
  int err = s->setsockopt(opt, &v, sizeof v);
  TQ_ASSERT(!err);
}

// In ZeroMQ's terms, linger 0 discards unsent messages at close and a high-water mark of 0 means
// no limit.
socket_base_t* make_sock(ctx_t* ctx, int type, const char* op) {
  socket_base_t* s = socket_base_t::create(type, ctx, 0, 0);
  if (!s) {
    // Saved because logging may overwrite errno, which the caller reads after a null return.
    int e = errno;
    LOG_ERROR("%s: zmq_socket(%d) failed err %d(%s)\n", op, type, e, strerror(e));
    errno = e;
    return nullptr;
  }
  set_int(s, ZMQ_LINGER, 0);
  set_int(s, ZMQ_SNDHWM, 0);
  set_int(s, ZMQ_RCVHWM, 0);
  return s;
}

// A failure only logs: the connection then keeps the system's defaults.
void set_bufs(socket_base_t* s, int sockbuf, const char* op) {
  if (sockbuf <= 0) return;
  if (s->setsockopt(ZMQ_SNDBUF, &sockbuf, sizeof sockbuf) != 0 ||
      s->setsockopt(ZMQ_RCVBUF, &sockbuf, sizeof sockbuf) != 0) {
    const int e = errno;
    LOG_WARN("%s: failed to set socket buffer sizes %d: %d(%s)\n", op, sockbuf, e, strerror(e));
  }
}

// Takes charge of s: on failure the socket is closed here, so callers can return the result
// directly. The connect error is put back after close.
socket_base_t* do_connect(socket_base_t* s, const char* addr, const char* op) {
  if (zmq_connectr(s, addr) != 0) {
    int e = errno;
    LOG_ERROR("%s: zmq_connect to %s failed err %d(%s)\n", op, addr, e, strerror(e));
    s->close();
    errno = e;
    return nullptr;
  }
  return s;
}

}  // namespace

socket_base_t* zmq_make_server_sock(ctx_t* ctx, int type, const char* addr, recv_callback_fn cb, void* arg,
                                    const decoder_ops* ops, const admit_opt* admit, int sockbuf) {
  const char* op = "zmq_make_server_sock";
  socket_base_t* s = make_sock(ctx, type, op);
  if (!s) return nullptr;
  // For other socket types cb, ops and admit are ignored without an error.
  if (type == ZMQ_ROUTER || type == ZMQ_TQ_SERVER) {
    // Lets a peer that reconnects under the same identity replace its old link; without handover
    // attach refuses an identity in use.
    set_int(s, ZMQ_ROUTER_HANDOVER, 1);
    if (cb) {
      recv_callback_opt o{cb, arg};
      int err = s->setsockopt(ZMQ_RECV_CALLBACK, &o, sizeof o);
      TQ_ASSERT(!err);
    }
    if (ops) {
      int err = s->setsockopt(ZMQ_DECODER_OPS, ops, sizeof *ops);
      TQ_ASSERT(!err);
    }
    if (admit) {
      int err = s->setsockopt(ZMQ_TQ_ADMIT, admit, sizeof *admit);
      TQ_ASSERT(!err);
    }
  }
  set_bufs(s, sockbuf, op);
  if (zmq_bindr(s, addr) != 0) {
    int e = errno;
    LOG_ERROR("%s: zmq_bind to %s failed err %d(%s)\n", op, addr, e, strerror(e));
    s->close();
    errno = e;
    return nullptr;
  }
  return s;
}

socket_base_t* zmq_make_client_sock(ctx_t* ctx, int type, const char* addr) {
  const char* op = "zmq_make_client_sock";
  socket_base_t* s = make_sock(ctx, type, op);
  if (!s) return nullptr;
  return do_connect(s, addr, op);
}

socket_base_t* zmq_make_client_sock_with_id(ctx_t* ctx, int type, const void* id, size_t id_len, const char* addr,
                                            int keep_alive_seconds, int sockbuf) {
  const char* op = "zmq_make_client_sock_with_id";
  socket_base_t* s = make_sock(ctx, type, op);
  if (!s) return nullptr;
  set_int(s, ZMQ_TCP_KEEPALIVE, 1);
  set_int(s, ZMQ_TCP_KEEPALIVE_IDLE, keep_alive_seconds);
  // Must precede the connect, since a connection copies the options when it starts. An identity
  // the socket rejects ends the process.
  int err = s->setsockopt(ZMQ_IDENTITY, id, id_len);
  TQ_ASSERT(!err);
  set_bufs(s, sockbuf, op);
  return do_connect(s, addr, op);
}

// Stops at the first failure and leaves errno set. Connections already started hold their own copy
// of the options, so call it before bind or connect.
int zmq_setsockbuf(socket_base_t* s, int sndbuf, int rcvbuf) {
  int rc = s->setsockopt(ZMQ_SNDBUF, &sndbuf, sizeof sndbuf);
  if (rc != 0) return rc;
  return s->setsockopt(ZMQ_RCVBUF, &rcvbuf, sizeof rcvbuf);
}

int zmq_bindr(socket_base_t* s, const char* addr) {
  int rc;
  while ((rc = s->bind(addr)) != 0 && errno == EINTR) {
  }
  return rc == 0 ? 0 : -1;
}

int zmq_connectr(socket_base_t* s, const char* addr) {
  int rc;
  while ((rc = s->connect(addr)) != 0 && errno == EINTR) {
  }
  return rc == 0 ? 0 : -1;
}

int zmq_msg_sendr(msg_t* msg, socket_base_t* s, int flags) {
  // Any error but EINTR and ETERM aborts, EAGAIN included, so ZMQ_DONTWAIT gives the caller no
  // would-block result.
  for (;;) {
    if (s->send(msg, flags) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == ETERM) return -ETERM;
    LOG_ERROR("%s: failed %d (%s)\n", "zmq_msg_sendr", errno, strerror(errno));
    abort();
  }
}

int zmq_recv_frames(socket_base_t* s, zmq_msg* msgs, int count) {
  for (int i = 0; i < count; ++i) {
    for (;;) {
      if (s->recv(msgs[i].get(), 0) == 0) break;
      if (errno == EINTR) continue;
      return -errno;
    }
    // A message with fewer than count frames ends the process. With count 2, frame 0 must carry
    // more, while the flag of frame 1 is not tested.
    TQ_ASSERT(i == count - 1 || (msgs[i]->flags() & msg_t::more));
  }
  return 0;
}

int zmsg_recv_event(socket_base_t* s, zmq_sock_event* ev) {
  zmq_msg msgs[2];
  int rc = zmq_recv_frames(s, msgs, 2);
  if (rc < 0) return rc;
  // The frame packs a 2-byte code and a 4-byte value, 6 bytes in all. The fields are copied one by
  // one because hdr has padding between them.
  TQ_ASSERT(msgs[0]->size() >= 6);
  std::memcpy(&ev->hdr.event, msgs[0]->data(), 2);
  std::memcpy(&ev->hdr.data, msgs[0]->data() + 2, 4);
  ev->addr.clear();
  if (ev->hdr.event == ZMQ_EVENT_CLOSED) return 0;
  // The address comes from the second frame here, as the descriptor may no longer have a peer to
  // ask about.
  if (ev->hdr.event == ZMQ_EVENT_DISCONNECTED) {
    ev->addr.assign(reinterpret_cast<const char*>(msgs[1]->data()), msgs[1]->size());
    return 0;
  }
  // Other events carry a descriptor in data. If its peer is already gone, the result is a negative
  // errno with hdr filled and addr empty.
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(ev->hdr.data, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int e = errno;
    LOG_WARN("%s: event %d getpeername failed %d: %s", "zmsg_recv_event", ev->hdr.event, e, strerror(e));
    return -e;
  }
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  ev->addr = buf;
  return 0;
}

// The hint, not the data pointer, must be the start of the new char[] array, so data may point
// inside it.
void zmq_free_char_array(void*, void* hint) { delete[] static_cast<char*>(hint); }

// Call it only in the middle of a message: it blocks for frames until one without more, so at a
// message boundary it would discard the next message.
void zmsg_drop(socket_base_t* s, const char* op) {
  zmq_msg m;
  for (;;) {
    if (s->recv(m.get(), 0) != 0) {
      if (errno == EINTR) continue;
      if (errno == ETERM) return;
      LOG_ERROR("%s: recv failed %d(%s)\n", op, errno, strerror(errno));
      abort();
    }
    bool more = m->flags() & msg_t::more;
    m.reset();
    if (!more) return;
  }
}

int zmsg_recv(socket_base_t* s, int flags, zmq_msg* out, const char* op) {
  out->reset();
  for (;;) {
    if (s->recv(out->get(), flags) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      TQ_ASSERT((flags & ZMQ_DONTWAIT));
      return -EAGAIN;
    }
    if (errno == ETERM) return -ETERM;
    LOG_ERROR("%s: recv failed %d(%s)\n", op, errno, strerror(errno));
    abort();
  }
  // The remaining frames must be drained, or the next receive would start inside this message. Of
  // three frames, the first is released here and zmsg_drop reads the other two.
  if ((*out)->flags() & msg_t::more) {
    LOG_ERROR("%s: too many frames in msg\n", op);
    out->reset();
    zmsg_drop(s, op);
    return -EPROTO;
  }
  return 0;
}

rpc::uptr rpc_recv(socket_base_t* s, int flags, const char* op) {
  zmq_msg m;
  // Every failure becomes the same empty rpc, so callers test has_body() and cannot tell a timeout
  // from termination.
  if (zmsg_recv(s, flags, &m, op) != 0) return rpc::uptr(new rpc(rpc_header::req));
  return rpc::uptr(new rpc(m.get()));
}

void zmsg_send(rpc* m, socket_base_t* s, const char* op) {
  TQ_ASSERT(m->has_body());
  size_t size = m->msg().size();
  // Checked before the null-socket case, so even a message about to be dropped needs a valid size.
  TQ_ASSERT(0 < size && size < decoder::max_len_);
  if (!s) {
    m->clear();
    return;
  }
  for (;;) {
    if (s->send(&m->msg(), 0) == 0) break;
    if (errno == EINTR) continue;
    LOG_ERROR("%s: send failed %d(%s)\n", op, errno, strerror(errno));
    // Termination is logged but not reported to the caller; the body is cleared as after a
    // successful send.
    if (errno == ETERM) break;
    abort();
  }
  m->clear();
}

}  // namespace zmq
