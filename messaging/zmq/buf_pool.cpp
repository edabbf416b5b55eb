#include "messaging/zmq/buf_pool.h"

#include <cstdlib>
#include <new>

#include "runtime/tq_assert.h"

namespace zmq {

global_buf_pool::global_buf_pool(size_t struct_size, size_t alignment)
    : struct_size_(struct_size), alignment_(alignment) {
  TQ_ASSERT(struct_size >= sizeof(void*));
  TQ_ASSERT(alignment == 0 || (alignment & (alignment - 1)) == 0);
  TQ_ASSERT(alignment == 0 || struct_size % alignment == 0);
}

global_buf_pool::~global_buf_pool() {
  for (void* b : blocks_) std::free(b);
}

size_t global_buf_pool::free_count() const {
  std::lock_guard<std::mutex> g(lock_);
  return list_.size();
}

size_t global_buf_pool::chunk_count() const {
  std::lock_guard<std::mutex> g(lock_);
  return blocks_.size();
}

bool global_buf_pool::take_block(std::vector<void*>& out, size_t n) {
  std::lock_guard<std::mutex> g(lock_);
  if (list_.size() < n) return false;
  out.insert(out.end(), list_.end() - static_cast<ptrdiff_t>(n), list_.end());
  list_.resize(list_.size() - n);
  return true;
}

void global_buf_pool::give(void* const* first, size_t n) {
  std::lock_guard<std::mutex> g(lock_);
  list_.insert(list_.end(), first, first + n);
}

void* global_buf_pool::new_chunk(size_t n) {
  // Allocated outside the lock: a chunk of 256 pages is 1 MiB and the
  // allocator may take a while.
  size_t bytes = n * struct_size_;
  void* chunk = alignment_ ? std::aligned_alloc(alignment_, bytes) : std::malloc(bytes);
  if (!chunk) throw std::bad_alloc();
  std::lock_guard<std::mutex> g(lock_);
  blocks_.push_back(chunk);
  return chunk;
}

buf_pool::buf_pool(global_buf_pool& global, size_t block_size) : block_size_(block_size), global_(global) {
  TQ_ASSERT(block_size > 0);
  list_.reserve(2 * block_size);
}

buf_pool::~buf_pool() {
  if (!list_.empty()) global_.give(list_.data(), list_.size());
}

void buf_pool::alloc_slow() {
  if (global_.take_block(list_, block_size_)) return;
  char* chunk = static_cast<char*>(global_.new_chunk(block_size_));
  for (size_t i = block_size_; i-- > 0;) list_.push_back(chunk + i * global_.struct_size());
}

void buf_pool::give_back() {
  global_.give(list_.data() + block_size_, block_size_);
  list_.resize(block_size_);
}

global_buf_pool& global_free_list() {
  // Never destroyed: threads may still return objects during process exit.
  static global_buf_pool* pool = new global_buf_pool(msg_object_size, 0);
  return *pool;
}

namespace {

// The calling thread's list once made, or null. Plain pointers in TLS need no
// initialisation guard, so the common path is one load and a test; both stay
// readable after the list itself is destroyed at thread exit.
thread_local buf_pool* local_list = nullptr;
// Set when this thread's list has been destroyed (thread exit).
thread_local bool local_gone = false;

struct local_holder {
  buf_pool pool{global_free_list(), msg_block_size};
  ~local_holder() {
    local_list = nullptr;
    local_gone = true;
  }
};

buf_pool& make_local() {
  thread_local local_holder holder;
  local_list = &holder.pool;
  return holder.pool;
}

}  // namespace

namespace detail {
buf_pool& local_pool() {
  if (__builtin_expect(local_list != nullptr, 1)) return *local_list;
  return make_local();
}
}  // namespace detail

void* msg_object_alloc() {
  if (__builtin_expect(local_list != nullptr, 1)) return local_list->alloc();
  if (local_gone) {
    // A late allocation during thread exit: serve it from a throw-away list.
    buf_pool tmp(global_free_list(), 1);
    return tmp.alloc();
  }
  return make_local().alloc();
}

void msg_object_free(void* p) {
  if (__builtin_expect(local_list != nullptr, 1)) {
    local_list->free(p);
    return;
  }
  if (local_gone) {
    buf_pool tmp(global_free_list(), 1);
    tmp.free(p);
    return;
  }
  make_local().free(p);
}

}  // namespace zmq
