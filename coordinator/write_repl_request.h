// WriteReplRequest: one byte range of a client write on one replication set.
// It takes the device's and the set's barriers and its byte-range lock,
// stages the data in the shared-memory pool (a log record and pages), pulls
// it from the kernel driver, sends it once to every write node (or to one
// proxy node), counts the answers against the set's write quorum,
// acknowledges its aggregate, waits until the write is durable and leaves
// the device's cache of in-flight writes. While cached it is the newest data
// of its range (an io::data_buf) and serves readers.
//
// The machine's actions run one at a time on workers; the data reference
// counters are atomic because message free functions run on messaging
// threads and readers on other workers. A malformed reply is its node's
// failure (-5); a proxy answer naming a node that was not its target is
// the proxy's failure and an answer from outside the set is dropped, each
// with an ERROR line; broken invariants end the process. A write that
// misses its quorum, meets a resync's lock, a stale version or a flush of
// its set gives up the set's barriers, waits and restarts on the set's
// newest membership (write_repl_restart.cpp); one whose pages went back
// early reads its data back from the replicas that have it. A write whose
// ends are not block aligned reads the partial blocks first and merges
// them; a failed read ends the write with the read's status.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "coordinator/range_repl_request.h"
#include "coordinator/send_barriers.h"
#include "coordinator/shm_pool.h"
#include "messaging/net_types.h"
#include "messaging/rpc.h"
#include "runtime/data_buf.h"
#include "runtime/prealloc_vector.h"
#include "runtime/refcnt.h"
#include "runtime/reservation.h"

class WriteRequest;
namespace tq::trace {
}

// The states of a replicated write, shared with the client write's table,
// which adds its own after last_repl.
namespace write_sm {
enum : uint32_t {
  wait_barriers = sm::begin_user_states,
  lock,
  buf_pool_reserve,
  alloc_buffers,
  read,
  send_requests,
  wait_flush,
  remove_from_cache,
  wait_resync,
  wait_conflict_failure,
  wait_version,
  restart,
  reacquire_barriers,
  upgrade_lock,
  check_overwrites,
  reap_children,
  free_resources_and_restart,
  last_repl = free_resources_and_restart,
};
// The state names of the rows above (from wait_barriers on), without the
// machine's name.
extern const char* const repl_state_names[last_repl - wait_barriers + 1];
// Fills the replicated write's rows into `t` (whose states run up to
// t.num_states_): the rows every state shares, then each state's own;
// `finish` is the action into end.
void build_repl_rows(sm::TransitionTable& t, sm::ActionFunc finish);
// The registered table "WriteReplSendOnly": a child that only sends and
// leaves the cache at quorum (write_send_only_table.cpp).
sm::TransitionTable& send_only_table();
}  // namespace write_sm

class WriteReplRequest : public RangeReplRequest, public io::data_buf {
 public:
  static constexpr int prealloc_blocks = 16;
  static constexpr int iov_offset = 2;

  // The iovecs, the write message's head and the block checksums of one
  // write, in one buffer laid out as
  //   iovec 0 | iovec 1 | one iovec per block | head room | one checksum per block
  // A head written to end where the checksums begin makes, with them, the
  // message's first iovec without a copy: the shape a target takes, whether
  // the message crosses the network or goes to this node's own handler as
  // it is. Up to prealloc_blocks blocks fit inside the request, so that a
  // write of up to 64 KiB fits an object of the request pool; a larger
  // range takes the same layout from the heap. The write's machine owns it.
  class ChecksumIovecBuf {
   public:
    // The larger of the two write heads (80 bytes and 4 per target, or 72).
    static constexpr size_t head_room = 100;
    static constexpr size_t bytes_for(int blocks) {
      return size_t(blocks + iov_offset) * sizeof(iovec) + head_room + size_t(blocks) * sizeof(BlockChecksum);
    }
    // bytes_for(prealloc_blocks): 452.
    static constexpr size_t prealloc_bytes =
        size_t(prealloc_blocks + iov_offset) * sizeof(iovec) + head_room + size_t(prealloc_blocks) * sizeof(BlockChecksum);

    ChecksumIovecBuf() = default;
    ChecksumIovecBuf(const ChecksumIovecBuf&) = delete;
    ChecksumIovecBuf& operator=(const ChecksumIovecBuf&) = delete;
    ~ChecksumIovecBuf();

    // Lays the buffer out for `blocks` blocks (once), every iovec and
    // checksum zeroed.
    void init(int blocks);
    int iovcnt() const { return iovcnt_; }
    bool in_place() const { return ptr_ == prealloc_storage_; }
    // iovcnt() + iov_offset iovecs.
    iovec* iov() { return reinterpret_cast<iovec*>(ptr_); }
    const iovec* iov() const { return reinterpret_cast<const iovec*>(ptr_); }
    BlockChecksum* checksums() { return reinterpret_cast<BlockChecksum*>(ptr_ + checksums_at()); }
    const BlockChecksum* checksums() const { return reinterpret_cast<const BlockChecksum*>(ptr_ + checksums_at()); }
    // Room for a head of `len` bytes (at most head_room) that ends where
    // the checksums begin.
    uint8_t* head(size_t len);

   private:
    size_t checksums_at() const { return bytes_for(iovcnt_) - size_t(iovcnt_) * sizeof(BlockChecksum); }

    alignas(iovec) uint8_t prealloc_storage_[prealloc_bytes];
    uint8_t* ptr_ = prealloc_storage_;
    int iovcnt_ = 0;
  };

  // Data of a reader served from the pages: keeps the write (a machine
  // reference) and its pages (a data reference) until destroyed.
  class async_data_resp;

  WriteReplRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device, io::range range,
                   io::len data_offset, req::flags flags, req::kernel_id kernel_id, LinkedRequest* aggregate,
                   StateMachine* parent, const sm::TransitionTable& tt = WriteReplRequest::table());
  ~WriteReplRequest() override;

  // Writes and their pieces live in the request pool of the thread that
  // makes them (a kind too large for its objects comes from the heap); the
  // object goes back to the list of the thread that frees it.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);

  static sm::TransitionTable& table();

  using RangeReplRequest::len;
  using RangeReplRequest::offset;
  using RangeReplRequest::range;
  using StateMachine::refs;

  void run() override;
  bool match_filter(const sm::Filter& f) const override { return ReplRequest::match_filter(f); }

  // ---- barriers, entered by the device's mapping under its
  // active-requests lock (once)
  void acquire_barriers(repl::coordinator::Device& device, sm::Event event);
  void acquire_barriers_if(repl::coordinator::Device& device, sm::Event event);
  bool barrier_acquire_started() const { return barrier_acquire_started_; }

  // The data is in memory already (one iovec per block of the range).
  void set_data(io::data_desc d, bool in_shm);

  // ---- io::data_buf
  io::data_desc get_data() override;
  void get_data_async(StateMachine& sm, io::range range) override;
  void dispose() override;

  // ---- virtual steps of the road
  virtual void reply();
  virtual void read(sm::Event e, void* data);
  virtual void release_shm_log_ref();
  virtual void log_bufs();
  // The write message over the pages: its head and iovecs in this
  // request's own storage, or, while an earlier message still holds that
  // storage, in a block of the new message's own.
  virtual void init_write_msg(rpc& msg);
  // Whether the write is staged in the shared-memory write log (a write
  // whose data lies elsewhere reserves no record).
  virtual bool uses_write_log() const { return true; }

  // ---- state read by the aggregate and by tests
  const net::Timestamp& timestamp() const { return timestamp_; }
  void set_timestamp(const net::Timestamp& ts);
  io::len data_offset() const { return data_offset_; }
  int iovcnt() const { return iovcnt_; }
  const BlockChecksum* blocks_checksum() const { return iovec_buf_.checksums(); }
  // Entries of the checksum iovec buffer: blocks_checksum() holds as many.
  int checksum_blocks() const { return iovec_buf_.iovcnt(); }
  dm::node_subset stable() const { return stable_; }
  dm::node_subset stable_failed() const { return stable_failed_; }
  dm::node_subset successes() const { return successes_; }
  net::node_id proxy_node() const { return proxy_node_; }
  uint8_t curr_successes() const { return curr_successes_; }
  uint8_t curr_stable_count() const { return curr_stable_; }
  bool did_reply() const { return did_reply_; }
  bool cached() const { return in_cache_; }
  bool is_discard() const { return flags_.test(req::flag::discard); }
  bool is_stable() const { return flags_.test(req::flag::flush) || flags_.test(req::flag::fua); }
  bool is_remote_stable() const { return is_stable() && !flags_.test(req::flag::delay_flush); }
  uint64_t credits_needed() const;
  int curr_failures() const;
  bool curr_ok() const;
  bool curr_stable() const;
  dm::node_subset nodes_to_write() const;
  // The best proxy among `nodes` (slots of the set's list).
  net::node_id best_proxy_node(dm::node_subset nodes) const;
  // What the piece's events record; `parent` is its write's machine.

  // ---- data references
  void add_data_ref();
  void release_data_ref();
  static void release_zmq(void* data, void* hint);
  // The free function of a message with a head block of its own.
  static void release_own_head(void* data, void* hint);

  // Actions.
  void quiesce_barrier_acquired(sm::Event e, void* data);
  void modify_barrier_acquired(sm::Event e, void* data);
  void acquire_lock(sm::Event e, void* data);
  void buf_pool_reserve(sm::Event e, void* data);
  void alloc_buffers(sm::Event e, void* data);
  void send_requests(sm::Event e, void* data);
  void reservation_success(sm::Event e, void* data);
  void process_response(sm::Event e, void* data);
  void flush_complete_in_send(sm::Event e, void* data);
  void wait_flush(sm::Event e, void* data);
  void flush_complete(sm::Event e, void* data);
  void writeback_complete(sm::Event e, void* data);
  void writeback_complete_in_wait(sm::Event e, void* data);
  void node_down(sm::Event e, void* data);
  void cache_remove(sm::Event e, void* data);
  void finish(sm::Event e, void* data);
  void data_request(sm::Event e, void* data);
  void sm_warn_timeout(sm::Event e, void* data);
  void process_partial_read(sm::Event e, void* data);
  int partial_blocks() const { return partial_blocks_; }

  // ---- restarts and data recovery (write_repl_restart.cpp)
  // A piece of this write's range as a write of its own (a current piece
  // of a restarted write); the class of the write.
  virtual WriteReplRequest* make_child_request(repl::coordinator::DataStore& ds,
                                               gc::ptr<repl::coordinator::Device>& device, io::range range,
                                               io::len data_offset, req::flags flags, req::kernel_id kernel_id,
                                               LinkedRequest* aggregate, StateMachine* parent,
                                               const sm::TransitionTable& tt);
  // Reads `r` back from the replicas that acknowledged or wrote back this
  // write; `requester` gets one data_read.
  void recover_data(StateMachine& requester, io::range r);
  bool read_pending() const { return read_pending_; }
  size_t restart_children() const { return children_sent_; }

  void wait_resync(sm::Event e, void* data);
  void restart(sm::Event e, void* data);
  void reacquire_barriers(sm::Event e, void* data);
  void modify_barrier_then_upgrade(sm::Event e, void* data);
  void check_overwrites(sm::Event e, void* data);
  void reap_children(sm::Event e, void* data);
  void child_done_then_reap(sm::Event e, void* data);
  void rset_flush(sm::Event e, void* data);
  void cancel_buf_pool_reserve(sm::Event e, void* data);
  void cancel_alloc_buffers(sm::Event e, void* data);
  void discard_success_then_free(sm::Event e, void* data);
  void process_read_response(sm::Event e, void* data);

 protected:
  friend class WriteRequest;
  using RangeReplRequest::range_;

  // A replica's good answer while the copies are out is taken on the
  // thread that received it: counting it, the client's acknowledgement at
  // the quorum, and the step to wait_flush once all are in are a few marks,
  // the cache's add and one write to the driver, none of which waits.
  bool runs_on_receiver(sm::Event e, void* data) const override;

  // One node's answer (status of that node, stale version when -116).
  void process_peer_response(net::node_id node, tq::Status st, cdb::version v);
  void check_all_received();
  void check_all_flushed();
  sm::Event write_complete_event() const;
  void stable_on_node(int slot);
  void maybe_early_ack();
  void maybe_free_data();
  void release_shm_data();
  void calculate_checksum();
  void send_from_msg_data(req::node_reservation& res);
  // The head and iovecs of a write message built while an earlier one
  // still holds the request's own (write_repl_request.cpp).
  struct own_head;
  // The last holder of a write message let it go.
  void message_released();
  void send_discard(req::node_reservation& res);
  void update_replica_timestamps();
  void start_partial_reads();
  void data_complete();
  void leave_barriers();
  iovec* data_iovecs() { return iovec_buf_.iov() + iov_offset; }
  io::data_desc data_iov() { return io::data_desc(data_iovecs(), iovcnt_); }
  // The flags a target sees: a flush the device takes over is not the
  // target's to make.
  static uint32_t wire_flags(req::flags f);
  // Restarts.
  sm::Event refresh_rset_instance();
  void recalc_result_sets();
  void leave_rset_barriers();
  void free_rset_barriers();
  void free_resources_and_restart();
  WriteReplRequest* make_child(io::range r);
  void dup_barriers(WriteReplRequest& child);
  void start_sends_from_read_resp();
  void send_from_read_resp(req::node_reservation& res);

  io::len data_offset_;
  net::Timestamp timestamp_;
  dm::node_subset stable_, stable_failed_, successes_, writeback_complete_, target_nodes_;
  net::node_id proxy_node_{uint32_t(-1)};

  // The number of blocks (0 for a discard); the buffer's iovec 1 is the
  // write message's first (its head, then the checksums), 2 onward the
  // data pages.
  int iovcnt_ = 0;
  ChecksumIovecBuf iovec_buf_;
  rpc write_msg_;

  std::function<void()> release_func_;
  tq::refcnt<uint32_t> data_refs_{1};
  tq::refcnt<uint32_t> zmq_refs_{0};
  tq::refcnt<uint32_t> async_data_resp_ref_{0};

  RSetSendBarriers rset_send_barriers_;
  exclusive_barrier_per_thread::acquired_instance quiesce_barrier_;
  barrier_per_thread::acquired_instance dev_write_barrier_;
  barrier_per_thread::acquired_instance rset_write_barrier_;
  exclusive_barrier_per_thread::acquired_instance modify_barrier_;

  // Data read back from the replicas (a write whose pages went early).
  std::unique_ptr<io::async_data_resp> read_resp_;
  // Children of a restarted write started and finished; waits withdrawn
  // for a set flush and their answers.
  uint16_t children_sent_ = 0;
  uint16_t children_done_ = 0;
  uint8_t cancels_sent_ = 0;
  uint8_t cancels_done_ = 0;

  rm::reservation buf_pool_reserv_;
  // This piece's unit of the data store's write-request pool (the first
  // piece holds every piece's until the others start).
  rm::reservation req_res_;
  shm::buf_pool::log_ref_instance buf_log_ref_;

  uint8_t curr_stable_ = 0;
  uint8_t curr_successes_ = 0;
  int8_t partial_blocks_ = 0;  // partial-block reads started, finished, succeeded
  int8_t reads_complete_ = 0;
  int8_t reads_success_ = 0;
  bool data_in_shm_ = true;
  bool checksum_calculated_ = false;
  bool data_allocated_ = false;
  bool barrier_acquire_started_ = false;
  bool shm_logged_ = false;
  bool data_read_ = false;
  bool did_reply_ = false;
  bool resync_switch_ = false;
  bool read_pending_ = false;   // a recovery read for the sends is under way
  bool in_cache_ = false;       // added to the device's cache (and not yet taken out by this request)
  bool active_ = false;         // among the device's active requests
  bool failed_event_ = false;   // the write ends through `failure`
  std::atomic<bool> disposed_{false};
};
