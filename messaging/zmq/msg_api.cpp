/*
 * Forwards plain function calls to the matching msg_t methods, and packs an identity into the
 * handle's integer id. The init functions return 0 whatever happens; only the two property
 * functions can fail, with EINVAL in errno and -1 as the result.
 */
#include "messaging/zmq/msg_api.h"

#include <cerrno>

#include "runtime/tq_assert.h"

namespace zmq {

int zmq_msg_init_content(msg_t* msg, zmq_content* block, size_t size, free_fn* ffn, void* hint) {
  msg->init_content(block, size, ffn, hint);
  return 0;
}

int zmq_msg_init_iov(msg_t* msg, iovec* iov, int iovcnt, free_fn* ffn, void* hint) {
  size_t size = 0;
  for (int i = 0; i < iovcnt; ++i) size += iov[i].iov_len;
  return zmq_msg_init_iov_size(msg, iov, iovcnt, size, ffn, hint);
}

int zmq_msg_init_iov_size(msg_t* msg, iovec* iov, int iovcnt, size_t size, free_fn* ffn, void* hint) {
  msg->init_iov(iov, iovcnt, size, ffn, hint);
  return 0;
}

int zmq_msg_init_iov_size_content(msg_t* msg, zmq_content* block, iovec* iov, int iovcnt, size_t size,
                                  free_fn* ffn, void* hint) {
  msg->init_iov_content(block, iov, iovcnt, size, ffn, hint);
  return 0;
}

iovec* zmq_msg_iov(msg_t* msg) { return msg->iov(); }
int zmq_msg_iovcnt(msg_t* msg) { return msg->iovcnt(); }
zmq_id zmq_msg_id(const msg_t* msg) { return msg->id(); }

void zmq_msg_set_id(msg_t* msg, size_t len, const uint8_t* data) {
  // The id is 8 bytes wide and the length takes one of them. An eighth data byte would need a
  // shift by 64, past the width of the type.
  TQ_ASSERT(len <= 7);
  zmq_id id = len;
  // With the length in the low byte, {1, 7, 0} becomes 0x70103 while {1, 7} becomes 0x70102, so
  // trailing zero bytes still count.
  for (size_t i = 0; i < len; ++i) id |= zmq_id(data[i]) << (8 * (i + 1));
  msg->set_id(id);
}

void zmq_msg_set_id_s(msg_t* msg, zmq_id id) { msg->set_id(id); }
void* zmq_msg_pull(msg_t* msg, size_t len) { return msg->pull(len); }
void* zmq_msg_push(msg_t* msg, size_t len) { return msg->push(len); }

int zmq_msg_get(const msg_t* msg, int property) {
  switch (property) {
    case msg_property_more:
      return (msg->flags() & msg_t::more) ? 1 : 0;
    case msg_property_shared:
      return (msg->flags() & msg_t::shared) ? 1 : 0;
    default:
      errno = EINVAL;
      return -1;
  }
}

int zmq_msg_set(msg_t* msg, int property, int value) {
  if (property != msg_property_flags) {
    errno = EINVAL;
    return -1;
  }
  // Other bits are dropped without an error, so passing shared or identity here still returns 0
  // and leaves those flags unset.
  msg->set_flags(static_cast<uint8_t>(value & (msg_t::more | msg_t::command)));
  return 0;
}

}  // namespace zmq
