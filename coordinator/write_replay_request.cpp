#include "coordinator/write_replay_request.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "coordinator/data_store.h"
#include "coordinator/shm_pool.h"
#include "coordinator/sm_registry.h"
#include "runtime/dprintf.h"

namespace {

using namespace write_sm;
constexpr uint64_t page = 4096;
// The state a replay adds: its data comes back from the replicas.
constexpr uint32_t recover_data = last_write + 1;
constexpr uint32_t num_states = recover_data;

sm::Transition cells[(num_states + 1) * sm::num_events];
const char* names[num_states + 1];
uint16_t watch[num_states + 1] = {};
sm::TransitionTable replay_table{sm::num_events, num_states, cells,
                                 names,         watch,      5,
                                 0,             sm::type_id::WriteReplayRequest};

bool build() {
  using namespace sm;
  using R = WriteReplayRequest;
  static std::vector<std::string> full;
  for (const char* n : {"invalid", "start", "end"}) full.push_back(std::string("WriteReplayRequest::") + n);
  for (const char* n : repl_state_names) full.push_back(std::string("WriteReplayRequest::") + n);
  for (const char* n : write_state_names) full.push_back(std::string("WriteReplayRequest::") + n);
  full.push_back("WriteReplayRequest::recover_data");
  for (uint32_t i = 0; i <= num_states; ++i) names[i] = full[i].c_str();
  build_write_rows(replay_table, action(&R::replay_finish));
  // The record exists already (no log room is taken) and the data is in
  // memory or comes back from the replicas (nothing is read from the
  // kernel, no partial block is merged).
  build_cells(replay_table, {
      {write_sm::lock, lock_acquired, write_sm::alloc_buffers, action(&WriteReplRequest::alloc_buffers)},
      {write_sm::alloc_buffers, buffers_allocated, recover_data, action(&R::recover_data)},
      {recover_data, success, write_sm::send_requests, action(&WriteReplRequest::send_requests)},
      {recover_data, data_read, recover_data, action(&R::read_done), true},
      {recover_data, failure, write_sm::remove_from_cache, action(&WriteReplRequest::cache_remove)},
  });
  return register_table("WriteReplayRequest", replay_table);
}
const bool registered = build();

shm::buf_pool& pool() { return shm::buf_pool::instance_; }

}  // namespace

sm::TransitionTable& WriteReplayRequest::table() {
  (void)registered;
  (void)repl::coordinator::table_names;
  return replay_table;
}

WriteReplayRequest::WriteReplayRequest(repl::coordinator::DataStore& ds, const net::Timestamp& ts,
                                       gc::ptr<repl::coordinator::Device>& device, io::data_buf::ref cached,
                                       io::shm_replay_buf&, io::range range, const iovec* iovecs, int iovcnt,
                                       req::flags flags)
    : WriteRequest(ds, device, range, flags, req::no_kernel_id, nullptr, table()),
      data_buf_(std::move(cached)),
      replay_iov_(iovecs),
      replay_iovcnt_(iovcnt) {
  aggr_timestamp_ = ts;
  timestamp_inited_ = true;
  did_reply_ = true;  // nobody is answered
}

WriteReplayRequest::~WriteReplayRequest() { TQ_ASSERT(!counted_set_); }

void WriteReplayRequest::make_children() {
  // Logged writes are pieces of one stripe.
  TQ_ASSERT(range_ == whole_);
  reqs_.emplace_back(this);
  if (replay_iov_ != nullptr && replay_iovcnt_ > 0 && !is_discard()) {
    set_data(io::data_desc(replay_iov_, replay_iovcnt_), true);
    // The pages are the record's: the replay buffer frees them once the
    // record is released. When no message or reader uses them any more,
    // this piece only lets go of its hold on the buffer.
    release_func_ = [this] { data_buf_.reset(); };
  }
  shm_logged_ = true;
  writes_unfinished_.store(1, std::memory_order_relaxed);
}

void WriteReplayRequest::add_to_async_cache() {
  in_cache_ = true;
  dev_->mounted_cache_.add(*this);
  // The cache's hold is the last, as for a write that answered.
  io::intrusive_ptr_release(static_cast<io::data_buf*>(this));
}

void WriteReplayRequest::run() {
  active_ = true;
  dev_->add_active_request(*this);
  run_start_event(map_range(), nullptr);
}

void WriteReplayRequest::set_rset(const ReplicationSetInstance* instance) {
  if (instance != nullptr && !counted_set_) {
    counted_set_ = tq::intrusive_ptr<ReplicationSet>(instance->parent(), tq::ref_action::clone);
    counted_set_->async_replay_in_progress_.fetch_add(1, std::memory_order_acq_rel);
  } else if (instance == nullptr) {
    leave_replay_count();
  }
  WriteRequest::set_rset(instance);
  // A record without data lost its pages because every node had written
  // the data back: any node of the set can give it back.
  if (instance != nullptr && !data_read_ && !is_discard()) writeback_complete_ = dm::node_subset(instance->nodes());
}

void WriteReplayRequest::leave_replay_count() {
  if (!counted_set_) return;
  const uint32_t before = counted_set_->async_replay_in_progress_.fetch_sub(1, std::memory_order_acq_rel);
  TQ_ASSERT(before != 0);
  counted_set_.reset();
}

void WriteReplayRequest::release_shm_log_ref() {
  // The replay buffer owns the record, which goes with the last piece's
  // hold. A restarting piece keeps it (its data is not out yet); a piece
  // with the record's pages keeps it until its data is unused.
  if (!finishing_ || release_func_) return;
  data_buf_.reset();
}

void WriteReplayRequest::replay_finish(sm::Event e, void* data) {
  finishing_ = true;
  leave_replay_count();
  if (in_cache_) {
    // Refused before it ran (its device went away): it still stands in
    // the cache for its replayed data.
    in_cache_ = false;
    io::data_buf::remove_from_cache();
  }
  write_finish(e, data);
}

// ---- data back from the replicas ---------------------------------------------------------

void WriteReplayRequest::recover_data(sm::Event, void*) {
  if (data_read_ || is_discard()) {
    send_self(sm::success, nullptr);
    return;
  }
  WriteReplRequest::recover_data(*this, range_);
}

void WriteReplayRequest::read_done(sm::Event, void* data) {
  std::unique_ptr<io::async_data_resp> resp(static_cast<io::async_data_resp*>(data));
  if (!resp->status().is_ok()) {
    status_ = resp->status();
    send_self(sm::failure, nullptr);
    return;
  }
  iovec_iter& it = resp->iter();
  TQ_ASSERT(int64_t(it.remain()) >= range_.len().to_long());
  iovec* pages = data_iovecs();
  for (int i = 0; i < iovcnt_; ++i) it.copy_out(pages[i].iov_base, page);
  if (pool().initialized()) pool().mprotectv(pages, iovcnt_, PROT_READ);
  data_read_ = true;
  send_self(sm::success, nullptr);
}

// ---- the device's replay ---------------------------------------------------------------

namespace repl::coordinator {

void Device::make_write_replay_reqs() {
  io::off at(0);
  // One line per device: how much went out again, and the span of the
  // timestamps the replayed writes carry (those they were first sent with).
  uint32_t writes = 0, discards = 0, freed = 0;
  uint64_t min_version = UINT64_MAX, max_version = 0, min_time = UINT64_MAX, max_time = 0;
  for (;;) {
    io::data_buf::ref cached = mounted_cache_.lookup_next(at);
    if (!cached) {
      if (writes)
        LOG_INFO("replay: dev %ld: %u logged writes sent again (%u discards, %u without data), versions %lu..%lu, "
                 "times %lu..%lu",
                 long(id()), writes, discards, freed, static_cast<unsigned long>(min_version),
                 static_cast<unsigned long>(max_version), static_cast<unsigned long>(min_time),
                 static_cast<unsigned long>(max_time));
      return;
    }
    io::data_buf& top = cached->parent() ? *cached->parent() : *cached;
    auto* replay = dynamic_cast<io::shm_replay_buf*>(&top);
    const io::range r = cached->get_range();
    at = r.end();
    // Only replayed data is cached before the device starts.
    TQ_ASSERT(replay != nullptr);
    const io::data_desc d = replay->get_data();
    const iovec* iov = d.iov_ ? d.iov_ + (r.start() - replay->offset()).to_ulong() / page : nullptr;
    const int n = d.iovcnt_ != 0 ? int(io::num_blocks(r, io::len(int64_t(page)))) : 0;
    req::flags f;
    if (replay->is_discard()) f.set(req::flag::discard);
    const net::Timestamp& ts = replay->timestamp();
    ++writes;
    discards += replay->is_discard();
    freed += !replay->is_discard() && n == 0;
    min_version = std::min<uint64_t>(min_version, ts.version_);
    max_version = std::max<uint64_t>(max_version, ts.version_);
    min_time = std::min<uint64_t>(min_time, ts.time_);
    max_time = std::max<uint64_t>(max_time, ts.time_);
    gc::ptr<Device> self(this);
    auto* w = new WriteReplayRequest(*ds_, replay->timestamp(), self, cached, *replay, r, iov, n, f);
    w->make_children();
    w->add_to_async_cache();
    w->run();
  }
}

}  // namespace repl::coordinator
