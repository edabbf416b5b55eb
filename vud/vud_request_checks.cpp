/*
 * Tests the lengths and counts of an incoming message against the bytes it really holds, before a
 * store request is built from it. Each check loads the wire body into a local copy, returns
 * through refuse at the first fault, and hands the body out only once it has passed. The order of
 * tests matters, because a later one relies on what an earlier one proved: a count is bounded
 * before it becomes an offset, and a size is known to be positive before it is cast to unsigned.
 */
#include "vud/vud_request_checks.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <limits>

#include "messaging/rpc.h"
#include "messaging/wire.h"
#include "runtime/dprintf.h"

namespace repl::target::tqv {

namespace {

constexpr uint64_t bs = net::block_size;
constexpr uint32_t max_targets = 5;

tq::Status refuse(const char* what, net::node_id from, const char* why) {
  LOG_ERROR("%s from node %u refused: %s", what, unsigned(from.val_), why);
  return tq::Status::invalid_value;
}

// Whole blocks, at least one, at a block offset, ending below 2^63.
const char* range_fault(const net::rdwr_req_body& b) {
  const int64_t size = b.size_.to_int();
  const uint64_t off = b.offset_.to_ulong();
  if (size <= 0 || size % int64_t(bs) != 0) return "size not a positive number of whole blocks";
  if (off % bs != 0) return "offset not on a block";
  // The size is subtracted from the limit because offset plus size could wrap in 64 bits: offset
  // 2^64 - 4096 with size 4096 would sum to 0 and look small. The size is already known to be
  // positive, so the subtraction cannot underflow.
  if (off > uint64_t(std::numeric_limits<int64_t>::max()) - uint64_t(size)) return "range wraps";
  return nullptr;
}

// A read larger than any sender makes (checked after range_fault).
const char* size_fault(const net::rdwr_req_body& b) {
  return uint64_t(b.size_.to_int()) / bs > max_read_blocks ? "more blocks than any sender reads" : nullptr;
}

bool block_aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % bs == 0; }

}  // namespace

net::node_id sender_of(const rpc& msg) {
  // The order decides: a local header wins whatever the message id is, and only without one does a
  // zero id give none().
  return msg.carries_local_header() ? msg.rsp_peer_id() : msg.msg_id() != 0 ? msg.peer_id() : net::node_id::none();
}

tq::Status check_write(const uint8_t* p, size_t contig, const iovec* iov, int iovcnt, uint32_t max_write_size,
                       net::node_id from, write_layout& out) {
  auto bad = [&](const char* why) { return refuse("write", from, why); };
  // The fixed part must be readable before num_targets looks into it. A message without a body
  // arrives here as null and 0, and ends here too.
  if (p == nullptr || contig < net::write_proxy_req::fixed_size) return bad("head too short");
  const uint32_t nt = net::write_proxy_req::num_targets(p);
  if (nt > max_targets) return bad("more than 5 targets");
  const size_t boff = net::write_proxy_req::body_offset(nt);
  if (contig < boff + net::rdwr_req_body::fixed_size) return bad("read/write body too short");
  net::rdwr_req_body b;
  std::memcpy(static_cast<void*>(&b), p + boff, net::rdwr_req_body::fixed_size);
  // At most one range per block: the count cannot size anything past the
  // message (and 2^32 ranges would wrap the head's size below).
  if (b.num_timestamps_ > uint32_t(std::numeric_limits<int32_t>::max() / bs)) return bad("too many timestamp ranges");
  // The count is at most 524287 here, (2^31 - 1) / 4096, which is also the most whole blocks a
  // positive 32-bit size can hold.
  const uint64_t head = boff + net::rdwr_req_body::size_for(b.num_timestamps_);
  if (head > contig) return bad("timestamp ranges past the head");
  b.ts_ = wire::load<net::Timestamp>(p + boff + net::rdwr_req_body::fixed_size);
  if (const char* why = range_fault(b)) return bad(why);
  const uint64_t size = uint64_t(b.size_.to_int());
  if (b.num_timestamps_ != 0) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < b.num_timestamps_; ++i) {
      const int64_t len = net::rdwr_req_body::range_at(p + boff, i).len.to_long();
      // The sum never exceeds size, so size - sum cannot underflow. For 12288 bytes and ranges of
      // 4096 and 8192, the room left goes 12288, 8192, 0, and one more range of any positive
      // length is refused.
      if (len <= 0 || len % int64_t(bs) != 0 || uint64_t(len) > size - sum)
        return bad("timestamp range not whole blocks within the write");
      sum += uint64_t(len);
    }
    if (sum != size) return bad("timestamp ranges do not cover the write");
  }
  const uint32_t blocks = uint32_t(size / bs);
  // The iovec the body lies in, and what it holds from the body on.
  int k = 0;
  for (; k < iovcnt; ++k) {
    const auto* base = static_cast<const uint8_t*>(iov[k].iov_base);
    if (base != nullptr && p >= base && p < base + iov[k].iov_len) break;
  }
  if (k == iovcnt) return bad("body outside its iovecs");
  const size_t rest = iov[k].iov_len - size_t(p - static_cast<const uint8_t*>(iov[k].iov_base));
  // From here on rest is the bound for what lies behind the body, and it must not exceed the bytes
  // the caller vouched for.
  if (rest > contig) return bad("body not contiguous");
  uint64_t after = 0;  // bytes in the iovecs that follow
  for (int i = k + 1; i < iovcnt; ++i) after += iov[i].iov_len;
  // A reused layout must not keep old iovecs, since data is only appended to below. A refusal
  // after this point can leave the layout partly filled, so use it only on ok.
  out.data.clear();
  out.chksum = nullptr;
  if (b.discard()) {
    if (rest != head || after != 0) return bad("a discard carrying data");
  } else {
    if (size > max_write_size) return bad("larger than the store's largest write");
    const uint64_t sums = head + 4 * uint64_t(blocks);
    if (rest < sums) return bad("checksums past the body");
    out.chksum = p + head;
    // The bytes left after the checksums choose the form: with two blocks, sums is head + 8, and
    // anything beyond that must be the whole data. Data split between this iovec and later ones is
    // refused.
    if (rest > sums) {
      // The data follows the checksums in the same iovec.
      if (rest != sums + size || after != 0) return bad("data size mismatch");
      if (!block_aligned(p + sums)) return bad("data not on a block boundary");
      out.data.push_back(iovec{const_cast<uint8_t*>(p + sums), size});
    } else {
      if (after != size) return bad("data size mismatch");
      for (int i = k + 1; i < iovcnt; ++i) {
        // Empty iovecs are skipped before their base is tested, so a null base is accepted there.
        // They add nothing to the total either.
        if (iov[i].iov_len == 0) continue;
        if (iov[i].iov_base == nullptr || !block_aligned(iov[i].iov_base) || iov[i].iov_len % bs != 0)
          return bad("data iovec not of whole aligned blocks");
        out.data.push_back(iov[i]);
      }
    }
  }
  out.body = b;
  out.source = net::write_proxy_req::source(p);
  out.blocks = blocks;
  return tq::Status::ok;
}

tq::Status check_write(const rpc& msg, uint32_t max_write_size, write_layout& out) {
  rpc& m = const_cast<rpc&>(msg);
  return check_write(msg.has_body() ? msg.data() : nullptr, msg.has_body() ? msg.contig_size() : 0, m.msg().iov(),
                     m.msg().iovcnt(), max_write_size, sender_of(msg), out);
}

tq::Status check_read(const uint8_t* p, size_t len, net::node_id from, net::rdwr_req_body& out) {
  if (p == nullptr || len != sizeof(net::rdwr_req)) return refuse("read", from, "not a read body");
  const net::rdwr_req r = wire::load<net::rdwr_req>(p);
  // The length was matched exactly, which leaves no room for a list of ranges, so a count other
  // than zero contradicts the body.
  if (r.body_.num_timestamps_ != 0) return refuse("read", from, "timestamp ranges in a read");
  if (const char* why = range_fault(r.body_)) return refuse("read", from, why);
  if (const char* why = size_fault(r.body_)) return refuse("read", from, why);
  out = r.body_;
  return tq::Status::ok;
}

tq::Status check_read_clone(const uint8_t* p, size_t len, net::node_id from, net::rdwr_req_body& out,
                            dm::dev_id& clone) {
  if (p == nullptr || len != sizeof(net::read_clone_req)) return refuse("snapshot read", from, "not a read body");
  const net::read_clone_req r = wire::load<net::read_clone_req>(p);
  if (r.body_.num_timestamps_ != 0) return refuse("snapshot read", from, "timestamp ranges in a read");
  if (const char* why = range_fault(r.body_)) return refuse("snapshot read", from, why);
  if (const char* why = size_fault(r.body_)) return refuse("snapshot read", from, why);
  out = r.body_;
  clone = r.clone_id_;
  return tq::Status::ok;
}

std::vector<io::range> split_read(uint64_t offset, uint64_t size, uint32_t max_read_size) {
  // Rounds down to whole blocks: 6000 gives 4096, while 100 gives 0 and is raised to one block. A
  // piece of 0 would divide by zero below.
  const uint64_t piece = std::max<uint64_t>(bs, max_read_size / bs * bs);
  std::vector<io::range> out;
  out.reserve(size / piece + 1);
  for (uint64_t done = 0; done < size;) {
    const uint64_t n = std::min(piece, size - done);
    out.emplace_back(io::off(offset + done), io::off(offset + done + n));
    done += n;
  }
  return out;
}

tq::Status check_clone(const uint8_t* p, size_t len, bool resume_repl_add, net::node_id from, net::clone_req& out) {
  net::clone_req c;
  if (p != nullptr && len == sizeof(net::clone_req)) {
    c = wire::load<net::clone_req>(p);
  } else if (p != nullptr && len == sizeof(net::v2::clone_req)) {
    c = net::clone_req(wire::load<net::v2::clone_req>(p));
  } else {
    return refuse("snapshot", from, "body of neither form");
  }
  // A mismatch is only logged. The length is one of the two known sizes by now, and it alone has
  // chosen how the body was read.
  if ((len == sizeof(net::clone_req)) != resume_repl_add)
    LOG_WARN("snapshot from node %u: a %zu-byte body while timestamps are %s", unsigned(from.val_), len,
             resume_repl_add ? "on" : "off");
  if (c.dev_id_ == c.clone_dev_id_) return refuse("snapshot", from, "snapshot id equal to the device id");
  out = c;
  return tq::Status::ok;
}

}  // namespace repl::target::tqv
