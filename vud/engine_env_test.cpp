// After the last test, what the tests retired on the engine is collected.
#include "runtime/sm_test_env.h"

namespace {
::testing::Environment* const engine_env = ::testing::AddGlobalTestEnvironment(new sm::testing::engine_env);
}  // namespace
