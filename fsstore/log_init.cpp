// Opening and validating the write log (Log::init) and clearing one that is
// not open (Log::reset).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "fsstore/log.h"
#include "runtime/blocking_guard.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/node_error.h"
#include "runtime/tqunistd.h"

namespace {

// The GNU strerror_r may return a fixed string and leave buf untouched, so the returned pointer is
// what counts. The text is good until the next call on the same thread.
const char* errtext(int err) {
  thread_local char buf[128];
  return strerror_r(err, buf, sizeof buf);
}

// A header page read with O_DIRECT needs an aligned buffer.
struct header_buf {
  header_buf() {
    if (posix_memalign(&p, 4096, sizeof(Log::DiskHeaderPage)) != 0) throw std::bad_alloc();
  }
  ~header_buf() { free(p); }
  // A copied buffer would be freed twice, once by each owner.
  header_buf(const header_buf&) = delete;
  header_buf& operator=(const header_buf&) = delete;
  void* p = nullptr;
};

// A data area larger than this cannot be told from a wrapped offset.
constexpr uint64_t max_log_size = uint64_t(std::numeric_limits<int64_t>::max()) - sizeof(Log::DiskHeaderPage);

}  // namespace

// Every refusal logs its own line first; the report raises log_init_failed,
// records errno and ends the process. A report that returns (a test's)
// leaves the log closed.
tq::Status Log::init_failed(int err, const char* function, int line) {
  // The close comes before errno is set, because close can change errno and the report records
  // whatever errno holds.
  fd_.close();
  errno = err;
  tq::report_node_error(tq::node_err_metadata, __FILE_NAME__, function, line, tq::node_alert_log_init_failed,
                        nullptr);
  return tq::Status(-err);
}

tq::Status Log::init() {
  TQ_ASSERT(!fd_.valid());
  tq::Status st = open_checked();
  if (st != 0) return st;
  LOG_INFO("%s: Using Log: %s size: %lu", __func__, path_.c_str(), size_);
  return 0;
}

tq::Status Log::open_checked() {
  // Messages and reports carry the name of the public entry point; __func__ would say open_checked
  // here.
  const char* const fn = "init";
  int flags = O_RDWR | O_CLOEXEC;
  if (dio_) flags |= O_DIRECT | O_SYNC;
  {
    tq::blocking_guard g;
    fd_.reset(::open(path_.c_str(), flags));
  }
  if (!fd_.valid()) {
    // Saved before logging, since LOG_ERROR and errtext may overwrite errno.
    const int err = errno;
    LOG_ERROR("%s: Can't open journal %s: %d(%s)", fn, path_.c_str(), err, errtext(err));
    return init_failed(err, fn, __LINE__);
  }
  struct stat st;
  if (tq::fstat(fd_.get(), &st) != 0) {
    const int err = errno;
    LOG_ERROR("%s: Fstat failed: %d(%s)", fn, err, errtext(err));
    return init_failed(err, fn, __LINE__);
  }
  const bool is_file = S_ISREG(st.st_mode);
  if (!is_file && !S_ISBLK(st.st_mode)) {
    LOG_ERROR("%s: Journal device is neither regular file nor block device", fn);
    return init_failed(EINVAL, fn, __LINE__);
  }

  header_buf buf;
  // Anything but a full header page gives a non-zero result. That value goes only into the
  // message; the refusal itself is EIO for a failed read and a short one alike.
  const int rd = tq::pread_exact(fd_.get(), buf.p, io::range(io::off(0), io::len(sizeof(DiskHeaderPage))));
  if (rd != 0) {
    LOG_ERROR("Can't read journal header: %d", rd);
    return init_failed(EIO, fn, __LINE__);
  }
  DiskHeader hdr;
  memcpy(&hdr, buf.p, sizeof hdr);
  // The magic is checked first: without it the version and size fields mean nothing.
  if (hdr.magic_ != magic) {
    LOG_ERROR("Bad journal header magic");
    return init_failed(EBADMSG, fn, __LINE__);
  }
  if (hdr.version_ > version_) {
    LOG_ERROR("Journal header version %d is too high", int(hdr.version_));
    return init_failed(EBADMSG, fn, __LINE__);
  }
  // No reader of versions below 5 exists; such a page header is a broken
  // invariant further on, so the log is refused here.
  if (hdr.version_ < min_version_) {
    LOG_ERROR("Journal header version %d is too low", int(hdr.version_));
    return init_failed(EBADMSG, fn, __LINE__);
  }
  const bool size_in_header = hdr.version_ >= log_fmt::size_in_header_version;

  if (is_file) {
    // A file has no sector size to ask for, so the system page size takes its place in the
    // multiple checks below.
    page_size_ = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t file_size = uint64_t(st.st_size);
    if (size_in_header) {
      size_ = hdr.size_;
      // The range test must come first, as it keeps size_ + sizeof(DiskHeaderPage) from wrapping.
      // A file must match its header exactly: a header size of 65536 needs a file of 69632 bytes.
      if (size_ > max_log_size || file_size != size_ + sizeof(DiskHeaderPage)) {
        LOG_ERROR("%s: Journal file size %ld does not match %ld", fn, long(file_size),
                  long(size_ + sizeof(DiskHeaderPage)));
        return init_failed(EBADMSG, fn, __LINE__);
      }
    } else {
      size_ = file_size - sizeof(DiskHeaderPage);  // the header read proves 4096 bytes
    }
  } else {
    int sector = 0;
    if (tq::ioctl(fd_.get(), BLKSSZGET, &sector) != 0) {
      const int err = errno;
      LOG_ERROR("%s: Can't determine journal device sector size: %d(%s)", fn, err, errtext(err));
      return init_failed(err, fn, __LINE__);
    }
    // Pages are whole sectors inside 4096-byte aligned buffers.
    if (sector < 512 || sector > 4096 || (sector & (sector - 1)) != 0) {
      LOG_ERROR("%s: Can't determine journal device sector size: %d(%s)", fn, EINVAL, errtext(EINVAL));
      return init_failed(EINVAL, fn, __LINE__);
    }
    page_size_ = uint64_t(sector);
    uint64_t dev_size = 0;
    if (tq::ioctl(fd_.get(), BLKGETSIZE64, &dev_size) != 0) {
      const int err = errno;
      LOG_ERROR("%s: Failed to get block device size: %d(%s)", fn, err, errtext(err));
      return init_failed(err, fn, __LINE__);
    }
    // Older headers carry no usable size, and a device's length does not say how much of it is
    // log, so those versions get a fixed size.
    size_ = size_in_header ? hdr.size_ : log_fmt::size_before_v7;
    // Unlike a file, a device may be larger than the log needs; only a shorter one is refused.
    if (size_ > max_log_size || dev_size < size_ + sizeof(DiskHeaderPage)) {
      // An out-of-range size_ is capped in the message, so the printed sum cannot wrap.
      LOG_ERROR("%s: Journal device size %ld is not sufficient should be at least %ld", fn, long(dev_size),
                long(size_ > max_log_size ? max_log_size : size_ + sizeof(DiskHeaderPage)));
      return init_failed(EOVERFLOW, fn, __LINE__);
    }
  }

  if (size_ % page_size_ != 0) {
    LOG_ERROR("Size is not a multiple of page size\n");
    return init_failed(EINVAL, fn, __LINE__);
  }
  // Segments must hold whole pages. With 16 segments and 4096-byte pages, 24 pages give 98304 / 16
  // = 6144 bytes per segment, which leaves 2048 over.
  if ((size_ / num_segments) % page_size_ != 0) {
    LOG_ERROR("Segment size is not a multiple of page size\n");
    return init_failed(EINVAL, fn, __LINE__);
  }
  // An empty data area passes both checks but has no segment to write in.
  if (size_ == 0) {
    LOG_ERROR("%s: Journal size %lu is below one page per segment", fn, size_);
    return init_failed(EINVAL, fn, __LINE__);
  }

  {
    // The header is stored only once every check has passed. size_ and page_size_ are set earlier,
    // so after a refusal they may hold values from the rejected log.
    std::lock_guard<tq::mutex> g(lock_);
    disk_header_ = hdr;
  }
  // This depends on the version alone; a version 5 log leaves checksummed_ and csum_instance_ as
  // they were.
  if (hdr.version_ >= log_fmt::log_pages_checksummed_version) {
    checksummed_ = true;
    csum_instance_ = Checksum::instance_for_type(ChecksumType::sse4crc32);
    const ChecksumType t = csum_instance_->type();
    LOG_INFO("Using checksummed log file: %s", path_.c_str());
    // The type's four bytes are printed as characters. They have no terminating null, so the
    // precision of 4 is what stops the read.
    LOG_INFO("Using checksum: %.*s for the log file", 4, reinterpret_cast<const char*>(&t));
  }
  return 0;
}

tq::Status Log::reset() {
  TQ_ASSERT(!fd_.valid());
  LOG_INFO("Resetting log..");
  tq::blocking_guard g;
  struct stat st;
  // A path that does not exist is already reset, so ENOENT counts as success.
  if (::stat(path_.c_str(), &st) != 0) return errno == ENOENT ? 0 : -errno;
  // A log file is removed whole, so a later init fails with ENOENT until a new file is made.
  if (S_ISREG(st.st_mode)) return ::unlink(path_.c_str()) == 0 ? 0 : -errno;
  if (S_ISBLK(st.st_mode)) {
    // O_SYNC: the cleared header is on the device when reset returns.
    unique_fd fd(::open(path_.c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
    int err = 0;
    if (!fd.valid()) {
      err = errno;
    } else {
      // Zeros over the whole page wipe the magic, which is enough for open_checked to refuse the
      // log. The data area is not touched.
      static const DiskHeaderPage zero{};
      const ssize_t n = ::pwrite(fd.get(), &zero, sizeof zero, 0);
      // A short write sets no errno, so it is given EIO.
      if (n != ssize_t(sizeof zero)) err = n < 0 ? errno : EIO;
    }
    if (err == 0) return 0;
    LOG_ERROR("failed to initialize log header: %d(%s)", err, errtext(err));
    // The caller gets one fixed status for a failed open or write; the errno appears only in the
    // log line.
    return tq::Status::io_error;
  }
  LOG_ERROR("%s: log device is neither regular file nor block device", __func__);
  return tq::Status::no_block_device;
}
