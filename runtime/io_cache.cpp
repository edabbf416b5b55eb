#include "runtime/io_cache.h"

#include <utility>

namespace io {

cache::cache(bool track_dependencies, uint32_t shards, unsigned region_shift)
    : track_dependencies_(track_dependencies),
      nshards_(shards),
      // One shard: a single region, whatever the offset.
      region_shift_(shards == 1 ? 63 : region_shift),
      shards_(new shard[shards]) {
  TQ_ASSERT(shards >= 1 && shards <= max_shards);
  TQ_ASSERT(region_shift >= 6 && region_shift < 63);
}

cache::~cache() {
  std::vector<CacheEmptyCallback> cbs;
  op o;
  {
    locked g(*this, all_shards());
    {
      std::lock_guard<tq::mutex> c(cb_lock_);
      cbs.swap(empty_cache_cb_);
    }
    // Waiters learn that the cache went away before its buffers are let go.
    for (auto& cb : cbs) cb(tq::Status::io_error);
    for (uint32_t i = 0; i < nshards_; ++i) {
      range_index& m = shards_[i].map;
      for (auto it = m.begin(); it != m.end();) it = erase_locked(shards_[i], it, o);
    }
    settle(o, false);
  }
  drop_all(o.drops);
}

void cache::drop_all(drop_list& drops) noexcept {
  for (data_buf* b : drops) intrusive_ptr_release(b);
  drops.clear();
}

cache::iterator cache::insert_locked(shard& s, iterator hint, data_buf& b, op& o) {
  TQ_ASSERT(!b.is_linked());
  // The index checks that b keeps the order: after an invalidation nothing
  // overlaps it.
  auto it = s.map.insert(hint, b);
  b.linked_ = true;
  intrusive_ptr_add_ref(&b);
  ++o.delta;
  return it;
}

cache::iterator cache::erase_locked(shard& s, iterator it, op& o) {
  data_buf& b = *it;
  auto next = s.map.erase(it);
  b.linked_ = false;
  o.drops.push_back(&b);
  --o.delta;
  return next;
}

// Cuts the cached buffer at `it` into [start, start + len) and the rest,
// both pieces of its root, and returns the position of the left piece. A
// root that is cut leaves the cache and lives on through its pieces.
cache::iterator cache::split(shard& s, iterator it, io::len len, op& o) {
  data_buf& b = *it;
  TQ_ASSERT(it->len() > len);
  TQ_ASSERT(len != io::len(0));
  data_buf& root = b.parent() ? *b.parent() : b;
  const io::len d = b.offset() - root.offset();
  ref left = child_data_buf::make(root, d, len);
  ref right = child_data_buf::make(root, d + len, b.len() - len);
  auto pos = erase_locked(s, it, o);
  pos = insert_locked(s, pos, *right, o);
  return insert_locked(s, pos, *left, o);
}

cache::iterator cache::invalidate_locked(shard& s, io::range range, data_buf* newer, op& o) {
  const io::off start = range.start(), e = range.end();
  auto it = s.map.first_ending_after(start);
  if (it == s.map.end()) return it;
  // The part of the first buffer before the range stays cached, untouched.
  if (it.range_start() < start) it = std::next(split(s, it, start - it.range_start(), o));
  const bool record = track_dependencies_ && newer != nullptr;
  while (it != s.map.end()) {
    if (it.range_end() > e) {
      if (it.range_start() >= e) return it;
      it = split(s, it, e - it.range_start(), o);
      if (record) record_dependent(*it, *newer);
      return erase_locked(s, it, o);
    }
    if (record) record_dependent(*it, *newer);
    it = erase_locked(s, it, o);
  }
  return it;
}

void cache::record_dependent(data_buf& older, data_buf& newer) {
  const data_buf& root = older.parent() ? *older.parent() : older;
  // A root whose pieces lie in several regions may be cut in two shards at
  // once: its list takes the dependents lock as well.
  if (nshards_ > 1 && region(root.offset()) != region(root.end() - io::len(1))) {
    std::lock_guard<tq::mutex> g(dep_lock_);
    older.add_dependent(newer);
    return;
  }
  older.add_dependent(newer);
}

void cache::settle(op& o, bool call_empty) {
  if (o.delta >= 0)
    count_.fetch_add(size_t(o.delta), std::memory_order_release);
  else
    count_.fetch_sub(size_t(-o.delta), std::memory_order_release);
  if (!call_empty || count_.load(std::memory_order_acquire) != 0) return;
  if (sync_point_) sync_point_("emptied");
  // A callback registered while the count was not yet zero is here by now
  // (its registration read the count under cb_lock_); one registered
  // after read zero and was called at once. An add in a shard this
  // operation does not hold may have come in meanwhile: the callbacks then
  // wait for the next time the cache empties.
  std::vector<CacheEmptyCallback> cbs;
  {
    std::lock_guard<tq::mutex> c(cb_lock_);
    if (empty_cache_cb_.empty() || count_.load(std::memory_order_acquire) != 0) return;
    cbs.swap(empty_cache_cb_);
  }
  for (auto& cb : cbs) cb(tq::Status::ok);
}

void cache::add(data_buf& buf) {
  TQ_ASSERT(buf.len() > io::len(0));
  TQ_ASSERT(!buf.is_linked());
  buf.cache_ = this;
  op o;
  {
    const io::range r = buf.get_range();
    locked g(*this, shards_of(r));
    if (region(r.start()) == region(r.end() - io::len(1))) {
      shard& s = shard_at(r.start());
      auto pos = invalidate_locked(s, r, &buf, o);
      insert_locked(s, pos, buf, o);
    } else {
      // Cached as pieces, one per region; the root lives on through them.
      for_each_region(r, [&](shard& s, io::range part) {
        auto pos = invalidate_locked(s, part, &buf, o);
        ref piece = child_data_buf::make(buf, part.start() - r.start(), part.len());
        insert_locked(s, pos, *piece, o);
      });
    }
    settle(o, false);
  }
  drop_all(o.drops);
}

void cache::invalidate(io::range range) {
  // An empty range holds no byte; cutting at its offset would only make
  // pieces.
  if (io::empty(range)) return;
  op o;
  {
    const uint64_t mask = shards_of(range);
    locked g(*this, mask);
    // Entries never cross a region, so each shard's walk over the whole
    // range meets only its own regions' parts.
    for (uint64_t m = mask; m; m &= m - 1) invalidate_locked(shards_[std::countr_zero(m)], range, nullptr, o);
    settle(o, false);
  }
  drop_all(o.drops);
}

void cache::remove(data_buf& buf) {
  op o;
  {
    const io::range r = buf.get_range();
    const uint64_t mask = shards_of(r);
    locked g(*this, mask);
    if (buf.is_linked()) {
      // Still cached whole (so inside one region).
      shard& s = shard_at(r.start());
      auto it = s.map.find(buf);
      TQ_ASSERT(it != s.map.end());
      erase_locked(s, it, o);
    } else {
      // Cut, superseded or cached in pieces: pieces of buf lie within its
      // range (the first buffer ending after its start may be an older one
      // that it cut).
      for (uint64_t m = mask; m; m &= m - 1) {
        shard& s = shards_[std::countr_zero(m)];
        auto it = s.map.first_ending_after(r.start());
        while (it != s.map.end() && it.range_start() < r.end()) {
          if (it->parent().get() == &buf)
            it = erase_locked(s, it, o);
          else
            ++it;
        }
      }
    }
    settle(o, true);
  }
  drop_all(o.drops);
}

ref cache::lookup(io::off off, io::len len) {
  // An empty range overlaps no cached byte.
  if (len <= io::len(0)) return nullptr;
  const io::range r(off, off + len);
  locked g(*this, shards_of(r));
  // The lowest start among the shards: each one's first entry ending after
  // off, when it starts inside the range.
  ref best;
  for (uint64_t m = shards_of(r); m; m &= m - 1) {
    shard& s = shards_[std::countr_zero(m)];
    auto it = s.map.first_ending_after(off);
    if (it == s.map.end() || it.range_start() >= r.end()) continue;
    if (!best || it.range_start() < best->offset()) best = ref(&*it, tq::ref_action::clone);
  }
  return best;
}

ref cache::lookup_next(io::off off) {
  locked g(*this, all_shards());
  ref best;
  for (uint32_t i = 0; i < nshards_; ++i) {
    shard& s = shards_[i];
    auto it = s.map.first_ending_after(off);
    if (it == s.map.end()) continue;
    if (!best || it.range_start() < best->offset()) best = ref(&*it, tq::ref_action::clone);
  }
  return best;
}

void cache::add_cache_empty_cb(CacheEmptyCallback cb) {
  std::unique_lock<tq::mutex> c(cb_lock_);
  if (count_.load(std::memory_order_acquire) != 0) {
    empty_cache_cb_.push_back(std::move(cb));
    return;
  }
  c.unlock();
  cb(tq::Status::ok);
}

}  // namespace io
