// The thin-pool store against fake_lvm (thin volumes as sparse files under
// /tmp) and a fake runner of the thin tools; the no-command sync against
// the lvm command layer with a scripted runner. Each test gets its own
// temporary device directory and pools.
#include "fsstore/dmthin/dmthin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "fsstore/dmthin/dmthin_test_util.h"
#include "fsstore/dmthin/lvm_command.h"

namespace {

using tq::testing::fake_lvm;
using tq::testing::fake_tools;
using tq::testing::tmp_dir;

// One mebibyte. Sizes below are written as multiples of it, so rounding shows: 10 * E - 1 bytes
// still take 10 extents, and 10 * E + 1 bytes take 11.
constexpr uint64_t E = 1 << 20;  // the fake groups' extent size
// Both halves matter to new_store: O_CREAT lets it make a missing volume, and the write access
// mode is what makes it grow a volume or refuse a smaller size.
constexpr int rw = O_CREAT | O_RDWR;
const auto none = DeviceStore::Xattr::none;

// A plain substring match, so an expected line may leave out the parts of a log message that vary.
bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// Only the id of each pool is given. The ids need not be consecutive: {0, 2} describes a node that
// has no pool 1.
pool_state_list pools(std::initializer_list<uint32_t> ids) {
  pool_state_list l;
  for (uint32_t id : ids) l.push_back(pool_status{dm::pool_id(id)});
  return l;
}

// Gives -1 when the node is missing, so a test can tell "no device" from a device of size 0. It
// reads a volume's size because the fake's nodes are files as long as their volume.
int64_t file_size(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// Pools 0 and 1 (groups tq0 and tq1 with their thin pools) in a fresh
// directory, the store built over fake_lvm and fake_tools, init done.
struct Thin : ::testing::Test {
  tmp_dir dir;
  std::string dev;
  std::shared_ptr<fake_lvm> lvm;
  fake_tools tools;
  // Declared after `tools` and `lvm`, so it is destroyed before them: the store runs its programs
  // through the function taken from `tools`.
  std::unique_ptr<DmThinDeviceStore> store;
  std::string log;  // what the last captured call logged

  void SetUp() override {
    // With an empty path the line below would give "/dev", the machine's real device directory. A
    // fatal failure here also keeps the test body from running.
    ASSERT_FALSE(dir.path.empty());
    dev = dir.path + "/dev";
    lvm = std::make_shared<fake_lvm>(dev);
    for (const char* vg : {"tq0", "tq1"}) lvm->add_group(vg, E);
    // Init asks thin_dump for its help text and looks for the --dev-id option in it, so this
    // answer must be in place before init runs.
    tools.answers["thin_dump"].out = "Usage: thin_dump [options] {device|file}\n  {--dev-id} <dev-id>\n";
    store = make(env());
    ASSERT_EQ(capture([&] { return store->init(); }), 0) << log;
    // Drops the calls init made, so that a test sees only the commands of its own operations.
    tools.calls.clear();
  }

  // A fresh environment on the shared fakes. Tests take a copy, change a field or two and pass it
  // to make().
  DmThinDeviceStore::Env env() {
    DmThinDeviceStore::Env e;
    e.lvm = lvm;
    e.dev_dir = dev;
    e.run = tools.fn();
    // Init refuses a tool path it cannot access, so the files must exist and be executable. They
    // are not what runs: commands go to `tools`, which answers them.
    for (const char* tool : {"dmsetup", "thin_dump", "thin_delta"}) {
      const std::string p = dir.path + "/" + tool;
      std::ofstream(p) << "#!/bin/false\n";
      ::chmod(p.c_str(), 0755);
    }
    // The first path does not exist, which makes init go on to the second one.
    e.dmsetup_paths = {dir.path + "/no-dmsetup", dir.path + "/dmsetup"};
    e.thin_dump = dir.path + "/thin_dump";
    e.thin_delta = dir.path + "/thin_delta";
    // With open_tries left at its default of 1000, a device node has about a second to appear.
    e.open_retry = std::chrono::microseconds(1000);
    return e;
  }
  // A second store made in one test works on the same fake_lvm when given env(), so the volumes of
  // the first are still there. The base directory then exists already, and the result of mkdir is
  // ignored for that reason.
  std::unique_ptr<DmThinDeviceStore> make(DmThinDeviceStore::Env e, std::string prefix = "tq") {
    config::Storage conf;
    conf.base_dir = dir.path + "/base";
    conf.pool_type = config::PoolType::dmthin;
    conf.pool_name = std::move(prefix);
    ::mkdir(conf.base_dir.c_str(), 0700);
    return std::make_unique<DmThinDeviceStore>(pools({0, 1}), conf, std::move(e));
  }

  // Runs f with stderr redirected, keeps the text in `log` and returns f's result. Each call
  // replaces the previous log. Calls must not nest, because gtest allows one stderr capture at a
  // time; open_vol captures by itself and so is not wrapped in another one.
  template <class F>
  std::invoke_result_t<F> capture(F&& f) {
    ::testing::internal::CaptureStderr();
    auto r = f();
    log = ::testing::internal::GetCapturedStderr();
    return r;
  }
  // The form for calls without a result, which capture cannot take because it stores what f
  // returns.
  void capture_void(const std::function<void()>& f) {
    ::testing::internal::CaptureStderr();
    f();
    log = ::testing::internal::GetCapturedStderr();
  }
  // new_store with the descriptor closed at once: 0 or the failure.
  int open_vol(dm::dev_id d, uint64_t size, int flags = rw, uint32_t pool = 0) {
    const int fd = capture([&] { return store->new_store(dm::pool_id(pool), d, io::off(size), flags, none); });
    // Descriptor 0 is a valid one, so success is tested with >= 0, and all valid descriptors are
    // turned into 0 for easy comparison.
    if (fd >= 0) ::close(fd);
    return fd < 0 ? fd : 0;
  }
  // Null when the group has no such volume. The pointer leads into the fake's own table, so look
  // the volume up again after a call that may remove or rename it.
  const lvm::Volume* vol(const std::string& name, const char* vg = "tq0") {
    auto& v = lvm->groups[vg].vols;
    auto it = v.find(name);
    return it == v.end() ? nullptr : &it->second;
  }
  // The last field is the allocated share: 0 is a known share of nothing, while -1 elsewhere in
  // these tests stands for no share reported. The id is the thin device id the diff tools use, not
  // the volume id in the name; tests that run no diff leave it at -1.
  lvm::Volume thin(const std::string& name, uint64_t size, int32_t id = -1, std::string origin = "") {
    return lvm::Volume{name, size, "thin", id, std::move(origin), 0};
  }
};

// Checks how prefix, pool and id are joined into names and paths, and that a prefix LVM would
// refuse gives an empty device path and a failing init.
TEST(DmThinNames, GroupsDevicesAndPools) {
  struct {
    const char* prefix;
    uint32_t pool;
    dm::dev_id dev;
    // A null pool_path marks a prefix that must be refused; the loop then checks init instead of
    // the pool paths.
    const char *vg, *device, *pool_path, *meta_path;
  } cases[] = {
      {"vgx", 2, 7, "vgx2", "/dev/vgx2/7", "/dev/mapper/vgx2-tqpool-tpool", "/dev/mapper/vgx2-tqpool_tmeta"},
      {"", 2, 7, "ruk2", "/dev/ruk2/7", "/dev/mapper/ruk2-tqpool-tpool", "/dev/mapper/ruk2-tqpool_tmeta"},
      {"", 0, 18446744073709551615u, "ruk0", "/dev/ruk0/18446744073709551615", "/dev/mapper/ruk0-tqpool-tpool",
       "/dev/mapper/ruk0-tqpool_tmeta"},
      // Names LVM would refuse never reach a path.
      {"a b", 2, 7, "a b2", "", nullptr, nullptr},
      {"../etc", 2, 7, "../etc2", "", nullptr, nullptr},
      {"-vg", 2, 7, "-vg2", "", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    config::Storage conf;
    conf.base_dir = "/base";
    conf.pool_name = c.prefix;
    // Pool 1 is left out on purpose, for the check at the end of the loop.
    DmThinDeviceStore s(pools({0, 2}), conf, DmThinDeviceStore::Env{});
    const dm::pool_id p(c.pool);
    // vg_name joins prefix and number even for a bad prefix; it is device_path that holds such a
    // name back by returning an empty string.
    EXPECT_EQ(s.vg_name(p), c.vg);
    EXPECT_EQ(s.device_path(p, c.dev), c.device);
    if (c.pool_path) {
      EXPECT_EQ(s.pool_path(p), c.pool_path);
      EXPECT_EQ(s.meta_path(p), c.meta_path);
    } else {
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(s.init(), -1);
      EXPECT_TRUE(has(::testing::internal::GetCapturedStderr(), "Invalid volume group prefix"));
    }
    // A pool this node does not have has no path.
    EXPECT_EQ(s.device_path(dm::pool_id(1), 7), "");
  }
}

// A name counts as an id only if vol_name would write it back the same way. "007" would read as 7,
// but volume 7 is called "7", so taking it would claim a volume that is not this store's.
// 18446744073709551616 is one above the largest 64-bit id.
TEST(DmThinNames, OnlyPlainDecimalNamesAreIds) {
  const std::tuple<const char*, dm::dev_id> cases[] = {
      {"7", 7},   {"123456", 123456}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0},
      {"0", 0},   {"007", 0},         {"tqMetaFS", 0},                       {"vol_7", 0},
      {"7a", 0},  {"+7", 0},          {"0x10", 0},                           {"", 0},
      {" 7", 0},  {"-7", 0},
  };
  for (auto [name, id] : cases) EXPECT_EQ(DmThinDeviceStore::volname2devid(name), id) << name;
}

TEST_F(Thin, InitChecksEveryPoolAndTheTools) {
  EXPECT_EQ(store->dmsetup_path(), dir.path + "/dmsetup");
  EXPECT_TRUE(store->dump_supports_devid());
  struct {
    const char* name;
    // Breaks one thing in the fake library, the environment or the tools before the store is built
    // from them.
    std::function<void(fake_lvm&, DmThinDeviceStore::Env&, fake_tools&)> setup;
    std::vector<const char*> lines;  // all in the log; none: init passes
  } cases[] = {
      {"a missing group", [](fake_lvm& l, auto&, auto&) { l.groups.erase("tq1"); },
       {"Failed to open VG tq1", "Failed to validate thinpool (1)"}},
      {"no thin pool", [](fake_lvm& l, auto&, auto&) { l.groups["tq0"].vols.erase("tqpool"); },
       {"Failed to find thin-pool tqpool", "Failed to validate thinpool (0)"}},
      {"a pool that is no thin pool", [](fake_lvm& l, auto&, auto&) { l.groups["tq0"].vols["tqpool"].segtype = "linear"; },
       {"Invalid segtype for thin-pool tqpool"}},
      {"no extent size", [](fake_lvm& l, auto&, auto&) { l.groups["tq1"].extent = 0; },
       {"Failed to get vg_extent_size from VG tq1"}},
      {"no dmsetup", [](auto&, DmThinDeviceStore::Env& e, auto&) { e.dmsetup_paths = {"/nonexistent/dmsetup"}; },
       {"DmThinDeviceStore::diff Cannot access dmsetup"}},
      {"no thin_dump", [](auto&, DmThinDeviceStore::Env& e, auto&) { e.thin_dump = "/nonexistent/thin_dump"; },
       {"DmThinDeviceStore::diff Cannot access thin_dump"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fake library, so the damage of one does not reach the next or the
    // fixture's store.
    auto l = std::make_shared<fake_lvm>(dev);
    for (const char* vg : {"tq0", "tq1"}) l->add_group(vg, E);
    DmThinDeviceStore::Env e = env();
    e.lvm = l;
    c.setup(*l, e, tools);
    auto s = make(e);
    EXPECT_EQ(capture([&] { return s->init(); }), -1);
    // A failure leaves more than one line: the cause, then the pool whose check failed, so all the
    // given texts are looked for.
    for (const char* line : c.lines) EXPECT_TRUE(has(log, line)) << log;
  }
  // thin_dump without the option dumps every device.
  tools.answers["thin_dump"].out = "Usage: thin_dump [options] {device|file}\n";
  auto s = make(env());
  EXPECT_EQ(capture([&] { return s->init(); }), 0) << log;
  // Init still succeeds without the option; only the way diff later calls thin_dump changes.
  EXPECT_FALSE(s->dump_supports_devid());
  EXPECT_EQ(tools.calls.back(), (std::vector<std::string>{dir.path + "/thin_dump", "--help"}));
}

TEST_F(Thin, NewStoreCreatesGrowsAndNeverShrinks) {
  // A new volume: created in the thin pool, rounded up to extents, opened.
  const int fd = capture([&] { return store->new_store(dm::pool_id(0), 7, io::off(10 * E - 1), rw, none); });
  ASSERT_GE(fd, 0) << log;
  // The descriptor must not be inherited by the programs this process starts, such as the thin
  // tools.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
  ::close(fd);
  ASSERT_NE(vol("7"), nullptr);
  // 10 * E - 1 is 10485759 bytes, which needs 10 extents of 1048576 bytes, so the volume gets
  // 10485760.
  EXPECT_EQ(vol("7")->size, 10 * E);
  EXPECT_EQ(lvm->calls["create_thin"], 1);
  // The steps run in order on the same volume 7, so `after` and `resizes` carry over: once the
  // third step has grown it to 11 extents, the later ones start from there.
  struct {
    const char* name;
    uint64_t size;
    int flags;
    int rc;
    uint64_t after;  // the volume's size afterwards
    int resizes;     // resize calls so far
  } steps[] = {
      {"10 extents minus one byte: no resize", 10 * E - 1, rw, 0, 10 * E, 0},
      {"exactly 10 extents: no resize", 10 * E, O_RDWR, 0, 10 * E, 0},
      {"one byte more: grows", 10 * E + 1, rw, 0, 11 * E, 1},
      {"fewer extents for writing: refused, kept", 5 * E, rw, -22, 11 * E, 1},
      {"fewer extents read-only (a snapshot open): opened, kept", 5 * E, O_RDONLY, 0, 11 * E, 1},
      {"more extents read-only: opened, kept", 20 * E, O_RDONLY | O_CREAT, 0, 11 * E, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(open_vol(7, s.size, s.flags), s.rc) << log;
    EXPECT_EQ(vol("7")->size, s.after);
    // The device must follow the volume's recorded size, so both are compared after each step.
    EXPECT_EQ(file_size(lvm->node("tq0", "7")), int64_t(s.after));
    EXPECT_EQ(lvm->calls["resize"], s.resizes);
  }
  // None of the steps made a new volume, although several pass O_CREAT: the flag has no effect on
  // a volume that exists.
  EXPECT_EQ(lvm->calls["create_thin"], 1);
  EXPECT_EQ(store->resize(dm::pool_id(0), 7, io::off(12 * E)), 0);
  EXPECT_EQ(vol("7")->size, 12 * E);
  // One extent against the current 12: resize answers -22 (-EINVAL), as an open for writing does.
  EXPECT_EQ(capture([&] { return store->resize(dm::pool_id(0), 7, io::off(E)); }), -22);
  EXPECT_TRUE(has(log, "refusing to shrink")) << log;
  // Resize does not create: a missing volume is an error here.
  EXPECT_EQ(capture([&] { return store->resize(dm::pool_id(0), 8, io::off(E)); }), -1);
  EXPECT_TRUE(has(log, "resize: Failed to lookup vol 8")) << log;
}

TEST_F(Thin, NewStoreFailures) {
  struct {
    const char* name;
    int flags;
    // The name of the library call that is made to fail; null injects nothing, and the failure
    // comes from the flags alone.
    const char* fail;  // fake_lvm call to fail
    const char* line;
  } cases[] = {
      {"missing without O_CREAT", O_RDWR, nullptr, "open non-existant device 7 without create"},
      {"a group that cannot be opened", rw, "open", "Failed to open VG tq0"},
      {"a name refused", rw, "validate", "new_store: Failed to validate vol 7: injected failure of validate"},
      {"creation failing", rw, "create_thin", "new_store: Failed to create thin vol 7: injected failure of create_thin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes back the failure of the previous case, so that only one call fails at a time.
    lvm->fail.clear();
    if (c.fail) lvm->fail.insert(c.fail);
    EXPECT_EQ(open_vol(7, E, c.flags), -1);
    EXPECT_TRUE(has(log, "level=ERROR") && has(log, c.line)) << log;
    // A failed open must leave neither a volume nor a device node behind.
    EXPECT_EQ(vol("7"), nullptr);
    EXPECT_EQ(file_size(lvm->node("tq0", "7")), -1);
  }
  EXPECT_EQ(lvm->calls["create_thin"], 1);  // only the failing one was tried
  // A node that exists with no volume behind it.
  lvm->fail.clear();
  lvm->make_node("tq0", "8", E);
  // O_CREAT is set, yet nothing is created: a node already there makes the store look for the
  // volume behind it, and not finding one is an error.
  EXPECT_EQ(open_vol(8, E), -1);
  EXPECT_TRUE(has(log, "new_store: Failed to lookup existing vol 8")) << log;
}

// After a restart snapshots are inactive (activation skip): the sync skips
// them, and opening one activates it.
TEST_F(Thin, AnInactiveVolumeIsActivatedWhenOpened) {
  ASSERT_EQ(open_vol(7, E), 0);
  ASSERT_EQ(store->clone_store(dm::pool_id(0), 7, 9, true), 0);
  // Marking the volume inactive and removing its node together give the state after a restart.
  lvm->groups["tq0"].vols["9"].active = false;
  ::unlink(lvm->node("tq0", "9").c_str());
  // The node of volume 9 is gone, so the sync could not succeed if it tried to open the volume.
  EXPECT_EQ(capture([&] { return store->syncfs(dm::pool_id(0)); }), 0) << log;
  // Taken as a base because creating volumes may already have counted activations; only the one
  // made by the open is of interest.
  const int activations = lvm->calls["activate"];
  const int fd = capture([&] { return store->new_store(dm::pool_id(0), 9, io::off(E), O_RDONLY, none); });
  ASSERT_GE(fd, 0) << log;
  ::close(fd);
  EXPECT_EQ(lvm->calls["activate"], activations + 1);
  EXPECT_TRUE(lvm->groups["tq0"].vols["9"].active);
  // Only volume 7 was made this way. Volume 9 came from a snapshot call, so a count of 1 shows the
  // open did not create it again.
  EXPECT_EQ(lvm->calls["create_thin"], 1);
  // Activation failing fails the open.
  lvm->groups["tq0"].vols["9"].active = false;
  ::unlink(lvm->node("tq0", "9").c_str());
  lvm->fail.insert("activate");
  EXPECT_EQ(open_vol(9, E, O_RDONLY), -1);
  EXPECT_TRUE(has(log, "new_store: Failed to activate vol 9: injected failure of activate")) << log;
}

TEST_F(Thin, ADeviceNodeThatAppearsLateIsOpened) {
  std::atomic<bool> held{false};
  // Returning false keeps the fake from making the node itself, and `held` tells the thread below
  // that the volume has been created.
  lvm->node_appears = [&](const std::string&) {
    held = true;
    return false;
  };
  // Plays the part of udev: it waits until the store has created the volume, then 30 ms more, and
  // only then makes the node. The store has to keep trying to open it meanwhile.
  std::thread udev([&] {
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    lvm->make_node("tq0", "7", E);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(open_vol(7, E), 0) << log;
  udev.join();
  // The 30 ms start after t0, since the thread waits for the creation, so an open that did not
  // wait for the node would come out shorter.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
  // One that never appears: the tries run out.
  DmThinDeviceStore::Env e = env();
  // Five tries about 1 ms apart. The hook above still holds nodes back, so volume 8 gets none and
  // the open gives up quickly.
  e.open_tries = 5;
  store = make(e);
  EXPECT_EQ(open_vol(8, E), -1);
  EXPECT_TRUE(has(log, "new_store: Failed to open thin device " + dev + "/tq0/8")) << log;
}

TEST_F(Thin, SyncfsFlushesThisStoresVolumesOnly) {
  ASSERT_EQ(open_vol(7, E), 0);
  ASSERT_EQ(open_vol(9, E), 0);
  ASSERT_EQ(open_vol(4, E, rw, 1), 0);  // another pool's volume is not touched
  // Someone else's volumes: "tqMetaFS" and names that are no id. Their
  // device paths are directories, which an open for writing refuses: were
  // they opened, the sync would fail.
  for (const char* other : {"tqMetaFS", "vol_3", "007"}) {
    // The last argument keeps the fake from activating the volume and making its node. It is then
    // marked active by hand, because an inactive one would be skipped for that reason and prove
    // nothing about its name.
    lvm->add_volume("tq0", thin(other, E), false);
    lvm->groups["tq0"].vols[other].active = true;
    ::mkdir(lvm->node("tq0", other).c_str(), 0700);
  }
  // Marked active but given no node, so opening this linear volume would fail the sync as well.
  lvm->add_volume("tq0", lvm::Volume{"data", E, "linear", -1, "", -1}, false);
  lvm->groups["tq0"].vols["data"].active = true;
  // An inactive volume of this store has no device and nothing to flush.
  lvm->add_volume("tq0", thin("12", E), false);
  EXPECT_EQ(capture([&] { return store->syncfs(dm::pool_id(0)); }), 0);
  EXPECT_TRUE(log.empty()) << log;
  // A volume of this store whose device cannot be opened fails the sync.
  ::unlink(lvm->node("tq0", "9").c_str());
  // The errno of the failed open comes back negated. Volume 9 is still active, unlike 12, so its
  // missing device is an error and not a reason to skip it.
  EXPECT_EQ(capture([&] { return store->syncfs(dm::pool_id(0)); }), -ENOENT);
  EXPECT_TRUE(has(log, "syncfs: open failed for vol: 9")) << log;
  // When the volumes cannot be listed there is no errno to pass on, and the result is -1.
  lvm->fail.insert("list");
  EXPECT_EQ(capture([&] { return store->syncfs(dm::pool_id(0)); }), -1);
  EXPECT_TRUE(has(log, "syncfs: lvm_vg_list_lvs(tq0): injected failure of list")) << log;
  // Pool 5 does not exist on this node.
  EXPECT_EQ(capture([&] { return store->syncfs(dm::pool_id(5)); }), -1);
}

// syncfs over the lvm command layer: the group and its volumes are read
// once; while they do not change no command runs.
TEST_F(Thin, SyncfsRunsNoCommandWhileTheVolumesAreUnchanged) {
  // The argument vector of each lvm command the library runs, in order.
  std::vector<std::vector<std::string>> ran;
  // What `lvs` prints: name, size, type, device id, origin, allocated percent and state.
  // "tqMetaFS" is active but gets no device node in this test, so a sync that tried to flush it
  // would fail.
  std::string lvs_out =
      "  tqpool|67108864|thin-pool|||0.00|active\n  7|1048576|thin|1||0.00|active\n"
      "  tqMetaFS|1048576|thin|2||0.00|active\n";
  auto lib = std::make_shared<lvm::CommandLibrary>([&](const std::vector<std::string>& argv, std::string& out,
                                                       std::string&) {
    // argv[1] is the lvm subcommand, and the last argument is the group or volume it works on.
    ran.push_back(argv);
    if (argv[1] == "vgs") out = argv.back() + "|1048576\n";
    if (argv[1] == "lvs") out = lvs_out;
    if (argv[1] == "lvcreate") {
      // A created volume must show up in the next listing and have a node, or the open that
      // follows the creation would fail.
      lvs_out += "  8|1048576|thin|3||0.00|active\n";
      lvm->make_node("tq0", "8", E);
    }
    return 0;
  });
  DmThinDeviceStore::Env e = env();
  e.lvm = lib;
  store = make(e);
  ASSERT_EQ(capture([&] { return store->init(); }), 0) << log;
  lvm->make_node("tq0", "7", E);
  // Forgets the commands of init; what follows must do with what init has read.
  ran.clear();
  ASSERT_EQ(store->syncfs(dm::pool_id(0)), 0);
  EXPECT_TRUE(ran.empty());  // init read the group and its list
  for (int i = 0; i < 5; ++i) ASSERT_EQ(store->syncfs(dm::pool_id(0)), 0);
  EXPECT_TRUE(ran.empty());
  // The store's own change refreshes the list once.
  ASSERT_EQ(open_vol(8, E), 0) << log;
  ASSERT_EQ(ran.size(), 1u);  // the name check uses the list in memory
  EXPECT_EQ(ran[0][1], "lvcreate");
  ran.clear();
  ASSERT_EQ(store->syncfs(dm::pool_id(0)), 0);
  // The list was read again because the store itself changed the group. The group's own data was
  // not: a `vgs` would make this 2.
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0][1], "lvs");
  ASSERT_EQ(store->syncfs(dm::pool_id(0)), 0);
  EXPECT_EQ(ran.size(), 1u);
  // Usage is read afresh: allocation changes without any call here.
  ran.clear();
  // Volume 7 now has a quarter of its space allocated. The store made no change of its own, so a
  // remembered listing would still say 0 %.
  lvs_out = "  7|1048576|thin|1||25.00|active\n";
  auto [rc, st] = store->usage(dm::pool_id(0), 7);
  EXPECT_EQ(rc, 0);
  // 1048576 bytes are 2048 blocks of 512 bytes, and 25 % of them are 512.
  EXPECT_EQ(st.blocks_physical, 1048576u / 512 / 4);
  ASSERT_EQ(ran.size(), 1u);
  // Usage asks for the single volume, not for the whole group.
  EXPECT_EQ(ran[0].back(), "tq0/7");
  // Puts the row of volume 8 back, so that a listing read again still contains it.
  lvs_out += "  8|1048576|thin|3||0.00|active\n";
  // ... and the new volume is flushed: without its node the sync fails.
  ::unlink(lvm->node("tq0", "8").c_str());
  EXPECT_NE(capture([&] { return store->syncfs(dm::pool_id(0)); }), 0);
}

TEST_F(Thin, GcAsksWithTheParentAndLeavesOtherVolumesAlone) {
  ASSERT_EQ(open_vol(7, E), 0);
  ASSERT_EQ(open_vol(8, E), 0);
  ASSERT_EQ(store->clone_store(dm::pool_id(0), 7, 9, true), 0);
  ASSERT_EQ(open_vol(4, E, rw, 1), 0);
  // Names that volname2devid turns into 0, "0" itself included because 0 stands for no volume. The
  // gc must neither ask about them nor remove them.
  for (const char* other : {"tqMetaFS", "vol_3", "0", "007"}) lvm->add_volume("tq0", thin(other, E));
  lvm->add_volume("tq0", thin("11", E, -1, "vol_3"));  // an origin that is no id
  // The name is a valid id, but the volume is linear and not thin, so it is left alone too.
  lvm->add_volume("tq0", lvm::Volume{"12", E, "linear", -1, "", -1});
  std::vector<std::tuple<uint32_t, dm::dev_id, dm::dev_id>> asked;
  capture_void([&] {
    store->gc([&](dm::pool_id p, dm::dev_id d, dm::dev_id parent) {
      asked.emplace_back(p.val_, d, parent);
      // True keeps a volume, false has it removed.
      return d == 7 || d == 4;
    });
  });
  // Pool, volume and parent in the order asked. Names sort as text, so 11 comes before 7. Volume 9
  // has parent 7, while 11, whose origin is no id, is given 0 like a volume without one.
  const std::vector<std::tuple<uint32_t, dm::dev_id, dm::dev_id>> want{
      {0, 11, 0}, {0, 7, 0}, {0, 8, 0}, {0, 9, 7}, {1, 4, 0}};
  EXPECT_EQ(asked, want);
  for (const char* gone : {"8", "9", "11"}) {
    EXPECT_EQ(vol(gone), nullptr) << gone;
    EXPECT_TRUE(has(log, std::string("level=INFO") ) && has(log, std::string("DmThinDeviceStore: GC deleting vol ") + gone)) << log;
  }
  for (const char* kept : {"7", "tqMetaFS", "vol_3", "0", "007", "12", "tqpool"}) EXPECT_NE(vol(kept), nullptr) << kept;
  EXPECT_NE(vol("4", "tq1"), nullptr);
  // A removal that fails is logged; the others still go.
  ASSERT_EQ(open_vol(13, E), 0);
  lvm->fail.insert("remove");
  capture_void([&] { store->gc([](auto, dm::dev_id d, auto) { return d == 7 || d == 4; }); });
  EXPECT_TRUE(has(log, "gc_pool: Failed to remove vol 13: injected failure of remove")) << log;
  lvm->fail.clear();
  lvm->fail.insert("list");
  // The predicate would give up every volume, but without a list the gc removes nothing, as the
  // check on volume 7 shows.
  capture_void([&] { store->gc([](auto, auto, auto) { return false; }); });
  EXPECT_TRUE(has(log, "gc_pool: lvm_vg_list_lvs(tq0): injected failure of list")) << log;
  EXPECT_NE(vol("7"), nullptr);
}

TEST_F(Thin, SnapshotsRenamesRemovalsAndUsage) {
  ASSERT_EQ(open_vol(7, 10 * E), 0);
  // A snapshot: the origin named, activated (its device is there).
  ASSERT_EQ(capture([&] { return store->clone_store(dm::pool_id(0), 7, 9, false); }), 0) << log;
  ASSERT_NE(vol("9"), nullptr);
  // The fake records the origin as a volume name, which is what the gc later turns into the parent
  // id.
  EXPECT_EQ(vol("9")->origin, "7");
  EXPECT_EQ(file_size(lvm->node("tq0", "9")), int64_t(10 * E));
  struct {
    const char* name;
    // The calls build on each other: "move" turns 9 into 10, and "delete" then removes 10, so
    // their order matters.
    std::function<int()> call;
    int rc;
    const char* line;  // in the log; null: nothing logged
  } cases[] = {
      {"snapshot of a missing volume", [&] { return int(store->clone_store(dm::pool_id(0), 8, 10, false)); }, -1,
       "clone_store: Failed to lookup source vol 8"},
      {"snapshot onto a name in use", [&] { return int(store->clone_store(dm::pool_id(0), 7, 9, false)); }, -1,
       "clone_store: Failed to validate snapshot name 9: name refused"},
      {"modify an existing volume", [&] { return int(store->modify_store(dm::pool_id(0), 9, true)); }, 0, nullptr},
      {"modify a missing one", [&] { return int(store->modify_store(dm::pool_id(0), 8, true)); }, -1,
       "modify_store: Failed to lookup vol 8"},
      {"move a missing one", [&] { return int(store->move_store(dm::pool_id(0), 8, 10)); }, -1,
       "move_store: Failed to lookup vol 8"},
      {"move onto a volume in use", [&] { return int(store->move_store(dm::pool_id(0), 9, 7)); }, -1,
       "move_store: Failed to rename vol 9: cannot rename"},
      {"move", [&] { return int(store->move_store(dm::pool_id(0), 9, 10)); }, 0, nullptr},
      {"delete a missing volume", [&] { store->delete_store(dm::pool_id(0), 8); return 0; }, 0, nullptr},
      {"delete", [&] { store->delete_store(dm::pool_id(0), 10); return 0; }, 0, nullptr},
      {"a pool not on this node", [&] { return int(store->move_store(dm::pool_id(3), 7, 10)); }, -1,
       "Failed to open VG tq3: no such pool on this node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capture(c.call), c.rc);
    if (c.line) {
      EXPECT_TRUE(has(log, "level=ERROR") && has(log, c.line)) << log;
    } else {
      // Success is silent, and so is deleting a volume that is not there: delete_store takes that
      // as already done.
      EXPECT_TRUE(log.empty()) << log;
    }
  }
  EXPECT_EQ(vol("9"), nullptr);
  EXPECT_EQ(vol("10"), nullptr);
  EXPECT_EQ(file_size(lvm->node("tq0", "10")), -1);
  lvm->fail.insert("remove");
  capture_void([&] { store->delete_store(dm::pool_id(0), 7); });
  EXPECT_TRUE(has(log, "delete_store: Failed to remove vol 7: injected failure of remove")) << log;
  lvm->fail.clear();

  // Usage: the allocated share of the volume in 512-byte blocks.
  lvm->groups["tq0"].vols["7"].data_percent = 50000000;  // 50 %
  // Multiplying 2^62 by 100000000 does not fit in 64 bits, so the share must be worked out without
  // that product. The right answer is 2^62 / 512 = 2^53 blocks.
  lvm->add_volume("tq0", lvm::Volume{"20", uint64_t(1) << 62, "thin", -1, "", 100000000});
  lvm->add_volume("tq0", lvm::Volume{"21", E, "thin", -1, "", -1}, false);
  // Volume, pool, expected result, expected blocks. Half of 10 MiB is 5242880 bytes, or 10240
  // blocks. A missing volume is -2 (-ENOENT), set apart from the other failures, which are -1.
  const std::tuple<dm::dev_id, uint32_t, int, uint64_t> usage[] = {
      {7, 0, 0, 10 * E / 512 / 2},
      {20, 0, 0, (uint64_t(1) << 62) / 512},  // no overflow at 100 % of a huge volume
      {21, 0, -1, 0},                         // no data_percent
      {8, 0, -2, 0},                          // no such volume
      {7, 3, -1, 0},                          // no such pool
  };
  for (auto [d, p, rc, blocks] : usage) {
    SCOPED_TRACE(d);
    auto [got, st] = capture([&] { return store->usage(dm::pool_id(p), d); });
    EXPECT_EQ(got, rc);
    EXPECT_EQ(st.blocks_physical, blocks);
  }
  // `log` holds the last captured call only, which is the one for pool 3.
  EXPECT_TRUE(has(log, "Failed to open VG tq3"));
}

// diff against fake thin tools: exact argument vectors, and the metadata
// snapshot released whatever happens once it was reserved.
TEST_F(Thin, DiffRunsTheToolsAndAlwaysReleasesTheSnapshot) {
  using tq::testing::kThinDelta1to2;
  using tq::testing::kThinDumpAll;
  using tq::testing::kThinDumpDev1;
  // The unit of the expected ranges, which are byte offsets: {2 * B, 6 * B} is 131072 up to
  // 393216.
  constexpr uint64_t B = 65536;
  // Thin device ids 1 and 2 differ from volume ids 7 and 9, so a mix-up of the two would show in
  // the arguments given to the tools.
  lvm->add_volume("tq0", thin("7", 10 * E, 1));
  lvm->add_volume("tq0", thin("9", 10 * E, 2, "7"));
  // dmsetup sends its messages to the pool device, while thin_dump and thin_delta read the
  // metadata device.
  const std::string dmsetup = dir.path + "/dmsetup", pool = dev + "/mapper/tq0-tqpool-tpool",
                    meta = dev + "/mapper/tq0-tqpool_tmeta";
  const std::vector<std::string> reserve{dmsetup, "message", pool, "0", "reserve_metadata_snap"},
      release{dmsetup, "message", pool, "0", "release_metadata_snap"};
  const std::vector<std::string> dump1{dir.path + "/thin_dump", "-m", "--dev-id", "1", meta},
      dump2_all{dir.path + "/thin_dump", "-m", meta},
      delta{dir.path + "/thin_delta", "-m", "--thin1", "1", "--thin2", "2", meta};
  using ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  struct {
    const char* name;
    dm::dev_id clone, src;
    std::function<void(fake_tools&)> setup;
    // Whether thin_dump's help names --dev-id. Without it diff has to dump all devices and pick
    // out the clone's mappings itself.
    bool devid;
    int rc;
    ranges want;
    bool eof;
    // The exact commands expected. No release follows a failed reserve, and a missing clone or
    // source is found before anything is reserved.
    std::vector<std::vector<std::string>> calls;
    const char* line;
  } cases[] = {
      {"a clone against itself: no tool", 7, 7, [](fake_tools&) {}, true, 0, {}, true, {}, nullptr},
      {"no earlier snapshot: thin_dump of the clone", 7, 0,
       [&](fake_tools& t) { t.answers["thin_dump"].out = kThinDumpDev1; }, true, 0, {{0, 6 * B}}, true,
       {reserve, dump1, release}, nullptr},
      {"thin_dump without --dev-id: the whole dump", 9, 0,
       [&](fake_tools& t) { t.answers["thin_dump"].out = kThinDumpAll; }, false, 0, {{0, 3 * B}, {9 * B, 10 * B}},
       true, {reserve, dump2_all, release}, nullptr},
      {"against an earlier snapshot: thin_delta", 9, 7,
       [&](fake_tools& t) { t.answers["thin_delta"].out = kThinDelta1to2; }, true, 0, {{2 * B, 6 * B}, {9 * B, 10 * B}},
       true, {reserve, delta, release}, nullptr},
      {"a malformed first line", 7, 0,
       [&](fake_tools& t) { t.answers["thin_dump"].out = "bad superblock\n"; }, true, -1, {}, false,
       {reserve, dump1, release}, "diff: bad XML output"},
      {"a tool that cannot start", 7, 0, [&](fake_tools& t) { t.answers["thin_dump"].status = -1; }, true, -1, {},
       false, {reserve, dump1, release}, "diff: thin_dump failed"},
      {"a tool failing midway", 9, 7,
       [&](fake_tools& t) {
         // A wait status: 1 << 8 is exit code 1. The output is cut off after 150 characters, as
         // from a tool that died while writing.
         t.answers["thin_delta"] = {1 << 8, std::string(kThinDelta1to2).substr(0, 150)};
       },
       true, -1, {}, false, {reserve, delta, release}, "diff: thin_delta failed"},
      {"the snapshot cannot be reserved", 7, 0, [&](fake_tools& t) { t.answers["dmsetup"].status = 1 << 8; }, true,
       -1, {}, false, {reserve}, "DmThinDeviceStore::reserve_meta_snap failed"},
      {"a missing clone", 8, 0, [](fake_tools&) {}, true, -1, {}, false, {}, "diff: Failed to lookup clone"},
      {"a missing source", 7, 8, [](fake_tools&) {}, true, -1, {}, false, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.answers.clear();
    tools.calls.clear();
    // Must be set before init, which reads the help text once and fixes the answer for the life of
    // the store.
    tools.answers["thin_dump"].out = c.devid ? "{--dev-id} <dev-id>\n" : "usage\n";
    store = make(env());
    ASSERT_EQ(capture([&] { return store->init(); }), 0) << log;
    tools.calls.clear();
    // Set after init, so that a broken tool or dmsetup affects diff and not the checks of init.
    c.setup(tools);
    std::vector<io::range> ext{io::range(io::off(1), io::off(2))};  // emptied by diff
    uint64_t size = 0;
    bool eof = false;
    EXPECT_EQ(capture([&] {
                return int(store->diff(dm::pool_id(0), c.clone, c.src, io::off(0), ext, 64, size, eof, nullptr));
              }),
              c.rc);
    ranges got;
    for (const io::range& r : ext) got.push_back({r.start().to_ulong(), r.end().to_ulong()});
    // The outputs are compared on success only; after a failure just the result, the commands and
    // the log count.
    if (c.rc == 0) {
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(size, 10 * E);
      EXPECT_EQ(eof, c.eof);
    }
    // Comparing the whole list also proves that the release came last, after the tool had run or
    // failed.
    EXPECT_EQ(tools.calls, c.calls);
    if (c.line) {
      EXPECT_TRUE(has(log, c.line)) << log;
    }
  }
}

TEST_F(Thin, DiffStopsWhenCanceled) {
  lvm->add_volume("tq0", thin("7", E, 1));
  tools.answers["thin_dump"].out = tq::testing::kThinDumpDev1;
  // Set before the call, so the diff meets the request whenever it first looks. The result -125 is
  // -ECANCELED.
  std::atomic<int> cancel{1};
  std::vector<io::range> ext;
  uint64_t size = 0;
  bool eof = false;
  EXPECT_EQ(store->diff(dm::pool_id(0), 7, 0, io::off(0), ext, 64, size, eof, &cancel), -125);
  ASSERT_FALSE(tools.calls.empty());
  // The metadata snapshot must be given back on this way out too; the pool would otherwise keep
  // holding it.
  EXPECT_EQ(tools.calls.back().back(), "release_metadata_snap");
  EXPECT_TRUE(ext.empty());
}

TEST(DmThinFactory, TheThinPoolTypeBuildsThisStore) {
  tmp_dir dir;
  config::Storage conf;
  conf.base_dir = dir.path + "/base";
  conf.pool_type = config::PoolType::dmthin;
  conf.pool_name = "vgx";
  ASSERT_EQ(DeviceStore::check_config(conf, pools({0, 2})), 0);
  auto store = DeviceStore::make(conf, pools({0, 2}));
  auto* thin = dynamic_cast<DmThinDeviceStore*>(store.get());
  ASSERT_NE(thin, nullptr);
  // The factory takes no Env, so the paths are those of the real system.
  EXPECT_EQ(thin->device_path(dm::pool_id(2), 7), "/dev/vgx2/7");
  EXPECT_EQ(thin->num_pools(), 2u);
}

// The store on real LVM, where this machine has device-mapper and lvm:
// one thin pool on a loop device made and removed by the test.
TEST(DmThinRealLvm, OnALoopDevice) {
  // A skip returns from the test, so these checks come before anything is made on the machine.
  if (::access("/dev/mapper/control", R_OK | W_OK) != 0 || ::access("/sbin/lvm", X_OK) != 0 ||
      ::access("/usr/sbin/thin_dump", X_OK) != 0 || ::geteuid() != 0)
    GTEST_SKIP() << "no device-mapper, lvm or root here";
  tq::command_output io;
  if (tq::run_command({"/sbin/dmsetup", "targets"}, io) != 0 || io.out.find("thin-pool") == std::string::npos)
    GTEST_SKIP() << "device-mapper has no thin-pool target here";
  tmp_dir dir;
  // The process id keeps runs at the same time apart. The final "x" is cut off below to get the
  // prefix.
  const std::string img = dir.path + "/pv.img", vg = "tqtest" + std::to_string(::getpid()) + "x";
  {
    std::ofstream f(img);
  }
  // A sparse file of 256 MiB: room for the 128 MiB pool and its metadata, while disk space is used
  // only for what is written.
  ASSERT_EQ(::truncate(img.c_str(), 256 << 20), 0);
  ASSERT_EQ(tq::run_command({"losetup", "--find", "--show", img}, io), 0) << io.err;
  // losetup prints the device it chose, followed by a newline that must not become part of the
  // name.
  const std::string loop = io.out.substr(0, io.out.find('\n'));
  auto run = [&](std::vector<std::string> argv) {
    // Goes in right after the program, before the subcommand, so the test's own lvm commands use
    // the same settings text as the store's library.
    argv.insert(argv.begin() + 1, {"--config", lvm::command_config});
    return tq::run_command(argv, io);
  };
  // The group is named as pool 0 of the prefix.
  const std::string prefix = vg.substr(0, vg.size() - 1), group = prefix + "0";
  // A failure is remembered instead of ending the test here, because the cleanup below must run
  // for a half-made setup as well.
  bool made = run({"/sbin/lvm", "vgcreate", group, loop}) == 0 &&
              run({"/sbin/lvm", "lvcreate", "--yes", "--type", "thin-pool", "--size", "128m", "--name", "tqpool",
                   group}) == 0;
  if (made) {
    config::Storage conf;
    conf.base_dir = dir.path + "/base";
    conf.pool_type = config::PoolType::dmthin;
    conf.pool_name = prefix;
    // Only the library is given; the tools and the device directory keep their real defaults.
    DmThinDeviceStore store(pools({0}), conf, DmThinDeviceStore::Env{std::make_shared<lvm::CommandLibrary>()});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(store.init(), 0);
    const int fd = store.new_store(dm::pool_id(0), 7, io::off(8 << 20), rw, none);
    // The checks in this block do not stop the test: a fatal one would return at once and leave
    // the group and the loop device behind.
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      // A thin volume maps blocks only where something was written. Without this write the diff
      // below would have no range to report.
      std::string block(65536, 'x');
      EXPECT_EQ(::pwrite(fd, block.data(), block.size(), 0), ssize_t(block.size()));
      ::close(fd);
    }
    // Comes before the snapshot, so that the block written above has reached the volume when the
    // snapshot is taken.
    EXPECT_EQ(store.syncfs(dm::pool_id(0)), 0);
    EXPECT_EQ(store.clone_store(dm::pool_id(0), 7, 9, true), 0);
    std::vector<io::range> ext;
    uint64_t size = 0;
    bool eof = false;
    // Source 0 means no earlier snapshot, so every range mapped in the clone is reported.
    EXPECT_EQ(store.diff(dm::pool_id(0), 9, 0, io::off(0), ext, 64, size, eof, nullptr), 0);
    EXPECT_FALSE(ext.empty());
    EXPECT_GE(size, uint64_t(8 << 20));
    store.gc([](auto, auto, auto) { return false; });
    ::testing::internal::GetCapturedStderr();
  }
  // The group goes first, since it lies on the loop device. Failures are ignored: after a broken
  // setup there may be nothing to remove.
  tq::ignore(tq::Status(run({"/sbin/lvm", "vgremove", "--yes", "--force", group})), "cleanup");
  tq::ignore(tq::Status(tq::run_command({"losetup", "--detach", loop}, io)), "cleanup");
  ASSERT_TRUE(made) << io.err;
}

}  // namespace
