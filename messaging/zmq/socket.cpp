/*
 * Implements the context, its sockets and the in-process links between them, and hands TCP work to
 * listeners and sessions on the context's I/O threads. Outgoing frames go to a pipe_t, picked in
 * turn from out_pipes_ or, for routers, by id from routes_. Incoming messages enter through
 * push_in and leave through recv, with an eventfd to wake pollers. lock_ guards the queue and link
 * tables, mon_lock_ the monitor. Sockets must be closed before the context is terminated, and both
 * calls delete their object.
 */
#include "messaging/zmq/socket.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "messaging/zmq/engine.h"
#include "messaging/zmq/io_thread.h"
#include "runtime/dprintf.h"
#include "runtime/status.h"
#include "runtime/tq_assert.h"

namespace zmq {

// ---------------------------------------------------------------- inproc

// A link that writes straight into another socket's receive queue.
class inproc_pipe : public pipe_t {
 public:
  inproc_pipe(socket_base_t* peer, zmq_id stamp) : peer_(peer), stamp_(stamp) {}
  // Returns false once the link is kicked and then leaves m with the caller, who has to close it.
  // On success the content has moved into frames_ and m is a fresh empty message.
  bool write(msg_t& m) override {
    std::lock_guard g(lock_);
    if (!peer_) return false;
    frames_.emplace_back();
    frames_.back().init();
    frames_.back().move(m);
    // Only a router tells its peers apart by id, so other socket types get the frame with its id
    // as the writer left it.
    if (peer_->is_router()) frames_.back().set_id(stamp_);
    m.init();
    // Frames wait here until one arrives without the more flag. The peer's queue then gets them in
    // a single push_in, so its reader does not find half a message.
    if (!(frames_.back().flags() & msg_t::more)) {
      peer_->push_in(frames_);
      frames_.clear();
    }
    return true;
  }
  // Cuts the link for good: later writes return false, and the frames of an unfinished message are
  // released. Taking lock_ also waits out a write in progress, after which the peer is no longer
  // touched through this link.
  void kick() override {
    std::lock_guard g(lock_);
    peer_ = nullptr;
    for (auto& f : frames_) f.close();
    frames_.clear();
  }
  socket_base_t* peer() {
    std::lock_guard g(lock_);
    return peer_;
  }

 private:
  std::mutex lock_;  // writers of different threads (monitor events)
  socket_base_t* peer_;
  const zmq_id stamp_;  // the writer's identity as the reader's id
  std::vector<msg_t> frames_;
};

// ---------------------------------------------------------------- ctx

ctx_t* ctx_new() { return new (std::nothrow) ctx_t(); }

ctx_t::~ctx_t() { threads_.clear(); }

int ctx_t::set(int option, int value) {
  std::lock_guard g(lock_);
  switch (option) {
    case ZMQ_IO_THREADS:
      // The count is fixed once choose_io_thread has created the threads; a later change ends in
      // EINVAL. Priority and policy are read at that same moment, so they too belong before the
      // first TCP bind or connect.
      if (value < 1 || !threads_.empty()) break;
      io_threads_n_ = value;
      return 0;
    case ZMQ_THREAD_PRIORITY:
      sched_priority_ = value;
      return 0;
    case ZMQ_THREAD_SCHED_POLICY:
      sched_policy_ = value;
      return 0;
  }
  errno = EINVAL;
  return -1;
}

int ctx_t::get(int option) {
  std::lock_guard g(lock_);
  if (option == ZMQ_IO_THREADS) return io_threads_n_;
  errno = EINVAL;
  return -1;
}

// Needs every socket to be closed already and deletes the context, so the pointer is dead
// afterwards. The threads are swapped out under the lock but destroyed after its release, while
// the context itself still exists.
int ctx_t::terminate() {
  std::vector<std::unique_ptr<io_thread>> threads;
  {
    std::lock_guard g(lock_);
    TQ_ASSERT(sockets_.empty());
    terminated_ = true;
    threads.swap(threads_);
  }
  threads.clear();
  delete this;
  return 0;
}

io_thread* ctx_t::choose_io_thread() {
  std::lock_guard g(lock_);
  // Threads start on first demand, so a context used only for inproc endpoints creates none. After
  // that, callers are spread over them in rotation.
  if (threads_.empty())
    for (int i = 0; i < io_threads_n_; ++i)
      threads_.push_back(std::make_unique<io_thread>(sched_policy_, sched_priority_));
  return threads_[next_thread_++ % threads_.size()].get();
}

int ctx_t::register_endpoint(const std::string& name, socket_base_t* s) {
  std::lock_guard g(lock_);
  // The first socket to take a name keeps it; emplace leaves the existing entry untouched when the
  // name is already there.
  if (!endpoints_.emplace(name, s).second) {
    errno = EADDRINUSE;
    return -1;
  }
  return 0;
}

void ctx_t::unregister_endpoints(socket_base_t* s) {
  std::lock_guard g(lock_);
  for (auto it = endpoints_.begin(); it != endpoints_.end();)
    it = it->second == s ? endpoints_.erase(it) : std::next(it);
}

socket_base_t* ctx_t::find_endpoint(const std::string& name) {
  std::lock_guard g(lock_);
  auto it = endpoints_.find(name);
  return it == endpoints_.end() ? nullptr : it->second;
}

void ctx_t::add_socket(socket_base_t* s) {
  std::lock_guard g(lock_);
  sockets_.insert(s);
}
void ctx_t::forget_socket(socket_base_t* s) {
  std::lock_guard g(lock_);
  sockets_.erase(s);
}

// ---------------------------------------------------------------- socket

socket_base_t* socket_base_t::create(int type, ctx_t* ctx, uint32_t, int) {
  switch (type) {
    case ZMQ_PAIR:
    case ZMQ_DEALER:
    case ZMQ_ROUTER:
    case ZMQ_TQ_SERVER:
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  if (!ctx || ctx->terminated()) {
    errno = EFAULT;
    return nullptr;
  }
  auto* s = new (std::nothrow) socket_base_t(ctx, type);
  if (!s) {
    LOG_ERROR("FATAL ERROR: OUT OF MEMORY (%s:%d)\n", __FILE__, __LINE__);
    abort();
  }
  // A constructor has no return value, so a failed eventfd shows up as a negative descriptor. The
  // check comes before add_socket, which keeps a failed socket out of the context's set.
  if (s->evfd_ < 0) {
    delete s;
    return nullptr;
  }
  ctx->add_socket(s);
  return s;
}

socket_base_t::socket_base_t(ctx_t* ctx, int type) : ctx_(ctx) {
  options_.type = type;
  // Non-blocking, so that the read in recv that clears the counter returns at once even when the
  // counter is already zero.
  evfd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Anonymous peers get generated 5-byte identities from a random start,
  // like the stock router, so that ids do not repeat across restarts.
  next_rid_ = static_cast<uint32_t>(std::random_device{}());
}

socket_base_t::~socket_base_t() {
  for (auto& m : in_) m.close();
  if (evfd_ >= 0) ::close(evfd_);
}

// Each option checks its length, range and socket type; a break out of the switch means refusal
// and ends in EINVAL with the old value kept for integer options.
int socket_base_t::setsockopt(int option, const void* value, size_t len) {
  auto as_int = [&](int& out) {
    if (len != sizeof(int)) return false;
    // Copied instead of cast, since nothing promises that value is aligned for an int.
    std::memcpy(&out, value, sizeof(int));
    return true;
  };
  int v = 0;
  switch (option) {
    case ZMQ_RECV_CALLBACK:
      if (options_.type != ZMQ_TQ_SERVER || len != sizeof(recv_callback_opt)) break;
      {
        recv_callback_opt o;
        std::memcpy(&o, value, sizeof o);
        options_.recv_callback = o.fn;
        options_.recv_callback_arg = o.arg;
      }
      return 0;
    case ZMQ_TQ_ADMIT:
      if (!is_router() || len != sizeof(admit_opt)) break;
      {
        admit_opt o;
        std::memcpy(&o, value, sizeof o);
        options_.admit = o.fn;
        options_.admit_arg = o.arg;
      }
      return 0;
    case ZMQ_DECODER_OPS:
      if (options_.type != ZMQ_TQ_SERVER || len != sizeof(decoder_ops)) break;
      std::memcpy(&options_.dec_ops, value, sizeof(decoder_ops));
      // The operations count as present only if create, destroy and read are all set, so passing a
      // struct of null pointers switches them off again.
      options_.has_decoder_ops = options_.dec_ops.create && options_.dec_ops.destroy && options_.dec_ops.read;
      return 0;
    case ZMQ_IDENTITY:
      // An empty identity or one beginning with 0 is reserved for
      // generated ones, as in the stock library.
      if (len == 0 || len > 255 || static_cast<const uint8_t*>(value)[0] == 0) break;
      options_.identity.assign(static_cast<const char*>(value), len);
      return 0;
    case ZMQ_LINGER:
      if (!as_int(v)) break;
      options_.linger = v;
      return 0;
    case ZMQ_SNDHWM:
    case ZMQ_RCVHWM:
      if (!as_int(v) || v < 0) break;
      (option == ZMQ_SNDHWM ? options_.sndhwm : options_.rcvhwm) = v;
      return 0;
    case ZMQ_SNDBUF:
    case ZMQ_RCVBUF:
      if (!as_int(v) || v < -1) break;
      (option == ZMQ_SNDBUF ? options_.sndbuf : options_.rcvbuf) = v;
      return 0;
    case ZMQ_RECONNECT_IVL:
      if (!as_int(v) || v < -1) break;
      // -1 selects the default of 100, while 0 is stored as given.
      options_.reconnect_ivl = v < 0 ? 100 : v;
      return 0;
    case ZMQ_HANDSHAKE_IVL:
      if (!as_int(v) || v < 0) break;
      options_.handshake_ivl = v;
      return 0;
    case ZMQ_ROUTER_MANDATORY:
    case ZMQ_ROUTER_HANDOVER:
      if (!is_router() || !as_int(v)) break;
      (option == ZMQ_ROUTER_MANDATORY ? options_.router_mandatory : options_.router_handover) = v != 0;
      return 0;
    case ZMQ_TCP_KEEPALIVE:
      if (!as_int(v) || v < -1 || v > 1) break;
      options_.tcp_keepalive = v;
      return 0;
    case ZMQ_TCP_KEEPALIVE_IDLE:
    case ZMQ_TCP_KEEPALIVE_CNT:
    case ZMQ_TCP_KEEPALIVE_INTVL:
      // -1 is accepted but 0 is not, unlike the keepalive switch above, where 0 is a valid
      // setting.
      if (!as_int(v) || v < -1 || v == 0) break;
      (option == ZMQ_TCP_KEEPALIVE_IDLE  ? options_.tcp_keepalive_idle
       : option == ZMQ_TCP_KEEPALIVE_CNT ? options_.tcp_keepalive_cnt
                                         : options_.tcp_keepalive_intvl) = v;
      return 0;
  }
  errno = EINVAL;
  return -1;
}

// len works both ways: the caller passes the room in value and gets back the size written. Too
// little room is EINVAL, and nothing is copied.
int socket_base_t::getsockopt(int option, void* value, size_t* len) {
  auto put_int = [&](int v) {
    if (*len < sizeof(int)) {
      errno = EINVAL;
      return -1;
    }
    std::memcpy(value, &v, sizeof v);
    *len = sizeof v;
    return 0;
  };
  switch (option) {
    case ZMQ_TYPE: return put_int(options_.type);
    case ZMQ_FD: return put_int(evfd_);
    case ZMQ_EVENTS: {
      std::lock_guard g(lock_);
      // Readability follows the queue, while POLLOUT is reported unconditionally; a send with no
      // link can still end in EAGAIN.
      return put_int((in_.empty() ? 0 : ZMQ_POLLIN) | ZMQ_POLLOUT);
    }
    case ZMQ_LAST_ENDPOINT:
      if (*len < last_endpoint_.size() + 1) break;
      std::memcpy(value, last_endpoint_.c_str(), last_endpoint_.size() + 1);
      *len = last_endpoint_.size() + 1;
      return 0;
    case ZMQ_IDENTITY:
      if (*len < options_.identity.size()) break;
      std::memcpy(value, options_.identity.data(), options_.identity.size());
      *len = options_.identity.size();
      return 0;
  }
  errno = EINVAL;
  return -1;
}

int socket_base_t::bind(const char* addr) {
  std::string a(addr);
  if (a.rfind("inproc://", 0) == 0) {
    if (ctx_->register_endpoint(a, this) != 0) return -1;
    last_endpoint_ = a;
    return 0;
  }
  sockaddr_in sa;
  if (!parse_tcp_addr(a, &sa, true)) {
    errno = a.rfind("tcp://", 0) == 0 ? EINVAL : EPROTONOSUPPORT;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1024) != 0) {
    // Saved at once, because the close and the monitor event that follow may overwrite errno
    // before the caller reads it.
    int e = errno;
    ::close(fd);
    event(ZMQ_EVENT_BIND_FAILED, e, a);
    errno = e;
    return -1;
  }
  socklen_t sl = sizeof sa;
  // Reads the address back from the kernel, so that a bind to port 0 records the port really
  // assigned.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
  last_endpoint_ = format_tcp_addr(sa);
  io_thread* io = ctx_->choose_io_thread();
  auto l = std::make_shared<tcp_listener>(this, io, fd, last_endpoint_);
  {
    std::lock_guard g(lock_);
    listeners_.push_back(l);
  }
  // Sent before start is posted, so a monitor hears of the listening socket ahead of anything the
  // running listener reports. The posted lambda holds its own reference to the listener.
  event(ZMQ_EVENT_LISTENING, fd, last_endpoint_);
  io->post([l] { l->start(); });
  return 0;
}

int socket_base_t::connect(const char* addr) {
  std::string a(addr);
  if (a.rfind("inproc://", 0) == 0) return connect_inproc(a);
  sockaddr_in sa;
  if (!parse_tcp_addr(a, &sa, false)) {
    errno = a.rfind("tcp://", 0) == 0 ? EINVAL : EPROTONOSUPPORT;
    return -1;
  }
  io_thread* io = ctx_->choose_io_thread();
  auto s = session::make_connecting(this, io, sa, a);
  // A router reaches its links through routes_, which needs the peer's identity and is filled by
  // attach. The other types can pick the session from out_pipes_ right away.
  if (!is_router()) {
    std::lock_guard g(lock_);
    out_pipes_.push_back(s);
  }
  last_endpoint_ = a;
  return 0;
}

int socket_base_t::connect_inproc(const std::string& name) {
  socket_base_t* peer = ctx_->find_endpoint(name);
  if (!peer) {
    errno = ECONNREFUSED;
    return -1;
  }
  // Each side writes into the other's queue, stamped with the writer's
  // identity (generated when it has none).
  auto stamp_of = [](socket_base_t* s, uint32_t& rid) {
    const std::string& id = s->options_.identity;
    if (!id.empty() && id.size() <= max_id_len) {
      zmq_id v = id.size();
      // The same packing as zmq_msg_set_id: length in the low byte, then the identity bytes. An
      // identity longer than max_id_len does not fit and gets a generated id instead.
      for (size_t i = 0; i < id.size(); ++i) v |= zmq_id(uint8_t(id[i])) << (8 * (i + 1));
      return v;
    }
    uint32_t n = rid++;
    zmq_id v = 5;
    // A counter of 0x01020304 gives 0x040302010005: length 5, a zero byte, then the counter from
    // its high byte down. The leading zero keeps it apart from configured identities, which
    // setsockopt refuses if they begin with 0.
    for (int i = 0; i < 4; ++i) v |= zmq_id(uint8_t(n >> (24 - 8 * i))) << (8 * (i + 2));
    return v;
  };
  zmq_id my_stamp, peer_stamp;
  {
    // Each stamp draws on the counter of the side that will read it, under that side's lock. The
    // two locks are taken one after the other and not nested, here and below, so two sockets need
    // no lock order between them.
    std::lock_guard g(peer->lock_);
    my_stamp = stamp_of(this, peer->next_rid_);
  }
  {
    std::lock_guard g(lock_);
    peer_stamp = stamp_of(peer, next_rid_);
  }
  auto to_peer = std::make_shared<inproc_pipe>(peer, my_stamp);
  auto to_me = std::make_shared<inproc_pipe>(this, peer_stamp);
  // Crossed on purpose: route_id is the key under which the writing side files the link, and that
  // key is the identity of the socket at the far end.
  to_peer->route_id = peer_stamp;
  to_me->route_id = my_stamp;
  {
    std::lock_guard g(lock_);
    // Both sides list both directions, so whichever socket closes first can kick the two pipes and
    // neither end goes on writing to a deleted socket.
    inproc_.push_back(to_peer);
    inproc_.push_back(to_me);
    if (is_router())
      routes_[peer_stamp] = to_peer;
    else
      out_pipes_.push_back(to_peer);
  }
  {
    std::lock_guard g(peer->lock_);
    peer->inproc_.push_back(to_me);
    peer->inproc_.push_back(to_peer);
    if (peer->is_router())
      peer->routes_[my_stamp] = to_me;
    else
      peer->out_pipes_.push_back(to_me);
  }
  return 0;
}

int socket_base_t::send(msg_t* msg, int flags) {
  if (ctx_->terminated()) {
    errno = ETERM;
    return -1;
  }
  bool more = flags & ZMQ_SNDMORE;
  // The flag is set from this call's flags alone; a more bit left over in the message from an
  // earlier receive is cleared.
  if (more)
    msg->flags_ |= msg_t::more;
  else
    msg->flags_ &= ~msg_t::more;
  if (is_router()) {
    if (!send_routed(msg, more)) return -1;
    return 0;
  }
  // The link is held by a reference of our own while it is written: an I/O
  // thread may drop it from out_pipes_ meanwhile.
  std::shared_ptr<pipe_t> p;
  // Later frames of a message must follow the first one, so the link stays in current_out_ until
  // the last frame moves it out. Only a new message advances the rotation.
  if (current_out_) {
    if (more)
      p = current_out_;
    else
      p = std::move(current_out_);
  } else {
    {
      std::lock_guard g(lock_);
      if (out_pipes_.empty()) {
        errno = EAGAIN;
        return -1;
      }
      p = out_pipes_[rr_++ % out_pipes_.size()];
    }
    if (more) current_out_ = p;
  }
  // A frame the link refuses is dropped and the call still returns 0. The message is initialised
  // again so that the caller can reuse or close it.
  if (!p->write(*msg)) {
    msg->close();
    msg->init();
  }
  return 0;
}

// Picks the route on the first frame of a message and keeps it for the rest. False comes back only
// when router_mandatory is set and the id has no route; without that option the message is dropped
// and counts as sent.
bool socket_base_t::send_routed(msg_t* msg, bool more) {
  if (!more_out_) {
    TQ_ASSERT(!current_out_);
    zmq_id id;
    if (options_.type == ZMQ_ROUTER) {
      // The stock router's form: the first frame names the peer.
      size_t n = msg->size();
      uint8_t* d = msg->data();
      // Too long to be packed into an id, so the lookup is made with id 0, as for an empty frame.
      if (n > max_id_len) n = 0;
      id = n;
      for (size_t i = 0; i < n; ++i) id |= zmq_id(d[i]) << (8 * (i + 1));
      msg->close();
      msg->init();
      std::lock_guard g(lock_);
      auto it = routes_.find(id);
      if (it != routes_.end()) current_out_ = it->second;
      else if (options_.router_mandatory) {
        errno = EHOSTUNREACH;
        return false;
      }
      // Set even when no peer was found. The following frames are then taken as body and dropped,
      // instead of the next one being read as an identity.
      more_out_ = true;
      return true;
    }
    id = msg->id();
    std::lock_guard g(lock_);
    auto it = routes_.find(id);
    if (it != routes_.end()) {
      current_out_ = it->second;
    } else if (options_.router_mandatory) {
      errno = EHOSTUNREACH;
      return false;
    }
  }
  more_out_ = more;
  if (current_out_) {
    if (!current_out_->write(*msg)) {
      msg->close();
      // more_out_ has already been updated, so the remaining frames of this message find no link
      // and are dropped without a new route lookup.
      current_out_.reset();
    }
  } else {
    msg->close();  // no such peer: dropped
  }
  msg->init();
  if (!more) current_out_.reset();
  return true;
}

int socket_base_t::recv(msg_t* msg, int flags) {
  if (ctx_->terminated()) {
    errno = ETERM;
    return -1;
  }
  std::unique_lock g(lock_);
  if (in_.empty()) {
    if (flags & ZMQ_DONTWAIT) {
      errno = EAGAIN;
      return -1;
    }
    // Sleeps until push_in queues something or close sets closing_. Waking with an empty queue can
    // therefore only mean closing, reported as ETERM.
    cv_.wait(g, [&] { return !in_.empty() || closing_; });
    if (in_.empty()) {
      errno = ETERM;
      return -1;
    }
  }
  msg_t& f = in_.front();
  if (options_.type == ZMQ_ROUTER && !router_id_sent_) {
    // The stock router's form: an identity frame first.
    zmq_id id = f.id();
    // The identity frame is built from the id of the waiting frame, which stays queued for the
    // next call. An id of 0x70103 yields the three bytes 1, 7, 0. router_id_sent_ keeps the
    // identity from being repeated before each further frame.
    size_t n = id & 0xff;
    msg->close();
    msg->init_size(n);
    for (size_t i = 0; i < n; ++i) msg->data()[i] = uint8_t(id >> (8 * (i + 1)));
    msg->flags_ |= msg_t::more;
    router_id_sent_ = true;
    return 0;
  }
  msg->close();
  msg->move(f);
  in_.pop_front();
  if (!(msg->flags() & msg_t::more)) router_id_sent_ = false;
  // The counter is cleared only when the last frame leaves, and under lock_, so a push cannot slip
  // between the check and the read. The descriptor stays readable while frames wait.
  if (in_.empty()) {
    uint64_t v;
    tq::ignore(tq::sys_status(::read(evfd_, &v, sizeof v)), "an empty counter has nothing to clear");
  }
  return 0;
}

// Moves a whole message into the queue under one lock, so messages from different links do not
// mix. The vector keeps its emptied handles, and the caller clears it. A closing socket releases
// the frames instead.
void socket_base_t::push_in(std::vector<msg_t>& frames) {
  std::lock_guard g(lock_);
  if (closing_) {
    for (auto& f : frames) f.close();
    return;
  }
  bool was_empty = in_.empty();
  for (auto& f : frames) {
    in_.emplace_back();
    in_.back().init();
    in_.back().move(f);
  }
  // One write on the change from empty to non-empty is enough, as recv clears the counter only
  // once the queue has drained.
  if (was_empty) {
    uint64_t one = 1;
    tq::ignore(tq::sys_status(::write(evfd_, &one, sizeof one)), "a saturated counter wakes the reader all the same");
    cv_.notify_one();
  }
}

// Enters a link into the tables once it can carry messages. False means refused: the socket is
// closing, or a router already has this identity and handover is off.
bool socket_base_t::attach(const std::shared_ptr<pipe_t>& p, const std::string& identity) {
  std::shared_ptr<pipe_t> old;
  {
    std::lock_guard g(lock_);
    if (closing_) return false;
    if (!is_router()) {
      out_pipes_.push_back(p);
      return true;
    }
    zmq_id id;
    if (identity.empty()) {
      uint32_t n = next_rid_++;
      id = 5;
      for (int i = 0; i < 4; ++i) id |= zmq_id(uint8_t(n >> (24 - 8 * i))) << (8 * (i + 2));
    } else {
      id = identity.size();
      for (size_t i = 0; i < identity.size(); ++i) id |= zmq_id(uint8_t(identity[i])) << (8 * (i + 1));
    }
    auto it = routes_.find(id);
    if (it != routes_.end()) {
      if (!options_.router_handover) {
        LOG_WARN("%s: identity %llx already connected\n", "zmtp", static_cast<unsigned long long>(id));
        return false;
      }
      old = it->second;
      // Zero marks the old link as having no route. Its later detach then leaves the entry alone,
      // which by that time belongs to the new link.
      old->route_id = 0;
    }
    p->route_id = id;
    routes_[id] = p;
  }
  // Kicked after lock_ is released, because an in-process pipe holds its own lock while push_in
  // takes a socket's, and the reverse order could deadlock.
  if (old) old->kick();  // the newer connection takes over
  return true;
}

void socket_base_t::detach(pipe_t* p) {
  std::lock_guard g(lock_);
  if (is_router()) {
    auto it = routes_.find(p->route_id);
    // The pointer is compared as well as the id, so that a link which was replaced cannot remove
    // its successor's route.
    if (p->route_id && it != routes_.end() && it->second.get() == p) routes_.erase(it);
    return;
  }
  for (auto it = out_pipes_.begin(); it != out_pipes_.end(); ++it)
    if (it->get() == p) {
      out_pipes_.erase(it);
      return;
    }
}

void socket_base_t::add_session(const std::shared_ptr<session>& s) {
  std::lock_guard g(lock_);
  sessions_.insert(s);
}

void socket_base_t::forget_session(session* s) {
  std::lock_guard g(lock_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (it->get() == s) {
      sessions_.erase(it);
      return;
    }
}

void socket_base_t::event(int code, int value, const std::string& endpoint) {
  std::lock_guard g(mon_lock_);
  if (!monitor_ || !(monitor_events_ & code)) return;
  msg_t m0, m1;
  // The first frame is 2 bytes of event code followed by 4 bytes of value in host byte order; the
  // second frame is the endpoint text, which may be empty.
  m0.init_size(6);
  uint16_t c = static_cast<uint16_t>(code);
  int32_t v = value;
  std::memcpy(m0.data(), &c, 2);
  std::memcpy(m0.data() + 2, &v, 4);
  m1.init_size(endpoint.size());
  if (!endpoint.empty()) std::memcpy(m1.data(), endpoint.data(), endpoint.size());
  // The monitor socket is a PAIR with at most one in-process peer.
  std::shared_ptr<pipe_t> p;
  {
    std::lock_guard g2(monitor_->lock_);
    if (!monitor_->out_pipes_.empty()) p = monitor_->out_pipes_.front();
  }
  if (!p) {
    m0.close();
    m1.close();
    return;
  }
  m0.flags_ |= msg_t::more;
  // mon_lock_ is still held, so the two frames of one event stay together when several threads
  // report at once. A refused frame remains ours to close.
  if (!p->write(m0)) m0.close();
  if (!p->write(m1)) m1.close();
}

int socket_base_t::monitor(const char* addr, int events) {
  std::lock_guard g(mon_lock_);
  // The previous monitor goes first, even if the new address is then rejected. Its close also
  // unregisters its name, so the same address can be used again. A null address just stops
  // monitoring.
  if (monitor_) {
    monitor_->close();
    monitor_ = nullptr;
  }
  if (!addr) return 0;
  if (std::string(addr).rfind("inproc://", 0) != 0) {
    errno = EPROTONOSUPPORT;
    return -1;
  }
  socket_base_t* m = create(ZMQ_PAIR, ctx_, 0, 0);
  if (!m) return -1;
  if (m->bind(addr) != 0) {
    int e = errno;
    m->close();
    errno = e;
    return -1;
  }
  monitor_ = m;
  monitor_events_ = events;
  return 0;
}

int socket_base_t::close() {
  std::set<std::shared_ptr<session>> sessions;
  std::vector<std::shared_ptr<tcp_listener>> listeners;
  std::vector<std::shared_ptr<pipe_t>> inproc;
  {
    std::lock_guard g(lock_);
    // From here on push_in releases what it gets, attach refuses new links and a blocked recv
    // wakes up. Listeners and in-process links are swapped out so that they can be stopped without
    // holding lock_.
    closing_ = true;
    listeners.swap(listeners_);
    inproc.swap(inproc_);
    routes_.clear();
    out_pipes_.clear();
    cv_.notify_all();
  }
  ctx_->unregister_endpoints(this);
  // Synchronously on each I/O thread, so that no callback or event of this
  // socket runs once close returns. Listeners first: a connection they
  // accept meanwhile joins the sessions taken next.
  for (auto& l : listeners) l->io()->run_sync([l] { l->stop(); });
  {
    std::lock_guard g(lock_);
    // Copied, not swapped: each session has to leave sessions_ through forget_session, which takes
    // lock_, and the assertion below checks that all of them did.
    sessions = sessions_;
  }
  for (auto& s : sessions) s->io()->run_sync([s] { s->terminate(); });
  {
    std::lock_guard g(lock_);
    TQ_ASSERT(sessions_.empty());
  }
  // Both directions of every in-process link: peers stop writing here.
  for (auto& p : inproc) p->kick();
  {
    // Closed only after listeners and sessions have stopped, so events raised while they shut down
    // can still reach the monitor.
    std::lock_guard g(mon_lock_);
    if (monitor_) monitor_->close();
    monitor_ = nullptr;
  }
  current_out_.reset();
  // Leaves the context's set last, since terminate asserts that the set is empty and then deletes
  // the context this socket has been using.
  ctx_->forget_socket(this);
  delete this;
  return 0;
}

}  // namespace zmq
