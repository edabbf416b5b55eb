// PoolDownTracker: the coordinator data store's memory of since when each
// pool of each node has not been up, and the check that marks a pool that
// stayed so longer than the timeout as down for long.
//
// The tracker only computes: it takes the current pool list and returns the
// list to publish; the data store holds its lock around every call (node
// events on control-plane threads, the check on the timer wheel's thread)
// and publishes the lists and the events. Nothing here fails: a node or
// pool never reported before simply has no previous entry.
#pragma once

#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "control/engine/runtime_config.h"
#include "messaging/cluster_types.h"
#include "messaging/node_id.h"
#include "messaging/pool_status.h"

namespace repl::coordinator {

// The down-for-long timeout, also the abort duration of the replication
// sets: half of sm_abort_timeout when that is set and shorter than
// pool_down_timeout, else pool_down_timeout.
std::chrono::steady_clock::duration node_down_timeout(const runtime_config& conf);

class PoolDownTracker {
 public:
  using clock = std::chrono::steady_clock;
  using key = std::pair<net::node_id, dm::pool_id>;
  // How often the data store runs the check.
  static constexpr clock::duration node_down_for_long_period = std::chrono::seconds(60);

  explicit PoolDownTracker(clock::duration timeout, clock::time_point (*now)() = &clock::now)
      : timeout_(timeout), now_(now) {}

  // A node's report: `pools` as the event lists them (empty: the node's
  // previous list). Returns the pool list to publish.
  pool_state_ref update(const pool_state_ref& list, net::node_id node, NodeState node_state,
                        const pool_state_list& pools);

  // The check: pairs down for strictly longer than the timeout are logged,
  // forgotten and flagged down_for_long_ in the returned list; `nodes` are
  // the nodes with such pools, ascending.
  struct expired {
    pool_state_ref list;
    std::vector<net::node_id> nodes;
  };
  expired check(const pool_state_ref& list);

  clock::duration timeout() const { return timeout_; }
  const std::map<key, clock::time_point>& pools_down() const { return pools_down_; }

 private:
  const clock::duration timeout_;
  clock::time_point (*const now_)();
  std::map<key, clock::time_point> pools_down_;  // ordered by node, then pool
};

}  // namespace repl::coordinator
