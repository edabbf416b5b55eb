// The timestamp, difference and write-done services of the native-volume
// datastore: the replies to get_timestamps (7) and find_timestamps (30), the
// extents in which two snapshots differ, and the merging of a write-done
// batch into version resets. Functions over message bodies and volume
// handles of the store: the datastore's handlers look the device up, call
// these and send what they build.
//
// Every body is checked before the store sees one of its fields, and every
// store call is preceded by the checks the store would otherwise end the
// process for (a volume that is read-only or no longer active, a range off
// the block grid or past the volume's end): a malformed body is refused
// with -22 and an ERROR line, nothing of it applied. Any thread; the version
// scan may block (it waits for the volume's queued writes), so it runs
// inside a tq::blocking_guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "messaging/cluster_types.h"
#include "messaging/msg_id.h"
#include "messaging/rpc.h"
#include "runtime/status.h"
#include "target/storage_ops.h"
#include "vud/tw.h"

namespace repl::target::tqv {

// The most records one timestamp reply carries, whatever the peer asks for.
inline constexpr uint32_t max_timestamp_records = 30000;
// The most extents one difference batch holds: what senders ask for.
inline constexpr uint32_t max_diff_extents = 65534;

// A get_timestamps or find_timestamps request, read from its body.
struct timestamps_query {
  MsgId id = MsgId::get_timestamps;
  cdb::version version = 0;  // the sender's cluster version
  dm::dev_id dev = 0;
  uint64_t offset = 0;  // bytes
  dm::rset_id rset = 0;
  uint32_t buf_size = 0;  // records (get) or blocks (find) asked for
};

// Reads a timestamp request body of `len` contiguous bytes; -22 with an
// ERROR line when it is not the 40-byte body of either message.
[[nodiscard]] tq::Status parse_timestamps_query(const uint8_t* body, size_t len, timestamps_query& out);

// Builds into `reply` the answer to `q` from volume `vid` (TW_INVALID_VID:
// the device has no volume, answered as if no block matched).
// get_timestamps: 24 + 72 n bytes, n at most max_timestamp_records.
// find_timestamps: 8 + 24 n bytes, one timestamp per block asked for, n cut
// to max_timestamp_records as well (a scan of that many versions is all one
// reply may rest on). A read-only or inactive volume is not scanned: the
// reply carries -30 (read-only) or -2 and no version.
void timestamps_reply(const timestamps_query& q, uint64_t vid, rpc& reply);

// The version scan of volume `vid` behind timestamps_reply: up to `count`
// {block, version pair} entries from block `start`, with *total their
// number. -30 on a read-only volume and -2 on one that is not active,
// without scanning.
[[nodiscard]] tq::Status scan_versions(uint64_t vid, cdb::version version, tw_offVersions* out, uint32_t count,
                                       uint32_t* total, uint64_t start);

// tw_resetBlockVersion of `count` blocks at byte `offset` of volume `vid`,
// once the request is known to be one the store takes: -30 read-only, -2 not
// active, -22 (ERROR line) off the block grid, empty, longer than 2^32 - 1
// blocks or past the volume's end. Nothing is queued on a refusal.
[[nodiscard]] tq::Status reset_block_versions(uint64_t vid, uint64_t offset, uint64_t count,
                                              const tw_version& version, bool last);

// One run of merged write-done records: release the write versions of
// `count` blocks from byte `offset` of device `dev`.
struct version_release {
  dm::dev_id dev = 0;
  uint64_t offset = 0;
  uint64_t count = 0;
  tw_version version{};
  bool last = false;  // the device's final run of the message: wake the updater
  friend bool operator==(const version_release& a, const version_release& b) noexcept {
    return a.dev == b.dev && a.offset == b.offset && a.count == b.count &&
           a.version.tw_cversion == b.version.tw_cversion && a.version.tw_version == b.version.tw_version &&
           a.last == b.last;
  }
};

// Checks a whole write_done body (`contig` bytes readable, `total` in the
// message): its head, data_len_ against the bytes present, every record's
// node count (at most 5) and size, and in every record an offset on the
// block grid and at least one block. -22 with an ERROR line on the first
// fault.
[[nodiscard]] tq::Status check_write_done(const uint8_t* body, size_t contig, size_t total);

// Merges the records of a write_done body into runs of consecutive blocks
// of one device with compatible versions and calls `release` once per run,
// in message order; `last` is set on the final run of a device. Records
// that list nodes and carry a time are skipped without breaking a run. The
// body is checked whole first: a malformed one returns -22 with no call.
[[nodiscard]] tq::Status merge_write_done(const uint8_t* body, size_t contig, size_t total,
                                          const std::function<void(const version_release&)>& release);

// The handler bodies, for the datastore's handlers of get_timestamps,
// find_timestamps and write_done: `reply` gets the answer to `msg`.
// Timestamps: the reply of timestamps_reply from the volume `volume_of`
// gives for the request's device (TW_INVALID_VID: none), or -22 alone for a
// malformed body. Write done: the merged runs go to `release` in message
// order and the reply is 0, or -22 with nothing released.
void answer_timestamps(const rpc& msg, const std::function<uint64_t(dm::dev_id)>& volume_of, rpc& reply);
void answer_write_done(const rpc& msg, const std::function<void(const version_release&)>& release, rpc& reply);

// The difference of snapshot volume `clone` against `prev_clone`
// (TW_INVALID_VID: against nothing) in pool `pool` of store `store`, from
// byte `offset`, at most `max_extents` extents (cut to max_diff_extents):
// byte ranges in block order, stopping at the first empty extent. A pool
// that is not open, or without such a volume, gives a non-zero status with
// eof set and no extents.
[[nodiscard]] diff_extents volume_diff_extents(void* store, dm::pool_id pool, dm::dev_id clone,
                                               dm::dev_id prev_clone, uint64_t offset, uint32_t max_extents);

}  // namespace repl::target::tqv
