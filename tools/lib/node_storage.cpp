#include "tools/lib/node_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "runtime/tq_thread.h"

namespace tools {

namespace {

bool command_ok(const std::vector<std::string>& argv) {
  const int st = tq::run_command(argv);
  return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string errtext(const std::string& what, int err) { return what + ": " + strerror(err); }

// A fresh sparse image of `size` bytes: a new file, never the one a loop
// device left by an earlier run may still write.
std::string make_image(const std::string& path, uint64_t size) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errtext("cannot remove " + path, errno);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errtext("cannot create " + path, errno);
  const bool sized = ::ftruncate(fd, off_t(size)) == 0;
  const int err = errno;
  ::close(fd);
  return sized ? std::string() : errtext("cannot size " + path, err);
}

// Attaches `image` to a free loop device. Other launchers and tests may
// race for the same free device: a failed attempt is tried again.
std::string attach(const std::string& image, std::string& dev) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (command_ok({"losetup", "--find", image})) {
      dev = loop_device_of(image);
      return dev.empty() ? "no loop device shows " + image + " as its backing file" : std::string();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * (attempt + 1)));
  }
  return "losetup could not attach " + image + " (root and a free loop device are needed)";
}

std::string canonical(const std::string& p) {
  std::error_code ec;
  std::string c = std::filesystem::weakly_canonical(p, ec).string();
  return ec ? p : c;
}

bool under(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Mount points as /proc/self/mountinfo writes them: blanks, tabs, newlines
// and backslashes as three octal digits.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One line of /proc/self/mountinfo: "id parent major:minor root point
// options [optional fields] - fstype source super-options".
struct mount_entry {
  std::string point;
  std::string fstype;
  std::string source;
};

std::vector<mount_entry> mount_table() {
  std::vector<mount_entry> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream ws(line);
    std::string f[5];
    for (auto& w : f) ws >> w;
    mount_entry m{unescape(f[4]), {}, {}};
    for (std::string w; ws >> w;)
      if (w == "-") {
        ws >> m.fstype >> m.source;
        break;
      }
    out.push_back(std::move(m));
  }
  return out;
}

// "<dir>/node<digits>/md": where the launcher mounts a node's metadata tmpfs.
bool node_metadata_point(const std::string& point) {
  const size_t slash = point.rfind('/');
  if (slash == std::string::npos || point.compare(slash, std::string::npos, "/md") != 0) return false;
  const size_t name = point.rfind('/', slash - 1);
  if (name == std::string::npos || point.compare(name + 1, 4, "node") != 0 || name + 5 >= slash) return false;
  return std::all_of(point.begin() + long(name) + 5, point.begin() + long(slash), [](char c) { return c >= '0' && c <= '9'; });
}

// The backing files of the loop devices, by device path.
std::vector<std::pair<std::string, std::string>> loop_backings() {
  std::vector<std::pair<std::string, std::string>> out;
  DIR* d = opendir("/sys/block");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("loop", 0) != 0) continue;
    std::ifstream in("/sys/block/" + name + "/loop/backing_file");
    std::string backing;
    if (std::getline(in, backing)) out.emplace_back("/dev/" + name, backing);
  }
  closedir(d);
  return out;
}

}  // namespace

std::string loop_device_of(const std::string& image) {
  const std::string want = canonical(image);
  for (const auto& [dev, backing] : loop_backings())
    if (backing == want || backing == image) return dev;
  return {};
}

std::string make_node_storage(uint32_t id, const std::string& node_dir, const std::string& md_dir,
                              const std::string& pool_dir, const std::string& mklog, const storage_sizes& sizes,
                              bool native, node_storage& out) {
  const std::string dir = node_dir + "/storage";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot create " + dir + ": " + ec.message();

  if (native) {
    // The store's journal: zeros, which its first start formats.
    const std::string journal_image = dir + "/journal.img";
    if (std::string e = make_image(journal_image, sizes.native_journal); !e.empty()) return e;
    if (std::string e = attach(journal_image, out.journal_dev); !e.empty()) return e;
  } else {
    // The write log: its header page, then the data area.
    const std::string log_image = dir + "/log.img";
    if (std::string e = make_image(log_image, sizes.log + 4096); !e.empty()) return e;
    if (std::string e = attach(log_image, out.journal_dev); !e.empty()) return e;
    if (!command_ok({mklog, out.journal_dev})) return mklog + " " + out.journal_dev + " failed";
  }

  // The metadata directory.
  std::filesystem::create_directories(md_dir, ec);
  if (ec) return "cannot create " + md_dir + ": " + ec.message();
  const std::string md_opts = "size=" + std::to_string(sizes.md) + ",mode=0700";
  if (::mount("tmpfs", md_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, md_opts.c_str()) != 0)
    return errtext("tmpfs on " + md_dir, errno);

  // The pool. Lazy initialisation keeps the sparse image small.
  const std::string pool_image = dir + "/pool.img";
  if (std::string e = make_image(pool_image, sizes.pool); !e.empty()) return e;
  if (std::string e = attach(pool_image, out.pool_dev); !e.empty()) return e;
  const std::string label = "tq-pool" + std::to_string(id);
  if (sizes.btrfs_pool) {
    if (!command_ok({"mkfs.btrfs", "-q", "-f", "-L", label, "--nodiscard", out.pool_dev}))
      return "mkfs.btrfs " + out.pool_dev + " failed";
  } else if (!command_ok({"mkfs.ext4", "-q", "-F", "-L", label, "-E", "lazy_itable_init=1,lazy_journal_init=1,nodiscard",
                          out.pool_dev})) {
    return "mkfs.ext4 " + out.pool_dev + " failed";
  }
  std::filesystem::create_directories(pool_dir, ec);
  if (ec) return "cannot create " + pool_dir + ": " + ec.message();
  if (::mount(out.pool_dev.c_str(), pool_dir.c_str(), sizes.btrfs_pool ? "btrfs" : "ext4", MS_NOSUID | MS_NODEV,
              nullptr) != 0)
    return errtext("mount " + out.pool_dev + " on " + pool_dir, errno);
  // The daemon makes its replica files as root; tests read them as root.
  ::chmod(pool_dir.c_str(), 0700);
  out.pool_dir = pool_dir;
  if (native) {
    // Zeros throughout: the store formats the pool on its first start.
    out.pool_file = pool_dir + "/data";
    out.pool_size = sizes.native_pool();
    if (out.pool_size == 0) return "the pool's file system is too small for a native pool";
    if (std::string e = make_image(out.pool_file, out.pool_size); !e.empty()) return e;
  }
  return {};
}

std::string drop_foreign_mounts(const std::string& node_dir_in, const std::vector<std::string>& keep_in) {
  const std::string node_dir = canonical(node_dir_in);
  std::vector<std::string> keep{node_dir};
  for (const std::string& k : keep_in) keep.push_back(canonical(k));
  auto holds_kept = [&](const std::string& point) {
    return point == "/" ||
           std::any_of(keep.begin(), keep.end(), [&](const std::string& k) { return k == point || under(k, point); });
  };
  std::vector<std::string> drop;
  for (const mount_entry& m : mount_table()) {
    const bool foreign = m.source.rfind("/dev/loop", 0) == 0 || (m.fstype == "tmpfs" && node_metadata_point(m.point));
    if (foreign && !under(m.point, node_dir) && !holds_kept(m.point)) drop.push_back(m.point);
  }
  // Deepest first; a point mounted twice is unmounted as often.
  std::sort(drop.begin(), drop.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string failed;
  for (const std::string& point : drop)
    if (::umount2(point.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT)
      failed += errtext("cannot unmount " + point, errno) + "\n";
  return failed;
}

int release_run_storage(const std::string& run_dir_in) {
  const std::string run_dir = canonical(run_dir_in);
  int failures = 0;
  std::vector<std::string> mounts;
  for (const mount_entry& m : mount_table())
    if (under(m.point, run_dir) || (run_dir != run_dir_in && under(m.point, run_dir_in))) mounts.push_back(m.point);
  // Deepest first; a point mounted twice is unmounted as often.
  std::sort(mounts.begin(), mounts.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& m : mounts) {
    bool off = false;
    // A file closed just before may still pin the mount for a moment.
    for (int attempt = 0; attempt < 5 && !off; ++attempt) {
      off = ::umount2(m.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT;
      if (!off) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!off && ::umount2(m.c_str(), MNT_DETACH) != 0 && errno != EINVAL) {
      fprintf(stderr, "tq-cluster: cannot unmount %s: %s\n", m.c_str(), strerror(errno));
      ++failures;
    }
  }
  for (const auto& [dev, backing] : loop_backings()) {
    // A deleted image reads "<path> (deleted)".
    if (!under(backing, run_dir) && !under(backing, run_dir_in)) continue;
    const int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    // A device still in use (a node's namespace not yet gone) is detached
    // by the kernel once its last user closes it.
    if (fd < 0 || (::ioctl(fd, LOOP_CLR_FD, 0) != 0 && errno != ENXIO)) {
      fprintf(stderr, "tq-cluster: cannot detach %s (%s): %s\n", dev.c_str(), backing.c_str(), strerror(errno));
      ++failures;
    }
    if (fd >= 0) ::close(fd);
  }
  // Wait (bounded) for the kernel to let go of devices detached on last
  // close, so that the images can go and the devices are free again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool left = false;
    for (const auto& [dev, backing] : loop_backings()) left = left || under(backing, run_dir) || under(backing, run_dir_in);
    if (!left) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return failures;
}

}  // namespace tools
