// ResyncRange: repairs one run of at most 256 adjacent blocks of a
// replication set during a resync. A main range (built by the resync
// request from its merge, with every next node's view of the blocks) locks
// its byte range, asks the nodes that are both current and next for the
// blocks' timestamps again, and splits itself into subranges: runs whose
// newest data the same nodes hold. A subrange reads that data from one
// holder (falling back to the next holder for blocks still missing) and
// writes it with checksums and the newest timestamps to the next nodes that
// lack it, or asks one holder to do both (read_write_proxy); once every
// written node reports its flush it releases the blocks' timestamps on every
// next node through write-done records.
//
// Actions of one range run one at a time on the engine's workers; subranges
// run concurrently with each other and their main range. Peer replies are
// checked against what was asked before they are used: a malformed one is
// the range's -5. Broken counters and a read copy that does not match its
// checksums end the process.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <sys/uio.h>

#include "coordinator/request.h"
#include "coordinator/send_barriers.h"
#include "repair/resync_merge.h"
#include "runtime/barrier.h"
#include "runtime/brlock.h"
#include "runtime/exclusive_barrier.h"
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
    // The newest timestamp per block from the refresh, one per block of the
    // main range: most ranges are a block or two, and a table of 256 made
    // every range cost 6 KiB of fresh memory while the merge built them.
    std::vector<net::Timestamp> ts_tbl_;
    std::vector<NodeTimestampView> ts_;
    const NodeTimestampView& find(net::node_id node) const;
    NodeTimestampView* find_mut(net::node_id node);
    // The nodes (positions in `nodes`) whose view holds ts at the block.
    dm::node_subset have_ts(size_t block, const net::Timestamp& ts, const dm::node_list& nodes) const;
  };

  // A main range: takes the entries out of every cursor of the request.
  explicit ResyncRange(ResyncRequest& req);
  // A subrange [begin_block, end_block] of a main range.
  ResyncRange(ResyncRequest& req, ResyncRange& parent, uint16_t begin_block, uint16_t end_block);
  ~ResyncRange() override;

  // Main range: enters the barriers and asks to be started (schedule).
  void run() override;
  // Queues the range on the request scheduler (origin resync, its volume's
  // queue, the main range's bytes as cost); a worker starts it with create.
  void schedule();

  io::off offset() const { return io::off(offset_.to_ulong() + uint64_t(begin_block_) * resync::block_size); }
  uint16_t num_blocks() const { return num_blocks_; }
  // When a main range was started (run); the resync reports its ranges' ages.
  std::chrono::steady_clock::time_point started() const { return started_; }
  uint16_t subrange() const;
  const ResyncView& view() const { return *rv_; }
  bool is_main() const { return resync_range_ == nullptr; }
  const std::vector<net::TimestampRange>& timestamp_ranges() const { return timestamp_ranges_; }

  // Budgets the resync request reserves before it starts a main range.
  rm::reservation resync_mem_res_;
  rm::reservation res_;
  rm::reservation req_res_;

  // Actions.
  void lock(sm::Event e, void* data);
  void refresh(sm::Event e, void* data);
  void send_refresh(sm::Event e, void* data);
  void receive_refresh(sm::Event e, void* data);
  void split(sm::Event e, void* data);
  void reserve_read(sm::Event e, void* data);
  void send_read(sm::Event e, void* data);
  void receive_read(sm::Event e, void* data);
  void reserve_write(sm::Event e, void* data);
  void send_write(sm::Event e, void* data);
  void receive_write(sm::Event e, void* data);
  void reserve_proxy(sm::Event e, void* data);
  void send_proxy(sm::Event e, void* data);
  void receive_proxy(sm::Event e, void* data);
  void flush_complete(sm::Event e, void* data);
  void wait_flush(sm::Event e, void* data);
  void child_done(sm::Event e, void* data);
  void child_write_done(sm::Event e, void* data);
  void reap_check(sm::Event e, void* data);
  void node_down(sm::Event e, void* data);
  void stop(sm::Event e, void* data);
  void drain_reply(sm::Event e, void* data);
  void drain_reservation(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 private:
  ResyncRange(ResyncRequest& req, gc::ptr<repl::coordinator::Device>&& dev);
  void record_status(tq::Status s);
  void return_budgets();
  void leave_barriers();
  void all_writes_received();
  void update_timestamps();
  void drain_check();
  void forward(sm::Event e, void* data);
  dm::node_subset next_nodes() const;
  uint32_t wire_flags(bool write) const;

  dm::node_subset stable_;
  tq::brlock brlock_;
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::time_point writes_answered_{};  // a subrange's
  dm::node_subset write_nodes_;
  uint16_t num_writes_ = 0;
  int16_t num_flush_complete_ = 0;
  uint16_t num_blocks_ = 0;
  uint16_t begin_block_ = 0, end_block_ = 0;
  RSetSendBarriers send_barriers_;
  barrier_per_thread::acquired_instance write_barrier_;
  exclusive_barrier_per_thread::acquired_instance modify_barrier_;
  io::off offset_{0};
  std::shared_ptr<ResyncView> rv_;
  std::vector<rpc::uptr> read_responses_;
  std::vector<iovec> iovecs_;
  ResyncRequest& resync_req_;
  ResyncRange* resync_range_ = nullptr;
  std::vector<net::TimestampRange> timestamp_ranges_;
  dm::node_subset read_nodes_;
  int read_nodes_iter_ = -1;  // slot of the node to read from next
  std::vector<ResyncRange*> child_requests_;
  uint64_t num_waiting_writes_ = 0;
  uint32_t outstanding_ = 0;  // messages sent and not answered
  bool lock_held_ = false;
  bool proxy_ = false;        // the subrange writes through one holder
  bool writes_done_ = false;  // child_write_done was sent
};
