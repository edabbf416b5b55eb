// Engine start-up: the process-wide runtime start (once per process; its
// threads are never stopped) and block_init, which checks the node's volume
// limit and builds the runtime context.
#include <curl/curl.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "control/block_api.h"
#include "control/engine/repl_context.h"
#include "control/system_monitor.h"
#include "coordinator/shm_pool.h"
#include "fsstore/writeback.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/kaio.h"
#include "runtime/req_sched.h"
#include "runtime/sm.h"
#include "runtime/stacktrace.h"
#include "runtime/thread_ids.h"
#include "runtime/thread_pool.h"
#include "runtime/timer.h"
#include "runtime/tq_assert.h"
#include "runtime/tq_thread.h"
#include "target/repl_add_target_request_base.h"
#include "trace/tq_tp.h"
#include "vud/vud_callbacks.h"

namespace {

constexpr unsigned long max_local_volumes = 512;

// The engine cannot run on with a failed allocation; a core is more useful
// than an exception thrown through code that never expects one.
void mem_alloc_failed() { abort(); }

void sigquit_handler(int) {}

void setup_signal_handler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  int ret = sigaction(sig, &sa, nullptr);
  TQ_ASSERT(ret == 0);
}

tq::thread_pool::options pool_options(const runtime_config& o) {
  tq::thread_pool::options p;
  p.num_threads = o.num_threads;
  p.num_cpu_threads = o.num_cpu_threads;
  p.num_io_threads = o.num_io_threads;
  p.num_high_cos_threads = o.num_high_cos_threads;
  p.num_low_cos_threads = o.num_low_cos_threads;
  p.watchdog_expiry = std::chrono::duration_cast<std::chrono::seconds>(o.watchdog_expiry);
  p.abort_on_watchdog_expiry = o.abort_on_watchdog_expiry;
  return p;
}

StateMachine::options sm_options(const runtime_config& o) {
  StateMachine::options s;
  s.sm_timeout = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(o.sm_warn_timeout).count());
  s.sm_abort_timeout =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(o.sm_abort_timeout).count());
  s.num_sms = o.num_sms;
  return s;
}

std::once_flag runtime_started;

// The runtime runs for the life of the process. At exit it stops in the
// reverse order of its start, before the static objects it lives in are
// destroyed under its running threads (registered after them, so it runs
// first).
// It runs on a thread of its own: the exiting thread's thread-local state
// (the engine's per-thread id cache among it) is already gone.
void stop_runtime_at_exit() {
  std::thread([] {
    tq::thread::set_name("runtime-stop");
    ::StateMachine::shutdown();
    tq::thread_pool::instance().shutdown();
    tq::timer_list::instance.shutdown();
  }).join();
}

// Set while an engine runs or is being started: a second start over the same
// write log, ports and driver device would corrupt both engines.
std::atomic<bool> engine_claimed{false};

}  // namespace

namespace tq {

// The runtime's singletons start once per process, in this order (each needs
// the ones before it), and run until the process ends: a start after a
// failed one finds them running.
void init_runtime(const runtime_config& options, std::shared_ptr<ClusterInterface> cluster,
                  const std::vector<pool_status>& pools) {
  std::call_once(runtime_started, [&] {
    // Before any thread that might use it exists: libcurl's global start is
    // not thread-safe. A failure leaves only the HTTP-based alerts without
    // a transport; the engine runs on.
    if (CURLcode c = curl_global_init(CURL_GLOBAL_ALL); c != CURLE_OK)
      LOG_ERROR("%s: curl_global_init failed: %d", "init_runtime", static_cast<int>(c));
    setup_signal_handler(SIGQUIT, &sigquit_handler);
    int r = install_stack_dump_handler();
    TQ_ASSERT(r == 0);
    // Besides the workers, threads of the daemon's own hold ids for their
    // life: the timer, the messenger's I/O thread, the monitor's recorder,
    // the timestamp map's two flush threads, the log's replay reader, and
    // the RPC server's threads while they serve.
    constexpr int daemon_threads = 8;
    thread::init_ids(options.num_threads + daemon_threads);
    io::kaio::instance_.config(options.max_aio_in_progress);
    Checksum::set_instance(options.chksum_type, options.debug_level == DebugLevel::pedantic);
    timer_list::instance.init();
    // The workers run the writeback list's log writes, the native store's
    // completions, the engine's machines, native AIO's submissions and
    // completions, and the requests the messenger schedules; without these
    // sources none of them ever runs. The AIO completion descriptor exists
    // from construction; the kernel context is still made on first use. The
    // native store's handler is idle on a node of the file-system store.
    repl::target::tqv::CallbackHandler::init();
    thread_pool::instance().set_work_sources(work_sources{&io::writeback_list::instance_,
                                                          repl::target::tqv::CallbackHandler::instance(),
                                                          &::StateMachine::engine_, &io::kaio::instance_,
                                                          &req::RequestScheduler::instance()});
    thread_pool::instance().init(pool_options(options));
    // Settings and pool classes; the list runs once the datastore binds it.
    io::writeback_list::instance_.init_conf(options, pools);
    ::StateMachine::init(sm_options(options));
    std::atexit(&stop_runtime_at_exit);
  });
  // Options a restart may change take effect on every start.
  ReplAddTargetRequestBase::max_outstanding_.store(options.repl_add_outstanding, std::memory_order_relaxed);
  ReplAddTargetRequestBase::max_extents_to_query_.store(ReplAddTargetRequestBase::extents_to_query_from_env(),
                                                        std::memory_order_relaxed);
  // Every start hands the monitor the new callback interface; it keeps one
  // recorder thread for the process.
  if (int m = SystemMonitor::instance()->start(std::move(cluster)); m != 0)
    LOG_ERROR("%s: system monitor start failed: %d", "init_runtime", m);
}

}  // namespace tq

std::pair<int32_t, context_ptr> block_init(net::node_id identity, const runtime_config& options,
                                           const cdb::ClusterState& state, const config::Storage& storage,
                                           const std::string& shm_name, uint32_t context_id,
                                           std::shared_ptr<ClusterInterface> cluster) {
  tracepoint(tq, block_init, state.version, identity, state.nodes.size(), state.nodes.data(), storage.base_dir.c_str(),
             context_id);
  // Refused before anything else: the running engine must stay untouched.
  bool expected = false;
  if (!engine_claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    LOG_ERROR("%s: an engine is already running or starting", "block_init");
    return {tq::Status(tq::Status::busy).value(), nullptr};
  }
  auto fail = [](int32_t status) -> std::pair<int32_t, context_ptr> {
    engine_claimed.store(false, std::memory_order_release);
    return {status, nullptr};
  };

  // The node list is indexed by node id and must describe this node: an
  // engine that does not know its own pools cannot serve them.
  if (identity.val_ >= state.nodes.size()) {
    LOG_ERROR("%s: node %u has no record among the %zu nodes given", "block_init", identity.val_,
              state.nodes.size());
    return fail(tq::Status::invalid_value);
  }
  std::set_new_handler(&mem_alloc_failed);
  tq::init_runtime(options, cluster, state.nodes[identity.val_].pool_status_list);

  unsigned long attached = 0;
  for (const cdb::block_state& v : state.devices) {
    tracepoint(tq, block_init_n, &v);
    for (const cdb::repl_set& set : v.repl_sets) tracepoint(tq, block_init_n_rset, v.version, &v, &set);
    if (v.mounted_on == identity && !v.no_device) ++attached;
  }
  LOG_INFO("Number of locally attached volumes: %lu", attached);
  if (attached > max_local_volumes) {
    LOG_ERROR("Failed to start ve-zirevoz: Only %d can be attached locally, found %lu",
              static_cast<int>(max_local_volumes), attached);
    return fail(-7);
  }

  LOG_INFO("Processing shared memory %s", shm_name.c_str());
  // The pool outlives the engine: a repeated start keeps the one it opened.
  shm::buf_pool& pool = shm::buf_pool::instance_;
  if (const int rc = pool.init(shm::buf_pool::version_, options, shm_name.c_str(), false, false); rc != 0) {
    LOG_ERROR("%s: shared memory %s failed to open: %d", "block_init", shm_name.c_str(), rc);
    return fail(rc);
  }
  if (!pool.scan_done())
    LOG_WARN("shared memory %s holds the write log of an earlier run; it hands out no pages until the "
             "coordinator has replayed that log when it goes live",
             shm_name.c_str());
  LOG_INFO("Finished processing shared memory");

  auto [status, ctx] = repl::Context::make(identity, options, state, storage, std::move(cluster), context_id);
  if (status != 0) return fail(status);
  return {0, context_ptr(ctx.release())};
}

// The claim goes with the engine: only a context that is gone lets a later
// BlockInit start again.
void context_deleter::operator()(repl::Context* ctx) const noexcept {
  if (!ctx) return;
  delete ctx;
  engine_claimed.store(false, std::memory_order_release);
}
