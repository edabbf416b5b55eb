// Dense small thread ids: the index into every per-thread array.
//
// Each thread takes the lowest free slot of one process-wide registry on its
// first call to tq::thread::id() and gives it back when it exits, so ids stay
// below max_id() and are reused. The registry has 8 slots from program load;
// init_ids() sets it once to num_threads (clamped to 1..64) plus dynamic_ids()
// slots, never below the ids already handed out. More threads than slots is a
// broken invariant: "too many threads created" at ERROR, then abort().
// Any thread may call these; only the registry's own mutex is taken.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tq::thread {

// Slots added to num_threads for the process's threads beyond the workers.
constexpr int dynamic_ids() noexcept { return 5; }

// Bounds of the configured worker count (a value outside is clamped).
constexpr int min_num_threads = 1;
constexpr int max_num_threads = 64;

namespace detail {

// The registry of taken slots. The process uses one instance (global_ids());
// tests build their own to check growth, reuse and clamping.
class id_registry {
 public:
  static constexpr size_t capacity = max_num_threads + dynamic_ids();
  static constexpr size_t initial_slots = 8;

  id_registry() noexcept = default;
  id_registry(const id_registry&) = delete;
  id_registry& operator=(const id_registry&) = delete;

  // Takes the lowest free slot for `self`; aborts with "too many threads
  // created" when every slot is taken.
  int take(pthread_t self);
  // Frees the slot that holds `self` (it must hold one).
  void give_back(pthread_t self);
  // Once: resizes to clamp(num_threads) + dynamic_ids() slots, but never
  // below the highest slot in use + 1. Later calls do nothing.
  void init(int num_threads);

  size_t max_id() const noexcept { return size_.load(std::memory_order_acquire); }
  size_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  std::mutex lock_;
  // Guarded by lock_; slots past size_ are always 0.
  pthread_t slots_[capacity] = {};
  bool init_done_ = false;
  // Written under lock_, read without it (acquire pairs with the release
  // store in init(): a reader that sees the size sees the slots behind it).
  std::atomic<size_t> size_{initial_slots};
  std::atomic<uint64_t> count_{0};
};

id_registry& global_ids() noexcept;

// The calling thread's id; constructed on first use, freed at thread exit.
struct Id {
  Id();
  ~Id();
  Id(const Id&) = delete;
  Id& operator=(const Id&) = delete;
  // Overwrites the id without touching the registry (tests, special threads).
  void set_unsafe(int id) noexcept { id_ = id; }
  int id_;
};

extern thread_local Id this_id;

}  // namespace detail

// Sizes the registry for the configured worker count; once per process.
void init_ids(int num_threads);

inline int id() noexcept { return detail::this_id.id_; }
inline size_t max_id() noexcept { return detail::global_ids().max_id(); }
inline size_t count() noexcept { return detail::global_ids().count(); }

}  // namespace tq::thread
