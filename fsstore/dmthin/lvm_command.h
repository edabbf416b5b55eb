// lvm::CommandLibrary: the lvm::Library calls over the `lvm` command, run
// with an argument vector (no shell), standard input from /dev/null and no
// inherited descriptor. It reads the report output of `vgs` and `lvs` and
// keeps each group's extent size and volume list in memory, refreshed after
// its own changes (create, snapshot, activate, rename, resize, remove), so
// that a group whose volumes have not changed is opened and listed without
// any command. Changes made by other programs after the first listing are
// not seen. Commands do no udev synchronisation and do not ask udev for the
// device list, so they work where no udev runs. Calls are serialised by the
// caller (see lvm.h); a command that fails leaves its standard error's last
// line in errmsg(), and report output that does not parse is a failure with
// the offending line named, never a crash.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fsstore/dmthin/lvm.h"

namespace lvm {

// Runs one command: its wait status (or -1 when it could not run), with its
// standard output and error.
using runner = std::function<int(const std::vector<std::string>& argv, std::string& out, std::string& err)>;
// The runner over tq::run_command.
int run_command(const std::vector<std::string>& argv, std::string& out, std::string& err);

// The configuration every command gets: no udev synchronisation or rules
// (device nodes are made by the command), no device list from udev.
extern const char* const command_config;
// The report fields `lvs` is asked for, in this order.
extern const char* const lvs_fields;

// Report parsers (rows of `--noheadings --nosuffix --units b --separator |`).
// Nothing, with the reason in `why`, when any row is malformed.
std::optional<std::vector<Volume>> parse_lvs(std::string_view out, std::string& why);
// The extent size of group `vg` from its one `vgs` row.
std::optional<uint64_t> parse_vgs(std::string_view out, std::string_view vg, std::string& why);

class CommandLibrary : public Library {
 public:
  explicit CommandLibrary(runner run = run_command, std::string lvm = "/sbin/lvm");
  ~CommandLibrary() override;

  std::unique_ptr<Group> open(const std::string& vg, bool write) override;
  std::string errmsg() const override { return err_; }

 private:
  class OpenGroup;
  struct cached_group {
    uint64_t extent_size = 0;
    std::optional<std::vector<Volume>> volumes;  // nothing until listed, and after a change
  };

  // Runs `lvm <sub> --config ... args`: 0, or -1 with err_ set from the
  // command's standard error.
  int run_lvm(const char* sub, std::vector<std::string> args, std::string& out);

  const runner run_;
  const std::string lvm_;
  std::string err_;
  std::map<std::string, cached_group> groups_;
};

// The process's one CommandLibrary, shared by every thin-pool store.
std::shared_ptr<Library> command_library();

}  // namespace lvm
