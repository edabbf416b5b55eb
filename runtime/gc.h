// gc: objects that state machines hold without counting references.
//
// A gc::object (messenger, coordinator device, replica device) has its own
// intrusive count; when that count drops to 0 the object is handed to
// gc::deferred_delete and is gc-pending from then on. The engine's scan
// deletes it once no live machine (mark_owned) and no queued request marks
// it, after two RCU grace periods. A gc::ptr may only be made from an
// object that is not gc-pending; any thread may retire objects.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/tq_assert.h"

namespace gc {

class object {
 public:
  object() = default;
  object(const object&) = delete;
  object& operator=(const object&) = delete;
  virtual ~object() = default;

  // Marks and clears are made by the scanning thread only (the scan and
  // the mark_owned calls it makes); relaxed atomics keep readers on other
  // threads, such as tests, well defined.
  void mark() { marked_.store(true, std::memory_order_relaxed); }
  void clear() { marked_.store(false, std::memory_order_relaxed); }
  bool marked() const { return marked_.load(std::memory_order_relaxed); }
  bool gc_pending() const { return gc_pending_.load(std::memory_order_acquire); }

 private:
  friend void deferred_delete(object* o);
  std::atomic<bool> marked_{false};
  std::atomic<bool> gc_pending_{false};
};

// Queues the object on the calling thread's list for the next scan.
void deferred_delete(object* o);

struct object_hash {
  size_t operator()(const object* o) const { return reinterpret_cast<uintptr_t>(o) >> 3; }
};

// A non-counting pointer that a machine holds and reports in mark_owned.
// The engine's scan reads it (mark) on its own thread while the machine may
// be running and re-pointing it, so the pointer itself is atomic; relaxed is
// enough: the scan's grace periods order what the pointer leads to.
template <class T>
class ptr {
 public:
  ptr() = default;
  explicit ptr(T* ptr) : val_(ptr) { TQ_ASSERT(!ptr || !ptr->gc_pending()); }
  ptr(const ptr& o) noexcept : val_(o.get()) {}
  ptr& operator=(const ptr& o) noexcept {
    val_.store(o.get(), std::memory_order_relaxed);
    return *this;
  }
  static ptr wrap_unchecked(T* p) {
    ptr r;
    r.val_.store(p, std::memory_order_relaxed);
    return r;
  }
  T* get() const { return val_.load(std::memory_order_relaxed); }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }
  void mark() const {
    if (T* p = get()) p->mark();
  }
  void reset() { val_.store(nullptr, std::memory_order_relaxed); }

 private:
  std::atomic<T*> val_{nullptr};
};

}  // namespace gc
