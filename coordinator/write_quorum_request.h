// ReadReplRequest::WriteQuorumRequest: writes one 4096-byte block back to
// the replicas of a set after a read found them disagreeing on it (or one
// holding it in error). It is a replicated write with its own copy of the
// data, a fresh timestamp and the flags flush, FUA and repair; it starts
// sending at once (no barriers, no lock, no shared-memory pages) and tells
// the read piece that started it (child_done) when it ends.
//
// Runs on workers under the engine like any write. A missed write quorum
// ends it with -28 when the set is full, else -5; the read piece then
// counts the repair as failed.
#pragma once

#include <cstdint>
#include <memory>

#include "coordinator/read_repl_request.h"
#include "coordinator/write_repl_request.h"

class ReadReplRequest::WriteQuorumRequest final : public WriteReplRequest {
 public:
  // `data` is the block's one iovec (copied); `ts` a fresh timestamp.
  WriteQuorumRequest(repl::coordinator::DataStore& ds, gc::ptr<repl::coordinator::Device>& device,
                     const gc::ptr<ReplicationSetInstance>& rset, io::off offset, const iovec* data, const net::Timestamp& ts,
                     ReadReplRequest& parent);

  static sm::TransitionTable& table();

  void run() override;
  // The parent learns the result from child_done.
  void reply() override {}

  const uint8_t* buf() const { return buf_.get(); }

 private:
  std::unique_ptr<uint8_t[]> buf_;
};
