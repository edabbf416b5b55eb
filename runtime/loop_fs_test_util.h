// A real file system for one test: a sparse image file attached to a loop
// device, formatted (ext4, btrfs or xfs, optionally with 4096-byte sectors) and
// mounted on a fresh directory; or (fs_type::none) the bare loop device,
// for code that owns a whole block device. The object owns all of it and removes it
// with everything inside when it goes: unmount, detach, delete. Made and
// torn down on the test's own thread; needs root. Every command runs as an
// argument vector through tq::run_command. When a step fails, path() is
// empty and why() says which step, so a test can skip with the reason.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tq_thread.h"

namespace tq::testing {

// none: no file system; path() is then the fixture's own directory (which
// holds the image) and device() the bare device.
enum class fs_type { ext4, btrfs, none, xfs };

struct loop_fs_options {
  fs_type type = fs_type::ext4;
  // 0 keeps the loop device's default (512); 4096 makes a 4 KiB-sector device.
  unsigned sector_size = 0;
  // Image size in bytes; 0 picks one the file system accepts (ext4 64 MiB,
  // btrfs 256 MiB, xfs 320 MiB). The image is sparse, so only what is written costs space.
  uint64_t size = 0;
};

// The base directory tests make their files under: $TQ_TEST_DIR, else the
// working directory (the build tree when CTest runs the test).
inline std::string test_base_dir() {
  const char* e = getenv("TQ_TEST_DIR");
  return e && *e ? std::string(e) : std::filesystem::current_path().string();
}

// True when the command ran and exited with 0.
inline bool command_ok(const std::vector<std::string>& argv) {
  int st = tq::run_command(argv);
  return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

class loop_fs {
 public:
  explicit loop_fs(loop_fs_options o = {}) : opts_(o) { make(); }
  ~loop_fs() { remove(); }
  loop_fs(const loop_fs&) = delete;
  loop_fs& operator=(const loop_fs&) = delete;

  // The mount point; empty when the file system could not be made.
  const std::string& path() const { return mnt_path_; }
  // The loop device ("/dev/loopN") the file system lives on.
  const std::string& device() const { return device_; }
  // Which step failed, when path() is empty.
  const std::string& why() const { return why_; }
  const loop_fs_options& options() const { return opts_; }
  // The sparse image file behind the loop device.
  const std::string& image() const { return image_; }

  // Unmounts, runs `while_unmounted` (which may change the image under the
  // file system), and mounts again on the same path. The file system and
  // its caches go only when no other mount namespace holds a copy of the
  // mount (one made meanwhile by any process does): a test that needs the
  // device read again must not count on this. False when a step fails; the
  // fixture still removes everything.
  template <class Fn>
  bool remount(Fn&& while_unmounted) {
    if (mounted_.empty()) return false;
    // A file closed just before may still pin the mount for a moment.
    bool off = false;
    for (int attempt = 0; attempt < 5 && !off; ++attempt) {
      off = command_ok({"umount", mounted_});
      if (!off) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!off) return false;
    const std::string mnt = mounted_;
    mounted_.clear();
    while_unmounted();
    if (!command_ok({"mount", device_, mnt})) {
      mnt_path_.clear();
      return false;
    }
    mounted_ = mnt;
    return true;
  }

 private:
  static uint64_t default_size(fs_type t) {
    return t == fs_type::xfs ? 320ull << 20 : t == fs_type::btrfs ? 256ull << 20 : 64ull << 20;
  }

  bool fail(std::string what) {
    why_ = std::move(what);
    return false;
  }

  bool make() {
    std::string tmpl = test_base_dir() + "/loop_fs.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return fail("cannot make a directory under " + test_base_dir());
    root_ = tmpl;
    image_ = root_ + "/fs.img";
    const std::string mnt = root_ + "/mnt";
    if (mkdir(mnt.c_str(), 0700) != 0) return fail("cannot make " + mnt);
    int fd = ::open(image_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return fail("cannot create " + image_);
    const uint64_t size = opts_.size ? opts_.size : default_size(opts_.type);
    const bool sized = ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    if (!sized) return fail("cannot size " + image_);
    if (!attach()) return false;
    if (opts_.type == fs_type::none) {
      mnt_path_ = root_;
      return true;
    }
    std::vector<std::string> mkfs;
    if (opts_.type == fs_type::ext4)
      mkfs = {"mkfs.ext4", "-q", "-F", device_};
    else if (opts_.type == fs_type::xfs)
      mkfs = {"mkfs.xfs", "-q", "-f", device_};
    else
      mkfs = {"mkfs.btrfs", "-q", "-f", device_};
    if (!command_ok(mkfs)) return fail(mkfs[0] + " " + device_ + " failed");
    if (!command_ok({"mount", device_, mnt})) return fail("mount " + device_ + " failed");
    mounted_ = mnt;
    mnt_path_ = mnt;
    return true;
  }

  // losetup --find picks a free device; other test processes may race for
  // the same one, so a failed attempt is retried a few times.
  bool attach() {
    std::vector<std::string> argv{"losetup", "--find"};
    if (opts_.sector_size) {
      argv.push_back("--sector-size");
      argv.push_back(std::to_string(opts_.sector_size));
    }
    argv.push_back(image_);
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (command_ok(argv)) {
        device_ = find_device();
        if (device_.empty()) return fail("no loop device shows " + image_ + " as its backing file");
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * (attempt + 1)));
    }
    return fail("losetup could not attach " + image_ + " (root and a free loop device are needed)");
  }

  // The device whose backing file is our image (the path is unique to this
  // object), read from sysfs rather than from losetup's output.
  std::string find_device() const {
    std::error_code ec;
    const std::string want = std::filesystem::canonical(image_, ec).string();
    DIR* d = opendir("/sys/block");
    if (!d) return {};
    std::string found;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind("loop", 0) != 0) continue;
      std::ifstream in("/sys/block/" + name + "/loop/backing_file");
      std::string backing;
      if (!std::getline(in, backing)) continue;
      if (backing == want || backing == image_) {
        found = "/dev/" + name;
        break;
      }
    }
    closedir(d);
    return found;
  }

  void remove() {
    if (!mounted_.empty()) {
      // A file closed just before may still pin the mount for a moment.
      bool off = false;
      for (int attempt = 0; attempt < 5 && !off; ++attempt) {
        off = command_ok({"umount", mounted_});
        if (!off) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!off) command_ok({"umount", "-l", mounted_});
    }
    if (!device_.empty()) {
      command_ok({"losetup", "-d", device_});
      // A device still busy for a moment is detached by the kernel later
      // (autoclear): wait until it no longer shows our image, so that the
      // image can go and a test sees the device free.
      const std::string sys = "/sys/block/" + device_.substr(device_.rfind('/') + 1) + "/loop/backing_file";
      for (int attempt = 0; attempt < 100; ++attempt) {
        std::ifstream in(sys);
        std::string backing;
        if (!std::getline(in, backing) || backing.find(root_) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }

  loop_fs_options opts_;
  std::string root_, image_, device_, mounted_, mnt_path_, why_;
};

}  // namespace tq::testing
