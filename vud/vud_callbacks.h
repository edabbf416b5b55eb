// The native volume store's completion callbacks and the callback handler
// that turns them into worker-pool work.
//
// The store's threads (writer, updater, fsync, reader) call the vud_*
// functions below through vud_config; they only record sequence numbers,
// relink write buffers and mark work type vud_callback (9). A worker then
// runs CallbackHandler::do_work, which calls the buffers' completion
// operations and sends fsync_done to the machines that waited for a flush,
// with no lock held. A broken ordering invariant of the store (a sequence
// number going back, a buffer reported twice or on the wrong list) is a
// program error. Lock order: a volume's bufs_to_flush::lock_, then
// CallbackHandler::cb_lock_, then CallbackHandler::spill_lock_.
//
// The hand-off takes no lock the workers take: a store thread unlinks the
// run it reports from the volume's list (the written list is its writer
// thread's alone, the other two are under the volume's lock), counts it in
// one word of the handler and pushes it onto the list's hand-off chain with
// one compare-and-swap. The workers' passes, one at a time under cb_lock_,
// move the chains over to the handler's lists in the order they were
// pushed and take up to `pass_batch` buffers of each from the head.
// Released machines are rare (durable flushes only) and go under cb_lock_.
//
// A list holds at most `list_cap` counted buffers (the most the handler's
// word can count, unless a test gives fewer). A run that would pass it
// goes, in order, onto the list's spill under spill_lock_, and so does
// every later run of that list until the passes have emptied the spill:
// the store's threads never wait for the workers, and a backlog of any
// length is taken in the order it was handed over.
//
// The pool is told of work (and asked to wake a worker) only when the
// queued buffers need more passes than it already holds: when the lists go
// from empty to not empty, and again for every further pass_batch buffers
// of backlog. A store thread that hands over one buffer at a time so pays
// for no pool bookkeeping while the lists hold work, and the pool makes no
// system call while a worker it counts busy is running.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/intrusive/slist.hpp>

#include "messaging/cluster_types.h"
#include "messaging/net_types.h"
#include "runtime/pool_work.h"
#include "runtime/thread_pool.h"
#include "runtime/tq_mutex.h"
#include "vud/vud_datastore_buf.h"

class StateMachine;
struct tw_emap;
struct tw_version;

namespace repl::target::tqv {

template <data_buf_interface::hook data_buf_interface::*Hook>
using buf_list = boost::intrusive::slist<
    data_buf_interface, boost::intrusive::member_hook<data_buf_interface, data_buf_interface::hook, Hook>,
    boost::intrusive::cache_last<true>, boost::intrusive::constant_time_size<true>>;
using flush_list = buf_list<&data_buf_interface::flush_hook_>;
using stable_list = buf_list<&data_buf_interface::stable_hook_>;
using wb_done_list = buf_list<&data_buf_interface::wb_done_hook_>;

// The cookie of an asynchronous read: the store fills the versions and
// calls vud_read_cb, which sends read_done (data: this record) to `sm`.
struct read_callback_data {
  StateMachine* sm = nullptr;
  size_t len = 0;
  net::Timestamp* ts = nullptr;
  tw_version* vud_ts = nullptr;
};

class CallbackHandler final : public tq::vud_callback_work {
 public:
  enum cb_type : uint32_t { wb_done = 1, fsync = 2, release_cookie = 3 };

  // One per volume (owned by its device, given to the store as the volume
  // cookie): the volume's buffers in write-sequence order that the store has
  // not yet reported written, flushed or committed, the sequence numbers it
  // reported, and the machines waiting for a flush.
  class bufs_to_flush {
   public:
    // `handler` receives this volume's completions (the process's one
    // handler unless a test gives its own).
    explicit bufs_to_flush(dm::dev_id dev, CallbackHandler* handler = CallbackHandler::instance());
    ~bufs_to_flush();
    bufs_to_flush(const bufs_to_flush&) = delete;
    bufs_to_flush& operator=(const bufs_to_flush&) = delete;

    // A new volume starts again at sequence number 1; no machine may still
    // wait for a flush.
    void clear();

    // A flush that must wait until everything written so far is durable.
    // Returns 0 when it already is (the caller answers at once); otherwise
    // `sm` (one reference taken until its fsync_done is sent) waits for a
    // durable flush of the returned sequence number, which the caller asks
    // the store for.
    uint64_t add_flush_waiter(StateMachine* sm);
    // A machine that must wait until the write with sequence number `seq`
    // is durable. False when it already is (nothing registered); otherwise
    // `sm` (one reference taken) gets fsync_done once a durable flush
    // reaches `seq`, and the caller asks the store for that flush.
    bool add_flush_waiter(StateMachine* sm, uint64_t seq);
    // The sequence number of the last write the store picked up.
    uint64_t last_write_seq() const noexcept { return last_write_seq_.load(std::memory_order_acquire); }
    uint64_t last_flush_seq() const noexcept { return last_flush_seq_.load(std::memory_order_acquire); }
    uint64_t last_unstable_flush_seq() const noexcept {
      return last_unstable_flush_seq_.load(std::memory_order_acquire);
    }
    uint64_t last_stable_seq() const noexcept { return last_stable_seq_.load(std::memory_order_acquire); }
    size_t flush_waiters() const;
    dm::dev_id dev_id() const noexcept { return dev_; }
    CallbackHandler& handler() const noexcept { return *handler_; }

   private:
    friend class CallbackHandler;
    friend void vud_addWriteBuf(void*, void*, uint64_t, tw_emap*);
    friend void vud_fsyncDone_cb(void*, uint64_t, void*, bool);
    friend void vud_update_cb(void*, uint64_t, void*);

    // Fixed after construction.
    const dm::dev_id dev_;
    CallbackHandler* const handler_;
    // The store's writer thread alone appends to and unlinks from the
    // written list: it picks the writes up and reports their device writes
    // finished (asynchronous device writes are reaped on it too).
    wb_done_list wbdone_bufs_;
    // Guarded by lock_ (taken before the handler's cb_lock_): the writer
    // appends, the updater and the fsync thread unlink.
    mutable tq::mutex lock_;
    flush_list flush_bufs_;
    stable_list stable_bufs_;
    std::vector<std::pair<StateMachine*, uint64_t>> flush_waiters_;
    // Each written by one store thread (under lock_), read anywhere; the
    // release stores publish nothing beyond the number itself.
    std::atomic<uint64_t> last_flush_seq_{0};
    std::atomic<uint64_t> last_write_seq_{0};
    std::atomic<uint64_t> last_unstable_flush_seq_{0};
    std::atomic<uint64_t> last_stable_seq_{0};
  };

  // The most buffers one list counts in the handler's word; see state_.
  static constexpr size_t max_counted = (size_t{1} << 20) - 1;

  // `pool` gets the work items (the process's pool for the one instance);
  // beyond `list_cap` (1 to max_counted) buffers a list spills.
  explicit CallbackHandler(tq::thread_pool& pool = tq::thread_pool::instance(), size_t list_cap = max_counted);
  ~CallbackHandler();
  CallbackHandler(const CallbackHandler&) = delete;
  CallbackHandler& operator=(const CallbackHandler&) = delete;

  // The process's handler; null before init().
  static CallbackHandler* instance() noexcept { return instance_.load(std::memory_order_acquire); }
  // Makes the process's handler once (before the store can call back).
  static void init();

  // Store side: hand buffers (and released machines) to the workers.
  // Moves begin..end (consecutive on the volume's written list) over; on
  // the volume's writer thread.
  void enqueue_wb_done_buf(bufs_to_flush* vol, data_buf_interface* begin, data_buf_interface* end);
  // Moves the volume's flushed buffers up to `dbuf` (none when null) and
  // the released machines over. Called under vol->lock_.
  void enqueue_flush_done_bufs(bufs_to_flush* vol, data_buf_interface* dbuf, std::vector<StateMachine*>&& sms,
                               dm::dev_id dev, uint64_t seq);
  // Moves the volume's committed buffers up to `dbuf` over. Called under
  // vol->lock_.
  void enqueue_stable_done_bufs(bufs_to_flush* vol, data_buf_interface* dbuf);

  // The most buffers of each list one pass of do_work takes. Enough that
  // the pool's per-item cost and a pass's lock and chain exchanges are
  // spread over many buffers; few enough that a
  // backlog is shared out over several workers (each pass's worth of
  // queued buffers is one item of work, and each item may wake a worker).
  static constexpr size_t pass_batch = 32;

  // One work item of type vud_callback: up to pass_batch buffers of each
  // list, each list's in sequence order, and every released machine. The
  // machines get fsync_done first, then the written, flushed and committed
  // buffers their completions, list by list; no lock is held meanwhile.
  // A pass that finds nothing counted tells the pool type 9 has no more
  // work.
  void do_work() override;

  // Writes handed to the store whose flush completion has not yet run.
  std::atomic<uint64_t> pending_writes_{0};

  // Observation, for tests and statistics.
  size_t queued() const;

 private:
  static std::atomic<CallbackHandler*> instance_;

  // The three completion lists, as indexes of the buffers' hand-off links.
  enum list_kind : unsigned { written = 0, flushed = 1, committed = 2 };
  // A run of buffers unlinked from a volume's list, linked newest first
  // through handoff_next_.
  struct chain {
    data_buf_interface* newest = nullptr;
    data_buf_interface* oldest = nullptr;
    size_t n = 0;
  };

  // state_: the buffers handed over and not yet taken by a pass, per list
  // (count_bits each, from bit 0 in list_kind order), spill_bit(k) while
  // list k's spill holds buffers, and machines_bit while released machines
  // wait in flush_done_sms_.
  //
  // Nothing keeps a list's backlog below what count_bits can count, so a
  // list spills at its cap. A buffer waits here between its store
  // completion and a worker's pass, and nothing the store or the datastore
  // holds stops new ones meanwhile: the store's threads queue and report
  // writes without waiting for anyone; a write takes write-back memory
  // (704 bytes for a discard) only until its flush completion ran, from an
  // operator option without upper limit (1 GiB of discards is 1.5 million
  // of them), and a buffer committed or written after its flush holds none;
  // a replica-add piece gives its memory back on its write completion.
  // With the workers kept from passes (busy, or descheduled on a loaded
  // machine) the store may report millions of completions.
  static constexpr unsigned count_bits = 20;
  static constexpr uint64_t count_mask = (uint64_t{1} << count_bits) - 1;
  static_assert(max_counted == count_mask);
  static constexpr uint64_t spill_bits = uint64_t{7} << (3 * count_bits);
  static constexpr uint64_t spill_bit(list_kind k) { return uint64_t{1} << (3 * count_bits + unsigned(k)); }
  static constexpr uint64_t machines_bit = uint64_t{1} << 63;
  static constexpr uint64_t flag_bits = machines_bit | spill_bits;
  static constexpr uint64_t counted(list_kind k, size_t n) { return uint64_t(n) << (unsigned(k) * count_bits); }
  static constexpr uint64_t count_of(uint64_t state, unsigned k) { return (state >> (k * count_bits)) & count_mask; }
  // The passes a state needs: the longest list in pass_batch steps, at
  // least one while machines wait or a list spills.
  static constexpr size_t passes(uint64_t state) noexcept {
    const uint64_t longest = std::max({count_of(state, 0), count_of(state, 1), count_of(state, 2)});
    return std::max(size_t((longest + pass_batch - 1) / pass_batch), size_t((state & flag_bits) != 0));
  }

  // Counts `n` buffers of list `k` and the flag bits `flags` into state_
  // and the passes they add into the pool; `more` is how many workers to
  // wake once the buffers are pushed. Before the push: a pass never takes
  // a buffer the pool was not told of. False (nothing counted) when `n` is
  // not 0 and the list spills or would pass list_cap_ (n <= list_cap_).
  bool count_in(list_kind k, size_t n, uint64_t flags, size_t& more) noexcept;
  // count_in of flag bits alone, which always counts.
  size_t count_flags(uint64_t flags) noexcept;
  // Takes `taken` (counted() values and flag bits to clear) back out of
  // state_ and the passes it frees out of the pool (cb_lock_ held).
  void count_out(uint64_t taken) noexcept;
  // Counts and pushes `c` onto list `k`'s hand-off chain (or spills it),
  // then wakes.
  void hand_over(list_kind k, const chain& c) noexcept;
  void push(list_kind k, const chain& c) noexcept;
  // Puts `c` on list `k`'s spill (setting its bit), or counts and pushes
  // it if the list has room and does not spill; returns the workers to
  // wake.
  size_t spill(list_kind k, const chain& c) noexcept;
  // Moves list `k`'s pushed chains to the tail of `l` in push order, then
  // up to pass_batch buffers of its head to the empty `out`, and while `l`
  // is then empty and the list spills, the rest of the batch from the head
  // of `spill`. The spill is looked at only if `seen` (state_ as the pass
  // began) shows its bit: one a pass misses stays set for the next.
  // Returns how many counted buffers moved to `out` (from `l`) and adds
  // those from the spill to `spilled`. cb_lock_ held.
  template <class List>
  size_t take(list_kind k, uint64_t seen, List& l, List& spill, List& out, size_t& spilled);
  // Moves list `k`'s pushed chains to the tail of `l`.
  template <class List>
  void splice_pushed(list_kind k, List& l) noexcept;
  // A pass with nothing counted: clears the type's bit without a lock.
  void no_work() noexcept;
  void wake(size_t n) noexcept;

  tq::thread_pool& pool_;
  const uint64_t list_cap_;
  // Pushed by the store's threads, taken whole by a pass. One cache line
  // with state_ (a hand-over touches both), apart from pending_writes_
  // and the passes' lock.
  alignas(64) std::atomic<data_buf_interface*> handoff_[3] = {};
  // See above. Raised by the store's threads before they push, lowered by
  // the passes; the pool holds passes(state_) items of type 9 for this
  // handler (and at most one more per store thread between its count in
  // the pool and its compare-and-swap here). The type's bit is set while
  // state_ is not 0 and cleared only by a pass that finds it 0. A spill
  // bit is set by a store thread and cleared by a pass, both under
  // spill_lock_ with the spill.
  std::atomic<uint64_t> state_{0};
  // Serialises the passes; guards the four containers below (the machines
  // also against the fsync callbacks that add them), taken after a
  // volume's lock_.
  alignas(64) mutable tq::mutex cb_lock_;
  flush_list flush_bufs_list_;
  stable_list stable_bufs_list_;
  wb_done_list wb_bufs_list_;
  std::vector<StateMachine*> flush_done_sms_;
  // Guards the spills: the runs of a list handed over while it spilled,
  // in hand-over order, counted in no state_. Taken by store threads (under
  // a volume's lock_) and by passes after cb_lock_; nothing is locked under
  // it.
  mutable tq::mutex spill_lock_;
  flush_list flush_spill_;
  stable_list stable_spill_;
  wb_done_list wb_spill_;
};

// ---- the callbacks of vud_config --------------------------------------------
void vud_read_cb(void* read_cookie);
void vud_addWriteBuf(void* vcookie, void* buf, uint64_t seq, tw_emap* emap);
void vud_queueWriteDone(void* vcookie, void* begin, void* end);
void vud_fsyncDone_cb(void* vcookie, uint64_t seq, void* buf, bool fsync);
void vud_update_cb(void* vcookie, uint64_t seq, void* buf);
// `cookie` is the datastore (its DataStoreInterface base) given to tw_init.
bool vud_volume_exists(void* cookie, uint32_t pid, uint64_t id);
uint32_t vud_crc_calculate(const void* buf, size_t size);
[[noreturn]] void vud_err_cb(uint32_t pid);

// A block's store version as a replication timestamp (no node).
net::Timestamp tw_version_to_timestamp(const tw_version& v) noexcept;

}  // namespace repl::target::tqv
