// Request bodies other than the read/write ones: snapshot, flush, timestamp,
// client, replica-add, status, cancel, ping, write-done batch and heartbeat
// bodies. Constructors write every field, padding as 0; layouts are pinned
// by static_asserts and by the table test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "messaging/msg_id.h"
#include "messaging/net_types.h"
#include "messaging/rpc_header.h"
#include "runtime/tq_assert.h"
#include "messaging/rdwr_bodies.h"

namespace net {

// The name exists twice: code in namespace v2 that says clone_req gets the older 40-byte form,
// other code in net the 64-byte one.
struct clone_req;
namespace v2 {
struct clone_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_;
  dm::dev_id clone_dev_id_;
  bool readonly_;
  // Named padding for bytes 33 to 39, so that the constructor can zero them; padding left implicit
  // could carry stray memory into the message.
  uint8_t pad_[7];

  clone_req() noexcept : clone_req(MsgId::null, 0, 0, 0, false) {}
  clone_req(MsgId id, cdb::version v, dm::dev_id dev, dm::dev_id clone, bool ro) noexcept
      : hdr_(id, v), dev_id_(dev), clone_dev_id_(clone), readonly_(ro), pad_{} {}
};
// The 16-byte header and two 8-byte ids put readonly_ at 32, and the flag with its seven pad bytes
// ends the struct at 40.
static_assert(sizeof(clone_req) == 40 && offsetof(clone_req, readonly_) == 32);
}  // namespace v2

// Has the same fields at the same offsets as v2::clone_req up to byte 40, then 24 bytes of
// timestamp. A field inserted before ts_ would break that shared prefix.
struct clone_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_;
  dm::dev_id clone_dev_id_;
  bool readonly_;
  uint8_t pad_[7];
  Timestamp ts_;

  clone_req() noexcept : clone_req(MsgId::null, 0, 0, 0, false, Timestamp{}) {}
  clone_req(MsgId id, cdb::version v, dm::dev_id dev, dm::dev_id clone, bool ro, const Timestamp& ts) noexcept
      : hdr_(id, v), dev_id_(dev), clone_dev_id_(clone), readonly_(ro), pad_{}, ts_(ts) {}
  // The current form of an older request: the timestamp is zero.
  explicit clone_req(const v2::clone_req& o) noexcept
      : clone_req(o.hdr_.msg_id_, o.hdr_.cluster_version_, o.dev_id_, o.clone_dev_id_, o.readonly_, Timestamp{}) {}
};
static_assert(sizeof(clone_req) == 64 && offsetof(clone_req, ts_) == 40);

struct flush_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_;
  uint32_t flags_;
  // Fills bytes 28 to 31, which the alignment of the struct would otherwise add unwritten.
  uint32_t pad_;
  flush_req(cdb::version v, dm::dev_id dev, uint32_t flags) noexcept
      : hdr_(MsgId::flush, v), dev_id_(dev), flags_(flags), pad_(0) {}
};
static_assert(sizeof(flush_req) == 32 && offsetof(flush_req, flags_) == 24);

struct get_timestamps_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_;
  io::off offset_;
  dm::rset_id repl_set_id_;
  uint32_t buf_size_;
  // The arguments run rset, off while the fields run offset_, repl_set_id_, so follow the
  // signature and not the layout at a call. The id may be replaced to send the same layout as
  // another message.
  get_timestamps_req(cdb::version v, dm::dev_id dev, dm::rset_id rset, io::off off, uint32_t buf_size,
                     MsgId id = MsgId::get_timestamps) noexcept
      : hdr_(id, v), dev_id_(dev), offset_(off), repl_set_id_(rset), buf_size_(buf_size) {}
};
static_assert(sizeof(get_timestamps_req) == 40 && offsetof(get_timestamps_req, repl_set_id_) == 32);

// read_clnt / write_clnt; a write's data follows.
struct rdwr_clnt_req {
  msg_hdr hdr_;
  io::len32 size_;
  uint32_t flags_;
  dm::dev_id dev_id_;
  io::off offset_;
  rdwr_clnt_req(MsgId msg_id, dm::dev_id dev, io::len len, io::off off, uint32_t flags, cdb::version v) noexcept
      : hdr_(msg_id, v), size_(len), flags_(flags), dev_id_(dev), offset_(off) {
    // Two messages share this layout, so the caller chooses the id; with any other id the receiver
    // would read these bytes as a different request.
    TQ_ASSERT(msg_id == MsgId::read_clnt || msg_id == MsgId::write_clnt);
  }
  // p must point at the start of the request, header included, since the 40 bytes skipped count
  // the msg_hdr.
  static const uint8_t* data(const void* p) noexcept { return wire::at(p, sizeof(rdwr_clnt_req)); }
};
static_assert(sizeof(rdwr_clnt_req) == 40 && offsetof(rdwr_clnt_req, offset_) == 32);

// Embeds the whole 56-byte read/write body at offset 16, which puts clone_id_ at 72. The body is
// built with flags and rset 0 and no timestamp ranges, so its size stays 56 and nothing runs into
// clone_id_.
struct read_clone_req {
  msg_hdr hdr_;
  rdwr_req_body body_;
  dm::dev_id clone_id_;
  read_clone_req(cdb::version v, dm::dev_id dev, dm::dev_id clone, io::off off, io::len32 len,
                 const Timestamp& ts) noexcept
      : hdr_(MsgId::read_clone, v), body_(dev, off, len, 0, 0, ts), clone_id_(clone) {}
};
static_assert(sizeof(read_clone_req) == 80 && offsetof(read_clone_req, clone_id_) == 72);

struct remove_clone_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_;
  dm::dev_id clone_id_;
  remove_clone_req(cdb::version v, dm::dev_id dev, dm::dev_id clone) noexcept
      : hdr_(MsgId::remove_clone, v), dev_id_(dev), clone_id_(clone) {}
};
static_assert(sizeof(remove_clone_req) == 32);

struct repl_add_rcv_status {
  msg_hdr hdr_;
  dm::dev_id dev_id_;
  dm::rset_id rset_id_;
  // Brings the 4-byte rset_id_ at 24 up to an 8-byte boundary, for 32 bytes in all.
  uint32_t pad_;
  repl_add_rcv_status(cdb::version v, dm::dev_id dev, dm::rset_id rset) noexcept
      : hdr_(MsgId::repl_add_rcv_status, v), dev_id_(dev), rset_id_(rset), pad_(0) {}
};
static_assert(sizeof(repl_add_rcv_status) == 32);

namespace v2 {
// The older form goes out under the same message id as the current one, so the id alone does not
// tell which of the two a buffer holds; they differ by the trailing timestamp, 80 bytes against
// 104.
struct repl_add_snap_txfer {
  msg_hdr hdr_;
  dm::dev_id dev_id_, dest_id_, clone_id_, prev_clone_id_;
  dm::pool_id dest_pool_id_;
  dm::rset_id repl_set_id_;
  io::off start_offset_;
  // A yes or no kept in eight bytes; the constructor writes only 0 or 1, and likewise for the
  // four-byte existing_.
  uint64_t finalize_;
  uint32_t existing_;
  uint32_t pad_;
  repl_add_snap_txfer(cdb::version v, dm::dev_id dev, dm::dev_id dest, dm::dev_id clone, dm::dev_id prev,
                      dm::pool_id pool, dm::rset_id rset, io::off start, bool finalize, bool existing) noexcept
      : hdr_(MsgId::repl_add_new_transfer, v), dev_id_(dev), dest_id_(dest), clone_id_(clone),
        prev_clone_id_(prev), dest_pool_id_(pool), repl_set_id_(rset), start_offset_(start),
        finalize_(finalize ? 1 : 0), existing_(existing ? 1 : 0), pad_(0) {}
};
// The header and four 8-byte ids reach 48, the pool and set ids 56, start_offset_ 64 and finalize_
// 72; existing_ and the padding complete 80.
static_assert(sizeof(repl_add_snap_txfer) == 80 && offsetof(repl_add_snap_txfer, dest_pool_id_) == 48 &&
              offsetof(repl_add_snap_txfer, finalize_) == 64 && offsetof(repl_add_snap_txfer, existing_) == 72);
}  // namespace v2

struct repl_add_snap_txfer {
  msg_hdr hdr_;
  dm::dev_id dev_id_, dest_id_, clone_id_, prev_clone_id_;
  dm::pool_id dest_pool_id_;
  dm::rset_id repl_set_id_;
  io::off start_offset_;
  uint64_t finalize_;
  uint32_t existing_;
  uint32_t pad_;
  Timestamp ts_;
  repl_add_snap_txfer(cdb::version v, dm::dev_id dev, dm::dev_id dest, dm::dev_id clone, dm::dev_id prev,
                      dm::pool_id pool, dm::rset_id rset, io::off start, bool finalize, bool existing,
                      const Timestamp& ts) noexcept
      : hdr_(MsgId::repl_add_new_transfer, v), dev_id_(dev), dest_id_(dest), clone_id_(clone),
        prev_clone_id_(prev), dest_pool_id_(pool), repl_set_id_(rset), start_offset_(start),
        finalize_(finalize ? 1 : 0), existing_(existing ? 1 : 0), pad_(0), ts_(ts) {}
};
// The first 80 bytes match the v2 layout and the timestamp adds 24.
static_assert(sizeof(repl_add_snap_txfer) == 104 && offsetof(repl_add_snap_txfer, ts_) == 80);

struct get_diff_extents_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_, clone_id_, prev_clone_id_;
  io::off offset_;
  uint32_t num_extents_;
  uint32_t pad_;
  get_diff_extents_req(cdb::version v, dm::dev_id dev, dm::dev_id clone, dm::dev_id prev, io::off off,
                       uint32_t num_extents) noexcept
      : hdr_(MsgId::get_diff_extents, v), dev_id_(dev), clone_id_(clone), prev_clone_id_(prev), offset_(off),
        num_extents_(num_extents), pad_(0) {}
};
static_assert(sizeof(get_diff_extents_req) == 56 && offsetof(get_diff_extents_req, num_extents_) == 48);

struct device_status_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_;
  device_status_req(cdb::version v, dm::dev_id dev) noexcept : hdr_(MsgId::device_status, v), dev_id_(dev) {}
};
static_assert(sizeof(device_status_req) == 24);

// Laid out exactly like device_status_req; only the message id tells the two apart.
struct device_cache_status_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_;
  device_cache_status_req(cdb::version v, dm::dev_id dev) noexcept
      : hdr_(MsgId::device_cache_status, v), dev_id_(dev) {}
};
static_assert(sizeof(device_cache_status_req) == 24);

// The width and the values are spelled out because the enum is stored in a request, where both
// ends must agree on them.
enum class repl_add_checksum_type : uint32_t { md5 = 0, md5_data = 1 };

struct get_vol_checksum_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_, clone_id_;
  repl_add_checksum_type checksum_type_;
  bool is_snap_;
  uint8_t pad_[3];
  get_vol_checksum_req(cdb::version v, dm::dev_id dev, dm::dev_id clone, repl_add_checksum_type t,
                       bool is_snap) noexcept
      : hdr_(MsgId::get_vol_checksum, v), dev_id_(dev), clone_id_(clone), checksum_type_(t), is_snap_(is_snap),
        pad_{} {}
};
static_assert(sizeof(get_vol_checksum_req) == 40 && offsetof(get_vol_checksum_req, is_snap_) == 36);

struct cancel_req {
  msg_hdr hdr_;
  sequence seq_;
  uint32_t pad_;
  // Takes no cluster version and puts any_version in the header, as ping_req does; the request
  // meant is named by seq alone.
  explicit cancel_req(sequence seq) noexcept : hdr_(MsgId::cancel, msg_hdr::any_version), seq_(seq), pad_(0) {}
};
static_assert(sizeof(cancel_req) == 24);

struct ping_req {
  msg_hdr hdr_;
  ping_req() noexcept : hdr_(MsgId::ping, msg_hdr::any_version) {}
};
static_assert(sizeof(ping_req) == 16);

// The head of a write-done batch; data_len_ bytes of records follow.
struct write_done_req {
  msg_hdr hdr_;
  // Counts bytes, not records, and leaves out this 24-byte head: three 32-byte records give 96.
  uint32_t data_len_;
  uint32_t pad_;
  write_done_req(MsgId id, cdb::version v, uint32_t data_len) noexcept : hdr_(id, v), data_len_(data_len), pad_(0) {}
};
static_assert(sizeof(write_done_req) == 24);

// The 32-byte record of flush-done and writeback-done batches.
struct wb_done_record {
  io::off offset_;
  Timestamp ts_;
};
static_assert(sizeof(wb_done_record) == 32);

struct snapmove_req {
  msg_hdr hdr_;
  dm::dev_id dev_id_, src_id_, dst_id_;
  bool make_rw_;
  // Bytes 41 to 47, after the header, three ids and the one-byte flag at 40.
  uint8_t pad[7];
  snapmove_req(MsgId id, cdb::version v, dm::dev_id dev, dm::dev_id src, dm::dev_id dst, bool make_rw) noexcept
      : hdr_(id, v), dev_id_(dev), src_id_(src), dst_id_(dst), make_rw_(make_rw), pad{} {}
};
static_assert(sizeof(snapmove_req) == 48 && offsetof(snapmove_req, make_rw_) == 40);

// An aggregate without a constructor: the fields from pad0_ on default to zero, so a caller that
// names only the header and the pool still gets both paddings and the checksum as 0.
struct snap_sndrcv_req {
  msg_hdr hdr_;
  dm::pool_id pool_id_;
  // Fills bytes 20 to 23 so that dev_id_ starts at 24.
  uint32_t pad0_ = 0;
  dm::dev_id dev_id_ = 0, parent_id_ = 0, snap_id_ = 0;
  uint64_t offset_ = 0;
  uint32_t size_ = 0;
  uint32_t pad_ = 0;
  uint64_t chksum_ = 0;
};
static_assert(sizeof(snap_sndrcv_req) == 72 && offsetof(snap_sndrcv_req, dev_id_) == 24 &&
              offsetof(snap_sndrcv_req, size_) == 56 && offsetof(snap_sndrcv_req, chksum_) == 64);

// ---- bodies without msg_hdr ----------------------------------------------

struct heartbeat_req {
  // Takes the place of a msg_hdr at offset 0; no cluster version is carried, and the three 4-byte
  // fields make 12 bytes.
  MsgId msg_id_;
  sequence send_seq_;
  sequence recv_seq_;
  heartbeat_req(sequence send, sequence recv) noexcept : msg_id_(MsgId::heartbeat), send_seq_(send), recv_seq_(recv) {}
};
static_assert(sizeof(heartbeat_req) == 12);

// The head of a heartbeat reply; num_outstanding_ sequences and 4 zero
// bytes follow.
struct heartbeat_resp {
  MsgId msg_id_;
  sequence send_seq_;
  sequence recv_seq_;
  uint32_t pad_;
  cdb::version start_version_;
  uint32_t num_outstanding_;

  // The sequences begin right after num_outstanding_, at 28. sizeof may be larger because of
  // alignment, so offsets are taken from this constant.
  static constexpr size_t fixed_size = 28;
  // The 28-byte head, 4 bytes per sequence and the closing 4 zero bytes: 32 for none, 44 for
  // three.
  static constexpr size_t size(uint64_t n) noexcept { return 32 + 4 * n; }
  // Writes the whole reply at dst (size(count) bytes).
  template <class It>
  static size_t write(void* dst, sequence send, sequence recv, cdb::version start, It first, It last) noexcept {
    uint32_t n = 0;
    // The sequences are stored before the head because their count is known only after the walk,
    // and one pass is enough. Two of them go to 28 and 32, the closing zero to 36, and 40 is
    // returned.
    for (; first != last; ++first, ++n) wire::store(wire::at(dst, fixed_size + 4 * size_t(n)), sequence(*first));
    wire::store(wire::at(dst, fixed_size + 4 * size_t(n)), uint32_t{0});
    wire::store(dst, MsgId::heartbeat);
    wire::store(wire::at(dst, 4), send);
    wire::store(wire::at(dst, 8), recv);
    // Writes pad_ explicitly, as dst may be a reused buffer with old bytes in it.
    wire::store(wire::at(dst, 12), uint32_t{0});
    wire::store(wire::at(dst, 16), start);
    wire::store(wire::at(dst, 24), n);
    return size(n);
  }
  // The caller keeps i below num_outstanding_; an i equal to the count would read the closing zero
  // as a sequence.
  static sequence outstanding(const void* p, uint32_t i) noexcept {
    return wire::load<sequence>(wire::at(p, fixed_size + 4 * size_t(i)));
  }
};
static_assert(offsetof(heartbeat_resp, start_version_) == 16 && offsetof(heartbeat_resp, num_outstanding_) == 24);

struct flush_clnt_req {
  MsgId msg_id_;
  // Puts dev_id_ at offset 8, since the message id takes only four bytes.
  uint32_t pad_;
  dm::dev_id dev_id_;
  explicit flush_clnt_req(dm::dev_id dev) noexcept : msg_id_(MsgId::flush_clnt), pad_(0), dev_id_(dev) {}
};
static_assert(sizeof(flush_clnt_req) == 16);

struct scan_req {
  MsgId msg_id;
  bool resume;
  // Rounds the id and the one-byte flag up to 8 bytes, zeroed by the constructor.
  uint8_t pad[3];
  explicit scan_req(bool r) noexcept : msg_id(MsgId::device_scan), resume(r), pad{} {}
};
static_assert(sizeof(scan_req) == 8);

}  // namespace net
