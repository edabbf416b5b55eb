// The request bases between StateMachine and every data-path request:
// Request (answers a kernel request or a parent machine, keeps a status),
// LinkedRequest (bound to the coordinator data store, counts the barriers it
// waits for), ReplRequest (one replication set: its membership snapshot, its
// device, flags, stale-version restarts, per-node network credits),
// RangeReplRequest (a byte range under a byte-range lock), DeviceRequest (all
// sets of a device) and the two thin roots of the coordinator and the target.
//
// The actions of one machine never run concurrently (the engine runs one
// event of a machine at a time), so these fields need no lock; barriers, the
// lock map and the transport's credit pools synchronise themselves. Broken
// invariants (a barrier granted when none was awaited, a counter leaving
// its range, a stale handler on a reply that is not stale) end the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "coordinator/device.h"
#include "coordinator/node_reservations.h"
#include "coordinator/rset_instance.h"
#include "messaging/rpc.h"
#include "runtime/barrier.h"
#include "runtime/brlock.h"
#include "runtime/exclusive_barrier.h"
#include "runtime/flagset.h"
#include "runtime/gc.h"
#include "runtime/request.h"
#include "runtime/reservation.h"
#include "runtime/safe_counter.h"
#include "runtime/sched_queue.h"
#include "runtime/sm.h"
#include "runtime/status.h"

namespace repl {
class NodeTransport;
}
namespace repl::coordinator {
class DataStore;
}

namespace req {

// Bit numbers of a request's flags. The first three are the kernel
// request's own bits, copied unchanged.
enum class flag : unsigned {
  flush = 0,
  fua = 1,
  meta = 2,
  multi_node = 16,  // the set has more than one node
  repair = 17,
  read_resync = 18,
  read_clean = 19,
  bypass_cache = 20,
  discard = 21,
  repl_add = 22,
  resync = 23,
  delay_flush = 24,
};
using flags = flagset<flag, unsigned int>;

}  // namespace req

class LinkedRequest : public Request {
 public:
  LinkedRequest(const sm::TransitionTable& table, repl::coordinator::DataStore& ds, req::kernel_id kernel_id,
                StateMachine* parent);
  ~LinkedRequest() override;

  net::node_id identity() const;
  repl::coordinator::DataStore& ds() const { return ds_; }
  int barriers_waited() const { return barriers_waited_; }

  // Enter shared / exclusive: the instance when granted at once, else empty
  // and `event` arrives later with the barrier as data.
  exclusive_barrier_per_thread::acquired_instance acquire_barrier(exclusive_barrier_per_thread& b, sm::Event event);
  exclusive_barrier_per_thread::acquired_instance acquire_barrier_exclusive(exclusive_barrier_per_thread& b,
                                                                            sm::Event event);
  // One awaited barrier was granted.
  void barrier_acquired();
  void barrier_acquired(exclusive_barrier_per_thread::acquired_instance& holder, exclusive_barrier_per_thread* b);
  // Withdraw a queued wait; one fewer awaited when there was one.
  void exit_barrier_wait(exclusive_barrier_per_thread& b);
  void exit_barrier_wait(barrier_per_thread& b);

  // Actions.
  void barrier_acquired(sm::Event e, void* data);
  void wait_barriers(sm::Event e, void* data);
  void release_exclusive_barrier(sm::Event e, void* instance);

 protected:
  repl::coordinator::DataStore& ds_;
  int barriers_waited_ = 0;
};

class ReplRequest : public LinkedRequest {
 public:
  using reservations = req::node_reservation_list;

  // Takes the device pointer over (the caller's becomes null).
  ReplRequest(const sm::TransitionTable& table, repl::coordinator::DataStore& ds,
              gc::ptr<repl::coordinator::Device>& device, req::flags flags, req::kernel_id kernel_id,
              StateMachine* parent);
  ~ReplRequest() override;

  bool match_filter(const sm::Filter& f) const override;
  void mark_owned() override;
  // Binds the request to a membership (null: to none); sets multi_node for
  // two or more nodes.
  virtual void set_rset(const ReplicationSetInstance* instance);
  // The same for a child of a request that holds `held`: the instance may
  // have been replaced (retired) since the holder bound it, and stays alive
  // while the holder does.
  void share_rset(const gc::ptr<ReplicationSetInstance>& held);

  const ReplicationSetInstance* rset() const { return rset_.get(); }
  repl::coordinator::Device* dev() const { return dev_.get(); }
  req::flags flags() const { return flags_; }
  bool version_mismatch_seen() const { return version_mismatch_; }
  cdb::version version_required() const { return version_required_; }
  reservations& send_reservations() { return send_reservations_; }
  uint32_t need_reservations() const { return need_reservations_; }
  repl::NodeTransport& transport() const;

  // Credits toward a node: `event` arrives with the reservation as data.
  void make_reservation(net::node_id node, uint64_t credits, sched::io_origin origin, sm::Event event);
  // Gives back every credit held and empties the list; no reservation may
  // still wait in a pool (its grant would write into a freed element).
  void release_reservations();
  void send_to_reserved(req::node_reservation& res, rpc& msg);
  void send_to_all_reserved(rpc& msg);
  // The status of a reply the transport delivered, after the wire check of
  // the reply type of the request it answers: a malformed reply counts as
  // that node's I/O error (-5). `node` gets the answering node.
  static tq::Status reply_status(const rpc& reply, net::node_id* node = nullptr);
  // A stale answer named cluster version v (or carries it).
  void version_mismatch(cdb::version v);
  void version_mismatch(rpc& reply);
  // Back to the start of the work: status, credits and versions cleared.
  void restart();
  // No abort timeout while the next membership lacks its domains.
  void set_abort_timeout();

  // Actions.
  void reservation_success(sm::Event e, void* reservation);
  void release_reservation(sm::Event e, void* node_reservation);
  void drop_message(sm::Event e, void* msg);
  void wait_version(sm::Event e, void* data);
  void version_update(sm::Event e, void* version);

 protected:
  gc::ptr<ReplicationSetInstance> rset_;
  gc::ptr<repl::coordinator::Device> dev_;
  bool version_mismatch_ = false;
  req::flags flags_;
  cdb::version version_required_ = 0;
  reservations send_reservations_;
  tq::safe_counter<uint32_t> need_reservations_;

 private:
  // multi_node from the bound instance's occupied slots.
  void set_node_flags();
};

namespace repl::coordinator {

class Request : public ::Request {
 public:
  Request(const sm::TransitionTable& table, DataStore& ds, req::kernel_id kernel_id, StateMachine* parent);
  void run() override;

 protected:
  DataStore& ds_;
};

}  // namespace repl::coordinator

