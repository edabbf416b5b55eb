/*
 * Maps a status value to the spelling of its enumerator, as a string literal that outlives the
 * Status and is never freed.
 */
#include "runtime/status.h"

namespace tq {

const char* Status::name() const noexcept {
  // v_ is a plain int32_t, so compilers do not warn about an enumerator without a case; its name
  // would be null, as for -34.
  switch (v_) {
    case ok: return "ok";
    case system_error: return "system_error";
    case no_entry: return "no_entry";
    case not_found: return "not_found";
    case interrupted: return "interrupted";
    case io_error: return "io_error";
    case needs_retry: return "needs_retry";
    case no_mem: return "no_mem";
    case no_block_device: return "no_block_device";
    case busy: return "busy";
    case exists: return "exists";
    case no_device: return "no_device";
    case invalid_value: return "invalid_value";
    case no_space: return "no_space";
    case read_only_fs: return "read_only_fs";
    case not_supported: return "not_supported";
    case shutdown: return "shutdown";
    case host_down: return "host_down";
    case stale: return "stale";
    case canceled: return "canceled";
  }
  return nullptr;
}

}  // namespace tq
