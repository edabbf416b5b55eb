// engine_testing::RecordingCluster: a ClusterInterface that records what the
// engine tells the control plane (unresponsive nodes, proposed volume
// states with their tokens, operation completions, raised and cleared
// alerts with the payloads tests read back) and lets a test wait for it.
// Test-only; thread-safe (one mutex), as the engine calls it from any thread.
#pragma once

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "control/engine/cluster_interface.h"
#include "control/engine/cluster_state.h"
#include "runtime/test_wait.h"

namespace engine_testing {

class RecordingCluster : public ClusterInterface {
 public:
  struct down_notify {
    net::node_id node;
    tq::NodeDownNotificationType type;
  };
  struct proposal {
    cdb::block_state state;
    cdb::token token;
  };
  struct completion {
    cdb::op_id op;
    tq::Status status;
  };
  struct clone_completion {
    cdb::op_id op;
    tq::Status status;
    std::vector<uint16_t> nodes;  // the nodes that made their copy
  };
  struct alert {
    tq::AlertType type;
    bool raised;               // false: cleared
    std::vector<uint64_t> words;  // the payload's 64-bit words, where the type has one
  };

  void node_down_notify(net::node_id node, tq::NodeDownNotificationType type) override {
    std::lock_guard g(lock_);
    notifies_.push_back({node, type});
  }
  void block_state_notify(cdb::block_state* state, cdb::token token) override {
    std::lock_guard g(lock_);
    proposals_.push_back({*state, token});
  }
  void block_ready() override {
    std::lock_guard g(lock_);
    ++ready_;
  }
  void raise_alert(tq::AlertType type, void* data) override { record_alert(type, data, true); }
  void clear_alert(tq::AlertType type, void* data) override { record_alert(type, data, false); }
  void block_state_op_complete(cdb::op_id op, tq::Status status) override {
    std::lock_guard g(lock_);
    completions_.push_back({op, status});
  }
  void block_state_clone_complete(cdb::op_id op, tq::Status status,
                                  const std::vector<net::node_id16>& nodes) override {
    std::lock_guard g(lock_);
    clone_completion c{op, status, {}};
    for (net::node_id16 n : nodes) c.nodes.push_back(n.val_);
    clones_.push_back(std::move(c));
  }
  void shutdown() override {}

  std::vector<down_notify> notifies() const {
    std::lock_guard g(lock_);
    return notifies_;
  }
  size_t count(net::node_id node, tq::NodeDownNotificationType type) const {
    std::lock_guard g(lock_);
    size_t n = 0;
    for (const auto& d : notifies_) n += d.node == node && d.type == type;
    return n;
  }
  std::vector<proposal> proposals() const {
    std::lock_guard g(lock_);
    return proposals_;
  }
  std::vector<completion> completions() const {
    std::lock_guard g(lock_);
    return completions_;
  }
  std::vector<clone_completion> clones() const {
    std::lock_guard g(lock_);
    return clones_;
  }
  std::vector<alert> alerts() const {
    std::lock_guard g(lock_);
    return alerts_;
  }
  // The status an operation completed with, once it has.
  std::optional<tq::Status> completed(cdb::op_id op) const {
    std::lock_guard g(lock_);
    for (const auto& c : completions_)
      if (c.op == op) return c.status;
    return std::nullopt;
  }
  bool wait_op(cdb::op_id op) const {
    return tq::testing::wait_until([&] { return completed(op).has_value(); });
  }
  int ready_count() const {
    std::lock_guard g(lock_);
    return ready_;
  }

 private:
  void record_alert(tq::AlertType type, void* data, bool raised) {
    alert a{type, raised, {}};
    if (data && type == tq::AlertType::io_error_warn) {
      const auto* p = static_cast<const tq::alert_io_error_warn*>(data);
      a.words = {p->dev_id, p->offset};
    } else if (data && type == tq::AlertType::extent_diff_slow) {
      const auto* p = static_cast<const tq::alert_extent_diff_slow*>(data);
      a.words = {p->dev_id, p->clone_id, p->prev_clone_id, p->offset.to_ulong()};
    } else if (data && type == tq::AlertType::ts_high_usage) {
      a.words = {static_cast<const tq::alert_ts_usage*>(data)->sz};
    }
    std::lock_guard g(lock_);
    alerts_.push_back(std::move(a));
  }

  mutable std::mutex lock_;
  std::vector<down_notify> notifies_;
  std::vector<proposal> proposals_;
  std::vector<completion> completions_;
  std::vector<clone_completion> clones_;
  std::vector<alert> alerts_;
  int ready_ = 0;
};

}  // namespace engine_testing
