// Test doubles of the thin-pool store: fake_lvm, an lvm::Library that keeps
// its groups in memory and each thin volume's device as a sparse file
// DIR/GROUP/NAME under a temporary directory (never real data past a few
// MiB), counting every call; fake_tools, a runner for dmsetup, thin_dump
// and thin_delta that records each argument vector and answers with
// scripted output; and thin-tool output recorded from the real tools. One
// test thread uses each double.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fsstore/dmthin/lvm.h"
#include "runtime/tq_thread.h"

namespace tq::testing {

// A directory under /tmp, removed with everything in it.
struct tmp_dir {
  std::string path;
  tmp_dir() {
    char t[] = "/tmp/tq_dmthin.XXXXXX";
    if (::mkdtemp(t)) path = t;
  }
  ~tmp_dir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

class fake_lvm : public lvm::Library {
 public:
  struct group_state {
    uint64_t extent = 4 << 20;
    std::map<std::string, lvm::Volume> vols;
  };

  explicit fake_lvm(std::string dev_dir) : dir_(std::move(dev_dir)) {}

  // A group holding the thin pool "tqpool" (unless told otherwise).
  void add_group(const std::string& vg, uint64_t extent = 4 << 20, const char* pool_segtype = "thin-pool") {
    groups[vg].extent = extent;
    std::filesystem::create_directories(dir_ + "/" + vg);
    if (pool_segtype) groups[vg].vols["tqpool"] = lvm::Volume{"tqpool", 64 * extent, pool_segtype, -1, "", 0, true};
  }
  // A volume as another program could have made it; with a device node of
  // its size when `node`.
  void add_volume(const std::string& vg, lvm::Volume v, bool node = true) {
    if (v.thin_id < 0 && v.segtype == "thin") v.thin_id = next_id_++;
    v.active = node;
    if (node) make_node(vg, v.name, v.size);
    groups[vg].vols[v.name] = v;
  }
  std::string node(const std::string& vg, const std::string& name) const { return dir_ + "/" + vg + "/" + name; }

  std::unique_ptr<lvm::Group> open(const std::string& vg, bool write) override;
  std::string errmsg() const override { return err; }

  std::map<std::string, group_state> groups;
  // Calls seen: "open", "list", "lookup", "validate", "create_thin", ...
  std::map<std::string, int> calls;
  // Calls that fail ("create_thin", "open", ...).
  std::set<std::string> fail;
  // Device nodes of new volumes appear only when this says so (default:
  // at once); a test can hold one back and make it later.
  std::function<bool(const std::string& path)> node_appears = [](const std::string&) { return true; };
  std::string err;

  void make_node(const std::string& vg, const std::string& name, uint64_t size) {
    const std::string p = node(vg, name);
    const int fd = ::open(p.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (::ftruncate(fd, off_t(size)) != 0) err = "cannot size " + p;
      ::close(fd);
    }
  }

 private:
  class group;
  friend class group;
  std::string dir_;
  int next_id_ = 1;
};

class fake_lvm::group : public lvm::Group {
 public:
  group(fake_lvm& f, std::string name, bool write) : f_(f), name_(std::move(name)), write_(write) {}
  const std::string& name() const override { return name_; }
  uint64_t extent_size() override { return g().extent; }
  std::optional<std::vector<lvm::Volume>> list() override {
    if (failed("list")) return std::nullopt;
    std::vector<lvm::Volume> v;
    for (auto& [n, vol] : g().vols) v.push_back(vol);
    return v;
  }
  std::optional<lvm::Volume> lookup(const std::string& name) override {
    if (failed("lookup")) return std::nullopt;
    auto it = g().vols.find(name);
    if (it == g().vols.end()) {
      f_.err = "volume " + name + " not found";
      return std::nullopt;
    }
    return it->second;
  }
  std::optional<lvm::Volume> lookup_now(const std::string& name) override {
    ++f_.calls["lookup_now"];
    return lookup(name);
  }
  int validate_name(const std::string& name) override {
    if (failed("validate")) return -1;
    if (!lvm::volume_name_problem(name).empty() || g().vols.count(name)) return fail_with("name refused");
    return 0;
  }
  int create_thin(const std::string& pool, const std::string& name, uint64_t size) override {
    if (failed("create_thin") || !writable() || !g().vols.count(pool)) return -1;
    lvm::Volume v{name, round(size), "thin", f_.next_id_++, "", 0, true};
    g().vols[name] = v;
    const std::string p = f_.node(name_, name);
    if (f_.node_appears(p)) f_.make_node(name_, name, v.size);
    return 0;
  }
  int create_snapshot(const std::string& origin, const std::string& name) override {
    if (failed("create_snapshot") || !writable()) return -1;
    auto it = g().vols.find(origin);
    if (it == g().vols.end()) return fail_with("no origin");
    lvm::Volume v = it->second;
    v.name = name;
    v.origin = origin;
    v.thin_id = f_.next_id_++;
    v.active = false;  // no device node until activated
    g().vols[name] = v;
    return 0;
  }
  int activate(const std::string& name) override {
    if (failed("activate") || !writable()) return -1;
    auto it = g().vols.find(name);
    if (it == g().vols.end()) return fail_with("no volume");
    it->second.active = true;
    f_.make_node(name_, name, it->second.size);
    return 0;
  }
  int rename(const std::string& from, const std::string& to) override {
    if (failed("rename") || !writable()) return -1;
    auto it = g().vols.find(from);
    if (it == g().vols.end() || g().vols.count(to)) return fail_with("cannot rename");
    lvm::Volume v = it->second;
    g().vols.erase(it);
    v.name = to;
    g().vols[to] = v;
    std::error_code ec;
    std::filesystem::rename(f_.node(name_, from), f_.node(name_, to), ec);
    return 0;
  }
  int resize(const std::string& name, uint64_t size) override {
    if (failed("resize") || !writable()) return -1;
    auto it = g().vols.find(name);
    if (it == g().vols.end()) return fail_with("no volume");
    it->second.size = round(size);
    if (::truncate(f_.node(name_, name).c_str(), off_t(it->second.size)) != 0) return fail_with("cannot size");
    return 0;
  }
  int remove(const std::string& name) override {
    if (failed("remove") || !writable()) return -1;
    if (!g().vols.erase(name)) return fail_with("no volume");
    ::unlink(f_.node(name_, name).c_str());
    return 0;
  }
  std::string errmsg() const override { return f_.err; }

 private:
  group_state& g() { return f_.groups[name_]; }
  uint64_t round(uint64_t size) { return (size + g().extent - 1) / g().extent * g().extent; }
  bool failed(const char* op) {
    ++f_.calls[op];
    if (!f_.fail.count(op)) return false;
    f_.err = std::string("injected failure of ") + op;
    return true;
  }
  int fail_with(const char* why) {
    f_.err = why;
    return -1;
  }
  bool writable() {
    if (write_) return true;
    f_.err = "open for reading";
    return false;
  }
  fake_lvm& f_;
  std::string name_;
  bool write_;
};

inline std::unique_ptr<lvm::Group> fake_lvm::open(const std::string& vg, bool write) {
  ++calls["open"];
  if (fail.count("open") || !groups.count(vg)) {
    err = "Volume group \"" + vg + "\" not found";
    return nullptr;
  }
  return std::make_unique<group>(*this, vg, write);
}

// The store's runner of dmsetup / thin_dump / thin_delta: records every
// argument vector and answers a program (matched by its last path part)
// with scripted output lines and status; dmsetup succeeds unless told.
struct fake_tools {
  struct answer {
    int status = 0;
    std::string out;
  };
  std::map<std::string, answer> answers;
  std::vector<std::vector<std::string>> calls;
  int lines_read = 0;

  std::function<int(const std::vector<std::string>&, tq::command_output&)> fn() {
    return [this](const std::vector<std::string>& argv, tq::command_output& io) {
      calls.push_back(argv);
      const std::string prog = argv[0].substr(argv[0].rfind('/') + 1);
      auto it = answers.find(prog);
      const answer a = it == answers.end() ? answer{} : it->second;
      if (a.status == -1) return -1;
      if (!io.on_line) {
        io.out = a.out;
        return a.status;
      }
      size_t at = 0;
      while (at < a.out.size()) {
        size_t nl = a.out.find('\n', at);
        if (nl == std::string::npos) nl = a.out.size();
        ++lines_read;
        if (!io.on_line(std::string_view(a.out).substr(at, nl - at))) return a.status ? a.status : 13;
        at = nl + 1;
      }
      return a.status;
    };
  }
};

// ---- output of the real tools ------------------------------------------------------
// Made with thin_restore from kThinMetadataXml, then thin_dump / thin_delta
// on the restored metadata (thin-provisioning-tools 0.9.0). Blocks are
// 64 KiB (data_block_size 128 sectors). Device 1 maps blocks 0-3 and 4-5;
// device 2 (a snapshot of 1) maps 0-1, then 2 and 9 on its own.

inline const char* const kThinMetadataXml =
    R"(<superblock uuid="" time="1" transaction="2" flags="0" version="2" data_block_size="128" nr_data_blocks="1024">
  <device dev_id="1" mapped_blocks="6" transaction="0" creation_time="0" snap_time="1">
    <range_mapping origin_begin="0" data_begin="10" length="4" time="0"/>
    <range_mapping origin_begin="4" data_begin="20" length="2" time="1"/>
  </device>
  <device dev_id="2" mapped_blocks="4" transaction="0" creation_time="1" snap_time="1">
    <range_mapping origin_begin="0" data_begin="10" length="2" time="0"/>
    <single_mapping origin_block="2" data_block="30" time="1"/>
    <single_mapping origin_block="9" data_block="31" time="1"/>
  </device>
</superblock>
)";

// thin_dump --dev-id 1
inline const char* const kThinDumpDev1 =
    R"(<superblock uuid="" time="1" transaction="2" flags="0" version="2" data_block_size="128" nr_data_blocks="1024">
  <device dev_id="1" mapped_blocks="6" transaction="0" creation_time="0" snap_time="1">
    <range_mapping origin_begin="0" data_begin="10" length="4" time="0"/>
    <range_mapping origin_begin="4" data_begin="20" length="2" time="1"/>
  </device>
</superblock>
)";

// thin_dump (every device)
inline const char* const kThinDumpAll =
    R"(<superblock uuid="" time="1" transaction="2" flags="0" version="2" data_block_size="128" nr_data_blocks="1024">
  <device dev_id="1" mapped_blocks="6" transaction="0" creation_time="0" snap_time="1">
    <range_mapping origin_begin="0" data_begin="10" length="4" time="0"/>
    <range_mapping origin_begin="4" data_begin="20" length="2" time="1"/>
  </device>
  <device dev_id="2" mapped_blocks="4" transaction="0" creation_time="1" snap_time="1">
    <range_mapping origin_begin="0" data_begin="10" length="2" time="0"/>
    <single_mapping origin_block="2" data_block="30" time="1"/>
    <single_mapping origin_block="9" data_block="31" time="1"/>
  </device>
</superblock>
)";

// thin_delta --thin1 1 --thin2 2
inline const char* const kThinDelta1to2 =
    R"(<superblock uuid="" time="1" transaction="2" data_block_size="128" nr_data_blocks="1024">
  <diff left="1" right="2">
    <same begin="0" length="2"/>
    <different begin="2" length="1"/>
    <left_only begin="3" length="3"/>
    <right_only begin="9" length="1"/>
  </diff>
</superblock>
)";

}  // namespace tq::testing
