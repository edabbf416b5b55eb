// What the tq_request events record of a coordinator request passed whole:
// the field sources of its probes, included by probes/tq_request_probes.cpp
// ahead of the provider header (the emitting units see the request classes
// only declared). On the coordinator's floor, whose records it reads.
//
// Pure readers of a live request, run in the probe on the emitting thread
// (the request's own actions, so nothing else changes it meanwhile).
#pragma once

#include <cstdint>

#include "coordinator/device.h"
#include "coordinator/flush_request.h"
#include "coordinator/read_request.h"
#include "coordinator/recover_data_request.h"
#include "coordinator/rset_instance.h"
#include "coordinator/write_request.h"
#include "trace/tp_values.h"

namespace tq::trace {

inline uint64_t request_sm(const StateMachine* r) { return r->id(); }

// The machine the request answers; 0 for a top-level request. A client
// write or read, and a flush, answer the machine they were started for; a
// piece of a write or read answers the request it is a piece of (the first
// piece is that request itself); a recovery read the write it reads for.
inline uint64_t request_parent(const ::Request* r) { return r->parent() ? r->parent()->id() : 0; }
inline uint64_t request_parent(const RangeReplRequest* r) {
  if (auto* rd = dynamic_cast<const RecoverDataReplRequest*>(r)) return rd->requester()->id();
  return r->aggr_req() ? r->aggr_req()->id() : request_parent(static_cast<const ::Request*>(r));
}
inline uint64_t request_parent(const WriteRequest* r) { return request_parent(static_cast<const ::Request*>(r)); }
inline uint64_t request_parent(const ReadRequest* r) { return request_parent(static_cast<const ::Request*>(r)); }
inline uint64_t request_parent(const FlushRequest* r) {
  return r->parent_request() ? r->parent_request()->id() : 0;
}
inline uint32_t request_type(const StateMachine* r) { return r->type_tag(); }
inline int32_t request_identity(const LinkedRequest* r) { return int32_t(raw(r->identity())); }
inline uint64_t request_gid(const ReplRequest* r) { return r->dev() ? uint64_t(raw(r->dev()->id())) : 0; }
inline uint64_t request_unique_id(const ::Request* r) { return r->kernel_id(); }
// The set's id, zero-extended; all ones in the low 32 bits for none.
inline uint64_t request_rset(const ReplRequest* r) {
  return r->rset() ? uint64_t(uint32_t(raw(r->rset()->repl_set_id()))) : uint64_t(0xffffffffu);
}
// The request's byte range: a client write's or read's whole range (its
// first piece's range is its own).
inline int64_t request_offset(const RangeReplRequest* r) { return int64_t(r->offset().to_ulong()); }
inline int64_t request_offset(const WriteRequest* r) { return int64_t(r->whole_range().start().to_ulong()); }
inline int64_t request_offset(const ReadRequest* r) { return int64_t(r->whole_range().start().to_ulong()); }
inline int64_t request_size(const RangeReplRequest* r) { return r->len().to_long(); }
inline int64_t request_size(const WriteRequest* r) { return r->whole_range().len().to_long(); }
inline int64_t request_size(const ReadRequest* r) { return r->whole_range().len().to_long(); }
inline uint32_t request_flags(const ReplRequest* r) { return uint32_t(r->flags().to_ulong()); }
// One checksum per entry of the write's checksum iovec buffer.
inline const uint32_t* request_checksums(const WriteReplRequest* r) {
  static_assert(sizeof(BlockChecksum) == sizeof(uint32_t));
  return reinterpret_cast<const uint32_t*>(r->blocks_checksum());
}
inline uint32_t request_checksum_count(const WriteReplRequest* r) { return uint32_t(r->checksum_blocks()); }

}  // namespace tq::trace
