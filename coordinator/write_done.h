// WriteDone: batches small completion records per destination node and
// sends everything queued for a node in one message (write_done 5 from the
// coordinator, writeback_done 23 and flush_done 6 from a target) when
// max_msg_size_ bytes have gathered or when asked to; a batcher built with
// an idle-flush delay also sends what waited that long without filling a
// batch, so that no record stays queued for ever on a quiet node (one timer
// per batcher, armed by the first record after it last fired). One
// msg_accumulator machine per destination node, made on the first record
// for it, owns the node's queue, its credit and its batches.
//
// Producers (any worker, a timer) append without a lock on the hot path:
// the node's slot is read atomically, creation takes lock_ and checks
// shutdown_ under it, appends are serialised by the queue's writer spinlock
// and the node machine is its only reader. A node machine is freed only an
// RCU grace period after it ends, so a producer that read its slot before
// it was cleared may still use it (producers are RCU readers: workers).
// Nothing here fails: records for a batcher that is shutting down and has no
// queue for the node are dropped; a batch that fails is only counted.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

#include "messaging/msg_id.h"
#include "messaging/net_types.h"
#include "messaging/node_id.h"
#include "messaging/node_list.h"
#include "runtime/reservation.h"
#include "runtime/sm.h"
#include "runtime/timer.h"
#include "runtime/tq_mutex.h"
#include "runtime/var_spsc_queue.h"
#include "messaging/wb_done.h"

namespace repl {
class NodeTransport;
}

class WriteDone : public StateMachine {
 public:
  static constexpr size_t default_max_msg_size = 4096;
  static constexpr size_t max_nodes = 3000;
  static constexpr uint32_t queue_node_size = 4096;

  class msg_accumulator;

  // Started by its owner with `create`, stopped with `destroy`; it releases
  // itself once every node machine has ended. With a non-zero idle_flush,
  // records are sent at most about that long (plus a wheel slot) after they
  // were queued, through `timers` (an uninitialised wheel: no idle flush).
  WriteDone(std::shared_ptr<repl::NodeTransport> transport, MsgId msg_id, size_t max_msg_size,
            tq::timer_list::duration idle_flush = {}, tq::timer_list* timers = &tq::timer_list::instance);
  ~WriteDone() override;

  static sm::TransitionTable& table();

  // Starts the batcher (its owner, once).
  void start();
  // Ends it, started or not (its owner, once, instead of `destroy`): the node
  // machines that records made, before a start too, end first (what they
  // had sent answered); then the batcher releases itself. Records queued
  // from then on go nowhere.
  void end();

  // Queues one 32-byte record for the node (a writeback or flush notice).
  template <class T>
  void push_back(net::node_id node, const T& rec) {
    static_assert(sizeof(T) == sizeof(io::wb_done));
    append<T>(node, sizeof(T), rec);
  }
  // Queues a write-done record whose node list is [first, last) (ids of
  // node lists and subsets; empty list slots are skipped).
  template <class It>
  void add_write_done(net::node_id node, uint32_t num_blocks, const net::BlockLocator& bl, const net::Timestamp& ts,
                      It first, It last) {
    append<net::write_done>(node, uint32_t(net::write_done::size(count_nodes(first, last))), num_blocks, bl, ts,
                            first, last);
  }

  // Ask every node queue, or one (-1 and unknown nodes are ignored), to send.
  // flush_node runs an idle node machine on the calling thread, so that its
  // batch (when a credit is at hand) leaves before the call returns; the
  // caller holds no lock the transport takes.
  void flush_all();
  void flush_node(net::node_id node);

  MsgId msg_id() const { return msg_id_; }
  size_t max_msg_size() const { return max_msg_size_; }
  repl::NodeTransport& transport() const { return *transport_; }
  // The idle timer is armed (tests).
  bool idle_flush_armed() const { return idle_armed_.load(std::memory_order_relaxed); }
  // The node's machine, or null (tests and statistics).
  msg_accumulator* accumulator(net::node_id node) const;

  // Actions.
  void destroy_children(sm::Event e, void* data);
  void child_done(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 private:
  template <class It>
  static size_t count_nodes(It first, It last) {
    size_t n = 0;
    for (; first != last; ++first)
      if (net::node_id(*first).val_ != dm::node_list::sentinel) ++n;
    return n;
  }
  // The node's machine, made when there is none; null once shutting down.
  msg_accumulator* get_or_create(net::node_id node);
  template <class T, class... A>
  void append(net::node_id node, uint32_t size, A&&... a);
  static void send_to(msg_accumulator* acc);
  // A record was queued without filling a batch: make sure the idle timer
  // runs. The flag is read without the lock; arming takes it.
  void note_queued() {
    if (idle_flush_.count() == 0) return;
    // Pairs with the fence of idle_flush_fired: either the timer's scan sees
    // the record just queued, or this sees the flag it cleared and arms.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!idle_armed_.load(std::memory_order_relaxed)) arm_idle_flush();
  }
  void arm_idle_flush();
  void idle_flush_fired();
  void stop_idle_flush();

  // Fixed after construction.
  const std::shared_ptr<repl::NodeTransport> transport_;
  const MsgId msg_id_;
  const size_t max_msg_size_;
  const tq::timer_list::duration idle_flush_;
  tq::timer_list* const timers_;
  // The idle timer: armed once per quiet period under idle_lock_, which
  // also guards idle_closed_; idle_armed_ is read without it.
  tq::timer_list::timer idle_timer_;
  std::atomic<bool> idle_armed_{false};
  tq::mutex idle_lock_;
  bool idle_closed_ = false;  // idle_lock_
  // Read without a lock (acquire); filled and cleared under lock_.
  std::array<std::atomic<msg_accumulator*>, max_nodes> msg_accumulator_{};
  tq::mutex lock_;
  bool shutdown_ = false;  // lock_
  bool started_ = false;   // the owner's
};

// One destination node's queue and sender.
class WriteDone::msg_accumulator : public StateMachine {
 public:
  msg_accumulator(WriteDone& parent, net::node_id node);
  ~msg_accumulator() override;

  static sm::TransitionTable& table();

  net::node_id node() const { return node_; }
  tq::var_spsc_queue& queue() { return queue_; }

  // Actions.
  void reserve(sm::Event e, void* data);
  void send(sm::Event e, void* data);
  void receive_reply(sm::Event e, void* msg);
  void drain_messages(sm::Event e, void* data);
  void receive_reply_drain(sm::Event e, void* msg);
  void finish(sm::Event e, void* data);
  void reservation_stuck(sm::Event e, void* data);

 protected:
  // A batch's answer only gives its credit back (and may end a drain): an
  // idle node machine takes it on the thread that received it, with no
  // worker woken for it.
  bool runs_on_receiver(sm::Event e, void*) const override { return e == sm::receive_reply; }

 private:
  // Fixed after construction.
  const net::node_id node_;
  WriteDone& parent_;
  // The machine's own thread.
  std::vector<iovec> iovecs_;
  rm::reservation reservation_;
  // Producers under the queue's writer lock; this machine reads.
  tq::var_spsc_queue queue_;
};

template <class T, class... A>
void WriteDone::append(net::node_id node, uint32_t size, A&&... a) {
  msg_accumulator* acc = get_or_create(node);
  if (!acc) return;  // shutting down: the record goes nowhere
  bool send = false;
  {
    auto g = acc->queue().write_lock();
    acc->queue().emplace_back_size<T>(size, std::forward<A>(a)...);
    if (acc->queue().writes_since_mark() >= max_msg_size_) {
      acc->queue().mark_write();
      send = true;
    }
  }
  // After the spinlock: the event may run the machine on this thread.
  if (send)
    send_to(acc);
  else
    note_queued();
}

// The free forms of the coordinator's write-done records.
inline void add_write_done(WriteDone& wd, net::node_id node, int num_blocks, const net::BlockLocator& bl,
                           const net::Timestamp& ts) {
  const net::node_id* none = nullptr;
  wd.add_write_done(node, uint32_t(num_blocks), bl, ts, none, none);
}
template <class It>
void add_write_done(WriteDone& wd, net::node_id node, int num_blocks, const net::BlockLocator& bl,
                    const net::Timestamp& ts, It first, It last) {
  wd.add_write_done(node, uint32_t(num_blocks), bl, ts, first, last);
}
