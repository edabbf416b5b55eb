// The native volume store's side of a replica add on the node receiving the
// new replica:
// - ReplAddTargetRequest: one transfer of a replica add (the steps are the
//   shared request's, target/repl_add_target_request_base.h). It opens or
//   creates the destination volume in the pool the transfer names (a pool
//   the routing and the shared device step found up here; the device checks
//   again that the store has it open), starts the volume from a snapshot
//   this node already holds (a clone of it moved into the volume's place),
//   and builds the pieces, one at a time waiting for its memory in the
//   datastore's resync pool.
// - TxferExtentRequest: one piece (at most 1 MiB), read from a source and
//   checked block by block against its checksums by the shared piece, then
//   handed to the store as one write of its blocks with their checksums. Its
//   memory (the source's answer and both reservations) goes back when the
//   store reports the data written; it reports to the transfer then, or for
//   a piece marked flush once the store reports it durable. A piece that
//   does not fit the volume fails with -5 and nothing is written.
//
// Threads: the machines run on workers. The store's completions come
// through the piece's buffer on workers of the callback handler, in any
// order and concurrently; they touch only the piece's memory (under
// data_lock_), the device barrier, events and atomics. The piece's machine
// ends once both the written and the flushed completion ran; the buffer
// holds a reference on the machine until the store lets the buffer go.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <memory>

#include "runtime/tq_mutex.h"
#include "target/repl_add_target_request_base.h"
#include "target/txfer_extent_request_base.h"
#include "vud/vud_datastore_buf.h"

namespace repl::target::tqv {

class DataStore;
class Device;

class ReplAddTargetRequest final : public ReplAddTargetRequestBase {
 public:
  ReplAddTargetRequest(rpc::uptr msg, DataStore& ds, tq::intrusive_ptr<Device> dev,
                       std::shared_ptr<const cdb::block_state> state, const params& p);

  int open_volume() override;
  void init_new_transfer(io::off off, io::len len, uint64_t first_node, bool flush) override;
  void start_new_transfer() override;
  // The destination becomes a writable clone of `snapshot` (the device of a
  // snapshot this node holds); refused when the snapshot is not in the
  // transfer's pool or the destination already has a volume elsewhere.
  tq::Status create_volume_from_snapshot(dm::pool_id pool, dm::dev_id volume, dm::dev_id snapshot) override;
  // The store writes a piece through to its device before it reports it
  // written: four times the pieces of a file-system pool keep the device
  // busy (12 whole pieces, up to 192 small ones, at the default limit).
  static constexpr uint64_t whole_pieces_per_outstanding = 4;
  uint64_t pieces_per_outstanding() const override { return whole_pieces_per_outstanding; }

 private:
  DataStore& vud_ds_;
  tq::intrusive_ptr<Device> vud_dev_;
  // The piece built and waiting for its memory; at most one.
  StateMachine* next_req_ = nullptr;
};

class TxferExtentRequest final : public TxferExtentRequestBase {
 public:
  TxferExtentRequest(DataStore& ds, tq::intrusive_ptr<Device> dev, ReplAddTargetRequest& parent,
                     cdb::version version, dm::dev_id clone, io::off offset, io::len len, uint32_t first_node,
                     bool flush, const net::Timestamp& ts);

  void write_extent_data() override;
  void release_write() override;

  // What the reservations hold now (observation).
  uint64_t reserved() const;
  // Whether the source's answer is still held.
  bool holds_data() const;

 private:
  class buffer;
  friend class buffer;

  // ---- the store's completions, through the buffer
  // (`seq`: the write's sequence number in its volume.)
  void written(uint64_t seq);
  void flushed(uint64_t seq, bool cancelled);
  void committed(uint64_t seq);
  // One of the two completions the machine's end waits for ran.
  void completion_done();

  DataStore& vud_ds_;
  tq::intrusive_ptr<Device> vud_dev_;
  // Set by write_extent_data; dropped by the machine's end.
  tq::intrusive_ptr<buffer> buf_;
  // Guards read_reply_, data_copy_ and the reservations once the write is
  // with the store (the written completion gives them back).
  mutable tq::mutex data_lock_;
  // Written and flushed completions still to come.
  std::atomic<int> completions_left_{2};
  // The flush completion's status, for the machine's end.
  std::atomic<int32_t> flush_status_{0};
};

}  // namespace repl::target::tqv
