// The payloads the timestamp map writes into the write log and reads back
// in replay: `timestamp` (a write's timestamp, with one checksum per block
// when the data itself is not logged), `timestamp_done` (a write-done
// notice with the nodes that hold the write) and `user_data_stable` (LSNs
// of checksummed writes whose data reached stable storage).
//
// Little-endian, byte for byte; the decoders are the only way a payload
// read back from the log is looked at, and refuse a malformed one with -22
// (the replay reports it). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/io_types.h"
#include "runtime/status.h"
#include "target/ts/types.h"

namespace ts {

// The write log's record type codes of the three payloads.
enum class LogRecord : uint32_t { timestamp = 4, timestamp_done = 7, user_data_stable = 8 };

// A record covers at most this many blocks (256 MiB), far above the
// largest write; a larger count read back is refused, so a damaged record
// never drives a loop over billions of blocks.
inline constexpr uint32_t max_record_blocks = 65536;

// Type 4: 56 bytes, then num_blocks_ checksums when has_checksum_ is 1.
struct TimestampChecksumRecord {
  dm::dev_id dev_id_ = 0;
  uint64_t offset_ = 0;
  dm::rset_id repl_set_id_ = 0;
  uint32_t num_blocks_ = 0;
  uint16_t node_id_ = 0;  // the timestamp's node, low 16 bits
  uint8_t has_checksum_ = 0;
  uint8_t pad_ = 0;
  uint32_t checksum_type_ = 0;  // ChecksumType code
  uint32_t pad1_[2] = {};
  uint64_t time_ = 0;
  cdb::version version_ = 0;

  BlockLocator bl() const { return {dev_id_, offset_, repl_set_id_}; }
  Timestamp ts() const { return {version_, time_, net::node_id(node_id_)}; }
};
static_assert(sizeof(TimestampChecksumRecord) == 56 && offsetof(TimestampChecksumRecord, node_id_) == 24 &&
              offsetof(TimestampChecksumRecord, has_checksum_) == 26 &&
              offsetof(TimestampChecksumRecord, checksum_type_) == 28 &&
              offsetof(TimestampChecksumRecord, time_) == 40 && offsetof(TimestampChecksumRecord, version_) == 48);

// Type 7: 56 bytes, then num_nodes_ node ids.
struct TimestampUpdateRecord {
  dm::dev_id dev_id_ = 0;
  uint64_t offset_ = 0;
  dm::rset_id repl_set_id_ = 0;
  uint32_t num_blocks_ = 0;
  uint32_t node_id_ = 0;
  uint32_t num_nodes_ = 0;
  uint32_t pad_[2] = {};
  uint64_t time_ = 0;
  cdb::version version_ = 0;

  BlockLocator bl() const { return {dev_id_, offset_, repl_set_id_}; }
  Timestamp ts() const { return {version_, time_, net::node_id(node_id_)}; }
};
static_assert(sizeof(TimestampUpdateRecord) == 56 && offsetof(TimestampUpdateRecord, node_id_) == 24 &&
              offsetof(TimestampUpdateRecord, num_nodes_) == 28 && offsetof(TimestampUpdateRecord, time_) == 40);

// ---- encoding (the payload bytes appended to the log)
// The *_into forms write into `out` (room for 56 + 4 x the count) and
// return the length; the write path uses them without allocating.
size_t encode_timestamp_into(uint8_t* out, const BlockLocator& bl, uint32_t num_blocks, const Timestamp& ts,
                             const BlockChecksum* checksums, uint32_t checksum_type);
size_t encode_timestamp_done_into(uint8_t* out, const BlockLocator& bl, uint32_t num_blocks, const Timestamp& ts,
                                  uint32_t num_nodes, const net::node_id* nodes);
std::vector<uint8_t> encode_timestamp(const BlockLocator& bl, uint32_t num_blocks, const Timestamp& ts,
                                      const BlockChecksum* checksums, uint32_t checksum_type);
std::vector<uint8_t> encode_timestamp_done(const BlockLocator& bl, uint32_t num_blocks, const Timestamp& ts,
                                           uint32_t num_nodes, const net::node_id* nodes);
std::vector<uint8_t> encode_user_data_stable(const std::vector<lsn_t>& lsns);

// ---- decoding (a payload read back; -22 when malformed)
struct DecodedTimestamp {
  TimestampChecksumRecord rec;
  std::vector<BlockChecksum> checksums;  // empty without has_checksum_
};
struct DecodedTimestampDone {
  TimestampUpdateRecord rec;
  net::node_id nodes[max_stable_nodes] = {};
};
[[nodiscard]] tq::Status decode_timestamp(const void* payload, size_t len, DecodedTimestamp& out);
[[nodiscard]] tq::Status decode_timestamp_done(const void* payload, size_t len, DecodedTimestampDone& out);
// A length that is not a multiple of 8 is -22 here; the replay answers -90.
[[nodiscard]] tq::Status decode_user_data_stable(const void* payload, size_t len, std::vector<lsn_t>& out);

}  // namespace ts
