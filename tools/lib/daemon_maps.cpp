#include "tools/lib/daemon_maps.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "runtime/shared_object.h"

namespace kdrv {

namespace {
// Misses are kept this long, so that a reply from another buffer costs no
// scan of the daemon's map list while the ranges stay the same.
constexpr auto miss_lifetime = std::chrono::seconds(1);
// The miss list's bound: a daemon that moves its buffers about keeps it short.
constexpr size_t max_regions = 256;
}  // namespace

void daemon_maps::reset() {
  std::lock_guard g(mu_);
  regions_.clear();
  pid_ = -1;
}

daemon_maps::region daemon_maps::map_line_locked(pid_t pid, const std::string& line) {
  region r;
  unsigned long long start = 0, end = 0, off = 0;
  char perms[8] = {};
  int path_at = 0;
  if (sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &end, perms, &off, &path_at) < 4 ||
      end <= start)
    return r;
  r.start = uintptr_t(start);
  r.end = uintptr_t(end);
  static const std::string prefix = "/memfd:" + std::string(tq::shared_object_prefix), suffix = " (deleted)";
  const std::string path_name = path_at > 0 ? line.substr(size_t(path_at)) : std::string();
  if (path_name.size() <= prefix.size() + suffix.size() || path_name.compare(0, prefix.size(), prefix) != 0 ||
      path_name.compare(path_name.size() - suffix.size(), suffix.size(), suffix) != 0 || strcmp(perms, "rw-s") != 0)
    return r;
  char path[96];
  snprintf(path, sizeof(path), "/proc/%d/map_files/%llx-%llx", int(pid), start, end);
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return r;
  struct stat st;
  const int seals = ::fcntl(fd, F_GET_SEALS);
  const size_t len = size_t(end - start);
  // An object that could shrink would leave this mapping without pages.
  if (seals < 0 || !(seals & F_SEAL_SHRINK) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      uint64_t(st.st_size) < off || uint64_t(st.st_size) - off < len) {
    ::close(fd);
    return r;
  }
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(off));
  ::close(fd);
  if (p == MAP_FAILED) return r;
  r.here = static_cast<uint8_t*>(p);
  r.keep = std::shared_ptr<void>(p, [len](void* q) { ::munmap(q, len); });
  return r;
}

const daemon_maps::region* daemon_maps::find_locked(pid_t pid, uintptr_t a, size_t len) {
  if (pid != pid_) {
    regions_.clear();
    pid_ = pid;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - misses_since_ > miss_lifetime || regions_.size() > max_regions) {
    std::erase_if(regions_, [](const region& r) { return r.here == nullptr; });
    misses_since_ = now;
  }
  for (const region& r : regions_)
    if (a >= r.start && a < r.end) return len <= r.end - a ? &r : nullptr;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long s = 0, e = 0;
    if (sscanf(line.c_str(), "%llx-%llx", &s, &e) != 2 || a < s || a >= e) continue;
    regions_.push_back(map_line_locked(pid, line));
    const region& r = regions_.back();
    return r.end > r.start && len <= r.end - a ? &r : nullptr;
  }
  return nullptr;
}

long daemon_maps::copy(pid_t pid, bool to_daemon, const iovec& local, const iovec* remote, int nremote) {
  if (nremote <= 0) return -1;
  // Each remote iovec's place here, found first: nothing is copied unless
  // all of them are mapped. A read answer that came from a peer names its
  // 256 message pages one by one, mostly in one object.
  thread_local std::vector<uint8_t*> at;
  thread_local std::vector<std::shared_ptr<void>> keep;
  at.clear();
  keep.clear();
  size_t total = 0;
  {
    std::lock_guard g(mu_);
    const region* last = nullptr;
    for (int i = 0; i < nremote; ++i) {
      const auto a = reinterpret_cast<uintptr_t>(remote[i].iov_base);
      const size_t len = remote[i].iov_len;
      const region* r = last != nullptr && a >= last->start && a < last->end && len <= last->end - a
                            ? last
                            : find_locked(pid, a, len);
      if (r == nullptr || r->here == nullptr) return -1;
      at.push_back(r->here + (a - r->start));
      if (r != last) keep.push_back(r->keep);
      last = r;
      total += len;
    }
  }
  if (total != local.iov_len) return -1;
  auto* l = static_cast<uint8_t*>(local.iov_base);
  for (int i = 0; i < nremote; ++i) {
    if (to_daemon)
      memcpy(at[i], l, remote[i].iov_len);
    else
      memcpy(l, at[i], remote[i].iov_len);
    l += remote[i].iov_len;
  }
  return long(total);
}

}  // namespace kdrv
