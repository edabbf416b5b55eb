// tq::Status: the one error currency of the engine.
//
// A status is 0 (ok) or a negative errno value. The named values below are
// the ones the engine uses on purpose; any other negative errno (e.g. -34
// for a short read) is still a valid status and compares as a plain int.
// Functions that can fail return Status; the type is [[nodiscard]], so a
// status is dropped only through tq::ignore(status, "why").
#pragma once

#include <cerrno>
#include <cstdint>

namespace tq {

class [[nodiscard]] Status {
 public:
  enum code : int32_t {
    ok = 0,
    system_error = -1,
    no_entry = -2,
    not_found = -3,
    interrupted = -4,
    io_error = -5,
    needs_retry = -11,
    no_mem = -12,
    no_block_device = -15,
    busy = -16,
    exists = -17,
    no_device = -19,
    invalid_value = -22,
    no_space = -28,
    read_only_fs = -30,
    not_supported = -95,
    shutdown = -108,
    host_down = -112,
    stale = -116,
    canceled = -125,
  };

  constexpr Status() noexcept = default;
  constexpr Status(int32_t v) noexcept : v_(v) {}  // NOLINT: statuses are errno values

  constexpr operator int32_t() const noexcept { return v_; }  // NOLINT
  constexpr int32_t value() const noexcept { return v_; }
  constexpr bool is_ok() const noexcept { return v_ == 0; }

  // Keeps the first error: a request that sees several results reports the
  // first non-zero one.
  constexpr void update(Status s) noexcept {
    if (v_ == 0) v_ = s.v_;
  }

  // The symbolic name of a named value ("io_error"), or null for others.
  const char* name() const noexcept;

 private:
  int32_t v_ = 0;
};

static_assert(sizeof(Status) == 4);

// Drops a status on purpose; `why` documents the reason at the call site.
inline void ignore(Status, const char* /*why*/) noexcept {}

// The status of a system call that returns -1 and sets errno on failure:
// ok for any other result, else -errno (read at once, before anything else
// can change it).
inline Status sys_status(long rc) noexcept { return rc < 0 ? Status(-errno) : Status(Status::ok); }

}  // namespace tq
