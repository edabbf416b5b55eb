// The base of the native-volume target requests. See vud_remote_request.h.
#include "vud/vud_remote_request.h"

#include "runtime/tq_assert.h"
#include "vud/vud_datastore.h"
#include "vud/vud_device.h"

namespace repl::target::tqv {

RemoteRequest::RemoteRequest(const sm::TransitionTable& table, DataStore& ds, rpc::uptr msg)
    : repl::target::RemoteRequest(table, ds, std::move(msg)) {}

DataStore& RemoteRequest::vud_ds() const { return static_cast<DataStore&>(ds_); }

Device& RemoteRequest::vud_dev() const {
  TQ_ASSERT(dev_);
  return static_cast<Device&>(*dev_);
}

void RemoteRequest::wait_writeback_complete(sm::Event, void*) {
  // Nothing blocked: the wait holds no kind back, so its result is empty.
  Barrier::AcquiredInstance none =
      dev_->barrier.wait(*this, EventSet{EventType::writeback, EventType::flush}, EventSet());
  TQ_ASSERT(!none);
}

void RemoteRequest::wait_flush_barrier(sm::Event, void*) {
  Device& d = vud_dev();
  if (d.vud_stable()) d.sync_upto_last_write();
}

void RemoteRequest::wait_flush_complete(sm::Event, void*) {
  Device& d = vud_dev();
  if (d.vud_stable()) {
    send_self(sm::fsync_done, nullptr);
    return;
  }
  d.sync_upto_last_shm_release(this);
}

}  // namespace repl::target::tqv
