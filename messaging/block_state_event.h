// BlockState: the data of the `cdb_update` event a replication set receives
// when its volume's state changes: the volume's new immutable state and the
// change token of the proposal it answers. Not reference-counted: the sender
// allocates one per change, and the receiving action owns and frees it; the
// object holds its own reference on the device state meanwhile.
#pragma once

#include <utility>

#include "messaging/cluster_types.h"
#include "runtime/intrusive_ptr.h"

namespace repl::coordinator {
class DeviceState;
}

template <class DeviceStateT>
struct basic_block_state {
  tq::intrusive_ptr<DeviceStateT> device_state;
  cdb::token token;

  // A template, so that the device state's reference functions are needed
  // only where a BlockState is made, not wherever this header is read.
  template <class P>
  basic_block_state(P&& state, cdb::token t) : device_state(std::forward<P>(state)), token(t) {}
};

using BlockState = basic_block_state<repl::coordinator::DeviceState>;
