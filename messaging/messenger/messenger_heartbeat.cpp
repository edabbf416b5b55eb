// Heartbeats, keep-alive and unresponsive nodes: placeholder bodies until
// the heartbeat path is built (no heartbeats are sent meanwhile).
#include "messaging/messenger/messenger.h"
#include "runtime/tq_assert.h"

void Messenger::heartbeat_peers(clock::time_point) {}
void Messenger::check_keep_alive(clock::time_point) {}
void Messenger::process_heartbeat_request(rpc::uptr, zmq::zmq_id, const rpc_header&) {}
void Messenger::process_heartbeat_response(zmq::zmq_id, rpc::uptr, const rpc_header&) {}
void Messenger::stop_heartbeat() { stopped_.store(true, std::memory_order_relaxed); }
void Messenger::resume_heartbeat() { stopped_.store(false, std::memory_order_relaxed); }

void Peer::maybe_send_heartbeat(ClusterInterface&, clock::time_point) {}
void Peer::send_heartbeat() {}
void Peer::print_stats() const {}
void Peer::heartbeat_received() {}
void Peer::reset_heartbeat_time() {}
