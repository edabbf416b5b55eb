/*
 * Answers timestamp queries, merges write-done batches into runs for version resets, and lists the
 * extents in which two volumes differ. A timestamp message passes through parse_timestamps_query,
 * the caller's lookup from device to volume and then scan_versions, whose matches are laid out
 * either as a list or as one entry per block. A write-done body is checked from end to end before
 * merge_write_done hands its first run to the callback, which may apply it with
 * reset_block_versions. Message offsets count bytes while scan and difference results count
 * blocks, so the conversions happen here. Nothing is kept between calls.
 */
#include "vud/vud_ts_services.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <vector>

#include "messaging/body_check.h"
#include "messaging/net_types.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "messaging/wire.h"
#include "runtime/blocking_guard.h"
#include "runtime/dprintf.h"
#include "vud/tw_btree.h"
#include "vud/tw_vol.h"
#include "vud/vud_callbacks.h"

namespace repl::target::tqv {

namespace {

// Held as 64 bits so that a block number times the block size is computed in 64 bits.
constexpr uint64_t block = TW_BLOCK_SIZE;

// What the store requires of a volume before it scans or resets versions
// (it ends the process otherwise).
tq::Status version_work_allowed(uint64_t vid) {
  const vol* v = tw_volOf(vid);
  // Tested before the read-only flag: an inactive volume gives no_entry whether or not it is
  // read-only as well.
  if (!tw_volActive(v)) return tq::Status::no_entry;
  if (v->vl_header.vh_readonly) return tq::Status::read_only_fs;
  return tq::Status::ok;
}

// The start block of a scan from byte `offset`: the first whole block.
uint64_t start_block(uint64_t offset) { return offset / block + (offset % block != 0 ? 1 : 0); }

// Lists only the blocks that matched, so the reply is sized by the number found, not by the number
// asked for. A failed scan still yields a complete head, with its status and no records.
void get_timestamps_reply(const timestamps_query& q, uint64_t vid, rpc& reply) {
  const uint32_t count = std::min(q.buf_size, max_timestamp_records);
  std::vector<tw_offVersions> found(count);
  uint32_t total = 0;
  tq::Status st = tq::Status::ok;
  // start_block turns byte 4097 into block 2 (4097 / 4096 is 1, with a remainder) and byte 8192
  // into block 2 as well. Without a volume or with a count of 0 the scan is left out and the
  // status stays ok.
  if (vid != TW_INVALID_VID && count != 0) st = scan_versions(vid, q.version, found.data(), count, &total, start_block(q.offset));
  if (!st.is_ok()) total = 0;
  // The eof field is 1 when fewer records than `count` were found. A full batch gives 0 even if no
  // further block matches, as the scan stopped at `count` and cannot tell.
  auto* h = reply.make_request_size<net::get_timestamps_resp>(net::get_timestamps_resp::size(total), st, total,
                                                             total < count ? 1u : 0u, uint64_t(total));
  uint8_t* p = reinterpret_cast<uint8_t*>(h);
  for (uint32_t i = 0; i < total; ++i) {
    net::TimestampRecord r{};
    r.bl_.dev_id_ = q.dev;
    r.bl_.offset_ = io::off(found[i].tw_offset * block);
    r.bl_.repl_set_id_ = q.rset;
    r.ts_ = tw_version_to_timestamp(found[i].tw_vers);
    wire::store(wire::at(p, net::get_timestamps_resp::size(i)), r);
  }
}

// Answers by position: entry i stands for the block at q.offset + i * 4096, so the reply has
// `count` entries however few versions the scan finds.
void find_timestamps_reply(const timestamps_query& q, uint64_t vid, rpc& reply) {
  // The scan returns at most `count` versions; a reply for more blocks than
  // that would report every block past the last version found as never
  // written. The reply covers no more blocks than one scan may rest on.
  const uint32_t count = std::min(q.buf_size, max_timestamp_records);
  if (count < q.buf_size)
    LOG_WARN("find timestamps of device %" PRIu64 ": %u blocks asked for, %u answered", q.dev, q.buf_size, count);
  std::vector<tw_offVersions> found(count);
  uint32_t total = 0;
  tq::Status st = tq::Status::ok;
  if (vid != TW_INVALID_VID && count != 0) st = scan_versions(vid, q.version, found.data(), count, &total, start_block(q.offset));
  if (!st.is_ok()) total = 0;
  // Sized in 64 bits: 8 + 24 x count.
  auto* h = reply.make_request_size<net::find_timestamps_resp>(net::find_timestamps_resp::size(uint64_t(count)), st);
  uint8_t* p = reinterpret_cast<uint8_t*>(h);
  // Blocks the loop below finds no version for keep this zero timestamp, which is how the reply
  // says that nothing matched.
  std::memset(p + sizeof(net::find_timestamps_resp), 0, size_t(count) * sizeof(net::Timestamp));
  uint32_t cursor = 0;
  // Walks the blocks and the found versions side by side, which needs the versions in ascending
  // block order. From byte 8192 with versions at blocks 3 and 5, i = 1 gives 12288 and takes the
  // first, i = 3 gives 20480 and takes the second. A version beyond the last block asked for is
  // never reached and is dropped.
  for (uint32_t i = 0; i < count && cursor < total; ++i) {
    const uint64_t at = q.offset + uint64_t(i) * block;
    if (found[cursor].tw_offset * block != at) continue;
    wire::store(wire::at(p, net::find_timestamps_resp::size(i)), tw_version_to_timestamp(found[cursor].tw_vers));
    ++cursor;
  }
}

// Logs the reason and gives the one status shared by all faults of a batch; only the log line
// tells them apart.
tq::Status refuse_write_done(const char* why) {
  LOG_ERROR("write done batch refused: %s", why);
  return tq::Status::invalid_value;
}

}  // namespace

// Both messages share the layout of get_timestamps_req, so one parser serves them. `out` is
// written only after the length and the id have passed, and a refusal leaves it untouched.
tq::Status parse_timestamps_query(const uint8_t* body, size_t len, timestamps_query& out) {
  if (body == nullptr || len != sizeof(net::get_timestamps_req)) {
    LOG_ERROR("timestamp request refused: body of %zu bytes", body == nullptr ? size_t(0) : len);
    return tq::Status::invalid_value;
  }
  const auto id = MsgId(wire::load<uint32_t>(wire::at(body, offsetof(msg_hdr, msg_id_))));
  if (id != MsgId::get_timestamps && id != MsgId::find_timestamps) {
    LOG_ERROR("timestamp request refused: message id %u", unsigned(id));
    return tq::Status::invalid_value;
  }
  out.id = id;
  out.version = wire::load<cdb::version>(wire::at(body, offsetof(msg_hdr, cluster_version_)));
  out.dev = wire::load<dm::dev_id>(wire::at(body, offsetof(net::get_timestamps_req, dev_id_)));
  out.offset = wire::load<uint64_t>(wire::at(body, offsetof(net::get_timestamps_req, offset_)));
  out.rset = wire::load<dm::rset_id>(wire::at(body, offsetof(net::get_timestamps_req, repl_set_id_)));
  out.buf_size = wire::load<uint32_t>(wire::at(body, offsetof(net::get_timestamps_req, buf_size_)));
  return tq::Status::ok;
}

void timestamps_reply(const timestamps_query& q, uint64_t vid, rpc& reply) {
  if (q.id == MsgId::find_timestamps)
    find_timestamps_reply(q, vid, reply);
  else
    get_timestamps_reply(q, vid, reply);
}

// Sets *total before anything can fail, so a caller reads 0 rather than a stale count after a
// refusal.
tq::Status scan_versions(uint64_t vid, cdb::version version, tw_offVersions* out, uint32_t count, uint32_t* total,
                         uint64_t start) {
  *total = 0;
  if (const tq::Status st = version_work_allowed(vid); !st.is_ok()) {
    LOG_WARN("version scan of volume %" PRIu64 " not run: %s", tw_volOf(vid)->vl_header.vh_id,
             st == tq::Status::read_only_fs ? "read-only" : "not active");
    return st;
  }
  // From block 0 the scan first waits for the volume's queued writes.
  tq::blocking_guard g;
  const int rc = tw_getOffsetsWithVersion(vid, version, out, count, total, start);
  // Either sign of a store error becomes a negative status: 5 and -5 both give -5.
  if (rc != 0) return tq::Status(-std::abs(rc));
  *total = std::min(*total, count);
  return tq::Status::ok;
}

// Unlike the scan, which takes a start block, this takes a byte offset and a count in blocks.
tq::Status reset_block_versions(uint64_t vid, uint64_t offset, uint64_t count, const tw_version& version, bool last) {
  if (const tq::Status st = version_work_allowed(vid); !st.is_ok()) {
    LOG_WARN("version release of volume %" PRIu64 " not run: %s", tw_volOf(vid)->vl_header.vh_id,
             st == tq::Status::read_only_fs ? "read-only" : "not active");
    return st;
  }
  const uint64_t blocks = tw_volOf(vid)->vl_header.vh_size / block;
  // The start is compared with the volume's size first, so the subtraction that follows cannot
  // wrap. With 65536 blocks, a start at block 65535 leaves room for 1, so a count of 2 is refused;
  // a start at 65536 leaves 0, which refuses any count.
  if (offset % block != 0 || count == 0 || count > UINT32_MAX || offset / block > blocks ||
      count > blocks - offset / block) {
    LOG_ERROR("version release of volume %" PRIu64 " refused: %" PRIu64 " blocks at byte %" PRIu64
              " of a volume of %" PRIu64 " blocks",
              tw_volOf(vid)->vl_header.vh_id, count, offset, blocks);
    return tq::Status::invalid_value;
  }
  const int rc = tw_resetBlockVersion(vid, offset, count, &version, last);
  return rc == 0 ? tq::Status::ok : tq::Status(-std::abs(rc));
}

tq::Status check_write_done(const uint8_t* body, size_t contig, size_t total) {
  constexpr size_t head = sizeof(net::write_done_req);
  // Both lengths must cover the head before a field of it is loaded.
  if (body == nullptr || contig < head || total < head) return refuse_write_done("head too short");
  if (MsgId(wire::load<uint32_t>(body)) != MsgId::write_done) return refuse_write_done("not a write done message");
  const uint32_t len = wire::load<uint32_t>(wire::at(body, offsetof(net::write_done_req, data_len_)));
  // Added in 64 bits: a data_len_ near 2^32 cannot wrap round to match a small body.
  if (uint64_t(len) + head != total) return refuse_write_done("record bytes do not match the body");
  if (contig < total) return refuse_write_done("records not contiguous");
  // The shape: whole records of at most five nodes each.
  if (!net::validate_request(body, contig, total).is_ok()) return refuse_write_done("malformed records");
  // Steps by each record's own size, which depends on its node count. That is sound only after
  // validate_request has accepted the counts and sizes, so this loop must stay behind it.
  for (size_t off = head; off < total;) {
    const auto* r = reinterpret_cast<const net::write_done*>(body + off);
    const uint64_t at = r->bl().offset_.to_ulong();
    if (at % block != 0) return refuse_write_done("an offset off the block grid");
    if (r->num_blocks() == 0) return refuse_write_done("a record without blocks");
    // Ranges end below 2^63 bytes: no sum of offsets and lengths wraps.
    if (at > uint64_t(INT64_MAX) - uint64_t(r->num_blocks()) * block) return refuse_write_done("a range past 2^63");
    off += r->size();
  }
  return tq::Status::ok;
}

// Holds one open run and compares each record with that run alone; a run is released when a record
// arrives that cannot join it, or at the end.
tq::Status merge_write_done(const uint8_t* body, size_t contig, size_t total,
                            const std::function<void(const version_release&)>& release) {
  if (const tq::Status st = check_write_done(body, contig, total); !st.is_ok()) return st;
  version_release run;
  bool open = false;
  for (size_t off = sizeof(net::write_done_req); off < total;) {
    const auto* r = reinterpret_cast<const net::write_done*>(body + off);
    // Advanced before the `continue` statements below, so that a skipped or merged record still
    // moves the loop on.
    off += r->size();
    const net::Timestamp ts = r->ts();
    // Records still waiting for nodes keep their versions.
    if (ts.time_ != 0 && r->num_nodes() != 0) continue;
    const dm::dev_id dev = r->bl().dev_id_;
    const uint64_t at = r->bl().offset_.to_ulong();
    const uint64_t n = r->num_blocks();
    if (open && dev == run.dev) {
      const bool before = at + n * block == run.offset;
      const bool after = at == run.offset + run.count * block;
      const uint64_t t = run.version.tw_version;
      // Times may differ by at most 1, tested without a subtraction that could wrap below zero: 7
      // and 8 join, 7 and 9 do not. The comparison is with the run's latest time, so adjacent
      // records at 7, 8 and 9 chain into one run at 9.
      const bool close_time = ts.time_ <= t + 1 && t <= ts.time_ + 1;
      // The length limit keeps a merged run within the block count reset_block_versions accepts.
      if ((before || after) && ts.version_ == run.version.tw_cversion && close_time && run.count + n <= UINT32_MAX) {
        // Only a record in front moves the start: a run of 2 blocks at 12 joined by 2 blocks at 10
        // becomes 4 blocks at 10.
        if (before) run.offset = at;
        run.version.tw_version = std::max(t, ts.time_);
        run.count += n;
        continue;
      }
    }
    if (open) {
      // Known only now that the next record's device is seen, which is why the run was held back.
      run.last = dev != run.dev;
      release(run);
    }
    run = version_release{dev, at, n, tw_version{ts.version_, ts.time_}, false};
    open = true;
  }
  if (open) {
    run.last = true;
    release(run);
  }
  return tq::Status::ok;
}

// A message in several pieces is refused even if its first piece parses, and `volume_of` is called
// only for an accepted body.
void answer_timestamps(const rpc& msg, const std::function<uint64_t(dm::dev_id)>& volume_of, rpc& reply) {
  timestamps_query q;
  if (const tq::Status st = parse_timestamps_query(msg.has_body() ? msg.data() : nullptr,
                                                   msg.has_body() ? msg.contig_size() : 0, q);
      !st.is_ok() || msg.size() != msg.contig_size()) {
    reply.make_request<net::response_header>(net::response_header{tq::Status::invalid_value});
    return;
  }
  timestamps_reply(q, volume_of(q.dev), reply);
}

// The status reports on the body alone: `release` returns nothing, so a reset that fails inside it
// does not show in the reply.
void answer_write_done(const rpc& msg, const std::function<void(const version_release&)>& release, rpc& reply) {
  const tq::Status st = msg.has_body() ? merge_write_done(msg.data(), msg.contig_size(), msg.size(), release)
                                       : refuse_write_done("no body");
  reply.make_request<net::response_header>(net::response_header{st});
}

diff_extents volume_diff_extents(void* store, dm::pool_id pool, dm::dev_id clone, dm::dev_id prev_clone,
                                 uint64_t offset, uint32_t max_extents) {
  diff_extents d;
  const uint32_t count = std::min(max_extents, max_diff_extents);
  // Sets eof along with the error, as the closed-pool case does, so that a caller looping until
  // eof stops.
  if (count == 0) {
    d.status = tq::Status::invalid_value;
    d.eof = true;
    return d;
  }
  // The store ends the process for a pool that is not open.
  if (tw_getPool(static_cast<gvol*>(store), pool.val_, true) == nullptr) {
    LOG_ERROR("difference of volume %" PRIu64 " refused: pool %u is not open", clone, unsigned(pool.val_));
    d.status = tq::Status::no_entry;
    d.eof = true;
    return d;
  }
  // Value-initialised, since the loop below takes a pe_len of 0 as the end of the list.
  auto found = std::make_unique<pextent[]>(count);
  bool eof = false;
  // The offset goes in as bytes, but the extents come back in blocks.
  const int rc = tw_diff(store, pool.val_, clone, prev_clone, offset, count, found.get(), &eof);
  // The store's only failure here: the pool holds no such volume.
  d.status = rc == 0 ? tq::Status::ok : tq::Status::no_entry;
  d.eof = eof;
  if (!d.status.is_ok()) return d;
  d.extents.reserve(count);
  // Converts to byte ranges with an exclusive end: pe_off 2 and pe_len 2 give 8192 to 16384. The
  // test against `count` comes first because a full array has no empty entry to stop at.
  for (uint32_t i = 0; i < count && found[i].pe_len != 0; ++i)
    d.extents.emplace_back(io::off(found[i].pe_off * block), io::off((found[i].pe_off + found[i].pe_len) * block));
  return d;
}

}  // namespace repl::target::tqv
