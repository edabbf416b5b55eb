/*
 * Manages the block-range lock of a replicated request and its reaction to the end of a resync.
 * The lock is taken by upgrade_lock(), weakened to a waiting form by downgrade_lock() and brought
 * back to full strength by upgrade_lock() again. brlock_downgraded_ tells the two held forms
 * apart.
 */
#include "coordinator/range_repl_request.h"

#include "coordinator/device.h"

namespace {

// The lock covers whole blocks.
io::range lock_range(io::range r) { return r.align(RangeReplRequest::block_size); }

// The held form of a lock type: the waiting forms map back.
tq::brlock_type wanted_type(tq::brlock_type t) {
  switch (t) {
    case tq::brlock_type::wait_resync_read:
      return tq::brlock_type::read;
    case tq::brlock_type::wait_resync_write:
      return tq::brlock_type::write;
    default:
      return t;
  }
}

}  // namespace

RangeReplRequest::RangeReplRequest(const sm::TransitionTable& table, repl::coordinator::DataStore& ds,
                                   gc::ptr<repl::coordinator::Device>& device, tq::brlock_type lock_type,
                                   io::range range, req::flags flags, req::kernel_id kernel_id,
                                   LinkedRequest* aggregate, StateMachine* parent)
    : ReplRequest(table, ds, device, flags, kernel_id, parent),
      aggr_req_(aggregate),
      range_(range),
      brlock_(lock_type, lock_range(range), this) {}

RangeReplRequest::~RangeReplRequest() = default;

void RangeReplRequest::run() { TQ_ASSERT(0); }

void RangeReplRequest::upgrade_lock(sm::Event, void*) {
  const tq::brlock_type type = wanted_type(brlock_.type());
  if (brlock_.is_acquired() && !brlock_downgraded_) {
    // The lock is already held in full, so the request sends itself the event and its machine
    // moves on without asking the lock map.
    send_self(sm::lock_acquired, nullptr);
    return;
  }
  if (brlock_.is_acquired()) {
    brlock_downgraded_ = false;
    dev_->lock_map_.upgrade(brlock_, type);
    return;
  }
  // Not held: the lock is set up afresh in its held form, even if its type was a waiting one.
  brlock_.reset(type, lock_range(range_), this);
  dev_->lock_map_.acquire(brlock_);
}

void RangeReplRequest::downgrade_lock() {
  if (!brlock_.is_acquired() || brlock_downgraded_) return;
  // Any type but read becomes wait_resync_write, which wanted_type() later maps back to write.
  const tq::brlock_type to =
      brlock_.type() != tq::brlock_type::read ? tq::brlock_type::wait_resync_write : tq::brlock_type::wait_resync_read;
  dev_->lock_map_.downgrade(brlock_, to, sm::conflict_failure);
  brlock_downgraded_ = true;
}

void RangeReplRequest::release_lock() {
  if (brlock_.is_acquired()) dev_->lock_map_.release(brlock_);
}

bool RangeReplRequest::rset_matches(dm::rset_id id) const {
  // An id of -1 matches whatever set the request has, or none, so the callers test rset_
  // themselves.
  if (id == dm::rset_id(-1)) return true;
  return rset_ && rset_->repl_set_id() == id;
}

void RangeReplRequest::resync_success(sm::Event, void* rset_id) {
  // The event's pointer carries the set id as its value and is never dereferenced; a resync of
  // another set is ignored.
  if (rset_ && rset_matches(dm::rset_id(reinterpret_cast<uintptr_t>(rset_id)))) send_self(sm::create, nullptr);
}

void RangeReplRequest::resync_failure(sm::Event, void* rset_id) {
  if (rset_ && rset_matches(dm::rset_id(reinterpret_cast<uintptr_t>(rset_id)))) send_self(sm::failure, nullptr);
}
