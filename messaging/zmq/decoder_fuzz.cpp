// libFuzzer target over the frame decoder (built with TQ_BUILD_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "messaging/zmq/decoder_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zmq::fuzz::decode_chunked(data, size);
}
