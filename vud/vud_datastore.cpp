// The native-volume datastore: start-up, devices, storage operations and
// the replica I/O of the target requests. See vud_datastore.h.
#include "vud/vud_datastore.h"

#include <errno.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "messaging/convert_write.h"
#include "messaging/response_bodies.h"
#include "messaging/wire.h"
#include "runtime/blocking_guard.h"
#include "runtime/dprintf.h"
#include "runtime/node_error.h"
#include "runtime/tq_assert.h"
#include "runtime/tq_rcu.h"
#include "target/free_dev_storage.h"
#include "target/get_diff_extents_request.h"
#include "vud/vud_checksum_request.h"
#include "vud/vud_datastore_config.h"
#include "vud/vud_flush_requests.h"
#include "vud/vud_read_request.h"
#include "vud/vud_request_checks.h"
#include "vud/vud_ts_services.h"
#include "vud/vud_write_remote_request.h"
#include "trace/tq_request_tp.h"

namespace repl::target::tqv {

namespace {

// Answers with a bare response header, for a message refused before a request object exists to
// reply for itself. The caller keeps the message, which must not have been moved away yet.
void answer_status(DataStoreInterface& ds, const rpc& request, tq::Status st) {
  rpc reply;
  reply.make_request<net::response_header>(net::response_header{st});
  ds.respond(reply, request);
}

// The calling thread RCU-offline for the span (shut-down waits for workers
// that wait for grace periods), as it was afterwards.
class rcu_offline {
 public:
  // An unregistered or already offline thread is left as it is. With two of these nested, the
  // inner one finds the thread offline and does nothing, so the outer one alone brings it back.
  rcu_offline() : was_online_(tq::rcu::is_registered() && tq::rcu::is_online()) {
    if (was_online_) tq::rcu::thread_offline();
  }
  ~rcu_offline() {
    if (was_online_) tq::rcu::thread_online();
  }
  rcu_offline(const rcu_offline&) = delete;
  rcu_offline& operator=(const rcu_offline&) = delete;

 private:
  const bool was_online_;
};

void sleep_1ms() {
  tq::blocking_guard g;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

// Returns for every value except all ones, for which it reports the node error and aborts. Callers
// holding an int widen it through int64_t first: -1 becomes 0xffffffffffffffff and stops the
// process, while -5 becomes 0xfffffffffffffffb and passes. Cast by way of uint32_t, -1 would be
// 0xffffffff and slip through.
void check_for_error(uint64_t id, const char* file, const char* function, int line) {
  if (id != ~uint64_t(0) && id != uint64_t(int64_t(-1))) return;
  LOG_ERROR("vud: unrecoverable metadata error in %s (%s:%d)", function, file, line);
  tq::report_node_error(tq::node_err_metadata, file, function, line, tq::node_alert_invalid, nullptr);
  abort();
}

// ---------------------------------------------------------------- construction

DataStore::DataStore(std::shared_ptr<ClusterInterface> cluster, std::shared_ptr<ClusterStats> stats,
                     std::shared_ptr<NodeTransport> transport, const runtime_config& conf,
                     const cdb::ClusterState& state, const config::Storage& storage, DoneBatchers batchers,
                     std::shared_ptr<ReplAddStatusStore> repl_add_store, start_options opts)
    : DataStoreInterface(std::move(cluster), std::move(stats), std::move(transport), conf, state, storage,
                         std::move(batchers), std::move(repl_add_store)),
      async_read_enabled_(conf.vud_async_read) {
  // Handlers are registered before any check, so a refused start still has them in place. The
  // constructor reports no failure itself: a refusal is left in start_status_, and init returns
  // it.
  register_handlers();
  if (is_storage_head()) return;
  const net::node_id me = identity();
  // A node id beyond the cluster state's list gives an empty pool list instead of a read past its
  // end.
  const pool_state_list pools = me.val_ < state.nodes.size() ? state.nodes[me.val_].pool_status_list
                                                              : pool_state_list{};
  // Nothing is opened on a configuration the store would end the process
  // on: init answers the refusal.
  if (tq::Status s = check_pools(pools, storage); !s.is_ok()) {
    start_status_ = s;
    return;
  }
  if (tq::Status s = check_store_device(storage.journal_device, "vud journal device", true); !s.is_ok()) {
    start_status_ = s;
    return;
  }
  if (conf.vud_dump_journal_on_startup) {
    // Blocks in its own guard until both programs ended; a failure is
    // logged and the start goes on.
    (void)dump_journal(storage.journal_device, opts.dump ? *opts.dump : journal_dump_programs::daemon(),
                       time(nullptr));
  }
  const vud_config c = make_vud_config(conf, me.val_);
  // record_for calls this again for each new record, so it runs many times in a process. It has to
  // be there as well, since on a storage head this constructor has returned before reaching this
  // line.
  CallbackHandler::init();
  // The store hands this pointer back to volume_valid as the base.
  vud_cookie_ = tw_init(static_cast<DataStoreInterface*>(this), &c);
  // The store's limits can be asked once it is started. max_write_size_ is the bound
  // write_proxy_handler passes to check_write.
  max_write_size_ = tw_maxWriteSize(vud_cookie_);
  max_read_size_ = tw_maxReadSize(vud_cookie_);
  pool_type_ = storage.pool_type;
  LOG_INFO("vud journal device: %s", storage.journal_device.c_str());
  // The journal's medium is taken from the first pool's entry, so pool_info must not be empty
  // here. The journal is set up before init_pools adds the pools.
  const int jr = tw_journal(vud_cookie_, storage.journal_device.c_str(), storage.pool_info[0].journal.medium);
  if (jr != 0) {
    // The store's line says why; no pool is opened and init answers the
    // refusal (the process goes on without storage served here).
    LOG_ERROR("vud journal device \"%s\" cannot be used, refused", storage.journal_device.c_str());
    tw_stop(vud_cookie_);
    // A null cookie is how the rest of the class knows there is no store: the destructor then
    // skips its tw_stop, shutdown takes its short path, and block_diff_extents and fill_node_stats
    // answer without calling the store.
    vud_cookie_ = nullptr;
    start_status_ = tq::Status::invalid_value;
    return;
  }
  base_dir_ = storage.base_dir;
  start_status_ = init_pools(pools, storage);
}

DataStore::~DataStore() {
  // A datastore never shut down (a failed start) still stops the store.
  if (vud_cookie_ != nullptr) tw_stop(vud_cookie_);
}

// Adds this node's pools to the started store. The cluster state's pools and the configured ones
// are paired by position, entry k with entry k, and the id comes from the cluster state, so both
// lists must be in the same order and pool_info at least as long.
tq::Status DataStore::init_pools(const pool_state_list& pools, const config::Storage& storage) {
  for (size_t k = 0; k < pools.size(); ++k) {
    const config::pool_info& info = storage.pool_info[k];
    const uint32_t id = pools[k].id_.val_;
    const std::string device = device_for_pool(pool_type_, base_dir_, id);
    LOG_INFO("vud meta device: %s", info.base_dir_md.c_str());
    const int r = tw_pool(vud_cookie_, id, device.c_str(), info.data_pool.size, metadata_device(info),
                          info.data_pool.medium, info.metadata.medium, uint32_t(info.data_pool.iops));
    // The int result is widened with its sign, so that a -1 from the store is recognised and ends
    // the process.
    check_for_error(uint64_t(int64_t(r)), __FILE__, "init_pools", __LINE__);
  }
  return tq::Status::ok;
}

// ---------------------------------------------------------------- handlers

const std::vector<MsgId>& DataStore::handler_ids() {
  // The one list register_handlers walks. An id that has a case in its switch but is missing here
  // gets no handler.
  static const std::vector<MsgId> ids{
      MsgId::read_write_proxy, MsgId::snap_move,        MsgId::snap_send,      MsgId::snap_receive,
      MsgId::repl_add_rcv_status, MsgId::repl_add_new_transfer, MsgId::get_diff_extents, MsgId::write_done,
      MsgId::write,            MsgId::discard,          MsgId::write_proxy,    MsgId::read,
      MsgId::flush,            MsgId::get_timestamps,   MsgId::find_timestamps, MsgId::read_clone,
      MsgId::clone,            MsgId::clone_restore,    MsgId::remove_clone,   MsgId::get_vol_checksum,
      MsgId::device_cache_status};
  return ids;
}

void DataStore::register_handlers() {
  // A storage head has no store behind it, so none of the handlers below, which lead to volumes,
  // may be registered for it.
  if (is_storage_head()) {
    register_storage_down_handlers();
    return;
  }
  for (MsgId id : handler_ids()) {
    NodeTransport::Handler h;
    switch (id) {
      case MsgId::read_write_proxy:
        // This store does not read and forward a resync range for its
        // coordinator; -5 is the answer on which the coordinator reads and
        // writes the range itself (with -22 it would fail the range, and
        // every resync of a set that holds its newest data here would fail
        // again).
        h.run = [this](rpc::uptr m) {
          LOG_DEBUG("vud: read_write_proxy from node %u answered -5: the coordinator reads and writes itself",
                    sender_of(*m).val_);
          storage_down_handler(std::move(m));
        };
        break;
      case MsgId::snap_move:
        h.run = [this](rpc::uptr m) { invalid_message_handler(std::move(m)); };
        break;
      case MsgId::snap_send:
      case MsgId::snap_receive:
        h.run = [this](rpc::uptr m) { repl_add_v1_drop_messages(std::move(m)); };
        break;
      case MsgId::repl_add_rcv_status:
        h.run = [this](rpc::uptr m) { repl_add_status_handler(std::move(m)); };
        break;
      case MsgId::repl_add_new_transfer:
        h.run = [this](rpc::uptr m) { repl_add_new_txfer(std::move(m)); };
        break;
      case MsgId::get_diff_extents:
        // The pattern of the handlers that check a body themselves: the message is moved into the
        // request only after the check, so a refusal can still answer it. The new request is kept
        // in no variable here; from run on it looks after its own life.
        h.run = [this](rpc::uptr m) {
          net::get_diff_extents_req body(0, 0, 0, 0, io::off(0), 0);
          if (tq::Status st = GetDiffExtentsRequest::check_message(*m, &body); !st.is_ok()) {
            answer_status(*this, *m, st);
            return;
          }
          (new GetDiffExtentsRequest(*this, std::move(m), body))->run();
        };
        break;
      case MsgId::device_cache_status:
        h.run = [this](rpc::uptr m) { get_device_cache_status_handler(std::move(m)); };
        break;
      case MsgId::get_timestamps:
      case MsgId::find_timestamps:
        h.run = [this](rpc::uptr m) { get_timestamps_handler(std::move(m)); };
        break;
      case MsgId::write_done:
        h.run = [this](rpc::uptr m) { write_done_handler(std::move(m)); };
        break;
      case MsgId::read:
        h.run = [this](rpc::uptr m) { read_handler(std::move(m)); };
        break;
      case MsgId::read_clone:
        h.run = [this](rpc::uptr m) { read_clone_handler(std::move(m)); };
        break;
      case MsgId::flush:
        h.run = [this](rpc::uptr m) {
          dm::dev_id dev = 0;
          if (tq::Status st = FlushRemoteRequest::check_message(*m, &dev); !st.is_ok()) {
            answer_status(*this, *m, st);
            return;
          }
          (new FlushRemoteRequest(*this, std::move(m), dev))->run();
        };
        break;
      case MsgId::clone:
      case MsgId::clone_restore:
        // Two message ids share this handler, so the id is captured for clone_handler to tell a
        // snapshot from a restore.
        h.run = [this, id](rpc::uptr m) { clone_handler(id, std::move(m)); };
        break;
      case MsgId::remove_clone:
        h.run = [this](rpc::uptr m) {
          net::remove_clone_req body(0, 0, 0);
          if (tq::Status st = CloneStorageRemoveRemoteRequest::check_message(*m, &body); !st.is_ok()) {
            answer_status(*this, *m, st);
            return;
          }
          (new CloneStorageRemoveRemoteRequest(*this, std::move(m), body))->run();
        };
        break;
      case MsgId::get_vol_checksum:
        h.run = [this](rpc::uptr m) {
          // These values are placeholders. check_message overwrites all of them on ok, and on any
          // other status the body is not used.
          net::get_vol_checksum_req body(0, 0, 0, net::repl_add_checksum_type::md5, false);
          if (tq::Status st = VudGetChecksumRemoteRequest::check_message(*m, &body); !st.is_ok()) {
            answer_status(*this, *m, st);
            return;
          }
          (new VudGetChecksumRemoteRequest(*this, std::move(m), body))->run();
        };
        break;
      case MsgId::write_proxy:
        h.run = [this](rpc::uptr m) { write_proxy_handler(std::move(m)); };
        break;
      case MsgId::write:
      case MsgId::discard:
        // Converted into the proxied form first (-22 malformed, -5 data
        // that does not match its checksums).
        h.run = net::make_convert_handler([this](rpc::uptr m) { write_proxy_handler(std::move(m)); },
                                          [this](rpc::uptr m, tq::Status st) { answer_status(*this, *m, st); });
        break;
      // Catches an id added to handler_ids without a case of its own: its sender gets
      // not_supported instead of no handler being set.
      default:
        // The replica requests of this store come with later work.
        h.run = [this](rpc::uptr m) { not_supported_handler(std::move(m)); };
    }
    messenger().register_handler(id, h);
  }
}

void DataStore::not_supported_handler(rpc::uptr msg) { answer_status(*this, *msg, tq::Status::not_supported); }

// A message without a body is passed to the check as a null pointer with length 0, so msg->data()
// is not called for it. The message moves into the request once the body has been accepted.
void DataStore::read_handler(rpc::uptr msg) {
  net::rdwr_req_body body;
  if (tq::Status st = check_read(msg->has_body() ? msg->data() : nullptr, msg->has_body() ? msg->contig_size() : 0,
                                 sender_of(*msg), body);
      !st.is_ok()) {
    answer_status(*this, *msg, st);
    return;
  }
  (new ReadRemoteRequest(*this, std::move(msg), body))->run();
}

void DataStore::read_clone_handler(rpc::uptr msg) {
  net::rdwr_req_body body;
  dm::dev_id clone = 0;
  if (tq::Status st = check_read_clone(msg->has_body() ? msg->data() : nullptr,
                                       msg->has_body() ? msg->contig_size() : 0, sender_of(*msg), body, clone);
      !st.is_ok()) {
    answer_status(*this, *msg, st);
    return;
  }
  (new ReadCloneRemoteRequest(*this, std::move(msg), body, clone))->run();
}

// Snapshot and restore carry the same body and pass the same check; the message id alone decides
// which request is started.
void DataStore::clone_handler(MsgId id, rpc::uptr msg) {
  net::clone_req body;
  // The older 40-byte body is what senders send while the cluster has not
  // enabled resume_repl_add; a snapshot of itself is refused here.
  if (tq::Status st = check_clone(msg->has_body() ? msg->data() : nullptr, msg->has_body() ? msg->contig_size() : 0,
                                  capability(cdb::Capability::resume_repl_add), sender_of(*msg), body);
      !st.is_ok()) {
    answer_status(*this, *msg, st);
    return;
  }
  if (id == MsgId::clone)
    (new CloneStorageRemoteRequest(*this, std::move(msg), body))->run();
  else
    (new CloneRestoreRemoteRequest(*this, std::move(msg), body))->run();
}

// The check also fills the layout of the write, which moves into the request together with the
// message.
void DataStore::write_proxy_handler(rpc::uptr msg) {
  write_layout l;
  if (tq::Status st = check_write(*msg, max_write_size_, l); !st.is_ok()) {
    answer_status(*this, *msg, st);
    return;
  }
  (new WriteRemoteRequest(*this, std::move(msg), std::move(l)))->run();
}

void DataStore::get_timestamps_handler(rpc::uptr msg) {
  // A body too short for the request is refused below, untraced.
  if (msg->has_body() && msg->contig_size() >= sizeof(net::get_timestamps_req)) {
    // The size test above must come first, because these fields are read straight from the message
    // at their byte offsets.
    const uint8_t* p = msg->data();
    tracepoint(tq_request, get_timestamps,
               wire::load<dm::dev_id>(wire::at(p, offsetof(net::get_timestamps_req, dev_id_))),
               wire::load<dm::rset_id>(wire::at(p, offsetof(net::get_timestamps_req, repl_set_id_))),
               wire::load<cdb::version>(wire::at(p, offsetof(msg_hdr, cluster_version_))), identity(), msg->peer_id());
  }
  // The device lookup is handed over as a callback. It gives invalid_fh both for an unknown device
  // and for a device without a volume, so answer_timestamps has to deal with that value.
  rpc reply;
  // The scan may wait for the volume's queued writes (its own guard).
  answer_timestamps(*msg, [this](dm::dev_id id) { return get_device_fh(id); }, reply);
  respond(reply, *msg);
}

void DataStore::write_done_handler(rpc::uptr msg) {
  rpc reply;
  answer_write_done(
      *msg,
      [this](const version_release& r) {
        // A copy, because release_ts takes the version by non-const reference while the parsed
        // entry is const.
        tw_version v = r.version;
        release_ts(r.dev, r.offset, r.count, v, r.last);
      },
      reply);
  respond(reply, *msg);
}

void DataStore::release_ts(dm::dev_id dev, uint64_t off, uint64_t count, tw_version& version, bool last) {
  // A release for a device this node does not know is dropped without an error, and write_done
  // still gets its reply.
  if (tq::intrusive_ptr<Device> d = get_vud_device(dev)) d->release_ts(off, count, version, last);
}

diff_extents DataStore::block_diff_extents(dm::pool_id pool, dm::dev_id, dm::dev_id clone, dm::dev_id prev_clone,
                                           io::off start, uint32_t max_extents, std::atomic<int>*) {
  // True on a storage head, after a refused start and after shutdown. The answer is no_entry with
  // eof set, an ended listing without extents.
  if (vud_cookie_ == nullptr) {
    diff_extents d;
    d.status = tq::Status::no_entry;
    d.eof = true;
    return d;
  }
  return volume_diff_extents(vud_cookie_, pool, clone, prev_clone, start.to_ulong(), max_extents);
}

// ---------------------------------------------------------------- start and stop

tq::Status DataStore::init(const cdb::ClusterState& state) {
  // The order matters: device objects first, then the journal replay, then opening the volumes,
  // then the flush timer. During the first step volumes_open_ is still false, so make_device
  // builds devices without touching their volumes.
  const net::node_id me = identity();
  if (is_storage_head()) {
    // Devices added later are built (and say why they have no volume).
    volumes_open_.store(true, std::memory_order_release);
    if (me.val_ < state.nodes.size()) set_this_node_state(state.nodes[me.val_].state);
    return tq::Status::ok;
  }
  if (!start_status_.is_ok()) return start_status_;
  // Built before the replay (which asks whether each volume it loads is
  // still wanted), opened after it.
  LOG_INFO("Creating target devices... ");
  for (const cdb::block_state& b : state.devices)
    if (b.has_or_adding_node(me)) (void)get_device(b.dev_id);
  if (tq::Status st = pre_device_init(); !st.is_ok()) return st;
  // Set before the loop so that no device falls between the two. One made after this point opens
  // its volume in make_device, and one made earlier is opened by the loop. Set after the loop, a
  // device made meanwhile could stay closed.
  volumes_open_.store(true, std::memory_order_release);
  for (const cdb::block_state& b : state.devices) {
    tq::intrusive_ptr<Device> d = get_vud_device(b.dev_id);
    // A device that cannot open its volume does not end the start. The result is dropped, and the
    // other devices are still opened.
    if (d) (void)init_device(*d->cdb_state(), *d);
  }
  if (tq::Status st = post_device_init(); !st.is_ok()) return st;
  if (me.val_ < state.nodes.size()) set_this_node_state(state.nodes[me.val_].state);
  LOG_INFO("GC deleted devices...");
  return tq::Status::ok;
}

tq::Status DataStore::pre_device_init() {
  LOG_INFO("Replaying the journal ...");
  const int r = tw_replayJournal(vud_cookie_);
  // A -1 ends the process here. Any other result goes back as a status, and unless it is ok, init
  // returns before any volume is opened.
  check_for_error(uint64_t(int64_t(r)), __FILE__, "pre_device_init", __LINE__);
  return tq::Status(r);
}

tq::Status DataStore::post_device_init() {
  // Called by init after the loop that opens the volumes, so the timer is not armed on a start
  // that fails earlier.
  arm_flush_done_timer();
  return tq::Status::ok;
}

void DataStore::pre_device_shutdown() {
  while (state_changes_in_progress_.load(std::memory_order_acquire) != 0) sleep_1ms();
  // Taken before unload_devices: these references keep the devices alive, so that their barriers
  // and handles can still be polled below.
  std::vector<tq::intrusive_ptr<DeviceInterface>> devs = devices_int();
  unload_devices();
  // Requests still in a device's barrier wait for the store's answers: the
  // queued block-map updates are pushed until every barrier is empty.
  for (;;) {
    bool empty = true;
    // Each round looks at all devices again and pushes the updates of those still busy. The loop
    // ends after a round in which every barrier was empty; otherwise it sleeps a millisecond to
    // let answers arrive. A device without a volume has nothing to push and is just waited for.
    for (auto& d : devs) {
      if (d->barrier.empty()) continue;
      empty = false;
      const FileHandle fh = static_cast<Device&>(*d).fh();
      if (fh != invalid_fh) tw_processUpdates(fh);
    }
    if (empty) break;
    sleep_1ms();
  }
  // The list's references go before the last wait, so that it does not keep devices alive any
  // longer.
  devs.clear();
  wait_requests_drained();
}

void DataStore::post_device_shutdown() { unload_devices(); }

void DataStore::shutdown() {
  rcu_offline offline;
  DataStoreInterface::shutdown();
  // From here enter_state_change refuses new entries. It must come before pre_device_shutdown,
  // which waits for the count of running changes to reach zero; with entries still allowed, a
  // change could start after that wait.
  stopped_.store(true, std::memory_order_seq_cst);
  // Without a store there is no journal, clone table or queued update to settle, so unloading the
  // devices and waiting for the requests is enough.
  if (is_storage_head() || vud_cookie_ == nullptr) {
    unload_devices();
    wait_requests_drained();
    return;
  }
  pre_device_shutdown();
  {
    std::lock_guard g(lock());
    // The cached handles belong to the store stopped next. Left in the table, they would be
    // returned by open_internal_clone after the store is gone.
    clones_.clear();
  }
  tw_stop(vud_cookie_);
  // Cleared right after the stop, so that the destructor does not stop the store a second time.
  vud_cookie_ = nullptr;
  post_device_shutdown();
  wait_requests_drained();
}

// ---------------------------------------------------------------- devices

std::shared_ptr<Device::bufs_to_flush> DataStore::record_for(dm::dev_id id) {
  std::lock_guard g(lock());
  // The lookup inserts an empty pointer for a new id, which is filled below under the same lock.
  // The table keeps its own reference, so a record outlives its device, and a device built again
  // for the same id gets the same record.
  std::shared_ptr<Device::bufs_to_flush>& r = vol_records_[id];
  if (!r) {
    CallbackHandler::init();
    r = std::make_shared<Device::bufs_to_flush>(id, CallbackHandler::instance());
  }
  return r;
}

bool DataStore::enter_state_change() noexcept {
  // Counted before the flag is read: the shut-down sets the flag, then
  // waits for the count, so no entry slips past it.
  state_changes_in_progress_.fetch_add(1, std::memory_order_seq_cst);
  // With sequentially consistent order on both sides, either this load sees the flag or the
  // shut-down sees the count; weaker orders would let both miss. A refused entry takes its count
  // back itself, so leave_state_change belongs to a true result only.
  if (stopped_.load(std::memory_order_seq_cst)) {
    state_changes_in_progress_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

// The release half pairs with the acquire load in pre_device_shutdown: when that sees zero, the
// work of the finished changes is visible to it.
void DataStore::leave_state_change() noexcept { state_changes_in_progress_.fetch_sub(1, std::memory_order_acq_rel); }

tq::intrusive_ptr<DeviceInterface> DataStore::make_device(const cdb::block_state& state) {
  // The new object's first reference is adopted, not added to; a second count here would keep the
  // device from ever being freed.
  tq::intrusive_ptr<Device> d(new Device(vud_shared_from_this(), *this, state, record_for(state.dev_id)),
                              tq::ref_action::adopt);
  // False until init has replayed the journal, so an early device stays closed and init opens it
  // later. A failed opening still returns the device, just without a volume.
  if (volumes_open_.load(std::memory_order_acquire)) (void)init_device(state, *d);
  return d;
}

tq::intrusive_ptr<Device> DataStore::get_vud_device(dm::dev_id id) {
  tq::intrusive_ptr<DeviceInterface> d = get_device(id);
  // The cast holds because make_device builds nothing but Device objects. The returned pointer
  // takes a reference of its own, as `d` gives its one up at the end of the function.
  return tq::intrusive_ptr<Device>(static_cast<Device*>(d.get()), tq::ref_action::clone);
}

// Like get_vud_device, but a device already shut down counts as absent. Operations that work on
// the volume, such as clone, resize and migrate, look devices up this way, while usage and
// release_storage also accept one that is shut down.
tq::intrusive_ptr<Device> DataStore::live_device(dm::dev_id id) {
  tq::intrusive_ptr<Device> d = get_vud_device(id);
  if (!d || d->is_shutdown()) return nullptr;
  return d;
}

FileHandle DataStore::get_device_fh(dm::dev_id id) {
  tq::intrusive_ptr<Device> d = get_vud_device(id);
  return d ? d->fh() : invalid_fh;
}

tq::Status DataStore::init_device(const cdb::block_state& state, Device& dev) {
  // The device keeps no volume on a failure here; the node goes on.
  const tq::Status st = dev.init_volume(state);
  if (st.is_ok() && dev.has_volume())
    LOG_DEBUG("vud: device %lu opened volume 0x%lx in pool %u", (unsigned long)state.dev_id,
              (unsigned long)dev.fh(), dev.ds_pool_id().val_);
  return st;
}

// Turns the status into 0 or -1, so the caller learns that it failed but not why.
int DataStore::init_volume_for_repl_add(Device& dev) { return dev.init_volume_for_repl_add().is_ok() ? 0 : -1; }

void DataStore::device_added(const cdb::block_state& state) {
  change_guard g(*this);
  // Once the shut-down has begun the change is dropped whole, before the base class records it.
  if (!g.entered()) return;
  // The state first, so that the lookup builds the one device of the map
  // (a second device would hand the store a second cookie for the volume).
  DataStoreInterface::device_added(state);
  if (state.has_or_adding_node(identity())) (void)get_device(state.dev_id);
}

void DataStore::free_dev_storage(tq::intrusive_ptr<DeviceInterface> dev) {
  (new FreeDevStorage(std::move(dev)))->run();
}

// ---------------------------------------------------------------- storage operations

tq::Status DataStore::release_storage(dm::pool_id pool, dm::dev_id id) {
  change_guard g(*this);
  // Answered ok although nothing is deleted when the store is shutting down, and likewise below
  // for a device that is not known. A repeated release is therefore no error.
  if (!g.entered()) return tq::Status::ok;
  tq::intrusive_ptr<Device> d = get_vud_device(id);
  // Logged before the release, while the device still has the handle to show.
  LOG_INFO("Removing backing storage for device %lu (vid: %lu) (pool: %u) on %d", (unsigned long)id,
           (unsigned long)(d ? d->fh() : invalid_fh), pool.val_, int(identity().val_));
  // The device forgets the volume as it deletes it.
  if (d) d->release_storage();
  return tq::Status::ok;
}

tq::Status DataStore::clone(dm::dev_id source, dm::dev_id clone, bool readonly) {
  tq::intrusive_ptr<Device> src = live_device(source);
  // A snapshot needs an open source volume: its handle names the parent in the calls below.
  if (!src || src->fh() == invalid_fh) return tq::Status::no_device;
  const uint32_t pool = src->ds_pool_id().val_;
  // The store ends the process for a clone id naming the source itself, a
  // volume of another family, or a snapshot of another read-only flag.
  bool held_readonly = readonly;
  // A negative result refuses the id and 0 means it is free. A positive one means the source's
  // family already holds it, which is accepted if the read-only flags agree. For example, 1 with
  // held_readonly true is refused for a writable clone, but goes on for a read-only one, so a
  // repeated request can succeed.
  if (const int member = tw_vfamilyMember(vud_cookie_, pool, clone, src->fh(), &held_readonly);
      member < 0 || (member > 0 && held_readonly != readonly)) {
    LOG_ERROR("vud: no clone %lu of device %lu: pool %u holds another volume of that id", (unsigned long)clone,
              (unsigned long)source, pool);
    return tq::Status::invalid_value;
  }
  // errno is read after the call to recognise a full pool. Without the reset, an ENOSPC left by
  // some earlier call could make another failure look like one.
  errno = 0;
  const FileHandle h = tw_vcreate(vud_cookie_, pool, clone, src->fh(), 0, readonly, true, nullptr);
  if (h == invalid_fh) {
    if (errno == ENOSPC) {
      LOG_ERROR("vud: pool %u is full: no clone %lu of device %lu", pool, (unsigned long)clone,
                (unsigned long)source);
      return tq::Status::no_space;
    }
    // Any cause other than a full pool is handed on as an unrecoverable metadata error, not as an
    // answer to the peer.
    check_for_error(h, __FILE__, "clone", __LINE__);
  }
  (void)tw_vsetStartVersions(h, src->version(), 0);
  // Answered, the snapshot must outlive a crash of this node.
  tq::blocking_guard g;
  (void)tw_syncJournal(vud_cookie_);
  return tq::Status::ok;
}

tq::Status DataStore::modify(dm::dev_id id, bool readonly) {
  LOG_INFO("%s: dev_id: %ld readonly: %d", "repl::target::tqv::DataStore::modify", long(id), int(readonly));
  tq::intrusive_ptr<Device> d = live_device(id);
  if (!d || d->fh() == invalid_fh) return tq::Status::no_device;
  // The store's result has its sign turned to make a status: 0 stays ok and 22 becomes -22, which
  // is invalid_value. move and resize do the same.
  return tq::Status(-tw_vmodify(d->fh(), readonly));
}

tq::Status DataStore::move(dm::dev_id volume, dm::dev_id source, dm::dev_id destination) {
  // `source` is used for this line only. The volume to move is found through `volume` and its
  // handle.
  LOG_INFO("%s: n %d src_id %ld dst_id %ld", "repl::target::tqv::DataStore::move", int(identity().val_),
           long(source), long(destination));
  tq::intrusive_ptr<Device> d = live_device(volume);
  if (!d || d->fh() == invalid_fh) return tq::Status::no_device;
  return tq::Status(-tw_vmove(d->fh(), destination));
}

// Both devices must be live on this node. The destination does the work, pulling from the source,
// and the two references taken here keep both alive meanwhile.
tq::Status DataStore::migrate(dm::pool_id pool, dm::dev_id source, dm::dev_id destination) {
  tq::intrusive_ptr<Device> src = live_device(source);
  tq::intrusive_ptr<Device> dst = live_device(destination);
  if (!src || !dst) return tq::Status::no_device;
  return dst->migrate_from(pool, *src);
}

std::pair<tq::Status, device_stat> DataStore::usage(dm::pool_id, dm::dev_id id) {
  tq::intrusive_ptr<Device> d = get_vud_device(id);
  // An unknown device is no_entry here, not the no_device of the operations around it.
  if (!d) return {tq::Status::no_entry, {}};
  return d->usage();
}

tq::Status DataStore::resize(dm::pool_id, dm::dev_id id, io::off size) {
  tq::intrusive_ptr<Device> d = live_device(id);
  // The pool argument is unused, since the handle already names the volume.
  if (!d || d->fh() == invalid_fh) return tq::Status::no_device;
  return tq::Status(-tw_vresize(d->fh(), size.to_ulong()));
}

void DataStore::fill_node_stats(node_stat* out) {
  // The base class goes first because it provides the list of pools; the loop then fills in
  // bytes_used for each.
  DataStoreInterface::fill_node_stats(out);
  for (pool_stat& p : out->pool_stats) {
    uint64_t bytes = 0;
    if (vud_cookie_ == nullptr || tw_poolUsage(vud_cookie_, p.pool_id.val_, &bytes) != 0) {
      LOG_DEBUG("Unable to collect pool stats for pool: %u", p.pool_id.val_);
      // Reset in case the failed call left something behind. A reported 0 can therefore mean an
      // empty pool or one whose usage could not be read.
      bytes = 0;
    }
    p.bytes_used = bytes;
  }
}

void DataStore::dump_stats() {
  if (vud_cookie_ != nullptr) tw_dump_stats(vud_cookie_);
}

// ---------------------------------------------------------------- replica I/O

int DataStore::write(FileHandle vid, data_buf_interface& buf, const uint32_t* crcs, uint64_t ts,
                     cdb::version version) {
  // A write without a timestamp carries no version either: ts 0 with version 7 gives {0, 0}, while
  // ts 900 gives {7, 900}.
  const tw_version v{ts != 0 ? uint64_t(version) : 0, ts};
  // One reference per completion list the buffer passes through.
  for (int i = 0; i < 3; ++i) intrusive_ptr_add_ref(&buf);
  const io::data_desc d = buf.get_data();
  const uint64_t off = buf.offset().to_ulong();
  const uint64_t len = uint64_t(buf.len().to_long());
  // Compares the pointer, not the contents: a buffer built on this shared vector is all zeroes, so
  // the store gets just the range and neither data nor checksums. Ordinary data that happens to be
  // zero takes the path below.
  if (d.iov_ == iovec_iter::zeroes_iovec) {
    if (tw_fallocate(vid, 0, off, len, &v, &buf) != 0)
      check_for_error(~uint64_t(0), __FILE__, "write", __LINE__);
    return 0;
  }
  tracepoint(tq_request, vud_wrr_chksum, identity(), vid, off, len, ts, uint64_t(version), uint32_t(len / TW_BLOCK_SIZE),
             crcs);
  const ssize_t n = tw_pwritev(vid, off, len, d.iov_, d.iovcnt_, &v, crcs, &buf, false);
  // A short count is treated like an outright failure: 4096 bytes written of 8192 also ends the
  // process. That is why write returns nothing but 0.
  if (n != ssize_t(len)) {
    LOG_INFO("Write failed: %ld, expected %ld", long(n), long(len));
    check_for_error(~uint64_t(0), __FILE__, "write", __LINE__);
  }
  return 0;
}

ssize_t DataStore::read(FileHandle vid, void* buf, size_t len, off_t offset, net::Timestamp* ts, uint32_t* csum,
                        bool read_clean, tw_emap* read_cookie) {
  tq::blocking_guard g;
  const size_t blocks = len / TW_BLOCK_SIZE;
  // Stays empty when the caller wants no timestamps or reads clean, and the store is then given a
  // null pointer in its place.
  std::vector<tw_version> versions;
  if (ts != nullptr && !read_clean) versions.assign(blocks, tw_version{0, 0});
  const ssize_t n = tw_pread(vid, buf, int(len), uint64_t(offset), versions.empty() ? nullptr : versions.data(),
                             csum, nullptr, read_cookie);
  // `ts` needs room for len / TW_BLOCK_SIZE entries, so a read of three blocks fills three. A
  // clean read gets default timestamps. The entries are filled whatever the read returned, so the
  // caller must look at the result first.
  if (ts != nullptr) {
    for (size_t i = 0; i < blocks; ++i) ts[i] = read_clean ? net::Timestamp{} : tw_version_to_timestamp(versions[i]);
  }
  return n;
}

ssize_t DataStore::read_async(FileHandle vid, void* buf, size_t len, off_t offset, uint32_t* csum,
                              read_callback_data* cb, tw_emap* read_cookie) {
  // The versions go to the callback data in the store's own form, not converted to timestamps as
  // read does, and `cb` must not be null. There is no blocking guard, unlike in read.
  return tw_pread(vid, buf, int(len), uint64_t(offset), cb->vud_ts, csum, cb, read_cookie);
}

void DataStore::release_read_cookie(tw_emap* cookie) {
  // Null is accepted, so a caller need not check whether its read left a cookie.
  if (cookie != nullptr) tw_releaseEmap(cookie);
}

// ---------------------------------------------------------------- internal clones

FileHandle DataStore::open_internal_clone(dm::dev_id source, dm::dev_id clone, bool readonly) {
  {
    // The lock covers the table alone. It is released before live_device and the store calls, and
    // taken again to record the handle.
    std::lock_guard g(lock());
    if (auto it = clones_.find(clone); it != clones_.end()) return it->second;
  }
  tq::intrusive_ptr<Device> src = live_device(source);
  if (!src || src->ds_pool_id() == dm::invalid_pool_id || src->fh() == invalid_fh || vud_cookie_ == nullptr)
    return invalid_fh;
  // The id comes from a peer: the store ends the process for an open of
  // the source itself or of a volume of another family, and for one with
  // another read-only flag. Such an id names no snapshot of the source; a
  // snapshot is opened as it was made.
  bool ro = readonly;
  // The call also sets `ro` to the flag the snapshot was made with, and that value, not the
  // caller's, is used for the open below.
  switch (tw_vfamilyMember(vud_cookie_, src->ds_pool_id().val_, clone, src->fh(), &ro)) {
    // Nothing of that id exists. This is no error worth a line in the log; the caller gets
    // invalid_fh and decides, as the checksum request does with no_device.
    case 0:
      return invalid_fh;
    case 1:
      break;
    default:
      LOG_ERROR("vud: volume %lu of pool %u is no snapshot of device %lu", (unsigned long)clone,
                src->ds_pool_id().val_, (unsigned long)source);
      return invalid_fh;
  }
  // Reached for an existing member of the family only. The argument before the last is false here,
  // where clone passes true to make a new snapshot.
  const FileHandle h = tw_vcreate(vud_cookie_, src->ds_pool_id().val_, clone, src->fh(), 0, ro, false, nullptr);
  if (h == invalid_fh) return invalid_fh;
  std::lock_guard g(lock());
  // Recorded after a successful open only, so a failed one is tried again at the next call.
  clones_[clone] = h;
  return h;
}

void DataStore::remove_internal_clone(dm::dev_id source, dm::dev_id clone, bool readonly) {
  // The snapshot is opened first because the store deletes by handle. One that is not held gives
  // invalid_fh, and the removal then has nothing to delete.
  const FileHandle h = open_internal_clone(source, clone, readonly);
  if (h != invalid_fh) (void)tw_vdelete(h);
  std::lock_guard g(lock());
  // The entry has to go with the volume, or later lookups would be given the handle of a deleted
  // one. Erasing an id that is not in the table does nothing.
  clones_.erase(clone);
}

}  // namespace repl::target::tqv
