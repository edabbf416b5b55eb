#include "runtime/tq_thread.h"

#include <errno.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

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

pid_t waitpid(pid_t pid, int* status, int options) {
  blocking_guard g;
  return ::waitpid(pid, status, options);
}

}  // namespace tq
