// repl::target::ReplAddStatusStore: where a target keeps the record of its
// last finished replica add per (volume, replication set), so that a later
// transfer can resume or report it. The daemon's implementation is the
// system monitor's record file; tests give a map. Called from workers and
// RPC threads; implementations lock for themselves. A failed lookup or
// write is a status, never an exception.
#pragma once

#include <cstdint>

#include "messaging/net_types.h"
#include "runtime/status.h"

namespace repl::target {

struct repl_add_record {
  uint32_t pool_id = 0xFFFFFFFFu;
  uint64_t dev_id = 0;
  uint64_t dest_id = 0;
  uint64_t clone_id = 0;
  uint64_t prev_clone_id = 0;
  uint64_t last_offset = 0;
  uint32_t rset_id = 0xFFFFFFFFu;
  uint32_t finished = 0;
  net::Timestamp ts{};
};

class ReplAddStatusStore {
 public:
  virtual ~ReplAddStatusStore() = default;
  // ok with `found` telling whether a record exists; an error otherwise.
  [[nodiscard]] virtual tq::Status get(uint64_t dev_id, uint32_t rset_id, repl_add_record& out, bool& found) = 0;
  // Stores the record, or removes any record of its (volume, set).
  [[nodiscard]] virtual tq::Status put(const repl_add_record& rec, bool remove) = 0;
};

}  // namespace repl::target
