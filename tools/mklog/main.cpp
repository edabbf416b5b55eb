// tq-mklog: prepares a node's write log, which the daemon only opens.
// Writes the 4096-byte log header with the exact data-area size; a log file
// is created (or emptied) and left sparse, a journal device has its data
// area zero-filled before the header goes on last, so a device cut short
// never carries a valid header. Both are synced before it exits.
//
// Usage: tq-mklog [--version 5-8] [--size BYTES[K|M|G]] PATH
// PATH must be absolute, without "..", and name a regular file (created when
// missing, in an existing directory) or a block device. A file needs
// --size; a device defaults to the largest log it holds (versions 5 and 6 of
// a device always have 128 MiB). The size must be a positive multiple of
// 16 pages (the system page for a file, the logical sector for a device).
// Exit status: 0 done, 1 the log could not be written, 2 bad arguments.
#include <fcntl.h>
#include <libgen.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fsstore/log_format.h"

namespace {

constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

[[noreturn]] void usage(const char* why) {
  fprintf(stderr, "tq-mklog: %s\nusage: tq-mklog [--version 5-8] [--size BYTES[K|M|G]] PATH\n", why);
  exit(exit_usage);
}

[[noreturn]] void failed(const char* what, const std::string& path, int err) {
  fprintf(stderr, "tq-mklog: %s %s: %s\n", what, path.c_str(), strerror(err));
  exit(exit_failed);
}

bool parse_size(const char* s, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  if (*s < '0' || *s > '9') return false;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno != 0 || end == s) return false;
  unsigned shift = 0;
  if (*end == 'K') shift = 10, ++end;
  else if (*end == 'M') shift = 20, ++end;
  else if (*end == 'G') shift = 30, ++end;
  if (*end != '\0' || v > (~0ull >> shift)) return false;
  out = uint64_t(v) << shift;
  return true;
}

// Absolute, and no component is "..".
bool path_is_plain(const std::string& p) {
  if (p.empty() || p[0] != '/') return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (p.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

void write_all(int fd, const void* buf, size_t len, uint64_t off, const std::string& path) {
  const auto* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = pwrite(fd, p, len, off_t(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failed("cannot write", path, n < 0 ? errno : EIO);
    p += n, len -= size_t(n), off += uint64_t(n);
  }
}

std::vector<char> header_page(uint32_t version, uint64_t size) {
  log_fmt::DiskHeaderPage page{};
  page.hdr_ = {log_fmt::magic, version, size};
  const auto* p = reinterpret_cast<const char*>(&page);
  return std::vector<char>(p, p + sizeof page);
}

void sync_dir_of(const std::string& path) {
  std::vector<char> copy(path.begin(), path.end());
  copy.push_back('\0');
  const std::string dir = dirname(copy.data());
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) failed("cannot sync the directory of", path, errno);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t version = log_fmt::current_version;
  uint64_t size = 0;
  bool have_size = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--version" || a == "--size") {
      if (i + 1 >= argc) usage("a value is missing");
      const char* v = argv[++i];
      if (a == "--size") {
        if (!parse_size(v, size)) usage("--size takes a number of bytes with an optional K, M or G");
        have_size = true;
      } else {
        uint64_t n = 0;
        if (!parse_size(v, n) || n < log_fmt::min_version || n > log_fmt::current_version)
          usage("--version takes 5 to 8");
        version = uint32_t(n);
      }
    } else if (!a.empty() && a[0] == '-') {
      usage("unknown option");
    } else if (path.empty()) {
      path = a;
    } else {
      usage("one path only");
    }
  }
  if (path.empty()) usage("no path");
  if (!path_is_plain(path)) usage("the path must be absolute and must not contain \"..\"");

  struct stat st{};
  const bool exists = stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) failed("cannot stat", path, errno);
  if (exists && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    usage("the path must be a regular file or a block device");
  const bool device = exists && S_ISBLK(st.st_mode);

  if (!device) {
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    if (!have_size) usage("a log file needs --size");
    if (size == 0 || size % (page * log_fmt::num_segments) != 0)
      usage("--size must be a positive multiple of 16 pages");
    // O_NOFOLLOW: a link put in the path's place is not followed.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) failed("cannot open", path, errno);
    // The log holds replicated data: owner only, also when the file existed.
    if (fchmod(fd, 0600) != 0) failed("cannot set the mode of", path, errno);
    if (ftruncate(fd, 0) != 0) failed("cannot empty", path, errno);
    const auto hdr = header_page(version, size);
    write_all(fd, hdr.data(), hdr.size(), 0, path);
    if (ftruncate(fd, off_t(log_fmt::disk_header_page_size + size)) != 0) failed("cannot size", path, errno);
    if (fsync(fd) != 0) failed("cannot sync", path, errno);
    close(fd);
    sync_dir_of(path);
    printf("%s: log version %u, %llu bytes\n", path.c_str(), version, (unsigned long long)size);
    return 0;
  }

  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) failed("cannot open", path, errno);
  int sector = 0;
  uint64_t dev_size = 0;
  if (ioctl(fd, BLKSSZGET, &sector) != 0) failed("cannot read the sector size of", path, errno);
  if (ioctl(fd, BLKGETSIZE64, &dev_size) != 0) failed("cannot read the size of", path, errno);
  const uint64_t unit = uint64_t(sector) * log_fmt::num_segments;
  const uint64_t room = dev_size > log_fmt::disk_header_page_size ? dev_size - log_fmt::disk_header_page_size : 0;
  if (version < log_fmt::size_in_header_version) {
    if (have_size && size != log_fmt::size_before_v7) usage("versions 5 and 6 of a device have 128 MiB");
    size = log_fmt::size_before_v7;
  } else if (!have_size) {
    size = room / unit * unit;
  }
  if (size == 0 || size % unit != 0) usage("--size must be a positive multiple of 16 sectors");
  if (size > room) {
    fprintf(stderr, "tq-mklog: %s holds %llu bytes, the log needs %llu\n", path.c_str(),
            (unsigned long long)dev_size, (unsigned long long)(size + log_fmt::disk_header_page_size));
    return exit_failed;
  }
  // The data area first, the header last: a device cut short has no header.
  const std::vector<char> zeros(1 << 20, 0);
  write_all(fd, zeros.data(), log_fmt::disk_header_page_size, 0, path);
  for (uint64_t off = 0; off < size;) {
    const size_t n = size_t(std::min<uint64_t>(zeros.size(), size - off));
    write_all(fd, zeros.data(), n, log_fmt::disk_header_page_size + off, path);
    off += n;
  }
  if (fsync(fd) != 0) failed("cannot sync", path, errno);
  const auto hdr = header_page(version, size);
  write_all(fd, hdr.data(), hdr.size(), 0, path);
  if (fsync(fd) != 0) failed("cannot sync", path, errno);
  close(fd);
  printf("%s: log version %u, %llu bytes on a device of %llu\n", path.c_str(), version, (unsigned long long)size,
         (unsigned long long)dev_size);
  return 0;
}
