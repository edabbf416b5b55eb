// A freeze service's stand-in (tq-freeze) for one test: a socket in a
// fresh directory, its JSON-lines log and its mode file; the process's
// freeze client points at it while the object lives. One test thread.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repair/freeze.h"

namespace repair::testing {

struct service {
  std::string dir;
  std::string sock;
  std::string log;
  std::string mode_file;
  pid_t pid = -1;
  repair::freeze_service saved = repair::freeze_service_settings();

  explicit service(const std::string& mode = "ok") {
    char tmpl[] = "/tmp/tq-freeze-test-XXXXXX";
    dir = mkdtemp(tmpl);
    sock = dir + "/exec.sock";
    log = dir + "/freeze.log";
    mode_file = dir + "/mode";
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      const std::string fd = std::to_string(ready[1]);
      execl(TQ_FREEZE_BINARY, TQ_FREEZE_BINARY, "--socket", sock.c_str(), "--log", log.c_str(), "--mode-file",
            mode_file.c_str(), "--ready-fd", fd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    char b[8] = {};
    EXPECT_EQ(read(ready[0], b, sizeof(b)), 6);
    close(ready[0]);
    repair::set_freeze_service({sock, std::chrono::milliseconds(1500)});
    set_mode(mode);
  }
  ~service() {
    repair::set_freeze_service(saved);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    unlink(log.c_str());
    unlink(mode_file.c_str());
    unlink(sock.c_str());
    rmdir(dir.c_str());
  }
  void set_mode(const std::string& m) { std::ofstream(mode_file) << m << "\n"; }
  // The operations logged ("freeze", "thaw"), in order.
  std::vector<std::string> ops() const {
    std::vector<std::string> v;
    for (const std::string& l : log_lines()) {
      const size_t p = l.find(R"("op":")");
      if (p != std::string::npos) v.push_back(l.substr(p + 6, l.find('"', p + 6) - p - 6));
    }
    return v;
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> v;
    std::ifstream f(log);
    for (std::string l; std::getline(f, l);) v.push_back(l);
    return v;
  }
};


}  // namespace repair::testing
