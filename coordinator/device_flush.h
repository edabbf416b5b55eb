// What a coordinator device's flush batching needs from outside the device:
// the machinery that runs a volume flush, the timer's system flush and the
// kernel reply (flush_runner), and the use of the shared-memory page pool
// that decides early acknowledgement (page_pool_view).
//
// Both are installed once at start (Device::flush_runner_, Device::page_pool_)
// and called from any worker and from the timer wheel's thread; they
// synchronise themselves. Without a runner a kernel flush is answered -95 by
// nobody (logged) and a system flush fails with -95; without a pool no write
// is acknowledged early.
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/status.h"

namespace repl::coordinator {

class Device;

struct flush_runner {
  virtual ~flush_runner() = default;
  // A flush of the whole volume for the kernel request `unique`, with the
  // record's flags (plus delay_flush when the flush is folded into a later
  // system flush).
  virtual void run_flush(Device& dev, uint32_t flags, uint64_t unique) = 0;
  // The delayed-flush timer's system flush; `done` runs once with its status.
  virtual void run_system_flush(Device& dev, std::function<void(tq::Status)> done) = 0;
  // Answers the kernel request at once.
  virtual void reply_kernel(Device& dev, uint64_t unique, tq::Status status) = 0;
};

struct page_pool_view {
  virtual ~page_pool_view() = default;
  // Pages the pool may hand out, and how many of them are free now.
  virtual uint64_t max_allocations() const = 0;
  virtual uint64_t free_entries() const = 0;
};

inline constexpr uint64_t pool_page_size = 4096;

// Bytes of a pool of `max_allocations` pages in use up to which writes may
// be acknowledged early, for a percentage from the volume record (clamped to
// 0..100: the record comes from the control plane).
uint64_t early_ack_bytes(uint64_t max_allocations, int32_t percentage);

}  // namespace repl::coordinator
