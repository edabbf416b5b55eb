#include "runtime/blocking_guard.h"

namespace tq {

namespace {
blocking_hooks g_hooks;
}

void set_blocking_hooks(blocking_hooks hooks) noexcept { g_hooks = hooks; }
const blocking_hooks& get_blocking_hooks() noexcept { return g_hooks; }

}  // namespace tq
