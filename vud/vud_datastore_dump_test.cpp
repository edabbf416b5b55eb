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
  config::Storage storage;
  storage.base_dir_md = s.dir;
  tqv::journal_dump_programs p = tqv::journal_dump_programs::daemon(storage);
  EXPECT_EQ(p.prefix, s.dir + "/vud_journal_dumps");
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

// Two nodes on one host never write their dumps to one place: the prefix
// lies in the node's own metadata or pool directory; a node with neither
// (mdraid pools name devices) dumps nothing.
TEST(VudJournalDump, ThePrefixIsTheNodesOwn) {
  struct prefix_case {
    const char* md;
    const char* base;
    config::PoolType type;
    const char* want;
  };
  const prefix_case cases[] = {
      {"/n1/md", "/n1/pools", config::PoolType::btrfs, "/n1/md/vud_journal_dumps"},
      {"/n2/md", "/n2/pools", config::PoolType::btrfs, "/n2/md/vud_journal_dumps"},
      {"", "/n1/pools", config::PoolType::ext4, "/n1/pools/vud_journal_dumps"},
      {"/n1/md", "/dev/md/n1", config::PoolType::mdraid, "/n1/md/vud_journal_dumps"},
      {"", "/dev/md/n1", config::PoolType::mdraid, ""},
  };
  for (const auto& c : cases) {
    config::Storage st;
    st.base_dir_md = c.md;
    st.base_dir = c.base;
    st.pool_type = c.type;
    EXPECT_EQ(tqv::journal_dump_programs::daemon(st).prefix, c.want) << c.md << " " << c.base;
  }
  scratch s;
  const std::string journal = s.dir + "/journal";
  std::ofstream(journal) << "";
  config::Storage mdraid;
  mdraid.pool_type = config::PoolType::mdraid;
  mdraid.base_dir = "/dev/md/n1";
  const run_result r = dump(journal, tqv::journal_dump_programs::daemon(mdraid));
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
