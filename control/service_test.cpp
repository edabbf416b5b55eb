/*
 * Tests the gRPC service while no engine is running, so what is exercised is argument checks,
 * early refusals, system monitor records and shared memory handling. ServiceFixture starts a real
 * server on loopback and sends requests through a stub, so the fixture tests cover serialization
 * and size limits as well as the handlers. The last two tests call the handlers directly with a
 * null context, because one polls the service from a second thread and the other must know which
 * thread a handler runs on. A refusal normally travels inside the reply next to an OK gRPC status;
 * only the oversized request expects a failing status.
 */
#include "control/service.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "runtime/tq_rcu.h"

#include "control/block_api.h"
#include "control/monitor_test_util.h"
#include "control/system_monitor.h"

namespace {

using tq::testing::temp_dir;
using tq::testing::write_file;
namespace fs = std::filesystem;
// Negative, as most replies carry it. ShmOpProcess is the exception here: it reports the same
// refusal as positive 22, so its expectations spell the number out.
constexpr int64_t einval = -22;
// Expected from methods that need a running engine. Where a bad argument expects this instead of
// einval, as in the "Ping bad node" case, the missing engine decides the answer before the
// argument does.
constexpr int64_t no_engine = -95;

// The service on a loopback port of its own, called through a real stub.
struct ServiceFixture : ::testing::Test {
  // Must stay declared before the server. RegisterService keeps a raw pointer to it, and members
  // are destroyed in reverse order, so the stub and the server go away while the service still
  // exists.
  GoCppServiceImpl impl;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<service::GoCpp::Stub> stub;
  void SetUp() override {
    // Binding to port 0 lets the system pick a free port, which keeps parallel test runs from
    // colliding. BuildAndStart stores the chosen port here, and the value stays 0 if the bind
    // failed.
    int port = 0;
    grpc::ServerBuilder b;
    b.SetMaxReceiveMessageSize(GoCppServiceImpl::max_message_size);
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&impl);
    server = b.BuildAndStart();
    ASSERT_NE(port, 0);
    grpc::ChannelArguments args;
    // -1 lifts the limit on the client's side, so an oversized request really reaches the server
    // and it is the server's own receive limit that gets tested.
    args.SetMaxSendMessageSize(-1);
    stub = service::GoCpp::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  }
  // Calls still running get two seconds to finish and are then cancelled, so a stuck handler that
  // honours cancellation cannot hold the shutdown open forever.
  void TearDown() override { server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }

  // Sends one request and returns the reply, checking only the gRPC status; callers check the code
  // inside the reply. Fn is deduced from the stub's member pointer, while Req and Rep must be
  // named, since Rep appears in no parameter. When a failing status is expected, the returned
  // reply holds nothing useful.
  template <class Req, class Rep, class Fn>
  Rep call(Fn fn, const Req& req, grpc::StatusCode expect = grpc::StatusCode::OK) {
    // A ClientContext serves a single RPC, so each call makes a new one.
    grpc::ClientContext ctx;
    // Without a deadline a handler that never answers would hang the whole test run; with it, the
    // status check fails after 20 seconds.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    Rep rep;
    grpc::Status s = ((*stub).*fn)(&ctx, req, &rep);
    EXPECT_EQ(s.error_code(), expect) << s.error_message();
    return rep;
  }
};

// One call of one method: the result code (or 0 for replies without one)
// and the tag the reply carried (or the request's when the reply has none).
struct outcome {
  int64_t code;
  uint64_t tag;
};

// The methods whose reply has no code field answer a refusal with its code
// as the reply's text.
int64_t text_code(const common::Empty& rep) { return rep.msg().empty() ? 0 : std::stol(rep.msg()); }

// Builds a lambda that makes one call and reduces the reply to an outcome. The setup argument is
// pasted in as a statement working on req and may be left empty; code_expr is evaluated on rep
// after the call. Neither may contain a comma outside parentheses, since the preprocessor would
// split the argument there: braces do not protect it.
#define CALL(method, Req, Rep, setup, code_expr)                                         \
  [](ServiceFixture& f) {                                                                \
    common::Req req;                                                                     \
    req.set_tag(777);                                                                    \
    setup;                                                                               \
    common::Rep rep = f.call<common::Req, common::Rep>(&service::GoCpp::Stub::method, req); \
    return outcome{code_expr, rep.tag()};                                                \
  }

// Runs one table of requests against a single service instance, so the rows share its state and
// run in the order listed. Most are malformed or come before any engine exists, and each must
// still get a reply with the expected code and its own tag. A row with a bad argument and einval
// shows that the argument is checked before the engine is looked for.
TEST_F(ServiceFixture, EveryMethodAnswersBadOrEarlyRequestsWithACode) {
  struct Case {
    const char* name;
    std::function<outcome(ServiceFixture&)> run;
    int64_t code;
  };
  // Count cases name more entries than the request holds: num_devices is 5 with no device added,
  // so trusting the count would read past the list. Where a reply has further fields to check, the
  // expression yields 1 when they are wrong, a value no row expects. BlockUninit runs midway, and
  // the rows after it still expect their normal refusals.
  const Case cases[] = {
      {"BlockInitCheck relative", CALL(BlockInitCheck, BlockInitCheckRequest, DiskError, req.set_base_dir("tmp"), rep.disk_error()), einval},
      {"BlockInit count past list", CALL(BlockInit, BlockInitRequest, DiskError, req.set_num_devices(5), rep.disk_error()), einval},
      {"BlockInit node id", CALL(BlockInit, BlockInitRequest, DiskError, req.set_identity(0xFFFFFFFF), rep.disk_error()), einval},
      {"BlockInit driver context", CALL(BlockInit, BlockInitRequest, DiskError, req.set_context_id(11), rep.disk_error()), einval},
      {"BlockInit without this node's record", CALL(BlockInit, BlockInitRequest, DiskError, , rep.disk_error()), einval},
      {"BlockRepair relative", CALL(BlockRepair, BlockInitRequest, DiskError, req.set_base_dir("x/y"), rep.disk_error()), einval},
      // No metadata directory named: nothing is reset anywhere.
      {"BlockRepair", CALL(BlockRepair, BlockInitRequest, DiskError, req.set_base_dir("/tmp"), rep.disk_error()), einval},
      {"DefaultRuntimeConfig", CALL(DefaultRuntimeConfig, Empty, RuntimeConfig, , rep.rt_options().empty() ? -1 : 0), 0},
      {"BlockConsistencyCheckClear", CALL(BlockConsistencyCheckClear, Empty, Empty, , text_code(rep)), 0},
      {"BlockBytesUsed", CALL(BlockBytesUsed, BlockBytesUsedRequest, BlockBytesUsedResponse, , rep.disk_error()), no_engine},
      {"GetBlockActiveRequests", CALL(GetBlockActiveRequests, BlockActiveRequest, BlockActiveResponse, , rep.disk_error()), no_engine},
      {"BlockCreate sets past list", CALL(BlockCreate, BlockState, DiskError, req.set_num_repl_sets(3), rep.disk_error()), einval},
      {"BlockCreate bad node", CALL(BlockCreate, BlockState, DiskError,
           { req.set_num_repl_sets(1); auto* s = req.add_repl_sets(); s->set_num_nodes(1); s->add_nodes(1u << 30); s->add_pool_ids(1); },
           rep.disk_error()), einval},
      {"BlockCreate", CALL(BlockCreate, BlockState, DiskError, , rep.disk_error()), no_engine},
      {"BlockMinor nodes past list", CALL(BlockMinor, BlockOpRequest, BlockMinorResponse,
           { auto* b = req.mutable_block_state(); b->set_num_repl_sets(1); b->add_repl_sets()->set_num_nodes(9); },
           rep.disk_error()), einval},
      {"BlockMinor", CALL(BlockMinor, BlockOpRequest, BlockMinorResponse, , rep.disk_error()), no_engine},
      {"BlockStateClone not mounted", CALL(BlockStateClone, BlockStateCloneRequest, Empty, req.mutable_block_state()->set_mounted_on(0xFFFFFFFF), text_code(rep)), einval},
      {"BlockStateClone bad skip", CALL(BlockStateClone, BlockStateCloneRequest, Empty, req.add_skip_nodes(1u << 31), text_code(rep)), einval},
      {"BlockStateClone", CALL(BlockStateClone, BlockStateCloneRequest, Empty, , text_code(rep)), no_engine},
      {"BlockCanClone", CALL(BlockCanClone, BlockCanClone, GenericBool, , rep.value()), 0},
      {"BlockUninit", CALL(BlockUninit, BlockUninitRequest, Empty, req.set_shutdown(true), text_code(rep)), 0},
      {"DeviceScanStart", CALL(DeviceScanStart, ScanStart, DiskError, , rep.disk_error()), no_engine},
      {"DeviceScanStop", CALL(DeviceScanStop, ScanStop, DiskError, , rep.disk_error()), no_engine},
      {"NodeDown bad id", CALL(NodeDown, NodeRequest, Empty, req.set_node(0xFFFFFFFF), text_code(rep)), einval},
      {"NodeStorageDown", CALL(NodeStorageDown, NodeRequestWithConfig, Empty, req.set_node_id(0xFFFFFFFF), text_code(rep)), einval},
      {"NodeUp", CALL(NodeUp, NodeRequestWithConfig, Empty, req.set_node_id(2), text_code(rep)), no_engine},
      {"NodeAdd", CALL(NodeAdd, NodeRequestWithConfig, Empty, req.mutable_node()->set_addr("x"), text_code(rep)), no_engine},
      {"NodeRemove", CALL(NodeRemove, NodeRequest, Empty, req.set_node(1), text_code(rep)), no_engine},
      {"BlockStateChange bad type", CALL(BlockStateChange, BlockStateChangeRequest, Empty, req.set_update_type(static_cast<common::BlockUpdateType>(99)), text_code(rep)), einval},
      {"BlockStateChange", CALL(BlockStateChange, BlockStateChangeRequest, Empty, , text_code(rep)), no_engine},
      {"BlockStateNotifyFailed", CALL(BlockStateNotifyFailed, Generic, Empty, req.set_num(5), text_code(rep)), no_engine},
      {"ClusterStatsUpdate n past list", CALL(ClusterStatsUpdate, ClusterStatsUpdateRequest, Empty, req.set_n(1u << 30), text_code(rep)), einval},
      {"ClusterStatsUpdate", CALL(ClusterStatsUpdate, ClusterStatsUpdateRequest, Empty, , text_code(rep)), no_engine},
      {"StorageLoadGet", CALL(StorageLoadGet, StorageLoad, StorageLoadResponse, req.set_pending_io(3), rep.ret()), no_engine},
      {"DeviceStatusGet huge count", CALL(DeviceStatusGet, DeviceStatusGetRequest, DeviceStatusGetResponse,
           req.set_num_statuses(1ull << 40), rep.max_repl_nodes() == 5 && rep.statuses_size() == 0 ? rep.disk_error() : 1), einval},
      {"DeviceStatusGet", CALL(DeviceStatusGet, DeviceStatusGetRequest, DeviceStatusGetResponse, req.set_num_statuses(2), rep.disk_error()), no_engine},
      {"NodeStatGet", CALL(NodeStatGet, NodeStat, NodeStat, , rep.ret()), no_engine},
      {"UniqueBlocksSizeStatGet", CALL(UniqueBlocksSizeStatGet, UniqueBlocksSizeStatsRequest, UniqueBlocksSizeStatsResponse, , rep.volume_unique_blocks_size()), 0},
      {"Ping bad node", CALL(Ping, PingRequest, GenericInt, req.set_node_id(-1), rep.num()), no_engine},
      {"Ping", CALL(Ping, PingRequest, GenericInt, req.set_node_id(3), rep.num()), no_engine},
      {"MigrateCloudSnap", CALL(MigrateCloudSnap, CloudSnapRequest, GenericInt, , rep.num()), no_engine},
      {"BlockRestore", CALL(BlockRestore, BlockRestoreRequest, GenericInt, , rep.num()), no_engine},
      {"BlockQuiesce dotdot path", CALL(BlockQuiesce, BlockQuiesceRequest, GenericInt, req.set_mount_path("/mnt/../etc"), rep.num()), einval},
      {"BlockQuiesce timeout", CALL(BlockQuiesce, BlockQuiesceRequest, GenericInt, req.set_timeout_sec(1ull << 40), rep.num()), einval},
      {"BlockQuiesce", CALL(BlockQuiesce, BlockQuiesceRequest, GenericInt, , rep.num()), no_engine},
      {"BlockUnquiesce", CALL(BlockUnquiesce, BlockQuiesceRequest, GenericInt, , rep.num()), no_engine},
      {"BlockDiffExtents too many", CALL(BlockDiffExtents, ExtentGetRequest, ExtentGetResponse, req.set_max_extents(1ull << 40), rep.status()), einval},
      {"BlockDiffExtents pool", CALL(BlockDiffExtents, ExtentGetRequest, ExtentGetResponse, req.set_pool_id(1ull << 33), rep.status()), einval},
      {"BlockDiffExtents", CALL(BlockDiffExtents, ExtentGetRequest, ExtentGetResponse, req.set_max_extents(10),
           rep.num_extents() == 0 ? rep.status() : 1), no_engine},
      {"BlockFinishIORequest", CALL(BlockFinishIORequest, BlockFinishIORequest, Empty, , text_code(rep)), no_engine},
      {"DomainStateChange", CALL(DomainStateChange, DomainStateChangeNotifyRequest, Empty, req.set_policy(static_cast<common::DomainPolicyType>(7)), text_code(rep)), no_engine},
      {"RuntimeConfigChange", CALL(RuntimeConfigChange, RuntimeConfigChangeRequest, Empty,
           (*req.mutable_rt_conf()->mutable_rt_options())["num_threads"] = 1ull << 60, text_code(rep)), no_engine},
      {"ExtentReadWrite no segment", CALL(ExtentReadWrite, ExtentRWRequest, GenericInt,
           { auto* e = req.add_extents(); e->set_bufoffset(0x1000); e->set_length(4096); }, rep.num()), no_engine},
      {"ExtentReadWrite flush offset", CALL(ExtentReadWrite, ExtentRWRequest, GenericInt,
           { req.set_op_type(common::FSYNC); req.add_extents()->set_offset(1ull << 63); }, rep.num()), no_engine},
      {"ExtentReadWrite flush", CALL(ExtentReadWrite, ExtentRWRequest, GenericInt,
           { req.set_op_type(common::FSYNC); req.add_extents()->set_offset(4096); }, rep.num()), no_engine},
      {"ShmOpProcess unknown op", CALL(ShmOpProcess, ShmOpRequest, ShmOpResponse, req.set_op_type(static_cast<common::ShmOpType>(5)), rep.status()), 0},
      {"ShmOpProcess bad id", CALL(ShmOpProcess, ShmOpRequest, ShmOpResponse, req.set_shm_id(0x7fffffff), rep.status()), 22},
      {"ClusterDbEventNotify", CALL(ClusterDbEventNotify, ClusterDbEvent, Empty, req.set_event(static_cast<common::ClusterDbEventType>(9)), text_code(rep)), 0},
  };
  for (const auto& c : cases) {
    outcome o = c.run(*this);
    EXPECT_EQ(o.code, c.code) << c.name;
    // The tag must come back on refusals too, not just on success. 777 is nonzero, so a reply
    // whose tag was never filled in reads as 0 and fails.
    EXPECT_EQ(o.tag, 777u) << c.name;
  }
}

// Each refused path breaks one rule. "/d/../d" leads to a directory that exists, so it is the ".."
// itself that is refused. The path with an embedded NUL needs the explicit length 4 to keep the
// bytes after it; read as a C string it would end at "/d", an existing directory, and wrongly
// pass.
TEST_F(ServiceFixture, BlockInitCheckTakesOnlyAnExistingAbsoluteDirectory) {
  temp_dir dir;
  write_file(dir.path + "/file", "x");
  fs::create_directories(dir.path + "/d");
  const struct {
    std::string base;
    int64_t code;
  } cases[] = {
      {"", einval},
      {"relative/dir", einval},
      {dir.path + "/d/../d", einval},
      {dir.path + "/missing", einval},
      {dir.path + "/file", einval},
      {dir.path + std::string("/d\0x", 4), einval},
      {dir.path, 0},
  };
  for (const auto& c : cases) {
    common::BlockInitCheckRequest req;
    req.set_base_dir(c.base);
    req.set_tag(5);
    auto rep = call<common::BlockInitCheckRequest, common::DiskError>(&service::GoCpp::Stub::BlockInitCheck, req);
    EXPECT_EQ(rep.disk_error(), c.code) << c.base;
    EXPECT_EQ(rep.tag(), 5u);
  }
  // Checked after the accepted path has run as well, so it also covers the case where the check
  // succeeds.
  EXPECT_FALSE(fs::exists(dir.path + "/sysmond")) << "the check creates nothing";
}

// Plants a monitor record on disk and follows it through three methods. BlockInitCheck reads it
// from the directory it is given. BlockConsistencyCheck gets an empty request, so its answer rests
// on what the earlier call left in the process, and the order of the calls matters.
TEST_F(ServiceFixture, InitCheckAndConsistencyCheckReportAFlaggedRecord) {
  temp_dir dir;
  fs::create_directories(dir.path + "/sysmond");
  SystemMonitor::smon_err r;
  SystemMonitor::sme_init(r);
  // The stored code is positive and the reply carries it negated: 5 in the record is reported as
  // -5.
  r.sme_code = 5;
  r.sme_count = 4;
  // The record sits at the start of a zero-filled 4096-byte file. Copying its raw bytes ties the
  // file to the in-memory layout of smon_err.
  std::string file(4096, '\0');
  memcpy(file.data(), &r, sizeof r);
  write_file(dir.path + "/sysmond/sysmon", file);

  common::BlockInitCheckRequest req;
  req.set_base_dir(dir.path);
  // The extra parentheses around the call keep EXPECT_EQ from splitting its arguments at the comma
  // in the template list.
  EXPECT_EQ((call<common::BlockInitCheckRequest, common::DiskError>(&service::GoCpp::Stub::BlockInitCheck, req)
                 .disk_error()),
            -5);
  common::Empty e;
  EXPECT_EQ((call<common::Empty, common::DiskError>(&service::GoCpp::Stub::BlockConsistencyCheck, e).disk_error()), -5);
  call<common::Empty, common::Empty>(&service::GoCpp::Stub::BlockConsistencyCheckClear, e);
  EXPECT_EQ((call<common::Empty, common::DiskError>(&service::GoCpp::Stub::BlockConsistencyCheck, e).disk_error()), 0);
}

// A scan status has no code field in use here, so the missing engine shows as the same marker
// value in both lastscan and running.
TEST_F(ServiceFixture, ScanStatusBeforeAnEngineRuns) {
  common::Empty e;
  e.set_tag(3);
  auto rep = call<common::Empty, common::ScanStatus>(&service::GoCpp::Stub::DeviceScanStatus, e);
  EXPECT_EQ(rep.lastscan(), scan_status_unavailable);
  EXPECT_EQ(rep.running(), scan_status_unavailable);
}

TEST_F(ServiceFixture, RequestOverTheSizeLimitIsRefusedByTheLibrary) {
  common::BlockInitCheckRequest req;
  // One byte over the limit in the string alone, and the encoding adds its field header and length
  // on top. The library rejects the message before the handler runs, hence a gRPC status and not a
  // code in the reply.
  req.set_base_dir(std::string(GoCppServiceImpl::max_message_size + 1, 'a'));
  call<common::BlockInitCheckRequest, common::DiskError>(&service::GoCpp::Stub::BlockInitCheck, req,
                                                         grpc::StatusCode::RESOURCE_EXHAUSTED);
}

// Attaches one 1 MiB segment three times: at full length, at half length and with guard areas.
// Each attach must be detached before the next, and after each of the first two detaches an extent
// is refused again.
TEST_F(ServiceFixture, SharedSegmentAttachCheckAndDetach) {
  const size_t len = 1 << 20;
  int id = shmget(IPC_PRIVATE, len, IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  // Removes the segment on every way out, including a failed ASSERT, which returns early. System V
  // segments outlive the process otherwise. If it is still attached, the kernel destroys it after
  // the last detach.
  struct remover {
    int id;
    ~remover() { shmctl(id, IPC_RMID, nullptr); }
  } rm{id};

  auto shm = [&](common::ShmOpType op, uint64_t addr, uint64_t slen, uint64_t guard) {
    common::ShmOpRequest req;
    req.set_shm_id(id);
    req.set_op_type(op);
    req.set_shm_addr(addr);
    req.set_shm_len(slen);
    req.set_shm_guard_len(guard);
    req.set_tag(9);
    return call<common::ShmOpRequest, common::ShmOpResponse>(&service::GoCpp::Stub::ShmOpProcess, req);
  };
  // A length past the segment could move protections beyond it.
  EXPECT_EQ(shm(common::SHM_ATTACH, 0, len * 2, 0).status(), 22);
  auto att = shm(common::SHM_ATTACH, 0, len, 0);
  ASSERT_EQ(att.status(), 0);
  ASSERT_NE(att.shm_addr(), 0u);
  EXPECT_EQ(att.tag(), 9u);
  // The server runs in this process, so the address it returns is valid here too. It differs from
  // run to run, which is why the cases below are built relative to it.
  const uint64_t base = att.shm_addr();

  // The check ExtentReadWrite gives each extent against the segment as the
  // service sees it now.
  auto extent = [&](common::ExtentOpType op, uint64_t buf, uint64_t length, uint64_t offset = 0) -> int64_t {
    // Calls the check directly because ExtentReadWrite answers no_engine in these tests before a
    // range could matter. The second argument is false for a flush, which turns the buffer range
    // check off.
    return GoCppServiceImpl::check_extent(impl.attached_segment(), op != common::FSYNC, buf, length, offset).value();
  };
  // Without guards a buffer's end must lie strictly below the segment's end, so len - 1 bytes from
  // base pass and len bytes do not. In the wrapping case, base + 8 plus 2^64 - 5 comes out as base
  // + 3, which looks inside unless overflow is caught. For file offsets, an end of 2^63 - 1 is
  // accepted and 2^63 is refused.
  const struct {
    common::ExtentOpType op;
    uint64_t buf, length, offset;
    int64_t num;
  } cases[] = {
      {common::READ, base, len - 1, 0, 0},  // inside
      {common::READ, base, len, 0, einval},  // its end is not below the segment's end
      {common::WRITE, base - 1, 10, 0, einval},
      {common::WRITE, base + len - 10, 20, 0, einval},
      {common::WRITE, base + 8, UINT64_MAX - 4, 0, einval},  // wraps around
      {common::WRITE, base, 4096, uint64_t(INT64_MAX) - 4096, 0},
      {common::WRITE, base, 4096, uint64_t(INT64_MAX) - 4095, einval},  // its end passes 2^63
      {common::FSYNC, 0, 0, 0, 0},
      {common::FSYNC, 0, UINT64_MAX, 0, 0},  // a flush names no range
  };
  for (const auto& c : cases)
    EXPECT_EQ(extent(c.op, c.buf, c.length, c.offset), c.num) << c.buf - base << "+" << c.length << "@" << c.offset;

  EXPECT_EQ(shm(common::SHM_DETACH, base, 0, 0).status(), 0);
  // A repeated detach must be answered with an error and leave the service usable, as the next
  // attach shows.
  EXPECT_EQ(shm(common::SHM_DETACH, base, 0, 0).status(), 22) << "not attached any more";
  EXPECT_EQ(extent(common::READ, base, 4096), einval) << "the detached segment is forgotten";

  // The buffers are bounded by the segment's own size, not by the length the
  // attach request named.
  auto half = shm(common::SHM_ATTACH, 0, len / 2, 0);
  ASSERT_EQ(half.status(), 0);
  const uint64_t b2 = half.shm_addr();
  // Starts where the requested half ends, at 524288, and ends at 528384, still inside the 1048576
  // bytes of the real segment.
  EXPECT_EQ(extent(common::WRITE, b2 + len / 2, 4096), 0);
  // Ends exactly at the real end of the segment, so the strict end rule refuses it here as well.
  EXPECT_EQ(extent(common::WRITE, b2 + len - 4096, 4096), einval);
  EXPECT_EQ(shm(common::SHM_DETACH, b2, 0, 0).status(), 0);
  EXPECT_EQ(extent(common::WRITE, b2, 4096), einval);

  // With guard areas (read-only: a read into one would fault the daemon),
  // a buffer lies between them.
  auto guarded = shm(common::SHM_ATTACH, 0, len, 4096);
  ASSERT_EQ(guarded.status(), 0);
  const uint64_t b3 = guarded.shm_addr();
  // With 4096-byte guards the usable bytes run from 4096 up to 1044480. Unlike the segment's own
  // end, the start of the end guard may be touched: 1040384 + 4096 = 1044480 passes, while one
  // byte more would fall into the guard.
  const struct {
    uint64_t buf, length;
    int64_t num;
  } guard_cases[] = {
      {b3, 4096, einval},                      // the start guard
      {b3 + 4095, 4096, einval},               // its last byte
      {b3 + 4096, 4096, 0},                    // right after it
      {b3 + len - 8192, 4096, 0},              // ends where the end guard starts
      {b3 + len - 8192, 4097, einval},         // reaches into it
      {b3 + 4096, len - 8192, 0},              // all between the guards
      {b3 + len - 4096, 4096, einval},         // the end guard
  };
  for (const auto& c : guard_cases)
    EXPECT_EQ(extent(common::READ, c.buf, c.length), c.num) << c.buf - b3 << "+" << c.length;
  EXPECT_EQ(shm(common::SHM_DETACH, b3, 0, 0).status(), 0);
}

// Attaches and detaches on some RPC threads while others read the segment:
// a reader sees either no segment or a whole one, never a torn pair.
TEST(ServiceSegment, ConcurrentAttachDetachAndReads) {
  GoCppServiceImpl impl;
  const size_t len = 1 << 16;
  int id = shmget(IPC_PRIVATE, len, IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  struct remover {
    int id;
    ~remover() { shmctl(id, IPC_RMID, nullptr); }
  } rm{id};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // Takes both fields in a single call, so the comparison works on one snapshot. The address
      // is only compared, not followed, since the segment may be detached at any moment.
      auto s = impl.attached_segment();
      // Counts a pair where just one half is zero, or whose length is neither 0 nor 65536.
      // Counting and checking after the join keeps failures out of the polling loop.
      if ((s.addr == 0) != (s.len == 0) || (s.len != 0 && s.len != len)) torn.fetch_add(1);
    }
  });
  for (int i = 0; i < 200; ++i) {
    common::ShmOpRequest req;
    common::ShmOpResponse rep;
    req.set_shm_id(id);
    req.set_shm_len(len);
    req.set_op_type(common::SHM_ATTACH);
    ASSERT_TRUE(impl.ShmOpProcess(nullptr, &req, &rep).ok());
    ASSERT_EQ(rep.status(), 0);
    EXPECT_EQ(impl.attached_segment().addr, rep.shm_addr());
    req.set_op_type(common::SHM_DETACH);
    // Detach goes by the address the attach returned, so it has to be copied from the reply before
    // the same reply object is reused for the next call.
    req.set_shm_addr(rep.shm_addr());
    ASSERT_TRUE(impl.ShmOpProcess(nullptr, &req, &rep).ok());
    ASSERT_EQ(rep.status(), 0);
    EXPECT_EQ(impl.attached_segment().addr, 0u);
  }
  // Has to come before the join, since the reader loops until it sees the flag.
  stop.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace

namespace {

// The frame's RCU rule, seen from the handler's own thread: the two methods
// that may run before anything is set up leave the thread alone; every other
// one registers it and leaves it offline.
TEST(ServiceFrame, RcuRegistrationPerMethod) {
  GoCppServiceImpl impl;
  // The starting values are the opposite of what the NodeDown case expects, so that case cannot
  // pass unless the thread really recorded its state.
  struct seen {
    bool registered = false;
    bool online = true;
  };
  // Runs the handler on a fresh thread, because registration belongs to a thread and one left over
  // from an earlier call would hide the result. The state is read on that same thread before it
  // ends, and the join makes it visible to the caller.
  auto on_new_thread = [](auto fn) {
    seen s;
    std::thread t([&] {
      fn();
      s.registered = tq::rcu::is_registered();
      s.online = tq::rcu::is_online();
    });
    t.join();
    return s;
  };
  // The empty path is refused inside the reply, yet the returned status is OK. The refusal path
  // must also leave the thread unregistered.
  seen check = on_new_thread([&] {
    common::BlockInitCheckRequest req;
    common::DiskError rep;
    EXPECT_TRUE(impl.BlockInitCheck(nullptr, &req, &rep).ok());
  });
  EXPECT_FALSE(check.registered);
  seen shm = on_new_thread([&] {
    common::ShmOpRequest req;
    // An unknown operation gets an answer without any segment being involved, so this looks at the
    // handler's entry and exit alone.
    req.set_op_type(static_cast<common::ShmOpType>(5));
    common::ShmOpResponse rep;
    EXPECT_TRUE(impl.ShmOpProcess(nullptr, &req, &rep).ok());
  });
  EXPECT_FALSE(shm.registered);
  // Stands for the methods that do register. Offline at the end matters because RPC threads sit
  // idle between calls, and an RCU thread that stays online without reporting quiescent states
  // holds up grace periods for the others.
  seen node = on_new_thread([&] {
    common::NodeRequest req;
    common::Empty rep;
    EXPECT_TRUE(impl.NodeDown(nullptr, &req, &rep).ok());
  });
  EXPECT_TRUE(node.registered);
  EXPECT_FALSE(node.online);
}

}  // namespace
