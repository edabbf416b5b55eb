// repl::target::DeviceScanRequest: the scan of one stored replica for
// blocks that cannot be read. It walks the device store's bad-block list
// from a start offset; for each damaged block it asks the node the volume is
// attached to for a client read with resync that bypasses that node's cache
// (read_clnt, read_resync | bypass_cache), which rewrites the block from a
// good replica. A repair answered with an error
// other than -5 is tried three times in all; -5 and the last failure count
// as uncorrectable, success as corrected. Progress and the end ("completed",
// "interrupted" on a stop, "failed") go to the scan monitor.
//
// DeviceScanRemoteRequest answers the message device_scan (17) by starting
// or resuming the scans of every replica stored here.
//
// Both run as machines on workers; Device::stop_scan sends the stop
// (timer_expired) from the caller's thread. A stop that comes while the
// scan sets up its list or waits for its credit is held until the next
// block boundary, where the scan ends "interrupted".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>

#include "fsstore/device_store.h"
#include "runtime/reservation.h"
#include "target/remote_request.h"
#include "target/request.h"
#include "target/scan_monitor.h"

namespace repl::target {

class DataStore;
class Device;

class DeviceScanRequest final : public Request {
 public:
  static constexpr uint32_t max_retries = 2;
  enum scan_state : uint16_t { iterator_pause_st = sm::end + 1, make_reservation_st, process_block_st,
                               process_response_st, set_up_iterator_st, num_states = set_up_iterator_st };

  DeviceScanRequest(DataStore& ds, tq::intrusive_ptr<Device>&& dev, off_t start);
  ~DeviceScanRequest() override;
  static sm::TransitionTable& table();

  // Registers the scan with the monitor and starts it; a volume attached
  // nowhere (or no monitor) is not scanned: the device forgets the scan,
  // the request goes, and the result is false.
  bool start_scan();
  void run() override { (void)start_scan(); }

  const scan_counts& result() const { return result_; }
  // Notes a stop before it is sent (timer_expired): a stop held in a state
  // that cannot end the scan ends it at the next block step.
  void request_stop() { stop_requested_.store(true, std::memory_order_release); }

  // ---- actions
  void set_up_iterator(sm::Event e, void* data);
  void make_reservation(sm::Event e, void* data);
  void process_block(sm::Event e, void* data);
  void process_response(sm::Event e, void* data);
  void iterator_pause(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

 private:
  net::node_id mounted_on() const;
  dm::dev_id volume() const;
  void advance();

  DataStore& fs_ds_;
  tq::intrusive_ptr<Device> dev_;
  const off_t start_;
  uint32_t retry_ = 0;
  std::atomic<bool> stop_requested_{false};
  scan_counts result_;
  ScanMonitor* smon_;
  rm::reservation res_;
  // The node the credit was taken from: it goes back there, whatever the
  // volume's attachment says by then.
  net::node_id res_node_ = net::node_id::none();
  std::unique_ptr<DeviceStore::bad_block_list> bad_spots_;
  std::optional<DeviceStore::bad_block_list::iterator> it_, end_;
};

class DeviceScanRemoteRequest final : public RemoteRequest {
 public:
  enum remote_state : uint16_t { do_scan_st = sm::end + 1, num_states = do_scan_st };

  // 0 for a whole device_scan body; -22 with an ERROR line.
  [[nodiscard]] static tq::Status check_message(const rpc& msg);

  DeviceScanRemoteRequest(DataStore& ds, rpc::uptr msg);
  static sm::TransitionTable& table();
  void run() override { send_start_event(sm::create, nullptr); }

  void do_scan(sm::Event e, void* data);
  void reply_step(sm::Event e, void* data);

 private:
  DataStore& fs_ds_;
  bool resume_ = false;
};

}  // namespace repl::target
