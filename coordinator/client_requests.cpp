/*
 * Serves write, read and flush requests that arrive as messages from peer nodes. Each request is a
 * state machine driven by a table built at program start: it looks up the mounted volume, a write
 * also gets pool pages and copies the message's data into them, and then a local write, read or
 * flush does the I/O. The child answers with child_done, and the reply step sends the response and
 * releases the request. A check that fails calls fail with a status, and the failure event leads
 * to the same reply step.
 */
#include "coordinator/client_requests.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "control/engine/node_transport.h"
#include "coordinator/data_store.h"
#include "coordinator/device.h"
#include "coordinator/flush_request.h"
#include "coordinator/read_request.h"
#include "coordinator/shm_pool.h"
#include "coordinator/sm_registry.h"
#include "coordinator/write_request.h"
#include "messaging/response_bodies.h"
#include "messaging/wire.h"
#include "runtime/dprintf.h"

namespace repl::coordinator {

namespace {

using sm::ActionFunc;
using sm::Transition;
using sm::TransitionTable;

constexpr uint64_t page = 4096;

// The three machines share get_device_state and then number on separately, so alloc_bufs_state,
// flush_make_local_request and read_make_local_request are the same number and mean something only
// with their own table. Each of the names ending in _states is the last state of its table, hence
// the + 1 in the array sizes below.
enum : uint32_t {
  get_device_state = sm::begin_user_states,
  alloc_bufs_state,
  make_local_request_state,
  write_states = make_local_request_state,
  flush_make_local_request = get_device_state + 1,
  flush_states = flush_make_local_request,
  read_make_local_request = get_device_state + 1,
  read_states = read_make_local_request,
};

Transition write_cells[(write_states + 1) * sm::num_events];
// Indexed by state number, so the order must follow the enum, with invalid, start and end in
// front. A new state needs its name here, or the entry is a null pointer.
const char* const write_names[write_states + 1] = {
    "repl::coordinator::WriteClientRequest::invalid",    "repl::coordinator::WriteClientRequest::start",
    "repl::coordinator::WriteClientRequest::end",        "repl::coordinator::WriteClientRequest::get_device",
    "repl::coordinator::WriteClientRequest::alloc_bufs", "repl::coordinator::WriteClientRequest::make_local_request"};
uint16_t write_watch[write_states + 1] = {};
TransitionTable write_table{sm::num_events, write_states, write_cells, write_names, write_watch, 0, 0,
                            sm::type_id::WriteClientRequest};

Transition flush_cells[(flush_states + 1) * sm::num_events];
const char* const flush_names[flush_states + 1] = {
    "repl::coordinator::FlushClientRequest::invalid", "repl::coordinator::FlushClientRequest::start",
    "repl::coordinator::FlushClientRequest::end", "repl::coordinator::FlushClientRequest::get_device",
    "repl::coordinator::FlushClientRequest::make_local_request"};
uint16_t flush_watch[flush_states + 1] = {};
TransitionTable flush_table{sm::num_events, flush_states, flush_cells, flush_names, flush_watch, 0, 0,
                            sm::type_id::FlushClientRequest};

Transition read_cells[(read_states + 1) * sm::num_events];
const char* const read_names[read_states + 1] = {
    "repl::coordinator::ReadClientRequest::invalid", "repl::coordinator::ReadClientRequest::start",
    "repl::coordinator::ReadClientRequest::end", "repl::coordinator::ReadClientRequest::get_device",
    "repl::coordinator::ReadClientRequest::make_local_request"};
uint16_t read_watch[read_states + 1] = {};
TransitionTable read_table{sm::num_events, read_states, read_cells, read_names, read_watch, 0, 0,
                           sm::type_id::ReadClientRequest};

// Rows every client request shares: cancels ignored past start, late
// broadcasts ignored in end.
void common_rows(TransitionTable& t, uint32_t last) {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  // This counts on end being numbered just before the first user state, so that the loop covers
  // end and every state the table adds.
  for (uint32_t s = end; s <= last; ++s)
    build_cells(t, {{s, cancel_local, s, null, true}, {s, cancel_remote, s, null, true}});
  for (Event e : {resync_failure, resync_retry, resync_success, version_change, rset_flush, storage_full, node_down})
    build_cells(t, {{end, e, end, null, true}});
}

// Fills and registers the three tables. It runs from the initialiser of registered, which must
// stay below the tables: objects of one source file are initialised in the order of their
// definition.
bool build() {
  using namespace sm;
  using W = WriteClientRequest;
  using F = FlushClientRequest;
  const ActionFunc null = &StateMachine::null_action;
  common_rows(write_table, write_states);
  build_cells(write_table, {
      // start: the message came; look the volume up
      {start, create, get_device_state, action(&W::get_device)},
      {get_device_state, failure, end, action(&W::reply)},
      {get_device_state, success, alloc_bufs_state, action(&W::alloc_bufs)},
      // alloc_bufs: the pool grants the pages (at once for a discard)
      {alloc_bufs_state, buffers_allocated, make_local_request_state, action(&W::make_local_request)},
      {alloc_bufs_state, failure, end, action(&W::reply)},
      // make_local_request: the local write acknowledged
      {make_local_request_state, child_done, end, action(&W::reply)},
      {make_local_request_state, failure, end, action(&W::reply)},
  });
  common_rows(flush_table, flush_states);
  // Once the flush is running there is no failure row, because its outcome, good or bad, arrives
  // with child_done. An rset_flush that comes in during the wait is ignored.
  build_cells(flush_table, {
      {start, create, get_device_state, action(&F::get_device)},
      {get_device_state, failure, end, action(&F::reply)},
      {get_device_state, success, flush_make_local_request, action(&F::make_local_request)},
      {flush_make_local_request, child_done, end, action(&F::child_done_then_reply)},
      {flush_make_local_request, rset_flush, flush_make_local_request, null, true},
  });
  using R = ReadClientRequest;
  common_rows(read_table, read_states);
  // Of the three machines only the read takes this timeout, in both of its working states and
  // without leaving them.
  for (uint32_t st = get_device_state; st <= read_states; ++st)
    build_cells(read_table, {{st, sm_abort_timeout, st, action(&Request::sm_abort_timeout), true}});
  build_cells(read_table, {
      {start, create, get_device_state, action(&R::get_device)},
      {get_device_state, failure, end, action(&R::reply)},
      {get_device_state, success, read_make_local_request, action(&R::make_local_request)},
      {read_make_local_request, child_done, end, action(&R::reply)},
      {read_make_local_request, failure, end, action(&R::reply)},
  });
  return register_table("WriteClientRequest", write_table) && register_table("FlushClientRequest", flush_table) &&
         register_table("ReadClientRequest", read_table);
}
const bool registered = build();

// The volume write of a client write: its data is in pool pages already,
// and it answers the client request instead of the kernel.
class WriteLocalRequest : public WriteRequest {
 public:
  WriteLocalRequest(DataStore& ds, gc::ptr<Device>& dev, io::range range, req::flags flags, StateMachine& client,
                    const std::vector<iovec>& pages)
      : WriteRequest(ds, dev, range, flags, req::no_kernel_id, nullptr), client_(&client), pages_(pages) {}

  // Gives each piece its part of the pages by page number. For a write of 8192 bytes at offset
  // 6144 the first page is 1; a piece that starts at offset 8192 lies in page 2, so its data
  // begins at index 1 of pages_. The assert stops a piece that would reach past the last page.
  void pieces_made() override {
    if (pages_.empty()) return;  // a discard
    const uint64_t first = whole_.start().to_ulong() / page;
    for (size_t i = 0; i < num_pieces(); ++i) {
      WriteReplRequest& p = piece(i);
      const size_t at = size_t(p.offset().to_ulong() / page - first);
      TQ_ASSERT(at + size_t(p.iovcnt()) <= pages_.size());
      p.set_data(io::data_desc(pages_.data() + at, p.iovcnt()), true);
    }
  }
  // The pointer is cleared before the event goes out, so a second call sends nothing. The local
  // copy is needed because handling the event may end the client.
  void reply_to_caller() override {
    StateMachine* c = client_;
    client_ = nullptr;
    if (c) c->send_event(sm::child_done, static_cast<StateMachine*>(this));
  }

 private:
  StateMachine* client_;
  // A copy of the page descriptors, not of the data: the client's iov_ and this vector point to
  // the same pool pages.
  const std::vector<iovec> pages_;
};

}  // namespace

// ---- ClientRequest ------------------------------------------------------------------

ClientRequest::ClientRequest(const sm::TransitionTable& table, DataStore& ds, rpc::uptr msg)
    : Request(table, ds, req::no_kernel_id, nullptr), req_msg_(std::move(msg)) {
  (void)registered;
  (void)table_names;
}

ClientRequest::~ClientRequest() = default;

bool ClientRequest::match_filter(const sm::Filter& f) const {
  switch (f.type) {
    case sm::Filter::any:
      return true;
    case sm::Filter::coordinator_ds:
      return f.ptr == &ds_;
    case sm::Filter::coordinator_device:
      // Until the lookup has succeeded dev_ is null, and the request matches no device filter.
      return dev_ && f.ptr == dev_.get();
    default:
      return false;
  }
}

void ClientRequest::mark_owned() { dev_.mark(); }

void ClientRequest::get_device(dm::dev_id id) {
  // An unknown id ends with no_device. A volume that is known but not mounted, or already
  // unmounting, ends with no_block_device and a log line.
  const DataStore::device_ref d = ds_.get_device(id);
  if (!d) {
    fail(tq::Status::no_device);
    return;
  }
  if (!d->mounted() || d->unmounting()) {
    LOG_INFO("%s: %d dev %ld not mounted", "get_device", int(ds_.identity().val_), long(id));
    fail(tq::Status::no_block_device);
    return;
  }
  // Set only after the checks, so the later states can use dev_ without testing it for null.
  dev_ = gc::ptr<Device>(d.get());
  send_self(sm::success, nullptr);
}

void ClientRequest::respond(tq::Status status) {
  rpc reply;
  reply.make_request<net::response_header>(net::response_header{status});
  respond(reply);
}

// The assert holds every request to a single response. The release must come last, and callers
// must not touch members afterwards, since it may drop the last reference to this object.
void ClientRequest::respond(rpc& reply) {
  TQ_ASSERT(!responded_);
  responded_ = true;
  ds_.transport().send_response(reply, req_msg_->header(), req_msg_->msg_id());
  release();
}

// ---- WriteClientRequest ----------------------------------------------------------------

sm::TransitionTable& WriteClientRequest::table() {
  (void)registered;
  return write_table;
}

WriteClientRequest::WriteClientRequest(DataStore& ds, rpc::uptr msg)
    : ClientRequest(table(), ds, std::move(msg)),
      req_(wire::load<net::rdwr_clnt_req>(req_msg_->data())) {}

// Gives back pages that were never handed to a local write, and drops the reference that
// make_local_request took on the write.
WriteClientRequest::~WriteClientRequest() {
  free_pages();
  if (local_request_) local_request_->release();
}

bool WriteClientRequest::discard() const { return req::flags(req_.flags_).test(req::flag::discard); }

void WriteClientRequest::get_device(sm::Event, void*) {
  const uint64_t off = req_.offset_.to_ulong(), size = uint64_t(uint32_t(req_.size_.to_int()));
  const char* why = nullptr;
  // The sign is tested first because size was read as unsigned: -1 would appear as 4294967295. The
  // range test subtracts, since off + size could wrap around; with size 4096 the largest offset
  // accepted is 2^64 - 4097. A discard may be empty or larger than max_io_size, and its message
  // needs to hold only the header.
  if (req_.size_.to_int() < 0)
    why = "negative size";
  else if (off > std::numeric_limits<uint64_t>::max() - size)
    why = "range past 2^64";
  else if (!discard() && size == 0)
    why = "no data";
  else if (!discard() && size > max_io_size)
    why = "more than 1 MiB";
  else if (req_msg_->size() < sizeof(net::rdwr_clnt_req) + (discard() ? 0 : size))
    why = "body shorter than its data";
  if (why) {
    LOG_ERROR("%s: write_clnt of dev %ld at %lu size %lu from node %u refused: %s", "WriteClientRequest::get_device",
              long(req_.dev_id_), (unsigned long)off, (unsigned long)size, unsigned(req_msg_->peer_id().val_), why);
    fail(tq::Status::invalid_value);
    return;
  }
  ClientRequest::get_device(req_.dev_id_);
}

void WriteClientRequest::alloc_bufs(sm::Event, void*) {
  const uint64_t off = req_.offset_.to_ulong(), size = uint64_t(uint32_t(req_.size_.to_int()));
  // This check needs the state of the volume, so it can only be made once the lookup has set dev_.
  if (!WriteRequest::pieces_fit(*dev_->state(), io::off(off), io::len(int64_t(size)))) {
    LOG_ERROR("%s: write_clnt of dev %ld at %lu size %lu does not fit the wire: refused", "WriteClientRequest::alloc_bufs",
              long(req_.dev_id_), (unsigned long)off, (unsigned long)size);
    fail(tq::Status::invalid_value);
    return;
  }
  if (discard()) {
    send_self(sm::buffers_allocated, nullptr);
    return;
  }
  shm::buf_pool& pool = shm::buf_pool::instance_;
  if (!pool.initialized()) {
    LOG_ERROR("%s: no buffer pool for write_clnt of dev %ld", "WriteClientRequest::alloc_bufs", long(req_.dev_id_));
    fail(tq::Status::io_error);
    return;
  }
  // Rounds outwards to whole pages. Offset 6144 with size 8192 gives first = 1 and last = (14336 +
  // 4095) / 4096 = 4, so three pages are asked for although the data would fill only two.
  const uint64_t first = off / page, last = (off + size + page - 1) / page;
  iov_.assign(size_t(last - first), iovec{nullptr, 0});
  // Set before the call: should the grant arrive during alloc, make_local_request would already
  // have cleared the flag, and setting it afterwards would claim pages that belong to the write.
  pages_owned_ = true;
  pool.alloc(iov_.data(), iov_.size(), *this, sched::queue_parameters{uint64_t(req_.dev_id_), 1});
}

// Copies the data behind the message's header into the pool pages. It returns false if the
// segments end before size bytes are copied, in which case the pages may be partly filled.
bool WriteClientRequest::copy_data() {
  const size_t size = size_t(uint32_t(req_.size_.to_int()));
  size_t skip = sizeof(net::rdwr_clnt_req);
  // The body's segments: the contiguous head, then any further iovecs of
  // the message (data the decoder put in pages of their own).
  std::vector<iovec> src;
  uint8_t* const data = req_msg_->data();
  const size_t contig = req_msg_->contig_size();
  src.push_back(iovec{data, contig});
  zmq::msg_t& m = req_msg_->msg();
  // The iovec that contains data is covered by the contiguous head already. The flag is raised
  // after the push, so that iovec is left out and only the ones behind it are added.
  bool after = false;
  for (int i = 0; i < m.iovcnt(); ++i) {
    auto* base = static_cast<uint8_t*>(m.iov()[i].iov_base);
    if (after) src.push_back(m.iov()[i]);
    if (data >= base && data < base + m.iov()[i].iov_len) after = true;
  }
  // The data keeps its position within the first page. At offset 6144 page_off starts at 2048, so
  // 8192 bytes are split into 2048 for the first page, 4096 for the second and 2048 for the third.
  size_t page_idx = 0, page_off = size_t(req_.offset_.to_ulong() % page), left = size;
  for (const iovec& s : src) {
    size_t len = s.iov_len, at = 0;
    // A segment that holds nothing but header is dropped whole, and the rest of the header is
    // skipped in the next one.
    if (skip >= len) {
      skip -= len;
      continue;
    }
    at = skip;
    skip = 0;
    while (at < len && left > 0) {
      TQ_ASSERT(page_idx < iov_.size());
      // One step ends at whichever comes first: the end of the segment, the end of the page or the
      // end of the data.
      const size_t n = std::min({len - at, page - page_off, left});
      std::memcpy(static_cast<uint8_t*>(iov_[page_idx].iov_base) + page_off, static_cast<uint8_t*>(s.iov_base) + at, n);
      at += n;
      left -= n;
      page_off += n;
      if (page_off == page) {
        page_off = 0;
        ++page_idx;
      }
    }
    if (left == 0) return true;
  }
  return left == 0;
}

void WriteClientRequest::make_local_request(sm::Event, void*) {
  // get_device compared only the total size of the message; here the segments themselves are
  // counted. On failure the pages are still owned by this request, and reply frees them.
  if (!discard() && !copy_data()) {
    LOG_ERROR("%s: write_clnt of dev %ld: body shorter than its data", "WriteClientRequest::make_local_request",
              long(req_.dev_id_));
    fail(tq::Status::invalid_value);
    return;
  }
  // A peer names only the kernel's own bits and discard.
  const req::flags in(req_.flags_);
  req::flags f;
  // Other bits from the peer are dropped without refusing the request.
  for (req::flag b : {req::flag::flush, req::flag::fua, req::flag::meta, req::flag::discard})
    if (in.test(b)) f.set(b);
  const io::range range(req_.offset_, io::len(int64_t(uint32_t(req_.size_.to_int()))));
  gc::ptr<Device> d(dev_);
  auto* w = new WriteLocalRequest(ds_, d, range, f, *this, iov_);
  // From here on free_pages does nothing, so the pages are not given back twice.
  pages_owned_ = false;  // the write frees them when it ends
  // Without this reference the write could be gone by the time reply asks for its aggr_status.
  w->add_ref();          // ours, for its status
  if (local_request_) local_request_->release();
  local_request_ = w;
  // Nothing may follow this call: if the write finishes within it, this request has already
  // replied and may be destroyed.
  w->run();
}

void WriteClientRequest::reply(sm::Event, void*) {
  // A failure recorded earlier is kept; the result of the write counts only if there was none.
  if (status_.is_ok() && local_request_) status_ = local_request_->aggr_status();
  // The pages go back before respond, which may destroy this request.
  free_pages();
  respond(status_);
}

// May be called repeatedly, as reply and the destructor both do: the flag is cleared on the first
// call. If the first entry still has a null base, the pool never filled the array and there is
// nothing to return.
void WriteClientRequest::free_pages() {
  if (!pages_owned_) return;
  pages_owned_ = false;
  if (!iov_.empty() && iov_[0].iov_base) shm::buf_pool::instance_.free(iov_.data(), int(iov_.size()));
}

// ---- ReadClientRequest ----------------------------------------------------------------

sm::TransitionTable& ReadClientRequest::table() {
  (void)registered;
  return read_table;
}

ReadClientRequest::ReadClientRequest(DataStore& ds, rpc::uptr msg)
    : ClientRequest(table(), ds, std::move(msg)), req_(wire::load<net::rdwr_clnt_req>(req_msg_->data())) {}

// The read is kept until here, because reply takes its status and its data from it.
ReadClientRequest::~ReadClientRequest() {
  if (local_request_) local_request_->release();
}

// Makes the same checks of sign, range and size as the write, in the same order, but without an
// exception for discards and without comparing the body length, since a read request carries no
// data.
void ReadClientRequest::get_device(sm::Event, void*) {
  const uint64_t off = req_.offset_.to_ulong(), size = uint64_t(uint32_t(req_.size_.to_int()));
  const char* why = nullptr;
  if (req_.size_.to_int() < 0)
    why = "negative size";
  else if (off > std::numeric_limits<uint64_t>::max() - size)
    why = "range past 2^64";
  else if (size == 0)
    why = "no data";
  else if (size > max_io_size)
    why = "more than 1 MiB";
  if (why) {
    LOG_ERROR("%s: read_clnt of dev %ld at %lu size %lu from node %u refused: %s", "ReadClientRequest::get_device",
              long(req_.dev_id_), (unsigned long)off, (unsigned long)size, unsigned(req_msg_->peer_id().val_), why);
    fail(tq::Status::invalid_value);
    return;
  }
  ClientRequest::get_device(req_.dev_id_);
}

void ReadClientRequest::make_local_request(sm::Event, void*) {
  const io::range range(req_.offset_, io::len(int64_t(uint32_t(req_.size_.to_int()))));
  // Whether the range fits depends on the volume's state, so this waits until dev_ is set.
  if (!ReadRequest::fits(*dev_->state(), range.start(), range.len())) {
    LOG_ERROR("%s: read_clnt of dev %ld at %lu size %lu does not fit the read path: refused",
              "ReadClientRequest::make_local_request", long(req_.dev_id_), (unsigned long)range.start().to_ulong(),
              (unsigned long)range.len().to_ulong());
    fail(tq::Status::invalid_value);
    return;
  }
  // A peer names the kernel's own bits and how to read (the replica scan
  // reads every current copy); nothing that changes what a read writes.
  const req::flags in(req_.flags_);
  req::flags f;
  for (req::flag b : {req::flag::meta, req::flag::read_resync, req::flag::read_clean, req::flag::bypass_cache})
    if (in.test(b)) f.set(b);
  gc::ptr<Device> d(dev_);
  // The read tells this request child_done and waits for its release.
  local_request_ = new ReadRequest(ds_, d, range, req::no_kernel_id, f, true, this);
  // The pointer is stored before the read runs, because reply needs it even if child_done comes
  // during this call.
  local_request_->run();
}

void ReadClientRequest::reply(sm::Event, void*) {
  if (status_.is_ok() && local_request_) status_ = local_request_->status();
  if (!status_.is_ok()) {
    respond(status_);
    return;
  }
  const size_t size = size_t(uint32_t(req_.size_.to_int()));
  rpc reply;
  // The response is one buffer with the header first and the data right behind it, so a read of
  // 4096 bytes allocates the header size plus 4096. A failed read sends the status alone.
  reply.make_request_size<net::read_clnt_resp>(sizeof(net::read_clnt_resp) + size, tq::Status::ok);
  iovec_iter it = local_request_->data();
  // The data is copied out before respond, whose release may let the read and its buffers go.
  it.copy_out(reply.data() + sizeof(net::read_clnt_resp), size);
  respond(reply);
}

// ---- FlushClientRequest ---------------------------------------------------------------

sm::TransitionTable& FlushClientRequest::table() {
  (void)registered;
  return flush_table;
}

FlushClientRequest::FlushClientRequest(DataStore& ds, rpc::uptr msg)
    : ClientRequest(table(), ds, std::move(msg)),
      dev_id_(wire::load<net::flush_clnt_req>(req_msg_->data()).dev_id_) {}

void FlushClientRequest::get_device(sm::Event, void*) { ClientRequest::get_device(dev_id_); }

void FlushClientRequest::make_local_request(sm::Event, void*) {
  req::flags f;
  f.set(req::flag::flush);
  f.set(req::flag::fua);
  // The device is asked anew for each flush, and a true answer adds delay_flush to the fixed pair
  // of flush and fua.
  if (dev_->process_sync_write()) f.set(req::flag::delay_flush);
  gc::ptr<Device> d(dev_);
  // No pointer to the flush is kept. Unlike a write or a read, whose status is taken from the
  // child later, its status is available only through the data of child_done.
  auto* flush = new FlushRequest(ds_, d, f, req::no_kernel_id, this, true);
  flush->run();
}

// Takes the status out of the event's data while the event is being handled, then replies as the
// failure row does. A failure that was already recorded is not overwritten.
void FlushClientRequest::child_done_then_reply(sm::Event e, void* data) {
  const tq::Status st = flush_status_of(data);
  if (status_.is_ok()) status_ = st;
  reply(e, data);
}

void FlushClientRequest::reply(sm::Event, void*) { respond(status_); }

}  // namespace repl::coordinator
