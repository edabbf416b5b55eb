// ResyncRequest: brings every next node of a replication set up to date on
// the node that mounts the volume. It flushes the set, reads every next
// node's per-block write timestamps in batches (get_timestamps), merges them
// block by block, hands runs of at most 256 adjacent differing blocks to
// ResyncRange machines, releases the timestamps of blocks on which every node
// agrees (write-done records, or ResyncReleaseTimestamps while an
// asynchronous replay runs), flushes with quiesce and proposes current :=
// next to the control plane, retrying after a rejected proposal.
//
// A child of the set (child_done with itself; the set reads status():
// -116 retry, other errors fail, 0 success). Its actions run one at a time
// on the engine's workers; children report through events. Malformed
// replies are that node's -5; broken invariants end the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "coordinator/request.h"
#include "coordinator/rset.h"
#include "repair/resync_env.h"
#include "repair/resync_merge.h"
#include "runtime/exclusive_barrier.h"
#include "runtime/reservation.h"

class ResyncRange;
class ResyncReleaseTimestamps;

namespace sm::type_id {
// Outside the named list, clear of the other ids.
inline constexpr uint32_t ResyncRequest = 47;
inline constexpr uint32_t ResyncRange = 48;
inline constexpr uint32_t ResyncReleaseTimestamps = 49;
}  // namespace sm::type_id

class ResyncRequest : public ReplRequest {
 public:
  static constexpr size_t buf_size_ = 10000;
  using ts_heap = std::vector<resync::node_timestamps*>;

  ResyncRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>&& dev,
                rset_instance_ref&& rset, const repair::resync_env& env);
  ~ResyncRequest() override;

  // Asks for the device's quiesce barrier and the set's modify barrier and
  // sends itself `event`; the device calls it once.
  void acquire_barriers(repl::coordinator::Device& dev, sm::Event event);
  void leave_barriers(repl::coordinator::Device& dev);
  void run() override;

  bool child_reqs_done() const;
  size_t next_node_index(net::node_id node) const;
  std::vector<resync::node_timestamps>& cursors() { return ts_; }
  dm::node_subset next_nodes() const { return next_nodes_; }
  const dm::node_list& read_nodes() const { return read_nodes_; }
  const repair::resync_env& env() const { return env_; }
  // Bytes of the ranges' messages through this node: replies received
  // (refresh, read, proxy) and data-carrying requests sent (write, proxy).
  // Ranges count from their workers.
  void count_bytes(uint64_t in, uint64_t out) {
    bytes_in_.fetch_add(in, std::memory_order_relaxed);
    bytes_out_.fetch_add(out, std::memory_order_relaxed);
  }
  // A subrange's time from its main range's start to its writes answered,
  // and from there to its flush notices (the longest of each is reported).
  void note_range_times(std::chrono::steady_clock::duration to_written,
                        std::chrono::steady_clock::duration flush_wait) {
    raise_max(longest_to_written_ns_, to_written);
    raise_max(longest_flush_wait_ns_, flush_wait);
  }
  // The steps of a range, in order; the first and the last time any range
  // reached each one (from the request's making) are reported at the end.
  enum class range_step { started, admitted, locked, refreshed, read, write_sent, written, flushed, num };
  void note_range_step(range_step s) {
    const auto d = std::chrono::steady_clock::now() - timing_.created;
    raise_max(range_step_ns_[size_t(s)], d);
    lower_min(range_step_first_ns_[size_t(s)], d);
  }
  ReplicationSet& set() const { return *rset_->parent(); }
  // The request's hold of the set's modify barrier, which its ranges share.
  exclusive_barrier_per_thread::acquired_instance& modify_barrier() { return modify_barrier_; }

  // Actions.
  void barrier_granted(sm::Event e, void* data);
  void first_flush(sm::Event e, void* data);
  void flush_write_dones(sm::Event e, void* data);
  void reserve_timestamp_requests(sm::Event e, void* data);
  void send_timestamp_requests(sm::Event e, void* data);
  void receive_timestamps(sm::Event e, void* data);
  void next_block(sm::Event e, void* data);
  void reserve_range(sm::Event e, void* data);
  void reserved_range(sm::Event e, void* data);
  void reserve_release(sm::Event e, void* data);
  void start_release(sm::Event e, void* data);
  void quiesce_and_flush(sm::Event e, void* data);
  void update_cdb(sm::Event e, void* data);
  void check_version(sm::Event e, void* data);
  void child_done(sm::Event e, void* data);
  void release_done(sm::Event e, void* data);
  void reap_check(sm::Event e, void* data);
  void node_down(sm::Event e, void* data);
  void resync_failure(sm::Event e, void* data);
  void stop(sm::Event e, void* data);
  void stop_in_place(sm::Event e, void* data);
  void update_cdb_failure(sm::Event e, void* data);
  void drain_reply(sm::Event e, void* data);
  void drain_check(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 protected:
  // Starts a range whose budgets are granted (tests take it over).
  virtual void start_range(ResyncRange& r);

 private:
  void flush(bool quiesce);
  void record_status(tq::Status s);
  void count(net::node_id node, ReplicationSet::resync_counter c, uint64_t n = 1);
  // Adds block X to the range being built.
  void resync_range(io::off x);
  void build_range();
  void forward(sm::Event e, void* data);
  void leave_barriers();

  const repair::resync_env env_;
  rset_instance_ref rset_hold_;  // keeps rset_ counted for the request's life
  exclusive_barrier_per_thread::acquired_instance modify_barrier_;
  exclusive_barrier_per_thread::acquired_instance quiesce_barrier_;
  std::vector<ResyncRange*> child_requests_;
  std::vector<resync::node_timestamps> ts_;
  ts_heap ts_heap_;
  size_t ts_next_ = 0;  // index into ts_heap_: start of the cursors taken off
  dm::node_list read_nodes_;
  dm::node_subset next_nodes_;
  LinkedRequest* flush_child_ = nullptr;
  LinkedRequest* flush_hold_ = nullptr;  // the quiescing flush, kept until the end
  bool flush_quiesce_ = false;
  bool flush_pending_ = false;
  uint32_t num_release_ts_reqs_ = 0;
  uint32_t num_wait_reserve_done_ = 0;
  uint32_t outstanding_ = 0;  // get_timestamps sent and not answered
  ResyncRange* resync_range_ = nullptr;
  bool resync_mem_granted_ = false;
  rm::reservation ts_release_req_res_;
  bool did_reply_ = false;
  // Where the time went: reported in one INFO line at the end, with the
  // longest-lived range against the ranges' abort time.
  struct timing {
    using clock = std::chrono::steady_clock;
    clock::time_point created = clock::now();
    clock::time_point barriers, flushed, scanned, merged, last_flush, proposed;
    uint32_t ranges = 0;
    clock::duration longest_range{};
    uint32_t range_abort_s = 0;
  };
  timing timing_;
  std::atomic<uint64_t> bytes_in_{0}, bytes_out_{0};
  std::atomic<int64_t> longest_to_written_ns_{0}, longest_flush_wait_ns_{0};
  std::atomic<int64_t> range_step_ns_[size_t(range_step::num)] = {};
  std::atomic<int64_t> range_step_first_ns_[size_t(range_step::num)] = {};
  static void raise_max(std::atomic<int64_t>& m, std::chrono::steady_clock::duration d) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    for (int64_t cur = m.load(std::memory_order_relaxed); ns > cur;)
      if (m.compare_exchange_weak(cur, ns, std::memory_order_relaxed)) break;
  }
  static void lower_min(std::atomic<int64_t>& m, std::chrono::steady_clock::duration d) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    for (int64_t cur = m.load(std::memory_order_relaxed); cur == 0 || ns < cur;)
      if (m.compare_exchange_weak(cur, ns, std::memory_order_relaxed)) break;
  }
  void log_timing() const;
};

namespace repair {
// Registers the resync of this library as the devices' resync, with the
// process's budgets and flush; once at start-up.
void install_resync(const resync_env& env);
}  // namespace repair
