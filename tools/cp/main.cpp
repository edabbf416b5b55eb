// tq-cp: the control-plane stand-in. Keeps the cluster database, serves the
// callback service of every node (one server per node's callback port, so a
// callback is known by the node that sent it), and drives the daemons
// through their control-plane service from a scenario.
// Usage: tq-cp [--cluster DIR] [--scenario FILE] [--step "LINE"]...
//              [--record FILE] [--connect-ms N] [--option NAME=VALUE]...
//              [--external-node MSG_PORT]... [--pool-type ext4|btrfs]
//              [--pools-down NODE]... [--sw-version NODE=A.B.C.D]... [--stdin]
// DIR (default $TQ_CLUSTER_DIR) holds "cluster.nodes" from tq-cluster.
// --option: a runtime option every BlockInit carries.
// --external-node: one more node of the cluster, after the launcher's, that
// runs no daemon here (a test process with a messenger of its own at
// tcp://127.0.0.1:MSG_PORT): the daemons learn it from BlockInit and NodeUp,
// the stand-in sends it nothing.
// --pool-type: the type of every node's pool (ext4, the default, or btrfs).
// --pools-down: the node's pools are reported down in every node record
// (BlockInit, node events): the node starts as a storage head.
// --sw-version: the software version the node is announced with (its
// record in BlockInit and node events) instead of this build's own; a node
// below 2.1.0.0 turns the write_proxy capability off for the cluster.
// --stdin: after the given steps, run further step lines read from standard
// input until it ends; each is followed by "step done: rc=<0|1> <line>".
// Cluster changes reach each daemon in the order of their versions, whichever
// thread sends them (the steps, the changes callbacks make, the catch-up);
// an init carries the database as it stands when the init is built, and
// the changes made after that reach the daemon once its init is answered.
// Every step and every callback is printed on standard output; callbacks are
// also appended to --record as "callback node=<i> method=<M> tag=<t> ...".
// A NodeDownNotify prints "... about=<node> type=warning|mark_down"; the
// first mark-down of a node marks it down in the database with a new cluster
// version and sends NodeDown to every daemon still up ("mark down: node <n>
// version <v>"), as the control plane does for every node change.
// volume_add_node starts a replica add as the control plane does: the set's
// new node list (and new pool list) becomes its members and the nodes being
// added, with this node and its pool last (and the set's source nodes when
// given); the volume's coordinator drives the copy and at its end proposes
// node list := new node list, which tq-cp applies as any proposal.
// volume_cancel_add V S calls off the add of set S of volume V: its new
// nodes, new pools and source nodes are emptied, and the coordinator
// cancels the add.
// volume_remove_node V N [set=S] takes node N out of the members of set S
// of volume V (its daemon releases its replica).
// A snapshot the daemons made (the snapshot step) is recorded as a volume
// attached nowhere whose parent is the volume and whose sets list the nodes
// that made their copy; BlockCreate of it goes to every daemon not marked
// down, and later inits carry it.
// The cluster-change steps (domain, option, volume_*, node_rejoin) do the same from the scenario:
// a new version in the database ("step line L: <verb> ... version <v>"),
// then the change to every daemon not marked down, one line per daemon. A
// daemon marked down and started again since (init answered 0) is sent the
// changes too. node_rejoin N marks N up again: after N's init and ready it
// goes to N first and then to the others (the order of a node's return);
// sent before N's init it goes to the others only, and N learns it from its
// init and node_up.
// node_restart N [MS] brings a restarted daemon of node N back in one step,
// whenever the cluster marks it down: init_check, init with the cluster as
// the database holds it now, its ready callback (within MS, 60000 by
// default), then N's up event, sent to N first and then to every other
// daemon: a rejoin with a new version when the database holds N down (the
// mark-down landed before or during the step), at the database's version
// when it holds N up (the daemon came back before any mark-down). Every
// daemon takes that one event: a node event moves each replica a daemon
// serves to the event's version, so an event that reached N alone would
// leave N's replicas at a version the others' never reach (they would wait
// for it). A mark-down that lands while the step ends is caught by one
// more rejoin.
// A node the database holds down whose daemon still runs the engine it was
// given before the mark-down (it was stopped, or cut off, or its restart
// was answered just before the mark-down landed) is behind the cluster: the
// stand-in looks at such nodes once a second (NodeStatGet) and, when the
// engine answers, catches the node up with a rejoin that goes to it first
// ("catch up: node <n> ...").
// Exit status: 0 when every step ran (and every expect= held), 1 otherwise,
// 2 on bad usage or input.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <iostream>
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
  // How many callbacks arrived so far: a mark for wait_for.
  size_t size() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_.size();
  }
  // An operation's completion as a node reported it (a snapshot's with the
  // nodes that made their copy).
  void completed(uint32_t node, uint64_t op_id, int64_t status, std::vector<uint32_t> nodes = {}) {
    std::lock_guard<std::mutex> g(mu_);
    completions_[{node, op_id}] = status;
    completion_nodes_[{node, op_id}] = std::move(nodes);
    cv_.notify_all();
  }
  // The nodes a completion named; none when it named none or has not come.
  std::vector<uint32_t> completion_nodes(uint32_t node, uint64_t op_id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = completion_nodes_.find({node, op_id});
    return it == completion_nodes_.end() ? std::vector<uint32_t>{} : it->second;
  }
  // Waits for the completion of op_id from node; its status, if it came.
  std::optional<int64_t> wait_completion(uint32_t node, uint64_t op_id, clock_type::time_point deadline) {
    std::unique_lock<std::mutex> l(mu_);
    std::optional<int64_t> got;
    cv_.wait_until(l, deadline, [&] {
      auto it = completions_.find({node, op_id});
      if (it != completions_.end()) got = it->second;
      return got.has_value();
    });
    return got;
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
  // Waits for a callback of `method` from `node` among those that arrived
  // after the first `from`.
  bool wait_for(uint32_t node, const std::string& method, clock_type::time_point deadline, size_t from = 0) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_until(l, deadline, [&] {
      for (size_t i = from; i < seen_.size(); ++i)
        if (seen_[i].first == node && seen_[i].second == method) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<uint32_t, std::string>> seen_;
  std::map<std::pair<uint32_t, uint64_t>, int64_t> completions_;
  std::map<std::pair<uint32_t, uint64_t>, std::vector<uint32_t>> completion_nodes_;
  std::ofstream file_;
};

// Cluster changes reach each daemon in the order of their versions, as the
// control plane's own calls do: a change takes a ticket per daemon when it
// takes its version (under db_mu), and goes to a daemon only once every
// change ticketed before it for that daemon has gone there. Changes are
// sent from the sender thread (those that callbacks make), the driver
// thread and the catch-up thread; without the tickets one of them could
// overtake an older change on its way to a daemon, which then saw the
// cluster's version go back. A thread never waits for a turn while it
// holds another, so turns cannot wait on each other in a circle.
class delivery_order {
 public:
  // Before any change: one line of tickets per daemon.
  void init(size_t daemons) {
    next_.assign(daemons, 0);
    serving_.assign(daemons, 0);
  }
  // With db_mu held, as the change takes its version.
  uint64_t take(uint32_t daemon) { return next_.at(daemon)++; }
  // Blocks until every change ticketed for `daemon` before `t` went there.
  void wait_turn(uint32_t daemon, uint64_t t) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return serving_.at(daemon) == t; });
  }
  // The change of ticket `t`, whose turn it was, went to `daemon`.
  void done(uint32_t daemon, uint64_t t) {
    std::lock_guard<std::mutex> g(mu_);
    if (serving_.at(daemon) != t) {
      fprintf(stderr, "tq-cp: change %lu to node %u done out of turn (serving %lu)\n", (unsigned long)t, daemon,
              (unsigned long)serving_[daemon]);
      abort();
    }
    ++serving_[daemon];
    cv_.notify_all();
  }

 private:
  std::vector<uint64_t> next_;  // guarded by the control plane's db_mu
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint64_t> serving_;  // guarded by mu_
};

// A change's tickets, one per daemon it goes to, used by the thread that
// sends it: send(i, call) waits for daemon i's turn, makes the call and ends
// the turn. A daemon whose call was never made gets its turn ended when
// this goes out of scope, so that the later changes to it still go.
class turns {
 public:
  explicit turns(delivery_order& order) : order_(order) {}
  turns(const turns&) = delete;
  turns& operator=(const turns&) = delete;
  ~turns() {
    for (auto& [daemon, ticket] : pending_) {
      order_.wait_turn(daemon, ticket);
      order_.done(daemon, ticket);
    }
  }
  // With db_mu held.
  void take(uint32_t daemon) { pending_.emplace_back(daemon, order_.take(daemon)); }
  template <class F>
  void send(uint32_t daemon, F&& call) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->first != daemon) continue;
      const uint64_t ticket = it->second;
      pending_.erase(it);
      order_.wait_turn(daemon, ticket);
      call();
      order_.done(daemon, ticket);
      return;
    }
    call();  // no ticket taken for it: a call outside the order
  }

 private:
  delivery_order& order_;
  std::vector<std::pair<uint32_t, uint64_t>> pending_;
};

// What the callback threads hand to the sender thread, so that no callback
// handler waits on a daemon. The items of a change (one per daemon) are
// queued under db_mu with their tickets.
struct outgoing {
  enum kind_type { change_kind, failed_kind, node_down_kind };
  uint32_t to = 0;
  kind_type kind = change_kind;
  common::BlockStateChangeRequest change;  // change_kind
  uint64_t token = 0;                      // change_kind, failed_kind
  common::NodeRequest node;                // node_down_kind
  std::optional<uint64_t> ticket;          // change_kind, node_down_kind: its turn at `to`
};

struct control_plane {
  std::mutex db_mu;  // guards db and tag; taken before out_mu
  tools::cluster_db db;
  uint64_t tag = 1;
  delivery_order order;
  recorder rec;
  std::vector<std::unique_ptr<service::GoCpp::Stub>> stubs;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::optional<int64_t>> init_code;  // last init answer per node; driver thread only
  std::vector<size_t> init_mark;                  // callbacks seen before the last init; driver thread only
  // Per daemon: started again (init answered 0) while the database holds it
  // marked down. Such a daemon runs an engine that knows the cluster, so
  // changes reach it while it is still down there. Guarded by db_mu.
  std::vector<bool> back;
  // Per daemon: its last init was answered 0 (an engine runs unless the
  // daemon died since). Guarded by db_mu.
  std::vector<bool> engine_given;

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
  // Hands items to the sender thread. Called with db_mu held.
  void queue(std::vector<outgoing> items) {
    if (items.empty()) return;
    std::lock_guard<std::mutex> g(out_mu);
    for (outgoing& o : items) out.push_back(std::move(o));
    out_cv.notify_all();
  }
  // The same for the items of one change, which has just taken its version:
  // each goes out in its turn at its daemon. Called with db_mu held.
  void queue_change(std::vector<outgoing> items) {
    for (outgoing& o : items) o.ticket = order.take(o.to);
    queue(std::move(items));
  }
  // Whether daemon i is sent cluster changes: not marked down, or started
  // again since. Called with db_mu held.
  bool reachable(uint32_t i) const { return db.state(i) != common::NODE_DOWN || (i < back.size() && back[i]); }
  // The daemons that cluster changes go to, but `except`. Called with db_mu held.
  std::vector<uint32_t> reachable_daemons(std::optional<uint32_t> except = std::nullopt) const {
    std::vector<uint32_t> r;
    for (uint32_t i = 0; i < stubs.size(); ++i)
      if (reachable(i) && except != i) r.push_back(i);
    return r;
  }
};

class callback_service final : public callback::CppGo::Service {
 public:
  callback_service(control_plane& cp, uint32_t node) : cp_(cp), node_(node) {}

  // A daemon's messenger warns about a peer that misses heartbeats, or asks
  // (on every tick until the peer is down) to mark it down. Only the first
  // mark-down of a node changes the database; the reporter must itself be
  // up, so a daemon that was marked down cannot take others with it.
  grpc::Status NodeDownNotify(grpc::ServerContext*, const common::NodeDownNotifyRequest* r, common::Empty*) override {
    const bool mark = r->notify_type() == common::NODE_DOWN_NOTIFY_TYPE_MARK_DOWN;
    const char* type = mark ? "mark_down"
                       : r->notify_type() == common::NODE_DOWN_NOTIFY_TYPE_WARN ? "warning"
                                                                               : "unknown";
    std::optional<common::NodeRequest> down;
    std::string outcome;
    {
      std::lock_guard<std::mutex> g(cp_.db_mu);
      if (r->node() >= cp_.db.nodes().size()) {
        outcome = " ignored (no such node)";
      } else if (mark && cp_.db.state(node_) == common::NODE_DOWN) {
        outcome = " ignored (reporter is down)";
      } else if (mark) {
        down = cp_.db.node_down(r->node(), cp_.tag++);
        outcome = down ? " marked_down version=" + std::to_string(down->version()) : " already_down";
        if (down) {
          if (r->node() < cp_.back.size()) cp_.back[r->node()] = false;
          // Queued with its version, in the order of versions.
          std::vector<outgoing> items;
          for (uint32_t i : cp_.reachable_daemons()) {
            outgoing o;
            o.to = i;
            o.kind = outgoing::node_down_kind;
            o.node = *down;
            items.push_back(std::move(o));
          }
          cp_.queue_change(std::move(items));
        }
      }
    }
    cp_.rec.add(node_, "NodeDownNotify", r->tag(),
                "about=" + std::to_string(r->node()) + " type=" + type + outcome);
    if (down) printf("mark down: node %u version %lu\n", r->node(), (unsigned long)down->version());
    return grpc::Status::OK;
  }
  grpc::Status BlockStateNotify(grpc::ServerContext*, const common::BlockStateNotifyRequest* r,
                                common::Empty*) override {
    common::BlockStateChangeRequest change;
    bool ok;
    // Nodes marked down are not sent the change: a call to a dead daemon
    // would hold the one sender (and every live node's change behind it)
    // until its deadline; a node that comes back learns the state at init,
    // and the changes after its init.
    {
      std::lock_guard<std::mutex> g(cp_.db_mu);
      ok = cp_.db.apply_proposal(*r, change);
      std::vector<outgoing> items;
      if (ok) {
        for (uint32_t i : cp_.reachable_daemons()) {
          outgoing o;
          o.to = i;
          o.change = change;
          o.token = r->token();
          items.push_back(std::move(o));
        }
        cp_.queue_change(std::move(items));
      } else {
        outgoing o;
        o.to = node_;
        o.kind = outgoing::failed_kind;
        o.token = r->token();
        items.push_back(std::move(o));
        cp_.queue(std::move(items));
      }
    }
    cp_.rec.add(node_, "BlockStateNotify", r->tag(),
                "dev_id=" + std::to_string(r->block_state().dev_id()) + " token=" + std::to_string(r->token()) +
                    (ok ? " applied version=" + std::to_string(change.version()) : " refused"));
    return grpc::Status::OK;
  }
  grpc::Status BlockStateOpComplete(grpc::ServerContext*, const common::BlockStateOpCompleteRequest* r,
                                    common::Empty*) override {
    cp_.rec.add(node_, "BlockStateOpComplete", r->tag(),
                "op_id=" + std::to_string(r->op_id()) + " status=" + std::to_string(r->status()));
    cp_.rec.completed(node_, r->op_id(), r->status());
    return grpc::Status::OK;
  }
  grpc::Status BlockStateCloneComplete(grpc::ServerContext*, const common::BlockCloneCompleteResponse* r,
                                       common::Empty*) override {
    std::string nodes;
    for (uint32_t n : r->nodes()) nodes += (nodes.empty() ? "" : ",") + std::to_string(n);
    cp_.rec.add(node_, "BlockStateCloneComplete", r->tag(),
                "op_id=" + std::to_string(r->op_id()) + " status=" + std::to_string(r->status()) +
                    " nodes=" + (nodes.empty() ? "none" : nodes));
    cp_.rec.completed(node_, r->op_id(), r->status(), std::vector<uint32_t>(r->nodes().begin(), r->nodes().end()));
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
  // A daemon restarted by the launcher comes back on the same port: calls
  // wait (within the deadline) for the channel to reconnect.
  c->set_wait_for_ready(true);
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
    if (o.ticket) cp.order.wait_turn(o.to, *o.ticket);
    common::Empty rep;
    auto ctx = call_context();
    grpc::Status st;
    if (o.kind == outgoing::node_down_kind) {
      o.node.set_tag(cp.next_tag());
      st = cp.stubs[o.to]->NodeDown(ctx.get(), o.node, &rep);
      printf("node %u: NodeDown about=%u version=%lu -> %s\n", o.to, o.node.node(), (unsigned long)o.node.version(),
             st.ok() ? "ok" : st.error_message().c_str());
    } else if (o.kind == outgoing::failed_kind) {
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
    if (o.ticket) cp.order.done(o.to, *o.ticket);
  }
}

// The quiesce and snapshot steps (run_on's verbs of the volume's hold and
// copies): false when the step is not one of them. A command the daemon
// took (reply 0) is awaited through its completion, whose status is the
// code.
bool run_snapshot_step(control_plane& cp, const tools::step& s, uint32_t n, grpc::Status& st, int64_t& code,
                       std::string& extra, bool& timed_out) {
  auto& stub = *cp.stubs[n];
  auto ctx = call_context();
  uint64_t dev = 0;
  tools::parse_u64(s.args[0], dev);
  // The taken command's completion becomes the code; none in time is a timeout.
  auto await_completion = [&](uint64_t op_id, int seconds) {
    const std::optional<int64_t> status =
        cp.rec.wait_completion(n, op_id, clock_type::now() + std::chrono::seconds(seconds));
    if (status)
      code = *status;
    else
      timed_out = true;
  };
  if (s.verb == "quiesce") {
    common::BlockQuiesceRequest req;
    uint64_t seconds = 0;
    tools::parse_u64(s.args[1], seconds);
    req.set_volume(dev);
    req.set_timeout_sec(seconds);
    req.set_quiesce(true);
    for (size_t i = 2; i < s.args.size(); ++i) {
      const size_t eq = s.args[i].find('=');
      const std::string k = s.args[i].substr(0, eq), v = s.args[i].substr(eq + 1);
      if (k == "path") req.set_mount_path(v);
      else if (k == "id") req.set_quiesce_id(v);
    }
    req.set_tag(cp.next_tag());
    req.set_op_id(req.tag());  // the tag is unique: it names the operation too
    common::GenericInt rep;
    st = stub.BlockQuiesce(ctx.get(), req, &rep);
    extra = " dev_id=" + std::to_string(dev) + " seconds=" + std::to_string(seconds) + " op_id=" +
            std::to_string(req.op_id());
    code = rep.num();
    if (st.ok() && rep.num() == 0) await_completion(req.op_id(), 60);
    return true;
  }
  if (s.verb == "snapshot") {
    uint64_t snap = 0;
    tools::parse_u64(s.args[1], snap);
    common::BlockStateCloneRequest req;
    req.set_global_id(snap);
    req.set_readonly(true);
    for (size_t i = 2; i < s.args.size(); ++i) {
      const size_t eq = s.args[i].find('=');
      const std::string k = s.args[i].substr(0, eq), v = s.args[i].substr(eq + 1);
      if (k == "path") req.set_mount_path(v);
      else if (k == "id") req.set_quiesce_id(v);
      else if (k == "ro") req.set_readonly(v == "1");
      else if (k == "freeze") req.set_freezefs(v == "1");
    }
    {
      std::lock_guard<std::mutex> g(cp.db_mu);
      auto it = cp.db.volumes().find(dev);
      if (it != cp.db.volumes().end()) *req.mutable_block_state() = it->second;
      else req.mutable_block_state()->set_dev_id(dev);
      req.set_tag(cp.tag++);
    }
    req.set_op_id(req.tag());  // the tag is unique: it names the operation too
    common::Empty rep;
    st = stub.BlockStateClone(ctx.get(), req, &rep);
    extra = " dev_id=" + std::to_string(dev) + " snap=" + std::to_string(snap) + " op_id=" +
            std::to_string(req.op_id());
    code = 0;
    if (!st.ok()) return true;
    await_completion(req.op_id(), 120);
    if (!timed_out && code == 0) {
      const std::vector<uint32_t> nodes = cp.rec.completion_nodes(n, req.op_id());
      common::BlockState recorded;
      std::vector<uint32_t> live;
      turns order(cp.order);
      {
        std::lock_guard<std::mutex> g(cp.db_mu);
        if (!cp.db.add_snapshot(dev, snap, req.readonly(), nodes, recorded)) {
          extra += " (already recorded)";
          return true;
        }
        live = cp.reachable_daemons();
        for (uint32_t to : live) order.take(to);
      }
      // The daemons learn the snapshot as a volume: a node its record lists
      // holds it (a replica add may restore from it, or start from it).
      std::string made;
      for (uint32_t m : nodes) made += (made.empty() ? "" : ",") + std::to_string(m);
      extra += " recorded version=" + std::to_string(recorded.version()) + " nodes=" + (made.empty() ? "all" : made);
      for (uint32_t to : live) {
        recorded.set_tag(cp.next_tag());
        auto cctx = call_context();
        common::DiskError rep;
        grpc::Status cst;
        order.send(to, [&] { cst = cp.stubs[to]->BlockCreate(cctx.get(), recorded, &rep); });
        printf("node %u: BlockCreate dev_id=%lu version=%lu -> %s\n", to, (unsigned long)snap,
               (unsigned long)recorded.version(),
               !cst.ok() ? cst.error_message().c_str() : std::to_string(rep.disk_error()).c_str());
      }
    }
    return true;
  }
  if (s.verb == "restore") {
    uint64_t snap = 0;
    tools::parse_u64(s.args[1], snap);
    common::BlockRestoreRequest req;
    req.set_volume(dev);
    req.set_snap(snap);
    req.set_tag(cp.next_tag());
    req.set_op_id(req.tag());
    common::GenericInt rep;
    st = stub.BlockRestore(ctx.get(), req, &rep);
    extra = " dev_id=" + std::to_string(dev) + " snap=" + std::to_string(snap) + " op_id=" +
            std::to_string(req.op_id());
    code = rep.num();
    if (st.ok() && rep.num() == 0) await_completion(req.op_id(), 120);
    return true;
  }
  if (s.verb == "unquiesce") {
    common::BlockQuiesceRequest req;
    req.set_volume(dev);
    req.set_tag(cp.next_tag());
    common::GenericInt rep;
    st = stub.BlockUnquiesce(ctx.get(), req, &rep);
    code = rep.num();
    extra = " dev_id=" + std::to_string(dev);
    return true;
  }
  return false;
}

bool node_restart(control_plane& cp, const tools::step& s, uint32_t n);

// Runs one step on one daemon; returns false when the step failed (RPC
// failure or a code other than the expected one).
bool run_on(control_plane& cp, const tools::step& s, uint32_t n) {
  auto& stub = *cp.stubs[n];
  auto ctx = call_context();
  grpc::Status st;
  int64_t code = 0;
  bool has_code = true;
  std::string extra;
  if (s.verb == "node_restart") return node_restart(cp, s, n);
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
    // The init carries the database at its version: a change made after it
    // was built goes to the daemon once the init is answered (sent during
    // the init, it would find no engine and be lost there).
    turns order(cp.order);
    {
      std::lock_guard<std::mutex> g(cp.db_mu);
      req = cp.db.init_request(n, cp.tag++);
      order.take(n);
    }
    common::DiskError rep;
    cp.init_mark[n] = cp.rec.size();
    order.send(n, [&] { st = stub.BlockInit(ctx.get(), req, &rep); });
    code = rep.disk_error();
    if (st.ok()) cp.init_code[n] = code;
    if (st.ok()) {
      // Only a daemon the database holds down counts as started again; one
      // that was never marked down keeps its place as it is.
      std::lock_guard<std::mutex> g(cp.db_mu);
      cp.back[n] = code == 0 && cp.db.state(n) == common::NODE_DOWN;
      cp.engine_given[n] = code == 0;
    }
    extra = " version=" + std::to_string(req.version()) + " nodes=" + std::to_string(req.num_nodes()) +
            " base_dir=" + req.base_dir();
  } else if (s.verb == "node_up") {
    has_code = false;
    // Every node of the cluster but those marked down (they stay down).
    for (uint32_t about = 0; st.ok(); ++about) {
      common::NodeRequestWithConfig req;
      turns order(cp.order);
      {
        std::lock_guard<std::mutex> g(cp.db_mu);
        if (about >= cp.db.nodes().size()) break;
        if (cp.db.state(about) == common::NODE_DOWN) {
          extra += " " + std::to_string(about) + "@down";
          continue;
        }
        req = cp.db.node_up(about, cp.tag++);
        order.take(n);
      }
      common::Empty rep;
      auto c = call_context();
      order.send(n, [&] { st = stub.NodeUp(c.get(), req, &rep); });
      extra += " " + std::to_string(about) + "@v" + std::to_string(req.version());
    }
  } else if (s.verb == "stats") {
    common::NodeStat req, rep;
    req.set_tag(cp.next_tag());
    st = stub.NodeStatGet(ctx.get(), req, &rep);
    code = rep.ret();
    extra = " volumes=" + std::to_string(rep.num_vols()) + " nodes=" + std::to_string(rep.num_nodes()) +
            " net_stats=" + std::to_string(rep.net_stats_size()) + " pools=" + std::to_string(rep.pool_stats_size());
    // Bytes exchanged with each node, as "net<i>=<sent>/<received>".
    for (int i = 0; i < rep.net_stats_size(); ++i)
      extra += " net" + std::to_string(i) + "=" + std::to_string(rep.net_stats(i).bytes_sent()) + "/" +
               std::to_string(rep.net_stats(i).bytes_received());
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
    tools::cluster_db::volume_shape shape;
    for (size_t i = 2; i < s.args.size(); ++i) {
      const size_t eq = s.args[i].find('=');
      const std::string k = s.args[i].substr(0, eq), val = s.args[i].substr(eq + 1);
      uint64_t x = 0;
      tools::parse_u64(val, x);
      if (k == "stripe") shape.stripe_size = x;
      else if (k == "aggr") shape.aggregation = val == "basic" ? common::AGGR_TYPE_BASIC : common::AGGR_TYPE_NONE;
      else if (k == "sets") shape.sets = static_cast<uint32_t>(x);
      else if (k == "replicas") shape.replicas = static_cast<uint32_t>(x);
      else if (k == "mount") shape.mounted_on = static_cast<uint32_t>(x);
      else if (k == "ro") shape.readonly = x != 0;
      else if (k == "journal") shape.log_data = x != 0;
      else if (k == "async") shape.async_io = x != 0;
      else if (k == "early_ack") shape.early_ack_threshold = static_cast<int32_t>(std::min<uint64_t>(x, 100));
      else if (k == "flush")
        shape.flush_mode = val == "delayed" ? common::FLUSH_MODE_DELAYED
                           : val == "skip"  ? common::FLUSH_MODE_SKIP
                                            : common::FLUSH_MODE_STRICT;
    }
    common::BlockState v;
    turns order(cp.order);
    {
      std::lock_guard<std::mutex> g(cp.db_mu);
      auto it = cp.db.volumes().find(dev);
      if (it != cp.db.volumes().end()) v = it->second;
      else cp.db.add_volume(dev, size, shape, v);
      v.set_tag(cp.tag++);
      order.take(n);
    }
    common::DiskError rep;
    order.send(n, [&] { st = stub.BlockCreate(ctx.get(), v, &rep); });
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
    bool got = cp.rec.wait_for(n, "BlockReady", clock_type::now() + std::chrono::milliseconds(ms), cp.init_mark[n]);
    printf("step line %d: node %u engine ready callback %s\n", s.line, n, got ? "received" : "NOT received in time");
    return got;
  } else if (s.verb == "ping") {
    uint64_t about = 0;
    tools::parse_u64(s.args[0], about);
    common::PingRequest req;
    req.set_node_id(static_cast<int32_t>(about));
    req.set_tag(cp.next_tag());
    req.set_op_id(req.tag());  // the tag is unique: it names the operation too
    common::GenericInt rep;
    st = stub.Ping(ctx.get(), req, &rep);
    if (st.ok() && rep.num() != 0) {
      // Refused before it started: no completion comes.
      code = rep.num();
      extra = " node=" + std::to_string(about) + " refused";
    } else if (st.ok()) {
      // The reply only says the ping started; its outcome is the completion.
      const std::optional<int64_t> status =
          cp.rec.wait_completion(n, req.op_id(), clock_type::now() + std::chrono::seconds(30));
      extra = " node=" + std::to_string(about) + " reply=" + std::to_string(rep.num()) + " op_id=" +
              std::to_string(req.op_id());
      if (!status) {
        printf("step line %d: node %u ping ->%s NOT completed in time\n", s.line, n, extra.c_str());
        return false;
      }
      code = *status;
    }
  } else if (s.verb == "device_status") {
    uint64_t dev = 0;
    tools::parse_u64(s.args[0], dev);
    common::DeviceStatusGetRequest req;
    common::DeviceStatusGetResponse rep;
    req.set_id(dev);
    req.set_num_statuses(16);
    req.set_tag(cp.next_tag());
    st = stub.DeviceStatusGet(ctx.get(), req, &rep);
    code = rep.disk_error();
    extra = " dev_id=" + std::to_string(dev) + " statuses=" + std::to_string(rep.statuses_size());
    // Per set: how many current nodes, then its state and which nodes it
    // holds as current and as next, reads from and writes to, and the
    // blocks its resyncs wrote to each node.
    auto list = [](const google::protobuf::RepeatedField<uint32_t>& nodes) {
      std::string l;
      for (uint32_t x : nodes) l += (l.empty() ? "" : ",") + std::to_string(x);
      return l.empty() ? std::string("none") : l;
    };
    for (int i = 0; i < rep.statuses_size(); ++i) {
      const common::BlockStatus& b = rep.statuses(i);
      const std::string set = " set" + std::to_string(i);
      const char* state = b.state() == common::BLOCK_STATE_CLEAN           ? "clean"
                          : b.state() == common::BLOCK_STATE_RESYNC        ? "resync"
                          : b.state() == common::BLOCK_STATE_RESYNC_FAILED ? "resync_failed"
                                                                           : "invalid";
      extra += set + "_curr=" + std::to_string(b.num_curr_nodes()) + set + "_state=" + state;
      extra += set + "_nodes=" + list(b.curr_nodes()) + set + "_next=" + list(b.next_nodes());
      extra += set + "_read=" + list(b.read_nodes()) + set + "_write=" + list(b.write_nodes());
      // Blocks a resync wrote to each listed node (node:count).
      std::string resynced;
      for (const common::NodeValuePair& p : b.resync_blocks())
        if (p.node() != ~uint32_t(0))
          resynced += (resynced.empty() ? "" : ",") + std::to_string(p.node()) + ":" + std::to_string(p.value());
      extra += set + "_resynced=" + (resynced.empty() ? std::string("none") : resynced);
    }
  } else if (s.verb == "scan_start") {
    common::ScanStart req;
    common::DiskError rep;
    req.set_resume(!s.args.empty());
    req.set_tag(cp.next_tag());
    st = stub.DeviceScanStart(ctx.get(), req, &rep);
    code = rep.disk_error();
  } else if (s.verb == "scan_stop") {
    common::ScanStop req;
    common::DiskError rep;
    req.set_pause(!s.args.empty());
    req.set_tag(cp.next_tag());
    st = stub.DeviceScanStop(ctx.get(), req, &rep);
    code = rep.disk_error();
  } else if (s.verb == "scan_status") {
    has_code = false;
    common::Empty req;
    common::ScanStatus rep;
    req.set_tag(cp.next_tag());
    st = stub.DeviceScanStatus(ctx.get(), req, &rep);
    // The files are YAML: each goes on one line, its lines joined by '|'.
    auto one_line = [](std::string t) {
      while (!t.empty() && t.back() == '\n') t.pop_back();
      for (char& c : t)
        if (c == '\n') c = '|';
      return t.empty() ? std::string("none") : t;
    };
    extra = " last=" + one_line(rep.lastscan()) + " running=" + one_line(rep.running());
  } else if (bool timed_out = false; run_snapshot_step(cp, s, n, st, code, extra, timed_out)) {
    if (timed_out) {
      printf("step line %d: node %u %s ->%s NOT completed in time\n", s.line, n, s.verb.c_str(), extra.c_str());
      return false;
    }
  } else if (s.verb == "uninit") {
    has_code = false;
    common::BlockUninitRequest req;
    req.set_shutdown(true);
    req.set_tag(cp.next_tag());
    common::Empty rep;
    {
      std::lock_guard<std::mutex> g(cp.db_mu);
      cp.engine_given[n] = false;
    }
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

bool run_cluster(control_plane& cp, const tools::step& s);

// A rejoin of node n that goes to n first: its engine runs and knows the
// cluster, only older.
bool rejoin_self_first(control_plane& cp, const tools::step& s, uint32_t n) {
  {
    std::lock_guard<std::mutex> g(cp.db_mu);
    if (n < cp.back.size()) cp.back[n] = true;
  }
  tools::step r = s;
  r.verb = "node_rejoin";
  r.cluster = true;
  r.all = false;
  r.args = {std::to_string(n)};
  return run_cluster(cp, r);
}

// The catch-up of nodes whose engine outlived their mark-down (see the
// head of the file); runs on a thread of its own until `stopping`.
void catch_up(control_plane& cp) {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(cp.out_mu);
      if (cp.out_cv.wait_for(l, std::chrono::seconds(1), [&] { return cp.stopping; })) return;
    }
    std::vector<uint32_t> held;
    {
      std::lock_guard<std::mutex> g(cp.db_mu);
      for (uint32_t i = 0; i < cp.stubs.size() && i < cp.back.size(); ++i)
        if (cp.db.state(i) == common::NODE_DOWN && !cp.back[i] && cp.engine_given[i]) held.push_back(i);
    }
    for (uint32_t n : held) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
      common::NodeStat req, rep;
      req.set_tag(cp.next_tag());
      // A stopped or dead daemon does not answer; a restarted one has no
      // engine until its init.
      if (!cp.stubs[n]->NodeStatGet(&ctx, req, &rep).ok() || rep.ret() != 0) continue;
      printf("catch up: node %u runs its engine while marked down: rejoined\n", n);
      tools::step s;
      if (!rejoin_self_first(cp, s, n)) printf("catch up: node %u: rejoin not taken by every daemon\n", n);
    }
  }
}

// node_restart: the steps a restarted daemon needs, in the order the
// timing of its mark-down calls for (see the head of the file).
bool node_restart(control_plane& cp, const tools::step& s, uint32_t n) {
  auto sub = [&](const char* verb, std::vector<std::string> args, std::optional<int64_t> expect) {
    tools::step t = s;
    t.verb = verb;
    t.args = std::move(args);
    t.expect = expect;
    return run_on(cp, t, n);
  };
  if (!sub("init_check", {}, 0) || !sub("init", {}, 0)) return false;
  if (!sub("await_ready", {s.args.empty() ? std::string("60000") : s.args[0]}, std::nullopt)) return false;
  bool up_sent = false;
  for (int round = 0; round < 4; ++round) {
    bool down;
    {
      // Its engine runs and knows the cluster from its init: it takes its
      // up event first, as a node that comes back does, then the others.
      std::lock_guard<std::mutex> g(cp.db_mu);
      down = cp.db.state(n) == common::NODE_DOWN;
    }
    if (down || !up_sent) {
      if (!rejoin_self_first(cp, s, n)) return false;
      up_sent = true;
    }
    std::lock_guard<std::mutex> g(cp.db_mu);
    if (cp.db.state(n) != common::NODE_DOWN) {
      printf("step line %d: node %u restarted: up at version %lu\n", s.line, n, (unsigned long)cp.db.version());
      return true;
    }
  }
  printf("step line %d: node %u restarted but marked down again each time\n", s.line, n);
  return false;
}

// Runs a cluster change once: the database takes it with a new version, then
// every daemon not marked down is sent it, here on the driver thread so that
// the step ends only when each has answered. False when any send failed.
bool run_cluster(control_plane& cp, const tools::step& s) {
  common::DomainStateChangeNotifyRequest domain;
  common::RuntimeConfigChangeRequest option;
  common::BlockStateChangeRequest change;
  common::NodeRequestWithConfig rejoin;
  const bool volume = s.verb.rfind("volume_", 0) == 0;
  // A rejoining node is up again in the database, with a new version. When
  // its daemon was started again since its mark-down (init, ready), the
  // node itself learns it here too, first, as every node does from the one
  // change: its own up event lets it take part (its coordinator goes live,
  // its messenger sends its requests, its replicas take the new version)
  // before the others start their resyncs toward it. Otherwise (rejoin
  // before init) the others learn it here and the node from its own init
  // and node_up.
  std::optional<uint32_t> rejoining;
  std::vector<uint32_t> live;
  uint64_t version;
  std::string what;
  turns order(cp.order);
  {
    std::lock_guard<std::mutex> g(cp.db_mu);
    if (volume) {
      uint64_t dev = 0, value = 0;
      tools::parse_u64(s.args[0], dev);
      tools::parse_u64(s.args[1], value);
      const uint64_t op_id = cp.tag++;  // unique: it names the operation
      if (s.verb == "volume_add_node") {
        // A replica add starts: the node joins the set's new nodes; the
        // coordinator of the volume drives the copy to it.
        uint32_t set = 0, pool = static_cast<uint32_t>(value);
        std::vector<uint32_t> sources;
        for (size_t i = 2; i < s.args.size(); ++i) {
          const size_t eq = s.args[i].find('=');
          const std::string k = s.args[i].substr(0, eq), v = s.args[i].substr(eq + 1);
          uint64_t x = 0;
          if (k == "sources") tools::parse_node_list(v, sources);
          else if (tools::parse_u64(v, x) && k == "set") set = static_cast<uint32_t>(x);
          else if (k == "pool") pool = static_cast<uint32_t>(x);
        }
        const std::string err =
            cp.db.add_node_to_set(dev, set, static_cast<uint32_t>(value), pool, sources, op_id, change);
        if (!err.empty()) {
          printf("step line %d: volume_add_node: %s\n", s.line, err.c_str());
          return false;
        }
        what = "volume_add_node " + s.args[0] + " " + s.args[1] + " set " + std::to_string(set) + " pool " +
               std::to_string(pool) + " op_id " + std::to_string(op_id);
      } else if (s.verb == "volume_remove_node") {
        // The control plane moves a replica off a node: it leaves the set.
        uint32_t set = 0;
        uint64_t x = 0;
        if (s.args.size() > 2 && tools::parse_u64(s.args[2].substr(4), x)) set = static_cast<uint32_t>(x);
        const std::string err = cp.db.remove_node_from_set(dev, set, static_cast<uint32_t>(value), op_id, change);
        if (!err.empty()) {
          printf("step line %d: volume_remove_node: %s\n", s.line, err.c_str());
          return false;
        }
        what = "volume_remove_node " + s.args[0] + " " + s.args[1] + " set " + std::to_string(set) + " op_id " +
               std::to_string(op_id);
      } else if (s.verb == "volume_cancel_add") {
        // The control plane calls the set's add off: its add lists are
        // emptied; the coordinator cancels the running add.
        const std::string err = cp.db.cancel_add(dev, static_cast<uint32_t>(value), op_id, change);
        if (!err.empty()) {
          printf("step line %d: volume_cancel_add: %s\n", s.line, err.c_str());
          return false;
        }
        what = "volume_cancel_add " + s.args[0] + " set " + s.args[1] + " op_id " + std::to_string(op_id);
      } else if (!cp.db.change_volume(dev, op_id, [&](common::BlockState& b) {
        if (s.verb == "volume_move") b.set_mounted_on(s.args[1] == "none" ? 0xFFFFFFFFu : static_cast<uint32_t>(value));
        else if (s.verb == "volume_resize") b.set_size(value);
        else b.set_no_device(value != 0);
      }, change)) {
        printf("step line %d: %s: no volume %lu\n", s.line, s.verb.c_str(), (unsigned long)dev);
        return false;
      } else {
        what = s.verb + " " + s.args[0] + " " + s.args[1] + " op_id " + std::to_string(op_id);
      }
    } else if (s.verb == "node_rejoin") {
      uint64_t about = 0;
      tools::parse_u64(s.args[0], about);
      rejoining = static_cast<uint32_t>(about);
      rejoin = cp.db.node_up(*rejoining, 0);
      what = "node_rejoin " + s.args[0];
    } else if (s.verb == "domain") {
      domain = cp.db.domain_change(
          s.args[0], s.args[1] == "active" ? common::DOMAIN_STATE_ACTIVE : common::DOMAIN_STATE_INACTIVE, 0);
      what = "domain " + s.args[0] + " " + s.args[1];
    } else {
      const size_t eq = s.args[0].find('=');
      uint64_t value = 0;
      tools::parse_u64(s.args[0].substr(eq + 1), value);
      option = cp.db.option_change(s.args[0].substr(0, eq), value, 0);
      what = "option " + s.args[0];
    }
    version = cp.db.version();
    const bool self_too = rejoining && *rejoining < cp.back.size() && cp.back[*rejoining];
    if (self_too) live.push_back(*rejoining);
    for (uint32_t i : cp.reachable_daemons(rejoining)) live.push_back(i);
    for (uint32_t i : live) order.take(i);
  }
  printf("step line %d: %s version %lu\n", s.line, what.c_str(), (unsigned long)version);
  bool ok = true;
  for (uint32_t n : live) {
    auto ctx = call_context();
    common::Empty rep;
    grpc::Status st;
    order.send(n, [&] {
      if (volume) {
        change.set_tag(cp.next_tag());
        st = cp.stubs[n]->BlockStateChange(ctx.get(), change, &rep);
      } else if (rejoining) {
        rejoin.set_tag(cp.next_tag());
        st = cp.stubs[n]->NodeUp(ctx.get(), rejoin, &rep);
      } else if (s.verb == "domain") {
        domain.set_tag(cp.next_tag());
        st = cp.stubs[n]->DomainStateChange(ctx.get(), domain, &rep);
      } else {
        option.set_tag(cp.next_tag());
        st = cp.stubs[n]->RuntimeConfigChange(ctx.get(), option, &rep);
      }
    });
    // The daemon answers an error in the reply's message.
    const bool sent = st.ok() && (rep.msg().empty() || rep.msg() == "0");
    printf("node %u: %s version=%lu -> %s\n", n,
           volume       ? "BlockStateChange"
           : rejoining  ? "NodeUp"
           : s.verb == "domain" ? "DomainStateChange"
                                : "RuntimeConfigChange",
           (unsigned long)version, !st.ok() ? st.error_message().c_str() : sent ? "ok" : rep.msg().c_str());
    if (!sent) ok = false;
  }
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
          "usage: tq-cp [--cluster DIR] [--scenario FILE] [--step LINE]... [--record FILE] [--connect-ms N]\n"
          "             [--option NAME=VALUE]... [--external-node MSG_PORT]... [--pool-type ext4|btrfs]\n"
          "             [--pools-down NODE]... [--sw-version NODE=A.B.C.D]... [--stdin]\n");
  exit(2);
}

// "NODE=A.B.C.D", each part 0..255.
bool parse_sw_version(const std::string& v, uint32_t& node, dm::sw_version& out) {
  const auto eq = v.find('=');
  uint64_t n = 0;
  if (eq == std::string::npos || !tools::parse_u64(v.substr(0, eq), n) || n >= 64) return false;
  uint8_t* parts[4] = {&out.major, &out.minor, &out.revision, &out.patch};
  size_t at = eq + 1;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = i < 3 ? v.find('.', at) : v.size();
    uint64_t x = 0;
    if (dot == std::string::npos || !tools::parse_u64(v.substr(at, dot - at), x) || x > 255) return false;
    *parts[i] = static_cast<uint8_t>(x);
    at = dot + 1;
  }
  out.build = 0;
  node = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string dir = getenv("TQ_CLUSTER_DIR") ? getenv("TQ_CLUSTER_DIR") : "";
  std::string scenario_text, record;
  uint64_t connect_ms = 20000;
  bool from_stdin = false;
  std::vector<std::pair<std::string, uint64_t>> options;
  std::vector<uint16_t> external;
  common::PoolType pool_type = common::POOLTYPE_EXT4;
  std::vector<uint32_t> pools_down;
  std::vector<std::pair<uint32_t, dm::sw_version>> versions;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--stdin") {
      from_stdin = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    bool ok = true;
    if (a == "--cluster") dir = v;
    else if (a == "--scenario") scenario_text += slurp(v, ok) + "\n";
    else if (a == "--step") scenario_text += v + "\n";
    else if (a == "--record") record = v;
    else if (a == "--connect-ms") ok = tools::parse_u64(v, connect_ms) && connect_ms <= 600000;
    else if (a == "--option") {
      auto eq = v.find('=');
      uint64_t value = 0;
      ok = eq != std::string::npos && eq > 0 && eq < 64 && tools::parse_u64(v.substr(eq + 1), value);
      if (ok) options.emplace_back(v.substr(0, eq), value);
    } else if (a == "--external-node") {
      uint64_t port = 0;
      ok = tools::parse_u64(v, port) && port >= 1 && port <= 65535 && external.size() < 16;
      if (ok) external.push_back(static_cast<uint16_t>(port));
    } else if (a == "--pool-type") {
      ok = v == "ext4" || v == "btrfs";
      pool_type = v == "btrfs" ? common::POOLTYPE_BTRFS : common::POOLTYPE_EXT4;
    } else if (a == "--pools-down") {
      uint64_t node = 0;
      ok = tools::parse_u64(v, node) && node < 64;
      if (ok) pools_down.push_back(static_cast<uint32_t>(node));
    } else if (a == "--sw-version") {
      uint32_t node = 0;
      dm::sw_version sw;
      ok = parse_sw_version(v, node, sw);
      if (ok) versions.emplace_back(node, sw);
    } else usage();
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
  // Steps go to the daemons only: the launcher's nodes.
  const uint32_t daemons = static_cast<uint32_t>(nodes.size());
  std::vector<tools::step> steps;
  err = tools::parse_scenario(scenario_text, daemons, steps);
  if (!err.empty()) {
    fprintf(stderr, "tq-cp: scenario %s\n", err.c_str());
    return 2;
  }

  std::vector<tools::node_entry> all_nodes = nodes;
  for (uint16_t port : external) {
    tools::node_entry e = tools::make_node(static_cast<uint32_t>(all_nodes.size()), 1024, "/nonexistent");
    e.service_port = e.callback_port = 0;
    e.msg_port = port;
    all_nodes.push_back(e);
  }
  control_plane cp(all_nodes, record);
  for (const auto& [name, value] : options) cp.db.set_option(name, value);
  cp.db.set_pool_type(pool_type);
  for (uint32_t node : pools_down) {
    if (node >= nodes.size() || !cp.db.set_pool_down(node, true)) {
      fprintf(stderr, "tq-cp: --pools-down %u names no daemon of the cluster\n", node);
      return 2;
    }
  }
  for (const auto& [node, sw] : versions) {
    if (!cp.db.set_sw_version(node, sw)) {
      fprintf(stderr, "tq-cp: --sw-version %u names no node of the cluster\n", node);
      return 2;
    }
  }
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
  printf("control plane: %zu nodes (%zu external), callbacks served, cluster version %lu\n", all_nodes.size(),
         external.size(), (unsigned long)cp.db.version());
  cp.init_code.assign(nodes.size(), std::nullopt);
  cp.init_mark.assign(nodes.size(), 0);
  cp.back.assign(nodes.size(), false);
  cp.engine_given.assign(nodes.size(), false);
  cp.order.init(nodes.size());
  std::thread send_thread(sender, std::ref(cp));
  std::thread catch_up_thread(catch_up, std::ref(cp));

  int rc = 0;
  auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(connect_ms);
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    if (!cp.channels[i]->WaitForConnected(deadline)) {
      printf("node %u: daemon not reachable on 127.0.0.1:%u\n", i, nodes[i].service_port);
      rc = 1;
    }
  }
  auto run_steps = [&](const std::vector<tools::step>& list) {
    int r = 0;
    for (const auto& s : list) {
      if (r) break;
      if (s.cluster) {
        if (!run_cluster(cp, s)) r = 1;
        continue;
      }
      for (uint32_t n = 0; n < daemons; ++n)
        if ((s.all || s.node == n) && !run_on(cp, s, n)) r = 1;
    }
    return r;
  };
  if (rc == 0) rc = run_steps(steps);
  // Further steps from a driving test, one line at a time; each is answered
  // whatever the earlier ones gave, so that the test never waits in vain.
  for (std::string line; from_stdin && std::getline(std::cin, line);) {
    std::vector<tools::step> more;
    err = tools::parse_scenario(line, daemons, more);
    int r = err.empty() ? run_steps(more) : 1;
    if (!err.empty()) printf("step refused: %s\n", err.c_str());
    printf("step done: rc=%d %s\n", r, line.c_str());
    if (r) rc = 1;
  }
  {
    std::lock_guard<std::mutex> g(cp.out_mu);
    cp.stopping = true;
    cp.out_cv.notify_all();
  }
  send_thread.join();
  catch_up_thread.join();
  cp.rec.summary(static_cast<uint32_t>(nodes.size()));
  printf("control plane: cluster version %lu, %zu volumes; %s\n", (unsigned long)cp.db.version(),
         cp.db.volumes().size(), rc ? "a step failed" : "all steps done");
  for (auto& s : servers) s->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return rc;
}
