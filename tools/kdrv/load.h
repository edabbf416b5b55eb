// The load generator of the kernel-driver stand-in (`tq-kdrv load ...`): a
// small fio for the kernel path. It drives one attached volume through the
// stand-in's local interface, or a plain file with O_DIRECT (so that a bench
// can show the generator is not the limit), at a queue depth, block size,
// random or sequential offsets and a read/write mix, for a time or a count.
//
// Each written 4096-byte block is stamped (volume, offset, generation,
// checksum); reads of blocks this run wrote are checked against the last
// acknowledged generation. The queue is split in slots that own disjoint
// blocks, so no read races a write of the same block. The result is one
// line on standard output that benches parse:
//   load: ios=N reads=R writes=W errors=E verify_failures=F seconds=S
//         iops=I bw_mib=B p50_us=P p99_us=Q gap_max_us=G gaps_pct=X
// (on one line): G the longest stretch in which no request ended, X the
// share of the run in such stretches of 2 ms or more (a "gaps:" line
// follows with their count). --log-writes names a file that gets one line per
// acknowledged write ("write OFFSET LEN GENERATION"), for crash checks:
// --check-log then reads every block of the region back and finds each
// logged block whole at its last acknowledged generation or a newer one (a
// write that failed may have landed), every other block zeros or whole.
// --stop-on-error starts no request after the first that failed (a lost
// daemon, say); those in flight still end and count. --first-generation N
// starts the generations above N, so that runs one after the other on the
// same blocks keep them growing. --stop-file FILE starts no request once
// FILE exists (a test ends a run whose length it cannot know ahead).
// --expect-written: a read of a block this run did not write must find a
// whole stamp of that block from an earlier run (any generation; zeros
// fail), so that a run over a volume filled before checks every block it
// reads.
// --flush-each follows each write with a flush of the volume (fdatasync of
// the file) before the slot goes on: a write counts, with its latency, once
// its flush has answered too, and a second line "load: flushes=N" counts
// the flushes that answered 0.
// Through the stand-in the slots' bytes live in an area shared with it, so
// that they move once, between the area and the daemon (as direct I/O moves
// them); --inline-data sends them over the socket instead. A run that checks
// nothing (--no-verify without --log-writes) stamps each block's header only.
// --in-driver runs the generator inside the stand-in's own serving loop
// (driver_load, below): its requests go straight into the driver's table of
// requests, as an application's system calls reach a kernel driver, with no
// process and no socket between them (fio on a block device has none
// either). The report comes back and is printed by the caller; such a run
// writes no file of its own (no --log-writes or --lat-log). With
// --flush-each the slot's next request after a write that succeeded is
// that write's flush, and the two end as one request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kdrv {

int load_main(int argc, char** argv);

// A load generator's run inside the driver stand-in (`tq-kdrv load
// --in-driver`): the stand-in's main thread asks it for each slot's next
// request, submits that into its own table of requests and tells it how the
// request ended. Not thread-safe: one thread drives it.
class driver_load {
 public:
  static constexpr size_t max_args = 4096;
  struct request {
    bool read = false;
    bool flush = false;  // the flush of the slot's last write (no range, no bytes)
    uint64_t offset = 0;
    uint32_t len = 0;
    uint8_t* bytes = nullptr;  // the slot's bytes, `len` of them, while keep() lives
  };
  // The run `args` ask for: the options of `tq-kdrv load`, one per line,
  // without --local, --file or any that writes a file. Null, with `err`
  // set, when they make no run here.
  static std::unique_ptr<driver_load> make(const std::string& args, std::string& err);
  ~driver_load();

  uint64_t volume() const;
  // Sets the slots up over a device of `device_size` bytes and starts the
  // clock; false, with `err` set, when no run fits.
  bool start(uint64_t device_size, std::string& err);
  uint32_t slots() const;
  // The next request of slot `s` (below slots()); false when the run has no
  // more. A slot has one request at a time: next, then done.
  bool next(uint32_t s, request& r);
  void done(uint32_t s, int status);
  // Holds the slots' bytes: requests in flight keep it.
  const std::shared_ptr<void>& keep() const;
  // The summary lines a run prints (`load: ...`, `gaps: ...`); 0, or 1
  // when a read did not hold what the run had written.
  int report(std::string& text);

 private:
  driver_load();
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace kdrv
