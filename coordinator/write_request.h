// WriteRequest: one client write or discard of a volume attached here (a
// kernel record, later the control plane's extents). It is the replicated
// write of its first piece and cuts the rest of the range at stripe
// boundaries into at most two more pieces, binds each to the set its stripe
// maps to, takes all their byte-range locks at once with one shared
// timestamp, and answers its caller with one status once every piece has
// acknowledged.
//
// The pieces run on different workers; they share only the atomic counters
// below, and the lock list and timestamp are set by the last piece to pass
// its barriers. A range past 2^64, or a piece that does not fit the wire's
// 32-bit lengths, is refused before any machine is made (-22).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>

#include "coordinator/device.h"
#include "coordinator/tqd_proto.h"
#include "coordinator/write_repl_request.h"
#include "runtime/bounded_vector.h"

namespace tqd {
class Tqd;
}

// The client write's own states, after the replicated write's.
namespace write_sm {
enum : uint32_t {
  reserve_write_req = last_repl + 1,
  destroy_children,
  restart_in_prepare,
  wait_resync_in_prepare,
  last_write = wait_resync_in_prepare,
};
extern const char* const write_state_names[4];
// Fills the client write's rows into `t` (whose states run at least up to
// last_write): the replicated write's, then its own; `finish` is the
// action into end.
void build_write_rows(sm::TransitionTable& t, sm::ActionFunc finish);
}  // namespace write_sm

class WriteRequest : public WriteReplRequest {
 public:
  using pieces = repl::coordinator::Device::range_children;

  // The striping of the request's range: where the piece holding `start`
  // ends, for a range ending at `end`.
  static io::off piece_end(const repl::coordinator::DeviceState& s, io::off start, io::off end);
  // Whether every piece of [start, start + len) fits 32-bit wire lengths
  // and offsets within the request (no piece or offset past 2^31 - 1).
  static bool pieces_fit(const repl::coordinator::DeviceState& s, io::off start, io::len len);

  // The kernel form: a TQD_WRITE with data, or a TQD_DISCARD.
  WriteRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device, const tqd::rdwr_in& rec);
  // The general form.
  WriteRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device, io::range range,
               req::flags flags, req::kernel_id kernel_id, StateMachine* parent,
               const sm::TransitionTable& tt = WriteRequest::table());
  ~WriteRequest() override;

  static sm::TransitionTable& table();

  void run() override;
  void run(StateMachine* parent);

  // Called by each piece: once when it acknowledges (or leaves the cache
  // unacknowledged); when it leaves its barriers for its lock.
  virtual void write_done(WriteReplRequest& from);
  void acquire_locks();
  virtual void aggr_reply();
  virtual void reply_to_caller();
  // Called once the pieces exist, before any of them starts (a write whose
  // data is in memory already hands each piece its pages here).
  virtual void pieces_made() {}

  int curr_successes_all() const;
  size_t num_pieces() const { return reqs_.size(); }
  WriteReplRequest& piece(size_t i) const { return static_cast<WriteReplRequest&>(*reqs_.at(i)); }
  io::range whole_range() const { return whole_; }
  tq::Status aggr_status() const { return aggr_status_; }

  // Actions.
  void reserve_write_req(sm::Event e, void* data);
  void run_children(sm::Event e, void* data);
  void store_barrier_then_run(sm::Event e, void* data);
  void store_barrier_stay(sm::Event e, void* data);
  void destroy_children(sm::Event e, void* data);
  void child_finished(sm::Event e, void* data);
  void write_finish(sm::Event e, void* data);
  void restart_in_prepare_action(sm::Event e, void* data);
  void acquire_send_barriers_then_reserve(sm::Event e, void* data);

 protected:
  void init(StateMachine* parent);
  void make_children(StateMachine* parent);
  sm::Event map_range();
  void init_timestamp();
  tq::Status determine_status() const;

  io::range whole_;
  std::atomic<uint32_t> writes_unfinished_{1};
  std::atomic<uint32_t> child_barriers_acquired_{0};
  bool timestamp_inited_ = false;
  net::Timestamp aggr_timestamp_;
  std::atomic<bool> did_aggr_reply_{false};
  // What each piece reported when it acknowledged (0 when early).
  std::array<std::atomic<int32_t>, 3> piece_status_{};
  tq::Status aggr_status_;
  bool children_started_ = false;
  uint8_t children_finished_ = 0;
  bool self_ref_ = false;
  StateMachine* aggr_parent_ = nullptr;
  pieces reqs_;
};

namespace repl::coordinator {

// The kernel records the data path serves: writes and discards become
// WriteRequests, a write of size 0 is a device flush; the rest is -95
// until the read path lands. Installed with tqd::Tqd::set_request_handler.
void process_request(tqd::Tqd& channel, Device* dev, const tqd::rdwr_in& rec);

// The early-acknowledge view of the shared-memory pool.
page_pool_view& shm_page_pool_view();

}  // namespace repl::coordinator
