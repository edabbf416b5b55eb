#include "target/repl_add_target_request_base.h"

// The option's default until an engine start sets it.
std::atomic<uint64_t> ReplAddTargetRequestBase::max_outstanding_{3};
