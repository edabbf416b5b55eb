// fsstore::DiffWatch: the alarm of one snapshot difference. While it lives
// a one-shot timer of 600 s is armed on the given timer list; when it fires
// (on the timer thread) it logs a WARN line and raises the cluster alert
// extent_diff_slow with the difference's ids and offset. The difference
// itself goes on. Destroying the watch deletes the timer (waiting for a
// callback that is running). A list that is not running arms nothing.
#pragma once

#include <chrono>

#include "control/engine/cluster_interface.h"
#include "runtime/timer.h"

namespace fsstore {

class DiffWatch {
 public:
  static constexpr std::chrono::seconds slow_after{600};

  DiffWatch(tq::timer_list& timers, ClusterInterface& cluster, const tq::alert_extent_diff_slow& what);
  ~DiffWatch();
  DiffWatch(const DiffWatch&) = delete;
  DiffWatch& operator=(const DiffWatch&) = delete;

 private:
  void fire();

  tq::timer_list& timers_;
  ClusterInterface& cluster_;
  tq::alert_extent_diff_slow what_;
  tq::timer_list::timer timer_;
  bool armed_ = false;
};

}  // namespace fsstore
