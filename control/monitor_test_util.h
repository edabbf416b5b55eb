// Helpers for the system monitor's tests: a private base directory removed
// afterwards, whole-file reads and writes, and a ClusterInterface that
// records the alerts it is given.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "control/engine/cluster_interface.h"

namespace tq::testing {

struct temp_dir {
  std::string path;
  temp_dir() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer rather than a
    // literal.
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/tqmon.XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~temp_dir() { std::filesystem::remove_all(path); }
};

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// one.
inline std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Leaving the function destroys the stream, which flushes and closes it, so a later read_file sees
// the data.
inline void write_file(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Keeps raised alerts in order under the mutex; other notifications are dropped.
struct recording_cluster : ClusterInterface {
  std::mutex mu;
  std::vector<std::pair<AlertType, alert_scan_complete>> alerts;
  void node_down_notify(net::node_id, NodeDownNotificationType) override {}
  void block_state_notify(cdb::block_state*, cdb::token) override {}
  void block_ready() override {}
  void raise_alert(AlertType t, void* data) override {
    std::lock_guard lk(mu);
    alert_scan_complete a{};
    // The untyped pointer is read only for scan_complete, and its record is copied; another alert
    // type is stored with a value-initialized record.
    if (t == AlertType::scan_complete) a = *static_cast<alert_scan_complete*>(data);
    alerts.emplace_back(t, a);
  }
  void clear_alert(AlertType, void*) override {}
  void block_state_op_complete(cdb::op_id, Status) override {}
  void block_state_clone_complete(cdb::op_id, Status, const std::vector<net::node_id16>&) override {}
  void shutdown() override {}
};

}  // namespace tq::testing
