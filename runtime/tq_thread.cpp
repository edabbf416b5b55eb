#include "runtime/tq_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/file_descriptor.h"

extern char** environ;

namespace tq::thread {

int set_sched(pthread_t thread, int policy, int priority) noexcept {
  sched_param p{};
  p.sched_priority = priority == highest_priority ? sched_get_priority_max(policy) : priority;
  return pthread_setschedparam(thread, policy, &p);
}

int validate_sched(pthread_t thread, int policy, int priority) noexcept {
  int old_policy = 0;
  sched_param old{};
  if (int err = pthread_getschedparam(thread, &old_policy, &old)) return err;
  if (int err = set_sched(thread, policy, priority)) return err;
  return pthread_setschedparam(thread, old_policy, &old);
}

void join(std::thread& t) {
  blocking_guard g;
  t.join();
}

void set_name(const char* name) noexcept {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s", name);
  (void)pthread_setname_np(pthread_self(), buf);
}

void set_name(const char* prefix, int n) noexcept {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%d", prefix, n);
  (void)pthread_setname_np(pthread_self(), buf);
}

int set_default_stack_size(size_t bytes) noexcept {
#ifdef __SANITIZE_THREAD__
  // The thread sanitizer's pthread_create refuses every thread started
  // without attributes once a default was set (EINVAL): keep glibc's.
  (void)bytes;
  return ENOTSUP;
#endif
  pthread_attr_t a;
  if (int err = pthread_getattr_default_np(&a)) return err;
  int err = pthread_attr_setstacksize(&a, bytes);
  if (!err) err = pthread_setattr_default_np(&a);
  pthread_attr_destroy(&a);
  return err;
}

size_t default_stack_size() noexcept {
  pthread_attr_t a;
  size_t size = 0;
  if (pthread_getattr_default_np(&a) == 0) {
    (void)pthread_attr_getstacksize(&a, &size);
    pthread_attr_destroy(&a);
  }
  return size;
}

}  // namespace tq::thread

namespace tq {

int system(const char* command) {
  blocking_guard g;
  return ::system(command);
}

int run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp: no shell, so nothing in an argument is ever interpreted.
  int err = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (err) {
    errno = err;
    return -1;
  }
  int status = 0;
  for (;;) {
    pid_t r = tq::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
  }
}

namespace {

// Waits for the child, retrying on EINTR: its wait status, or -1.
int reap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
  }
}

// Standard output of one child, split into lines or kept whole.
class output_reader {
 public:
  explicit output_reader(command_output& io) : io_(io) {}

  // Takes one chunk; false once reading must stop (the caller's choice or
  // a limit passed, see over_limit()).
  bool take(const char* p, size_t n) {
    if (!io_.on_line) {
      if (io_.out.size() + n > io_.max_out) return fail();
      io_.out.append(p, n);
      return true;
    }
    while (n > 0) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      const size_t take = nl ? size_t(nl - p) : n;
      if (line_.size() + take > io_.max_line) return fail();
      line_.append(p, take);
      if (!nl) break;
      if (!io_.on_line(line_)) return false;
      line_.clear();
      p = nl + 1;
      n -= take + 1;
    }
    return true;
  }
  // End of output: the last line when it had no newline.
  void finish() {
    if (io_.on_line && !line_.empty() && !over_limit_) (void)io_.on_line(line_);
  }
  bool over_limit() const { return over_limit_; }

 private:
  bool fail() {
    over_limit_ = true;
    return false;
  }
  command_output& io_;
  std::string line_;
  bool over_limit_ = false;
};

}  // namespace

int run_command(const std::vector<std::string>& argv, command_output& io) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  io.out.clear();
  io.err.clear();
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  unique_fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return -1;
  unique_fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The child sees /dev/null, the two pipes and nothing else: descriptors
  // this process opened without O_CLOEXEC (sockets, devices, the log) must
  // not outlive it in a tool that may run for a while.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int err = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!err) err = posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  if (!err) err = posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  if (!err) err = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  if (!err) err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err) {
    errno = err;
    return -1;
  }
  out_w.close();
  err_w.close();

  blocking_guard g;
  output_reader reader(io);
  char buf[16384];
  while (out_r.valid() || err_r.valid()) {
    pollfd pf[2];
    nfds_t n = 0;
    if (out_r.valid()) pf[n++] = {out_r.get(), POLLIN, 0};
    if (err_r.valid()) pf[n++] = {err_r.get(), POLLIN, 0};
    if (::poll(pf, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // nothing sensible to wait on: close both and reap
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (pf[i].revents == 0) continue;
      const bool is_out = pf[i].fd == out_r.get();
      const ssize_t got = ::read(pf[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (is_out) {
          reader.finish();
          out_r.close();
        } else {
          err_r.close();
        }
        continue;
      }
      if (is_out) {
        if (!reader.take(buf, size_t(got))) out_r.close();
      } else if (io.err.size() < io.max_err) {
        io.err.append(buf, std::min(size_t(got), io.max_err - io.err.size()));
      }
    }
  }
  out_r.close();
  err_r.close();
  const int status = reap(pid);
  if (reader.over_limit()) {
    errno = E2BIG;
    return -1;
  }
  return status;
}

pid_t waitpid(pid_t pid, int* status, int options) {
  blocking_guard g;
  return ::waitpid(pid, status, options);
}

}  // namespace tq
