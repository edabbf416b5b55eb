// WriteReplayRequest: one write staged in the shared-memory write log by the
// previous run of the daemon, sent to the replicas again at go-live. The
// device makes one per cached piece of replayed data (newer logged writes
// having cut older ones in its cache). It runs the client write's road with
// the logged version and time, never reads from the kernel or logs again,
// answers nobody, and holds (through the replay buffer) its log record and
// its pages, which the buffer frees after the record. A record whose pages were released early gets fresh pages and its
// data back from the replicas of its set; a replayed discard is sent as a
// discard.
//
// Built on the go-live thread, then run on workers like any write. While it
// holds an instance of a set it counts in that set's
// async_replay_in_progress_, which a resync honours. A replay whose data
// cannot be recovered ends with failure (logged by the recovery read); a
// replay spanning two stripes is a broken invariant.
#pragma once

#include <sys/uio.h>

#include "coordinator/rset.h"
#include "coordinator/shm_replay_buf.h"
#include "coordinator/write_request.h"


class WriteReplayRequest final : public WriteRequest {
 public:
  // `cached` is the cache's piece of `replay` whose range is `range`;
  // `iovecs` (iovcnt of them) are its pages, or null when the logged write
  // has none (a released write: iovcnt is then its block count; a discard:
  // 0).
  WriteReplayRequest(repl::coordinator::DataStore& ds, const net::Timestamp& ts,
                     gc::ptr<repl::coordinator::Device>& device, io::data_buf::ref cached, io::shm_replay_buf& replay,
                     io::range range, const iovec* iovecs, int iovcnt, req::flags flags);
  ~WriteReplayRequest() override;

  static sm::TransitionTable& table();

  // Before run: the request is its only piece, with its pages.
  void make_children();
  // Before run: the request replaces its piece of replayed data in the
  // device's cache (it is the newest data of its range).
  void add_to_async_cache();
  void run() override;
  void set_rset(const ReplicationSetInstance* instance) override;
  void release_shm_log_ref() override;

  // Actions.
  void recover_data(sm::Event e, void* data);
  void read_done(sm::Event e, void* data);
  void replay_finish(sm::Event e, void* data);

 private:
  void leave_replay_count();

  io::data_buf::ref data_buf_;  // holds the replay buffer, which owns the record
  const iovec* replay_iov_;
  int replay_iovcnt_;
  tq::intrusive_ptr<ReplicationSet> counted_set_;  // the set whose replay count this request raised
  bool finishing_ = false;                          // in its finish action: the record may go
};
