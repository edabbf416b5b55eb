// The lvm command layer against a scripted runner: the exact argument
// vectors it runs, what it caches between turns, and how report output is
// read, malformed output included.
#include "fsstore/dmthin/lvm_command.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using argv_t = std::vector<std::string>;

// Answers each command with the next scripted reply when the argument
// vector is the one expected; anything else fails the command and the test.
struct scripted_runner {
  // The status is a raw wait status, as lvm::runner returns it: 0 is success, 5 << 8 is exit code
  // 5, 9 is death by signal 9, and -1 means the command could not run.
  struct reply {
    argv_t argv;
    int status;
    std::string out, err;
  };
  std::deque<reply> script;
  std::vector<argv_t> calls;

  // Replies are consumed in the order queued, so each one is queued before the library call that
  // should run its command. The defaults stand for a command that succeeds and prints nothing, as
  // the changing commands do here.
  void expect(argv_t argv, int status = 0, std::string out = "", std::string err = "") {
    script.push_back({std::move(argv), status, std::move(out), std::move(err)});
  }
  // The returned function holds a pointer to this object, so the scripted_runner has to outlive
  // the library and stay where it is. The tests declare it before the library, which is therefore
  // destroyed first.
  lvm::runner fn() {
    return [this](const argv_t& argv, std::string& out, std::string& err) {
      calls.push_back(argv);
      if (script.empty()) {
        ADD_FAILURE() << "unexpected command " << argv[1];
        return -1;
      }
      reply r = std::move(script.front());
      script.pop_front();
      // A mismatch is recorded without stopping and the scripted reply is still handed over, so
      // the commands that follow stay in step with the script.
      EXPECT_EQ(argv, r.argv);
      out = r.out;
      err = r.err;
      return r.status;
    };
  }
};

// Puts the configuration right after the subcommand, as two separate arguments. The list must not
// be empty, because its first element is read unchecked.
argv_t lvm(std::initializer_list<std::string> args) {
  argv_t a{"/sbin/lvm"};
  auto it = args.begin();
  a.push_back(*it++);  // the subcommand, then the configuration
  a.push_back("--config");
  a.push_back(lvm::command_config);
  for (; it != args.end(); ++it) a.push_back(*it);
  return a;
}

argv_t vgs(const std::string& vg) {
  return lvm({"vgs", "--noheadings", "--nosuffix", "--units", "b", "--separator", "|", "--options",
              "vg_name,vg_extent_size", vg});
}
// The field list is spelled out rather than taken from lvm::lvs_fields, so reordering that
// constant fails the tests. The parser reads columns by position, and the rows below follow this
// order.
argv_t lvs(const std::string& vg) {
  return lvm({"lvs", "--noheadings", "--nosuffix", "--units", "b", "--separator", "|", "--options",
              "lv_name,lv_size,segtype,thin_id,origin,data_percent,lv_active", vg});
}

// A pool without a thin id, an active volume and its inactive snapshot. The malformed row tests
// append to these three rows, which is why they expect the bad one to be row 4.
const char* const kLvs =
    "  tqpool|10737418240|thin-pool|||1.50|active\n"
    "  7|1073741824|thin|1||12.34|active\n"
    "  9|1073741824|thin|2|7|0.00|\n";

// A group may bear names that are refused for a volume: LVM reserves words such as "snapshot" and
// "pvmove" at the start, and "_tmeta" or "_rimage" inside, for its own volumes. The length limit
// is tested on both sides, 127 accepted and 128 refused.
TEST(LvmNames, LvmRules) {
  struct {
    std::string name;
    bool group_ok, volume_ok;
  } cases[] = {
      {"ruk0", true, true},
      {"a+b_c.d-e", true, true},
      {"", false, false},
      {std::string(127, 'a'), true, true},
      {std::string(128, 'a'), false, false},
      {".", false, false},
      {"..", false, false},
      {"-x", false, false},
      {"a b", false, false},
      {"a/b", false, false},
      {"x;rm", false, false},
      {"snapshot1", true, false},
      {"pvmove0", true, false},
      {"x_tmeta", true, false},
      {"tqpool_tdata", true, false},
      {"v_rimage_0", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check returns the problem as text, so an empty string means that the name is accepted.
    EXPECT_EQ(lvm::name_problem(c.name).empty(), c.group_ok);
    EXPECT_EQ(lvm::volume_name_problem(c.name).empty(), c.volume_ok);
  }
}

TEST(LvmReport, VolumeRows) {
  std::string why;
  // Blank lines are skipped, and "local exclusive" counts as active. The "odd" row leaves fields
  // empty: the type becomes "unknown" and the thin id -1. Its percentage has a leading space and a
  // decimal comma.
  auto vols = lvm::parse_lvs(
      std::string(kLvs) + "\n   \n  tqMetaFS|4194304|thin|3||100.00|local exclusive\n  odd|512|||| 0,5|\n", why);
  ASSERT_TRUE(vols) << why;
  // Percentages are kept as integers in millionths of a percent, so 12.34 becomes 12340000 and
  // 100.00 becomes 100000000.
  const std::vector<lvm::Volume> want{
      {"tqpool", 10737418240u, "thin-pool", -1, "", 1500000, true},
      {"7", 1073741824u, "thin", 1, "", 12340000, true},
      {"9", 1073741824u, "thin", 2, "7", 0, false},
      {"tqMetaFS", 4194304u, "thin", 3, "", 100000000, true},
      {"odd", 512u, "unknown", -1, "", 500000, false},
  };
  EXPECT_EQ(*vols, want);
  // Empty output is a group without volumes, not a failure, so the result must hold an empty list.
  EXPECT_TRUE(lvm::parse_lvs("", why)->empty());
}

// One bad row refuses the whole report, good rows included. The numeric cases cover a unit suffix,
// a sign, a size past 64 bits and a thin id of 2^32 - 1. A percentage may not pass 100 or have a
// seventh decimal, which millionths could not hold.
TEST(LvmReport, MalformedRowsAreRefusedWithTheRowNamed) {
  struct {
    const char* row;
    const char* why;
  } cases[] = {
      {"7|1024|thin|1|", "not 7 fields"},
      {"7|1024|thin|1||0.00|x|", "not 7 fields"},
      {"7|1k|thin|1||0.00|active", "size"},
      {"7|-1|thin|1||0.00|active", "size"},
      {"7|99999999999999999999999|thin|1||0.00|active", "size"},
      {"7|1024|thin|x||0.00|active", "thin_id"},
      {"7|1024|thin|4294967295||0.00|active", "thin_id"},
      {"7|1024|thin|-1||0.00|active", "thin_id"},
      {"7 x|1024|thin|1||0.00|active", "character"},
      {"|1024|thin|1||0.00|active", "empty"},
      {"7|1024|thin|1|a/b|0.00|active", "origin"},
      {"7|1024|thin|1||abc|active", "data_percent"},
      {"7|1024|thin|1||100.01|active", "data_percent"},
      {"7|1024|thin|1||1.1234567|active", "data_percent"},
      {"7|1024|thin|1||-3.00|active", "data_percent"},
      {"\x01\xff|1024|thin|1||0.00|active", "character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    std::string why;
    EXPECT_FALSE(lvm::parse_lvs(std::string(kLvs) + "  " + c.row + "\n", why));
    EXPECT_NE(why.find("report row 4"), std::string::npos) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  // A row of any length is named in a bounded way.
  std::string why;
  EXPECT_FALSE(lvm::parse_lvs(std::string(1 << 20, 'x'), why));
  EXPECT_LT(why.size(), 400u);
}

TEST(LvmReport, GroupRow) {
  struct {
    const char* out;
    uint64_t want;  // 0: refused
  } cases[] = {
      {"  vgx2|4194304\n", 4194304},
      {"vgx2|65536", 65536},
      {"", 0},
      {"  vgx2|4194304\n  vgx2|4194304\n", 0},
      {"  vgx3|4194304\n", 0},
      {"  vgx2|0\n", 0},
      {"  vgx2|4m\n", 0},
      {"  vgx2\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string why;
    auto e = lvm::parse_vgs(c.out, "vgx2", why);
    EXPECT_EQ(e.value_or(0), c.want);
    // The reason is checked too, because value_or(0) alone would not tell a refused row from one
    // accepted with extent size 0.
    EXPECT_EQ(why.empty(), c.want != 0) << why;
  }
}

// Every call's argument vector, and no command for what the cache holds.
TEST(LvmCommandLibrary, ArgumentVectorsAndTheCache) {
  scripted_runner r;
  lvm::CommandLibrary lib(r.fn());
  r.expect(vgs("vgx2"), 0, "  vgx2|4194304\n");
  auto vg = lib.open("vgx2", true);
  ASSERT_NE(vg, nullptr);
  EXPECT_EQ(vg->name(), "vgx2");
  EXPECT_EQ(vg->extent_size(), 4194304u);
  // This one listing answers the two list() calls, the lookups and the name checks below, so the
  // count stays at two commands.
  r.expect(lvs("vgx2"), 0, kLvs);
  ASSERT_TRUE(vg->list());
  EXPECT_EQ(vg->list()->size(), 3u);
  EXPECT_EQ(vg->lookup("9")->origin, "7");
  EXPECT_FALSE(vg->lookup("8"));
  EXPECT_EQ(vg->validate_name("8"), 0);
  EXPECT_NE(vg->validate_name("7"), 0);
  EXPECT_NE(vg->errmsg().find("exists"), std::string::npos);
  EXPECT_EQ(r.calls.size(), 2u);
  // Dropping the handle must not drop the cache, which belongs to the library and not to the open
  // group.
  vg.reset();

  // A later turn: the group and its list come from memory.
  vg = lib.open("vgx2", true);
  ASSERT_NE(vg, nullptr);
  EXPECT_EQ(vg->list()->size(), 3u);
  EXPECT_EQ(r.calls.size(), 2u);

  // Each change runs its command and the next list reads the group again.
  r.expect(lvm({"lvcreate", "--yes", "--type", "thin", "--virtualsize", "1048576b", "--thinpool", "tqpool", "--name",
                "8", "vgx2"}));
  EXPECT_EQ(vg->create_thin("tqpool", "8", 1048576), 0);
  // The row reports 4194304 bytes although 1048576 were asked for: sizes are rounded up to whole
  // extents, so the real size is known only by reading the group again.
  r.expect(lvs("vgx2"), 0, std::string(kLvs) + "  8|4194304|thin|3||0.00|active\n");
  EXPECT_EQ(vg->lookup("8")->thin_id, 3);
  EXPECT_EQ(vg->lookup("8")->size, 4194304u);
  // No size is given, since with one LVM would make a classic copy-on-write snapshot instead of a
  // thin one. From here five changes run without a listing in between: the list is read again on
  // its next use, not after each change.
  r.expect(lvm({"lvcreate", "--yes", "--snapshot", "--name", "10", "vgx2/8"}));
  EXPECT_EQ(vg->create_snapshot("8", "10"), 0);
  // LVM marks thin snapshots to be skipped at activation, and without this flag the command would
  // leave the volume inactive.
  r.expect(lvm({"lvchange", "--activate", "y", "--ignoreactivationskip", "vgx2/10"}));
  EXPECT_EQ(vg->activate("10"), 0);
  r.expect(lvm({"lvrename", "vgx2", "10", "11"}));
  EXPECT_EQ(vg->rename("10", "11"), 0);
  r.expect(lvm({"lvextend", "--size", "8388608b", "vgx2/8"}));
  EXPECT_EQ(vg->resize("8", 8388608), 0);
  r.expect(lvm({"lvremove", "--force", "vgx2/11"}));
  EXPECT_EQ(vg->remove("11"), 0);
  // A volume read afresh, whatever the list in memory holds.
  const argv_t one = lvm({"lvs", "--noheadings", "--nosuffix", "--units", "b", "--separator", "|", "--options",
                          "lv_name,lv_size,segtype,thin_id,origin,data_percent,lv_active", "vgx2/7"});
  r.expect(one, 0, "  7|1073741824|thin|1||50.00|active\n");
  EXPECT_EQ(vg->lookup_now("7")->data_percent, 50000000);
  // Success with no rows means that the volume is gone.
  r.expect(one, 0, "");
  EXPECT_FALSE(vg->lookup_now("7"));
  EXPECT_FALSE(vg->lookup_now("a/b"));
  // The single-volume reads above did not fill the list, so the changes before them still call for
  // a full listing.
  r.expect(lvs("vgx2"), 0, kLvs);
  EXPECT_EQ(vg->list()->size(), 3u);
  // The runner catches commands that were not expected; this catches expected ones that never ran.
  EXPECT_TRUE(r.script.empty());
}

TEST(LvmCommandLibrary, FailuresAreValuesWithTheCommandsMessage) {
  scripted_runner r;
  lvm::CommandLibrary lib(r.fn());
  // A missing group: the last line of the command's standard error.
  r.expect(vgs("nope0"), 5 << 8, "", "  Volume group \"nope0\" not found\n  Cannot process volume group nope0\n");
  EXPECT_EQ(lib.open("nope0", false), nullptr);
  EXPECT_EQ(lib.errmsg(), "Cannot process volume group nope0");
  // Malformed report output fails the open or the list, never more.
  r.expect(vgs("vgx0"), 0, "garbage\n");
  EXPECT_EQ(lib.open("vgx0", false), nullptr);
  EXPECT_NE(lib.errmsg().find("report row 1"), std::string::npos) << lib.errmsg();
  // The failed open left nothing in memory, so the group is asked for again.
  r.expect(vgs("vgx0"), 0, "vgx0|4096\n");
  auto vg = lib.open("vgx0", false);
  ASSERT_NE(vg, nullptr);
  // Nothing of a failed listing is kept: the next use asks again.
  r.expect(lvs("vgx0"), 0, "7|1024\n");
  EXPECT_FALSE(vg->list());
  r.expect(lvs("vgx0"), 0, "7|1024|thin|1||0.00|active|\n");
  // lookup() returns nothing both for an unknown volume and for a failed listing; errmsg() carries
  // the reason here.
  EXPECT_FALSE(vg->lookup("7"));
  EXPECT_NE(vg->errmsg().find("not 7 fields"), std::string::npos) << vg->errmsg();
  // A command that cannot run, or dies without a word.
  r.expect(lvs("vgx0"), -1);
  EXPECT_FALSE(vg->list());
  EXPECT_EQ(vg->errmsg(), "cannot run lvm lvs");
  // With no standard error to quote, the message is built from the wait status.
  r.expect(lvs("vgx0"), 9);
  EXPECT_FALSE(vg->list());
  EXPECT_EQ(vg->errmsg(), "lvm lvs killed by signal 9");
  const size_t ran = r.calls.size();
  // Refused before any command: a group open for reading, names LVM would
  // refuse (never handed to a command or a path).
  EXPECT_NE(vg->create_thin("tqpool", "8", 4096), 0);
  EXPECT_NE(vg->errmsg().find("open for reading"), std::string::npos);
  EXPECT_EQ(lib.open("vg/../x", true), nullptr);
  EXPECT_EQ(lib.open("-vg", true), nullptr);
  r.expect(vgs("vgx1"), 0, "vgx1|4096\n");
  auto w = lib.open("vgx1", true);
  ASSERT_NE(w, nullptr);
  for (const char* bad : {"a b", "-f", "x;y", "snapshot2", "7_tmeta", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(w->create_thin("tqpool", bad, 4096), 0);
    EXPECT_NE(w->remove(bad), 0);
    EXPECT_NE(w->rename("7", bad), 0);
    EXPECT_NE(w->validate_name(bad), 0);
    EXPECT_NE(w->errmsg().find("invalid volume name"), std::string::npos);
  }
  // The one command since the count was taken is the `vgs` that opened vgx1.
  EXPECT_EQ(r.calls.size(), ran + 1);
  EXPECT_TRUE(r.script.empty());
}

// The real runner: argument vectors reach the program untouched.
TEST(LvmCommandLibrary, RealRunnerCapturesOutputAndError) {
  std::string out, err;
  // The extra argument holds a semicolon, which a shell given the joined vector would act on. Both
  // streams are compared whole, so stray output would show.
  EXPECT_EQ(lvm::run_command({"sh", "-c", "echo '  vgx2|4096'; echo bad >&2", "x;y"}, out, err), 0);
  EXPECT_EQ(out, "  vgx2|4096\n");
  EXPECT_EQ(err, "bad\n");
  EXPECT_EQ(lvm::run_command({"/nonexistent/lvm"}, out, err), -1);
  EXPECT_NE(err.find("cannot run /nonexistent/lvm"), std::string::npos) << err;
}

}  // namespace
