// Helpers of the native AIO tests: a directory on a file system that takes
// O_DIRECT, 4 KiB aligned buffers, and a write item that records what the
// engine did with it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/kaio.h"
#include "runtime/loop_fs_test_util.h"

extern char** environ;

namespace kaio_test {

inline int run_argv(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int err = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return -err;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline bool takes_o_direct(const std::string& dir) {
  std::string p = dir + "/.odirect_probe";
  int fd = open(p.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
  if (fd < 0) return false;
  close(fd);
  unlink(p.c_str());
  return true;
}

// A fresh directory for one test, removed with everything in it. It lives
// under $TQ_TEST_DIR or the working directory (the build tree) when that
// file system takes O_DIRECT; otherwise on an ext4 file system on a loop
// device (tq::testing::loop_fs, needs root).
class scratch_dir {
 public:
  scratch_dir() {
    std::string base = tq::testing::test_base_dir();
    std::string tmpl = base + "/kaio_test.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return;
    root_ = tmpl;
    if (takes_o_direct(root_)) {
      path_ = root_;
      return;
    }
    fs_ = std::make_unique<tq::testing::loop_fs>();
    if (!fs_->path().empty() && takes_o_direct(fs_->path())) path_ = fs_->path();
  }
  ~scratch_dir() {
    fs_.reset();
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  // Empty when no file system here takes O_DIRECT.
  const std::string& path() const { return path_; }

 private:
  std::string root_, path_;
  std::unique_ptr<tq::testing::loop_fs> fs_;
};

struct aligned_buf {
  explicit aligned_buf(size_t n) : size(n) {
    if (posix_memalign(&p, 4096, n) != 0) p = nullptr;
  }
  ~aligned_buf() { free(p); }
  aligned_buf(const aligned_buf&) = delete;
  aligned_buf& operator=(const aligned_buf&) = delete;
  char* data() const { return static_cast<char*>(p); }
  void* p = nullptr;
  size_t size;
};

// One 4 KiB write of a block filled with its tag. A result of -EEXIST is
// retried by submitting the item again, as the daemon's items do.
struct write_item final : io::kaio::item {
  write_item(io::kaio* e, int fd, uint64_t off, uint8_t tag) : engine(e), buf(4096), offset(off) {
    memset(buf.data(), tag, 4096);
    prepare(fd);
  }
  void prepare(int fd) {
    cb_ = {};
    cb_.aio_data = reinterpret_cast<uintptr_t>(static_cast<io::kaio::item*>(this));
    cb_.aio_lio_opcode = IOCB_CMD_PWRITE;
    cb_.aio_fildes = static_cast<uint32_t>(fd);
    cb_.aio_buf = reinterpret_cast<uintptr_t>(buf.data());
    cb_.aio_nbytes = 4096;
    cb_.aio_offset = static_cast<int64_t>(offset);
  }
  void aio_complete(io_event& ev) override {
    results.push_back(ev.res);
    if (on_complete) on_complete(*this, ev);
    if (ev.res == -EEXIST) {
      engine->submit(*this);
      return;
    }
    done.store(true, std::memory_order_release);
  }
  io::kaio* engine;
  aligned_buf buf;
  uint64_t offset;
  std::vector<int64_t> results;  // written on the completing thread only
  std::function<void(write_item&, io_event&)> on_complete;
  std::atomic<bool> done{false};
};

}  // namespace kaio_test
