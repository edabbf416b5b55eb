// req::RequestScheduler: the node's one admission queue for new outside
// work (kernel requests, extent I/O over RPC, peer requests, machines that
// ask to be started in turn).
//
// Producers on any thread emplace under lock_ and then wake workers
// themselves; a worker takes one request by weighted deficit round robin
// (origin, then volume) under lock_ and runs it with the lock released.
// The scheduler never refuses or drops work. The engine's scan calls
// mark_owned() so that devices and messengers with queued work survive.
//
// The runtime does not know the coordinator's, the messenger's or the
// extent driver's types: their emplace forms are templates instantiated by
// those callers, and each record type names how it runs through
// req::record_traits<Record> (kind driver or grpc, and run(device, record)).
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "runtime/gc.h"
#include "runtime/pool_work.h"
#include "runtime/sched_keyed.h"
#include "runtime/sm.h"
#include "runtime/sm_trace.h"
#include "runtime/tq_mutex.h"

namespace req {

// Specialised by the owner of each record type (kernel record, extent
// record): static constexpr NewRequest::type kind; static void
// run(Device*, const Record&); and for kernel records the trace fields
// opcode(r), offset(r), unique_id(r). The record's cost is its size:
// record_traits::size(r) when the traits have it, else the `size` member.
template <class Record>
struct record_traits;

template <class Record>
uint64_t record_size(const Record& r) {
  if constexpr (requires { record_traits<Record>::size(r); })
    return uint64_t(record_traits<Record>::size(r));
  else
    return uint64_t(r.size);
}

class NewRequest {
 public:
  enum type : uint32_t { network = 0, driver = 1, grpc = 2, state_machine = 3, destroyed = 4 };
  // Room for the largest item: a device pointer and the 80-byte kernel
  // record, or a messenger pointer and a message handle.
  static constexpr size_t max_item_size = 104;

  NewRequest(StateMachine& m, uint32_t cost) : type_(state_machine), cost_(cost) {
    new (storage_) StateMachine*(&m);
    ops_ = &sm_ops;
  }
  template <class Device, class Record>
    requires requires { record_traits<Record>::kind; }
  NewRequest(Device* dev, const Record& r, uint32_t cost)
      : type_(record_traits<Record>::kind), cost_(cost), owner_(dev) {
    static_assert(sizeof(record_item<Device, Record>) <= max_item_size);
    new (storage_) record_item<Device, Record>{dev, r};
    ops_ = &record_ops<Device, Record>;
  }
  template <class Messenger, class Handle>
    requires requires(Messenger* m, std::decay_t<Handle> h) { m->server_process_msg(std::move(h)); }
  NewRequest(Messenger* m, Handle&& h, uint32_t cost) : type_(network), cost_(cost), owner_(m) {
    using item = network_item<Messenger, std::decay_t<Handle>>;
    static_assert(sizeof(item) <= max_item_size);
    new (storage_) item{m, std::forward<Handle>(h)};
    ops_ = &network_ops<Messenger, std::decay_t<Handle>>;
  }

  NewRequest(NewRequest&& o) noexcept { take(o); }
  NewRequest& operator=(NewRequest&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  NewRequest(const NewRequest&) = delete;
  NewRequest& operator=(const NewRequest&) = delete;
  ~NewRequest() { reset(); }

  uint64_t cost() const { return cost_; }
  type get_type() const { return type_; }
  gc::object* owner() const { return owner_; }
  // Runs the item once on the calling worker.
  void run();
  // Marks what the item refers to for the engine's collection.
  void mark_owned();

 private:
  struct ops {
    void (*run)(void* item);
    void (*move)(void* dst, void* src);  // move-construct dst, destroy src
    void (*destroy)(void* item);
  };
  template <class Device, class Record>
  struct record_item {
    Device* dev_;
    Record rec_;
  };
  template <class Messenger, class Handle>
  struct network_item {
    Messenger* messenger_;
    Handle rpc_;
  };
  template <class T>
  static void move_item(void* dst, void* src) {
    new (dst) T(std::move(*static_cast<T*>(src)));
    static_cast<T*>(src)->~T();
  }
  template <class T>
  static void destroy_item(void* p) {
    static_cast<T*>(p)->~T();
  }
  static void run_sm(void* p);
  template <class Device, class Record>
  static void run_record(void* p) {
    auto* it = static_cast<record_item<Device, Record>*>(p);
    record_traits<Record>::run(it->dev_, it->rec_);
  }
  template <class Messenger, class Handle>
  static void run_network(void* p) {
    auto* it = static_cast<network_item<Messenger, Handle>*>(p);
    it->messenger_->server_process_msg(std::move(it->rpc_));
  }
  static constexpr ops sm_ops{&run_sm, &move_item<StateMachine*>, &destroy_item<StateMachine*>};
  template <class Device, class Record>
  static constexpr ops record_ops{&run_record<Device, Record>, &move_item<record_item<Device, Record>>,
                                  &destroy_item<record_item<Device, Record>>};
  template <class Messenger, class Handle>
  static constexpr ops network_ops{&run_network<Messenger, Handle>, &move_item<network_item<Messenger, Handle>>,
                                   &destroy_item<network_item<Messenger, Handle>>};

  void take(NewRequest& o) {
    type_ = o.type_;
    cost_ = o.cost_;
    owner_ = o.owner_;
    ops_ = o.ops_;
    if (ops_) ops_->move(storage_, o.storage_);
    o.type_ = destroyed;
    o.ops_ = nullptr;
  }
  void reset() {
    if (ops_) ops_->destroy(storage_);
    ops_ = nullptr;
    type_ = destroyed;
  }

  type type_ = destroyed;
  uint32_t cost_ = 0;
  gc::object* owner_ = nullptr;  // device or messenger; null for machines
  const ops* ops_ = nullptr;
  alignas(16) unsigned char storage_[max_item_size];
};

// Origin weights, fixed when the scheduler is built (the engine's defaults;
// runtime option changes do not reach the scheduler).
struct scheduler_weights {
  uint8_t resync_weight = 1;
  uint8_t repl_add_weight = 2;
  uint8_t write_weight = 100;  // user_io and net_io
};

class RequestScheduler : public tq::request_work {
 public:
  using scheduler_type = sched::io_origin_device_scheduler<NewRequest>;

  using weights = scheduler_weights;

  RequestScheduler() : RequestScheduler(weights{}) {}
  explicit RequestScheduler(const weights& w);
  // The process's scheduler, built from the engine's defaults at load.
  static RequestScheduler& instance();

  // A kernel request (Record with kind driver: user_io) or an extent
  // request over RPC (kind grpc: repl_add), queued under the device's id_.
  template <class Device, class Record>
  void emplace(Device* dev, const Record& r) {
    std::lock_guard<tq::mutex> g(lock_);
    emplace_locked(dev, r);
  }
  // The same for n records in one hold of the lock, in order: at(i) gives
  // the i-th as a pair (Device*, const Record&). The driver's channel
  // queues a read's records so: the workers that take them meanwhile meet
  // the lock once per read, not once per record.
  template <class At>
  void emplace_n(size_t n, At&& at) {
    if (n == 0) return;
    std::lock_guard<tq::mutex> g(lock_);
    for (size_t i = 0; i < n; ++i) {
      auto&& [dev, r] = at(i);
      emplace_locked(dev, r);
    }
  }
  // A machine that asks to be started in turn: it gets `create` on a worker.
  void emplace(sched::parameters p, StateMachine& m);
  // A peer's request, handed to messenger->server_process_msg when run.
  template <class Messenger, class Handle>
  void emplace(sched::parameters p, Messenger* messenger, Handle&& rpc) {
    std::lock_guard<tq::mutex> g(lock_);
    scheduler_.emplace(p.origin, p.device_queue, messenger, std::forward<Handle>(rpc), static_cast<uint32_t>(p.cost));
    added();
  }

  // The worker's step for work type new_requests: one request, run outside
  // the lock.
  void process_new_request() override;

  // Direct access for the worker step; callers hold lock().
  NewRequest& front() { return scheduler_.front(); }
  void pop() { scheduler_.pop(); }
  bool empty() const { return scheduler_.empty(); }
  scheduler_type& scheduler() { return scheduler_; }
  tq::mutex& lock() { return lock_; }

  // Marks every object a queued request refers to (engine scan).
  void mark_owned();

 private:
  void added();
  template <class Device, class Record>
  void emplace_locked(Device* dev, const Record& r) {
    constexpr auto kind = record_traits<Record>::kind;
    static_assert(kind == NewRequest::driver || kind == NewRequest::grpc);
    const sched::io_origin origin = kind == NewRequest::driver ? sched::user_io : sched::repl_add;
    const uint32_t cost = static_cast<uint32_t>(record_size(r));
    scheduler_.emplace(origin, sched::queue_parameters{uint64_t(dev->id_), 1}, dev, r, cost);
    // The record's own trace event (tq_request:enqueued for a kernel
    // request), fired while the mutex is held.
    if constexpr (requires { record_traits<Record>::enqueued(uint64_t(dev->id_), r); })
      record_traits<Record>::enqueued(uint64_t(dev->id_), r);
    added();
  }

  tq::mutex lock_;
  scheduler_type scheduler_;  // guarded by lock_
};

}  // namespace req
