// repl::target::FreeDevStorage: releases the stored replica of a volume
// removed from this node once nothing uses it any more: it holds the
// device's create barrier exclusively (no replica add creates storage
// meanwhile), waits until every request and flush entered in the device's
// barrier before it has completed, then until the device's cache of data
// not yet written back is empty, and calls release_storage once. Its
// barrier wait is a closing one: a request that read the device's state
// before the wait but enters after it is refused (see Barrier).
//
// Started by the datastore's removal of the device; runs as a machine on
// workers. The barrier wait and the cache callback deliver their events
// from whichever thread completes the last entry or empties the cache.
// It has no failure path: errors of release_storage are the device's.
#pragma once

#include "messaging/node_id.h"
#include "runtime/exclusive_barrier.h"
#include "runtime/intrusive_ptr.h"
#include "target/device.h"
#include "target/request.h"
#include "target/target_barrier.h"

namespace repl::target {

class FreeDevStorage final : public Request {
 public:
  enum fds_state : uint16_t { acquire_create_barrier_st = sm::end + 1, wait_requests_st, flush_st,
                              wait_cache_empty_st, remove_storage_st, num_states = remove_storage_st };

  explicit FreeDevStorage(tq::intrusive_ptr<DeviceInterface> dev);
  ~FreeDevStorage() override;

  static sm::TransitionTable& table();
  // Queues the first step: the caller (the removal, under no lock of the
  // device) goes on at once.
  void run() override { send_start_event(sm::create, nullptr); }
  net::node_id identity() const;

  // ---- actions
  void acquire_create_barrier(sm::Event e, void* data);
  void acquired_create_barrier(sm::Event e, void* data);
  void wait_requests(sm::Event e, void* data);
  void wait_cache_empty(sm::Event e, void* data);
  void remove_storage(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 private:
  tq::intrusive_ptr<DeviceInterface> dev_;
  exclusive_barrier_per_thread::acquired_instance create_barrier_;
};

}  // namespace repl::target
