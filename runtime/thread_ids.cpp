#include "runtime/thread_ids.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"

namespace tq::thread {
namespace detail {

int id_registry::take(pthread_t self) {
  std::lock_guard g(lock_);
  const size_t n = size_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    if (slots_[i] == 0) {
      slots_[i] = self;
      count_.fetch_add(1, std::memory_order_relaxed);
      return static_cast<int>(i);
    }
  }
  LOG_ERROR("too many threads created");
  abort();
}

void id_registry::give_back(pthread_t self) {
  std::lock_guard g(lock_);
  pthread_t* end = slots_ + size_.load(std::memory_order_relaxed);
  pthread_t* it = std::find(slots_, end, self);
  TQ_ASSERT(it != end);
  *it = 0;
  count_.fetch_sub(1, std::memory_order_relaxed);
}

void id_registry::init(int num_threads) {
  std::lock_guard g(lock_);
  if (init_done_) return;
  init_done_ = true;
  const int n = std::clamp(num_threads, min_num_threads, max_num_threads);
  size_t want = static_cast<size_t>(n + dynamic_ids());
  // A small configuration must not drop slots that threads started before
  // the engine already hold: keep everything up to the highest one in use.
  const size_t cur = size_.load(std::memory_order_relaxed);
  for (size_t i = cur; i > want; --i) {
    if (slots_[i - 1] != 0) {
      want = i;
      break;
    }
  }
  size_.store(want, std::memory_order_release);
}

id_registry& global_ids() noexcept {
  // Never destroyed: threads may give their ids back during process exit,
  // after static destructors would have run.
  static id_registry* ids = new id_registry;
  return *ids;
}

Id::Id() : id_(global_ids().take(pthread_self())) {}
Id::~Id() { global_ids().give_back(pthread_self()); }

thread_local Id this_id;

}  // namespace detail

void init_ids(int num_threads) { detail::global_ids().init(num_threads); }

}  // namespace tq::thread
