// TxferExtentRequestBase: one piece (at most 1 MiB) of a replica add. It
// reads the piece of the snapshot from the source replicas with a
// read_clone request (21), trying each source once in list order from the
// first index, checks the answer against the piece (its block count and
// size, and every block against its checksum), hands the data to the
// datastore's write (write_extent_data), and reports to its replica-add
// request exactly once with child_done: when the data is in the file, or,
// for a piece marked flush, when it is stable; earlier on failure (-2 the
// device gone or this node no longer added, -28 storage down or the pool
// not up, -112 every source failed or offline, -5 an answer that does not
// fit the piece, or a write dropped at shut-down).
//
// Every piece holds a flush-kind entry of the device's barrier from its
// construction until its data is stable, so that the parent's wait on the
// flush kind ends only when every piece is. Runs on workers; the write's
// completions (derived class) may come on any thread and only send events
// and return budgets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "messaging/net_types.h"
#include "messaging/rpc.h"
#include "runtime/intrusive_ptr.h"
#include "runtime/io_types.h"
#include "runtime/reservation.h"
#include "target/request.h"
#include "target/target_barrier.h"

namespace sm::type_id {
inline constexpr uint32_t TxferExtentRequest = 55;
}  // namespace sm::type_id

class ReplAddTargetRequestBase;

namespace repl::target {
class DeviceInterface;
}

class TxferExtentRequestBase : public repl::target::Request {
 public:
  enum state : uint16_t {
    wait_barrier_st = sm::end + 1,
    wait_barrier_failure_st,
    get_device_st,
    reserve_wb_cache_st,
    reserve_read_st,
    send_read_st,
    write_extent_st,
    num_states = write_extent_st
  };
  // Writeback memory charged per piece beyond its data.
  static constexpr uint64_t wb_overhead = 440;

  TxferExtentRequestBase(const sm::TransitionTable& table, repl::target::DataStoreInterface& ds,
                         tq::intrusive_ptr<repl::target::DeviceInterface> dev, ReplAddTargetRequestBase& parent, cdb::version version, dm::dev_id clone, io::off offset,
                         io::len len, uint32_t first_node, bool flush, const net::Timestamp& ts);
  ~TxferExtentRequestBase() override;
  static sm::TransitionTable& base_table();

  repl::target::DeviceInterface* dev() const { return dev_.get(); }

  // ---- what a datastore kind supplies
  // Writes the checked data of read_reply_ (iov_ and the block checksums);
  // the write's completion reports to the parent.
  virtual void write_extent_data() = 0;
  // Drops the machine's reference on what outlives it (its write).
  virtual void release_write() = 0;

  ReplAddTargetRequestBase& repl_add_sm() const { return parent_; }
  rm::reservation& resync_reserve() { return resync_reserv_; }
  net::node_id curr_node_id() const;
  io::off offset() const { return offset_; }
  io::len length() const { return len_; }
  bool flush() const { return flush_; }

  // ---- actions
  void enter_barrier(sm::Event e, void* data);
  void get_device_step(sm::Event e, void* data);
  void reserve_wb_cache(sm::Event e, void* data);
  void reserve_read(sm::Event e, void* data);
  void send_read(sm::Event e, void* data);
  void process_read(sm::Event e, void* data);
  void read_failed(sm::Event e, void* data);
  void write_extent(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 protected:
  // Reports to the parent once; later calls do nothing.
  void report(tq::Status st);
  // The piece's barrier entry is done (its data stable or dropped).
  void complete_barrier();

  tq::intrusive_ptr<repl::target::DeviceInterface> dev_;
  ReplAddTargetRequestBase& parent_;
  const cdb::version cluster_version_;
  const dm::dev_id clone_id_;
  const io::off offset_;
  const io::len len_;
  const bool flush_;
  const net::Timestamp ts_;
  uint32_t curr_node_;
  uint32_t num_tries_ = 0;
  rm::reservation send_reservation_;
  net::node_id send_node_ = net::node_id::none();
  rm::reservation writeback_reserv_;
  rm::reservation resync_reserv_;
  rpc::uptr read_reply_;
  // The reply's data, in its own buffers or in data_copy_ when they could
  // not be written as they are.
  std::vector<iovec> iov_;
  std::unique_ptr<uint8_t, void (*)(void*)> data_copy_{nullptr, &free};
  std::vector<BlockChecksum> checksums_;
  repl::target::Barrier::AcquiredInstance flush_barrier_;

 private:
  std::atomic<bool> reported_{false};
  // When the piece started, sent its (last) read, and had the answer.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now(), read_sent_{}, read_back_{};
};
