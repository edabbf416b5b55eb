// Client requests: another node writes, reads or flushes a volume attached
// here (write_clnt 8, read_clnt 9, flush_clnt 12). The data store's handler
// builds one per message on the heap and runs it; it finds the volume, runs
// an ordinary coordinator request on it as if the kernel had asked (a write
// aggregate, a read aggregate, a volume flush) and sends that request's
// status (and a read's data) back as the one response to the message, then
// releases itself.
//
// Actions run on workers, one at a time per request. The message comes
// from a peer: a range past 2^64, a data write of 0 bytes or of more than
// 1 MiB (the largest kernel request), a read of 0 bytes or of more than
// 1 MiB, a write whose data is not all in the body, or a range that does
// not fit the pieces of the road is answered -22 with an ERROR line before
// anything is allocated. An unknown volume is -19; one
// not mounted here, or unmounting, -15 with an INFO line.
#pragma once

#include <sys/uio.h>

#include <vector>

#include "coordinator/request.h"
#include "messaging/request_bodies.h"
#include "messaging/rpc.h"

class ReadRequest;
class WriteRequest;

namespace repl::coordinator {

class ClientRequest : public Request {
 public:
  // The largest data a client write or read may carry.
  static constexpr uint32_t max_io_size = 1u << 20;

  ClientRequest(const sm::TransitionTable& table, DataStore& ds, rpc::uptr msg);
  ~ClientRequest() override;

  bool match_filter(const sm::Filter& f) const override;
  void mark_owned() override;

  Device* device() const { return dev_.get(); }

 protected:
  // Finds the attached volume: `success`, or `failure` with the status set.
  void get_device(dm::dev_id id);
  // Sends `status` as the one response, then drops the request's
  // reference.
  void respond(tq::Status status);
  // The same with a response the caller built (a read's data after it).
  void respond(rpc& reply);
  void fail(tq::Status status) {
    status_ = status;
    send_self(sm::failure, nullptr);
  }

  gc::ptr<Device> dev_;
  rpc::uptr req_msg_;
  bool responded_ = false;
};

class WriteClientRequest : public ClientRequest {
 public:
  WriteClientRequest(DataStore& ds, rpc::uptr msg);
  ~WriteClientRequest() override;

  static sm::TransitionTable& table();

  const std::vector<iovec>& pages() const { return iov_; }

  // Actions.
  void get_device(sm::Event e, void* data);
  void alloc_bufs(sm::Event e, void* data);
  void make_local_request(sm::Event e, void* data);
  void reply(sm::Event e, void* data);

 private:
  bool discard() const;
  // Copies the body's data into the pages, at the offset within the first.
  [[nodiscard]] bool copy_data();
  void free_pages();

  net::rdwr_clnt_req req_;
  std::vector<iovec> iov_;
  bool pages_owned_ = false;  // the pages are ours until the write takes them
  WriteRequest* local_request_ = nullptr;
};

class ReadClientRequest : public ClientRequest {
 public:
  ReadClientRequest(DataStore& ds, rpc::uptr msg);
  ~ReadClientRequest() override;

  static sm::TransitionTable& table();

  // Actions.
  void get_device(sm::Event e, void* data);
  void make_local_request(sm::Event e, void* data);
  void reply(sm::Event e, void* data);

 private:
  net::rdwr_clnt_req req_;
  ReadRequest* local_request_ = nullptr;  // ours until released
};

class FlushClientRequest : public ClientRequest {
 public:
  FlushClientRequest(DataStore& ds, rpc::uptr msg);

  static sm::TransitionTable& table();

  // Actions.
  void get_device(sm::Event e, void* data);
  void make_local_request(sm::Event e, void* data);
  void child_done_then_reply(sm::Event e, void* status);
  void reply(sm::Event e, void* data);

 private:
  dm::dev_id dev_id_;
};

}  // namespace repl::coordinator
