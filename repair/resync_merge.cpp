/*
 * Turns the nodes' timestamp listings into cursors that a merge can walk in offset order. A reply
 * has to pass check_reply before reset() takes it, because reset() relies on its record count and
 * order. The cursor is then read and advanced until it runs dry, and next_offset_ tells where the
 * following listing starts.
 */
#include "repair/resync_merge.h"

#include <limits>

#include "runtime/tq_assert.h"

namespace resync {

// Stable nodes that are not in the set's node list are dropped, since the subset holds positions
// in that list.
offset_ts::offset_ts(const net::TimestampRecord& r, const dm::node_list& nodes) : offset(r.bl_.offset_), ts(r.ts_) {
  const uint32_t n = r.num_nodes_ < 5 ? r.num_nodes_ : 5;
  for (uint32_t i = 0; i < n; ++i) {
    const int pos = nodes.find(r.stable_nodes_[i]);
    if (pos >= 0) stable_nodes.add(pos);
  }
}

tq::Status check_reply(const rpc& reply, dm::dev_id dev, dm::rset_id rset, io::off from, uint32_t asked) {
  if (reply.contig_size() < sizeof(net::get_timestamps_resp)) return tq::Status::io_error;
  const uint8_t* p = reply.data();
  const auto head = wire::load<net::get_timestamps_resp>(p);
  if (!head.status_.is_ok()) return tq::Status::ok;  // the status is the answer
  if (head.num_brec_ > asked || reply.contig_size() < net::get_timestamps_resp::size(head.num_brec_))
    return tq::Status::io_error;
  // More to come but nothing now would ask the same offset again forever.
  if (head.num_brec_ == 0 && head.eof_ == 0) return tq::Status::io_error;
  // The first record may lie at `from` itself, later ones strictly beyond their predecessor: from
  // 8192, the offsets 8192 and 12288 pass, while 8192 twice is refused.
  uint64_t prev = from.to_ulong();
  for (uint32_t i = 0; i < head.num_brec_; ++i) {
    const net::TimestampRecord r = net::get_timestamps_resp::record_at(p, i);
    const uint64_t o = r.bl_.offset_.to_ulong();
    if (r.bl_.dev_id_ != dev || r.bl_.repl_set_id_ != rset || o % block_size != 0 || o < prev ||
        (i > 0 && o == prev) || r.num_nodes_ > 5 || o > std::numeric_limits<uint64_t>::max() - block_size)
      return tq::Status::io_error;
    prev = o;
  }
  return tq::Status::ok;
}

io::off node_timestamps::offset() const {
  TQ_ASSERT(valid());
  return recs_[curr_].bl_.offset_;
}

net::Timestamp node_timestamps::ts() const {
  TQ_ASSERT(valid());
  return recs_[curr_].ts_;
}

const net::TimestampRecord& node_timestamps::record() const {
  TQ_ASSERT(valid());
  return recs_[curr_];
}

void node_timestamps::advance() {
  TQ_ASSERT(valid());
  ++curr_;
}

void node_timestamps::reset(rpc::uptr reply) {
  response_msg_ = std::move(reply);
  recs_.clear();
  curr_ = end_ = 0;
  const uint8_t* p = response_msg_->data();
  const auto head = wire::load<net::get_timestamps_resp>(p);
  if (!head.status_.is_ok()) return;
  eof_ = head.eof_ != 0;
  recs_.reserve(head.num_brec_);
  for (uint32_t i = 0; i < head.num_brec_; ++i) recs_.push_back(net::get_timestamps_resp::record_at(p, i));
  end_ = recs_.size();
  // The records are copied out: the reply is not needed any longer.
  response_msg_.reset();
  // One byte past the last record's start, so the next listing begins after that record: 8192
  // gives 8193.
  if (!eof_ && end_ != 0) next_offset_ = io::off(recs_.back().bl_.offset_.to_ulong() + 1);
}

bool less(const node_timestamps* a, const node_timestamps* b) {
  const uint64_t ao = a->valid() ? a->offset().to_ulong() : std::numeric_limits<uint64_t>::max();
  const uint64_t bo = b->valid() ? b->offset().to_ulong() : std::numeric_limits<uint64_t>::max();
  // The order is inverted because a standard heap keeps its greatest element on top: of cursors at
  // 4096 and 8192, the one at 8192 is "less".
  if (bo < ao) return true;
  if (ao < bo) return false;
  return a < b;
}

}  // namespace resync
