// SystemMonitor: the node's persistent state outside the data path, in the
// directory "sysmond" under the base directory the control plane names: the
// node error record "sysmon", the device-scan status files ("runningscan",
// "lastscan") with the scan-recorder thread that ends scan passes, and the
// replica-add status file.
//
// report() records an unrecoverable error and ends the process (unless a
// handler is registered for its state); consistency_check() tells the
// control plane, before a start, whether the node keeps failing (the same
// error counted four times within 1800 s). Any thread may report; the scan
// state is guarded by scan_mutex_. One process-wide monitor (instance());
// tests build their own.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "control/engine/cluster_interface.h"
#include "control/repl_add_status.h"
#include "runtime/file_descriptor.h"
#include "runtime/status.h"
#include "runtime/tq_mutex.h"
#include "runtime/tq_thread.h"

enum class NodeErrState : int32_t { none = 0, metadata = 1, oos = 2, max = 3 };

class SystemMonitor {
 public:
  // The error record, at offset 0 of a 4096-byte file.
  struct smon_err {
    uint32_t sme_magic;
    uint8_t sme_version;
    uint8_t sme_code;   // low 8 bits of the last error number; 0 = no error
    uint8_t sme_count;  // errors counted in the current series
    uint8_t sme_spare;
    char sme_time[32];   // "[%a %b %d %Y %T %Z]" of the series' first error
    char sme_desc[512];  // "[file:function:line:message]"
  };

  using handler_func = std::function<void(const SystemMonitor&, int, std::string, int)>;

  struct scan_result {
    uint64_t total = 0;
    uint64_t scanned = 0;
    uint64_t corrected = 0;
    uint64_t uncorrectable = 0;
    scan_result() = default;
    explicit scan_result(uint64_t t) : total(t) {}
    scan_result(uint64_t t, uint64_t s, uint64_t c, uint64_t u)
        : total(t), scanned(s), corrected(c), uncorrectable(u) {}
    scan_result& operator+=(const scan_result& o) {
      total += o.total;
      scanned += o.scanned;
      corrected += o.corrected;
      uncorrectable += o.uncorrectable;
      return *this;
    }
  };
  struct scan_result_with_time {
    scan_result result;
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point update;
    std::string status;
  };
  using scan_progress = std::map<dm::dev_id, uint64_t>;

  // Paths relative to the base directory.
  static const std::string root;
  static const std::string devstatus;
  static const std::string lastscan;
  static const std::string runningscan;
  static const std::string repladdfile;     // current replica-add file
  static const std::string repladdfile_v2;  // legacy replica-add file
  static constexpr size_t ds_size = 4096;
  static constexpr size_t ds_buflen = 512;
  static constexpr uint32_t magic = 0x4E4F4D53u;
  static constexpr uint8_t version = 1;
  // Errors counted within this many seconds of a series' first form one series.
  static constexpr time_t series_window_s = 1800;
  static constexpr uint8_t flagged_count = 4;

  static SystemMonitor* instance();

  SystemMonitor();
  ~SystemMonitor();
  SystemMonitor(const SystemMonitor&) = delete;
  SystemMonitor& operator=(const SystemMonitor&) = delete;

  void init(const std::string& base_dir);
  int start(std::shared_ptr<ClusterInterface> cluster);
  void shutdown();
  bool shutting_down() const;
  void register_handler(NodeErrState state, handler_func fn);
  void report(NodeErrState state, const std::string& file, const std::string& function, int line,
              tq::AlertType alert_type = tq::AlertType::invalid, void* alert_data = nullptr);
  int consistency_check();
  void clear_error();
  // A copy: init() may set the directory on one RPC thread while another
  // reads the record.
  std::string base_dir() const;
  // Installs report() of the process-wide monitor as the runtime's
  // node-error report (runtime/node_error.h).
  static void install_node_error_reporter();
  // Makes the process-wide monitor the engine's scan monitor
  // (target/scan_monitor.h).
  static void install_scan_monitor();

  // Device scans (scan_status.cpp).
  [[nodiscard]] tq::Status scan_start();
  void scan_stop();
  void scan_stop_mode(bool pause);
  void device_scan_start(dm::dev_id dev, const scan_result& result, const std::string& status);
  void device_scan_update(dm::dev_id dev, const scan_result& result, const std::string& status);
  void device_scan_end(dm::dev_id dev, const scan_result& result, const std::string& status);
  bool scans_in_progress();
  scan_progress last_blocks_scanned();
  std::string scan_status(const std::string& fname);
  std::string last_scan_status() { return scan_status(lastscan); }
  std::string running_scan_status() { return scan_status(runningscan); }
  // The text of a time point as the scan files write it (asctime of the
  // local time, 24 characters, no newline).
  static std::string timestr(std::chrono::system_clock::time_point t);

  // Replica-add status.
  [[nodiscard]] tq::Status put_repl_add_src_status(const repl_add_status& s, bool remove) {
    return replAddstat_.put_repl_add_src_status(s, remove);
  }
  [[nodiscard]] tq::Status put_repl_add_target_status(const repl_add_status& s, bool remove) {
    return replAddstat_.put_repl_add_target_status(s, remove);
  }
  std::tuple<tq::Status, repl_add_status, bool> get_repl_add_src_status(dm::dev_id dev, dm::rset_id rset) {
    return replAddstat_.get_repl_add_src_status(dev, rset);
  }
  std::tuple<tq::Status, repl_add_status, bool> get_repl_add_target_status(dm::dev_id dev, dm::rset_id rset) {
    return replAddstat_.get_repl_add_target_status(dev, rset);
  }
  void reset_repl_add_status() { replAddstat_.reset(); }
  ReplAddStatDb& repl_add_db() { return replAddstat_; }

  // Test hook: the wall clock that report() reads.
  void set_clock(time_t (*now)()) { now_ = now; }
  static void sme_init(smon_err& rec);
  int load_smon_file(smon_err& out);

 private:
  struct helper_thread {
    bool exists = false;
    pthread_t tid{};
  };

  int make_smon_root();
  handler_func& handler(NodeErrState state);
  [[noreturn]] void default_handler(int code, const std::string& function, int line);
  // Scan bookkeeping; the callers hold scan_mutex_ where noted.
  void update_device_result(dm::dev_id dev, const scan_result& result, const std::string& status, bool is_start);
  void write_device_scan_status();  // holds or takes scan_mutex_
  void write_device_scan_status_locked();
  void rotate_scan_files();
  scan_result scan_totals() const;  // scan_mutex_ held
  void alert_on_scan_stop();        // scan_mutex_ held
  bool wait_for_scan_start();
  void scan_completion();
  static void* record_scan_results(void* monitor);

  // Written by start() (before the recorder runs) and init().
  std::shared_ptr<ClusterInterface> cluster_;
  handler_func handlers_[3];
  // Set by init() and read by every file operation, from any RPC thread:
  // read through base_dir() only. dir_mutex_ is taken alone or inside
  // scan_mutex_, never the other way round.
  std::string base_dir_;
  mutable tq::mutex dir_mutex_;
  unique_fd fd_;
  std::unique_ptr<helper_thread> recorder_;

  // Guarded by scan_mutex_.
  std::map<dm::dev_id, scan_result_with_time> device_scan_result_;
  bool scans_in_progress_ = false;
  int active_scans_ = 0;
  bool pause_on_stop_ = false;
  bool pass_end_ = false;  // the last scan of the pass ended, or scan_stop()
  bool shutdown_ = false;
  mutable tq::mutex scan_mutex_;
  tq::condition_variable scan_start_cv_;
  tq::condition_variable scan_stop_cv_;

  ReplAddStatDb replAddstat_;
  time_t (*now_)() = nullptr;
};

static_assert(sizeof(SystemMonitor::smon_err) == 552);
static_assert(offsetof(SystemMonitor::smon_err, sme_time) == 8 &&
              offsetof(SystemMonitor::smon_err, sme_desc) == 40);
