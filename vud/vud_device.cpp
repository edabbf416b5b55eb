// A replica on the native volume store. See vud_device.h.
#include "vud/vud_device.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "messaging/request_bodies.h"
#include "runtime/dprintf.h"
#include "runtime/blocking_guard.h"
#include "runtime/node_error.h"
#include "runtime/sm.h"
#include "runtime/tq_assert.h"
#include "target/data_store.h"
#include "target/free_dev_storage.h"
#include "trace/tq_request_tp.h"
#include "vud/vud_datastore.h"
#include "vud/vud_repl_add_request.h"
#include "vud/vud_ts_services.h"

namespace repl::target::tqv {

namespace {

// A store failure no caller can recover from (its metadata no longer
// matches what the cluster was told): reported to the system monitor, then
// the process ends.
[[noreturn]] void store_failed(const char* file, const char* function, int line) {
  tq::report_node_error(tq::node_err_metadata, file, function, line, tq::node_alert_invalid, nullptr);
  std::abort();
}
#define TQV_STORE_FAILED() store_failed(__FILE_NAME__, __func__, __LINE__)

// This node's pool in the first set it is being added to; none if it is not.
dm::pool_id adding_pool_id(const cdb::block_state& state, net::node_id node) {
  for (const cdb::repl_set& rs : state.repl_sets) {
    const int pos = rs.new_rset_nodes.find(node);
    if (pos < 0) continue;
    if (size_t(pos) < rs.new_rset_pool_ids.size()) return rs.new_rset_pool_ids[size_t(pos)];
    return dm::invalid_pool_id;
  }
  return dm::invalid_pool_id;
}

CallbackHandler* handler_or_default(CallbackHandler* h) {
  if (h != nullptr) return h;
  // A storage-less node never opens the store, but its devices still carry
  // a tracking record.
  CallbackHandler::init();
  return CallbackHandler::instance();
}

}  // namespace

Device::Device(std::shared_ptr<DataStoreInterface> ds, VolumeHost& host, const cdb::block_state& state,
               std::shared_ptr<bufs_to_flush> record, CallbackHandler* handler)
    : DeviceInterface(std::move(ds), state),
      host_(host),
      bufs_to_flush_(record != nullptr ? std::move(record)
                                       : std::make_shared<bufs_to_flush>(state.dev_id, handler_or_default(handler))) {
  TQ_ASSERT(bufs_to_flush_->dev_id() == state.dev_id);
  set_ds_pool_id(state.get_pool_id(me()));
}

Device::~Device() = default;

net::node_id Device::me() const { return ds().identity(); }

tq::intrusive_ptr<DeviceInterface> Device::self_ref() {
  return tq::intrusive_ptr<DeviceInterface>(static_cast<DeviceInterface*>(this), tq::ref_action::clone);
}

// ---- the volume -------------------------------------------------------------

tq::Status Device::open_volume(const char* why, bool readonly) {
  void* const store = host_.vud_cookie();
  if (store == nullptr) {
    LOG_ERROR("Device cannot be created since system was started without storage");
    return tq::Status::no_device;
  }
  const dm::pool_id pool = ds_pool_id();
  uint64_t used = 0;
  // The pool comes from the cluster: one the store has not opened would
  // stop it, so it is refused here.
  if (pool == dm::invalid_pool_id || tw_poolUsage(store, pool.val_, &used) != 0) {
    LOG_ERROR("%s: device %lu pool %u is not open on %d", why, (unsigned long)id(), pool.val_, int(me().val_));
    return tq::Status::invalid_value;
  }
  // The read-only flag comes from the cluster too: the store ends the
  // process for an open of a volume it holds with the other flag (a
  // snapshot made read-only, recorded as a writable volume).
  bool held_readonly = false;
  if (tw_vheld(store, pool.val_, id(), &held_readonly) == 1 && held_readonly != readonly) {
    LOG_ERROR("%s: device %lu refused: pool %u on %d holds its volume %s, the cluster names it %s", why,
              (unsigned long)id(), pool.val_, int(me().val_), held_readonly ? "read-only" : "writable",
              readonly ? "read-only" : "writable");
    return tq::Status::invalid_value;
  }
  errno = 0;
  const FileHandle h = tw_vcreate(store, pool.val_, id(), 0, size().to_ulong(), readonly, true, bufs_to_flush_.get());
  if (h == invalid_fh) {
    if (errno == ENOSPC) {
      LOG_ERROR("%s: device %lu not created, pool %u on %d is full", why, (unsigned long)id(), pool.val_,
                int(me().val_));
      return tq::Status::no_space;
    }
    LOG_ERROR("%s: device %lu volume create failed in pool %u: %d", why, (unsigned long)id(), pool.val_,
              errno);
    TQV_STORE_FAILED();
  }
  fh_.store(h, std::memory_order_release);
  return tq::Status::ok;
}

tq::Status Device::init_volume(const cdb::block_state& state) {
  if (!state.has_node(me())) return tq::Status::ok;
  if (tq::Status st = open_volume("init_device", is_readonly()); !st.is_ok()) return st;
  set_local_storage_flags(state);
  return tq::Status::ok;
}

tq::Status Device::init_volume_for_repl_add() {
  if (host_.vud_cookie() == nullptr) {
    LOG_ERROR("Device cannot be created since system was started without storage");
    return tq::Status::no_device;
  }
  if (has_volume()) {
    set_vud_stable(true);
    return tq::Status::ok;
  }
  // A node only being added has no pool in the sets' nodes yet: its
  // volume goes to the pool the add names for it.
  if (ds_pool_id() == dm::invalid_pool_id) set_ds_pool_id(adding_pool_id(device_state()->state(), me()));
  // Written by the transfer: the add's end gives it the volume's access
  // mode.
  if (tq::Status st = open_volume("init_volume_for_repl_add", false); !st.is_ok()) return st;
  set_vud_stable(true);
  // Extent maps stay off while the replica is filled; the completed add
  // turns them on (block_state_change).
  if (tw_vmodifyEmap(fh(), false) != 0) TQV_STORE_FAILED();
  return tq::Status::ok;
}

tq::Status Device::migrate_from(dm::pool_id pool, Device& src) {
  if (is_shutdown() || src.is_shutdown()) return tq::Status::no_device;
  void* const store = host_.vud_cookie();
  const FileHandle from = src.fh();
  if (store == nullptr || from == invalid_fh) {
    LOG_ERROR("migrate: source %lu of %lu has no volume on %d", (unsigned long)src.id(), (unsigned long)id(),
              int(me().val_));
    return tq::Status::no_device;
  }
  // A clone lives in its source's pool; the store cannot place it anywhere
  // else.
  if (pool != src.ds_pool_id()) {
    LOG_ERROR("migrate: pool %u is not the pool %u of source %lu", pool.val_, src.ds_pool_id().val_,
              (unsigned long)src.id());
    return tq::Status::invalid_value;
  }
  errno = 0;
  const FileHandle made = tw_vcreate(store, pool.val_, id() | migrate_temp_bits, from, 0, is_readonly(), true,
                                     bufs_to_flush_.get());
  if (made == invalid_fh) {
    if (errno == ENOSPC) {
      LOG_ERROR("migrate: volume %lu not migrated, pool %u on %d is full", (unsigned long)id(), pool.val_,
                int(me().val_));
      return tq::Status::no_space;
    }
    TQV_STORE_FAILED();
  }
  // The new volume takes this device's id; a volume that held it (this
  // device's old one) steps aside, hidden, and is removed by the store.
  const FileHandle old = fh();
  if (int rc = tw_vmove(made, id()); rc != 0) return tq::Status(-rc);
  LOG_INFO("Migrating volume %lu dst fh: %lu new: %lu", (unsigned long)id(), (unsigned long)old,
           (unsigned long)made);
  // The new volume numbers its writes from 1 again.
  bufs_to_flush_->clear();
  fh_.store(made, std::memory_order_release);
  if (tw_vsetStartVersions(made, version(), 0) != 0) TQV_STORE_FAILED();
  // Answered, the replacement must outlive a crash of this node: the old
  // volume would otherwise come back under the id.
  tq::blocking_guard g;
  (void)tw_syncJournal(store);
  return tq::Status::ok;
}

std::pair<tq::Status, device_stat> Device::usage() {
  const dm::pool_id pool = ds_pool_id();
  void* const store = host_.vud_cookie();
  if (pool == dm::invalid_pool_id || store == nullptr) return {tq::Status::no_entry, {}};
  uint64_t bytes = 0;
  if (tw_poolUsage(store, pool.val_, &bytes) != 0) return {tq::Status::no_entry, {}};
  // The store counts every kind of block alike.
  if (tw_usage(store, pool.val_, id(), 0, &bytes) != 0) return {tq::Status::no_entry, {}};
  return {tq::Status::ok, device_stat{bytes / device_stat::block_size}};
}

void Device::release_storage() {
  const FileHandle h = fh_.exchange(invalid_fh, std::memory_order_acq_rel);
  if (h != invalid_fh && host_.enter_state_change()) {
    LOG_INFO("Removing backing storage for device %lu (vid: %lu) on %d", (unsigned long)id(), (unsigned long)h,
             int(me().val_));
    tq::ignore(tq::Status(-tw_vdelete(h)), "the store hides the volume or ends the process");
    host_.leave_state_change();
  }
  // A volume made here later numbers its writes from 1.
  bufs_to_flush_->clear();
}

// ---- the cluster's changes --------------------------------------------------

void Device::set_vud_stable_attr(bool stable) {
  const FileHandle h = fh();
  if (h == invalid_fh || host_.vud_cookie() == nullptr) return;
  if (tw_stable(h, stable) != 0) TQV_STORE_FAILED();
}

void Device::set_local_storage_flags_locked(const cdb::block_state& state) {
  const net::node_id here = me();
  for (const cdb::repl_set& rs : state.repl_sets) {
    if (rs.nodes.find(here) < 0) continue;
    // Alone in its set and mounted here, a write has no other copy: it is
    // answered as soon as the journal holds it, and a flush waits for the
    // data device. Otherwise every write is answered durable.
    const bool stable = rs.nodes.size() > 1 || state.mounted_on != here;
    vud_stable_.store(stable, std::memory_order_release);
    set_vud_stable_attr(stable);
    return;
  }
  // Being added or not a member: the add path sets the store's attribute.
  vud_stable_.store(false, std::memory_order_release);
}

void Device::set_local_storage_flags(const cdb::block_state& state) {
  std::lock_guard g(lock());
  set_local_storage_flags_locked(state);
}

void Device::set_vud_stable(bool stable) {
  std::lock_guard g(lock());
  vud_stable_.store(stable, std::memory_order_release);
  set_vud_stable_attr(stable);
}

void Device::block_state_change(cdb::version, BlockUpdateType type, const cdb::block_state& state,
                                node_state_ref nodes, cdb::op_id, cdb::token) {
  std::unique_lock g(lock());
  if (is_shutdown()) return;
  const net::node_id here = me();
  const cdb::block_state& old = device_state()->state();
  const io::off old_size = old.size;
  const io::off new_size = state.size;
  const bool removed = old.has_or_adding_node(here) && !state.has_or_adding_node(here);
  const bool add_complete = old.adding_node(here) && state.has_node(here);
  set_local_storage_flags_locked(state);
  NodeState mine = NodeState::not_present;
  if (nodes && here.val_ < nodes->size()) mine = (*nodes)[here.val_];
  replace_state(DeviceState::make(here, state, mine));

  ds().cleanup_repl_add_status(state);
  // A replica add running here cannot finish once the volume leaves this
  // node or is no longer mounted anywhere (no coordinator sends it more).
  if (type == BlockUpdateType::remove || removed || state.mounted_on == net::invalid_node_id)
    fail_repl_add_locked();
  if (add_complete && has_volume() && tw_vmodifyEmap(fh(), true) != 0) TQV_STORE_FAILED();

  if (removed) {
    LOG_INFO("Removing device %ld storage on %d.", long(id()), int(here.val_));
    g.unlock();
    // The volume goes once every request, flush and cached write has
    // drained; nothing here calls the store under the datastore mutex.
    (new FreeDevStorage(self_ref()))->run();
    return;
  }
  if (new_size == old_size || !state.has_node(here)) return;
  const FileHandle h = fh();
  g.unlock();
  if (h == invalid_fh) {
    // A replica this node could not store (a storage-less node, a full
    // pool) has no volume to resize: it is already missing here.
    LOG_ERROR("Device resize failed: %d", tq::Status(tq::Status::no_device).value());
    return;
  }
  if (int rc = tw_vresize(h, new_size.to_ulong()); rc != 0) {
    LOG_ERROR("Device resize failed: %d", -rc);
    TQV_STORE_FAILED();
  }
}

ReplAddTargetRequestBase* Device::make_new_txfer(rpc::uptr& msg) {
  auto* ds = dynamic_cast<DataStore*>(&this->ds());
  if (ds == nullptr) return nullptr;
  // The routing checked the body's size, the set and the pool.
  const ReplAddTargetRequestBase::params p = ReplAddTargetRequestBase::params_of(*msg);
  tq::intrusive_ptr<Device> self(this, tq::ref_action::clone);
  return new ReplAddTargetRequest(std::move(msg), *ds, std::move(self), device_state()->state_ref(), p);
}

// ---- versions and durability ------------------------------------------------

void Device::release_ts(uint64_t off, uint64_t count, tw_version& version, bool last) {
  std::lock_guard g(lock());
  const FileHandle h = fh();
  if (h == invalid_fh || is_shutdown()) return;
  // A read-only volume or a range outside it is refused with a line (the
  // store would end the process for either).
  // Recorded once the store has it.
  if (reset_block_versions(h, off, count, version, last).is_ok())
    tracepoint(tq_request, reset_ts, id(), me(), h, off, count, version.tw_version, version.tw_cversion, last);
  // A refusal is logged by the check; the versions stay.
}

void Device::sync_upto_last_write() {
  const FileHandle h = fh();
  if (h == invalid_fh) return;
  tq::ignore(tq::Status(-tw_fsync(h, bufs_to_flush_->last_write_seq())), "answered by the flush callback");
}

void Device::sync_upto_last_shm_release(StateMachine* sm) {
  // The waiter is released only by a durable flush (the callback with fsync
  // set), never by the one that only means the journal holds the writes.
  const uint64_t seq = bufs_to_flush_->add_flush_waiter(sm);
  if (seq == 0) {
    sm->send_event(sm::fsync_done, nullptr);
    return;
  }
  const FileHandle h = fh();
  // Writes were picked up, so the volume they went to is still here: a
  // release waits for every flush of the device.
  TQ_ASSERT(h != invalid_fh);
  tq::ignore(tq::Status(-tw_fsync(h, seq)), "answered by the flush callback");
}

}  // namespace repl::target::tqv
