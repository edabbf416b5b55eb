// libFuzzer target over the frame decoder, built with clang by fuzz/ (scripts/fuzz.sh).
#include <cstddef>
#include <cstdint>

#include "messaging/zmq/decoder_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zmq::fuzz::decode_chunked(data, size);
}
