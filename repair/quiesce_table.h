// The states of the quiesce machine and of the snapshot machines built on
// it, and the rows they share (repair/quiesce_request.cpp). Internal to the
// repair library.
#pragma once

#include <cstdint>

#include "runtime/sm.h"
#include "runtime/sm_table.h"

namespace quiesce_states {

enum : uint32_t {
  st_reserve_clone = sm::begin_user_states,
  st_fs_freeze,
  st_fs_frozen,
  st_flush,
  st_wait_version,
  st_quiesce_wait,
  st_wait_timer,
  st_cleanup,
  // The snapshot machines' own.
  st_wait_quiesce,
  st_send_requests,
  st_wait_version_clone,  // a stale answer to the clone pass
};
inline constexpr uint32_t num_quiesce_states = st_cleanup;
inline constexpr uint32_t num_clone_states = st_wait_version_clone;

// Fills the quiesce machine's cells of states start .. last_state.
void build_rows(sm::TransitionTable& t, uint32_t last_state);

}  // namespace quiesce_states
