// Deleters for std::unique_ptr.
//
// tq::assert_deleter guards a handle to an object owned elsewhere (a barrier
// entry, a log record of the shared-memory pool): the operation that ends
// the hold takes the pointer back out of the handle, so the deleter runs
// only when a holder is destroyed while still holding one. That is a broken
// invariant and ends the process.
//
// tq::void_deleter releases raw storage with a plain deallocation and runs
// no destructor (arrays whose elements the owner constructs and destroys).
#pragma once

#include <new>

#include "runtime/tq_assert.h"

namespace tq {

template <class T>
struct assert_deleter {
  void operator()(T*) const noexcept { TQ_ASSERT(0); }
};

template <class T>
struct void_deleter {
  void operator()(T* p) const noexcept { ::operator delete(static_cast<void*>(p)); }
};

}  // namespace tq
