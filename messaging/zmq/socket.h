// ctx_t and socket_base_t: the messaging context (I/O threads, in-process
// endpoints) and its sockets: PAIR, DEALER, ROUTER and the server socket
// type 12, over tcp:// and inproc://.
//
// A socket is used by one thread at a time (its owner); its connections
// live on the context's I/O threads and reach it through push_in, attach,
// detach and event, which are safe from any thread. Sends never block: a
// message is queued on a connection (unbounded; high-water marks are
// accepted and not enforced) and written by the connection's I/O thread.
// Failures return -1 with errno, like the stock library's calls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "messaging/zmq/msg.h"
#include "messaging/zmq/zmtp.h"

namespace zmq {

class io_thread;
class socket_base_t;
class tcp_listener;
class session;

// The options of a socket; copied into every connection when it starts.
struct options_t {
  int type = 0;
  std::string identity;
  int linger = -1;
  int sndhwm = 1000, rcvhwm = 1000;
  int sndbuf = -1, rcvbuf = -1;
  int reconnect_ivl = 100;  // ms
  int handshake_ivl = 30000;  // ms to complete greeting and READY; 0: no limit
  bool router_mandatory = false;
  bool router_handover = false;
  int tcp_keepalive = -1, tcp_keepalive_idle = -1, tcp_keepalive_cnt = -1, tcp_keepalive_intvl = -1;
  recv_callback_fn recv_callback = nullptr;
  void* recv_callback_arg = nullptr;
  bool has_decoder_ops = false;
  admit_fn admit = nullptr;
  void* admit_arg = nullptr;
  decoder_ops dec_ops{};
};

// One link between a socket and a peer as the socket sees it.
class pipe_t : public std::enable_shared_from_this<pipe_t> {
 public:
  virtual ~pipe_t() = default;
  // The owner's thread: queues one frame for the peer and takes m over;
  // false (m untouched) when the link is gone.
  virtual bool write(msg_t& m) = 0;
  // Any thread: ends the link (a handover or the socket's close).
  virtual void kick() = 0;
  zmq_id route_id = 0;  // set when attached to a router-type socket
};

class ctx_t {
 public:
  ctx_t() = default;
  ~ctx_t();
  ctx_t(const ctx_t&) = delete;
  ctx_t& operator=(const ctx_t&) = delete;

  int set(int option, int value);
  int get(int option);
  // Closes nothing: every socket must have been closed.
  int terminate();
  bool terminated() const noexcept { return terminated_; }

  io_thread* choose_io_thread();
  int register_endpoint(const std::string& name, socket_base_t* s);
  void unregister_endpoints(socket_base_t* s);
  socket_base_t* find_endpoint(const std::string& name);
  void forget_socket(socket_base_t* s);
  void add_socket(socket_base_t* s);

 private:
  std::mutex lock_;
  // Guarded by lock_.
  int io_threads_n_ = 1;
  int sched_policy_ = -1;
  int sched_priority_ = 0;
  std::vector<std::unique_ptr<io_thread>> threads_;
  size_t next_thread_ = 0;
  std::map<std::string, socket_base_t*> endpoints_;
  std::set<socket_base_t*> sockets_;
  bool terminated_ = false;
};

ctx_t* ctx_new();

class socket_base_t {
 public:
  static socket_base_t* create(int type, ctx_t* ctx, uint32_t tid, int sid);
  ~socket_base_t();

  int setsockopt(int option, const void* value, size_t len);
  int getsockopt(int option, void* value, size_t* len);
  int bind(const char* addr);
  int connect(const char* addr);
  int send(msg_t* msg, int flags);
  int recv(msg_t* msg, int flags);
  // Ends every connection (synchronously: no receive callback runs after it
  // returns) and deletes the socket.
  int close();
  // Publishes the events in the mask on a PAIR socket bound at addr.
  int monitor(const char* addr, int events);
  // Readable while a received message waits.
  int fd() const noexcept { return evfd_; }

  // ---- from I/O threads
  const options_t& opts() const noexcept { return options_; }
  ctx_t* ctx() const noexcept { return ctx_; }
  bool is_router() const noexcept { return options_.type == ZMQ_ROUTER || options_.type == ZMQ_TQ_SERVER; }
  // Queues one complete message (all its frames, already stamped).
  void push_in(std::vector<msg_t>& frames);
  // A connection finished its handshake; identity is the peer's. Returns
  // false when the socket refuses it (closing, or an identity in use without
  // handover).
  bool attach(const std::shared_ptr<pipe_t>& p, const std::string& identity);
  void detach(pipe_t* p);
  void event(int code, int value, const std::string& endpoint);
  void add_session(const std::shared_ptr<session>& s);
  void forget_session(session* s);

 private:
  socket_base_t(ctx_t* ctx, int type);
  int connect_inproc(const std::string& name);
  bool send_routed(msg_t* msg, bool more);

  ctx_t* const ctx_;
  options_t options_;  // the owner's thread; read by connections as they start
  int evfd_ = -1;
  std::mutex lock_;  // guards everything below
  std::condition_variable cv_;
  std::deque<msg_t> in_;
  bool closing_ = false;
  std::unordered_map<zmq_id, std::shared_ptr<pipe_t>> routes_;  // router types
  std::vector<std::shared_ptr<pipe_t>> out_pipes_;              // other types
  std::set<std::shared_ptr<session>> sessions_;
  std::vector<std::shared_ptr<tcp_listener>> listeners_;
  std::vector<std::shared_ptr<pipe_t>> inproc_;  // links this socket writes into
  uint32_t next_rid_;
  // The owner's thread only.
  size_t rr_ = 0;
  std::shared_ptr<pipe_t> current_out_;  // a multi-part message in progress
  bool more_out_ = false;
  bool router_id_sent_ = false;  // ROUTER: identity frame of the current message given
  std::string last_endpoint_;
  // Monitor: guarded by mon_lock_ (events come from every I/O thread).
  std::mutex mon_lock_;
  socket_base_t* monitor_ = nullptr;
  int monitor_events_ = 0;

  friend class inproc_pipe;
};

}  // namespace zmq
