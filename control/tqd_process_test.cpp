// Tests of the real daemon executable: started as its own process with a
// private port, called through the schema's stub, its standard output and
// standard error read line by line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "control/monitor_test_util.h"
#include "control/service.h"
#include "control/system_monitor.h"
#include "control/test_ports.h"
#include "service/gocpp.grpc.pb.h"

// Each process test spawns the daemon with pipes on its standard output and error, then waits for
// expected lines with deadlines, so readiness and failures are seen as text. Inherited variables
// starting with RUK_ are dropped before the test's own are added, so settings of the calling shell
// do not reach the daemon. The service test also calls BlockInitCheck through a gRPC stub and
// matches both the reply and the log lines it causes. The last test starts no process: it changes
// the test's own environment and calls listen_address_from_env directly.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using tq::testing::free_port;

// Lines of one pipe, read with a deadline.
struct line_reader {
  int fd = -1;
  // Bytes read but not yet returned as a line. wait_exit appends here too, so what it drained
  // while waiting can still be matched by a later find.
  std::string buf;
  // The next line (without its newline), or nullopt at the deadline or EOF.
  std::optional<std::string> next(std::chrono::steady_clock::time_point until) {
    for (;;) {
      // Buffered lines are served before the deadline is looked at, so they are found even when it
      // has passed.
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // Less than a millisecond left truncates to 0 and counts as expired; this also keeps a
      // negative timeout, which poll takes as endless, out of the call.
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = read(fd, tmp, sizeof tmp);
      // At EOF an unfinished last line stays in buf and is not returned.
      if (n <= 0) return std::nullopt;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  // Skips lines until one matches; returns it.
  std::optional<std::string> find(const std::regex& re, std::chrono::seconds limit = 20s) {
    // One deadline covers the whole search. Lines passed over are consumed, so expected lines must
    // be looked for in the order the daemon writes them.
    auto until = std::chrono::steady_clock::now() + limit;
    while (auto l = next(until))
      if (std::regex_match(*l, re)) return l;
    return std::nullopt;
  }
};

struct daemon_process {
  pid_t pid = -1;
  line_reader out, err;

  // `wrapper` runs before the daemon (a program and its arguments).
  explicit daemon_process(std::vector<std::string> env_extra, std::vector<std::string> wrapper = {}) {
    int o[2], e[2];
    // Close-on-exec keeps the original pipe descriptors out of the child; the dup2 actions give it
    // copies as 1 and 2, which stay open across the exec.
    EXPECT_EQ(pipe2(o, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(e, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    std::vector<std::string> env;
    for (char** p = environ; *p; ++p)
      if (strncmp(*p, "RUK_", 4) != 0) env.emplace_back(*p);
    for (auto& x : env_extra) env.push_back(x);
    std::vector<char*> envp;
    // These pointers go into env's strings, so env must not change before the spawn.
    for (auto& x : env) envp.push_back(x.data());
    envp.push_back(nullptr);
    // The daemon's path goes last: with a wrapper, argv[0] is the wrapper and the daemon is its
    // final argument.
    wrapper.push_back(TQD_BINARY);
    std::vector<char*> argv;
    for (auto& x : wrapper) argv.push_back(x.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write ends, or its reads would never see EOF after the daemon
    // exits.
    close(o[1]);
    close(e[1]);
    out.fd = o[0];
    err.fd = e[0];
  }
  // The exit status, waiting at most `limit`; -1 if still running.
  int wait_exit(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (std::chrono::steady_clock::now() < until) {
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        // Forgetting the reaped pid keeps the destructor from signalling a number the system may
        // have given to another process. The value returned is the raw wait status, to be read
        // with WIFEXITED and WEXITSTATUS.
        pid = -1;
        return st;
      }
      // Wait on the daemon's output instead of sleeping: it closes at exit.
      pollfd p{err.fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char tmp[4096];
        ssize_t n = read(err.fd, tmp, sizeof tmp);
        if (n > 0) err.buf.append(tmp, static_cast<size_t>(n));
      }
    }
    return -1;
  }
  ~daemon_process() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(out.fd);
    close(err.fd);
  }
};

const std::string log_prefix = R"(time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ" level=)";

TEST(TqdProcess, ServesTheServiceOnLoopbackAndLogsInTheLineFormat) {
  const int port = free_port();
  daemon_process d({"RUK_C_GRPC_PORT=" + std::to_string(port), "RUK_GO_GRPC_PORT=" + std::to_string(free_port())});
  auto listening = d.out.find(std::regex(".*listening on (.*)"));
  ASSERT_TRUE(listening) << "no listening line";
  EXPECT_EQ(*listening, "RPC server listening on 127.0.0.1:" + std::to_string(port));

  auto stub = service::GoCpp::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  auto init_check = [&](const std::string& dir) {
    common::BlockInitCheckRequest req;
    req.set_base_dir(dir);
    req.set_tag(31);
    common::DiskError rep;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    EXPECT_TRUE(stub->BlockInitCheck(&ctx, req, &rep).ok());
    EXPECT_EQ(rep.tag(), 31u);
    return rep.disk_error();
  };
  EXPECT_EQ(init_check("relative"), -22);
  EXPECT_TRUE(d.err.find(std::regex(log_prefix + R"(ERROR msg="base directory 'relative' is not an absolute path")")))
      << d.err.buf;

  tq::testing::temp_dir dir;
  fs::create_directories(dir.path + "/sysmond");
  SystemMonitor::smon_err r;
  SystemMonitor::sme_init(r);
  // Code 5 must come back negated as disk error -5, and the code and the count must both show in
  // the log.
  r.sme_code = 5;
  r.sme_count = 4;
  std::string file(4096, '\0');
  memcpy(file.data(), &r, sizeof r);
  tq::testing::write_file(dir.path + "/sysmond/sysmon", file);
  EXPECT_EQ(init_check(dir.path), -5);
  EXPECT_TRUE(d.err.find(std::regex(
      log_prefix + R"(INFO msg="int SystemMonitor::consistency_check\(\): code 5, retry count 4")")));
  EXPECT_TRUE(d.err.find(std::regex(
      log_prefix + R"(ERROR msg="int64_t block_consistency_check\(\): System Monitor consistency check failed err: -5")")));
}

TEST(TqdProcess, PortInUseEndsTheDaemonWithAnError) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one, which getsockname reports. The socket stays
  // open until the daemon has ended, which keeps the port taken.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  daemon_process d({"RUK_C_GRPC_PORT=" + std::to_string(ntohs(a.sin_port))});
  int st = d.wait_exit(20s);
  close(s);
  // The -1 for a daemon still running fails here as well, since its low seven bits are not zero.
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_TRUE(d.err.find(std::regex(log_prefix + R"(ERROR msg="RPC server cannot listen on 127.0.0.1:\d+")"), 1s))
      << d.err.buf;
}

TEST(TqdProcess, WithoutTheRightToLockMemoryItSaysSoAndServes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer makes mlockall succeed without locking";
#endif
  if (system("command -v setpriv >/dev/null && command -v prlimit >/dev/null") != 0)
    GTEST_SKIP() << "setpriv or prlimit missing";
  const int port = free_port();
  // Without CAP_IPC_LOCK and with no lockable memory, mlockall fails.
  daemon_process d({"RUK_C_GRPC_PORT=" + std::to_string(port)},
                   {"setpriv", "--bounding-set=-ipc_lock", "--inh-caps=-ipc_lock", "prlimit", "--memlock=0:0"});
  // With next instead of find, the warning must be the very first line and the listening line must
  // follow directly.
  EXPECT_EQ(d.out.next(std::chrono::steady_clock::now() + 20s),
            "Ve-zirevoz mlock failed, continue without locking.");
  EXPECT_EQ(d.out.next(std::chrono::steady_clock::now() + 20s),
            "RPC server listening on 127.0.0.1:" + std::to_string(port));
}

TEST(ListenAddress, LoopbackUnlessWidened) {
  const struct {
    const char* addr;
    const char* port;
    const char* expect;
  } cases[] = {
      {nullptr, nullptr, "127.0.0.1:9009"},
      {nullptr, "7000", "127.0.0.1:7000"},
      {"0.0.0.0", "7000", "0.0.0.0:7000"},
      {"", nullptr, "127.0.0.1:9009"},
  };
  for (const auto& c : cases) {
    // A null entry unsets the variable, so no value from the row before carries over.
    c.addr ? setenv("RUK_C_GRPC_ADDR", c.addr, 1) : unsetenv("RUK_C_GRPC_ADDR");
    c.port ? setenv("RUK_C_GRPC_PORT", c.port, 1) : unsetenv("RUK_C_GRPC_PORT");
    EXPECT_EQ(listen_address_from_env(), c.expect);
  }
  unsetenv("RUK_C_GRPC_ADDR");
  unsetenv("RUK_C_GRPC_PORT");
}

}  // namespace
