// Reading the log of a pool left by an earlier run: the check at start that
// refuses a log contradicting itself, and the replay at go-live that
// rebuilds the free lists and hands this node's writes back, oldest first.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "coordinator/shm_pool.h"
#include "runtime/dprintf.h"
#include "runtime/thread_ids.h"
#include "runtime/tq_assert.h"

namespace shm {

namespace {

using log_record_type = buf_pool::log_record_type;

// Acquire order pairs with the release store of the type in log_replay, so fields read afterwards
// are at least as new as the type they are judged by.
uint8_t load_type(const buf_pool::log_write_record& rec) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(reinterpret_cast<const uint8_t&>(rec.type)))
      .load(std::memory_order_acquire);
}

// A freed_write still occupies its record though its pages are gone; invalid and completed_write
// records are free. Values above max_record_type also give false, so callers check the range
// first.
bool in_use(uint8_t t) {
  return t == uint8_t(log_record_type::write) || t == uint8_t(log_record_type::discard) ||
         t == uint8_t(log_record_type::freed_write);
}

}  // namespace

// The log of an object another run wrote is outside input: everything the
// replay would otherwise end the process on is found here first, and the
// start fails with -5 while nothing has been freed or rewritten.
int buf_pool::check_log(const char* name) const {
  page_map map;
  map.reserve(max_allocs_);
  for (uint32_t i = 0; i < max_allocs_; ++i) {
    const page_record& pr = page_record_mem_[i];
    if (pr.uid == 0) continue;
    auto [it, inserted] = map.emplace(page_key{pr.uid, pr.block_offset}, i);
    if (!inserted) {
      LOG_ERROR("buf_pool::init(): shared memory %s: page records %u and %u both hold uid %lu block %u", name,
                it->second, i, pr.uid, unsigned(pr.block_offset));
      return tq::Status::io_error;
    }
  }
  std::unordered_set<uint64_t> uids;
  uint64_t used_records = 0;
  for (uint32_t i = 0; i < num_records_; ++i) {
    const log_write_record& rec = record_mem_[i];
    const uint8_t t = load_type(rec);
    if (t > layout::max_record_type) {
      LOG_ERROR("buf_pool::init(): shared memory %s: record %u (uid %lu) has type %u", name, i, rec.uid,
                unsigned(t));
      return tq::Status::io_error;
    }
    // A free record may still hold an old uid; skipping it here keeps that uid from clashing with
    // a record in use.
    if (!in_use(t)) continue;
    ++used_records;
    if (rec.uid == 0 || !uids.insert(rec.uid).second) {
      LOG_ERROR("buf_pool::init(): shared memory %s: record %u in use has %s uid %lu", name, i,
                rec.uid == 0 ? "no" : "a repeated", rec.uid);
      return tq::Status::io_error;
    }
    // Subtracting from the maximum keeps the check itself from overflowing. For 16 blocks, 65536
    // bytes, an offset of UINT64_MAX - 4096 is refused.
    if (rec.offset.to_ulong() > UINT64_MAX - uint64_t(rec.num_blocks) * layout::page_size) {
      LOG_ERROR("buf_pool::init(): shared memory %s: record %u (uid %lu) range at %lu of %u blocks overflows", name,
                i, rec.uid, rec.offset.to_ulong(), unsigned(rec.num_blocks));
      return tq::Status::io_error;
    }
    // Only a write must find all its pages: a discard has none, and those of a freed_write may
    // already carry a later uid.
    if (t != uint8_t(log_record_type::write)) continue;
    for (uint32_t b = 0; b < rec.num_blocks; ++b) {
      if (map.find(page_key{rec.uid, uint16_t(b)}) == map.end()) {
        LOG_ERROR("buf_pool::init(): shared memory %s: record %u (uid %lu) has no page for block %u", name, i,
                  rec.uid, b);
        return tq::Status::io_error;
      }
    }
  }
  // The records in use must fit in what is left once max_records_per_thread is set aside for each
  // of max_id() threads.
  const uint64_t budget = num_records_ - max_records_per_thread * tq::thread::max_id();
  if (used_records > budget) {
    LOG_ERROR("buf_pool::init(): shared memory %s: %lu records in use exceed the %lu this start may reserve", name,
              used_records, budget);
    return tq::Status::io_error;
  }
  return 0;
}

// Maps (uid, block) to page index as check_log does, but a duplicate found here ends the process
// instead of failing the start.
void buf_pool::scan_pages(page_map& map) const {
  map.reserve(max_allocs_);
  for (uint32_t i = 0; i < max_allocs_; ++i) {
    const page_record& pr = page_record_mem_[i];
    if (pr.uid == 0) continue;
    if (!map.emplace(page_key{pr.uid, pr.block_offset}, i).second) {
      LOG_ERROR("duplicate page record at %d, uid %ld, off %d", int(i), long(pr.uid), int(pr.block_offset));
      std::abort();
    }
  }
}

// lock_ held; once per opened pool.
void buf_pool::log_scan(const page_map& map) {
  // Only pages of write records get marked, so a page whose record is completed or freed becomes
  // free although its page record still names a uid.
  std::vector<bool> used(max_allocs_, false);
  TQ_ASSERT(record_free_list_.empty());
  for (uint32_t i = 0; i < num_records_; ++i) {
    log_write_record& rec = record_mem_[i];
    const uint8_t t = load_type(rec);
    if (t > layout::max_record_type) {
      LOG_ERROR("invalid record type %d at %d", int(t), int(i));
      std::abort();
    }
    if (t == uint8_t(log_record_type::write)) {
      for (uint32_t b = 0; b < rec.num_blocks; ++b) {
        auto it = map.find(page_key{rec.uid, uint16_t(b)});
        if (it == map.end()) {
          LOG_ERROR("page for valid record uid %ld off %d not found", long(rec.uid), int(b));
          std::abort();
        }
        used[it->second] = true;
      }
    } else if (!in_use(t)) {
      record_free_list_.push_back(&rec);
    }
  }
  // Records in use start out as allocated: with 100 records and 97 on the free list the space pool
  // begins at 3, and each declined record later releases 1.
  init_space_pool(num_records_, num_records_ - record_free_list_.size());
  free_pages(used);
}

// When fn returns true it keeps the record and its pages; on false both go back to the pool here.
// The result is the newest time among the node's records, free ones included, or 0 if it has none.
uint64_t buf_pool::log_replay(net::node_id node, replay_fn fn) {
  TQ_ASSERT(init_done_);
  // A second replay would hand the kept records over again.
  TQ_ASSERT(!replayed_);
  replayed_ = true;
  page_map map;
  scan_pages(map);
  auto g = take_lock();
  if (!scan_done_) {
    log_scan(map);
    scan_done_ = true;
  }
  uint64_t max_uid = 0, newest_time = 0;
  std::vector<log_write_record*> mine;
  for (uint32_t i = 0; i < num_records_; ++i) {
    log_write_record& rec = record_mem_[i];
    // Taken before the filters, so other nodes' and completed records count too: uids 7, 5, 3, 9
    // and 6 raise next_uid to 10, and new writes repeat none of them.
    max_uid = std::max(max_uid, rec.uid);
    if (rec.node != node) continue;
    newest_time = std::max(newest_time, rec.time);
    if (in_use(load_type(rec))) mine.push_back(&rec);
  }
  // A failed exchange reloads cur, so the loop can only raise next_uid and stops once it is high
  // enough.
  for (uint64_t cur = next_uid.load(std::memory_order_relaxed); cur < max_uid + 1;)
    if (next_uid.compare_exchange_weak(cur, max_uid + 1, std::memory_order_relaxed)) break;
  std::sort(mine.begin(), mine.end(), [](auto* a, auto* b) { return a->uid < b->uid; });

  std::vector<iovec> iovs;
  std::vector<BlockChecksum> sums;
  for (log_write_record* rec : mine) {
    if (load_type(*rec) == uint8_t(log_record_type::write)) {
      for (uint32_t b = 0; b < rec->num_blocks; ++b) {
        const uint32_t page = map.at(page_key{rec->uid, uint16_t(b)});
        iovs.push_back(iovec{buf_mem_ + uint64_t(page) * layout::page_size, layout::page_size});
        sums.push_back(page_record_mem_[page].checksum);
      }
    }
    // fn runs without lock_, so the free lists may change meanwhile; the loop relies only on its
    // local list and map.
    g.unlock();
    log_ref_instance ref(rec);
    // A handle the function neither kept nor gave up ends the process when
    // its parameter is destroyed.
    const bool kept = fn(std::move(ref), iovs, sums);
    g.lock();
    lock_count_.fetch_add(1, std::memory_order_relaxed);
    if (!kept) {
      // The pages are listed as free before the type changes, but lock_ is held across both steps,
      // so the record no longer reads as a write when the lock is dropped.
      for (const iovec& v : iovs) {
        char* p = static_cast<char*>(v.iov_base);
        free_list_.push_back(p);
        if (debug_) {
          TQ_ASSERT(in_use_.erase(p) == 1);
          TQ_ASSERT(::mprotect(p, layout::page_size, PROT_READ) == 0);
        }
      }
      set_free_count();
      std::atomic_ref<uint8_t>(reinterpret_cast<uint8_t&>(rec->type))
          .store(uint8_t(log_record_type::completed_write), std::memory_order_release);
      record_free_list_.push_back(rec);
      // Released after the record is on the free list, so the space pool does not promise a record
      // that is not there yet.
      log_space_pool_->release(1);
    }
    iovs.clear();
    sums.clear();
  }
  return newest_time;
}

}  // namespace shm
