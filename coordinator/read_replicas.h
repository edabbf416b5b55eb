// Replicas for the transport double that hold blocks: each node keeps, by
// offset, a block's bytes and the timestamp it was written with, and
// answers a read (4) as a target does: status, block count, the blocks'
// checksums and timestamps, then the data. A block never written reads as
// zeros with a zero timestamp. Faults a test can ask for: one block whose
// bytes no longer match the checksum sent with them, and an answer that
// carries one block more than was asked.
//
// Test-only; one mutex guards the store (answers are built on whichever
// thread sends the read).
#pragma once

#include <sys/uio.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "coordinator/transport_double.h"
#include "messaging/rdwr_bodies.h"
#include "messaging/response_bodies.h"
#include "runtime/checksum.h"

namespace coordinator_testing {

class read_replicas {
 public:
  static constexpr uint64_t block = 4096;

  // A block of bytes made from `seed`.
  static std::vector<uint8_t> pattern(uint32_t seed) {
    std::vector<uint8_t> b(block);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(seed * 37 + i * 11 + i / 256);
    return b;
  }
  static net::Timestamp ts(cdb::version v, uint64_t time, uint32_t error = 0) {
    net::Timestamp t;
    t.version_ = v;
    t.time_ = time;
    t.error_ = error;
    return t;
  }

  explicit read_replicas(transport_double& t) {
    t.set_read_answer([this](net::node_id node, const net::rdwr_req_body& req) { return answer(node, req); });
  }

  void put(uint32_t node, uint64_t offset, std::vector<uint8_t> bytes, net::Timestamp t) {
    std::lock_guard g(mu_);
    nodes_[node][offset] = stored{std::move(bytes), t};
  }
  // The node's block at `offset` goes out with a checksum of other bytes.
  void corrupt(uint32_t node, uint64_t offset) {
    std::lock_guard g(mu_);
    corrupt_[node].insert(offset);
  }
  // The node answers with one block more than asked.
  void wrong_count(uint32_t node) {
    std::lock_guard g(mu_);
    wrong_count_.insert(node);
  }

  rpc answer(net::node_id node, const net::rdwr_req_body& req) {
    std::lock_guard g(mu_);
    const uint32_t asked = uint32_t(req.size_.to_int() / int32_t(block));
    const uint32_t n = asked + (wrong_count_.count(node.val_) ? 1 : 0);
    rpc r;
    r.make_request_size<net::read_resp>(net::read_resp::size(n), tq::Status::ok, n);
    uint8_t* data = r.data() + net::read_resp::head_size(n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t off = req.offset_.to_ulong() + uint64_t(i) * block;
      std::vector<uint8_t> bytes(block, 0);
      net::Timestamp t;
      auto& blocks = nodes_[node.val_];
      if (auto it = blocks.find(off); it != blocks.end()) {
        bytes = it->second.bytes;
        t = it->second.ts;
      }
      BlockChecksum sum = 0;
      iovec v{bytes.data(), block};
      Checksum::instance()->calculate_block(&sum, &v, 1, block, false);
      if (corrupt_[node.val_].count(off)) bytes[17] ^= 0x5a;
      std::memcpy(data + uint64_t(i) * block, bytes.data(), block);
      net::read_resp::set_checksum(r.data(), i, sum);
      net::read_resp::set_timestamp(r.data(), i, t);
    }
    return r;
  }

 private:
  struct stored {
    std::vector<uint8_t> bytes;
    net::Timestamp ts;
  };
  std::mutex mu_;
  std::map<uint32_t, std::map<uint64_t, stored>> nodes_;
  std::map<uint32_t, std::set<uint64_t>> corrupt_;
  std::set<uint32_t> wrong_count_;
};

}  // namespace coordinator_testing
