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
//         iops=I bw_mib=B p50_us=P p99_us=Q
// (on one line). --log-writes names a file that gets one line per
// acknowledged write ("write OFFSET LEN GENERATION"), for crash checks:
// --check-log then reads every block of the region back and finds each
// logged block whole at its last acknowledged generation or a newer one (a
// write that failed may have landed), every other block zeros or whole.
// --stop-on-error starts no request after the first that failed (a lost
// daemon, say); those in flight still end and count. --first-generation N
// starts the generations above N, so that runs one after the other on the
// same blocks keep them growing.
// --flush-each follows each write with a flush of the volume (fdatasync of
// the file) before the slot goes on: a write counts, with its latency, once
// its flush has answered too, and a second line "load: flushes=N" counts
// the flushes that answered 0.
// Through the stand-in the slots' bytes live in an area shared with it, so
// that they move once, between the area and the daemon (as direct I/O moves
// them); --inline-data sends them over the socket instead. A run that checks
// nothing (--no-verify without --log-writes) stamps each block's header only.
#pragma once

namespace kdrv {

int load_main(int argc, char** argv);

}  // namespace kdrv
