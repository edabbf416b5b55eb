// Construction, start and stop of the runtime context.
#include "control/engine/repl_context.h"

#include <atomic>
#include <exception>

#include "control/engine/io_driver.h"
#include "runtime/dprintf.h"

namespace repl {
namespace {

engine_parts no_parts(net::node_id, const runtime_config&, const cdb::ClusterState&, const config::Storage&,
                      const std::shared_ptr<ClusterInterface>&) {
  return {};
}

// Written by tests before a start, read by block_init.
std::atomic<engine_parts_factory> parts_factory{&no_parts};

}  // namespace

void set_engine_parts_factory(engine_parts_factory f) noexcept {
  parts_factory.store(f ? f : &no_parts, std::memory_order_release);
}

std::string control_device_name(uint32_t context_id) {
  if (context_id >= TQD_NUM_CONTEXTS) return {};
  std::string name = "/dev/tqd/tqd-control";
  if (context_id != 0) name += "-" + std::to_string(context_id);
  return name;
}

Context::Context(net::node_id identity, const runtime_config&, const cdb::ClusterState&, const config::Storage&,
                 std::shared_ptr<ClusterInterface> cluster, engine_parts parts)
    : identity_(identity),
      messenger_(std::move(parts.messenger)),
      node_transport_(std::move(parts.node_transport)),
      cluster_stats_(parts.cluster_stats ? std::move(parts.cluster_stats) : std::make_shared<ClusterStats>(identity)),
      target_ds_(std::move(parts.target_ds)),
      coordinator_ds_(std::move(parts.coordinator_ds)),
      cluster_(std::move(cluster)),
      device_manager_(std::move(parts.device_manager)),
      grpc_driver_(std::make_unique<grpc::IoDriver>(std::move(parts.extent_path), cluster_)) {}

tq::Status Context::init(const cdb::ClusterState& state) {
  if (target_ds_) {
    if (tq::Status s = target_ds_->init(state); !s.is_ok()) return s;
  }
  LOG_INFO("Starting messenger ...");
  if (messenger_) {
    if (tq::Status s = messenger_->init(state); !s.is_ok()) {
      LOG_ERROR("%s: messenger init failed: %d", "init", s.value());
      return s;
    }
  }
  LOG_INFO("Datastore ready.");
  return tq::Status::ok;
}

Context::~Context() {
  // Stop everything that may still call into the others before freeing any:
  // the driver's devices first, so that no new kernel request arrives.
  if (device_manager_) device_manager_->shutdown();
  if (messenger_) messenger_->shutdown();
  if (coordinator_ds_) coordinator_ds_->shutdown();
  if (target_ds_) target_ds_->shutdown();
  if (cluster_) cluster_->shutdown();
  // Members are released in reverse declaration order.
}

std::pair<int32_t, std::unique_ptr<Context>> Context::make(net::node_id identity, const runtime_config& options,
                                              const cdb::ClusterState& state, const config::Storage& storage,
                                              std::shared_ptr<ClusterInterface> cluster, uint32_t context_id) {
  const std::string device = control_device_name(context_id);
  if (device.empty()) {
    LOG_ERROR("%s: driver context id %u out of range", "make", context_id);
    return {tq::Status(tq::Status::invalid_value).value(), nullptr};
  }
  std::unique_ptr<Context> ctx;
  try {
    engine_parts parts = parts_factory.load(std::memory_order_acquire)(identity, options, state, storage, cluster);
    ctx.reset(new Context(identity, options, state, storage, cluster, std::move(parts)));
  } catch (const std::exception& e) {
    // A half-built context has freed its members on the way out; the
    // callback interface is still told that no engine will use it.
    LOG_ERROR("%s: engine construction failed: %s", "make", e.what());
    if (cluster) cluster->shutdown();
    return {tq::Status(tq::Status::no_mem).value(), nullptr};
  }
  if (tq::Status s = ctx->init(state); !s.is_ok()) return {s.value(), nullptr};  // ctx destroyed here
  if (ctx->device_manager_) {
    if (tq::Status s = ctx->device_manager_->init(device, options); !s.is_ok()) {
      LOG_ERROR("%s: kernel driver control device %s: %d", "make", device.c_str(), s.value());
      return {s.value(), nullptr};  // ctx destroyed here, its stop sequence included
    }
  }
  ctx->cluster().block_ready();
  return {0, std::move(ctx)};
}

}  // namespace repl
