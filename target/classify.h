// The classifiers of the target's data messages: the scheduling parameters
// (origin, device queue, cost) with which the transport queues a write,
// discard, read, proxied write or flush. They run on the transport's thread
// as RCU readers; a miss loads the device (datastore mutex).
//
// Bodies arrive checked against their message id, but a classifier stays
// safe on its own: a body too short for what it names is classified with
// cost 0 on tag 0 and its request answers it (-22).
#pragma once

#include "messaging/rpc.h"
#include "runtime/sched_queue.h"

namespace repl::target {

class DataStoreInterface;

// Request flag bits that pick the origin (the resync bit is tested first).
inline constexpr uint32_t flag_resync = 0x800000;
inline constexpr uint32_t flag_repl_add = 0x400000;

// write 2, discard 3, read 4: the read/write body right after msg_hdr.
sched::parameters classify_read_write(DataStoreInterface& ds, const rpc& msg);
// write_proxy 27, read_write_proxy 29: the read/write body after the
// target list, at 24 + 4 * num_targets_.
sched::parameters classify_write(DataStoreInterface& ds, const rpc& msg);
// flush 11: net_io, cost 0 whatever the size.
sched::parameters classify_flush(DataStoreInterface& ds, const rpc& msg);

}  // namespace repl::target
