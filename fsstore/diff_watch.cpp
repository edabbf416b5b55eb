/*
 * Ties the alert to the lifetime of one object: the constructor arms the timer and the destructor
 * removes it, so a difference that ends in time raises nothing.
 */
#include "fsstore/diff_watch.h"

#include <cinttypes>

#include "runtime/dprintf.h"

namespace fsstore {

DiffWatch::DiffWatch(tq::timer_list& timers, ClusterInterface& cluster, const tq::alert_extent_diff_slow& what)
    : timers_(timers), cluster_(cluster), what_(what), timer_([this](tq::timer_list::timer&) { fire(); }) {
  if (!timers_.initialized()) return;
  timers_.add(timer_, std::chrono::duration_cast<tq::timer_list::duration>(slow_after));
  armed_ = true;
}

DiffWatch::~DiffWatch() {
  // A watch built on a stopped list never added its timer, so it has none to delete.
  if (armed_) timers_.del(timer_);
}

void DiffWatch::fire() {
  LOG_WARN("Extent diff taking too long, dev: %" PRIu64 ", clone: %" PRIu64 ", prev: %" PRIu64 ", offset: %" PRIu64,
           what_.dev_id, what_.clone_id, what_.prev_clone_id, what_.offset.to_ulong());
  tq::alert_extent_diff_slow a = what_;
  cluster_.raise_alert(tq::AlertType::extent_diff_slow, &a);
}

}  // namespace fsstore
