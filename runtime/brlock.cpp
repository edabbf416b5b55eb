// Byte-range lock map: held entries in an ordered set, waiting pieces in the
// per-entry queues. See brlock.h for the contract.
#include "runtime/brlock.h"

#include <algorithm>
#include <vector>

namespace tq {

const uint8_t conflicts_map[5][5] = {
    // read write resync wr_read wr_write
    {0, 1, 1, 1, 1},  // read
    {1, 1, 1, 1, 1},  // write
    {1, 1, 1, 0, 0},  // resync
    {1, 1, 0, 0, 1},  // wait_resync_read
    {1, 1, 0, 1, 1},  // wait_resync_write
};

namespace {
bool is_wait_resync(brlock_type t) {
  return t == brlock_type::wait_resync_read || t == brlock_type::wait_resync_write;
}
bool conflict(brlock_type held, brlock_type nl) {
  return conflicts_map[static_cast<uint32_t>(held)][static_cast<uint32_t>(nl)] != 0;
}
struct off_cmp {
  bool operator()(io::off a, const brlock& b) const { return a < b.offset(); }
  bool operator()(const brlock& a, io::off b) const { return a.offset() < b; }
};
}  // namespace

brlock::brlock(brlock_type type, io::range range, StateMachine* owner)
    : type_(type), range_(range), owner_(owner), parent_(this) {
  TQ_ASSERT(len() != io::len(0));
}

brlock::brlock() : parent_(this) {}

brlock::brlock(const brlock& parent, io::len l, io::off off)
    : type_(parent.type_), refs_(parent.refs_), range_(off, l), parent_(parent.parent_) {
  TQ_ASSERT(offset() >= parent.offset());
  TQ_ASSERT(this->len() != io::len(0));
  TQ_ASSERT(end() <= parent.end());
}

brlock::brlock(brlock&& o) noexcept
    : type_(o.type_),
      refs_(o.refs_),
      num_conflicts_(o.num_conflicts_),
      range_(o.range_),
      owner_(o.owner_),
      parent_(o.parent_ == &o ? this : o.parent_) {
  o.refs_ = 0;
}

brlock::~brlock() { TQ_ASSERT(!refs_ || is_child()); }

void brlock::reset(brlock_type type, io::range range, StateMachine* owner) {
  TQ_ASSERT(range.len() != io::len(0));
  type_ = type;
  range_ = range;
  owner_ = owner;
}

std::pair<brlock*, brlock*> brlock::split(io::off off) {
  TQ_ASSERT(off > offset() && off < offset() + len());
  auto* l = new brlock(*this, off - offset(), offset());
  auto* r = new brlock(*this, end() - off, off);
  while (!waiters_.empty()) {
    brlock& w = waiters_.front();
    waiters_.pop_front();
    brlock* owner_lock = w.parent_;
    auto [wl, wr] = w.split(off);
    l->waiters_.push_back(*wl);
    r->waiters_.push_back(*wr);
    // It now waits in two places.
    owner_lock->num_conflicts_++;
  }
  if (is_child()) delete this;
  return {l, r};
}

void brlock::conflict_resolved() {
  TQ_ASSERT(num_conflicts_ > 0);
  if (--num_conflicts_ == 0 && owner_) owner_->send_event(sm::Event::lock_acquired, nullptr);
}

brlock_map::~brlock_map() {
  map_.clear_and_dispose([](brlock* e) {
    e->waiters_.clear_and_dispose([](brlock* w) {
      if (w->is_child()) delete w;
    });
    if (e->is_child()) delete e;
  });
}

brlock_map::iterator brlock_map::find(io::off off) { return map_.find(off, off_cmp{}); }

brlock_map::list_iterator brlock_map::after_resyncs(brlock& e) {
  return std::find_if(e.waiters_.begin(), e.waiters_.end(),
                      [](const brlock& w) { return w.type_ != brlock_type::resync; });
}

bool brlock_map::owns(const brlock& l, const brlock& e) {
  for (auto& w : e.waiters_)
    if (w.parent_ == &l) return false;
  return true;
}

void brlock_map::send_to_waiters(const brlock& e, sm::Event ev) {
  const brlock* last = nullptr;
  for (auto& w : e.waiters_) {
    if (w.parent_ == last) continue;
    last = w.parent_;
    if (w.parent_->owner_) w.parent_->owner_->send_event(ev, nullptr);
  }
}

void brlock_map::acquire(brlock& brl) {
  std::lock_guard<tq::mutex> g(lock_);
  acquire_locked(brl);
}

brlock_map::iterator brlock_map::split(iterator it, io::off off) {
  brlock& e = *it;
  auto hint = map_.erase(it);
  auto [ll, rl] = e.split(off);
  auto rit = map_.insert(hint, *rl);
  TQ_ASSERT(&*rit == rl);
  auto lit = map_.insert(rit, *ll);
  TQ_ASSERT(&*lit == ll);
  return lit;
}

brlock_map::iterator brlock_map::add_ref(iterator it, brlock* nl) {
  if (!it->is_child()) {
    // The lock itself must stay releasable on its own: a piece stands for it.
    brlock& whole = *it;
    auto* copy = new brlock(whole, whole.len(), whole.offset());
    copy->waiters_.splice(copy->waiters_.end(), whole.waiters_);
    auto hint = map_.erase(it);
    it = map_.insert(hint, *copy);
    TQ_ASSERT(&*it == copy);
  }
  it->refs_++;
  // A resync let in beside a lock that stepped aside makes the entry a resync
  // entry: the entry's type is what newcomers and queued pieces are tested
  // against, and a second resync must not share these bytes with the first.
  if (nl->type_ == brlock_type::resync) it->type_ = brlock_type::resync;
  if (nl->is_child()) delete nl;
  return it;
}

void brlock_map::acquire_locked(brlock& brl) {
  TQ_ASSERT(!brl.refs_);
  TQ_ASSERT(brl.len() != io::len(0));
  brl.refs_ = 1;
  bool conflicted = false, blocked = false;
  // First held entry whose end is past brl's start.
  auto it = map_.upper_bound(brl.offset(), off_cmp{});
  if (it != map_.begin() && std::prev(it)->end() > brl.offset()) --it;
  if (it != map_.end() && it->offset() < brl.offset()) it = std::next(split(it, brl.offset()));
  brlock* n = &brl;
  for (;;) {
    if (it == map_.end() || it->offset() >= n->end()) {
      map_.insert(it, *n);
      break;
    }
    if (it->offset() > n->offset()) {
      auto [ll, rl] = n->split(it->offset());
      auto res = map_.insert(it, *ll);
      TQ_ASSERT(&*res == ll);
      n = rl;
    }
    brlock* rem = nullptr;
    if (it->end() > n->end()) {
      it = split(it, n->end());
    } else if (it->end() < n->end()) {
      auto [ll, rl] = n->split(it->end());
      n = ll;
      rem = rl;
    }
    bool c;
    if (n->type_ == brlock_type::resync) {
      // A resync passes the read and write pieces queued here but not an
      // earlier resync: resyncs keep their arrival order on every entry, so
      // two overlapping ones never wait for each other.
      c = conflict(it->type_, n->type_);
      if (c) it->waiters_.insert(after_resyncs(*it), *n);
    } else {
      c = !it->waiters_.empty() || conflict(it->type_, n->type_);
      if (c) it->waiters_.push_back(*n);
    }
    if (c) {
      n->parent_->num_conflicts_++;
      conflicted = true;
      if (is_wait_resync(it->type_)) blocked = true;
    } else {
      it = add_ref(it, n);
    }
    if (!rem) break;
    ++it;
    n = rem;
  }
  if (!conflicted) {
    if (brl.owner_) brl.owner_->send_event(sm::Event::lock_acquired, nullptr);
  } else if (brl.type_ == brlock_type::resync) {
    ensure_lock_order(brl);
  } else if (blocked) {
    if (brl.owner_) brl.owner_->send_event(sm::Event::conflict_failure, nullptr);
  }
}

brlock_map::iterator brlock_map::promote_waiter(brlock& e, iterator hint) {
  brlock& f = e.waiters_.front();
  e.waiters_.pop_front();
  auto fit = map_.insert(hint, f);
  TQ_ASSERT(&*fit == &f);
  f.parent_->conflict_resolved();
  f.waiters_.splice(f.waiters_.end(), e.waiters_);
  return fit;
}

brlock_map::iterator brlock_map::wakeup_waiters(iterator it) {
  while (!it->waiters_.empty() && !conflict(it->type_, it->waiters_.front().type_)) {
    brlock& w = it->waiters_.front();
    it->waiters_.pop_front();
    w.parent_->conflict_resolved();
    it = add_ref(it, &w);
  }
  return it;
}

brlock_map::iterator brlock_map::lock_done(iterator it) {
  brlock& e = *it;
  it = map_.erase(it);
  if (!e.waiters_.empty()) {
    auto fit = wakeup_waiters(promote_waiter(e, it));
    if (is_wait_resync(fit->type_)) send_to_waiters(*fit, sm::Event::conflict_failure);
    it = std::next(fit);
  }
  if (e.is_child()) delete &e;
  return it;
}

void brlock_map::release_to(iterator it, io::off off, bool resync) {
  while (it != map_.end() && it->offset() < off) {
    TQ_ASSERT(it->end() <= off);
    TQ_ASSERT(it->refs_ > 0);
    if (--it->refs_ == 0) {
      it = lock_done(it);
    } else {
      // Only locks that stepped aside share bytes with a resync; once it is
      // gone the entry is theirs again, and the next resync may share it.
      // A resync queued here only for the one that left goes in now; what
      // still waits, waits behind locks that stepped aside and is told so,
      // as when such a lock is promoted.
      if (resync && it->type_ == brlock_type::resync) {
        it->type_ = brlock_type::wait_resync_read;
        it = wakeup_waiters(it);
        if (is_wait_resync(it->type_)) send_to_waiters(*it, sm::Event::conflict_failure);
      }
      ++it;
    }
  }
}

void brlock_map::release(brlock& brl) {
  std::lock_guard<tq::mutex> g(lock_);
  TQ_ASSERT(brl.refs_);
  auto it = find(brl.offset());
  TQ_ASSERT(it != map_.end());
  release_to(it, brl.end(), brl.type_ == brlock_type::resync);
  brl.refs_ = 0;
}

void brlock_map::split_waiter(brlock& l, iterator it) {
  TQ_ASSERT(it->is_child());
  it->refs_--;
  auto* p = new brlock(l, it->len(), it->offset());
  p->type_ = l.type_;
  it->waiters_.insert(after_resyncs(*it), *p);
  l.num_conflicts_++;
}

void brlock_map::downgrade(brlock& brl, brlock_type type, sm::Event event) {
  std::lock_guard<tq::mutex> g(lock_);
  TQ_ASSERT(brl.refs_);
  auto it = find(brl.offset());
  TQ_ASSERT(it != map_.end());
  brl.type_ = type;
  for (; it != map_.end() && it->offset() < brl.end(); ++it) {
    bool queued = false;
    for (auto& w : it->waiters_) {
      if (w.parent_ != &brl) continue;
      queued = true;
      if (&w != &brl) w.type_ = type;
    }
    if (queued) continue;
    if (it->refs_ == 1) {
      it->type_ = type;
      it = wakeup_waiters(it);
      if (event != sm::Event::lock_acquired) send_to_waiters(*it, event);
    } else {
      split_waiter(brl, it);
    }
  }
}

void brlock_map::upgrade(brlock& brl, brlock_type type) {
  std::lock_guard<tq::mutex> g(lock_);
  TQ_ASSERT(brl.refs_);
  auto it = find(brl.offset());
  TQ_ASSERT(it != map_.end());
  bool alone = brl.num_conflicts_ == 0;
  for (auto e = it; alone && e != map_.end() && e->offset() < brl.end(); ++e) alone = e->refs_ == 1;
  if (alone) {
    // Every byte is brl's alone: what waits here already waits behind it.
    brl.type_ = type;
    for (; it != map_.end() && it->offset() < brl.end(); ++it) it->type_ = type;
    if (brl.owner_) brl.owner_->send_event(sm::Event::lock_acquired, nullptr);
    return;
  }
  // An upgrade that has to wait gives up everything and queues again like a
  // new lock. Kept, the bytes brl holds alone would hold up the locks it
  // shared with, which brl then waits for; and queued ahead of others where
  // it re-queues, it would wait for bytes that those locks hold.
  withdraw(brl, it);
  brl.type_ = type;
  acquire_locked(brl);
}

void brlock_map::withdraw(brlock& brl, iterator it) {
  while (it != map_.end() && it->offset() < brl.end()) {
    auto w = std::find_if(it->waiters_.begin(), it->waiters_.end(),
                          [&](const brlock& p) { return p.parent_ == &brl; });
    if (w == it->waiters_.end()) {
      TQ_ASSERT(it->refs_ > 0);
      if (--it->refs_ == 0) {
        it = lock_done(it);
      } else {
        ++it;
      }
      continue;
    }
    const bool front = w == it->waiters_.begin();
    brlock& p = *w;
    it->waiters_.erase(w);
    brl.num_conflicts_--;
    if (p.is_child()) delete &p;
    // What queued behind the piece may share with the holders now.
    if (front) it = wakeup_waiters(it);
    ++it;
  }
  TQ_ASSERT(brl.num_conflicts_ == 0);
  brl.refs_ = 0;
}

brlock_map::iterator brlock_map::erase_lock(iterator it) {
  brlock& e = *it;
  it = map_.erase(it);
  if (e.is_child()) delete &e;
  return it;
}

brlock_map::iterator brlock_map::transfer_lock(iterator it, brlock& l) {
  l.refs_ = 1;
  TQ_ASSERT(it != map_.end());
  TQ_ASSERT(it->offset() <= l.offset());
  // What lies before l is not handed over: released at once.
  while (it != map_.end() && it->offset() < l.offset()) {
    if (it->end() > l.offset()) it = split(it, l.offset());
    it = lock_done(it);
  }
  brlock* n = &l;
  for (;;) {
    TQ_ASSERT(it != map_.end() && it->offset() == n->offset());
    brlock* rem = nullptr;
    if (it->end() > n->end()) {
      it = split(it, n->end());
    } else if (it->end() < n->end()) {
      auto [ll, rl] = n->split(it->end());
      n = ll;
      rem = rl;
    }
    TQ_ASSERT(it->offset() == n->offset() && it->end() == n->end());
    n->waiters_.splice(n->waiters_.end(), it->waiters_);
    it = erase_lock(it);
    it = std::next(map_.insert(it, *n));
    if (!rem) return it;
    n = rem;
  }
}

void brlock_map::ensure_lock_order(brlock& r) {
  // A lock that re-queues here goes behind every resync queued on the entry,
  // not only r: it must then let go of what those wait for too. Letting go
  // only ever turns holds into queued pieces, so this ends.
  std::vector<brlock*> resyncs{&r};
  while (!resyncs.empty()) {
    brlock& x = *resyncs.back();
    resyncs.pop_back();
    auto it = find(x.offset());
    TQ_ASSERT(it != map_.end());
    std::vector<brlock*> locks;
    // Every read or write lock queued anywhere in x's range waits behind x:
    // where x queued in front of it, and where x was let in past it (beside
    // a lock that stepped aside). Any of them that holds bytes x waits for
    // must let go. Resyncs queued there came first and keep what they hold.
    for (; it != map_.end() && it->offset() < x.end(); ++it) {
      for (auto& w : it->waiters_)
        if (w.parent_ != &x && w.parent_->type_ != brlock_type::resync &&
            std::find(locks.begin(), locks.end(), w.parent_) == locks.end())
          locks.push_back(w.parent_);
    }
    for (brlock* m : locks) {
      auto e = find(m->offset());
      for (; e != map_.end() && e->offset() < m->end(); ++e) {
        bool held = owns(*m, *e);
        e = reorder_past_resync(*m, e, e->offset() >= x.offset() && e->offset() < x.end());
        if (!held || owns(*m, *e)) continue;
        for (auto& w : e->waiters_) {
          if (w.type_ != brlock_type::resync) break;
          if (std::find(resyncs.begin(), resyncs.end(), w.parent_) == resyncs.end()) resyncs.push_back(w.parent_);
        }
      }
    }
  }
}

brlock_map::iterator brlock_map::reorder_past_resync(brlock& m, iterator it, bool in_resync_range) {
  if (!owns(m, *it)) return it;
  if (it->refs_ != 1) {
    // A share is given up only where the resync needs the bytes: elsewhere
    // m would merely queue behind its co-holders, which may be waiting for
    // m in turn, and the resync gains nothing from it.
    if (in_resync_range) split_waiter(m, it);
    return it;
  }
  if (!it->waiters_.empty() && it->waiters_.front().type_ == brlock_type::resync) {
    brlock& e = *it;
    auto hint = map_.erase(it);
    auto fit = promote_waiter(e, hint);
    // A shared entry keeps the parent and type of whoever first held it; m
    // is now its only holder, so the queued piece must be m's, of m's type.
    e.parent_ = &m;
    e.type_ = m.type_;
    // m waits first in line after the resync pieces still queued here: put
    // ahead of another resync, m would hold that one up here while m waits
    // for it on another entry.
    fit->waiters_.insert(after_resyncs(*fit), e);
    m.num_conflicts_++;
    return fit;
  }
  return it;
}

}  // namespace tq
