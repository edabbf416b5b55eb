/*
 * Maps a request to the current instances of its device's replication sets, reserves the nodes
 * they write to and sends a flush on each reservation handed to it. When a newer version is
 * required, wait_version maps again and restarts the request from the new instances.
 */
#include "coordinator/device_request.h"

#include <algorithm>

#include "coordinator/data_store.h"
#include "coordinator/device.h"
#include "messaging/request_bodies.h"

DeviceRequest::~DeviceRequest() = default;

void DeviceRequest::acquire_barriers(repl::coordinator::Device&, const std::vector<rset_instance_ref>&) {}

void DeviceRequest::acquire_barriers_if(repl::coordinator::Device& device,
                                        const std::vector<rset_instance_ref>& instances) {
  if (barrier_acquire_started_) return;
  // Set before the call, so a repeated or nested call returns above without acquiring again.
  barrier_acquire_started_ = true;
  acquire_barriers(device, instances);
}

sm::Event DeviceRequest::map() {
  sm::Event event = sm::create;
  rsets_ = dev_->map_device(*this, event, true);
  return event;
}

void DeviceRequest::wait_version(sm::Event, void*) {
  sm::Event event = sm::create;
  // Kept local so that rsets_ stays as it was if the wait goes on.
  std::vector<rset_instance_ref> instances = dev_->map_device(*this, event, true);
  if (instances.empty()) {
    send_self(event, nullptr);
    return;
  }
  // With version 20 required and sets at 20 and 19, this returns without sending an event; a later
  // call has to map again.
  for (const rset_instance_ref& i : instances)
    if (i->version() < version_required_) return;  // keep waiting for the last set
  version_mismatch_ = false;
  version_required_ = 0;
  status_ = tq::Status();
  rsets_ = std::move(instances);
  send_self(event, nullptr);
}

void DeviceRequest::make_write_reservations(sched::io_origin origin, sm::Event event) {
  TQ_ASSERT(!rsets_.empty());
  // Drops what an earlier round reserved, so a restarted request does not hold both.
  release_reservations();
  for (const rset_instance_ref& i : rsets_) {
    const dm::node_subset w = i->write_nodes();
    // The subset holds positions in the set's node list, not node ids. A node written by two sets
    // is reserved twice.
    for (auto it = w.index_begin(); it != w.index_end(); ++it)
      make_reservation(net::node_id(i->nodes().at(*it)), 1, origin, event);
  }
}

void DeviceRequest::make_write_reservations(sm::Event, void*) { make_write_reservations(sched::user_io, sm::success); }

rpc DeviceRequest::make_flush_request() {
  if (dev_->state()->block_state().repl_sets.size() > 0) {
    // The device's replication factor: the most nodes of any of its sets.
    size_t factor = 0;
    for (const rset_instance_ref& i : rsets_) factor = std::max(factor, i->nodes().size());
    // Must precede make_request, which copies flags_ into the message.
    if (factor > 1) flags_.set(req::flag::multi_node);
  }
  rpc msg;
  msg.make_request<net::flush_req>(dm::min_version(rsets_), dev_->id(), uint32_t(flags_.to_ulong()));
  return msg;
}

void DeviceRequest::send_flush_request(sm::Event, void* r) {
  auto* res = static_cast<req::node_reservation*>(r);
  --need_reservations_;
  rpc msg = make_flush_request();
  send_to_reserved(*res, msg);
}
