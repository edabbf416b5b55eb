/*
 * Checks the mapping from version to flags and the tracker built on it, using tables whose
 * expected values are plain bit masks. The rows of the first two tables are independent of one
 * another. The node-event table is a sequence run against one tracker, so inserting or moving a
 * row there can change the masks expected after it.
 */
#include "control/engine/capabilities.h"

#include <gtest/gtest.h>

namespace {

using cdb::Capabilities;
using cdb::Capability;

dm::sw_version v(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t build = 0) { return {a, b, c, d, build}; }

node_config node(NodeState s, dm::sw_version ver) {
  node_config n;
  n.state = s;
  n.sw_ver = ver;
  return n;
}

TEST(Capabilities, SupportedByVersion) {
  struct Case {
    dm::sw_version ver;
    unsigned want;
  } cases[] = {
      {v(1, 3, 5, 0), 0},
      {v(1, 3, 5, 255), 0},
      {v(1, 3, 6, 0), 1},
      {v(1, 255, 0, 0), 1},
      {v(2, 0, 0, 0), 1 | 8},
      {v(2, 1, 0, 0), 11},
      {v(2, 1, 0, 0, 99), 11},  // build takes no part
      {v(2, 0, 255, 255, 0xFFFFFFFF), 9},
      {v(3, 0, 0, 0), 15},
      {dm::sw_version::current(), 15},
      {v(0, 0, 0, 0), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cdb::supported_capabilities(c.ver).to_ulong(), c.want)
        << int(c.ver.major) << "." << int(c.ver.minor) << "." << int(c.ver.revision) << "." << int(c.ver.patch);
}

// The position in the vector is the node id. With no node up the map stays empty and the full mask
// 15 stands; with one old node the result is 15 & 0 & 15 = 0.
TEST(Capabilities, TrackerCountsOnlyUpNodesAtStart) {
  struct Case {
    const char* name;
    std::vector<node_config> nodes;
    unsigned want;
  } cases[] = {
      {"no node", {}, 15},
      {"none up", {node(NodeState::down, v(1, 0, 0, 0)), node(NodeState::add, v(1, 0, 0, 0))}, 15},
      {"all at 2.1", {node(NodeState::up, v(2, 1, 0, 0)), node(NodeState::up, v(2, 1, 0, 0))}, 11},
      {"one old node disables all",
       {node(NodeState::up, v(3, 0, 0, 0)), node(NodeState::up, v(1, 3, 5, 0)), node(NodeState::up, v(3, 1, 0, 0))},
       0},
      {"old node that is down does not count", {node(NodeState::up, v(3, 0, 0, 0)), node(NodeState::down, v(1, 0, 0, 0))}, 15},
  };
  for (const auto& c : cases) EXPECT_EQ(cdb::CapabilityTracker(c.nodes).enabled().to_ulong(), c.want) << c.name;
}

TEST(Capabilities, NodeEvents) {
  cdb::CapabilityTracker t({node(NodeState::up, v(3, 0, 0, 0)), node(NodeState::up, v(3, 0, 0, 0))});
  struct Step {
    uint32_t node;
    dm::sw_version ver;
    NodeState state;
    unsigned want;
  } steps[] = {
      {1, v(2, 1, 0, 0), NodeState::down, 15},  // down keeps the earlier entry
      {1, v(1, 0, 0, 0), NodeState::not_present, 15},
      {1, v(2, 1, 0, 0), NodeState::up, 11},  // the lower version now counts
      {2, v(1, 3, 6, 0), NodeState::add, 1},
      {2, v(2, 0, 0, 0), NodeState::storage_down, 9},
      {2, v(0, 0, 0, 0), NodeState::remove, 11},  // removing the oldest restores the rest
      {1, v(0, 0, 0, 0), NodeState::remove, 15},
      {7, v(1, 0, 0, 0), NodeState::remove, 15},  // unknown node: nothing to erase
      {0, v(0, 0, 0, 0), static_cast<NodeState>(9), 15},  // unknown state changes nothing
  };
  for (const auto& s : steps) {
    t.node_state_change(s.node, s.ver, s.state);
    EXPECT_EQ(t.enabled().to_ulong(), s.want) << "node " << s.node << " state " << static_cast<int>(s.state);
  }
  EXPECT_TRUE(t.enabled().test(Capability::request_cancellation));
}

}  // namespace
