/*
 * Converts the three log payloads between structs and bytes. Each timestamp encoder fills a fixed
 * 56-byte header and puts an array of 4-byte entries right behind it; the vector forms only size a
 * buffer and call the matching _into form. The decoders run the other way: check that a header
 * fits, copy it out, validate its counts, and only then use those counts to reach the array.
 */
#include "target/ts/records.h"

#include <cstring>

#include "runtime/dprintf.h"

namespace ts {

namespace {

// The blocks of a record must fit the offset space and be aligned.
bool sane_range(uint64_t offset, uint32_t num_blocks) {
  // Capping the count first also bounds the product below: 65536 blocks of 4096 bytes are 2^28,
  // far from overflowing.
  if (num_blocks == 0 || num_blocks > max_record_blocks) return false;
  if (offset % block_size != 0) return false;
  // Compares by subtraction because offset + length could wrap to a small number and pass. For
  // offset 0xFFFFFFFFFFFFF000 and 2 blocks the limit is 0xFFFFFFFFFFFFDFFF, so the range is
  // refused.
  return offset <= ~uint64_t(0) - uint64_t(num_blocks) * block_size;
}

}  // namespace

size_t encode_timestamp_into(uint8_t* out, const BlockLocator& bl, uint32_t num_blocks, const Timestamp& ts,
                             const BlockChecksum* checksums, uint32_t checksum_type) {
  TimestampChecksumRecord r;
  r.dev_id_ = bl.dev_id_;
  r.offset_ = bl.offset_;
  r.repl_set_id_ = bl.repl_set_id_;
  r.num_blocks_ = num_blocks;
  r.node_id_ = static_cast<uint16_t>(ts.node_.val_);
  r.has_checksum_ = checksums != nullptr ? 1 : 0;
  // Stored even when checksums is null; has_checksum_ alone tells a reader whether an array
  // follows.
  r.checksum_type_ = checksum_type;
  r.time_ = ts.time_;
  r.version_ = ts.version_;
  const size_t csum_len = checksums != nullptr ? 4 * size_t(num_blocks) : 0;
  // The struct has no implicit padding and its pad members are zero-initialized, so equal
  // arguments give equal bytes. memcpy also lets `out` have any alignment.
  std::memcpy(out, &r, sizeof(r));
  if (csum_len != 0) std::memcpy(out + sizeof(r), checksums, csum_len);
  return sizeof(r) + csum_len;
}

std::vector<uint8_t> encode_timestamp(const BlockLocator& bl, uint32_t num_blocks, const Timestamp& ts,
                                      const BlockChecksum* checksums, uint32_t checksum_type) {
  // Must stay equal to the length encode_timestamp_into returns, which writes without a bounds
  // check: 2 blocks with checksums need 56 + 8 = 64 bytes.
  std::vector<uint8_t> out(sizeof(TimestampChecksumRecord) + (checksums != nullptr ? 4 * size_t(num_blocks) : 0));
  encode_timestamp_into(out.data(), bl, num_blocks, ts, checksums, checksum_type);
  return out;
}

size_t encode_timestamp_done_into(uint8_t* out, const BlockLocator& bl, uint32_t num_blocks, const Timestamp& ts,
                                  uint32_t num_nodes, const net::node_id* nodes) {
  // The decoder unpacks into a fixed array of max_stable_nodes entries and refuses a longer list.
  TQ_ASSERT(num_nodes <= max_stable_nodes);
  TimestampUpdateRecord r;
  r.dev_id_ = bl.dev_id_;
  r.offset_ = bl.offset_;
  r.repl_set_id_ = bl.repl_set_id_;
  r.num_blocks_ = num_blocks;
  r.node_id_ = ts.node_.val_;
  r.num_nodes_ = num_nodes;
  r.time_ = ts.time_;
  r.version_ = ts.version_;
  std::memcpy(out, &r, sizeof(r));
  for (uint32_t i = 0; i < num_nodes; ++i) std::memcpy(out + sizeof(r) + 4 * size_t(i), &nodes[i].val_, 4);
  return sizeof(r) + 4 * size_t(num_nodes);
}

std::vector<uint8_t> encode_timestamp_done(const BlockLocator& bl, uint32_t num_blocks, const Timestamp& ts,
                                           uint32_t num_nodes, const net::node_id* nodes) {
  std::vector<uint8_t> out(sizeof(TimestampUpdateRecord) + 4 * size_t(num_nodes));
  encode_timestamp_done_into(out.data(), bl, num_blocks, ts, num_nodes, nodes);
  return out;
}

// There is no header or count; the reader derives the number of LSNs from the payload length.
std::vector<uint8_t> encode_user_data_stable(const std::vector<lsn_t>& lsns) {
  std::vector<uint8_t> out(8 * lsns.size());
  if (!lsns.empty()) std::memcpy(out.data(), lsns.data(), out.size());
  return out;
}

tq::Status decode_timestamp(const void* payload, size_t len, DecodedTimestamp& out) {
  if (len < sizeof(TimestampChecksumRecord)) {
    LOG_ERROR("timestamp record of %zu bytes is too short", len);
    return tq::Status::invalid_value;
  }
  // Copied rather than cast, as the payload may be unaligned. `out.rec` is overwritten before
  // validation, so `out` means nothing unless the result is ok.
  std::memcpy(&out.rec, payload, sizeof(out.rec));
  const TimestampChecksumRecord& r = out.rec;
  if (!sane_range(r.offset_, r.num_blocks_) || r.has_checksum_ > 1) {
    LOG_ERROR("timestamp record of dev %lu at %lu for %u blocks is malformed", (unsigned long)r.dev_id_,
              (unsigned long)r.offset_, r.num_blocks_);
    return tq::Status::invalid_value;
  }
  // The length must match exactly, so both a cut array and trailing bytes are refused. The count
  // was bounded above, which keeps the resize below to at most 256 KiB.
  const size_t want = sizeof(r) + (r.has_checksum_ ? 4 * size_t(r.num_blocks_) : 0);
  if (len != want) {
    LOG_ERROR("timestamp record of dev %lu has %zu bytes, expected %zu", (unsigned long)r.dev_id_, len, want);
    return tq::Status::invalid_value;
  }
  // Drops checksums left from an earlier decode into the same `out`.
  out.checksums.clear();
  if (r.has_checksum_) {
    out.checksums.resize(r.num_blocks_);
    std::memcpy(out.checksums.data(), static_cast<const uint8_t*>(payload) + sizeof(r), 4 * size_t(r.num_blocks_));
  }
  return tq::Status::ok;
}

tq::Status decode_timestamp_done(const void* payload, size_t len, DecodedTimestampDone& out) {
  if (len < sizeof(TimestampUpdateRecord)) {
    LOG_ERROR("timestamp done record of %zu bytes is too short", len);
    return tq::Status::invalid_value;
  }
  std::memcpy(&out.rec, payload, sizeof(out.rec));
  const TimestampUpdateRecord& r = out.rec;
  // The num_nodes_ bound protects the loop below, which writes into the fixed nodes array. Entries
  // past num_nodes_ are not reset, so read only the first num_nodes_.
  if (!sane_range(r.offset_, r.num_blocks_) || r.num_nodes_ > max_stable_nodes ||
      len != sizeof(r) + 4 * size_t(r.num_nodes_)) {
    LOG_ERROR("timestamp done record of dev %lu at %lu (%u blocks, %u nodes, %zu bytes) is malformed",
              (unsigned long)r.dev_id_, (unsigned long)r.offset_, r.num_blocks_, r.num_nodes_, len);
    return tq::Status::invalid_value;
  }
  for (uint32_t i = 0; i < r.num_nodes_; ++i)
    std::memcpy(&out.nodes[i].val_, static_cast<const uint8_t*>(payload) + sizeof(r) + 4 * size_t(i), 4);
  return tq::Status::ok;
}

// An empty payload is valid and yields no LSNs; on failure `out` is left as it was.
tq::Status decode_user_data_stable(const void* payload, size_t len, std::vector<lsn_t>& out) {
  if (len % 8 != 0) return tq::Status::invalid_value;
  out.resize(len / 8);
  if (len != 0) std::memcpy(out.data(), payload, len);
  return tq::Status::ok;
}

}  // namespace ts
