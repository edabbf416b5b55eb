#include "messaging/zmq/engine.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "messaging/zmq/decoder.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"

namespace zmq {

namespace {

const char* type_name(int type) {
  switch (type) {
    case ZMQ_PAIR: return "PAIR";
    case ZMQ_REQ: return "REQ";
    case ZMQ_REP: return "REP";
    case ZMQ_DEALER: return "DEALER";
    case ZMQ_ROUTER:
    case ZMQ_TQ_SERVER: return "ROUTER";
  }
  return "";
}

bool compatible(int ours, const std::string& peer) {
  switch (ours) {
    case ZMQ_PAIR: return peer == "PAIR";
    case ZMQ_DEALER: return peer == "DEALER" || peer == "ROUTER" || peer == "REP";
    case ZMQ_ROUTER:
    case ZMQ_TQ_SERVER: return peer == "DEALER" || peer == "ROUTER" || peer == "REQ";
  }
  return false;
}

void put_be32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 3; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

void add_property(std::vector<uint8_t>& v, const char* name, const std::string& value) {
  v.push_back(static_cast<uint8_t>(strlen(name)));
  v.insert(v.end(), name, name + strlen(name));
  put_be32(v, static_cast<uint32_t>(value.size()));
  v.insert(v.end(), value.begin(), value.end());
}

void set_tcp_options(int fd, const options_t& o) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (o.sndbuf >= 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &o.sndbuf, sizeof o.sndbuf);
  if (o.rcvbuf >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf);
  if (o.tcp_keepalive >= 0) setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &o.tcp_keepalive, sizeof o.tcp_keepalive);
  if (o.tcp_keepalive == 1) {
    if (o.tcp_keepalive_idle > 0)
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &o.tcp_keepalive_idle, sizeof o.tcp_keepalive_idle);
    if (o.tcp_keepalive_cnt > 0)
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &o.tcp_keepalive_cnt, sizeof o.tcp_keepalive_cnt);
    if (o.tcp_keepalive_intvl > 0)
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &o.tcp_keepalive_intvl, sizeof o.tcp_keepalive_intvl);
  }
}

// Releases a frame the decoder handed out that nobody takes over.
void drop_frame(msg_t* m) noexcept { rpc_deleter()(decoder::owner_of(m)); }

// Moves a decoder-built frame into a plain handle, giving up the object's
// own reference (the block ends with the last close of the handle).
void take_frame(msg_t* m, msg_t& out) noexcept {
  rpc* r = decoder::owner_of(m);
  out.init();
  out.move(*m);
  rpc_deleter()(r);
}

}  // namespace

bool parse_tcp_addr(const std::string& addr, sockaddr_in* out, bool for_bind) {
  const std::string pfx = "tcp://";
  if (addr.compare(0, pfx.size(), pfx) != 0) return false;
  std::string rest = addr.substr(pfx.size());
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = rest.substr(0, colon), port = rest.substr(colon + 1);
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  if (port == "*" && for_bind) {
    out->sin_port = 0;
  } else {
    char* end = nullptr;
    long p = strtol(port.c_str(), &end, 10);
    if (port.empty() || *end || p < 0 || p > 65535 || (p == 0 && !for_bind)) return false;
    out->sin_port = htons(static_cast<uint16_t>(p));
  }
  if (host == "*" && for_bind)
    out->sin_addr.s_addr = htonl(INADDR_ANY);
  else if (host == "localhost")
    out->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  else if (inet_pton(AF_INET, host.c_str(), &out->sin_addr) != 1)
    return false;
  return true;
}

std::string format_tcp_addr(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return "tcp://" + std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

// ---------------------------------------------------------------- session

session::session(socket_base_t* s, io_thread* io, bool connecting, const std::string& endpoint)
    : sock_(s), io_(io), connecting_(connecting), endpoint_(endpoint), options_(s->opts()) {}

session::~session() {
  for (auto& m : queue_) m.close();
  for (size_t i = staged_pos_; i < staged_.size(); ++i) staged_[i].close();
  for (auto& m : partial_) m.close();
}

std::shared_ptr<session> session::make_connecting(socket_base_t* s, io_thread* io, const sockaddr_in& addr,
                                                  const std::string& endpoint) {
  std::shared_ptr<session> p(new session(s, io, true, endpoint));
  p->addr_ = addr;
  p->self_ = p;
  // A connecting DEALER or PAIR queues on this link from the start; router
  // types route to it once the peer's identity is known.
  if (!s->is_router()) p->attached_ = true;
  s->add_session(p);
  io->post([p] { p->start_connect(); });
  return p;
}

void session::start_accepted(socket_base_t* s, io_thread* io, int fd, const std::string& endpoint) {
  std::shared_ptr<session> p(new session(s, io, false, endpoint));
  p->self_ = p;
  s->add_session(p);
  io->post([p, fd] {
    if (p->st_ == state::dead) {
      ::close(fd);
      return;
    }
    p->connected(fd);
  });
}

size_t session::write_direct(msg_t& m, bool* whole) noexcept {
  *whole = false;
  // The same bytes iovec_buf::add puts on the wire (frame head, header
  // room, content), without touching the message: if the socket takes only
  // part, the I/O thread encodes it again and skips what went out.
  constexpr int max_iov = 16;
  if (m.iovcnt() > max_iov - 2 || m.size() > direct_max_bytes) return 0;
  uint8_t head[9];
  iovec iov[max_iov];
  int n = 0;
  const size_t hl = encode_frame_head(head, m.size(), m.flags());
  iov[n++] = {head, hl};
  if (size_t hb = m.hdr_size()) iov[n++] = {m.data(), hb};
  for (int i = 0; i < m.iovcnt(); ++i)
    if (m.iov()[i].iov_len) iov[n++] = m.iov()[i];
  const size_t total = hl + m.size();
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = size_t(n);
  ssize_t w;
  do {
    bump(stats().writev_calls);
    bump(stats().direct_writes);
    w = ::sendmsg(direct_fd_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (w < 0 && errno == EINTR);
  // A failure other than a full buffer is left to the I/O thread, whose
  // input side sees the broken connection.
  if (w <= 0) return 0;
  if (size_t(w) == total) {
    *whole = true;
    bump(stats().msgs_written);
  }
  return size_t(w);
}

bool session::write(msg_t& m) {
  bool wake;
  bool flush;
  // On the link's own I/O thread in a round of events: queued for the
  // round's end (flush_round), never written alone.
  const bool own_thread = io_->in_thread() && !in_output_;
  const bool in_round = own_thread && io_->in_round();
  {
    std::lock_guard g(qlock_);
    if (dead_) return false;
    // While the queue is armed the message joins it whatever the clock
    // says, so the clock is read only when the I/O thread is idle. The
    // last send is the later of the last direct write's end and the moment
    // the I/O thread found the queue empty (every queued send came before).
    if (!armed_ && direct_fd_ >= 0 && !in_round &&
        std::chrono::steady_clock::now() - std::max(last_direct_, drained_at_) >= batch_gap) {
      // Nothing queued, the I/O thread idle and no stream going on: this
      // thread may write.
      bool whole;
      size_t sent = write_direct(m, &whole);
      last_direct_ = std::chrono::steady_clock::now();
      if (whole) {
        m.close();
        m.init();
        return true;
      }
      queue_skip_ = sent;  // queue_ is empty: m becomes its head
    }
    // The handle is plain bytes: the copy takes the content over and m is
    // re-initialised below.
    const bool was_empty = queue_.empty();
    queue_bytes_ += m.size();
    queue_.push_back(m);
    wake = !armed_;
    armed_ = true;
    // On the link's own I/O thread, with a batch's worth queued or a head
    // that waited inline_flush_age: written here (below) rather than when
    // the thread gets back to its loop.
    flush = false;
    if (own_thread) {
      const auto now = std::chrono::steady_clock::now();
      if (was_empty) queue_since_ = now;
      flush = queue_.size() >= out_batch_msgs || queue_bytes_ >= out_batch_bytes ||
              now - queue_since_ >= inline_flush_age;
    } else if (was_empty) {
      queue_since_ = std::chrono::steady_clock::now();
    }
  }
  m.init();
  if (flush) {
    bump(stats().inline_flushes);
    restart_output();
    return true;
  }
  if (wake) {
    auto self = std::static_pointer_cast<session>(shared_from_this());
    if (in_round) {
      io_->at_round_end([self] { self->flush_round(); });
    } else {
      bump(stats().output_wakeups);
      io_->post([self] { self->restart_output(); });
    }
  }
  return true;
}

void session::kick() {
  auto self = std::static_pointer_cast<session>(shared_from_this());
  io_->post([self] { self->terminate(); });
}

void session::start_connect() {
  if (st_ == state::dead) return;
  timer_ = 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error(connection_error);
    return;
  }
  set_tcp_options(fd, options_);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
  if (rc == 0) {
    connected(fd);
    return;
  }
  if (errno != EINPROGRESS) {
    ::close(fd);
    sock_->event(ZMQ_EVENT_CONNECT_RETRIED, options_.reconnect_ivl, endpoint_);
    timer_ = io_->add_timer(options_.reconnect_ivl, [this] { start_connect(); });
    return;
  }
  sock_->event(ZMQ_EVENT_CONNECT_DELAYED, 0, endpoint_);
  fd_ = fd;
  st_ = state::connecting;
  h_ = io_->add_fd(fd, this);
  io_->set_pollout(h_);
}

void session::connected(int fd) {
  if (!connecting_) set_tcp_options(fd, options_);
  fd_ = fd;
  if (!h_) h_ = io_->add_fd(fd, this);
  st_ = state::greeting;
  greet_got_ = 0;
  if (connecting_) sock_->event(ZMQ_EVENT_CONNECTED, fd, endpoint_);
  // Greeting: signature, version 3.0, mechanism NULL, as-server 0; then
  // the READY command right away (the NULL mechanism needs no round trip).
  hs_out_.assign(greeting_size, 0);
  hs_out_[0] = 0xff;
  hs_out_[8] = 1;
  hs_out_[9] = 0x7f;
  hs_out_[10] = 3;
  hs_out_[11] = 0;
  std::memcpy(&hs_out_[12], "NULL", 4);
  std::vector<uint8_t> body;
  body.push_back(5);
  body.insert(body.end(), {'R', 'E', 'A', 'D', 'Y'});
  add_property(body, "Socket-Type", type_name(options_.type));
  if (options_.type == ZMQ_DEALER || options_.type == ZMQ_ROUTER || options_.type == ZMQ_TQ_SERVER ||
      options_.type == ZMQ_REQ)
    add_property(body, "Identity", options_.identity);
  uint8_t head[9];
  size_t hl = encode_frame_head(head, body.size(), msg_t::command);
  hs_out_.insert(hs_out_.end(), head, head + hl);
  hs_out_.insert(hs_out_.end(), body.begin(), body.end());
  hs_off_ = 0;
  io_->set_pollin(h_);
  // A peer that never completes the handshake must not hold the
  // connection forever.
  if (options_.handshake_ivl > 0)
    hs_timer_ = io_->add_timer(options_.handshake_ivl, [this] {
      hs_timer_ = 0;
      LOG_WARN("%s: %s: handshake timed out\n", "zmtp", endpoint_.c_str());
      error(timeout_error);
    });
  write_handshake();
}

void session::write_handshake() {
  while (hs_off_ < hs_out_.size()) {
    ssize_t n = ::send(fd_, hs_out_.data() + hs_off_, hs_out_.size() - hs_off_, MSG_NOSIGNAL);
    if (n > 0) {
      hs_off_ += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      io_->set_pollout(h_);
      return;
    }
    // The input side sees the failure and ends the connection.
    io_->reset_pollout(h_);
    return;
  }
  if (st_ != state::flow) io_->reset_pollout(h_);
}

void session::close_fd() {
  if (hs_timer_) io_->cancel_timer(hs_timer_);
  hs_timer_ = 0;
  if (linger_timer_) io_->cancel_timer(linger_timer_);
  linger_timer_ = 0;
  wrote_ = false;
  msg_t cut;
  cut.init();
  {
    // From here on no caller writes on the descriptor, which is about to
    // close (the lock also waits out a direct write in progress).
    std::lock_guard g(qlock_);
    direct_fd_ = -1;
    if (queue_skip_) {
      // A message partly written on this connection cannot go whole on
      // the next one: it is dropped like a partly written batch.
      queue_bytes_ -= std::min(queue_bytes_, queue_.front().size());
      cut.move(queue_.front());
      queue_.erase(queue_.begin());
      queue_skip_ = 0;
    }
  }
  cut.close();
  if (h_) {
    io_->rm_fd(h_);
    h_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (dec_) {
    ops_->destroy(dec_);
    dec_ = nullptr;
  }
  out_.reset();
  for (auto& m : partial_) m.close();
  partial_.clear();
}

void session::error(error_reason_t reason) {
  auto keep = self_;
  if (st_ == state::dead) return;
  bool was_up = st_ == state::greeting || st_ == state::handshake || st_ == state::flow;
  int fd = fd_;
  close_fd();
  if (was_up) sock_->event(ZMQ_EVENT_DISCONNECTED, fd, endpoint_);
  if (attached_ && (!connecting_ || sock_->is_router())) {
    sock_->detach(this);
    attached_ = false;
  }
  if (connecting_ && reason != protocol_error) {
    // Queued messages stay and go out after the reconnection.
    st_ = state::idle;
    if (!was_up) sock_->event(ZMQ_EVENT_CONNECT_RETRIED, options_.reconnect_ivl, endpoint_);
    timer_ = io_->add_timer(options_.reconnect_ivl, [this] { start_connect(); });
    return;
  }
  terminate();
}

void session::terminate() {
  auto keep = self_;
  if (st_ == state::dead) return;
  if (timer_) io_->cancel_timer(timer_);
  timer_ = 0;
  close_fd();
  st_ = state::dead;
  std::vector<msg_t> q;
  {
    std::lock_guard g(qlock_);
    dead_ = true;
    q.swap(queue_);
    queue_bytes_ = 0;
  }
  for (auto& m : q) m.close();
  for (size_t i = staged_pos_; i < staged_.size(); ++i) staged_[i].close();
  staged_.clear();
  staged_pos_ = 0;
  if (attached_ || connecting_) sock_->detach(this);
  attached_ = false;
  sock_->forget_session(this);
  self_.reset();
}

void session::in_event() {
  auto keep = self_;
  switch (st_) {
    case state::connecting: {
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err) {
        error(connection_error);
        return;
      }
      int fd = fd_;
      io_->reset_pollout(h_);
      connected(fd);
      return;
    }
    case state::greeting:
      read_greeting();
      return;
    case state::handshake:
    case state::flow:
      decode_loop();
      return;
    default:
      return;
  }
}

void session::out_event() {
  auto keep = self_;
  if (st_ == state::connecting) {
    in_event();
    return;
  }
  if (st_ == state::greeting || st_ == state::handshake) {
    write_handshake();
    return;
  }
  if (st_ != state::flow) return;
  if (hs_off_ < hs_out_.size()) {
    write_handshake();
    if (hs_off_ < hs_out_.size()) return;
  }
  // Closing a written message may run its owner's code, which may send on
  // this link: that send queues, whatever the queue holds.
  in_output_ = true;
  struct leave {
    bool& f;
    ~leave() { f = false; }
  } leave_output{in_output_};
  for (int round = 0; round < 16; ++round) {
    if (out_.empty()) {
      // Take the whole queue at once, so that the owner's sends do not wait
      // on the lock while a batch is encoded.
      if (staged_pos_ == staged_.size()) {
        // Everything staged went into the list: hand the empty buffer back
        // to the owner's side, unless a burst that has ended left it large.
        // While the stream goes on, its room is kept: growing a new one each
        // round costs the sender copies and fresh pages.
        const size_t taken = staged_.size();
        staged_.clear();
        staged_pos_ = 0;
        if (staged_.capacity() > max_kept_queue && taken < staged_.capacity() / 4)
          std::vector<msg_t>().swap(staged_);
        size_t skip;
        {
          std::lock_guard g(qlock_);
          staged_.swap(queue_);
          queue_bytes_ = 0;
          skip = queue_skip_;
          queue_skip_ = 0;
          if (staged_.empty() && (!wrote_ || round_flush_)) {
            armed_ = false;
            drained_at_ = std::chrono::steady_clock::now();
            // Idle now: callers write their next messages themselves.
            direct_fd_ = fd_;
          }
        }
        if (staged_.empty() && wrote_) {
          wrote_ = false;
          if (round_flush_) {
            // Idle already (above): a round's answers are no stream.
            io_->reset_pollout_state(h_);
            return;
          }
          // A stream may be going on: stay armed for batch_gap, so that what
          // the owner sends meanwhile is queued without waking this thread
          // and goes out in one batch when the timer comes back here.
          if (!linger_timer_)
            linger_timer_ = io_->add_timer(batch_gap, [this] {
              linger_timer_ = 0;
              restart_output();
            });
          io_->reset_pollout_state(h_);
          return;
        }
        if (skip) {
          // The head went out partly from a caller's thread: encode it the
          // same way and account for the bytes already sent.
          out_.add(staged_[staged_pos_++]);
          out_.pull(skip);
        }
      }
      while (!out_.full() && staged_pos_ < staged_.size()) out_.add(staged_[staged_pos_++]);
    }
    if (out_.empty()) {
      io_->reset_pollout_state(h_);
      return;
    }
    msghdr mh{};
    mh.msg_iov = out_.iov.data() + out_.curr;
    size_t cnt = out_.iov.size() - out_.curr;
    mh.msg_iovlen = cnt > IOV_MAX ? IOV_MAX : cnt;
    ssize_t n;
    do {
      bump(stats().writev_calls);
      n = ::sendmsg(fd_, &mh, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        io_->set_pollout_state(h_);
      else
        io_->reset_pollout_state(h_);  // the input side ends the connection
      return;
    }
    out_.pull(size_t(n));
    wrote_ = true;
    if (!out_.empty()) {
      io_->set_pollout_state(h_);
      return;
    }
  }
  io_->set_pollout_state(h_);
}

void session::restart_output() {
  auto keep = self_;
  if (st_ != state::flow) return;
  out_event();
  if (h_) io_->sync_pollout_state(h_);
}

void session::flush_round() {
  round_flush_ = true;
  restart_output();
  round_flush_ = false;
}

void session::read_greeting() {
  while (greet_got_ < greeting_size) {
    ssize_t n = ::read(fd_, greet_in_ + greet_got_, greeting_size - greet_got_);
    if (n == 0) {
      error(connection_error);
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      error(connection_error);
      return;
    }
    greet_got_ += size_t(n);
    // Refuse early what is not a versioned peer of revision 3 or later.
    if (greet_in_[0] != 0xff || (greet_got_ >= 10 && !(greet_in_[9] & 1)) || (greet_got_ >= 11 && greet_in_[10] < 3)) {
      LOG_WARN("%s: %s: peer does not speak ZMTP 3\n", "zmtp", endpoint_.c_str());
      error(protocol_error);
      return;
    }
  }
  static const uint8_t null_mech[20] = {'N', 'U', 'L', 'L'};
  if (std::memcmp(greet_in_ + 12, null_mech, 20) != 0) {
    char mech[21] = {};
    for (int i = 0; i < 20; ++i) mech[i] = (greet_in_[12 + i] >= 32 && greet_in_[12 + i] < 127) ? char(greet_in_[12 + i]) : 0;
    LOG_WARN("%s: %s: security mechanism %s refused\n", "zmtp", endpoint_.c_str(), mech);
    error(protocol_error);
    return;
  }
  ops_ = options_.has_decoder_ops ? &options_.dec_ops : &decoder::plain_ops;
  frame_limit_ = options_.admit ? max_unadmitted_frame : 0;
  dec_ = ops_->create(8192);
  if (!dec_) {
    LOG_ERROR("FATAL ERROR: OUT OF MEMORY (%s:%d)\n", __FILE__, __LINE__);
    abort();
  }
  st_ = state::handshake;
  decode_loop();
}

void session::decode_loop() {
  // Bounded, so that one busy peer cannot starve the thread's others. The
  // level-triggered poller comes back for bytes still in the socket, but
  // not for frames the decoder already holds: for those the rest of the
  // loop is posted behind the thread's other work.
  for (int i = 0; i < 1024; ++i) {
    decoder_ops::read_result res;
    res.max_frame = frame_limit_;
    ops_->read(dec_, fd_, &res);
    if (res.msg) {
      error_reason_t r = process(res.msg);
      if (r != no_error) {
        error(r);
        return;
      }
      if (res.last) return;
      continue;
    }
    if (res.error != no_error) error(res.error);
    return;
  }
  auto self = std::static_pointer_cast<session>(shared_from_this());
  io_->post([self] { self->in_event(); });
}

error_reason_t session::process(msg_t* m) {
  if (st_ == state::handshake) {
    if (!(m->flags() & msg_t::command)) {
      drop_frame(m);
      LOG_WARN("%s: %s: message before the handshake\n", "zmtp", endpoint_.c_str());
      return protocol_error;
    }
    msg_t f;
    take_frame(m, f);
    // Commands are small; a large one is not ours to parse piecewise.
    std::vector<uint8_t> body(f.size());
    size_t at = 0;
    for (int i = 0; i < f.iovcnt(); ++i) {
      std::memcpy(body.data() + at, f.iov()[i].iov_base, f.iov()[i].iov_len);
      at += f.iov()[i].iov_len;
    }
    f.close();
    error_reason_t r = process_ready(body.data(), body.size());
    if (r != no_error) return r;
    st_ = state::flow;
    if (hs_timer_) io_->cancel_timer(hs_timer_);
    hs_timer_ = 0;
    restart_output();
    return no_error;
  }
  if (m->flags() & msg_t::command) {  // PING and the like: nothing to answer with NULL
    drop_frame(m);
    return no_error;
  }
  return push_msg(m);
}

error_reason_t session::process_ready(const uint8_t* p, size_t n) {
  if (n < 1 || n < size_t(1) + p[0]) return protocol_error;
  std::string name(reinterpret_cast<const char*>(p + 1), p[0]);
  if (name != "READY") {
    LOG_WARN("%s: %s: unexpected command %s in the handshake\n", "zmtp", endpoint_.c_str(), name.c_str());
    return protocol_error;
  }
  size_t at = 1 + p[0];
  std::string peer_type, identity;
  bool has_type = false;
  while (at < n) {
    size_t nl = p[at];
    if (at + 1 + nl + 4 > n) return protocol_error;
    std::string pname(reinterpret_cast<const char*>(p + at + 1), nl);
    at += 1 + nl;
    uint32_t vl = (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | p[at + 3];
    at += 4;
    if (vl > n - at) return protocol_error;
    std::string value(reinterpret_cast<const char*>(p + at), vl);
    at += vl;
    if (strcasecmp(pname.c_str(), "Socket-Type") == 0) {
      peer_type = value;
      has_type = true;
    } else if (strcasecmp(pname.c_str(), "Identity") == 0) {
      identity = value;
    }
  }
  if (!has_type || !compatible(options_.type, peer_type)) {
    LOG_WARN("%s: %s: peer socket type %s refused\n", "zmtp", endpoint_.c_str(), peer_type.c_str());
    return protocol_error;
  }
  if (sock_->is_router()) {
    if (identity.size() > max_id_len) {
      // Message ids carry at most 7 identity bytes; a longer one could not
      // be routed back to this peer.
      LOG_WARN("%s: %s: identity of %zu bytes refused\n", "zmtp", endpoint_.c_str(), identity.size());
      return protocol_error;
    }
    if (!identity.empty() && options_.admit) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
          !options_.admit(options_.admit_arg, identity.data(), identity.size(), &peer)) {
        LOG_WARN("%s: %s: identity refused from this peer address\n", "zmtp", endpoint_.c_str());
        return protocol_error;
      }
    }
    id_ = identity.size();
    for (size_t i = 0; i < identity.size(); ++i) id_ |= zmq_id(uint8_t(identity[i])) << (8 * (i + 1));
    if (identity.empty()) id_ = 0;
    // An admitted identity lifts the limit; a connection without one keeps
    // it for good.
    if (!identity.empty()) frame_limit_ = 0;
    callback_ = options_.recv_callback;
  }
  if (!attached_) {
    auto self = std::static_pointer_cast<pipe_t>(shared_from_this());
    if (!sock_->attach(self, identity)) return protocol_error;
    attached_ = true;
  }
  return no_error;
}

error_reason_t session::push_msg(msg_t* m) {
  if (callback_ && id_ != 0) {
    if (m->flags() & msg_t::more) {
      callback_ = nullptr;  // multi-part: this connection uses the queue from now on
    } else if (partial_.empty()) {
      m->set_id(id_);
      if (options_.has_decoder_ops) {
        callback_(options_.recv_callback_arg, m);
      } else {
        msg_t f;
        take_frame(m, f);
        callback_(options_.recv_callback_arg, &f);
      }
      return no_error;
    }
  }
  partial_.emplace_back();
  take_frame(m, partial_.back());
  if (sock_->is_router()) partial_.back().set_id(route_id);
  if (!(partial_.back().flags() & msg_t::more)) {
    sock_->push_in(partial_);
    partial_.clear();
  }
  return no_error;
}

// ---------------------------------------------------------------- listener

tcp_listener::tcp_listener(socket_base_t* s, io_thread* io, int fd, const std::string& endpoint)
    : sock_(s), io_(io), fd_(fd), endpoint_(endpoint) {}

tcp_listener::~tcp_listener() {
  if (fd_ >= 0) ::close(fd_);
}

void tcp_listener::start() {
  h_ = io_->add_fd(fd_, this);
  io_->set_pollin(h_);
}

void tcp_listener::stop() {
  if (h_) io_->rm_fd(h_);
  h_ = nullptr;
  if (fd_ >= 0) {
    ::close(fd_);
    sock_->event(ZMQ_EVENT_CLOSED, fd_, endpoint_);
  }
  fd_ = -1;
}

void tcp_listener::in_event() {
  for (int i = 0; i < 64; ++i) {
    int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) sock_->event(ZMQ_EVENT_ACCEPT_FAILED, errno, endpoint_);
      return;
    }
    sock_->event(ZMQ_EVENT_ACCEPTED, fd, endpoint_);
    session::start_accepted(sock_, io_, fd, endpoint_);
  }
}

}  // namespace zmq
