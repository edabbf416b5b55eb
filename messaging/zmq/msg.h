// zmq::msg_t: the messaging library's 64-byte message handle.
//
// The content is a list of iovecs with a release function; a 39-byte header
// room inside the handle lies, logically, just before the content, so that
// protocol headers are pushed in front of a body without copying it. The
// in-use header bytes are the tail of `hdr_`; the first message byte is the
// first in-use header byte, or the base of the first content iovec. A 64-bit
// id names the identity of the link a message came on (0: built locally).
//
// A handle is used by one thread at a time. Copies share the content through
// an atomic reference count and may be closed on different threads; the last
// close runs the release function and frees the descriptor exactly once.
// Misuse (header room overflow or underflow) is a broken invariant; the
// handle has no constructor, so it may live uninitialised inside other
// objects until one of the init functions runs.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zmq {

using zmq_id = uint64_t;
using free_fn = void(void* data, void* hint);

// The reference count of shared content. The last decrement is acq_rel so
// that the closer that frees the content sees every write of the others.
class atomic_counter_t {
 public:
  void set(uint32_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void add(uint32_t n) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  // True while references remain after dropping n.
  bool sub(uint32_t n) noexcept { return v_.fetch_sub(n, std::memory_order_acq_rel) != n; }
  uint32_t get() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> v_;
};

class msg_t {
 public:
  struct content_t {
    iovec* data_iov;   // the content's iovecs
    size_t size;       // content bytes
    free_fn* ffn;      // called with (first iovec base, hint) on release; may be null
    void* hint;
    int iovcnt;
    atomic_counter_t refcnt;  // live only while the `shared` flag is set
  };

  enum flag : uint8_t {
    more = 1,        // another frame of the same message follows
    malloced = 2,    // the descriptor block belongs to the caller
    command = 4,     // a protocol command frame
    delimiter = 8,
    pool_alloc = 16, // the descriptor block came from a message-object pool
    identity = 64,   // the message is a peer identity
    shared = 128,    // the content is shared and its reference count is live
  };

  static constexpr size_t hdr_room = 39;
  // A content descriptor followed by its own iovec (zmq_content).
  static constexpr size_t content_block_size = 56;

  void init() noexcept;
  // A contiguous content of n bytes; the descriptor block comes from the
  // thread's message-object pool when it fits in one object, else the heap.
  void init_size(size_t n);
  // The caller's n bytes, released with ffn(data, hint).
  void init_data(void* data, size_t n, free_fn* ffn, void* hint);
  // The caller's 56-byte block followed directly by n data bytes.
  void init_content(void* block, size_t n, free_fn* ffn, void* hint) noexcept;
  // The caller's iovecs (kept, not copied) with a pooled descriptor.
  void init_iov(iovec* iov, int iovcnt, size_t n, free_fn* ffn, void* hint);
  // The caller's block and iovecs.
  void init_iov_content(void* block, iovec* iov, int iovcnt, size_t n, free_fn* ffn, void* hint) noexcept;
  void init_delimiter() noexcept;

  void close() noexcept;
  // Closes this message and takes all 64 bytes of src, leaving it empty.
  void move(msg_t& src) noexcept;
  // Closes this message and shares src's content.
  void copy(msg_t& src) noexcept;

  // The first message byte; null for an empty message without header bytes.
  uint8_t* data() noexcept;
  // Total bytes: header bytes in use plus content bytes.
  size_t size() const noexcept { return size_; }
  size_t hdr_size() const noexcept { return size_ - (content_ ? content_->size : 0); }
  // Adds n header bytes in front and returns the new first byte.
  uint8_t* push(size_t n) noexcept;
  // Removes n header bytes from the front and returns the new first byte.
  uint8_t* pull(size_t n) noexcept;

  // Appends the message's bytes to an output gather list (any type with an
  // `iov` vector of iovecs and a `size` byte count): one iovec for the
  // header-room bytes in use, then the content's iovecs. The header iovec
  // points inside this handle, which must therefore stay where it is until
  // the bytes are written.
  template <class IovecBuf>
  void add_to_iovec_buf(IovecBuf& buf) {
    size_t hb = hdr_size();
    if (hb) buf.iov.push_back(iovec{hdr_ + hdr_room - hb, hb});
    for (int i = 0; i < iovcnt(); ++i) buf.iov.push_back(content_->data_iov[i]);
    buf.size += size_;
  }

  content_t* content() const noexcept { return content_; }
  iovec* iov() const noexcept { return content_ ? content_->data_iov : nullptr; }
  int iovcnt() const noexcept { return content_ ? content_->iovcnt : 0; }
  size_t content_size() const noexcept { return content_ ? content_->size : 0; }
  // Moves the first n content bytes (all in the first iovec) into the empty
  // header room; the message size and bytes stay the same. The parser uses
  // it so that a received transport header can later be pulled and replaced
  // like a pushed one. The first iovec's base moves, so received content is
  // released through its hint, never through the data pointer.
  void take_header_from_content(size_t n) noexcept;

  uint8_t flags() const noexcept { return flags_; }
  void set_flags(uint8_t f) noexcept { flags_ |= f; }
  bool is_identity() const noexcept { return flags_ & identity; }
  bool is_delimiter() const noexcept { return flags_ & delimiter; }
  bool is_shared() const noexcept { return flags_ & shared; }

  zmq_id id() const noexcept { return id_; }
  void set_id(zmq_id id) noexcept { id_ = id; }

  // Field order and widths are the handle's layout (see the static_asserts).
  zmq_id id_;
  content_t* content_;
  size_t size_;
  uint8_t hdr_[hdr_room];
  uint8_t flags_;
};

static_assert(sizeof(msg_t) == 64);
static_assert(offsetof(msg_t, hdr_) == 24);
static_assert(offsetof(msg_t, flags_) == 63);
static_assert(sizeof(msg_t::content_t) == 40);
static_assert(std::is_trivially_default_constructible_v<msg_t>);

}  // namespace zmq

// The opaque content block callers supply: a descriptor and one iovec.
struct zmq_content {
  zmq::msg_t::content_t content;
  iovec iov;
};
static_assert(sizeof(zmq_content) == zmq::msg_t::content_block_size);
