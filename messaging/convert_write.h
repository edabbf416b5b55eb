// Conversion of writes from peers of the older protocol: a `write` (2) or
// `discard` (3) message becomes the `write_proxy` (27) message the target's
// write handler serves, with no proxy targets.
//
// Runs on the worker that handles the message. The incoming body is checked
// first (-22 when malformed, never an assertion); the copied per-block
// checksums are verified against the copied data, and a mismatch fails the
// write with -5 (tq::Status::io_error) instead of passing it on.
#pragma once

#include <utility>

#include "messaging/rpc.h"
#include "runtime/status.h"

namespace net {

// On success `out` holds the converted message (a heap rpc) and `in` is
// left as it was; on failure `out` is empty.
[[nodiscard]] tq::Status convert_write(const rpc& in, rpc::uptr& out);

// The run function a target registers for `write` and `discard`: converts
// the message and hands the result to `run` (the write_proxy handler's run
// function); a message that cannot be converted goes to `reject` with the
// status (-22 malformed, -5 checksum mismatch), which answers or drops it.
template <class Run, class Reject>
auto make_convert_handler(Run run, Reject reject) {
  return [run = std::move(run), reject = std::move(reject)](rpc::uptr in) {
    rpc::uptr out;
    tq::Status s = convert_write(*in, out);
    if (s.is_ok())
      run(std::move(out));
    else
      reject(std::move(in), s);
  };
}

// Bytes of the converted message's head: msg_hdr, proxy head without
// targets and the read/write body.
constexpr size_t converted_head_size = 80;

}  // namespace net
