#include "runtime/blocking_guard.h"

#include <atomic>
#include <forward_list>
#include <mutex>

namespace tq {

namespace {

const blocking_hooks no_hooks;

// The pair in force. Each pair ever installed stays in kept(), so a guard
// that began under an earlier pair still reads it whole when it ends. The
// pool installs one pair; tests install and restore a few.
std::atomic<const blocking_hooks*> g_hooks{&no_hooks};
std::mutex g_kept_mutex;

// Built on first use and never destroyed: a set from another file's static
// initialisation finds it, and guards run by other files' static
// destructors at exit still read their pair.
std::forward_list<blocking_hooks>& kept() {  // g_kept_mutex held
  static auto* k = new std::forward_list<blocking_hooks>;
  return *k;
}

}  // namespace

void set_blocking_hooks(blocking_hooks hooks) noexcept {
  if (hooks.enter == nullptr && hooks.leave == nullptr) {
    g_hooks.store(&no_hooks, std::memory_order_release);
    return;
  }
  std::lock_guard lk(g_kept_mutex);
  auto& list = kept();
  for (const blocking_hooks& k : list) {
    if (k.enter == hooks.enter && k.leave == hooks.leave) {
      g_hooks.store(&k, std::memory_order_release);
      return;
    }
  }
  list.push_front(hooks);
  g_hooks.store(&list.front(), std::memory_order_release);
}

const blocking_hooks& get_blocking_hooks() noexcept { return *g_hooks.load(std::memory_order_acquire); }

}  // namespace tq
