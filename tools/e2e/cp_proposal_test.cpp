// The control-plane stand-in against a fake daemon: a volume-state proposal
// of a known volume is applied with a new cluster version and sent back as
// BlockStateChange; one of an unknown volume is refused with
// BlockStateNotifyFailed. Needs no root. Every wait is bounded.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "callback/cppgo.grpc.pb.h"
#include "service/gocpp.grpc.pb.h"
#include "tools/e2e/e2e_util.h"
#include "tools/lib/cluster_nodes.h"

// The test plays both neighbours of one spawned control-plane process: a gRPC server in this
// process receives the calls made to the daemon, and a client stub sends callbacks the other way.
// The child's first step produces a BlockCreate, which wakes the test and gives it the volume's
// version; the test then sends two proposals and a BlockReady, and the child's second step ends on
// that BlockReady. Results are checked only after the child has exited and the server is shut
// down, from the recorded calls and the child's record file.
extern char** environ;

namespace {

// Handlers run on gRPC's threads, so each one records its request under mu. Only BlockCreate
// signals cv, because it is the only call the test waits for while the child runs; the other two
// are read at the end.
class fake_daemon final : public service::GoCpp::Service {
 public:
  grpc::Status BlockCreate(grpc::ServerContext*, const common::BlockState* r, common::DiskError* rep) override {
    std::lock_guard<std::mutex> g(mu);
    created.push_back(*r);
    rep->set_tag(r->tag());
    cv.notify_all();
    return grpc::Status::OK;
  }
  grpc::Status BlockStateChange(grpc::ServerContext*, const common::BlockStateChangeRequest* r,
                                common::Empty*) override {
    std::lock_guard<std::mutex> g(mu);
    changes.push_back(*r);
    return grpc::Status::OK;
  }
  grpc::Status BlockStateNotifyFailed(grpc::ServerContext*, const common::Generic* r, common::Empty*) override {
    std::lock_guard<std::mutex> g(mu);
    failed.push_back(r->num());
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<common::BlockState> created;
  std::vector<common::BlockStateChangeRequest> changes;
  std::vector<uint64_t> failed;
};

using tq::e2e::read_file;

TEST(ControlPlaneStandIn, AppliesProposalsOfKnownVolumesAndRefusesOthers) {
  char tmpl[] = "/tmp/tq-cp-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;

  // Declared before the server, so it is destroyed after it: RegisterService keeps a plain pointer
  // to it.
  fake_daemon d;
  int service_port = 0;
  grpc::ServerBuilder b;
  // Port 0 lets the system choose; BuildAndStart writes the choice into service_port, which stays
  // 0 if the bind fails.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &service_port);
  b.RegisterService(&d);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server && service_port > 0);
  // A callback port: one the system just handed out and gave back.
  int callback_port = 0;
  {
    grpc::ServerBuilder pb;
    fake_daemon unused;
    pb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &callback_port);
    pb.RegisterService(&unused);
    auto probe = pb.BuildAndStart();
    ASSERT_TRUE(probe);
    probe->Shutdown();
  }
  tools::node_entry n = tools::make_node(0, 20000, dir);
  n.service_port = static_cast<uint16_t>(service_port);
  n.callback_port = static_cast<uint16_t>(callback_port);
  { std::ofstream(dir + "/cluster.nodes") << tools::format_nodes({n}); }

  // The second step keeps the child alive until BlockReady arrives, so it is still there to take
  // both proposals.
  std::vector<std::string> argv = {TQ_CP_BINARY, "--cluster", dir, "--record", dir + "/callbacks",
                                   "--step", "volume_create all 5 1048576",
                                   "--step", "wait_callback 0 BlockReady 20000"};
  // These pointers refer to the strings in argv, which must stay unchanged until the spawn; the
  // list must end in a null pointer.
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = dir + "/cp.out";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open of descriptor 1, so that stderr joins stdout in cp.out.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  uint64_t created_version = 0;
  {
    std::unique_lock<std::mutex> l(d.mu);
    // The predicate also covers a BlockCreate that arrived before this wait began.
    ASSERT_TRUE(d.cv.wait_for(l, std::chrono::seconds(20), [&] { return !d.created.empty(); }))
        << read_file(out);
    created_version = d.created[0].version();
    EXPECT_EQ(d.created[0].dev_id(), 5u);
    EXPECT_EQ(d.created[0].size(), 1048576u);
  }
  auto ch = grpc::CreateChannel("localhost:" + std::to_string(callback_port), grpc::InsecureChannelCredentials());
  auto stub = callback::CppGo::NewStub(ch);
  struct tc {
    uint64_t dev_id;
    uint64_t token;
  } proposals[] = {{5, 11}, {6, 12}};
  // Volume 5 was created by the first step and volume 6 never was, so token 11 should be applied
  // and token 12 refused. Both calls still return OK: the refusal arrives separately, as
  // BlockStateNotifyFailed.
  for (const auto& p : proposals) {
    common::BlockStateNotifyRequest req;
    req.mutable_block_state()->set_dev_id(p.dev_id);
    req.mutable_block_state()->set_version(created_version);
    req.mutable_block_state()->set_readonly(true);
    req.set_token(p.token);
    common::Empty rep;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(stub->BlockStateNotify(&ctx, req, &rep).ok());
  }
  {
    common::Empty req, rep;
    req.set_tag(3);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(stub->BlockReady(&ctx, req, &rep).ok());
  }
  // A pidfd turns readable when its process exits, which gives the wait a time limit that plain
  // waitpid lacks. If pidfd_open fails, poll ignores the negative descriptor and the wait runs out
  // as a timeout.
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pollfd pf{pfd, POLLIN, 0};
  bool ended = poll(&pf, 1, 30000) == 1;
  close(pfd);
  if (!ended) kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  // Checked only after waitpid, so a failure here leaves no running or unreaped child.
  ASSERT_TRUE(ended) << read_file(out);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_file(out);
  server->Shutdown();

  // The handlers wrote under d.mu on the server's threads: read under it too
  // (Shutdown() waited for them, but through gRPC's own locks).
  std::vector<common::BlockStateChangeRequest> changes;
  std::vector<uint64_t> failed;
  {
    std::lock_guard<std::mutex> g(d.mu);
    changes = d.changes;
    failed = d.failed;
  }
  ASSERT_EQ(changes.size(), 1u) << read_file(out);
  EXPECT_EQ(changes[0].block_state().dev_id(), 5u);
  // The change must carry a newer version than the creation did, and the volume state inside it
  // must have that same version.
  EXPECT_GT(changes[0].version(), created_version);
  EXPECT_EQ(changes[0].block_state().version(), changes[0].version());
  EXPECT_TRUE(changes[0].block_state().readonly());
  EXPECT_EQ(changes[0].token(), 11u);
  EXPECT_EQ(failed, std::vector<uint64_t>{12});
  std::string rec = read_file(dir + "/callbacks");
  EXPECT_NE(rec.find("method=BlockStateNotify tag=0 dev_id=5 token=11 applied"), std::string::npos) << rec;
  EXPECT_NE(rec.find("dev_id=6 token=12 refused"), std::string::npos) << rec;
  EXPECT_NE(rec.find("method=BlockReady tag=3"), std::string::npos) << rec;
  // rmdir removes only an empty directory, so any further file the test leaves in dir has to join
  // this list.
  for (const char* f : {"/callbacks", "/cp.out", "/cluster.nodes"}) unlink((dir + f).c_str());
  rmdir(dir.c_str());
}

}  // namespace
