#include "runtime/kaio.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "runtime/blocking_guard.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
// The kernel orders a submission before its completion; the thread
// sanitizer cannot see that hand-over, so it is annotated on the item.
#define TQ_KAIO_HANDOVER_SUBMIT(p) __tsan_release(p)
#define TQ_KAIO_HANDOVER_COMPLETE(p) __tsan_acquire(p)
#else
#define TQ_KAIO_HANDOVER_SUBMIT(p) ((void)(p))
#define TQ_KAIO_HANDOVER_COMPLETE(p) ((void)(p))
#endif

namespace io {

// The worker pool's adapter (kaio_pool.cpp).
kaio::pool_hooks& kaio_default_hooks();

namespace {

long sys_io_setup(unsigned nr_events, aio_context_t* ctx) { return syscall(SYS_io_setup, nr_events, ctx); }
long sys_io_destroy(aio_context_t ctx) { return syscall(SYS_io_destroy, ctx); }
long sys_io_submit(aio_context_t ctx, long nr, iocb** cbs) { return syscall(SYS_io_submit, ctx, nr, cbs); }
long sys_io_getevents(aio_context_t ctx, long min_nr, long nr, io_event* events, timespec* timeout) {
  return syscall(SYS_io_getevents, ctx, min_nr, nr, events, timeout);
}

}  // namespace

kaio kaio::instance_;

kaio::kaio(pool_hooks* hooks, int max_events)
    : hooks_(hooks != nullptr ? hooks : &kaio_default_hooks()),
      max_events_(std::clamp(max_events, 1, default_max_events)),
      epoll_item_(&kaio::run, this) {
  max_in_progress_ = std::min(default_max_in_progress, max_events_);
  fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd_.valid()) {
    LOG_ERROR("%s: failed to create event notification fd: %d", "kaio", errno);
    TQ_ASSERT(fd_.get() >= 0);
  }
}

kaio::~kaio() {
  if (ctx_ != 0) {
    int ret = static_cast<int>(sys_io_destroy(ctx_));
    if (ret != 0) {
      LOG_ERROR("%s: failed to teardown aio: %d", "~kaio", errno);
      TQ_ASSERT(!ret);
    }
  }
}

void kaio::setup_context() {
  std::call_once(ctx_once_, [this] {
    aio_context_t ctx = 0;
    int ret = static_cast<int>(sys_io_setup(static_cast<unsigned>(max_events_), &ctx));
    if (ret != 0) {
      LOG_ERROR("%s: failed to setup aio: %d", "kaio", errno);
      TQ_ASSERT(!ret);
    }
    ctx_ = ctx;
  });
}

void kaio::config(long max_aio_in_progress) {
  long v = std::clamp<long>(max_aio_in_progress, 1, max_events_);
  if (v != max_aio_in_progress)
    LOG_WARN("%s: max_aio_in_progress %ld is outside 1..%d, using %ld", "kaio", max_aio_in_progress,
             max_events_, v);
  std::lock_guard<std::mutex> g(lock_);
  max_in_progress_ = static_cast<int>(v);
}

void kaio::set_event_filter(event_filter f, void* ctx) noexcept {
  filter_ = f;
  filter_ctx_ = ctx;
}

void kaio::submit(item& it) {
  setup_context();
  {
    std::lock_guard<std::mutex> g(lock_);
    // Behind waiting items even when there is room: nothing overtakes.
    if (num_in_progress_ >= max_in_progress_ || !pending_queue_.empty()) {
      pending_queue_.push_back(&it);
      return;
    }
    ++num_in_progress_;
  }
  submit_to_kernel(it);
}

void kaio::submit_to_kernel(item& it) {
  it.cb_.aio_flags |= IOCB_FLAG_RESFD;
  it.cb_.aio_resfd = static_cast<uint32_t>(fd_.get());
  iocb* cbs[1] = {&it.cb_};
  submit_calls_.fetch_add(1, std::memory_order_relaxed);
  TQ_KAIO_HANDOVER_SUBMIT(&it);
  long ret;
  {
    // io_submit may block on the device queue or file-system locks.
    tq::blocking_guard guard;
    ret = sys_io_submit(ctx_, 1, cbs);
  }
  // From here the item may already be completed and reused on another worker.
  if (ret != 1) {
    LOG_ERROR("%s: failed to submit aio: %ld %d", "submit_to_kernel", ret, errno);
    TQ_ASSERT(ret == 1);
  }
}

void kaio::process_pending_queue() {
  item* it = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Every step takes one announced item, whether or not it submits: the
    // pool counted it, so the class counter must give it back.
    if (pending_steps_ > 0) {
      --pending_steps_;
      hooks_->work_consumed();
    }
    if (!pending_queue_.empty() && num_in_progress_ < max_in_progress_) {
      it = pending_queue_.front();
      pending_queue_.pop_front();
      ++num_in_progress_;
    } else if (pending_steps_ == 0) {
      // Under lock_, so a completion announcing new items after this point
      // sets the bit again.
      hooks_->work_done();
    }
  }
  if (it != nullptr) submit_to_kernel(*it);
}

void kaio::run(void* data) { static_cast<kaio*>(data)->collect(); }
void kaio::run(void* data, tq::epoll_item&) { static_cast<kaio*>(data)->collect(); }

void kaio::collect() {
  setup_context();
  // Reset the counter first: a completion after this read signals again, so
  // none is left unseen when the loop below finds nothing.
  uint64_t count;
  ssize_t r = read(fd_.get(), &count, sizeof count);
  (void)r;  // EAGAIN: nothing signalled since the last read
  for (;;) {
    io_event ev[1];
    timespec zero{0, 0};
    getevents_calls_.fetch_add(1, std::memory_order_relaxed);
    long n = sys_io_getevents(ctx_, 1, 1, ev, &zero);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("%s: failed to collect aio completions: %d", "kaio", errno);
      TQ_ASSERT(errno == EINTR);
    }
    process_completions(ev, static_cast<int>(n));
  }
}

void kaio::process_completions(io_event* ev, int n) {
  for (int i = 0; i < n; ++i) {
    auto* it = reinterpret_cast<item*>(static_cast<uintptr_t>(ev[i].data));
    TQ_KAIO_HANDOVER_COMPLETE(it);
    if (filter_ != nullptr) filter_(filter_ctx_, ev[i]);
    it->aio_complete(ev[i]);
  }
  size_t wake = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    num_in_progress_ -= n;
    TQ_ASSERT(num_in_progress_ >= 0);
    // Announce one step per waiting item that is not covered by a step
    // already announced and has room beside the room those steps will take.
    long waiting = static_cast<long>(pending_queue_.size());
    long covered = std::min(pending_steps_, waiting);
    long room = max_in_progress_ - num_in_progress_;
    long k = std::min(waiting - covered, room - covered);
    if (k > 0) {
      pending_steps_ += k;
      hooks_->work_added(static_cast<size_t>(k));
      wake = static_cast<size_t>(k);
    }
  }
  if (wake > 0) hooks_->wake_up_workers(wake);
}

int kaio::max_in_progress() const {
  std::lock_guard<std::mutex> g(lock_);
  return max_in_progress_;
}
int kaio::num_in_progress() const {
  std::lock_guard<std::mutex> g(lock_);
  return num_in_progress_;
}
size_t kaio::num_waiting() const {
  std::lock_guard<std::mutex> g(lock_);
  return pending_queue_.size();
}
long kaio::pending_steps() const {
  std::lock_guard<std::mutex> g(lock_);
  return pending_steps_;
}

}  // namespace io
