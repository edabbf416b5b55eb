// The native-volume replica reads. See vud_read_request.h.
#include "vud/vud_read_request.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "messaging/response_bodies.h"
#include "messaging/wire.h"
#include "runtime/blocking_guard.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/node_error.h"
#include "runtime/read_buffers.h"
#include "runtime/request.h"
#include "runtime/tq_assert.h"
#include "target/data_store.h"
#include "trace/tq_request_tp.h"
#include "vud/tw.h"
#include "vud/vud_callbacks.h"
#include "vud/vud_datastore.h"
#include "vud/vud_request_checks.h"

namespace sm::type_id {
// Outside the named list.
inline constexpr uint32_t VudReadRemoteRequest = 70;
inline constexpr uint32_t VudReadCloneRemoteRequest = 71;
}  // namespace sm::type_id

namespace repl::target::tqv {

namespace {

using R = ReadRemoteRequest;
using C = ReadCloneRemoteRequest;
constexpr size_t bs = R::bs;
// alloc_response ends the data at the end of a buffer whose length is a multiple of bs. That puts
// the data on a block boundary only while the buffer pool aligns to the same bs.
static_assert(bs == tq::read_buffers::align);

// One row of cells per state, plus row 0 for the invalid state, as in the names below.
sm::Transition r_cells[(R::num_states + 1) * sm::num_events];
const char* const r_names[R::num_states + 1] = {
    "VudReadRemoteRequest::invalid",      "VudReadRemoteRequest::start",     "VudReadRemoteRequest::end",
    "VudReadRemoteRequest::get_device",   "VudReadRemoteRequest::wait_version", "VudReadRemoteRequest::get_lock",
    "VudReadRemoteRequest::reserve_memory", "VudReadRemoteRequest::read_data", "VudReadRemoteRequest::wait_read"};
uint16_t r_watch[R::num_states + 1] = {};
sm::TransitionTable r_table{sm::num_events, R::num_states, r_cells, r_names, r_watch, 0, R::abort_seconds,
                            sm::type_id::VudReadRemoteRequest};

// The snapshot read reuses the state numbers of ReadRemoteRequest so that both can share actions
// and common_rows. Its two states without a use keep their places in the names to hold the
// numbering.
sm::Transition c_cells[(R::num_states + 1) * sm::num_events];
const char* const c_names[R::num_states + 1] = {
    "VudReadCloneRemoteRequest::invalid",        "VudReadCloneRemoteRequest::start",
    "VudReadCloneRemoteRequest::end",            "VudReadCloneRemoteRequest::get_device",
    "VudReadCloneRemoteRequest::unused_1",       "VudReadCloneRemoteRequest::unused_2",
    "VudReadCloneRemoteRequest::reserve_memory", "VudReadCloneRemoteRequest::read_data",
    "VudReadCloneRemoteRequest::wait_read"};
uint16_t c_watch[R::num_states + 1] = {};
sm::TransitionTable c_table{sm::num_events, R::num_states, c_cells, c_names, c_watch, 0, R::abort_seconds,
                            sm::type_id::VudReadCloneRemoteRequest};

// The rows both tables share: cancels and version changes ignored (but in
// wait_version), read_done kept for wait_read, the timeouts, resync events
// in end.
void common_rows(std::vector<sm::rule>& rows, bool has_wait_version) {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc defer = &StateMachine::defer_action;
  const ActionFunc watch_timeout = action(&::Request::state_watch_timeout);
  const ActionFunc abort_timeout = action(&::Request::sm_abort_timeout);
  // The loop starts after start, so end is included: a late cancel, version change or timeout that
  // reaches a finished request still finds a row.
  for (uint32_t s = start + 1; s <= R::num_states; ++s) {
    rows.push_back({s, cancel_local, s, null, true});
    rows.push_back({s, cancel_remote, s, null, true});
    // In wait_version a version change has its own row in build(), which looks the device up
    // again; a row here would compete with it.
    if (!has_wait_version || s != R::wait_version_st) rows.push_back({s, version_change, s, null, true});
    rows.push_back({s, sm_abort_timeout, s, abort_timeout, true});
    if (has_wait_version) rows.push_back({s, state_watch_timeout, s, watch_timeout, true});
    // A store read can complete while read_data is still the current state, before its success
    // event has moved the machine to wait_read. Deferring keeps the completion, and with it the
    // cookie and the pending count it carries. The end state needs no such row, because it is
    // reached only with no store read outstanding.
    if (s != R::wait_read_st && s != end) rows.push_back({s, read_done, s, defer, true});
  }
  for (Event e : {resync_failure, resync_retry, resync_success}) rows.push_back({end, e, end, null, true});
}

// Fills and registers both tables during static initialization. A normal read goes through
// get_device, get_lock, reserve_memory, read_data and wait_read to end; a version mismatch parks
// it in wait_version until the cluster version changes.
bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  r_watch[R::wait_version_st] = R::wait_version_seconds;
  std::vector<rule> r_rows = {
      {start, create, R::get_device_st, action(&R::get_device_step)},
      {R::get_device_st, success, R::get_lock_st, action(&R::get_lock)},
      {R::get_device_st, failure, end, action(&R::reply_step)},
      {R::get_device_st, version_mismatch, R::wait_version_st, null},
      {R::wait_version_st, version_change, R::get_device_st, action(&R::get_device_step)},
      {R::get_lock_st, lock_acquired, R::reserve_memory_st, action(&R::reserve_memory)},
      {R::reserve_memory_st, success, R::read_data_st, action(&R::read_data)},
      {R::read_data_st, success, R::wait_read_st, action(&R::wait_read)},
      {R::read_data_st, failure, end, action(&R::reply_step)},
      {R::wait_read_st, read_done, R::wait_read_st, action(&R::read_done)},
      {R::wait_read_st, success, end, action(&R::reply_step)},
  };
  common_rows(r_rows, true);
  for (const rule& r : r_rows) build_cells(r_table, {r});

  // No lock and no version wait here: a device found leads straight to the memory reservation. The
  // actions from reserve_memory on are shared, except read_data.
  std::vector<rule> c_rows = {
      {start, create, R::get_device_st, action(&C::get_device_clone)},
      {R::get_device_st, success, R::reserve_memory_st, action(&R::reserve_memory)},
      {R::get_device_st, failure, end, action(&R::reply_step)},
      {R::reserve_memory_st, success, R::read_data_st, action(&C::read_data)},
      {R::read_data_st, success, R::wait_read_st, action(&R::wait_read)},
      {R::read_data_st, failure, end, action(&R::reply_step)},
      {R::wait_read_st, read_done, R::wait_read_st, action(&R::read_done)},
      {R::wait_read_st, success, end, action(&R::reply_step)},
  };
  common_rows(c_rows, false);
  for (const rule& r : c_rows) build_cells(c_table, {r});
  return register_table("VudReadRemoteRequest", r_table) && register_table("VudReadCloneRemoteRequest", c_table);
}
const bool registered = build();

// The cookie of one asynchronous store read, with one version per block
// when timestamps are collected.
struct read_cookie : read_callback_data {
  // Owns the array that vud_ts points to, so the versions live until read_done has converted them
  // and frees the cookie.
  std::unique_ptr<tw_version[]> versions;
};

// A store read the store answered with -1: its metadata failed (or the
// volume is gone under a reader). Not survivable.
[[noreturn]] void store_read_failed(dm::dev_id dev, uint64_t off, size_t len) {
  LOG_ERROR("vud: read of %zu bytes at %lu of %lu failed in the store", len, (unsigned long)off, (unsigned long)dev);
  tq::report_node_error(tq::node_err_metadata, __FILE__, "read_from_disk", __LINE__, tq::node_alert_invalid,
                        nullptr);
  abort();
}

}  // namespace

sm::TransitionTable& ReadRemoteRequest::table() {
  (void)registered;
  return r_table;
}

sm::TransitionTable& ReadCloneRemoteRequest::table() {
  (void)registered;
  return c_table;
}

// ---------------------------------------------------------------- life

ReadRemoteRequest::ReadRemoteRequest(DataStore& ds, rpc::uptr msg, const net::rdwr_req_body& body)
    : ReadRemoteRequest(table(), ds, std::move(msg), body, true) {
  tracepoint(tq_request, rrr_msg_id, id(), type_tag(), ds_.identity(), sender_of(*req_msg_), req_.dev_id_,
             mid(), uint64_t(req_msg_->msg_id()), req_.offset_, io::len(req_.size_.to_int()), req::flags(req_.flags_));
}

// Common to volume and snapshot reads; the caller passes its own table and says whether the range
// is to be locked.
ReadRemoteRequest::ReadRemoteRequest(const sm::TransitionTable& t, DataStore& ds, rpc::uptr msg,
                                     const net::rdwr_req_body& body, bool with_lock)
    : RemoteRequest(t, ds, std::move(msg)), req_(body) {
  remote_version_ = wire::load<msg_hdr>(req_msg_->data()).cluster_version_;
  // This only describes the lock. It is taken in get_lock, once the device and so its lock map are
  // known.
  if (with_lock) brlock_.reset(tq::brlock_type::read, range(), this);
  // Marks the operation as counted, so that complete_stats balances the two starts below exactly
  // once.
  stats_started_ = true;
  start_time_ = ds_.net_io_stats().start(stats::io_type::read, std::chrono::steady_clock::now());
  if (auto& cs = ds_.cluster_stats()) cs->op_started(uint64_t(req_.size_.to_int()));
}

// Runs after the reply body has been sent, since alloc_response takes a reference for the
// messaging layer. The buffer and its memory reservation can therefore be given back here and not
// earlier.
ReadRemoteRequest::~ReadRemoteRequest() {
  leave_req_barrier();
  // The lock map is reached through the device, so the release belongs to wait_read or reply_step;
  // a lock still held here would block later writes to the range.
  TQ_ASSERT(!brlock_.is_acquired());
  if (reserv_.reserved()) ds_.read_memory_pool().release(reserv_);
  held_.clear();
  tq::read_buffers::instance().free(buf_);
}

// Does nothing when called a second time. The requested size is what gets counted, for failed
// reads too, so that op_ended matches op_started.
void ReadRemoteRequest::complete_stats() {
  if (!stats_started_) return;
  stats_started_ = false;
  if (auto& cs = ds_.cluster_stats()) cs->op_ended(uint64_t(req_.size_.to_int()));
  ds_.net_io_stats().complete(stats::io_type::read, io::len(int64_t(req_.size_.to_int())), start_time_,
                              std::chrono::steady_clock::now());
}

// When both flags are set, resync wins over repl_add; with neither, the read is scheduled as user
// I/O.
sched::io_origin ReadRemoteRequest::cos() const {
  if (has(resync_bit)) return sched::resync;
  if (has(repl_add_bit)) return sched::repl_add;
  return sched::user_io;
}

// ---------------------------------------------------------------- actions

void ReadRemoteRequest::get_device_step(sm::Event, void*) { get_device(req_.dev_id_, remote_version_); }

// The next step is driven by the lock_acquired event, so the read may wait here behind a
// conflicting holder of the range.
void ReadRemoteRequest::get_lock(sm::Event, void*) { vud_dev().lock_map().acquire(brlock_); }

// The pool sends success to this machine once the bytes are granted. The amount covers the data,
// not the reply head or the rounding in alloc_response.
void ReadRemoteRequest::reserve_memory(sm::Event, void*) {
  ds_.read_memory_pool().acquire(uint64_t(req_.size_.to_int()), reserv_, *this, sm::success, cos(),
                                 sched::queue_parameters{uint64_t(req_.dev_id_), 1});
}

// On failure this has already set the status and sent the event, so a caller must simply return.
// It has to run before alloc_response, because reply_step asserts that a failed request has no
// body.
FileHandle ReadRemoteRequest::volume_or_fail() {
  const FileHandle fh = vud_dev().fh();
  if (fh != invalid_fh) return fh;
  // A replica whose volume could not be made (a full pool at its creation).
  LOG_ERROR("read from node %u of %ld at %lu: the replica has no volume", unsigned(sender_of(*req_msg_).val_),
            long(req_.dev_id_), req_.offset_.to_ulong());
  status_ = tq::Status::io_error;
  send_self(sm::failure, nullptr);
  return invalid_fh;
}

// Lays the reply out so that head and data are contiguous and the data starts on a block boundary.
// For example, with a bs of 4096, two blocks and timestamps: the head is 8 + 2 * 28 = 64 bytes,
// the total rounds up from 8256 to 12288, the body starts at 4032 and the data at 4096.
void ReadRemoteRequest::alloc_response(bool with_timestamps) {
  const uint32_t n = blocks();
  const size_t size = size_t(req_.size_.to_int());
  // Eight leading bytes, then per block a 4-byte checksum and, when timestamps are sent, 24 bytes
  // more.
  const size_t head = 8 + size_t(n) * (with_timestamps ? 28 : 4);
  const size_t total = (size + head + bs - 1) / bs * bs;
  TQ_ASSERT(buf_ == nullptr);
  buf_ = tq::read_buffers::instance().alloc(total);
  auto* p = static_cast<uint8_t*>(buf_);
  body_ = p + total - size - head;
  data_ = body_ + head;
  body_len_ = head + size;
  TQ_ASSERT(reinterpret_cast<uintptr_t>(data_) % bs == 0);
  // The head goes to the peer whole: nothing of the heap's old contents.
  std::memset(body_, 0, head);
  wire::store(body_, net::read_resp(tq::Status::ok, n));
  // Timestamps are gathered aside and put into the head by reply_step. Without them the vector
  // stays empty and that loop writes nothing.
  if (with_timestamps) timestamps_.assign(n, net::Timestamp{});
  add_ref();  // dropped by the messaging layer once the body was sent
  reply_msg_.set_req(body_, body_len_, &req::release_zmq, static_cast<StateMachine*>(this));
}

uint32_t* ReadRemoteRequest::resp_checksums() const { return reinterpret_cast<uint32_t*>(body_ + 8); }

// Works in two passes: the walk over the local cache splits the range into pieces, then each piece
// is filled from the write's memory, through the write's extent map, or from the block map.
void ReadRemoteRequest::read_data(sm::Event, void*) {
  const FileHandle fh = volume_or_fail();
  if (fh == invalid_fh) return;
  alloc_response(true);
  // Completions may arrive while later reads are still being issued. This extra count keeps the
  // total above zero until wait_read drops it on the success event sent at the end.
  num_pending_reads_.fetch_add(1, std::memory_order_relaxed);  // this step
  // The parts of the range in address order; those covered by a write the
  // store has not committed keep the write's buffer and what it lent.
  struct piece {
    io::range r;
    data_buf_interface* buf = nullptr;  // null: a gap, read from the block map
    std::optional<io::data_ref> data;
    bool release_wrr = false;
  };
  std::vector<piece> pieces;
  pieces.reserve(20);
  const io::range all = range();
  io::off pos = all.start();
  // Each callback first records the gap before its part. For a range of blocks 0 to 7 with a
  // cached write on 2 and 3, the pieces are 0-1 from the store, 2-3 from the write and 4-7 from
  // the store, the last added after the walk.
  vud_dev().local_cache().apply(all, [&](io::range part, io::ref b) {
    if (pos < part.start()) pieces.push_back({io::range(pos, part.start())});
    // Pieces of a cut write share its root's bytes and completions.
    io::data_buf* root = b->parent() ? b->parent().get() : b.get();
    auto* w = static_cast<data_buf_interface*>(root);
    // The reference keeps the write, and any extent map a store read uses, alive until reply_step
    // clears held_.
    held_.emplace_back(root, tq::ref_action::clone);
    piece p{part, w};
    p.data.emplace(w->get_data_ref_cache_locked(part, p.release_wrr));
    pieces.push_back(std::move(p));
    pos = part.end();
  });
  if (pos < all.end()) pieces.push_back({io::range(pos, all.end())});

  const bool want_ts = !has(read_clean_bit);
  const uint32_t zero = Checksum::instance()->zero_checksum();
  bool updates_pushed = false;
  for (piece& p : pieces) {
    // k counts blocks from the start of the request and places the output; i below counts from the
    // start of the whole write and indexes its checksums. With a request at block 10, a write at
    // block 11 and a piece at block 12, k is 2 and i is 1.
    const uint64_t k = (p.r.start().to_ulong() - all.start().to_ulong()) / bs;
    const uint32_t n = uint32_t(p.r.len().to_ulong() / bs);
    uint8_t* dst = data_ + k * bs;
    uint32_t* csum = resp_checksums() + k;
    net::Timestamp* ts = timestamps_.data() + k;
    if (p.buf == nullptr) {
      read_from_disk(fh, dst, p.r, ts, csum, nullptr);
      continue;
    }
    data_buf_interface& w = *p.buf;
    const uint64_t i = (p.r.start().to_ulong() - w.offset().to_ulong()) / bs;
    // Checksums and timestamps are the write's; a discard's blocks are
    // zeros.
    if (const uint32_t* sums = w.chksum())
      std::memcpy(csum, sums + i, n * sizeof(uint32_t));
    else
      std::fill(csum, csum + n, zero);
    std::fill(ts, ts + n, want_ts ? w.ts() : net::Timestamp{});
    // The write still has its bytes in memory, so they are copied and no store read is needed.
    if (p.data->iter().remain() > 0) {
      p.data->iter().copy_out(dst, p.r.len().to_ulong());
      if (p.release_wrr) {
        // The data reference goes first, since it refers to bytes that the request reference keeps
        // available.
        p.data.reset();
        w.release_req_ref();
      }
      continue;
    }
    p.data.reset();
    if (w.vud_read_cookie_ != nullptr) {
      // The write's blocks through the store's map of where it put them.
      tracepoint(tq_request, vud_read_using_cookie, id(), w.seq_,
                 uint64_t(reinterpret_cast<uintptr_t>(w.vud_read_cookie_)));
      // Null timestamps and checksums: those of the write are already in place, and only the data
      // is wanted.
      read_from_disk(fh, dst, p.r, nullptr, nullptr, w.vud_read_cookie_);
      continue;
    }
    // The write gave its bytes up and left no map of them (written while
    // the volume's extent maps were off): once the store has applied its
    // queued block-map updates, the block map holds the write.
    if (!updates_pushed) {
      // Applying the updates can block this thread. Once per step is enough, as the writes
      // concerned were all collected before this loop.
      tq::blocking_guard g;
      tw_processUpdates(fh);
      updates_pushed = true;
    }
    // Here the store supplies timestamps and checksums too, replacing those copied from the write
    // above.
    read_from_disk(fh, dst, p.r, ts, csum, nullptr);
  }
  send_self(sm::success, nullptr);
}

// Reads one piece into dst0, asynchronously if the store allows it. Either of ts0 and csum0 may be
// null when the caller does not want them; a non-null cookie reads through a write's extent map
// instead of the block map. The function returns without waiting for asynchronous reads.
void ReadRemoteRequest::read_from_disk(FileHandle fh, uint8_t* const dst0, io::range r, net::Timestamp* const ts0,
                                       uint32_t* const csum0, tw_emap* cookie) {
  DataStore& ds = vud_ds();
  const bool read_clean = has(read_clean_bit);
  const uint32_t zero = Checksum::instance()->zero_checksum();
  // No single store call asks for more than max_read_size; the offsets below are relative to the
  // piece, not to the request.
  for (const io::range& part : split_read(r.start().to_ulong(), r.len().to_ulong(), ds.max_read_size())) {
    const uint64_t first = (part.start().to_ulong() - r.start().to_ulong()) / bs;
    uint8_t* dst = dst0 + first * bs;
    uint32_t* csum = csum0 == nullptr ? nullptr : csum0 + first;
    net::Timestamp* ts = ts0 == nullptr ? nullptr : ts0 + first;
    uint64_t off = part.start().to_ulong();
    size_t left = part.len().to_ulong();
    // The store may read less than asked, so the loop continues from where it stopped until the
    // part is filled or the volume ends.
    while (left > 0) {
      ssize_t got;
      read_cookie* cb = nullptr;
      if (ds.async_read_enabled()) {
        cb = new read_cookie;
        cb->sm = this;
        cb->len = left / bs;
        cb->ts = ts;
        // Without versions, vud_ts stays unset and read_done stores empty timestamps, which is
        // what a clean read reports.
        if (ts != nullptr && !read_clean) {
          cb->versions = std::make_unique<tw_version[]>(cb->len);
          cb->vud_ts = cb->versions.get();
        }
        // Counted before the call, because the completion may come before read_async returns.
        num_pending_reads_.fetch_add(1, std::memory_order_relaxed);
        got = ds.read_async(fh, dst, left, off_t(off), csum, cb, cookie);
      } else {
        // A synchronous read has filled its outputs on return, so it adds nothing to the pending
        // count.
        got = ds.read(fh, dst, left, off_t(off), ts, csum, read_clean, cookie);
      }
      if (got < 0) store_read_failed(req_.dev_id_, off, left);
      if (got == 0) {
        // Past the volume's end: zeros, and no answer comes for it.
        if (cb != nullptr) {
          // This cannot be the last count, since read_data still holds its own, so no wake-up is
          // missed.
          num_pending_reads_.fetch_sub(1, std::memory_order_relaxed);
          delete cb;
        }
        std::memset(dst, 0, left);
        if (csum != nullptr) std::fill(csum, csum + left / bs, zero);
        break;
      }
      const size_t n = size_t(got);
      TQ_ASSERT(n <= left && n % bs == 0);
      // A read cut at the volume's end reports only the blocks it read (its
      // answer is handled after this step, on this machine).
      if (cb != nullptr) cb->len = n / bs;
      off += n;
      left -= n;
      dst += n;
      if (csum != nullptr) csum += n / bs;
      if (ts != nullptr) ts += n / bs;
    }
  }
}

// Takes ownership of the cookie and frees it on return. The void pointer is cast to the callback
// base first, as that is the type the store was given, and then down to the cookie.
void ReadRemoteRequest::read_done(sm::Event, void* data) {
  std::unique_ptr<read_cookie> cb(static_cast<read_cookie*>(static_cast<read_callback_data*>(data)));
  if (cb->ts != nullptr) {
    for (size_t i = 0; i < cb->len; ++i)
      cb->ts[i] = cb->vud_ts == nullptr ? net::Timestamp{} : tw_version_to_timestamp(cb->vud_ts[i]);
  }
  wait_read(sm::read_done, nullptr);
}

// Drops one count, either the step's own or that of a finished read, and goes on only when it was
// the last. Three asynchronous reads start from a count of 4, so three calls return early and the
// fourth sends success; with synchronous reads the first call does.
void ReadRemoteRequest::wait_read(sm::Event, void*) {
  if (num_pending_reads_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The range is unlocked as soon as the data is in the buffer, so writers need not wait for the
  // reply. A snapshot read never took the lock.
  if (brlock_.is_acquired()) vud_dev().lock_map().release(brlock_);
  send_self(sm::success, nullptr);
}

// Final step for success and failure alike. The lock is still held here when read_data failed for
// want of a volume, as that path skips wait_read.
void ReadRemoteRequest::reply_step(sm::Event, void*) {
  if (brlock_.is_acquired()) vud_dev().lock_map().release(brlock_);
  // Every store read is over: the cached writes' extent maps may go.
  held_.clear();
  if (!status_.is_ok() || body_ == nullptr) {
    // Failures are raised before alloc_response, so the status reply never has to replace a body
    // already set up.
    TQ_ASSERT(body_ == nullptr);
    init_reply_with_status();
  } else {
    for (uint32_t i = 0; i < uint32_t(timestamps_.size()); ++i)
      net::read_resp::set_timestamp(body_, i, timestamps_[i]);
  }
  leave_req_barrier();
  complete_stats();
  send_response();
  // Must stay last: the object may be gone afterwards. The body being sent is kept by the
  // reference taken in alloc_response.
  release();
}

// ---------------------------------------------------------------- snapshot read

ReadCloneRemoteRequest::ReadCloneRemoteRequest(DataStore& ds, rpc::uptr msg, const net::rdwr_req_body& body,
                                               dm::dev_id clone)
    : ReadRemoteRequest(table(), ds, std::move(msg), body, false), clone_id_(clone) {
  tracepoint(tq_request, rcr_msg_id, id(), type_tag(), ds_.identity(), sender_of(*req_msg_), req_.dev_id_,
             mid(), uint64_t(clone_id_), req_.offset_, io::len(req_.size_.to_int()), req::flags(req_.flags_));
}

void ReadCloneRemoteRequest::get_device_clone(sm::Event, void*) {
  // A snapshot is read whatever the sender's version, outside the barrier.
  if (ds_.this_node_state() == NodeState::storage_down) {
    status_ = tq::Status::no_space;
    send_self(sm::failure, nullptr);
    return;
  }
  // Any outcome but success becomes one refusal, because this table has no state in which to wait
  // for another version.
  const sm::Event e = get_device_and_event(req_.dev_id_, any_version, false, false);
  if (e != sm::success) {
    status_ = tq::Status::no_entry;
    send_self(sm::failure, nullptr);
    return;
  }
  fh_ = vud_ds().open_internal_clone(req_.dev_id_, clone_id_, true);
  if (fh_ == invalid_fh) {
    LOG_WARN("snapshot read of %ld: snapshot %ld cannot be opened", long(req_.dev_id_), long(clone_id_));
    // A different status from the missing volume above, so the peer can tell a missing volume from
    // a snapshot that cannot be opened.
    status_ = tq::Status::no_device;
    send_self(sm::failure, nullptr);
    return;
  }
  send_self(sm::success, nullptr);
}

// Reads straight from the snapshot's handle, without looking at the volume's cached writes, which
// are not part of the snapshot. The handle was checked in get_device_clone, so there is no failure
// path here, and the reply carries checksums but no timestamps.
void ReadCloneRemoteRequest::read_data(sm::Event, void*) {
  alloc_response(false);
  num_pending_reads_.fetch_add(1, std::memory_order_relaxed);  // this step
  read_from_disk(fh_, data_, range(), nullptr, resp_checksums(), nullptr);
  // Moves to wait_read, which drops this step's count and replies after the last store read.
  send_self(sm::success, nullptr);
}

}  // namespace repl::target::tqv
