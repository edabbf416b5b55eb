// The two object pools of the data path built on zmq::buf_pool:
// tq::req_pool (request state machines of up to 1728 bytes) and
// tq::page_pool (4096-byte aligned data pages of messages).
//
// Any thread may take or return objects; an object returns to the list of
// the thread that frees it. The global lists are never destroyed.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "messaging/zmq/buf_pool.h"

namespace tq {

namespace req_pool {

constexpr size_t object_size = 1728;
constexpr size_t block_size = 256;

namespace detail {
zmq::global_buf_pool& global_free_list();
zmq::buf_pool& local_free_list();
}  // namespace detail

void* alloc();
void free(void* p);

// A class's own operator new and delete: an object of the calling thread's
// list when `size` fits one, the heap for a larger (derived) kind. The
// delete takes the size the new was given (a sized class operator delete of
// a class with a virtual destructor gets the dynamic type's).
void* alloc_fitting(size_t size);
void free_fitting(void* p, size_t size);

// Constructs a T in an object from the calling thread's list. A state
// machine is marked as pool-allocated so that its destruction returns the
// object to the destroying thread's list.
template <class T, class... Args>
T* make(Args&&... args) {
  static_assert(sizeof(T) <= object_size, "request too large for the request pool");
  static_assert(alignof(T) <= alignof(std::max_align_t));
  void* p = alloc();
  T* obj;
  try {
    obj = new (p) T(std::forward<Args>(args)...);
  } catch (...) {
    free(p);
    throw;
  }
  if constexpr (requires { obj->allocated_from_pool_ = true; }) obj->allocated_from_pool_ = true;
  return obj;
}

}  // namespace req_pool

namespace page_pool {

constexpr size_t page_size = 4096;
constexpr size_t block_size = 256;

namespace detail {
zmq::global_buf_pool& global_free_list();
zmq::buf_pool& local_free_list();
}  // namespace detail

void* alloc();  // 4096 bytes, 4096-aligned
void free(void* p);

}  // namespace page_pool

}  // namespace tq
