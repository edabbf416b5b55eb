#include "control/engine/iostats.h"

#include <algorithm>

#include "runtime/thread_ids.h"
#include "runtime/tq_assert.h"

namespace stats {
namespace {

constexpr int idx(io_type t) { return static_cast<int>(t); }
constexpr int64_t ns_per_ms = 1000000;

uint64_t to_ms(duration d) { return static_cast<uint64_t>(d.count() / ns_per_ms); }

}  // namespace

// Sized for every id the thread registry can ever hand out rather than for
// the ids in use now: a counter built before the worker pool grew must still
// have a slot for every worker.
Io::Io()
    : num_slots_(std::max(tq::thread::max_id(), tq::thread::detail::id_registry::capacity)),
      per_thread_stats_(new slot[num_slots_]()) {
  for (auto& s : slow_) s.store(0, std::memory_order_relaxed);
}

Io::slot& Io::my_slot() {
  int id = tq::thread::id();
  TQ_ASSERT(id >= 0 && static_cast<size_t>(id) < num_slots_);
  return per_thread_stats_[id];
}

namespace {

// Only the owning thread writes a slot, so a relaxed load and store is a
// correct increment and costs what a plain one does.
template <class T, class V>
void bump(std::atomic<T>& a, V by) {
  a.store(a.load(std::memory_order_relaxed) + static_cast<T>(by), std::memory_order_relaxed);
}

}  // namespace

timestamp Io::start(io_type type, timestamp start) {
  bump(my_slot().t[idx(type)].in_flight, 1);
  return start;
}

void Io::complete(io_type type, io::len bytes, timestamp start, timestamp now) {
  per_type& p = my_slot().t[idx(type)];
  bump(p.num_ops, 1);
  bump(p.num_bytes, bytes.to_long());
  bump(p.in_flight, -1);
  bump(p.queue_ns, (now - start).count());
}

void Io::slow(io_type type) { slow_[idx(type)].fetch_add(1, std::memory_order_relaxed); }

Snapshot Io::raw_snapshot() const {
  Snapshot s;
  s.stamp_ = std::chrono::steady_clock::now();
  for (int t = 0; t < num_io_types; ++t) {
    int64_t in_flight = 0;
    for (size_t i = 0; i < num_slots_; ++i) {
      const per_type& p = per_thread_stats_[i].t[t];
      s.t[t].num_ops += p.num_ops.load(std::memory_order_relaxed);
      s.t[t].num_bytes += io::len(p.num_bytes.load(std::memory_order_relaxed));
      in_flight += p.in_flight.load(std::memory_order_relaxed);
      s.t[t].queue_time += duration(p.queue_ns.load(std::memory_order_relaxed));
    }
    // Unsynchronised reads may catch a completion before its start: never
    // report that as a huge unsigned depth.
    s.t[t].in_flight = in_flight > 0 ? static_cast<uint64_t>(in_flight) : 0;
    s.t[t].slow = slow_[t].load(std::memory_order_relaxed);
  }
  return s;
}

void Io::reset() {
  Snapshot now = raw_snapshot();
  std::lock_guard g(base_lock_);
  base_ = now;
}

Snapshot Io::snapshot() const {
  Snapshot s = raw_snapshot();
  std::lock_guard g(base_lock_);
  for (int t = 0; t < num_io_types; ++t) {
    const Snapshot::per_type& b = base_.t[t];
    Snapshot::per_type& p = s.t[t];
    p.num_ops -= std::min(p.num_ops, b.num_ops);
    p.num_bytes = p.num_bytes > b.num_bytes ? p.num_bytes - b.num_bytes : io::len();
    p.queue_time = p.queue_time > b.queue_time ? p.queue_time - b.queue_time : duration(0);
    p.slow -= std::min(p.slow, b.slow);
  }
  return s;
}

::disk_stat disk_stat(const Snapshot& s) {
  const auto& r = s[io_type::read];
  const auto& w = s[io_type::write];
  ::disk_stat d;
  d.bytes_read = r.num_bytes.to_ulong();
  d.num_reads = r.num_ops;
  d.bytes_written = w.num_bytes.to_ulong();
  d.num_writes = w.num_ops;
  d.io_depth = r.in_flight + w.in_flight;
  d.io_time = to_ms(r.queue_time + w.queue_time);  // summed first, then truncated
  d.read_ms = to_ms(r.queue_time);
  d.write_ms = to_ms(w.queue_time);
  d.num_slow_reads = r.slow;
  d.num_slow_writes = w.slow;
  d.num_slow_flushes = s[io_type::flush].slow;
  return d;
}

::block_stat block_stat(dm::dev_id volume, const Snapshot& s) { return {volume, disk_stat(s)}; }

::pool_stat pool_stat(dm::pool_id pool, const Snapshot& s) {
  const auto& w = s[io_type::write];
  const auto& f = s[io_type::flush];
  ::pool_stat p;
  p.pool_id = pool;
  p.bytes_written = w.num_bytes.to_ulong();
  p.num_writes = w.num_ops;
  p.write_ms = to_ms(w.queue_time);
  p.bytes_flushed = f.num_bytes.to_ulong();
  p.num_flushes = f.num_ops;
  p.flush_ms = to_ms(f.queue_time);
  return p;
}

::target_vol_stat target_vol_stat(dm::dev_id volume, dm::rset_id set) {
  ::target_vol_stat t;
  t.dev_id_ = volume;
  t.repl_set_id_ = set;
  return t;
}

}  // namespace stats
