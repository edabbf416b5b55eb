/*
 * Runs the lvm program for each operation on a volume group and turns its text reports into Volume
 * records. Opening a group checks its name and, the first time, reads the extent size with vgs;
 * the OpenGroup handed back then works on a cache entry and an error text that belong to the
 * library, so the library must outlive it. Reads go through list(), which runs lvs when no volume
 * list is cached. Writes go through change(), which checks the names and drops that list before
 * the command runs. Commands end in run_lvm(), which reduces any failure to -1 and one line of
 * text.
 */
#include "fsstore/dmthin/lvm_command.h"

#include <sys/wait.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "runtime/tq_thread.h"

namespace lvm {

// Without udev, lvm makes the device nodes itself and scans for devices itself, so a command
// neither waits for a udev daemon nor needs one.
const char* const command_config =
    "activation { udev_sync = 0 udev_rules = 0 } devices { obtain_device_list_from_udev = 0 }";
// The order is a contract with parse_lvs(), which reads the fields by position and refuses a row
// that does not have seven.
const char* const lvs_fields = "lv_name,lv_size,segtype,thin_id,origin,data_percent,lv_active";

// The result is a raw wait status, or -1 when the command could not be run; failure_text() decodes
// it. argv must hold at least the program.
int run_command(const std::vector<std::string>& argv, std::string& out, std::string& err) {
  tq::command_output io;
  const int st = tq::run_command(argv, io);
  out = std::move(io.out);
  err = std::move(io.err);
  if (st == -1 && err.empty()) err = "cannot run " + argv.front() + ": " + std::strerror(errno);
  return st;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Empty parts are kept, so an unset report field still holds its position: "a||b" gives "a", ""
// and "b", and an empty text gives one empty part. The parts are views into `s`, whose text must
// outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// The report's rows: its non-blank lines, trimmed.
std::vector<std::string_view> rows(std::string_view out) {
  std::vector<std::string_view> r;
  for (std::string_view line : split(out, '\n'))
    if (std::string_view t = trim(line); !t.empty()) r.push_back(t);
  return r;
}

// The whole text must be digits: "12B" fails because parsing stops before its end, and a sign, a
// space or a value too large for T fails too. `v` may have been written even when the result is
// false.
template <class T>
bool parse_uint(std::string_view s, T& v) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

// "12.34" (or "12,34" under a locale that writes so) in units of 10^-6 %.
bool parse_percent(std::string_view s, int64_t& v) {
  // "12.34" gives w = 12 and f = 34; four missing digits scale f to 340000, and the result is
  // 12340000. "100.5" passes the test on w but is refused by the last line, as 100500000 exceeds
  // 100 %.
  const size_t dot = s.find_first_of(".,");
  std::string_view whole = s.substr(0, dot), frac = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  uint64_t w = 0, f = 0;
  if (!parse_uint(whole, w) || w > 100 || frac.size() > 6) return false;
  if (!frac.empty() && !parse_uint(frac, f)) return false;
  for (size_t i = frac.size(); i < 6; ++i) f *= 10;
  v = int64_t(w * 1000000 + f);
  return v <= 100000000;
}

// `n` counts non-blank rows from 1; the row is cut to 160 characters so that a garbled report
// cannot flood the message.
std::string row_error(size_t n, std::string_view row, const char* what) {
  return "report row " + std::to_string(n) + " (" + std::string(row.substr(0, 160)) + "): " + what;
}

// The failure of a finished command in one line: its standard error's last
// line, else how it ended.
std::string failure_text(const std::string& cmd, int st, const std::string& err) {
  std::string_view last;
  for (std::string_view line : split(err, '\n'))
    if (std::string_view t = trim(line); !t.empty()) last = t;
  if (!last.empty()) return std::string(last);
  if (st == -1) return "cannot run " + cmd;
  if (WIFEXITED(st)) return cmd + " exited with status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return cmd + " killed by signal " + std::to_string(WTERMSIG(st));
  return cmd + " failed";
}

}  // namespace

// One bad row rejects the whole report, so a caller never takes a partial list for the full one.
// Output without rows is a valid empty list. The row "v1|4194304|thin|3|base|12.34|active" gives
// size 4194304, thin_id 3 and data_percent 12340000.
std::optional<std::vector<Volume>> parse_lvs(std::string_view out, std::string& why) {
  std::vector<Volume> vols;
  size_t n = 0;
  for (std::string_view row : rows(out)) {
    ++n;
    const std::vector<std::string_view> f = split(row, '|');
    if (f.size() != 7) {
      why = row_error(n, row, "not 7 fields");
      return std::nullopt;
    }
    Volume v;
    v.name = std::string(trim(f[0]));
    // Only the general rules apply here: a volume that already exists may carry a name that
    // volume_name_problem() would refuse for a new one.
    if (std::string p = name_problem(v.name); !p.empty()) {
      why = row_error(n, row, p.c_str());
      return std::nullopt;
    }
    if (!parse_uint(trim(f[1]), v.size)) {
      why = row_error(n, row, "size is not a number of bytes");
      return std::nullopt;
    }
    const std::string_view seg = trim(f[2]);
    if (!seg.empty()) v.segtype = std::string(seg);
    if (const std::string_view id = trim(f[3]); !id.empty()) {
      uint32_t t = 0;
      // The id is stored signed with -1 for "none", so anything above INT32_MAX would turn
      // negative in the cast.
      if (!parse_uint(id, t) || t > uint32_t(INT32_MAX)) {
        why = row_error(n, row, "thin_id is not a device id");
        return std::nullopt;
      }
      v.thin_id = int32_t(t);
    }
    v.origin = std::string(trim(f[4]));
    if (!v.origin.empty() && !name_problem(v.origin).empty()) {
      why = row_error(n, row, "origin is not a volume name");
      return std::nullopt;
    }
    if (const std::string_view pct = trim(f[5]); !pct.empty() && !parse_percent(pct, v.data_percent)) {
      why = row_error(n, row, "data_percent is not a percentage");
      return std::nullopt;
    }
    // "active" (or "local exclusive" and the like in a cluster); empty
    // when the volume is not active.
    v.active = !trim(f[6]).empty();
    vols.push_back(std::move(v));
  }
  return vols;
}

// Accepts exactly one row, such as "vg0|4194304", and only for the group asked for. Zero is
// refused because extent_size() uses it to mean "could not be read".
std::optional<uint64_t> parse_vgs(std::string_view out, std::string_view vg, std::string& why) {
  const std::vector<std::string_view> r = rows(out);
  if (r.size() != 1) {
    why = "vgs report of " + std::string(vg) + " has " + std::to_string(r.size()) + " rows, not 1";
    return std::nullopt;
  }
  const std::vector<std::string_view> f = split(r[0], '|');
  uint64_t extent = 0;
  if (f.size() != 2 || trim(f[0]) != vg || !parse_uint(trim(f[1]), extent) || extent == 0) {
    why = row_error(1, r[0], "not the group's name and a non-zero extent size");
    return std::nullopt;
  }
  return extent;
}

// ---- one open group ------------------------------------------------------------

class CommandLibrary::OpenGroup : public Group {
 public:
  OpenGroup(CommandLibrary& lib, std::string name, bool write) : lib_(lib), name_(std::move(name)), write_(write) {}

  const std::string& name() const override { return name_; }
  uint64_t extent_size() override { return entry().extent_size; }

  // The list is cached in the library, not in this object, so it survives closing the group and
  // serves the next open. Changes made by other programs stay unseen until change() drops it. A
  // failed read leaves the cache empty, and the next call tries again.
  std::optional<std::vector<Volume>> list() override {
    cached_group& g = entry();
    if (!g.volumes) {
      std::string out, why;
      if (lib_.run_lvm("lvs", {"--noheadings", "--nosuffix", "--units", "b", "--separator", "|", "--options",
                               lvs_fields, name_},
                       out) != 0)
        return std::nullopt;
      g.volumes = parse_lvs(out, why);
      if (!g.volumes) {
        lib_.err_ = "lvs " + name_ + ": " + why;
        return std::nullopt;
      }
    }
    return g.volumes;
  }

  std::optional<Volume> lookup(const std::string& name) override {
    std::optional<std::vector<Volume>> vols = list();
    if (!vols) return std::nullopt;
    for (Volume& v : *vols)
      if (v.name == name) return std::move(v);
    // Overwrites the error text, so errmsg() tells a missing volume from a failed listing, which
    // returned earlier with its own text.
    lib_.err_ = "volume " + name + " not found in " + name_;
    return std::nullopt;
  }

  // Asks lvs for this one volume and neither reads nor updates the cached list, so a later
  // lookup() can still return older values. The name is checked first because it becomes part of a
  // command argument.
  std::optional<Volume> lookup_now(const std::string& name) override {
    if (std::string p = name_problem(name); !p.empty()) {
      lib_.err_ = "invalid volume name: " + p;
      return std::nullopt;
    }
    std::string out, why;
    if (lib_.run_lvm("lvs", {"--noheadings", "--nosuffix", "--units", "b", "--separator", "|", "--options",
                             lvs_fields, name_ + "/" + name},
                     out) != 0)
      return std::nullopt;
    std::optional<std::vector<Volume>> vols = parse_lvs(out, why);
    if (!vols) {
      lib_.err_ = "lvs " + name_ + "/" + name + ": " + why;
      return std::nullopt;
    }
    for (Volume& v : *vols)
      if (v.name == name) return std::move(v);
    lib_.err_ = "volume " + name + " not found in " + name_;
    return std::nullopt;
  }

  // The text rules come first, as they need no command. The search uses the cached list, so a name
  // another program has just taken can pass here; lvcreate then refuses it.
  int validate_name(const std::string& name) override {
    if (std::string p = volume_name_problem(name); !p.empty()) {
      lib_.err_ = "invalid volume name: " + p;
      return -1;
    }
    std::optional<std::vector<Volume>> vols = list();
    if (!vols) return -1;
    for (const Volume& v : *vols)
      if (v.name == name) {
        lib_.err_ = "volume " + name + " exists in " + name_;
        return -1;
      }
    return 0;
  }

  // The "b" suffix matters: lvm reads a bare number as mebibytes. --yes keeps lvcreate from
  // stopping at a question.
  int create_thin(const std::string& pool, const std::string& name, uint64_t size) override {
    return change("lvcreate", {pool, name},
                  {"--yes", "--type", "thin", "--virtualsize", std::to_string(size) + "b", "--thinpool", pool,
                   "--name", name, name_});
  }
  // Giving a size would ask lvcreate for a classic copy-on-write snapshot instead.
  int create_snapshot(const std::string& origin, const std::string& name) override {
    // No size: a thin snapshot in the origin's pool.
    return change("lvcreate", {origin, name}, {"--yes", "--snapshot", "--name", name, name_ + "/" + origin});
  }
  int activate(const std::string& name) override {
    // Thin snapshots are made with the activation-skip flag.
    return change("lvchange", {name}, {"--activate", "y", "--ignoreactivationskip", name_ + "/" + name});
  }
  int rename(const std::string& from, const std::string& to) override {
    return change("lvrename", {from, to}, {name_, from, to});
  }
  int resize(const std::string& name, uint64_t size) override {
    // lvextend never shrinks, whatever the caller asks.
    return change("lvextend", {name}, {"--size", std::to_string(size) + "b", name_ + "/" + name});
  }
  // --force removes an active volume without asking for confirmation.
  int remove(const std::string& name) override {
    return change("lvremove", {name}, {"--force", name_ + "/" + name});
  }

  std::string errmsg() const override { return lib_.err_; }

 private:
  // open() fills the entry before it creates an OpenGroup, so this finds one with its extent size
  // already set.
  cached_group& entry() { return lib_.groups_[name_]; }

  // One command that changes the group; the volume list is read afresh on
  // its next use, whatever the command's outcome.
  int change(const char* sub, std::initializer_list<std::string> names, std::vector<std::string> args) {
    if (!write_) {
      lib_.err_ = "volume group " + name_ + " is open for reading";
      return -1;
    }
    // The names are passed apart from the arguments, where they may be joined as GROUP/NAME and
    // could not be checked singly. A reserved name is refused for existing volumes and pools too.
    for (const std::string& n : names)
      if (std::string p = volume_name_problem(n); !p.empty()) {
        lib_.err_ = "invalid volume name: " + p;
        return -1;
      }
    // Dropped before the command runs, since a command that fails may still have changed the
    // group. The refusals above ran nothing and keep the list.
    entry().volumes.reset();
    std::string out;
    return lib_.run_lvm(sub, std::move(args), out);
  }

  CommandLibrary& lib_;
  const std::string name_;
  const bool write_;
};

// ---- the library -----------------------------------------------------------------

CommandLibrary::CommandLibrary(runner run, std::string lvm) : run_(std::move(run)), lvm_(std::move(lvm)) {}

CommandLibrary::~CommandLibrary() = default;

// The error text is set on failure and not cleared on success, so errmsg() has meaning only right
// after a failed call. Warnings printed by a command that succeeds are dropped.
int CommandLibrary::run_lvm(const char* sub, std::vector<std::string> args, std::string& out) {
  std::vector<std::string> argv{lvm_, sub, "--config", command_config};
  for (std::string& a : args) argv.push_back(std::move(a));
  std::string err;
  const int st = run_(argv, out, err);
  if (st == 0) return 0;
  err_ = failure_text(std::string("lvm ") + sub, st, err);
  return -1;
}

std::unique_ptr<Group> CommandLibrary::open(const std::string& vg, bool write) {
  if (std::string p = name_problem(vg); !p.empty()) {
    err_ = "invalid volume group name: " + p;
    return nullptr;
  }
  auto it = groups_.find(vg);
  // A group seen before opens without a command, even if it has since been removed; the next
  // command run on it then fails. The entry is added only after a good report, so a failed open is
  // tried afresh next time.
  if (it == groups_.end()) {
    std::string out, why;
    if (run_lvm("vgs", {"--noheadings", "--nosuffix", "--units", "b", "--separator", "|", "--options",
                        "vg_name,vg_extent_size", vg},
                out) != 0)
      return nullptr;
    std::optional<uint64_t> extent = parse_vgs(out, vg, why);
    if (!extent) {
      err_ = why;
      return nullptr;
    }
    groups_[vg].extent_size = *extent;
  }
  return std::make_unique<OpenGroup>(*this, vg, write);
}

// Every caller gets the same library and so the same cache: with separate ones, a change made
// through one would leave a stale volume list in another.
std::shared_ptr<Library> command_library() {
  static const std::shared_ptr<Library> lib = std::make_shared<CommandLibrary>();
  return lib;
}

}  // namespace lvm
