/*
 * Turns the engine's reports about queued submissions into worker pool calls, counted under the
 * aio_pending work type.
 */
#include "runtime/kaio.h"
#include "runtime/thread_pool.h"

namespace io {

void kaio::pool_adapter::work_added(size_t n) { pool_.work_added(tq::thread_pool::aio_pending, n); }
void kaio::pool_adapter::work_consumed() { pool_.work_consumed(tq::thread_pool::aio_pending, 1); }
void kaio::pool_adapter::work_done() { pool_.work_done(tq::thread_pool::aio_pending); }
void kaio::pool_adapter::wake_up_workers(size_t n) { pool_.wake_up_workers(static_cast<long>(n)); }

// The process's engine reports to the process's pool.
kaio::pool_hooks& kaio_default_hooks() {
  // Built on first call: kaio::instance_ asks for it during static initialization, when a
  // namespace-scope adapter here might not be constructed yet.
  static kaio::pool_adapter adapter(tq::thread_pool::instance());
  return adapter;
}

}  // namespace io
