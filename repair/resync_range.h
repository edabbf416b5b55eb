// ResyncRange: one run of at most 256 adjacent blocks of a replication set
// that the resync merge found differing, with every next node's view of
// those blocks (ResyncView, shared by the main range and its subranges).
// The main range is built by the resync request from its cursors' entries
// and started once its budgets (resync memory, one write-request slot, read
// memory) are granted; it returns them when it ends with child_done.
//
// Actions run one at a time on the engine's workers; budgets go back to the
// request's process-wide pools (which synchronise themselves).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "coordinator/request.h"
#include "repair/resync_merge.h"
#include "runtime/reservation.h"

class ResyncRequest;

class ResyncRange : public ReplRequest {
 public:
  static constexpr uint32_t blocks_per_resync_range() { return 256; }

  // One next node's entries, one per block of the main range.
  class NodeTimestampView {
   public:
    NodeTimestampView(net::node_id node, std::vector<resync::offset_ts>&& recs)
        : recs_(std::move(recs)), node_(node) {}
    net::node_id node() const { return node_; }
    const std::vector<resync::offset_ts>& recs() const { return recs_; }
    std::vector<resync::offset_ts>& recs() { return recs_; }
    const net::Timestamp& ts(size_t block) const { return recs_.at(block).ts; }
    bool has_ts(size_t block, const net::Timestamp& ts) const { return resync::same_ts(recs_.at(block).ts, ts); }
    dm::node_subset stable(size_t block) const { return recs_.at(block).stable_nodes; }

   private:
    std::vector<resync::offset_ts> recs_;
    net::node_id node_;
  };

  struct ResyncView {
    std::array<net::Timestamp, 256> ts_tbl_{};
    std::vector<NodeTimestampView> ts_;
    const NodeTimestampView& find(net::node_id node) const;
    // The nodes (positions in `nodes`) whose view holds ts at the block.
    dm::node_subset have_ts(size_t block, const net::Timestamp& ts, const dm::node_list& nodes) const;
  };

  // A main range: takes the entries out of every cursor of the request.
  explicit ResyncRange(ResyncRequest& req);
  ~ResyncRange() override;

  void run() override;

  io::off offset() const { return io::off(offset_.to_ulong() + uint64_t(begin_block_) * resync::block_size); }
  uint16_t num_blocks() const { return num_blocks_; }
  const ResyncView& view() const { return *rv_; }
  bool is_main() const { return resync_range_ == nullptr; }

  // Budgets the resync request reserves before it starts the range.
  rm::reservation resync_mem_res_;
  rm::reservation res_;
  rm::reservation req_res_;

  // Actions.
  void finish(sm::Event e, void* data);

 private:
  ResyncRange(ResyncRequest& req, gc::ptr<repl::coordinator::Device>&& dev);
  // Gives every budget back to its pool.
  void return_budgets();

  ResyncRequest& resync_req_;
  ResyncRange* resync_range_ = nullptr;
  uint16_t num_blocks_ = 0;
  uint16_t begin_block_ = 0, end_block_ = 0;
  io::off offset_{0};
  std::shared_ptr<ResyncView> rv_;
};
