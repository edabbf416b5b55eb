/*
 * Serves the control plane's gRPC requests by checking each message, converting it to the engine's
 * own types and calling the running engine. Handlers share a frame that puts the thread online for
 * RCU where the engine is used, turns exceptions into log lines and returns an OK RPC status;
 * refusals travel inside the reply. BlockInit installs the engine in ds_context, where the other
 * handlers look it up. Extent I/O also depends on the shared memory segment that ShmOpProcess
 * attaches and publishes for ExtentReadWrite. RunServer prepares the callback and monitor before
 * the server starts taking requests.
 */
#include "control/service.h"

#include <limits.h>
#include <linux/magic.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <thread>

#include "control/convert.h"  // before block_api.h: its block_state_change record
#include "control/block_api.h"
#include "control/callback.h"
#include "control/engine/repl_context.h"
#include "control/engine/runtime_config.h"
#include "control/system_monitor.h"
#include "runtime/dprintf.h"
#include "runtime/tq_rcu.h"
#include "runtime/tq_thread.h"
#include "trace/tq_grpc_server_tp.h"

namespace {

// Upper bounds on counts that size what a handler builds. Replication sets
// per volume: a volume of 1 PiB in 1 GiB sets stays below it. Extents per
// difference query: one reply must fit the largest message (about 20 bytes
// each).
constexpr uint64_t max_statuses = 1024;
// 1u << 20 is 1048576 extents; at about 20 bytes each that makes a reply of some 20 MiB.
constexpr uint64_t max_diff_extents = 1u << 20;

// RCU online for the span of a handler, offline on every way out.
class rcu_online {
 public:
  // Handlers run on threads that gRPC creates, so registration cannot be done once at start-up: it
  // is ensured on every entry, and before the thread goes online.
  rcu_online() {
    tq::rcu::ensure_thread_registered();
    tq::rcu::thread_online();
  }
  ~rcu_online() { tq::rcu::thread_offline(); }
  rcu_online(const rcu_online&) = delete;
  rcu_online& operator=(const rcu_online&) = delete;
};

// The frame's last steps: whatever happens in the body, the reply keeps
// the tag and the RPC status is OK.
template <class Body>
grpc::Status run(const char* method, Body&& body) {
  // Fields set before a throw stay in the reply, which is why handlers set the tag early. Only
  // exceptions derived from std::exception stop here.
  try {
    body();
  } catch (const std::exception& e) {
    LOG_ERROR("%s: request failed: %s", method, e.what());
  }
  return grpc::Status::OK;
}

template <class Body>
grpc::Status run_online(const char* method, Body&& body) {
  // Constructed before the body and destroyed after it, so engine pointers read from ds_context
  // are used wholly inside the online span, on the exception path too.
  rcu_online online;
  return run(method, std::forward<Body>(body));
}

// The running engine, or null with a WARN line naming the method.
repl::Context* engine(const char* method) {
  // Read once per request: a handler keeps this pointer to its end, so a BlockInit that installs
  // another engine meanwhile cannot split one request over two engines.
  repl::Context* ctx = ds_context.get();
  if (!ctx) LOG_WARN("%s: no engine is running", method);
  return ctx;
}

tq::Status node_id_checked(uint64_t value, net::node_id& out) { return node_id_from_message(value, out); }

// The methods whose reply has no code field (common::Empty) report a refusal
// with its code as the reply's text, so that the control plane learns of it;
// a request that was taken leaves the text empty.
void set_code_text(common::Empty* rep, tq::Status s) {
  if (!s.is_ok()) rep->set_msg(std::to_string(s.value()));
}

// A refused request of such a method: the code as the text and an ERROR line
// naming the method (the check that refused it may have said why).
void refuse(const char* method, common::Empty* rep, tq::Status s) {
  LOG_ERROR("%s: request refused: %d", method, s.value());
  set_code_text(rep, s);
}

// The running engine for such a method, or null with no_engine as the
// reply's text (and engine()'s WARN line).
repl::Context* engine_or_text(const char* method, common::Empty* rep) {
  repl::Context* ctx = engine(method);
  if (!ctx) set_code_text(rep, GoCppServiceImpl::no_engine);
  return ctx;
}

// File systems whose entries are views of the kernel's state: nothing the
// daemon stores may go there.
bool on_kernel_fs(const std::string& path) {
  struct statfs fs;
  // A failing statfs counts as "not a kernel file system". The answer concerns the file system
  // that holds the path, so for a device node it is the one its directory entry lies on, not what
  // is stored on the device.
  if (statfs(path.c_str(), &fs) != 0) return false;
  // The type of f_type differs between platforms; the cast gives it one unsigned type to compare
  // with the magic numbers.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case SECURITYFS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Tests go from cheap to costly: the text of the path first, then what it names, then the file
// system under it. An empty path passes if it is optional, but an optional path that is given must
// meet every rule. The word in what only labels the log lines.
tq::Status check_storage_path(const std::string& path, const char* what, storage_path kind, bool required) {
  if (path.empty() && !required) return tq::Status::ok;
  // Paths are printed cut short: a refused one may be as long as a message.
  const int shown = 256;
  // A required path that is empty is refused here, with the same message as a relative one.
  if (path.empty() || path[0] != '/') {
    LOG_ERROR("%s '%.*s' is not an absolute path", what, shown, path.c_str());
    return tq::Status::invalid_value;
  }
  // PATH_MAX counts the closing null byte, so a path of exactly PATH_MAX characters is already too
  // long.
  if (path.size() >= PATH_MAX) {
    LOG_ERROR("%s of %zu bytes is longer than a path may be", what, path.size());
    return tq::Status::invalid_value;
  }
  if (tq::Status s = check_path_from_message(path, what); !s.is_ok()) return s;
  const char* expected = kind == storage_path::directory ? "directory" : "block device or regular file";
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as a directory. Any failure, be
  // it a missing entry or a directory that may not be searched, is treated as not existing.
  const bool exists = stat(path.c_str(), &st) == 0;
  const bool fits = exists && (kind == storage_path::directory ? S_ISDIR(st.st_mode)
                                                                : S_ISBLK(st.st_mode) || S_ISREG(st.st_mode));
  if (!fits) {
    LOG_ERROR("%s '%.*s' is not an existing %s", what, shown, path.c_str(), expected);
    return tq::Status::invalid_value;
  }
  if (on_kernel_fs(path)) {
    LOG_ERROR("%s '%.*s' lies on a kernel file system, not on storage", what, shown, path.c_str());
    return tq::Status::invalid_value;
  }
  return tq::Status::ok;
}

tq::Status check_base_dir(const std::string& dir) {
  return check_storage_path(dir, "base directory", storage_path::directory, true);
}

tq::Status check_storage_paths(const config::Storage& storage) {
  using k = storage_path;
  // The write log and the timestamp files of a node that stores data live in
  // its metadata directory ("/log" would be the root's otherwise).
  const bool stores_data = !storage.pool_info.empty();
  // Rules differ per path: base_dir is always needed, base_dir_md only when the node has pools,
  // and the journal device never. The first refusal ends the check, so the log names one path at a
  // time.
  if (tq::Status s = check_storage_path(storage.base_dir, "base_dir", k::directory, true); !s.is_ok()) return s;
  if (tq::Status s = check_storage_path(storage.base_dir_md, "base_dir_md", k::directory, stores_data); !s.is_ok())
    return s;
  if (tq::Status s = check_storage_path(storage.journal_device, "journal_dev", k::device, false); !s.is_ok())
    return s;
  for (size_t i = 0; i < storage.pool_info.size(); ++i) {
    const config::pool_info& p = storage.pool_info[i];
    // The table holds references to the strings of this pool, so it is valid only within this
    // round of the loop. All four paths are optional.
    const struct {
      const char* field;
      const std::string& path;
      k kind;
    } fields[] = {{"base_dir", p.base_dir, k::directory},
                  {"data_pool path", p.data_pool.path, k::device},
                  {"metadata path", p.metadata.path, k::device},
                  {"journal path", p.journal.path, k::device}};
    for (const auto& f : fields) {
      // Builds the label for the log, for example "pool 0 journal path" for the first pool's
      // journal.
      const std::string what = "pool " + std::to_string(i) + " " + f.field;
      if (tq::Status s = check_storage_path(f.path, what.c_str(), f.kind, false); !s.is_ok()) return s;
    }
  }
  return tq::Status::ok;
}

// ---- start-up and checks ----------------------------------------------------

grpc::Status GoCppServiceImpl::BlockInitCheck(grpc::ServerContext*, const common::BlockInitCheckRequest* req,
                                              common::DiskError* rep) {
  // Uses run() and not run_online(): this check works from the request alone and never looks up
  // the engine.
  return run("BlockInitCheck", [&] {
    tracepoint(tq_grpc_server, BlockInitCheck, req->tag(), req->version(), req->identity(), req->base_dir().c_str());
    rep->set_tag(req->tag());
    if (tq::Status s = check_base_dir(req->base_dir()); !s.is_ok()) {
      rep->set_disk_error(s.value());
      return;
    }
    rep->set_disk_error(block_init_check(req->version(), net::node_id(req->identity()), req->base_dir()));
  });
}

grpc::Status GoCppServiceImpl::BlockInit(grpc::ServerContext*, const common::BlockInitRequest* req,
                                         common::DiskError* rep) {
  return run_online("BlockInit", [&] {
    rep->set_tag(req->tag());
    // The second argument says whether the node stores data. Here that follows from the request
    // having data pools, whereas RuntimeConfigChange takes it from a field of its own.
    runtime_config options = RuntimeConfig_2_runtime_config(req->rt_conf(), req->data_pool_info_size() > 0);
    cdb::ClusterState state;
    config::Storage storage;
    net::node_id identity;
    // Everything that can be refused is tested before block_init is called, so a bad request has
    // no effect beyond its code in the reply. A new check belongs above that call.
    if (tq::Status s = node_id_checked(req->identity(), identity); !s.is_ok()) {
      rep->set_disk_error(s.value());
      return;
    }
    if (tq::Status s = BlockInitRequest_2_cluster_state(*req, state, storage); !s.is_ok()) {
      rep->set_disk_error(s.value());
      return;
    }
    // The driver has contexts 0 to 10.
    if (req->context_id() > 10) {
      LOG_ERROR("BlockInit: driver context id %u out of range", req->context_id());
      rep->set_disk_error(tq::Status::invalid_value);
      return;
    }
    // The same test as BlockInitCheck's, for every path the engine will use.
    if (tq::Status s = check_storage_paths(storage); !s.is_ok()) {
      rep->set_disk_error(s.value());
      return;
    }
    // The callback object is handed over as the engine's way back to the control plane. It exists
    // by now because RunServer calls Callback::init() before it starts the server.
    auto [status, ctx] = block_init(identity, options, state, storage, req->shm_name(), req->context_id(),
                                    std::static_pointer_cast<ClusterInterface>(tq::Callback::instance()));
    // A refused or failed start leaves the running engine in place.
    if (status == 0) ds_context.install(std::move(ctx));
    rep->set_disk_error(status);
  });
}

grpc::Status GoCppServiceImpl::BlockRepair(grpc::ServerContext*, const common::BlockInitRequest* req,
                                           common::DiskError* rep) {
  return run_online("BlockRepair", [&] {
    rep->set_tag(req->tag());
    // BlockInit derives the second argument from the pool list; a repair passes true whatever the
    // request lists.
    runtime_config options = RuntimeConfig_2_runtime_config(req->rt_conf(), true);
    if (!check_path_from_message(req->base_dir(), "base_dir").is_ok() ||
        !check_path_from_message(req->base_dir_md(), "base_dir_md").is_ok()) {
      rep->set_disk_error(tq::Status::invalid_value);
      return;
    }
    rep->set_disk_error(block_repair(&options, req->base_dir(), req->base_dir_md()));
  });
}

grpc::Status GoCppServiceImpl::DefaultRuntimeConfig(grpc::ServerContext*, const common::Empty* req,
                                                    common::RuntimeConfig* rep) {
  return run_online("DefaultRuntimeConfig", [&] {
    tracepoint(tq_grpc_server, DefaultRuntimeConfig, req->tag());
    // The defaults under their option keys, so that the control plane can
    // show and edit them.
    runtime_config_2_RuntimeConfig(default_runtime_config(), rep);
    // Set last because the conversion above fills this same message, whose tag field must end up
    // holding the request's tag.
    rep->set_tag(req->tag());
  });
}

grpc::Status GoCppServiceImpl::BlockConsistencyCheck(grpc::ServerContext*, const common::Empty* req,
                                                     common::DiskError* rep) {
  return run_online("BlockConsistencyCheck", [&] {
    tracepoint(tq_grpc_server, BlockConsistencyCheck, req->tag());
    rep->set_disk_error(block_consistency_check());
    rep->set_tag(req->tag());
  });
}

grpc::Status GoCppServiceImpl::BlockConsistencyCheckClear(grpc::ServerContext*, const common::Empty* req,
                                                          common::Empty* rep) {
  return run_online("BlockConsistencyCheckClear", [&] {
    tracepoint(tq_grpc_server, BlockConsistencyCheckClear, req->tag());
    block_consistency_check_clear();
    rep->set_tag(req->tag());
  });
}

grpc::Status GoCppServiceImpl::BlockUninit(grpc::ServerContext*, const common::BlockUninitRequest* req,
                                           common::Empty* rep) {
  return run_online("BlockUninit", [&] {
    tracepoint(tq_grpc_server, BlockUninit, req->tag(), req->shutdown());
    // With no engine there is nothing to end, so the request succeeds without a code or a warning.
    // The handler itself leaves ds_context as it is.
    if (repl::Context* ctx = ds_context.get()) block_uninit(*ctx);
    rep->set_tag(req->tag());
  });
}

grpc::Status GoCppServiceImpl::DeviceScanStatus(grpc::ServerContext*, const common::Empty* req,
                                                common::ScanStatus* rep) {
  return run_online("DeviceScanStatus", [&] {
    tracepoint(tq_grpc_server, DeviceScanStatus, req->tag());
    // The engine pointer is passed on untested here, as it is in ClusterDbEventNotify, so the
    // functions that receive it have to accept null.
    rep->set_lastscan(device_scan_last_status(ds_context.get()));
    rep->set_running(device_scan_running_status(ds_context.get()));
  });
}

grpc::Status GoCppServiceImpl::ClusterDbEventNotify(grpc::ServerContext*, const common::ClusterDbEvent* req,
                                                    common::Empty* rep) {
  return run_online("ClusterDbEventNotify", [&] {
    cdb_event(ds_context.get(), get_enum_ClusterDbEvent(req->event()));
    rep->set_tag(req->tag());
  });
}

// ---- volumes ----------------------------------------------------------------

grpc::Status GoCppServiceImpl::BlockBytesUsed(grpc::ServerContext*, const common::BlockBytesUsedRequest* req,
                                              common::BlockBytesUsedResponse* rep) {
  return run_online("BlockBytesUsed", [&] {
    rep->set_tag(req->tag());
    repl::Context* ctx = engine("BlockBytesUsed");
    // The setter returns void, so returning its result sets the code and leaves the body in one
    // statement. The same form is used for early exits in many handlers below.
    if (!ctx) return rep->set_disk_error(no_engine);
    // Starts at 0 because it is sent whatever the call returns: a failure that writes nothing is
    // reported with a size of 0.
    uint64_t bytes = 0;
    rep->set_disk_error(block_bytes_used(*ctx, req->dev_id(), &bytes));
    rep->set_out_size(bytes);
  });
}

grpc::Status GoCppServiceImpl::GetBlockActiveRequests(grpc::ServerContext*, const common::BlockActiveRequest* req,
                                                      common::BlockActiveResponse* rep) {
  return run_online("GetBlockActiveRequests", [&] {
    rep->set_tag(req->tag());
    repl::Context* ctx = engine("GetBlockActiveRequests");
    if (!ctx) return rep->set_disk_error(no_engine);
    tq::ignore(tq::Status(static_cast<int32_t>(block_dump_stats(*ctx))),
               "the dump only goes to the log; the reply carries the request counts");
    tracepoint(tq_grpc_server, GetBlockActiveRequests, req->tag());
    active_requests counts;
    rep->set_disk_error(block_active_requests(&counts));
    rep->add_out_requests()->set_reqt_cnts(counts.reqt_cnts);
  });
}

grpc::Status GoCppServiceImpl::BlockCreate(grpc::ServerContext*, const common::BlockState* req,
                                           common::DiskError* rep) {
  return run_online("BlockCreate", [&] {
    tracepoint(tq_grpc_server, BlockCreate, req->tag());
    rep->set_tag(req->tag());
    block_state_ptr state;
    // Conversion comes before the engine lookup, so a malformed state is reported as such even
    // when no engine runs. The handler owns the converted state, and the engine call below borrows
    // it.
    if (tq::Status s = BlockState_2_block_state(*req, state); !s.is_ok()) return rep->set_disk_error(s.value());
    repl::Context* ctx = engine("BlockCreate");
    if (!ctx) return rep->set_disk_error(no_engine);
    rep->set_disk_error(block_create(*ctx, state.get()));
  });
}

grpc::Status GoCppServiceImpl::BlockMinor(grpc::ServerContext*, const common::BlockOpRequest* req,
                                          common::BlockMinorResponse* rep) {
  return run_online("BlockMinor", [&] {
    rep->set_tag(req->tag());
    block_state_ptr state;
    if (tq::Status s = BlockState_2_block_state(req->block_state(), state); !s.is_ok())
      return rep->set_disk_error(s.value());
    repl::Context* ctx = engine("BlockMinor");
    if (!ctx) return rep->set_disk_error(no_engine);
    // The minor number goes into the reply even when the call fails, so a caller has to read the
    // code first; 0 alone says nothing.
    int minor = 0;
    rep->set_disk_error(block_minor(*ctx, state.get(), &minor));
    rep->set_dev_minor(minor);
  });
}

grpc::Status GoCppServiceImpl::BlockStateClone(grpc::ServerContext*, const common::BlockStateCloneRequest* req,
                                               common::Empty* rep) {
  return run_online("BlockStateClone", [&] {
    rep->set_tag(req->tag());
    // The snapshot's outcome only ever comes through the clone callback: a
    // refused request is completed there at once (when an engine runs to
    // send it), so that the control plane does not wait for it.
    repl::Context* ctx = engine_or_text("BlockStateClone", rep);
    // Reports the refusal twice, in the reply's text and as the operation's completion. Without an
    // engine there is nobody to send the completion, and refuse() replaces the no_engine text
    // already set with invalid_value.
    auto refused = [&] {
      refuse("BlockStateClone", rep, tq::Status::invalid_value);
      if (ctx) ctx->cluster().block_state_clone_complete(req->op_id(), tq::Status::invalid_value, {});
    };
    block_state_ptr state;
    if (!BlockState_2_block_state(req->block_state(), state).is_ok()) return refused();
    tracepoint(tq_grpc_server, BlockStateClone, req->tag(), req->global_id(), req->op_id(), req->mount_path().c_str());
    if (state->mounted_on == net::invalid_node_id) {
      LOG_ERROR("BlockStateClone: volume %lu is not mounted on any node", static_cast<unsigned long>(state->dev_id));
      return refused();
    }
    if (!check_path_from_message(req->mount_path(), "mount_path").is_ok()) return refused();
    // Bounds the list before the vector is built: there are no more valid ids than max_node_ids,
    // so a longer list cannot be meaningful.
    if (req->skip_nodes_size() > static_cast<int>(max_node_ids)) return refused();
    std::vector<net::node_id> skip;
    for (uint32_t n : req->skip_nodes()) {
      net::node_id id;
      if (!node_id_checked(n, id).is_ok()) return refused();
      skip.push_back(id);
    }
    // The missing engine is acted on only here, after every check. A malformed request is thus
    // refused as invalid in any case, and a sound one keeps the no_engine text.
    if (!ctx) return;
    block_state_clone(*ctx, state.get(), req->global_id(), req->op_id(), req->mount_path(), req->readonly(),
                      req->freezefs(), req->quiesce_id(), std::move(skip));
  });
}

grpc::Status GoCppServiceImpl::BlockCanClone(grpc::ServerContext*, const common::BlockCanClone* req,
                                             common::GenericBool* rep) {
  return run_online("BlockCanClone", [&] {
    rep->set_tag(req->tag());
    repl::Context* ctx = engine("BlockCanClone");
    // This reply has no place for a code, so false means either that the volume cannot be cloned
    // or that no engine runs; the WARN line from engine() tells them apart.
    rep->set_value(ctx ? block_can_clone(*ctx, req->dev_id()) : false);
  });
}

grpc::Status GoCppServiceImpl::DeviceScanStart(grpc::ServerContext*, const common::ScanStart* req,
                                               common::DiskError* rep) {
  return run_online("DeviceScanStart", [&] {
    tracepoint(tq_grpc_server, DeviceScanStart, req->tag(), req->resume());
    rep->set_tag(req->tag());
    repl::Context* ctx = engine("DeviceScanStart");
    // Both branches give a plain number, so a missing engine and a refusal by the engine reach the
    // caller through the same field.
    rep->set_disk_error(ctx ? device_scan_start(*ctx, req->resume()).value() : no_engine.value());
  });
}

grpc::Status GoCppServiceImpl::DeviceScanStop(grpc::ServerContext*, const common::ScanStop* req,
                                              common::DiskError* rep) {
  return run_online("DeviceScanStop", [&] {
    tracepoint(tq_grpc_server, DeviceScanStop, req->tag(), req->pause());
    rep->set_tag(req->tag());
    repl::Context* ctx = engine("DeviceScanStop");
    rep->set_disk_error(ctx ? device_scan_stop(*ctx, req->pause()) : int64_t(no_engine.value()));
  });
}

grpc::Status GoCppServiceImpl::BlockStateChange(grpc::ServerContext*, const common::BlockStateChangeRequest* req,
                                                common::Empty* rep) {
  return run_online("BlockStateChange", [&] {
    tracepoint(tq_grpc_server, BlockStateChange, req->tag(), req->block_state().dev_id());
    rep->set_tag(req->tag());
    // The word struct is needed because a function of the same name, called below, hides the type.
    struct block_state_change change;
    if (tq::Status s = BlockStateChangeRequest_2_block_state_change(*req, change); !s.is_ok())
      return refuse("BlockStateChange", rep, s);
    repl::Context* ctx = engine_or_text("BlockStateChange", rep);
    if (!ctx) return;
    // The last of three ways to a code in the reply's text, after a failed conversion and a
    // missing engine. change.state stays owned by this handler, and the engine gets a plain
    // pointer to it.
    if (tq::Status s = block_state_change(*ctx, change.version, change.type, change.state.get(), change.op_id,
                                          change.token, change.flags);
        !s.is_ok())
      refuse("BlockStateChange", rep, s);
  });
}

grpc::Status GoCppServiceImpl::BlockStateNotifyFailed(grpc::ServerContext*, const common::Generic* req,
                                                      common::Empty* rep) {
  return run_online("BlockStateNotifyFailed", [&] {
    tracepoint(tq_grpc_server, BlockStateNotifyFailed, req->tag(), req->num());
    rep->set_tag(req->tag());
    if (repl::Context* ctx = engine_or_text("BlockStateNotifyFailed", rep)) block_state_notify_failed(*ctx, req->num());
  });
}

grpc::Status GoCppServiceImpl::Ping(grpc::ServerContext*, const common::PingRequest* req, common::GenericInt* rep) {
  return run_online("Ping", [&] {
    tracepoint(tq_grpc_server, Ping, req->tag(), static_cast<uint32_t>(req->node_id()), req->op_id());
    rep->set_tag(req->tag());
    repl::Context* ctx = engine("Ping");
    if (!ctx) return rep->set_num(no_engine);
    // The reply says only that the ping was taken; its outcome always comes
    // through the operation's completion, which the control plane waits for.
    // An id outside the node table is a node no snapshot holds.
    rep->set_num(0);
    net::node_id node;
    // The sign is tested before the cast because -1 would turn into 18446744073709551615.
    if (req->node_id() < 0 || !node_id_checked(static_cast<uint64_t>(req->node_id()), node).is_ok()) {
      LOG_ERROR("Ping: node id %d is outside the node table; operation %lu completes with %d", req->node_id(),
                static_cast<unsigned long>(req->op_id()), tq::Status(tq::Status::no_entry).value());
      // Ends the operation the control plane is waiting for; the reply keeps its 0, as the request
      // itself was taken.
      return ctx->cluster().block_state_op_complete(req->op_id(), tq::Status::no_entry);
    }
    ping(*ctx, node, req->op_id());
  });
}

grpc::Status GoCppServiceImpl::MigrateCloudSnap(grpc::ServerContext*, const common::CloudSnapRequest* req,
                                                common::GenericInt* rep) {
  return run_online("MigrateCloudSnap", [&] {
    tracepoint(tq_grpc_server, MigrateCloudSnap, req->tag(), req->source(), req->destination());
    rep->set_tag(req->tag());
    repl::Context* ctx = engine("MigrateCloudSnap");
    rep->set_num(ctx ? block_migrate(*ctx, req->source(), req->destination()).value() : no_engine.value());
  });
}

grpc::Status GoCppServiceImpl::BlockRestore(grpc::ServerContext*, const common::BlockRestoreRequest* req,
                                            common::GenericInt* rep) {
  return run_online("BlockRestore", [&] {
    rep->set_tag(req->tag());
    repl::Context* ctx = engine("BlockRestore");
    rep->set_num(ctx ? block_restore(*ctx, req->volume(), req->snap(), req->op_id()) : no_engine.value());
  });
}

grpc::Status GoCppServiceImpl::BlockQuiesce(grpc::ServerContext*, const common::BlockQuiesceRequest* req,
                                            common::GenericInt* rep) {
  return run_online("BlockQuiesce", [&] {
    rep->set_tag(req->tag());
    // The timeout is wider in the message than in the engine. Without this bound 4294967296
    // seconds would be cut to 0 by the cast below.
    if (!check_path_from_message(req->mount_path(), "mount_path").is_ok() || req->timeout_sec() > UINT32_MAX)
      return rep->set_num(tq::Status::invalid_value);
    repl::Context* ctx = engine("BlockQuiesce");
    if (!ctx) return rep->set_num(no_engine);
    rep->set_num(block_quiesce(*ctx, req->volume(), req->op_id(), req->mount_path(), req->quiesce_id(),
                               static_cast<uint32_t>(req->timeout_sec())));
  });
}

grpc::Status GoCppServiceImpl::BlockUnquiesce(grpc::ServerContext*, const common::BlockQuiesceRequest* req,
                                              common::GenericInt* rep) {
  return run_online("BlockUnquiesce", [&] {
    rep->set_tag(req->tag());
    repl::Context* ctx = engine("BlockUnquiesce");
    rep->set_num(ctx ? block_unquiesce(*ctx, req->volume()) : no_engine.value());
  });
}

grpc::Status GoCppServiceImpl::BlockDiffExtents(grpc::ServerContext*, const common::ExtentGetRequest* req,
                                                common::ExtentGetResponse* rep) {
  return run_online("BlockDiffExtents", [&] {
    rep->set_tag(req->tag());
    // Set up front so that every refusal below answers with a count of 0 and an empty list.
    rep->set_num_extents(0);
    // These limits also make the casts to uint32_t in the engine call exact: a pool id of
    // 4294967295 still passes, the next one is refused.
    if (req->max_extents() > max_diff_extents || req->pool_id() > UINT32_MAX) {
      LOG_ERROR("BlockDiffExtents: pool %lu, %lu extents asked: out of range",
                static_cast<unsigned long>(req->pool_id()), static_cast<unsigned long>(req->max_extents()));
      return rep->set_status(tq::Status::invalid_value);
    }
    repl::Context* ctx = engine("BlockDiffExtents");
    if (!ctx) return rep->set_status(no_engine);
    diff_extents d = block_diff_extents(*ctx, dm::pool_id(static_cast<uint32_t>(req->pool_id())), 0, req->clone(),
                                        req->parent(), io::off(req->offset()),
                                        static_cast<uint32_t>(req->max_extents()));
    // Extents are copied only on success. The engine gives start and end, the reply wants start
    // and length: a range from 4096 to 12288 is sent as offset 4096 with 8192 bytes.
    if (d.status.is_ok()) {
      for (const auto& r : d.extents) {
        auto* e = rep->add_extents();
        e->set_offset(r.start().to_ulong());
        e->set_num_bytes((r.end() - r.start()).to_ulong());
      }
      rep->set_num_extents(d.extents.size());
    }
    rep->set_status(d.status.value());
    // Status and the end marker are sent in both cases, so the marker means something only next to
    // an ok status.
    rep->set_eof(d.eof);
  });
}

grpc::Status GoCppServiceImpl::BlockFinishIORequest(grpc::ServerContext*, const common::BlockFinishIORequest* req,
                                                    common::Empty* rep) {
  return run_online("BlockFinishIORequest", [&] {
    rep->set_tag(req->tag());
    if (repl::Context* ctx = engine_or_text("BlockFinishIORequest", rep))
      block_finish_io(*ctx, req->dev_id(), req->op_id());
  });
}

// ---- nodes, domains, options --------------------------------------------------

namespace {

// A refused node event (a bad node id here, or an engine part that cannot
// take it) is answered like every refusal of a method without a code field.
template <class Fn>
void node_with_config(const char* method, const common::NodeRequestWithConfig* req, common::Empty* rep, Fn fn) {
  // Common body of the node events that carry a configuration. The tag is set before anything can
  // fail, the id is checked before the engine is looked up, and fn, the engine function for the
  // event, runs only if both succeed.
  rep->set_tag(req->tag());
  net::node_id node;
  if (tq::Status s = node_id_checked(req->node_id(), node); !s.is_ok()) return refuse(method, rep, s);
  // Lives on this stack frame: fn receives its address, which is valid only until this function
  // returns.
  node_config config;
  NodeConfig_2_node_config(req->node(), config);
  repl::Context* ctx = engine_or_text(method, rep);
  if (!ctx) return;
  tq::Status s = fn(*ctx, req->version(), node, &config);
  if (!s.is_ok()) LOG_ERROR("%s: node %u: request refused by the engine: %d", method, node.val_, s.value());
  // refuse() is not used here because the line above has already logged the failure, with the
  // node's number. An ok status leaves the text empty.
  set_code_text(rep, s);
}

// The same steps as node_with_config for events that have no configuration. The two request types
// name the node field differently, node here and node_id there.
template <class Fn>
void node_plain(const char* method, const common::NodeRequest* req, common::Empty* rep, Fn fn) {
  rep->set_tag(req->tag());
  net::node_id node;
  if (tq::Status s = node_id_checked(req->node(), node); !s.is_ok()) return refuse(method, rep, s);
  repl::Context* ctx = engine_or_text(method, rep);
  if (!ctx) return;
  tq::Status s = fn(*ctx, req->version(), node);
  if (!s.is_ok()) LOG_ERROR("%s: node %u: request refused by the engine: %d", method, node.val_, s.value());
  set_code_text(rep, s);
}

}  // namespace

grpc::Status GoCppServiceImpl::NodeDown(grpc::ServerContext*, const common::NodeRequest* req, common::Empty* rep) {
  return run_online("NodeDown", [&] {
    tracepoint(tq_grpc_server, NodeDown, req->tag(), req->node());
    // The engine function is passed by name, so the event handlers differ only in that argument,
    // the trace point and the name used in log lines.
    node_plain("NodeDown", req, rep, node_down);
  });
}

grpc::Status GoCppServiceImpl::NodeRemove(grpc::ServerContext*, const common::NodeRequest* req, common::Empty* rep) {
  return run_online("NodeRemove", [&] {
    tracepoint(tq_grpc_server, NodeRemove, req->tag(), req->node());
    node_plain("NodeRemove", req, rep, node_remove);
  });
}

grpc::Status GoCppServiceImpl::NodeStorageDown(grpc::ServerContext*, const common::NodeRequestWithConfig* req,
                                               common::Empty* rep) {
  return run_online("NodeStorageDown", [&] {
    tracepoint(tq_grpc_server, NodeStorageDown, req->tag(), req->node_id());
    node_with_config("NodeStorageDown", req, rep, node_storage_down);
  });
}

grpc::Status GoCppServiceImpl::NodeUp(grpc::ServerContext*, const common::NodeRequestWithConfig* req,
                                      common::Empty* rep) {
  return run_online("NodeUp", [&] {
    tracepoint(tq_grpc_server, NodeUp, req->tag(), req->node_id());
    node_with_config("NodeUp", req, rep, node_up);
  });
}

grpc::Status GoCppServiceImpl::NodeAdd(grpc::ServerContext*, const common::NodeRequestWithConfig* req,
                                       common::Empty* rep) {
  return run_online("NodeAdd", [&] {
    tracepoint(tq_grpc_server, NodeAdd, req->tag(), req->node_id());
    node_with_config("NodeAdd", req, rep, node_add);
  });
}

grpc::Status GoCppServiceImpl::DomainStateChange(grpc::ServerContext*, const common::DomainStateChangeNotifyRequest* req,
                                                 common::Empty* rep) {
  return run_online("DomainStateChange", [&] {
    rep->set_tag(req->tag());
    cdb::domain domain;
    Domain_to_domain(req->domain(), domain);
    // The domain is converted before the lookup, and a missing engine is what this handler itself
    // reports in the reply's text.
    if (repl::Context* ctx = engine_or_text("DomainStateChange", rep))
      domain_state_change(*ctx, req->version(), domain, get_enum_DomainPolicy(req->policy()));
  });
}

grpc::Status GoCppServiceImpl::RuntimeConfigChange(grpc::ServerContext*, const common::RuntimeConfigChangeRequest* req,
                                                   common::Empty* rep) {
  return run_online("RuntimeConfigChange", [&] {
    rep->set_tag(req->tag());
    runtime_config options = RuntimeConfig_2_runtime_config(req->rt_conf(), req->is_storage_node());
    if (repl::Context* ctx = engine_or_text("RuntimeConfigChange", rep)) runtime_config_change(*ctx, options);
  });
}

// ---- statistics ---------------------------------------------------------------

grpc::Status GoCppServiceImpl::ClusterStatsUpdate(grpc::ServerContext*, const common::ClusterStatsUpdateRequest* req,
                                                  common::Empty* rep) {
  return run_online("ClusterStatsUpdate", [&] {
    rep->set_tag(req->tag());
    std::vector<node_load> loads;
    // One bad entry refuses the whole update, so the engine never sees a partly converted set. The
    // vector lives to the end of the handler, and the engine gets a pointer into it with the
    // count.
    if (tq::Status s = ClusterStatsUpdateRequest_2_node_loads(*req, loads); !s.is_ok())
      return refuse("ClusterStatsUpdate", rep, s);
    if (repl::Context* ctx = engine_or_text("ClusterStatsUpdate", rep))
      cluster_stats_update(*ctx, loads.data(), static_cast<uint32_t>(loads.size()));
  });
}

grpc::Status GoCppServiceImpl::StorageLoadGet(grpc::ServerContext*, const common::StorageLoad* req,
                                              common::StorageLoadResponse* rep) {
  return run_online("StorageLoadGet", [&] {
    rep->set_tag(req->tag());
    // Starts from the value in the request and is handed to the engine by address, so what is read
    // back afterwards is whatever the call left in it. Without an engine the request's value is
    // echoed.
    storage_load load(req->pending_io());
    repl::Context* ctx = engine("StorageLoadGet");
    if (!ctx) {
      rep->set_pending_io(req->pending_io());
      return rep->set_ret(no_engine);
    }
    rep->set_ret(storage_load_get(*ctx, &load));
    rep->set_pending_io(load.pending_io_.load());
  });
}

grpc::Status GoCppServiceImpl::DeviceStatusGet(grpc::ServerContext*, const common::DeviceStatusGetRequest* req,
                                               common::DeviceStatusGetResponse* rep) {
  return run_online("DeviceStatusGet", [&] {
    rep->set_tag(req->tag());
    // Set before any check, so that even a refusal tells the caller how many nodes a status can
    // hold.
    rep->set_max_repl_nodes(block_status::max_nodes);
    const uint64_t n = req->num_statuses();
    // Compared in 64 bits, before the cast to uint32_t in the call below could cut a huge count
    // down to a small one.
    if (n > max_statuses) {
      LOG_ERROR("DeviceStatusGet: volume %lu: %lu statuses asked, at most %lu", static_cast<unsigned long>(req->id()),
                static_cast<unsigned long>(n), static_cast<unsigned long>(max_statuses));
      return rep->set_disk_error(tq::Status::invalid_value);
    }
    repl::Context* ctx = engine("DeviceStatusGet");
    if (!ctx) return rep->set_disk_error(no_engine);
    std::vector<block_status> records;
    // The count asked for is passed as the limit, and records are converted only on an ok code, so
    // a failed reply carries no statuses.
    tq::Status code = device_status_get(*ctx, req->id(), records, static_cast<uint32_t>(n));
    if (code.is_ok())
      for (const auto& r : records) block_status_2_BlockStatus(r, rep->add_statuses());
    rep->set_disk_error(code.value());
  });
}

grpc::Status GoCppServiceImpl::NodeStatGet(grpc::ServerContext*, const common::NodeStat* req, common::NodeStat* rep) {
  return run_online("NodeStatGet", [&] {
    rep->set_tag(req->tag());
    repl::Context* ctx = engine("NodeStatGet");
    if (!ctx) return rep->set_ret(no_engine);
    node_stat stat;
    node_stats_get(*ctx, &stat);
    rep->set_num_vols(stat.num_vols);
    rep->set_num_nodes(stat.num_nodes);
    // The arrays are separate from their counts and may be null. The test in the loop condition
    // then skips them, so a reply can state a number of volumes and still list none.
    for (uint32_t i = 0; i < stat.num_vols && stat.vol_stats; ++i)
      block_stat_2_BlockStat(stat.vol_stats[i], rep->add_vol_stats());
    for (uint32_t i = 0; i < stat.num_nodes && stat.net_stats; ++i)
      net_stat_2_NetStat(stat.net_stats[i], rep->add_net_stats());
    for (const auto& p : stat.pool_stats) pool_stat_2_PoolStat(p, rep->add_pool_stats());
    if (stat.target_vol_stats)
      for (const auto& t : *stat.target_vol_stats) target_vol_stat_2_TargetDsStat(t, rep->add_target_vol_stats());
    // Two nested maps are flattened into messages: one entry per device, and within it one per
    // replication set with its status.
    for (const auto& [dev, sets] : devices_repl_status(*ctx)) {
      auto* d = rep->add_devices_rsets_repl_status();
      d->set_dev_id(dev);
      for (const auto& [rset, status] : sets) {
        auto* s = d->add_rsets_repl_status();
        s->set_repl_set_id(rset);
        s->set_repl_status(status);
      }
    }
    // mutable_log_stats() creates the nested message, so it is present in the reply even if all
    // its numbers are 0.
    disk_stat_2_DiskStat(stat.log_stats, rep->mutable_log_stats());
  });
}

grpc::Status GoCppServiceImpl::UniqueBlocksSizeStatGet(grpc::ServerContext*,
                                                       const common::UniqueBlocksSizeStatsRequest* req,
                                                       common::UniqueBlocksSizeStatsResponse* rep) {
  return run_online("UniqueBlocksSizeStatGet", [&] {
    rep->set_tag(req->tag());
    repl::Context* ctx = engine("UniqueBlocksSizeStatGet");
    // The reply has no code field, so without an engine it is just an empty list with the tag;
    // only the WARN line gives the reason.
    if (!ctx) return;
    for (const auto& [dev, bytes] : get_unique_blocks_size_stat(*ctx, dm::pool_id(req->pool_id()))) {
      auto* e = rep->add_volume_unique_blocks();
      e->set_dev_id(dev);
      e->set_unique_blocks_size(bytes);
    }
  });
}

// ---- extent I/O over shared memory ----------------------------------------------

void GoCppServiceImpl::set_segment(const shm_segment& seg) noexcept {
  // Publishes four fields as one unit through a sequence counter: from 4 it goes to 5 while the
  // fields change and to 6 when they are complete. Writers must not overlap, as the counter is
  // read and stored in separate steps; ShmOpProcess makes its calls under shm_mutex_.
  const uint64_t seq = shm_seq_.load(std::memory_order_relaxed);
  shm_seq_.store(seq + 1, std::memory_order_relaxed);
  // Keeps the odd counter ahead of the field stores. Without it a reader could pick up a new field
  // and still find the old even number.
  std::atomic_thread_fence(std::memory_order_release);
  grpc_shm_io_addr_.store(reinterpret_cast<void*>(seg.addr), std::memory_order_relaxed);
  grpc_shm_len_.store(seg.len, std::memory_order_relaxed);
  grpc_shm_guard_.store(seg.guard, std::memory_order_relaxed);
  grpc_shm_guard_end_.store(seg.guard_end, std::memory_order_relaxed);
  // The release store makes the four fields visible to any reader that sees the new even number.
  shm_seq_.store(seq + 2, std::memory_order_release);
}

GoCppServiceImpl::shm_segment GoCppServiceImpl::attached_segment() const noexcept {
  // Readers take no lock and try again until they have an undisturbed copy. If the counter was
  // odd, or went from 4 to 5 or 6 during the reads, the copy may mix two segments and is dropped.
  for (;;) {
    const uint64_t before = shm_seq_.load(std::memory_order_acquire);
    shm_segment s{reinterpret_cast<uint64_t>(grpc_shm_io_addr_.load(std::memory_order_relaxed)),
                  grpc_shm_len_.load(std::memory_order_relaxed), grpc_shm_guard_.load(std::memory_order_relaxed),
                  grpc_shm_guard_end_.load(std::memory_order_relaxed)};
    // Holds the second read of the counter behind the field loads; if it moved up, a change during
    // those loads could go unnoticed.
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1) == 0 && shm_seq_.load(std::memory_order_relaxed) == before) return s;
  }
}

grpc::Status GoCppServiceImpl::ShmOpProcess(grpc::ServerContext*, const common::ShmOpRequest* req,
                                            common::ShmOpResponse* rep) {
  return run("ShmOpProcess", [&] {
    errno = 0;
    rep->set_tag(req->tag());
    rep->set_status(0);
    // Held over the whole attach or detach, so that the system calls and the published segment
    // change together. Extent requests do not wait for it, since they read through
    // attached_segment().
    std::lock_guard<std::mutex> lock(shm_mutex_);
    if (req->op_type() == common::SHM_ATTACH) {
      // The kernel's id is an int, so the low 32 bits of the message's value are taken over as
      // they are.
      const int id = static_cast<int>(static_cast<uint32_t>(req->shm_id()));
      // The length and guard come from the request; the segment's own size
      // bounds them so that no protection change reaches past the segment,
      // and it alone bounds the extents' buffers.
      struct shmid_ds ds;
      if (shmctl(id, IPC_STAT, &ds) != 0) {
        int e = errno;
        LOG_ERROR("Error Attaching grpc-io shm err:%d\n", e);
        return rep->set_status(e);
      }
      // A guard of at most half the length keeps the front and end guards from overlapping, and
      // check_extent relies on it when it subtracts two guards. With a length of 16384 the guard
      // may be 8192 at most.
      if (req->shm_len() > ds.shm_segsz || req->shm_guard_len() > req->shm_len() / 2) {
        LOG_ERROR("Error Attaching grpc-io shm err:%d\n", EINVAL);
        return rep->set_status(EINVAL);
      }
      void* addr = shmat(id, nullptr, 0);
      // shmat reports failure as -1, not as null. As in the other branches, errno is copied first
      // because logging may change it.
      if (addr == reinterpret_cast<void*>(-1)) {
        int e = errno;
        LOG_ERROR("Error Attaching grpc-io shm err:%d\n", e);
        return rep->set_status(e);
      }
      LOG_INFO("grpc-io shm:%p\n", addr);
      // From here on extents are judged against this segment. An earlier one is replaced but stays
      // mapped until its own detach. The end of the guarded area is taken from the request's
      // length and is 0 without guards.
      set_segment(shm_segment{reinterpret_cast<uint64_t>(addr), ds.shm_segsz, req->shm_guard_len(),
                              req->shm_guard_len() != 0 ? req->shm_len() : 0});
      if (const uint64_t g = req->shm_guard_len(); g != 0) {
        // Makes both ends read-only. With a length of 1048576 and a guard of 4096 these are the
        // bytes from 0 to 4096 and from 1044480 to 1048576. mprotect needs page-aligned starts, so
        // other sizes may leave a guard unset.
        auto* base = static_cast<char*>(addr);
        // The guards only catch stray writes; the segment serves without them.
        tq::ignore(tq::sys_status(mprotect(base, g, PROT_READ)), "guard pages are a safety net");
        tq::ignore(tq::sys_status(mprotect(base + req->shm_len() - g, g, PROT_READ)), "guard pages are a safety net");
      }
      rep->set_shm_addr(reinterpret_cast<uint64_t>(addr));
    } else if (req->op_type() == common::SHM_DETACH) {
      // The address is the one the attach returned. The published segment is cleared only if it is
      // the one detached, so detaching an older mapping leaves a newer one in use.
      if (shmdt(reinterpret_cast<void*>(req->shm_addr())) != 0) {
        int e = errno;
        LOG_ERROR("Failed to detach grpc-io shm:%d\n", e);
        rep->set_status(e);
      } else if (attached_segment().addr == req->shm_addr()) {
        // Extents sent after the detach must not reach the unmapped range.
        set_segment(shm_segment{});
      }
    }
  });
}

// Works on a copy of the segment that the caller took, so the result cannot change halfway when a
// segment is attached or detached meanwhile.
tq::Status GoCppServiceImpl::check_extent(const shm_segment& seg, bool data, uint64_t buf, uint64_t length,
                                          uint64_t offset) noexcept {
  // A flush names no buffer and no range: only its offset's alignment is
  // tested, where it is queued.
  if (!data) return tq::Status::ok;
  // Inside the attached segment, its end strictly below the segment's end
  // (computed without overflow), and within the range of a volume offset.
  // With guard areas, between them: the end may reach the end guard's start.
  bool inside;
  if (seg.guard == 0) {
    // The order of the terms matters: length < seg.len comes before the subtraction that would
    // wrap otherwise. With a segment at 0x10000 of 0x4000 bytes, a buffer at 0x13000 may have
    // 0xfff bytes (0x3000 < 0x3001) but not 0x1000. An address of 0 means that no segment is
    // attached.
    inside = seg.addr != 0 && buf >= seg.addr && length < seg.len && buf - seg.addr < seg.len - length;
  } else {
    // With a segment at 0x10000, a guard of 0x1000 and a guard end of 0x4000, lo is 0x11000 and
    // room is 0x2000. A buffer at 0x12000 of 0x1000 bytes then ends exactly at the end guard and
    // passes; one byte more is refused.
    const uint64_t lo = seg.addr + seg.guard, room = seg.guard_end - 2 * seg.guard;
    inside = seg.addr != 0 && buf >= lo && length <= room && buf - lo <= room - length;
  }
  // The offset test runs only for a buffer that lies inside, so length is no larger than the
  // segment here and the subtraction cannot wrap.
  if (!inside || offset > static_cast<uint64_t>(INT64_MAX) - length) return tq::Status::invalid_value;
  return tq::Status::ok;
}

grpc::Status GoCppServiceImpl::ExtentReadWrite(grpc::ServerContext*, const common::ExtentRWRequest* req,
                                               common::GenericInt* rep) {
  return run_online("ExtentReadWrite", [&] {
    rep->set_tag(req->tag());
    using T = grpc::rdwr_req::io_type;
    // Any operation number other than WRITE and FSYNC is handled as a read.
    const T type = req->op_type() == common::WRITE ? T::write : req->op_type() == common::FSYNC ? T::flush : T::read;
    // Without an engine no extent can complete: none is taken.
    repl::Context* ctx = engine("ExtentReadWrite");
    if (!ctx) return rep->set_num(no_engine);
    // One copy serves the whole request, so all its extents are judged against the same segment.
    const shm_segment segment = attached_segment();
    // Entries in order, each with exactly one completion: a refused one at
    // once with its code (nothing outside the segment is touched), a taken
    // one when the data path ends it. The reply is 0 either way, so that the
    // control plane waits for every extent it sent.
    for (const auto& e : req->extents()) {
      if (tq::Status s = check_extent(segment, type != T::flush, e.bufoffset(), e.length(), e.offset()); !s.is_ok()) {
        LOG_ERROR("ExtentReadWrite: volume %lu: extent %lu of %lu bytes at %#lx, offset %lu: outside the shared "
                  "segment or the volume, completed with %d",
                  static_cast<unsigned long>(req->volume()), static_cast<unsigned long>(e.requestid()),
                  static_cast<unsigned long>(e.length()), static_cast<unsigned long>(e.bufoffset()),
                  static_cast<unsigned long>(e.offset()), s.value());
        // The extent's request id serves as the operation id, which is how the control plane
        // matches this completion to the extent. The loop then goes on, as one bad extent must not
        // hold up the others.
        ctx->cluster().block_state_op_complete(e.requestid(), s);
        continue;
      }
      // A flush's length means nothing, and must not weigh as its cost.
      const bool flush = type == T::flush;
      // The buffer field is an address in this process, the one ShmOpProcess returned plus an
      // offset, so it is used as a pointer directly. A flush passes null instead of a field that
      // check_extent did not test.
      grpc::rdwr_req r{type, flush ? nullptr : reinterpret_cast<void*>(e.bufoffset()),
                       io::len(flush ? 0 : e.length()), io::off(e.offset()), e.requestid()};
      block_io(*ctx, req->volume(), r);
    }
    rep->set_num(0);
  });
}

// ---- the server ---------------------------------------------------------------------

std::string listen_address_from_env() {
  const char* port = getenv("RUK_C_GRPC_PORT");
  const char* addr = getenv("RUK_C_GRPC_ADDR");
  return std::string(addr && *addr ? addr : "127.0.0.1") + ":" + (port ? port : "9009");
}

int RunServer() {
  const std::string address = listen_address_from_env();
  GoCppServiceImpl service;
  // Must come before the events thread and the server, as both the thread and BlockInit fetch the
  // instance. The two monitor hooks are likewise installed before a request can arrive.
  tq::Callback::init();
  SystemMonitor::install_node_error_reporter();
  SystemMonitor::install_scan_monitor();
  // The events thread runs for the life of the process: never joined.
  std::thread([cb = tq::Callback::instance()] {
    // The thread holds its own copy of the instance pointer, because it is detached and runs on
    // whatever happens to this function's variables.
    tq::thread::set_name("cb-events");
    cb->grpc_events_handler();
  }).detach();

  grpc::ServerBuilder builder;
  // gRPC accepts 4 MiB per received message unless told otherwise, so the service's own limit has
  // to be set here.
  builder.SetMaxReceiveMessageSize(GoCppServiceImpl::max_message_size);
  // A second daemon on the same port must fail, not share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound_port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
  // The builder takes a plain pointer, so service must outlive the server. It does: it is declared
  // earlier in this function and is therefore destroyed later.
  builder.RegisterService(&service);

  // Locks present and future pages in memory, before the server starts, so that what the server
  // allocates is covered too. Failure, for instance for lack of privilege or a low limit, costs
  // only the locking.
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
    fputs("Ve-zirevoz mlock failed, continue without locking.\n", stdout);
    fflush(stdout);
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // Either sign counts as failure: no server object, or a port still at 0 because the address
  // could not be bound.
  if (!server || bound_port == 0) {
    LOG_ERROR("RPC server cannot listen on %s", address.c_str());
    return 1;
  }
  printf("RPC server listening on %s\n", address.c_str());
  // stdout is buffered in blocks when it is not a terminal; without the flush a parent process
  // waiting for this line would not see it while Wait() blocks.
  fflush(stdout);
  server->Wait();
  return 0;
}
