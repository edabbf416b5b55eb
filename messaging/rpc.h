// rpc: one node-to-node message (transport or local header, body and the
// library message that holds them), and its owning handle rpc::uptr.
//
// A body is written once into the message's content; headers are pushed
// into the message's header room in front of it and pulled off again to
// re-address it, never by copying the body. A received message is parsed
// (parse) before use: its transport header moves into the header room, so
// that a received and a locally built message look alike. An rpc belongs to
// one thread at a time and is handed over by moving its uptr; copies share
// the content and may be released on other threads. Invalid input fails
// parse with -22 and an ERROR line; header misuse is a broken invariant.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "messaging/msg_id.h"
#include "messaging/node_id.h"
#include "messaging/rpc_header.h"
#include "messaging/zmq/msg.h"
#include "runtime/io_types.h"
#include "runtime/status.h"
#include "runtime/tq_assert.h"

struct rpc_deleter;
enum class ChecksumType : uint32_t;
namespace rm {
class reservation;
}

class rpc {
 public:
  enum alloc_pool_id : uint8_t { malloc = 0, pool = 1 };
  struct contig_alloc_tag {};
  // Where a message to parse came from: a peer's link, or a worker of this
  // node through the in-process channel (only those may carry a local
  // send header).
  enum class source { remote, local };
  using uptr = std::unique_ptr<rpc, rpc_deleter>;

  static constexpr size_t page_size = 4096;

  // Credits 1, no header, no body; the message is not initialised.
  rpc() noexcept {}
  // The same with an initialised empty message.
  explicit rpc(rpc_header::direction) noexcept { make_empty_request(); }
  // A frame-decoder block: this object sits at the start of a block taken
  // with zmq::msg_object_alloc (pool) or tq::read_buffers (malloc) that also
  // holds `content`, the iovecs and the header bytes; iovecs 1 onward are
  // pages of tq::page_pool. The block and the pages go back exactly once,
  // with the last of this object and every message sharing its content.
  rpc(contig_alloc_tag, zmq_content* content, iovec* iov, int iovcnt, size_t size, alloc_pool_id pool) noexcept;
  // Takes over a received message and parses it; the object is empty (no
  // body) when the message was invalid.
  explicit rpc(zmq::msg_t* m, source src = source::remote) noexcept;

  rpc(const rpc& o) noexcept;
  rpc& operator=(const rpc& o) noexcept;
  rpc(rpc&& o) noexcept;
  rpc& operator=(rpc&& o) noexcept;
  ~rpc();

  // A heap or pooled object, to be owned by a uptr.
  static uptr make_heap();
  static uptr make_pooled();

  // ---- accessors
  bool has_body() const noexcept { return data_ != nullptr; }
  size_t size() const noexcept { return data_ ? msg_.size() - hdr_size_ : 0; }
  // Body bytes readable contiguously at data().
  size_t contig_size() const noexcept;
  uint16_t hdr_size() const noexcept { return hdr_size_; }
  uint16_t credits() const noexcept { return credits_; }
  uint8_t* data() const noexcept { return data_; }
  uint8_t* header() const noexcept { return header_; }
  // The first 4 body bytes; -22 when the body has fewer.
  tq::Status status() const noexcept;
  // The node named by the message id (none for a link without a type).
  net::node_id peer_id() const noexcept { return net::peer_of_msg_id(msg_.id()); }
  // The destination of the local send header the message carries or carried.
  net::node_id rsp_peer_id() const noexcept;
  zmq::zmq_id msg_id() const noexcept { return msg_.id(); }
  void set_msg_id(zmq::zmq_id id) noexcept { msg_.set_id(id); }
  alloc_pool_id pool_id() const noexcept { return pool_id_; }
  bool contig_alloc() const noexcept { return contig_alloc_; }
  zmq::msg_t& msg() noexcept { return msg_; }

  // ---- headers
  void add_rpc_header(net::sequence seq, uint32_t credits) noexcept;
  void add_rsp_header(net::sequence seq, uint32_t credits) noexcept;
  // The local send header of a request: `credits` units leave `res` and
  // travel with the message as its reservation.
  void add_nethdr(MsgId id, net::node_id node, uint32_t credits, rm::reservation& res, StateMachine& from) noexcept;
  // The same with credits 0 and no reservation (replies made up locally,
  // aborts).
  void add_nethdr(uint16_t msg_id, net::node_id node, StateMachine* from) noexcept;
  // The header written as given, without a reservation to take from (a
  // saved copy that already paid, a test's message).
  void add_local_header(MsgId id, net::node_id node, uint32_t credits, uint64_t reserved, StateMachine* from) noexcept;
  void remove_headers() noexcept;
  // Pulls a just-pushed local send header back off the header room, as the
  // parser does with a local message: header() keeps pointing at it.
  void settle_local_header() noexcept;
  // The message carries (or carried) a local send header.
  bool carries_local_header() const noexcept;

  // ---- bodies (each first closes a body the object still holds)
  void set_req(const void* data, size_t len);
  void set_req(const void* data, size_t len, zmq::free_fn* ffn, void* hint);
  void set_req_content(zmq_content* block, size_t len, zmq::free_fn* ffn, void* hint);
  void set_req_content_iov(zmq_content* block, io::data_desc d, size_t size, zmq::free_fn* ffn, void* hint);
  void set_req(io::data_desc d, size_t size, zmq::free_fn* ffn, void* hint);
  // One heap block with the descriptor, 1 + data_size / 4096 iovecs and a
  // header area of hdr_size bytes (iovec 0); the other iovecs are pages of
  // the thread's page pool. The body starts in the header area.
  void make_page_data(size_t hdr_size, size_t data_size);
  void make_response() noexcept { make_empty_request(); }
  void make_empty_request() noexcept;
  void clear() noexcept;
  void data_added(size_t n) noexcept { credits_ = static_cast<uint16_t>(credits_ + n / page_size); }
  void set_needs_retransmit(bool v) noexcept { needs_retransmit_ = v; }
  bool needs_retransmit() const noexcept { return needs_retransmit_; }

  // ---- block checksums taken on receipt
  // The frame decoder computes, with the process's block checksum of code
  // `type`, one checksum per data page of a proxied write as each page
  // fills (its bytes then still in the receiving processor's cache), so
  // that the receiver's check of the data against the checksums the sender
  // sent needs no second pass over a megabyte gone cold. `sums` lies in the
  // frame's own block and lives as long as its content; copies carry it;
  // a new body drops it.
  void set_received_sums(const BlockChecksum* sums, ChecksumType type) noexcept {
    rx_sums_ = sums;
    rx_sums_type_ = type;
  }
  // Those checksums when this message still holds the received data as
  // `data` (iovecs 1 onward, `blocks` of them) and they were computed with
  // `type`; else null, and the caller computes them from the data.
  const BlockChecksum* received_sums(ChecksumType type, const iovec* data, int blocks) const noexcept;

  // ---- typed builders
  template <class T, class... A>
  T* make_request(A&&... a) {
    return make_request_size<T>(sizeof(T), std::forward<A>(a)...);
  }
  // The body is `size` bytes (at least sizeof(T)) with T at its start.
  template <class T, class... A>
  T* make_request_size(size_t size, A&&... a) {
    TQ_ASSERT(size >= sizeof(T));
    clear();
    msg_.init_size(size);
    msg_.set_id(0);
    data_ = msg_.data();
    return new (data_) T(std::forward<A>(a)...);
  }
  template <class T, class... A>
  T* make_aligned_request_size(size_t hdr_size, size_t data_size, A&&... a) {
    TQ_ASSERT(hdr_size >= sizeof(T));
    make_page_data(hdr_size, data_size);
    return new (data_) T(std::forward<A>(a)...);
  }

  // Parses a received message held by msg(): see the class comment.
  [[nodiscard]] tq::Status parse(source src) noexcept;

 private:
  friend struct rpc_deleter;

  static void contig_release(void* data, void* hint) noexcept;
  // The deleter's path for decoder-built objects.
  void release_contig() noexcept;
  void rebase_from(const rpc& o) noexcept;
  void fail_parse(const char* what) noexcept;

  // Owned by the thread that holds the object.
  uint16_t credits_ = 1;
  uint16_t hdr_size_ = 0;
  alloc_pool_id pool_id_ = malloc;
  bool contig_alloc_ = false;
  bool needs_retransmit_ = false;
  bool page_allocs_ = false;
  uint8_t* header_ = nullptr;
  uint8_t* data_ = nullptr;
  // Initialised and owned whenever data_ is set; untouched otherwise.
  zmq::msg_t msg_;
  // Decoder-built objects only: the content this object keeps alive.
  zmq::msg_t::content_t* contig_content_ = nullptr;
  // Set by the decoder (set_received_sums); cleared with the body.
  const BlockChecksum* rx_sums_ = nullptr;
  ChecksumType rx_sums_type_{};
};

struct rpc_deleter {
  void operator()(rpc* p) const noexcept;
};

// Builders over a bare library message.
template <class T, class... A>
T* zmq_msg_init(zmq::msg_t& m, A&&... a) {
  m.init_size(sizeof(T));
  return new (m.data()) T(std::forward<A>(a)...);
}
template <class T, class... A>
T* zmq_msg_init_size(zmq::msg_t& m, size_t size, A&&... a) {
  TQ_ASSERT(size >= sizeof(T));
  m.init_size(size);
  return new (m.data()) T(std::forward<A>(a)...);
}
