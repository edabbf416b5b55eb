// Delivery of a buffer's bytes to a state machine as the event data_read.
#include "runtime/data_buf.h"

#include "runtime/tq_assert.h"

namespace io {

// The engine's event queue is not linked into this library yet: nothing may
// ask for bytes by event until it is.
void data_buf::get_data_async(StateMachine&, io::range) { TQ_ASSERT(!"data_read without an engine"); }

void child_data_buf::get_data_async(StateMachine& sm, io::range range) {
  TQ_ASSERT(includes(get_range(), range));
  parent()->get_data_async(sm, range);
}

}  // namespace io
