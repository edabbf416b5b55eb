// The pieces of a resync's timestamp merge: one cursor per next node over
// the records of its last get_timestamps reply (node_timestamps), the block
// entries a range is built from (offset_ts) and the heap order (less).
//
// Owned and used by one resync request, on whichever worker runs it: no
// locking. A reply is checked before a cursor takes it (check_reply): a
// malformed one is the node's I/O error, never an out-of-bounds read.
#pragma once

#include <cstdint>
#include <vector>

#include "messaging/net_types.h"
#include "messaging/node_list.h"
#include "messaging/response_bodies.h"
#include "messaging/rpc.h"
#include "runtime/io_types.h"
#include "runtime/status.h"

namespace resync {

inline constexpr uint64_t block_size = 4096;

// Equal in version and time: the writing node and the error word do not
// make two timestamps differ.
inline bool same_ts(const net::Timestamp& a, const net::Timestamp& b) {
  return a.version_ == b.version_ && a.time_ == b.time_;
}

// One node's view of one block: its timestamp (zero: no record) and the
// nodes the record names stable, as positions in the set's node list.
struct offset_ts {
  io::off offset;
  net::Timestamp ts;
  dm::node_subset stable_nodes;

  explicit offset_ts(io::off o) : offset(o) {}
  offset_ts(const net::TimestampRecord& r, const dm::node_list& nodes);
};

// Whether a get_timestamps reply (already through the wire check) may be
// merged: at most `asked` records, each of the device and set asked, on a
// block boundary, at or after `from`, in ascending order, with at most five
// stable nodes. Anything else is -5.
tq::Status check_reply(const rpc& reply, dm::dev_id dev, dm::rset_id rset, io::off from, uint32_t asked);

class node_timestamps {
 public:
  explicit node_timestamps(net::node_id node) : node_(node) {}
  node_timestamps(node_timestamps&&) = default;
  node_timestamps& operator=(node_timestamps&&) = default;

  bool valid() const { return curr_ != end_; }
  bool complete() const { return !valid() && eof_; }
  bool need_send() const { return !valid() && !eof_; }
  io::off offset() const;
  net::Timestamp ts() const;
  const net::TimestampRecord& record() const;
  void advance();

  // Takes a checked reply over; a reply with an error status is only kept.
  void reset(rpc::uptr reply);

  net::node_id node() const { return node_; }
  // Records not yet taken, and whether the node said none follow them.
  size_t remaining() const { return end_ - curr_; }
  bool eof() const { return eof_; }
  io::off next_offset() const { return next_offset_; }
  std::vector<offset_ts>& resync() { return resync_; }
  const std::vector<offset_ts>& resync() const { return resync_; }

 private:
  std::vector<offset_ts> resync_;
  rpc::uptr response_msg_;
  // The reply's records, copied out (records sit at unaligned offsets).
  std::vector<net::TimestampRecord> recs_;
  size_t curr_ = 0, end_ = 0;
  io::off next_offset_{0};
  net::node_id node_;
  bool eof_ = false;
};

// Heap order: a cursor that is not valid counts as the highest offset; of
// two equal offsets the one stored first in the cursor array is "less", so
// the heap's top is the smallest offset, the last stored among equals.
bool less(const node_timestamps* a, const node_timestamps* b);

}  // namespace resync
