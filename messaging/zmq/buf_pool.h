// Free lists of fixed-size objects: one shared global_buf_pool per kind of
// object and one buf_pool per thread and kind in front of it.
//
// A thread takes and returns objects on its own list without a lock; whole
// blocks of `block_size` objects move between the thread and the global list
// under the global mutex, so a thread that frees what another allocated takes
// the lock at most once per block. Objects may be freed on any thread; they
// join that thread's list. Chunks are never returned to the system before the
// global pool is destroyed, and the process-wide instances are never
// destroyed, so they outlive every thread. Allocation failure throws
// std::bad_alloc; a lock failure throws std::system_error.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace zmq {

class global_buf_pool {
 public:
  // alignment 0: no alignment beyond malloc's.
  global_buf_pool(size_t struct_size, size_t alignment);
  ~global_buf_pool();  // frees every chunk
  global_buf_pool(const global_buf_pool&) = delete;
  global_buf_pool& operator=(const global_buf_pool&) = delete;

  size_t struct_size() const noexcept { return struct_size_; }
  // Free objects on the global list and chunks ever allocated (for tests and
  // statistics; taken under the lock).
  size_t free_count() const;
  size_t chunk_count() const;

 private:
  friend class buf_pool;

  // Moves up to `n` objects from the global list to `out`; false when fewer
  // than n are there (nothing moves then).
  bool take_block(std::vector<void*>& out, size_t n);
  void give(void* const* first, size_t n);
  // Allocates one chunk of n objects and records it.
  void* new_chunk(size_t n);

  // Fixed after construction.
  const size_t struct_size_;
  const size_t alignment_;
  // Guarded by lock_.
  mutable std::mutex lock_;
  std::vector<void*> list_;
  std::vector<void*> blocks_;
};

class buf_pool {
 public:
  buf_pool(global_buf_pool& global, size_t block_size);
  ~buf_pool();  // every object on the list goes to the global list
  buf_pool(const buf_pool&) = delete;
  buf_pool& operator=(const buf_pool&) = delete;

  void* alloc() {
    if (list_.empty()) alloc_slow();
    void* p = list_.back();
    list_.pop_back();
    // The next object was most likely freed on another thread (an I/O
    // thread closing what this one sent): start pulling its first line in
    // now, so the next caller's first write does not stall on it.
    if (!list_.empty()) __builtin_prefetch(list_.back(), 1);
    return p;
  }
  void free(void* p) {
    list_.push_back(p);
    if (list_.size() == 2 * block_size_) give_back();
  }

  size_t size() const noexcept { return list_.size(); }
  size_t block_size() const noexcept { return block_size_; }
  global_buf_pool& global() const noexcept { return global_; }

 private:
  void alloc_slow();
  void give_back();

  // Owned by one thread; no lock.
  std::vector<void*> list_;
  // Fixed after construction.
  const size_t block_size_;
  global_buf_pool& global_;
};

// The message-object kind: content descriptors, small contiguous contents
// and decoder-built objects.
constexpr size_t msg_object_size = 1088;
constexpr size_t msg_block_size = 1024;
global_buf_pool& global_free_list();

namespace detail {
// The calling thread's message-object list, made on first use and emptied
// into the global list at thread exit.
buf_pool& local_pool();
}  // namespace detail

// Takes and returns message objects on the calling thread; safe also while
// the thread's list is being torn down at thread exit.
void* msg_object_alloc();
void msg_object_free(void* p);

}  // namespace zmq
