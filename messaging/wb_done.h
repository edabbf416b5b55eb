// io::wb_done: the record of one written-back write that a target sends
// the coordinator: where the write started and its timestamp, copied whole.
//
// A 32-byte value copied byte for byte into writeback-done batches, where
// records follow one another; the layout is pinned below and equals the
// batches' wire record (net::wb_done_record). It sits with the wire types
// because its timestamp is one; the runtime's queues carry it as bytes.
#pragma once

#include <cstddef>
#include <type_traits>

#include "messaging/net_types.h"
#include "runtime/io_types.h"

namespace io {

struct wb_done {
  io::off offset_;     // the start of the written range
  net::Timestamp ts_;  // the write's timestamp

  wb_done(io::off offset, const net::Timestamp& ts) noexcept : offset_(offset), ts_(ts) {}
};

static_assert(sizeof(wb_done) == 32 && offsetof(wb_done, ts_) == 8);
static_assert(std::is_trivially_copyable_v<wb_done>);

}  // namespace io
