// libFuzzer target: received frames through parse and body validation.
// Built with clang by fuzz/ (scripts/fuzz.sh).
#include <cstddef>
#include <cstdint>

#include "messaging/wire_fuzz_entry.h"
#include "runtime/dprintf.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tq::set_log_level(tq::LOG_CRIT);  // every rejected frame logs a line
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  net::fuzz_wire_message(data, size);
  return 0;
}
