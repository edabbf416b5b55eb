// The end of a test program that runs machines on the engine.
//
// Tests step the engine themselves (sm_test_util.h) and the program ends
// without a last scan: objects retired and callbacks deferred since the
// previous one would be left behind. A program that links one
// engine_env_test.cpp registers engine_env, which after the last test does
// what the engine's stop does: deletes them and runs them, on the main
// thread, while nothing runs machines any more.
#pragma once

#include <gtest/gtest.h>

#include "runtime/sm.h"

namespace sm::testing {

class engine_env : public ::testing::Environment {
 public:
  void TearDown() override { StateMachine::engine_.shutdown_gc(); }
};

}  // namespace sm::testing
