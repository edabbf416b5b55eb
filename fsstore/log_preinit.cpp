// Log::preinit: a journal device is opened for direct synchronous I/O; a log
// file is given the no-copy-on-write attribute, which btrfs grants only to
// an empty file, so the log is copied into a new file that has it and the
// copy replaces the log.
//
// The replacement must never cost the log its content: the copy is synced
// before the rename, and the directory after it, so that a crash at any
// point leaves either the old log or the complete copy under the name "log".
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fsstore/log.h"
#include "runtime/blocking_guard.h"
#include "runtime/dprintf.h"
#include "runtime/tqunistd.h"

namespace {

const char* errtext(int err) {
  thread_local char buf[128];
  return strerror_r(err, buf, sizeof buf);
}

int open_guarded(const std::string& path, int flags, mode_t mode = 0) {
  tq::blocking_guard g;
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

constexpr size_t copy_chunk = 32768;

}  // namespace

void Log::preinit(const std::string& journal_device, const std::string& base_dir_md) {
  if (!journal_device.empty()) {
    dio_ = true;
    return;
  }
  static const char* const fn = "preinit";
  const std::string old_path = base_dir_md + "/log";
  const std::string new_path = base_dir_md + "/log.nocow";

  unique_fd old_fd(open_guarded(old_path, O_RDONLY));
  if (!old_fd.valid()) return;
  int flags = 0;
  if (tq::ioctl(old_fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return;
  if ((flags & FS_NOCOW_FL) != 0) return;

  {
    tq::blocking_guard g;
    if (::unlink(new_path.c_str()) != 0 && errno != ENOENT) {
      LOG_INFO("%s: unlink failed: %s", fn, errtext(errno));
      return;
    }
  }
  unique_fd new_fd(open_guarded(new_path, O_RDWR | O_CREAT | O_EXCL, 0600));
  if (!new_fd.valid()) {
    LOG_INFO("%s: open new failed: %s", fn, errtext(errno));
    return;
  }
  // From here on a failure removes the half-made copy; "log" is untouched.
  auto give_up = [&] {
    new_fd.close();
    tq::blocking_guard g;
    ::unlink(new_path.c_str());
  };
  int new_flags = 0;
  if (tq::ioctl(new_fd.get(), FS_IOC_GETFLAGS, &new_flags) != 0) {
    LOG_INFO("%s: getflags failed: %s", fn, errtext(errno));
    return give_up();
  }
  new_flags |= FS_NOCOW_FL;
  if (tq::ioctl(new_fd.get(), FS_IOC_SETFLAGS, &new_flags) != 0) {
    LOG_INFO("%s: setflags failed: %s", fn, errtext(errno));
    return give_up();
  }
  struct stat st;
  if (tq::fstat(old_fd.get(), &st) != 0) {
    LOG_INFO("%s: stat failed: %s", fn, errtext(errno));
    return give_up();
  }

  const uint64_t old_size = uint64_t(st.st_size);
  std::vector<char> chunk(copy_chunk);
  uint64_t copied = 0;
  int last_err = 0;
  while (copied < old_size) {
    const io::range r(io::off(copied), io::len(std::min<uint64_t>(copy_chunk, old_size - copied)));
    auto [status, n] = tq::pread(old_fd.get(), chunk.data(), r);
    if (status != 0) {
      last_err = -status;
      break;
    }
    if (n.to_long() == 0) break;
    auto [wstatus, written] = tq::try_pwrite(new_fd.get(), chunk.data(), io::range(io::off(copied), n));
    if (wstatus != 0) last_err = -wstatus;
    if (written != n) break;
    copied += uint64_t(n.to_long());
  }
  if (copied != old_size) {
    LOG_INFO("%s: copy failed: size: %lu copied: %d last err: %s", fn, old_size, int(copied), errtext(last_err));
    return give_up();
  }
  // The copy's data must be on disk before its name can replace the log's:
  // a rename that reaches the disk ahead of the data would leave an empty
  // or partial log under the old name.
  if (int err = tq::try_fsync(new_fd.get()); err != 0) {
    LOG_INFO("%s: sync failed: %s", fn, errtext(-err));
    return give_up();
  }
  if (int err = tq::rename(new_path.c_str(), old_path.c_str()); err != 0) {
    LOG_INFO("Rename failed: %s", errtext(-err));
    return give_up();
  }
  // Either name now holds a complete log; syncing the directory makes the
  // new one stay.
  unique_fd dir_fd(open_guarded(base_dir_md, O_RDONLY | O_DIRECTORY));
  const int dir_err = dir_fd.valid() ? tq::fsync_dir(dir_fd.get()) : -errno;
  if (dir_err != 0) LOG_INFO("%s: directory sync failed: %s", fn, errtext(-dir_err));
  LOG_INFO("%s: Datacow disabled for log", fn);
}
