// Bounded waits for tests: poll a condition (yielding) until it holds or a
// deadline passes, so that no test sleeps for a guessed time and none hangs.
// Also the names of a process's threads as /proc shows them.
#pragma once

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tq::testing {

// The names (comm) of the threads of a process, "self" by default.
inline std::vector<std::string> thread_names(const std::string& pid = "self") {
  std::vector<std::string> names;
  const std::string dir = "/proc/" + pid + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/comm");
    std::string name;
    if (std::getline(f, name)) names.push_back(name);
  }
  closedir(d);
  return names;
}

// True when pred() held before `limit` passed.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace tq::testing
