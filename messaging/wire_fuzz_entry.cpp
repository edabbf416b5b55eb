/*
 * Turns one byte string into a message, parses it as an rpc and, if validation accepts the body,
 * reads the fields its counts lead to. fuzz_wire_message builds the message from two control bytes
 * and the frame, then picks the request or response validator by the header's first word.
 * use_request and use_response run only after their validator returns ok, because they follow
 * counts and lengths in the frame without checking them again.
 */
#include "messaging/wire_fuzz_entry.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "messaging/body_check.h"
#include "messaging/convert_write.h"
#include "messaging/msg_bodies.h"
#include "messaging/rpc.h"

namespace net {

namespace {

// Free callback for iovecs that point into the caller's frame vector, which owns the bytes and is
// declared before the message so that it outlives it.
void no_free(void*, void*) {}

// Reads what a handler of a valid request reads.
void use_request(rpc& r) {
  const uint8_t* p = r.data();
  auto id = wire::load<MsgId>(p);
  // Volatile, so the compiler must keep the loads that feed it; otherwise the reads under test
  // could be dropped as unused.
  volatile uint64_t sink = 0;
  switch (id) {
    case MsgId::write:
    case MsgId::discard: {
      rpc::uptr out;
      if (convert_write(r, out).is_ok()) sink = sink + out->size();
      [[fallthrough]];
    }
    case MsgId::read: {
      auto b = wire::load<rdwr_req>(p).body_;
      uint32_t n = 0;
      if (b.blocks_cnt(n).is_ok()) sink = sink + n;
      break;
    }
    case MsgId::write_proxy:
    case MsgId::read_write_proxy: {
      uint32_t n = write_proxy_req::num_targets(p);
      for (uint32_t i = 0; i < n; ++i) sink = sink + write_proxy_req::target(p, i).val_;
      auto b = write_proxy_req::body(p);
      const uint8_t* bp = write_proxy_req::body_ptr(p);
      for (uint32_t i = 0; i < b.num_timestamps_; ++i) sink = sink + rdwr_req_body::range_at(bp, i).ts.time_;
      uint32_t blocks = 0;
      // Only a write_proxy carries checksums and data; a read_write_proxy
      // names the range the target reads itself.
      if (id == MsgId::write_proxy && !b.discard() && b.blocks_cnt(blocks).is_ok())
        for (uint32_t i = 0; i < blocks; ++i) sink = sink + wire::load<uint32_t>(p + write_proxy_req::head_size_of(p) + 4 * i);
      break;
    }
    case MsgId::write_done: {
      uint32_t len = wire::load<write_done_req>(p).data_len_;
      size_t off = sizeof(write_done_req);
      // Records vary in length, so each one's own size() gives the next offset; data_len_ counts
      // only the records, not the head before them.
      while (off < sizeof(write_done_req) + len) {
        auto* rec = reinterpret_cast<const write_done*>(p + off);  // byte-aligned record
        for (uint32_t i = 0; i < rec->num_nodes(); ++i) sink = sink + rec->node(i).val_;
        sink = sink + rec->bl().dev_id_ + rec->ts().time_;
        off += rec->size();
      }
      break;
    }
    default:
      break;
  }
}

// Reads what the waiting request reads of a valid reply.
void use_response(MsgId id, rpc& r) {
  const uint8_t* p = r.data();
  volatile uint64_t sink = 0;
  // Handled ahead of the status test below, so the outstanding entries are read whatever status()
  // returns.
  if (id == MsgId::heartbeat) {
    auto h = wire::load<heartbeat_resp>(p);
    for (uint32_t i = 0; i < h.num_outstanding_; ++i) sink = sink + heartbeat_resp::outstanding(p, i).val_;
    return;
  }
  if (r.status() != 0 || r.size() <= 4) return;
  switch (id) {
    case MsgId::read: {
      uint32_t n = read_resp::num_blocks(p);
      std::vector<Timestamp> ts(n);
      if (read_resp::get_timestamps(p, n, ts.data()).is_ok())
        for (uint32_t i = 0; i < n; ++i) sink = sink + ts[i].time_ + read_resp::checksum_at(p, i);
      break;
    }
    case MsgId::read_clone: {
      uint32_t n = read_resp::num_blocks(p);
      for (uint32_t i = 0; i < n; ++i) sink = sink + read_resp::checksum_at(p, i);
      break;
    }
    case MsgId::write:
    case MsgId::discard:
    case MsgId::write_proxy:
    case MsgId::read_write_proxy: {
      uint32_t n = write_proxy_resp::num_targets(p);
      for (uint32_t i = 0; i < n; ++i) sink = sink + write_proxy_resp::target_at(p, i).node.val_;
      break;
    }
    case MsgId::get_timestamps: {
      uint32_t n = wire::load<get_timestamps_resp>(p).num_brec_;
      for (uint32_t i = 0; i < n; ++i) sink = sink + get_timestamps_resp::record_at(p, i).num_nodes_;
      break;
    }
    case MsgId::get_diff_extents: {
      uint32_t n = wire::load<get_diff_extents_resp>(p).num_extents_;
      for (uint32_t i = 0; i < n; ++i) sink = sink + get_diff_extents_resp::extent_at(p, i).num_blocks;
      break;
    }
    case MsgId::device_status: {
      int32_t n = wire::load<device_status_resp>(p).num_entries_;
      for (int32_t i = 0; i < n; ++i) sink = sink + device_status_resp::entry_at(p, i).write_quorum;
      break;
    }
    case MsgId::get_vol_checksum:
      sink = sink + get_vol_checksum_resp::checksum(p).size();
      break;
    default:
      break;
  }
}

}  // namespace

void fuzz_wire_message(const uint8_t* data, size_t size) {
  if (size < 2) return;
  uint8_t ctl = data[0];
  // The remainder runs from 0 to max + 1, so an id just past the last one is tried too.
  auto resp_id = static_cast<MsgId>(data[1] % (static_cast<uint32_t>(MsgId::max) + 2));
  std::vector<uint8_t> frame(data + 2, data + size);

  zmq::msg_t m;
  // A frame shorter than the chosen 20 or 32 bytes is pushed whole: 10 bytes with ctl 0x30 give
  // pushed = 10 and an empty rest.
  size_t pushed = (ctl & 16) ? std::min<size_t>(frame.size(), (ctl & 32) ? 32 : 20) : 0;
  const uint8_t* rest = frame.data() + pushed;
  size_t rest_len = frame.size() - pushed;
  iovec iov[3];
  if (ctl & 1) {
    // Split as the decoder may: a head, then the tail in one or two pieces.
    size_t a = std::min<size_t>(rest_len, (ctl >> 6) * 24 + 16);
    // With ctl 0x41 and 100 bytes, a is 1 * 24 + 16 = 40 and the other two pieces get 30 each; a
    // rest no longer than a leaves them empty.
    size_t b = (rest_len - a) / 2;
    iov[0] = {const_cast<uint8_t*>(rest), a};
    iov[1] = {const_cast<uint8_t*>(rest + a), b};
    iov[2] = {const_cast<uint8_t*>(rest + a + b), rest_len - a - b};
    m.init_iov(iov, 3, rest_len, no_free, nullptr);
  } else {
    m.init_size(rest_len);
    if (rest_len) std::memcpy(m.data(), rest, rest_len);
  }
  // Pushed once the content exists, so these first frame bytes sit in front of the rest.
  if (pushed) std::memcpy(m.push(pushed), frame.data(), pushed);
  // The lowest set bit of 2, 4 and 8 wins: ctl 0x0A gets 0x70103 although bit 8 still makes the
  // source local below.
  m.set_id((ctl & 2) ? 0x70103 : (ctl & 4) ? 0x70203 : (ctl & 8) ? 0 : 3);

  rpc r(&m, (ctl & 8) ? rpc::source::local : rpc::source::remote);
  if (!r.has_body()) return;
  rpc copy(r);  // shares the content; its header sits in its own room
  uint32_t direction = wire::load<uint32_t>(r.header());
  // Any direction word other than rsp goes to the request validator, unknown values included.
  if (direction == rpc_header::rsp) {
    if (validate_response(resp_id, r.data(), r.contig_size(), r.size()).is_ok()) use_response(resp_id, r);
  } else {
    if (validate_request(r.data(), r.contig_size(), r.size()).is_ok()) use_request(r);
  }
  // Strips and clears the copy while r still holds the shared content, so releasing one of two
  // holders is exercised as well.
  copy.remove_headers();
  copy.clear();
}

}  // namespace net
