// The native-volume datastore's start-up journal dump: before the store
// opens its journal, the offline checker (tq-vudck, its path fixed when the
// daemon is built) writes the journal's current run record by record to
// "<prefix>_<local time>", which is then compressed with gzip. The daemon's
// prefix is "/var/lib/olk/log/vud_journal_dumps" (nodes sharing a host each
// get a private /var/lib/olk/log from their launcher).
//
// Both programs run from an argument vector, never through a shell; the
// journal device (control-plane input) must be an absolute path without
// ".." naming an existing block device or regular file, else the dump is
// skipped. Every failure is an ERROR line and a status the caller may
// ignore: a failed dump never stops the start. Blocks (inside the blocking
// guard of tq::run_command) until both programs ended.
#pragma once

#include <ctime>
#include <string>

#include "runtime/status.h"

namespace repl::target::tqv {

struct journal_dump_programs {
  std::string dump_tool;  // called as: TOOL --dump DEVICE -l -x OUTPUT
  std::string compress;   // called as: COMPRESS OUTPUT
  std::string prefix;     // OUTPUT is PREFIX_%Y_%m_%d_%H_%M_%S
  // The daemon's: tq-vudck of this build, /bin/gzip and daemon_prefix.
  static journal_dump_programs daemon();
  static constexpr const char* daemon_prefix = "/var/lib/olk/log/vud_journal_dumps";
};

// Dumps the journal on `journal_device` as of `now` (local time). 0 when
// the dump was written (compressed or not); -22 when the device or an empty
// prefix was refused (nothing ran); -5 when the dump tool failed. Logs the start and the end at
// INFO, and each failure at ERROR with the child's exit status ("Unable to
// flush journals %d", "Unable to compress journal dump %d"; 128 + the signal
// for a child killed by one, -errno for one that could not start).
[[nodiscard]] tq::Status dump_journal(const std::string& journal_device, const journal_dump_programs& programs,
                                      std::time_t now);

}  // namespace repl::target::tqv
