#include "runtime/io_cache.h"

#include <utility>

namespace io {

cache::~cache() {
  std::vector<CacheEmptyCallback> cbs;
  drop_list drops;
  {
    std::lock_guard<tq::mutex> g(lock_);
    // Waiters learn that the cache went away before its buffers are let go.
    cbs.swap(empty_cache_cb_);
    for (auto& cb : cbs) cb(tq::Status::io_error);
    for (auto it = map_.begin(); it != map_.end();) it = erase_locked(it, drops);
  }
  drop_all(drops);
}

void cache::drop_all(drop_list& drops) noexcept {
  for (data_buf* b : drops) intrusive_ptr_release(b);
  drops.clear();
}

cache::iterator cache::insert_locked(iterator hint, data_buf& b) {
  TQ_ASSERT(!b.is_linked());
  // The index checks that b keeps the order: after an invalidation nothing
  // overlaps it.
  auto it = map_.insert(hint, b);
  b.linked_ = true;
  intrusive_ptr_add_ref(&b);
  return it;
}

cache::iterator cache::erase_locked(iterator it, drop_list& drops) {
  data_buf& b = *it;
  auto next = map_.erase(it);
  b.linked_ = false;
  drops.push_back(&b);
  return next;
}

// Cuts the cached buffer at `it` into [start, start + len) and the rest,
// both pieces of its root, and returns the position of the left piece. A
// root that is cut leaves the cache and lives on through its pieces.
cache::iterator cache::split(iterator it, io::len len, drop_list& drops) {
  data_buf& b = *it;
  TQ_ASSERT(it->len() > len);
  TQ_ASSERT(len != io::len(0));
  data_buf& root = b.parent() ? *b.parent() : b;
  const io::len d = b.offset() - root.offset();
  ref left = child_data_buf::make(root, d, len);
  ref right = child_data_buf::make(root, d + len, b.len() - len);
  auto pos = erase_locked(it, drops);
  pos = insert_locked(pos, *right);
  return insert_locked(pos, *left);
}

cache::iterator cache::invalidate_locked(io::range range, data_buf* newer, drop_list& drops) {
  const io::off s = range.start(), e = range.end();
  auto it = first_ending_after(s);
  if (it == map_.end()) return it;
  // The part of the first buffer before the range stays cached, untouched.
  if (it.range_start() < s) it = std::next(split(it, s - it.range_start(), drops));
  const bool record = track_dependencies_ && newer != nullptr;
  while (it != map_.end()) {
    if (it.range_end() > e) {
      if (it.range_start() >= e) return it;
      it = split(it, e - it.range_start(), drops);
      if (record) it->add_dependent(*newer);
      return erase_locked(it, drops);
    }
    if (record) it->add_dependent(*newer);
    it = erase_locked(it, drops);
  }
  return it;
}

void cache::add(data_buf& buf) {
  TQ_ASSERT(buf.len() > io::len(0));
  TQ_ASSERT(!buf.is_linked());
  buf.cache_ = this;
  drop_list drops;
  {
    std::lock_guard<tq::mutex> g(lock_);
    auto pos = invalidate_locked(buf.get_range(), &buf, drops);
    insert_locked(pos, buf);
  }
  drop_all(drops);
}

void cache::invalidate(io::range range) {
  // An empty range holds no byte; cutting at its offset would only make
  // pieces.
  if (io::empty(range)) return;
  drop_list drops;
  {
    std::lock_guard<tq::mutex> g(lock_);
    invalidate_locked(range, nullptr, drops);
  }
  drop_all(drops);
}

void cache::remove(data_buf& buf) {
  drop_list drops;
  {
    std::lock_guard<tq::mutex> g(lock_);
    if (buf.is_linked()) {
      // Still cached whole.
      auto it = map_.find(buf);
      TQ_ASSERT(it != map_.end());
      erase_locked(it, drops);
    } else {
      // Cut or superseded: pieces of buf lie within its range (the first
      // buffer ending after its start may be an older one that it cut).
      auto it = first_ending_after(buf.offset());
      while (it != map_.end() && it.range_start() < buf.end()) {
        if (it->parent().get() == &buf)
          it = erase_locked(it, drops);
        else
          ++it;
      }
    }
    if (map_.empty() && !empty_cache_cb_.empty()) {
      std::vector<CacheEmptyCallback> cbs;
      cbs.swap(empty_cache_cb_);
      for (auto& cb : cbs) cb(tq::Status::ok);
    }
  }
  drop_all(drops);
}

ref cache::lookup(io::off off, io::len len) {
  // An empty range overlaps no cached byte.
  if (len <= io::len(0)) return nullptr;
  std::lock_guard<tq::mutex> g(lock_);
  auto it = first_ending_after(off);
  if (it == map_.end() || it.range_start() >= off + len) return nullptr;
  return ref(&*it, tq::ref_action::clone);
}

ref cache::lookup_next(io::off off) {
  std::lock_guard<tq::mutex> g(lock_);
  auto it = first_ending_after(off);
  if (it == map_.end()) return nullptr;
  return ref(&*it, tq::ref_action::clone);
}

void cache::add_cache_empty_cb(CacheEmptyCallback cb) {
  std::unique_lock<tq::mutex> g(lock_);
  if (!map_.empty()) {
    empty_cache_cb_.push_back(std::move(cb));
    return;
  }
  g.unlock();
  cb(tq::Status::ok);
}

bool cache::empty() {
  std::lock_guard<tq::mutex> g(lock_);
  return map_.empty();
}

size_t cache::size() {
  std::lock_guard<tq::mutex> g(lock_);
  return map_.size();
}

}  // namespace io
