// The data store's node-down-for-long check: every 60 s from go-live on,
// pools down longer than the timeout are flagged down for long, the devices
// get one NodeDownForLongEvent per node concerned, and every replication
// set is prodded with resync_failed_timeout. Runs on the timer wheel's
// thread under lock_ (views_lock_ inside it to publish the pool list).
#include "coordinator/data_store.h"

#include "messaging/cluster_snapshot.h"
#include "runtime/sm.h"

namespace repl::coordinator {

tq::timer_list* DataStore::check_timers = &tq::timer_list::instance;
PoolDownTracker::clock::time_point (*DataStore::check_now)() = &PoolDownTracker::clock::now;

void DataStore::start_abort_io_timer() {
  std::lock_guard g(lock_);
  if (shutdown_ || !check_timers || !check_timers->initialized() || check_timers->is_armed(abort_io_timer_)) return;
  check_timers->add(abort_io_timer_, PoolDownTracker::node_down_for_long_period);
}

void DataStore::stop_abort_io_timer() {
  // Not under lock_: the callback takes it, and del waits for a running one.
  if (check_timers && check_timers->initialized()) check_timers->del(abort_io_timer_);
}

void DataStore::abort_io_timer_cb(tq::timer_list::timer&) {
  const node_state_ref states = transport_->node_states();
  std::lock_guard g(lock_);
  if (shutdown_) return;
  PoolDownTracker::expired e = pools_down_.check(pool_states_);
  std::vector<tq::intrusive_ptr<const NodeDownForLongEvent>> events;
  {
    std::lock_guard v(views_lock_);
    pool_states_ = e.list;
    for (net::node_id node : e.nodes) events.push_back(NodeDownForLongEvent::make(node, states, pool_states_, domain_info_));
  }
  for (const auto& ev : events)
    for (auto& [id, dev] : devices_) dev->node_down_for_long_timeout(ev);
  // Every set of the process; the sets compare against their abort duration.
  // A set not started yet has no use for it (and no cell to take it).
  sm::for_each(
      sm::Filter{sm::Filter::replication_set, nullptr},
      [](StateMachine& m) { (void)StateMachine::send_to_sm_id_if_accepted(m.id(), sm::resync_failed_timeout, nullptr); },
      [] {});
  check_timers->add(abort_io_timer_, PoolDownTracker::node_down_for_long_period);
}

void DataStore::runtime_config_change(const runtime_config& conf) { Device::set_device_runtime_config(conf); }

std::map<PoolDownTracker::key, PoolDownTracker::clock::time_point> DataStore::pools_down() const {
  std::lock_guard g(lock_);
  return pools_down_.pools_down();
}

}  // namespace repl::coordinator
