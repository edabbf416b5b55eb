// tq-cluster: starts, stops and runs a local cluster of N daemons.
// Each node gets a supervisor process that enters its own mount namespace
// (private propagation), mounts private tmpfs on the daemon's fixed paths,
// drops CAP_SYS_NICE, starts the node's freeze-service stand-in (tq-freeze
// on "/var/run/exec/exec.sock"), its kernel-driver stand-in and then its
// daemon with the node's ports. Everything a node writes lands in
// <run-dir>/node<i>/ (tqd.log, kdrv.log, node.log, tqd.exit, tqd.pid,
// freeze.log with one JSON line per freeze-service request, and the
// driver stand-in's local socket kdrv.sock). No
// shell is involved anywhere: programs run from argument vectors.
// A supervisor lets go of the copies of other runs' storage (and of any
// loop-backed mount) its new namespace began with. Before the supervisors start, each node gets its storage in this
// process's mount namespace (tools/lib/node_storage.h): the write log on a
// loop device prepared by tq-mklog (named in cluster.nodes as journal_dev),
// a tmpfs metadata directory, and its pool's ext4 (--pool-fs btrfs: btrfs)
// loop file system mounted
// on <run-dir>/node<i>/data/<i>. --store native gives every node (native:I,J
// only the nodes listed, for mixed clusters) the native volume store
// instead: its journal on a zero-filled loop device, its pool the sparse
// data file <run-dir>/node<i>/data/<i>/data on that ext4 file system;
// cluster.nodes records those nodes as "store=native" with the file's size.
// "stop" (and a failed start) removes every
// mount and loop device under the run directory, also those a launcher
// that died left behind; "start" removes those first.
// Usage:
//   tq-cluster start --run-dir DIR [--nodes N] [--base-port P] [--tqd PATH] [--kdrv PATH]
//                    [--mklog PATH] [--log-size BYTES] [--pool-fs ext4|btrfs] [--kdrv-arg ARG]...
//                    [--freeze PATH] [--freeze-mode ok|refuse|close|silent|refuse-freeze]
//                    [--store fs|native|native:I,J,...] [--pool-size BYTES]
//   tq-cluster stop --run-dir DIR
//   tq-cluster run  --run-dir DIR [same options] -- PROGRAM ARGS...
//   tq-cluster kill --run-dir DIR --node I
//   tq-cluster restart --run-dir DIR --node I
// "run" starts the cluster, runs PROGRAM with TQ_CLUSTER_DIR set, stops the
// cluster whatever PROGRAM did, and exits with PROGRAM's status.
// "kill" ends node I's daemon with SIGKILL (a crash) and waits until it is
// gone. "restart" has the node's supervisor start the daemon again, on the
// same ports and address, killing it first if it still runs; the new pid is
// printed once it runs. Nothing tells the control plane: to the cluster it
// is the same node.
// --pool-size: the apparent size of every node's pool image (sparse; 4 GiB
// when not given), a multiple of 128 MiB from 1 GiB to 64 GiB; a native
// pool's data file is three quarters of it.
// --kdrv-arg: one more argument for every node's driver stand-in, in order
// (for example "--kdrv-arg --writes --kdrv-arg off").
// --freeze-mode: how every node's freeze service answers (tools/freeze);
// a test changes one node's mode while it runs by writing the mode's name
// to <run-dir>/node<i>/freeze.mode.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/lib/cluster_nodes.h"
#include "tools/lib/node_storage.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

// The daemon's fixed paths; each node gets private tmpfs mounts on them.
// (The native store's journal dumps are files "/var/lib/olk/log/vud_journal_dumps_<time>".)
const char* const private_dirs[] = {"/dev/shm", "/dev/tqd", "/var/run/exec", "/var/lib/olk/log"};

struct options {
  std::string cmd;
  std::string run_dir;
  uint32_t nodes = 3;
  uint16_t base_port = 19100;
  std::string tqd;
  std::string kdrv;
  std::vector<std::string> kdrv_args;  // more arguments for every driver stand-in
  std::string freeze;
  std::string freeze_mode = "ok";
  std::string mklog;
  tools::storage_sizes sizes;
  // Nodes of the native volume store (--store); all others keep files.
  bool all_native = false;
  std::vector<uint32_t> native_nodes;
  std::vector<std::string> program;
  int node = -1;  // kill, restart
};

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: tq-cluster start|stop|run --run-dir DIR [--nodes N] [--base-port P] [--tqd PATH] [--kdrv PATH]"
          " [--mklog PATH] [--log-size BYTES] [--pool-fs ext4|btrfs] [--kdrv-arg ARG]... [--freeze PATH]"
          " [--freeze-mode ok|refuse|close|silent|refuse-freeze] [--store fs|native|native:I,J,...]"
          " [--pool-size BYTES] [-- PROGRAM ARGS...]\n"
          "       tq-cluster kill|restart --run-dir DIR --node I\n");
  exit(2);
}

std::string self_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string p(buf);
  return p.substr(0, p.rfind('/'));
}

bool mkdirs(const std::string& path) {
  std::string cur;
  std::istringstream s(path);
  std::string part;
  while (std::getline(s, part, '/')) {
    if (part.empty()) continue;
    cur += "/" + part;
    if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int open_log(const std::string& path) { return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); }

std::string node_dir(const options& o, uint32_t i) { return o.run_dir + "/node" + std::to_string(i); }

bool drop_sys_nice() {
  if (prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) != 0 && errno != EINVAL) return false;
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_NICE, 0, 0);
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  const uint32_t bit = 1u << CAP_SYS_NICE;
  data[0].effective &= ~bit;
  data[0].permitted &= ~bit;
  data[0].inheritable &= ~bit;
  return syscall(SYS_capset, &hdr, data) == 0;
}

// Forks and execs argv with stdout/stderr appended to log; extra_fd (if >= 0)
// becomes descriptor 3 of the child. The child dies with its supervisor.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log,
            const std::string& cwd, int extra_fd) {
  int lfd = open_log(log);
  if (lfd < 0) return -1;
  pid_t pid = fork();
  if (pid != 0) {
    close(lfd);
    return pid;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int devnull = open("/dev/null", O_RDONLY);
  dup2(devnull, 0);
  dup2(lfd, 1);
  dup2(lfd, 2);
  if (extra_fd >= 0) dup2(extra_fd, 3);
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  execve(a[0], a.data(), e.data());
  fprintf(stderr, "exec %s failed: %s\n", a[0], strerror(errno));
  _exit(127);
}

// Waits until fd is readable or the deadline passes; returns what was read.
std::string read_with_deadline(int fd, std::chrono::milliseconds limit) {
  auto end = clock_type::now() + limit;
  std::string got;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
    if (left <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return got;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
    if (got.find('\n') != std::string::npos) return got;
  }
}

// The body of one node's supervisor; never returns.
[[noreturn]] void supervise(const options& o, const tools::node_entry& n, int status_fd) {
  auto report = [&](const std::string& s) {
    std::string line = s + "\n";
    if (write(status_fd, line.data(), line.size()) < 0) {
    }
  };
  const std::string dir = node_dir(o, n.id);
  setsid();
  std::string comm = "tq-node" + std::to_string(n.id);
  prctl(PR_SET_NAME, comm.c_str());
  int lfd = open_log(dir + "/node.log");
  if (lfd >= 0) {
    dup2(lfd, 1);
    dup2(lfd, 2);
    close(lfd);
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    report(std::string("error: mount namespace: ") + strerror(errno));
    _exit(1);
  }
  // The namespace began as a copy of every mount on the machine: other
  // runs' pools and loop file systems would stay busy as long as this node
  // runs, even once their owners unmounted them.
  if (const std::string left = tools::drop_foreign_mounts(dir, {o.tqd, o.kdrv, o.freeze}); !left.empty())
    printf("node %u: mounts of others left in its namespace:\n%s", n.id, left.c_str());
  for (const char* d : private_dirs) {
    if (!mkdirs(d) || mount("tmpfs", d, "tmpfs", MS_NOSUID, "mode=0755") != 0) {
      report(std::string("error: tmpfs on ") + d + ": " + strerror(errno));
      _exit(1);
    }
  }
  if (!drop_sys_nice()) {
    report(std::string("error: cannot drop CAP_SYS_NICE: ") + strerror(errno));
    _exit(1);
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGCHLD);
  sigaddset(&sigs, SIGUSR1);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);

  std::vector<std::string> env;
  for (char** p = environ; *p; ++p)
    if (strncmp(*p, "RUK_", 4) != 0 && strncmp(*p, "TQ_CLUSTER_", 11) != 0) env.emplace_back(*p);

  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) _exit(1);
  // The freeze service listens inside the namespace, where the daemon looks.
  const std::vector<std::string> freeze_argv = {o.freeze, "--socket", "/var/run/exec/exec.sock", "--log",
                                                dir + "/freeze.log", "--mode", o.freeze_mode, "--mode-file",
                                                dir + "/freeze.mode", "--ready-fd", "3"};
  pid_t freeze = spawn(freeze_argv, env, dir + "/freeze.out", dir, ready[1]);
  if (freeze < 0 || read_with_deadline(ready[0], std::chrono::seconds(10)) != "ready\n") {
    report("error: the freeze-service stand-in did not start (see freeze.out)");
    if (freeze > 0) kill(freeze, SIGKILL);
    _exit(1);
  }
  close(ready[0]);
  close(ready[1]);
  if (pipe2(ready, O_CLOEXEC) != 0) _exit(1);
  // The driver's local interface (kdrv.sock in the node's directory) is
  // outside the namespace: tests and the demo reach the devices there.
  std::vector<std::string> kdrv_argv = {o.kdrv, "--socket", "/dev/tqd/tqd-control", "--local", dir + "/kdrv.sock",
                                        "--ready-fd", "3"};
  kdrv_argv.insert(kdrv_argv.end(), o.kdrv_args.begin(), o.kdrv_args.end());
  pid_t kdrv = spawn(kdrv_argv, env, dir + "/kdrv.log", dir, ready[1]);
  close(ready[1]);
  if (kdrv < 0 || read_with_deadline(ready[0], std::chrono::seconds(10)) != "ready\n") {
    report("error: the kernel-driver stand-in did not start (see kdrv.log)");
    if (kdrv > 0) kill(kdrv, SIGKILL);
    kill(freeze, SIGKILL);
    _exit(1);
  }
  close(ready[0]);

  env.push_back("RUK_C_GRPC_PORT=" + std::to_string(n.service_port));
  env.push_back("RUK_GO_GRPC_PORT=" + std::to_string(n.callback_port));
  // The daemon is started directly: it writes each log line whole with one
  // write and flushes its few lines of standard output itself, so a killed
  // daemon leaves its log whole without a line-buffering wrapper (whose
  // preloaded library would also come before the address sanitizer's
  // runtime, which then refuses to start).
  std::vector<std::string> argv{o.tqd};
  // tqd.pid names the running daemon (written whole, then renamed).
  auto publish_pid = [&](pid_t p) {
    if (write_file(dir + "/tqd.pid.new", std::to_string(p) + "\n")) rename((dir + "/tqd.pid.new").c_str(), (dir + "/tqd.pid").c_str());
  };
  pid_t tqd = spawn(argv, env, dir + "/tqd.log", dir, -1);
  if (tqd < 0) {
    report("error: cannot start the daemon");
    kill(kdrv, SIGKILL);
    kill(freeze, SIGKILL);
    _exit(1);
  }
  publish_pid(tqd);
  printf("node %u: daemon pid %d, driver stand-in pid %d\n", n.id, tqd, kdrv);
  report("ok " + std::to_string(tqd) + " " + std::to_string(kdrv));
  close(status_fd);

  auto reap = [&]() {
    int st;
    pid_t p;
    while ((p = waitpid(-1, &st, WNOHANG)) > 0) {
      std::string what = WIFEXITED(st) ? "exit " + std::to_string(WEXITSTATUS(st))
                                       : "signal " + std::to_string(WTERMSIG(st));
      if (p == tqd) {
        printf("node %u: daemon ended: %s\n", n.id, what.c_str());
        write_file(dir + "/tqd.exit", what + "\n");
        tqd = -1;
      } else if (p == kdrv) {
        printf("node %u: driver stand-in ended: %s\n", n.id, what.c_str());
        kdrv = -1;
      } else if (p == freeze) {
        printf("node %u: freeze-service stand-in ended: %s\n", n.id, what.c_str());
        freeze = -1;
      }
    }
  };
  for (;;) {
    int sig = sigwaitinfo(&sigs, nullptr);
    if (sig == SIGCHLD) {
      reap();
      continue;
    }
    if (sig == SIGUSR1) {
      // Restart: the old daemon (if any) is gone for good before the new
      // one binds the same ports.
      if (tqd > 0) {
        kill(tqd, SIGKILL);
        int st = 0;
        while (waitpid(tqd, &st, 0) < 0 && errno == EINTR) {
        }
        write_file(dir + "/tqd.exit", "signal 9\n");
        printf("node %u: daemon ended: signal 9 (restart)\n", n.id);
        tqd = -1;
      }
      unlink((dir + "/tqd.exit").c_str());
      tqd = spawn(argv, env, dir + "/tqd.log", dir, -1);
      if (tqd > 0) publish_pid(tqd);
      printf("node %u: daemon restarted, pid %d\n", n.id, tqd);
      continue;
    }
    if (sig == SIGTERM || sig == SIGINT) break;
  }
  // Stop: the daemon first (it holds the driver's connection), then the
  // driver stand-in; whatever has not ended within the limit is killed.
  for (pid_t p : {tqd, kdrv, freeze})
    if (p > 0) kill(p, SIGTERM);
  auto end = clock_type::now() + std::chrono::seconds(10);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  while ((tqd > 0 || kdrv > 0 || freeze > 0) && clock_type::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - clock_type::now()).count();
    timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    sigtimedwait(&chld, nullptr, &ts);
    reap();
  }
  for (pid_t p : {tqd, kdrv, freeze})
    if (p > 0) kill(p, SIGKILL);
  while (waitpid(-1, nullptr, 0) > 0) {
  }
  reap();
  printf("node %u: stopped\n", n.id);
  _exit(0);
}

bool is_supervisor(pid_t pid, uint32_t id) {
  std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
  return comm == "tq-node" + std::to_string(id) + "\n";
}

// Stops every node whose supervisor still runs; returns 0 when all ended.
int stop_nodes(const options& o, uint32_t count) {
  int rc = 0;
  for (uint32_t i = 0; i < count; ++i) {
    std::string pidtext = read_file(node_dir(o, i) + "/supervisor.pid");
    pid_t pid = static_cast<pid_t>(atoi(pidtext.c_str()));
    if (pid <= 1 || !is_supervisor(pid, i)) continue;
    int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pfd < 0) continue;
    kill(pid, SIGTERM);
    pollfd p{pfd, POLLIN, 0};
    if (poll(&p, 1, 15000) <= 0) {
      fprintf(stderr, "tq-cluster: node %u did not stop in time: killed\n", i);
      syscall(SYS_pidfd_send_signal, pfd, SIGKILL, nullptr, 0);
      rc = 1;
    }
    close(pfd);
    // A supervisor started by this process is our child: collect it.
    waitpid(pid, nullptr, WNOHANG);
    unlink((node_dir(o, i) + "/supervisor.pid").c_str());
  }
  return rc;
}

// The pid of node i's supervisor while it runs, else 0.
pid_t supervisor_of(const options& o, uint32_t i) {
  pid_t pid = static_cast<pid_t>(atoi(read_file(node_dir(o, i) + "/supervisor.pid").c_str()));
  return pid > 1 && is_supervisor(pid, i) ? pid : 0;
}

// A process's state letter and parent from /proc/<pid>/stat ("pid (comm)
// state ppid ...", comm may hold blanks); false when there is no such
// process.
bool proc_state(pid_t pid, std::string& state, pid_t& ppid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return false;
  std::istringstream rest(stat.substr(close_paren + 1));
  ppid = 0;
  rest >> state >> ppid;
  return true;
}

// The pid of node i's daemon while it runs (a child of its supervisor),
// else 0.
pid_t daemon_of(const options& o, uint32_t i) {
  pid_t sup = supervisor_of(o, i);
  pid_t pid = static_cast<pid_t>(atoi(read_file(node_dir(o, i) + "/tqd.pid").c_str()));
  if (sup == 0 || pid <= 1) return 0;
  std::string state;
  pid_t ppid = 0;
  if (!proc_state(pid, state, ppid)) return 0;
  return ppid == sup && state != "Z" ? pid : 0;
}

int kill_daemon(const options& o, uint32_t i) {
  pid_t pid = daemon_of(o, i);
  if (pid == 0) {
    fprintf(stderr, "tq-cluster: node %u has no running daemon\n", i);
    return 1;
  }
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0 || syscall(SYS_pidfd_send_signal, pfd, SIGKILL, nullptr, 0) != 0) {
    fprintf(stderr, "tq-cluster: cannot kill the daemon of node %u: %s\n", i, strerror(errno));
    if (pfd >= 0) close(pfd);
    return 1;
  }
  pollfd p{pfd, POLLIN, 0};
  int r = poll(&p, 1, 10000);
  close(pfd);
  // The pidfd turns readable when the daemon has ended, before its
  // supervisor reaps it; until then its pid still answers kill(pid, 0) and
  // "tqd.exit" is not written yet. Gone means reaped.
  const pid_t sup = supervisor_of(o, i);
  auto reaped = [&]() {
    std::string state;
    pid_t ppid = 0;
    // Gone, or the pid was reused by another process.
    return !proc_state(pid, state, ppid) || ppid != sup;
  };
  auto end = clock_type::now() + std::chrono::seconds(10);
  while (r == 1 && !reaped()) {
    if (clock_type::now() >= end) {
      r = 0;
      break;
    }
    poll(nullptr, 0, 2);
  }
  if (r != 1) {
    fprintf(stderr, "tq-cluster: the daemon of node %u did not end\n", i);
    return 1;
  }
  printf("node %u: daemon %d killed\n", i, pid);
  return 0;
}

int restart_daemon(const options& o, uint32_t i) {
  pid_t sup = supervisor_of(o, i);
  if (sup == 0) {
    fprintf(stderr, "tq-cluster: node %u is not running\n", i);
    return 1;
  }
  const std::string before = read_file(node_dir(o, i) + "/tqd.pid");
  if (kill(sup, SIGUSR1) != 0) return 1;
  auto end = clock_type::now() + std::chrono::seconds(20);
  int wait_ms = 1;
  while (clock_type::now() < end) {
    pid_t now = daemon_of(o, i);
    if (now > 0 && read_file(node_dir(o, i) + "/tqd.pid") != before) {
      printf("node %u: daemon restarted, pid %d\n", i, now);
      return 0;
    }
    // Back off up to 50 ms between looks; the restart takes milliseconds.
    poll(nullptr, 0, wait_ms);
    wait_ms = std::min(wait_ms * 2, 50);
  }
  fprintf(stderr, "tq-cluster: node %u did not restart in time\n", i);
  return 1;
}

uint32_t count_nodes(const options& o) {
  std::vector<tools::node_entry> nodes;
  if (!tools::parse_nodes(read_file(o.run_dir + "/cluster.nodes"), nodes).empty()) return 0;
  return static_cast<uint32_t>(nodes.size());
}

int start(const options& o) {
  if (geteuid() != 0) {
    fprintf(stderr, "tq-cluster: needs root (mount namespaces and tmpfs mounts)\n");
    return 77;
  }
  for (const auto* p : {&o.tqd, &o.kdrv, &o.mklog, &o.freeze})
    if (access(p->c_str(), X_OK) != 0) {
      fprintf(stderr, "tq-cluster: %s is not an executable\n", p->c_str());
      return 1;
    }
  // Whatever an earlier run of this directory left mounted or attached.
  if (tools::release_run_storage(o.run_dir) != 0) {
    fprintf(stderr, "tq-cluster: the storage of an earlier run of %s is still in use\n", o.run_dir.c_str());
    return 1;
  }
  std::vector<tools::node_entry> nodes;
  for (uint32_t i = 0; i < o.nodes; ++i) {
    nodes.push_back(tools::make_node(i, o.base_port, node_dir(o, i)));
    tools::node_entry& n = nodes.back();
    if (!mkdirs(n.base_dir) || !mkdirs(n.base_dir_md)) {
      fprintf(stderr, "tq-cluster: cannot create %s\n", node_dir(o, i).c_str());
      tools::release_run_storage(o.run_dir);
      return 1;
    }
    const bool native =
        o.all_native || std::find(o.native_nodes.begin(), o.native_nodes.end(), i) != o.native_nodes.end();
    tools::node_storage st;
    const std::string err = tools::make_node_storage(
        i, node_dir(o, i), n.base_dir_md, n.base_dir + "/" + std::to_string(i), o.mklog, o.sizes, native, st);
    if (!err.empty()) {
      fprintf(stderr, "tq-cluster: node %u storage: %s\n", i, err.c_str());
      tools::release_run_storage(o.run_dir);
      return 1;
    }
    n.journal_dev = st.journal_dev;
    n.native = native;
    n.pool_size = st.pool_size;
    if (native)
      printf("node %u storage: native store, journal on %s, pool file %s (%llu bytes) on %s, metadata on tmpfs %s\n",
             i, st.journal_dev.c_str(), st.pool_file.c_str(), static_cast<unsigned long long>(st.pool_size),
             st.pool_dev.c_str(), n.base_dir_md.c_str());
    else
      printf("node %u storage: log on %s, pool %s on %s, metadata on tmpfs %s\n", i, st.journal_dev.c_str(),
             st.pool_dev.c_str(), st.pool_dir.c_str(), n.base_dir_md.c_str());
  }
  if (!write_file(o.run_dir + "/cluster.nodes", tools::format_nodes(nodes))) {
    tools::release_run_storage(o.run_dir);
    return 1;
  }
  for (const auto& n : nodes) {
    int st[2];
    if (pipe2(st, O_CLOEXEC) != 0) return 1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(st[0]);
      supervise(o, n, st[1]);
    }
    close(st[1]);
    if (pid < 0) return 1;
    write_file(node_dir(o, n.id) + "/supervisor.pid", std::to_string(pid) + "\n");
    std::string r = read_with_deadline(st[0], std::chrono::seconds(20));
    close(st[0]);
    if (r.rfind("ok ", 0) != 0) {
      fprintf(stderr, "tq-cluster: node %u failed to start: %s\n", n.id, r.empty() ? "no answer\n" : r.c_str());
      stop_nodes(o, n.id + 1);
      tools::release_run_storage(o.run_dir);
      return 1;
    }
    printf("node %u started: service 127.0.0.1:%u, callbacks 127.0.0.1:%u, messaging 127.0.0.1:%u, logs %s\n", n.id,
           n.service_port, n.callback_port, n.msg_port, node_dir(o, n.id).c_str());
  }
  return 0;
}

// "fs", "native" (every node) or "native:I,J,..." (the nodes listed).
bool parse_store(const std::string& v, options& o) {
  o.all_native = false;
  o.native_nodes.clear();
  if (v == "fs") return true;
  if (v == "native") {
    o.all_native = true;
    return true;
  }
  if (v.rfind("native:", 0) != 0) return false;
  std::istringstream in(v.substr(7));
  for (std::string id; std::getline(in, id, ',');) {
    if (id.empty() || id.size() > 2 || id.find_first_not_of("0123456789") != std::string::npos) return false;
    o.native_nodes.push_back(static_cast<uint32_t>(std::stoul(id)));
  }
  return !o.native_nodes.empty();
}

int run_program(const options& o) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TQ_CLUSTER_DIR", o.run_dir.c_str(), 1);
    std::vector<char*> a;
    for (auto& s : o.program) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    fprintf(stderr, "tq-cluster: cannot run %s: %s\n", a[0], strerror(errno));
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  options o;
  o.cmd = argv[1];
  const std::string here = self_dir();
  o.kdrv = here + "/tq-kdrv";
  o.tqd = here + "/../control/tqd";
  o.mklog = here + "/tq-mklog";
  o.freeze = here + "/tq-freeze";
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) o.program.emplace_back(argv[i]);
      break;
    }
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    if (a == "--run-dir") o.run_dir = v;
    else if (a == "--tqd") o.tqd = v;
    else if (a == "--kdrv") o.kdrv = v;
    else if (a == "--kdrv-arg") o.kdrv_args.push_back(v);
    else if (a == "--freeze") o.freeze = v;
    else if (a == "--freeze-mode") {
      o.freeze_mode = v;
      if (v != "ok" && v != "refuse" && v != "close" && v != "silent" && v != "refuse-freeze") usage();
    }
    else if (a == "--mklog") o.mklog = v;
    else if (a == "--log-size") {
      char* end = nullptr;
      o.sizes.log = strtoull(v.c_str(), &end, 10);
      // Whole 64 KiB units, 1 MiB to 4 GiB: the log tool's unit on any sector size.
      if (end == v.c_str() || *end != '\0' || o.sizes.log < (1u << 20) || o.sizes.log > (4ull << 30) ||
          o.sizes.log % 65536 != 0) {
        fprintf(stderr, "tq-cluster: --log-size must be a multiple of 65536 from 1 MiB to 4 GiB\n");
        return 2;
      }
    }
    else if (a == "--pool-size") {
      char* end = nullptr;
      o.sizes.pool = strtoull(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || o.sizes.pool < (1ull << 30) || o.sizes.pool > (64ull << 30) ||
          o.sizes.pool % (128ull << 20) != 0) {
        fprintf(stderr, "tq-cluster: --pool-size must be a multiple of 128 MiB from 1 GiB to 64 GiB\n");
        return 2;
      }
    }
    else if (a == "--pool-fs") {
      // btrfs pools serve a control plane that asks for POOLTYPE_BTRFS.
      if (v != "ext4" && v != "btrfs") usage();
      o.sizes.btrfs_pool = v == "btrfs";
    }
    else if (a == "--store") {
      if (!parse_store(v, o)) {
        fprintf(stderr, "tq-cluster: --store must be fs, native or native:I,J,... (node ids)\n");
        return 2;
      }
    }
    else if (a == "--nodes") o.nodes = static_cast<uint32_t>(atoi(v.c_str()));
    else if (a == "--base-port") o.base_port = static_cast<uint16_t>(atoi(v.c_str()));
    else if (a == "--node") o.node = atoi(v.c_str());
    else usage();
  }
  if (o.nodes < 1 || o.nodes > 16 || o.base_port < 1024 || o.base_port > 65535 - 3 * 16) {
    fprintf(stderr, "tq-cluster: --nodes must be 1..16 and --base-port 1024..%d\n", 65535 - 48);
    return 2;
  }
  for (uint32_t i : o.native_nodes)
    if (i >= o.nodes) {
      fprintf(stderr, "tq-cluster: --store names node %u of a cluster of %u nodes\n", i, o.nodes);
      return 2;
    }
  if (!tools::safe_path(o.run_dir) || !mkdirs(o.run_dir)) {
    fprintf(stderr, "tq-cluster: --run-dir must be an absolute path without '..' or spaces\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  if (o.cmd == "start") return start(o);
  if (o.cmd == "stop") {
    const int rc = stop_nodes(o, count_nodes(o));
    return tools::release_run_storage(o.run_dir) != 0 ? 1 : rc;
  }
  if (o.cmd == "kill" || o.cmd == "restart") {
    const uint32_t count = count_nodes(o);
    if (o.node < 0 || static_cast<uint32_t>(o.node) >= count) {
      fprintf(stderr, "tq-cluster: --node must name a node of the cluster (0..%d)\n", static_cast<int>(count) - 1);
      return 2;
    }
    return o.cmd == "kill" ? kill_daemon(o, static_cast<uint32_t>(o.node)) : restart_daemon(o, static_cast<uint32_t>(o.node));
  }
  if (o.cmd == "run") {
    if (o.program.empty()) usage();
    int rc = start(o);
    if (rc != 0) return rc;
    rc = run_program(o);
    int src = stop_nodes(o, o.nodes);
    if (tools::release_run_storage(o.run_dir) != 0) src = 1;
    printf("cluster stopped; logs in %s/node*/\n", o.run_dir.c_str());
    return rc != 0 ? rc : src;
  }
  usage();
}
