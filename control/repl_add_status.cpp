#include "control/repl_add_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/dprintf.h"
#include "runtime/file_descriptor.h"
#include "runtime/tqunistd.h"

namespace {

std::string errstr(int e) {
  char buf[128];
  return strerror_r(e, buf, sizeof buf);
}

// Writes all of [p, p + n), continuing after partial writes; ok or -errno.
tq::Status write_all(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (w == 0) return tq::Status::io_error;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return tq::Status::ok;
}

// Reads fixed-size records until the end of the file, continuing after
// partial reads; a trailing partial record is dropped. ok or -errno.
template <class Rec, class Sink>
tq::Status read_records(int fd, Sink sink) {
  Rec rec;
  size_t have = 0;
  for (;;) {
    ssize_t r = ::read(fd, reinterpret_cast<char*>(&rec) + have, sizeof rec - have);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      LOG_ERROR("Failed to read repl-db: %d", e);
      return -e;
    }
    if (r == 0) return tq::Status::ok;
    have += static_cast<size_t>(r);
    if (have == sizeof rec) {
      sink(rec);
      have = 0;
    }
  }
}

std::string dir_of(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  return pos == 0 ? "/" : path.substr(0, pos);
}

}  // namespace

void ReplAddStatDb::init(const std::string& base_dir, const std::string& file, const std::string& legacy_file) {
  std::lock_guard lk(mtx_);
  filename_ = base_dir + file;
  src_statuses_.clear();
  target_statuses_.clear();
  const std::string legacy = base_dir + legacy_file;
  const bool have_legacy = access(legacy.c_str(), F_OK) == 0;
  const bool have_current = access(filename_.c_str(), F_OK) == 0;

  // Every change writes the current file, so once it exists it is newer
  // than the legacy file: the legacy file is read only when it is alone,
  // and it is migrated and removed at once so that it is read only once.
  if (have_legacy && !have_current) {
    if (load_file_v2(legacy).is_ok() && persist_file().is_ok()) unlink(legacy.c_str());
    return;
  }
  if (have_legacy) unlink(legacy.c_str());
  if (!have_current) return;

  int fd = open(filename_.c_str(), O_RDONLY);
  if (fd < 0) {
    if (errno != ENOENT) LOG_ERROR("Failed to open file: %s, err: %s", filename_.c_str(), errstr(errno).c_str());
    return;
  }
  unique_fd f(fd);
  repl_add_status_hdr hdr;
  int r = tq::pread_exact(fd, &hdr, io::range(io::off(0), io::len(sizeof hdr)));
  if (r != 0) {
    LOG_ERROR("Failed to read repl add status file %s: %s\n", filename_.c_str(), errstr(r == -34 ? 34 : -r).c_str());
    return;
  }
  if (hdr.smon_magic != 0x4E4F4D53u || hdr.smon_version != 1) {
    LOG_ERROR("Invalid header magic: %x ver: %d (%s)", hdr.smon_magic, hdr.smon_version, filename_.c_str());
    return;
  }
  tq::ignore(load_file(fd), "logged; what was read before the error is kept");
}

tq::Status ReplAddStatDb::load_file(int fd) {
  if (lseek(fd, sizeof(repl_add_status_hdr), SEEK_SET) < 0) {
    int e = errno;
    LOG_ERROR("lseek failed on file %s : %d", filename_.c_str(), e);
    return -e;
  }
  return read_records<repl_add_status>(fd, [&](const repl_add_status& s) {
    (s.is_source ? src_statuses_ : target_statuses_).push_back(s);
  });
}

tq::Status ReplAddStatDb::load_file_v2(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    int e = errno;
    if (e != ENOENT) LOG_ERROR("Failed to open file: %s, err: %s", path.c_str(), errstr(e).c_str());
    return -e;
  }
  unique_fd f(fd);
  return read_records<v2::repl_add_status>(
      fd, [&](const v2::repl_add_status& s) { target_statuses_.emplace_back(s); });
}

tq::Status ReplAddStatDb::write_status(int fd, const list& l) {
  if (l.empty()) return tq::Status::ok;
  tq::Status s = write_all(fd, l.data(), l.size() * sizeof(repl_add_status));
  if (!s.is_ok()) LOG_ERROR("Failed to write repl-add db: %d", -s.value());
  return s;
}

tq::Status ReplAddStatDb::persist_file() {
  const std::string temp = filename_ + ".temp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    int e = errno;
    LOG_ERROR("Failed to persist file: %s, err: %s", filename_.c_str(), errstr(e).c_str());
    return -e;
  }
  unique_fd f(fd);
  repl_add_status_hdr hdr;
  if (tq::Status s = write_all(fd, &hdr, sizeof hdr); !s.is_ok()) {
    LOG_ERROR("Failed to write repl-add db: %d", -s.value());
    return s;
  }
  if (tq::Status s = write_status(fd, src_statuses_); !s.is_ok()) return s;
  if (tq::Status s = write_status(fd, target_statuses_); !s.is_ok()) return s;
  // The data must be on disk before the name points at it, or a crash could
  // leave an empty current file behind the rename.
  if (fdatasync(fd) != 0) {
    int e = errno;
    LOG_ERROR("Failed to sync repl-add db %s: %s", temp.c_str(), errstr(e).c_str());
    return -e;
  }
  if (rename(temp.c_str(), filename_.c_str()) != 0) {
    int e = errno;
    LOG_ERROR("Failed to rename %s to %s: %s", temp.c_str(), filename_.c_str(), errstr(e).c_str());
    return -e;
  }
  // The rename itself is durable only once the directory is synced: until
  // then a crash may bring the previous file back, so a directory that
  // cannot be synced fails the change like a failed rename. The sync goes
  // through the runtime's replaceable file calls, where tests inject faults.
  const std::string dir = dir_of(filename_);
  unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (!d.valid() || tq::current_file_syscalls().fsync(d.get()) != 0) {
    int e = errno;
    LOG_ERROR("Failed to sync directory %s after renaming %s: %s", dir.c_str(), filename_.c_str(),
              errstr(e).c_str());
    return -e;
  }
  return tq::Status::ok;
}

tq::Status ReplAddStatDb::put_repl_add_status(list& l, const repl_add_status& s, bool remove) {
  for (auto it = l.begin(); it != l.end(); ++it) {
    if (it->dev_id != s.dev_id) continue;
    if (s.rset_id != any_rset && it->rset_id != s.rset_id) continue;
    if (remove)
      l.erase(it);
    else
      *it = s;
    return persist_file();
  }
  if (remove) return tq::Status::ok;
  l.push_back(s);
  return persist_file();
}

std::tuple<tq::Status, repl_add_status, bool> ReplAddStatDb::get_repl_add_status(list& l, dm::dev_id dev,
                                                                                 dm::rset_id rset) {
  for (const auto& s : l)
    if (s.dev_id == dev && s.rset_id == rset) return {tq::Status::ok, s, true};
  return {tq::Status::ok, repl_add_status{}, false};
}

tq::Status ReplAddStatDb::put_repl_add_src_status(const repl_add_status& s, bool remove) {
  std::lock_guard lk(mtx_);
  return put_repl_add_status(src_statuses_, s, remove);
}
tq::Status ReplAddStatDb::put_repl_add_target_status(const repl_add_status& s, bool remove) {
  std::lock_guard lk(mtx_);
  return put_repl_add_status(target_statuses_, s, remove);
}
std::tuple<tq::Status, repl_add_status, bool> ReplAddStatDb::get_repl_add_src_status(dm::dev_id dev,
                                                                                     dm::rset_id rset) {
  std::lock_guard lk(mtx_);
  return get_repl_add_status(src_statuses_, dev, rset);
}
std::tuple<tq::Status, repl_add_status, bool> ReplAddStatDb::get_repl_add_target_status(dm::dev_id dev,
                                                                                        dm::rset_id rset) {
  std::lock_guard lk(mtx_);
  return get_repl_add_status(target_statuses_, dev, rset);
}

void ReplAddStatDb::reset() {
  std::lock_guard lk(mtx_);
  unlink(filename_.c_str());
  src_statuses_.clear();
  target_statuses_.clear();
}

ReplAddStatDb::list ReplAddStatDb::source_list() {
  std::lock_guard lk(mtx_);
  return src_statuses_;
}
ReplAddStatDb::list ReplAddStatDb::target_list() {
  std::lock_guard lk(mtx_);
  return target_statuses_;
}
