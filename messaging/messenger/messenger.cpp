// The messenger as a whole: construction, start (context, sockets, peer
// links, thread), the messenger thread's poll loop, the ownership word and
// its three queues, the control channel, shut-down and destruction.
#include "messaging/messenger/messenger.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "messaging/zmq/decoder.h"
#include "runtime/blocking_guard.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "runtime/tq_rcu.h"

// ---------------------------------------------------------------- life

Messenger::Messenger(const runtime_config& conf, net::node_id identity, const cdb::ClusterState& state,
                     std::shared_ptr<ClusterInterface> cluster)
    : identity_(identity),
      cluster_(std::move(cluster)),
      cos_def_{{sched::resync, conf.resync_weight},
               {sched::user_io, conf.read_weight},
               {sched::repl_add, conf.repl_add_weight}},
      outstanding_(16),
      keep_alive_idle_seconds_(conf.keep_alive_idle_seconds),
      rpc_mem_per_node_(conf.remote_rpc_mem),
      version_(state.version) {
  outstanding_.set_max_load_factor(0.8f);
  busy_notify_.reset(eventfd(0, 0));
  TQ_ASSERT(busy_notify_.get() >= 0);
  if (conf.rpc_timeout_sec != 0)
    Peer::max_heartbeats_missed.store(static_cast<int64_t>(conf.rpc_timeout_sec), std::memory_order_relaxed);

  auto states = std::make_shared<NodeStateList>();
  size_t n = state.nodes.size();
  if (n > max_nodes) {
    // The conversion of the control plane's state refuses this already;
    // nodes past the table could never be addressed, so they are left out.
    LOG_ERROR("%s: cluster state has %zu nodes, only %zu are used\n", "Messenger", n, max_nodes);
    n = max_nodes;
  }
  for (size_t i = 0; i < n; ++i) {
    const node_config& node = state.nodes[i];
    const net::node_id id(static_cast<uint32_t>(i));
    const bool self = id == identity_;
    peers_.emplace_back(rpc_mem_per_node_, identity_, id, self ? dm::sw_version::current() : node.sw_ver,
                        self ? NodeState::up : node.state, node.addr, cos_def_);
    states->push_back(node.state);
    set_node_host(id, node.addr);
  }
  while (peers_.size() < max_nodes) peers_.emplace_back();
  node_states_ = std::move(states);
  outstanding_.set_max_load_factor(0.6f);
}

std::shared_ptr<Messenger> Messenger::create(const runtime_config& conf, net::node_id identity,
                                             const cdb::ClusterState& state,
                                             std::shared_ptr<ClusterInterface> cluster) {
  return std::shared_ptr<Messenger>(new Messenger(conf, identity, state, std::move(cluster)),
                                    [](Messenger* m) { intrusive_ptr_release(m); });
}

Messenger::~Messenger() {
  shutdown_.store(true, std::memory_order_relaxed);
  if (msg_thread_.joinable()) {
    // The thread ends only after a shut-down; a messenger dropped without
    // one is shut down here so that the join cannot hang.
    if (shutdown_complete_.load(std::memory_order_acquire) == 0) {
      uint64_t one = 1;
      TQ_ASSERT(::write(shutdown_fd_.get(), &one, sizeof one) == sizeof one);
    }
    msg_thread_.join();
  }
  TQ_ASSERT(!msg_thread_.joinable());
  // A start that failed half-way left sockets that no thread closed; links
  // of slots go with the slots; the context goes last, once no socket is
  // left.
  close_sockets();
  peers_.clear();
  // Node events held back and never processed still own their copies.
  for (zmq::zmq_msg& m : deferred_controls_) {
    auto* ev = reinterpret_cast<ControlEvent*>(m->data());
    if (ev->type_ == ControlEvent::Node) static_cast<ControlNodeEvent*>(ev)->~ControlNodeEvent();
  }
  deferred_controls_.clear();
  zctx_.reset();
}

void intrusive_ptr_add_ref(Messenger* m) noexcept { m->refcnt_.add(); }

void intrusive_ptr_release(Messenger* m) noexcept {
  if (m->refcnt_.drop()) gc::deferred_delete(m);
}

// ---------------------------------------------------------------- start

tq::Status Messenger::init() {
  if (identity_.val_ >= peers_.size()) {
    LOG_ERROR("%s: node id %u out of range\n", "init", identity_.val_);
    return tq::Status::invalid_value;
  }
  Peer& self = peers_[identity_];
  if (self.addr().empty()) return tq::Status::ok;
  // Peers may write to the server socket as soon as it is bound, and a
  // library I/O thread would then run the protocol while the links are
  // still being set up here. This thread owns the messenger until the end
  // of init: what arrives meanwhile waits in the incoming queue and is
  // processed when the guard lets go.
  while (!try_claim()) std::this_thread::yield();
  struct owner_guard {
    Messenger* m;
    ~owner_guard() { m->release(); }
  } guard{this};

  zctx_.reset(zmq::zctx_new());
  if (!zctx_) {
    const int e = errno ? errno : ENOMEM;
    LOG_ERROR("%s: zmq_ctx_new failed err %d(%s)\n", "init", e, strerror(e));
    return -e;
  }
  const zmq::admit_opt admit{&admit_link, this};
  // Buffer sizes and admission are set before the bind: a connection takes
  // the socket's options when it starts.
  server_sock_ = zmq::zmq_make_server_sock(zctx_.get(), zmq::ZMQ_TQ_SERVER, self.addr().c_str(), &recv_callback,
                                           this, &zmq::decoder::ops, &admit, Peer::sock_buf_size);
  if (!server_sock_) {
    const int e = errno;
    LOG_ERROR("%s: failed to create server socket %d(%s)\n", "init", e, strerror(e));
    return -e;
  }
  if (server_sock_->monitor(monitor_addr, zmq::ZMQ_EVENT_ALL) != 0) {
    const int e = errno;
    LOG_ERROR("%s: failed to monitor server backend socket %d(%s)\n", "init", e, strerror(e));
    return -e;
  }
  server_mon_ = zmq::zmq_make_client_sock(zctx_.get(), zmq::ZMQ_PAIR, monitor_addr);
  if (!server_mon_) {
    const int e = errno;
    LOG_ERROR("%s: failed to monitor server backend socket %d(%s)\n", "init", e, strerror(e));
    return -e;
  }
  control_server_ = zmq::zmq_make_server_sock(zctx_.get(), zmq::ZMQ_TQ_SERVER, control_addr, nullptr, nullptr, nullptr);
  if (!control_server_) {
    const int e = errno;
    LOG_ERROR("%s: failed to create control server socket %d(%s)\n", "init", e, strerror(e));
    return -e;
  }
  zmq::socket_base_t* client = zmq::zmq_make_client_sock(zctx_.get(), zmq::ZMQ_DEALER, control_addr);
  if (!client) {
    const int e = errno;
    LOG_ERROR("%s: failed to create control client socket %d(%s)\n", "init", e, strerror(e));
    return -e;
  }
  {
    std::lock_guard g(control_lock_);
    control_client_ = client;
  }

  timer_fd_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK));
  TQ_ASSERT(timer_fd_.get() >= 0);
  itimerspec its{};
  its.it_value.tv_nsec = 100 * 1000 * 1000;
  its.it_interval.tv_nsec = 100 * 1000 * 1000;
  TQ_ASSERT(timerfd_settime(timer_fd_.get(), 0, &its, nullptr) == 0);
  shutdown_fd_.reset(eventfd(0, EFD_NONBLOCK));
  TQ_ASSERT(shutdown_fd_.get() >= 0);

  const connect_details d = details();
  for (size_t i = 0; i < peers_.size(); ++i) {
    Peer& p = peers_[net::node_id(static_cast<uint32_t>(i))];
    if (p.is_dead()) continue;
    if (tq::Status s = p.open_sock(d); !s.is_ok()) return s;
    if (p.peer_identity() != identity_) active_peers_.push_back(net::node_id16(p.peer_identity()));
  }
  msg_thread_ = std::thread([this] { msg_thread(); });
  init_done_ = true;
  return tq::Status::ok;
}

tq::Status Messenger::init(const cdb::ClusterState&) { return init(); }

// ---------------------------------------------------------------- thread

void Messenger::epoll_add_sock(int epoll_fd, zmq::socket_base_t* s) {
  int fd = -1;
  size_t len = sizeof fd;
  int ret = s->getsockopt(zmq::ZMQ_FD, &fd, &len);
  TQ_ASSERT(!ret);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = s;
  ret = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  TQ_ASSERT(!ret);
}

void Messenger::msg_thread() {
  tq::rcu::register_thread();
  unique_fd epoll_fd(epoll_create(10));
  TQ_ASSERT(epoll_fd.get() >= 0);
  epoll_add_sock(epoll_fd.get(), control_server_);
  epoll_add_sock(epoll_fd.get(), server_sock_);
  epoll_add_sock(epoll_fd.get(), server_mon_);
  for (unique_fd* fd : {&timer_fd_, &shutdown_fd_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = fd;
    int ret = epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, fd->get(), &ev);
    TQ_ASSERT(!ret);
  }
  epoll_event events[100];
  for (;;) {
    if (shutdown_.load(std::memory_order_relaxed)) {
      close_sockets();
      shutdown_complete_.fetch_add(1, std::memory_order_release);
      tq::rcu::unregister_thread();
      return;
    }
    tq::rcu::thread_offline();
    const int n = epoll_wait(epoll_fd.get(), events, 100, -1);
    const int e = errno;
    tq::rcu::thread_online();
    if (n < 1) {
      if (e == EINTR) continue;
      LOG_ERROR("%s: poll failed: %d(%s)", "msg_thread", e, strerror(e));
      TQ_ASSERT(!"epoll_wait failed");
    }
    process_epoll_events(events, n);
  }
}

void Messenger::close_sockets() {
  if (server_sock_ && server_sock_->monitor(nullptr, 0) != 0 && errno != ETERM)
    LOG_INFO("%s: sock monitor ret %d errno %d", "msg_thread", -1, errno);
  for (size_t i = 0; i < peers_.size(); ++i) peers_[net::node_id(static_cast<uint32_t>(i))].close_links();
  zmq::zsock_deleter del;
  // Each may be null after a failed start or a first call.
  del(control_server_);
  control_server_ = nullptr;
  // shutdown() holds control_lock_ while it waits for this thread, and every
  // sender checks shutdown_ under that lock first: nobody uses the client.
  del(control_client_);
  control_client_ = nullptr;
  del(server_sock_);
  server_sock_ = nullptr;
  del(server_mon_);
  server_mon_ = nullptr;
}

namespace {

// 0 when the option read failed on a terminated context, else the events.
int sock_events(zmq::socket_base_t* s) {
  for (;;) {
    int ev = 0;
    size_t len = sizeof ev;
    if (s->getsockopt(zmq::ZMQ_EVENTS, &ev, &len) == 0) return ev;
    if (errno == EINTR) continue;
    TQ_ASSERT(errno == ETERM);
    return 0;
  }
}

}  // namespace

void Messenger::process_epoll_events(const epoll_event* events, int n) {
  claim_in_poll();
  for (int i = 0; i < n; ++i) {
    void* p = events[i].data.ptr;
    if (p == server_sock_) {
      process_server_sock();
    } else if (p == control_server_) {
      process_client_control();
    } else if (p == &timer_fd_) {
      uint64_t expiries;
      const ssize_t r = ::read(timer_fd_.get(), &expiries, sizeof expiries);
      if (r != sizeof expiries) {
        if (errno != EAGAIN) {
          LOG_ERROR("timer read fail: errno %d", errno);
          abort();
        }
        continue;
      }
      process_timer(clock::now());
    } else if (p == &shutdown_fd_) {
      uint64_t v;
      if (::read(shutdown_fd_.get(), &v, sizeof v) == sizeof v) process_shutdown();
    }
  }
  // The library signals its descriptors edge-wise: read until neither the
  // server socket nor its monitor holds input.
  while (!shutdown_.load(std::memory_order_relaxed)) {
    bool any = false;
    if (sock_events(server_sock_) & zmq::ZMQ_POLLIN) {
      process_server_sock();
      any = true;
    }
    if (sock_events(server_mon_) & zmq::ZMQ_POLLIN) {
      process_connection_event();
      any = true;
    }
    if (!any) break;
  }
  release();
}

void Messenger::process_timer(clock::time_point now) {
  check_keep_alive(now);
  heartbeat_peers(now);
}

void Messenger::process_server_sock() {
  for (;;) {
    zmq::zmq_msg m;
    const int rc = zmq::zmsg_recv(server_sock_, zmq::ZMQ_DONTWAIT, &m, "process_server_sock");
    if (rc == -EPROTO) continue;  // a multi-part message, dropped
    if (rc != 0) return;
    rpc::uptr msg(new rpc(m.get()));
    if (!msg->has_body()) continue;  // invalid; the parse logged it
    process_incoming_msg(std::move(msg));
  }
}

// ---------------------------------------------------------------- ownership

namespace {

// Owner marks of the checked builds: one per thread, never 0, taken on the
// thread's first claim.
std::atomic<uint32_t> next_owner_mark{1};

}  // namespace

uint64_t Messenger::owner_mark() noexcept {
  if constexpr (owner_checks) {
    thread_local uint32_t mark = 0;
    while (mark == 0) mark = next_owner_mark.fetch_add(1, std::memory_order_relaxed);  // 0 only on a wrap
    return uint64_t(mark) << 32;
  } else {
    return 0;
  }
}

void Messenger::assert_owner() const noexcept {
  if constexpr (owner_checks) {
    // Relaxed: only this thread writes its own mark, and it is there exactly
    // while this thread owns the messenger.
    const uint64_t f = flags_.load(std::memory_order_relaxed);
    TQ_ASSERT((f & busy) && (f & ~flag_bits) == owner_mark());
  }
}

bool Messenger::try_claim() noexcept {
  uint64_t f = flags_.load(std::memory_order_relaxed);
  while (!(f & busy)) {
    // acquire: the previous owner's writes to the protocol state.
    if (flags_.compare_exchange_weak(f, claimed(f, 0), std::memory_order_acquire, std::memory_order_relaxed))
      return true;
  }
  return false;
}

void Messenger::set_pending_and_maybe_own(unsigned int bit) {
  uint64_t f = flags_.load(std::memory_order_relaxed);
  // acq_rel: release publishes the queued item to the owner that sees the
  // bit; acquire, when this thread becomes the owner, the previous owner's
  // writes.
  while (!flags_.compare_exchange_weak(f, claimed(f, bit), std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
  if (!(f & busy)) release();
}

void Messenger::push_incoming(rpc::uptr msg) {
  {
    std::lock_guard g(lock_);
    incoming_msgs_.emplace_back(std::move(msg));
  }
  set_pending_and_maybe_own(pending_incoming_msgs);
}

void Messenger::push_send_request(rpc& msg) {
  {
    std::lock_guard g(lock_);
    pending_send_requests_.emplace_back(std::move(msg));
  }
  set_pending_and_maybe_own(pending_send_requests);
}

void Messenger::push_send_response(rpc& msg) {
  {
    std::lock_guard g(lock_);
    pending_send_responses_.emplace_back(std::move(msg));
  }
  set_pending_and_maybe_own(pending_send_responses);
}

void Messenger::claim_in_poll() {
  for (;;) {
    uint64_t f = flags_.load(std::memory_order_relaxed);
    // poll_ready is set whether or not busy is: an owner that sees it wakes
    // this thread when it lets go.
    while (!flags_.compare_exchange_weak(f, claimed(f, poll_ready), std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
    }
    if (!(f & busy)) return;
    uint64_t v;
    tq::rcu::thread_offline();
    const ssize_t r = ::read(busy_notify_.get(), &v, sizeof v);
    tq::rcu::thread_online();
    TQ_ASSERT(r == sizeof v);
  }
}

void Messenger::release() {
  assert_owner();
  bool notify = false;
  uint64_t f = flags_.load(std::memory_order_acquire);
  for (;;) {
    if (!(f & pending_mask)) {
      // release: hands the protocol state to the next owner.
      if (flags_.compare_exchange_weak(f, 0, std::memory_order_release, std::memory_order_acquire)) break;
      continue;
    }
    if (!flags_.compare_exchange_weak(f, f & ~pending_mask, std::memory_order_acq_rel, std::memory_order_acquire))
      continue;
    if (f & poll_ready) notify = true;
    if (f & pending_send_requests) pending_send_requests_.consume_all([this](rpc& m) { forward_request(m); });
    if (f & pending_send_responses) pending_send_responses_.consume_all([this](rpc& m) { forward_response(m); });
    if (f & pending_incoming_msgs)
      incoming_msgs_.consume_all([this](rpc::uptr& m) { process_incoming_msg_ref(std::move(m)); });
    f = flags_.load(std::memory_order_acquire);
  }
  if (notify) {
    const uint64_t one = 1;
    TQ_ASSERT(::write(busy_notify_.get(), &one, sizeof one) == sizeof one);
  }
}

void Messenger::recv_callback(void* messenger, zmq::msg_t* msg) { static_cast<Messenger*>(messenger)->recv(msg); }

void Messenger::recv(zmq::msg_t* m) {
  rpc::uptr msg(zmq::decoder::owner_of(m));
  if (!try_claim()) {
    push_incoming(std::move(msg));
    return;
  }
  if (!shutdown_.load(std::memory_order_relaxed) && msg->parse(rpc::source::remote) == 0)
    process_incoming_msg(std::move(msg));
  msg.reset();
  release();
}

// ---------------------------------------------------------------- control

void Messenger::stop_req() {
  std::lock_guard serial(stop_req_lock_);
  uint64_t want;
  {
    std::lock_guard g(control_lock_);
    if (shutdown_.load(std::memory_order_relaxed) || control_client_ == nullptr) return;
    {
      std::lock_guard a(stop_acks_lock_);
      want = stop_acks_ + 1;
    }
    send_control_locked<ControlEvent>(ControlEvent::StopRequests);
  }
  // After a StopControl the event waits for ResumeControl, which another
  // thread may send now: nothing is held but the callers' own lock.
  tq::blocking_guard bg;
  std::unique_lock a(stop_acks_lock_);
  while (stop_acks_ < want && shutdown_complete_.load(std::memory_order_acquire) == 0)
    stop_acks_cv_.wait_for(a, std::chrono::milliseconds(10));
}

void Messenger::resume_req() { send_control<ControlEvent>(ControlEvent::ResumeRequests); }
void Messenger::stop_control() { send_control<ControlEvent>(ControlEvent::StopControl); }
void Messenger::resume_control() { send_control<ControlEvent>(ControlEvent::ResumeControl); }

void Messenger::process_client_control() {
  for (;;) {
    zmq::zmq_msg m;
    const int rc = zmq::zmsg_recv(control_server_, zmq::ZMQ_DONTWAIT, &m, "process_client_control");
    if (rc == -EPROTO) continue;
    if (rc != 0) return;
    process_client_control_msg(m);
  }
}

void Messenger::process_client_control_msg(zmq::zmq_msg& m) {
  // Control messages come only from this process's own control client,
  // built by send_control; anything shorter than an event is a fault here.
  TQ_ASSERT(m->size() >= sizeof(ControlEvent));
  auto* ev = reinterpret_cast<ControlEvent*>(m->data());
  if (control_stopped_ && ev->type_ != ControlEvent::ResumeControl) {
    deferred_controls_.emplace_back(std::move(m));
    return;
  }
  switch (ev->type_) {
    case ControlEvent::Node: {
      auto* ne = static_cast<ControlNodeEvent*>(ev);
      process_node_event(*ne);
      ne->~ControlNodeEvent();
      break;
    }
    case ControlEvent::Version:
      advance_version(static_cast<ControlVersionEvent*>(ev)->version_);
      break;
    case ControlEvent::StopRequests: {
      req_state_.store(ReqState::delay, std::memory_order_relaxed);
      // Tells the waiting stop_req that requests are held from now on.
      {
        std::lock_guard a(stop_acks_lock_);
        ++stop_acks_;
      }
      stop_acks_cv_.notify_all();
      break;
    }
    case ControlEvent::ResumeRequests:
      process_resume_requests();
      break;
    case ControlEvent::StopControl:
      control_stopped_ = true;
      break;
    case ControlEvent::ResumeControl: {
      control_stopped_ = false;
      std::vector<zmq::zmq_msg> held = std::move(deferred_controls_);
      deferred_controls_.clear();
      for (zmq::zmq_msg& h : held) process_client_control_msg(h);
      break;
    }
    case ControlEvent::CancelRequests:
      process_cancel_requests_event(static_cast<ControlCancelEvent*>(ev)->sm_);
      break;
    default:
      TQ_ASSERT(!"unknown control event");
  }
}

// ---------------------------------------------------------------- shut-down

void Messenger::shutdown() {
  if (!init_done_ || shutdown_.load(std::memory_order_relaxed)) return;
  std::lock_guard g(control_lock_);
  if (shutdown_complete_.load(std::memory_order_acquire) != 0) return;
  const uint64_t one = 1;
  const ssize_t ret = ::write(shutdown_fd_.get(), &one, sizeof one);
  TQ_ASSERT(ret == sizeof one);
  while (shutdown_complete_.load(std::memory_order_acquire) == 0) {
    tq::blocking_guard bg;
    usleep(1000);
  }
}

void Messenger::process_shutdown() {
  shutdown_.store(true, std::memory_order_relaxed);
  req_state_.store(ReqState::abort, std::memory_order_relaxed);
  abort_all_messages();
  // Requests still held (before this node's own up event, or for a version
  // not reached) would otherwise wait for ever: with shutdown_ set the send
  // path answers each with -112, in the order they would have gone.
  std::vector<rpc> held = std::move(deferred_outbound_reqs_);
  deferred_outbound_reqs_.clear();
  for (rpc& m : held) forward_request(m);
  while (!version_deferred_.empty()) {
    rpc m = std::move(version_deferred_.begin()->second);
    version_deferred_.erase(version_deferred_.begin());
    forward_request(m);
  }
  for (size_t i = 0; i < peers_.size(); ++i) peers_[net::node_id(static_cast<uint32_t>(i))].shutdown();
}
