// Wire constants of the ZMTP 3.0 transport and the small types shared by
// its parts: error reasons, the frame-decoder operations table (option 71),
// the receive callback (option 70), socket types, options and monitor
// events, and the transport's global counters.
//
// Plain definitions only; no state besides the relaxed counters, which any
// thread may bump and tests read to check zero-copy and batching behaviour.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct sockaddr_in;

namespace zmq {

class msg_t;

// Why a connection engine ended.
enum error_reason_t : int { no_error = 0, protocol_error = 1, connection_error = 2, timeout_error = 3 };

// A pluggable frame decoder: `read` pulls bytes from the descriptor and
// hands out at most one complete frame per call (see decoder.h).
struct decoder_ops {
  struct read_result {
    msg_t* msg;            // a complete frame, or null
    error_reason_t error;  // why the connection must end, when msg is null
    bool last;             // nothing more is buffered and the socket was drained
    // Set by the caller: the largest frame the connection may carry now (0:
    // the decoder's own limit). A larger frame head ends the connection with
    // protocol_error before anything is allocated for it.
    size_t max_frame = 0;
  };
  void* (*create)(size_t hint);
  void (*destroy)(void* state);
  void (*read)(void* state, int fd, read_result* res);
};
static_assert(sizeof(decoder_ops) == 24);

// Called on an I/O thread with every single-part message of a peer that
// announced a short identity; the callee owns *msg from then on.
using recv_callback_fn = void (*)(void* arg, msg_t* msg);
struct recv_callback_opt {
  recv_callback_fn fn;
  void* arg;
};
static_assert(sizeof(recv_callback_opt) == 16);

// Admission of the identity a peer announces on a router-type socket
// (option 72): called on the connection's I/O thread once the handshake
// names a non-empty identity, with the peer's address. False ends the
// connection before any of its messages is delivered.
using admit_fn = bool (*)(void* arg, const void* identity, size_t len, const ::sockaddr_in* peer);
struct admit_opt {
  admit_fn fn;
  void* arg;
};
static_assert(sizeof(admit_opt) == 16);

// The context was terminated (the stock library's number, so that callers
// comparing errno with it behave the same).
#ifndef ETERM
#define ETERM 156384765
#endif

// Socket types.
constexpr int ZMQ_PAIR = 0;
constexpr int ZMQ_REQ = 3;
constexpr int ZMQ_REP = 4;
constexpr int ZMQ_DEALER = 5;
constexpr int ZMQ_ROUTER = 6;
constexpr int ZMQ_TQ_SERVER = 12;

// Socket options.
constexpr int ZMQ_IDENTITY = 5;
constexpr int ZMQ_SNDBUF = 11;
constexpr int ZMQ_RCVBUF = 12;
constexpr int ZMQ_RCVMORE = 13;
constexpr int ZMQ_FD = 14;
constexpr int ZMQ_EVENTS = 15;
constexpr int ZMQ_TYPE = 16;
constexpr int ZMQ_LINGER = 17;
constexpr int ZMQ_RECONNECT_IVL = 18;
constexpr int ZMQ_SNDHWM = 23;
constexpr int ZMQ_RCVHWM = 24;
constexpr int ZMQ_LAST_ENDPOINT = 32;
constexpr int ZMQ_ROUTER_MANDATORY = 33;
constexpr int ZMQ_TCP_KEEPALIVE = 34;
constexpr int ZMQ_TCP_KEEPALIVE_CNT = 35;
constexpr int ZMQ_TCP_KEEPALIVE_IDLE = 36;
constexpr int ZMQ_TCP_KEEPALIVE_INTVL = 37;
constexpr int ZMQ_ROUTER_HANDOVER = 56;
constexpr int ZMQ_HANDSHAKE_IVL = 66;
constexpr int ZMQ_RECV_CALLBACK = 70;
constexpr int ZMQ_DECODER_OPS = 71;
constexpr int ZMQ_TQ_ADMIT = 72;

constexpr int ZMQ_POLLIN = 1;
constexpr int ZMQ_POLLOUT = 2;

// Send and receive flags.
constexpr int ZMQ_DONTWAIT = 1;
constexpr int ZMQ_SNDMORE = 2;

// Context options.
constexpr int ZMQ_IO_THREADS = 1;
constexpr int ZMQ_THREAD_PRIORITY = 3;
constexpr int ZMQ_THREAD_SCHED_POLICY = 4;

// Monitor events (a 16-bit code and a 32-bit value, then the endpoint).
constexpr int ZMQ_EVENT_CONNECTED = 1;
constexpr int ZMQ_EVENT_CONNECT_DELAYED = 2;
constexpr int ZMQ_EVENT_CONNECT_RETRIED = 4;
constexpr int ZMQ_EVENT_LISTENING = 8;
constexpr int ZMQ_EVENT_BIND_FAILED = 16;
constexpr int ZMQ_EVENT_ACCEPTED = 32;
constexpr int ZMQ_EVENT_ACCEPT_FAILED = 64;
constexpr int ZMQ_EVENT_CLOSED = 128;
constexpr int ZMQ_EVENT_CLOSE_FAILED = 256;
constexpr int ZMQ_EVENT_DISCONNECTED = 512;
constexpr int ZMQ_EVENT_ALL = 0xffff;

// Frame flags.
constexpr uint8_t frame_more = 1;
constexpr uint8_t frame_large = 2;
constexpr uint8_t frame_command = 4;

constexpr size_t greeting_size = 64;
// Batches of gathered output: at most this many messages or about this
// many bytes per writev.
constexpr size_t out_batch_msgs = 100;
constexpr size_t out_batch_bytes = 276480;
// Identities carried in a 64-bit message id: a length byte and 7 bytes.
constexpr size_t max_id_len = 7;
// On a socket that admits identities, the largest frame a connection may
// carry until it has shown an admitted identity: the handshake's READY
// command and the heartbeats an anonymous peer may send are far smaller, so
// that an unknown sender cannot make the receiver allocate for it.
constexpr size_t max_unadmitted_frame = 512;

// Counters that tests and benchmarks read (relaxed; never used for control).
struct transport_stats {
  std::atomic<uint64_t> writev_calls{0};    // gather writes of message data (either thread)
  std::atomic<uint64_t> direct_writes{0};   // of those, by the sending thread itself
  std::atomic<uint64_t> output_wakeups{0};  // sends that woke the I/O thread to write
  std::atomic<uint64_t> inline_flushes{0};  // batches written by a send made on the I/O thread
  std::atomic<uint64_t> msgs_written{0};    // messages whose last byte went out
  std::atomic<uint64_t> epoll_mods{0};      // EPOLL_CTL_MOD calls
  std::atomic<uint64_t> readv_calls{0};     // reads by the frame decoder
  std::atomic<uint64_t> staged_bytes{0};    // bytes the decoder copied out of its staging buffer
  std::atomic<uint64_t> frames_decoded{0};
};
transport_stats& stats() noexcept;

inline void bump(std::atomic<uint64_t>& c, uint64_t n = 1) noexcept { c.fetch_add(n, std::memory_order_relaxed); }

}  // namespace zmq
