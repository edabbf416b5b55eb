// Delivery of a buffer's bytes to a state machine as the event data_read.
#include "runtime/data_buf.h"

#include "runtime/sm.h"

namespace io {

void data_buf::get_data_async(StateMachine& sm, io::range range) {
  // The response holds its own reference; this one covers the call, for a
  // caller whose reference goes away as the event is queued.
  const ref hold(this, tq::ref_action::clone);
  sm.send_event(sm::data_read, make_async_resp(range).release());
}

void child_data_buf::get_data_async(StateMachine& sm, io::range range) {
  TQ_ASSERT(includes(get_range(), range));
  parent()->get_data_async(sm, range);
}

}  // namespace io
