// RangeReplRequest: a replicated request on a byte range of a volume, under
// a byte-range lock on the device's lock map that it owns (widened to whole
// 4096-byte blocks). The lock is taken, stepped aside for a resync
// (downgraded) and taken back (upgraded) by the request's own actions; the
// map synchronises itself. Misuse of the lock is a broken invariant.
#pragma once

#include "coordinator/request.h"
#include "runtime/brlock.h"

class RangeReplRequest : public ReplRequest {
 public:
  static constexpr io::len block_size{4096};

  RangeReplRequest(const sm::TransitionTable& table, repl::coordinator::DataStore& ds,
                   gc::ptr<repl::coordinator::Device>& device, tq::brlock_type lock_type, io::range range,
                   req::flags flags, req::kernel_id kernel_id, LinkedRequest* aggregate, StateMachine* parent);
  ~RangeReplRequest() override;

  void run() override;

  tq::brlock& range_lock() { return brlock_; }
  io::off offset() const { return range_.start(); }
  io::len len() const { return range_.len(); }
  io::range range() const { return range_; }
  bool lock_downgraded() const { return brlock_downgraded_; }
  LinkedRequest* aggr_req() const { return aggr_req_; }

  void downgrade_lock();
  void release_lock();
  bool rset_matches(dm::rset_id id) const;

  // Actions.
  void upgrade_lock(sm::Event e, void* data);
  void resync_success(sm::Event e, void* rset_id);
  void resync_failure(sm::Event e, void* rset_id);

 protected:
  LinkedRequest* aggr_req_;
  io::range range_;
  bool brlock_downgraded_ = false;
  tq::brlock brlock_;
};
