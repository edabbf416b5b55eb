/*
 * Answers a peer's read of a replica range through a table-driven state machine that finds the
 * device, reserves memory, reads and replies. The message body is checked before a request is
 * built, and later steps rely on its size and offset being whole blocks. The read step lays out
 * one response buffer, then fills its data area in offset order from the range cache and the
 * replica file. Synchronous reads finish inside that step, while native AIO items finish on their
 * own and share an atomic count with it. Whoever brings the count to zero raises the event that
 * leads to the reply, where checksums and timestamps are written into the buffer.
 */
#include "fsstore/read_remote_request.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "control/engine/io_error_alert.h"
#include "fsstore/fs_data_store.h"
#include "fsstore/fs_device.h"
#include "fsstore/writeback.h"
#include "messaging/response_bodies.h"
#include "messaging/wire.h"
#include "messaging/zmq/pools.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/prealloc_vector.h"
#include "runtime/read_buffers.h"
#include "runtime/request.h"
#include "runtime/sm_type_ids.h"
#include "runtime/tq_assert.h"
#include "runtime/tqunistd.h"
#include "trace/tq_request_tp.h"

namespace repl::target {

namespace {

using R = ReadRemoteRequest;
constexpr size_t bs = R::bs;
// The largest answer (data, status, block count, a timestamp and a checksum
// a block) fits one slot of the shared read buffers.
static_assert((R::max_blocks * bs + 8 + R::max_blocks * 28 + bs - 1) / bs * bs <= tq::read_buffers::slot_size);
// The data area sits at the end of a buffer whose length is a multiple of bs, so it starts on a
// block only if the buffer itself does.
static_assert(bs == tq::read_buffers::align);

sm::Transition cells[(R::num_states + 1) * sm::num_events];
// Indexed by state number with the invalid state at 0, so the order has to follow rd_state. The
// last three names belong to states that no row of this table leads to.
const char* const names[R::num_states + 1] = {
    "ReadRemoteRequest::invalid",        "ReadRemoteRequest::start",      "ReadRemoteRequest::end",
    "ReadRemoteRequest::get_device",     "ReadRemoteRequest::reserve_memory", "ReadRemoteRequest::read_data",
    "ReadRemoteRequest::wait_version",   "ReadRemoteRequest::check_data", "ReadRemoteRequest::reserve_net",
    "ReadRemoteRequest::send_request"};
uint16_t watch[R::num_states + 1] = {};
sm::TransitionTable rrr_table{sm::num_events, R::num_states, cells, names, watch, 0, R::abort_seconds,
                              sm::type_id::ReadRemoteRequest};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  watch[R::wait_version_st] = R::wait_version_seconds;
  // A device failure goes straight to the reply, which then has no body to send. A version
  // mismatch parks the request in wait_version, and a version change runs the device lookup again
  // from there.
  std::vector<rule> rows = {
      {start, create, R::get_device_st, action(&R::get_device_step)},
      {R::get_device_st, success, R::reserve_memory_st, action(&R::reserve_memory)},
      {R::get_device_st, failure, end, action(&R::reply_step)},
      {R::get_device_st, version_mismatch, R::wait_version_st, null},
      {R::wait_version_st, version_change, R::get_device_st, action(&R::get_device_step)},
      {R::reserve_memory_st, success, R::read_data_st, action(&R::read_data)},
      {R::read_data_st, success, end, action(&R::reply_step)},
      {R::read_data_st, failure, end, action(&R::reply_step)},
  };
  read_request_common_rows(rows, R::num_states, true);
  for (const rule& r : rows) build_cells(rrr_table, {r});
  return register_table("ReadRemoteRequest", rrr_table);
}
// Initialised after the arrays and the table above, as objects in one source file are constructed
// in order of definition; build() must stay below what it fills.
const bool registered = build();

// One native read of a range into the destination iovecs (clipped to the
// range). It resubmits itself for what a short result left, and deletes
// itself after its last completion.
class read_aio_item final : public io::kaio::item {
 public:
  read_aio_item(ReadRemoteRequest& req, io::kaio& engine, int fd, io::range r, std::vector<iovec>&& iov,
                net::Timestamp* ts)
      : req_(req), engine_(engine), fd_(fd), off_(r.start().to_ulong()), left_(r.len().to_ulong()),
        iov_(std::move(iov)), ts_(ts) {}

  // Describes the read from the current offset and iovec, so the same method serves the first
  // submission and the resubmissions. An item has to come from new, because it ends with delete
  // this.
  void submit() {
    cb_ = iocb{};
    // The cast to the base comes first because the stored bits must be the address of a
    // kaio::item, which the derived object's address need not equal.
    cb_.aio_data = reinterpret_cast<uint64_t>(static_cast<io::kaio::item*>(this));
    cb_.aio_fildes = uint32_t(fd_);
    cb_.aio_offset = int64_t(off_);
    // Block by block once an error was seen: only the failed block is then
    // reported, not every block that shared a read with it.
    asked_ = by_block_ ? std::min(left_, bs - off_ % bs) : left_;
    if (by_block_ || iov_.size() - first_ == 1) {
      // A block-by-block read uses a single buffer, so the current iovec has to hold the whole
      // piece asked for.
      TQ_ASSERT(iov_[first_].iov_len >= asked_);
      cb_.aio_lio_opcode = IOCB_CMD_PREAD;
      cb_.aio_buf = reinterpret_cast<uint64_t>(iov_[first_].iov_base);
      cb_.aio_nbytes = asked_;
    } else {
      // In the vectored form aio_buf points to the iovec array and aio_nbytes counts its entries,
      // not bytes. The entries from first_ on add up to left_, because the list was clipped to the
      // range and consume() shrinks both together.
      cb_.aio_lio_opcode = IOCB_CMD_PREADV;
      cb_.aio_buf = reinterpret_cast<uint64_t>(iov_.data() + first_);
      cb_.aio_nbytes = uint64_t(iov_.size() - first_);
    }
    // Nothing may touch the item after this call, since another worker can collect the completion
    // and delete it.
    engine_.submit(*this);
  }

  void aio_complete(io_event& ev) override {
    const int64_t res = ev.res;
    // The kernel never returns more than it was asked for.
    TQ_ASSERT(res <= int64_t(asked_));
    if (res == -EEXIST) {
      submit();
      return;
    }
    if (res == 0) {
      // Past the end of the file: the rest reads as zeros.
      consume(left_, true);
    } else if (res == -EIO && !by_block_ && asked_ > bs - off_ % bs) {
      // Nothing is consumed, so the submit below starts again at the same offset with one block.
      // For four blocks with the third bad, the 16384-byte read fails, then blocks 0 and 1 succeed
      // alone, block 2 fails alone and block 3 succeeds.
      by_block_ = true;
    } else if (res == -EIO) {
      // Reported before consume() moves off_, and before ts_ steps to the next block's slot.
      req_.block_failed(io::off(off_), ts_);
      consume(asked_, true);
      if (ts_ != nullptr) ++ts_;
    } else {
      // Any other error is not the disk's: the request was malformed.
      TQ_ASSERT(res > 0);
      // A short result must end on a block, or ts_ and off_ would drift apart. With 4096 of 16384
      // bytes read, ts_ moves one slot and 12288 bytes are asked for again.
      const size_t n = size_t(res);
      if (n != left_) TQ_ASSERT(n % bs == 0);
      if (ts_ != nullptr) ts_ += n / bs;
      consume(n, false);
    }
    if (left_ > 0) {
      submit();
      return;
    }
    // The reference is copied out because delete this ends the life of req_. read_done() comes
    // last, as it may carry the request on to its reply.
    ReadRemoteRequest& req = req_;
    delete this;
    req.read_done();
  }

 private:
  // Moves past n bytes of the destination (zeroing them when asked).
  void consume(size_t n, bool zero) {
    left_ -= n;
    off_ += n;
    // Trims the current iovec in place, so first_ and its base always name the next byte to fill.
    // Consuming 8192 bytes of iovecs sized 4096 and 8192 finishes the first and leaves 4096 in the
    // second.
    while (n > 0) {
      iovec& v = iov_[first_];
      const size_t k = std::min(n, v.iov_len);
      if (zero) std::memset(v.iov_base, 0, k);
      v.iov_base = static_cast<char*>(v.iov_base) + k;
      v.iov_len -= k;
      n -= k;
      if (v.iov_len == 0) ++first_;
    }
  }

  ReadRemoteRequest& req_;
  io::kaio& engine_;
  const int fd_;
  uint64_t off_;
  size_t left_;
  std::vector<iovec> iov_;
  size_t first_ = 0;
  net::Timestamp* ts_;
  size_t asked_ = 0;      // bytes of the read in the kernel
  bool by_block_ = false;
};

// The iovecs of the next `len` bytes of `it`, clipped to them.
std::vector<iovec> take_iovecs(const iovec_iter& it, size_t len) {
  std::vector<iovec> out;
  // Walks a copy, so the caller's iterator stays put and the caller has to advance it. The
  // iterator must have at least len bytes left.
  iovec_iter c = it;
  while (len > 0) {
    const size_t n = std::min(len, c.curr_len());
    out.push_back(iovec{c.curr_buf(), n});
    c.advance(n);
    len -= n;
  }
  return out;
}

}  // namespace

net::node_id message_sender(const rpc& msg) {
  return msg.carries_local_header() ? msg.rsp_peer_id() : msg.msg_id() != 0 ? msg.peer_id() : net::node_id::none();
}

void read_request_common_rows(std::vector<sm::rule>& rows, uint32_t num_states, bool has_wait_version) {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  const ActionFunc watch_timeout = action(&::Request::state_watch_timeout);
  const ActionFunc abort_timeout = action(&::Request::sm_abort_timeout);
  for (uint32_t s = start; s <= num_states; ++s) {
    if (s == start) continue;
    rows.push_back({s, cancel_local, s, null, true});
    rows.push_back({s, cancel_remote, s, null, true});
    // The wait_version row for this event is left to the caller's table, where it restarts the
    // device lookup instead of being ignored.
    if (!has_wait_version || s != ReadRemoteRequest::wait_version_st) rows.push_back({s, version_change, s, null, true});
    rows.push_back({s, sm_abort_timeout, s, abort_timeout, true});
    if (has_wait_version) rows.push_back({s, state_watch_timeout, s, watch_timeout, true});
  }
  for (Event e : {resync_failure, resync_retry, resync_success}) rows.push_back({end, e, end, null, true});
}

sm::TransitionTable& ReadRemoteRequest::table() {
  (void)registered;
  return rrr_table;
}

// ---------------------------------------------------------------- the message

tq::Status ReadRemoteRequest::check_body(const net::rdwr_req_body& b, net::node_id from, const char* what) {
  auto bad = [&](const char* why) {
    LOG_ERROR("%s from node %u for %ld refused: %s", what, unsigned(from.val_), long(b.dev_id_), why);
    return tq::Status(tq::Status::invalid_value);
  };
  const int64_t size = b.size_.to_int();
  const uint64_t off = b.offset_.to_ulong();
  // The sign is checked first, because the unsigned cast in the next test would turn a negative
  // size into a huge one.
  if (size <= 0 || size % int64_t(bs) != 0) return bad("size not a positive number of whole blocks");
  if (uint64_t(size) / bs > max_blocks) return bad("more blocks than any sender reads");
  if (off % bs != 0) return bad("offset not on a block");
  // Compares by subtraction, because off + size could itself overflow. Size is known to be
  // positive and small here, so the right side cannot wrap.
  if (off > uint64_t(std::numeric_limits<int64_t>::max()) - uint64_t(size)) return bad("range wraps");
  return tq::Status::ok;
}

tq::Status ReadRemoteRequest::check_message(const rpc& msg, net::rdwr_req_body* out) {
  const net::node_id from = message_sender(msg);
  // The length test has to precede the copy, which reads the fixed part of the body straight from
  // the contiguous bytes.
  if (!msg.has_body() || msg.contig_size() < sizeof(msg_hdr) + net::rdwr_req_body::fixed_size) {
    LOG_ERROR("read from node %u refused: %s", unsigned(from.val_), "body too short");
    return tq::Status::invalid_value;
  }
  net::rdwr_req_body b;
  // Copied into a local object because the bytes in the message need not be aligned for the type.
  // The request is later built from this checked copy.
  std::memcpy(static_cast<void*>(&b), msg.data() + sizeof(msg_hdr), net::rdwr_req_body::fixed_size);
  if (tq::Status st = check_body(b, from, "read"); !st.is_ok()) return st;
  if (out != nullptr) *out = b;
  return tq::Status::ok;
}

// ---------------------------------------------------------------- life

ReadRemoteRequest::ReadRemoteRequest(DataStore& ds, rpc::uptr msg, const net::rdwr_req_body& body)
    : ReadRemoteRequest(table(), ds, std::move(msg), no_stats_tag{}) {
  // Set before init_stats(), which reads the size, device and offset from it.
  req_ = body;
  init_stats();
}

// Leaves req_ and the statistics untouched, so a constructor that delegates here has to fill the
// body and then start them.
ReadRemoteRequest::ReadRemoteRequest(const sm::TransitionTable& t, DataStore& ds, rpc::uptr msg, no_stats_tag)
    : RemoteRequest(t, ds, std::move(msg)), fs_ds_(ds) {
  // The message has already been moved into the base, so its header is read through req_msg_. The
  // device lookup is made against this version.
  remote_version_ = wire::load<msg_hdr>(req_msg_->data()).cluster_version_;
}

// Covers requests that end without passing through every step. The response buffer is freed only
// here, since the messaging layer reads from it until it drops the reference taken in
// alloc_response().
ReadRemoteRequest::~ReadRemoteRequest() {
  if (dev_ && barrier_ && barrier_.mask().test(EventType::request))
    dev_->barrier.complete(barrier_, EventSet{EventType::request});
  release_memory();
  tq::read_buffers::instance().free(buf_);
}

void* ReadRemoteRequest::operator new(size_t size) { return tq::req_pool::alloc_fitting(size); }

// The virtual destructor makes the size that of the most derived object, so a larger kind is freed
// by the same size it was allocated with.
void ReadRemoteRequest::operator delete(void* p, size_t size) { tq::req_pool::free_fitting(p, size); }

// A plain read is an object of the pool.
static_assert(sizeof(ReadRemoteRequest) <= tq::req_pool::object_size);
static_assert(alignof(ReadRemoteRequest) <= alignof(std::max_align_t));

void ReadRemoteRequest::init_stats() {
  stats_started_ = true;
  start_time_ = fs_ds_.net_io_stats().start(stats::io_type::read, std::chrono::steady_clock::now());
  tracepoint(tq_request, rrr_msg_id, id(), type_tag(), fs_ds_.identity(), message_sender(*req_msg_), req_.dev_id_,
             mid(), uint64_t(req_msg_->msg_id()), req_.offset_, io::len(req_.size_.to_int()),
             req::flags(uint32_t(req_.flags_)));
  if (auto& cs = ds_.cluster_stats()) cs->op_started(uint64_t(req_.size_.to_int()));
}

void ReadRemoteRequest::complete_stats() {
  // The flag pairs one completion with one start: a second call, or a call on a request whose
  // statistics never began, changes nothing.
  if (!stats_started_) return;
  stats_started_ = false;
  if (auto& cs = ds_.cluster_stats()) cs->op_ended(uint64_t(req_.size_.to_int()));
  fs_ds_.net_io_stats().complete(stats::io_type::read, io::len(int64_t(req_.size_.to_int())), start_time_,
                                 std::chrono::steady_clock::now());
}

sched::io_origin ReadRemoteRequest::cos() const {
  // Resync is tested first and wins when both bits are set.
  if (has(resync_bit)) return sched::resync;
  if (has(repl_add_bit)) return sched::repl_add;
  return sched::user_io;
}

// Valid only once reserve_memory() has set dev_ref_.
Device& ReadRemoteRequest::fs_dev() const { return *static_cast<Device*>(dev_ref_.get()); }

void ReadRemoteRequest::release_memory() {
  if (reserv_.reserved()) ds_.read_memory_pool().release(reserv_);
}

// ---------------------------------------------------------------- actions

void ReadRemoteRequest::get_device_step(sm::Event, void*) { get_device(req_.dev_id_, remote_version_); }

void ReadRemoteRequest::reserve_memory(sm::Event, void*) {
  dev_ref_ = tq::intrusive_ptr<DeviceInterface>(dev_.get(), tq::ref_action::clone);
  // The success event leads to read_data(). This table has no failure row for the state, so a
  // request waits here until memory is granted or a timeout steps in.
  ds_.read_memory_pool().acquire(uint64_t(req_.size_.to_int()), reserv_, *this, sm::success, cos(),
                                 sched::queue_parameters{uint64_t(req_.dev_id_), 1});
}

// On false the failure event is already queued and status_ is set, so the caller must return
// without starting a read.
bool ReadRemoteRequest::replica_open() {
  if (fs_dev().fd() >= 0) return true;
  LOG_ERROR("read from node %u of %ld at %lu: the replica is not open", unsigned(message_sender(*req_msg_).val_),
            long(req_.dev_id_), req_.offset_.to_ulong());
  status_ = tq::Status::io_error;
  send_self(sm::failure, nullptr);
  return false;
}

void ReadRemoteRequest::read_data(sm::Event, void*) {
  if (!replica_open()) return;
  alloc_response(true);
  // Has to run before the read, because a failed block sets error_ in its slot and a later fill
  // would wipe it out.
  fill_timestamps();
  // May live on the stack: the AIO path copies the iovecs it needs into its item before this step
  // returns.
  const iovec iov{resp_data(), size_t(req_.size_.to_int())};
  do_read_data(timestamps_.data(), &iov, 1);
}

void ReadRemoteRequest::alloc_response(bool with_timestamps) {
  const uint32_t n = blocks();
  const size_t size = size_t(req_.size_.to_int());
  // Eight bytes of status and block count, then 4 bytes of checksum a block, plus 24 of timestamp
  // when wanted. Four blocks with timestamps give 120.
  const size_t head = 8 + size_t(n) * (with_timestamps ? 28 : 4);
  const size_t total = (size + head + bs - 1) / bs * bs;
  tq::read_buffers::instance().free(buf_);
  buf_ = nullptr;
  buf_ = tq::read_buffers::instance().alloc(total);
  auto* p = static_cast<uint8_t*>(buf_);
  // The body is pushed against the end of the buffer so that the data starts on a block. Four
  // blocks with timestamps take 16384 + 120 bytes, rounded up to 20480: the body starts at 3976
  // and the data at 4096.
  body_ = p + total - size - head;
  data_ = body_ + head;
  body_len_ = head + size;
  // The head goes to the peer whole: nothing of the heap's old contents.
  std::memset(body_, 0, head);
  wire::store(body_, net::read_resp(tq::Status::ok, n));
  if (with_timestamps) timestamps_.assign(n, net::Timestamp{});
  add_ref();  // dropped by the messaging layer once the body was sent
  reply_msg_.set_req(body_, body_len_, &req::release_zmq, static_cast<StateMachine*>(this));
}

void ReadRemoteRequest::fill_timestamps() {
  if (has(read_clean_bit)) {
    std::fill(timestamps_.begin(), timestamps_.end(), net::Timestamp{});
    tracepoint(tq_request, rrr_fill_ts, id(), req_.dev_id_, req_.offset_, io::len(req_.size_.to_int()));
    return;
  }
  fs_ds_.timestamps().find(ts::BlockLocator(req_.dev_id_, req_.offset_.to_ulong(), req_.repl_set_id_), blocks(),
                           timestamps_.data());
  net::Timestamp none{};
  tracepoint(tq_request, rrr_read_ts, id(), req_.dev_id_, req_.offset_, io::len(req_.size_.to_int()),
             timestamps_.empty() ? &none : &timestamps_[0]);
}

void ReadRemoteRequest::get_timestamp(io::off off, net::Timestamp* slot) {
  // Without read_clean the slot already holds the timestamp that fill_timestamps() looked up, so a
  // second lookup is needed only where it was left zero.
  if (!has_read_body_ || !has(read_clean_bit)) return;
  fs_ds_.timestamps().find(ts::BlockLocator(req_.dev_id_, off.to_ulong(), req_.repl_set_id_), 1, slot);
}

void ReadRemoteRequest::block_failed(io::off off, net::Timestamp* ts) {
  if (ts != nullptr) {
    get_timestamp(off, ts);
    // Set after the lookup, which writes the same slot.
    ts->error_ = 1;
  } else {
    // Relaxed is enough, because the pending-read count is dropped afterwards with release order
    // and whoever takes it to zero acquires it.
    read_failed_.store(true, std::memory_order_relaxed);
  }
  alert_io_error_warning(ds_.cluster(), int(ds_.identity().val_), uint64_t(req_.dev_id_), off.to_ulong());
}

void ReadRemoteRequest::do_read_data(net::Timestamp* ts, const iovec* iov, int iovcnt) {
  // Without this extra count, the first AIO completion could reach zero and start the reply while
  // later gaps were still being submitted.
  num_pending_reads_.fetch_add(1, std::memory_order_relaxed);  // this step
  struct segment {
    io::range r;
    std::optional<io::data_ref> ref;  // none: a gap, read from the file
  };
  // The parts of the range in offset order; the cached ones hold a
  // reference to their bytes, taken under the cache's lock.
  std::vector<segment> segs;
  segs.reserve(20);
  const io::range all = range();
  io::off pos = all.start();
  // Relies on the cached parts arriving in offset order without overlap; pos marks the end of what
  // is already covered. If only blocks 1 and 2 of four are cached, the list becomes a gap for
  // block 0, the cached part, and a gap for block 3 added after the walk.
  dev_ref_->local_cache().apply(all, [&](io::range part, io::ref buf) {
    if (pos < part.start()) segs.push_back({io::range(pos, part.start()), std::nullopt});
    segs.push_back({part, buf->get_data_ref(part)});
    pos = part.end();
  });
  if (pos < all.end()) segs.push_back({io::range(pos, all.end()), std::nullopt});

  // Segments are matched to their destination only by the iterator's position, so each one must
  // move it by exactly its own length, in order.
  iovec_iter dst(iov, iovcnt, size_t(req_.size_.to_int()));
  const int fd = fs_dev().fd();
  for (segment& s : segs) {
    const size_t len = s.r.len().to_ulong();
    // The slot is the segment's distance from the start of the range in blocks: 8192 bytes in
    // gives slot 2.
    net::Timestamp* seg_ts = ts == nullptr ? nullptr : ts + (s.r.start().to_ulong() - all.start().to_ulong()) / bs;
    if (s.ref)
      s.ref->iter().copy_into_iter(dst, len);
    else
      read_from_disk(fd, dst, s.r, seg_ts);
  }
  segs.clear();  // the cached writes' bytes are let go here
  // Reached with a count of 1 when no AIO is outstanding, as after a fully cached or synchronous
  // read. The event is sent to itself rather than run synchronously, because the read step's
  // action is still running.
  if (num_pending_reads_.fetch_sub(1, std::memory_order_acq_rel) == 1) send_self(sm::success, nullptr);
}

void ReadRemoteRequest::read_done() {
  // fetch_sub returns the old value, so 1 means this was the last read. Acquire-release order lets
  // the last one see the timestamp slots and failure flag written by the others.
  if (num_pending_reads_.fetch_sub(1, std::memory_order_acq_rel) == 1) send_event_sync(sm::success, nullptr);
}

void ReadRemoteRequest::read_from_disk(int fd, iovec_iter& it, io::range r, net::Timestamp* ts) {
  if (dev_ref_->async_io())
    read_from_disk_aio(fd, it, r, ts);
  else
    read_from_disk_sync(fd, it, r, ts);
}

void ReadRemoteRequest::read_from_disk_sync(int fd, iovec_iter& it, io::range r, net::Timestamp* ts) {
  uint64_t off = r.start().to_ulong();
  size_t left = r.len().to_ulong();
  // Block by block once an error was seen: only the failed block is then
  // reported, not every block that shared a read with it.
  bool by_block = false;
  while (left > 0) {
    const size_t block_left = std::min(left, bs - off % bs);
    const size_t len = by_block ? block_left : left;
    const io::range part{io::off(off), io::len(len)};
    std::pair<int, io::len> res;
    // A read longer than the current iovec needs the vectored call; otherwise it goes straight
    // into the current buffer.
    if (len > it.curr_len()) {
      const std::vector<iovec> v = take_iovecs(it, len);
      res = tq::preadv_dev(fd, v.data(), int(v.size()), part);
    } else {
      res = tq::pread_dev(fd, it.curr_buf(), part);
    }
    // Neither the offset nor the iterator has moved, so the next round retries the same place with
    // a single block. by_block then stays on for the rest of this range.
    if (res.first != 0 && len > block_left) {
      by_block = true;
      continue;
    }
    if (res.first != 0) {
      // The failed block reads as zeros; the next one is tried.
      block_failed(io::off(off), ts == nullptr ? nullptr : ts + (off - r.start().to_ulong()) / bs);
      // Zeroing also has to move the iterator past the block, to keep it level with off. Any error
      // from the call ends here, whereas the AIO path treats only -EIO as a failed block.
      it.fill(0, len);
      off += len;
      left -= len;
      continue;
    }
    const size_t n = res.second.to_ulong();
    // Progress of at least one byte keeps the loop finite; a short count simply goes round again
    // from the new offset.
    TQ_ASSERT(n > 0 && n <= len);
    it.advance(n);
    off += n;
    left -= n;
  }
}

void ReadRemoteRequest::read_from_disk_aio(int fd, iovec_iter& it, io::range r, net::Timestamp* ts) {
  const size_t len = r.len().to_ulong();
  auto* item = new read_aio_item(*this, io::writeback_list::instance_.aio(), fd, r, take_iovecs(it, len), ts);
  // take_iovecs() worked on a copy, so the iterator is moved here for the next segment, although
  // the bytes have not arrived yet.
  it.advance(len);
  // Counted before the submission, or a quick completion could lower the count before it was
  // raised.
  num_pending_reads_.fetch_add(1, std::memory_order_relaxed);
  item->submit();
}

void ReadRemoteRequest::calc_checksums() {
  // When switched off, the checksum fields keep the zeros written by alloc_response().
  if (!DeviceInterface::read_checksumed()) return;
  const iovec iov{resp_data(), size_t(req_.size_.to_int())};
  // Runs from the reply step, after the reads have ended, so a failed block's checksum covers the
  // zeros that replaced its data.
  auto* sums = reinterpret_cast<BlockChecksum*>(resp_checksums());
  const int ret = Checksum::instance()->calculate_block(sums, &iov, 1, size_t(req_.size_.to_int()), false);
  TQ_ASSERT(ret == 0);
}

void ReadRemoteRequest::reply_step(sm::Event, void*) {
  // A status set by an earlier step is kept; the flag only turns an otherwise good read into an
  // error.
  if (read_failed_.load(std::memory_order_acquire) && status_.is_ok()) status_ = tq::Status::io_error;
  // A null body means the read step never laid out a response, as when the device lookup failed.
  if (!status_.is_ok() || body_ == nullptr) {
    init_reply_with_status();
  } else {
    calc_checksums();
    // Copied only now, so that error flags set by failed blocks during the read reach the peer.
    if (!timestamps_.empty())
      for (uint32_t i = 0; i < blocks(); ++i) net::read_resp::set_timestamp(body_, i, timestamps_[i]);
  }
  leave_req_barrier();
  complete_stats();
  send_response();
  // Comes last, because the object may be gone once this reference is dropped.
  release();
}

}  // namespace repl::target
