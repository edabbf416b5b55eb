// Byte-range locks for state machines.
//
// A machine asks a brlock_map for a brlock of one of five types over a range
// of a volume; the call never blocks. When every byte is granted the owner is
// queued `lock_acquired`; when a piece waits behind a holder that stepped
// aside for a resync the owner is queued `conflict_failure`. Events are only
// queued (under the map's mutex), so no owner ever runs inside the map.
//
// Shards. A map may keep its held entries in shards, each an ordered set
// under a mutex of its own: the volume is cut into regions of
// 2^region_shift bytes, region i belongs to shard i % shards, and no held
// entry crosses a region (a lock over several regions is cut at their
// boundaries into pieces). A read or write lock is submitted, released or
// handed over holding the mutexes of the shards its range touches, in
// ascending shard order, so locks over different regions run side by side;
// every operation that concerns a resync (a resync lock, a lock that
// stepped aside, downgrade, upgrade) holds all of them, as the one mutex of
// a map of one shard does. A lock waiting in several shards counts its
// queued pieces atomically; whichever operation grants its last piece
// tells it `lock_acquired`.
//
// Order. Every submission takes a ticket. Locks stand in one order: resync
// locks first, by ticket, then every other lock by ticket. Each queue keeps
// its pieces in that order, and a lock that waits anywhere never holds bytes
// on which a lock ahead of it waits: it gives them up and queues for them
// again. So the first waiting lock in the order waits only for holders that
// are granted, and every wait ends once granted owners let go or step aside.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>

#include "runtime/io_types.h"
#include "runtime/region_shards.h"
#include "runtime/sm.h"
#include "runtime/tq_assert.h"
#include "runtime/tq_mutex.h"

namespace tq {

enum class brlock_type : uint32_t {
  read = 0,
  write = 1,
  resync = 2,
  wait_resync_read = 3,
  wait_resync_write = 4,
};

// [held entry type][newcomer type]: 1 when the two may not share bytes.
extern const uint8_t conflicts_map[5][5];

class brlock_map;

// One lock (owned by a machine, its own parent) or one piece of a lock (a
// heap object of the map over a sub-range). Once the lock is submitted its
// fields change only under the mutexes of the shards that hold its range
// (num_conflicts_, a count, atomically under any one of them); before that
// only its owner touches it (constructor, reset).
class brlock {
 public:
  brlock(brlock_type type, io::range range, StateMachine* owner);
  brlock();
  brlock(const brlock& parent, io::len len, io::off off);  // a piece
  brlock(brlock&& o) noexcept;
  brlock(const brlock&) = delete;
  brlock& operator=(const brlock&) = delete;
  ~brlock();

  void reset(brlock_type type, io::range range, StateMachine* owner);

  io::off offset() const { return range_.start(); }
  io::len len() const { return range_.len(); }
  io::off end() const { return range_.end(); }
  io::range range() const { return range_; }
  brlock_type type() const { return type_; }
  StateMachine* owner() const { return owner_; }
  bool is_child() const { return parent_ != this; }
  // Submitted and not yet released (also while pieces are still queued).
  bool is_acquired() const {
    TQ_ASSERT(!is_child());
    return refs_ != 0;
  }

  bool conflicts(const brlock& other) const {
    return conflicts_map[static_cast<uint32_t>(type_)][static_cast<uint32_t>(other.type_)] != 0;
  }
  // Whether newcomer nl must queue on this held entry: only resync passes
  // queued pieces.
  bool conflicts_new(const brlock& nl) const {
    if (nl.type_ != brlock_type::resync && !waiters_.empty()) return true;
    return conflicts(nl);
  }

  // Cuts this brlock (and each of its queued pieces) at off; returns the two
  // new pieces. A piece is deleted; a lock stays, outside both containers.
  std::pair<brlock*, brlock*> split(io::off off);
  void conflict_resolved();

  friend bool operator<(const brlock& a, const brlock& b) { return a.offset() < b.offset(); }

  // Test access: read-only views of the internal state.
  uint32_t refs() const { return refs_; }
  uint32_t num_conflicts() const { return num_conflicts_.load(std::memory_order_acquire); }
  const brlock* parent() const { return parent_; }
  uint64_t ticket() const { return ticket_; }

  boost::intrusive::list_member_hook<> list_hook_;
  boost::intrusive::set_member_hook<> set_hook_;
  // Membership of a submitted lock in its map's list of locks.
  boost::intrusive::list_member_hook<> map_hook_;

 private:
  friend class brlock_map;
  using list_t = boost::intrusive::list<
      brlock, boost::intrusive::member_hook<brlock, boost::intrusive::list_member_hook<>, &brlock::list_hook_>>;

 public:
  const list_t& waiters() const { return waiters_; }

 private:
  brlock_type type_ = brlock_type::read;
  uint32_t refs_ = 0;
  // Pieces still queued; entries of several shards may change it at once.
  // Only the change to zero, once, tells the owner.
  std::atomic<uint32_t> num_conflicts_{0};
  io::range range_;
  list_t waiters_;
  StateMachine* owner_ = nullptr;
  brlock* parent_;
  // A lock's place in its map's order, set when it is submitted (pieces use
  // their lock's).
  uint64_t ticket_ = 0;
};

// All locks of one volume. Every operation holds the mutexes of the shards
// it touches for its whole run (see Shards above).
class brlock_map {
 public:
  // Regions of 1 MiB: a write of up to 1 MiB aligned to its size is one
  // piece, and 4 KiB writes spread over every shard.
  static constexpr unsigned default_region_shift = 20;
  static constexpr uint32_t max_shards = 64;

  // shards 1 to max_shards.
  explicit brlock_map(uint32_t shards = 1, unsigned region_shift = default_region_shift);
  brlock_map(const brlock_map&) = delete;
  brlock_map& operator=(const brlock_map&) = delete;
  ~brlock_map();

  void acquire(brlock& brl);
  // Submits op(*it) for each element in one step.
  template <class It, class Op>
  void acquire_list(It first, It last, Op op) {
    uint64_t mask = 0;
    for (It i = first; i != last; ++i) mask |= shards_for(op(*i));
    locked g(*this, mask);
    for (; first != last; ++first) acquire_locked(op(*first));
    send_failures();
  }
  void release(brlock& brl);
  // The holder steps aside for a resync; the locks left waiting behind it are
  // sent `event` (none when it is lock_acquired).
  void downgrade(brlock& brl, brlock_type type, sm::Event event);
  // Back to read or write after a downgrade. Granted at once when brl holds
  // all its bytes alone; otherwise it lets go of everything and queues again
  // at its own place in the order (told conflict_failure if it queues behind
  // a lock that stepped aside, lock_acquired once granted).
  void upgrade(brlock& brl, brlock_type type);
  // Hands parts of a held write lock over to op(*it) (ascending, disjoint,
  // inside lock) and releases the rest.
  template <class It, class Op>
  void transfer_list(brlock& lock, It first, It last, Op op) {
    TQ_ASSERT(first == last || op(*std::prev(last)).end() <= lock.end());
    locked g(*this, shards_for(lock));
    begin_transfer(lock);
    io::off at = lock.offset();
    for (; first != last; ++first) at = transfer_lock(at, op(*first), lock.ticket_);
    end_transfer(lock, at);
    send_failures();
  }

  // Tests force interleavings here: "part_released" runs in release after
  // each region's part (that shard's mutex held). Set only while no
  // operation runs.
  void set_sync_point(std::function<void(const char*)> f) { sync_point_ = std::move(f); }

  // Test access: visits held entries in order of offset, under the mutexes.
  template <class F>
  void for_each_entry(F f) {
    locked g(*this, all_shards());
    std::vector<brlock*> all;
    for (uint32_t i = 0; i < nshards_; ++i)
      for (auto& e : shards_[i].map) all.push_back(&e);
    std::sort(all.begin(), all.end(), [](const brlock* a, const brlock* b) { return a->offset() < b->offset(); });
    for (brlock* e : all) f(*e);
  }

 private:
  using set_t = boost::intrusive::set<
      brlock, boost::intrusive::member_hook<brlock, boost::intrusive::set_member_hook<>, &brlock::set_hook_>>;
  using locks_t = boost::intrusive::list<
      brlock, boost::intrusive::member_hook<brlock, boost::intrusive::list_member_hook<>, &brlock::map_hook_>>;
  using iterator = set_t::iterator;
  using list_iterator = brlock::list_t::iterator;

  struct alignas(64) shard {
    tq::mutex lock;
    set_t map;      // held entries of the shard's regions, by start offset
    locks_t locks;  // submitted locks that start in the shard's regions
  };
  // Holds the mutexes of the shards in `mask`, taken in ascending order.
  struct locked : io::shard_locks<shard> {
    locked(brlock_map& m, uint64_t mask) : io::shard_locks<shard>(m.shards_.get(), mask) {}
  };

  uint64_t region(io::off o) const { return io::region_of(o, region_shift_); }
  shard& shard_at(io::off o) const { return shards_[region(o) % nshards_]; }
  set_t& set_at(io::off o) const { return shard_at(o).map; }
  uint64_t all_shards() const { return io::all_shards_mask(nshards_); }
  uint64_t shards_of(io::range r) const { return io::shards_mask_of(r, nshards_, region_shift_); }
  // What an operation on brl holds: the shards of its range for a read or
  // write lock, every shard for the others.
  uint64_t shards_for(const brlock& brl) const;
  // Calls f(set, start, end) for each region part of r, ascending.
  template <class F>
  void for_each_part(io::range r, F&& f) const {
    if (io::empty(r)) return;
    io::for_each_region_part(r, nshards_, region_shift_, [&](io::range p) { f(set_at(p.start()), p.start(), p.end()); });
  }
  // Cuts lock or piece l at the boundaries of the regions it crosses and
  // calls f(part) for each part, ascending, as it is cut off (f may delete a
  // piece it is given; the rest is cut from what follows it).
  template <class F>
  void for_each_piece(brlock& l, F&& f) const {
    brlock* rest = &l;
    io::for_each_region_part(l.range(), nshards_, region_shift_, [&](io::range p) {
      TQ_ASSERT(rest->offset() == p.start());
      brlock* part = rest;
      if (p.end() < rest->end()) std::tie(part, rest) = rest->split(p.end());
      f(part);
    });
  }

  iterator find(io::off off);
  // keep_place: brl queues again at the place its ticket gives it.
  void acquire_locked(brlock& brl, bool keep_place = false);
  // One region's part n of lock brl.
  void acquire_part(set_t& m, brlock* n, brlock& brl, bool& conflicted, bool& blocked);
  iterator split(set_t& m, iterator it, io::off off);
  iterator add_ref(set_t& m, iterator it, brlock* nl);
  void split_waiter(brlock& l, iterator it);
  iterator promote_waiter(set_t& m, brlock& e, iterator hint);
  iterator wakeup_waiters(set_t& m, iterator it);
  iterator lock_done(set_t& m, iterator it);
  void release_to(set_t& m, iterator it, io::off off, bool resync = false);
  // Takes brl out of the map entirely (holds and queued pieces); brl ends
  // unsubmitted.
  void withdraw(brlock& brl);
  iterator erase_lock(set_t& m, iterator it);
  // Hand-over (transfer_list): the giver leaves the list of locks; each
  // receiver l, from `at` (where an entry starts), takes its part and the
  // position after it is returned; the rest is released.
  void begin_transfer(brlock& lock);
  io::off transfer_lock(io::off at, brlock& l, uint64_t ticket);
  void end_transfer(brlock& lock, io::off at);
  // Releases every entry in [at, to) at once, the last cut at `to`.
  void release_upto(io::off at, io::off to);
  // Restores the order after lock k queued pieces or started to wait: each
  // waiting lock gives up what it holds where a lock ahead of it waits.
  void ensure_lock_order(brlock& k);
  // Lock m (waiting) gives up the entry at it; returns the entry that then
  // holds those bytes.
  iterator reorder_past_resync(set_t& s, brlock& m, iterator it);
  // Whether lock a stands ahead of lock b in the map's order.
  static bool ahead(const brlock& a, const brlock& b);
  // Queues piece p (of lock p.parent_) on e at its place in the order.
  static void enqueue(brlock& e, brlock& p);
  // The type that stands for the locks holding e (every shard held).
  brlock_type holders_type(const brlock& e) const;
  static bool owns(const brlock& l, const brlock& e);
  // conflict_failure is gathered while an operation runs (on its thread)
  // and sent at its end, to the locks still waiting then.
  static std::vector<brlock*>& told();
  void tell_waiters(const brlock& e);
  void send_failures();

  // Fixed at construction.
  const uint32_t nshards_;
  const unsigned region_shift_;
  const std::unique_ptr<shard[]> shards_;
  // Tickets are taken under the mutexes of the lock's shards: two locks
  // that share a shard take theirs in the order their submissions ran.
  std::atomic<uint64_t> next_ticket_{0};
  std::function<void(const char*)> sync_point_;
};

}  // namespace tq
