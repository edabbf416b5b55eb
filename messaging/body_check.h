// Validation of received node-to-node bodies.
//
// Every body that comes from a peer is checked here before any accessor of
// msg_bodies.h reads it: its size must be exactly what its MsgId and its own
// count fields require, its structured head (everything up to and including
// per-block checksums) must lie in the first `contig` bytes, and counts that
// size a reply (blocks to read, records to return) must keep that reply below
// the frame bound. A short, long or inconsistent body gets -22
// (tq::Status::invalid_value) and a WARN line; nothing here asserts on input.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "messaging/msg_id.h"
#include "runtime/status.h"

namespace net {

// A request body: `body` points at its first byte, `contig` bytes are
// readable there, `total` is the whole body (data pages included).
[[nodiscard]] tq::Status validate_request(const uint8_t* body, size_t contig, size_t total) noexcept;

// A response body to a request of type `request_id`. A non-zero status may
// come alone (4 bytes), and a stale (-116) status as the 16-byte version
// mismatch reply; anything longer must be the reply type's full body.
[[nodiscard]] tq::Status validate_response(MsgId request_id, const uint8_t* body, size_t contig,
                                           size_t total) noexcept;

}  // namespace net

class rpc;

namespace net {

// The same over a parsed message's body.
[[nodiscard]] tq::Status validate_request(const rpc& r) noexcept;
[[nodiscard]] tq::Status validate_response(MsgId request_id, const rpc& r) noexcept;

// The most proxy targets a write may name (the other nodes of a set of five).
constexpr uint32_t max_proxy_targets = 5;

}  // namespace net
