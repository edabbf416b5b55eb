// DeviceRequest: a replicated request over every replication set of a
// device (flushes, quiesce and snapshot work). It takes the sets' current
// instances and its barriers in one step under the device's locks (map),
// reserves one credit per write node of every set, and restarts on a newer
// membership after a stale answer (wait_version). One machine, one thread
// at a time; broken invariants end the process.
#pragma once

#include <vector>

#include "coordinator/request.h"

class DeviceRequest : public ReplRequest {
 public:
  using ReplRequest::ReplRequest;
  ~DeviceRequest() override;

  // Takes the request's barriers on the instances; called once, under the
  // device's locks, by the device-wide admission.
  virtual void acquire_barriers(repl::coordinator::Device& device, const std::vector<rset_instance_ref>& instances);
  void acquire_barriers_if(repl::coordinator::Device& device, const std::vector<rset_instance_ref>& instances);

  // rsets_ from the device; returns the start event.
  sm::Event map();
  void make_write_reservations(sched::io_origin origin, sm::Event event);
  rpc make_flush_request();
  const std::vector<rset_instance_ref>& rsets() const { return rsets_; }

  // Actions.
  void wait_version(sm::Event e, void* data);
  void make_write_reservations(sm::Event e, void* data);
  void send_flush_request(sm::Event e, void* node_reservation);

 protected:
  bool barrier_acquire_started_ = false;
  std::vector<rset_instance_ref> rsets_;
};
