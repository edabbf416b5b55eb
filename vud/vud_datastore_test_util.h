// Test helpers for the native-volume datastore's tests that reach into the
// store: a pool made full (its reserve raised over its size) and back, a
// child test process for kill -9 rigs, and the offline checker's verdict on
// a stopped pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vud_testing {

// Raises pool `pid`'s reserve over its size (no volume has room) or gives
// it back.
void set_pool_full(void* store, uint32_t pid, bool full);

// Whether the journal device has been written (not necessarily flushed)
// up to the newest commit of volume `vid`: what a kill of the process keeps.
bool journal_written_through(void* store, uint64_t vid);

// Starts the test `test` of this program in a fresh child process with
// `env`=`value` set and `report_fd` as its descriptor 3; its pid.
pid_t spawn_child_test(const std::string& test, const char* env, const std::string& value, int report_fd);

// What tq-vudck --pool --reach finds wrong with the stopped pool on `pool`
// read through the journal on `journal` (blocks set that nothing reaches,
// reached blocks left free, a wrong count of blocks in use); empty when the
// pool is clean.
std::vector<std::string> pool_problems(const std::string& pool, const std::string& journal);

}  // namespace vud_testing
