// The start-up journal dump. See vud_datastore_dump.h.
#include "vud/vud_datastore_dump.h"

#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "runtime/dprintf.h"
#include "runtime/tq_thread.h"
#include "vud/vud_datastore_config.h"

#ifndef TQ_VUDCK_PATH
#error "TQ_VUDCK_PATH (the checker of this build) must be defined"
#endif

namespace repl::target::tqv {

namespace {

// What a failed child is reported by: its exit code, 128 + the signal that
// ended it, or -errno when it never started.
int exit_status(int wait_status, int err) {
  if (wait_status == -1) return -err;
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return wait_status;
}

// Runs `argv`; 0 when it exited with 0, else its exit status after an
// ERROR line with the first line it wrote on standard error.
int run(const std::vector<std::string>& argv) {
  tq::command_output io;
  io.max_err = 512;
  const int st = tq::run_command(argv, io);
  const int err = errno;
  if (st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) return 0;
  const int code = exit_status(st, err);
  const std::string first = io.err.substr(0, io.err.find('\n'));
  LOG_ERROR("%s ended with status %d: %s", argv[0].c_str(), code, first.c_str());
  return code == 0 ? -1 : code;
}

}  // namespace

journal_dump_programs journal_dump_programs::daemon() { return {TQ_VUDCK_PATH, "/bin/gzip", daemon_prefix}; }

tq::Status dump_journal(const std::string& journal_device, const journal_dump_programs& programs, std::time_t now) {
  if (programs.prefix.empty()) {
    LOG_ERROR("Journal dump for VUD skipped: no place to write it");
    return tq::Status::invalid_value;
  }
  if (tq::Status s = check_store_device(journal_device, "vud journal device", false); !s.is_ok()) {
    LOG_ERROR("Journal dump for VUD skipped");
    return s;
  }
  char stamp[100];
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y_%m_%d_%H_%M_%S", &tm);
  const std::string out = programs.prefix + "_" + stamp;
  LOG_INFO("Starting Journal Dump for VUD");
  if (const int st = run({programs.dump_tool, "--dump", journal_device, "-l", "-x", out}); st != 0) {
    LOG_ERROR("Unable to flush journals %d", st);
    return tq::Status::io_error;
  }
  if (const int st = run({programs.compress, out}); st != 0) LOG_ERROR("Unable to compress journal dump %d", st);
  LOG_INFO("Finished Journal Dump for VUD");
  return tq::Status::ok;
}

}  // namespace repl::target::tqv
