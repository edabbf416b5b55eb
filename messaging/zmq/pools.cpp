#include "messaging/zmq/pools.h"

namespace tq {

namespace {

// One kind's per-thread list with the same exit-time fallback as the message
// objects: a thread that frees an object after its list was torn down hands
// it straight to the global list.
template <zmq::global_buf_pool& (*Global)(), size_t Block>
struct local_list {
  static inline thread_local zmq::buf_pool* list = nullptr;
  static inline thread_local bool gone = false;
  struct holder {
    zmq::buf_pool pool{Global(), Block};
    ~holder() {
      list = nullptr;
      gone = true;
    }
  };
  static zmq::buf_pool& make() {
    thread_local holder h;
    list = &h.pool;
    return h.pool;
  }
  static zmq::buf_pool& get() { return list ? *list : make(); }
  static void* alloc() {
    if (__builtin_expect(list != nullptr, 1)) return list->alloc();
    if (gone) {
      zmq::buf_pool tmp(Global(), 1);
      return tmp.alloc();
    }
    return make().alloc();
  }
  static void free(void* p) {
    if (__builtin_expect(list != nullptr, 1)) {
      list->free(p);
      return;
    }
    if (gone) {
      zmq::buf_pool tmp(Global(), 1);
      tmp.free(p);
      return;
    }
    make().free(p);
  }
};

}  // namespace

namespace req_pool {
namespace detail {
zmq::global_buf_pool& global_free_list() {
  static zmq::global_buf_pool* pool = new zmq::global_buf_pool(object_size, 0);
  return *pool;
}
}  // namespace detail
using list = local_list<detail::global_free_list, block_size>;
zmq::buf_pool& detail::local_free_list() { return list::get(); }
void* alloc() { return list::alloc(); }
void free(void* p) { list::free(p); }
void* alloc_fitting(size_t size) { return size <= object_size ? alloc() : ::operator new(size); }
void free_fitting(void* p, size_t size) {
  if (size <= object_size)
    free(p);
  else
    ::operator delete(p);
}
}  // namespace req_pool

namespace page_pool {
namespace detail {
zmq::global_buf_pool& global_free_list() {
  static zmq::global_buf_pool* pool = new zmq::global_buf_pool(page_size, page_size);
  return *pool;
}
}  // namespace detail
using list = local_list<detail::global_free_list, block_size>;
zmq::buf_pool& detail::local_free_list() { return list::get(); }
void* alloc() { return list::alloc(); }
void free(void* p) { list::free(p); }
}  // namespace page_pool

}  // namespace tq
