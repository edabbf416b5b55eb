// What the daemon hands the target datastore from the floors above it: the
// two write-done batchers over the coordinator's WriteDone machine (flush-done
// notices in messages of up to 512 bytes, writeback-done notices up to 4096,
// and those that fill no batch after writeback_done_idle_flush at the latest),
// and the replica-add record store over the system monitor's target list.
//
// Batchers: producers are workers (RCU readers) and the datastore's timer;
// destroy() sends what is pending and ends the machine; records after it are
// dropped. The batcher keeps a counted reference on its machine, so a
// producer racing destroy() never touches freed memory. Records for a node
// id the machine cannot hold are dropped with an ERROR line.
// Store: any thread; the monitor locks for itself; its failures are returned.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "messaging/msg_id.h"
#include "runtime/timer.h"
#include "target/done_batcher.h"
#include "target/repl_add_store.h"

class SystemMonitor;
class WriteDone;
struct repl_add_status;
namespace repl {
class NodeTransport;
}

class WriteDoneBatcher final : public repl::target::DoneBatcher {
 public:
  static constexpr size_t flush_done_max_msg_size = 512;
  static constexpr size_t writeback_done_max_msg_size = 4096;
  // A coordinator lets go of a written block's data (its pages in the
  // write-log pool) once this node's replica file holds it: the
  // writeback-done notice is what tells it so. A full batch is 128 writes,
  // which 1 MiB writes never reach while the coordinator's pool holds fewer
  // pages than that: their notices would wait for the next flush, and every
  // write's pages until its flush-done notice, a pool sync later.
  static constexpr std::chrono::milliseconds writeback_done_idle_flush{20};

  // Builds and starts the machine for one message id; with a non-zero
  // idle_flush, records that fill no batch leave after about that long.
  WriteDoneBatcher(std::shared_ptr<repl::NodeTransport> transport, MsgId msg_id, size_t max_msg_size,
                   tq::timer_list::duration idle_flush = {}, tq::timer_list* timers = &tq::timer_list::instance);
  ~WriteDoneBatcher() override;
  WriteDoneBatcher(const WriteDoneBatcher&) = delete;
  WriteDoneBatcher& operator=(const WriteDoneBatcher&) = delete;

  void push_back(net::node_id node, const io::wb_done& rec) override;
  void flush_node(net::node_id node) override;
  void flush_all() override;
  void destroy() override;

  WriteDone& machine() const { return *wd_; }

 private:
  WriteDone* const wd_;
  std::atomic<bool> destroyed_{false};
};

// The datastore's pair: flush_done (6, 512 bytes) and writeback_done (23, 4096,
// idle flush after `writeback_idle_flush` on `timers`; 0 turns it off).
repl::target::DoneBatchers make_target_done_batchers(
    std::shared_ptr<repl::NodeTransport> transport,
    tq::timer_list::duration writeback_idle_flush = WriteDoneBatcher::writeback_done_idle_flush,
    tq::timer_list* timers = &tq::timer_list::instance);

class MonitorReplAddStore final : public repl::target::ReplAddStatusStore {
 public:
  explicit MonitorReplAddStore(SystemMonitor& monitor) : monitor_(monitor) {}

  [[nodiscard]] tq::Status get(uint64_t dev_id, uint32_t rset_id, repl::target::repl_add_record& out,
                               bool& found) override;
  [[nodiscard]] tq::Status put(const repl::target::repl_add_record& rec, bool remove) override;

  // The two forms of one record (a target record is never a source one).
  static repl::target::repl_add_record to_record(const repl_add_status& s);
  static repl_add_status to_status(const repl::target::repl_add_record& r);

 private:
  SystemMonitor& monitor_;
};
