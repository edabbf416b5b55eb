// The snapshot read (read_clone, 21): the range of a snapshot's file, with
// its checksums and no timestamps; -19 when the snapshot cannot be opened.
#include <fcntl.h>

#include <cstring>

#include "fsstore/fs_data_store.h"
#include "fsstore/fs_device.h"
#include "fsstore/read_remote_request.h"
#include "messaging/request_bodies.h"
#include "messaging/wire.h"
#include "runtime/blocking_guard.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/sm_type_ids.h"
#include "runtime/tq_assert.h"
#include "trace/tq_request_tp.h"

namespace repl::target {

namespace {

using R = ReadRemoteRequest;
using C = ReadCloneRemoteRequest;

// One row of num_events cells for each state value from 0 through num_states, hence the + 1; names
// and watch are sized by the same count.
sm::Transition cells[(R::num_states + 1) * sm::num_events];
// Indexed by state value, so the order here has to follow the numbering of the states that
// ReadRemoteRequest declares.
const char* const names[R::num_states + 1] = {
    "ReadCloneRemoteRequest::invalid",      "ReadCloneRemoteRequest::start",
    "ReadCloneRemoteRequest::end",          "ReadCloneRemoteRequest::get_device",
    "ReadCloneRemoteRequest::reserve_memory", "ReadCloneRemoteRequest::read_data",
    "ReadCloneRemoteRequest::unused_1",     "ReadCloneRemoteRequest::unused_2",
    "ReadCloneRemoteRequest::unused_3",     "ReadCloneRemoteRequest::unused_4"};
uint16_t watch[R::num_states + 1] = {};
sm::TransitionTable rcr_table{sm::num_events, R::num_states, cells, names, watch, 0, R::abort_seconds,
                              sm::type_id::ReadCloneRemoteRequest};

// Fills the table from the rows and registers it under its name. The normal path is get_device,
// reserve_memory, read_data, end, and each step runs on the event the previous one sent. A failed
// get_device goes straight to reply_clone, which therefore has to cope with a request that never
// allocated a response.
bool build() {
  using namespace sm;
  std::vector<rule> rows = {
      {start, create, R::get_device_st, action(&C::get_device_clone)},
      {R::get_device_st, success, R::reserve_memory_st, action(&R::reserve_memory)},
      {R::get_device_st, failure, end, action(&C::reply_clone)},
      {R::reserve_memory_st, success, R::read_data_st, action(&C::read_data)},
      {R::read_data_st, success, end, action(&C::reply_clone)},
      {R::read_data_st, failure, end, action(&C::reply_clone)},
  };
  // No version wait here, so no watch time either.
  read_request_common_rows(rows, R::num_states, false);
  for (const rule& r : rows) build_cells(rcr_table, {r});
  return register_table("ReadCloneRemoteRequest", rcr_table);
}
// Building happens during static initialization, as a side effect of setting this constant.
const bool registered = build();

}  // namespace

sm::TransitionTable& ReadCloneRemoteRequest::table() {
  (void)registered;
  return rcr_table;
}

// Validates before anything is handed back: out and clone are written only once the length and the
// range body have both passed, so a refused message leaves them untouched. Either may be null when
// the caller wants only the verdict.
tq::Status ReadCloneRemoteRequest::check_message(const rpc& msg, net::rdwr_req_body* out, dm::dev_id* clone) {
  const net::node_id from = message_sender(msg);
  if (!msg.has_body() || msg.contig_size() < sizeof(net::read_clone_req)) {
    LOG_ERROR("snapshot read from node %u refused: %s", unsigned(from.val_), "body too short");
    return tq::Status::invalid_value;
  }
  // Copied out of the message into a local, so check_body judges the same bytes the caller later
  // receives.
  net::rdwr_req_body b;
  std::memcpy(static_cast<void*>(&b), msg.data() + offsetof(net::read_clone_req, body_), net::rdwr_req_body::fixed_size);
  if (tq::Status st = check_body(b, from, "snapshot read"); !st.is_ok()) return st;
  if (out != nullptr) *out = b;
  if (clone != nullptr) *clone = wire::load<dm::dev_id>(msg.data() + offsetof(net::read_clone_req, clone_id_));
  return tq::Status::ok;
}

// The base is built with no_stats_tag because req_ is still unset at that point; init_stats and
// the tracepoint come after req_ has been filled. The message has been moved into the base by
// then, so it is read through req_msg_.
ReadCloneRemoteRequest::ReadCloneRemoteRequest(DataStore& ds, rpc::uptr msg, const net::rdwr_req_body& body,
                                               dm::dev_id clone)
    : ReadRemoteRequest(table(), ds, std::move(msg), no_stats_tag{}), clone_id_(clone) {
  req_ = body;
  has_read_body_ = false;
  init_stats();
  tracepoint(tq_request, rcr_msg_id, id(), type_tag(), fs_ds_.identity(), message_sender(*req_msg_), req_.dev_id_,
             mid(), uint64_t(req_msg_->msg_id()), req_.offset_, io::len(req_.size_.to_int()),
             req::flags(uint32_t(req_.flags_)));
}

void ReadCloneRemoteRequest::get_device_clone(sm::Event, void*) {
  // A snapshot is read whatever the sender's version.
  const sm::Event e = get_device_and_event(req_.dev_id_, any_version, false, false);
  if (e != sm::success) {
    send_self(e, nullptr);
    return;
  }
  dev_ref_ = tq::intrusive_ptr<DeviceInterface>(dev_.get(), tq::ref_action::clone);
  const int fd = fs_dev().open_clone(clone_id_);
  // Zero counts as a failure along with negative results. fd_ is assigned only past this check, so
  // a failed open leaves it as it was.
  if (fd <= 0) {
    LOG_WARN("snapshot read of %ld: snapshot %ld cannot be opened (%d)", long(req_.dev_id_), long(clone_id_), fd);
    // Set before the event is sent, since reply_clone judges the outcome by status_ and not by the
    // event.
    status_ = tq::Status::no_device;
    send_self(sm::failure, nullptr);
    return;
  }
  fd_ = fd;
  acquire_request_barrier();
}

void ReadCloneRemoteRequest::read_data(sm::Event, void*) {
  alloc_response(false);
  iovec iov{resp_data(), size_t(req_.size_.to_int())};
  TQ_ASSERT(!(reinterpret_cast<uintptr_t>(iov.iov_base) % bs));
  // Holds the count above zero while reads are being issued, so completions cannot bring it to
  // zero before this step is done. If one read is still pending at the end, fetch_sub returns 2
  // and no success is sent from here; if none is, it returns 1 and this step sends it.
  num_pending_reads_.fetch_add(1, std::memory_order_relaxed);  // this step
  iovec_iter it(&iov, 1, iov.iov_len);
  read_from_disk(fd_, it, range(), nullptr);
  if (num_pending_reads_.fetch_sub(1, std::memory_order_acq_rel) == 1) send_self(sm::success, nullptr);
}

// Serves both the success and the failure rows. The cache advice comes before reply_step because
// fd_ and req_ may be gone once that returns.
void ReadCloneRemoteRequest::reply_clone(sm::Event e, void* data) {
  const bool ok = status_.is_ok() && !read_failed_.load(std::memory_order_acquire) && body_ != nullptr;
  if (ok && fd_ >= 0) {
    // The snapshot is read once: its pages need not stay cached.
    tq::blocking_guard g;
    (void)::posix_fadvise(fd_, off_t(req_.offset_.to_ulong()), off_t(req_.size_.to_int()), POSIX_FADV_DONTNEED);
  }
  reply_step(e, data);  // may end the request
}

// Computes over the data area of the response and writes the sums directly into its checksum area,
// so the response must be allocated and the data read beforehand.
void ReadCloneRemoteRequest::calc_checksums() {
  const iovec iov{resp_data(), size_t(req_.size_.to_int())};
  auto* sums = reinterpret_cast<BlockChecksum*>(resp_checksums());
  TQ_ASSERT(Checksum::instance()->calculate_block(sums, &iov, 1, size_t(req_.size_.to_int()), false) == 0);
}

}  // namespace repl::target
