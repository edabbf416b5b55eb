// A callback server for tests: an in-process gRPC server on the loopback
// address that records every request it receives and answers each with the
// status the test chose (OK by default). A test may hold answers back until
// it releases them.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "callback/cppgo.grpc.pb.h"

namespace tq::testing {

struct received_call {
  std::string method;
  uint64_t tag = 0;
  std::shared_ptr<google::protobuf::Message> request;
};

class CallbackServer final : public callback::CppGo::Service {
 public:
  CallbackServer() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  // Listens on both loopback addresses under one port, as a daemon's
  // callback client (which names "localhost") may reach either.
  explicit CallbackServer(int port) {
    grpc::ServerBuilder b;
    int v4 = 0, v6 = 0;
    b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &v4);
    b.AddListeningPort("[::1]:" + std::to_string(port), grpc::InsecureServerCredentials(), &v6);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
    port_ = v4;
  }
  ~CallbackServer() override {
    release();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }

  int port() const { return port_; }
  std::shared_ptr<grpc::Channel> channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }

  // Every later call is answered with this status.
  void answer_with(grpc::Status s) {
    std::lock_guard lk(mu_);
    answer_ = std::move(s);
  }
  // Holds answers until release().
  void hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }

  // Waits (bounded) until n calls have arrived; returns a copy of them.
  std::vector<received_call> wait_for(size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    return wait_until([n](const std::vector<received_call>& calls) { return calls.size() >= n; }, limit);
  }
  // Waits (bounded) until the calls so far satisfy `done` (called under the
  // server's lock, on every arrival); returns a copy of them.
  std::vector<received_call> wait_until(const std::function<bool(const std::vector<received_call>&)>& done,
                                        std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return done(calls_); });
    return calls_;
  }
  // Every call is also written to standard error as it arrives (for death
  // tests, whose child process the test cannot inspect otherwise).
  void announce() {
    std::lock_guard lk(mu_);
    announce_ = true;
  }
  std::vector<received_call> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

#define TQ_CB(name, req)                                                                             \
  grpc::Status name(grpc::ServerContext*, const common::req* r, common::Empty*) override {           \
    return record(#name, r->tag(), std::make_shared<common::req>(*r));                               \
  }
  TQ_CB(NodeDownNotify, NodeDownNotifyRequest)
  TQ_CB(BlockStateNotify, BlockStateNotifyRequest)
  TQ_CB(BlockStateOpComplete, BlockStateOpCompleteRequest)
  TQ_CB(BlockStateCloneComplete, BlockCloneCompleteResponse)
  TQ_CB(BlockReady, Empty)
  TQ_CB(RaiseAlert, Alert)
  TQ_CB(ClearAlert, Alert)
#undef TQ_CB

 private:
  grpc::Status record(const char* method, uint64_t tag, std::shared_ptr<google::protobuf::Message> req) {
    std::unique_lock lk(mu_);
    calls_.push_back({method, tag, std::move(req)});
    if (announce_) fprintf(stderr, "callback server got %s\n", method);
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return !held_; });
    return answer_;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<received_call> calls_;
  grpc::Status answer_ = grpc::Status::OK;
  bool held_ = false;
  bool announce_ = false;
};

}  // namespace tq::testing
