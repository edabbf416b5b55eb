// The plain-function interface of the message handle: the functions the
// messenger and the socket code call with a message handle first. They are
// C++ functions over zmq::msg_t (not the C symbols of a stock library, which
// is never linked into the daemon). Failures set errno and return -1.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "messaging/zmq/msg.h"

namespace zmq {

constexpr int msg_property_more = 1;
constexpr int msg_property_shared = 3;
constexpr int msg_property_flags = 4;

int zmq_msg_init_content(msg_t* msg, zmq_content* block, size_t size, free_fn* ffn, void* hint);
// The size is the sum of the iovec lengths.
int zmq_msg_init_iov(msg_t* msg, iovec* iov, int iovcnt, free_fn* ffn, void* hint);
int zmq_msg_init_iov_size(msg_t* msg, iovec* iov, int iovcnt, size_t size, free_fn* ffn, void* hint);
int zmq_msg_init_iov_size_content(msg_t* msg, zmq_content* block, iovec* iov, int iovcnt, size_t size,
                                  free_fn* ffn, void* hint);
iovec* zmq_msg_iov(msg_t* msg);
int zmq_msg_iovcnt(msg_t* msg);
zmq_id zmq_msg_id(const msg_t* msg);
// id = len + data[0] << 8 + data[1] << 16 + ...; more than 7 bytes is a
// broken invariant.
void zmq_msg_set_id(msg_t* msg, size_t len, const uint8_t* data);
void zmq_msg_set_id_s(msg_t* msg, zmq_id id);
void* zmq_msg_pull(msg_t* msg, size_t len);
void* zmq_msg_push(msg_t* msg, size_t len);
// Property 1 (more) and 3 (shared); others: EINVAL.
int zmq_msg_get(const msg_t* msg, int property);
// Property 4 only: the more and command bits of value are added.
int zmq_msg_set(msg_t* msg, int property, int value);

}  // namespace zmq
