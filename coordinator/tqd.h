// tqd::Tqd: the daemon's side of the kernel block driver's control device,
// and the only code that reads or writes it. It learns the driver's version
// and existing devices at start (init ioctl, or the older init message),
// reads block requests as 80-byte records and queues them for the
// coordinator, answers them, has the driver copy write data into the
// daemon's buffers, and adds, removes and resizes kernel devices.
//
// Each engine start's DeviceManager owns one channel. The intake runs on
// one worker at a time (the worker pool polls control_fd()); replies and
// device messages may be sent from any thread after init. Driver records are
// checked: a malformed one is answered -22 with an ERROR line. A reply the
// driver does not take whole ends the process.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "control/engine/cluster_interface.h"
#include "control/engine/runtime_config.h"
#include "messaging/tqd_proto.h"
#include "coordinator/tqd_transport.h"
#include "messaging/net_types.h"
#include "runtime/epoll_item.h"
#include "runtime/intrusive_ptr.h"
#include "runtime/io_types.h"
#include "runtime/req_sched.h"
#include "runtime/status.h"

namespace repl::coordinator {
class Device;
class DeviceManager;
}  // namespace repl::coordinator

namespace tqd {

// What the intake needs of the device manager: the lock-free minor lookup.
class minor_map {
 public:
  virtual ~minor_map() = default;
  virtual repl::coordinator::Device* find_minor_ptr(uint64_t minor) const = 0;
};

// When the driver-init alert may be raised: at once the first time, then
// no sooner than a day after the last. The process has one, shared by every
// channel it makes, so that an engine started again (a BlockInit retried
// after a failed start) does not raise the alert again within the day.
// Tests give a channel a throttle of their own, with their own clock.
class alert_throttle {
 public:
  using clock_fn = std::chrono::system_clock::time_point (*)();
  static constexpr std::chrono::seconds period{86400};

  // `clock` replaces the system clock (tests).
  explicit alert_throttle(clock_fn clock = nullptr);
  // True when an alert may go now; the next one then waits a period.
  bool admit();
  // The one of the process.
  static alert_throttle& process();

 private:
  clock_fn clock_;
  std::mutex mu_;
  bool raised_ = false;                            // guarded by mu_
  std::chrono::system_clock::time_point next_;     // guarded by mu_
};

class Tqd {
 public:
  // Runs one queued kernel request on a worker.
  using request_handler = void (*)(Tqd& channel, repl::coordinator::Device* dev, const rdwr_in& rec);

  struct enumeration {
    tq::Status status;
    std::vector<tqd_dev_id> devices;
    std::vector<uint8_t> pending;  // records behind an older driver's init message
  };

  // `throttle` replaces the process's alert throttle (tests).
  explicit Tqd(alert_throttle* throttle = nullptr);
  ~Tqd();
  Tqd(const Tqd&) = delete;
  Tqd& operator=(const Tqd&) = delete;

  [[nodiscard]] tq::Status init(const std::string& control_dev, minor_map& dm, const runtime_config& conf);
  // The same over a descriptor already open (tests and benches).
  [[nodiscard]] tq::Status init_fd(unique_fd fd, transport::form f, minor_map& dm);
  enumeration enumerate();
  enumeration enumerate_v1();
  void init_io();
  void shutdown();
  void stop_requests();
  void resume_requests();

  static void process_control_fd(void* data, tq::epoll_item& item);
  void run();
  void schedule_requests(const uint8_t* buf, size_t size);

  // On a thread other than a worker (a messaging thread that ended the
  // request) a reply the driver has no room for now is handed to a worker,
  // which waits for the room: such a thread never blocks.
  // On the stand-in's socket, the replies a thread makes inside a wake
  // batch (a worker's item, a round of a messaging thread) go out together
  // when the batch ends or before the thread blocks, in one system call,
  // each still a message of its own; elsewhere each goes at once.
  void status_reply(uint64_t id, tq::Status status);
  // iov[0] is free for the header; iov[1..iovcnt] hold `len` data bytes.
  void read_replyv(uint64_t id, tq::Status status, iovec* iov, int iovcnt, uint32_t len);
  // Copies bytes [offset, offset + the iovecs' total) of write `id` from the
  // driver into `data`. An error (logged) fails that write alone.
  [[nodiscard]] tq::Status read_write_data(io::data_desc data, uint32_t offset, uint64_t id);
  [[nodiscard]] tq::Status attach(const tq::intrusive_ptr<repl::coordinator::Device>& dev, uint32_t& minor);
  [[nodiscard]] tq::Status attach(dm::dev_id id, uint64_t size, uint32_t queue_depth, uint32_t& minor);
  [[nodiscard]] tq::Status remove(dm::dev_id dev_id, bool force);
  [[nodiscard]] tq::Status update_size(dm::dev_id dev_id, uint64_t size);
  void driver_init_failed_alert(ClusterInterface& cluster);
  bool fastpath_supported();

  int control_fd() const { return io_.poll_fd(); }
  const transport& io_for_tests() const { return io_; }
  uint32_t min_version() const { return min_version_; }
  uint32_t max_version() const { return max_version_; }

  // The process's channel from init to shutdown (null otherwise): records
  // queued before the intake runs (behind an older driver's init message)
  // are answered through it too. And the
  // handler of queued records: until the data path serves kernel requests
  // it answers them -95.
  static Tqd* current() { return current_.load(std::memory_order_acquire); }
  static void set_request_handler(request_handler h);
  static void run_request(repl::coordinator::Device* dev, const rdwr_in& rec);

  // Counters of the intake (tests and benches).
  uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }
  uint64_t queued() const { return queued_.load(std::memory_order_relaxed); }

  // The worker pool's poll record of the control descriptor.
  tq::epoll_item epoll_item_;

 private:
  // The answer of a record that is not queued, or 1 to queue it.
  int check_record(const rdwr_in& r, repl::coordinator::Device*& dev);
  // Writes status replies h[0..n) whole, as status_reply does one.
  void write_status_replies(const fuse_out_header* h, size_t n);
  // The end of a batch that gathered this thread's replies.
  static void send_gathered_replies(void*);
  bool version_ok(uint32_t v, const char* who) const;

  transport io_;
  std::atomic<bool> terminating_{false};
  std::atomic<bool> requests_stopped_{false};
  bool polled_ = false;  // in the worker pool's poll set; the owner's thread
  minor_map* dm_ = nullptr;
  uint32_t min_version_ = 7;
  uint32_t max_version_ = 10;
  alert_throttle& throttle_;
  std::atomic<uint64_t> reads_{0};
  std::atomic<uint64_t> queued_{0};

  static std::atomic<Tqd*> current_;
  static std::atomic<request_handler> handler_;
};

}  // namespace tqd

template <>
struct req::record_traits<tqd::rdwr_in> {
  static constexpr NewRequest::type kind = NewRequest::driver;
  static void run(repl::coordinator::Device* dev, const tqd::rdwr_in& r) { tqd::Tqd::run_request(dev, r); }
  static uint32_t size(const tqd::rdwr_in& r) { return r.rdwr.size; }
  static int32_t opcode(const tqd::rdwr_in& r) { return static_cast<int32_t>(r.in.opcode); }
  static uint64_t offset(const tqd::rdwr_in& r) { return r.rdwr.offset; }
  static uint64_t unique_id(const tqd::rdwr_in& r) { return r.in.unique; }
  // tq_request:enqueued, fired by the scheduler under its mutex.
  static void enqueued(uint64_t dev_id, const tqd::rdwr_in& r);
};
