#include "runtime/tq_rcu.h"

#include <pthread.h>

#include <atomic>

#include "runtime/tq_thread.h"

namespace tq::rcu {

#ifdef TQ_RCU_TSAN
char tsan_grace_token;
#endif

}  // namespace tq::rcu

#ifdef TQ_RCU_TSAN
// liburcu is not built with the thread sanitizer: its internal ordering is
// invisible to it, so races reported inside it are not ours. Our side of
// each hand-over is annotated above.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:liburcu-cds.so\n"
         "called_from_lib:liburcu-qsbr.so\n"
         "called_from_lib:liburcu-common.so\n"
         "race:liburcu-cds.so\n"
         "race:liburcu-qsbr.so\n"
         "race:liburcu-common.so\n";
}
#endif

namespace tq::rcu {

namespace {

// Per-thread registration record. Registering twice would put the thread's
// reader record on liburcu's list twice and corrupt it, so both paths share
// this record. liburcu cannot register a thread's deferred-free queue again
// once that queue was used, so the queue stays registered until the thread
// ends (it is drained when the thread unregisters). Touched only by its own
// thread.
struct thread_record {
  bool registered = false;        // a QSBR reader, by either path
  bool on_demand = false;         // by ensure_thread_registered: undone at exit
  bool defer_registered = false;  // liburcu's deferred-free queue
  ~thread_record() {
    // A thread that ended cannot be reading: leaving it on the reader list
    // (also when it registered explicitly and forgot to unregister) would
    // stop every later grace period.
    if (registered) unregister_thread();
    if (defer_registered) rcu_defer_unregister_thread();
  }
};

thread_local thread_record t_record;

// Installed once by the state-machine engine before other threads retire
// objects; relaxed is enough for readers that run after that installation
// was published by thread creation, acquire covers the rest.
std::atomic<callback_sink> g_sink{nullptr};

struct fallback_callback : rcu_head {
  explicit fallback_callback(std::function<void()>&& f) : rcu_head{}, fn(std::move(f)) {}
  std::function<void()> fn;
};

void run_fallback(rcu_head* head) {
  auto* cb = static_cast<fallback_callback*>(head);
  tsan_reclaim();
  cb->fn();
  delete cb;
}

}  // namespace

void register_thread() {
  thread_record& rec = t_record;
  TQ_ASSERT(!rec.registered);
  if (!rec.defer_registered) {
    // liburcu starts its deferred-free thread when a first queue registers,
    // and a new thread takes its creator's name: this thread carries the
    // name of that role meanwhile (once per thread, three system calls).
    char name[16] = {};
    const bool named = pthread_getname_np(pthread_self(), name, sizeof name) == 0;
    if (named) tq::thread::set_name("rcu-defer");
    int ret = rcu_defer_register_thread();
    if (named) tq::thread::set_name(name);
    TQ_ASSERT(ret == 0);
    rec.defer_registered = true;
  }
  rcu_register_thread();
  rec.registered = true;
}

void unregister_thread() {
  thread_record& rec = t_record;
  TQ_ASSERT(rec.registered);
  tsan_quiescent();
  rcu_unregister_thread();
  // What this thread retired is freed now, as unregistering the queue would.
  rcu_defer_barrier_thread();
  rec.registered = false;
  rec.on_demand = false;
}

void ensure_thread_registered() {
  thread_record& rec = t_record;
  if (rec.registered) return;
  register_thread();
  rec.on_demand = true;
}

bool is_registered() noexcept { return t_record.registered; }

callback_sink set_callback_sink(callback_sink sink) noexcept {
  return g_sink.exchange(sink, std::memory_order_acq_rel);
}

void schedule_callback(std::function<void()> fn) {
  if (!fn) return;
  if (callback_sink sink = g_sink.load(std::memory_order_acquire)) {
#ifdef TQ_RCU_TSAN
    tsan_quiescent();
    sink([f = std::move(fn)] {
      tsan_reclaim();
      f();
    });
#else
    sink(std::move(fn));
#endif
    return;
  }
  // call_rcu only reads its default queue under the (empty, for QSBR) read
  // lock, so unregistered callers are safe; the queue is never freed.
  auto* cb = new fallback_callback(std::move(fn));
  tsan_quiescent();
  call_rcu(cb, run_fallback);
}

}  // namespace tq::rcu
