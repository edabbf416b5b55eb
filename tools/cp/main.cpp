// tq-cp: the control-plane stand-in. Keeps the cluster database, serves the
// callback service of every node (one server per node's callback port, so a
// callback is known by the node that sent it), and drives the daemons
// through their control-plane service from a scenario.
// Usage: tq-cp [--cluster DIR] [--scenario FILE] [--step "LINE"]...
//              [--record FILE] [--connect-ms N]
// DIR (default $TQ_CLUSTER_DIR) holds "cluster.nodes" from tq-cluster.
// Every step and every callback is printed on standard output; callbacks are
// also appended to --record as "callback node=<i> method=<M> tag=<t> ...".
// Exit status: 0 when every step ran (and every expect= held), 1 otherwise,
// 2 on bad usage or input.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "callback/cppgo.grpc.pb.h"
#include "service/gocpp.grpc.pb.h"
#include "tools/lib/cluster_db.h"
#include "tools/lib/scenario.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Callbacks received, from every node. Guarded by mu_.
class recorder {
 public:
  explicit recorder(const std::string& path) {
    if (!path.empty()) file_.open(path, std::ios::app);
  }
  void add(uint32_t node, const std::string& method, uint64_t tag, const std::string& detail) {
    std::lock_guard<std::mutex> g(mu_);
    std::string line = "callback node=" + std::to_string(node) + " method=" + method + " tag=" + std::to_string(tag) +
                       (detail.empty() ? "" : " " + detail);
    printf("%s\n", line.c_str());
    if (file_.is_open()) file_ << line << std::endl;
    seen_.push_back({node, method});
    cv_.notify_all();
  }
  // One line per node: how many callbacks of each method it sent.
  void summary(uint32_t nodes) {
    std::lock_guard<std::mutex> g(mu_);
    for (uint32_t n = 0; n < nodes; ++n) {
      std::map<std::string, int> count;
      for (const auto& [node, m] : seen_)
        if (node == n) ++count[m];
      std::string line;
      for (const auto& [m, c] : count) line += " " + m + "=" + std::to_string(c);
      printf("node %u callbacks:%s\n", n, line.empty() ? " none" : line.c_str());
    }
  }
  bool wait_for(uint32_t node, const std::string& method, clock_type::time_point deadline) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_until(l, deadline, [&] {
      for (const auto& [n, m] : seen_)
        if (n == node && m == method) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<uint32_t, std::string>> seen_;
  std::ofstream file_;
};

// What the callback threads hand to the sender thread, so that no callback
// handler waits on a daemon.
struct outgoing {
  uint32_t to;
  bool failed;  // BlockStateNotifyFailed instead of BlockStateChange
  common::BlockStateChangeRequest change;
  uint64_t token;
};

struct control_plane {
  std::mutex db_mu;  // guards db and tag
  tools::cluster_db db;
  uint64_t tag = 1;
  recorder rec;
  std::vector<std::unique_ptr<service::GoCpp::Stub>> stubs;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::optional<int64_t>> init_code;  // last init answer per node; driver thread only

  std::mutex out_mu;
  std::condition_variable out_cv;
  std::deque<outgoing> out;
  bool stopping = false;

  control_plane(std::vector<tools::node_entry> nodes, const std::string& record)
      : db(std::move(nodes)), rec(record) {}

  uint64_t next_tag() {
    std::lock_guard<std::mutex> g(db_mu);
    return tag++;
  }
};

class callback_service final : public callback::CppGo::Service {
 public:
  callback_service(control_plane& cp, uint32_t node) : cp_(cp), node_(node) {}

  grpc::Status NodeDownNotify(grpc::ServerContext*, const common::NodeDownNotifyRequest* r, common::Empty*) override {
    cp_.rec.add(node_, "NodeDownNotify", r->tag(),
                "node=" + std::to_string(r->node()) + " type=" + std::to_string(r->notify_type()));
    return grpc::Status::OK;
  }
  grpc::Status BlockStateNotify(grpc::ServerContext*, const common::BlockStateNotifyRequest* r,
                                common::Empty*) override {
    common::BlockStateChangeRequest change;
    bool ok;
    {
      std::lock_guard<std::mutex> g(cp_.db_mu);
      ok = cp_.db.apply_proposal(*r, change);
    }
    cp_.rec.add(node_, "BlockStateNotify", r->tag(),
                "dev_id=" + std::to_string(r->block_state().dev_id()) + " token=" + std::to_string(r->token()) +
                    (ok ? " applied version=" + std::to_string(change.version()) : " refused"));
    std::lock_guard<std::mutex> g(cp_.out_mu);
    if (ok) {
      for (uint32_t i = 0; i < cp_.stubs.size(); ++i) cp_.out.push_back({i, false, change, r->token()});
    } else {
      cp_.out.push_back({node_, true, {}, r->token()});
    }
    cp_.out_cv.notify_all();
    return grpc::Status::OK;
  }
  grpc::Status BlockStateOpComplete(grpc::ServerContext*, const common::BlockStateOpCompleteRequest* r,
                                    common::Empty*) override {
    cp_.rec.add(node_, "BlockStateOpComplete", r->tag(),
                "op_id=" + std::to_string(r->op_id()) + " status=" + std::to_string(r->status()));
    return grpc::Status::OK;
  }
  grpc::Status BlockStateCloneComplete(grpc::ServerContext*, const common::BlockCloneCompleteResponse* r,
                                       common::Empty*) override {
    cp_.rec.add(node_, "BlockStateCloneComplete", r->tag(),
                "op_id=" + std::to_string(r->op_id()) + " status=" + std::to_string(r->status()));
    return grpc::Status::OK;
  }
  grpc::Status BlockReady(grpc::ServerContext*, const common::Empty* r, common::Empty*) override {
    cp_.rec.add(node_, "BlockReady", r->tag(), "");
    return grpc::Status::OK;
  }
  grpc::Status RaiseAlert(grpc::ServerContext*, const common::Alert* r, common::Empty*) override {
    cp_.rec.add(node_, "RaiseAlert", r->tag(), "type=" + std::to_string(r->alert_type()));
    return grpc::Status::OK;
  }
  grpc::Status ClearAlert(grpc::ServerContext*, const common::Alert* r, common::Empty*) override {
    cp_.rec.add(node_, "ClearAlert", r->tag(), "type=" + std::to_string(r->alert_type()));
    return grpc::Status::OK;
  }

 private:
  control_plane& cp_;
  const uint32_t node_;
};

std::unique_ptr<grpc::ClientContext> call_context() {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  return c;
}

void sender(control_plane& cp) {
  for (;;) {
    outgoing o;
    {
      std::unique_lock<std::mutex> l(cp.out_mu);
      cp.out_cv.wait(l, [&] { return cp.stopping || !cp.out.empty(); });
      if (cp.out.empty()) return;
      o = std::move(cp.out.front());
      cp.out.pop_front();
    }
    common::Empty rep;
    auto ctx = call_context();
    grpc::Status st;
    if (o.failed) {
      common::Generic g;
      g.set_num(o.token);
      g.set_tag(cp.next_tag());
      st = cp.stubs[o.to]->BlockStateNotifyFailed(ctx.get(), g, &rep);
      printf("node %u: BlockStateNotifyFailed token=%lu -> %s\n", o.to, (unsigned long)o.token,
             st.ok() ? "ok" : st.error_message().c_str());
    } else {
      o.change.set_tag(cp.next_tag());
      st = cp.stubs[o.to]->BlockStateChange(ctx.get(), o.change, &rep);
      printf("node %u: BlockStateChange dev_id=%lu version=%lu -> %s\n", o.to,
             (unsigned long)o.change.block_state().dev_id(), (unsigned long)o.change.version(),
             st.ok() ? "ok" : st.error_message().c_str());
    }
  }
}

// Runs one step on one daemon; returns false when the step failed (RPC
// failure or a code other than the expected one).
bool run_on(control_plane& cp, const tools::step& s, uint32_t n) {
  auto& stub = *cp.stubs[n];
  auto ctx = call_context();
  grpc::Status st;
  int64_t code = 0;
  bool has_code = true;
  std::string extra;
  if (s.verb == "init_check") {
    common::BlockInitCheckRequest req;
    {
      std::lock_guard<std::mutex> g(cp.db_mu);
      req = cp.db.init_check_request(n, cp.tag++);
    }
    common::DiskError rep;
    st = stub.BlockInitCheck(ctx.get(), req, &rep);
    code = rep.disk_error();
  } else if (s.verb == "init") {
    common::BlockInitRequest req;
    {
      std::lock_guard<std::mutex> g(cp.db_mu);
      req = cp.db.init_request(n, cp.tag++);
    }
    common::DiskError rep;
    st = stub.BlockInit(ctx.get(), req, &rep);
    code = rep.disk_error();
    if (st.ok()) cp.init_code[n] = code;
    extra = " version=" + std::to_string(req.version()) + " nodes=" + std::to_string(req.num_nodes()) +
            " base_dir=" + req.base_dir();
  } else if (s.verb == "node_up") {
    has_code = false;
    for (uint32_t about = 0; about < cp.stubs.size() && st.ok(); ++about) {
      common::NodeRequestWithConfig req;
      {
        std::lock_guard<std::mutex> g(cp.db_mu);
        req = cp.db.node_up(about, cp.tag++);
      }
      common::Empty rep;
      auto c = call_context();
      st = stub.NodeUp(c.get(), req, &rep);
      extra += " " + std::to_string(about) + "@v" + std::to_string(req.version());
    }
  } else if (s.verb == "stats") {
    common::NodeStat req, rep;
    req.set_tag(cp.next_tag());
    st = stub.NodeStatGet(ctx.get(), req, &rep);
    code = rep.ret();
    extra = " volumes=" + std::to_string(rep.num_vols()) + " nodes=" + std::to_string(rep.num_nodes()) +
            " net_stats=" + std::to_string(rep.net_stats_size()) + " pools=" + std::to_string(rep.pool_stats_size());
    if (st.ok()) {
      common::StorageLoad lreq;
      common::StorageLoadResponse lrep;
      lreq.set_tag(cp.next_tag());
      auto c = call_context();
      st = stub.StorageLoadGet(c.get(), lreq, &lrep);
      extra += " load_ret=" + std::to_string(lrep.ret()) + " pending_io=" + std::to_string(lrep.pending_io());
    }
  } else if (s.verb == "volume_create") {
    uint64_t dev = 0, size = 0;
    tools::parse_u64(s.args[0], dev);
    tools::parse_u64(s.args[1], size);
    common::BlockState v;
    {
      std::lock_guard<std::mutex> g(cp.db_mu);
      auto it = cp.db.volumes().find(dev);
      if (it != cp.db.volumes().end()) v = it->second;
      else cp.db.add_volume(dev, size, v);
      v.set_tag(cp.tag++);
    }
    common::DiskError rep;
    st = stub.BlockCreate(ctx.get(), v, &rep);
    code = rep.disk_error();
    extra = " dev_id=" + std::to_string(dev) + " version=" + std::to_string(v.version());
  } else if (s.verb == "wait_callback") {
    uint64_t ms = 0;
    tools::parse_u64(s.args[1], ms);
    bool got = cp.rec.wait_for(n, s.args[0], clock_type::now() + std::chrono::milliseconds(ms));
    printf("step line %d: node %u %s %s\n", s.line, n, s.args[0].c_str(), got ? "received" : "NOT received in time");
    return got;
  } else if (s.verb == "await_ready") {
    uint64_t ms = 0;
    tools::parse_u64(s.args[0], ms);
    if (cp.init_code[n] != 0) {
      printf("step line %d: node %u has no running engine (init %s): no ready callback expected\n", s.line, n,
             cp.init_code[n] ? std::to_string(*cp.init_code[n]).c_str() : "not sent");
      return true;
    }
    bool got = cp.rec.wait_for(n, "BlockReady", clock_type::now() + std::chrono::milliseconds(ms));
    printf("step line %d: node %u engine ready callback %s\n", s.line, n, got ? "received" : "NOT received in time");
    return got;
  } else if (s.verb == "uninit") {
    has_code = false;
    common::BlockUninitRequest req;
    req.set_shutdown(true);
    req.set_tag(cp.next_tag());
    common::Empty rep;
    st = stub.BlockUninit(ctx.get(), req, &rep);
  }
  if (!st.ok()) {
    printf("step line %d: node %u %s: RPC failed: %d %s\n", s.line, n, s.verb.c_str(), st.error_code(),
           st.error_message().c_str());
    return false;
  }
  std::string codes = has_code ? " code=" + std::to_string(code) : "";
  bool ok = !s.expect || (has_code && code == *s.expect);
  printf("step line %d: node %u %s ->%s%s%s\n", s.line, n, s.verb.c_str(), codes.c_str(), extra.c_str(),
         ok ? "" : (" (expected " + std::to_string(*s.expect) + ")").c_str());
  return ok;
}

std::string slurp(const std::string& path, bool& ok) {
  std::ifstream f(path);
  ok = static_cast<bool>(f);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: tq-cp [--cluster DIR] [--scenario FILE] [--step LINE]... [--record FILE] [--connect-ms N]\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string dir = getenv("TQ_CLUSTER_DIR") ? getenv("TQ_CLUSTER_DIR") : "";
  std::string scenario_text, record;
  uint64_t connect_ms = 20000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    bool ok = true;
    if (a == "--cluster") dir = v;
    else if (a == "--scenario") scenario_text += slurp(v, ok) + "\n";
    else if (a == "--step") scenario_text += v + "\n";
    else if (a == "--record") record = v;
    else if (a == "--connect-ms") ok = tools::parse_u64(v, connect_ms) && connect_ms <= 600000;
    else usage();
    if (!ok) {
      fprintf(stderr, "tq-cp: cannot use %s %s\n", a.c_str(), v.c_str());
      return 2;
    }
  }
  bool ok = false;
  std::string nodes_text = slurp(dir + "/cluster.nodes", ok);
  std::vector<tools::node_entry> nodes;
  std::string err = ok ? tools::parse_nodes(nodes_text, nodes) : "cannot read " + dir + "/cluster.nodes";
  if (!err.empty()) {
    fprintf(stderr, "tq-cp: %s\n", err.c_str());
    return 2;
  }
  std::vector<tools::step> steps;
  err = tools::parse_scenario(scenario_text, static_cast<uint32_t>(nodes.size()), steps);
  if (!err.empty()) {
    fprintf(stderr, "tq-cp: scenario %s\n", err.c_str());
    return 2;
  }

  control_plane cp(nodes, record);
  // The callback servers must run before any daemon has something to say.
  std::vector<std::unique_ptr<callback_service>> services;
  std::vector<std::unique_ptr<grpc::Server>> servers;
  for (const auto& n : nodes) {
    services.push_back(std::make_unique<callback_service>(cp, n.id));
    grpc::ServerBuilder b;
    b.SetMaxReceiveMessageSize(20971520);
    b.AddListeningPort("localhost:" + std::to_string(n.callback_port), grpc::InsecureServerCredentials());
    b.RegisterService(services.back().get());
    servers.push_back(b.BuildAndStart());
    if (!servers.back()) {
      fprintf(stderr, "tq-cp: cannot serve callbacks on port %u\n", n.callback_port);
      return 1;
    }
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(20971520);
    auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(n.service_port),
                                        grpc::InsecureChannelCredentials(), args);
    cp.channels.push_back(ch);
    cp.stubs.push_back(service::GoCpp::NewStub(ch));
  }
  printf("control plane: %zu nodes, callbacks served, cluster version %lu\n", nodes.size(),
         (unsigned long)cp.db.version());
  cp.init_code.assign(nodes.size(), std::nullopt);
  std::thread send_thread(sender, std::ref(cp));

  int rc = 0;
  auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(connect_ms);
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    if (!cp.channels[i]->WaitForConnected(deadline)) {
      printf("node %u: daemon not reachable on 127.0.0.1:%u\n", i, nodes[i].service_port);
      rc = 1;
    }
  }
  for (const auto& s : steps) {
    if (rc) break;
    for (uint32_t n = 0; n < nodes.size(); ++n)
      if ((s.all || s.node == n) && !run_on(cp, s, n)) rc = 1;
  }
  {
    std::lock_guard<std::mutex> g(cp.out_mu);
    cp.stopping = true;
    cp.out_cv.notify_all();
  }
  send_thread.join();
  cp.rec.summary(static_cast<uint32_t>(nodes.size()));
  printf("control plane: cluster version %lu, %zu volumes; %s\n", (unsigned long)cp.db.version(),
         cp.db.volumes().size(), rc ? "a step failed" : "all steps done");
  for (auto& s : servers) s->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return rc;
}
