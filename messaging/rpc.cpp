/*
 * Fills, shares, parses and frees node-to-node messages. Ownership follows data_: while it is set,
 * msg_ holds a message that clear or the destructor must close. An outgoing body is set first,
 * since setting one resets the header state; then a header is pushed in front and counted in
 * hdr_size_. A received message goes through parse, which leaves header_ and data_ as a locally
 * built one has them. Copies share the content through its count. A decoder-built object lies
 * inside the block it counts, so it ends in contig_release, not directly in its deleter.
 */
#include "messaging/rpc.h"

#include "runtime/reservation.h"

#include <cstdlib>
#include <cstring>

#include "messaging/wire.h"
#include "messaging/zmq/buf_pool.h"
#include "messaging/zmq/pools.h"
#include "runtime/dprintf.h"
#include "runtime/read_buffers.h"

namespace {

// True when p points into the message object itself, such as its header room, rather than into its
// content. Such pointers go stale when the handle is copied or moved to another address.
bool inside(const void* p, const zmq::msg_t& m) noexcept {
  auto* b = reinterpret_cast<const uint8_t*>(&m);
  auto* q = static_cast<const uint8_t*>(p);
  return q >= b && q < b + sizeof(zmq::msg_t);
}

// The first byte of the first non-empty content iovec: where the body of a
// received message starts once its header moved into the header room.
uint8_t* first_content_byte(const zmq::msg_t& m) noexcept {
  for (int i = 0; i < m.iovcnt(); ++i)
    if (m.iov()[i].iov_len) return static_cast<uint8_t*>(m.iov()[i].iov_base);
  return m.iovcnt() ? static_cast<uint8_t*>(m.iov()[0].iov_base) : nullptr;
}

// Page-data messages: the release function returns the pages to the
// releasing thread's pool and frees the block holding descriptor, iovecs
// and header area.
void page_data_release(void*, void* hint) noexcept {
  // The descriptor and iovecs read here lie in the block, so the block is freed last. Iovec 0 is
  // the header area within it and is no page.
  auto* c = static_cast<zmq::msg_t::content_t*>(hint);
  for (int i = 1; i < c->iovcnt; ++i) tq::page_pool::free(c->data_iov[i].iov_base);
  std::free(hint);
}

}  // namespace

rpc::rpc(contig_alloc_tag, zmq_content* content, iovec* iov, int iovcnt, size_t size, alloc_pool_id pool) noexcept
    : pool_id_(pool), contig_alloc_(true) {
  msg_.init_iov_content(content, iov, iovcnt, size, contig_release, this);
  msg_.set_id(0);
  // This object holds one reference of its own besides the message's, so
  // that the block (which holds this object) lives until both are gone.
  content->content.refcnt.set(2);
  msg_.set_flags(zmq::msg_t::shared);
  // Kept apart from msg_, because msg_ may be moved away or closed while this object's own
  // reference is still to be dropped.
  contig_content_ = &content->content;
  data_ = msg_.data();
}

rpc::rpc(zmq::msg_t* m, source src) noexcept {
  msg_.init();
  msg_.move(*m);
  data_ = msg_.data();
  if (!data_) {  // nothing to parse; the message is empty
    msg_.close();
    fail_parse("message too short");
    return;
  }
  tq::ignore(parse(src), "an invalid message leaves the object empty, which the caller tests");
}

// Header and body pointers into o's message object keep their offset but move to this one: a
// header 40 bytes into o.msg_ ends up 40 bytes into msg_. Pointers into the shared content stay as
// they are. Only addresses of o.msg_ are used, so this also works after its message moved out.
void rpc::rebase_from(const rpc& o) noexcept {
  auto rebase = [&](uint8_t* p) -> uint8_t* {
    if (p && inside(p, o.msg_)) return reinterpret_cast<uint8_t*>(&msg_) + (p - reinterpret_cast<const uint8_t*>(&o.msg_));
    return p;
  };
  header_ = rebase(o.header_);
  data_ = rebase(o.data_);
}

rpc::rpc(const rpc& o) noexcept
    : credits_(o.credits_), hdr_size_(o.hdr_size_), needs_retransmit_(o.needs_retransmit_) {
  if (o.data_) {
    msg_.init();
    // Sharing marks the source's content shared: the count lives in the
    // content, the flag in each handle.
    msg_.copy(const_cast<zmq::msg_t&>(o.msg_));
    rx_sums_ = o.rx_sums_;
    rx_sums_type_ = o.rx_sums_type_;
  }
  rebase_from(o);
}

rpc& rpc::operator=(const rpc& o) noexcept {
  if (this == &o) return *this;
  // Assignment destroys and rebuilds the object in place, which would forget contig_content_ and
  // with it the reference that a decoder-built object holds on its block.
  TQ_ASSERT(!contig_alloc_);
  alloc_pool_id keep = pool_id_;
  this->~rpc();
  new (this) rpc(o);
  pool_id_ = keep;  // the storage still belongs where it came from
  return *this;
}

rpc::rpc(rpc&& o) noexcept : credits_(o.credits_), hdr_size_(o.hdr_size_), needs_retransmit_(o.needs_retransmit_) {
  if (o.data_) {
    msg_.init();
    msg_.move(o.msg_);
    rx_sums_ = o.rx_sums_;
    rx_sums_type_ = o.rx_sums_type_;
  }
  rebase_from(o);
  o.rx_sums_ = nullptr;
  o.header_ = nullptr;
  // A null data_ keeps o's destructor from closing the message that moved out. o.contig_content_
  // stays, so the deleter of a decoder-built source still drops its own reference.
  o.data_ = nullptr;
  o.credits_ = 0;
  o.hdr_size_ = 0;
}

rpc& rpc::operator=(rpc&& o) noexcept {
  if (this == &o) return *this;
  TQ_ASSERT(!contig_alloc_);
  alloc_pool_id keep = pool_id_;
  this->~rpc();
  new (this) rpc(std::move(o));
  pool_id_ = keep;
  return *this;
}

rpc::~rpc() {
  // A decoder-built object's pages go back with the last reference to its
  // content (contig_release), never here: a copy may still use them.
  if (data_) msg_.close();
}

rpc::uptr rpc::make_heap() { return uptr(new rpc()); }

rpc::uptr rpc::make_pooled() {
  static_assert(sizeof(rpc) <= zmq::msg_object_size);
  rpc* r = new (zmq::msg_object_alloc()) rpc();
  r->pool_id_ = pool;
  return uptr(r);
}

void rpc_deleter::operator()(rpc* p) const noexcept {
  if (p->contig_alloc_) {
    p->release_contig();
    return;
  }
  // Read before the destructor runs, as the member may not be used afterwards.
  rpc::alloc_pool_id id = p->pool_id_;
  p->~rpc();
  if (id == rpc::pool)
    zmq::msg_object_free(p);
  else
    ::operator delete(p);
}

void rpc::release_contig() noexcept {
  // Without copies the count goes from 2 to 1 here and to 0 at hold.close(). With one copy alive
  // it goes 3, 2, 1, and closing that copy later runs contig_release.
  if (data_) msg_.close();
  data_ = header_ = nullptr;
  // Drop this object's own reference through a handle made for it; the last
  // reference runs contig_release, which ends this object.
  zmq::msg_t hold;
  hold.init();
  hold.content_ = contig_content_;
  hold.size_ = contig_content_->size;
  hold.flags_ = zmq::msg_t::shared | zmq::msg_t::malloced;
  hold.close();
}

void rpc::contig_release(void*, void* hint) noexcept {
  rpc* r = static_cast<rpc*>(hint);
  zmq::msg_t::content_t* c = r->contig_content_;
  for (int i = 1; i < c->iovcnt; ++i) tq::page_pool::free(c->data_iov[i].iov_base);
  // Both the content pointer and the pool id are taken from the object before its destructor,
  // since the block freed below contains the object.
  alloc_pool_id id = r->pool_id_;
  r->data_ = nullptr;
  r->~rpc();
  if (id == pool)
    zmq::msg_object_free(r);
  else
    tq::read_buffers::instance().free(r);
}

size_t rpc::contig_size() const noexcept {
  if (!data_) return 0;
  if (inside(data_, msg_)) {
    auto* room_end = msg_.hdr_ + zmq::msg_t::hdr_room;
    return static_cast<size_t>(room_end - data_);
  }
  for (int i = 0; i < msg_.iovcnt(); ++i) {
    auto* base = static_cast<uint8_t*>(msg_.iov()[i].iov_base);
    // With data_ 96 bytes into an iovec of 4096, 4000 bytes are readable; later iovecs do not
    // count, as they need not be adjacent.
    if (data_ >= base && data_ < base + msg_.iov()[i].iov_len) return msg_.iov()[i].iov_len - (data_ - base);
  }
  return 0;
}

// Matches the iovec array by address, not the bytes it describes. A message of 5 iovecs yields its
// sums only for iov() + 1 and 4 blocks.
const BlockChecksum* rpc::received_sums(ChecksumType type, const iovec* data, int blocks) const noexcept {
  if (rx_sums_ == nullptr || !data_ || type != rx_sums_type_ || blocks <= 0) return nullptr;
  // The decoder summed iovecs 1 onward of the frame, one page each.
  if (data != msg_.iov() + 1 || blocks != msg_.iovcnt() - 1) return nullptr;
  return rx_sums_;
}

tq::Status rpc::status() const noexcept {
  // Also covers an object without a body, whose contig_size is 0, so data_ is not read when null.
  if (contig_size() < 4) return tq::Status::invalid_value;
  return tq::Status(wire::load<int32_t>(data_));
}

net::node_id rpc::rsp_peer_id() const noexcept {
  TQ_ASSERT(header_);
  return net::node_id(wire::load<netreq_hdr>(header_).peer_id_);
}

void rpc::add_rpc_header(net::sequence seq, uint32_t credits) noexcept {
  TQ_ASSERT(hdr_size_ == 0);
  header_ = msg_.push(sizeof(rpc_req_header));
  wire::store(header_, rpc_req_header(seq, credits));
  hdr_size_ = sizeof(rpc_req_header);
}

void rpc::add_rsp_header(net::sequence seq, uint32_t credits) noexcept {
  TQ_ASSERT(hdr_size_ == 0);
  header_ = msg_.push(sizeof(rpc_rsp_header));
  wire::store(header_, rpc_rsp_header(seq, credits));
  hdr_size_ = sizeof(rpc_rsp_header);
}

void rpc::add_nethdr(MsgId id, net::node_id node, uint32_t credits, rm::reservation& res,
                     StateMachine& from) noexcept {
  res.consume(credits);  // a reservation short of the credits is a broken invariant
  // The units just taken from the reservation are written twice, as the header's credits and as
  // its reserved amount.
  add_local_header(id, node, credits, credits, &from);
}

void rpc::add_local_header(MsgId id, net::node_id node, uint32_t credits, uint64_t reserved,
                           StateMachine* from) noexcept {
  header_ = msg_.push(sizeof(netreq_hdr));
  netreq_hdr h{rpc_header::net, static_cast<uint16_t>(id), net::node_id16(node), credits, 0, reserved, from};
  wire::store(header_, h);
  hdr_size_ = sizeof(netreq_hdr);
}

void rpc::add_nethdr(uint16_t msg_id, net::node_id node, StateMachine* from) noexcept {
  add_local_header(static_cast<MsgId>(msg_id), node, 0, 0, from);
}

void rpc::remove_headers() noexcept {
  // A local header that was already pulled has hdr_size_ 0, so it is not pulled twice and header_
  // still points at it.
  if (!hdr_size_) return;
  msg_.pull(hdr_size_);
  header_ = nullptr;
  hdr_size_ = 0;
}

void rpc::settle_local_header() noexcept {
  TQ_ASSERT(hdr_size_ == sizeof(netreq_hdr));
  msg_.pull(sizeof(netreq_hdr));
  // size() is unchanged: the message shrank by the header, and hdr_size_ no longer subtracts it.
  hdr_size_ = 0;
}

bool rpc::carries_local_header() const noexcept {
  return header_ && wire::load<uint32_t>(header_) == rpc_header::net;
}

void rpc::clear() noexcept {
  if (data_) msg_.close();
  // The sums lie in the block of the content just closed, so the pointer must not outlive it.
  rx_sums_ = nullptr;
  data_ = header_ = nullptr;
  hdr_size_ = 0;
  credits_ = 1;
}

void rpc::make_empty_request() noexcept {
  clear();
  page_allocs_ = false;
  msg_.init();
  // data_ stays null: the message is initialised, yet the object counts as having no body.
  msg_.set_id(0);
}

void rpc::set_req(const void* data, size_t len) {
  clear();
  msg_.init_size(len);
  if (len) std::memcpy(msg_.data(), data, len);
  data_ = msg_.data();
}

void rpc::set_req(const void* data, size_t len, zmq::free_fn* ffn, void* hint) {
  clear();
  msg_.init_data(const_cast<void*>(data), len, ffn, hint);
  msg_.set_id(0);
  data_ = msg_.data();
}

void rpc::set_req_content(zmq_content* block, size_t len, zmq::free_fn* ffn, void* hint) {
  clear();
  msg_.init_content(block, len, ffn, hint);
  msg_.set_id(0);
  data_ = msg_.data();
}

void rpc::set_req_content_iov(zmq_content* block, io::data_desc d, size_t size, zmq::free_fn* ffn, void* hint) {
  clear();
  msg_.init_iov_content(block, const_cast<iovec*>(d.iov()), d.iovcnt(), size, ffn, hint);
  msg_.set_id(0);
  // Reads iovec 0 unconditionally, so the descriptor must hold at least one iovec.
  data_ = static_cast<uint8_t*>(d.iov()[0].iov_base);
}

void rpc::set_req(io::data_desc d, size_t size, zmq::free_fn* ffn, void* hint) {
  clear();
  msg_.init_iov(const_cast<iovec*>(d.iov()), d.iovcnt(), size, ffn, hint);
  msg_.set_id(0);
  data_ = static_cast<uint8_t*>(d.iov()[0].iov_base);
}

void rpc::make_page_data(size_t hdr_size, size_t data_size) {
  TQ_ASSERT(data_size % page_size == 0);
  clear();
  size_t pages = data_size / page_size;
  size_t iov_off = zmq::msg_t::content_block_size;
  // For a 64-byte header area and 8192 bytes of data there are 2 pages and 3 iovecs; the header
  // area follows the third iovec, and the message size is 8256.
  size_t hdr_off = iov_off + sizeof(iovec) * (1 + pages);
  auto* block = static_cast<uint8_t*>(std::malloc(hdr_off + hdr_size));
  if (!block) throw std::bad_alloc();
  auto* iov = reinterpret_cast<iovec*>(block + iov_off);
  iov[0] = {block + hdr_off, hdr_size};
  for (size_t i = 1; i <= pages; ++i) iov[i] = {tq::page_pool::alloc(), page_size};
  // The block is passed as the hint and page_data_release reads it as the descriptor, so the
  // descriptor must stay at the block's start.
  msg_.init_iov_content(block, iov, static_cast<int>(1 + pages), hdr_size + data_size, page_data_release, block);
  msg_.set_id(0);
  data_ = block + hdr_off;
}

// Does not close msg_. Callers close it first, because with data_ null the destructor no longer
// will.
void rpc::fail_parse(const char* what) noexcept {
  LOG_ERROR("%s: %s", "parse", what);
  data_ = header_ = nullptr;
  hdr_size_ = 0;
}

tq::Status rpc::parse(source src) noexcept {
  TQ_ASSERT(hdr_size_ == 0);
  size_t total = msg_.size();
  size_t room = msg_.hdr_size();
  uint32_t direction = 0;
  // The header is either already in the header room or, with an empty room, at the start of the
  // first iovec.
  if (room >= 4) {
    direction = wire::load<uint32_t>(msg_.data());
  } else if (room == 0 && msg_.iovcnt() > 0 && msg_.iov()[0].iov_len >= 4) {
    direction = wire::load<uint32_t>(msg_.iov()[0].iov_base);
  } else {
    msg_.close();
    fail_parse("message too short");
    return tq::Status::invalid_value;
  }

  switch (direction) {
    case rpc_header::req:
    case rpc_header::rsp: {
      size_t n = direction == rpc_header::req ? sizeof(rpc_req_header) : sizeof(rpc_rsp_header);
      // A header with no body byte after it is rejected too; each break leads to the common close
      // and failure at the end.
      if (total <= n) break;
      if (room == 0) {
        // The decoder keeps a frame's header bytes in its first iovec.
        if (msg_.iov()[0].iov_len < n) break;
        msg_.take_header_from_content(n);
      } else if (room != n) {
        break;
      }
      header_ = msg_.data();
      hdr_size_ = static_cast<uint16_t>(n);
      // If iovec 0 held only the header it is now empty, and the body starts in the next non-empty
      // iovec.
      data_ = first_content_byte(msg_);
      return tq::Status::ok;
    }
    case rpc_header::net: {
      // Only a worker of this node hands over a local send header; from a
      // peer it is invalid input, not something to pull.
      if (src != source::local) {
        msg_.close();
        fail_parse("invalid rpc header");
        return tq::Status::invalid_value;
      }
      if (room < sizeof(netreq_hdr) || total <= sizeof(netreq_hdr)) break;
      // Taken before the pull, which moves the message's start past the header; rsp_peer_id and
      // carries_local_header still read it through header_.
      header_ = msg_.data();
      msg_.pull(sizeof(netreq_hdr));
      hdr_size_ = 0;
      data_ = msg_.data();
      return tq::Status::ok;
    }
    default:
      msg_.close();
      fail_parse("invalid rpc header");
      return tq::Status::invalid_value;
  }
  msg_.close();
  fail_parse("message too short");
  return tq::Status::invalid_value;
}
