// ReadReplRequest: one piece of a client read on one replication set. It
// serves the blocks still held by writes in flight from the device's cache,
// reads the rest from one replica (the least loaded by ClusterStats) when
// the set is clean, else from every current replica, picks the newest copy
// of each block, repairs replicas that disagree with one-block quorum
// writes, moves to another replica when the one it read fails, and waits
// for a resync of its set when no read quorum can be had. A cached write
// whose data cannot be read back fails the read on a clean set (no resync
// would come) and makes it wait elsewhere; a waiting read holds no answer
// and no cached write.
//
// Its actions run one at a time on workers. Answers come from peers and
// are checked: a wrong block count, a sender outside the set or a block
// whose checksum does not match (when the coordinator verifies) makes the
// answer a failed one, logged at ERROR; data that failed verification is
// never returned. Broken invariants end the process.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "coordinator/range_repl_request.h"
#include "messaging/net_types.h"
#include "messaging/rpc.h"
#include "runtime/bounded_vector.h"
#include "runtime/data_buf.h"

// The states of a replicated read, shared with the aggregate's table,
// which adds its own after last_repl.
namespace read_sm {
enum : uint32_t {
  ensure_quorum = sm::begin_user_states,
  lock,
  make_reservations,
  restart,
  send_requests,
  upgrade_lock,
  wait_conflict_failure,
  wait_resync,
  wait_version,
  last_repl = wait_version,
};
extern const char* const repl_state_names[last_repl - ensure_quorum + 1];
// Fills the rows every read piece shares into `t`: those of every state
// but start, then each state's own; `finish` is the action into end.
void build_repl_rows(sm::TransitionTable& t, sm::ActionFunc finish);
}  // namespace read_sm

class ReadReplRequest : public RangeReplRequest {
 public:
  static constexpr uint32_t max_blocks = 258;
  static constexpr uint8_t no_best_response = 31;
  static constexpr uint64_t page = 4096;

  // One byte per block: bit 0 mismatch, bit 1 cached, bit 2 has errors,
  // bits 3 to 7 the position in read_nodes_ of the copy to return.
  struct block_status {
    uint8_t v = 0xF8;
    bool mismatch() const { return v & 1; }
    bool cached() const { return v & 2; }
    bool has_errors() const { return v & 4; }
    uint8_t best() const { return uint8_t(v >> 3); }
    void set_mismatch() { v |= 1; }
    void set_cached() { v |= 2; }
    void set_has_errors(bool on) { v |= on ? 4 : 0; }
    void set_best(uint8_t b) { v = uint8_t((v & 7) | (b << 3)); }
  };

  // The one-block repair write (write_quorum_request.h).
  class WriteQuorumRequest;

  // `range` is widened to whole blocks; `aggregate` takes the locks of
  // all pieces at once (null: the piece takes its own).
  ReadReplRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device, io::range range,
                  req::flags flags, req::kernel_id kernel_id, LinkedRequest* aggregate, StateMachine* parent,
                  const sm::TransitionTable& tt = ReadReplRequest::table());
  ~ReadReplRequest() override;

  static sm::TransitionTable& table();

  // Reads, their pieces and recovery reads live in the request pool of the
  // thread that makes them; the object goes back to the list of the thread
  // that frees it.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);

  void set_rset(const ReplicationSetInstance* instance) override;
  virtual bool is_success() const;
  virtual void all_received();

  // The block iovecs this piece fills (one per block, inside the caller's
  // array).
  void set_iov(iovec* iov) { iov_ = iov; }
  // Joins the device's active requests, which hear of their set's resyncs.
  void make_active();
  // Records this piece's start (tq_request:rr_repl_id_req) under `parent`.
  void trace_start();
  iovec* iov() const { return iov_; }

  // ---- state read by the aggregate and by tests
  uint32_t num_blocks() const { return num_blocks_; }
  uint32_t num_cached_blocks() const { return num_cached_blocks_; }
  dm::node_subset successes() const { return successes_; }
  dm::node_subset peers_contacted() const { return peers_contacted_; }
  const dm::node_list& read_nodes() const { return read_nodes_; }
  uint32_t min_read_size() const { return min_read_size_; }
  uint32_t quorum_size() const { return quorum_size_; }
  block_status block(uint32_t i) const { return blocks_.at(i); }
  bool write_failed() const { return write_failed_; }
  uint32_t writes_sent() const { return writes_sent_; }

  // Actions.
  void acquire_lock(sm::Event e, void* data);
  void make_reservations(sm::Event e, void* data);
  void send_requests(sm::Event e, void* data);
  void cached_data_read(sm::Event e, void* data);
  void process_response(sm::Event e, void* data);
  void ensure_quorum(sm::Event e, void* data);
  void write_complete(sm::Event e, void* data);
  void wait_resync(sm::Event e, void* data);
  void restart(sm::Event e, void* data);
  void finish(sm::Event e, void* data);
  void sm_warn_timeout(sm::Event e, void* data);

 protected:
  // Status -5 when unsuccessful and none recorded; the lock goes.
  void at_finish();
  void release_read_state();
  void check_cache();
  void send_read_sm();
  // With one replica read at a time: the least loaded read node not yet
  // contacted, when there is one.
  void receive_failure();
  void check_all_received();
  // A cached piece could not be read: true when the read may wait for a
  // resync of its set, which then comes (the set is not clean, or nodes
  // did not answer: their going down brings one).
  bool cache_failure_waits() const;
  // Best copies for every block not cached; false when a block has none.
  bool find_best_response();
  void find_best_block(uint32_t b);
  // The answer at read position n (null when none).
  const rpc* answer(uint32_t n) const { return n < rsp_msgs_.size() ? rsp_msgs_[n].get() : nullptr; }
  // Points iov_[b] at block b of the answer at position n (copied when
  // the block is split over the answer's buffers).
  void point_at(uint32_t b, uint32_t n);
  // Checks a status-0 answer from `node`; false (with an ERROR line) when
  // it must count as a failed one.
  bool answer_usable(const rpc& msg, net::node_id node, int slot);
  bool all_contacted() const { return uint32_t(peers_contacted_.count()) >= uint32_t(read_nodes_.size()); }
  int read_pos(net::node_id node) const { return read_nodes_.find(node); }

  uint32_t num_cached_blocks_ = 0;
  uint32_t num_blocks_ = 0;
  dm::node_subset successes_;
  uint32_t read_id_ = 0;
  bool write_failed_ = false;
  bool cache_failure_ = false;
  bool active_ = false;  // among the device's active requests (resync notices)
  // The first failure a cached write answered with (cache_failure_).
  tq::Status cache_status_ = tq::Status::ok;
  uint32_t writes_sent_ = 0, writes_completed_ = 0;
  iovec* iov_ = nullptr;
  std::array<block_status, max_blocks> blocks_{};
  uint32_t quorum_size_ = 0;
  uint32_t min_read_size_ = 0;
  dm::node_list read_nodes_;
  bounded_vector<rpc::uptr, 5> rsp_msgs_;
  std::vector<std::unique_ptr<io::async_data_resp>> cached_responses_;
  std::vector<io::data_buf::ref> cached_bufs_;
  dm::node_subset peers_contacted_;
  // Blocks that were split over an answer's buffers, copied whole.
  std::vector<std::unique_ptr<uint8_t[]>> bounce_;
};
