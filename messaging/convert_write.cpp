/*
 * Rebuilds a write or discard as a write_proxy message without targets. The request is validated,
 * its fields go into a new head, and checksums and data are copied from wherever the incoming
 * pieces lie into one head buffer and one page per block. The copy is then verified and the
 * original transport or local header is added, so that the reply finds its way back.
 */
#include "messaging/convert_write.h"

#include <cstring>

#include "messaging/body_check.h"
#include "messaging/msg_bodies.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"

namespace net {

namespace {

// The checksums are copied to converted_head_size and read back from there, so the constant has to
// equal the real head without targets.
static_assert(write_proxy_req::head_size(0) == converted_head_size);

// Copies n body bytes starting `skip` bytes into the body of `in`, walking
// the content iovecs from the one that holds the body's first byte.
void copy_body(const rpc& in, size_t skip, uint8_t* dst, size_t n) noexcept {
  const zmq::msg_t& m = const_cast<rpc&>(in).msg();
  int i = 0;
  size_t off = 0;
  // The piece holding the body's first byte may also hold bytes in front of it, such as a header,
  // so `off` records where the body starts inside it.
  for (; i < m.iovcnt(); ++i) {
    auto* base = static_cast<const uint8_t*>(m.iov()[i].iov_base);
    if (in.data() >= base && in.data() < base + m.iov()[i].iov_len) {
      off = static_cast<size_t>(in.data() - base);
      break;
    }
  }
  // Only the first piece has an offset; it is cleared for the later ones. For block 1 of an
  // 8192-byte write, skip is 72 + 8 + 4096 = 4176. If a single piece has the body at byte 16, the
  // copy starts at byte 4192.
  for (; i < m.iovcnt() && n; ++i, off = 0) {
    const iovec& v = m.iov()[i];
    size_t avail = v.iov_len - off;
    if (skip >= avail) {
      skip -= avail;
      continue;
    }
    size_t take = std::min(avail - skip, n);
    std::memcpy(dst, static_cast<const uint8_t*>(v.iov_base) + off + skip, take);
    dst += take;
    n -= take;
    skip = 0;
  }
}

}  // namespace

tq::Status convert_write(const rpc& in, rpc::uptr& out) {
  out.reset();
  if (!in.has_body()) return tq::Status::invalid_value;
  if (auto s = validate_request(in.data(), in.contig_size(), in.size()); !s.is_ok()) return s;
  auto req = wire::load<rdwr_req>(in.data());
  bool is_write = req.hdr_.msg_id_ == MsgId::write;
  if (!is_write && req.hdr_.msg_id_ != MsgId::discard) return tq::Status::invalid_value;
  // The converted head carries a single timestamp and has no room for ranges.
  if (req.body_.num_timestamps_ != 0) {
    LOG_ERROR("convert_write: %s with timestamp ranges", msg_id_name(req.hdr_.msg_id_));
    return tq::Status::invalid_value;
  }
  bool local = in.carries_local_header();
  if (!local && in.msg_id() == 0) return tq::Status::invalid_value;  // names no sender
  LOG_DEBUG("convert %s write from %s to write_proxy", is_write ? "write" : "discard", local ? "local" : "remote");

  // A discard keeps 0 blocks, so it gets neither checksums nor data and its message is the 80-byte
  // head alone. A write of 8192 bytes gives 2 blocks and 80 + 8 + 8192 = 8280 bytes.
  uint32_t blocks = 0;
  if (is_write && !req.body_.blocks_cnt(blocks).is_ok()) return tq::Status::invalid_value;
  size_t data_size = is_write ? static_cast<size_t>(req.body_.size_.to_int()) : 0;
  size_t sums = 4 * size_t(blocks);

  rpc::uptr conv = rpc::make_heap();
  std::vector<uint32_t> no_targets;
  conv->make_aligned_request_size<write_proxy_req>(
      converted_head_size + sums, data_size, MsgId::write_proxy, req.hdr_.cluster_version_,
      local ? in.rsp_peer_id() : in.peer_id(), no_targets.begin(), no_targets.end(), req.body_.dev_id_,
      req.body_.offset_, req.body_.size_, req.body_.flags_, req.body_.repl_set_id_, req.body_.ts_);
  conv->data_added(data_size);

  if (is_write) {
    zmq::msg_t& m = conv->msg();
    copy_body(in, sizeof(rdwr_req), conv->data() + converted_head_size, sums);
    for (uint32_t b = 0; b < blocks; ++b)
      copy_body(in, sizeof(rdwr_req) + sums + size_t(b) * block_size, static_cast<uint8_t*>(m.iov()[1 + b].iov_base),
                block_size);
    // Verify block by block into a value of our own: a mismatch here is a
    // peer's corrupted write, an outcome to report, not a broken invariant.
    const Checksum* ck = Checksum::instance();
    // The pages just copied are verified, not the incoming ones, so the data checked is the data
    // handed on.
    for (uint32_t b = 0; b < blocks; ++b) {
      auto sent = wire::load<uint32_t>(conv->data() + converted_head_size + 4 * size_t(b));
      uint32_t actual = sent;  // the "NONE" checksum leaves it as sent
      tq::ignore(tq::Status(ck->calculate_block(&actual, &m.iov()[1 + b], 1, block_size, false)),
                 "calculate_block always returns 0");
      if (actual != sent) {
        LOG_ERROR("convert_write: checksum mismatch in block %u of dev %lx offset %lu from node %u", b,
                  static_cast<unsigned long>(req.body_.dev_id_), static_cast<unsigned long>(req.body_.offset_.to_ulong()),
                  (local ? in.rsp_peer_id() : in.peer_id()).val_);
        return tq::Status::io_error;
      }
    }
  }

  conv->set_msg_id(in.msg_id());
  if (local) {
    auto h = wire::load<netreq_hdr>(in.header());
    conv->add_nethdr(h.msg_id_, net::node_id(h.peer_id_), h.from_);
    conv->settle_local_header();
  } else {
    auto h = wire::load<rpc_header>(in.header());
    conv->add_rpc_header(h.seq_, h.credits_);
  }
  // Set only after the last failure return. On an earlier return conv frees the partly built
  // message and `out` stays empty.
  out = std::move(conv);
  return tq::Status::ok;
}

}  // namespace net
