/*
 * Keeps a one-record error log on disk and judges from it whether a node keeps failing. init()
 * names the base directory, start() creates or resets the file and opens it for writing, and
 * report() then reads the old record, writes its successor, raises an alert and ends the process
 * or calls a handler. The count lives in the file so that a series of errors carries over
 * restarts. consistency_check() and clear_error() open the file themselves and need init() alone.
 * shutdown() joins the recorder thread and closes the file.
 */
#include "control/system_monitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/dprintf.h"
#include "runtime/node_error.h"
#include "runtime/tq_assert.h"
#include "runtime/tqunistd.h"

const std::string SystemMonitor::root = "/sysmond";
const std::string SystemMonitor::devstatus = SystemMonitor::root + "/sysmon";
const std::string SystemMonitor::lastscan = SystemMonitor::root + "/lastscan";
const std::string SystemMonitor::runningscan = SystemMonitor::root + "/runningscan";
const std::string SystemMonitor::repladdfile = SystemMonitor::root + "/repladdfile_v2_2";
const std::string SystemMonitor::repladdfile_v2 = SystemMonitor::root + "/repladdfile";

namespace {

// report() both writes and parses times with this format. After a change here, times already on
// disk may no longer parse, and that flags the node.
constexpr const char* time_format = "%a %b %d %Y %T %Z";

// A bounded wait for the alert of a fatal error to reach the control plane
// before the process ends (the call is asynchronous).
constexpr std::chrono::seconds alert_delivery_wait{5};

// The GNU strerror_r() may return a constant text and leave buf unused, so the returned pointer is
// what gets copied.
std::string errstr(int e) {
  char buf[128];
  return strerror_r(e, buf, sizeof buf);
}

}  // namespace

SystemMonitor* SystemMonitor::instance() {
  static SystemMonitor* m = new SystemMonitor();  // never destroyed
  return m;
}

SystemMonitor::SystemMonitor() = default;

SystemMonitor::~SystemMonitor() { shutdown(); }

// Clearing shutdown_ lets a monitor that was shut down start again. The two mutexes are taken one
// after the other, not nested, which keeps the lock order set for dir_mutex_.
void SystemMonitor::init(const std::string& base_dir) {
  {
    std::lock_guard lk(scan_mutex_);
    shutdown_ = false;
  }
  std::lock_guard lk(dir_mutex_);
  base_dir_ = base_dir;
}

std::string SystemMonitor::base_dir() const {
  std::lock_guard lk(dir_mutex_);
  return base_dir_;
}

// Zeroing the whole struct sets the code to 0, which consistency_check() reads as no error, and
// leaves no stray bytes behind the texts.
void SystemMonitor::sme_init(smon_err& rec) {
  memset(&rec, 0, sizeof rec);
  rec.sme_magic = magic;
  rec.sme_version = version;
  strcpy(rec.sme_time, "NONE");
  strcpy(rec.sme_desc, "NONE");
}

// Returns 0 or a negative errno. mkdir() makes a single level, so the base directory must exist
// already.
int SystemMonitor::make_smon_root() {
  const std::string base = base_dir();
  const std::string dir = base + root;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) {
      LOG_ERROR("Failed to stat SM directory %s: %s", dir.c_str(), errstr(e).c_str());
      return -e;
    }
    if (mkdir(dir.c_str(), 0755) != 0) {
      e = errno;
      LOG_ERROR("Failed to make SM directory %s: %s", dir.c_str(), errstr(e).c_str());
      return -e;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    LOG_ERROR("SM root %s has unexpected mode %o", dir.c_str(), st.st_mode);
    return -ENOTDIR;
  }
  // A record from before the directory existed moves in, unless the
  // directory already has one.
  const std::string old_rec = base + "/sysmon";
  const std::string new_rec = base + devstatus;
  if (access(old_rec.c_str(), F_OK) == 0 && access(new_rec.c_str(), F_OK) != 0) {
    // A failed move does not fail the start: start() then creates a cleared record in the new
    // place.
    if (rename(old_rec.c_str(), new_rec.c_str()) != 0) {
      LOG_ERROR("Failed to move SM file %s to new location %s: %s", old_rec.c_str(), new_rec.c_str(),
                errstr(errno).c_str());
    }
  }
  return 0;
}

int SystemMonitor::start(std::shared_ptr<ClusterInterface> cluster) {
  cluster_ = std::move(cluster);
  // One recorder serves every engine start: a second one would end the same
  // passes twice.
  if (!recorder_ || !recorder_->exists) {
    recorder_ = std::make_unique<helper_thread>();
    // exists stays false if the thread cannot be created, so shutdown() does not join it and the
    // next start() tries again.
    recorder_->exists = pthread_create(&recorder_->tid, nullptr, record_scan_results, this) == 0;
  }
  int r = make_smon_root();
  if (r != 0) return r;

  const std::string base = base_dir();
  const std::string path = base + devstatus;
  fd_.reset();
  // O_SYNC makes pwrite() wait for the disk, which report() needs because the process may end
  // right after its write.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_SYNC, 0600);
  if (fd < 0) {
    int e = errno;
    LOG_ERROR("Failed to open SM file:(%s)", path.c_str());
    return -e;
  }
  unique_fd file(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    LOG_ERROR("Failed to stat SM file:(%s)", path.c_str());
    return -e;
  }
  // A newly created file, of size 0, takes this path too. Cutting to 0 drops the old bytes and
  // growing fills with zeros: a 100-byte file ends as a 552-byte cleared record and 3544 zero
  // bytes. A file of 4096 bytes is left alone, so its count survives a restart.
  if (static_cast<size_t>(st.st_size) != ds_size) {
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, ds_size) != 0) {
      int e = errno;
      LOG_ERROR("Failed to truncate (%s) to size %lu", path.c_str(), static_cast<unsigned long>(ds_size));
      return -e;
    }
    smon_err rec;
    sme_init(rec);
    if (pwrite(fd, &rec, sizeof rec, 0) != static_cast<ssize_t>(sizeof rec)) {
      // A short write need not set errno; the fallback prevents a return of 0, which means
      // success.
      int e = errno ? errno : EIO;
      LOG_ERROR("Failed to write (%s)", path.c_str());
      return -e;
    }
  }
  fd_ = std::move(file);
  replAddstat_.init(base, repladdfile, repladdfile_v2);
  return 0;
}

void SystemMonitor::shutdown() {
  std::unique_ptr<helper_thread> rec;
  {
    std::lock_guard lk(scan_mutex_);
    shutdown_ = true;
    scan_start_cv_.notify_all();
    scan_stop_cv_.notify_all();
    // Moving the recorder out leaves a second call, such as the destructor's, nothing to join. The
    // join waits until the lock is released, because a thread woken from a wait on scan_mutex_
    // must take it again.
    rec = std::move(recorder_);
  }
  if (rec && rec->exists) pthread_join(rec->tid, nullptr);
  fd_.reset();
}

bool SystemMonitor::shutting_down() const {
  std::lock_guard lk(scan_mutex_);
  return shutdown_;
}

// An empty function removes the handler and brings back the abort in default_handler().
void SystemMonitor::register_handler(NodeErrState state, handler_func fn) { handler(state) = std::move(fn); }

SystemMonitor::handler_func& SystemMonitor::handler(NodeErrState state) {
  TQ_ASSERT(state < NodeErrState::max);
  return handlers_[static_cast<int>(state)];
}

// Returns 0 for a full 552-byte record and -1 otherwise. The header is not checked here;
// consistency_check() does that.
int SystemMonitor::load_smon_file(smon_err& out) {
  const std::string path = base_dir() + devstatus;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    LOG_WARN("%s: Failed to open sysmon file %s: %s", __PRETTY_FUNCTION__, path.c_str(), errstr(errno).c_str());
    return -1;
  }
  unique_fd file(fd);
  memset(&out, 0, sizeof out);
  int r = tq::pread_exact(fd, &out, io::range(io::off(0), io::len(sizeof out)));
  if (r != 0) {
    LOG_WARN("%s: Failed to read sysmon file %s: %d\n", __PRETTY_FUNCTION__, path.c_str(), r);
    return -1;
  }
  return 0;
}

void SystemMonitor::report(NodeErrState state, const std::string& file, const std::string& function, int line,
                           tq::AlertType alert_type, void* alert_data) {
  // Copied first, as the file calls below may change errno. The record keeps 8 bits, so 256 would
  // be stored as 0 and is replaced like 0 itself.
  int err = errno;
  // An error without an error number is still an error: record one that the
  // init check cannot read as "no error".
  if ((err & 0xff) == 0) err = EIO;
  const time_t now = now_ ? now_() : time(nullptr);

  time_t series_start = now;
  int old_count;
  smon_err old;
  memset(&old, 0, sizeof old);
  if (load_smon_file(old) != 0) {
    // Part of a record is no series to go on with: flag the node.
    memset(&old, 0, sizeof old);
    // 3 plus this error gives 4, the flagged count. series_start is still now, so the window test
    // below passes and the count rises instead of restarting at 1.
    old_count = 3;
  } else {
    old_count = old.sme_count;
    if (old_count != 0) {
      struct tm tm {};
      old.sme_time[sizeof old.sme_time - 1] = '\0';
      const char* end = strptime(old.sme_time + 1, time_format, &tm);
      if (end == nullptr || old.sme_time[0] != '[') {
        LOG_ERROR("Failed to convert timestamp %s", old.sme_time);
        old_count = 3;
      } else {
        // -1 lets mktime() work out daylight saving for that date; 0 would shift a summer time by
        // an hour.
        tm.tm_isdst = -1;
        series_start = mktime(&tm);
      }
    }
  }

  smon_err rec;
  memset(&rec, 0, sizeof rec);
  rec.sme_magic = magic;
  rec.sme_version = version;
  rec.sme_code = static_cast<uint8_t>(err & 0xff);
  // This value stands for a number without a message: strerror_r() then writes into sme_desc and
  // returns that same pointer, while a known number yields a constant string.
  rec.sme_count = flagged_count;
  const char* msg = strerror_r(rec.sme_code, rec.sme_desc, sizeof rec.sme_desc);
  if (msg != rec.sme_desc) {
    // A number with a message: the series goes on or a new one starts.
    if (old_count != 0 && now - series_start <= series_window_s) {
      // The count is one byte: without the cap, 255 + 1 would wrap to 0 and end the series.
      rec.sme_count = static_cast<uint8_t>(std::min(old_count + 1, 255));
      memcpy(rec.sme_time, old.sme_time, sizeof rec.sme_time);
    } else {
      struct tm tm;
      localtime_r(&now, &tm);
      // Two bytes are kept back for the brackets. With a three-letter zone the text has 28
      // characters and fills 31 of the 32 bytes, brackets and final zero included.
      char t[sizeof rec.sme_time - 2];
      size_t n = strftime(t, sizeof t, time_format, &tm);
      t[n] = '\0';
      snprintf(rec.sme_time, sizeof rec.sme_time, "[%s]", t);
      rec.sme_count = 1;
    }
    snprintf(rec.sme_desc, sizeof rec.sme_desc, "[%s:%s:%d:%s]", file.c_str(), function.c_str(), line, msg);
  }

  // The record goes to disk before anything that may end the process.
  if (pwrite(fd_.get(), &rec, sizeof rec, 0) <= 0) {
    LOG_ERROR("Failed to record error to SM file: err: %d sm_err: (%s)", errno, rec.sme_desc);
  }
  if (alert_type != tq::AlertType::invalid && cluster_) {
    cluster_->raise_alert(alert_type, alert_data);
    // With a handler the process goes on and needs no wait; without one, abort() could cut off an
    // alert still on its way.
    if (!handler(state) && !cluster_->wait_completed(alert_delivery_wait))
      LOG_ERROR("Alert %d for error %d was not delivered before the process ends", static_cast<int>(alert_type),
                rec.sme_code);
  }

  auto& h = handler(state);
  if (h) {
    h(*this, rec.sme_code, function, line);
    return;
  }
  default_handler(rec.sme_code, function, line);
}

void SystemMonitor::default_handler(int code, const std::string& function, int line) {
  LOG_ERROR("Unrecoverable error %d at fn: %s line %d, calling ABORT", code, function.c_str(), line);
  fd_.reset();
  abort();
}

// Returns 0 for no error, a count below 4 or an unreadable file, 1 for a bad header, and the
// negated code once the count reaches 4: code 28 with count 9 gives -28.
int SystemMonitor::consistency_check() {
  smon_err rec;
  sme_init(rec);
  memset(rec.sme_time, 0, sizeof rec.sme_time);
  memset(rec.sme_desc, 0, sizeof rec.sme_desc);
  if (load_smon_file(rec) != 0) return 0;
  if (rec.sme_magic != magic || rec.sme_spare != 0 || rec.sme_version > version) {
    LOG_ERROR("Invalid header magic: %x ver: %d spare: %d (%s)", rec.sme_magic, rec.sme_version, rec.sme_spare,
              (base_dir() + devstatus).c_str());
    return 1;
  }
  if (rec.sme_code == 0) return 0;
  LOG_INFO("%s: code %d, retry count %d", __PRETTY_FUNCTION__, rec.sme_code, rec.sme_count);
  return rec.sme_count < flagged_count ? 0 : -static_cast<int>(rec.sme_code);
}

void SystemMonitor::clear_error() {
  const std::string path = base_dir() + devstatus;
  // Without O_CREAT a missing record stays missing.
  int fd = open(path.c_str(), O_RDWR | O_SYNC, 0600);
  if (fd < 0) {
    LOG_WARN("%s: Failed to open sysmon file %s: %s", __PRETTY_FUNCTION__, path.c_str(), errstr(errno).c_str());
    return;
  }
  unique_fd file(fd);
  smon_err rec;
  sme_init(rec);
  if (pwrite(fd, &rec, sizeof rec, 0) != static_cast<ssize_t>(sizeof rec)) {
    LOG_WARN("%s: Failed to update sysmon file %s: %s", __PRETTY_FUNCTION__, path.c_str(), errstr(errno).c_str());
  }
}

// The runtime names the alerts its reports raise by number.
static_assert(tq::node_alert_log_init_failed == static_cast<int32_t>(tq::AlertType::log_init_failed));
static_assert(tq::node_alert_log_checksum_failure == static_cast<int32_t>(tq::AlertType::log_checksum_failure));
static_assert(tq::node_alert_invalid == static_cast<int32_t>(tq::AlertType::invalid));

namespace {
void report_to_monitor(int32_t state, const char* file, const char* function, int line, int32_t alert_type,
                       void* alert_data) {
  // Numbers outside the enum are mapped to valid values first, since handler() asserts on the
  // range of state.
  if (state < 0 || state >= static_cast<int32_t>(NodeErrState::max)) state = static_cast<int32_t>(NodeErrState::metadata);
  if (alert_type < 0 || alert_type > static_cast<int32_t>(tq::AlertType::invalid)) alert_type = tq::node_alert_invalid;
  SystemMonitor::instance()->report(static_cast<NodeErrState>(state), file ? file : "", function ? function : "",
                                    line, static_cast<tq::AlertType>(alert_type), alert_data);
}
}  // namespace

void SystemMonitor::install_node_error_reporter() { tq::set_node_error_reporter(report_to_monitor); }
