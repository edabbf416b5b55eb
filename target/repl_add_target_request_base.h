// ReplAddTargetRequestBase: the target side of adding a replica to a
// replication set, one transfer of it: the checks, the node's replica-add
// unit and the device's create barrier, the destination storage (restored
// from a local copy of the snapshot when this node has one), the
// difference of the snapshots asked from the source replicas batch by
// batch (the next source when one fails), the copy of each extent in
// pieces of at most 1 MiB through extent transfers, at most
// max_outstanding_ whole pieces' worth at a time, the wait until
// everything written is stable, the optional comparison of the volume
// checksums with the sources, and the final reply to every transfer
// message collected. Each
// target datastore derives it with its storage steps (open_volume,
// init_new_transfer, start_new_transfer).
//
// A device holds at most one running request (under its mutex) with one
// machine reference; the machine holds another from its construction to
// finish. It runs on workers, one event at a time. mtx_ guards req_msgs_
// against add_request, which runs on the message handler's thread.
// Replies of the sources are outside input: a batch or a checksum reply
// that does not fit its request fails that query with -5, never an
// assertion.
//
// max_outstanding_ is the process-wide limit of the extent transfers of
// one request; the engine start sets it from the option
// `repl_add_outstanding`. Written on the BlockInit RPC thread, read by
// workers: relaxed atomic. It counts whole (1 MiB) pieces, times the
// datastore kind's pieces_per_outstanding() (a store writing through to
// its device runs more at once; see there): smaller pieces (a difference
// of scattered writes) run more at once while their bytes stay within
// that many whole pieces, up to small_pieces_per_whole times as many,
// since a small write costs a store about as long as a whole one (a store
// writing through to its device waits for each).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "control/engine/cluster_state.h"
#include "messaging/net_types.h"
#include "messaging/rpc.h"
#include "runtime/exclusive_barrier.h"
#include "runtime/intrusive_ptr.h"
#include "runtime/io_types.h"
#include "runtime/reservation.h"
#include "target/request.h"
#include "target/target_barrier.h"

namespace sm::type_id {
inline constexpr uint32_t ReplAddTargetRequest = 54;
}  // namespace sm::type_id

namespace repl::target {
class DeviceInterface;
}

class ReplAddTargetRequestBase : public repl::target::Request {
 public:
  enum state : uint16_t {
    get_device_st = sm::end + 1,
    wait_version_st,
    reserve_repl_add_target_req_st,
    acquire_create_barrier_st,
    create_dest_subvol_st,
    reserve_get_extents_st,
    send_get_extents_st,
    process_extents_st,
    process_next_extent_st,
    wait_flush_st,
    flush_done_st,
    get_extent_checksum_reservation_st,
    send_extent_checksum_st,
    num_states = send_extent_checksum_st
  };

  static std::atomic<uint64_t> max_outstanding_;
  static constexpr uint64_t flush_boundary_ = 52428800;  // 50 MiB
  static constexpr uint64_t piece_size_ = 1048576;       // 1 MiB
  // Pieces at once per max_outstanding_ when they are small.
  static constexpr uint64_t small_pieces_per_whole = 16;
  // Extents asked for per query; tests lower it.
  static constexpr uint32_t default_extents_to_query = 65534;
  static std::atomic<uint32_t> max_extents_to_query_;
  // The count a test asks for in the daemon's environment
  // (TQD_TEST_REPL_ADD_EXTENTS=1..65534), so that an end-to-end run walks
  // a small difference in several batches; the default when unset, and
  // when the value is out of range (logged).
  static uint32_t extents_to_query_from_env();
  // Source nodes and this node: up to five replicas plus the new one.
  static constexpr size_t max_checksum_nodes = 6;

  // The transfer's values, from its first message.
  struct params {
    cdb::version req_version = 0;
    dm::rset_id rset_id = 0;
    dm::dev_id dest_id = 0, clone_id = 0, prev_clone_id = 0;
    dm::pool_id pool_id{0};
    io::off start_offset{0};
    bool finalize = false;
    net::Timestamp ts{};
  };
  // The values of a transfer message whose size, set and pool the routing
  // checked; a body without its timestamp (an older sender) gives none.
  static params params_of(const rpc& msg);

  ReplAddTargetRequestBase(const sm::TransitionTable& table, repl::target::DataStoreInterface& ds,
                           tq::intrusive_ptr<repl::target::DeviceInterface> dev,
                           std::shared_ptr<const cdb::block_state> state, const params& p, rpc::uptr first_msg);
  ~ReplAddTargetRequestBase() override;
  static sm::TransitionTable& base_table();

  bool match_filter(const sm::Filter& f) const override;

  // ---- storage steps of a datastore kind
  // Opens or creates the destination storage and attaches it to the
  // device; on failure sets the status, sends failure and returns non-zero.
  virtual int open_volume() = 0;
  // Builds the transfer of [off, off + len) and asks for its read memory
  // (event reservation_done).
  virtual void init_new_transfer(io::off off, io::len len, uint64_t first_node, bool flush) = 0;
  // Starts the transfer init_new_transfer built.
  virtual void start_new_transfer() = 0;
  virtual tq::Status create_volume_from_snapshot(dm::pool_id pool, dm::dev_id volume, dm::dev_id snapshot);
  // Whole pieces at once per unit of max_outstanding_: 1 for a store whose
  // writes report from the page cache; a store that reports a piece only
  // once its device has it keeps more pieces in flight, or the transfer
  // moves one device latency's worth of pieces at a time.
  virtual uint64_t pieces_per_outstanding() const { return 1; }

  // ---- what the device and status queries use
  // Bytes copied so far; read under the device mutex.
  uint64_t bytes_done() const { return total_bytes_txferred_.load(std::memory_order_relaxed); }
  // A later message of this transfer (existing_ set); answered at the end
  // with the first's reply. Returns false (the caller answers -22) for a
  // message that names another transfer.
  [[nodiscard]] bool add_request(rpc::uptr& msg);
  // The device drops this node or the volume: the add fails.
  void mark_failed();
  // A piece of `len` bytes reports (before its child_done is sent; any
  // thread).
  void piece_reported(uint64_t len) { bytes_outstanding_.fetch_sub(len, std::memory_order_relaxed); }
  // Where a piece that reported success spent its time (microseconds):
  // from its start to its read's send (memory, barrier, the connection),
  // the read (the source and the wire), and the store's write (any
  // thread). The transfer's end logs the sums.
  void piece_times(uint64_t waiting_us, uint64_t reading_us, uint64_t writing_us);
  // Messages collected so far (tests).
  size_t collected() {
    std::lock_guard g(mtx_);
    return req_msgs_.size();
  }
  repl::target::DataStoreInterface& ds() const { return ds_; }
  repl::target::DeviceInterface* dev() const { return dev_.get(); }
  const std::vector<net::node_id>& query_nodes() const { return query_nodes_; }
  dm::pool_id pool_id() const { return pool_id_; }
  cdb::version state_version() const { return cdb_state_->version; }
  dm::dev_id state_dev_id() const { return cdb_state_->dev_id; }
  const cdb::repl_set* rset() const { return rset_; }
  tq::Status status() const { return status_; }

  const cdb::version req_version_;
  const dm::dev_id dest_id_, clone_id_, prev_clone_id_;
  const dm::pool_id pool_id_;
  const bool finalize_;
  net::Timestamp ts_{};

  // ---- actions
  void get_device_step(sm::Event e, void* data);
  void reserve_repl_add_target_req(sm::Event e, void* data);
  void exit_reserve_repl_add_target_req(sm::Event e, void* data);
  void acquire_create_barrier(sm::Event e, void* data);
  void acquired_create_barrier(sm::Event e, void* data);
  void create_dest_subvol(sm::Event e, void* data);
  void reserve_get_extents(sm::Event e, void* data);
  void send_get_extents(sm::Event e, void* data);
  void get_extents_reply(sm::Event e, void* data);
  void process_extents(sm::Event e, void* data);
  void process_next_extent(sm::Event e, void* data);
  void reservation_done(sm::Event e, void* data);
  void child_done(sm::Event e, void* data);
  void wait_flush(sm::Event e, void* data);
  void flush_done(sm::Event e, void* data);
  void get_extent_checksum_reservation(sm::Event e, void* data);
  void reservation_acquired(sm::Event e, void* data);
  void send_extent_checksum(sm::Event e, void* data);
  void get_vol_checksum_reply(sm::Event e, void* data);
  void cancel(sm::Event e, void* data);
  void resync_failure(sm::Event e, void* data);
  void cancel_get_extents(sm::Event e, void* data);
  void cancel_checksum_requests(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 protected:
  tq::intrusive_ptr<repl::target::DeviceInterface> dev_;
  std::atomic<uint8_t> curr_outstanding_{0};

 private:
  void send_reply();
  // Whether the next piece of the batch may start now.
  bool room_for_next() const;
  // Checks a batch reply against its query; -5 with an ERROR line when it
  // does not fit.
  tq::Status take_batch(const rpc& reply);

  io::off last_query_offset_;
  io::off next_query_offset_;
  uint64_t bytes_txferred_ = 0;
  // Bytes of the pieces started and not yet reported: added by the machine,
  // taken off by each piece as it reports.
  std::atomic<uint64_t> bytes_outstanding_{0};
  std::atomic<uint64_t> total_bytes_txferred_{0};
  uint64_t truncate_size_ = 0;
  uint64_t curr_extent_ = 0;
  uint64_t curr_processed_ = 0;
  uint64_t curr_query_node_ = 0;
  uint64_t num_query_retries_ = 0;
  const dm::rset_id rset_id_;
  std::shared_ptr<const cdb::block_state> cdb_state_;
  const cdb::repl_set* rset_ = nullptr;
  std::vector<net::node_id> query_nodes_;
  rm::reservation send_reservation_;
  net::node_id send_node_ = net::node_id::none();
  std::vector<std::pair<net::node_id, rm::reservation>> checksum_reservations_;
  uint32_t checksum_reservations_count_ = 0;
  uint32_t checksum_messages_sent_ = 0;
  uint32_t checksum_messages_received_ = 0;
  bool eof_ = false;
  bool query_out_ = false;
  std::vector<rpc::uptr> req_msgs_;  // mtx_
  std::vector<io::range> extents_;
  std::mutex mtx_;
  rm::reservation req_reservation_;
  exclusive_barrier_per_thread::acquired_instance create_barrier_;
  repl::target::Barrier::AcquiredInstance flush_wait_;
  std::vector<std::pair<net::node_id, std::string>> checksum_results_;
  tq::Status checksum_status_;
  bool finished_ = false;
  // What piece_times gathered; the difference queries' time (machine).
  struct piece_clock {
    std::atomic<uint64_t> pieces{0}, waiting_us{0}, reading_us{0}, writing_us{0}, max_reading_us{0},
        max_writing_us{0};
  } clock_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point query_sent_{};
  uint64_t query_us_ = 0;
  uint32_t queries_ = 0;
};
