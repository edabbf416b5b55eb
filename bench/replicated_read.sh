#!/usr/bin/env bash
# What the replicated data path costs against the raw disk work of one
# local file, for reads, large sequential I/O and flushes.
# Brings up the local three-node cluster (ext4 loop pools, each write log on
# a loop device of its own) with two three-replica volumes mounted on node 0,
# one in the strict flush mode and one in the delayed one, and runs,
# alternating round by round, each workload through the driver stand-in's
# load generator (tq) and with fio on one local file in node 0's pool, the
# file system that holds the replicas (fio):
#  - randread:      4 KiB random reads at queue depth 32;
#  - seqwrite:      1 MiB sequential writes at queue depth 4;
#  - seqread:       1 MiB sequential reads at queue depth 4;
#  - fsync_strict:  4 KiB sequential writes at queue depth 1, each followed
#                   by a flush, on the strict volume (fio: write + fsync);
#  - fsync_delayed: the same on the delayed volume.
# Reads read what seqwrite wrote (the volume is filled before the rounds).
# Per round and workload: R = tq IOPS / fio IOPS; min/median/max over the
# rounds, then one line of medians
#   randread_ratio=R seqwrite_ratio=R seqread_ratio=R fsync_strict_ratio=R fsync_delayed_ratio=R
# (only the workloads run). The rounds start once every replication set of
# both volumes is clean (its first resync done), so that a read reads one
# replica.
# Usage: bench/replicated_read.sh [--build DIR] [--rounds N] [--seconds S] [--size BYTES]
#                                 [--workloads LIST] [--base-port P] [--loop-direct-io] [--keep]
#                                 [--store fs|native]
# --store native: the three nodes keep their replicas in the native volume
# store (tq-cluster --store native: each pool a data file on the node's ext4
# loop file system, beside which fio's file lies), instead of the
# file-system store.
# LIST: comma-separated workload names (all by default).
# --loop-direct-io: every loop device of the run (the pools and the write
# logs) is switched to direct I/O on its backing file once the cluster is
# up (losetup --direct-io=on), for both sides alike: writes then reach the
# host disk instead of stopping in the host's page cache of the backing
# files, and reads come from the disk too.
# Needs root (mount namespaces, loop devices) and fio. Run by hand.
# Figures (3 rounds, 5 s each, on the shared 8-core build machine while
# other builds ran, load average 18-32; ratio min/median/max, median tq / fio
# IOPS):
#   randread      0.162/0.221/0.236  10520 / 52180
#   seqwrite      0.053/0.057/0.102    178 / 2664
#   seqread       0.261/0.357/0.394   1391 / 4172
#   fsync_strict  0.245/0.266/0.372     37 / 151
#   fsync_delayed 1.630/1.874/2.281    253 / 135
# A later run of the first three alone (load average 35, after the stand-in
# batched its answers): randread 0.138/0.219/0.238 (10906 / 47750), seqwrite
# 0.066/0.068/0.087 (154 / 2329), seqread 0.241/0.255/0.319 (1059 / 4068).
# Before the driver stand-in moved block data through a shared area, the
# Adler-32 checksums went 32 bytes a step and the write log's dependency
# bound was set below the pool, a baseline run gave randread 0.20, seqwrite
# 0.019, seqread 0.038 (fsync_strict 0.47 in a quieter run).
# Still below the aims (0.4 for random reads, 0.5 for 1 MiB sequential I/O).
# A 1 MiB write cost about 3 ms of CPU on node 0 (a quarter of it Adler-32,
# before the checksums went 32 bytes a step) and 2.5 ms on each other
# node (copies into and out of TCP, the pool copy, the replica write), and
# waits behind the targets' writeback: the writeback list suspends a pool at
# its dirty bound (25 MiB at first) until the next syncfs of the pool's file
# system, which takes 100 ms or more on these loop devices, so that p99 stays
# above 200 ms (turning writeback_limited off did not change that). A 1 MiB
# read costs node 0 about 0.6 ms of CPU (the replica's page-cache copy, the
# two checksum passes, the messaging) and the stand-in 0.4 ms (its one copy
# out of the daemon): both well under a core at 1100 IOPS, so queue depth 4
# is latency-bound. Every read reply is also a round trip through the
# single-threaded stand-in while a worker waits for it, as the driver's copy
# would be synchronous in the daemon's write call.
# After read replies moved to the stand-in's data connections and copies of
# 64 KiB or more to its copier threads, same hold, old build then new, 3
# rounds each (ratio min/median/max, median tq / fio IOPS):
#   load average 6-8:  randread old 0.188/0.212/0.244 (17532 / 82744),
#                      new 0.189/0.481/0.610 (43237 / 92022); seqread old
#                      0.172/0.199/0.214 (1619 / 8218), new 0.154/0.190/0.263
#                      (2404 / 12148); seqwrite old 0.044/0.048/0.062
#                      (218 / 4973), new 0.036/0.038/0.041 (192 / 5150);
#   load average 18-20: randread old 0.191/0.243/0.248 (12385 / 51080), new
#                      0.164/0.188/0.207 (11761 / 62640); seqread old
#                      0.173/0.250/0.262 (1258 / 5723), new 0.153/0.235/0.290
#                      (1255 / 5349); a later hold, new build first, load
#                      15-22: randread new 0.172/0.241/0.264 (16802 /
#                      63551), old 0.167/0.176/0.255 (14286 / 67448).
# fio's own figure moves by a factor of two between rounds, and a loaded
# machine starves every one of the dozen threads a request crosses.
# Where the time went before the driver stand-in served each data
# connection on a thread of its own:
#  - randread: at 37,000 IOPS (one round at load 8, ratio 0.41) the
#    stand-in's one thread was busy 96% of the time (the record out, the
#    reply in with its 4 KiB copy and answer, the client's answer, a log
#    line per message, a poll over every connection per round) while node
#    0's eight workers were at about 18% each: the driver stand-in bounded
#    it. Before that, node 0's workers spent most of their busy time in the
#    read reply's exchange on the shared control connection.
#  - seqread: each 1 MiB read is a chain of 1 MiB copies (the replica's page
#    cache, into and out of TCP for the two replicas of three that are
#    remote, an Adler-32 pass on each side, the stand-in's copy) and a dozen
#    thread hand-offs: about 2 ms a read at queue depth 4, where fio reads
#    the loop device's page cache at 5-15 GB/s. A profile of the whole
#    machine during a round (perf record -a -g, load 15) put the stand-in's
#    copy first: about 0.44 ms of one thread per 1 MiB read, nearly all in
#    process_vm_readv pinning the daemon's 256 pages one by one
#    (follow_page_pte, pin_user_pages_remote), while the three daemons
#    together spent about 0.6 ms per read (page-cache copies of the replica
#    reads, Adler-32 on both sides, the TCP copies on the I/O thread,
#    malloc and malloc_consolidate of the 1 MiB answer buffers).
# Now the stand-in answers each data connection on that connection's own
# thread (no hand-over to its main thread and back) and joins the daemon's
# neighbouring iovecs before it copies. Old build, new, old, new in one hold
# (3 rounds each; ratio min/median/max, median tq / fio IOPS):
#   load average 16-21: randread old 0.215/0.249/0.323 (15399 / 53561),
#                      new 0.246/0.303/0.353 (20800 / 68689), old
#                      0.202/0.241/0.283 (17900 / 74209), new
#                      0.242/0.291/0.338 (21274 / 72888); seqread old
#                      0.138/0.144/0.165 (1073 / 6680), new
#                      0.248/0.282/0.286 (1929 / 6740), old
#                      0.169/0.184/0.193 (1452 / 7994), new
#                      0.218/0.220/0.293 (2017 / 9167); seqwrite medians
#                      old 0.066 and 0.053, new 0.046 and 0.046 (the
#                      volume near 200 writes a second on every build,
#                      fio between 3,100 and 4,700).
#   load average 4-8 (a quieter hold, the final build): randread old
#                      0.461/0.582/0.642 (51789 / 84503), new
#                      0.428/0.626/0.655 (55920 / 89292), old
#                      0.435/0.474/0.520 (38083 / 80278), new
#                      0.308/0.317/0.444 (32768 / 101526); seqread old
#                      0.212/0.227/0.231 (3001 / 13584), new
#                      0.271/0.314/0.315 (3459 / 11022), old
#                      0.185/0.197/0.211 (2245 / 11751), new
#                      0.218/0.252/0.268 (2987 / 12111); seqwrite medians
#                      old 0.048 and 0.051, new 0.046 and 0.045.
# So: sequential reads gain about a third in both holds and stay near
# half the aim; random reads meet their aim on a quiet machine with either
# build (the rounds spread more than the builds differ) and fall below it
# once the machine is loaded.
# A randread profile at 27,000 IOPS (load 9) found the stand-in's main
# thread about half busy and its data threads together at about 0.7 of a
# core, most of both in waking their peers (the answers' sends, the
# eventfd): it no longer bounds the reads. Sharing a 1 MiB copy among
# helper threads was tried and dropped: in a hold at load 10-14 seqread's
# median ratio was 0.244 and 0.185 without helpers against 0.233 and 0.192
# with three. The machine's load moves every figure more than any of these
# changes: in a later hold an old build at load 10-18 reached randread
# 0.39 in one round (median 0.32), and a hold that ran beside a full test
# run saw the new build's randread fall to 0.12.
#  - seqwrite is not bound by the disk's bandwidth: with --loop-direct-io
#    (every loop device of the run writing through to the host disk, fio's
#    file too) fio wrote 2,244 1 MiB writes a second (median of 3, load
#    16) and the volume 208 (ratio 0.082/0.089/0.145), against 194 / 4,885
#    (0.033/0.040/0.042) right after in the default buffered mode. Three
#    synced replicas at 208 MiB/s are 624 MiB/s of disk writes, under a
#    third of what the disk took from fio. The volume's rate matches the
#    writeback list's bound instead: each pool stops taking writes at its
#    dirty bound (25 MiB at first, at most 100 MiB) until its next syncfs,
#    about 100 ms on these loop devices. So even at the disk's full rate
#    (three copies against one) the ratio could reach about 0.33, not 0.5,
#    in direct-I/O mode; in buffered mode fio's writes wait for no disk.
# Where a 1 MiB read's time went next (profile of the whole machine, load
# 5-6, 3,128 reads a second, ratio 0.25): the stand-in about 0.42 ms of CPU
# a read, 0.17 ms of it the copy inside process_vm_readv and about 0.1 ms
# pinning the daemon's pages (follow_page_pte, try_grab_folio, unpinning);
# the daemons about 0.55 ms (the replica's page-cache copy about 0.18 ms, an
# Adler-32 pass about 0.04 ms on each side, the TCP copies of the reads a
# peer serves). A read alone (queue depth 1, --qd 1 of the load generator)
# took 0.52-0.66 ms at the median; with the stand-in's copy left out
# altogether (a trial build only) 0.31 ms, and queue depth 4 then gave
# 4,300-4,500 reads a second: the copy out of the daemon alone could never
# lift the ratio past about 0.36.
# Now a target's read answer and every large frame the messaging receives
# (a peer's read answer) take a slot of one sealed shared-memory object the
# daemon keeps mapped (runtime/read_buffers.h) instead of 1 MiB of heap, and
# the stand-in maps that object once and copies a read reply with memcpy
# (tools/lib/daemon_maps.h): no page pinning, about 0.04-0.07 ms a read. A
# read alone now takes 0.42-0.48 ms at the median. Old build, new, old, new
# in one hold at a time (3 rounds each; ratio min/median/max, median tq /
# fio IOPS):
#   load average 12-4 (the first old run beside a thread-sanitizer test
#                      run): seqread old 0.210/0.255/0.311 (2326 / 10385),
#                      new 0.321/0.336/0.362 (4082 / 12148), old
#                      0.296/0.299/0.317 (3449 / 11497), new
#                      0.287/0.351/0.364 (2961 / 8655); seqwrite medians old
#                      0.053 and 0.040, new 0.048 and 0.038 (unchanged).
#   load average 7-10, new build first: seqread new 0.175/0.312/0.397
#                      (3409 / 10930), old 0.232/0.258/0.277 (3231 /
#                      13643), new 0.207/0.264/0.268 (1921 / 8945), old
#                      0.195/0.228/0.246 (1339 / 6283); randread medians new
#                      0.588 and 0.316, old 0.509 and 0.238 (4 KiB answers
#                      take no slot: the same path, the machine's load moved).
#   queue depth 4 alone, 4 s runs, three a cluster, load 5-7: old 3027,
#                      3097, 3393, new 4047, 4182, 4133, old 3077, 3355,
#                      3388, new 4152, 3911, 4025 reads a second (+25%).
# So sequential reads gain about a fifth to a quarter and stay near 0.3,
# short of 0.5. What bounds them: fio's one copy out of the page cache at
# queue depth 4 takes about 0.33 ms a read (12,000 a second), while every
# read here makes two full copies and two Adler-32 passes (replica file to
# the answer, the stand-in's copy out, the target's checksum and the
# coordinator's check of it), and a read a peer serves two more copies
# through TCP; the chain of hand-offs adds the rest. With the read
# checksums switched off (read_chksum_coordinator=0, read_chksum_target=0;
# both are on by default) queue depth 4 gave 4,900-5,000 reads a second
# against 3,600-4,200 with them, and a read alone 0.33-0.39 ms: about 0.41
# at fio's usual 12,000, still short of 0.5 with no checksum at all.
# The budget of one 1 MiB read at queue depth 4, taken again (the build
# with the shared read buffers, load 9-14): node 0's own replica served two
# reads of three (pread calls in a 5 s window: node 0 9,382, node 1 2,528,
# node 2 2,037). The set is clean, so one replica is read, chosen by load;
# node 0's load counts both this coordinator's booking and its own target's
# pending read while a local read runs, so the two peers take the third that
# comes while node 0 is busy. A local read runs inline on one worker of node
# 0 (record, read request, the target's pread into a read-buffer slot, its
# Adler-32 pass, the coordinator's check of the answer, the reply that
# points the driver at the slot): one copy and two checksum passes in the
# daemon, the stand-in's copy out, no TCP. A peer's read adds the peer's
# pread and checksum, its copy into TCP (sent by its I/O thread: the answer
# is just over the 1 MiB a worker may write itself), node 0's copy out of
# TCP (about 3.5 readv calls an answer) and four more thread hand-offs.
# Both checksum passes stay: the read checksums are on by default on both
# sides, and the coordinator checks every answer, its own node's too.
# Thread CPU a read (microseconds, summed over each process's threads,
# 4 runs of 6 s): node 0 340-430, node 1 95-155, node 2 85-115, the
# stand-in 160-280 (plus the load generator); 630-980 in all. System calls
# a read: node 0 about 9 (2.2 recv, 1.8 epoll_wait, 1.3 sendmsg, 1.2 readv,
# 0.7 eventfd writes) with 3.2 context switches; the stand-in about 10 with
# 2.6. In node 0's profile the page-cache and TCP copies took a quarter of
# its time, Adler-32 a fifth, and the entry and exit of system calls and
# thread switches in this virtual machine (pvm_irq_enable) another fifth;
# in the stand-in's, its copy out 29% and the system calls' entries 37%.
# Queue depth against reads a second and p50 latency (one cluster, load
# 6-9): qd 1 905 / 720 us and 1,379 / 497 us; qd 2 1,086 / 1,219 us and
# 1,447 / 945 us; qd 4 1,781 / 1,715 us and 2,162 / 1,382 us; qd 8 3,746 and
# 3,114. A second read in flight nearly doubles the latency instead of the
# rate: alone, a read finds node 0 idle and is served locally; the second
# goes to a peer, whose road is about twice as long. On a quiet machine
# (load 1-3, the new build below, two clusters): qd 1 2,327 / 328 us and
# 2,129 / 427 us; qd 2 2,110 / 698 us and 2,791 / 589 us; qd 4 4,111 /
# 828 us and 4,390 / 768 us; 6 s runs at qd 4 3,966-4,651 a second with
# 630-710 us of thread CPU a read.
# Tried and not kept: letting a worker write a read answer to its socket
# itself (the I/O thread takes every message over 1 MiB, and an answer is
# 1 MiB and its head), which saves the serving peer a hand-off. Same quiet
# hold, alternating with the build without it, qd 4 for 6 s: 4,623, 4,467,
# 4,737, 4,510 reads a second against 3,966, 4,084, 4,651, 4,551, and
# 600-640 us of thread CPU a read against 630-710. A few per cent, and the
# bound is there so that a worker never holds a peer's link through a long
# copy.
# Adler-32 now goes 64 bytes a step with the dot-product instruction where
# the CPU has it (runtime/checksum.cpp; about 1.4 times the 32-byte form in
# bench/checksum_bench). Old build, new, old, new in one hold (3 rounds
# each; ratio min/median/max, median tq / fio IOPS):
#   load average 9-4:  seqread old 0.240/0.344/0.349 (3440 / 10049), new
#                      0.327/0.359/0.365 (4188 / 11679), old
#                      0.307/0.318/0.322 (4139 / 13009), new
#                      0.302/0.325/0.349 (3813 / 12604); seqwrite medians
#                      old 0.052 and 0.054, new 0.049 and 0.044 (the volume
#                      at 200-280 writes a second on both, as before).
#   an earlier hold, load 11-13: seqread old 0.225/0.265/0.274 (2804 /
#                      10382), new 0.261/0.360/0.363 (2799 / 8231), old
#                      0.252/0.286/0.313 (2979 / 10722), new
#                      0.248/0.291/0.677 (2482 / 8312).
#   a later hold, load 2-8: seqread old 0.297/0.330/0.388 (3882 / 11418),
#                      new 0.230/0.286/0.299 (3257 / 11159), old
#                      0.251/0.291/0.337 (3613 / 12401), new
#                      0.308/0.329/0.362 (3909 / 11877).
#   thread CPU a read, load 12-14, 2 runs a build and cluster: node 0 old
#                      372, 433, 369, 356, new 361, 337, 379, 344 us.
# A gain of a few per cent at most, inside the spread of the rounds:
# Adler-32 took about 70 us of node 0's CPU a read (a fifth of its 360),
# the faster form saves about a third of that, and a read lasts 1,000-1,700
# us at queue depth 4: the checksums were never the bound. The bound is the length of the
# road (a dozen hand-offs, each a wake-up on a machine where other builds
# keep every core busy) and the third of reads that a peer serves: the
# same hold reached 0.32-0.36, where 0.5 would need about 6,000 reads a
# second against fio's 12,000, that is 0.67 ms a read at queue depth 4,
# about what a local read alone takes (0.5-0.7 ms) and half of what a
# peer's takes.
# The driver stand-in's data thread that ends a read now answers the
# client itself (and before the daemon's sender, as the kernel ends a
# request before the daemon's write returns) instead of waking the
# stand-in's main thread to do it. Context switches of the stand-in per
# read (sums over its threads, 3 runs of 6 s each, one cluster a build,
# old build, new, old, new, load 22-10 falling through the hold): queue
# depth 4: old 2.64-2.67, new 2.28-2.54, old 2.68-2.78, new 2.47-2.70;
# queue depth 1: old 3.57-3.89, new 3.06-3.29, old 3.92-4.11, new
# 2.90-3.01. Reads a second in the same runs: qd 4 old 1860-1921, new
# 1860-2124, old 2257-2565, new 1916-1986; qd 1 old 1514-1719, new
# 1313-1614, old 1250-1582, new 1163-1246: the rounds move more than the
# builds differ. The bench itself, old build, new, old, new in one hold
# (3 rounds each; ratio min/median/max, median tq / fio IOPS):
#   load average 8-18:  seqread old 0.180/0.232/0.244 (1837 / 7885), new
#                      0.191/0.231/0.272 (2424 / 11380), old
#                      0.246/0.252/0.273 (3081 / 11899), new
#                      0.174/0.295/0.356 (2091 / 7093) (the first form,
#                      the daemon's sender answered first);
#   load average 15-20: seqread old 0.187/0.214/0.231 (1495 / 6928), new
#                      0.256/0.270/0.284 (1978 / 7335), old
#                      0.257/0.350/0.382 (2328 / 6399), new
#                      0.274/0.281/0.288 (2150 / 7691).
# No gain shows through the spread at these loads; the wake-up saved is
# one of a dozen, and the machine gives each of them a wait for a core.
# Where the reads go, counted again (bytes the two peers read from their
# replicas in the same runs): at queue depth 4 the peers served 28-39% of
# the reads (more than the third of the earlier count), at queue depth 1
# none. The rules leave no room here: with a clean set one replica is
# read, the least loaded by this coordinator's bookings plus the node's
# own pending target I/O, so a local read in flight counts twice on node
# 0 (the booking and its target's read) and the next read goes to a peer
# whose only booking is a read in flight. A trial build that served every
# read from node 0's own replica (not kept: it breaks that rule) bounds what a
# different choice could give: qd 4, same hold, load 18-21, alternating
# with the new build: 2540, 2173, 2228, 2490 reads a second (p50 1.17-1.46
# ms) against 1453, 2090, 1739, 1823 (p50 1.36-1.82 ms), about a third
# more, node 0 spending 330-510 us of CPU a read all-local and 410-530
# with the peers. Even all-local that is about 0.25-0.3 of fio's figure
# here: under this load every read costs about 0.5-0.7 ms of CPU (node 0
# 370-510 us, the stand-in 130-240 us) and each of its threads waits its
# turn for a core. A profile of node 0 (perf record, load 22, qd 4): the
# page-cache and TCP copies 28% of its samples, the
# system calls' entries and exits and thread switches (pvm_irq_enable) 17%,
# Adler-32 12%, the page-cache lookups of the replica reads 7%, epoll 7%.
# The choice counts what it should: a node's load is its reported pending
# I/O plus this coordinator's bookings on it, and the node's own entry is
# never overwritten by a report but counts its own target requests while
# they run. So a local read in flight weighs its booking and its target
# read; a peer weighs only its bookings here, because the control-plane
# stand-in never reports loads (no StorageLoadGet/ClusterStatsUpdate
# rounds), where a real one would add each peer's own pending I/O too.
# Taken again (one seqread round, 10 s, load 9-12, ratio 0.16-0.23; perf
# record -g on node 0's tqd and on its stand-in):
#  - node 0: the replica reads' pread 36% of the samples (two thirds the
#    copy, a third filemap_get_read_batch, the page-cache lookups), the I/O
#    thread taking peers' answers in 17% (readv 65% of it, epoll 18%, the
#    worker wake-ups 8%), Adler-32 11% (the target's pass and the
#    coordinator's check, both on by default), pvm_irq_enable 17% spread
#    over a dozen wake-up and switch sites, none above 2.5% of the total;
#  - the stand-in: its copy out 32%, its sends' wake-ups of their readers
#    38%.
# Nothing removable stands out: the copies and both checksum passes are
# required, and each remaining hand-off is a few per cent. One lead for
# later: a 1 MiB pread from a file whose page cache holds 4 KiB folios
# (written 4 KiB at a time) took 145-160 us on this machine against 40-55
# us from one written in large pieces (ext4 on a loop device, 6.18 kernel,
# large folios); its profile matches node 0's pread above (the lookups a
# third beside the copy), where a file written in large pieces shows
# almost no lookup cost. And node 0's replica file is in that state: the
# same 1 MiB pread loop, run inside node 0's mount namespace during a
# seqread round (load 14), read the volume's replica file at 300-400 us a
# MiB and fio's file beside it at 74-85 us. Why is open: written alone,
# 1 MiB pwritev calls of 256 separate pages (from four threads, with
# syncfs between, into a truncated file, with or without earlier reads of
# its holes) all leave large folios. What does leave small ones: a file
# written in 1 MiB pieces, dropped from the cache, then read back by four
# threads that share its one open file, 1 MiB apart (as node 0's workers
# share the replica's descriptor at queue depth 4), reads at 125-167 us a
# MiB afterwards, against 49-53 us when one thread read it back: the
# shared readahead state takes the four streams for random reads and
# fills the cache with order-0 folios. So the replica's pages were likely
# pushed out of the cache once (this machine runs several builds at once)
# and brought back by the bench's own reads. If they were in large
# folios, a local read's pread would lose about a third of its cost.
# The whole bench on the build of that profile (3 rounds, load 14 falling
# to 4; ratio min/median/max, median tq / fio IOPS): randread
# 0.307/0.504/0.565 (34621 / 68719), seqwrite 0.047/0.049/0.051 (204 /
# 4152), seqread 0.260/0.276/0.281 (2831 / 10266), fsync_strict
# 0.061/0.079/0.098 (159 / 1839), fsync_delayed 0.155/0.194/0.282 (359 /
# 1854); fio's write + fsync now runs at 1,200-2,400 a second, against
# about 140 in the first figures above.
# That lead holds, and the pages were not pushed out by other builds: the
# writeback list itself let them go. Node 0's replica file of the strict
# volume, looked at between the rounds (mincore for what is cached,
# /proc/kpageflags for the folios): after the fill and after every
# seqwrite round not one of its pages was in the page cache (the list
# dropped each synced buffer of 64 KiB or more), and after a seqread round
# all of it was, 95% in 4 KiB folios (62,501 of 65,365 pages), a 1 MiB
# pread of it taking 151 us. The same reads on a scratch ext4 loop file
# system (a file written 1 MiB at a time and dropped, read back 1 MiB at a
# time by four threads, every third MiB left out as node 0 serves two
# reads of three) left 4 KiB folios whatever the descriptors: one shared,
# one per thread, one opened for each read, with POSIX_FADV_SEQUENTIAL, or
# POSIX_FADV_WILLNEED or readahead() before each read, or a one-byte read
# just before the range so that it looks sequential; 256 KiB reads on a
# descriptor per thread still left half the pages in 4 KiB folios and most
# of the rest in 16-80 KiB ones, and mmap with MADV_HUGEPAGE and
# MADV_POPULATE_READ a quarter large. This kernel (6.18) reads a missed
# range into large folios only as the readahead of one long stream on one
# descriptor ramps up, which interleaved reads of a replica never are. A
# 1 MiB pread there cost 33 us from 1 MiB folios, 164 us from 4 KiB ones.
# So descriptors of their own would not help; keeping the folios the
# writes made does. The writeback list now keeps a synced large buffer's
# pages and marks its 2 MiB windows (fsstore/large_folio_windows.h), and a
# small write lets the pages of a marked window it touches go just before
# it lands, which still spares small writes the large folios that the
# drop at the sync was for. With it node 0's replica stayed in 1 MiB
# folios through seqwrite and seqread rounds (65,024 of 65,536 pages; 512
# in window 0, which a small write reached), a 1 MiB pread of it 43-51 us.
# A first trial that only stopped the drop (no windows), old build, new,
# old, new in one hold (3 rounds each, load 9-12): seqread old
# 0.176/0.211/0.213 (2303 / 12203), new 0.288/0.321/0.342 (3460 / 10249),
# old 0.181/0.193/0.297 (2491 / 13157), new 0.222/0.241/0.303 (2796 /
# 12234).
# With the windows, old build, new, old, new in one hold at a time (3
# rounds each; ratio min/median/max, median tq / fio IOPS):
#   load average 9-19 (the windows' first form, the lock held across a
#                      drop: the same for reads): seqread old
#                      0.202/0.233/0.235 (2860 / 14160), new
#                      0.333/0.333/0.490 (3322 / 8492), old
#                      0.245/0.276/0.292 (1648 / 6469), new
#                      0.272/0.276/0.331 (2200 / 7066); randread medians
#                      old 0.270 and 0.197, new 0.257 and 0.313;
#   load average 10-18 (the final build): seqread old 0.173/0.185/0.186
#                      (1907 / 10336), new 0.284/0.299/0.566 (2120 /
#                      7085), old 0.144/0.156/0.225 (1949 / 12486), new
#                      0.276/0.355/0.430 (3050 / 8381); randread old
#                      0.161/0.304/0.410 (24460 / 82870), new
#                      0.252/0.306/0.331 (13325 / 45346), old
#                      0.215/0.287/0.444 (23188 / 71244), new
#                      0.238/0.264/0.275 (21506 / 81365); seqwrite medians
#                      old 0.056 and 0.042, new 0.063 and 0.041.
# The volume's median sequential read rate rose in every pair, by 11-56%
# (the last pair 1,949 to 3,050 reads a second); the ratio rose in three
# pairs of four and tied in the other. fio's figure came out lower in the
# new build's runs of both holds (7,066-8,492 against 6,469-14,160; its
# file is read with O_DIRECT, which the change does not touch, so that
# looks like the machine's load), which flatters the new ratios somewhat.
# Still short of 0.5 at the median at these loads; single
# rounds reached 0.43-0.57. Random reads are unchanged: 4 KiB reads of
# cached pages hardly feel the folio size.
# Where a 1 MiB write waited (seqwrite, load 7-10, the daemons' own
# trace events: each write's coordinator and target steps, every pool
# sync, the write-log writes; the host disk's counters every 0.5 s):
#  - about 200-265 writes a second at queue depth 4 means 15-20 ms a write
#    on average, but the median was 5 ms: the mean came from stalls of
#    100-600 ms that held all four writes at once, several times a second,
#    each on node 0 before the write was sent anywhere;
#  - they waited for pages of node 0's write-log pool (the bench sets 64
#    MiB). A write holds its pages until every replica says its data is
#    stable, a pool sync later (write to last flush-done notice: median
#    316 ms, 80 writes in flight); with relaxed recovery (the default) the
#    pages go as soon as node 0's own replica file holds the data, but the
#    notice that says so left only in batches of 128 records, which 1 MiB
#    writes never fill while the pool holds 64 of them;
#  - the pool syncs themselves were not the bound: 56-75 MiB each, 60-80
#    ms, 4-5 a second per node, never suspended at the dirty bound, and
#    the host disk was 40-50% busy (750-950 MB/s). The small write-log
#    writes did wait behind them (20-600 ms: every loop device's backing
#    file is on the host's one file system, whose flushes take turns).
# With the default pool of 256 MiB the same old build reached 417-454
# writes a second. Now a target's writeback-done notices that fill no
# batch leave after 20 ms at the latest (control/target_adapters.h), so
# node 0 lets a write's pages go about 70-100 ms after it came instead of
# 300. Old build, new, old, new in one hold (3 rounds each; ratio
# min/median/max, median tq / fio IOPS):
#   load average 15-18: seqwrite old 0.049/0.050/0.056 (197 / 3612), new
#                      0.081/0.088/0.095 (383 / 4643), old
#                      0.042/0.042/0.047 (210 / 4611), new
#                      0.082/0.088/0.089 (401 / 4559).
# The stalls before sending are gone (p99 from 241 to 18-39 ms); the pools
# now reach their dirty bound (100 MiB), sync back to back and are at times
# suspended (up to 200 ms), and the host disk is 70-88% busy at 1.0-1.3
# GB/s, three replicas of about 400 MiB/s: the disk is the bound here. fio's
# 1 MiB writes in the default mode stay in the host's page cache for the
# round, so 0.5 (about 2,300 volume writes a second, 6.9 GB/s of replica
# writes) is out of reach of a disk that takes about 2.2 GB/s.
# With --loop-direct-io, the next hold (3 rounds each, load 15 falling to
# 7): seqwrite old 0.143/0.164/0.169 (212 / 1393), new 0.282/0.284/0.288
# (499 / 1760), old 0.110/0.170/0.192 (238 / 1401), new 0.228/0.284/0.343
# (538 / 1918): near the 0.33 that three synced copies on one disk allow
# against fio's one. The 4 KiB write bench (replicated_write.sh, 2 rounds,
# same hold, load 10-15) did not move: ratio medians old 0.181 and 0.178,
# new 0.174 and 0.198, at 233-320 and 240-347 us of daemon CPU a write
# (its batches of 128 notices fill in a few ms, before the 20 ms).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
rounds=3
seconds=5
size=$((256 << 20))
workloads=randread,seqwrite,seqread,fsync_strict,fsync_delayed
base_port=${TQ_BENCH_BASE_PORT:-19600}
keep=0
loop_dio=0
store=fs
usage() {
  echo "usage: $0 [--build DIR] [--rounds N] [--seconds S] [--size BYTES] [--workloads LIST] [--base-port P]" \
       "[--loop-direct-io] [--keep] [--store fs|native]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --workloads) workloads=$2; shift 2 ;;
    --base-port) base_port=$2; shift 2 ;;
    --loop-direct-io) loop_dio=1; shift ;;
    --keep) keep=1; shift ;;
    --store) store=$2; shift 2 ;;
    *) usage ;;
  esac
done
case $store in fs | native) ;; *) usage ;; esac
IFS=, read -r -a wl <<<"$workloads"
for w in "${wl[@]}"; do
  case $w in randread | seqwrite | seqread | fsync_strict | fsync_delayed) ;; *) usage ;; esac
done
if [ "$(id -u)" != 0 ]; then
  echo "replicated_read: needs root (mount namespaces and loop devices)" >&2
  exit 77
fi
command -v fio >/dev/null || { echo "replicated_read: fio missing" >&2; exit 77; }
for p in "$build/tools/tq-cluster" "$build/tools/tq-cp" "$build/tools/tq-kdrv" "$build/control/tqd"; do
  [ -x "$p" ] || { echo "replicated_read: $p missing; build first" >&2; exit 1; }
done

bench=replicated_read
. "$top/bench/lib_cluster.sh"
cluster_run_dir tq-replr

"$build/tools/tq-cluster" start --run-dir "$run" --nodes 3 --base-port "$base_port" --store "$store" \
  >"$run/cluster.out"
if [ "$loop_dio" = 1 ]; then
  . "$top/bench/loop_direct_io.sh"
  loop_direct_io "$run" replicated_read || exit 1
fi
# Each daemon locks its write-log pool: a moderate one, not the default.
# A target's write log starts a disk write for the data that waits on its
# commit only past log_max_write_dependency_size (by default a third of the
# 256 MiB writeback cache, 85 MiB); a coordinator frees a write's pool pages
# once each target wrote the data back. With a 64 MiB pool the bound must be
# well below the pool, or 1 MiB writes fill it and wait for the log's
# half-second timer: 8 MiB here.
cp_start --option shm_data_size=$((64 << 20)) --option shm_log_size=$((16 << 20)) \
  --option log_max_write_dependency_size=$((8 << 20))
bring_up_nodes
cp_step "volume_create all 5 $size replicas=3 mount=0 flush=strict expect=0"
cp_step "volume_create all 6 $size replicas=3 mount=0 flush=delayed expect=0"
wait_driver_volumes 2
# Every set of both volumes clean: a read then reads one replica.
for v in 5 6; do wait_volume_clean "$v" >/dev/null; done
pool=$run/node0/data/0
mountpoint -q "$pool" || { echo "replicated_read: no pool mounted on $pool" >&2; exit 1; }
local_file=$pool/bench.local

# "iops" from a load generator line; fails on errors.
gen_iops() {
  awk '/^load: ios=/ {
      for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      if (v["errors"] + 0 > 0) { print "errors " v["errors"] > "/dev/stderr"; exit 1 }
      print v["iops"]
    }' "$1"
}
# "iops" (reads + writes) from fio's JSON.
fio_iops() {
  python3 - "$1" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
print("%.0f" % sum(j["read"]["iops"] + j["write"]["iops"] for j in d["jobs"]))
EOF
}
fio_common=(--name=local --filename="$local_file" --size="$size" --time_based --runtime="$seconds" --randrepeat=0
            --norandommap --output-format=json)
# Load generator and fio arguments of a workload: "VOLUME|load args|fio args".
workload() {
  case $1 in
    randread) echo "5|--qd 32 --bs 4096 --rw rand --read-pct 100|--ioengine=libaio --direct=1 --rw=randread --bs=4k --iodepth=32" ;;
    seqwrite) echo "5|--qd 4 --bs 1048576 --rw seq --read-pct 0|--ioengine=libaio --direct=1 --rw=write --bs=1M --iodepth=4" ;;
    seqread) echo "5|--qd 4 --bs 1048576 --rw seq --read-pct 100|--ioengine=libaio --direct=1 --rw=read --bs=1M --iodepth=4" ;;
    fsync_strict) echo "5|--qd 1 --bs 4096 --rw seq --read-pct 0 --flush-each|--ioengine=sync --direct=1 --rw=write --bs=4k --fsync=1" ;;
    fsync_delayed) echo "6|--qd 1 --bs 4096 --rw seq --read-pct 0 --flush-each|--ioengine=sync --direct=1 --rw=write --bs=4k --fsync=1" ;;
  esac
}

# Reads read written data: the strict volume and the local file are filled
# first.
"$build/tools/tq-kdrv" load --local "$sock" --volume 5 --qd 4 --bs 1048576 --rw seq --read-pct 0 \
  --count $((size >> 20)) --no-verify >"$run/fill.out" 2>&1 || { cat "$run/fill.out" >&2; exit 1; }
gen_iops "$run/fill.out" >/dev/null
fio --name=fill --filename="$local_file" --size="$size" --ioengine=libaio --direct=1 --rw=write --bs=1M \
  --iodepth=4 --output-format=json >"$run/fill.json"

results=$run/rounds
: >"$results"
for r in $(seq 1 "$rounds"); do
  for w in "${wl[@]}"; do
    IFS='|' read -r vol load_args fio_args <<<"$(workload "$w")"
    # shellcheck disable=SC2086  # the argument lists are word lists
    "$build/tools/tq-kdrv" load --local "$sock" --volume "$vol" $load_args --seconds "$seconds" --size "$size" \
      --no-verify >"$run/$w.tq.$r" 2>&1
    tq=$(gen_iops "$run/$w.tq.$r") || { cat "$run/$w.tq.$r" >&2; exit 1; }
    # shellcheck disable=SC2086
    fio "${fio_common[@]}" $fio_args >"$run/$w.fio.$r.json"
    f=$(fio_iops "$run/$w.fio.$r.json")
    ratio=$(awk -v a="$tq" -v b="$f" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }')
    printf "round %d: %-13s tq iops=%s fio iops=%s ratio=%s\n" "$r" "$w" "$tq" "$f" "$ratio"
    echo "$w $ratio $tq $f" >>"$results"
  done
done

# min/median/max of a column of numbers.
stats() {
  sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
                                      printf "%s %s %s\n", v[1], m, v[NR] }'
}
summary=
for w in "${wl[@]}"; do
  read -r rmin rmed rmax < <(awk -v w="$w" '$1 == w { print $2 }' "$results" | stats)
  read -r _ tmed _ < <(awk -v w="$w" '$1 == w { print $3 }' "$results" | stats)
  read -r _ fmed _ < <(awk -v w="$w" '$1 == w { print $4 }' "$results" | stats)
  printf "%-13s over %d rounds: ratio min/median/max %s/%s/%s (median tq iops %s, fio iops %s)\n" \
    "$w" "$rounds" "$rmin" "$rmed" "$rmax" "$tmed" "$fmed"
  summary+="${summary:+ }${w}_ratio=$rmed"
done
echo "$summary"
