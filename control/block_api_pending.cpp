// Block API functions whose engine part (the coordinator datastore, the
// target datastores) is not part of this program yet.
// Each answers tq::Status::not_supported where it has a result. Operations
// whose outcome the control plane awaits through a callback (keyed by their
// op id) complete at once through that callback, so that nothing waits for
// an outcome that cannot come. The engine parts replace these functions.
#include "control/block_api.h"
#include "control/engine/repl_context.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "trace/tq_tp.h"

namespace {
constexpr tq::Status pending = tq::Status::not_supported;
}

int32_t block_minor(repl::Context&, cdb::block_state*, int*) { return pending; }
std::vector<std::pair<dm::dev_id, std::vector<std::pair<dm::rset_id, common::VolumeReplStatus>>>>
devices_repl_status(repl::Context&) {
  return {};
}
