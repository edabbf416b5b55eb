// Helpers of the end-to-end tests: a child program driven line by line
// (standard input from the test, standard output read back through a pipe
// and kept in a log file), bounded runs of short programs, free loopback
// ports. Every wait has a deadline; nothing sleeps for a guessed time.
// One test thread uses a child at a time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tq::e2e {

using clock_type = std::chrono::steady_clock;

inline std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Root that may make mount namespaces: what the tests that run whole
// nodes need. Tried in a child, so this process keeps its own namespace.
inline bool can_unshare() {
  if (geteuid() != 0) return false;
  pid_t p = fork();
  if (p == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int st = 0;
  waitpid(p, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Runs argv with stdout and stderr into `out`; the exit status, or -1 when
// it did not end within limit_ms (it is then killed), -2 when it could not
// start.
inline int run(const std::vector<std::string>& argv, const std::string& out, int limit_ms) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid;
  int err = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err) return -2;
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pollfd p{pfd, POLLIN, 0};
  int r = poll(&p, 1, limit_ms);
  close(pfd);
  if (r <= 0) kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  if (r <= 0) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Removes a test's run directory; keeps it, and says where, when the test
// failed or TQ_KEEP_RUN is set.
inline void drop_run_dir(const std::string& dir, bool failed) {
  if (dir.empty()) return;
  if (failed || getenv("TQ_KEEP_RUN")) {
    printf("run directory kept: %s\n", dir.c_str());
    return;
  }
  run({"/bin/rm", "-rf", dir}, "/dev/null", 30000);
}

#ifdef TQ_CLUSTER_BINARY
// The cluster launcher's command line: `cmd` on the run directory `dir`;
// "start" also names the node count, the base port and the programs, and
// node >= 0 names one node.
// tq-cp options for a small write-log pool per daemon: daemons lock their
// memory (the default pool is 281 MB) and end-to-end tests run in parallel.
inline std::vector<std::string> small_pool_options() {
  return {"--option", "shm_data_size=2097152", "--option", "shm_log_size=1048576"};
}

inline std::vector<std::string> launcher_args(const std::string& cmd, const std::string& dir, int nodes, int base,
                                              int node = -1) {
  std::vector<std::string> a = {TQ_CLUSTER_BINARY, cmd, "--run-dir", dir};
  if (cmd == "start")
    a.insert(a.end(), {"--nodes", std::to_string(nodes), "--base-port", std::to_string(base), "--tqd", TQD_BINARY,
                       "--kdrv", TQ_KDRV_BINARY});
  if (node >= 0) a.insert(a.end(), {"--node", std::to_string(node)});
  return a;
}
#endif

inline bool port_free(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// A base port whose `count` ports are all free now, in a range of its own
// per process (`salt` separates test binaries).
inline int pick_ports(int count, int salt) {
  // Blocks of 60 ports between 20000 and 32000: below the kernel's ephemeral
  // range (outgoing connections never take them) and above the single ports
  // tq::testing::free_port hands out. A block is claimed with a lock file
  // held until this process ends, so two test processes (or two tests of one
  // process) that probe at the same moment never both take it.
  constexpr int first = 20000, block = 60, blocks = 200;
  if (count > block) return 0;
  const int start = (getpid() + salt * 7) % blocks;
  for (int k = 0; k < blocks; ++k) {
    const int base = first + ((start + k) % blocks) * block;
    const std::string lock = "/tmp/tq-e2e-ports-" + std::to_string(base) + ".lock";
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      continue;
    }
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) ok = port_free(base + i);
    if (ok) return base;  // fd stays open: the claim lasts as long as the process
    close(fd);
  }
  return 0;
}

// A program whose standard input the test writes and whose output (stdout
// and stderr) it reads line by line; every line is also appended to `log`.
class driven_child {
 public:
  driven_child() = default;
  driven_child(const driven_child&) = delete;
  driven_child& operator=(const driven_child&) = delete;
  ~driven_child() { stop(10000); }

  bool start(const std::vector<std::string>& argv, const std::string& log) {
    log_.open(log, std::ios::app);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    int err = posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (err) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  bool send(const std::string& line) {
    std::string l = line + "\n";
    return to_ >= 0 && write(to_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }

  // The first line from the `from`-th on that matches `re`, waiting for new
  // output until `limit` passes; its index goes to *at.
  std::optional<std::string> wait_line(const std::regex& re, std::chrono::milliseconds limit, size_t from = 0,
                                       size_t* at = nullptr) {
    const auto deadline = clock_type::now() + limit;
    for (size_t i = from;; ++i) {
      while (i >= lines_.size()) {
        if (!read_more(deadline)) return std::nullopt;
      }
      if (std::regex_search(lines_[i], re)) {
        if (at) *at = i;
        return lines_[i];
      }
    }
  }

  // When each line arrived, by index.
  clock_type::time_point arrival(size_t i) const { return arrived_.at(i); }
  size_t line_count() const { return lines_.size(); }
  const std::vector<std::string>& lines() const { return lines_; }
  std::string text() const {
    std::string t;
    for (const auto& l : lines_) t += l + "\n";
    return t;
  }

  // Closes its input and waits for its end (killed after limit_ms); the
  // exit status, or -1 when it had to be killed.
  int stop(int limit_ms) {
    if (pid_ <= 0) return status_;
    if (to_ >= 0) close(to_);
    to_ = -1;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(limit_ms);
    while (read_more(deadline)) {
    }
    int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    pollfd p{pfd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(
                            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count())));
    close(pfd);
    if (r <= 0) kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    status_ = r <= 0 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    if (from_ >= 0) close(from_);
    from_ = -1;
    return status_;
  }

 private:
  // Reads what is there (waiting until the deadline for something); false
  // at the deadline or at the end of the output.
  bool read_more(clock_type::time_point deadline) {
    if (from_ < 0) return false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
      if (left < 0) return false;
      pollfd p{from_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char buf[4096];
      ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) {
        close(from_);
        from_ = -1;
        return false;
      }
      partial_.append(buf, static_cast<size_t>(n));
      log_.write(buf, n);
      log_.flush();
      const auto now = clock_type::now();
      bool got = false;
      for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, nl));
        arrived_.push_back(now);
        partial_.erase(0, nl + 1);
        got = true;
      }
      if (got) return true;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int status_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::vector<clock_type::time_point> arrived_;
  std::ofstream log_;
};

// One step line through the stand-in control plane driven as `cp`: true
// when it held (rc=0) within `limit`. `seen` is the index of the first
// output line not yet looked at, moved past the step's last line.
inline bool cp_step(driven_child& cp, size_t& seen, const std::string& line,
                    std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  if (!cp.send(line)) return false;
  size_t at = 0;
  auto done = cp.wait_line(std::regex("^step done: rc=(\\d) "), limit, seen, &at);
  if (!done) return false;
  seen = at + 1;
  return done->find("rc=0") != std::string::npos;
}

}  // namespace tq::e2e
