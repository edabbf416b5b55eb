#!/usr/bin/env bash
# The storage road against the disk, every figure in one run: brings up the
# local three-node cluster (ext4 loop pools and write logs, every loop
# device in direct I/O on its backing file, bench/loop_direct_io.sh), makes
# two three-replica volumes mounted on node 0 with the defaults of every
# option (volume 6 for writes; volume 5 filled once and only read, so that
# every block a read run reads is checked against the fill's stamp), and
# runs, round by round and alternating the volume with its baseline in each
# round, the figures below. The volume's side is the driver stand-in's load
# generator (tq-kdrv load inside the stand-in, --in-driver: its requests
# and flushes go straight into the driver's table, as an application's
# system calls reach a kernel driver), the baseline fio (libaio, O_DIRECT)
# on files in the nodes' pools:
#  randwrite      4 KiB random writes QD32, IOPS; fio: the same writes made
#                 three times at once to a file in each pool (11+11+10 in
#                 flight), IOPS per copy
#  randwrite_cpu  CPU per acknowledged write (the three daemons and node
#                 0's stand-in, utime+stime from /proc) / fio's CPU per
#                 write of the three-copy run
#  randwrite_p99  p99 / the three-copy run's p99 (the slowest job's)
#  randwrite_gap  the longest stretch with no completed write / that p99
#  write_qd1      4 KiB writes QD1 each followed by a flush, p50 latency;
#                 fio: three copies QD1 at once, fdatasync after each
#                 (p50 of the write plus p50 of its sync); ratio volume /
#                 fio (lower is better)
#  randwrite_d    4 KiB random writes QD32, a flush after each before the
#                 slot goes on, IOPS; fio --fdatasync=1 QD32 on one file
#  seqwrite_d     1 MiB sequential writes QD4, a flush after each; fio
#                 --fdatasync=1 1 MiB QD4 on one file
#  randread       4 KiB random reads QD32 with the replica files' pages
#                 dropped first; fio randread QD32 on a filled file in
#                 node 0's pool
#  seqread        1 MiB sequential reads QD4, pages dropped; the same file
#  seqwrite       1 MiB sequential writes QD4, IOPS (the p99 ratio beside
#                 it); fio 1 MiB QD4 on one file
#  resync         bench/resync_time.sh (a cluster of its own): resync of 1%
#                 stale blocks / a direct copy of the replica; its floor
#                 (the same scattered writes made durable in the pool /
#                 that copy) beside it
# Each figure's ratio is the median over the rounds of the per-round ratio.
# Prints one table (figure, volume, baseline, ratio, CPU per I/O of the
# daemons and the client side, p50/p99 of each side, load average at the
# start and end of the figure) and one line per figure:
#   figure=NAME ratio=R
# Usage: bench/storage_road.sh [--build DIR] [--rounds N] [--seconds S] [--size BYTES]
#                              [--figure NAME]... [--order] [--base-port P] [--keep]
# --figure runs only the named figures (randwrite_cpu, randwrite_p99 and
# randwrite_gap come with randwrite), in the order above, each once.
# --order runs them in the order named instead, each as often as named, on
# the same cluster and volumes (a figure's later runs are NAME.2, NAME.3
# in the table): "--order --figure seqwrite --figure randread --figure
# seqwrite" shows what a figure leaves behind for the next. The reads'
# fill comes first either way. Defaults: 5 rounds of 5 s, 256 MiB
# volumes (the issue's side by side used 1 GiB: --size 1073741824).
# Needs root (mount namespaces, loop devices) and fio. Run by hand.
# TQ_ROAD_CLUSTER_ARGS: more arguments for tq-cluster start, to compare
# one build's modes run by run (e.g. "--kdrv-arg --writes --kdrv-arg off":
# the driver stand-in without its table of requests).
# TQ_ROAD_CP_ARGS: more arguments for tq-cp (e.g. "--option
# writeback_limited=0": a runtime option for every daemon).
# TQ_ROAD_LOAD_ARGS: more arguments for the volume's load generator runs
# (e.g. "--lat-log FILE": every request's start and latency, the last
# round's).
# TQ_ROAD_VOLUME_ARGS: more attributes for tq-cp volume_create of both
# volumes, each followed by a blank (e.g. "journal=1 ": the targets log
# the data as well as its timestamps).
# TQ_ROAD_DISK=1: each round of the volume also prints what the disk did
# meanwhile: each node's pool and log devices and the disk under the run (MB/s
# written, requests a second, their mean size, the mean queue and the busy
# share, from /proc/diskstats) and each node's pool syncs (fdatasync and
# syncfs, from perf record of their system-call tracepoints: their number,
# the share of the round a sync ran, their p50 and longest). (strace -f on
# the daemons, even limited to those calls, halved the volume's 1 MiB
# writes.)
# TQ_ROAD_NODE0=1: each round of the volume also prints node 0's own cost
# a request: CPU, context switches (its workers, its messaging threads,
# the rest) and system calls (perf stat of raw_syscalls:sys_enter), and
# the stand-in's switches. TQ_ROAD_NODES="0 1 2": the same line for each
# node named.
#
# Figures (the machine shared with six other developers' builds and tests,
# load average 30-43 throughout; 5 rounds of 5 s, 256 MiB volumes; medians;
# ratio as printed, aim in brackets):
#   randwrite      11,134 against 5,041 IOPS a copy: 2.01 [>= 1.5]
#   randwrite_cpu  153 us against 29 us a write: 5.7 [<= 4]
#   randwrite_p99  23.3 ms against 12.6 ms: 1.56 [<= 2]
#   randwrite_gap  longest stall 45-137 ms (median 88) against that p99:
#                  7.5 [<= 5]
#   write_qd1      p50 20.4 ms against 2.1 ms: 11.1 [<= 1.5]
#   randwrite_d    1,042 against 445 IOPS: 2.14 [>= 1.0]
#   seqwrite_d     64 against 186 IOPS: 0.33 [>= 0.28]
#   randread       8,192 against 25,236 IOPS: 0.35 [>= 0.8]
#   seqread        1,187 against 1,027 IOPS: 1.03 [>= 0.8]
#   seqwrite       269 against 1,371 IOPS: 0.17, p99 11.6x [>= 0.28, <= 5x]
#   resync         (bench/resync_time.sh alone, 1 round, load 35): resync
#                  0.38 s against a 1.49 s copy: 0.26; floor 0.019 [<= 3x
#                  the floor]. Later (resync_time.sh, 1 GiB, load 15-40,
#                  old and new daemon alternating): resync 0.18-0.68 s
#                  against floors of 0.08-0.39 s, 0.8-8.2 times the floor
#                  (median 0.35 s either build); the limit, measured there:
#                  node 1's log page write, then the blocks' sync
# Where the time goes (perf record -g over 8 s of randwrite, the three
# daemons and node 0's stand-in, load 30-34), top symbols by self time:
# 21.9% pvm_irq_enable (the hypervisor's interrupt re-enable around every
# wake-up and switch), 3.5% the target timestamp map's hash lookups
# (TimestampMap::update, on the messaging thread and the workers), 2.4%
# io::range_index::first_ending_after, 2.2% epoll_pwait2, 2.0% Adler-32,
# 1.8% _int_malloc, 1.7% io::cache::invalidate_locked, 1.6%
# zmq::msg_object_alloc, 1.5% epoll_wait, 1.3% pwritev64, then kernel page
# cache and ext4 work (filemap_get_entry, ext4_block_write_begin, xas_load,
# _copy_from_iter, fdget, each 1.1-1.3%). By thread: the three messaging
# threads 28%, the workers 65%, the stand-in 6%. No step above a few per
# cent: CPU per write is the sum of about ten hand-offs, as the notes of
# bench/replicated_write.sh found.
# The stalls: during randwrite the targets' pool syncs (syncfs) took
# 300-920 ms each (perf trace, the disk shared with the other builds); a
# pool that reaches its dirty bound suspends its writers until the next
# sync starts, so the volume's writes stop for as long as the running sync
# lasts. The writeback list sizes its dirty bound for a 500 ms sync
# (wb_target_sync_duration), so stalls of that order are the default's.
# write_qd1: each durable write costs, on every target, the log's page
# write (direct I/O, 1-7 ms here), then the data's buffered write, then a
# syncfs of the pool (2-15 ms), one after the other (perf trace); fio's
# write plus fdatasync took 2.1 ms at the median. The serial log write and
# a whole-file-system sync where one file's would do set that limit.
# The 20 ms idle flush of the write-done batchers is on no write's or
# flush's road here: at queue depth 32 a batch of 128 notices fills in about
# 14 ms, and a target sends its pending flush-done notices before it answers
# a flush; the QD1 latencies spread evenly over 4-44 ms, not in steps of
# the timer wheel's 10 ms slots.
# Changed: a write of 64 KiB or more commits in the log's next batch, as a
# resync write did already, instead of waiting for the log's timer or its
# dependency bound (a third of the writeback cache) before its data is
# written back. seqwrite alone on fresh clusters, old and new daemon
# alternating (3 rounds each, load 34-41): volume IOPS old 49/353/381 and
# 87/368/364, new 119/298/416 and 149/387/403: the cold first round 1.4-3x,
# the warm rounds unchanged within the noise (fio moved between 400 and
# 1,276 IOPS in the same hold). The seqwrite ratio of the full run (0.17)
# is the figure after the other figures' writes on the same volume; alone
# it was 0.45-0.69 old and 0.31-0.58 new.
# The driver stand-in no longer logs a line per request: its log grew 3.6 MB
# over 142k writes with --verbose, 1.1 KB without; its CPU a write (9-14 us)
# did not move, the log being written out only when it idles.
# A durable write's pool sync (write_qd1): a sync of a pool whose flush
# queues hold at most four replicas now syncs their files (fdatasync), not
# the pool's file system (syncfs), which on ext4 also committed the
# journal for the inode times that every write changed. One target's
# calls during write_qd1 (strace -T, load 26): fdatasync p50 8.6 ms, p90
# 18 ms; the log page write before it p50 4.5 ms; the data write 0.1 ms.
# Old and new daemon alternating, 3 rounds of 5 s each (randwrite,
# write_qd1, randread; load 17-43, the machine shared with six other
# developers' builds and tests, so the figures are noisy):
#   write_qd1      p50 old 28.0 and 36.0 ms (ratio 6.30, 4.91),
#                  new 15.1 and 16.9 ms (ratio 4.11, 3.81) [<= 1.5]
#   randwrite_gap  old 6.80, 2.25; new 6.99, 5.04 [<= 5]
#   randwrite_cpu  old 6.33, 4.07; new 6.05, 6.10 [<= 4]
# The durable single write still waits, on every target, for the log's
# page write (a direct synchronous write: a device flush of its own),
# then the data write and the file's sync (a second flush), one after the
# other: the data must not reach the file before the log holds its
# timestamps, or a crash could leave replicas that differ under equal
# timestamps. fio's write plus fdatasync is one flush.
# Tried and left out: reading what the page cache lacks through native AIO
# on a direct descriptor (a buffered read holds a worker until the disk
# answers): randread moved nowhere (7,914 IOPS against 8,078 and 6,964
# old; the daemons spend 200-240 us of CPU a read, at load 33-42 the
# reads are bound by CPU, not by the workers in the disk).
# Read replies through the driver stand-in: a worker used to send each
# read's reply (the data's addresses) on a data connection and wait while a
# thread of the stand-in copied the bytes and answered, then that thread
# woke the stand-in's main thread: two wake-ups and a blocked worker a
# read (perf over 6 s of randread, load 12-18: __libc_recv 15.6% and
# sendmsg in write_read_reply 12.2% of node 0's daemon, the stand-in's data
# threads 76% of the stand-in's 27% of all samples). Reads in flight are now
# in the stand-in's table beside the writes; the worker puts the bytes into
# the read's buffer itself (process_vm_writev) and sends the header alone.
# Table off (the old road) and on alternating, 3 pairs of 2 rounds of 8 s,
# load 19-27 (the machine shared with six developers):
#   randread cpu_us/io  off 134.9/153.2/197.1, on 99.4/125.7/146.4
#                       (min/median/max) [fio 10.6-14.4]
#   randread ratio      off 0.22/0.28/0.44,    on 0.31/0.39/0.65 [>= 0.8]
# Top symbols by self time after (perf, randread, the three daemons and the
# stand-in): pvm_irq_enable 38% (the hypervisor's interrupt re-enable
# after every switch and wake-up), __libc_pread 4.8%, epoll_pwait2 3.4%,
# epoll_wait 3.3%, fdget 1.5%, __poll 1.4%, xas_load 1.4%, _copy_to_iter
# 1.2%, sendmsg 1.1%, _copy_from_iter 1.0%, the load generator's done 0.8%,
# pthread_mutex_lock 0.7%, recv 0.7%, zmq::decoder::build 0.6%, _int_malloc
# 0.5%. What is left is hand-offs: a read balanced to another node crosses
# node 0's messaging thread, the other node's messaging thread and a worker
# there and back (nodes 1 and 2 took 25% of the samples), and a worker that
# no longer blocks goes back to its epoll and is woken again (epoll_wait
# 3.1% -> 11.4% of node 0's daemon).
# write_qd1 (strace -T on node 1, load 20+ with crash rigs running): each
# durable write is the log's 512-byte page write (O_DIRECT|O_SYNC on the
# log device, p50 5.3 ms, p90 13 ms), only then the data's write (0.15 ms)
# and its fdatasync (2.4-22 ms): two device flushes in series on separate
# devices, the data kept out of the replica file until the log holds its
# timestamps, where fio's write and fdatasync are one.
# Changed: every plain write commits in the log's next group batch (at once
# when no log write is in flight, else right after the one in flight), as
# writes of 64 KiB and resync writes did, so the log page is on its way
# while the answer and the flush travel; the flush then finds the page
# written or in flight. Old and new daemon alternating, 2 pairs of 3
# rounds of 5 s (randwrite then write_qd1 on the same volume, load 11-21):
#   write_qd1      p50 old 12.1/14.0/12.4 and 15.0/12.3/12.5 ms (ratio 7.36,
#                  4.22), new 4.2/9.3/2.8 and 12.4/12.0/12.2 ms (ratio 5.69,
#                  3.49) [<= 1.5]
#   randwrite      old 12,767 and 11,198 IOPS (ratio 2.01, 2.51), new 10,377
#                  and 10,277 (1.38, 1.82) [>= 1.5]
#   randwrite_gap  old 8.42, 4.48; new 3.79, 4.28 [<= 5]
#   randwrite_cpu  old 4.49, 5.15; new 6.87, 5.57 [<= 4]
# What is left of a durable single write (strace -T on node 1 over 4 s of
# write_qd1 with the change, load 20+): the log's 512-byte page write p50
# 6.6 ms, p90 21 ms; the data write 0.15 ms; the replica file's fdatasync
# p50 12.2 ms, p90 29 ms; fio's write plus fdatasync in the same run 6.6
# ms. Two device flushes in series on every replica, and the volume waits
# for the slowest of three; the flush arrives while the log page is still
# being written (the trip is shorter than the log write), so the overlap
# gains only the trip. The file's sync also commits the pool's journal for
# the blocks a write allocates in the sparse replica file, which fio's
# laid-out file never does.
# randread (perf stat and perf record -g over 4.4 s of randread, load
# 10-15, 10,447 IOPS against fio's 41,735): context switches a read 1.19
# on node 0, 0.36 and 0.33 on nodes 1 and 2, 0.19 in the stand-in (2.1 in
# all); CPU a read 95 us on node 0, 26 and 24 on nodes 1 and 2, 18 in the
# stand-in (fio 12.9). pvm_irq_enable (the hypervisor's interrupt
# re-enable after every switch and wake-up) is 41.7% of all samples; then
# __libc_pread 3.5%, _copy_to_iter 2.7%, epoll_pwait2 2.4%, epoll_wait
# 2.3%. A read that misses the page cache holds a worker in pread until
# the disk answers, so node 0's eight workers, which also run its
# coordinator and messenger work, bound the reads in flight there.
# Taken again (randwrite and randread, 2 rounds of 8 s, load 23-26, the
# machine shared with five other helpers' builds and benches):
#   randwrite      21,085 against 6,544 IOPS a copy: 3.30 [>= 1.5]
#   randwrite_cpu  68.8 us against 11.1 us a write: 6.27 [<= 4]
#   randwrite_p99  11.3 ms against 11.9 ms: 0.96 [<= 2]
#   randwrite_gap  longest stall 246-292 ms against that p99: 22.8 [<= 5]
#   randread       52,256 against 59,042 IOPS: 0.98 [>= 0.8]; 22 us of
#                  CPU a read against fio's 3.8
# Single 10-14 s rounds of randwrite at load 20-43 put the longest stall
# anywhere from 45 ms to 3.3 s, with 31-66% of the round in stretches of
# 2 ms or more (fio three-copy p99 11-300 ms in the same rounds: the disk
# was shared with another helper's storage_road run).
# CPU a write by process and thread (perf stat per thread over 2 s of
# randwrite, 19.9k writes/s, load 20-22): node 0 36.5 us (its workers 31.5,
# its messaging thread 4.7) and 0.67 context switches; nodes 1 and 2 14.5
# and 13.5 us (messaging thread 6.4 and 5.5, workers 8.0 and 7.9) and 0.17
# and 0.16 switches; node 0's stand-in 2.8 us and 0.08: 67 us and 1.1
# switches a write in all. Top symbols by self time (perf record -g over 4
# s of the same rounds, the three daemons and the stand-in): the kernel's
# copies (rep_movs_alternative: the data into and out of socket buffers,
# the page cache and process_vm_readv) 4.5%, the interrupt re-enable after
# wake-ups (_raw_spin_unlock_irqrestore 4.1%, _raw_spin_unlock_irq 2.3%,
# finish_task_switch 2.7%), the target timestamp map's hash lookups 3.6%
# (update 54% of them, on the write; write_done's record 23%; data_stable
# after the sync 22%: one lookup each per block, every one a few cache
# misses in a node-based map of every block written), the volume caches
# 6.1% (io::range_index::first_ending_after 3.0%, invalidate_locked 2.5%,
# remove 0.7%; two thirds on the targets' add of each write), mutex
# locking 2.2%, Adler-32 1.9%, ext4's extent lookup 1.7%, page clearing
# 1.6%, malloc 1.3% (with unlink, consolidate and free 3.8%), the messages'
# object pool 1.1%, memmove 1.0%. Node 0's own split (with children):
# page-cache writeback of its replica 13.6% (pwritev 7.7%), TCP sends
# 8.4%, new driver requests 11%, the messaging thread's receive loop 23%.
# No item is above a few per cent; the 6x is the sum of them over four
# processes.
# Reads: node 0 serves them from its own replica: the balancing books each
# read against the node it chose until the answer, and the local answer
# comes back soonest, so node 0 nearly always has the least booked (perf
# stat over 2 s of randread, 34.6k reads/s: node 0's workers 22.8 us and
# 0.70 switches a read, nodes 1 and 2 1.3 us each with their workers
# nearly idle; the stand-in, with the generator checking every block it
# reads, 7.1 us). A read sent to this node's own replica goes straight to
# its handler (Messenger::send_to_node_sm_local), not through a socket.
# What a stall is (LTTng over 7 s of a randwrite round, load 20: the
# coordinator's request events, the targets' write and flush-done events
# and the writeback list's sync events; node 1 did not register): the
# volume takes writes in bursts at 36-42k a second, then none for up to
# 0.85 s. In the longest, the two traced pools were each syncing 29-32 MB
# in a sync that took 1.45 s (20 MB/s; the one before took 0.88 s); their
# dirty data reached the limit (26 MB: the minimum, the adaptive limit
# having shrunk to it after syncs longer than 500 ms) 0.7 s into the
# sync, the pools were suspended for 764 and 769 ms, new writes stopped
# arriving at node 0 0.1 s before that, and the volume went on only when
# that sync ended and the next began. The pools were synced back to back
# through the round (52 of 54 syncs found the limit reached again as they
# ended; syncs took 197/448/1469 ms, min/median/max). So the stalls
# are the disk's: writes are acknowledged at the log's commit much faster
# than the pools' syncs make them stable (the volume runs at 2-3x fio's
# three copies), the buffers between fill, and then every write waits out
# the running sync. Smaller or earlier syncs do not shorten it while the
# limit is at its minimum; what would is pacing the acknowledgements to
# the syncs' rate as the dirty data nears its limit, rather than taking
# writes at full speed into a stop.
# The durable single write again (write_qd1; strace -T of the three
# daemons over 4 s, 273 durable writes each, load 25, a fresh volume): on
# every target the log's 512-byte page write p50 1.4 ms (p10 0.5, p90
# 5.5), then the data's write and the replica file's fdatasync p50 3.1-3.3
# ms (p90 7.6-8.1); the flush arrives 1.3 ms (p50) after the log write
# began, while it is in flight, and the steps between (log write done to
# data write, data write to sync) take 0.1-0.2 ms; fio's write plus
# fdatasync 1.9 ms in the same run. No timer, idle flush or batching wait
# is on the road: the coordinator sends the flush on 0.2-1.1 ms after the
# driver's record and answers 0.4 ms after the last target. What is left
# is two device flushes in series on every target, the log's commit and
# the file's sync: the commit (the blocks' timestamps with their
# checksums) must be on disk before the data may reach the replica file,
# since a crash could otherwise leave one replica with the new data under
# the old timestamp while another never got the write (replicas differing
# under equal timestamps, which no resync finds); the replay checks a
# logged checksum against the file only for a record that reached the
# disk. fio pays one flush. On a sparse replica file each first write of
# a block also makes the fdatasync commit the pool's journal (3.2 ms
# against 1.5 on written blocks). The disk alone (a loop device in direct
# I/O over a zero-filled file, as the log is, and an ext4 loop pool, load
# 16-21, 3 runs of 5 s): a 512-byte O_DIRECT|O_SYNC write p50 202-216 us;
# a laid-out file's 4 KiB O_DIRECT write 66-78 us plus its fdatasync
# 469-643 us. Volume against fio (p50, same runs): fresh volume 8.2
# against 1.7 ms (4.9); after randwrite wrote the volume, 1.39 against
# 1.23 ms (1.13) and 1.87 against 0.96 (1.95) at load 11-25, 4.9 against
# 2.3 ms (2.1) at load 38. So the default volume stays near twice fio's
# one flush; the aim of 1.5 is for a volume whose targets log the data
# (journal=1: the data goes with the commit, one device flush).
# Such a volume did 6-9 durable writes a second: the flush waited for the
# writeback flush timer. A logged write stays in the replica's barrier
# (its request kind) until a pool sync has made its data in the file
# stable, and the barrier lets a flush go only once every earlier flush's
# generation has ended, so every second flush of a write-then-flush
# stream waited out the 100 ms timer, the sync and the sync-done record
# (a debug trace of the target flush: 210-235 ms between its barrier wait
# and its log sync; 0-2 ms otherwise). Changed: a flush of a replica that
# logs its data asks for the pool's sync at once (the flush of a replica
# that does not already did). Old and new daemon alternating, journal=1
# volumes (TQ_ROAD_VOLUME_ARGS), 3 pairs of 5-s rounds, load 21-29:
#   write_qd1 IOPS  old 8, 9, 6; new 120, 135, 109
#   write_qd1 p50   old 17.4, 28.8, 132.5 ms (every second write ~200 ms);
#                   new 2.1, 3.3, 4.3 ms against fio 58.5 (disk shared),
#                   2.3, 3.5 ms: ratio 1.44, 1.25 [<= 1.5]; an earlier
#                   pair of rounds at load 13: 1.85 and 1.18 against 1.23
#                   and 0.91 ms (1.40)
#   randwrite_d     old 1,144, 587, 1,046; new 388, 1,129, 1,933 IOPS (fio
#                   64-271 IOPS in the same rounds: the disk's, not ours)
# seqwrite alone and after randwrite and seqwrite_d (three runs of 3
# rounds, load 23-41): ratio 0.62, 0.72, 0.77 and p99 2.10-2.24x fio's
# (290-380 ms against 130-213 ms): both aims met; the full run's 0.17 and
# 11.6x did not come back. The tail is the length of a pool sync when a
# pool's dirty data is at its limit, as for the randwrite stalls above.
# What is left of a journal=1 durable write: the target flush (printed
# timestamps of its steps on node 1 over 300 flushes, load 25) spends
# p50 11.2 ms, p90 18.6 ms in its barrier wait and 0.03 ms after it: it
# now waits for the previous write's pool sync (asked for at once, but a
# fdatasync of tens of ms on the shared disk) instead of its own log
# write. A flush of such a replica needs no pool sync; the wait is the
# logged write's request kind, held until its data is stable. Ending that
# kind when the data reaches the file would need the log-data switch and
# the storage release to wait for the pool sync in its place.
# The write figures with the change (randwrite, write_qd1, randwrite_d,
# seqwrite_d, seqwrite; 3 rounds of 5 s, default volumes, load 14-21):
#   write_qd1      p50 1.92/10.99/1.16 ms against 4.39/3.88/0.78 ms: per
#                  round 0.44, 2.83, 1.49, median 1.49 [<= 1.5]
#   randwrite_d    2,049/2,665/4,218 against 144/1,657/2,277 IOPS: 1.85
#   seqwrite_d     96/39/81 against 311/406/146 IOPS: 0.31 [>= 0.28]
#   seqwrite       173/183/190 against 299/281/306 IOPS: 0.62 [>= 0.28];
#                  p99 373-449 ms against 128-177 ms: 3.45x [<= 5x]
# Changed: a target's write, read and write-done requests are objects of
# the request pool (messaging/zmq/pools.h), as the coordinator's are,
# instead of the heap. The messaging thread makes most of them (it serves
# the writes itself) and a worker ends them; a write request is 1,352
# bytes, above what glibc's per-thread cache keeps, so each one cost a
# malloc from the shared bins and a free into another thread's arena
# (malloc, _int_malloc, unlink_chunk, malloc_consolidate and free 3.8% of
# the samples of the randwrite profile above, two fifths of them on the
# messaging threads). bench/msg_pool_bench.cpp (handed_request: made on
# one thread, freed on another; three runs): 56-106 ns an object from the
# pool against 457-1,181 ns from malloc, 4.3-14x. perf record over 4 s of a randwrite
# round with the new daemon (load 25, 12.9k writes/s): the malloc family
# 2.2% of the samples against 3.8%, the pool's alloc and free 0.6% (the
# object's first line is a miss: another processor freed it), a net 1% of
# all samples. Top symbols then: rep_movs_alternative 4.8%, the
# re-enable after wake-ups 3.5% + 2.1%, the timestamp map's lookups 3.4%,
# invalidate_locked 3.3%, first_ending_after 3.1%, finish_task_switch
# 2.9%, ext4's extent lookup 2.7%, Adler-32 2.3%, the state machines'
# watchdog 1.4%, memmove 1.3%, filemap_get_folios_tag 1.0%, the caches'
# remove 0.8%, clock_gettime 0.8%, mutex locking 0.8%.
# Old and new daemon alternating, three pairs of 2 rounds of 8 s (load
# 17-25, the fio sides moving between 1,517 and 5,954 IOPS a copy): CPU a
# write 72/83/104 us old (min/median/max), 78/90/95 us new, the ratios as
# noisy: the change is 1% of the samples, under a microsecond a write, far
# below what these rounds can tell apart.
# Changed: the writers of a pool keep pace with its running sync. A pool
# used to write at full speed until its dirty data reached the limit, early
# in the sync, and then write nothing until the next sync began, so the
# volume's writes stopped for the rest of that sync (the LTTng trace above).
# Now, once a sync of 4 MiB or more has measured the pool's speed (averaged
# over its syncs), each sync is expected to take its amount at that speed
# with a quarter more, and while it runs the writers may take a sixteenth
# of the limit at once and then a share that grows with the time the sync
# has run, the whole limit at its expected end; a paced pool is looked at
# again every 10 ms. The limit, its adaptation and the stop at the limit
# when a sync overruns are as before. Old and new daemon alternating, 2
# pairs of runs of 3 rounds of 5 s (randwrite then seqwrite, load 18-29,
# the disk shared with other helpers' benches: fio 917-2,423 IOPS a copy):
#   randwrite_gap  longest stall old 26/397/1768 ms (min/median/max of 6
#                  rounds), ratio 20.5 and 5.18; new 28/43/89 ms, ratio
#                  0.84 and 1.17 [<= 5]
#   randwrite      old 15,752/19,164/21,595 IOPS, new 14,852/18,709/21,220
#   seqwrite p99   old 336/412/479 ms (ratio 1.97, 1.32), new 44/91/192 ms
#                  (0.60, 0.77) [<= 5x]; longest stall old 418/642/1,544
#                  ms, new 47/118/288
#   seqwrite       old 154/174/188 IOPS (ratio 0.55, 0.61), new
#                  154/200/294 (0.61, 0.50) [>= 0.28]
# Changed: the volume caches' index keeps each buffer's start beside its
# end (runtime/range_index.h), and the cache's overlap tests read it from
# there. perf annotate of invalidate_locked (3.3% of the samples of the
# profile after the request-pool change, above): 63% of its time on the load of the found buffer's offset and 27% on the
# branch after its end, one cache miss on the buffer next to each new
# write (a target's write request, written by other threads since). After
# the change (randwrite, 12 s, load 25; perf record as above):
# invalidate_locked 0.5%, the index's insert 0.2% (its order check had
# taken the same miss, and now reads the leaf too), the caches' code 5.3%
# of the samples in all against 7.6%. bench/io_cache_bench.cpp does not
# show it (its buffers stay in the processor's cache: lookup and
# add_remove within 5% old and new).
# With both changes and the paced writers (2 rounds of 8 s, randwrite then
# randread, load 21-24, fio 2,972-4,023 IOPS a copy): randwrite 14,809 and
# 19,105 IOPS; CPU a write 87.8 and 85.1 us against fio's 15.5 and 12.9
# (ratio 6.1); longest stall 531 ms in the first round on the new volume
# and 39 ms in the second (fio's p99 22 and 40 ms); randread 31,216 and
# 7,260 against 31,204 and 10,864 (0.83), 35 and 84 us of CPU a read. The
# CPU aim is missed by the sum of the items of the profile above, none
# above 5%: the kernel's copies, the wake-ups between the stand-in, the
# messaging threads and the workers (about one context switch a write over
# the three daemons), the timestamp map's lookups and the caches, against
# fio's single system call a write.
# What the stalls left with pacing wait on (each sync's amount, plan and
# time logged by a diagnostic build on the three daemons over 3 rounds of
# 8 s of randwrite, load 20; 240 syncs): the pools synced back to back,
# 4-38 MiB each in 22-1,501 ms, and the suspension at the dirty limit
# struck 4 times in all, against nearly every sync before (52 of 54 in the
# trace above). What stops the volume now is a sync that overruns its
# plan: it took up to 3x the estimate from the pool's last syncs (the disk
# shared with other helpers' builds and benches), and the writers, having
# taken the whole limit at the planned end, wait for the overrun; 39 of 240
# syncs overran, p90 55 ms, max 793 ms (the run's longest stall 473 ms). The
# plan is now 2.5x the estimate (on those syncs that would have left 5
# overruns, the longest 243 ms), and a paced sync is followed at once by
# the next while a quarter of the limit is dirty again, so that a pool
# syncs about 10 MiB at a time instead of running free to the limit
# between syncs. Old, pacing at 1.25x (new1) and at 2.5x (new2)
# alternating, 2 runs each of 3 rounds of 5 s (randwrite then seqwrite,
# load 18-24, fio 1,047-6,962 IOPS a copy); min/median/max of 6 rounds:
#   randwrite gap  old 36/47/559 ms, new1 22/44/126, new2 26/39/97
#   randwrite      old 17,935/18,849/21,357 IOPS, new1 14,916/16,236/17,145,
#                  new2 15,211/19,091/20,189
#   seqwrite gap   old 338/575/721 ms, new1 71/145/314, new2 74/106/128
#   seqwrite p99   old 287/385/492 ms, new1 61/94/174, new2 103/149/220
#   seqwrite       old 157/187/228 IOPS, new1 168/213/246, new2 134/173/208
# The flush figures with pacing (new1 against old, 2 pairs of 3 rounds,
# load 6-18, the disk's fio moving between 94 and 7,633 IOPS): write_qd1
# ratio old 3.74, 8.25, new 3.35, 1.74; randwrite_d old 5.57, 14.3, new
# 19.0, 11.0; seqwrite_d old 0.28, 0.43, new 0.51, 0.67: no loss within
# the noise (syncs under 4 MiB are never paced).
# CPU per write again (randwrite; perf stat per thread over 4 s of a 24-s
# round, the writes counted by node 0's process_vm_readv calls, one per
# write; load 15-25, the machine shared with five other helpers):
#   node 0   60-73 us (workers 50-61, messaging thread 9-11), 0.9-1.7
#            switches and 5.1-6.9 system calls a write (sendmsg 1.3-1.6,
#            process_vm_readv 1.0, epoll_wait 0.7-1.2, pwritev 0.7-1.1,
#            eventfd writes 0.5-0.9)
#   node 1/2 26-41 us each (workers 14-31, messaging thread 9-13), 0.2-1.3
#            switches, 1.3-2.9 calls (pwritev 0.7-0.9)
#   stand-in 5 us, 0.1-0.2 switches, 1.4 calls (recvfrom 1.1)
# By what the work is (perf record -g, samples of each daemon): the
# replica's data written into its file and synced (the buffered pwritev,
# the pool's fdatasync and their ext4 work) 23% of node 0 and half of
# nodes 1 and 2; the messaging thread 12% of node 0 and 20-33% of the
# targets (a target's messaging thread serves the writes itself); the
# write-done notices 9-10% of node 0; the sends to the targets 8%, the
# answers 7%, the local replica's write 6%, the data's copy from the
# stand-in 3.5%. Node 0's wake-ups (perf record of its system calls and
# switches over 2 s): of its eventfd wake-ups 30% come from the driver
# intake, 30% from workers' batches, 28% from the messaging thread and 11%
# go to the messaging thread; nearly half of its switches are idle
# workers going back to epoll_wait, 14% the messaging thread's waits, and
# a third are preemptions, 70% of them right after such a wake-up or a
# loopback send. A node whose workers
# sleep between items costs about 10 us a write more than one whose
# workers stay busy (nodes 1 and 2 swap roles from run to run).
# Tried and left out: the daemons under SCHED_BATCH (no preemption by the
# woken thread; tq-cluster drops CAP_SYS_NICE, so the workers' SCHED_RR is
# refused here): CPU a write 88-111 us against 87-97 us plain, 2 pairs.
# Changed: the engine's once-a-second scan loads each live machine's first
# line eight machines ahead (the load was 96% of the scan's time: thousands
# of writes wait for their replicas' syncs, each last run on another
# processor; 2.3-2.8% of the samples, 1.1-1.25% after); an event
# run reads the machine's first three lines (the deferred queue's pointer
# and the machine's own queue moved ahead of the queue other threads fill);
# and a machine's deferred queue is walked again only when its state
# changed or an event was deferred since it was last found all deferred
# (a cell's deferral depends on the state alone): the walk read two heap
# lines last written on another processor at every event of a write
# waiting for its syncs (run_deferred_events 1.0-1.2% of all samples,
# 0.15% after; the write-done notices 8.6-8.8% of node 0's samples,
# 6.8% after). Old and new daemon alternating, 2 pairs of 2 rounds of 8
# s (load 15-25, fio 1,955-6,494 IOPS a copy): CPU a write old
# 79.1/90.8/109.8 us (min/median/max), new 78.5/87.3/94.6 us [fio
# 12.6-17.6 us]: 4% at the median, within the noise of single rounds.
# Top symbols by self time before and after (perf record -g over 4 s, the
# three daemons and the stand-in): before rep_movs_alternative 3.7%,
# finish_task_switch 3.6%, the timestamp map's bucket walk 3.5%,
# _raw_spin_unlock_irqrestore 3.4%, range_index::first_ending_after 3.4%,
# _raw_spin_unlock_irq 2.9%, the scan 2.3%, Adler-32 2.2%,
# ext4_es_lookup_extent 2.0%, zmq::msg_object_alloc 1.4%, memmove 1.2%,
# run_deferred_events 1.2%, xas_load 1.1%, writeback_list::sync 1.0%,
# Checksum::calculate_block 0.9%; after rep_movs_alternative 4.1%, the
# timestamp map 3.7%, first_ending_after 3.6%, _raw_spin_unlock_irqrestore
# 3.4%, finish_task_switch 3.0%, _raw_spin_unlock_irq 2.7%, Adler-32 2.5%,
# msg_object_alloc 1.6%, pthread_mutex_lock 1.4%, memmove 1.2%,
# ext4_es_lookup_extent 1.2%, the scan 1.2%, xas_load 1.0%,
# writeback_list::sync 1.0%, _int_malloc 1.0%.
# What is left of randwrite_cpu (6-7x fio's per-copy figure): three
# replicas each cost about two fio writes (the copy into the page cache and
# the file's sync, the log record, the timestamp map and the volume cache,
# the received data's checksum check), and node 0 another 30-40 us of
# coordination (the data's copy from the stand-in, two sends and their
# answers, the local replica's request, the write-done notices of three
# replicas, the status to the stand-in), about a wake-up and a half a
# write in all. The next step is fewer wake-ups: items handed to an idle
# worker one by one at 10-15k writes a second each cost a sleep and a
# wake-up (15-30 us of CPU over both sides on this machine).
# 1 MiB writes (seqwrite; perf record -g over 6 s of a 10-s round, perf
# stat per thread, strace -c -f; the three daemons and node 0's stand-in).
# A quiet run's 4.8 ms of CPU a write came back only on a replica that 4 KiB
# writes had filled first (randwrite before seqwrite, as in the full run):
# 4.4-4.5 ms a write there against 2.8-3.3 ms on a fresh volume (load
# 8-12). Where it went (after randwrite, load 12), top symbols by self
# time: rep_movs_alternative 26.1% (the data's copies: TCP receive 10.1%,
# the page cache 8.5%, TCP send 7.5%, process_vm_readv 4.1%), Adler-32
# 19.4% (the writeback's check of the blocks before the write 10.5%, the
# targets' check of the received data 7.7%, the coordinator's sums 1.2%),
# the timestamp map's hash walk 5.5%, _raw_spin_unlock_irqrestore 4.8%
# (mark_buffer_dirty 2.1%, the sync's folio_start_writeback 1.6%),
# filemap_get_entry 3.8%, ext4_block_write_begin 3.6%,
# filemap_get_folios_tag 2.3%, mpage_process_page_bufs 2.2%,
# _raw_spin_unlock_irq 1.5%, page_pool::alloc 1.3%, finish_task_switch
# 1.1%, lruvec_stat_mod_folio 0.9%, follow_page_pte 0.9%, handle_softirqs
# 0.8%, _copy_to_iter 0.6%. The page-cache items are per 4 KiB folio: the
# 1 MiB pwritev landed in the 4 KiB folios the random writes had left
# cached and paid the page cache's work for each, in the write and again in
# the sync's writeback. Per write: 8 copies of the MiB (the stand-in's
# bytes into node 0, a TCP send and receive per hop of the chain 0 -> 1 ->
# 2, one page-cache write per replica) and 7 Adler-32 passes (the
# coordinator's sums, each target's check on receipt and before the
# write), none of them ours to drop: one pwritev a write on each target
# (1.0-1.1), 11-14 system calls a write on nodes 1 and 2, 20-26 on node 0,
# 4 in the stand-in; 0.02-0.03 fdatasync a write on each node.
# Changed: a large buffer lets go of the 4 KiB folios small writes left in
# the 2 MiB windows it touches before it is written (the sync marks a small
# buffer's windows, as it marks a large one's for the opposite case), so
# that it lands in large folios. Top symbols after (same run shape, load
# 19): rep_movs_alternative 27.5%, Adler-32 23.5%, the hash walk 7.2%,
# _raw_spin_unlock_irqrestore 4.1%, page_pool::alloc 1.9%,
# mpage_process_page_bufs 1.8%, ext4_block_write_begin 1.7%,
# _raw_spin_unlock_irq 1.6%, follow_page_pte 1.2%, finish_task_switch 1.1%,
# handle_softirqs 0.9%, jbd2_journal_grab_journal_head 0.5%, the load
# generator 0.5%, Log::release 0.5%, _int_malloc 0.4% (filemap_get_entry,
# filemap_get_folios_tag and mark_buffer_dirty left the list). Old and new
# daemon alternating, 2 pairs of runs of randwrite, seqwrite_d and
# seqwrite (2 rounds of 8 s, load 13-25, the disk shared with other
# helpers' benches: fio 96-879 IOPS), min/median/max of 4 rounds:
#   seqwrite cpu_us/io  old 4,239/4,384/4,515, new 3,062/3,343/3,519
#   seqwrite IOPS       old 166/168/175, new 189/206/216 (fio 170-879)
#   seqwrite_d cpu      old 5,804/6,008/6,889, new 4,389/5,185/6,064
#   seqwrite_d IOPS     old 17/72/105, new 47/75/144 (fio 16-373)
# On a fresh volume (seqwrite alone, 3 rounds of 8 s each, load 16-30):
# old 274/274/280 IOPS and 3,102/3,367/3,393 us a write, new 265/274/276
# and 3,102/3,139/3,258: nothing lost where no small folios are left.
# What sets seqwrite's limit: each pool's data reaches the disk through its
# buffered writes and the pool's syncs. Three ext4 pools on direct-I/O
# loop devices like the bench's, fio alone (1 MiB, load 12-14): one copy
# O_DIRECT QD4 487-493 MiB/s; three buffered copies at once with an
# fdatasync every 16 MiB 189-235 MiB/s a copy, every 64 MiB 218-250 (0.38
# to 0.51 of the one direct copy; sync_file_range after each write, to
# start the writeback early, did not help: 191-211). The volume took
# 189-216 MiB/s in the rounds above, at a like load: about the page
# cache's own rate for three copies, where the 0.33 of the aim assumes
# three direct copies.
# The 1 MiB write's copies and checksum passes again, data from the
# driver's record to a target's replica file (chain 0 -> 1 -> 2, node 0
# its own first target): the stand-in's bytes into node 0's shared-memory
# pages (process_vm_readv), the coordinator's block checksums over them,
# node 0's target taking the same pages (no copy), a TCP send on 0 -> 1
# and 1 -> 2 and a TCP receive on 1 and 2 straight into page-pool pages
# (the decoder reads a proxied write's data in place), each target's
# check of the received data against the sender's checksums, the log
# record (timestamps and checksums, no data), each target's check of the
# data against those checksums before it is written back, and one
# pwritev a target from the pages where they lie. Eight copies (the
# driver's, two sends, two receives, three page-cache writes) are the
# road's own: none goes through a buffer of ours. Seven checksum passes
# were: the coordinator's, three on receipt and three before the
# writeback. bench/checksum_bench (load 9): AD32 over 1 MiB in the cache
# 36.8 us, over 1 MiB that comes from memory 110 us (memcpy 27 and 91
# us): a pass over a megabyte gone cold costs three of one in the cache,
# and the profile's Adler-32 was the cold passes.
# Changed: (1) the decoder checksums a proxied write's pages as they land,
# reading a large frame 32 pages (128 KiB) a call, and the target checks
# the sender's checksums against those (the received data against the
# values computed upstream, as before, without reading a megabyte again);
# (2) node 0's target does not check on receipt a write its own
# coordinator sent (the checksums were computed from the same pages in
# this process, and the writeback's check compares the two again before
# the data reaches the file); a replica that logs its data, or any with
# the writeback's check turned off, still checks it on receipt. Five
# passes are left, two of them on data still in the cache. Old and new
# daemon alternating, seqwrite alone on fresh clusters (4 pairs of 3
# rounds of 5 s, load 14-21, fio 385-2,152 IOPS), min/median/max of 12
# rounds:
#   seqwrite cpu_us/io  old 2,663/2,920/3,211, new 2,496/2,718/2,886
#   seqwrite IOPS       old 297/323/357, new 287/320/354 (fio's moved
#                       between 385 and 2,152 in the same rounds)
# Adler-32 by caller after (perf record -g over 6 s of seqwrite, the three
# daemons and the stand-in, 17.6k samples, load 15): 15.0% of all
# samples, of which the writeback's check 10.4% (three cold passes), the
# decoder's 3.0% (two passes on cached data), the coordinator's 1.0%;
# in the profile of 1 MiB writes above, the three checks on receipt had
# been 7.7%.
# The rest of a 1 MiB write's CPU by self time: rep_movs_alternative 38%
# (TCP receive 9.8%, page-cache writes 12.2%, TCP sends 10.8%, the
# stand-in's bytes 5.2%), the timestamp map's bucket walk 9.3% (256
# lookups a replica a write, each a cache miss), ext4_block_write_begin
# 2.6%, mpage_process_page_bufs 2.1%.
# 4 KiB writes with the change (randwrite, old and new daemon alternating,
# 5 pairs of 2-3 rounds of 6 s, load 13-23, fio 536-6,776 IOPS a copy):
# CPU a write old 65.9/80.1/103.2 us (min/median/max of 15 rounds), new
# 63.5/81.9/105.9 (17 rounds): no loss within the noise (the decoder now
# sums the page a target used to sum, and node 0 skips its own).
# Tried and left out: the writeback's check and write of a buffer longer
# than 128 KiB in steps of 128 KiB, each step checked and at once written
# (its bytes then still cached for the page cache's copy), instead of the
# whole buffer checked, then written in one pwritev. perf record -g over 6
# s of seqwrite on each daemon, same hold (load 20-25): the page cache's
# copy (copy_folio_from_iter_atomic) 8.7% of the samples in steps, 9.3%
# whole; the check 11.3% and 11.8%. Alternating (4 pairs of 3 rounds of
# 5 s, load 20-30, crash rigs beside it): CPU a write 3,036/3,304/3,768 us
# whole, 3,024/3,341/3,770 in steps; IOPS 245-391 and 248-400. On these
# machines a megabyte's copy costs about the same whether the check read
# it just before or not: left out.
# The durable single write end to end (write_qd1; LTTng over 0.5 s with
# every provider on the three daemons, the generator inside the stand-in,
# the volume written by 3 s of randwrite first; load 10, the disk shared
# with other helpers' benches), one write and its flush, microseconds from
# node 0's intake of the write:
#   +16/+29   the write sent to nodes 2 and 1 (the worker that read the
#             driver's record; node 0's own copy goes at +148)
#   +48/+111  nodes 1 and 2's messaging threads take it and answer at once;
#             a worker starts the log's 512-byte page write (+110/+207)
#   +161      the quorum's answers in (node 1 and node 0): the driver is
#             answered
#   +228      the flush's record (67 us in the stand-in and its generator)
#   +269..298 the flush sent to nodes 2, 1 and 0 (node 0's runs on the
#             sending worker); at +314/+334 it reaches nodes 1 and 2, whose
#             workers take it from the request queue 11/12 us later
#   +455/+568 the log's page writes end (345/361 us: a device flush each,
#             O_DIRECT|O_SYNC), then the data's buffered write (14 us) and
#             at once the pool's fdatasync (343/241 us), which the flush,
#             there since +314, had asked for
#   +853/+856 notices and answers leave nodes 1 and 2; at +890 node 0 has
#             them, its worker ends the write (+939) and answers the flush
#             (+972)
# Over the 0.5 s (287 write+flush pairs): write intake to answer p50 158
# us; flush intake to answer p50 1,337 us; on every node the log's page
# write p50 377-381 us (p90 1.0 ms), the pool's sync p50 287-291 us (p90
# 1.9-2.6 ms), the data write 14 us. The flush's road is the write's log
# commit, then its data, then the file's sync, in series on every replica:
# the data may reach the replica file only once its commit (the blocks'
# timestamps) is on disk, or a crash could leave replicas that differ under
# equal timestamps. Two device flushes where fio's write and fdatasync make
# one; the trips around them (about 350 us here) are the rest.
# The same on tmpfs loops (no disk; 0.2 s, load 10): write p50 164 us,
# flush p50 374 us, about 10 messages a write+flush (write, flush and
# flush-done batch to each of three replicas, their answers), each a
# receiving thread's wake-up and most a worker's after it; a flush waited
# 15-150 us in a target's request queue for a worker, and its flush-done
# notices left after the answer through another event of the batcher.
# Changed: (1) a flush marks its device for 10 ms, and a buffer of a marked
# device asks for its pool's sync as its data reaches the file, rather than
# when a flush finds it there: the sync overlaps the answer's and the next
# flush's trips when the log is faster than they are (on the disk above the
# flush arrives while the log page is still being written and asks for the
# sync itself, so nothing changes there); (2) a target serves a flush on
# the messaging thread that receives it, as it does small writes (none of
# the flush's steps waits on the thread), and WriteDone::flush_node runs an
# idle node batcher on the caller's thread, so the flush-done notices leave
# with the answer, ahead of it; (3) the flush figures run their generator
# inside the stand-in (--in-driver --flush-each) instead of a separate
# process behind a socket: two process wake-ups less per request.
# Old (376c68c) and new daemons side by side, their loads alternating round
# by round (the same generator inside the stand-in for both; min/median/max
# of the rounds):
#   tmpfs loops, 8 rounds of 3 s, load 17-25:
#     write_qd1 p50   old 510/626/790 us, new 490/608/760
#     CPU a write+flush (daemons and stand-in) old 703/762/802 us,
#                     new 672/733/822
#     randwrite_d     old 5,801/7,457/11,700 IOPS, new 4,516/6,693/10,398
#   tmpfs loops, 6 rounds, load 15, the new daemon with and without (2)'s
#   flush on the receiving thread: randwrite_d 8,057/10,429/13,634 IOPS
#   against 7,214/8,660/13,119, write_qd1 p50 415/448/597 against
#   411/486/714 us
#   ext4 pools on direct-I/O loops, 8 rounds of 4 s, load 16-20 (fio's own
#   three-copy QD1 write+fdatasync p50 1.0-2.1 ms and QD32 fio 19-314
#   IOPS in the same rounds: the disk was another helper's too):
#     write_qd1 p50   old 4.0/7.9/334 ms, new 5.1/7.2/248 ms
#     randwrite_d     old 308/2,780/3,405 IOPS, new 68/2,690/3,261
# The generator alone (tmpfs, the new daemon, alternating): write_qd1 p50
# 743 and 495 us through the socket, 509 and 480 us inside the stand-in.
# The limit measured: on every replica the log's commit and the file's sync
# in series, each about one of fio's write+fdatasync, where fio pays one;
# a volume whose targets log the data (journal=1) pays one (see above).
# CPU a write on the targets (randwrite; perf stat per thread on node 1
# over 4 s, the writes counted by node 0's process_vm_readv; load 5-15):
# node 1 29.7 us a write at 10.2k writes/s (its messaging thread 13.4 us,
# 59% of its samples; workers 16.0), 0.38 switches and 2.2 system calls a
# write. The messaging thread ran one round of its loop per write or so:
# a readv (0.66 a write), the write served inline, the answer's sendmsg
# (0.67), then epoll (0.88); a second answer in the same round found the
# link just written and was queued, which cost an eventfd write to wake
# the thread itself (0.15 a write), the mailbox's read, a sendmsg of its
# own, and a 20 us linger timer after it (another wake-up). Changed: a
# send made on a link's own I/O thread during a round of events waits for
# the round's end, and each link then writes what the round queued in one
# call and goes idle at once (no linger: the answers of a round are no
# stream). After (same probe, 15.2k writes/s): node 1 22.6 us a write
# (messaging thread 10.7, workers 11.8), 0.30 switches and 1.6 calls;
# its messaging thread's readv 0.40, sendmsg 0.37, epoll 0.38, eventfd
# 0.01 a write. Old and new daemon alternating, syscall counts over 5 s on
# node 1 (two pairs, load 13-17): CPU a write 30.3 and 30.9 us old, 26.8
# and 24.8 new; switches 1.21 and 0.48 old, 0.66 and 0.27 new; sendmsg
# 0.23/0.32 old, 0.18/0.15 new; eventfd writes 0.47/0.16 old, 0.25/0.05
# new. The whole figure (CPU of the three daemons and the stand-in a
# write): 2 pairs of 2 rounds of 8 s at 14-20k IOPS, old 104/116/126 us,
# new 90/101/106 (min/median/max); 6 pairs at 19-24k IOPS, old
# 74/84/128, new 75/84/117 against fio's 7.2-12.8: at those rates the
# old road already gathered most answers (the I/O thread's stream path),
# and the rounds moved nowhere. Also: a sync's walks over its buffers
# load them eight ahead (writeback_list::sync was 1.5% of node 1's
# samples, nearly all the first load of each buffer).
# Top symbols of node 1 by self time (perf record -g, 4 s) before: the
# wake-up's interrupt re-enable 5.2%, rep_movs_alternative 4.5%, the
# timestamp map's bucket walk 3.7%, range_index::first_ending_after 3.6%,
# finish_task_switch 3.3%, Adler-32 2.9%, memmove (the decoder's staging
# copy) 2.1%, _raw_spin_unlock_irq 1.8%, ext4_es_lookup_extent 1.6%,
# _int_malloc 1.3%, Checksum::calculate_block 1.2%, xas_load 1.2%,
# urcu_qsbr_thread_online 1.1%, msg_object_alloc 1.1%, pthread_mutex_lock
# 1.0%; after: the timestamp map 5.2%, rep_movs_alternative 3.9%, the
# interrupt re-enable 3.7%, Adler-32 3.7%, first_ending_after 3.7%,
# finish_task_switch 2.4%, _raw_spin_unlock_irq 2.1%, memmove 2.0%,
# Checksum::calculate_block 2.0%, msg_object_alloc 1.7%,
# writeback_list::sync 1.5%, xas_load 1.4%, req_pool::alloc 1.3%,
# ext4_es_lookup_extent 1.3%, ext4_block_write_begin 1.1%. What is left
# of a target's write: the TCP receive of the write and send of its answer
# on loopback (a sendmsg also runs the receiver's softirq and its
# wake-up), the buffered pwritev and the file's sync with ext4's page
# work (18% of node 1), the writeback's checksum check of every block
# (writeback_flush_checksum, 5.7%), the timestamp map (a node-based hash
# map of every block written: three cache misses a lookup, three lookups a
# write) and the volume cache's index, each a few per cent. The map's
# checkpoint walks it in steps while inserts and erases go on, which an
# open-addressing table that moves entries on erase would break; replacing
# it needs a walk that survives that.
# Node 0's wake-ups and locks (randwrite; perf record of node 0's
# switches, and of its futex calls with DWARF stacks, over 2-3 s, load
# 13-20): 54% of its switches are workers going back to epoll_wait, 23%
# the messaging thread's epoll_pwait2, 10% preemptions as a system call
# returns (right after a sendmsg or an eventfd write wakes someone), 6%
# reschedule interrupts, 5% futex waits. Its 0.5-0.8 futex calls a write
# are mutexes the coordinator's writes of one volume share: the request
# scheduler's (32% of them), the volume cache's add at the answer (20%),
# the timestamps' update (13%), the volume's byte-range lock map at its
# acquire and release (20%), and 3-5% the worker pool's lock_, which a
# poll of the shared set held across its epoll_wait (the write-done
# machines' high-priority queue waited on that system call). Changed: the
# poll takes a lock of its own (the removal of a poll item takes it before
# lock_, so an event taken before a removal is still marked before the
# removal looks), and a poll runs in a wake batch, so that a driver read's
# requests wake one worker per few requests when the poll ends (the
# polling worker counted busy) instead of one each at once.
# The lock's share was under 0.05 futex calls a write: the change moves
# nothing these rounds can see (CPU a write of the three daemons and the
# stand-in, with it and without the spin below, 3 rounds of 8 s at load
# 12-17: 113.7/115.5/130.1 us against fio's 11.1-19.5).
# Old daemon against the change with the spin below, alternating, 3 pairs
# of 8-s rounds (load 17-21, fio 4,767-7,989 IOPS a copy): CPU a write
# old 83.5/93.8/94.7 us, new 87.5/90.5/104.3 (min/median/max) against
# fio's 10.2-12.8 us: ratio old 7.4/8.0/8.8, new 6.8/8.9/9.8 [<= 4].
# Node 0 (perf stat per thread, 4 s of each round): old 57-69 us,
# 1.45-1.50 switches, 6.2-6.4 system calls and 0.84-1.03 worker
# epoll_waits a write; new 54-78 us, 0.89-1.72 switches, 5.0-7.3 calls,
# 0.51-1.02 epoll_waits.
# Tried and left out: (1) a worker that has run items spins up to 10 us
# (one at a time, producers claiming it first) before it sleeps: in 2 of
# 3 pairs it cut node 0's switches a write by a fifth to two fifths, but
# the spin was 5.3% of node 0's samples (perf record, 3 s) while the
# wake-up and switch symbols it spared fell by 1.2 points (the interrupt
# re-enables and finish_task_switch 13.0% old, 11.9% new): at 10-20k
# writes a second the next item comes too late too often. (2) The worker
# woken by the shared set keeping the poll role while it runs what it
# read (readiness meanwhile found at its next wait without a sleep): one
# pair showed nothing, and a holder inside a long item that is not a
# blocking call leaves the driver unwatched, where the hand-off lets an
# idle worker watch it.
# Top symbols of node 0 by self time (perf record, 3 s of randwrite, old
# daemon): _raw_spin_unlock_irqrestore 4.8%, finish_task_switch 4.6%,
# rep_movs_alternative 4.0%, _raw_spin_unlock_irq 3.6%,
# pthread_mutex_lock 2.7%, range_index::first_ending_after 2.6%, the
# timestamp map's bucket walk 2.1%, brlock_map::acquire_locked 2.0%,
# Adler-32 1.6%, irqentry_exit_to_user_mode 1.4%, brlock_map::find 1.4%,
# StateMachine::send_event_impl 1.3%, WriteDoneHandler::apply 1.2%,
# msg_object_alloc 1.2%, StateMachine::run_events 1.0%. What is left of
# randwrite_cpu on node 0 is about one and a half switches a write (each
# with its interrupt re-enables: a tenth of node 0's samples) and the
# volume-wide locks above; fewer of either needs fewer hand-offs between
# threads a write, not a cheaper hand-off.
# Node 0's volume-wide locks (randwrite; perf record of node 0's futex
# calls with DWARF stacks over 2 s, every 4th call, load 18-21): of its
# futex calls, the timer wheel's lock and its thread's condition 25%, the
# volume's byte-range lock map 19% (the release at the end of each write's
# wait for its replicas' flush and the acquire of its pieces: the map holds
# the lock of every write in flight until then, thousands, so each
# operation is a walk of a deep tree), the volume cache's add as a write is
# answered 8% (the coordinator's) and 9% (node 0's replica's), the
# timestamp map 8%, the request scheduler 2-3% (one hold per record a
# driver read queued), the device's active-request table 1%. Changed: the
# byte-range lock map and the coordinator's volume cache keep their entries
# in 16 shards by 1 MiB region, each under a mutex of its own (a lock or
# buffer over a region boundary is cut into a piece per region); a read or
# write lock holds only the shards of its range, while every step of a
# resync (resync locks, locks that stepped aside, downgrade, upgrade) holds
# all of them, so the order of the locks and the resync's passing rules are
# those of one mutex; and the driver's channel queues a read's records in
# one hold of the scheduler's lock. Overlapping writes still meet in one
# shard's queue, in arrival order; a read still sees every cached write it
# overlaps (the cache's operations hold all the shards of their range).
# Old and new daemon alternating (storage_road randwrite from copies of
# both builds, perf stat on node 0 over each volume run; 5-6 pairs of 2
# rounds of 8 s, load 19-24, the disk shared with other helpers' benches:
# fio 600-7,682 IOPS a copy), min/median/max of the rounds:
#   node 0 futex calls a write   old 0.089/0.184/0.599, new 0.073/0.095/0.310
#   node 0 switches a write      old 0.92/1.40/2.51,    new 0.84/1.20/1.61
#   node 0 CPU a write           old 35.5/48.5/68.3 us, new 39.2/43.4/56.1 us
#   randwrite_cpu (all, us)      old 73.0/94.3/128.0,   new 73.4/87.5/106.3
#                                (fio 9.3-20.5 us a write)
#   randwrite IOPS               old 8,150/12,104/24,375, new 11,417/13,919/21,076
# A first set on the earlier main (3 pairs, load 17-21): futex calls a write
# old 0.090/0.126/0.235, new 0.051/0.075/0.133; node 0's CPU a write
# 39.4/42.4/49.6 against 39.3/42.6/46.2 us. The futex calls were a few per
# cent of node 0's CPU at most: a write's cost there is its hand-offs
# between threads (about one switch a write), not the locks' waits.
# The timer wheel and the writeback pacer (randwrite; uprobes on the
# wheel's add, del and pass, perf stat per thread and perf record of node
# 0's futex calls with DWARF stacks, load 23-31): no request arms a wheel
# timer; 0.003-0.006 arms a write (the write-done batchers' 20 ms idle
# flushes and the periodic timers), no disarm, a pass every 0.003-0.006
# writes. The futex calls charged to the wheel were its thread's own
# sleeps (0.009 a write) and the writeback pacer's, which had left the
# wheel for a thread of its own: its condition's waits, the writers' arms
# that woke it (an arm after a pass always found it asleep without a
# deadline, woke it, and it slept again until the new one) and their
# waits on its lock, 37% of node 0's futex calls in all. Changed: the
# wheel's thread and the pacer sleep on a timerfd (runtime/deadline_alarm.h):
# an arm that moves the deadline earlier reprograms it (one system call,
# no wake-up), and the kernel wakes the sleeper when the time comes; the
# wheel keeps a bitmap of its occupied slots, so that a wake-up's scan for
# the next deadline and its pass visit only those instead of 1,024 list
# heads. Found on the way: a timer armed already due while a pass ran the
# callbacks of its slot (by a callback, or by another thread meanwhile)
# went into that slot after the pass had taken it, and fired a whole turn
# (10.24 s) later; it now goes to the next slot. Old and new daemon
# alternating (storage_road randwrite from copies of both builds, 3 pairs of
# 2 rounds of 8 s, perf stat of node 0 over 4 s of each round; load 24-31,
# fio 426-7,064 IOPS a copy), min/median/max of 6 rounds:
#   node 0 futex calls a write  old 0.083/0.115/0.347, new 0.040/0.054/0.085
#   the pacer's futex calls     old 0.029/0.036/0.051, new 0/0.00001/0.00004
#   the wheel's futex calls     old 0.006/0.009/0.012, new 0.00002/0.0001/0.0002
#   the pacer's switches        old 0.017/0.020/0.027, new 0.008/0.009/0.010
#   the pacer's CPU a write     old 0.22/0.32/0.38 us, new 0.15/0.17/0.26 us
#   the wheel's CPU a write     old 0.11/0.13/0.21 us, new 0.10/0.12/0.16 us
#   node 0 CPU a write          old 44.9/50.0/62.7 us, new 44.2/47.3/51.6 us
#   randwrite_cpu (all, us)     old 88.6/99.0/124.3, new 85.3/93.5/103.3
#                               (fio 11.6-23.4 us a write)
# Both threads together were under 1 us of node 0's 45-60 us a write: the
# change takes them out of the futex profile, not a figure these rounds can
# tell apart. Node 0's futex calls after (perf record, 10 s, 3,470 calls):
# the timestamp map's insert 26% (+ write_done 3%, data_stable 3%), the
# replica's volume cache add 24%, the log's reserve and writev 12%, the
# request scheduler 5%; none from the wheel or the pacer. The map's lock
# is taken 2.2 times a write on node 0 (uprobes: insert 1.0, write_done
# 0.59, data_stable 0.64), at three moments of the write (the log record,
# the notice, the data's sync) that one hold cannot join; insert is the
# one that waits, as it holds the map's lock over the log's append (the
# log's record order must match the map's order for a block). At 0.05
# futex calls a write in all, the locks' waits are not where node 0's CPU
# goes.
# What the stalls waited on after pacing (a diagnostic build logging, on
# the three daemons, every target write that waited over 1 ms before its
# answer, with the step it waited in, and each pool's syncs and paces; 3
# rounds of 8 s of randwrite, load 9-15): every node's writeback memory
# (writeback_cache_mem, 256 MiB) was full all the time, 28-32 thousand 4
# KiB buffers queued behind the pools' writers, so that a new write was
# taken only as a pool's writer wrote a buffer out. The writers were paced
# by the timer wheel, whose 10 ms slots let a paced pool go every 10-20 ms,
# and the writer then took that stretch's share at once: the volume's
# writes came in bursts of the same period (gaps of 2 ms or more were
# 24-40% of the run; the target writes that waited, 70-80 ms on average,
# all waited for that memory). The long stalls were syncs that overran the
# pace's plan: three pools synced 14-15 MiB in ~200 ms each time, then
# all three at once took 607-646 ms for one (3.4x the estimate), their
# writers reached the whole limit at the plan's end and waited 80-160 ms
# for the sync to end; the volume's longest stall of that round (155 ms)
# was that wait on nodes 0 and 2. Changed: a paced pool is let go by a
# pacer thread of the writeback list as soon as its share has grown by a
# run (128 KiB; 0.5-10 ms), and the share grows as 1 - exp(-ran / plan)
# (the plan twice the estimate) instead of linearly to the whole limit at
# the plan's end: about the same share by the expected end (0.43 of the
# limit against 0.44), and an overrun slows the writers down instead of
# stopping them (0.73 of the limit at 2.5x the estimate, 0.92 at 5x).
# Old and new daemon alternating, 3 pairs of 2 rounds of 8 s (load 13-20,
# the disk shared with other helpers' benches: fio 282-7,681 IOPS a copy,
# its p99 12-283 ms), min/median/max of 6 rounds:
#   longest stall  old 26/737/3,776 ms, new 32/42/144 ms
#   p99            old 15.7/24.7/39.6 ms, new 10.5/15.9/147 ms
#   randwrite      old 5,554/12,932/20,212 IOPS, new 4,610/16,232/21,194
#   cpu a write    old 66.8/77.4/78.5 us, new 76.5/84.6/120.7 us (this
#                  change's tests ran beside the last rounds of both)
# The durable writes again (write_qd1, randwrite_d), traced with perf trace
# (every system call of the three daemons and node 0's stand-in) and perf
# probe (uprobes on the coordinator's and the targets' flush steps), on the
# bench's cluster and on one whose loop devices lie on a tmpfs (the same
# daemons and devices with no disk under them; load 7-20, the machine
# shared with five other helpers' builds and benches).
# write_qd1, one write and its flush on the tmpfs cluster (1.0 ms; fio's
# write plus fdatasync there 75-164 us): node 0's worker reads the driver's
# record, sends the copies and starts node 0's own log page write 105-155
# us after the record (the local copy runs on that worker right after the
# sends: it no longer waits for a remote answer); a target's messaging
# thread answers 25-154 us after it reads the write, and its worker starts
# the log page write 53-240 us after the wake-up; the log page writes took
# 70-470 us (an O_SYNC write to a loop device: its write and its flush);
# the data write follows 12-30 us after, the fdatasync 10-22 us after that,
# mostly on the same worker (137-238 us); a flush that arrives when all is
# stable is answered 70 us later, and one that waited answers 16-86 us
# after the sync, from the worker that ran it (no hand-off to another
# worker); node 0 answers the driver 3-100 us after the last answer. So
# 500-700 us of the 1.0 ms are the two device flushes in series, the rest
# wake-ups and trips at this load. On the disk (load 7-15, a fresh
# volume): the log page write p50 3.3 ms, the fdatasync p50 6.2-7.1 ms (the
# first write of a block in a sparse replica file also commits ext4's
# journal) against fio's 0.77 ms for write plus fdatasync; one log write
# and one fdatasync a durable write on every replica.
# randwrite_d (queue depth 32, a flush after each write), tmpfs cluster,
# 3,700-12,000 IOPS: a coordinator flush answers when its write barrier
# passes (every earlier write has its flush-done notices from every
# replica), p50 1.9-4.9 ms, right after the slowest replica's flush answer;
# a target flush spends all but a few us in its barrier until every write
# admitted before it has its data synced (p50 0.6-2.5 ms: up to two log
# batches, the data write, up to two syncs, since a sync that began before
# a write's data reached the file cannot count for it); the flush's trip
# from node 0 to a target's request took p50 0.3-0.6 ms behind the writes
# on the same link. Each target wrote 0.10-0.15 log batches and ran
# 0.08-0.14 fdatasyncs a write, the log busy 17-35% of the time and the
# pool's syncs 19-48%: the flushes do share their device flushes, and
# neither device is saturated there; the IOPS are 32 slots over the
# write's trip plus that flush. The volume ran 3,700-12,000 IOPS on tmpfs
# and 7,350-7,840 on the quiet disk (README): the disk's flushes are not
# what bounds it.
# Changed: a wait for the log's end (a flush's) made while a batch is being
# written joins the batch that follows it instead of starting a write
# beside it (the log's writes ran two at a time for 7-22% of them): 0.140-
# 0.145 log batches a write became 0.105-0.126, none beside another. Old
# and new daemon alternating, 1 round of 5 s each (load 17-33; min/median/
# max; the disk shared with other helpers' benches, fio's own figures
# moving 20-fold between rounds):
#   tmpfs, 7 pairs  randwrite_d  old 3,818/5,257/7,863 IOPS (ratio to fio
#                                0.35/0.67/2.30), new 2,950/4,402/6,919
#                                (0.47/0.73/1.12); fio 2,155-16,644
#   tmpfs, 3 pairs  write_qd1    old 638/655/919 us, new 685/781/908 us
#   disk, 6 pairs   randwrite_d  old 440/1,575/3,254 IOPS (fio 44-847),
#                                new 530/883/2,258 (fio 38-713)
#                   write_qd1    old 2.9/6.7/45.5 ms (fio 1.2-34.5),
#                                new 2.0/5.6/14.1 ms (fio 1.5-35.1)
# The volume's medians fell (tmpfs randwrite_d 5,257 to 4,402 IOPS) while
# its ratios to fio rose (0.67 to 0.73): these rounds cannot tell the
# change from the machine's load. What it saves is device writes of the
# log; a quiet run is to say whether that shows in the figures.
# The limit: a durable write on a replica that does not keep its data in
# the log costs two device flushes in series, the log page with its
# timestamps and then the replica file's sync, since the data may reach the
# file only once that commit is on disk (a crash between them would leave
# the new data under the old timestamp on this replica while another never
# got the write). fio pays one. The log and the pool are separate devices
# (a journal device), so one flush cannot serve both, and with the log in a
# file on the pool's file system the order would still need a flush between
# them. On the quiet run (README) fio's write plus fdatasync took 231 us;
# two of them are 462 us of the volume's 836, the other 374 us the trips,
# wake-ups and node 0's work around them: a ratio of 2 plus the trips is
# the floor of this order on this disk, and the aim of 1.5 needs a volume
# whose targets log its data (journal=1: one flush), which the defaults do
# not select.
# Not changed, measured: the flush's completion event did not wait for
# another worker here (the sync's worker ran it, 16 us), and node 0's own
# copy left right after the remote copies, not after the first answer.
# Node 0's hand-offs (TQ_ROAD_NODE0=1, and perf record of node 0's
# sched_switch and sched_wakeup events with their stacks over 3 s of
# write_qd1, about 800-1,000 writes each followed by its flush). Per write
# and flush, old daemon: workers went back to epoll_wait 6.3 times, the
# messaging thread woke a worker 2.6 times (every answer of the targets,
# and every batch of write-done notices or of their answers, went to a
# worker through the run queue or the high-priority queue), and workers
# were preempted right after a sendmsg 2.8 times (the woken receiver takes
# the processor); 3.4 times they waited for the disk (the local replica's
# log page write and pool sync), the messaging thread slept 3.6 times. By
# thread, node 0 made 22 switches a write and flush (workers 16, messaging
# thread 5.6) and 45 system calls; at queue depth 32, 0.94 switches a write
# (workers 0.71). Changed, the answers taken where they arrive: the
# messenger hands an answer over with send_event_on_receiver, and a
# machine idle there runs it on that thread when its state says the step
# is short and never waits: a write's good answers in send_requests (the
# count, the driver's answer at the quorum, the step to wait for its
# notices), a kernel flush's good answers, write-done batches of up to 16
# notices, and the answers to write-done batches. Answers received by a
# worker (one that owns the messenger for its own send) are queued as
# before, so no machine runs inside another's action; a status answer the
# driver has no room for is handed to a worker rather than waited for.
# This node's own copy of a write runs on the sending thread when it is
# the last copy sent (it is whenever this node leads the set's list)
# instead of being queued. The worker pool's wake count no longer takes a
# worker inside a blocking call for one that will take new items (an item
# queued behind a sync whose own item was already given back woke nobody
# while other workers slept; runtime/thread_pool_test.cpp replays it).
# Old (637cde8) and new daemon alternating, 2 pairs of 2 rounds of 5 s
# (randwrite then write_qd1, load 18-21, the disk shared with other
# helpers' benches), min/median/max of 4 rounds, node 0:
#   write_qd1 switches   old 21.8/22.1/25.2 a write+flush (workers
#                        16.0/16.3/17.3), new 16.4/18.0/22.2 (workers
#                        11.3/12.0/14.3)
#   write_qd1 syscalls   old 44.3/45.5/53.8, new 39.5/40.1/46.0
#   write_qd1 p50        old 1.34/1.92/8.71 ms, new 1.25/1.92/4.97 ms (fio
#                        0.73-15 ms in the same rounds: the disk's)
#   randwrite switches   old 0.83/0.94/1.21 a write (workers 0.62/0.71/
#                        0.94), new 0.74/0.81/0.91 (workers 0.50/0.54/0.64)
#   randwrite syscalls   old 4.48/4.70/5.08, new 4.47/4.66/4.88
#   randwrite cpu        node 0 old 34.8/38.9/42.0 us, new 37.2/40.7/42.9;
#                        all daemons and the stand-in old 63.9/72.9/81.4,
#                        new 75.1/77.0/82.9 (fio 9.3-16.4 us)
# perf of write_qd1 after: workers back to epoll_wait 4.7 times a write
# and flush, woken by the messaging thread 0.76 times (the write-done
# batches' answers, taken on the receiver since), preempted after a
# sendmsg 1.7 times; the disk waits (3.8) and the messaging thread's
# sleeps (3.5) as before. 3 more pairs with the batches' answers also on
# the receiver (new daemon on 5e1ddb3, old 637cde8; load 16-26, fio
# 618-4,916 IOPS a copy), randwrite, 6 rounds each: node 0 switches old
# 0.92/1.19/1.70 a write (workers 0.71/0.92/1.35), new 0.80/0.85/1.05
# (workers 0.53/0.59/0.77); system calls old 4.59/5.58/7.40, new
# 4.41/4.72/5.52; node 0 CPU old 39.3/51.1/65.8 us, new 35.3/42.1/51.9; all
# daemons old 72.2/93.0/110.5 us, new 68.2/79.8/96.5 (the write_qd1
# rounds of those pairs ran at 27-390 IOPS against fio's 24-226: the disk
# was another helper's). What is left at queue depth 1 is the disk's
# (the replica's log write and sync), the driver's and the peers' wake-ups
# of this node (a record, an answer: each wakes a sleeping thread), and
# wake-up preemption after sends on loopback; at queue depth 32 the
# answers were mostly gathered already (one worker woken per 8 items), so
# the CPU a write moved within the noise.
# What the writes waited on with the pacer (the same diagnostic build, also
# timing each write on node 0 from its send to the answers, and each
# target's answer; 2 rounds of 8 s, load 14-20): nodes 1 and 2 took nearly
# every write at once (140 and 2,900 of about 350,000 waited over 5 ms);
# node 0's own replica, the last of the chain a write travels (the
# coordinator sends it to one replica, which forwards it to the next, and
# each answers only once the rest of the chain has), waited in 9-13% of
# the writes for its writeback memory, 48 ms on average. Those waits came
# in stretches in which the memory let writes in about 48 at a time every
# 4-5 ms (a pacer step of 128 KiB of the pool's share); with a 32 KiB step,
# 7-8 at a time every 3-4 ms. The longest gaps of those rounds (17-28 ms)
# were writes whose chain took 28 ms while no replica held its request
# over 5 ms: the time went between the replicas, in the messaging threads'
# hops (three out and three back), on a machine at load 14-20 with 8
# processors.
# Tried and left out: that 32 KiB step, alone and with a share that grows
# in a straight line at the plan's speed to half the limit and only then
# ever more slowly (the old pace in a sync that ends near its estimate).
# Against the pacing above, alternating (min/median/max of the rounds):
#   3 cycles of 2 rounds of 8 s, load 12-20, fio 659-9,914 IOPS a copy:
#     longest stall  old 20/37/291 ms, 128 KiB 15/37/76, 32 KiB 11/34/376
#     p99            old 8.0/14.8/16.9 ms, 128 KiB 9.5/10.3/14.5,
#                    32 KiB 5.4/10.0/34.7
#     cpu a write    old 75/88/104 us, 128 KiB 78/96/120, 32 KiB 89/100/110
#   2 cycles, load 16-18, fio 2,750-7,368 IOPS a copy: longest stall
#     128 KiB 45/58/195 ms, line and tail 37/54/73; p99 10.2/11.3/18.0 ms
#     against 11.3/13.5/15.4; IOPS 13,404/18,030/19,865 against
#     16,005/17,443/20,344
# No difference these rounds can tell apart (another helper's bench held
# the disk through most of them: fio's own p99 9-117 ms).
# A pool's first sync was never paced (no sync had measured its speed):
# its writers ran to the limit at once and stopped there for the rest of
# it. In a run whose disk another helper's bench held (fio 429-575 IOPS a
# copy), the first syncs of nodes 0 and 2 took 1.4-1.6 s for 28-29 MB, the
# pools were suspended at their limit for 1.4-1.5 s and the volume's
# longest stall was 484 ms, 1.5 s into the run. Changed: before a sync
# has measured the pool, its sync is paced at the speed the limit is sized
# for (the limit in wb_target_sync_duration). The first round of a fresh
# cluster, before and after alternating (4 pairs of 8-s rounds, load 9-17,
# fio 903-14,992 IOPS a copy): longest stall 27/37/103 ms before (3 rounds:
# one run printed no round), 21/39/49 after; p99 10.7/11.2/13.9 ms against
# 8.3/9.5/13.7; IOPS 17,594/18,506/18,574 against 14,399/19,157/19,323.
# On a disk this fast the first sync is short and the stall it left was
# within the noise; the change matters when the disk is slow.
# 1 MiB writes after the other figures (seqwrite; the full run's 0.17-0.20
# against 0.45-0.77 alone). seqwrite before the other figures and again
# after each of them on one cluster (--order), 3 rounds of 5 s, load 9-35,
# the disk shared with other helpers' benches; volume IOPS (median of the
# rounds) and fio's in the same rounds:
#   first 276 (fio 873), after randwrite 280 (653), write_qd1 266 (377),
#   randwrite_d 271 (630), seqwrite_d 235 (315), randread 292 (478),
#   seqread 246 (320)
# and in the full run's order (randwrite first, into the sparse replica
# files; load 17-21) 196/246/251 against fio 386-421. Alone on a fresh
# cluster and at the end of the full order, alternating (2 pairs of 2
# rounds of 5 s, load 24-27; min/median/max of 4 rounds): alone 184/260/290
# IOPS (the lowest a cold first round) against fio's 276/507/585, ratio
# 0.41/0.57/0.67; after the full order 199/239/263 against fio's
# 385/573/596, ratio 0.35/0.43/0.63. No figure leaves the volume slower
# beyond the rounds' noise. The replicas are not fragmented by random writes into a
# sparse file (filefrag after randwrite: 2-3 extents a 256 MiB replica;
# ext4 places each block near its neighbours' extents), and fio's file
# state does not matter (fio's 1 MiB QD4 on a file it laid out itself and
# on the filled one, alternating, 5 pairs on a pool like the bench's:
# 270-443 against 244-683 IOPS). What moves the ratio is fio: its 1 MiB
# writes ran 1,055-1,609 IOPS in the quiet run and 267-945 here, while the
# volume ran 214-304 there and 175-320 here (the lowest a cold first
# round); the run noted above at 0.62 had fio at 281-306. Where a round's
# time went (TQ_ROAD_DISK=1, seqwrite alone, 3 rounds of 5 s, load 18-21):
# each node's pool device took 218-304 MB/s in 1.1 MiB requests at a
# queue of 9-16, busy 92-94%, and the disk under the run 773-910 MB/s,
# busy 96-100%; every pool synced nearly back to back (26-32 fdatasyncs of
# about 48 MB in 5 s, running 73-90% of the round, p50 131-144 ms); the
# volume did 295/304/340 IOPS against fio's 372/785/1,113 (fio's own round
# moved 514-520 MB/s at a queue of 14 in another run). Against fio's
# three copies at once on the same pools (direct, QD4 each; load 22-36)
# the volume did 238/270/292 IOPS against 113/150/167 a copy, and against
# three buffered copies with an fdatasync every 16 MiB 235/236/261 against
# 138/155/171: on a busy disk the volume is at the disk's limit for three
# copies, above fio's own. With no disk (the pools' loop devices on a
# tmpfs, load 15-22): 504-623 IOPS at 2.8-3.1 ms of CPU a write, p50
# 4.5-5.9 ms, p99 25-40 ms, the pools' syncs running only 23-30% of each
# round (42-50 of about 70 MB, p50 30-40 ms); at queue depth 16 625-687
# IOPS against 592-623 at 4, and with writeback_limited=0 (no dirty limit,
# no pacing; 2 pairs alternating) 503-605 against 545-569: there neither
# the pacing nor the queue depth holds the volume; what is left is the
# road's own work, 1.8 processors of the three daemons at that load (no
# thread over 28% of a processor, at a load that gives each runnable
# thread about a third of one). So the 0.20 of the quiet run is fio's
# 1.1-1.6 GB/s against a volume that did not rise with it (220 IOPS, 660
# MB/s of the disk for three copies, while its quiet seqread read 2.4
# GB/s): whether the pools' syncs were still back to back there, or the
# road's CPU bound, is for a quiet run with TQ_ROAD_DISK=1 to show.
# seqwrite_d (TQ_ROAD_DISK=1, 3 rounds of 5 s, load 14-20): 110/133/139
# IOPS against fio's 121/251/191; each pool 0.5 fdatasyncs a write (p50
# 4.0-7.0 ms) and each log 1.1 page writes a write, pools busy 36-52% and
# logs 31-42%, the disk 48-56% at a queue of 2.5; the volume's p50 26-34
# ms: the two device flushes in series of every durable write (see
# write_qd1 above) behind the 1 MiB write's own trip, not the disk's
# bandwidth.
# resync: the quiet runs put it at 0.045 s (before the sharded locks and
# cache, the writeback pacer and the log's joined waits), then 0.078 s,
# then 0.051-0.059 s (3.2 times the floor). The daemon of the first quiet
# run against today's, alternating from copies of both builds (256 MiB,
# 655 stale blocks; 10 pairs of runs of 3 rounds: storage_road --figure
# resync, resync_time.sh --trace, resync_time.sh --extras 0; load 17-37,
# the disk shared with other helpers' benches), resync seconds
# min/median/max: old 0.043/0.146/0.843, new 0.048/0.172/1.476 (30 rounds
# each); new / old of each pair's median 0.58/1.43/5.47 (new slower in 6
# of 10); resync / floor in the rounds that measured it old
# 0.94/3.46/24.1, new 1.38/3.02/12.6 (15 each). The traced rounds show the
# same steps in both builds: node 0's ranges are locked by 1-8 ms (every
# step holding all 16 shards costs nothing that shows), node 1 has taken
# every write in by 13-28 ms and has the data in its replica file 10-30 ms
# later (the log's page write first), and then the pool's sync of the
# stale blocks ends the resync (its flush notices, then 2-8 ms for the
# proposal to the control plane, and the quiescing flush). That sync is
# the whole spread: 25-300 ms in either build, 39-463 us a buffer, where
# the floor (the same number of scattered buffered writes and one
# fdatasync, in node 0's pool in the same round) took 16-181 ms. The
# quickest rounds of either build (0.048 s) had the data reach the file in
# several log batches and synced in a chain (39-42 us a buffer), the
# slowest one sync of all ~650 buffers after a log page write that took
# 17-267 ms. So no regression of the daemon shows; the 0.078 s is within
# the disk's spread. Left for a quiet run: why one sync of the stale
# blocks costs node 1 2-4 times the floor's fdatasync of as many blocks
# (bench/resync_time.sh's notes put the large folios that the fill leaves
# in node 1's page cache at about a third of that excess).
# The driver channel's system calls (randwrite; perf stat per thread over 3
# s of each round, node 0 and its stand-in, the writes counted by node 0's
# process_vm_readv; load 14-26, the disk shared with other helpers' benches:
# fio 269-6,394 IOPS a copy). Node 0's messaging thread made 1.06-1.16
# sendmsg a write, nearly all of them the 16-byte status replies it writes
# as the targets' answers reach a quorum (a reply each), and the stand-in
# 1.13-1.16 recv a write to take them one packet at a time, plus 0.24-0.28
# polls (a look ahead and the wait, each round) and 0.13-0.15 sends of
# records (7 records a packet): 1.4-1.6 system calls a write in the
# stand-in, 1.4-1.8 on node 0's messaging thread. Changed: the status
# replies a thread makes inside a wake batch (a messaging thread's round, a
# worker's item, a poll of the shared set) leave together when the batch
# ends, or before the thread blocks, in one sendmmsg: each is still a
# packet of its own, as the driver takes them, so the protocol is the same
# (a character device gets a write each, as before); the stand-in takes all
# the daemon has sent in one recvmmsg a round, and skips the look ahead
# while its log buffer is empty. Old and new alternating, 5 pairs of 2
# rounds of 8 s, min/median/max of the 10 rounds of each:
#   stand-in system calls a write   old 1.43/1.54/1.63, new 0.29/0.32/0.61
#   stand-in CPU a write            old 4.6/5.1/6.0 us, new 4.0/4.4/8.8
#   node 0 messaging thread: calls  old 1.41/1.50/1.76, new 0.52/0.61/1.58
#                            sendmsg old 1.06/1.11/1.16, new 0.12/0.14/0.29
#                            CPU    old 10.9/11.8/13.6 us, new 9.5/10.7/20.6
#   node 0 workers' CPU a write     old 29.8/32.5/36.9 us, new 30.6/35.4/80.8
#   node 0 (whole run) calls        old 4.60/4.89/5.91, new 3.72/3.90/5.75
#                      switches     old 0.79/0.96/1.46, new 0.76/0.94/1.66
#                      CPU          old 43.5/48.2/57.7 us, new 45.1/47.9/61.7
#   randwrite_cpu (all, us)         old 82/95/105, new 87/93/116 (fio
#                                   12.9-23.7 us a write; IOPS old
#                                   10.4-18.6k, new 8.1-18.8k)
# The maxima of the new side are one round at 8k writes/s on a loaded
# machine. Two system calls a write fewer over the channel's two ends (a
# call and its return cost well under a microsecond here, and the wake-ups
# they stood for were mostly gathered already: the stand-in sleeps about
# once in seven writes): 1-2 us a write, within the noise of the rounds.
# perf record -g over 3 s of a round each, old and new in turn (node 0 and
# its stand-in, load 13-16): the replies' share hardly moved, old
# Tqd::status_reply 3.2% of the samples and the stand-in's recv 2.6%, new
# sendmmsg 2.8% and recvmmsg 2.0%: what a reply costs is the kernel's work
# for each packet (its buffer, the queueing and the reader's wake-up check,
# sock_def_readable 2.0% old, 2.7% new), not the system call around it.
# Fewer packets would need replies that share one, which the driver's
# protocol (a message a reply) does not have.
# Node 0's switches and wake-ups after (perf record of sched_switch and
# sched_wakeup with stacks over 2 s, 20.4k writes/s, load 10-13): a
# write cost 0.28 workers' returns to epoll_wait, 0.10 messaging-thread
# waits, 0.05 workers preempted right after a TCP send and 0.04 the
# messaging thread right after its sendmmsg (the woken reader takes the
# processor), and the stand-in 0.09 waits in poll; of the wake-ups node 0
# made, 0.10 a write were workers woken when a poll of the shared set
# ended (the intake's hand-out: about one per packet of records, 9 records
# a packet), 0.04 by the messaging thread's rounds, 0.03 by workers' items,
# 0.02 the messaging thread woken for a worker's send, and 0.07 the
# stand-in woken by the replies (once in 15 writes).
# Durable writes with one device flush (write_qd1, randwrite_d): a
# replica that does not log its data paid the log's commit and then the
# file's sync in series, since its data may reach the file only once the
# commit is on disk; one that logs its data (journal=1) pays the commit
# alone, but the defaults do not select it. Logging the data write by
# write is not safe on its own: the replay writes a logged record back
# unless a fsync_done record lists it, so a write whose data goes straight
# to the file must not follow, in the log, older logged data of its blocks
# that is not yet listed (a crash would write the older data over it).
# The log-data switch keeps that order (it waits for every write before it
# to be stable and listed, and holds writes and flushes meanwhile).
# Changed: a multi-node flush that comes within 100 ms of the replica's
# previous one, with at most 256 KiB written between them, switches the
# replica to logged data; a write that finds no flush in the last second
# switches it back; both through that switch. At start, every replica the
# replay loaded passes a switch to its volume's mode before its first
# write (the target crash rig, with a round whose flushes pause, lost a
# stable write without it: killed while it logged data for its flushes,
# restarted, it took writes without logged data before the replayed data
# was listed, and the next replay wrote that data over them). A target
# flush reads the mode once, before its barrier wait (a mode changed while
# it waited ended the process on an event its new road did not expect).
# Old (7b7f893) and new alternating, 3 rounds of 5 s a run, min/median/max
# of the per-round ratios (volume against fio in the same round):
#   disk held by another helper's bench (fio write+fdatasync p50 1.9-382
#   ms, QD32 9-251 IOPS), load 19-34, 2 pairs:
#     write_qd1    old 0.32/2.31/3.54 (p50 7.5/10.7/41.5 ms), new
#                  0.41/0.75/2.42 (1.7/4.4/278 ms) [<= 1.5]
#   the same disk later (fio p50 2.8-59 ms, 25-244 IOPS), load 24-31:
#     write_qd1    old 0.05/1.53/7.79, new 0.06/0.51/2.56
#     randwrite_d  old 273/788/1,637 IOPS, new 457/781/1,398
#   quieter (fio p50 0.79-7.5 ms, 183-2,480 IOPS), load 10-13, 2 pairs:
#     write_qd1    old 1.05/1.42/2.20 (p50 0.87/1.17/1.90 ms), new
#                  0.73/1.19/2.99 (0.75/1.24/22.5 ms)
#     randwrite_d  old 2,299/3,492/4,805 IOPS (2.90 of fio), new
#                  3,600/4,412/5,734 (2.32) [>= 1.0]
#   seqwrite_d (1 MiB writes: never switched) moved within the noise.
# A replica's calls during write_qd1 (strace -c of node 1 over 6 s, the
# disk quiet: fio p50 0.85 ms): old 1.76 pwritev and 0.87 fdatasync a
# write, p50 2.23 ms under strace; new 2.0 pwritev (the log's page, now
# with the 4 KiB of data, and the data's write to the file) and 0.97
# fdatasync, p50 1.49 ms. The device work a durable write is the same (two
# flushes, on two devices); what changed is that the answer waits for the
# log's alone, the file's sync running beside the next write's commit.
# What is left at queue depth 1 is that overlap's bound: a flush also
# waits until the previous write's data is stable (a logged write stays in
# the barrier until then, and a flush goes only once every earlier
# flush's generation has ended), so on a disk whose fdatasync is slower
# than its log write the pair still costs the sync.
# A target's CPU a write (randwrite; TQ_ROAD_NODES="0 1 2", perf record -g
# and perf stat --per-thread on node 1 over 4 s; load 16-33, the machine
# shared with five other helpers' builds and benches). Node 1 and node 2
# each take 20-22 us of CPU a write at the median (all daemons and the
# stand-in 87 us, fio 15-16 us a write), 0.25-0.40 switches, 1.2-1.3
# system calls and 0.07 futex calls a write. By thread on node 1: the
# messaging thread 26-32%, the workers 65-71%, the pacer 2%. Top symbols
# by self time: ext4_es_lookup_extent 5.7% (ext4's extent cache of the
# sparse replica file, with __es_insert_extent 1.3%),
# _raw_spin_unlock_irqrestore 4.1%, range_index::first_ending_after 3.8%
# (the replica's cache of writes not yet written back: thousands of
# buffers), finish_task_switch 3.7%, _raw_spin_unlock_irq 3.3%, the
# timestamp map 3.0% (std::unordered_map's bucket walk; with the rest of
# the map's code 3.4%), rep_movs_alternative 2.2%, Adler-32 1.6%,
# xas_load 1.4%, xas_find_marked 1.3%, filemap_get_folios_tag 1.2%,
# memmove 1.2%, urcu_qsbr_thread_online 1.1%, pthread_mutex_lock 1.0%.
# Changed: the timestamp map's table is a slab of entries that never move
# and an index of 8-byte slots (linear probing, the eight blocks of a 32
# KiB group homed in one cache line, the insert's lookup and insertion one
# probe, a run of blocks prefetching its slots four ahead); the
# checkpoint's scan in steps walks the slab, which inserts and erases
# between the steps leave in place. bench/target_ts_map_bench, old and new
# builds alternating (4 pairs, load 20-30, CPU time, medians of 5
# repetitions): a find of 256 consecutive blocks 2,764-2,845 ns old,
# 1,670-1,703 new; a 4 KiB write's three steps on a map of 256 Ki blocks
# filled in random order (the insert, the write-done notice 32 writes
# later, the stable mark 64 later) 447-472 ns old, 449-542 new. On node 1
# the map's symbols were 3.5% of the samples after (BlockTable::try_emplace
# 1.7%, done 0.7%, data_stable 0.6%) against 3.4%: a random block's lookup
# was not three misses in the node-based map but about two, as it is in the
# new one (the bucket points to the node before the block's first node,
# which the allocator placed right after it when the map filled), and the
# entry's own miss is left in both. Daemons alternating from copies of the
# builds, randwrite, 2 rounds of 6 s a run (min/median/max; A main, B with
# the replica's cache in 16 shards, D B and the new map; load 16-33, fio
# 10.4-21.3 us a write):
#   all daemons, cpu a write  A 68.6/87.7/102.7 us, B 67.5/87.0/100.3,
#                             D 78.4/89.4/102.4 (12, 12 and 6 rounds)
#   node 1, cpu a write       A 15.9/20.2/21.9 us, B 15.1/20.4/22.2,
#                             D 17.9/21.4/23.5
#   node 2, cpu a write       A 16.7/21.5/24.4 us, B 14.5/21.9/24.9,
#                             D 18.6/20.6/23.0
#   node 1 switches a write   A 0.17/0.25/0.56, B 0.18/0.27/0.46,
#                             D 0.18/0.38/0.56
#   node 1 futex calls        0.07 a write at the median in all three
#                             (0.06-0.11)
#   randwrite_cpu             A 3.75/5.50/6.26, B 4.25/5.69/9.04,
#                             D 4.57/6.49/8.83
# seqwrite after randwrite on one cluster (A and D, 2 pairs of 2 rounds):
# node 1 950-1,267 us a write old, 888-1,189 new; all daemons 3,537-4,294
# against 3,134-4,572. Neither change moves a target's CPU a write that
# these rounds can see: the replica cache's 16 shards had no lock waits to
# remove (0.07 futex calls a write before), and the new map gains on runs
# of blocks (reads, large writes), not on a 4 KiB write's single cold
# entry. What is left of a target's write is spread over the kernel's
# receive and send on loopback, the page cache and ext4's extent cache
# of the sparse replica file, the wake-ups, and our own map and cache
# lookups (3-4% each), each one or two cache misses of a structure that
# holds every block written or every write not yet written back.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
rounds=5
seconds=5
size=$((256 << 20))
base_port=${TQ_BENCH_BASE_PORT:-19800}
keep=0
order=0
figures=()
all=(randwrite write_qd1 randwrite_d seqwrite_d randread seqread seqwrite resync)
usage() {
  echo "usage: $0 [--build DIR] [--rounds N] [--seconds S] [--size BYTES] [--figure NAME]... [--order] [--base-port P] [--keep]" >&2
  echo "figures: ${all[*]} (randwrite_cpu, randwrite_p99, randwrite_gap: with randwrite)" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --figure) figures+=("$2"); shift 2 ;;
    --order) order=1; shift ;;
    --base-port) base_port=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) usage ;;
  esac
done
[ "$rounds" -ge 1 ] 2>/dev/null || usage
[ $((size % (1 << 20))) = 0 ] && [ "$size" -ge $((16 << 20)) ] || { echo "storage_road: --size: whole MiB, 16 MiB or more" >&2; exit 2; }
[ ${#figures[@]} = 0 ] && figures=("${all[@]}")
for i in "${!figures[@]}"; do
  case ${figures[$i]} in randwrite_cpu | randwrite_p99 | randwrite_gap) figures[$i]=randwrite ;; esac
  case " ${all[*]} " in *" ${figures[$i]} "*) ;; *) usage ;; esac
done
wants() { case " ${figures[*]} " in *" $1 "*) return 0 ;; esac; return 1; }
if [ "$order" = 0 ]; then
  named=("${figures[@]}")
  figures=()
  for f in "${all[@]}"; do case " ${named[*]} " in *" $f "*) figures+=("$f") ;; esac; done
fi
if [ "$(id -u)" != 0 ]; then
  echo "storage_road: needs root (mount namespaces and loop devices)" >&2
  exit 77
fi
command -v fio >/dev/null || { echo "storage_road: fio missing" >&2; exit 77; }
for p in "$build/tools/tq-cluster" "$build/tools/tq-cp" "$build/tools/tq-kdrv" "$build/control/tqd"; do
  [ -x "$p" ] || { echo "storage_road: $p missing; build first" >&2; exit 1; }
done
loadavg() { cut -d' ' -f1 /proc/loadavg; }

run=$(mktemp -d /tmp/tq-road-XXXXXX)
table=$run/table
: >"$table"
cp_pid=
cluster=0
stop_cluster() {
  exec 9>&- 2>/dev/null || true
  [ -n "$cp_pid" ] && wait "$cp_pid" 2>/dev/null || true
  cp_pid=
  [ "$cluster" = 1 ] && "$build/tools/tq-cluster" stop --run-dir "$run" >/dev/null 2>&1 || true
  cluster=0
}
cleanup() {
  stop_cluster
  if [ "$keep" = 0 ]; then rm -rf "$run"; else echo "run directory kept: $run"; fi
}
trap cleanup EXIT

# min/median/max of a column of numbers.
stats() {
  sort -g | awk '{ v[NR] = $1 } END { if (!NR) { print "0 0 0"; exit }
                                      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
                                      printf "%s %s %s\n", v[1], m, v[NR] }'
}
median() { stats | cut -d' ' -f2; }
# A table row: figure volume baseline ratio vol_cpu_us base_cpu_us vol_p50 vol_p99 base_p50 base_p99 load0 load1
row() { echo "$*" >>"$table"; }

# The cluster, unless only the resync figure is asked for.
need_cluster=0
for f in "${figures[@]}"; do [ "$f" != resync ] && need_cluster=1; done
if [ "$need_cluster" = 1 ]; then
  cluster=1
  "$build/tools/tq-cluster" start --run-dir "$run" --nodes 3 --base-port "$base_port" ${TQ_ROAD_CLUSTER_ARGS:-} >"$run/cluster.out"
  . "$top/bench/loop_direct_io.sh"
  loop_direct_io "$run" storage_road || exit 1
  mkfifo "$run/cp.stdin"
  # shellcheck disable=SC2086  # word list
  TQ_CLUSTER_DIR=$run "$build/tools/tq-cp" --stdin ${TQ_ROAD_CP_ARGS:-} <"$run/cp.stdin" >"$run/cp.out" 2>&1 &
  cp_pid=$!
  exec 9>"$run/cp.stdin"
  bench=storage_road
  . "$top/bench/lib_cluster.sh"
  for s in "init_check all" "init all expect=0" "await_ready all 60000" "node_up all" \
           "volume_create all 5 $size replicas=3 mount=0 ${TQ_ROAD_VOLUME_ARGS:-}expect=0" \
           "volume_create all 6 $size replicas=3 mount=0 ${TQ_ROAD_VOLUME_ARGS:-}expect=0"; do
    cp_step "$s"
  done
  sock=$run/node0/kdrv.sock
  for _ in $(seq 1 300); do
    [ "$("$build/tools/tq-kdrv" client --local "$sock" list 2>/dev/null | grep -c '^minor')" = 2 ] && break
    sleep 0.1
  done
  # Every set of both volumes clean: a read then reads one replica.
  for v in 5 6; do wait_volume_clean "$v" >/dev/null; done
  pids=()
  pools=()
  for n in 0 1 2; do
    pids+=("$(cat "$run/node$n/tqd.pid")")
    pools+=("$run/node$n/data/$n")
    mountpoint -q "${pools[$n]}" || { echo "storage_road: no pool mounted on ${pools[$n]}" >&2; exit 1; }
  done
  kdrv_pid=$(pgrep -f -- "--local $sock" | head -1)
  [ -n "$kdrv_pid" ] || { echo "storage_road: node 0's driver stand-in not found" >&2; exit 1; }
  local_file=${pools[0]}/bench.local
  replicas=("${pools[0]}/5/tqdev" "${pools[1]}/5/tqdev" "${pools[2]}/5/tqdev")
fi

# CPU time (ns) of the given processes so far: utime + stime of each.
cpu_ns() {
  local tck
  tck=$(getconf CLK_TCK)
  for pid in "$@"; do cat "/proc/$pid/stat"; done |
    awk -v tck="$tck" '{ sub(/^.*\) /, ""); s += $12 + $13 } END { printf "%.0f\n", s * 1e9 / tck }'
}
# "iops p50_us p99_us gap_max_us ios" of a load generator run; fails on an
# error or a block read back wrong.
gen_result() {
  awk '/^load: ios=/ {
      for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      if (v["errors"] + 0 > 0 || v["verify_failures"] + 0 > 0) {
        print "errors " v["errors"] " verify_failures " v["verify_failures"] > "/dev/stderr"; exit 1 }
      printf "%s %s %s %s %s\n", v["iops"], v["p50_us"], v["p99_us"], v["gap_max_us"], v["ios"]; found = 1 }
    END { if (!found) exit 1 }' "$1"
}
# "iops_per_job p50_us p99_us cpu_us_per_io" from fio's JSON: IOPS per job
# (the jobs' sum / their number), the slowest job's percentiles (with
# fdatasync, the write's plus its sync's), CPU per I/O over all jobs.
fio_result() {
  python3 - "$1" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
iops = ios = cpu = p50 = p99 = 0.0
for j in d["jobs"]:
    for k in ("read", "write"):
        s = j[k]
        if not s["total_ios"]:
            continue
        iops += s["iops"]
        ios += s["total_ios"]
        pc = s["clat_ns"].get("percentile", {})
        a50, a99 = pc.get("50.000000", 0), pc.get("99.000000", 0)
        sy = j.get("sync", {}).get("lat_ns", {})
        if sy.get("N", sy.get("total_ios", 0)):
            sp = sy.get("percentile", {})
            a50 += sp.get("50.000000", 0)
            a99 += sp.get("99.000000", 0)
        p50, p99 = max(p50, a50 / 1e3), max(p99, a99 / 1e3)
    cpu += (j["usr_cpu"] + j["sys_cpu"]) / 100.0 * j["job_runtime"] / 1e3
n = len(d["jobs"])
print("%.0f %.0f %.0f %.1f" % (iops / n, p50, p99, cpu * 1e6 / ios if ios else 0))
EOF
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }'; }
# "workers io other" context switches so far of a process's threads, by the
# threads' names (worker-N, zmtp-io-N, the rest).
switches() {
  local t
  for t in /proc/"$1"/task/*; do
    printf "%s " "$(cat "$t/comm" 2>/dev/null)"
    awk '/^(non)?voluntary_ctxt_switches/ { s += $2 } END { print s + 0 }' "$t/status" 2>/dev/null || echo 0
  done | awk '{ if ($1 ~ /^worker-/) w += $2; else if ($1 ~ /^zmtp-io/) i += $2; else o += $2 }
              END { printf "%d %d %d\n", w, i, o }'
}
# The nodes' probe around one volume run (TQ_ROAD_NODE0=1: node 0;
# TQ_ROAD_NODES="0 1 2": those nodes): nodes_begin, the run, nodes_end IOS
# prints a line a node (node 0's with its stand-in's switches).
probe_nodes() {
  if [ -n "${TQ_ROAD_NODES:-}" ]; then echo "$TQ_ROAD_NODES"; elif [ "${TQ_ROAD_NODE0:-0}" = 1 ]; then echo 0; fi
}
nodes_begin() {
  local n
  declare -gA pn_cpu pn_cs pn_perf
  for n in $(probe_nodes); do
    pn_cpu[$n]=$(cpu_ns "${pids[$n]}")
    pn_cs[$n]=$(switches "${pids[$n]}")
    pn_perf[$n]=
    if command -v perf >/dev/null; then
      perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_futex -p "${pids[$n]}" -o "$run/node$n.perf" \
        2>/dev/null &
      pn_perf[$n]=$!
    fi
  done
  n0_kcs=$(switches "$kdrv_pid")
}
nodes_end() {
  local ios=$1 n cpu cs kcs sys fut
  kcs=$(switches "$kdrv_pid")
  for n in $(probe_nodes); do
    cpu=$(cpu_ns "${pids[$n]}")
    cs=$(switches "${pids[$n]}")
    sys=0 fut=0
    if [ -n "${pn_perf[$n]}" ]; then
      kill -INT "${pn_perf[$n]}" 2>/dev/null || true
      wait "${pn_perf[$n]}" 2>/dev/null || true
      sys=$(awk -F, '/raw_syscalls:sys_enter/ { print $1 + 0 }' "$run/node$n.perf" 2>/dev/null)
      fut=$(awk -F, '/sys_enter_futex/ { print $1 + 0 }' "$run/node$n.perf" 2>/dev/null)
    fi
    echo "${pn_cpu[$n]} $cpu ${pn_cs[$n]} $cs $n0_kcs $kcs ${sys:-0} $ios $n ${fut:-0}" | awk '{
        n = $16 > 0 ? $16 : 1
        printf "    node%d: cpu_us/io=%.1f cs/io=%.3f (workers %.3f io %.3f other %.3f) syscalls/io=%.2f futex/io=%.3f",
          $17, ($2 - $1) / 1e3 / n, ($6 + $7 + $8 - $3 - $4 - $5) / n, ($6 - $3) / n, ($7 - $4) / n, ($8 - $5) / n,
          $15 / n, $18 / n
        if ($17 == 0) printf " kdrv_cs/io=%.3f", ($12 + $13 + $14 - $9 - $10 - $11) / n
        printf "\n" }'
  done
}
# The disk probe around one volume run (TQ_ROAD_DISK=1): disk_begin, the
# run, disk_end prints the lines.
disk_devs() { # "NAME LABEL" of each node's pool and log devices and of the disk under the run
  local n d k
  for n in 0 1 2; do
    for k in pool log; do
      d=$(losetup -l -n -O NAME,BACK-FILE | awk -v f="$run/node$n/storage/$k.img" '$2 == f { print $1 }')
      [ -n "$d" ] && echo "${d#/dev/} $k$n"
    done
  done
  d=$(findmnt -n -o SOURCE --target "$run" 2>/dev/null)
  d=$(lsblk -n -o PKNAME "$d" 2>/dev/null | head -1)
  [ -z "$d" ] && d=$(findmnt -n -o SOURCE --target "$run" 2>/dev/null) && d=${d#/dev/}
  [ -n "$d" ] && echo "$d disk"
}
disk_begin() {
  [ "${TQ_ROAD_DISK:-0}" = 1 ] || return 0
  local n
  disk_list=$(disk_devs)
  disk_t0=$(date +%s.%N)
  cp /proc/diskstats "$run/diskstats.0"
  disk_perfs=()
  if command -v perf >/dev/null; then
    for n in 0 1 2; do
      perf record -q -o "$run/syncs.$n.data" -e syscalls:sys_enter_fdatasync,syscalls:sys_exit_fdatasync \
        -e syscalls:sys_enter_syncfs,syscalls:sys_exit_syncfs -p "${pids[$n]}" >/dev/null 2>&1 &
      disk_perfs+=($!)
    done
  fi
}
disk_end() {
  [ "${TQ_ROAD_DISK:-0}" = 1 ] || return 0
  local t1 p
  t1=$(date +%s.%N)
  cp /proc/diskstats "$run/diskstats.1"
  for p in "${disk_perfs[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${disk_perfs[@]}"; do wait "$p" 2>/dev/null || true; done
  for p in 0 1 2; do
    [ -f "$run/syncs.$p.data" ] && perf script -i "$run/syncs.$p.data" -F tid,time,event >"$run/syncs.$p" 2>/dev/null
    rm -f "$run/syncs.$p.data"
  done
  python3 - "$run" "$disk_t0" "$t1" "$disk_list" <<'EOF'
import re, sys
run, t0, t1, devs = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4].split("\n")
dt = t1 - t0
def stats(f):
    # writes, sectors written, busy ms, weighted ms by device name
    return {p[2]: (int(p[7]), int(p[9]), int(p[12]), int(p[13])) for p in (l.split() for l in open(f)) if len(p) >= 14}
a, b = stats(run + "/diskstats.0"), stats(run + "/diskstats.1")
for d in devs:
    if not d.strip():
        continue
    name, label = d.split()
    if name not in a or name not in b:
        continue
    w, sec, busy, wt = (y - x for x, y in zip(a[name], b[name]))
    print("    disk %s (%s): %.0f MB/s written, %.0f w/s of %.0f KiB, queue %.1f, busy %.0f%%" %
          (label, name, sec * 512 / dt / 1e6, w / dt, sec * 512 / max(w, 1) / 1024, wt / 1e3 / dt, busy / 10 / dt))
for n in range(3):
    durs, entered = [], {}
    try:
        lines = open("%s/syncs.%d" % (run, n)).read().splitlines()
    except OSError:
        continue
    # "TID TIME: syscalls:sys_enter_fdatasync:" and its sys_exit on the same thread.
    for l in lines:
        m = re.match(r"\s*(\d+)\s+([0-9.]+):\s+syscalls:sys_(enter|exit)_", l)
        if not m:
            continue
        tid, t = m.group(1), float(m.group(2))
        if m.group(3) == "enter":
            entered[tid] = t
        elif tid in entered:
            durs.append(t - entered.pop(tid))
    durs.sort()
    if durs:
        print("    syncs node%d: %d, running %.0f%% of the round, p50 %.1f ms, longest %.1f ms" %
              (n, len(durs), sum(durs) * 100 / dt, durs[len(durs) // 2] * 1e3, durs[-1] * 1e3))
EOF
}
# The replica files' pages, so that reads reach the disk.
drop_pages() {
  python3 - "$@" <<'EOF'
import os, sys
for p in sys.argv[1:]:
    fd = os.open(p, os.O_RDONLY)
    os.fdatasync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
EOF
}
fio_base=(--ioengine=libaio --direct=1 --size="$size" --time_based --runtime="$seconds" --randrepeat=0
          --norandommap --output-format=json)
vol_load() { # VOLUME OUT ARGS...: a load generator run on the volume, inside the stand-in
  local vol=$1 out=$2
  shift 2
  # shellcheck disable=SC2086  # word list
  "$build/tools/tq-kdrv" load --in-driver --local "$sock" --volume "$vol" --seconds "$seconds" --size "$size" "$@" ${TQ_ROAD_LOAD_ARGS:-} \
    >"$out" 2>&1 || { echo "storage_road: load run failed:" >&2; cat "$out" >&2; exit 1; }
}

# Reads read the fill's stamps (every block of volume 5 and of the local
# file written once; the stamps checked by --expect-written).
if wants randread || wants seqread; then
  # One slot: its requests go through the region in order, each block once.
  "$build/tools/tq-kdrv" load --local "$sock" --volume 5 --qd 1 --bs 1048576 --rw seq --read-pct 0 \
    --count $((size >> 20)) --size "$size" >"$run/fill.out" 2>&1 || { cat "$run/fill.out" >&2; exit 1; }
  gen_result "$run/fill.out" >/dev/null || { cat "$run/fill.out" >&2; exit 1; }
  fio --name=fill --filename="$local_file" --size="$size" --ioengine=libaio --direct=1 --rw=write --bs=1M \
    --iodepth=4 --output-format=json >"$run/fill.json"
fi

# One figure over the rounds: FIGURE "VOLUME LOAD ARGS" "FIO ARGS" [drop].
# Per round the volume's run, then fio's; the columns of each round go to
# $run/NAME.rounds.
figure_rounds() {
  local name=$1 vol_args=$2 fio_args=$3 drop=${4:-}
  local l0 r vi vp50 vp99 vgap vios fi fp50 fp99 fcpu c0 c1 vol
  l0=$(loadavg)
  : >"$run/$name.rounds"
  for r in $(seq 1 "$rounds"); do
    vol=6
    [ -n "$drop" ] && { vol=5; drop_pages "${replicas[@]}" "$local_file"; }
    c0=$(cpu_ns "${pids[@]}" "$kdrv_pid")
    nodes_begin
    disk_begin
    # shellcheck disable=SC2086  # word lists
    vol_load "$vol" "$run/$name.vol.$r" $vol_args
    disk_end
    c1=$(cpu_ns "${pids[@]}" "$kdrv_pid")
    read -r vi vp50 vp99 vgap vios < <(gen_result "$run/$name.vol.$r") || { cat "$run/$name.vol.$r" >&2; exit 1; }
    nodes_end "$vios"
    [ -n "$drop" ] && drop_pages "$local_file"
    # shellcheck disable=SC2086
    fio "${fio_base[@]}" $fio_args >"$run/$name.fio.$r.json"
    read -r fi fp50 fp99 fcpu < <(fio_result "$run/$name.fio.$r.json")
    awk -v vi="$vi" -v fi="$fi" -v c="$((c1 - c0))" -v n="$vios" -v vp50="$vp50" -v vp99="$vp99" -v vgap="$vgap" \
      -v fp50="$fp50" -v fp99="$fp99" -v fcpu="$fcpu" \
      'BEGIN { printf "%s %s %.1f %s %s %s %s %s %s %s\n", vi, fi, n ? c / 1e3 / n : 0, fcpu, vp50, vp99, vgap, fp50, fp99, (fi > 0 ? vi / fi : 0) }' \
      >>"$run/$name.rounds"
    printf "  %s round %d: volume iops=%s p50_us=%s p99_us=%s gap_max_us=%s cpu_us/io=%s | fio iops=%s p50_us=%s p99_us=%s cpu_us/io=%s\n" \
      "$name" "$r" "$vi" "$vp50" "$vp99" "$vgap" "$(tail -1 "$run/$name.rounds" | cut -d' ' -f3)" "$fi" "$fp50" "$fp99" "$fcpu"
  done
  echo "$l0 $(loadavg)" >"$run/$name.load"
}
col() { cut -d' ' -f"$2" "$run/$1.rounds" | median; }
per_round_ratio() { awk -v a="$2" -v b="$3" '{ printf "%.4f\n", ($b > 0 ? $a / $b : 0) }' "$run/$1.rounds" | median; }
# A table row from a figure's rounds: NAME VOLUME_COL BASE_COL RATIO
row_of() {
  local name=$1 src=$2 vcol=$3 bcol=$4 rt=$5
  row "$name" "$(col "$src" "$vcol")" "$(col "$src" "$bcol")" "$rt" "$(col "$src" 3)" "$(col "$src" 4)" \
    "$(col "$src" 5)" "$(col "$src" 6)" "$(col "$src" 8)" "$(col "$src" 9)" $(cat "$run/$src.load")
}

# One run of a figure on the cluster; a figure's second run is NAME.2.
declare -A runs=()
run_figure() {
  local name=$1 label suffix=
  runs[$name]=$((${runs[$name]:-0} + 1))
  [ "${runs[$name]}" -gt 1 ] && suffix=.${runs[$name]}
  label=$name$suffix
  case $name in
    randwrite)
      echo "$label: 4 KiB random writes QD32, three copies"
      figure_rounds "$label" "--qd 32 --bs 4096 --rw rand --read-pct 0 --no-verify" \
        "--rw=randwrite --bs=4k --name=c0 --filename=${pools[0]}/bench.copy --iodepth=11 --name=c1 --filename=${pools[1]}/bench.copy --iodepth=11 --name=c2 --filename=${pools[2]}/bench.copy --iodepth=10"
      # The three-copy run's IOPS per job is its IOPS per copy.
      row_of "$label" "$label" 1 2 "$(per_round_ratio "$label" 1 2)"
      row_of "randwrite_cpu${suffix}" "$label" 3 4 "$(per_round_ratio "$label" 3 4)"
      row_of "randwrite_p99${suffix}" "$label" 6 9 "$(per_round_ratio "$label" 6 9)"
      row_of "randwrite_gap${suffix}" "$label" 7 9 "$(per_round_ratio "$label" 7 9)"
      ;;
    write_qd1)
      echo "$label: 4 KiB writes QD1, a flush after each"
      figure_rounds "$label" "--qd 1 --bs 4096 --rw rand --read-pct 0 --no-verify --flush-each" \
        "--rw=randwrite --bs=4k --fdatasync=1 --name=c0 --filename=${pools[0]}/bench.copy --iodepth=1 --name=c1 --filename=${pools[1]}/bench.copy --iodepth=1 --name=c2 --filename=${pools[2]}/bench.copy --iodepth=1"
      row_of "$label" "$label" 5 8 "$(per_round_ratio "$label" 5 8)"
      ;;
    randwrite_d)
      echo "$label: 4 KiB random writes QD32, a flush after each"
      figure_rounds "$label" "--qd 32 --bs 4096 --rw rand --read-pct 0 --no-verify --flush-each" \
        "--name=d --filename=$local_file --rw=randwrite --bs=4k --iodepth=32 --fdatasync=1"
      row_of "$label" "$label" 1 2 "$(per_round_ratio "$label" 1 2)"
      ;;
    seqwrite_d)
      echo "$label: 1 MiB sequential writes QD4, a flush after each"
      figure_rounds "$label" "--qd 4 --bs 1048576 --rw seq --read-pct 0 --no-verify --flush-each" \
        "--name=d --filename=$local_file --rw=write --bs=1M --iodepth=4 --fdatasync=1"
      row_of "$label" "$label" 1 2 "$(per_round_ratio "$label" 1 2)"
      ;;
    randread)
      echo "$label: 4 KiB random reads QD32, pages dropped, every block checked"
      figure_rounds "$label" "--qd 32 --bs 4096 --rw rand --read-pct 100 --expect-written" \
        "--name=r --filename=$local_file --rw=randread --bs=4k --iodepth=32" drop
      row_of "$label" "$label" 1 2 "$(per_round_ratio "$label" 1 2)"
      ;;
    seqread)
      echo "$label: 1 MiB sequential reads QD4, pages dropped, every block checked"
      figure_rounds "$label" "--qd 4 --bs 1048576 --rw seq --read-pct 100 --expect-written" \
        "--name=r --filename=$local_file --rw=read --bs=1M --iodepth=4" drop
      row_of "$label" "$label" 1 2 "$(per_round_ratio "$label" 1 2)"
      ;;
    seqwrite)
      echo "$label: 1 MiB sequential writes QD4"
      figure_rounds "$label" "--qd 4 --bs 1048576 --rw seq --read-pct 0 --no-verify" \
        "--name=w --filename=$local_file --rw=write --bs=1M --iodepth=4"
      row_of "$label" "$label" 1 2 "$(per_round_ratio "$label" 1 2)"
      row_of "seqwrite_p99${suffix}" "$label" 6 9 "$(per_round_ratio "$label" 6 9)"
      ;;
  esac
}
for f in "${figures[@]}"; do [ "$f" = resync ] || run_figure "$f"; done
stop_cluster

if wants resync; then
  echo "resync: 1% stale blocks (bench/resync_time.sh)"
  l0=$(loadavg)
  # A failed resync run leaves its figure out, not the table.
  bash "$top/bench/resync_time.sh" --build "$build" --rounds "$rounds" --size "$size" --percent 1 --loop-direct-io \
    --base-port $((base_port + 50)) >"$run/resync.out" 2>&1 ||
    { echo "storage_road: bench/resync_time.sh failed:" >&2; tail -20 "$run/resync.out" >&2; }
  sed -n 's/^round /  resync round /p' "$run/resync.out"
  rr=$(sed -n 's/^resync_copy_ratio=//p' "$run/resync.out")
  fl=$(sed -n 's/^floor_copy_ratio=//p' "$run/resync.out")
  rs=$(sed -n 's/^resync of .*(median resync \([0-9.]*\) s, copy \([0-9.]*\) s).*/\1 \2/p' "$run/resync.out")
  row resync ${rs:-0 0} "${rr:-0}" - - - - - - "$l0" "$(loadavg)"
  [ -n "$fl" ] && echo "resync floor (scattered writes made durable / copy): $fl; aim: resync ratio <= 3 x floor"
fi

echo
printf "%-14s %12s %12s %8s %12s %12s %10s %10s %10s %10s %6s %6s\n" figure volume baseline ratio \
  cpu_us/io base_cpu vol_p50 vol_p99 base_p50 base_p99 load0 load1
while read -r f v b r vc bc v50 v99 b50 b99 l0 l1; do
  printf "%-14s %12s %12s %8s %12s %12s %10s %10s %10s %10s %6s %6s\n" "$f" "$v" "$b" "$r" "$vc" "$bc" "$v50" "$v99" \
    "$b50" "$b99" "$l0" "$l1"
done <"$table"
echo "(volume/baseline: IOPS; write_qd1: p50 us; randwrite_cpu: us per write; randwrite_p99, seqwrite_p99: p99 us;"
echo " randwrite_gap: the longest stretch without a completion, us, against fio's p99; resync: seconds)"
while read -r f _ _ r _; do echo "figure=$f ratio=$r"; done <"$table"
