/*
 * Implements the message handle: the init functions attach content, close() releases it, and
 * move() and copy() pass it between handles. The flags record who owns the descriptor block and
 * whether the reference count is live, and close() decides from them what to free. Header bytes
 * have no counter of their own: they are the difference between the handle's size and the
 * content's, which push(), pull() and take_header_from_content() shift. The init functions
 * overwrite the handle without closing it, so content it still holds must be closed first.
 */
#include "messaging/zmq/msg.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "messaging/zmq/buf_pool.h"
#include "runtime/tq_assert.h"

namespace zmq {

namespace {

void no_free(void*, void*) {}

// Fills a caller's or pooled block as a contiguous content of n bytes whose
// own iovec points at the bytes right after the block.
msg_t::content_t* make_contiguous(void* block, size_t n) noexcept {
  // The block needs room for the descriptor and its iovec; data_iov points into the block itself,
  // so it must stay at its address.
  auto* c = static_cast<zmq_content*>(block);
  c->iov.iov_base = reinterpret_cast<uint8_t*>(block) + msg_t::content_block_size;
  c->iov.iov_len = n;
  c->content.data_iov = &c->iov;
  c->content.size = n;
  c->content.ffn = nullptr;
  c->content.hint = nullptr;
  c->content.iovcnt = 1;
  c->content.refcnt.set(0);
  return &c->content;
}

}  // namespace

void msg_t::init() noexcept {
  content_ = nullptr;
  size_ = 0;
  flags_ = 0;
}

void msg_t::init_size(size_t n) {
  size_t bytes = content_block_size + n;
  void* block;
  uint8_t f = 0;
  if (bytes <= msg_object_size) {
    block = msg_object_alloc();
    f = pool_alloc;
  } else {
    block = std::malloc(bytes);
    if (!block) throw std::bad_alloc();
  }
  content_ = make_contiguous(block, n);
  size_ = n;
  flags_ = f;
  id_ = 0;
}

void msg_t::init_data(void* data, size_t n, free_fn* ffn, void* hint) {
  void* block = msg_object_alloc();
  content_ = make_contiguous(block, n);
  auto* c = static_cast<zmq_content*>(block);
  // The bytes lie elsewhere, not after the block, so the iovec is redirected to them.
  c->iov.iov_base = data;
  content_->ffn = ffn ? ffn : no_free;
  content_->hint = hint;
  size_ = n;
  flags_ = pool_alloc;
}

void msg_t::init_content(void* block, size_t n, free_fn* ffn, void* hint) noexcept {
  content_ = make_contiguous(block, n);
  content_->ffn = ffn;
  content_->hint = hint;
  size_ = n;
  // close() reads nothing from the block after calling ffn, so ffn may free it.
  flags_ = malloced;
}

// The iovec array must outlive the content, and n must be the sum of its lengths, as size()
// reports it unchanged.
void msg_t::init_iov(iovec* iov, int iovcnt, size_t n, free_fn* ffn, void* hint) {
  TQ_ASSERT(iov != NULL && iovcnt > 0 && ffn != NULL);
  void* block = msg_object_alloc();
  content_ = make_contiguous(block, n);
  content_->data_iov = iov;
  content_->iovcnt = iovcnt;
  content_->ffn = ffn;
  content_->hint = hint;
  size_ = n;
  flags_ = pool_alloc;
}

void msg_t::init_iov_content(void* block, iovec* iov, int iovcnt, size_t n, free_fn* ffn, void* hint) noexcept {
  content_ = make_contiguous(block, n);
  content_->data_iov = iov;
  content_->iovcnt = iovcnt;
  content_->ffn = ffn;
  content_->hint = hint;
  size_ = n;
  flags_ = malloced;
}

void msg_t::init_delimiter() noexcept {
  content_ = nullptr;
  size_ = 0;
  flags_ = delimiter;
}

void msg_t::close() noexcept {
  content_t* c = content_;
  uint8_t f = flags_;
  // Emptied first, so closing the handle again does nothing.
  content_ = nullptr;
  size_ = 0;
  flags_ = 0;
  if (!c) return;
  // With two handles the first close takes the count from 2 to 1 and stops here; the second goes
  // on to release.
  if ((f & shared) && c->refcnt.sub(1)) return;
  if (c->ffn) c->ffn(c->data_iov[0].iov_base, c->hint);
  if (f & malloced) return;  // the owner frees the block
  if (f & pool_alloc)
    msg_object_free(c);
  else
    std::free(c);
}

void msg_t::move(msg_t& src) noexcept {
  if (&src == this) return;
  // The target must be initialised, since its old content is released here.
  close();
  std::memcpy(static_cast<void*>(this), &src, sizeof(msg_t));
  src.content_ = nullptr;
  src.size_ = 0;
  src.flags_ = 0;
}

void msg_t::copy(msg_t& src) noexcept {
  if (&src == this) return;
  close();
  if (src.content_) {
    if (src.flags_ & shared) {
      src.content_->refcnt.add(1);
    } else {
      // Only src refers to the content so far, so a plain set to 2 counts both handles. The flag
      // goes on src before the memcpy so that both carry it.
      src.content_->refcnt.set(2);
      src.flags_ |= shared;
    }
  }
  std::memcpy(static_cast<void*>(this), &src, sizeof(msg_t));
}

uint8_t* msg_t::data() noexcept {
  size_t hb = hdr_size();
  // Bytes in use end at the room's end: with 9 of them the first is at hdr_ + 30.
  if (hb) return hdr_ + hdr_room - hb;
  if (!content_ || content_->iovcnt == 0) return nullptr;
  return static_cast<uint8_t*>(content_->data_iov[0].iov_base);
}

uint8_t* msg_t::push(size_t size) noexcept {
  size_t hdr_size = this->hdr_size();
  TQ_ASSERT(size + hdr_size <= sizeof(hdr_));
  // Only the handle's size grows, which makes hdr_size() larger; the caller fills in the bytes.
  size_ += size;
  return hdr_ + hdr_room - (hdr_size + size);
}

uint8_t* msg_t::pull(size_t size) noexcept {
  size_t hdr_size = this->hdr_size();
  TQ_ASSERT(hdr_size >= size);
  size_ -= size;
  return data();
}

void msg_t::take_header_from_content(size_t n) noexcept {
  TQ_ASSERT(hdr_size() == 0 && n <= hdr_room);
  TQ_ASSERT(content_ && content_->iovcnt > 0 && content_->data_iov[0].iov_len >= n);
  iovec& v = content_->data_iov[0];
  std::memcpy(hdr_ + hdr_room - n, v.iov_base, n);
  v.iov_base = static_cast<uint8_t*>(v.iov_base) + n;
  v.iov_len -= n;
  // size_ stays as it is, so the n bytes now count as header: 100 content bytes with n = 10 become
  // 10 and 90.
  content_->size -= n;
}

}  // namespace zmq
