// Opening, checking and formatting the write-log buffer pool.
#include "coordinator/shm_pool.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "runtime/dprintf.h"
#include "runtime/thread_ids.h"
#include "runtime/tq_assert.h"

namespace shm {

buf_pool buf_pool::instance_;

namespace {

// The first character alone decides between the plain file calls and the shared-memory calls. The
// name must not be null.
bool is_file_name(const char* name) { return name[0] == '/'; }

// Returns -1 with errno set on failure. An object that was not there to remove is no error. The
// open never truncates, so existing contents survive, while a newly created object has size 0,
// which init takes as the sign to format it.
int open_object(const char* name, bool remove_previous) {
  if (remove_previous) {
    const int r = is_file_name(name) ? ::unlink(name) : ::shm_unlink(name);
    if (r != 0 && errno != ENOENT) return -1;
  }
  // A path was checked to be a regular file or absent; O_NOFOLLOW keeps a
  // link planted since then from redirecting the open.
  if (is_file_name(name)) return ::open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  return ::shm_open(name, O_RDWR | O_CREAT, 0600);
}

// The limits a geometry must meet before the pool can serve: page numbers
// fit 32 bits, one largest write fits, and the log holds the page records
// plus more records than the per-thread lists can keep away from the
// budget. Logs an ERROR line and returns -22 otherwise.
int check_geometry(const layout::geometry& g, const char* what) {
  // Each thread may park up to 128 records in its own list; with 100 thread ids, 12,800 records
  // are set aside.
  const uint64_t per_thread = buf_pool::max_records_per_thread * tq::thread::max_id();
  // Tested first, so that the object size used later for ftruncate and mmap cannot have wrapped.
  if (g.size_overflows()) {
    LOG_ERROR("buf_pool::init(): %s sizes [%lu %lu] overflow", what, g.log_size, g.data_size);
    return tq::Status::invalid_value;
  }
  if (g.pages() > layout::max_pages) {
    LOG_ERROR("buf_pool::init(): %s data area of %lu pages exceeds %lu pages", what, g.pages(), layout::max_pages);
    return tq::Status::invalid_value;
  }
  if (g.pages() < layout::largest_write_pages) {
    LOG_ERROR("buf_pool::init(): %s data area of %lu pages cannot hold one write of %lu pages", what, g.pages(),
              layout::largest_write_pages);
    return tq::Status::invalid_value;
  }
  // The record count must be strictly greater than the reserve, since init_space_pool asserts that
  // something is left over. The upper bound is there because num_records_ is a 32-bit field.
  if (!g.page_records_fit() || g.records() <= per_thread || g.records() > UINT32_MAX) {
    LOG_ERROR("buf_pool::init(): %s log area of %lu bytes holds %lu records beside %lu page records; "
              "more than %lu are needed",
              what, g.log_size, g.records(), g.pages(), per_thread);
    return tq::Status::invalid_value;
  }
  return 0;
}

}  // namespace

// Checks the text of the name first and looks at the file system only for paths. A target that
// does not exist passes, because init creates it.
tq::Status check_object_name(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    LOG_ERROR("buf_pool::init(): empty shared memory name");
    return tq::Status::invalid_value;
  }
  const std::string_view n(name);
  if (!is_file_name(name)) {
    if (n.find('/') != n.npos || n == "." || n == ".." || n.size() > NAME_MAX) {
      LOG_ERROR("buf_pool::init(): invalid shared memory name %s", name);
      return tq::Status::invalid_value;
    }
    return tq::Status::ok;
  }
  if (n.size() >= PATH_MAX || n.back() == '/') {
    LOG_ERROR("buf_pool::init(): invalid pool path %s", name);
    return tq::Status::invalid_value;
  }
  // Compares whole path parts. For "/a/../b" the parts start at 1 and 3, and the second, "..", is
  // refused; "/a..b" is a single part and passes.
  for (size_t start = 1; start <= n.size();) {
    size_t end = n.find('/', start);
    if (end == n.npos) end = n.size();
    if (n.substr(start, end - start) == "..") {
      LOG_ERROR("buf_pool::init(): pool path %s contains '..'", name);
      return tq::Status::invalid_value;
    }
    start = end + 1;
  }
  // The lower limit of 1 keeps the root: "/pool" gives "/", while "/dev/x" gives "/dev".
  const std::string parent(n.substr(0, std::max<size_t>(n.rfind('/'), 1)));
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    LOG_ERROR("buf_pool::init(): the folder %s of pool path %s does not exist", parent.c_str(), name);
    return tq::Status::invalid_value;
  }
  // lstat looks at a link itself instead of its target, so a symbolic link is refused as not being
  // a regular file.
  if (::lstat(name, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      LOG_ERROR("buf_pool::init(): pool path %s is not a regular file", name);
      return tq::Status::invalid_value;
    }
  } else if (errno != ENOENT) {
    const int e = errno;
    LOG_ERROR("buf_pool::init(): can't inspect pool path %s: %d(%s)", name, e, strerror(e));
    return tq::Status(-e);
  }
  return tq::Status::ok;
}

buf_pool::buf_pool() = default;

// Frees the in-memory structures and closes the object; the mapping stays
// for whatever may still point into it at process exit.
buf_pool::~buf_pool() = default;

uint64_t buf_pool::shm_size() const {
  if (!log_hdr_) return 0;
  return header_size_ + log_hdr_->log_size_ + log_hdr_->data_size_;
}

// A null log_hdr_ means nothing is mapped, which makes a repeated call harmless. The other
// pointers lead into the same mapping, so they are cleared along with it.
void buf_pool::unmap() {
  if (log_hdr_ == nullptr) return;
  const int r = ::munmap(log_hdr_, map_size_);
  TQ_ASSERT(r == 0);
  log_hdr_ = nullptr;
  log_mem_ = buf_mem_ = nullptr;
  record_mem_ = nullptr;
  page_record_mem_ = nullptr;
  map_size_ = 0;
}

// Brings the pool back to its state before init while the object keeps its contents. The lists
// hold pointers into the mapping, so they are emptied before it goes away.
void buf_pool::clear_and_unmap() {
  while (!waiters_.empty()) waiters_.pop();
  num_waiters_.store(0, std::memory_order_relaxed);
  free_list_.clear();
  set_free_count();
  record_free_list_.clear();
  per_thread_free_lists_.clear();
  log_space_pool_ = std::make_unique<SpacePool>();
  in_use_.clear();
  fd_.close();
  unmap();
  num_records_ = max_allocs_ = 0;
  next_uid.store(1, std::memory_order_relaxed);
  init_done_ = scan_done_ = replayed_ = false;
}

// Closes the pool and opens the same object again without removing it, so the log survives and can
// be replayed once more. The default configuration sets the sizes only if the object turns out to
// be empty.
int buf_pool::reinit_rescan(uint8_t version, const char* name) {
  if (init_done_) clear_and_unmap();
  return init(version, default_runtime_config(), name, false, false);
}

// Opens the object and then either formats it, when its size is 0, or hands it to open_existing.
// Failures of both paths meet in one place at the end, which closes the descriptor and drops the
// mapping.
int buf_pool::init(uint8_t version, const runtime_config& rt_conf, const char* name, bool remove_previous,
                   bool debug) {
  if (init_done_) {
    if (!remove_previous) return 0;
    clear_and_unmap();
  }
  if (tq::Status st = check_object_name(name); !st.is_ok()) return st;
  // One entry for each possible thread id, sized now because the lists must not move once threads
  // use them.
  per_thread_free_lists_.resize(tq::thread::max_id());
  debug_ = debug;

  unique_fd fd(open_object(name, remove_previous));
  if (!fd.valid()) {
    const int e = errno;
    LOG_ERROR("buf_pool::init(): can't open shared memory: %d(%s)", e, strerror(e));
    return -e;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int e = errno;
    LOG_ERROR("buf_pool::init(): fstat() failed: %d(%s)", e, strerror(e));
    return -e;
  }
  // The name check looked at the path; this looks at the object that was actually opened.
  if (!S_ISREG(st.st_mode)) {
    LOG_ERROR("buf_pool::init(): %s is not a regular file", name);
    return tq::Status::invalid_value;
  }
  // open_existing reads, maps and closes the object through the member, so the descriptor has to
  // be stored before the call.
  fd_ = std::move(fd);
  // The size is the one read before open_existing ran, so exactly one of the two paths is taken
  // even when an upgrade changes the object.
  int rc = st.st_size == 0 ? 0 : open_existing(version, rt_conf, name, debug, uint64_t(st.st_size));
  if (st.st_size == 0) {
    const layout::geometry g{rt_conf.shm_log_size, rt_conf.shm_data_size};
    rc = check_geometry(g, "configured");
    if (rc == 0 && ::ftruncate(fd_.get(), off_t(g.object_size())) != 0) {
      const int e = errno;
      LOG_ERROR("buf_pool::init(): ftruncate() failed: %d(%s)", e, strerror(e));
      rc = -e;
    }
    if (rc == 0) {
      void* p = ::mmap(nullptr, g.object_size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
      if (p == MAP_FAILED) {
        const int e = errno;
        LOG_ERROR("buf_pool::init(): mmap() failed: %d(%s)", e, strerror(e));
        rc = -e;
      } else {
        log_hdr_ = static_cast<log_header*>(p);
        map_size_ = g.object_size();
        // The mapping is undone here and log_hdr_ set to null, so the object can be truncated
        // below and the final unmap finds nothing to do.
        if (::mlock(p, map_size_) != 0) {
          const int e = errno;
          LOG_ERROR("buf_pool::init(): mlock() failed: %d(%s)", e, strerror(e));
          if (::munmap(p, map_size_) != 0) LOG_ERROR("buf_pool::init(): munmap() failed: %d(%s)", errno, strerror(errno));
          log_hdr_ = nullptr;
          map_size_ = 0;
          rc = -e;
        }
      }
    }
    if (rc == 0) {
      do_init(version, rt_conf);
      LOG_INFO("buf_pool::init(): formatted %s: log %lu bytes, data %lu bytes", name, g.log_size, g.data_size);
    } else if (fd_.valid()) {
      // A new object that could not be formatted goes back to size 0, so
      // that the next start creates it again instead of refusing a header
      // that was never written.
      tq::ignore(tq::sys_status(::ftruncate(fd_.get(), 0)), "the next start formats it anyway");
    }
  }
  if (rc != 0) {
    fd_.close();
    unmap();
    return rc;
  }
  init_done_ = true;
  return 0;
}

// Checks the header, the version and the sizes in that order, and maps only an object that passes.
// On failure it may return with the object still mapped; init does the cleanup.
int buf_pool::open_existing(uint8_t version, const runtime_config& rt_conf, const char* name, bool debug,
                            uint64_t obj_size) {
  // The header is read before anything is mapped or locked, so that a bad
  // object costs nothing and stays exactly as it was.
  log_header hdr{};
  // The header starts out zeroed, so an object too short to fill it is caught by the checks that
  // follow instead of leaving garbage in the fields.
  if (::pread(fd_.get(), &hdr, sizeof(hdr), 0) < 0) {
    const int e = errno;
    LOG_ERROR("buf_pool::init(): can't read the header: %d(%s)", e, strerror(e));
    return -e;
  }
  if (std::memcmp(hdr.magic_, layout::version_str, sizeof(layout::version_str)) != 0) {
    LOG_ERROR("buf_pool::init(): log_hdr magic failed: %u", unsigned(uint8_t(hdr.magic_[version_slot_])));
    return tq::Status::invalid_value;
  }
  // Read as signed, so bytes from 128 up turn negative and are refused together with 0. A version
  // newer than the one asked for is refused as well.
  const int8_t stored = int8_t(hdr.magic_[version_slot_]);
  if (stored <= 0 || stored > int(version)) {
    LOG_ERROR("buf_pool::init(): unsupported version");
    return tq::Status::invalid_value;
  }
  // An older format is converted first and then opened by a fresh init, which must not remove the
  // object just converted.
  if (stored < int(version)) {
    fd_.close();
    if (int r = upgrade(stored, rt_conf, name, debug); r != 0) {
      LOG_ERROR("failed to upgrade shm: %d", r);
      return r;
    }
    // With the flag still set, the nested init would return 0 at once without opening anything.
    init_done_ = false;
    return init(layout::current_version, rt_conf, name, false, debug);
  }
  if (hdr.log_size_ == 0) {
    LOG_ERROR("buf_pool::init(): invalid log size: %ld", long(hdr.log_size_));
    return tq::Status::invalid_value;
  }
  if (hdr.data_size_ == 0) {
    LOG_ERROR("buf_pool::init(): invalid data size: %ld", long(hdr.data_size_));
    return tq::Status::invalid_value;
  }
  const layout::geometry g{hdr.log_size_, hdr.data_size_};
  // The overflow test comes first, so that a wrapped size can never match the real one.
  if (g.size_overflows() || obj_size != g.object_size()) {
    LOG_ERROR("buf_pool::init(): shared memory size %ld does not match log header [%ld %ld]", long(obj_size),
              long(hdr.log_size_), long(hdr.data_size_));
    return tq::Status::invalid_value;
  }
  if (int r = check_geometry(g, "stored"); r != 0) return r;

  void* p = ::mmap(nullptr, obj_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
  if (p == MAP_FAILED) {
    const int e = errno;
    LOG_ERROR("buf_pool::init(): mmap() failed: %d(%s)", e, strerror(e));
    return -e;
  }
  log_hdr_ = static_cast<log_header*>(p);
  map_size_ = obj_size;
  if (::mlock(p, obj_size) != 0) {
    const int e = errno;
    LOG_ERROR("buf_pool::init(): mlock() failed: %d(%s)", e, strerror(e));
    unmap();
    return -e;
  }
  // The object holds the header, then the log area, then the data area. setup_sizes needs both
  // pointers and log_hdr_ in place.
  log_mem_ = reinterpret_cast<char*>(p) + header_size_;
  buf_mem_ = log_mem_ + hdr.log_size_;
  setup_sizes();
  // The free lists stay empty until the replay has scanned the log; what
  // the log says is checked now, while the start can still refuse it.
  if (int r = check_log(name); r != 0) return r;
  LOG_INFO("buf_pool::init(): opened %s: log %lu bytes, data %lu bytes", name, hdr.log_size_, hdr.data_size_);
  return 0;
}

// Splits the log area between two arrays: write records fill it from the front, and one page
// record per data page sits at its end, right below the data area. A data area of 256 MiB has
// 65,536 pages and so as many page records. Bytes left over between the arrays, too few for a
// write record, stay unused.
void buf_pool::setup_sizes() {
  record_mem_ = reinterpret_cast<log_write_record*>(log_mem_);
  max_allocs_ = uint32_t(log_hdr_->data_size_ / layout::page_size);
  page_record_mem_ = reinterpret_cast<page_record*>(buf_mem_) - max_allocs_;
  TQ_ASSERT(reinterpret_cast<char*>(record_mem_) < reinterpret_cast<char*>(page_record_mem_));
  num_records_ = uint32_t((reinterpret_cast<char*>(page_record_mem_) - reinterpret_cast<char*>(record_mem_)) /
                          sizeof(log_write_record));
}

// Writes a fresh header, then derives the pointers and counts from it and puts all records and
// pages on the global lists.
void buf_pool::do_init(uint8_t version, const runtime_config& rt_conf) {
  std::memcpy(log_hdr_->magic_, layout::version_str, sizeof(layout::version_str));
  log_hdr_->magic_[version_slot_] = char(version);
  log_hdr_->data_size_ = rt_conf.shm_data_size;
  log_hdr_->log_size_ = rt_conf.shm_log_size;
  log_mem_ = reinterpret_cast<char*>(log_hdr_) + header_size_;
  buf_mem_ = log_mem_ + rt_conf.shm_log_size;
  setup_sizes();
  record_free_list_.clear();
  record_free_list_.reserve(num_records_);
  for (uint32_t i = 0; i < num_records_; ++i) record_free_list_.push_back(record_mem_ + i);
  in_use_.clear();
  free_list_.clear();
  // Zeroing has to come before free_pages, which makes free pages read-only in debug mode.
  std::memset(buf_mem_, 0, rt_conf.shm_data_size);
  std::memset(log_mem_, 0, rt_conf.shm_log_size);
  tq::ignore(tq::sys_status(::mprotect(buf_mem_, rt_conf.shm_data_size, PROT_READ | PROT_WRITE)),
             "the data area was mapped readable and writable");
  log_hdr_->curr_seg_ = 0;
  init_space_pool(num_records_, 0);
  free_pages(std::vector<bool>(max_allocs_, false));
  // An empty log needs no replay, so the lists are valid right away.
  scan_done_ = true;
}

// The budget leaves out what the per-thread lists may park: 50,000 records with 100 thread ids
// give 50,000 - 12,800 = 37,200. Records already in use are then taken from the new budget; if
// they do not fit, the process ends.
void buf_pool::init_space_pool(uint64_t size, uint64_t allocated) {
  const uint64_t kept = max_records_per_thread * tq::thread::max_id();
  TQ_ASSERT(size > kept);
  log_space_pool_ = std::make_unique<SpacePool>(size - kept, 0.1f, std::vector<std::pair<uint64_t, unsigned char>>{});
  if (allocated != 0) {
    rm::reservation res;
    const bool ok = log_space_pool_->try_acquire(allocated, res);
    TQ_ASSERT(ok);
    res.consume(allocated);
  }
}

// Every page not in `used` joins the global list in index order. In debug
// mode free pages become read-only and used ones are recorded. lock_ held,
// or the pool not yet shared (formatting).
void buf_pool::free_pages(const std::vector<bool>& used) {
  // Appending to a list that still holds pages could hand the same page out twice.
  TQ_ASSERT(free_list_.empty());
  free_list_.reserve(max_allocs_);
  for (uint32_t i = 0; i < max_allocs_; ++i) {
    // The index is widened before multiplying: page 1,048,576 starts at 4 GiB, which no longer
    // fits 32 bits.
    char* page = buf_mem_ + uint64_t(i) * layout::page_size;
    if (used[i]) {
      if (debug_) {
        TQ_ASSERT(in_use_.insert(page).second);
        TQ_ASSERT(::mprotect(page, layout::page_size, PROT_READ | PROT_WRITE) == 0);
      }
      continue;
    }
    free_list_.push_back(page);
    if (debug_) TQ_ASSERT(::mprotect(page, layout::page_size, PROT_READ) == 0);
  }
  // Readers without the lock see this mirror and not the list, so it is updated once the list is
  // complete.
  set_free_count();
}

}  // namespace shm
