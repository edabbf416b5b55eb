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
      num_conflicts_(o.num_conflicts_.load(std::memory_order_relaxed)),
      range_(o.range_),
      owner_(o.owner_),
      parent_(o.parent_ == &o ? this : o.parent_),
      ticket_(o.ticket_) {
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
    owner_lock->num_conflicts_.fetch_add(1);
  }
  if (is_child()) delete this;
  return {l, r};
}

void brlock::conflict_resolved() {
  // Pieces of one lock may be granted in several shards at once: the one
  // that takes the count to zero tells the owner.
  const uint32_t before = num_conflicts_.fetch_sub(1, std::memory_order_acq_rel);
  TQ_ASSERT(before > 0);
  if (before == 1 && owner_) owner_->send_event(sm::Event::lock_acquired, nullptr);
}

brlock_map::brlock_map(uint32_t shards, unsigned region_shift)
    : nshards_(shards), region_shift_(shards == 1 ? 63 : region_shift), shards_(new shard[shards]) {
  TQ_ASSERT(shards >= 1 && shards <= max_shards);
  TQ_ASSERT(region_shift >= 3 && region_shift < 63);
}

brlock_map::~brlock_map() {
  for (uint32_t i = 0; i < nshards_; ++i) {
    shards_[i].locks.clear();
    shards_[i].map.clear_and_dispose([](brlock* e) {
      e->waiters_.clear_and_dispose([](brlock* w) {
        if (w->is_child()) delete w;
      });
      if (e->is_child()) delete e;
    });
  }
}

uint64_t brlock_map::shards_for(const brlock& brl) const {
  if (brl.type_ != brlock_type::read && brl.type_ != brlock_type::write) return all_shards();
  return shards_of(brl.range());
}

brlock_map::iterator brlock_map::find(io::off off) { return set_at(off).find(off, off_cmp{}); }

bool brlock_map::ahead(const brlock& a, const brlock& b) {
  const bool ra = a.type_ == brlock_type::resync, rb = b.type_ == brlock_type::resync;
  if (ra != rb) return ra;
  return a.ticket_ < b.ticket_;
}

void brlock_map::enqueue(brlock& e, brlock& p) {
  // From the back: a newcomer usually belongs there.
  auto pos = e.waiters_.end();
  while (pos != e.waiters_.begin() && !ahead(*std::prev(pos)->parent_, *p.parent_)) --pos;
  e.waiters_.insert(pos, p);
}

brlock_type brlock_map::holders_type(const brlock& e) const {
  bool any = false, mixed = false, resync = false, io = false;
  brlock_type t = brlock_type::read;
  for (uint32_t i = 0; i < nshards_; ++i) {
    for (auto& l : shards_[i].locks) {
      if (l.offset() > e.offset() || l.end() < e.end() || !owns(l, e)) continue;
      if (any && l.type_ != t) mixed = true;
      any = true;
      t = l.type_;
      resync |= t == brlock_type::resync;
      io |= t == brlock_type::read || t == brlock_type::write;
    }
  }
  TQ_ASSERT(any);
  // A resync shares only with locks that stepped aside, which it stands for.
  // Locks that stepped aside, of both kinds, are let in together only beside
  // a resync; what stands for them is the stricter kind.
  if (resync) return brlock_type::resync;
  if (!mixed) return t;
  return io ? brlock_type::write : brlock_type::wait_resync_write;
}

bool brlock_map::owns(const brlock& l, const brlock& e) {
  for (auto& w : e.waiters_)
    if (w.parent_ == &l) return false;
  return true;
}

std::vector<brlock*>& brlock_map::told() {
  thread_local std::vector<brlock*> t;
  return t;
}

void brlock_map::tell_waiters(const brlock& e) {
  auto& t = told();
  for (auto& w : e.waiters_)
    if (t.empty() || t.back() != w.parent_) t.push_back(w.parent_);
}

void brlock_map::send_failures() {
  auto& t = told();
  if (t.empty()) return;
  std::sort(t.begin(), t.end());
  t.erase(std::unique(t.begin(), t.end()), t.end());
  // Only locks still waiting when the operation ends hear of it: one that
  // was granted meanwhile has nothing to step aside from.
  for (brlock* l : t)
    if (l->refs_ && l->num_conflicts() && l->owner_) l->owner_->send_event(sm::Event::conflict_failure, nullptr);
  t.clear();
}

void brlock_map::acquire(brlock& brl) {
  locked g(*this, shards_for(brl));
  acquire_locked(brl);
  send_failures();
}

brlock_map::iterator brlock_map::split(set_t& m, iterator it, io::off off) {
  brlock& e = *it;
  auto hint = m.erase(it);
  auto [ll, rl] = e.split(off);
  auto rit = m.insert(hint, *rl);
  TQ_ASSERT(&*rit == rl);
  auto lit = m.insert(rit, *ll);
  TQ_ASSERT(&*lit == ll);
  return lit;
}

brlock_map::iterator brlock_map::add_ref(set_t& m, iterator it, brlock* nl) {
  if (!it->is_child()) {
    // The lock itself must stay releasable on its own: a piece stands for it.
    brlock& whole = *it;
    auto* copy = new brlock(whole, whole.len(), whole.offset());
    copy->waiters_.splice(copy->waiters_.end(), whole.waiters_);
    auto hint = m.erase(it);
    it = m.insert(hint, *copy);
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

void brlock_map::acquire_locked(brlock& brl, bool keep_place) {
  TQ_ASSERT(!brl.refs_);
  TQ_ASSERT(brl.len() != io::len(0));
  brl.refs_ = 1;
  if (!keep_place) brl.ticket_ = next_ticket_.fetch_add(1, std::memory_order_relaxed) + 1;
  shard_at(brl.offset()).locks.push_back(brl);
  bool conflicted = false, blocked = false;
  // A part per region: a lock over several is cut at their boundaries.
  for_each_piece(brl, [&](brlock* part) { acquire_part(set_at(part->offset()), part, brl, conflicted, blocked); });
  if (!conflicted) {
    if (brl.owner_) brl.owner_->send_event(sm::Event::lock_acquired, nullptr);
    return;
  }
  // A new read or write lock stands last in the order and holds only bytes
  // nobody waited for: the order already holds.
  if (brl.type_ == brlock_type::resync || keep_place) ensure_lock_order(brl);
  if (blocked && brl.type_ != brlock_type::resync) told().push_back(&brl);
}

void brlock_map::acquire_part(set_t& m, brlock* n, brlock& brl, bool& conflicted, bool& blocked) {
  // First held entry whose end is past n's start.
  auto it = m.upper_bound(n->offset(), off_cmp{});
  if (it != m.begin() && std::prev(it)->end() > n->offset()) --it;
  if (it != m.end() && it->offset() < n->offset()) it = std::next(split(m, it, n->offset()));
  for (;;) {
    if (it == m.end() || it->offset() >= n->end()) {
      m.insert(it, *n);
      break;
    }
    if (it->offset() > n->offset()) {
      auto [ll, rl] = n->split(it->offset());
      auto res = m.insert(it, *ll);
      TQ_ASSERT(&*res == ll);
      n = rl;
    }
    brlock* rem = nullptr;
    if (it->end() > n->end()) {
      it = split(m, it, n->end());
    } else if (it->end() < n->end()) {
      auto [ll, rl] = n->split(it->end());
      n = ll;
      rem = rl;
    }
    // A lock queues where it conflicts with the holders or where a lock
    // ahead of it already waits: a new read or write lock behind anything
    // queued, a resync behind earlier resyncs only (it passes the read and
    // write pieces queued here).
    bool c = conflict(it->type_, n->type_) ||
             (!it->waiters_.empty() && ahead(*it->waiters_.front().parent_, brl));
    if (c) {
      enqueue(*it, *n);
      n->parent_->num_conflicts_.fetch_add(1);
      conflicted = true;
      if (is_wait_resync(it->type_)) blocked = true;
    } else {
      it = add_ref(m, it, n);
    }
    if (!rem) break;
    ++it;
    n = rem;
  }
}

brlock_map::iterator brlock_map::promote_waiter(set_t& m, brlock& e, iterator hint) {
  brlock& f = e.waiters_.front();
  e.waiters_.pop_front();
  auto fit = m.insert(hint, f);
  TQ_ASSERT(&*fit == &f);
  f.parent_->conflict_resolved();
  f.waiters_.splice(f.waiters_.end(), e.waiters_);
  return fit;
}

brlock_map::iterator brlock_map::wakeup_waiters(set_t& m, iterator it) {
  while (!it->waiters_.empty() && !conflict(it->type_, it->waiters_.front().type_)) {
    brlock& w = it->waiters_.front();
    it->waiters_.pop_front();
    w.parent_->conflict_resolved();
    it = add_ref(m, it, &w);
  }
  return it;
}

brlock_map::iterator brlock_map::lock_done(set_t& m, iterator it) {
  brlock& e = *it;
  it = m.erase(it);
  if (!e.waiters_.empty()) {
    auto fit = wakeup_waiters(m, promote_waiter(m, e, it));
    if (is_wait_resync(fit->type_)) tell_waiters(*fit);
    it = std::next(fit);
  }
  if (e.is_child()) delete &e;
  return it;
}

void brlock_map::release_to(set_t& m, iterator it, io::off off, bool resync) {
  while (it != m.end() && it->offset() < off) {
    TQ_ASSERT(it->end() <= off);
    TQ_ASSERT(it->refs_ > 0);
    if (--it->refs_ == 0) {
      it = lock_done(m, it);
    } else {
      // Only locks that stepped aside share bytes with a resync; once it is
      // gone the entry is theirs again, and the next resync may share it.
      // A resync queued here only for the one that left goes in now; what
      // still waits, waits behind locks that stepped aside and is told so,
      // as when such a lock is promoted.
      if (resync && it->type_ == brlock_type::resync) {
        it->type_ = holders_type(*it);
        it = wakeup_waiters(m, it);
        if (is_wait_resync(it->type_)) tell_waiters(*it);
      }
      ++it;
    }
  }
}

void brlock_map::release(brlock& brl) {
  locked g(*this, shards_for(brl));
  TQ_ASSERT(brl.refs_);
  TQ_ASSERT(find(brl.offset()) != set_at(brl.offset()).end());
  {
    locks_t& list = shard_at(brl.offset()).locks;
    list.erase(list.iterator_to(brl));
  }
  const bool resync = brl.type_ == brlock_type::resync;
  for_each_part(brl.range(), [&](set_t& m, io::off s, io::off e) {
    auto it = m.find(s, off_cmp{});
    TQ_ASSERT(it != m.end());
    release_to(m, it, e, resync);
    if (sync_point_) sync_point_("part_released");
  });
  brl.refs_ = 0;
  send_failures();
}

void brlock_map::split_waiter(brlock& l, iterator it) {
  TQ_ASSERT(it->is_child());
  it->refs_--;
  auto* p = new brlock(l, it->len(), it->offset());
  p->type_ = l.type_;
  enqueue(*it, *p);
  l.num_conflicts_.fetch_add(1);
}

void brlock_map::downgrade(brlock& brl, brlock_type type, sm::Event event) {
  locked g(*this, all_shards());
  TQ_ASSERT(brl.refs_);
  TQ_ASSERT(find(brl.offset()) != set_at(brl.offset()).end());
  brl.type_ = type;
  for_each_part(brl.range(), [&](set_t& m, io::off s, io::off end) {
    auto it = m.find(s, off_cmp{});
    TQ_ASSERT(it != m.end());
    for (; it != m.end() && it->offset() < end; ++it) {
      bool queued = false;
      for (auto& w : it->waiters_) {
        if (w.parent_ != &brl) continue;
        queued = true;
        if (&w != &brl) w.type_ = type;
      }
      if (queued) continue;
      if (it->refs_ == 1) {
        it->type_ = type;
        it = wakeup_waiters(m, it);
        if (event == sm::Event::conflict_failure) {
          tell_waiters(*it);
        } else if (event != sm::Event::lock_acquired) {
          const brlock* last = nullptr;
          for (auto& w : it->waiters_) {
            if (w.parent_ == last) continue;
            last = w.parent_;
            if (last->owner_) last->owner_->send_event(event, nullptr);
          }
        }
      } else {
        split_waiter(brl, it);
      }
    }
  });
  if (brl.num_conflicts()) ensure_lock_order(brl);
  send_failures();
}

void brlock_map::upgrade(brlock& brl, brlock_type type) {
  locked g(*this, all_shards());
  TQ_ASSERT(brl.refs_);
  TQ_ASSERT(find(brl.offset()) != set_at(brl.offset()).end());
  bool alone = brl.num_conflicts() == 0;
  for_each_part(brl.range(), [&](set_t& m, io::off s, io::off end) {
    for (auto e = m.find(s, off_cmp{}); alone && e != m.end() && e->offset() < end; ++e) alone = e->refs_ == 1;
  });
  if (alone) {
    // Every byte is brl's alone: what waits here already waits behind it.
    brl.type_ = type;
    for_each_part(brl.range(), [&](set_t& m, io::off s, io::off end) {
      for (auto e = m.find(s, off_cmp{}); e != m.end() && e->offset() < end; ++e) e->type_ = type;
    });
    if (brl.owner_) brl.owner_->send_event(sm::Event::lock_acquired, nullptr);
    return;
  }
  // An upgrade that has to wait gives up everything and queues again at its
  // own place in the order (locks behind it that hold bytes it now waits for
  // let go of them). Kept, the bytes brl holds alone would hold up the locks
  // it shared with, which brl then waits for; sent to the back, two readers
  // that stepped aside together would send each other behind for ever.
  withdraw(brl);
  brl.type_ = type;
  acquire_locked(brl, true);
  send_failures();
}

void brlock_map::withdraw(brlock& brl) {
  for_each_part(brl.range(), [&](set_t& m, io::off s, io::off end) {
    auto it = m.find(s, off_cmp{});
    TQ_ASSERT(it != m.end());
    while (it != m.end() && it->offset() < end) {
      auto w = std::find_if(it->waiters_.begin(), it->waiters_.end(),
                            [&](const brlock& p) { return p.parent_ == &brl; });
      if (w == it->waiters_.end()) {
        TQ_ASSERT(it->refs_ > 0);
        if (--it->refs_ == 0) {
          it = lock_done(m, it);
        } else {
          ++it;
        }
        continue;
      }
      const bool front = w == it->waiters_.begin();
      brlock& p = *w;
      it->waiters_.erase(w);
      brl.num_conflicts_.fetch_sub(1);
      if (p.is_child()) delete &p;
      // What queued behind the piece may share with the holders now.
      if (front) it = wakeup_waiters(m, it);
      ++it;
    }
  });
  TQ_ASSERT(brl.num_conflicts() == 0);
  brl.refs_ = 0;
  {
    locks_t& list = shard_at(brl.offset()).locks;
    list.erase(list.iterator_to(brl));
  }
}

brlock_map::iterator brlock_map::erase_lock(set_t& m, iterator it) {
  brlock& e = *it;
  it = m.erase(it);
  if (e.is_child()) delete &e;
  return it;
}

void brlock_map::begin_transfer(brlock& lock) {
  TQ_ASSERT(find(lock.offset()) != set_at(lock.offset()).end());
  locks_t& list = shard_at(lock.offset()).locks;
  list.erase(list.iterator_to(lock));
}

void brlock_map::release_upto(io::off at, io::off to) {
  if (at >= to) return;
  for_each_part(io::range(at, to), [&](set_t& m, io::off s, io::off end) {
    auto it = m.find(s, off_cmp{});
    TQ_ASSERT(it != m.end());
    // What lies before the receiver is not handed over: released at once.
    while (it != m.end() && it->offset() < end) {
      if (it->end() > end) it = split(m, it, end);
      it = lock_done(m, it);
    }
  });
}

io::off brlock_map::transfer_lock(io::off at, brlock& l, uint64_t ticket) {
  TQ_ASSERT(at <= l.offset());
  l.refs_ = 1;
  // A receiver carries on the giver's place in the order.
  l.ticket_ = ticket;
  shard_at(l.offset()).locks.push_back(l);
  release_upto(at, l.offset());
  for_each_piece(l, [&](brlock* part) {
    set_t& m = set_at(part->offset());
    auto it = m.find(part->offset(), off_cmp{});
    brlock* n = part;
    for (;;) {
      TQ_ASSERT(it != m.end() && it->offset() == n->offset());
      brlock* rem = nullptr;
      if (it->end() > n->end()) {
        it = split(m, it, n->end());
      } else if (it->end() < n->end()) {
        auto [ll, rl] = n->split(it->end());
        n = ll;
        rem = rl;
      }
      TQ_ASSERT(it->offset() == n->offset() && it->end() == n->end());
      n->waiters_.splice(n->waiters_.end(), it->waiters_);
      it = erase_lock(m, it);
      it = std::next(m.insert(it, *n));
      if (!rem) break;
      n = rem;
    }
  });
  return l.end();
}

void brlock_map::end_transfer(brlock& lock, io::off at) {
  if (at < lock.end()) {
    for_each_part(io::range(at, lock.end()), [&](set_t& m, io::off s, io::off end) {
      auto it = m.find(s, off_cmp{});
      TQ_ASSERT(it != m.end());
      release_to(m, it, end);
    });
  }
  lock.refs_ = 0;
}

void brlock_map::ensure_lock_order(brlock& k) {
  // Locks that may break the order: k first, then each waiting lock found
  // holding bytes on which a lock ahead of it now waits. Giving up only ever
  // turns holds into queued pieces, and what a give-up grants goes to the
  // first in line, so this ends. Every shard is held.
  std::vector<brlock*> todo{&k};
  while (!todo.empty()) {
    brlock& x = *todo.back();
    todo.pop_back();
    if (!x.refs_ || !x.num_conflicts()) continue;  // granted: it waits for nothing
    // The locks that may have to let go of bytes x waits for: waiting,
    // behind x, and over some of x's range.
    std::vector<brlock*> behind;
    for (uint32_t i = 0; i < nshards_; ++i)
      for (auto& l : shards_[i].locks)
        if (&l != &x && l.num_conflicts() && ahead(x, l) && l.offset() < x.end() && x.offset() < l.end())
          behind.push_back(&l);
    TQ_ASSERT(find(x.offset()) != set_at(x.offset()).end());
    for_each_part(x.range(), [&](set_t& m, io::off s, io::off end) {
      auto it = m.find(s, off_cmp{});
      TQ_ASSERT(it != m.end());
      for (; it != m.end() && it->offset() < end; ++it) {
        // x waits elsewhere: what it holds here goes to a lock ahead of it
        // queued here (queues are in order, so the front one is the test).
        if (owns(x, *it) && !it->waiters_.empty() && ahead(*it->waiters_.front().parent_, x))
          it = reorder_past_resync(m, x, it);
        if (owns(x, *it)) continue;
        // x waits here: waiting locks behind x that hold these bytes must let
        // go of them in turn.
        for (brlock* l : behind) {
          if (!l->num_conflicts() || l->offset() > it->offset() || l->end() < it->end() || !owns(*l, *it)) continue;
          if (std::find(todo.begin(), todo.end(), l) == todo.end()) todo.push_back(l);
        }
      }
    });
  }
}

brlock_map::iterator brlock_map::reorder_past_resync(set_t& s, brlock& m, iterator it) {
  TQ_ASSERT(owns(m, *it) && !it->waiters_.empty());
  if (it->refs_ != 1) {
    // Shared: m queues again here at its place; the entry then stands for
    // the holders left, and what fits beside them goes in.
    split_waiter(m, it);
    it->type_ = holders_type(*it);
  } else {
    // m holds the entry alone: the first in line takes it, and m's entry
    // queues at m's place behind it.
    brlock& e = *it;
    TQ_ASSERT(e.is_child());
    auto hint = s.erase(it);
    it = promote_waiter(s, e, hint);
    // A shared entry keeps the parent and type of whoever first held it; m
    // is now its only holder, so the queued piece must be m's, of m's type.
    e.parent_ = &m;
    e.type_ = m.type_;
    enqueue(*it, e);
    m.num_conflicts_.fetch_add(1);
  }
  it = wakeup_waiters(s, it);
  if (is_wait_resync(it->type_)) tell_waiters(*it);
  return it;
}

}  // namespace tq
