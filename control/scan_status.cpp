// Device-scan bookkeeping of the system monitor: the running and last scan
// status files (YAML) and the scan-recorder thread that ends each pass.
//
// A pass ends when its last replica scan ends (device_scan_end brings the
// active count to 0) or at scan_stop() when it started none. The scan
// command registers each scan (device_scan_start) before it starts the
// next, so the count only drops to 0 between scans when a scan ended before
// the next one was registered; the recorder then closes the pass early and
// the next scan's reports open no new pass (they only rewrite the running
// file), which loses nothing but the grouping.
#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "control/system_monitor.h"
#include "target/scan_monitor.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "runtime/tq_thread.h"

namespace {
// Uses the returned pointer and not buf, because the GNU strerror_r may return a static string and
// leave buf untouched.
std::string errstr(int e) {
  char buf[128];
  return strerror_r(e, buf, sizeof buf);
}

// Shared by the device entries and the summary, so both carry the same keys. The percentage is
// left out when total is 0, which would otherwise be a division by zero; 50 of 200 gives 25.
void emit_counters(YAML::Emitter& out, const SystemMonitor::scan_result& r) {
  out << YAML::Key << "total" << YAML::Value << r.total;
  out << YAML::Key << "scanned" << YAML::Value << r.scanned;
  if (r.total != 0) out << YAML::Key << "percent" << YAML::Value << (r.scanned * 100 / r.total);
  out << YAML::Key << "corrected" << YAML::Value << r.corrected;
  out << YAML::Key << "uncorrectable" << YAML::Value << r.uncorrectable;
}
}  // namespace

// asctime_r ends its text with a newline, which is cut off so that the time fits on one YAML line.
std::string SystemMonitor::timestr(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  if (asctime_r(&tm, buf) == nullptr) return {};
  std::string s(buf);
  if (!s.empty()) s.pop_back();
  return s;
}

// Opens a pass, or returns busy while one is open, which lasts until the recorder has finished
// closing it. A pause mode or end mark left from before is cleared, so a pause has to be requested
// after the start.
tq::Status SystemMonitor::scan_start() {
  std::lock_guard lk(scan_mutex_);
  if (scans_in_progress_) return tq::Status::busy;
  scans_in_progress_ = true;
  pause_on_stop_ = false;
  pass_end_ = false;
  scan_start_cv_.notify_all();
  return tq::Status::ok;
}

// Ends a pass that has no scan running, where no device_scan_end would do it. The flag is set
// under the mutex, so the recorder sees it even if it was not waiting yet when the notification
// went out.
void SystemMonitor::scan_stop() {
  std::lock_guard lk(scan_mutex_);
  TQ_ASSERT(scans_in_progress_ && active_scans_ == 0);
  pass_end_ = true;
  scan_stop_cv_.notify_all();
}

// During a pass this only stores the mode, and scan_completion acts on it. Outside a pass, a stop
// without pause moves a running file left by a paused pass to the last-scan name.
void SystemMonitor::scan_stop_mode(bool pause) {
  std::lock_guard lk(scan_mutex_);
  pause_on_stop_ = pause;
  if (!scans_in_progress_ && !pause) rotate_scan_files();
}

// Takes the mutex itself, so callers must not hold it. The first report of a device creates its
// entry; the start time changes only when is_start is set.
void SystemMonitor::update_device_result(dm::dev_id dev, const scan_result& result, const std::string& status,
                                         bool is_start) {
  std::lock_guard lk(scan_mutex_);
  auto& e = device_scan_result_[dev];
  e.result = result;
  auto now = std::chrono::system_clock::now();
  if (is_start) e.start = now;
  e.update = now;
  e.status = status;
}

// The two helpers each lock scan_mutex_, which is not recursive, so the lock for the count is
// taken only after they return.
void SystemMonitor::device_scan_start(dm::dev_id dev, const scan_result& result, const std::string& status) {
  update_device_result(dev, result, status, true);
  write_device_scan_status();
  std::lock_guard lk(scan_mutex_);
  ++active_scans_;
}

void SystemMonitor::device_scan_update(dm::dev_id dev, const scan_result& result, const std::string& status) {
  update_device_result(dev, result, status, false);
  write_device_scan_status();
}

// The final result is stored before the count drops, so the recorder finds it when it closes the
// pass. With two scans active, the first end takes the count from 2 to 1 and the second from 1 to
// 0, which wakes the recorder.
void SystemMonitor::device_scan_end(dm::dev_id dev, const scan_result& result, const std::string& status) {
  update_device_result(dev, result, status, false);
  write_device_scan_status();
  std::lock_guard lk(scan_mutex_);
  if (active_scans_ > 0) --active_scans_;
  if (active_scans_ == 0) {
    pass_end_ = true;
    scan_stop_cv_.notify_all();
  }
}

bool SystemMonitor::scans_in_progress() {
  std::lock_guard lk(scan_mutex_);
  return scans_in_progress_;
}

// Walks the map without locking: the caller must hold scan_mutex_.
SystemMonitor::scan_result SystemMonitor::scan_totals() const {
  scan_result sum;
  for (const auto& [dev, r] : device_scan_result_) sum += r.result;
  return sum;
}

void SystemMonitor::write_device_scan_status() {
  std::lock_guard lk(scan_mutex_);
  write_device_scan_status_locked();
}

// Rewrites the whole running file from the map, with scan_mutex_ held by the caller. The summary
// must stay the last item of the sequence, because last_blocks_scanned skips the last item when it
// reads the file back.
void SystemMonitor::write_device_scan_status_locked() {
  YAML::Emitter out;
  out << YAML::Comment("device scan status");
  out << YAML::BeginSeq;
  for (const auto& [dev, r] : device_scan_result_) {
    out << YAML::BeginMap;
    out << YAML::Key << "device" << YAML::Value << dev;
    out << YAML::Key << "started_at" << YAML::Value << timestr(r.start);
    out << YAML::Key << "last_update" << YAML::Value << timestr(r.update);
    out << YAML::Key << "status" << YAML::Value << r.status;
    emit_counters(out, r.result);
    out << YAML::EndMap;
  }
  out << YAML::Newline << YAML::Comment("summary");
  out << YAML::BeginMap;
  out << YAML::Key << "total_devices" << YAML::Value << static_cast<uint64_t>(device_scan_result_.size());
  emit_counters(out, scan_totals());
  out << YAML::EndMap;
  out << YAML::EndSeq;

  const std::string path = base_dir() + runningscan;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Failures here are only logged, so scanning goes on without a status file, and the next report
  // tries again with the full content.
  if (fd < 0) {
    LOG_WARN("Failed to create scan status file %s: %s", path.c_str(), errstr(errno).c_str());
    return;
  }
  const size_t n = out.size();
  if (write(fd, out.c_str(), n) != static_cast<ssize_t>(n))
    LOG_WARN("Failed to update scan status file: %s", path.c_str());
  ::close(fd);
}

// The rename replaces the previous last-scan file. A missing running file is no error, as there is
// then nothing to keep.
void SystemMonitor::rotate_scan_files() {
  const std::string base = base_dir();
  const std::string from = base + runningscan;
  const std::string to = base + lastscan;
  if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
    LOG_WARN("Failed to rename %s to %s: %s", from.c_str(), to.c_str(), errstr(errno).c_str());
}

// Needs scan_mutex_ held and must run before the results are cleared, or the totals would be 0.
// Without a cluster no alert is raised.
void SystemMonitor::alert_on_scan_stop() {
  scan_result sum = scan_totals();
  if (!cluster_) return;
  tq::alert_scan_complete a{sum.corrected, sum.uncorrectable};
  cluster_->raise_alert(tq::AlertType::scan_complete, &a);
}

// Reads back how far each device got; a paused pass leaves its running file in place, so its
// counts can still be found here. A missing file makes LoadFile throw, which ends in an empty map.
SystemMonitor::scan_progress SystemMonitor::last_blocks_scanned() {
  scan_progress out;
  try {
    YAML::Node doc = YAML::LoadFile(base_dir() + runningscan);
    if (!doc.IsSequence() || doc.size() == 0) return out;
    // Stops one short of the end to leave out the summary: with two devices the sequence has three
    // items, and items 0 and 1 are read.
    for (size_t i = 0; i + 1 < doc.size(); ++i) {
      const YAML::Node item = doc[i];
      if (!item.IsMap() || !item["device"] || !item["scanned"]) continue;
      out[item["device"].as<dm::dev_id>()] = item["scanned"].as<uint64_t>();
    }
  } catch (const YAML::Exception&) {
    // One value that does not convert discards the entries already read too, so the caller gets a
    // full result or none.
    return {};
  }
  return out;
}

std::string SystemMonitor::scan_status(const std::string& fname) {
  TQ_ASSERT(fname == lastscan || fname == runningscan);
  std::ifstream in(base_dir() + fname);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The condition is checked before sleeping, so a pass started earlier is not missed. Shutdown wins
// over an open pass and returns false, which ends the recorder's loop.
bool SystemMonitor::wait_for_scan_start() {
  std::unique_lock<std::mutex> lk(scan_mutex_);
  scan_start_cv_.wait(lk, [&] { return scans_in_progress_ || shutdown_; });
  return !shutdown_;
}

// Closes one pass under a single hold of the mutex, so scan_start reports busy until all of it is
// done. The order matters: the status is written before the rename so that the last-scan file has
// the final figures, and the alert takes its totals before the map is cleared. A paused pass skips
// the rename and the alert.
void SystemMonitor::scan_completion() {
  std::unique_lock<std::mutex> lk(scan_mutex_);
  scan_stop_cv_.wait(lk, [&] { return pass_end_ || shutdown_; });
  // Leaves the running file and the pass state as they are.
  if (shutdown_) return;
  write_device_scan_status_locked();
  if (!pause_on_stop_) {
    rotate_scan_files();
    alert_on_scan_stop();
  }
  device_scan_result_.clear();
  scans_in_progress_ = false;
  pause_on_stop_ = false;
  pass_end_ = false;
}

// Thread entry point; the monitor passed in must outlive the thread.
void* SystemMonitor::record_scan_results(void* monitor) {
  tq::thread::set_name("scan-recorder");
  auto* m = static_cast<SystemMonitor*>(monitor);
  while (m->wait_for_scan_start()) m->scan_completion();
  return nullptr;
}

namespace {

SystemMonitor::scan_result to_result(const repl::target::scan_counts& c) {
  return SystemMonitor::scan_result(c.total, c.scanned, c.corrected, c.uncorrectable);
}

// The system monitor as the engine's scan monitor.
class SystemScanMonitor final : public repl::target::ScanMonitor {
 public:
  // Keeps only a reference, so the monitor must outlive the adapter.
  explicit SystemScanMonitor(SystemMonitor& m) : m_(m) {}
  std::map<dm::dev_id, uint64_t> last_blocks_scanned() override { return m_.last_blocks_scanned(); }
  tq::Status scan_start() override { return m_.scan_start(); }
  void scan_stop() override { m_.scan_stop(); }
  void scan_stop_mode(bool pause) override { m_.scan_stop_mode(pause); }
  bool scans_in_progress() override { return m_.scans_in_progress(); }
  void device_scan_start(dm::dev_id dev, const repl::target::scan_counts& c, const std::string& s) override {
    m_.device_scan_start(dev, to_result(c), s);
  }
  void device_scan_update(dm::dev_id dev, const repl::target::scan_counts& c, const std::string& s) override {
    m_.device_scan_update(dev, to_result(c), s);
  }
  void device_scan_end(dm::dev_id dev, const repl::target::scan_counts& c, const std::string& s) override {
    m_.device_scan_end(dev, to_result(c), s);
  }
  std::string last_scan_status() override { return m_.last_scan_status(); }
  std::string running_scan_status() override { return m_.running_scan_status(); }

 private:
  SystemMonitor& m_;
};

}  // namespace

void SystemMonitor::install_scan_monitor() {
  // Static, so the pointer registered below stays valid after this returns. It binds to the
  // instance present at the first call, which must therefore exist by then; later calls register
  // the same adapter again.
  static SystemScanMonitor adapter(*instance());
  repl::target::set_scan_monitor(&adapter);
}
