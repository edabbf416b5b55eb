/*
 * Decides from lengths and counts alone whether a peer's request or reply body has the shape its
 * message type calls for. The public functions wrap the bytes in a body view, then request or
 * response switches on the type to a check for a fixed size, a counted list, a batch of records or
 * a read/write head with its payload. Each check proves that a field lies in the contiguous bytes
 * before loading it, and bounds a count before using it to place or size what follows. The first
 * mismatch ends the check through bad. No state is kept between calls.
 */
#include "messaging/body_check.h"

#include <cstring>

#include "messaging/msg_bodies.h"
#include "messaging/rpc.h"
#include "runtime/dprintf.h"

namespace net {

namespace {

// View of one body: contig bytes are readable at p, out of total. The functions that build it
// clamp contig to total, so an offset below contig is also inside the body.
struct body {
  const uint8_t* p;
  size_t contig;
  size_t total;

  // Does no bounds check of its own: the caller must first have shown that off + sizeof(T) is
  // within contig.
  template <class T>
  T get(size_t off) const noexcept {
    return wire::load<T>(p + off);
  }
};

// Logs the reason and returns invalid_value, so that a check can refuse and leave in one
// statement.
tq::Status bad(MsgId id, const char* side, const body& b, const char* why) noexcept {
  LOG_WARN("invalid %s %s body of %zu bytes: %s", msg_id_name(id), side, b.total, why);
  return tq::Status::invalid_value;
}

// A body of exactly `size` bytes, all contiguous.
tq::Status exact(MsgId id, const char* side, const body& b, size_t size) noexcept {
  if (b.total != size) return bad(id, side, b, b.total < size ? "too short" : "too long");
  // The length is right but part of it lies outside the contiguous bytes, where get could not
  // reach it.
  if (b.contig < size) return bad(id, side, b, "head not contiguous");
  return tq::Status::ok;
}

// Accepts either of two layouts by their size. A body that matches neither is reported as too
// short or too long against size, not against older.
tq::Status exact2(MsgId id, const char* side, const body& b, size_t size, size_t older) noexcept {
  if (b.total == older) return exact(id, side, b, older);
  return exact(id, side, b, size);
}

// A reply built for `bytes` must fit in one frame.
bool reply_fits(uint64_t bytes) noexcept { return bytes + 20 < max_message_len; }

// The read/write body at `off`: its head must be contiguous; returns its
// size in `head`.
tq::Status rdwr_body(MsgId id, const body& b, size_t off, uint64_t& head, rdwr_req_body& rw) noexcept {
  // Must come before the copy below, which reads fixed_size bytes at off.
  if (b.contig < off + rdwr_req_body::fixed_size) return bad(id, "request", b, "read/write body too short");
  // Only the fixed part is known to be there; ts_ stays zero.
  rw = rdwr_req_body{};
  std::memcpy(static_cast<void*>(&rw), b.p + off, rdwr_req_body::fixed_size);
  // The timestamp count in the fixed part decides where the head ends. Once that end is known to
  // be within contig, the ranges can be read in place, and payload checks can start from head.
  head = off + rdwr_req_body::size_for(rw.num_timestamps_);
  if (head > b.contig) return bad(id, "request", b, "timestamp ranges past the body");
  return tq::Status::ok;
}

// Data and checksums that follow a read/write head, or none.
tq::Status rdwr_payload(MsgId id, const body& b, uint64_t head, const rdwr_req_body& rw, bool has_data) noexcept {
  // A negative size would become a huge unsigned number in the sum at the end.
  if (rw.size_.to_int() < 0) return bad(id, "request", b, "negative size");
  // Without data, size_ only describes a range on the device, so the body must end exactly where
  // the head does.
  if (!has_data) {
    if (b.total != head) return bad(id, "request", b, "size does not match the head");
    return tq::Status::ok;
  }
  uint32_t blocks;
  if (!rw.blocks_cnt(blocks).is_ok()) return bad(id, "request", b, "size not a whole number of blocks");
  // The head is followed by one 4-byte checksum per block and then the data. With 4 KiB blocks, a
  // size of 8192 gives 2 blocks, so the checksums end at head + 8 and the body at head + 8200.
  // Only the checksums must be contiguous; the data may lie beyond contig.
  uint64_t with_sums = head + 4 * uint64_t(blocks);
  if (b.contig < with_sums) return bad(id, "request", b, "checksums past the head");
  if (b.total != with_sums + uint64_t(rw.size_.to_int())) return bad(id, "request", b, "data size mismatch");
  return tq::Status::ok;
}

// A read's size must be whole blocks and its reply must fit in a frame.
tq::Status read_size(MsgId id, const body& b, const rdwr_req_body& rw) noexcept {
  uint32_t blocks;
  if (!rw.blocks_cnt(blocks).is_ok()) return bad(id, "request", b, "size not a whole number of blocks");
  // The request itself is small, so the limit applies to what it asks for: the reply with its
  // per-block parts and data for that many blocks.
  if (!reply_fits(read_resp::size(blocks))) return bad(id, "request", b, "read too large");
  return tq::Status::ok;
}

// Checks a batch of completion records: a fixed head whose u32 at offset 16 gives the bytes of
// records that follow. A batch of zero record bytes passes.
tq::Status write_done_batch(MsgId id, const body& b) noexcept {
  if (b.contig < sizeof(write_done_req)) return bad(id, "request", b, "too short");
  uint32_t len = b.get<uint32_t>(16);
  if (b.total != sizeof(write_done_req) + uint64_t(len)) return bad(id, "request", b, "record bytes mismatch");
  if (b.contig < b.total) return bad(id, "request", b, "records not contiguous");
  // The other two types carry records of one fixed size, so a remainder test is enough. Those of
  // write_done vary with their node count and have to be walked one by one.
  if (id != MsgId::write_done) {
    if (len % sizeof(wb_done_record) != 0) return bad(id, "request", b, "partial record");
    return tq::Status::ok;
  }
  size_t off = sizeof(write_done_req);
  while (off < b.total) {
    // off moves on only by a record size already shown to fit, so it never passes total and this
    // subtraction cannot wrap. The count below is read only once the record's head is known to be
    // there.
    if (b.total - off < write_done::head_size) return bad(id, "request", b, "partial record");
    uint32_t n = b.get<uint32_t>(off + write_done::off_num_nodes);
    if (n > write_done::max_nodes) return bad(id, "request", b, "too many nodes in a record");
    if (b.total - off < write_done::size(n)) return bad(id, "request", b, "partial record");
    off += write_done::size(n);
  }
  return tq::Status::ok;
}

// A proxy request puts a list of targets before an ordinary read/write body. The target count is
// capped before body_offset(n) uses it to find where that inner body starts.
tq::Status proxy_request(MsgId id, const body& b) noexcept {
  if (b.contig < write_proxy_req::fixed_size) return bad(id, "request", b, "too short");
  uint32_t n = b.get<uint32_t>(20);
  if (n > max_proxy_targets) return bad(id, "request", b, "too many targets");
  uint64_t head;
  rdwr_req_body rw;
  if (auto s = rdwr_body(id, b, write_proxy_req::body_offset(n), head, rw); !s.is_ok()) return s;
  if (id == MsgId::read_write_proxy) {
    // Unlike a plain read, a proxied read must name at least one timestamp range.
    if (rw.num_timestamps_ == 0) return bad(id, "request", b, "no timestamp ranges");
    if (auto s = read_size(id, b, rw); !s.is_ok()) return s;
    return rdwr_payload(id, b, head, rw, false);
  }
  // A proxied write may be a discard, which the inner head tells; it then carries neither
  // checksums nor data.
  return rdwr_payload(id, b, head, rw, !rw.discard());
}

// Expects the caller to have checked that the id is in range and that its four bytes are
// contiguous.
tq::Status request(MsgId id, const body& b) noexcept {
  const char* rq = "request";
  switch (id) {
    case MsgId::heartbeat: return exact(id, rq, b, sizeof(heartbeat_req));
    case MsgId::write:
    case MsgId::discard:
    case MsgId::read: {
      uint64_t head;
      rdwr_req_body rw;
      if (auto s = rdwr_body(id, b, sizeof(msg_hdr), head, rw); !s.is_ok()) return s;
      if (id == MsgId::read)
        if (auto s = read_size(id, b, rw); !s.is_ok()) return s;
      // Only a write brings checksums and data; a read or discard ends with its head.
      return rdwr_payload(id, b, head, rw, id == MsgId::write);
    }
    case MsgId::write_done:
    case MsgId::flush_done:
    case MsgId::writeback_done: return write_done_batch(id, b);
    case MsgId::get_timestamps:
    case MsgId::find_timestamps: {
      if (auto s = exact(id, rq, b, sizeof(get_timestamps_req)); !s.is_ok()) return s;
      uint32_t n = b.get<uint32_t>(offsetof(get_timestamps_req, buf_size_));
      // The sender chooses how many entries it wants back, so the count is turned into a reply
      // size and held to the frame bound here.
      uint64_t reply = id == MsgId::get_timestamps ? get_timestamps_resp::size(n) : find_timestamps_resp::size(n);
      if (!reply_fits(reply)) return bad(id, rq, b, "reply too large");
      return tq::Status::ok;
    }
    case MsgId::write_clnt:
    case MsgId::read_clnt: {
      if (b.contig < sizeof(rdwr_clnt_req)) return bad(id, rq, b, "too short");
      int32_t size = b.get<int32_t>(offsetof(rdwr_clnt_req, size_));
      if (size < 0) return bad(id, rq, b, "negative size");
      if (id == MsgId::read_clnt) {
        // The reply is a 4-byte status and then the data. With the 20 bytes reply_fits adds, the
        // largest size accepted is max_message_len - 25.
        if (!reply_fits(4 + uint64_t(size))) return bad(id, rq, b, "read too large");
        return exact(id, rq, b, sizeof(rdwr_clnt_req));
      }
      // The data follows the fixed head directly, without checksums, and need not be contiguous.
      if (b.total != sizeof(rdwr_clnt_req) + uint64_t(size)) return bad(id, rq, b, "data size mismatch");
      return tq::Status::ok;
    }
    case MsgId::clone:
    case MsgId::clone_restore: return exact2(id, rq, b, sizeof(clone_req), sizeof(v2::clone_req));
    case MsgId::flush: return exact(id, rq, b, sizeof(flush_req));
    case MsgId::flush_clnt: return exact(id, rq, b, sizeof(flush_clnt_req));
    case MsgId::snap_send:
    case MsgId::snap_receive: return exact(id, rq, b, sizeof(snap_sndrcv_req));
    case MsgId::snap_move: return exact(id, rq, b, sizeof(snapmove_req));
    case MsgId::ping: return exact(id, rq, b, sizeof(ping_req));
    case MsgId::device_scan: return exact(id, rq, b, sizeof(scan_req));
    case MsgId::repl_add_rcv_status: return exact(id, rq, b, sizeof(repl_add_rcv_status));
    case MsgId::repl_add_new_transfer:
      return exact2(id, rq, b, sizeof(repl_add_snap_txfer), sizeof(v2::repl_add_snap_txfer));
    case MsgId::get_diff_extents: {
      if (auto s = exact(id, rq, b, sizeof(get_diff_extents_req)); !s.is_ok()) return s;
      uint32_t n = b.get<uint32_t>(offsetof(get_diff_extents_req, num_extents_));
      if (!reply_fits(get_diff_extents_resp::size(n))) return bad(id, rq, b, "reply too large");
      return tq::Status::ok;
    }
    case MsgId::read_clone: {
      if (auto s = exact(id, rq, b, sizeof(read_clone_req)); !s.is_ok()) return s;
      auto rw = b.get<rdwr_req_body>(offsetof(read_clone_req, body_));
      // The size of this message is fixed, so its inner head cannot bring a varying list of
      // ranges.
      if (rw.num_timestamps_ != 0) return bad(id, rq, b, "unexpected timestamp ranges");
      return read_size(id, b, rw);
    }
    case MsgId::remove_clone: return exact(id, rq, b, sizeof(remove_clone_req));
    case MsgId::device_status: return exact(id, rq, b, sizeof(device_status_req));
    case MsgId::device_cache_status: return exact(id, rq, b, sizeof(device_cache_status_req));
    case MsgId::write_proxy:
    case MsgId::read_write_proxy: return proxy_request(id, b);
    case MsgId::get_vol_checksum: return exact(id, rq, b, sizeof(get_vol_checksum_req));
    case MsgId::cancel: return exact(id, rq, b, sizeof(cancel_req));
    case MsgId::null:
    case MsgId::max: break;
  }
  return bad(id, rq, b, "unknown message id");
}

// A counted reply: fixed head of `head` bytes with a u32/i32 count at
// `count_off`, then count entries of `entry` bytes, all contiguous.
tq::Status counted(MsgId id, const body& b, size_t head, size_t count_off, size_t entry, bool signed_count,
                   uint64_t max_count = ~uint64_t{0}) noexcept {
  const char* rs = "response";
  // The count can be loaded only once the fixed head is contiguous.
  if (b.contig < head) return bad(id, rs, b, "too short");
  uint64_t n;
  if (signed_count) {
    int32_t c = b.get<int32_t>(count_off);
    if (c < 0) return bad(id, rs, b, "negative count");
    n = uint64_t(c);
  } else {
    n = b.get<uint32_t>(count_off);
  }
  if (n > max_count) return bad(id, rs, b, "count too large");
  // n is below 2^32 and entry is a small constant, so the 64-bit product cannot wrap. Two
  // device_status entries of 320 bytes, for example, require head + 640 bytes.
  if (b.total != head + entry * n) return bad(id, rs, b, "size does not match the count");
  if (b.contig < b.total) return bad(id, rs, b, "entries not contiguous");
  return tq::Status::ok;
}

// The order matters: types without a reply are refused first, then a bare error status is
// accepted, and only then is the full body of the type required.
tq::Status response(MsgId id, const body& b) noexcept {
  const char* rs = "response";
  // Handled apart because this reply begins with its message id, where the other replies have a
  // status.
  if (id == MsgId::heartbeat) {
    if (auto s = counted(id, b, heartbeat_resp::fixed_size + 4, offsetof(heartbeat_resp, num_outstanding_), 4,
                         false);
        !s.is_ok())
      return s;
    if (b.get<MsgId>(0) != MsgId::heartbeat) return bad(id, rs, b, "not a heartbeat");
    return tq::Status::ok;
  }
  // These are refused before the status is looked at; otherwise a lone non-zero status would pass
  // for a type that has no reply.
  switch (id) {
    case MsgId::snap_send:
    case MsgId::snap_receive:
    case MsgId::cancel: return bad(id, rs, b, "message type has no reply");
    case MsgId::null:
    case MsgId::max: return bad(id, rs, b, "unknown message id");
    default: break;
  }
  if (static_cast<uint32_t>(id) >= static_cast<uint32_t>(MsgId::max)) return bad(id, rs, b, "unknown message id");
  if (b.total < 4 || b.contig < 4) return bad(id, rs, b, "too short");
  int32_t status = b.get<int32_t>(0);
  if (status != 0 && b.total == 4) return tq::Status::ok;
  // The size already matches, so exact is left to check only that the bytes are contiguous.
  if (status == tq::Status::stale && b.total == sizeof(version_mismatch_resp)) return exact(id, rs, b, b.total);
  switch (id) {
    case MsgId::write:
    case MsgId::discard:
    case MsgId::write_proxy:
    case MsgId::read_write_proxy:
      // A lone non-zero status has returned by now, so this is a bare success. A longer reply must
      // hold a count at offset 4 and that many 8-byte entries, at most max_proxy_targets.
      if (b.total == 4) return tq::Status::ok;
      return counted(id, b, sizeof(write_proxy_resp), 4, 8, false, max_proxy_targets);
    case MsgId::read:
    case MsgId::read_clone: {
      if (b.contig < sizeof(read_resp)) return bad(id, rs, b, "too short");
      uint64_t n = b.get<uint32_t>(4);
      // A snapshot read carries checksums and no timestamps.
      const uint64_t head = id == MsgId::read ? read_resp::head_size(n) : read_resp::clone_head_size(n);
      if (b.contig < head) return bad(id, rs, b, "checksums and timestamps past the head");
      // Only the head with its checksums must be contiguous; the blocks of data after it count
      // towards total alone.
      if (b.total != head + block_size * n) return bad(id, rs, b, "data size mismatch");
      return tq::Status::ok;
    }
    case MsgId::get_timestamps: return counted(id, b, sizeof(get_timestamps_resp), 4, 72, false);
    case MsgId::find_timestamps:
      // No count is read here: the number of entries follows from the length. 48 bytes past the
      // head are two entries, while 30 leave a remainder of 6 and are refused. Testing for the
      // head first keeps the subtraction from wrapping.
      if (b.total < sizeof(find_timestamps_resp) || (b.total - sizeof(find_timestamps_resp)) % 24 != 0)
        return bad(id, rs, b, "partial timestamp");
      if (b.contig < b.total) return bad(id, rs, b, "timestamps not contiguous");
      return tq::Status::ok;
    case MsgId::read_clnt: return tq::Status::ok;  // status, then any data
    case MsgId::repl_add_rcv_status:
    case MsgId::repl_add_new_transfer:
      return exact2(id, rs, b, sizeof(repl_add_rcv_status_resp), sizeof(v2::repl_add_rcv_status_resp));
    case MsgId::get_diff_extents: return counted(id, b, sizeof(get_diff_extents_resp), 4, 16, false);
    case MsgId::device_status: return counted(id, b, sizeof(device_status_resp), 4, 320, true);
    case MsgId::device_cache_status: return exact(id, rs, b, sizeof(device_cache_status_resp));
    case MsgId::get_vol_checksum: {
      if (b.contig < sizeof(get_vol_checksum_resp)) return bad(id, rs, b, "too short");
      uint64_t len = b.get<uint64_t>(8);
      // Holding len to total first keeps the sum of head and len from wrapping.
      if (len > b.total || b.total != sizeof(get_vol_checksum_resp) + len) return bad(id, rs, b, "length mismatch");
      if (b.contig < b.total) return bad(id, rs, b, "checksum not contiguous");
      return tq::Status::ok;
    }
    case MsgId::write_done:
    case MsgId::flush_done:
    case MsgId::writeback_done:
    case MsgId::write_clnt:
    case MsgId::clone:
    case MsgId::clone_restore:
    case MsgId::flush:
    case MsgId::flush_clnt:
    case MsgId::snap_move:
    case MsgId::ping:
    case MsgId::device_scan:
    // These replies are a status and nothing more; what reaches this check and passes is a status
    // of zero.
    case MsgId::remove_clone: return exact(id, rs, b, 4);
    // Already refused by the first switch; listing them lets this one do without a default label.
    case MsgId::snap_send:
    case MsgId::snap_receive:
    case MsgId::cancel: return bad(id, rs, b, "message type has no reply");
    case MsgId::heartbeat:
    case MsgId::null:
    case MsgId::max: break;
  }
  return bad(id, rs, b, "unknown message id");
}

}  // namespace

tq::Status validate_request(const uint8_t* p, size_t contig, size_t total) noexcept {
  // Clamping contig means that a buffer reaching past the body cannot make bytes beyond its end
  // count as part of it.
  body b{p, contig < total ? contig : total, total};
  if (b.contig < 4) return bad(MsgId::null, "request", b, "too short");
  auto raw = b.get<uint32_t>(0);
  // The range is tested on the raw number, before the cast to MsgId. The log line uses max in
  // place of the unknown id.
  if (raw == 0 || raw >= static_cast<uint32_t>(MsgId::max)) return bad(MsgId::max, "request", b, "unknown message id");
  return request(static_cast<MsgId>(raw), b);
}

// Apart from a heartbeat, a reply does not name its own type, so the caller must pass the id of
// the request it answers.
tq::Status validate_response(MsgId request_id, const uint8_t* p, size_t contig, size_t total) noexcept {
  body b{p, contig < total ? contig : total, total};
  return response(request_id, b);
}

// A message without a body is refused before its data pointer or sizes are asked for, and without
// a log line.
tq::Status validate_request(const rpc& r) noexcept {
  if (!r.has_body()) return tq::Status::invalid_value;
  return validate_request(r.data(), r.contig_size(), r.size());
}

tq::Status validate_response(MsgId request_id, const rpc& r) noexcept {
  if (!r.has_body()) return tq::Status::invalid_value;
  return validate_response(request_id, r.data(), r.contig_size(), r.size());
}

}  // namespace net
