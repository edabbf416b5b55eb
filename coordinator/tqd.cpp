/*
 * Connects the daemon to the block driver through one control channel. init or init_fd opens the
 * channel and publishes it as the current one, enumerate learns the driver's devices, and init_io
 * registers the channel with the worker pool. Requests then come in through run, are checked and
 * queued by schedule_requests, and reach the installed handler through run_request. Results go
 * back with status_reply or read_replyv, while read_write_data fetches the bytes of a write.
 * Attaching, removing and resizing devices are messages in the other direction, each answered by
 * the result of its own call.
 */
#include "coordinator/tqd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "coordinator/device.h"
#include "runtime/dprintf.h"
#include "runtime/sm.h"
#include "runtime/thread_pool.h"
#include "runtime/tq_assert.h"
#include "trace/tq_request_tp.h"

namespace tqd {

std::atomic<Tqd*> Tqd::current_{nullptr};

namespace {
// Until the data path serves kernel requests, a queued one is answered
// not_supported.
void answer_not_supported(Tqd& channel, repl::coordinator::Device*, const rdwr_in& rec) {
  channel.status_reply(rec.in.unique, tq::Status(-95));
}

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

constexpr uint32_t builtin_min_version = 7;
constexpr uint32_t builtin_max_version = 10;
}  // namespace

// Never null: set_request_handler turns a null handler back into this default, so run_request can
// call it unchecked.
std::atomic<Tqd::request_handler> Tqd::handler_{&answer_not_supported};

alert_throttle::alert_throttle(clock_fn clock) : clock_(clock ? clock : &system_now) {}

// Lets one call through per period, whatever thread it comes from. A refused call does not move
// next_: after one admitted at time t, calls are refused until t + period, and one at exactly that
// time passes.
bool alert_throttle::admit() {
  const auto now = clock_();
  std::lock_guard g(mu_);
  if (raised_ && now < next_) return false;
  raised_ = true;
  next_ = now + period;
  return true;
}

alert_throttle& alert_throttle::process() {
  static alert_throttle one;
  return one;
}

Tqd::Tqd(alert_throttle* throttle)
    : epoll_item_(&Tqd::process_control_fd, this), throttle_(throttle ? *throttle : alert_throttle::process()) {
  if (const char* v = getenv("RUK_MIN_DRIVER_VERSION")) min_version_ = static_cast<uint32_t>(atoi(v));
  LOG_INFO("Using driver version min: %d max: %d", min_version_, max_version_);
}

Tqd::~Tqd() {
  Tqd* self = this;
  // Withdraws this channel only if it is still the current one; a channel published later stays.
  // self is a local copy because a failed exchange overwrites it.
  current_.compare_exchange_strong(self, nullptr);
}

void Tqd::set_request_handler(request_handler h) { handler_.store(h ? h : &answer_not_supported); }

void Tqd::run_request(repl::coordinator::Device* dev, const rdwr_in& rec) {
  Tqd* t = current();
  if (t == nullptr) {
    LOG_ERROR("%s: kernel request %lu with no channel: dropped\n", "tqd", (unsigned long)rec.in.unique);
    return;
  }
  handler_.load()(*t, dev, rec);
}

tq::Status Tqd::init(const std::string& control_dev, minor_map& dm, const runtime_config&) {
  const int rc = io_.open(control_dev);
  if (rc < 0) {
    LOG_ERROR("%s: can't open %s: %d(%s)\n", "init", control_dev.c_str(), -rc, strerror(-rc));
    return tq::Status(rc);
  }
  dm_ = &dm;
  // Published last and with release order, so that io_ and dm_ are set before another thread can
  // find the channel through current_.
  current_.store(this, std::memory_order_release);
  return tq::Status::ok;
}

tq::Status Tqd::init_fd(unique_fd fd, transport::form f, minor_map& dm) {
  const int rc = io_.adopt(std::move(fd), f);
  TQ_ASSERT(rc == 0);
  dm_ = &dm;
  current_.store(this, std::memory_order_release);
  return tq::Status::ok;
}

bool Tqd::version_ok(uint32_t v, const char* who) const {
  if (v >= min_version_ && v <= max_version_) return true;
  LOG_ERROR("%s: version unsupported - kernel version %d TQD version supported%d-%d\n", who, v,
            builtin_min_version, builtin_max_version);
  return false;
}

// Asks through the ioctl first and falls back to reading an init message when the call fails with
// ENOTTY, the errno for an ioctl the device does not know. On failure status holds the reason and
// both lists are empty.
Tqd::enumeration Tqd::enumerate() {
  enumeration out{tq::Status::ok, {}, {}};
  auto args = std::make_unique<tqd_ioctl_init_args>();
  memset(args.get(), 0, sizeof(*args));
  const long rc = io_.ioctl_init(*args);
  if (rc < 0) {
    const int err = errno;
    if (err == ENOTTY) return enumerate_v1();
    LOG_ERROR("%s: init ioctl failed: %d(%s)", "enumerate", err, strerror(err));
    out.status = tq::Status(-err);
    return out;
  }
  if (rc < static_cast<long>(sizeof(tqd_init_in))) {
    LOG_ERROR("%s: init ioctl result %ld too short", "enumerate", rc);
    out.status = tq::Status::invalid_value;
    return out;
  }
  if (!version_ok(args->hdr.version, "enumerate")) {
    out.status = tq::Status::invalid_value;
    return out;
  }
  const uint64_t n = args->hdr.num_devices;
  if (n > max_init_devices || static_cast<uint64_t>(rc) != sizeof(tqd_init_in) + n * sizeof(tqd_dev_id)) {
    LOG_ERROR("%s: read_bytes mismatch: num_devices: %d read: %lu", "enumerate", args->hdr.num_devices,
              (unsigned long)rc);
    out.status = tq::Status::invalid_value;
    return out;
  }
  out.devices.assign(args->devices, args->devices + n);
  return out;
}

// One read can bring more than the init message. The head and the ids land in separate buffers,
// the ids become devices, and the bytes that follow them are handed back in pending. The driver
// gets its reply only when all checks have passed.
Tqd::enumeration Tqd::enumerate_v1() {
  enumeration out{tq::Status::ok, {}, {}};
  uint8_t head[init_message_head];
  std::vector<uint8_t> body(sizeof(tqd_dev_id) * max_init_devices);
  iovec iov[2] = {{head, sizeof(head)}, {body.data(), body.size()}};
  const ssize_t n = io_.readv(iov, 2);
  if (n < 0) {
    out.status = tq::Status(static_cast<int32_t>(n));
    return out;
  }
  if (n < static_cast<ssize_t>(init_message_head)) {
    LOG_ERROR("%s: init message of %zd bytes too short\n", "enumerate_v1", n);
    out.status = tq::Status::invalid_value;
    return out;
  }
  fuse_in_header h;
  tqd_init_in init;
  memcpy(&h, head, sizeof(h));
  memcpy(&init, head + sizeof(h), sizeof(init));
  if (h.opcode != TQD_INIT) {
    LOG_ERROR("%s: opcode != TQD_INIT\n", "enumerate_v1");
    out.status = tq::Status::invalid_value;
    return out;
  }
  if (!version_ok(init.version, "enumerate_v1")) {
    out.status = tq::Status::invalid_value;
    return out;
  }
  const uint64_t init_size = init_message_head + uint64_t(init.num_devices) * sizeof(tqd_dev_id);
  // This also bounds num_devices: n cannot exceed the head plus max_init_devices ids, so a larger
  // count fails here, before the ids are copied out of body.
  if (static_cast<uint64_t>(n) < init_size) {
    LOG_ERROR("%s: read_bytes mismatch: num_devices: %d read: %lu", "enumerate_v1", init.num_devices,
              (unsigned long)n);
    out.status = tq::Status::invalid_value;
    return out;
  }
  if (h.len != init_size) {
    LOG_ERROR("%s: init size mismatch %d %ld\n", "enumerate_v1", h.len, (long)init_size);
    out.status = tq::Status::invalid_value;
    return out;
  }
  const auto* devs = reinterpret_cast<const tqd_dev_id*>(body.data());
  out.devices.assign(devs, devs + init.num_devices);
  const size_t dev_bytes = init.num_devices * sizeof(tqd_dev_id);
  out.pending.assign(body.begin() + static_cast<ptrdiff_t>(dev_bytes),
                     body.begin() + static_cast<ptrdiff_t>(n - init_message_head));
  status_reply(h.unique, tq::Status::ok);
  return out;
}

void Tqd::init_io() {
  if (polled_ || !io_.is_open()) return;
  StateMachine::engine_.pool().add_driver_instance(*this);
  polled_ = true;
}

// The flag is raised first so that run ends its loop and resume_requests cannot register the
// channel again. Once current_ is cleared, run_request and the gathered replies no longer find
// this channel.
void Tqd::shutdown() {
  terminating_.store(true);
  if (polled_) {
    StateMachine::engine_.pool().del_driver_instance(*this);
    polled_ = false;
  }
  Tqd* self = this;
  current_.compare_exchange_strong(self, nullptr);
}

// Only the reading stops. The channel stays current, so requests already queued can still be
// answered, and resume_requests can undo the stop. The exchange makes a repeated call do nothing.
void Tqd::stop_requests() {
  if (requests_stopped_.exchange(true)) return;
  if (polled_) {
    StateMachine::engine_.pool().del_driver_instance(*this);
    polled_ = false;
  }
}

void Tqd::resume_requests() {
  if (!requests_stopped_.exchange(false)) return;
  if (!polled_ && !terminating_.load()) {
    StateMachine::engine_.pool().add_driver_instance(*this);
    polled_ = true;
  }
}

void Tqd::process_control_fd(void* data, tq::epoll_item&) { static_cast<Tqd*>(data)->run(); }

// Reads until the channel has nothing left, looking at both stop flags between batches, so a stop
// takes effect after the batch in hand. An interrupted read is repeated, EAGAIN and ENODEV end the
// turn quietly, and any other error ends the process.
void Tqd::run() {
  alignas(rdwr_in) uint8_t buf[max_records_per_read * sizeof(rdwr_in)];
  while (!requests_stopped_.load(std::memory_order_relaxed) && !terminating_.load(std::memory_order_relaxed)) {
    const ssize_t n = io_.read(buf, sizeof(buf));
    if (n == -EINTR) continue;
    if (n == -EAGAIN || n == -ENODEV) return;
    if (n < 0) {
      LOG_ERROR("%s: read of the control device failed: %d(%s)\n", "tqd", static_cast<int>(-n),
                strerror(static_cast<int>(-n)));
      abort();
    }
    // A read of nothing means the driver has nothing more now.
    if (n == 0) return;
    reads_.fetch_add(1, std::memory_order_relaxed);
    schedule_requests(buf, static_cast<size_t>(n));
  }
}

// The verdict is 1 for a request to queue; 0 or a negated errno is sent as the reply at once. The
// caller uses dev only when the verdict is 1.
int Tqd::check_record(const rdwr_in& r, repl::coordinator::Device*& dev) {
  const uint32_t op = r.in.opcode;
  const uint64_t unique = r.in.unique;
  if (op != TQD_WRITE && op != TQD_READ && op != TQD_DISCARD) {
    LOG_ERROR("%s: request %lu with opcode %u refused\n", "schedule_requests", (unsigned long)unique, op);
    return -22;
  }
  dev = dm_ ? dm_->find_minor_ptr(r.rdwr.minor) : nullptr;
  if (dev == nullptr) return -2;
  const uint64_t size = r.rdwr.size;
  const bool flush_or_fua = (r.rdwr.flags & (flag_flush | flag_fua)) != 0;
  // With nothing to move and nothing to flush, the request is answered as a success. A zero-length
  // request with flush or FUA goes on, but only as a write.
  if (size == 0 && !flush_or_fua) return 0;
  if (size == 0 && op != TQD_WRITE) {
    LOG_ERROR("%s: request %lu: zero-length opcode %u with flags %#x refused\n", "schedule_requests",
              (unsigned long)unique, op, r.rdwr.flags);
    return -22;
  }
  const uint64_t dev_size = dev->state()->block_state().size.to_ulong();
  const uint64_t align = op == TQD_DISCARD ? discard_align : request_align;
  // The offset is compared with the device size before it is subtracted from it, so the difference
  // cannot wrap. On a device of 1,048,576 bytes, a request of 8192 bytes at offset 1,044,480 has
  // only 4096 bytes left and is refused.
  if (r.rdwr.offset % align != 0 || size % align != 0 || size > max_request_bytes ||
      r.rdwr.offset > dev_size || size > dev_size - r.rdwr.offset) {
    LOG_ERROR("%s: request %lu: offset %lu size %lu outside the block rules of a device of %lu bytes\n",
              "schedule_requests", (unsigned long)unique, (unsigned long)r.rdwr.offset, (unsigned long)size,
              (unsigned long)dev_size);
    return -22;
  }
  if (op != TQD_READ && dev->readonly()) return -5;
  return 1;
}

// Refused records are answered here; the others go to the scheduler in one call, followed by one
// wake-up for all of them. Of a read of two and a half records, two are handled.
void Tqd::schedule_requests(const uint8_t* buf, size_t size) {
  const size_t whole = size - size % sizeof(rdwr_in);
  if (whole != size)
    LOG_ERROR("%s: %zu bytes after the last whole record dropped\n", "schedule_requests", size - whole);
  // The records to queue, checked first and then queued in one step.
  struct accepted {
    repl::coordinator::Device* dev;
    uint32_t at;  // byte offset of the record in buf
  };
  accepted ok[max_records_per_read];
  size_t count = 0;
  for (size_t at = 0; at < whole && count < max_records_per_read; at += sizeof(rdwr_in)) {
    rdwr_in r;
    memcpy(&r, buf + at, sizeof(r));
    repl::coordinator::Device* dev = nullptr;
    const int verdict = check_record(r, dev);
    if (verdict != 1) {
      status_reply(r.in.unique, tq::Status(verdict));
      continue;
    }
    ok[count++] = accepted{dev, uint32_t(at)};
  }
  // buf is on the stack of run and ok holds only offsets into it, so the scheduler is given a copy
  // of each record.
  req::RequestScheduler::instance().emplace_n(count, [&](size_t i) {
    rdwr_in r;
    memcpy(&r, buf + ok[i].at, sizeof(r));
    return std::pair<repl::coordinator::Device*, rdwr_in>(ok[i].dev, r);
  });
  if (count > 0) {
    queued_.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
    StateMachine::engine_.pool().wake_up_workers(static_cast<long>(count));
  }
}

namespace {
struct held_reply {
  uint64_t id;
  int32_t status;
};
// A worker's turn at a reply a thread that may not wait could not write.
void write_held_reply(void* p) {
  // Takes ownership of the heap copy made in write_status_replies. The channel is looked up anew;
  // when none is current, the reply is freed unsent.
  std::unique_ptr<held_reply> r(static_cast<held_reply*>(p));
  if (Tqd* channel = Tqd::current()) channel->status_reply(r->id, tq::Status(r->status));
}

// The status replies this thread's open wake batch gathered for `channel`
// (the current one): sent when the batch ends. At queue depth 32 a
// messaging thread's round ends several writes, and a reply each was one
// sendmsg each on this side and one recv each on the driver's.
struct gathered_replies {
  Tqd* channel = nullptr;
  bool deferred = false;  // the batch's end will send them
  size_t n = 0;
  fuse_out_header h[transport::max_replies_per_call];
};
thread_local gathered_replies gathered;
}  // namespace

// With the seqpacket form, replies on the current channel are gathered until the thread's batch
// ends. When the batch-end call cannot be registered, or the gathering belongs to another channel,
// the reply is written at once. deferred records that the call is registered, so one batch
// registers it once.
void Tqd::status_reply(uint64_t id, tq::Status status) {
  if (!status.is_ok()) LOG_WARN("tqd reply with error %d (unique=%lu)", status.value(), (unsigned long)id);
  const fuse_out_header h{sizeof(h), status.value(), id};
  if (io_.kind() == transport::form::seqpacket && current() == this) {
    gathered_replies& g = gathered;
    if (!g.deferred && tq::thread_pool::defer_to_batch_end(&Tqd::send_gathered_replies, nullptr)) {
      g.deferred = true;
      g.channel = this;
    }
    if (g.deferred && g.channel == this) {
      g.h[g.n++] = h;
      // A full array goes out without waiting for the end of the batch: if the limit were 16, 20
      // replies would leave as 16 and then 4.
      if (g.n == transport::max_replies_per_call) {
        write_status_replies(g.h, g.n);
        g.n = 0;
      }
      return;
    }
  }
  write_status_replies(&h, 1);
}

void Tqd::send_gathered_replies(void*) {
  gathered_replies& g = gathered;
  // The thread's state is emptied before anything is sent or dropped, so the next batch registers
  // again and starts from zero. channel is only compared until it is known to be current.
  const size_t n = std::exchange(g.n, 0);
  Tqd* const channel = std::exchange(g.channel, nullptr);
  g.deferred = false;
  if (n == 0) return;
  // A channel shut down meanwhile is not written to: the driver keeps those
  // requests and sends them again to the next daemon.
  if (current() != channel) {
    LOG_WARN("%s: %zu replies dropped: the channel closed before they went\n", "status_reply", n);
    return;
  }
  channel->write_status_replies(g.h, n);
}

// One call may take only part of the replies: of 5 with 3 written, the next starts at h + 3 with 2
// left. A thread that may not wait passes the rest to workers one by one. They send through the
// current channel, which is why a channel that is not current waits here itself.
void Tqd::write_status_replies(const fuse_out_header* h, size_t n) {
  // A worker waits for the room; another thread hands the replies over.
  const bool may_wait = tq::thread_pool::current_worker_id() >= 0 || current() != this;
  size_t done = 0;
  while (done < n) {
    const ssize_t k = io_.write_replies(h + done, n - done, may_wait);
    if (k > 0) {
      done += static_cast<size_t>(k);
      continue;
    }
    if (k == -EAGAIN && !may_wait) {
      for (; done < n; ++done)
        StateMachine::engine_.pool().schedule_high_priority_work(&write_held_reply,
                                                                 new held_reply{h[done].unique, h[done].error});
      return;
    }
    LOG_ERROR("%s: reply to %lu not written whole: %zd\n", "status_reply", (unsigned long)h[done].unique, k);
    abort();
  }
}

// iov[0] belongs to this method: the caller puts the data from iov[1] on, iovcnt counts just those
// entries, and len is their total in bytes. An error reply is the header alone.
void Tqd::read_replyv(uint64_t id, tq::Status status, iovec* iov, int iovcnt, uint32_t len) {
  fuse_out_header h{sizeof(h), status.value(), id};
  int cnt = 1;
  if (status.is_ok()) {
    h.len = static_cast<uint32_t>(sizeof(h) + len);
    cnt = 1 + iovcnt;
  }
  iov[0] = {&h, sizeof(h)};
  if (cnt > 1 && io_.push_read_data(id, iov + 1, iovcnt)) {
    // The bytes are in the read's buffer already: the header alone goes,
    // with no answer awaited and no thread of the driver's woken but the
    // one that ends the request.
    const ssize_t n = io_.write_reply(iov, 1);
    // h.len still counts the data, although only the header is written here, hence the comparison
    // with sizeof(h).
    if (n != static_cast<ssize_t>(sizeof(h))) {
      LOG_ERROR("%s: reply to %lu not written whole: %zd of %zu\n", "read_replyv", (unsigned long)id, n, sizeof(h));
      abort();
    }
    return;
  }
  const ssize_t n = cnt == 1 ? io_.write_reply(iov, 1) : io_.write_read_reply(iov, cnt);
  if (n != static_cast<ssize_t>(h.len)) {
    LOG_ERROR("%s: reply to %lu not written whole: %zd of %u\n", "read_replyv", (unsigned long)id, n, h.len);
    abort();
  }
}

tq::Status Tqd::read_write_data(io::data_desc data, uint32_t offset, uint64_t id) {
  // From the driver stand-in's table of writes when it holds this one: the
  // worker copies the bytes itself, with no message and no wait.
  switch (io_.pull_write_data(id, offset, data.iov(), data.iovcnt())) {
    case transport::pulled::copied:
      return tq::Status::ok;
    case transport::pulled::refused:
      LOG_ERROR("%s: data of request %lu refused: the driver's entry does not hold it\n", "read_write_data",
                (unsigned long)id);
      return tq::Status::io_error;
    case transport::pulled::absent:
      break;
  }
  // The message carries the iovec array, not the data: the driver learns the buffers' addresses
  // and copies the bytes there, so the buffers must stay valid until the call returns.
  const uint32_t body = static_cast<uint32_t>(sizeof(tqd_read_data_out) + sizeof(iovec) * data.iovcnt());
  // As in a FUSE notification, unique is 0 and the error field holds the message code; attach,
  // remove, update_size and fastpath_supported build their headers the same way.
  fuse_out_header h{static_cast<uint32_t>(sizeof(h) + body), static_cast<int32_t>(TQD_READ_DATA), 0};
  tqd_read_data_out out{id, data.iovcnt(), offset};
  iovec iov[3] = {{&h, sizeof(h)},
                  {&out, sizeof(out)},
                  {const_cast<iovec*>(data.iov()), sizeof(iovec) * static_cast<size_t>(data.iovcnt())}};
  const long rc = io_.write_data_message(iov, 3);
  if (rc < 0) {
    // The driver refused (an id it does not hold, a range past the request)
    // or went away: that write fails, the daemon goes on.
    LOG_ERROR("%s: data of request %lu not copied: %ld\n", "read_write_data", (unsigned long)id, rc);
    return tq::Status::io_error;
  }
  return tq::Status::ok;
}

tq::Status Tqd::attach(const tq::intrusive_ptr<repl::coordinator::Device>& dev, uint32_t& minor) {
  return attach(dev->id(), dev->state()->block_state().size.to_ulong(), dev->queue_depth(), minor);
}

// A negative result is a negated errno and leaves minor untouched; otherwise the result itself is
// the minor number, and 0 is a valid one.
tq::Status Tqd::attach(dm::dev_id id, uint64_t size, uint32_t queue_depth, uint32_t& minor) {
  fuse_out_header h{sizeof(h) + sizeof(tqd_add_out), static_cast<int32_t>(TQD_ADD), 0};
  tqd_add_out out{uint64_t(id), size, static_cast<int32_t>(queue_depth), 0};
  iovec iov[2] = {{&h, sizeof(h)}, {&out, sizeof(out)}};
  const long rc = io_.write_message(iov, 2);
  if (rc < 0) return tq::Status(static_cast<int32_t>(rc));
  TQ_ASSERT(static_cast<unsigned long>(rc) <= 0xffffffffUL);
  minor = static_cast<uint32_t>(rc);
  return tq::Status::ok;
}

tq::Status Tqd::remove(dm::dev_id dev_id, bool force) {
  fuse_out_header h{sizeof(h) + sizeof(tqd_remove_out), static_cast<int32_t>(TQD_REMOVE), 0};
  tqd_remove_out out{};
  out.dev_id = uint64_t(dev_id);
  out.force = force;
  iovec iov[2] = {{&h, sizeof(h)}, {&out, sizeof(out)}};
  const long rc = io_.write_message(iov, 2);
  if (rc < 0) return tq::Status(static_cast<int32_t>(rc));
  return rc == 32 ? tq::Status::ok : tq::Status::io_error;
}

tq::Status Tqd::update_size(dm::dev_id dev_id, uint64_t size) {
  fuse_out_header h{sizeof(h) + sizeof(tqd_update_size), static_cast<int32_t>(TQD_UPDATE_SIZE), 0};
  tqd_update_size out{uint64_t(dev_id), size, 0, 0};
  iovec iov[2] = {{&h, sizeof(h)}, {&out, sizeof(out)}};
  const long rc = io_.write_message(iov, 2);
  if (rc < 0) return tq::Status(static_cast<int32_t>(rc));
  return rc == 40 ? tq::Status::ok : tq::Status::io_error;
}

void Tqd::driver_init_failed_alert(ClusterInterface& cluster) {
  if (throttle_.admit()) cluster.raise_alert(tq::AlertType::driver_init_failed, nullptr);
}

// Only bit 0 decides: a mask of 5 gives true and 6 gives false. A failed query counts as
// unsupported, so the caller needs no error path.
bool Tqd::fastpath_supported() {
  fuse_out_header h{sizeof(h), static_cast<int32_t>(TQD_GET_FEATURES), 0};
  iovec iov{&h, sizeof(h)};
  const long mask = io_.write_message(&iov, 1);
  if (mask < 0) {
    LOG_WARN("get features failed: %d\n", static_cast<int>(mask));
    return false;
  }
  LOG_INFO("get features returned %#x\n", static_cast<unsigned>(mask));
  return (mask & 1) != 0;
}

}  // namespace tqd

void req::record_traits<tqd::rdwr_in>::enqueued(uint64_t dev_id, const tqd::rdwr_in& r) {
  tracepoint(tq_request, enqueued, dm::dev_id(dev_id), &r);
}
