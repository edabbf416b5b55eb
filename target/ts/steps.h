// Named steps of the timestamp map's passes that write files (checkpoint,
// flush to level 1, merge into level 0, folding the levels at start-up).
// A pass calls at_step as it completes each step; tests install a hook to
// stop the process there and check what a restart finds. Without a hook a
// step costs one relaxed load. Any thread; the hook must be thread-safe.
#pragma once

namespace ts {

using step_hook = void (*)(const char* step);

// Installs `fn` (null removes it); the previous hook.
step_hook set_step_hook(step_hook fn);
void at_step(const char* step);

}  // namespace ts
