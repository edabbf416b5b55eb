// The write-log datastore's side of a replica add:
// - ReplAddTargetRequest: one transfer of a replica add on this node (the
//   steps are the shared request's, target/repl_add_target_request_base.h);
//   it opens the destination replica file in the transfer's pool and builds
//   one TxferExtentRequest per piece.
// - TxferExtentRequest: one piece, written into the replica file through
//   the writeback list straight from the source's answer (no log record),
//   synced at once; it reports when the data is in the file, or for a
//   flush piece when it is stable. A write dropped at shut-down ends the
//   piece with -5.
// The device's make_new_txfer builds the request for a first transfer
// message.
#pragma once

#include "fsstore/writeback_buf.h"
#include "target/repl_add_target_request_base.h"
#include "target/txfer_extent_request_base.h"

namespace repl::target {

class DataStore;
class Device;

class ReplAddTargetRequest final : public ReplAddTargetRequestBase {
 public:
  ReplAddTargetRequest(rpc::uptr msg, DataStore& ds, tq::intrusive_ptr<Device> dev,
                       std::shared_ptr<const cdb::block_state> state, const params& p);

  int open_volume() override;
  void init_new_transfer(io::off off, io::len len, uint64_t first_node, bool flush) override;
  void start_new_transfer() override;

 private:
  DataStore& fs_ds_;
  tq::intrusive_ptr<Device> fs_dev_;
  StateMachine* next_req_ = nullptr;
};

class TxferExtentRequest final : public TxferExtentRequestBase {
 public:
  TxferExtentRequest(DataStore& ds, tq::intrusive_ptr<Device> dev, ReplAddTargetRequestBase& parent,
                     cdb::version version, dm::dev_id clone, io::off offset, io::len len, uint32_t first_node,
                     bool flush, const net::Timestamp& ts);

  void write_extent_data() override;
  void release_write() override;

 private:
  class buf;
  friend class buf;
  // Called by the buffer on the writeback list's workers.
  void written(bool canceled);
  void flushed(io::writeback_buf::state s);

  DataStore& fs_ds_;
  tq::intrusive_ptr<Device> fs_dev_;
  tq::intrusive_ptr<io::writeback_buf> wb_;
};

}  // namespace repl::target
