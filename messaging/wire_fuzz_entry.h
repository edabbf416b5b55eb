// One received frame through parse, validation and every accessor a
// handler would then use: the entry point of the libFuzzer target
// (wire_fuzz.cpp) and of the bounded random test that runs in every build.
// The first input byte chooses how the frame arrives (contiguous or split
// over iovecs, which link, local or remote, header bytes already pushed);
// the second the request a response answers; the rest is the frame.
// Never fails: an invalid frame is rejected and the call returns.
#pragma once

#include <cstddef>
#include <cstdint>

namespace net {

void fuzz_wire_message(const uint8_t* data, size_t size);

}  // namespace net
