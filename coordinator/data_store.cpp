// Construction, go-live, shut-down, queries and extent entry of the
// coordinator data store (events: data_store_events.cpp; message handlers:
// data_store_handlers.cpp).
#include "coordinator/data_store.h"

#include <cinttypes>
#include <chrono>
#include <thread>

#include "coordinator/device_manager_ops.h"
#include "coordinator/extent_record.h"
#include "coordinator/extent_write_request.h"
#include "coordinator/flush_request.h"
#include "coordinator/read_request.h"
#include "coordinator/rset.h"
#include "coordinator/volume_record.h"
#include "coordinator/write_done.h"
#include "coordinator/write_done_handler.h"
#include "coordinator/write_request.h"
#include "runtime/blocking_guard.h"
#include "runtime/dprintf.h"
#include "runtime/req_sched.h"
#include "runtime/thread_pool.h"
#include "runtime/tq_rcu.h"

namespace repl::coordinator {

// Counter behind new_timestamp, static and so shared by all stores of the process. It holds the
// last time handed out, not the next one: new_timestamp adds one and returns the sum. Relaxed
// order is enough, because callers need distinct, rising values and nothing else is published
// through it.
std::atomic<uint64_t> DataStore::next_timestamp_{1};


// With an empty ClusterState both loops of the main constructor have nothing to walk, so the store
// starts with no volume records and an empty pool list.
DataStore::DataStore(std::shared_ptr<repl::NodeTransport> transport, std::shared_ptr<ClusterInterface> cluster)
    : DataStore(std::move(transport), std::move(cluster), default_runtime_config(), cdb::ClusterState{}) {}

// Members are built in the order the header declares them, and some initialisers rely on it:
// own_cluster_stats_ reads the member transport_ (the parameter is already moved from),
// cluster_stats_ points into own_cluster_stats_, and enabled_caps_ is computed from capabilities_.
// Keep those pairs in order when moving a declaration.
DataStore::DataStore(std::shared_ptr<repl::NodeTransport> transport, std::shared_ptr<ClusterInterface> cluster,
                     const runtime_config& conf, const cdb::ClusterState& state)
    : transport_(std::move(transport)),
      cluster_(std::move(cluster)),
      relaxed_recovery_(conf.relaxed_recovery),
      proxy_writes_(conf.proxy_writes),
      read_memory_pool_(conf.read_mem, {{sched::resync, conf.resync_weight}, {sched::user_io, conf.read_weight}}),
      // A per-thread pool serves every origin with weight 1: the weights go
      // unused, passed as for the thread-safe pools.
      write_req_pool_(conf.max_pending_writes, 0.1f,
                      {{sched::resync, conf.resync_weight}, {sched::user_io, conf.write_weight}}),
      num_repl_add_(conf.num_repl_add),
      own_cluster_stats_(std::make_shared<ClusterStats>(transport_->identity())),
      cluster_stats_(own_cluster_stats_.get()),
      version_(state.version),
      capabilities_(state.nodes),
      pool_states_(std::make_shared<node_pool_status_list>()),
      pools_down_(node_down_timeout(conf), check_now),
      enabled_caps_(static_cast<unsigned>(capabilities_.enabled().to_ulong())) {
  write_done_ = new WriteDone(transport_, MsgId::write_done, WriteDone::default_max_msg_size, write_done_idle_flush,
                              check_timers);
  write_done_->publish();  // started only at go-live
  // The same timeout that pools_down_ was built with. This is a static of ReplicationSet, so a
  // later store in the process overwrites it for the sets of an earlier one.
  ReplicationSet::abort_io_duration = node_down_timeout(conf);
  Device::set_device_runtime_config(conf);
  // Pools and domains of the nodes that list pools.
  std::vector<std::pair<net::node_id, cdb::domain_id>> node_domains;
  // A node's id is its index in state.nodes, so the list must keep its slots even for nodes
  // without pools, which are skipped below and enter neither the pool view nor the domain map.
  for (uint32_t n = 0; n < state.nodes.size(); ++n) {
    const node_config& c = state.nodes[n];
    if (c.pool_status_list.empty()) continue;
    pool_states_ = pools_down_.update(pool_states_, net::node_id(n), c.state, c.pool_status_list);
    node_domains.emplace_back(net::node_id(n), c.domain_id);
  }
  domain_info_ = cdb::domain_info::make(state.domain_info.policy, state.domain_info.domains, node_domains);
  for (const cdb::block_state& b : state.devices) {
    // A bad record costs only itself: the loop goes on with the next one, and the volume stays
    // unknown to the store.
    if (!check_volume_record(b, "block_init").is_ok()) continue;
    device_states_.emplace(b.dev_id, std::make_shared<const cdb::block_state>(b));  // the first record stays
  }
}

// A second shutdown is harmless, as stopped_ lets one call through. shutdown must not call
// shared_from_this itself: during destruction no shared pointer owns the store any more and the
// call would throw.
DataStore::~DataStore() { shutdown(); }

DataStore::repl_add_pool_type& DataStore::repl_add_req_pool(net::node_id node) {
  // Two workers may ask for the same node's pool at once; under the lock one makes it and the
  // other finds it. try_emplace leaves an existing pool, and what is reserved from it, untouched.
  // The reference may be used after the lock is released because an unordered_map does not move
  // its elements when it grows.
  std::lock_guard g(repl_add_req_pool_lock_);
  return repl_add_req_pool_.try_emplace(node.val_, num_repl_add_, std::vector<std::pair<sched::io_origin, unsigned char>>{})
      .first->second;
}

void DataStore::start_write_done_handlers() {
  // A second start would overwrite the stored pointers, and shutdown could then no longer reach
  // the first pair to destroy them.
  TQ_ASSERT(!writeback_done_handler() && !flush_done_handler());
  auto* wb = new WriteDoneHandler(shared_from_this(), sm::writeback_complete);
  auto* fl = new WriteDoneHandler(shared_from_this(), sm::flush_complete);
  // The create events go out before the release stores below, so a thread that loads a handler
  // pointer with acquire never sees one that has not been sent its create.
  wb->send_start_event(sm::create, nullptr);
  fl->send_start_event(sm::create, nullptr);
  writeback_done_handler_.store(wb, std::memory_order_release);
  flush_done_handler_.store(fl, std::memory_order_release);
}

// Runs the go-live steps in an order that matters: raise the clock, start the write-done handlers,
// build the devices under lock_, then outside it update their nodes, replay the log and start
// them. The kernel side is reconciled last, and its status is the result.
tq::Status DataStore::init() {
  // Keeps the store alive until init returns, and throws at once if no shared pointer owns it.
  const std::shared_ptr<DataStore> self = shared_from_this();  // owned by a shared pointer
  // Before any device here takes a time; the log's newest time follows
  // with the replay.
  start_times_of_run(0);
  start_write_done_handlers();
  LOG_INFO("Creating coordinator devices... ");
  std::vector<device_ref> devs;
  {
    // Exclusive with volume add, change and remove on other threads: a
    // volume event either ran before (its record is here) or runs after
    // (it finds the device).
    std::lock_guard g(lock_);
    // shutdown sets this flag under the same lock before it empties devices_, so a go-live that
    // loses the race adds no device that nobody would stop.
    if (shutdown_) return tq::Status::ok;
    // A volume added since up_ was set has its device, started, already.
    for (const auto& [id, record] : device_states_)
      if (record->mounted_on == identity() && !devices_.contains(id)) devs.push_back(init_device(*record));
  }
  // devs holds just the devices built above, so one that a volume event made and started in the
  // meantime is not started twice.
  for (const device_ref& d : devs) d->update_nodes();
  LOG_INFO("Replaying async writes ...");
  // Replay sits between update_nodes and start, so logged writes are offered to these devices
  // before they are started.
  replay_async_writes();
  for (const device_ref& d : devs) d->start();
  start_abort_io_timer();
  if (DeviceManagerOps* dm = device_manager()) return dm->reconcile();
  return tq::Status::ok;
}

// Needs lock_ held by the caller and takes views_lock_ second. Pool states and domain info are
// copied under one hold, so no replacement can fall between them. The record may be null:
// device_state passes null for an unknown volume.
repl::DeviceState DataStore::views_for(std::shared_ptr<const cdb::block_state> record) const {
  std::lock_guard v(views_lock_);
  return repl::DeviceState(std::move(record), transport_->node_states(), pool_states_, domain_info_);
}

DataStore::device_ref DataStore::init_device(const cdb::block_state& record) {
  device_ref dev(new Device(shared_from_this(), views_for(std::make_shared<const cdb::block_state>(record))),
                 tq::ref_action::adopt);
  // emplace does nothing if the id is already present, and the caller would then get a device that
  // is not the one in the map. That is why both callers check devices_ first.
  devices_.emplace(record.dev_id, dev);
  return dev;
}

DataStore::device_ref DataStore::make_mounted_device(const cdb::block_state& record) {
  // A second add of a volume that has its device changes nothing: the
  // device's sets are started once.
  if (auto it = devices_.find(record.dev_id); it != devices_.end()) return it->second;
  device_ref dev = init_device(record);
  dev->update_nodes();
  dev->start();
  // The kernel attach comes after start, so the device has been started before client I/O can
  // reach it that way.
  if (DeviceManagerOps* dm = device_manager()) dm->attach_if_mounted(dev);
  return dev;
}

void DataStore::remove_device_from_map(dm::dev_id dev_id) {
  LOG_INFO("%s: %ld", "remove_device_from_map", long(dev_id));
  device_ref dev;
  {
    std::lock_guard g(lock_);
    auto it = devices_.find(dev_id);
    if (it == devices_.end()) return;
    // Taking the reference out of the map under the lock makes this thread the one that finishes
    // the removal: a concurrent call for the same id finds nothing and returns. Detach and
    // shutdown then run without lock_, on a device kept alive by dev.
    dev = std::move(it->second);
    devices_.erase(it);
  }
  if (DeviceManagerOps* dm = device_manager()) dm->detach(*dev);
  dev->shutdown();
}

// Stops the store in stages: timer and device manager first, then the devices under lock_, then a
// wait without lock_ for their machines, and finally the write-done machines, which those might
// still use.
void DataStore::shutdown() {
  // The first caller does the work. A second returns at once, even while the first is still
  // waiting, so its return does not mean that the store has stopped.
  if (stopped_.exchange(true)) return;
  stop_abort_io_timer();
  device_manager_.store(nullptr, std::memory_order_release);
  std::vector<device_ref> devs;
  {
    std::lock_guard g(lock_);
    shutdown_ = true;
    for (auto& [id, dev] : devices_) {
      dev->shutdown();
      // This second reference outlives devices_.clear(), so the pointer used as the filter below
      // still names a live device.
      devs.push_back(dev);
    }
    devices_.clear();
  }
  // Requests and other machines of the devices end on their own (the sets
  // were destroyed and the waiting requests told to give up).
  for (const device_ref& d : devs) {
    // Looks again every 100 microseconds until a pass finds no machine of this device. There is no
    // time limit, so a machine that never ends holds up shutdown for good.
    for (;;) {
      bool alive = false;
      sm::for_each_sync(sm::Filter{sm::Filter::coordinator_device, d.get()}, [&](StateMachine&) { alive = true; });
      if (!alive) break;
      tq::blocking_guard guard;  // watchdog off, RCU offline
      std::this_thread::sleep_for(std::chrono::nanoseconds(100000));
    }
  }
  write_done_->end();  // started or not; it releases itself
  // Swapping in null first means later readers get no handler, and each handler is sent destroy
  // once. The slots are null if the store never went live.
  for (auto* slot : {&writeback_done_handler_, &flush_done_handler_})
    if (WriteDoneHandler* h = slot->exchange(nullptr, std::memory_order_acq_rel)) h->send_event(sm::destroy, nullptr);
}

tq::Status DataStore::block_state_notify_failed(cdb::token token) {
  std::lock_guard g(lock_);
  for (auto& [id, dev] : devices_) dev->block_state_notify_failed(token);
  return tq::Status::ok;
}

// A null table leaves the store's own in use. The raw pointer is published before the shared one
// is kept, which works because the parameter owns the table until the move. own_cluster_stats_ is
// not released, so references handed out earlier stay valid.
void DataStore::set_cluster_stats(std::shared_ptr<ClusterStats> stats) {
  if (!stats) return;
  cluster_stats_.store(stats.get(), std::memory_order_release);
  linked_cluster_stats_ = std::move(stats);
}

// ---- extents ----------------------------------------------------------------

tq::Status DataStore::submit(dm::dev_id volume, const grpc::rdwr_req& req) {
  using t = grpc::rdwr_req::io_type;
  // process_grpc_request has no default case and completes nothing for another type, so such an
  // extent must be stopped here or its caller would never hear back.
  if (req.type != t::read && req.type != t::write && req.type != t::flush) {
    LOG_ERROR("extent %lu of volume %lu: unknown type %u, refused", static_cast<unsigned long>(req.req_id),
              static_cast<unsigned long>(volume), static_cast<unsigned>(req.type));
    return tq::Status::invalid_value;
  }
  const uint64_t off = req.offset.to_ulong();
  const uint64_t size = req.size.to_ulong();
  // Catches a size with the top bit set and a sum that wraps: offset 2^64 - 4096 with size 8192
  // adds up to 4096, which is below the offset. Flushes are checked too, although their range is
  // not used later.
  if (req.size.to_long() < 0 || off + size < off) {
    LOG_ERROR("extent %lu of volume %lu: range at %lu of %ld bytes is past the end of any volume, refused",
              static_cast<unsigned long>(req.req_id), static_cast<unsigned long>(volume),
              static_cast<unsigned long>(off), static_cast<long>(req.size.to_long()));
    return tq::Status::invalid_value;
  }
  const device_ref dev = get_device(volume);
  // The same answers as the kernel driver's for a volume not served here,
  // a change of a read-only one, and a range the volume does not hold.
  if (!dev || !dev->mounted() || dev->is_shutdown()) {
    LOG_ERROR("extent %lu of volume %lu: the volume is not mounted on this node, refused",
              static_cast<unsigned long>(req.req_id), static_cast<unsigned long>(volume));
    return tq::Status::no_device;
  }
  // A flush counts as a change here, so it is refused on a read-only volume as well.
  if (req.type != t::read && dev->readonly()) {
    LOG_ERROR("extent %lu of volume %lu: the volume is read-only, refused", static_cast<unsigned long>(req.req_id),
              static_cast<unsigned long>(volume));
    return tq::Status::read_only_fs;
  }
  if (req.type != t::flush) {
    // Whole blocks inside the volume: the caller's buffer is read and filled
    // in whole blocks, and nothing past the volume's end is stored anywhere.
    constexpr uint64_t block = grpc::IoDriver::block_mask + 1;
    const uint64_t volume_size = dev->state()->block_state().size.to_ulong();
    // Testing off > volume_size first keeps volume_size - off from wrapping below zero. For a
    // volume of 1048576 bytes, 4096 bytes at 1044480 fit exactly, while 8192 bytes there are
    // refused; at offset 1048576 nothing is left, so any size fails.
    if (size == 0 || size % block != 0 || off % block != 0 || off > volume_size || size > volume_size - off) {
      LOG_ERROR("extent %lu of volume %lu: %lu bytes at %lu are not whole 4096-byte blocks inside its %lu bytes, "
                "refused",
                static_cast<unsigned long>(req.req_id), static_cast<unsigned long>(volume),
                static_cast<unsigned long>(size), static_cast<unsigned long>(off),
                static_cast<unsigned long>(volume_size));
      return tq::Status::invalid_value;
    }
  }
  req::RequestScheduler::instance().emplace(dev.get(), extent_record{size, req});
  // The scheduler leaves waking a worker to its producers.
  StateMachine::engine_.pool().wake_up_workers(1);
  return tq::Status::ok;
}

// Turns a queued extent into its request, on a worker. The outcome goes to the cluster interface
// under req_id, not to a caller. Without a device, read and flush are completed here with
// no_device, while a write is handed on with the null pointer.
void DataStore::process_grpc_request(Device* dev, const grpc::rdwr_req& req) {
  switch (req.type) {
    case grpc::rdwr_req::io_type::write:
      start_extent_write(*this, dev, io::range(req.offset, req.size), req.buf, req.req_id);
      return;
    case grpc::rdwr_req::io_type::read:
      if (dev == nullptr) {
        cluster_->block_state_op_complete(req.req_id, tq::Status::no_device);
        return;
      }
      start_extent_read(*this, *dev, io::range(req.offset, req.size), req.buf, req.req_id);
      return;
    case grpc::rdwr_req::io_type::flush: {
      if (!dev) {
        cluster_->block_state_op_complete(req.req_id, tq::Status::no_device);
        return;
      }
      gc::ptr<Device> d(dev);
      // The request is not deleted here and must not be touched after run, since it may already
      // have finished.
      auto* flush = new ::grpc::FlushRequest(*this, d, req.req_id);
      flush->run();
      return;
    }
  }
  // Any other type was refused by submit.
}

// ---- volume commands and queries ---------------------------------------------

void DataStore::block_finish_io(dm::dev_id dev_id, cdb::op_id op_id) {
  const device_ref dev = get_device(dev_id);
  if (!dev) {
    cluster_->block_state_op_complete(op_id, tq::Status::no_entry);
    return;
  }
  dev->finish_io(op_id);
}

namespace {
// Null until set_repair_factories has run, which the commands below read as not supported.
std::atomic<DataStore::repair_factories*> installed_repair{nullptr};
}  // namespace

void DataStore::set_repair_factories(const repair_factories& f) {
  // Installed once at start-up, before any command; kept for the process.
  static repair_factories kept;
  // A plain assignment to the table that readers reach through the pointer. The release store
  // after it pairs with their acquire loads, so whoever sees the pointer also sees the filled
  // table.
  kept = f;
  installed_repair.store(&kept, std::memory_order_release);
}

DataStore::repair_factories DataStore::repair_factories_installed() {
  const repair_factories* f = installed_repair.load(std::memory_order_acquire);
  return f ? *f : repair_factories{};
}

tq::Status DataStore::block_quiesce(dm::dev_id dev_id, const quiesce_args& args) {
  device_ref dev = get_device(dev_id);
  // The device is looked up before the factory, so an unknown volume answers no_entry even where
  // quiesce is not installed.
  if (!dev) return tq::Status::no_entry;
  const repair_factories* f = installed_repair.load(std::memory_order_acquire);
  if (!f || !f->quiesce) return tq::Status::not_supported;
  f->quiesce(*this, std::move(dev), args);
  return tq::Status::ok;
}

void DataStore::block_state_clone(const cdb::block_state& state, const clone_args& args) {
  const repair_factories* f = installed_repair.load(std::memory_order_acquire);
  device_ref dev = get_device(state.dev_id);
  // The volume is tested before the factory, so an unattached one gives needs_retry even without
  // snapshot support. Status ok leaves both dev and f->clone non-null, which the call below relies
  // on.
  tq::Status refused = tq::Status::ok;
  if (!dev || !dev->mounted() || dev->unmounting() || dev->is_shutdown())
    refused = tq::Status::needs_retry;
  else if (!f || !f->clone)
    refused = tq::Status::not_supported;
  if (refused.is_ok()) {
    f->clone(*this, std::move(dev), args);
    return;
  }
  LOG_ERROR("snapshot %" PRIu64 " of volume %" PRIu64 " refused: %s", args.clone_id, state.dev_id,
            refused == tq::Status::not_supported ? "no snapshot support" : "volume not attached here");
  // An op_id of 0 gets no completion; the log line is then the one trace of the refusal.
  if (args.op_id != 0) cluster_->block_state_clone_complete(args.op_id, refused, {});
}

tq::Status DataStore::block_restore(dm::dev_id dev_id, dm::dev_id snap_id, cdb::op_id op_id) {
  // No device is looked up: both ids go to the factory as given, so ok means the restore was
  // handed over, not that the volume exists.
  const repair_factories* f = installed_repair.load(std::memory_order_acquire);
  if (!f || !f->restore) return tq::Status::not_supported;
  f->restore(*this, dev_id, snap_id, op_id);
  return tq::Status::ok;
}

tq::Status DataStore::block_unquiesce(dm::dev_id dev_id) {
  const device_ref dev = get_device(dev_id);
  if (!dev) return tq::Status::no_entry;
  return dev->block_unquiesce();
}

tq::Status DataStore::block_status_get(dm::dev_id dev_id, std::vector<block_status>& out, bool* mounted) const {
  // Cleared before the checks, so a refused call leaves an empty list rather than old entries.
  // *mounted is written on success only.
  out.clear();
  const device_ref dev = get_device(dev_id);
  if (!dev) return tq::Status::no_entry;
  // Sets and record are read from this one state reference, so the answer does not mix two states
  // if the device changes meanwhile.
  const DeviceState::ref s = dev->state();
  if (s->shutdown_) return tq::Status::no_entry;
  for (const auto& set : s->rsets_) {
    block_status st;
    set->fill_status(st);
    out.push_back(st);
  }
  if (mounted) *mounted = s->block_state().mounted_on == identity();
  return tq::Status::ok;
}

std::vector<::block_stat> DataStore::get_block_stats() const {
  std::vector<::block_stat> v;
  std::lock_guard g(lock_);
  for (const auto& [id, dev] : devices_)
    if (dev->mounted_with_device()) v.push_back(stats::block_stat(id, dev->stats().snapshot()));
  return v;
}

DataStore::device_ref DataStore::get_device(dm::dev_id id) const {
  std::lock_guard g(lock_);
  auto it = devices_.find(id);
  // The reference is copied under lock_, so the device stays alive for the caller even if another
  // thread removes it from the map right after.
  return it == devices_.end() ? device_ref() : it->second;
}

void DataStore::adopt_device(device_ref dev) {
  std::lock_guard g(lock_);
  TQ_ASSERT(devices_.find(dev->id()) == devices_.end());
  devices_.emplace(dev->id(), std::move(dev));
}

std::vector<DataStore::device_ref> DataStore::devices() const {
  std::lock_guard g(lock_);
  std::vector<device_ref> v;
  v.reserve(devices_.size());
  for (const auto& [id, dev] : devices_) v.push_back(dev);
  return v;
}

repl::DeviceState DataStore::device_state(dm::dev_id dev_id) const {
  std::lock_guard g(lock_);
  auto it = device_states_.find(dev_id);
  return views_for(it == device_states_.end() ? nullptr : it->second);
}

dm::dev_id DataStore::base_snap_for_repl_add(dm::dev_id dev_id, net::node_id target) const {
  std::lock_guard g(lock_);
  dm::dev_id best = 0;
  uint64_t best_time = 0;
  bool found = false;
  for (const auto& [id, b] : device_states_) {
    if (b->parent_id != dev_id || !b->has_or_adding_node(target)) continue;
    // The found flag lets a snapshot with create time 0 win when it is the sole match. The strict
    // comparison keeps the earlier one on a tie, and the map runs in id order: snapshots 7 and 9
    // both created at 100 give 7, but 9 created at 200 gives 9.
    if (!found || b->create_time > best_time) {
      best = id;
      best_time = b->create_time;
      found = true;
    }
  }
  return best;
}

uint64_t DataStore::first_time_of_run(uint64_t logged, uint64_t clock_ns) {
  // More than the writes a run can have answered after its newest logged
  // one without logging them (those already stable when answered).
  constexpr uint64_t unlogged = uint64_t(1) << 32;
  if (logged == 0) return clock_ns;
  // With logged at 5000000000 and a clock set back to 1000000000, the result is 5000000000 +
  // 4294967296 = 9294967296. If the sum would pass the 64-bit limit, logged is used without the
  // margin, as a wrapped sum would be far too small.
  return std::max(clock_ns, logged > UINT64_MAX - unlogged ? logged : logged + unlogged);
}

void DataStore::start_times_of_run(uint64_t logged) {
  const auto clock = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t floor =
      first_time_of_run(logged, uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(clock).count()));
  // A failed exchange reloads cur, so the loop ends either when floor is stored or when the
  // counter is seen to have reached it. With the counter at 1 and floor at 1000, the next
  // timestamp gets time 1001.
  for (uint64_t cur = next_timestamp_.load(std::memory_order_relaxed); cur < floor;)
    if (next_timestamp_.compare_exchange_weak(cur, floor, std::memory_order_relaxed)) break;
}

net::Timestamp DataStore::new_timestamp(cdb::version version) const {
  net::Timestamp ts;
  ts.version_ = version;
  // fetch_add returns the old value, hence the + 1: a counter at 1 gives time 2. Concurrent
  // callers get different times, as the step is one atomic operation.
  ts.time_ = next_timestamp_.fetch_add(1, std::memory_order_relaxed) + 1;
  ts.node_ = identity();
  ts.error_ = 0;
  return ts;
}

// Takes views_lock_ alone, so it may be called with lock_ or a device's lock held. The caller
// keeps the list it got even after a newer one replaces it.
pool_state_ref DataStore::pool_states() const {
  std::lock_guard v(views_lock_);
  return pool_states_;
}

cdb::domain_info_ref DataStore::domain_info() const {
  std::lock_guard v(views_lock_);
  return domain_info_;
}

bool DataStore::capability_enabled(cdb::Capability c) const {
  return cdb::Capabilities(enabled_caps_.load(std::memory_order_relaxed)).test(c);
}

// Takes lock_, so by the lock order it must not be called while holding a device's lock.
cdb::version DataStore::version() const {
  std::lock_guard g(lock_);
  return version_;
}

}  // namespace repl::coordinator
