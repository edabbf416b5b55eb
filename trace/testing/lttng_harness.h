// A private LTTng session daemon for tests: a mount namespace of its own
// (private tmpfs over the daemon's run directory and over /dev/shm), so that
// several tests, or a daemon of the host, never share sockets, lock files or
// shared memory; the copies of loop-backed file systems it began with are
// unmounted there, so that it pins no other test's loop device. Every
// command of a test (the session daemon, the lttng client, the probe
// program) is started inside that namespace; trace output goes to a
// temporary directory that the harness removes.
//
// Needs root (mount namespaces), lttng, lttng-sessiond and babeltrace2;
// `unavailable()` says why not, for GTEST_SKIP. Every wait is bounded by a
// deadline; a command past its deadline is killed. Test-only, one thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tq::trace::testing {

using std::chrono::milliseconds;

struct RunResult {
  int status = -1;  // exit code; 128 + signal when killed; -1 when it could not run
  std::string out;  // standard output and standard error, interleaved
};

inline std::string find_in_path(const std::string& prog) {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string cand = p.substr(start, end - start) + "/" + prog;
    if (access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return {};
}

// The directory of the running test program, where the build puts the
// probe programs beside it.
inline std::string self_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

namespace detail {

// A descriptor that polls readable when the process ends (also for a
// process that is not our child).
inline int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

inline int64_t ms_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : left;
}

// Waits for `pid` to end by the deadline, killing it at the deadline.
inline int reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int pfd = pidfd_open(pid);
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(ms_left(deadline))) == 0) kill(pid, SIGKILL);
    close(pfd);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace detail

// A started child with a pipe to its standard input and one from its output.
struct Child {
  Child() = default;
  Child(Child&& o) noexcept : pid(o.pid), in(o.in), out(o.out), buffered(std::move(o.buffered)) {
    o.pid = o.in = o.out = -1;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string buffered;

  // Reads output until `text` has appeared or the deadline passes.
  bool wait_for(const std::string& text, milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffered.find(text) == std::string::npos) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(detail::ms_left(deadline))) <= 0) return false;
      char buf[4096];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return false;
      buffered.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Closes its input (the probe program's signal to leave), collects the
  // rest of its output and its status.
  RunResult finish(milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (in >= 0) close(in), in = -1;
    for (;;) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(detail::ms_left(deadline))) <= 0) break;
      char buf[4096];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) break;
      buffered.append(buf, static_cast<size_t>(n));
    }
    close(out);
    out = -1;
    RunResult r;
    r.status = detail::reap(pid, deadline);
    r.out = std::move(buffered);
    pid = -1;
    return r;
  }

  ~Child() {
    if (pid > 0) finish(milliseconds(2000));
  }
};

class PrivateLttng {
 public:
  // Why this machine cannot run the harness, or empty when it can.
  static std::string unavailable() {
    if (geteuid() != 0) return "needs root for a private mount namespace";
    for (const char* tool : {"lttng", "lttng-sessiond", "babeltrace2"}) {
      if (find_in_path(tool).empty()) return std::string(tool) + " is not installed";
    }
    return {};
  }

  PrivateLttng() {
    char tmpl[] = "/tmp/tq_trace_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    env_ = {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin"),
            "HOME=" + dir_, "LTTNG_HOME=" + dir_,
            // A loaded machine may take more than the default 3 s to register
            // a program; the tests need it registered before main runs.
            "LTTNG_UST_REGISTER_TIMEOUT=20000"};
    // A sanitizer build's settings (suppressions, where reports go) hold for
    // the programs started here too.
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = getenv(name)) env_.push_back(std::string(name) + "=" + v);
    error_ = make_namespace();
  }

  ~PrivateLttng() {
    stop_sessiond();
    if (ns_fd_ >= 0) close(ns_fd_);
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  PrivateLttng(const PrivateLttng&) = delete;
  PrivateLttng& operator=(const PrivateLttng&) = delete;

  // Adds "NAME=value" to the environment of commands started from now on.
  void add_env(const std::string& entry) { env_.push_back(entry); }

  // Empty when the namespace is ready; else what failed.
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }

  // Starts the session daemon; `--daemonize` returns once it accepts clients.
  std::string start_sessiond() {
    RunResult r = run({"lttng-sessiond", "--daemonize", "--no-kernel"}, milliseconds(20000));
    if (r.status != 0) return "lttng-sessiond failed: " + r.out;
    RunResult pid = run({"cat", "/var/run/lttng/lttng-sessiond.pid"});
    sessiond_pid_ = pid.status == 0 ? atoi(pid.out.c_str()) : -1;
    if (sessiond_pid_ <= 0) return "no session daemon pid: " + pid.out;
    RunResult check = run({"lttng", "list"});
    if (check.status != 0) return "session daemon does not answer: " + check.out;
    return {};
  }

  // Creates the session `name` writing to `output`, enables the user-space
  // events `events` (a comma-separated list of patterns) and starts it.
  // Empty when recording runs; else the step that failed and its output.
  std::string start_session(const std::string& name, const std::string& events, const std::string& output) {
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"lttng", "create", name, "--output=" + output},
          {"lttng", "enable-event", "-u", events},
          {"lttng", "start"}}) {
      RunResult r = run(cmd);
      if (r.status != 0) return cmd[0] + " " + cmd[1] + ": " + r.out;
    }
    return {};
  }

  // Runs a command inside the namespace to its end (or the deadline).
  RunResult run(const std::vector<std::string>& argv, milliseconds timeout = milliseconds(20000)) {
    Child c = spawn(argv);
    if (c.pid < 0) return {};
    return c.finish(timeout);
  }

  // Starts a command inside the namespace and leaves it running.
  Child spawn(const std::vector<std::string>& argv) {
    Child c;
    std::string prog = argv[0].find('/') == std::string::npos ? find_in_path(argv[0]) : argv[0];
    if (prog.empty() || ns_fd_ < 0) return c;
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return c;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]), close(in[1]);
      return c;
    }
    pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (setns(ns_fd_, CLONE_NEWNS) != 0) _exit(126);
      if (chdir("/") != 0) _exit(126);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      execve(prog.c_str(), args.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
      close(in[1]), close(out[0]);
      return c;
    }
    c.pid = pid;
    c.in = in[1];
    c.out = out[0];
    return c;
  }

 private:
  // A short-lived child makes the namespace and its mounts; an open handle
  // on it keeps the namespace after the child has gone.
  std::string make_namespace() {
    if (dir_.empty()) return "no temporary directory";
    // The namespace begins as a copy of every mount on the machine; the
    // copies of loop-backed file systems (other tests' and runs' storage)
    // would keep their loop devices busy for as long as the harness lives.
    // Chosen before the fork: the child only unmounts.
    const std::vector<std::string> foreign = loop_mounts_outside({dir_, self_dir()});
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(release[1]);
      int err = 0;
      if (unshare(CLONE_NEWNS) != 0) err = errno;
      if (!err && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) err = errno;
      for (size_t i = 0; !err && i < foreign.size(); ++i) umount2(foreign[i].c_str(), MNT_DETACH);
      if (!err) {
        mkdir("/var/run/lttng", 0755);  // exists already on most hosts
        if (mount("tq_trace", "/var/run/lttng", "tmpfs", 0, "mode=0755") != 0) err = errno;
      }
      if (!err && mount("tq_trace", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) err = errno;
      unsigned char code = static_cast<unsigned char>(err);
      if (write(ready[1], &code, 1) != 1) _exit(1);
      char c;
      while (read(release[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    std::string result;
    unsigned char code = 255;
    if (pid < 0) {
      result = "fork failed";
    } else if (read(ready[0], &code, 1) != 1 || code != 0) {
      result = std::string("private mount namespace refused: ") + strerror(code);
    } else {
      std::string ns = "/proc/" + std::to_string(pid) + "/ns/mnt";
      ns_fd_ = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns_fd_ < 0) result = "cannot hold the namespace open";
    }
    close(ready[0]);
    close(release[1]);
    if (pid > 0) detail::reap(pid, std::chrono::steady_clock::now() + milliseconds(5000));
    return result;
  }

  // Mount points of loop-backed file systems, deepest first, but for those
  // that hold one of `keep` (or are the root).
  static std::vector<std::string> loop_mounts_outside(const std::vector<std::string>& keep) {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
      // "id parent major:minor root point options [optional] - fstype source ..."
      std::istringstream ws(line);
      std::string f[5], w, fstype, source;
      for (auto& x : f) ws >> x;
      while (ws >> w && w != "-") {
      }
      ws >> fstype >> source;
      const std::string& point = f[4];
      if (source.rfind("/dev/loop", 0) != 0 || point == "/" || point.find('\\') != std::string::npos) continue;
      bool holds = false;
      for (const std::string& k : keep) holds = holds || k == point || k.rfind(point + "/", 0) == 0;
      if (!holds) out.push_back(point);
    }
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return out;
  }

  void stop_sessiond() {
    if (sessiond_pid_ <= 0) return;
    // Not our child (it daemonized): wait on a pid descriptor instead.
    int pfd = detail::pidfd_open(sessiond_pid_);
    kill(sessiond_pid_, SIGTERM);
    if (pfd >= 0) {
      pollfd p{pfd, POLLIN, 0};
      if (poll(&p, 1, 10000) == 0) kill(sessiond_pid_, SIGKILL);
      close(pfd);
    }
    sessiond_pid_ = -1;
  }

  std::string dir_;
  std::vector<std::string> env_;
  std::string error_;
  int ns_fd_ = -1;
  pid_t sessiond_pid_ = -1;
};

// One record of a trace in babeltrace2's text form.
struct Record {
  std::string event;    // provider:event
  std::string payload;  // "a = 1, b = 2"
};

// The value of field `name` in a record's payload ("" when it has none).
inline std::string field(const Record& r, const std::string& name) {
  std::smatch m;
  const std::regex re("(^|, )" + name + " = ([^,\\] ]+)");
  return std::regex_search(r.payload, m, re) ? m[2].str() : "";
}

// A program's run recorded by a session of its own: the program's result,
// and the records of the enabled events in the order they were fired.
struct Recording {
  std::string error;  // why nothing could be recorded (empty: recorded)
  RunResult program;
  std::vector<Record> records;
};

// Runs `argv` inside the namespace of `lttng` (its session daemon started)
// while a session records `events` (an lttng event list such as
// "tq_device:*"); reads the records back with babeltrace2.
inline Recording record_run(PrivateLttng& lttng, const std::string& events, const std::vector<std::string>& argv,
                            milliseconds timeout = milliseconds(60000)) {
  Recording rec;
  const std::string out = lttng.dir() + "/rec";
  auto step = [&](std::vector<std::string> cmd) {
    RunResult r = lttng.run(cmd);
    if (r.status != 0 && rec.error.empty()) rec.error = cmd[0] + " " + cmd[1] + ": " + r.out;
    return r.status == 0;
  };
  if (rec.error = lttng.start_session("rec", events, out); !rec.error.empty()) return rec;
  rec.program = lttng.run(argv, timeout);
  if (!step({"lttng", "stop"}) || !step({"lttng", "destroy", "rec"})) return rec;
  std::string trace;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(out, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == "metadata") trace = it->path().parent_path().string();
  }
  if (trace.empty()) {
    rec.error = "no trace under " + out;
    return rec;
  }
  RunResult text = lttng.run({"babeltrace2", trace});
  if (text.status != 0) {
    rec.error = "babeltrace2: " + text.out;
    return rec;
  }
  // "[time] (+delta) host provider:event: { cpu_id = N }, { a = 1, b = 2 }"
  static const std::regex rec_re(R"x(^\[[^\]]*\] \([^)]*\) \S+ (\S+): \{ cpu_id = \d+ \}, \{ (.*) \}$)x");
  std::istringstream in(text.out);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (std::regex_match(l, m, rec_re)) rec.records.push_back({m[1], m[2]});
  }
  return rec;
}

// Runs this test program again, as `record_run` does, with only the tests
// that `gtest_filter` names.
inline Recording record_self(PrivateLttng& lttng, const std::string& events, const std::string& gtest_filter,
                             milliseconds timeout = milliseconds(60000)) {
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return Recording{"/proc/self/exe: " + ec.message(), {}, {}};
  return record_run(lttng, events, {self, "--gtest_filter=" + gtest_filter}, timeout);
}

}  // namespace tq::trace::testing

// In a test body: declares `var`, a private session daemon that is running,
// or skips the test saying why this machine cannot run one.
#define TQ_PRIVATE_LTTNG_OR_SKIP(var)                                                             \
  if (std::string tq_why_ = ::tq::trace::testing::PrivateLttng::unavailable(); !tq_why_.empty()) \
    GTEST_SKIP() << tq_why_;                                                                      \
  ::tq::trace::testing::PrivateLttng var;                                                         \
  if (!var.error().empty()) GTEST_SKIP() << var.error();                                          \
  ASSERT_EQ(var.start_sessiond(), "")
