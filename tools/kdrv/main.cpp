// tq-kdrv: the kernel block driver's stand-in for one node.
// Listens on a unix SOCK_SEQPACKET socket at the control-device path (by
// default "/dev/tqd/tqd-control", inside the node's own mount namespace),
// serves one daemon connection at a time and answers the init exchange with
// its protocol version and the devices it holds. It adds, removes and
// resizes devices as the daemon asks and keeps them across daemon restarts.
// Block requests outlive the daemon, as a kernel driver's do: when its
// connection ends (a crash), every request it had not answered stays
// pending, and the next daemon gets them, in the order they were first
// sent, behind its init message (what does not fit follows as ordinary
// records); requests made while no daemon is connected wait for one. A
// request that waits longer than --wait-daemon seconds (60 by default) for
// a daemon is answered -EIO.
// Beside the socket, at "PATH.data", the connected daemon may open data
// connections for its read-data messages and read replies with data, one
// per waiting thread, each answered on itself (connections from any other
// process are closed). Each data connection is served by a thread of its
// own that copies the bytes and answers, as the kernel copies in the
// caller's own system call, and answers the local client of a request it
// ends; the stand-in's main thread keeps the records, the control
// connection and the local clients' input.
// At "PATH.writes" it hands the connected daemon a table of the writes in
// flight (messaging/tqd_write_table.h): where each write's bytes lie here,
// so that the daemon's worker copies them itself with process_vm_readv, as
// the kernel copies a write's data inside the daemon's own system call,
// instead of sending a read-data message and waiting for a data thread.
// A write the table does not hold still goes by read-data message.
// With --local it also offers each device to tests and the demo (read,
// write, flush, discard, the device list) on a unix stream socket outside
// the namespace; block data moves between its buffers and the daemon's with
// process_vm_readv/process_vm_writev, as the kernel would copy it; bytes
// in the daemon's shared buffers (tools/lib/daemon_maps.h) are mapped once
// and copied with memcpy, without pinning the daemon's pages one by one.
// A local client may also hand it a load generator's run (`tq-kdrv load
// --in-driver`), which the main thread then drives itself, one run at a
// time: its requests enter the table of requests as a client's would, with
// no socket between, and the client gets the run's report at its end.
// Usage: tq-kdrv [--socket PATH] [--local PATH] [--data on|off] [--writes on|off] [--version N]
//                [--init message|ioctl] [--busy DEV_ID]... [--ready-fd FD] [--wait-daemon SECONDS]
//                [--device DEV_ID:SIZE]... [--refuse OPCODE:ERRNO]...
//        tq-kdrv client --local PATH list|read|write|flush|discard ...
//        tq-kdrv load ... (the load generator, tools/kdrv/load.h)
// --busy: an unforced remove of that volume's device is refused -EBUSY.
// --device: a device the driver holds from the start (minors 1, 2, ...).
// --refuse: every daemon message of that opcode is answered -ERRNO.
// --data off: no data connections (read-data and read replies go over the
//   control socket).
// --writes off: no table of writes (every write's data is asked for with a
//   read-data message).
// --ready-fd: a descriptor on which "ready\n" is written once listening.
// --verbose: a log line for every message of the daemon, routine ones too.
// The log (standard output) holds what an operator needs: start and stop,
// the daemon's comings and goings, devices added, removed and resized,
// refusals and errors; not a line per request unless --verbose.
// SIGTERM/SIGINT end it cleanly.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/kdrv/client.h"
#include "tools/kdrv/load.h"
#include "tools/lib/daemon_maps.h"
#include "tools/lib/kdrv_io.h"
#include "tools/lib/kdrv_local.h"
#include "tools/lib/kdrv_proto.h"

namespace {

void usage() {
  fprintf(stderr,
          "usage: tq-kdrv [--socket PATH] [--local PATH] [--data on|off] [--writes on|off] [--version N] [--init message|ioctl] [--busy DEV_ID]... "
          "[--ready-fd FD] [--wait-daemon SECONDS] [--device DEV_ID:SIZE]... [--refuse OPCODE:ERRNO]... [--verbose]\n       tq-kdrv client --local PATH list|read|write|flush|discard ...\n");
  exit(2);
}

bool parse_u32(const char* s, uint32_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(s, &end, 10);
  if (errno || end == s || *end || v > 0xffffffffUL) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

int listen_unix(const std::string& path, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A socket left by an earlier run of this node is ours to replace; any
  // other kind of file at the path is not.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The answers of one local connection, shared by the main thread and the
// data threads: a data thread that ends a read answers its client itself,
// as the kernel ends a request in the copying caller's own system call,
// and leaves to the main thread only what the socket does not take at once.
// `mu` guards every field; the descriptor is closed under it (fd -1 from
// then on), so that no late answer goes to a reused descriptor.
struct local_answers {
  std::mutex mu;
  int fd = -1;
  std::vector<uint8_t> out;
  size_t out_at = 0;
  bool dead = false;  // a send failed: the main thread closes the connection
};

// One connection of the local interface: bytes in until a whole request
// has come, answers out as the socket takes them. Descriptors that came with
// the bytes wait for the share request they belong to; the shared area stays
// mapped while a request in flight uses it.
struct local_conn {
  int fd = -1;
  // Bytes in: [in_at, in_len) not yet taken, of in_cap.
  std::unique_ptr<uint8_t[]> in;
  size_t in_cap = 0, in_len = 0, in_at = 0;
  std::shared_ptr<local_answers> answers = std::make_shared<local_answers>();
  bool dead = false;
  std::deque<int> fds;
  kdrv::outside_bytes area;
  uint64_t area_size = 0;
  ~local_conn() {
    for (int f : fds) close(f);
  }
};

class stand_in {
 public:
  stand_in(uint32_t version, kdrv::init_mode mode, const std::vector<uint64_t>& busy,
           std::vector<kdrv::tqd_dev_id> devices, std::map<uint32_t, int64_t> refusals, uint64_t wait_ms,
           bool verbose)
      : version_(version), mode_(mode), busy_(busy.begin(), busy.end()), refusals_(std::move(refusals)),
        wait_ms_(wait_ms), s_(version, std::move(devices), mode) {
    io_.set_verbose(verbose);
    for (uint64_t b : busy_) s_.set_busy(b);
    for (const auto& [op, err] : refusals_) s_.set_refusal(op, err);
    // No daemon yet: requests wait for the first.
    io_.detach(now_ms());
  }

  int run(int sfd, int lfd, int local_fd);
  void set_data_listener(int fd) { data_lfd_ = fd; }
  // Offers the table of writes on the listening socket `fd`; false when the
  // table could not be made (nothing offered then).
  bool set_writes_listener(int fd) {
    if (!table_.ok()) return false;
    writes_lfd_ = fd;
    std::lock_guard g(io_mu_);
    io_.set_write_table(&table_);
    return true;
  }

 private:
  // A data connection and the thread that serves it. The thread owns the
  // descriptor's reads and writes until it ends; the main thread closes the
  // descriptor once it has joined the thread.
  // Room for the largest message the driver takes.
  static constexpr size_t data_buf_size = 1 << 17;
  struct data_conn {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> ended{false};
  };

  void daemon_connected();
  // Takes what the daemon sent on the control connection (it is readable).
  void daemon_input();
  void daemon_message(const uint8_t* p, size_t n);
  void data_connected();
  // A daemon asks for the table of writes: the connected daemon gets the
  // table's file, anyone else a closed connection.
  void writes_connected();
  // A data connection's thread: one message at a time until the connection
  // ends or an answer cannot go.
  void serve_data(data_conn* c, pid_t pid);
  bool data_message(int fd, pid_t pid, const uint8_t* p, size_t n);  // false: close fd
  // Joins the threads of ended data connections (all of them with `all`,
  // after shutting their connections down) and closes their descriptors.
  void reap_data(bool all);
  void wake();  // data threads: the main thread has finished requests to deliver
  void daemon_gone();
  // Bytes between this process and the daemon's buffers: a plain copy
  // where they lie in its shared read buffers, else process_vm_*. Bytes
  // moved or -errno; any thread.
  long move_bytes(pid_t pid, bool to_daemon, const iovec* l, int nl, const iovec* r, int nr);
  void flush_records();
  void local_input(uint64_t id, local_conn& c);
  void local_take(uint64_t id, local_conn& c);
  void local_request(uint64_t id, local_conn& c, const kdrv::local_request& r, std::vector<uint8_t> data);
  void share_area(uint64_t id, local_conn& c, const kdrv::local_request& r);
  // Queues an answer on the client's connection; any thread.
  void answer(uint64_t id, uint64_t tag, int32_t status, const void* data, size_t len);
  // Answers the requests finished since the last call; any thread. With
  // `send_now` (a data thread) the answers are sent at once; true when the
  // main thread still has work from them (answers the sockets did not take,
  // records the finished requests let go).
  bool deliver_finished(bool send_now = false);
  // Sends what the client's socket takes now; a->mu held.
  static void local_output(local_answers& a);
  void flush_locals();
  // Closes a connection of the local interface (main thread).
  void close_local(uint64_t id, local_conn& c);
  // A load run inside the stand-in (main thread): started for a local
  // client's load request, its requests submitted as the client's would
  // be, under the client id load_id; load_step takes the ended ones, starts
  // each slot's next and answers the client with the report at the end.
  void start_load(uint64_t id, const kdrv::local_request& r, const std::vector<uint8_t>& args);
  bool load_issue(uint32_t slot);  // false: the slot has ended
  void load_step();

  // Main thread only.
  uint32_t version_;
  kdrv::init_mode mode_;
  std::set<uint64_t> busy_;
  std::map<uint32_t, int64_t> refusals_;
  uint64_t wait_ms_;  // how long a request waits for a daemon
  kdrv::session s_;
  int cfd_ = -1;
  pid_t daemon_pid_ = -1;
  int data_lfd_ = -1;
  int writes_lfd_ = -1;
  std::vector<std::unique_ptr<data_conn>> data_conns_;
  std::map<uint64_t, local_conn> locals_;
  uint64_t next_local_ = 1;
  // The load run in progress, if any (main thread), and the client and tag
  // its report answers.
  static constexpr uint64_t load_id = 0;  // below every local connection's id
  std::unique_ptr<kdrv::driver_load> load_;
  uint64_t load_client_ = 0, load_tag_ = 0;
  kdrv::device_info load_dev_{};
  uint32_t load_in_flight_ = 0;
  // The run's requests ended since load_step last looked (slot, status):
  // filled by answer() on any thread.
  std::mutex load_mu_;
  std::vector<std::pair<uint32_t, int32_t>> load_ended_;
  // The answers of each open local connection, for the data threads: the
  // main thread adds and removes entries, any thread looks one up.
  std::mutex answers_mu_;
  std::map<uint64_t, std::shared_ptr<local_answers>> answers_;
  uint64_t record_packets_ = 0;

  // The request table, shared by the main thread and the data threads. A
  // data thread holds io_mu_ only to check a message against the table and
  // to finish it: a copy into or out of a client's shared area runs
  // unlocked (the job keeps the area mapped; a lost daemon's requests are
  // failed only once every data thread has been joined). Bytes the table
  // owns are copied under the lock, as they go away with their request.
  std::mutex io_mu_;
  kdrv::io_table io_;
  // Where the writes in flight keep their bytes, for the daemon (guarded by
  // io_mu_ as the request table that fills it).
  kdrv::write_table table_;
  // The daemon's shared read buffers, mapped here (its own lock).
  kdrv::daemon_maps maps_;

  // Readable when a data thread finished a request or ended: the main
  // thread then answers the clients, sends the records the finished
  // requests let go, and joins ended threads. wake_pending_ saves a write
  // per request while the main thread has not yet looked.
  int wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> wake_pending_{false};
  // The main thread is in (or about to enter) its wait with the log
  // written out.
  std::atomic<bool> main_idle_{false};
  // Every message counted, reported at the end.
  std::atomic<uint64_t> from_daemon_{0}, to_daemon_{0};
};

void stand_in::daemon_connected() {
  // The devices stay: a restarted daemon finds them in the init exchange.
  auto depths = s_.queue_depths();
  s_ = kdrv::session(version_, s_.devices(), mode_);
  s_.set_queue_depths(std::move(depths));
  for (uint64_t b : busy_) s_.set_busy(b);
  for (const auto& [op, err] : refusals_) s_.set_refusal(op, err);
  ucred cred{};
  socklen_t cl = sizeof(cred);
  daemon_pid_ = getsockopt(cfd_, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 ? cred.pid : -1;
  printf("daemon connected (pid %d)\n", static_cast<int>(daemon_pid_));
  // The requests the last daemon left, and those made since, go with the
  // init message as far as it has room (the rest follow it as records);
  // with the init ioctl they wait for its answer.
  std::vector<uint8_t> records;
  if (mode_ == kdrv::init_mode::message) {
    std::lock_guard g(io_mu_);
    io_.attach();
    records = io_.take_outbox(s_.init_record_room());
  }
  auto hello = s_.on_connect(records);
  if (!hello.empty()) {
    ++to_daemon_;
    if (send(cfd_, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
      printf("init message not sent: %s\n", strerror(errno));
    else
      printf("init message sent: version %u, %zu devices, %zu pending requests\n", version_, s_.devices().size(),
             records.size() / sizeof(tqd::rdwr_in));
  }
}

void stand_in::wake() {
  if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
}

void stand_in::reap_data(bool all) {
  if (all)
    for (auto& c : data_conns_) ::shutdown(c->fd, SHUT_RDWR);
  std::erase_if(data_conns_, [all](std::unique_ptr<data_conn>& c) {
    if (!all && !c->ended.load(std::memory_order_acquire)) return false;
    c->thread.join();
    close(c->fd);
    return true;
  });
}

void stand_in::data_connected() {
  const int fd = accept4(data_lfd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred cred{};
  socklen_t cl = sizeof(cred);
  // Only the connected daemon's own threads: they wait on these for data
  // moved in and out of their process.
  if (cfd_ < 0 || !s_.init_done() || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 ||
      cred.pid != daemon_pid_) {
    printf("data connection from pid %d refused: not the connected daemon's\n", static_cast<int>(cred.pid));
    close(fd);
    return;
  }
  auto c = std::make_unique<data_conn>();
  c->fd = fd;
  c->thread = std::thread([this, p = c.get(), pid = daemon_pid_] { serve_data(p, pid); });
  data_conns_.push_back(std::move(c));
}

void stand_in::writes_connected() {
  const int fd = accept4(writes_lfd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred cred{};
  socklen_t cl = sizeof(cred);
  if (cfd_ < 0 || !s_.init_done() || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 ||
      cred.pid != daemon_pid_) {
    printf("table of writes asked by pid %d refused: not the connected daemon's\n", static_cast<int>(cred.pid));
    close(fd);
    return;
  }
  // The head alone as the packet; the file rides with it.
  tqd::write_table_head h{tqd::write_table_magic, tqd::write_table_version, tqd::write_table_slots, {}};
  if (kdrv::send_with_fd(fd, &h, sizeof(h), table_.fd()) != static_cast<ssize_t>(sizeof(h)))
    printf("table of writes not sent: %s\n", strerror(errno));
  else
    printf("table of writes handed to the daemon\n");
  close(fd);
}

void stand_in::serve_data(data_conn* c, pid_t pid) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[data_buf_size]);
  for (;;) {
    const ssize_t n = recv(c->fd, buf.get(), data_buf_size, MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (n > static_cast<ssize_t>(data_buf_size)) {
      printf("message of %zd bytes larger than any the driver takes: data connection closed\n", n);
      break;
    }
    if (!data_message(c->fd, pid, buf.get(), static_cast<size_t>(n))) break;
  }
  c->ended.store(true, std::memory_order_release);
  wake();
}

bool stand_in::data_message(int fd, pid_t pid, const uint8_t* p, size_t n) {
  from_daemon_.fetch_add(1, std::memory_order_relaxed);
  std::string note;
  std::vector<uint8_t> back;
  std::unique_ptr<kdrv::io_table::copy_job> job;
  tqd::fuse_out_header h{};
  if (n >= sizeof(h)) memcpy(&h, p, sizeof(h));
  // A read-data message, or a read reply that carries its data's addresses
  // (a status reply awaits no answer: not taken here).
  const bool taken = n > sizeof(h) && (h.error == static_cast<int32_t>(tqd::TQD_READ_DATA) || h.error == 0);
  const kdrv::mover move = [this, pid](bool to_daemon, const iovec* l, int nl, const iovec* r, int nr) {
    return move_bytes(pid, to_daemon, l, nl, r, nr);
  };
  bool finished = false;
  {
    std::lock_guard g(io_mu_);
    if (taken && io_.handles(p, n)) {
      // Every copy of a shared area comes out as a job, whatever its size.
      back = io_.take_message(p, n, move, note, job, 1);
      finished = !job;
    } else {
      note = "message of " + std::to_string(n) +
             " bytes on a data connection, not a read-data or read reply: refused";
      back = kdrv::return_value(-EINVAL);
    }
  }
  if (job) {
    const long rc = move(job->to_daemon, &job->local, 1, job->remote.data(), static_cast<int>(job->remote.size()));
    back = kdrv::return_value(job->answer(rc));
    {
      std::lock_guard g(io_mu_);
      io_.copy_done(*job, rc, note);
    }
    finished = job->reply;
  }
  // Logged before the answers: whatever the daemon does next, the line is
  // already in the log's buffer when the main thread writes it out.
  if (!note.empty()) printf("%s (data connection)\n", note.c_str());
  // The request's client hears of it from here, not through the main
  // thread, and before the daemon's sender, as the kernel ends a request
  // before the daemon's write returns: no wake-up of the main thread and
  // one system call fewer on every read's road. The main thread is woken
  // only for what it must do itself.
  const bool main_has_work = finished && deliver_finished(true);
  to_daemon_.fetch_add(1, std::memory_order_relaxed);
  ssize_t k;
  do {
    k = send(fd, back.data(), back.size(), MSG_NOSIGNAL);
  } while (k < 0 && errno == EINTR);
  const bool sent = k == static_cast<ssize_t>(back.size());
  if (!sent) printf("answer not sent on a data connection: %s\n", k < 0 ? strerror(errno) : "cut short");
  if (main_has_work) wake();
  // The main thread writes the log out before it sleeps; a line of ours
  // that came after that is written out here, since the main thread may
  // not wake again for a while.
  if (main_idle_.load()) fflush(stdout);
  return sent;
}

long stand_in::move_bytes(pid_t pid, bool to_daemon, const iovec* l, int nl, const iovec* r, int nr) {
  if (nl == 1) {
    const long k = maps_.copy(pid, to_daemon, l[0], r, nr);
    if (k >= 0) return k;
  }
  const ssize_t k = to_daemon ? process_vm_writev(pid, l, static_cast<unsigned long>(nl), r,
                                                  static_cast<unsigned long>(nr), 0)
                              : process_vm_readv(pid, l, static_cast<unsigned long>(nl), r,
                                                 static_cast<unsigned long>(nr), 0);
  return k < 0 ? -errno : k;
}

void stand_in::daemon_gone() {
  printf("daemon disconnected\n");
  // The data threads end first: a copy still running must not write a
  // request's area after the request failed below.
  reap_data(true);
  close(cfd_);
  cfd_ = -1;
  daemon_pid_ = -1;
  maps_.reset();
  size_t waiting;
  {
    // What the daemon had not answered waits for the next one.
    std::lock_guard g(io_mu_);
    io_.detach(now_ms());
    waiting = io_.waiting();
  }
  printf("%zu requests wait for the next daemon (at most %lu s)\n", waiting, (unsigned long)(wait_ms_ / 1000));
  deliver_finished();
}

void stand_in::daemon_message(const uint8_t* p, size_t n) {
  ++from_daemon_;
  std::string note;
  std::vector<uint8_t> back;
  std::unique_lock g(io_mu_);
  if (s_.init_done() && io_.handles(p, n)) {
    const pid_t pid = daemon_pid_;
    kdrv::mover move = [this, pid](bool to_daemon, const iovec* l, int nl, const iovec* r, int nr) {
      return move_bytes(pid, to_daemon, l, nl, r, nr);
    };
    back = io_.on_message(p, n, move, note);
  } else {
    g.unlock();
    back = s_.on_message(p, n, note);
    // The init ioctl answered: the requests that waited go now.
    if (s_.init_done()) {
      g.lock();
      io_.attach();
    }
  }
  if (g.owns_lock()) g.unlock();
  // The daemon's sender waits for the answer: it goes before the log line.
  const ssize_t sent = back.empty() ? 0 : send(cfd_, back.data(), back.size(), MSG_NOSIGNAL);
  const int e = errno;
  if (!note.empty()) printf("%s\n", note.c_str());
  if (!back.empty()) {
    ++to_daemon_;
    if (sent < 0) printf("answer not sent: %s\n", strerror(e));
  }
  deliver_finished();
}

void stand_in::flush_records() {
  for (;;) {
    std::vector<uint8_t> pkt;
    if (cfd_ < 0) return;
    {
      std::lock_guard g(io_mu_);
      if (!io_.attached()) return;
      pkt = io_.take_outbox();
    }
    if (pkt.empty()) return;
    ++record_packets_;
    if (send(cfd_, pkt.data(), pkt.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(pkt.size())) {
      printf("records not sent: %s\n", strerror(errno));
      // The daemon is gone: what it was sent waits for the next one.
      daemon_gone();
      return;
    }
  }
}

void stand_in::answer(uint64_t id, uint64_t tag, int32_t status, const void* data, size_t len) {
  if (id == load_id) {
    std::lock_guard g(load_mu_);
    load_ended_.emplace_back(static_cast<uint32_t>(tag), status);
    return;
  }
  std::shared_ptr<local_answers> to;
  {
    std::lock_guard g(answers_mu_);
    auto it = answers_.find(id);
    if (it == answers_.end()) return;  // the client went away
    to = it->second;
  }
  kdrv::local_answer a{tag, status, static_cast<uint32_t>(len)};
  const auto* ap = reinterpret_cast<const uint8_t*>(&a);
  std::lock_guard g(to->mu);
  if (to->fd < 0) return;
  auto& out = to->out;
  out.insert(out.end(), ap, ap + sizeof(a));
  if (len) out.insert(out.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
  // On the main thread, sent with the other answers of this round
  // (flush_locals): one send for all the requests a batch of daemon
  // messages finished.
}

void stand_in::flush_locals() {
  for (auto& [id, c] : locals_) {
    std::lock_guard g(c.answers->mu);
    if (!c.answers->dead && c.answers->out_at < c.answers->out.size()) local_output(*c.answers);
  }
}

bool stand_in::deliver_finished(bool send_now) {
  std::vector<kdrv::io_table::finished> done;
  bool records;
  {
    std::lock_guard g(io_mu_);
    done = io_.take_finished();
    records = io_.has_outbox();
  }
  for (auto& f : done) answer(f.client, f.tag, f.status, f.data.data(), f.data.size());
  if (!send_now) return records;
  bool left = false;
  uint64_t last = 0;
  for (auto& f : done) {
    // The run's next request is the main thread's to start.
    left = left || f.client == load_id;
    if (f.client == last) continue;
    last = f.client;
    std::shared_ptr<local_answers> a;
    {
      std::lock_guard g(answers_mu_);
      auto it = answers_.find(f.client);
      if (it == answers_.end()) continue;
      a = it->second;
    }
    std::lock_guard g(a->mu);
    if (a->fd < 0 || a->dead) continue;
    local_output(*a);
    // What the socket did not take waits for the main thread's poll, and a
    // failed connection for its close.
    left = left || a->dead || a->out_at < a->out.size();
  }
  return records || left;
}

void stand_in::local_output(local_answers& a) {
  while (a.out_at < a.out.size()) {
    const ssize_t k = send(a.fd, a.out.data() + a.out_at, a.out.size() - a.out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      a.dead = true;
      return;
    }
    a.out_at += static_cast<size_t>(k);
  }
  a.out.clear();
  a.out_at = 0;
}

void stand_in::close_local(uint64_t id, local_conn& c) {
  {
    std::lock_guard g(answers_mu_);
    answers_.erase(id);
  }
  std::lock_guard g(c.answers->mu);
  close(c.fd);
  c.fd = -1;
  c.answers->fd = -1;
}

// The client's memory file, mapped; it replaces an earlier area (requests
// in flight keep theirs).
void stand_in::share_area(uint64_t id, local_conn& c, const kdrv::local_request& r) {
  if (c.fds.empty()) {
    printf("share request without a descriptor: refused\n");
    answer(id, r.tag, -EINVAL, nullptr, 0);
    return;
  }
  const int f = c.fds.front();
  c.fds.pop_front();
  struct stat st;
  const uint64_t size = r.offset;
  // A file that could shrink would leave the mapping without pages.
  const int seals = fcntl(f, F_GET_SEALS);
  if (size == 0 || size % 4096 || size > kdrv::local_max_area || fstat(f, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < size || seals < 0 || !(seals & F_SEAL_SHRINK)) {
    close(f);
    printf("shared area of %lu bytes refused\n", (unsigned long)size);
    answer(id, r.tag, -EINVAL, nullptr, 0);
    return;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
  const int e = errno;
  close(f);
  if (p == MAP_FAILED) {
    printf("shared area of %lu bytes not mapped: %s\n", (unsigned long)size, strerror(e));
    answer(id, r.tag, -e, nullptr, 0);
    return;
  }
  c.area.p = static_cast<uint8_t*>(p);
  c.area.keep = std::shared_ptr<void>(p, [size](void* q) { munmap(q, size); });
  c.area_size = size;
  printf("shared area of %lu bytes mapped\n", (unsigned long)size);
  answer(id, r.tag, 0, nullptr, 0);
}

void stand_in::local_request(uint64_t id, local_conn& c, const kdrv::local_request& r, std::vector<uint8_t> data) {
  const auto op = static_cast<kdrv::local_op>(r.op);
  if (op == kdrv::local_op::share) {
    share_area(id, c, r);
    return;
  }
  if (op == kdrv::local_op::list) {
    std::vector<kdrv::local_device> l;
    for (const auto& d : s_.devices()) {
      auto q = s_.queue_depths().find(d.dev_id);
      l.push_back({d.local_minor, q == s_.queue_depths().end() ? 0 : q->second, d.dev_id, d.size});
    }
    answer(id, r.tag, 0, l.data(), l.size() * sizeof(l[0]));
    return;
  }
  if (op == kdrv::local_op::busy) {
    if (r.flags)
      busy_.insert(r.volume);
    else
      busy_.erase(r.volume);
    s_.set_busy(r.volume, r.flags != 0);
    printf("device %lu %s\n", (unsigned long)r.volume, r.flags ? "busy" : "not busy");
    answer(id, r.tag, 0, nullptr, 0);
    return;
  }
  // Without a daemon the requests wait for one (at most wait_ms_).
  if (op == kdrv::local_op::load) {
    start_load(id, r, data);
    return;
  }
  if (op == kdrv::local_op::raw) {
    tqd::rdwr_in rec;
    if (data.size() != sizeof(rec)) {
      answer(id, r.tag, -EINVAL, nullptr, 0);
      return;
    }
    memcpy(&rec, data.data(), sizeof(rec));
    printf("raw record: opcode %u minor %u offset %lu size %u flags %#x\n", rec.in.opcode, rec.rdwr.minor,
           (unsigned long)rec.rdwr.offset, rec.rdwr.size, rec.rdwr.flags);
    std::lock_guard g(io_mu_);
    io_.submit_raw(id, r.tag, rec);
    return;
  }
  const kdrv::tqd_dev_id* d = s_.find(r.volume);
  if (d == nullptr) {
    printf("local request op %u on volume %lu refused: no such device\n", r.op, (unsigned long)r.volume);
    answer(id, r.tag, -ENODEV, nullptr, 0);
    return;
  }
  auto q = s_.queue_depths().find(d->dev_id);
  const kdrv::device_info info{d->local_minor, d->size, q == s_.queue_depths().end() ? 128 : q->second};
  kdrv::outside_bytes area;
  if (r.flags & kdrv::local_in_area) {
    const uint64_t at = uint64_t(r.area_page) * 4096;
    if (c.area.p == nullptr || (op != kdrv::local_op::read && op != kdrv::local_op::write) || at > c.area_size ||
        r.len > c.area_size - at) {
      printf("local request op %u of %u bytes on volume %lu refused: outside the client's shared area\n", r.op,
             r.len, (unsigned long)r.volume);
      answer(id, r.tag, -EINVAL, nullptr, 0);
      return;
    }
    area = {c.area.p + at, c.area.keep};
  }
  int rc;
  std::string why;
  {
    std::lock_guard g(io_mu_);
    rc = io_.submit(id, r, info, std::move(data), std::move(area), &why);
  }
  if (rc < 0) {
    printf("local request op %u of %u bytes at %lu on volume %lu refused: %s\n", r.op, r.len,
           (unsigned long)r.offset, (unsigned long)r.volume, why.c_str());
    answer(id, r.tag, rc, nullptr, 0);
  }
}

// Takes the whole requests among the bytes in.
void stand_in::local_take(uint64_t id, local_conn& c) {
  while (c.in_len - c.in_at >= sizeof(kdrv::local_request)) {
    const uint8_t* at = c.in.get() + c.in_at;
    kdrv::local_request r;
    memcpy(&r, at, sizeof(r));
    const bool carries = kdrv::local_carries(r);
    if (carries && r.len > kdrv::local_max_len) {
      printf("local client sent a request of %u bytes: connection closed\n", r.len);
      c.dead = true;
      return;
    }
    const size_t need = sizeof(r) + (carries ? r.len : 0);
    if (c.in_len - c.in_at < need) break;
    std::vector<uint8_t> data(at + sizeof(r), at + need);
    c.in_at += need;
    local_request(id, c, r, std::move(data));
  }
  if (c.in_at == c.in_len) c.in_at = c.in_len = 0;
}

void stand_in::local_input(uint64_t id, local_conn& c) {
  // Straight into the connection's buffer, room for a whole request at a
  // time; the untaken bytes move to the front before it grows.
  const size_t room = kdrv::local_max_len + sizeof(kdrv::local_request);
  for (;;) {
    if (c.in_cap - c.in_len < room) {
      const size_t keep = c.in_len - c.in_at;
      if (c.in_at > 0 && c.in_cap - keep >= room) {
        memmove(c.in.get(), c.in.get() + c.in_at, keep);
      } else {
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[keep + 2 * room]);
        if (keep) memcpy(bigger.get(), c.in.get() + c.in_at, keep);
        c.in = std::move(bigger);
        c.in_cap = keep + 2 * room;
      }
      c.in_len = keep;
      c.in_at = 0;
    }
    iovec iov{c.in.get() + c.in_len, c.in_cap - c.in_len};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 4)];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    const ssize_t k = recvmsg(c.fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (k > 0) {
      c.in_len += static_cast<size_t>(k);
      for (cmsghdr* h = CMSG_FIRSTHDR(&m); h != nullptr; h = CMSG_NXTHDR(&m, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
        const size_t n = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
          int f;
          memcpy(&f, CMSG_DATA(h) + i * sizeof(int), sizeof(int));
          c.fds.push_back(f);
        }
      }
      // A client that floods descriptors gets them closed.
      while (c.fds.size() > 4) {
        close(c.fds.front());
        c.fds.pop_front();
      }
    }
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) break;
    if (k <= 0) {
      c.dead = true;
      return;
    }
    local_take(id, c);
    if (c.dead) return;
  }
}

void stand_in::start_load(uint64_t id, const kdrv::local_request& r, const std::vector<uint8_t>& args) {
  auto refuse = [&](int err, const std::string& why) {
    printf("load run refused: %s\n", why.c_str());
    answer(id, r.tag, -err, why.data(), why.size());
  };
  if (load_) return refuse(EBUSY, "a load run is in progress");
  std::string err;
  std::unique_ptr<kdrv::driver_load> l = kdrv::driver_load::make(std::string(args.begin(), args.end()), err);
  if (!l) return refuse(EINVAL, err);
  const kdrv::tqd_dev_id* d = s_.find(l->volume());
  if (d == nullptr) return refuse(ENODEV, "volume " + std::to_string(l->volume()) + " has no device");
  if (!l->start(d->size, err)) return refuse(EINVAL, err);
  auto q = s_.queue_depths().find(d->dev_id);
  load_dev_ = {d->local_minor, d->size, q == s_.queue_depths().end() ? 128 : q->second};
  load_ = std::move(l);
  load_client_ = id;
  load_tag_ = r.tag;
  load_in_flight_ = 0;
  printf("load run of volume %lu inside the driver: %u slots\n", (unsigned long)load_->volume(), load_->slots());
  for (uint32_t s = 0; s < load_->slots(); ++s) load_in_flight_ += load_issue(s);
  // A run that started nothing ends on the next step.
}

bool stand_in::load_issue(uint32_t slot) {
  kdrv::driver_load::request q;
  if (!load_->next(slot, q)) return false;
  int rc;
  if (q.flush) {
    // An empty write with the flush bit, as the block layer sends a flush.
    const kdrv::local_request r{static_cast<uint32_t>(kdrv::local_op::flush), 0, slot, load_->volume(), 0, 0, 0};
    std::lock_guard g(io_mu_);
    rc = io_.submit(load_id, r, load_dev_, {});
  } else {
    const auto op = q.read ? kdrv::local_op::read : kdrv::local_op::write;
    const kdrv::local_request r{static_cast<uint32_t>(op), kdrv::local_in_area, slot, load_->volume(), q.offset, q.len, 0};
    std::lock_guard g(io_mu_);
    rc = io_.submit(load_id, r, load_dev_, {}, {q.bytes, load_->keep()});
  }
  if (rc < 0) {
    load_->done(slot, rc);
    return false;
  }
  return true;
}

void stand_in::load_step() {
  if (!load_) return;
  std::vector<std::pair<uint32_t, int32_t>> ended;
  {
    std::lock_guard g(load_mu_);
    ended.swap(load_ended_);
  }
  for (const auto& [slot, status] : ended) {
    if (slot >= load_->slots() || load_in_flight_ == 0) {
      printf("load run: an answer for slot %u that has no request in flight: ignored\n", slot);
      continue;
    }
    --load_in_flight_;
    load_->done(slot, status);
    load_in_flight_ += load_issue(slot);
  }
  if (load_in_flight_ > 0) return;
  std::string text;
  const int rc = load_->report(text);
  printf("load run ended: %s", text.c_str());
  answer(load_client_, load_tag_, rc, text.data(), text.size());
  load_.reset();
}

void stand_in::daemon_input() {
  // Everything the daemon has sent so far, up to a packet per slot, in one
  // call: its workers wait for the answers to their data requests, and at
  // queue depth 32 its replies come a dozen at a time (a recv each was most
  // of this thread's system calls). Each slot has room for the largest
  // message the driver takes; the kernel fills only what a packet holds.
  static constexpr unsigned slots = 64;
  static uint8_t bufs[slots][data_buf_size];
  static iovec iov[slots];
  static mmsghdr m[slots];
  for (unsigned i = 0; i < slots; ++i) {
    iov[i] = {bufs[i], data_buf_size};
    m[i] = {};
    m[i].msg_hdr.msg_iov = &iov[i];
    m[i].msg_hdr.msg_iovlen = 1;
  }
  // MSG_TRUNC: each packet's own length, even past its slot.
  const int got = recvmmsg(cfd_, m, slots, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  if (got < 0) {
    if (errno != EAGAIN && errno != EINTR) daemon_gone();
    return;
  }
  for (int i = 0; i < got && cfd_ >= 0; ++i) {
    const size_t n = m[i].msg_len;
    if (n == 0) {
      // The connection ended (every slot after it reads the same).
      daemon_gone();
    } else if (n > data_buf_size || (m[i].msg_hdr.msg_flags & MSG_TRUNC)) {
      printf("message of %zu bytes larger than any the driver takes: dropped\n", n);
    } else {
      daemon_message(bufs[i], n);
    }
  }
}

int stand_in::run(int sfd, int lfd, int local_fd) {
  std::vector<pollfd> p;
  std::vector<uint64_t> ids;
  int rc = 0;
  for (;;) {
    load_step();
    flush_records();
    flush_locals();
    p.assign({{sfd, POLLIN, 0},
              {cfd_ >= 0 ? cfd_ : lfd, POLLIN, 0},
              {local_fd, POLLIN, 0},
              {data_lfd_, POLLIN, 0},
              {wake_fd_, POLLIN, 0},
              {writes_lfd_, POLLIN, 0}});
    const size_t first_local = p.size();
    ids.clear();
    for (auto it = locals_.begin(); it != locals_.end();) {
      local_answers& a = *it->second.answers;
      std::unique_lock ga(a.mu);
      if (it->second.dead || a.dead) {
        ga.unlock();
        close_local(it->first, it->second);
        it = locals_.erase(it);
        continue;
      }
      short ev = POLLIN;
      if (a.out_at < a.out.size()) ev |= POLLOUT;
      ga.unlock();
      p.push_back({it->second.fd, ev, 0});
      ids.push_back(it->first);
      ++it;
    }
    // The log is written out only when nothing is ready: under load every
    // block request logs a line or two, and a write per line would be one
    // more system call per request. Whoever watches the log sees each line
    // at the latest once the main thread idles (a data thread that logs
    // while it idles writes its line out itself).
    // With nothing buffered the look ahead is skipped: the wait below
    // returns at once when something is ready, and that look was a second
    // poll in every round of a busy driver.
    int ready = __fpending(stdout) > 0 ? poll(p.data(), p.size(), 0) : 0;
    if (ready == 0) {
      // Without a daemon, woken when the first waiting request's time is up.
      int timeout = -1;
      {
        std::lock_guard g(io_mu_);
        if (const uint64_t first = io_.first_wait(); first != 0) {
          const uint64_t now = now_ms(), due = first + wait_ms_;
          timeout = due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 60000));
        }
      }
      // Set before the log is written out: a data thread's line either
      // goes out with it or sees the flag and writes itself.
      main_idle_.store(true);
      fflush(stdout);
      ready = poll(p.data(), p.size(), timeout);
      main_idle_.store(false);
    }
    {
      size_t expired;
      {
        std::lock_guard g(io_mu_);
        expired = io_.expire(now_ms(), wait_ms_);
      }
      if (expired > 0) {
        printf("%zu requests waited %lu s for a daemon: answered -EIO\n", expired, (unsigned long)(wait_ms_ / 1000));
        deliver_finished();
      }
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      rc = 1;
      break;
    }
    if (p[0].revents) break;
    if (p[4].revents) {
      uint64_t v;
      while (::read(wake_fd_, &v, sizeof(v)) > 0) {
      }
      // Cleared before the table is looked at: a request finished from here
      // on wakes the next round.
      wake_pending_.store(false, std::memory_order_release);
      reap_data(false);
      deliver_finished();
    }
    if (p[1].revents) {
      if (cfd_ < 0) {
        cfd_ = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd_ >= 0) daemon_connected();
      } else {
        daemon_input();
      }
    }
    if (local_fd >= 0 && p[2].revents) {
      const int c = accept4(local_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        local_conn& l = locals_[next_local_];
        l.fd = c;
        l.answers->fd = c;
        std::lock_guard g(answers_mu_);
        answers_[next_local_++] = l.answers;
      }
    }
    if (data_lfd_ >= 0 && p[3].revents) data_connected();
    if (writes_lfd_ >= 0 && p[5].revents) writes_connected();
    for (size_t i = first_local; i < p.size(); ++i) {
      auto it = locals_.find(ids[i - first_local]);
      if (it == locals_.end()) continue;
      if (p[i].revents & POLLOUT) {
        std::lock_guard g(it->second.answers->mu);
        if (it->second.answers->fd >= 0) local_output(*it->second.answers);
      }
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) local_input(it->first, it->second);
    }
  }
  if (cfd_ >= 0) close(cfd_);
  reap_data(true);
  for (auto& [id, c] : locals_) close_local(id, c);
  printf("messages: %lu from the daemon, %lu to it, %lu record packets (%lu records)\n",
         (unsigned long)from_daemon_.load(), (unsigned long)to_daemon_.load(), (unsigned long)record_packets_,
         (unsigned long)io_.sent());
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && !strcmp(argv[1], "client")) return kdrv::client_main(argc - 1, argv + 1);
  if (argc > 1 && !strcmp(argv[1], "load")) return kdrv::load_main(argc - 1, argv + 1);
  std::string path = "/dev/tqd/tqd-control";
  std::string local;
  uint32_t version = 10;
  kdrv::init_mode mode = kdrv::init_mode::message;
  int ready_fd = -1;
  uint64_t wait_ms = 60000;
  bool data_connections = true;
  bool writes_table = true;
  bool verbose = false;
  std::vector<uint64_t> busy;
  std::vector<kdrv::tqd_dev_id> devices;
  std::map<uint32_t, int64_t> refusals;
  // "A:B" as two numbers.
  auto pair_of = [](const char* v, uint64_t& a, uint64_t& b) {
    char* end = nullptr;
    errno = 0;
    a = strtoull(v, &end, 10);
    if (errno || end == v || *end != ':' || *v == '-') return false;
    const char* w = end + 1;
    b = strtoull(w, &end, 10);
    return !errno && end != w && *end == 0 && *w != '-';
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--verbose") {
      verbose = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    uint32_t n;
    if (a == "--socket") {
      path = v;
    } else if (a == "--local") {
      local = v;
    } else if (a == "--data" && (!strcmp(v, "on") || !strcmp(v, "off"))) {
      data_connections = !strcmp(v, "on");
    } else if (a == "--writes" && (!strcmp(v, "on") || !strcmp(v, "off"))) {
      writes_table = !strcmp(v, "on");
    } else if (a == "--version" && parse_u32(v, n)) {
      version = n;
    } else if (a == "--init" && (!strcmp(v, "message") || !strcmp(v, "ioctl"))) {
      mode = strcmp(v, "ioctl") ? kdrv::init_mode::message : kdrv::init_mode::ioctl;
    } else if (a == "--busy" && parse_u32(v, n)) {
      busy.push_back(n);
    } else if (a == "--wait-daemon" && parse_u32(v, n) && n <= 86400) {
      wait_ms = uint64_t(n) * 1000;
    } else if (a == "--ready-fd" && parse_u32(v, n) && n < 1024) {
      ready_fd = static_cast<int>(n);
    } else if (uint64_t x, y; a == "--device" && pair_of(v, x, y) && y > 0 && y % 4096 == 0 &&
                              devices.size() + 1 < tqd::minor_slots) {
      devices.push_back({static_cast<uint32_t>(devices.size() + 1), 0, x, y});
    } else if (uint64_t x, y; a == "--refuse" && pair_of(v, x, y) && x <= 0xffffffffULL && y > 0 && y < 4096) {
      refusals[static_cast<uint32_t>(x)] = -static_cast<int64_t>(y);
    } else {
      usage();
    }
  }
  // Fully buffered: the serving loop writes the log out before it waits.
  setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  signal(SIGPIPE, SIG_IGN);

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);

  const int lfd = listen_unix(path, SOCK_SEQPACKET);
  if (sfd < 0 || lfd < 0) {
    fprintf(stderr, "tq-kdrv: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  int local_fd = -1;
  if (!local.empty()) {
    local_fd = listen_unix(local, SOCK_STREAM);
    // The driver itself still runs: only tests and the demo lose their way in.
    if (local_fd < 0) printf("local interface not available at %s: %s\n", local.c_str(), strerror(errno));
  }
  printf("tq-kdrv listening on %s, protocol version %u, %s init\n", path.c_str(), version,
         mode == kdrv::init_mode::message ? "message" : "ioctl");
  if (local_fd >= 0) printf("local interface on %s\n", local.c_str());
  const std::string data_path = path + ".data";
  int data_fd = -1;
  if (data_connections) {
    data_fd = listen_unix(data_path, SOCK_SEQPACKET);
    // The daemon then sends its read-data messages and read replies over the
    // control socket.
    if (data_fd < 0) printf("data connections not offered at %s: %s\n", data_path.c_str(), strerror(errno));
  }
  if (data_fd >= 0) printf("data connections on %s\n", data_path.c_str());
  const std::string writes_path = path + ".writes";
  int writes_fd = -1;
  if (writes_table) {
    writes_fd = listen_unix(writes_path, SOCK_SEQPACKET);
    if (writes_fd < 0) printf("table of writes not offered at %s: %s\n", writes_path.c_str(), strerror(errno));
  } else {
    // A socket left there by an earlier run would send the daemon to a
    // stand-in that no longer answers.
    struct stat st;
    if (lstat(writes_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(writes_path.c_str());
  }

  stand_in s(version, mode, busy, std::move(devices), std::move(refusals), wait_ms, verbose);
  s.set_data_listener(data_fd);
  if (writes_fd >= 0) {
    if (s.set_writes_listener(writes_fd)) {
      printf("table of writes on %s\n", writes_path.c_str());
    } else {
      printf("table of writes not made: not offered\n");
      close(writes_fd);
      unlink(writes_path.c_str());
      writes_fd = -1;
    }
  }
  fflush(stdout);
  if (ready_fd >= 0) {
    if (write(ready_fd, "ready\n", 6) != 6) fprintf(stderr, "tq-kdrv: ready write failed\n");
    close(ready_fd);
  }
  const int rc = s.run(sfd, lfd, local_fd);
  close(lfd);
  unlink(path.c_str());
  if (data_fd >= 0) {
    close(data_fd);
    unlink(data_path.c_str());
  }
  if (writes_fd >= 0) {
    close(writes_fd);
    unlink(writes_path.c_str());
  }
  if (local_fd >= 0) {
    close(local_fd);
    unlink(local.c_str());
  }
  printf("tq-kdrv stopped\n");
  return rc;
}
