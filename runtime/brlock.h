// Byte-range locks for state machines.
//
// A machine asks a brlock_map for a brlock of one of five types over a range
// of a volume; the call never blocks. When every byte is granted the owner is
// queued `lock_acquired`; when a piece waits behind a holder that stepped
// aside for a resync the owner is queued `conflict_failure`. Events are only
// queued (under the map's mutex), so no owner ever runs inside the map.
//
// Order. Every submission takes a ticket. Locks stand in one order: resync
// locks first, by ticket, then every other lock by ticket. Each queue keeps
// its pieces in that order, and a lock that waits anywhere never holds bytes
// on which a lock ahead of it waits: it gives them up and queues for them
// again. So the first waiting lock in the order waits only for holders that
// are granted, and every wait ends once granted owners let go or step aside.
#pragma once

#include <cstdint>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>

#include "runtime/io_types.h"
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
// heap object of the map over a sub-range). Every field below is changed
// only under the map's mutex once the lock is submitted; before that only
// its owner touches it (constructor, reset).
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
  uint32_t num_conflicts() const { return num_conflicts_; }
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
  uint32_t num_conflicts_ = 0;
  io::range range_;
  list_t waiters_;
  StateMachine* owner_ = nullptr;
  brlock* parent_;
  // A lock's place in its map's order, set when it is submitted (pieces use
  // their lock's).
  uint64_t ticket_ = 0;
};

// All locks of one volume. Every operation takes lock_ for its whole run.
class brlock_map {
 public:
  brlock_map() = default;
  brlock_map(const brlock_map&) = delete;
  brlock_map& operator=(const brlock_map&) = delete;
  ~brlock_map();

  void acquire(brlock& brl);
  // Submits op(*it) for each element in one step.
  template <class It, class Op>
  void acquire_list(It first, It last, Op op) {
    std::lock_guard<tq::mutex> g(lock_);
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
    std::lock_guard<tq::mutex> g(lock_);
    auto it = find(lock.offset());
    TQ_ASSERT(it != map_.end());
    locks_.erase(locks_.iterator_to(lock));
    for (; first != last; ++first) it = transfer_lock(it, op(*first), lock.ticket_);
    release_to(it, lock.end());
    lock.refs_ = 0;
    send_failures();
  }

  // Test access: visits held entries in order, under the mutex.
  template <class F>
  void for_each_entry(F f) {
    std::lock_guard<tq::mutex> g(lock_);
    for (auto& e : map_) f(e);
  }

 private:
  using set_t = boost::intrusive::set<
      brlock, boost::intrusive::member_hook<brlock, boost::intrusive::set_member_hook<>, &brlock::set_hook_>>;
  using locks_t = boost::intrusive::list<
      brlock, boost::intrusive::member_hook<brlock, boost::intrusive::list_member_hook<>, &brlock::map_hook_>>;
  using iterator = set_t::iterator;
  using list_iterator = brlock::list_t::iterator;

  iterator find(io::off off);
  // keep_place: brl queues again at the place its ticket gives it.
  void acquire_locked(brlock& brl, bool keep_place = false);
  iterator split(iterator it, io::off off);
  iterator add_ref(iterator it, brlock* nl);
  void split_waiter(brlock& l, iterator it);
  iterator promote_waiter(brlock& e, iterator hint);
  iterator wakeup_waiters(iterator it);
  iterator lock_done(iterator it);
  void release_to(iterator it, io::off off, bool resync = false);
  // Takes brl out of the map entirely (holds and queued pieces) from the
  // entry at it, its start; brl ends unsubmitted.
  void withdraw(brlock& brl, iterator it);
  iterator erase_lock(iterator it);
  iterator transfer_lock(iterator it, brlock& l, uint64_t ticket);
  // Restores the order after lock k queued pieces or started to wait: each
  // waiting lock gives up what it holds where a lock ahead of it waits.
  void ensure_lock_order(brlock& k);
  // Lock m (waiting) gives up the entry at it; returns the entry that then
  // holds those bytes.
  iterator reorder_past_resync(brlock& m, iterator it);
  // Whether lock a stands ahead of lock b in the map's order.
  static bool ahead(const brlock& a, const brlock& b);
  // Queues piece p (of lock p.parent_) on e at its place in the order.
  static void enqueue(brlock& e, brlock& p);
  // The type that stands for the locks holding e.
  brlock_type holders_type(const brlock& e) const;
  static bool owns(const brlock& l, const brlock& e);
  // conflict_failure is gathered while an operation runs and sent at its
  // end, to the locks still waiting then.
  void tell_waiters(const brlock& e);
  void send_failures();

  tq::mutex lock_;
  set_t map_;     // held entries, by start offset
  locks_t locks_;  // submitted locks
  uint64_t next_ticket_ = 0;
  std::vector<brlock*> told_;  // locks to tell conflict_failure
};

}  // namespace tq
