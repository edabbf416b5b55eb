// The start-up journal dump: the checker's dump of a real journal ends up
// compressed under the prefix; failing programs are logged with their exit
// status and the start goes on; a journal device from the control plane
// never reaches a shell and is refused unless it names a device or file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/tq_thread.h"
#include "vud/tw_journal_test_util.h"
#include "vud/vud_datastore_dump.h"

namespace {

namespace tqv = repl::target::tqv;

constexpr std::time_t when = 1700000000;

std::string stamp_of(std::time_t t) {
  char s[100];
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(s, sizeof s, "%Y_%m_%d_%H_%M_%S", &tm);
  return s;
}

bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// The devices a dump accepts are named by absolute paths.
std::string absolute(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  if (r == nullptr) abort();
  std::string a = r;
  free(r);
  return a;
}

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scratch directory with stand-in programs: each records its arguments,
// one per line, in <dir>/<name>.args and does what its body says.
struct scratch {
  std::string dir;
  scratch() {
    std::string t = tw_test::test_dir() + "/vud_dump_XXXXXX";
    if (mkdtemp(t.data()) == nullptr) abort();
    dir = absolute(t);
  }
  ~scratch() {
    const std::vector<std::string> rm = {"/bin/rm", "-rf", dir};
    (void)tq::run_command(rm);
  }
  std::string program(const std::string& name, const std::string& body) {
    const std::string p = dir + "/" + name;
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir << "/" << name << ".args'\n" << body << "\n";
    chmod(p.c_str(), 0755);
    return p;
  }
  std::string args_of(const std::string& name) { return slurp(dir + "/" + name + ".args"); }
};

struct run_result {
  tq::Status status;
  std::string log;
};
run_result dump(const std::string& device, const tqv::journal_dump_programs& p) {
  testing::internal::CaptureStderr();
  const tq::Status s = tqv::dump_journal(device, p, when);
  return {s, testing::internal::GetCapturedStderr()};
}

TEST(VudJournalDump, CheckerDumpCompressedUnderThePrefix) {
  tw_test::journal_store store;
  ASSERT_EQ(store.start(), 0) << store.log;
  store.stop();
  scratch s;
  tqv::journal_dump_programs p = tqv::journal_dump_programs::daemon();
  p.prefix = s.dir + "/vud_journal_dumps";
  const std::string journal = absolute(store.jpath());
  const run_result r = dump(journal, p);
  EXPECT_EQ(r.status, tq::Status::ok) << r.log;
  const std::string out = p.prefix + "_" + stamp_of(when);
  EXPECT_FALSE(exists(out)) << "compressed in place";
  ASSERT_TRUE(exists(out + ".gz")) << r.log;
  tq::command_output io;
  ASSERT_EQ(tq::run_command({"/bin/gzip", "-dc", out + ".gz"}, io), 0);
  EXPECT_EQ(io.out.rfind("journal " + journal + "\n", 0), 0u) << io.out;
  EXPECT_NE(io.out.find("state clean"), std::string::npos) << io.out;
  EXPECT_NE(r.log.find("level=INFO msg=\"Starting Journal Dump for VUD\""), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("level=INFO msg=\"Finished Journal Dump for VUD\""), std::string::npos) << r.log;
}

// The daemon dumps to the fixed prefix with /bin/gzip (the checker's path
// is this build's); an empty prefix dumps nothing.
TEST(VudJournalDump, TheDaemonsPrefixIsFixed) {
  const tqv::journal_dump_programs p = tqv::journal_dump_programs::daemon();
  EXPECT_EQ(p.prefix, "/var/lib/olk/log/vud_journal_dumps");
  EXPECT_EQ(p.compress, "/bin/gzip");
  EXPECT_EQ(p.dump_tool.substr(p.dump_tool.rfind('/') + 1), "tq-vudck");
  scratch s;
  const std::string journal = s.dir + "/journal";
  std::ofstream(journal) << "";
  tqv::journal_dump_programs none = p;
  none.prefix.clear();
  const run_result r = dump(journal, none);
  EXPECT_EQ(r.status, tq::Status::invalid_value);
  EXPECT_NE(r.log.find("Journal dump for VUD skipped"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("Starting Journal Dump"), std::string::npos) << r.log;
}

// A failing program is an ERROR line with its exit status; the dump's
// failure skips the compression, the compression's failure only is logged.
TEST(VudJournalDump, FailingProgramsAreLoggedAndTheStartGoesOn) {
  struct failure_case {
    const char* name;
    const char* tool_body;  // "": the tool does not exist
    const char* gzip_body;
    tq::Status want;
    const char* line;
    bool compressed;
  };
  const failure_case cases[] = {
      {"dump tool exits 3", "exit 3", "exit 0", tq::Status::io_error, "Unable to flush journals 3", false},
      {"dump tool killed", "kill -9 $$", "exit 0", tq::Status::io_error, "Unable to flush journals 137", false},
      {"dump tool missing", "", "exit 0", tq::Status::io_error, "Unable to flush journals", false},
      {"compression fails", ": > \"$5\"", "exit 1", tq::Status::ok, "Unable to compress journal dump 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch s;
    const std::string journal = s.dir + "/journal";
    std::ofstream(journal) << "";
    tqv::journal_dump_programs p;
    p.dump_tool = *c.tool_body ? s.program("tool", c.tool_body) : s.dir + "/no-such-tool";
    p.compress = s.program("gzip", c.gzip_body);
    p.prefix = s.dir + "/dumps";
    const run_result r = dump(journal, p);
    EXPECT_EQ(r.status, c.want);
    EXPECT_NE(r.log.find(std::string("level=ERROR msg=\"") + c.line), std::string::npos) << r.log;
    EXPECT_EQ(exists(s.dir + "/gzip.args"), c.compressed);
    EXPECT_EQ(r.log.find("Finished Journal Dump for VUD") != std::string::npos, c.want.is_ok()) << r.log;
  }
}

// Shell syntax in the journal device is never interpreted: a path that
// names nothing is refused before any program runs, and a file whose name
// holds it reaches the tool as one argument, as it stands.
TEST(VudJournalDump, JournalDeviceNeverReachesAShell) {
  scratch s;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string odd = s.dir + "/j; touch pwned $(touch pwned2) `touch pwned3`";
  std::ofstream(odd) << "";
  mkdir((s.dir + "/sub").c_str(), 0755);
  struct device_case {
    const char* name;
    std::string device;
    bool runs;
  };
  const device_case cases[] = {
      {"a file with shell syntax in its name", odd, true},
      {"shell syntax naming nothing", s.dir + "/x; touch pwned", false},
      {"command substitution naming nothing", s.dir + "/$(touch pwned)", false},
      {"relative", "journal", false},
      {"through ..", s.dir + "/sub/../j; touch pwned $(touch pwned2) `touch pwned3`", false},
      {"a directory", s.dir + "/sub", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((s.dir + "/tool.args").c_str());
    tqv::journal_dump_programs p;
    p.dump_tool = s.program("tool", ": > \"$5\"");
    p.compress = s.program("gzip", "exit 0");
    p.prefix = s.dir + "/dumps";
    const run_result r = dump(c.device, p);
    EXPECT_EQ(r.status, c.runs ? tq::Status::ok : tq::Status::invalid_value) << r.log;
    if (c.runs) {
      EXPECT_EQ(s.args_of("tool"), "--dump\n" + c.device + "\n-l\n-x\n" + p.prefix + "_" + stamp_of(when) + "\n");
    } else {
      EXPECT_FALSE(exists(s.dir + "/tool.args")) << "nothing ran";
      EXPECT_NE(r.log.find("level=ERROR msg=\"Journal dump for VUD skipped\""), std::string::npos) << r.log;
    }
    for (const char* m : {"pwned", "pwned2", "pwned3"}) {
      EXPECT_FALSE(exists(s.dir + "/" + m)) << m;
      EXPECT_FALSE(exists(std::string(cwd) + "/" + m)) << m;
    }
  }
}

}  // namespace
