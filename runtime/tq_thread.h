// Thread helpers: scheduling, and the few calls with which a thread blocks.
//
// Every blocking helper here runs its call inside tq::blocking_guard, so a
// worker's watchdog is suspended and the thread is RCU-offline meanwhile.
// tq::system() hands one string to the shell: use it only for constant
// command lines. A command that carries a path or a name goes through
// tq::run_command(), which executes an argument vector without a shell.
// Scheduling refusals are returned as error numbers; callers decide.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/blocking_guard.h"
#include "runtime/thread_ids.h"

namespace tq::thread {

// Priority value that stands for sched_get_priority_max(policy).
constexpr int highest_priority = -20;

// pthread_setschedparam; returns 0 or its error number.
int set_sched(pthread_t thread, int policy, int priority) noexcept;
// Tells whether the thread may run with policy/priority; always leaves it
// with the policy and priority it had (returns the first error met).
int validate_sched(pthread_t thread, int policy, int priority) noexcept;
// Joins inside a blocking guard.
void join(std::thread& t);

// Names the calling thread for ps/top -H and /proc/self/task/*/comm. The
// kernel keeps at most 15 characters; a longer name is cut there.
void set_name(const char* name) noexcept;
// Names the calling thread "<prefix><n>", e.g. "worker-3".
void set_name(const char* prefix, int n) noexcept;

// The stack size every thread gets that is started without an explicit one
// (std::thread, and the libraries' threads that take the default), from now
// on. A process that locks its memory pays the whole stack of every thread
// in resident memory; the daemon sets this before it starts any thread.
// Returns 0 or an error number (ENOTSUP under the thread sanitizer, whose
// thread creation fails once a default is set).
int set_default_stack_size(size_t bytes) noexcept;
size_t default_stack_size() noexcept;

}  // namespace tq::thread

namespace tq {

// system(3) inside a blocking guard; for constant command lines only.
int system(const char* command);

// Runs argv[0] (looked up in PATH when it has no '/') with the arguments
// as given, no shell, and waits for it. Returns the wait status as
// waitpid() gives it, or -1 with errno set when the child could not start.
int run_command(const std::vector<std::string>& argv);

// What run_command hands back of a child's output. The child gets
// /dev/null as standard input and inherits no descriptor beyond 0, 1, 2.
struct command_output {
  // Each line of standard output without its newline (a last line without
  // one too); returning false stops reading: the pipe is closed, so a
  // child that writes on gets EPIPE or SIGPIPE, and the wait goes on.
  // When empty, standard output goes to `out`.
  std::function<bool(std::string_view line)> on_line;
  std::string out;  // standard output, when on_line is empty
  std::string err;  // standard error, its first max_err bytes
  // Limits on what the child may make this process hold: more output than
  // max_out bytes (whole output), or a line longer than max_line (line by
  // line), stops reading and the call returns -1 with errno E2BIG once the
  // child has ended.
  size_t max_out = size_t(16) << 20;
  size_t max_line = size_t(64) << 10;
  size_t max_err = size_t(4) << 10;
};

// run_command with the child's standard output and error read into `io`
// on the calling thread (inside one blocking guard). Returns the wait
// status, or -1 with errno set when the child could not start, the pipes
// failed, or a limit of `io` was passed.
int run_command(const std::vector<std::string>& argv, command_output& io);

// waitpid(2) inside a blocking guard.
pid_t waitpid(pid_t pid, int* status, int options);

// A condition variable whose waits are blocking-guarded.
class condition_variable : public std::condition_variable {
 public:
  using std::condition_variable::condition_variable;

  void wait(std::unique_lock<std::mutex>& lock) {
    blocking_guard g;
    std::condition_variable::wait(lock);
  }
  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    blocking_guard g;
    std::condition_variable::wait(lock, std::move(pred));
  }
  template <class Clock, class Dur, class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock,
                  const std::chrono::time_point<Clock, Dur>& t, Pred pred) {
    blocking_guard g;
    return std::condition_variable::wait_until(lock, t, std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lock,
                const std::chrono::duration<Rep, Period>& d, Pred pred) {
    blocking_guard g;
    return std::condition_variable::wait_for(lock, d, std::move(pred));
  }
};

}  // namespace tq
