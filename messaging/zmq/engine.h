// session: one TCP connection of a socket (the stream engine): ZMTP 3.0
// greeting, NULL handshake (READY with Socket-Type and Identity), framing
// through the socket's frame decoder, gathered output with one writev per
// batch, the receive callback, and reconnection on the connecting side.
// tcp_listener: a bound TCP endpoint that accepts connections.
//
// A session's I/O state is touched only on its I/O thread; write() is the
// owner's entry point (a locked queue and one wake-up per batch). An
// isolated message (the link up, nothing queued or being written, and no
// send on this link for batch_gap) is written by write() itself, under the
// queue lock, so that it costs no thread hand-off; whatever that send leaves
// (a full socket buffer) goes to the I/O thread as the head of the queue.
// Messages that follow each other closely are queued and go out gathered,
// many to a writev, from the I/O thread, which keeps the queue armed for
// batch_gap after each batch (a timer, no spinning), so that a stream's
// sends wake it once per batch, not once per message. A send made on the
// link's own I/O thread (the messenger's receive callback runs the
// messenger there, and its owner forwards every thread's queued sends)
// writes the queue itself once it holds a whole batch, or once its oldest
// message has waited inline_flush_age: the thread may stay in that callback
// for a long while, and its queue would otherwise wait for it to come back
// to its loop. Such a send made while that thread runs a round of events
// (the answers to what it just read) is not written on its own either: it
// waits for the round's end, when each link writes what the round queued
// in one call, so that a round that read several requests of a peer
// answers them with one write (and no wake-up of the thread by itself), as
// a read takes them in one. A peer
// that breaks the protocol (bad greeting, another mechanism, an identity of
// 8 bytes or more on a router, an incompatible socket type, a frame the
// decoder refuses) loses its connection; nothing it sends can end the
// process. On a socket that admits identities, a connection carries frames
// of at most max_unadmitted_frame bytes until it has shown an admitted
// identity. Sends use MSG_NOSIGNAL: a closed peer never raises SIGPIPE.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/zmq/io_thread.h"
#include "messaging/zmq/iovec_buf.h"
#include "messaging/zmq/socket.h"
#include "runtime/tq_mutex.h"

namespace zmq {

bool parse_tcp_addr(const std::string& addr, sockaddr_in* out, bool for_bind);
std::string format_tcp_addr(const sockaddr_in& a);

class session : public pipe_t, public i_poll_events {
 public:
  // The connecting side: queues from now on, connects on its I/O thread and
  // reconnects after connection errors.
  static std::shared_ptr<session> make_connecting(socket_base_t* s, io_thread* io, const sockaddr_in& addr,
                                                  const std::string& endpoint);
  // The accepting side: starts the handshake on fd (on io's thread).
  static void start_accepted(socket_base_t* s, io_thread* io, int fd, const std::string& endpoint);

  ~session() override;
  bool write(msg_t& m) override;
  void kick() override;
  // The I/O thread: ends the session for good.
  void terminate();
  io_thread* io() const noexcept { return io_; }

  void in_event() override;
  void out_event() override;

 private:
  enum class state { idle, connecting, greeting, handshake, flow, dead };
  // Messages larger than this are always written by the I/O thread: a
  // caller writing one itself would spend long in the kernel's copy, with
  // the socket's owner (and whatever it serialises) held meanwhile.
  static constexpr size_t direct_max_bytes = size_t(1) << 20;
  // A drained staged_ buffer larger than this (in messages) is released
  // rather than kept for the next round, so a burst does not pin memory.
  static constexpr size_t max_kept_queue = 4096;
  // A send this soon after the previous one on the link is part of a
  // stream: it is queued for the I/O thread, which gathers what follows it
  // into one writev, instead of costing a sendmsg of its own. The previous
  // send is taken as the end of the last direct write or the moment the
  // I/O thread last found the queue empty, whichever is later. 20 us is
  // about what waking the I/O thread takes, and well below a round trip on
  // loopback (60-90 us in bench/messenger_bench), so a request or a reply
  // sent alone is still written by its sender.
  static constexpr std::chrono::nanoseconds batch_gap{20'000};
  // A send on the link's own I/O thread writes the queue when its oldest
  // message has waited this long (a thread back in its loop writes it
  // within tens of microseconds): a link with a trickle of sends gets them
  // out while the thread stays busy elsewhere, at one write a millisecond.
  static constexpr std::chrono::nanoseconds inline_flush_age{1'000'000};

  session(socket_base_t* s, io_thread* io, bool connecting, const std::string& endpoint);
  void start_connect();
  void connected(int fd);
  void error(error_reason_t reason);
  void read_greeting();
  void decode_loop();
  // 0, or the reason to end the connection.
  error_reason_t process(msg_t* m);
  error_reason_t process_ready(const uint8_t* p, size_t n);
  error_reason_t push_msg(msg_t* m);
  // The owner's thread, qlock_ held, direct_fd_ open and nothing queued:
  // sends m's frame on direct_fd_; returns the bytes written (0 when the
  // socket takes nothing now or failed) and sets *whole when all of them.
  size_t write_direct(msg_t& m, bool* whole) noexcept;
  void restart_output();
  // The I/O thread at the end of a round that queued sends here: writes
  // them and, once the queue is empty, lets callers write directly again
  // without lingering for a stream (the sends were queued for the round,
  // not because they followed each other).
  void flush_round();
  void write_handshake();
  void close_fd();

  // Fixed after construction.
  socket_base_t* const sock_;
  io_thread* const io_;
  const bool connecting_;
  const std::string endpoint_;
  const options_t options_;
  sockaddr_in addr_{};

  // Guarded by qlock_ (the owner's writes against the I/O thread). The
  // I/O thread swaps the whole queue with its drained staged_ vector, so the
  // two buffers take turns and keep their capacity: a send costs no
  // allocation once they have grown, and none is freed on the other thread.
  // This group has a cache line of its own: the I/O thread's own fields
  // below change on every batch and must not drag it away from the owner.
  // Adaptive: both sides hold it for a few instructions, so a contender
  // spins briefly instead of paying a futex sleep and wake-up.
  alignas(64) tq::mutex qlock_;
  std::vector<msg_t> queue_;
  size_t queue_bytes_ = 0;  // of queue_'s messages
  std::chrono::steady_clock::time_point queue_since_{};  // when queue_ last became non-empty
  bool armed_ = false;  // a wake-up is on its way to the I/O thread
  bool dead_ = false;
  // The connection's descriptor while callers may write on it directly:
  // set by the I/O thread when it finds nothing more to write (flow, the
  // handshake out), -1 from before the descriptor closes. Direct writes
  // happen only with armed_ clear, so they never overlap the I/O thread's.
  int direct_fd_ = -1;
  // Bytes of queue_.front() a direct write already sent on direct_fd_.
  size_t queue_skip_ = 0;
  // When a direct write last ended, and when the I/O thread last found the
  // queue empty: together, no later than the last send on this link.
  std::chrono::steady_clock::time_point last_direct_{};
  std::chrono::steady_clock::time_point drained_at_{};

  // The I/O thread only.
  alignas(64) state st_ = state::idle;
  int fd_ = -1;
  io_thread::handle* h_ = nullptr;
  uint8_t greet_in_[greeting_size];
  size_t greet_got_ = 0;
  std::vector<uint8_t> hs_out_;
  size_t hs_off_ = 0;
  const decoder_ops* ops_ = nullptr;
  void* dec_ = nullptr;
  iovec_buf out_;
  std::vector<msg_t> staged_;    // taken from queue_; from staged_pos_ on not yet in out_
  size_t staged_pos_ = 0;
  zmq_id id_ = 0;                // the peer's identity as a message id (callback)
  recv_callback_fn callback_ = nullptr;
  bool attached_ = false;
  // The largest frame the decoder may take now (0: its own limit): on a
  // socket that admits identities, small until the peer showed one.
  size_t frame_limit_ = 0;
  std::vector<msg_t> partial_;   // frames of a multi-part message so far
  uint64_t timer_ = 0;            // reconnection
  uint64_t hs_timer_ = 0;         // handshake deadline
  uint64_t linger_timer_ = 0;     // the queue stays armed until it fires
  bool wrote_ = false;            // a batch went out since the queue was last found empty
  bool in_output_ = false;        // inside out_event: a send made meanwhile only queues
  bool round_flush_ = false;      // inside flush_round
  std::shared_ptr<session> self_;  // keeps the session while the thread uses it
};

class tcp_listener : public i_poll_events, public std::enable_shared_from_this<tcp_listener> {
 public:
  tcp_listener(socket_base_t* s, io_thread* io, int fd, const std::string& endpoint);
  ~tcp_listener() override;
  void start();   // the I/O thread
  void stop();    // the I/O thread
  io_thread* io() const noexcept { return io_; }
  void in_event() override;
  void out_event() override {}

 private:
  socket_base_t* const sock_;
  io_thread* const io_;
  int fd_;
  const std::string endpoint_;
  io_thread::handle* h_ = nullptr;
};

}  // namespace zmq
