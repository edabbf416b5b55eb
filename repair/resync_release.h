// ResyncReleaseTimestamps: releases the timestamps of one block on which
// every node of a replication set agrees while the set has an asynchronous
// replay of writes running. It takes the block's byte-range lock (type
// resync), sends the write-done records only when no write in the device's
// cache overlaps the block, gives its write-request slot back and reports
// release_timestamps_child_done to its resync request.
//
// Runs on the engine's workers, started at once on the resync's thread;
// nothing stops it once started: it always reaches its end after the lock.
#pragma once

#include <memory>

#include "coordinator/request.h"
#include "repair/resync_env.h"
#include "runtime/brlock.h"
#include "runtime/reservation.h"

class ResyncRequest;

class ResyncReleaseTimestamps : public ReplRequest {
 public:
  ResyncReleaseTimestamps(gc::ptr<repl::coordinator::Device>&& dev, const rset_instance_ref& rset, io::range range,
                          const net::Timestamp& ts, ResyncRequest& parent, rm::reservation&& req_res,
                          std::shared_ptr<repair::resync_budgets> budgets);
  ~ResyncReleaseTimestamps() override;

  void run() override;

  // Actions.
  void acquire_lock(sm::Event e, void* data);
  void release_timestamps(sm::Event e, void* data);

 private:
  tq::brlock brlock_;
  net::Timestamp ts_;
  rm::reservation req_res_;
  rset_instance_ref rset_hold_;
  std::shared_ptr<repair::resync_budgets> budgets_;
};
