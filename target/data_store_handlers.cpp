// The classifiers and the handlers every target datastore shares.
#include <cstring>

#include "messaging/rdwr_bodies.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "messaging/rpc_header.h"
#include "messaging/wire.h"
#include "runtime/dprintf.h"
#include "target/classify.h"
#include "target/data_store.h"

namespace repl::target {

namespace {

// A body needs this many bytes before its size, flags and device id may be read; classify_body
// compares it with what is left after the offset.
constexpr size_t rdwr_fixed = net::rdwr_req_body::fixed_size;

// Parameters of one read/write body at `off` of the message, or the
// short-body parameters when it does not fit.
sched::parameters classify_body(DataStoreInterface& ds, const rpc& msg, uint64_t off) {
  const size_t len = msg.has_body() ? msg.contig_size() : 0;
  // The offset is tested first because the subtraction is unsigned: with len 30 and off 40, len -
  // off would wrap to a huge number and pass as room enough. A message without a body has len 0
  // and ends here too, so its data is not touched.
  if (off > len || len - off < rdwr_fixed) return sched::parameters(sched::net_io, sched::queue_parameters{0, 1}, 0);
  const uint8_t* p = msg.data() + off;
  // The size is a length: taken unsigned, so a large one is never widened
  // into a negative (and then enormous) cost.
  const uint64_t size = wire::load<uint32_t>(wire::at(p, offsetof(net::rdwr_req_body, size_)));
  const uint32_t flags = wire::load<uint32_t>(wire::at(p, offsetof(net::rdwr_req_body, flags_)));
  const dm::dev_id dev = wire::load<dm::dev_id>(wire::at(p, offsetof(net::rdwr_req_body, dev_id_)));
  // Resync is tested first, so a message with both flags set is queued as resync.
  const sched::io_origin origin =
      (flags & flag_resync) ? sched::resync : (flags & flag_repl_add) ? sched::repl_add : sched::net_io;
  // The lookup may give null; the request then goes to queue tag 0, still with its real size as
  // the cost.
  DeviceInterface* d = ds.get_device_ptr(dev);
  return sched::parameters(origin, sched::queue_parameters{d ? d->id() : 0, 1}, size);
}

// The answer is addressed with the request's header and message id, so the request must still be
// alive here.
void answer_status(NodeTransport& t, const rpc& request, tq::Status st) {
  rpc reply;
  reply.make_request<net::response_header>(net::response_header{st});
  t.send_response(reply, request.header(), request.msg_id());
}

}  // namespace

sched::parameters classify_read_write(DataStoreInterface& ds, const rpc& msg) {
  return classify_body(ds, msg, sizeof(msg_hdr));
}

// The body sits behind a variable number of targets, so the fixed part must be present before
// their count is read. The offset worked out from that count is then tested against the message
// length in classify_body.
sched::parameters classify_write(DataStoreInterface& ds, const rpc& msg) {
  const size_t len = msg.has_body() ? msg.contig_size() : 0;
  if (len < net::write_proxy_req::fixed_size) return sched::parameters(sched::net_io, sched::queue_parameters{0, 1}, 0);
  const uint64_t n = net::write_proxy_req::num_targets(msg.data());
  return classify_body(ds, msg, net::write_proxy_req::body_offset(n));
}

sched::parameters classify_flush(DataStoreInterface& ds, const rpc& msg) {
  const size_t len = msg.has_body() ? msg.contig_size() : 0;
  uint64_t tag = 0;
  // The test covers just the bytes up to the end of dev_id_, the one field read here. A shorter
  // message, or a device that is not found, keeps tag 0.
  if (len >= offsetof(net::flush_req, dev_id_) + sizeof(dm::dev_id)) {
    const auto dev = wire::load<dm::dev_id>(wire::at(msg.data(), offsetof(net::flush_req, dev_id_)));
    if (DeviceInterface* d = ds.get_device_ptr(dev)) tag = d->id();
  }
  return sched::parameters(sched::net_io, sched::queue_parameters{tag, 1}, 0);
}

const std::vector<MsgId>& DataStoreInterface::storage_down_ids() {
  // The fifteen storage messages first, then every other id a target
  // datastore serves, so that no target message reaches an empty handler
  // and leaves its sender waiting.
  static const std::vector<MsgId> ids{
      MsgId::write,          MsgId::discard,          MsgId::read,
      MsgId::flush,          MsgId::clone,            MsgId::get_timestamps,
      MsgId::device_scan,    MsgId::repl_add_rcv_status, MsgId::repl_add_new_transfer,
      MsgId::get_diff_extents, MsgId::read_clone,     MsgId::remove_clone,
      MsgId::write_proxy,    MsgId::get_vol_checksum, MsgId::read_write_proxy,
      MsgId::write_done,     MsgId::snap_send,        MsgId::snap_receive,
      MsgId::snap_move,      MsgId::clone_restore,    MsgId::device_cache_status,
      MsgId::find_timestamps};
  return ids;
}

void DataStoreInterface::register_storage_down_handlers() {
  LOG_WARN("Setting up storage-down handlers");
  for (MsgId id : storage_down_ids()) {
    NodeTransport::Handler h;
    h.classify = [](const rpc&) { return sched::parameters(sched::net_io, sched::queue_parameters{0, 1}, 0); };
    // The handler keeps a bare pointer to this datastore, so the datastore must outlive the
    // handler's use by the transport.
    h.run = [this](rpc::uptr msg) { storage_down_handler(std::move(msg)); };
    transport_->register_handler(id, h);
  }
}

void DataStoreInterface::respond(rpc& reply, const rpc& request) {
  transport_->send_response(reply, request.header(), request.msg_id());
}

void DataStoreInterface::storage_down_handler(rpc::uptr msg) { answer_status(*transport_, *msg, tq::Status::io_error); }

void DataStoreInterface::invalid_message_handler(rpc::uptr msg) {
  answer_status(*transport_, *msg, tq::Status::invalid_value);
}

void DataStoreInterface::get_device_cache_status_handler(rpc::uptr msg) {
  const size_t len = msg->has_body() ? msg->contig_size() : 0;
  if (len < sizeof(net::device_cache_status_req)) {
    LOG_ERROR("device cache status: body of %zu bytes", len);
    answer_status(*transport_, *msg, tq::Status::invalid_value);
    return;
  }
  const auto dev = wire::load<dm::dev_id>(wire::at(msg->data(), sizeof(msg_hdr)));
  // The counted reference keeps the device alive while its cache size is read, even if an event
  // unloads it meanwhile.
  tq::intrusive_ptr<DeviceInterface> d = get_device(dev);
  if (!d) {
    answer_status(*transport_, *msg, tq::Status::no_entry);
    return;
  }
  rpc reply;
  reply.make_request<net::device_cache_status_resp>(tq::Status::ok, uint64_t(d->local_cache().size()));
  respond(reply, *msg);
}

}  // namespace repl::target
