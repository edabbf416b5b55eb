// Flush batching of a coordinator device on a synthetic clock and timer
// wheel, with a recording stand-in for the flush machinery: which kernel
// flushes run in full, which are answered early or folded into the timer's
// system flush, how failures of system flushes are reported, the
// early-acknowledge threshold and the read-checksum option rules.
#include "coordinator/device_flush.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/coordinator_test_util.h"
#include "coordinator/device.h"
#include "coordinator/request.h"
#include "runtime/dprintf.h"

namespace {

using namespace coordinator_testing;
using Device = repl::coordinator::Device;
using clock_t_ = std::chrono::steady_clock;

// Nothing sets this back between cases: pass and the step "A" only add to it, so time runs forward
// across the whole test program.
clock_t_::time_point fake_now_value{std::chrono::hours(2)};
clock_t_::time_point fake_now() { return fake_now_value; }

// What the device started, in order; system flushes wait for the test.
struct recording_runner : repl::coordinator::flush_runner {
  std::vector<std::string> log;
  // Each callback holds a reference to its device and stays stored after it has run. The device
  // can therefore outlive flush_fx::dev until the runner itself is destroyed.
  std::vector<std::function<void(tq::Status)>> system_flushes;
  void run_flush(Device&, uint32_t flags, uint64_t) override {
    // Nothing is completed here. A test that wants the flush to reply has to call flush_complete
    // itself.
    log.push_back(req::flags(flags).test(req::flag::delay_flush) ? "D" : "F");
  }
  void run_system_flush(Device&, std::function<void(tq::Status)> done) override {
    system_flushes.push_back(std::move(done));
  }
  void reply_kernel(Device&, uint64_t, tq::Status s) override { log.push_back(s == tq::Status::ok ? "R" : "R?"); }
};

struct pool_double : repl::coordinator::page_pool_view {
  uint64_t max = 1000;
  std::atomic<uint64_t> free{1000};
  uint64_t max_allocations() const override { return max; }
  uint64_t free_entries() const override { return free.load(); }
};

// Process-wide settings of the devices, put back after each case.
struct settings_guard {
  // The saved values are read when the guard is constructed, so it has to exist before a test
  // changes any of them. The pointers are not saved but put back to their defaults. read_checksum_
  // is not covered.
  const int count = Device::device_flush_count_high.load();
  const clock_t_::duration period = Device::device_flush_period.load();
  const clock_t_::duration degraded = Device::rset_degraded_timeout_period_.load();
  ~settings_guard() {
    Device::device_flush_count_high.store(count);
    Device::device_flush_period.store(period);
    Device::rset_degraded_timeout_period_.store(degraded);
    Device::flush_runner_.store(nullptr);
    Device::page_pool_.store(nullptr);
    Device::flush_timers = &tq::timer_list::instance;
    Device::flush_now = &clock_t_::now;
  }
};

struct flush_fx {
  // As the first member it is destroyed last, so the device is torn down while the statics still
  // point at the test's wheel and clock.
  settings_guard guard;
  tq::timer_list wheel{&fake_now};
  recording_runner runner;
  pool_double pool;
  std::unique_ptr<test_device> dev;

  flush_fx(FlushMode mode, int count, bool abort, int32_t early_ack_pct, clock_t_::duration degraded_period) {
    wheel.init_without_thread();
    Device::flush_timers = &wheel;
    Device::flush_now = &fake_now;
    Device::flush_runner_.store(&runner);
    // The early-acknowledge threshold is computed from the pool installed at that moment, so the
    // pool must be in place before the device is built.
    Device::page_pool_.store(&pool);
    Device::device_flush_count_high.store(count);
    Device::device_flush_period.store(std::chrono::milliseconds(500));
    Device::rset_degraded_timeout_period_.store(degraded_period);
    cdb::block_state b = volume({record({1, 2, 3}, {1, 2, 3})}, false, 7, 1);
    b.flush_mode = mode;
    b.abort_on_failure = abort;
    b.early_ack_threshold = early_ack_pct;
    dev = std::make_unique<test_device>(b);
  }
  // The device is shut down and released before the wheel, because its flush timer is queued
  // there.
  ~flush_fx() {
    dev->dev->shutdown();
    dev.reset();
    wheel.shutdown();
  }
  Device& d() { return *dev->dev; }
  // The wheel runs every slot up to a little after `by` from now.
  void pass(clock_t_::duration by) {
    fake_now_value += by;
    // Only the wheel gets the extra 20 ms. The clock stays at exactly `by`, so the margin does not
    // add up over several steps.
    wheel.advance(fake_now_value + std::chrono::milliseconds(20));
  }
};

// Steps: "K" a kernel flush, "T" the flush period passes on the wheel,
// "S0" / "S-5" the oldest running system flush completes with that status,
// "C0=x" a flush request replies 0 and must report x, "A<n>" the clock
// moves n seconds without the wheel, "G" the first set degrades.
std::vector<std::string> split_steps(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> v;
  for (std::string t; in >> t;) v.push_back(t);
  return v;
}

// Each row replays its steps on a new fixture, so counters, timer and last status start fresh. The
// order of the runner's log then shows how each kernel flush was handled.
TEST(DeviceFlush, Batching) {
  struct row {
    const char* name;
    FlushMode mode;
    int count;
    bool abort;
    int32_t early_ack;
    clock_t_::duration degraded_period;
    const char* steps;
    const char* started;  // what the kernel flushes started, in order
    int system_flushes;
  };
  using std::chrono::seconds;
  const clock_t_::duration none{0};
  // With count 3 the first two flushes raise the counter to 1 and 2 and are answered; the third
  // reaches 3 and runs in full, and S0 resets the counter to 0. In the row with a grace period of
  // 10 s, flushes 0 s and 9 s after the set degraded are delayed, while the one at 11 s is not. In
  // the last row two periods pass while the first system flush runs; they only arm the timer
  // again, so the period after S0 starts the second and last one.
  const row rows[] = {
      {"strict never delays", FlushMode::strict, 3, false, 0, none, "K K K T", "F F F", 0},
      {"delayed, count 3: two answered at once, the third in full, again after the system flush", FlushMode::delayed,
       3, false, 0, none, "K K K T S0 K K K", "R R F R R F", 1},
      {"delayed with an early-ack threshold: folded flushes carry delay_flush", FlushMode::delayed, 3, false, 25, none,
       "K K K", "D D F", 0},
      {"count 1: no flush is delayed", FlushMode::delayed, 1, false, 0, none, "K K T", "F F", 0},
      {"skip: never counted, never arms the timer", FlushMode::skip, 3, false, 0, none, "K K K K T", "R R R R", 0},
      {"abort_on_failure never delays", FlushMode::delayed, 3, true, 0, none, "K K T", "F F", 0},
      {"an unknown flush mode runs in full", FlushMode(2), 3, false, 0, none, "K K", "F F", 0},
      {"a failed system flush stops delaying until a flush succeeds, which reports it once", FlushMode::delayed, 3,
       false, 0, none, "K T S-5 K K C0=-5 K C0=0 K", "R F F R R", 1},
      {"a degraded set with no grace period: no delay", FlushMode::delayed, 3, false, 0, none, "G K K", "F F", 0},
      {"a degraded set delays only within the period after it degraded", FlushMode::delayed, 5, false, 0, seconds(10),
       "G K A9 K A2 K", "R R F", 0},
      {"the timer fires while the system flush runs: armed again, one flush at a time", FlushMode::delayed, 10, false,
       0, none, "K T K T T S0 T", "R R", 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    flush_fx f(r.mode, r.count, r.abort, r.early_ack, r.degraded_period);
    uint64_t unique = 1;
    // Index of the oldest system flush not yet completed. Completed ones stay in the vector, so
    // its size is the total started, which the row checks at the end.
    size_t next_system = 0;
    testing::internal::CaptureStderr();
    for (const std::string& s : split_steps(r.steps)) {
      SCOPED_TRACE(s);
      if (s == "K") {
        f.d().process_flush(0, unique++);
      } else if (s == "T") {
        f.pass(std::chrono::milliseconds(500));
      } else if (s[0] == 'S') {
        ASSERT_LT(next_system, f.runner.system_flushes.size());
        f.runner.system_flushes[next_system++](tq::Status(std::stoi(s.substr(1))));
      } else if (s[0] == 'C') {
        const auto eq = s.find('=');
        // "C0=-5" splits at the equals sign: the flush completes with 0 and must report -5. That
        // exchange also leaves 0 as the last status, so the next kernel flush is delayed again.
        EXPECT_EQ(int32_t(f.d().flush_complete(tq::Status(std::stoi(s.substr(1, eq - 1))))),
                  std::stoi(s.substr(eq + 1)));
      } else if (s[0] == 'A') {
        // The wheel is left alone on purpose: running it over 9 s would fire the 500 ms timer and
        // start a system flush, where the row expects none.
        fake_now_value += seconds(std::stoi(s.substr(1)));
      } else if (s == "G") {
        f.d().update_rset_state(0, false);
      }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    std::string started;
    for (const std::string& x : f.runner.log) started += (started.empty() ? "" : " ") + x;
    EXPECT_EQ(started, r.started);
    EXPECT_EQ(int(f.runner.system_flushes.size()), r.system_flushes);
    // The device counts a timer firing only when it starts a system flush, not when it arms the
    // timer again, so its count must equal the number the runner received.
    EXPECT_EQ(f.d().flush_timer_count(), r.system_flushes);
    // The expected warning is derived from the steps: rows with S-5 must log it and the others
    // must not.
    const bool failed = std::string(r.steps).find("S-5") != std::string::npos;
    EXPECT_EQ(err.find("SystemFlush failed with status -5 for dev 42") != std::string::npos, failed) << err;
    // Strict mode is turned down before enqueue_flush is reached, and skip mode returns from it
    // before the timer is armed.
    if (r.mode == FlushMode::skip || r.mode == FlushMode::strict) {
      EXPECT_FALSE(f.d().flush_timer_active());
    }
  }
}

// Exactly one of the two completions must fail in every row. A thread that brings -5 reports it
// itself and stores it without the unreported mark, so the other thread's 0 stays a success. With
// an earlier failure both bring 0, and only the first exchange sees the mark.
TEST(DeviceFlush, ConcurrentCompletionsReportAFailureOnce) {
  // Each round: two flush requests reply at once; with `earlier`, a failed
  // system flush waits to be reported as well.
  struct row {
    const char* name;
    int32_t a, b;
    bool earlier;
  };
  const row rows[] = {
      {"-5 and 0", -5, 0, false},
      {"0 and -5", 0, -5, false},
      {"0 and 0 after a failed system flush", 0, 0, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    flush_fx f(FlushMode::delayed, 3, false, 0, clock_t_::duration(0));
    testing::internal::CaptureStderr();
    for (int round = 0; round < 300; ++round) {
      // Depending on which exchange came last, a round can end with -5 stored. Each round starts
      // again from ok, since a kernel flush is delayed only in that state.
      f.d().set_last_flush_status(0);
      if (r.earlier) {
        // The kernel flush is the first counted, below the limit of 3, so it arms the timer. The
        // period then starts a system flush, and failing the newest one leaves the unreported
        // failure and sets the counter back to 0.
        f.d().process_flush(0, 1);
        f.pass(std::chrono::milliseconds(500));
        f.runner.system_flushes.back()(tq::Status(-5));
      }
      std::atomic<int> go{0};
      std::atomic<int> failures{0};
      auto complete = [&](int32_t s) {
        // Both threads spin until the other has arrived, so that the two exchanges come as close
        // together as possible. The rounds repeat this to get both orders.
        go.fetch_add(1);
        while (go.load() < 2) {
        }
        if (f.d().flush_complete(tq::Status(s)) != tq::Status::ok) failures.fetch_add(1);
      };
      std::thread t1(complete, r.a), t2(complete, r.b);
      t1.join();
      t2.join();
      ASSERT_EQ(failures.load(), 1) << "round " << round;
    }
    (void)testing::internal::GetCapturedStderr();
  }
}

TEST(DeviceFlush, EarlyAcknowledge) {
  // 1000 pages of 4096 bytes at 25% give 1024000 bytes, which is 250 pages. Percentages outside 0
  // to 100 are clamped first, so -3 counts as 0 and 1000 as 100.
  EXPECT_EQ(repl::coordinator::early_ack_bytes(1000, 25), 1024000u);
  EXPECT_EQ(repl::coordinator::early_ack_bytes(1000, 0), 0u);
  EXPECT_EQ(repl::coordinator::early_ack_bytes(1000, -3), 0u) << "a negative percentage from the control plane";
  EXPECT_EQ(repl::coordinator::early_ack_bytes(1000, 1000), 1000u * 4096u) << "at most the whole pool";
  struct row {
    const char* name;
    int32_t pct;
    uint64_t free;
    bool early;
  };
  const row rows[] = {
      {"25%: 250 pages in use is the limit", 25, 750, true},
      {"25%: one page more is too much", 25, 749, false},
      {"0%: only while no page is in use", 0, 1000, true},
      {"0%: one page in use", 0, 999, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    flush_fx f(FlushMode::delayed, 3, false, r.pct, clock_t_::duration(0));
    // The threshold depends on the pool's size and not on its free pages, so these can change
    // after the device is built. With 750 free, 250 pages or 1024000 bytes are in use, exactly the
    // limit; with 749 free it is 1028096 bytes and too much.
    f.pool.free.store(r.free);
    EXPECT_EQ(f.d().can_early_ack(), r.early);
  }
  {
    flush_fx f(FlushMode::delayed, 3, false, 25, clock_t_::duration(0));
    // The device keeps the threshold computed while the pool was there, so the refusal comes from
    // the absent pool alone.
    Device::page_pool_.store(nullptr);
    EXPECT_FALSE(f.d().can_early_ack()) << "no pool, no early acknowledgement";
  }
}

TEST(DeviceFlush, RuntimeOptions) {
  struct row {
    bool coordinator, target, before, after, warn;
  };
  // Turning the coordinator checksum off is accepted whatever the target does; turning it on needs
  // the target's as well. A refused change keeps the old value, so the two refused rows start from
  // false and from true.
  const row rows[] = {
      {false, false, true, false, false},
      {false, true, true, false, false},
      {true, true, false, true, false},
      {true, false, false, false, true},
      {true, false, true, true, true},
  };
  settings_guard guard;
  // The guard does not cover the checksum flag or the log level, so both are saved here and put
  // back at the end.
  const bool saved = Device::read_checksum_.load();
  const unsigned level = tq::curr_log_level.load();
  tq::set_log_level(tq::LOG_WARN);
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "coordinator " << r.coordinator << " target " << r.target << " before "
                                    << r.before);
    Device::read_checksum_.store(r.before);
    runtime_config conf;
    conf.read_chksum_coordinator = r.coordinator;
    conf.read_chksum_target = r.target;
    conf.device_flush_count_high = 7;
    conf.device_flush_period = std::chrono::milliseconds(250);
    conf.rset_degraded_timeout_period = std::chrono::seconds(30);
    testing::internal::CaptureStderr();
    Device::set_device_runtime_config(conf);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Device::read_checksum_.load(), r.after);
    EXPECT_EQ(err.find("level=WARN msg=\"set_device_runtime_config: cannot enable coordinator read checksum, target "
                       "read checksum is off\"") != std::string::npos,
              r.warn)
        << err;
    // These three are stored before the checksum rule is checked, so they must take effect in the
    // refused rows too.
    EXPECT_EQ(Device::device_flush_count_high.load(), 7);
    EXPECT_EQ(Device::device_flush_period.load(), std::chrono::milliseconds(250));
    EXPECT_EQ(Device::rset_degraded_timeout_period_.load(), std::chrono::seconds(30));
  }
  tq::set_log_level(level);
  Device::read_checksum_.store(saved);
}

}  // namespace
