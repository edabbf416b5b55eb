/*
 * Replaces a volume's storage with a snapshot in two datastore calls, clone and then migrate,
 * stopping at the first failure.
 */
#include "target/migrate.h"

#include <cinttypes>
#include <cstring>

#include "runtime/dprintf.h"
#include "target/data_store.h"

namespace repl::target {

tq::Status migrate(DataStoreInterface& ds, dm::pool_id pool, dm::dev_id dev, dm::dev_id clone) {
  // Sets bits 60 and 61: volume 5 gives 0x3000000000000005. The id of dev must not have both set
  // already.
  const dm::dev_id tmp = dev | dm::dev_id(0x3000000000000000);
  if (tq::Status st = ds.clone(clone, tmp, false); !st.is_ok()) {
    LOG_INFO("Failed to clone %" PRIu64 " to %" PRIu64 ", error: %d (%s)", clone, dev, errno, strerror(errno));
    return st;
  }
  if (tq::Status st = ds.migrate(pool, tmp, dev); !st.is_ok()) {
    LOG_INFO("Failed to migrate %" PRIu64 " to %" PRIu64 ", error: %d (%s)", tmp, dev, errno, strerror(errno));
    return st;
  }
  return tq::Status::ok;
}

}  // namespace repl::target
