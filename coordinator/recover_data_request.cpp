#include "coordinator/recover_data_request.h"

#include <string>
#include <vector>

#include "coordinator/device.h"
#include "coordinator/rset.h"
#include "coordinator/sm_registry.h"
#include "messaging/response_bodies.h"
#include "runtime/dprintf.h"
#include "trace/tq_request_tp.h"

namespace {

using namespace read_sm;
constexpr uint32_t num_states = last_repl;
sm::Transition cells[(num_states + 1) * sm::num_events];
const char* names[num_states + 1];
uint16_t watch[num_states + 1] = {};
sm::TransitionTable recover_table{sm::num_events, num_states, cells, names, watch, 5, 0,
                                  sm::type_id::RecoverDataReplRequest};

bool build() {
  using namespace sm;
  using D = RecoverDataReplRequest;
  using R = ReadReplRequest;
  static std::vector<std::string> full;
  for (const char* n : {"invalid", "start", "end"}) full.push_back(std::string("RecoverDataReplRequest::") + n);
  for (const char* n : repl_state_names) full.push_back(std::string("RecoverDataReplRequest::") + n);
  for (uint32_t i = 0; i <= num_states; ++i) names[i] = full[i].c_str();
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc defer = &StateMachine::defer_action;
  const ActionFunc finish = action(&D::finish);
  for (uint32_t s = end; s <= num_states; ++s)
    build_cells(recover_table, {{s, cancel_local, s, null, true},
                                {s, cancel_remote, s, null, true},
                                {s, node_down, s, null, true},
                                {s, rset_flush, s, null, true},
                                {s, state_watch_timeout, s, action(&Request::state_watch_timeout), true},
                                // A read that waits (for a version, a
                                // reservation) says so once and keeps
                                // waiting, as the client reads do.
                                {s, sm_warn_timeout, s, action(&D::sm_warn_timeout), true},
                                {s, sm_abort_timeout, s, action(&Request::sm_abort_timeout), true},
                                {s, resync_failure, s, defer, true},
                                {s, resync_retry, s, defer, true},
                                {s, resync_success, s, defer, true},
                                {s, version_change, s, action(&ReplRequest::version_update), true}});
  build_cells(recover_table, {{start, any_event, invalid_state, nullptr}});
  build_cells(recover_table, {
      {start, create, make_reservations, action(&R::make_reservations)},
      {end, resync_failure, end, null, true},
      {end, resync_retry, end, null, true},
      {end, resync_success, end, null, true},
      {end, version_change, end, null, true},
      {make_reservations, reservation_done, read_sm::send_requests, action(&R::send_requests)},
      {make_reservations, success, make_reservations, action(&ReplRequest::reservation_success), true},
      {read_sm::restart, create, make_reservations, action(&R::make_reservations)},
      {read_sm::restart, storage_full, make_reservations, action(&R::make_reservations)},
      {read_sm::restart, destroy, end, finish},
      {read_sm::restart, need_resync, end, finish},
      {read_sm::restart, resync_failure, end, finish},
      {read_sm::send_requests, failure, end, action(&D::failure_finish)},
      {read_sm::send_requests, receive_reply, read_sm::send_requests, action(&R::process_response), true},
      {read_sm::send_requests, success, end, finish},
      {read_sm::send_requests, version_mismatch, wait_version, action(&ReplRequest::wait_version)},
      {wait_version, create, read_sm::restart, action(&R::restart)},
      {wait_version, version_change, wait_version, action(&ReplRequest::wait_version), true},
  });
  return register_table("RecoverDataReplRequest", recover_table);
}
const bool registered = build();

req::flags recover_flags() {
  req::flags f;
  f.set(req::flag::bypass_cache);
  return f;
}

}  // namespace

// The recovered data: a cursor over the best copies that keeps the request
// (and the answers it points into) alive until destroyed.
class RecoverDataReplRequest::data_resp final : public io::async_data_resp {
 public:
  explicit data_resp(RecoverDataReplRequest& r)
      : io::async_data_resp(r.range_, io::data_desc(r.iov_storage_.data(), int(r.iov_storage_.size())), r.range_.len()),
        req_(&r) {
    req_->add_ref();
  }
  ~data_resp() override { req_->release(); }

 private:
  RecoverDataReplRequest* req_;
};

sm::TransitionTable& RecoverDataReplRequest::table() {
  (void)registered;
  (void)repl::coordinator::table_names;
  return recover_table;
}

RecoverDataReplRequest::RecoverDataReplRequest(repl::coordinator::DataStore& ds,
                                               gc::ptr<repl::coordinator::Device>& device,
                                               const gc::ptr<ReplicationSetInstance>& rset, io::range range,
                                               const net::Timestamp& ts, dm::node_subset nodes,
                                               StateMachine& requester)
    : ReadReplRequest(ds, device, range, recover_flags(), req::no_kernel_id, nullptr, nullptr, table()),
      ts_(ts),
      iov_storage_(num_blocks(), iovec{nullptr, 0}),
      requester_(&requester) {
  set_iov(iov_storage_.data());
  for (int i = 0; i < dm::max_repl_nodes; ++i)
    if (nodes[i] && !rset->nodes().slot_empty(i)) read_nodes_.push_back(net::node_id(rset->nodes().at(i)));
  share_rset(rset);
  set_quorum();
}

RecoverDataReplRequest::~RecoverDataReplRequest() = default;

void RecoverDataReplRequest::sm_warn_timeout(sm::Event, void*) {
  LOG_WARN("%s: recovery read of dev %ld off %ld len %ld slow in state %s\n", "RecoverDataReplRequest",
           (long)dev_->id(), (long)range_.start().to_ulong(), (long)range_.len().to_ulong(), table().state_name(state()));
  dev_->stats().slow(stats::io_type::read);
}

void RecoverDataReplRequest::run() {
  trace_start();
  send_start_event(sm::create, nullptr);
}

void RecoverDataReplRequest::set_rset(const ReplicationSetInstance* instance) {
  ReplRequest::set_rset(instance);  // the read nodes stay as built
  set_quorum();
}

void RecoverDataReplRequest::set_quorum() {
  quorum_size_ = 1;
  min_read_size_ = flags_.test(req::flag::read_resync) ? uint32_t(read_nodes_.size()) : 1;
}

bool RecoverDataReplRequest::is_success() const {
  if (!rset_ || cache_failure_) return false;
  if (num_cached_blocks_ == num_blocks_) return true;
  return uint32_t(successes_.count()) >= quorum_size_ && !write_failed_;
}

bool RecoverDataReplRequest::settled_copy_usable(uint32_t pos) const {
  if (pos >= read_nodes_.size()) return false;
  const net::node_id node(read_nodes_.at(int(pos)));
  // What counts is the membership the set publishes now, not the one the
  // write bound (it keeps its own, which may have been replaced since): a
  // node made stale meanwhile may have lost the block, and a node resynced
  // since holds the newest copy of every block. A write bound while every
  // node resynced (as after this daemon's restart) may stay cached with its
  // pages gone long after its set is clean again; judged by its own
  // membership, none of its nodes would ever count and the range would stay
  // unreadable until the write leaves the cache.
  const ReplicationSet* set = rset_->parent();
  const ReplicationSetInstance* now = set != nullptr ? set->get_instance_ptr() : nullptr;
  if (now == nullptr) return false;
  const int slot = now->nodes().find(node);
  return slot >= 0 && now->curr_nodes()[slot] && now->clean_nodes()[slot];
}

bool RecoverDataReplRequest::timestamp_matches() const {
  if (rset_->nodes().size() == 1) return true;
  for (uint32_t b = 0; b < num_blocks_; ++b) {
    if (blocks_[b].cached()) continue;
    const rpc* a = answer(blocks_[b].best());
    if (a == nullptr) return false;
    const net::Timestamp t = net::read_resp::get_timestamp_at(a->data(), b);
    // A replica answers time 0 for a block it never logged, and for one
    // whose timestamp it let go (or keeps as a tombstone) once a write no
    // older than every one it logged for the block was done on every
    // replica, such as a repair write, which passes by this cache. The
    // nodes read acknowledged the write, so they logged it: from a node
    // that is current and clean (it missed and lost no write since), time
    // 0 means the second, and its copy is at least as new as the write. A
    // stale node may have lost the write, or never held the block.
    if (t.time_ == 0 && settled_copy_usable(blocks_[b].best())) continue;
    if (t.version_ < ts_.version_ || (t.version_ == ts_.version_ && t.time_ < ts_.time_)) {
      tracepoint(tq_request, ts_mismatch, id(), t, ts_);
      return false;
    }
  }
  return true;
}

void RecoverDataReplRequest::all_received() {
  if (is_success() && find_best_response() && timestamp_matches()) {
    send_self(sm::success, nullptr);
    return;
  }
  if (!all_contacted()) {
    receive_failure();
    return;
  }
  if (version_mismatch_) {
    send_self(sm::version_mismatch, nullptr);
    return;
  }
  const tq::Status st = successes_.any() ? tq::Status::io_error : tq::Status::host_down;
  send_self(sm::failure, reinterpret_cast<void*>(intptr_t(st.value())));
}

void RecoverDataReplRequest::failure(sm::Event, void* status) {
  const tq::Status st(int32_t(reinterpret_cast<intptr_t>(status)));
  if (status_.is_ok()) status_ = st;
  LOG_WARN("Failed to recover async write data dev %ld off %ld len %ld status %d\n", long(dev_->id()),
           long(range_.start().to_ulong()), long(range_.len().to_long()), st.value());
}

void RecoverDataReplRequest::failure_finish(sm::Event e, void* status) {
  failure(e, status);
  finish(e, nullptr);
}

void RecoverDataReplRequest::finish(sm::Event, void*) {
  if (!is_success() && status_.is_ok()) status_ = tq::Status::host_down;
  release_reservations();
  if (!status_.is_ok())
    requester_->send_event_sync(sm::data_read, new io::async_data_resp(range_, status_));
  else
    requester_->send_event_sync(sm::data_read, new data_resp(*this));
  release();
}
