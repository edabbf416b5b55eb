#!/usr/bin/env bash
# What a replicated write costs against the raw disk work it stands for.
# Brings up the local three-node cluster (ext4 loop pools, each write log on
# a loop device of its own), makes a three-replica volume mounted on node 0,
# and runs, alternating round by round, 4 KiB random writes at queue depth 32:
#  - repl:   the load generator run inside the driver stand-in (--in-driver:
#            its requests enter the driver's table as fio's system calls
#            enter the kernel, with no process between) into the volume;
#  - copies: fio (libaio, O_DIRECT) with three jobs at once, one file in each
#            node's pool beside its replica file, queue depth 32 in total:
#            the physical work three replicas on one disk must do;
#  - local:  fio, one job at queue depth 32 on one file in node 0's pool;
#  - gen:    the load generator on that same local file (is the generator
#            the limit?).
# After the rounds, two lines of tq-write-floor at depth 32 (when built): the
# same four processes passing only the messages, what the machine allows,
# then with each copy also written and synced in its node's pool as the
# replicas do theirs (the design's least work; its share of the copies'
# rate follows the rounds' summary).
# Each side reports IOPS and 99th-percentile latency; CPU time per write is
# summed over the three daemons (from /proc, node 0 also alone) for repl, and taken from fio's
# own accounting for fio; repl also reports the daemons' context switches
# per write (every thread's, from /proc), a figure the machine's load
# hardly moves, and the share of the round spent in stretches of 2 ms or
# more in which no write ended (gaps, from the load generator). Per round: R = repl IOPS / (copies IOPS per copy),
# Q = repl p99 / local p99; min/median/max over the rounds, then one line
#   ratio=R three_copy_iops=N local_iops=M p99_ratio=Q
# with the medians (N: the three-copy run's IOPS per copy).
# Every loop device of the run (the pools and the write logs) is switched
# to direct I/O on its backing file once the cluster is up, for all sides
# alike (bench/loop_direct_io.sh): the copies' O_DIRECT writes then reach
# the host disk, as the physical work they stand for must, and the
# replicas' writeback and syncs do too. --loop-buffered keeps the loop
# devices buffered, as this bench ran them before: every fio write then
# stops in the host's page cache of the pool images and never reaches the
# disk, while the replicas' syncs still go through to it (see the figures
# below: that compares the volume against memory, not against the disk).
# Usage: bench/replicated_write.sh [--build DIR] [--rounds N] [--seconds S] [--size BYTES]
#                                  [--base-port P] [--keep] [--prefill] [--loop-buffered]
#                                  [--option NAME=VALUE]... [--store fs|native] [--trace]
# --option: one more runtime option for every daemon (e.g. num_threads=16).
# --trace: what tracing costs the replicated side. Each round runs the repl
# side twice, once untraced and once while a session records every event of
# every provider (lttng enable-event -u -a, in flight-recorder mode: the
# records go into the per-CPU buffers in memory and are not written out),
# the order of the two swapped from round to round; the fio and generator
# sides do not run. Per round T = traced IOPS / untraced IOPS (aim 0.9 or
# more); min/median/max
# over the rounds, then one line
#   trace_ratio=T untraced_iops=N traced_iops=M
# with the medians. The run goes into a mount namespace of its own (tmpfs
# over /var/run/lttng and /dev/shm) with a session daemon of its own,
# started before the cluster so that the daemons register with it. Needs
# lttng and lttng-sessiond.
# Measured (8-s rounds, the machine shared with other builds and tests at
# load 12-14, two runs): trace ratio min/median/max 0.776/0.939/1.020 over
# 6 rounds (untraced 15.8-19.1k writes/s, traced 14.6-18.6k) and
# 0.719/0.965/1.502 over 8 (untraced 13.4-23.8k, traced 11.8-22.7k): the
# medians meet the aim, the rounds swing far more with the machine's load
# than with the tracing.
# --store native: the three nodes keep their replicas in the native volume
# store (tq-cluster --store native: each pool a data file on the node's ext4
# loop file system, beside which fio's files lie), instead of the
# file-system store.
# Needs root (mount namespaces, loop devices) and fio. Run by hand.
#
# Where a replicated write's time goes (perf record/stat on the three
# daemons during the repl side, machine shared with other builds at load
# 15-40): the side is bound by latency, not by a saturated thread (p50 6-8
# ms at queue depth 32 against 0.75 ms at depth 1), and almost all of the
# daemons' CPU is node 0's (coordinator and one replica; nodes 1 and 2 take
# about 40 us of CPU per write each). Each write crosses about ten threads
# in turn (stand-in, poll worker, request worker, the stand-in again for the
# data, the messaging thread and a worker on each target and back, the
# stand-in for the status), each hop one wake-up that waits for a processor
# on a loaded machine; about a third of node 0's samples are the
# hypervisor's interrupt re-enable on those switches and wake-ups (~6
# context switches and ~20 system calls per write over the daemons). On
# node 0, by share of samples:
#  - the write's data copy: the worker's read-data message to the stand-in
#    and its answer, 15% on a data connection of its own (28% when every
#    such message shared the control connection, with a hand-over of the
#    reading role and a futex wake per answer);
#  - TCP sends to the targets from the workers and the messaging thread's
#    receives, ~15% each;
#  - buffered ext4 writes of the writeback lists, ~8% (with inode-lock
#    spinning from several workers on one replica file);
#  - one worker wake-up per response and per write-done notice, ~7%;
#  - spin-lock waiting on the state machines' run queue, 8% before its
#    waiters yielded (now small).
# Measured here (3 rounds each, same-run ratios, load 16-40):
#  ratio min/median/max 0.166/0.185/0.294 before these changes,
#  0.162/0.182/0.207 with data connections, 0.183/0.263/0.309 with yielding
#  spin locks as well; daemons' CPU per write 270-470 us against fio's
#  10-20 us.
# A later look (load 10-27): the side is bound by throughput, not by one
# write's path: at queue depth 1 the volume does ~1,200 writes/s (p50 570
# us), at 32 only 5-7 times that with p50 near 5 ms, and no thread is
# saturated (the stand-in ~0.3 of a processor, each messaging thread ~0.2).
# What runs out is processor time on a loaded machine: 5-6 context
# switches per write over the daemons (node 0's workers ~2, the workers of
# nodes 1 and 2 ~1.5 together, the three messaging threads ~1.1; the
# stand-in 0.4 more), and ~38% of the samples are the hypervisor's
# interrupt re-enable around those switches and wake-ups. Node 0 also
# spends ~8% in the volume cache's add/invalidate (a tree walk under its
# lock) and 6-10% in the buffered pwritev of writeback. Write-done notices
# now run on the handler's worker (switches/write 5.5-6.2 -> 5.1-5.3 in one
# run). Tried and dropped: 24 workers per daemon (ratio 0.15 against 0.21:
# workers are not what is short) and idle workers spinning up to 30 us
# before they sleep (median 0.145 at load 20: the spin takes processors the
# other hops need). Not built: responses handled on the messaging thread
# (Messenger::reply_message must erase the outstanding entry before the
# machine runs, since a write that sends again inserts into that table, and
# every action reachable from a write's response must be safe on the
# owner thread); an asynchronous data copy (no gain while workers are not
# scarce); fewer messaging-thread wake-ups of target workers per batch.
# Measured then (same-run ratios): 0.170/0.205/0.227 (3 rounds, load
# 11-19) before the notice change; after it 0.155/0.271/0.427 (3 rounds,
# load 17-22, the fio sides hit hardest: 10-29k IOPS per copy),
# switches/write 5.2-5.5, daemons' CPU per write 330-560 us.
# On an otherwise idle machine (load 0.2 before the run, 3 rounds): ratio
# 0.153/0.202/0.209, repl 11.4-16.8k IOPS against 74-83k per copy for fio,
# p99 ratio 14, switches/write 5.1-5.2, CPU per write 252-368 us: the gap is
# the daemons' CPU per write (about 25 times fio's), not the machine's load.
# Tried and dropped: answers to target writes run on the messaging I/O
# thread that received them instead of waking a worker for each (4 builds
# alternating, load 15-19: ratio median 0.190 both ways, switches/write
# 5.35 -> 5.0, CPU per write unchanged), and that thread would then send
# the driver's status itself and wait on a full driver socket with every
# other message behind it. Profile then: ~35% the hypervisor's interrupt
# re-enable around switches and wake-ups, ~6% the volume caches' tree
# walks, 5% epoll, 2.5% malloc. Next to try: fewer target worker wake-ups
# per incoming write, no worker hop for node 0's own replica, cheaper
# cache walks.
# Per-write budget measured again (a second 8-s run on the same cluster
# unless said, load 4-14 with other builds on the machine: they took ~50%
# of its processors, idle ~9%): the daemons 265-305 us of CPU and 5.0-5.5
# switches per write, node 0 134-155 us and 2.65-2.9; nodes 1 and 2 each
# ~1.3 switches and ~4 system calls. The first 8-10 s on a new volume cost
# 30-45% more CPU per write than the next (ext4 allocating the sparse
# replica files), while fio lays its files out before it runs: round 1
# of the repl side is the slow one in every run below.
#  - node 0's system calls per write (perf trace, ~7.5): sendmsg 2.55 (the
#    read-data message, the status reply and the sends to the two remote
#    copies from workers; 0.26 from the messaging thread), recvfrom 1.09
#    (the read-data answer), futex 0.76, pwritev 0.75, epoll_wait 0.74,
#    eventfd writes 0.55, readv 0.41, epoll_pwait2 0.34.
#  - node 0's switches per write by where the thread stopped
#    (sched_switch stacks, 2.75): 0.86 waiting for the read-data answer
#    and 0.28 preempted in its sendmsg (the data copy: 41%), 0.65 idle
#    workers in epoll_wait, 0.27 mutex waits (0.12 of them the volume
#    cache's lock in WriteReplRequest::reply, held over a tree walk), 0.27
#    the messaging thread, 0.08 mprotect from glibc growing a worker's
#    arena again after it shrank (the memory is locked).
#  - node 0's samples, warm: new-request path 24% (read-data round trip
#    10.5%, sends to the targets 9.5%), responses 10.5%, writeback 10%
#    (pwritev 5%; inode-lock spinning only on a cold volume), messaging
#    thread 12.5%, write-done handling 5.6%, the local target's write
#    5.9%, eventfd wake-ups 4.8%; the volume caches' tree walks 6.5% self,
#    92% of it on the one load that follows a child pointer (a cache miss
#    per level on caches of thousands of buffers); ~30% the hypervisor's
#    interrupt re-enable around switches and wake-ups, spread over all.
#  - whole machine: the stand-in and the generator 7.5% of all samples
#    (the stand-in's 8 data threads ~4%, mostly that same re-enable around
#    their wake-ups), the three messaging threads 7.4%, node workers ~21%.
# So the write data's copy through the stand-in (two wake-ups per write,
# one on each side) is the largest single item, and it is the driver
# protocol's: the daemon asks and waits for the answer. What is left is
# spread thinly; no step above 11% of node 0.
# Changed: a buffer cached whole leaves the volume cache by its own node
# (no walk down the tree). Same run, old and new builds alternating (3
# rounds each, load 9-19): ratio median 0.196 and 0.194 old, 0.194 and
# 0.191 new (min/max 0.116-0.236 old, 0.121-0.219 new); CPU per write in
# the warm rounds 268-334 us old, 247-275 us new, switches/write 5.0-5.5
# both: within the noise on the ratio.
# Tried and dropped: fixed allocator thresholds (trim 16 MiB, mmap 4 MiB)
# to stop the arenas' shrink and growth: mprotect calls went up, not
# down (node 0: 3,135 in 4 s against 125); one data-writeback worker
# (num_low_cos_threads=1): CPU per write unchanged (292/292, 268/268 us
# warm); proxy_writes=true: unchanged within the noise.
# Next, by size: the local target's request on this node run on the
# coordinator's worker instead of a woken one; a worker woken per
# response, per writeback buffer and per log batch where one wake could
# serve a batch; a cache index with fewer misses per lookup (the rb-tree
# walk is ~15-20 misses, on the coordinator's and the target's caches,
# for each add).
# A volume written whole first (--prefill: 256 1 MiB writes before the
# rounds) is twice as dear per write, not cheaper as sparse files would
# suggest. Quiet machine (load 0.3-1 before each run, one run each):
# without --prefill 0.184/0.226/0.230 (12.9-17.4k IOPS, 249-331 us of
# daemon CPU and 5.1-5.3 switches per write); with it 0.101/0.105/0.112
# (7.3-8.7k IOPS, 499-623 us, 5.8-6.2 switches), and the build before the
# cache change gave the same with it (0.099/0.105/0.108). The extra cost
# stays through all three rounds, so it is the state of a written volume
# (every block with a writeback-cache entry, a timestamp record or
# allocated extents in the replica files), not the first writes into
# sparse files. A profile of node 0 with --prefill (whole machine, 5 s)
# puts the volume cache's invalidate_locked on top with 11% of the
# daemon's samples (its erase 2% more, rb-tree rebalancing 1.4%): the
# caches hold far more buffers, or pieces of the 1 MiB ones, on a written
# volume. Why they stay is the next lead. The figures above are without
# --prefill, as the history is.
# They do not stay: counted during the rounds (every 4096th add printed
# the cache's size), node 0's two caches held 1,500-10,000 buffers with
# --prefill and without alike, none of them a piece of a 1 MiB write, and
# the invalidate walk is 3-4% of node 0's samples either way (perf record
# -g on node 0 alone, kernel symbols resolved). What --prefill changes is
# the kernel's work under writeback's buffered pwritev: with it,
# ext4_block_write_begin 13% self and the file lock's spinning
# (rwsem_spin_on_owner, osq_lock) 20% of node 0's samples, against 0.2%
# and 6% without. The 1 MiB writes leave large folios in the page cache
# of the replica files, and each later 4 KiB write into one walks all of
# the folio's blocks while holding the file's lock, with the other
# writeback workers spinning on that lock. Dropping the replica files'
# page cache after the prefill (posix_fadvise DONTNEED, by hand) brought
# CPU per write from 554-658 us back to 354-364 us in the same hold.
# Changed: once a pool's sync has made a buffer of 64 KiB or more clean,
# the writeback list lets its pages go (posix_fadvise DONTNEED). Same
# hold, old and new builds alternating, 3 rounds each, load 9-25:
#  --prefill: ratio 0.123/0.129/0.155 and 0.069/0.122/0.146 old,
#    0.143/0.205/0.223 and 0.155/0.190/0.234 new; CPU per write 360-506
#    us old, 210-426 us new (the first round after the prefill is the
#    dear one, before the syncs let the folios go); switches/write 5.0-5.6
#    old, 5.0-5.5 new.
#  without: ratio 0.219/0.235/0.317 old, 0.194/0.206/0.212 new; CPU per
#    write 295-351 us old, 278-419 us new: unchanged within the noise (the
#    fio sides moved between 19k and 33k IOPS per copy at load 23-25).
# Not covered: a large folio written again by a small write before the
# sync stays (the advice skips dirty pages), and so do the large folios of
# volumes whose writes are never synced by the list (single-node, not
# logged); large buffered reads' readahead could make them as well.
# Per-write budget taken again (one 24-s round, per-thread counters from
# /proc over 6.6 s in its middle, writes from the round's IOPS; load
# 17-23): the daemons ~400 us of CPU per write, node 0 187 us (workers
# 155, messaging thread 32) with 2.4 voluntary and 1.1 forced switches,
# nodes 1 and 2 ~105 us each (workers 68, messaging thread 35) with ~1.2
# and ~0.3. Node 0's stand-in took 79 us and 1.7 switches more, the
# generator 19 us (neither is in the bench's CPU figure). On nodes 1 and
# 2, 40% of the samples were hand-offs alone: the messaging thread's
# eventfd write waking a worker for every message (12%), the workers'
# sleeps in epoll_wait (17%) and the thread's own (12%); a wake-up costs
# ~25-30 us of CPU over both sides on this machine (the hypervisor's
# interrupt re-enable around it). On node 0: the read-data round trip to
# the stand-in (its sendmsg 8% and the wait for the answer 10-11%), TCP
# sends to the targets (7% from workers, 5% from the messaging thread),
# the status reply 3%, idle workers' epoll_wait 6-9%, pwritev 5.5%, the
# volume cache's invalidate 4.5%. What a write needs: the record from the
# driver, the data copy (done by the kernel inside the daemon's call; two
# switches through the stand-in), a send to each other replica and its
# answer, each replica's log record, the status to the driver. Our own
# plumbing: a worker woken by the messaging thread for every request,
# answer and notice on every node, and a worker woken by a worker for
# every item it queued (the local replica's write among them) while it
# was about to take the next item itself.
# Changed: wake-ups are batched. The messaging thread opens a batch
# around each round of events, and every worker item runs in one; the
# wake-ups asked for inside are made when it ends (or, for a worker, when
# it enters a blocking call), one idle worker per four items (eight
# since, below) and none when the worker itself is enough; the woken
# workers take the items in turn. The first step alone (messaging
# thread): nodes 1 and 2 ~76-80 us and 1.1 switches per write, node 0
# 159 us and 3.1 (same kind of window, load 7-20). Same hold, builds
# alternating (3 rounds each, load 22-35 with other builds' tests on the
# machine):
#   before            ratio 0.143/0.179/0.207, switches/write 5.1-5.5,
#                     CPU per write 345/300 us (rounds 2-3)
#   messaging batch   ratio 0.185/0.251/0.363, switches/write 4.0-4.4,
#                     CPU per write 320/234 us
#   both batches      ratio 0.138/0.217/0.282 and 0.208/0.226/0.239,
#                     switches/write 3.5-4.2, CPU per write 351/420 us
#                     (load 35) and 310/282 us
# A second hold, old and new (both batches) alternating twice (3 rounds
# each, load 20-24): ratio 0.175/0.186/0.257 and 0.153/0.243/0.245 old,
# 0.224/0.230/0.251 and 0.206/0.227/0.269 new; switches/write 4.9-5.4
# old, 3.5-3.9 new; CPU per write in rounds 2-3 271-295 us old, 266-313
# us new. So the switches fall by a quarter (medians 5.1 -> 3.7-3.8), the
# ratio's median moves from 0.19-0.24 to 0.23 with a narrower spread, and
# the CPU per write stays within the noise of this loaded machine: the
# wake-ups saved were not what bounds it. What does, by the figures
# above: node 0's own CPU per write (~130-160 us: the data copy's round
# trip, TCP sends to two peers, the status reply, the writeback pwritev)
# and each target's ~50 us of worker time (log, timestamps, writeback,
# cache), against fio's 10-15 us for the same three copies; the aim of
# 0.5 needs those halved, not more hand-offs taken out.
# A later profile of node 0 (perf, 5 s of a repl round, load 15-20): the
# read-data round trip to the stand-in 10.7% of its samples (its sendmsg
# 6.1%, two thirds of that the stand-in thread's wake-up), the sends to
# the two targets 7.8%, responses 9.5%, writeback's pwritev 9.7%, the
# messaging thread 12.4%, the volume caches' walks 5% self; ~32% the
# hypervisor's interrupt re-enable, spread over all. Screened in one
# hold (two runs of two 8-s rounds each, alternating, load 6-15; figures
# of the warm second rounds, the first is 30-45% dearer on a new volume):
#   4 items a wake-up (as was): 14.6k and 14.6k writes/s, 268 and 277 us
#     of daemon CPU per write, 4.1-4.2 switches per write;
#   8 items: 15.3k and 14.9k, 260 and 265 us, 3.9;
#   2 items: 14.1k and 12.3k, 293 and 328 us, 4.5;
#   the stand-in's data threads polling their connection for 50 us after
#     each answer, and the daemon's sender polling 20 us for the answer
#     before it sleeps: 13.8k and 12.8k, 278 and 302 us, 3.9. Dropped: the
#     answer seldom comes within the poll on this loaded machine, and the
#     polling takes processors the other hops need.
# Changed: one worker woken per eight items handed over in a batch. Same
# hold, old and new builds alternating (two runs of two 8-s rounds, then
# one of three 10-s rounds; load 9-18, tests of another build beside the
# first run): ratio medians 0.194, 0.199 and 0.156 old (rounds 0.126-
# 0.218), 0.194, 0.240 and 0.216 new (rounds 0.147-0.306); daemon CPU per
# write in the warm rounds 286-330 us old, 220-297 us new; switches per
# write 4.0-4.3 old, 3.9-4.1 new. A small saving, within the noise on the
# ratio, which stays far from 0.5: node 0's own work per write is what
# bounds it, as above.
# Tried and dropped: a write this node's coordinator sends its own replica
# kept out of the run queue: started on the coordinator's worker as soon as
# the coordinator's run ends (after its sends to the other two replicas),
# its answer running the coordinator again right there. Counted
# first with a probe in the old build (196k such writes over two rounds):
# 86% of them already ran on the coordinator's worker, on average 9 us
# after it handed them over; the batched wake-ups had taken most of that
# hop out already, so little was left to gain. Two holds, old and new
# builds alternating in each (two runs of 3 rounds of 10 s per build and
# hold; load 6-21, other builds and benches on the machine):
#   first hold   ratio 0.199/0.224/0.247 and 0.236/0.252/0.275 old,
#                0.182/0.193/0.204 and 0.192/0.196/0.292 new;
#   second hold  ratio 0.157/0.172/0.184 and 0.153/0.195/0.202 old,
#                0.197/0.214/0.220 and 0.164/0.173/0.215 new;
# CPU per write in the warm rounds 193-236 us old, 201-241 us new;
# switches/write 3.5-4.1 both. No gain to be seen (new below old in the
# first hold, above it in the second; the fio sides moved between 22k and
# 89k IOPS per copy): the local replica's own work and the coordinator's
# sends are what a write costs here, not the hand-over between them, and
# the engine call it needed was not worth keeping for that.
# The drop at the sync cost large reads dearly (bench/replicated_read.sh:
# the kernel reads dropped pages back in 4 KiB folios, and a 1 MiB pread
# from those costs three to five times one from a 1 MiB folio), so it
# moved: the sync now keeps a large buffer's pages and marks its 2 MiB
# windows, and a small write lets a marked window's pages go just before it
# lands (fsstore/large_folio_windows.h). With --prefill, old build, new,
# old, new in one hold (3 rounds of 10 s; load 13-22): ratio medians old
# 0.222, new 0.133, old 0.192, new 0.197 (fio's three copies moved between
# 26k and 82k IOPS a copy); CPU per write by round old 294, 240, 218 us,
# new 311, 272, 245, old 254, 255, 241, new 345, 238, 256; repl IOPS old
# 7.4-8.4k, new 6.4-12.3k, old 9.5-10.5k, new 8.5-13.3k. An earlier hold
# with the windows' first form (load 15-19): ratio medians old 0.184 and
# 0.210, new 0.176 and 0.189. Later rounds cost the same; the first round
# after the prefill cost 17-91 us more a write in both new runs, which is
# not explained yet (every small write drops a marked window before it
# lands, so none should meet a clean large folio; one written into the
# prefill's folios before their sync still does, as before).
# Changed: a write's data no longer goes through a read-data message to
# the driver stand-in. The stand-in keeps a table of the writes in flight
# (messaging/tqd_write_table.h: where each write's bytes lie in its memory),
# a sealed memory file it hands to the connected daemon, and the daemon's
# worker copies the bytes itself with process_vm_readv, as the kernel
# copies them inside the daemon's own system call: no message, no stand-in
# data thread woken, no wait for its answer (a write the table does not
# hold still goes by message). Two holds, old and new builds alternating
# (3 rounds of 10 s each; load 9-21, other helpers' builds and tests on the
# machine, the fio sides moving between 18k and 87k IOPS per copy):
#   first hold   old 0.217/0.229/0.230, new 0.280/0.291/0.292,
#                old 0.201/0.226/0.289, new 0.278/0.296/0.303;
#   second hold  new 0.221/0.261/0.378, old 0.143/0.176/0.186,
#                new 0.223/0.230/0.237, old 0.146/0.215/0.298.
# Daemons' CPU per write in the warm rounds (2-3) 229-304 us old, 184-243 us
# new; switches per write 3.6-4.1 old, 2.3-2.8 new (the read-data wait and
# the preempted sendmsg were ~1.1 of node 0's ~2.75); repl IOPS in the
# same run pairs 5.2-8.4k old against 6.4-11.0k new, and 11.8-16.8k old
# against 14.3-19.9k new in the quieter second half of the second hold.
# Ratio medians 0.18-0.23 old, 0.23-0.30 new: the largest step so far, and
# still far from 0.5; what is left is the sends to the other replicas, the
# answers and each replica's log and writeback work, as measured above.
# Changed: the volume caches index their buffers in a two-level array of
# buffer ends (runtime/range_index.h) instead of a red-black tree through
# the buffers, so a search reads a few lines of ends rather than one
# buffer, one cache miss, per level. Node 0's profile (perf, 30 s over a
# 10-s repl round, load 14-16): the caches' own code 6.2% of the daemon's
# samples before (invalidate_locked with the walk inlined 4.6%, erase 0.6%,
# tree rebalancing 0.4%, insert 0.35%, remove 0.25%), 2.2% after (the
# index's search 1.3%, invalidate_locked 0.65%). Two holds, builds
# alternating (3 rounds of 10 s each):
#   first hold (old, new, old, new; load 14-17)
#     ratio  old 0.164/0.199/0.247 and 0.176/0.194/0.231,
#            new 0.176/0.188/0.241 and 0.171/0.270/0.272;
#   second hold (new, old; load 7-15)
#     ratio  new 0.181/0.212/0.283, old 0.198/0.238/0.242;
# CPU per write in the warm rounds 222-279 us old (median ~235), 196-249 us
# new (~225); switches per write 3.9-4.1 in every old round, 3.5-3.8 in
# every new one (shorter holds of the caches' locks on all three nodes,
# by the look of it; not counted per lock). No gain to be seen on the
# ratio: a few per cent of node 0's CPU was all the walks cost.
# Changed: one worker at a time writes a pool's page-cache buffers
# (fsstore/writeback.h). A run that begins with such a buffer holds the
# pool: no other worker selects it and buffers queued meanwhile wake no
# one; the holder takes them once its run is written, within one run's
# bounds over its item, then lets the pool go (pending again if buffers are
# left). O_DIRECT runs (native AIO) still go to several workers at once.
# perf on the three daemons (6 s of the second repl round, load 20-25,
# 7.7k and 8.3k writes/s): the replica file's lock spinning under the
# buffered pwritev (rwsem_spin_on_owner 1.06%, osq_lock 0.47%,
# rwsem_down_write_slowpath 0.28% self) fell to 0.02%; write_data_cos with
# its callees 18.8% -> 14.5% of the daemons' samples, do_pwritev 9.2% ->
# 5.7%. Two holds, builds alternating (3 rounds of 10 s each):
#   first hold (old, new, old, new, --prefill old, new, then new, old;
#   load 17-29; perf ran in round 2 of the first two)
#     ratio  old 0.204/0.256/0.277, 0.201/0.240/0.268, 0.144/0.266/0.279
#            new 0.228/0.269/0.297, 0.228/0.233/0.270, 0.229/0.243/0.254
#     --prefill  old 0.227/0.252/0.305, new 0.204/0.309/0.387
#   second hold (new, new without taking the arrivals, old, twice; load
#   15-26)
#     ratio  new 0.224/0.245/0.259, 0.229/0.256/0.328
#            without arrivals 0.222/0.263/0.325, 0.210/0.260/0.311
#            old 0.233/0.262/0.263, 0.225/0.261/0.300
# CPU per write in the warm rounds 157-212 us old (median ~186), 171-229
# us new (~182), 156-201 us without arrivals; switches per write 2.1-2.5
# old (median 2.3), 2.3-2.6 new (2.5; not explained, and within what old
# runs showed in the second hold). No gain to be seen on the ratio or the
# CPU: on this loaded machine, at 8-14k writes/s, the spinning was under 2%
# of the daemons' samples (the 8% once seen was on an idle machine at 18k
# writes/s, where more writers met on the one file), and --prefill no longer
# spins much since the large-folio windows. Kept for the rule it gives
# (one page-cache writer per pool, no wake-up per buffer while it writes);
# worth measuring again on a quiet machine.
# Node 0's samples by owner (perf record -g on node 0 alone, 10 s in the
# middle of a 30-s repl round, load 17-26; each sample put to the outermost
# step of the write's road on its stack, the local replica's own work
# apart): the replica on this node 22%, idle workers in epoll_wait 13% (the
# wake-ups), malloc and free on workers ~4% (glibc's frames name no
# callers), the coordinator's road the rest, ~58%. Its items:
#  - the messaging thread 18% (6% of it in epoll_pwait2): the sends it takes
#    over from workers while a link streams 3.9%, waking workers for
#    answers and notices (eventfd) 2.8%, reading and decoding 1.9%;
#  - the new write on its worker 19%: the sends to the two other replicas
#    9.5% (TCP over loopback, the receiver's softirq included), the data
#    copy (process_vm_readv) 6.3% (pinning the stand-in's pages ~2% of
#    it), making the request, its id, barriers and range lock ~2.5%;
#  - answers (process_response) 9%: the status to the driver 4% (one
#    sendmsg each, the stand-in woken), the volume cache's add and
#    invalidate 2.6%, the answer's checks 0.6%;
#  - write-done notices (WriteDoneHandler) 6.4%: each record's write found
#    and run (its end, the cache removal, the write-done records) 5.6%,
#    the batch's answer 0.7%;
#  - the intake's record reads 2.9%.
# No item above 10%: the largest are what a write needs (a copy sent to
# each other replica, the data copied in, one status out); ours that could
# go are the wake-ups, the messaging thread's take-over of sends, and
# malloc on the workers.
# Changed: the write-done handler starts loading each record's machine
# slot eight records ahead and the machine four ahead: 90% of
# send_to_sm_id_if_accepted's own samples were the read of the machine's
# state, a cache miss per record (the write last ran on another worker).
# Its own samples 0.92% -> 0.04% of node 0's, the slot lookup 0.28% ->
# 0.09%, but the handler's loop 0.07% -> 0.47% (reading the slot for the
# machine's address waits when the slot is not in yet): the handler 5.6%
# -> 5.3% in all. Same hold, old, new, old, new (3 rounds of 10 s; load
# 15-18): ratio old 0.191/0.228/0.284 and 0.252/0.264/0.276, new
# 0.196/0.255/0.283 and 0.220/0.271/0.288; CPU per write in the warm
# rounds 150-181 us old (median 170), 146-194 us new (median 153);
# switches per write 2.2-2.5 both. Within the noise: a few tenths of a
# per cent of node 0 is all it takes.
# Nodes 1 and 2 alone (perf record -g on each, 12 s in the middle of a
# 40-s repl round, load 16-20): the timestamp map's lookup was their top
# item in user space, 3.6-4.3% of their samples in std::unordered_map's
# chain walk (the bucket, the node before, the node: three misses), and
# malloc and free ~4% more. A probe on malloc counted 4.2 allocations per
# write on each: the request, its vector of timestamp ranges, its vector
# of log iovecs and the map's node for a block the map did not hold, which
# is most writes, since the log's flush hands the map to the levels every
# few seconds and a new one fills again.
# Tried, and only half kept: the map's entries in one open-addressing
# array (tq::open_hash_map); the checkpoint's walk, which
# gives the map's lock up between steps, follows the entries that
# insertions and erasures move across its position (the table reports each
# move). Kept: the request keeps its timestamp ranges and log iovecs
# inside itself. Per write on nodes 1 and 2 with both: 1.6 allocations
# (the request and the messaging thread's linger timer are left; the map's
# node makes ~2.6 with the request's change alone), the lookup 2.3% of
# their samples. Same hold, old and new builds alternating (3 rounds of 10 s;
# load 16-18, another helper's builds on the machine):
#   ratio  old 0.158/0.242/0.253 and 0.208/0.259/0.268,
#          new 0.162/0.255/0.266 and 0.238/0.260/0.315;
# CPU per write in the warm rounds old 208, 179, 167, 179 us, new 185, 150,
# 181, 187 us; switches per write 2.2-2.5 both. Within the noise: the
# lookups and allocations were a few per cent of the targets' CPU.
# A second hold (new, old; load 15-17): ratio new 0.226/0.238/0.355, old
# 0.255/0.275/0.276; CPU per write in the warm rounds new 160 and 157 us,
# old 167 and 175 us (the new build there placed eight neighbouring blocks
# in neighbouring slots, since dropped, below).
# In-process (bench/target_ts_map_bench, same hold, two runs each, load
# 9-10) the new map is slower than the old one: 1-block inserts from 8
# threads 496-560 ns against 158-167 ns, a 256-block lookup 2.0-2.1 us
# against 1.4-1.5 us. That benchmark walks each volume's blocks in the
# order it inserted them, so the old map's nodes, allocated in that order,
# are read one after the other; in the daemon the writes come in random
# order and the map is handed to the levels every few seconds, and there
# the lookup's share fell as said above. Neighbouring blocks in runs of
# eight neighbouring slots gave 269-291 ns and 2.7-2.8 us (the runs collide
# and most lookups leave the home slot) and were dropped.
# The map's array was not kept: no gain to be seen on the ratio or the
# CPU, slower in-process, and a checkpoint walk that must follow every
# move of the table is a dear rule to keep for a few per cent.
# A quieter hold after all of the above (main before this session's
# changes, then with them: one page-cache writer per pool, the write-done
# handler's early loads, the request's ranges inside it; 3 rounds of 10 s,
# old, new, old, new, nothing else running, load 5-14 from the runs
# themselves): ratio old 0.255 and 0.270, new 0.254 and 0.278; the cold
# first round 16.3k and 16.9k writes/s at 245-249 us of daemon CPU a write
# old, 18.8k and 17.5k at 219-228 us new; the warm rounds alike (21.2-21.7k
# old, 21.4-22.2k new; 161-179 us old, 154-173 us new); switches per write
# 2.2-2.4 old, 2.3-2.5 new. Fio's three copies 76-84k a copy throughout.
# Where a write's time goes at depth, timed rather than sampled (a build
# with probes, not kept: each request machine's time per state, and the
# messenger's hand-offs stamped on the way, across the three daemons by
# their shared monotonic clock; quiet machine, 10-s runs, 19-21k writes/s
# warm):
#  - the side is bound by one write's latency, not by processors: during a
#    round ~2.8 of the 8 processors stay idle and no thread passes 40%.
#    Depth 1 gives 1.7-2.1k writes/s (p50 400-500 us), 8 gives 9.7k, 32
#    gives 19-21k (p50 1.2-1.4 ms), 64 and 128 give 21-22k.
#  - depth 128 meets a second bound: node 0 keeps each write's 4 KiB in its
#    data pool until every replica's writeback is done (~1.1 s on average),
#    so the bench's 64 MiB hold ~21k writes/s and new writes wait for
#    buffers (alloc_buffers 0.8 ms at depth 128, 12-44 us at 32).
#  - a volume with one replica does 73k writes/s at depth 32 (p50 324 us);
#    with two, 18-22k, as with three: the cost is the round trip to another
#    node, not the number of copies.
#  - at depth 32, node 0's write waits ~1.4 ms from its sends to its last
#    answer, while its own states take ~40 us (the data copy 13-17 us,
#    buffers 12-44 us, the range lock 3 us) and each target's request ~25
#    us (its log reservation 2-4 us, write_data 18-20 us). The messenger's
#    round trip is ~1 ms: the request's way out, from the worker's send to
#    the target's messaging thread decoding it, 375-420 us (~125 us of it in
#    node 0's output queue, ~90 us inside the target thread's round before
#    it reaches the message); ~205 us in the target's request queue before a
#    worker takes it; the answer's way back ~340 us (~60 us in the target's
#    output queue); then ~115 us from node 0's messaging thread to the
#    worker that runs the answer.
#  - every messaging thread sleeps most of the time (rounds of 30-60 us,
#    sleeps of 130-170 us) and each wake-up waits ~54 us for a processor
#    (perf sched timehist): on this virtual machine a thread woken on an
#    idle processor costs that much, against ~11 us for a warm eventfd
#    ping-pong. At depth 1 a write crosses about six such wake-ups.
# Screened and dropped (same run each way; in the probe build unless said):
# the messaging threads spinning 50 or 300 us before they sleep (300 us
# shortened the answers' way but took processors from the workers: the
# target's queue grew to 270 us), idle workers spinning 30 us as well; a
# worker woken for every item handed over, whatever the busy workers; new
# peer requests taken before writeback and completions; no output linger
# after a batch; callers writing directly while the I/O thread lingers.
# None moved the rate beyond the noise. 4 workers a daemon instead of 8
# (main's build, num_threads=4): 1.6-1.8 switches a write against 2.3-2.4
# and a faster cold round (17.6-18.3k against 15.6-15.8k), the warm rounds
# alike (21.2-21.7k against 21.5-22.2k).
# One screen gained: the targets running a peer's write (and write-done)
# on the messaging thread that decoded it, as the writeback and flush
# notices already are, with no request queue and no worker hop. Two runs
# each way, alternating: the round trip ~750 us against ~960, node 0's
# wait for its answers 1.10-1.15 ms against 1.40, p50 0.96-0.99 ms against
# 1.19-1.24 in the warm round; writes/s 18.1-18.2k against 15.9-16.5k cold
# and 21.7-22.2k against 21.1-21.5k warm: the median moves ~3%, since ~6%
# of writes wait over 4 ms (timed without the change) and the mean follows
# that tail (spread over the whole run, not periodic stalls). The targets'
# messaging threads then run rounds of ~78 us (31 before) and stay idle
# ~70% of the time.
# Changed: a target serves a peer's write of up to 64 KiB, and a write-done
# batch of up to 4 KiB, on the messaging thread that received it (a
# handler's serve_on_receiver_up_to). Every step such a write takes is
# short and none waits: a reservation not granted at once answers later by
# event, a proxy's send under the thread's own claim on the messenger is
# queued for the claim's release, and the log's flush handlers only mark
# pools. Same hold, old, new, old, new (3 rounds of 10 s, load 2-15 from
# the runs themselves):
#   ratio          old 0.199/0.270/0.284 and 0.241/0.269/0.271,
#                  new 0.241/0.250/0.283 and 0.253/0.264/0.305;
#   cold round     old 17.4k and 18.8k writes/s, new 19.7k and 21.0k;
#   warm rounds    old 21.2-22.1k, new 21.1-21.9k;
#   CPU per write  old 156-169 us warm, new 127-142 us;
#   switches/write old 2.3-2.5, new 1.4-1.5.
# So a sixth less CPU and two fifths fewer switches per write, a faster
# cold round, and the same warm rate: the answers' way back and node 0's
# hand-offs are left.
# So what bounds the ratio here is a chain of hand-offs, each 50-400 us at
# depth, and their tail; no one step's CPU.
# A pool too small for the rate: the side ran with a 64 MiB data pool per
# daemon, a quarter of the default. Node 0 keeps each write's data until
# its own replica's writeback has written it, and the writeback paces itself
# by its syncs (each target's syncfs calls took 0.3-0.9 s, back to back, at
# this rate): about a second of writes, which 64 MiB holds at ~21k a second.
# Same hold, the daemons' default (256 MiB) against 64 MiB, 3 rounds of 10 s:
#   ratio          64 MiB 0.239/0.271/0.289, 256 MiB 0.314/0.317/0.358;
#   warm rounds    64 MiB 21.3-21.6k writes/s, 256 MiB 23.8-25.5k;
#   CPU per write  64 MiB 130-133 us warm, 256 MiB 151-164 us.
# Depth by depth (8-s rounds, warm): 512 MiB gives 24.8k at depth 32 and
# 25.5-25.7k at depths 64 and 128, against 21.4-21.7k, 21-22k and 21-22k
# with 64 MiB. The bench now keeps the default.
# Screened and dropped on the default pool (fresh cluster per setting, three
# 8-s rounds at depth 32; warm rounds 24.1-27.0k writes/s on the base):
# flushing a messaging round's answers and wake-ups every 4 or 8 messages
# instead of at its end (21.5-21.9k both ways, on the 64 MiB pool); glibc's
# adaptive mutexes spinning 2,000 rounds; a 64 MiB log part, 12 workers, a
# 50-ms writeback flush period (all within the base's spread); real-time
# scheduling as the daemon asks for it where it may (tq-cluster keeping
# CAP_SYS_NICE): 20.1-22.8k; real time for the messaging threads only:
# 19.4-20.8k; a volume with async_io (replica files opened O_DIRECT,
# writeback by native AIO): 17.0-21.2k with p99 12-17 ms.
# Where a write waits now (depth 32, default pool): the machine is 67% busy
# (user 32%, system 29%, softirq 6%), 19% idle, 14% in I/O wait. Per thread
# (schedstat, 4 s): node 0's messaging thread runs 36% of the time and
# waits for a processor 26%; node 0's workers run 21-35% and wait 19-25%,
# 56-82 us per wake-up; the driver stand-in waits 21%. 5.8% of node 0's
# round trips take over 2 ms (4.3 ms on average) and hold a third of all
# round-trip time. On the targets the writes served on the messaging thread
# are short (6.6 us on average, 0.01% over 1 ms), while 0.4% of that
# thread's rounds last over 1 ms (2.4 ms on average) with 2% of the
# requests inside them: waits for a processor, not work.
# Fewer workers (num_threads=4 on every daemon, against the default 8; two
# bench runs one after the other, 3 rounds of 10 s): ratio 0.336/0.340/0.341
# against 0.290/0.319/0.324, warm rounds 25.1-26.2k against 26.2-27.1k
# writes/s, p99 8.5-9.6 ms against 6.0-7.1, CPU per write 130-151 us against
# 141-175, switches per write 1.0 against 1.5. The gain is the cold round
# (23.5k against 21.0k) and fio's spread, at a worse tail: three daemons of
# eight workers share these eight processors, where each would own a node's.
# The bench keeps the default.
# A cap, not a latency: at depth 32 the warm rounds hold at 26-30k writes/s
# whatever is changed around the write's road. Screened on a fresh cluster
# per setting, three 8-s rounds at depth 32, each against the base in the
# same hold (warm rounds of the base 25.8-30.0k): the messaging threads
# polling epoll 50 or 200 us before they sleep; a scheduler slice of 100 us
# (EEVDF's sched_runtime) for every daemon thread, or for the messaging
# threads and the driver stand-in only, or 300 us for all; the loop devices
# under the pools and logs in direct-I/O mode; each daemon pinned to CPUs
# of its own (node 0 and the stand-in 0-3, node 1 4-5, node 2 6-7); a
# send's batch gap of 100 or 300 us instead of 20 (more sends gathered by
# the I/O thread); writeback_limited=0 (no pause of a pool's writeback at
# its dirty limit); a volume written whole first (1 MiB writes): all within
# the base's spread. Two volumes at depth 16 each make 25.9k together, at 32
# each 27.5k: the cap is the cluster's, not a volume's. Fewer workers lower
# it (num_threads=2: 22-25k; 1: 15k, that one worker busy all the time, so
# node 0 costs ~70 us of a worker per write). Over a warm 40-s round the
# machine's processors are 5.2 of 8 busy (daemon workers 2.7-2.8, messaging
# threads 1.1, the driver stand-in and generator 0.5, the kernel's loop and
# flush workers ~0.6): ~200 us of CPU a write, against fio's 10-15 us.
# What the machine allows the same four processes when they only pass the
# messages (bench/write_floor.cpp, `tq-write-floor 32 5`: a generator,
# a coordinator and two peers, one thread each, every call batched): 165k
# writes/s at depth 32 (p50 185 us, 8 us of CPU a write), 8.3k at depth 1
# (p50 111 us), 237k at 128; the daemons' messaging alone streams 258k
# requests of 4 KiB a second between two messengers in one process
# (bench/messenger_bench). So this machine does not bound the ratio below
# 0.5: the daemons' own work per write does, ~25 times the floor's. On node
# 0's one busy worker (num_threads=1, perf): its own replica's writeback
# 23% (the buffered pwritev), the sends to the two other replicas 14%, the
# answers 13% (the status to the driver 7.5% of it), the data copy 11%, the
# write-done notices 10%, the local replica's write 6%; the hypervisor's
# interrupt re-enable is 20% of node 0's samples, spread over all of them
# (42% of the driver stand-in's and the generator's). A system call costs
# ~1 us here (getppid in a loop), an eventfd write and read 2.4 us.
# Tried and dropped: the load generator holding back the requests it makes
# while it takes the answers it read together, and sending them in one call
# before it waits again (as fio's libaio engine submits): full bench runs,
# old then new generator, 3 rounds of 10 s (load 9-13): ratio 0.278/0.337/
# 0.377 old, 0.289/0.363/0.383 new, the replicated side alike (21.9, 28.8,
# 30.8k old; 21.8, 27.2, 29.6k new), daemon CPU per write alike (127-173
# against 133-176 us): the ratio moved with fio's side only.
# proxy_writes=1 (node 0 sends each write to one replica, which passes it on
# down the chain): 19.3-21.0k warm against 25.8-29.5k in the same hold, the
# chain's extra hop costing more than the send node 0 saves.
# By replica count, quiet machine (fresh cluster each, three 8-s rounds at
# depth 32; per-thread CPU and run-queue waits from /proc in the warm ones):
#   1 replica   76-88k writes/s, p50 300-340 us; node 0's workers busy 4.1
#               processors (~51 us a write), the driver stand-in's one
#               thread 84% busy: the bound there;
#   2 replicas  24-33k, p50 0.8-1.0 ms; node 0's workers 2.3 (~77 us);
#   3 replicas  19-27k, p50 0.9-1.3 ms; node 0's workers 2.0 (~80 us).
# A remote copy costs node 0 ~30 us more CPU a write, yet the rate falls
# threefold with node 0 half idle: the side is bound by the time a write
# spends handed between threads, each hop waiting for a processor (node
# 0's workers wait to run about as long as they run, 1.9 processors of
# waiting against 2.0 running, with 2-3 processors idle: on this
# hypervisor a woken thread waits long for its processor), not by one
# thread's work. Depth by depth (3 replicas): 1: 3.2k writes/s (p50 257
# us), 8: 14.8k, 16: 21.7k, 32: 27.5k, 64: 31.4k, 128: 28.3k.
# Screened and dropped (fresh cluster per setting, alternating): two or
# three messaging I/O threads a daemon (warm 23-26k against 25-28k with
# one); a 1 GiB data pool (no change); answers to writes run on node 0's
# messaging thread that received them, again (node 0 242% -> 227% of a
# processor at the same rate; warm 25.9-29.0k against 23.9-26.7k, within
# the noise).
# Changed: the coordinator's table of the requests in flight. A write stays
# in it until every replica has written it back: ~49k entries at 80k
# writes/s with one replica, some 20k here. It was a vector searched and
# shifted down on each removal (node 0: memmove 2.7% and the search 0.5%
# of its samples, under the lock every new write takes); a
# std::unordered_multiset cost about as much (an allocation under the lock
# for each); an open-addressing table with the identity hash cost more
# (4.8%: the machine ids come in runs, one per worker's batch, and such
# runs pile up in the table, see bench/open_hash_map_bench's churn cases);
# with a mixing hash it costs 0.5%. Full runs, old, new, new (3 rounds of
# 10 s, quiet machine):
#   old  repl 21.4, 26.7, 28.0k, CPU per write 177, 147, 138 us;
#        ratio 0.273/0.345/0.365 (fio's copies 73-81k a copy)
#   new  repl 21.8, 28.0, 27.2k, CPU 169, 135, 136 us;
#        ratio 0.326/0.385/0.401 (fio 67-71k)
#   new  repl 22.0, 28.5, 31.6k, CPU 169, 133, 121 us;
#        ratio 0.275/0.356/0.403 (fio 78-80k)
# A few per cent of node 0's CPU; the rate within the noise.
# What the copies measured until now: the pools' loop devices were
# buffered, so each of fio's O_DIRECT writes ended as a copy into the
# host's page cache of the pool image and never reached the disk (the host
# disk takes ~66k 4 KiB random O_DIRECT writes a second at depth 32 from
# one file of its own; fio's three copies did 230-300k through the
# buffered loops, at 8-9 us of CPU a write). The replicas' syncs did reach
# it: each pool's syncfs makes its loop device fsync the image. The ratio
# set the daemons' CPU against memory copies, not against the disk work the
# copies stand for. The bench now switches every loop device of the run to
# direct I/O before the rounds (--loop-buffered keeps the old mode). Same
# build, quiet machine, 3 rounds of 10 s:
#   buffered    repl 25.6, 29.4, 33.3k; copies 84.7, 87.3, 99.0k a copy;
#               ratio 0.302/0.336/0.337, p99 ratio 10.8
#   direct I/O  repl 22.2, 26.7, 29.2k; copies 18.4, 23.1, 23.6k a copy
#               (fio's local file 76-86k); ratio 1.156/1.205/1.239, p99
#               ratio 6.8; daemons' CPU a write 136-185 us, fio's 10-14;
#               a second run: repl 18.1, 28.1, 27.0k; copies 17.1, 20.7,
#               23.2k a copy; ratio 1.057/1.164/1.355, p99 ratio 4.3
#   direct I/O, --size 768 MiB (three times the blocks): repl 18.6, 25.1,
#               26.5k; copies 7.5, 14.3, 17.4k a copy; ratio
#               1.527/1.752/2.479
# The volume writes the disk faster than three raw copies do because its
# replicas write back through the page cache and sync a pool at a time:
# the blocks written again within a sync are written once, and a sync's
# blocks go to the disk sorted and merged, where fio's random writes go one
# by one. fio's first write to each block of its files converts an ext4
# unwritten extent, so its rate rises over the first rounds (more so with
# 768 MiB); the replica files are sparse and fill in the same way.
# Screened and dropped the same day (fresh cluster each, alternating, 8-s
# rounds): jemalloc and tcmalloc preloaded into the daemons (31-34k and
# 30-34k writes/s against glibc's 30-34k, node 0 76-84 us a write all
# three); idle workers polling 5 or 20 us for work before they sleep
# (27-33k and 29-32k against 31-34k, node 0's CPU a write up 5-10 us);
# proxy_writes=1 (21-27k against 30-35k; node 1 39 us a write); the
# writeback cache and the data pool at 1 GiB (25.6-28.8k, gaps 23-31%
# against 28.7-31.6k and 19-25%), the writeback cache at 64 and 32 MiB
# (25-31k and 22-26k, gaps 27-39% and 34-49%: by these figures the gaps
# are mostly writes waiting for writeback memory while the pools sync,
# every ~0.8 s a syncfs of ~0.44 s on each target).
set -euo pipefail
args=("$@")
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
rounds=3
seconds=10
size=$((256 << 20))
base_port=${TQ_BENCH_BASE_PORT:-19500}
keep=0
prefill=0
loop_dio=1
store=fs
trace=0
extra_options=()
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --base-port) base_port=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --prefill) prefill=1; shift ;;
    --loop-buffered) loop_dio=0; shift ;;
    --option) extra_options+=(--option "$2"); shift 2 ;;
    --store) store=$2; shift 2 ;;
    --trace) trace=1; shift ;;
    *) echo "usage: $0 [--build DIR] [--rounds N] [--seconds S] [--size BYTES] [--base-port P] [--keep] [--prefill] [--loop-buffered] [--option NAME=VALUE]... [--store fs|native] [--trace]" >&2
       exit 2 ;;
  esac
done
case $store in
  fs | native) ;;
  *) echo "replicated_write: --store must be fs or native" >&2; exit 2 ;;
esac
if [ "$(id -u)" != 0 ]; then
  echo "replicated_write: needs root (mount namespaces and loop devices)" >&2
  exit 77
fi
# min/median/max of each column over the rounds (numbers on standard input).
stats() {
  sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
                                      printf "%s %s %s\n", v[1], m, v[NR] }'
}

if [ "$trace" = 1 ]; then
  for c in lttng lttng-sessiond unshare; do
    command -v "$c" >/dev/null || { echo "replicated_write: --trace needs $c" >&2; exit 77; }
  done
  # A session daemon of the run's own: no other tracing on the machine
  # sees the daemons, nor they it.
  if [ -z "${TQ_REPLW_TRACE_NS:-}" ]; then
    exec unshare --mount --propagation private env TQ_REPLW_TRACE_NS=1 bash "$0" ${args[@]+"${args[@]}"}
  fi
  mkdir -p /var/run/lttng
  mount -t tmpfs -o mode=0755 tq_trace /var/run/lttng
  mount -t tmpfs -o mode=1777 tq_trace /dev/shm
  LTTNG_HOME=$(mktemp -d /tmp/tq-replw-lttng-XXXXXX)
  export LTTNG_HOME HOME=$LTTNG_HOME LTTNG_UST_REGISTER_TIMEOUT=20000
  lttng-sessiond --daemonize --no-kernel >/dev/null 2>&1 ||
    { echo "replicated_write: lttng-sessiond did not start" >&2; exit 1; }
  sessiond_pid=$(cat /var/run/lttng/lttng-sessiond.pid)
  bench_cleanup_extra() {
    lttng destroy -a >/dev/null 2>&1 || true
    kill "$sessiond_pid" 2>/dev/null || true
    rm -rf "$LTTNG_HOME"
  }
else
  command -v fio >/dev/null || { echo "replicated_write: fio missing" >&2; exit 77; }
fi
for p in "$build/tools/tq-cluster" "$build/tools/tq-cp" "$build/tools/tq-kdrv" "$build/control/tqd"; do
  [ -x "$p" ] || { echo "replicated_write: $p missing; build first" >&2; exit 1; }
done

bench=replicated_write
. "$top/bench/lib_cluster.sh"
cluster_run_dir tq-replw

"$build/tools/tq-cluster" start --run-dir "$run" --nodes 3 --base-port "$base_port" --store "$store" \
  >"$run/cluster.out"
if [ "$loop_dio" = 1 ]; then
  . "$top/bench/loop_direct_io.sh"
  loop_direct_io "$run" replicated_write || exit 1
else
  echo "loop devices buffered (--loop-buffered): the copies' writes stop in the host's page cache"
fi
# Gaps and waves (a machine of the same kind, quiet; the load generator's
# per-request log, --lat-log, against perf sched and cycle samples of all
# processes over the same seconds, on one clock):
#  - a round spends 12-27% of its time in stretches of 2-3 ms or more in
#    which no write ends (gaps=, now in each round's line); writes over 2 ms
#    are ~9% of all and hold 30% of the summed latency (p50 0.9 ms, mean
#    1.2 ms). A volume with one replica shows them too (8% of the round at
#    61k writes/s), a local file under the generator 4.5%.
#  - a gap holds all 32 writes, nearly all started within 2 ms before it,
#    and they end together within a millisecond after it: the queue moves
#    as a few waves, each through the single-threaded stages of the road
#    (the stand-in, each node's messaging thread) one after the other,
#    rather than as a stream whose stages overlap.
#  - in the gaps the critical threads wait for a processor (node 0's
#    messaging thread runnable but not running half the time, against a
#    third outside them) while the targets' workers run two to three times
#    as much, in the page-cache writeback of their replicas (write_data_cos)
#    and the syncs around it; only 2 of 77 gaps were the whole machine
#    stopped (no scheduler event on any processor). Niceness -10 for the
#    messaging threads and the stand-in: 26.7k and 23.5k writes/s against
#    24.3k and 24.1k, p99 unchanged.
#  - the side is bound by processor time more than node 0's idle share
#    suggests: one process spinning beside it takes 10-12% of the rate, two
#    take 17-35%. Three of the eight virtual processors (0, 4 and 7 on the
#    day) run a plain loop at about a third of the others' speed even on
#    an idle guest (their host threads are shared), so the machine has
#    about six processors' worth; fio's three copies need about five of
#    them at 230-250k writes a second, the replicated side at 24-27k, 150-
#    160 us of daemon CPU a write plus the stand-in's 12-16 us and the
#    kernel's loop and writeback workers. The way to the aim is less CPU a
#    write over all processes; no step of it is above a few per cent.
# The driver stand-in of node 0 (perf on it alone, 5 s of a round): 43% of
# its samples are the hypervisor's interrupt re-enable, nearly all of it in
# the wake-ups its socket calls make on the other side: its sends of records
# to the daemon and of answers to the generator 18%, its receives of the
# daemon's statuses (freeing each message wakes the sender's side) 15%,
# its own sleeps in poll 8%. On this guest every wake-up through a wait
# queue pays for that re-enable, so each message between processes costs
# both sides several microseconds whatever its size; the stand-in's 12-16
# us a write is mostly that, one record and one status each way.
# Screened again with the gap figure (fresh cluster each, three 8-s rounds):
# writeback_limited=0 gave 16.3-23.1k writes/s and gaps of 22-27% of the
# round, the same as the default's 17.5-23.4k and 22-25%. A volume with
# async_io (tq-cp's volume_create async=1), written whole first: 11.3-13.8k
# writes/s, p99 36-43 ms, 40-49 us of CPU a write on each target against
# 29-40, and 57% of the round in gaps up to 430 ms long, against 20.2-23.2k
# and 28% (longest 55 ms) for the same volume written back through the
# page cache.
# The pool's data part keeps its default size (256 MiB of locked memory per
# daemon): node 0 holds each write's data until its own replica's writeback
# has written it, about a second at this rate (the writeback paces itself by
# its syncs), and a quarter of that (64 MiB, used here before) capped the
# side at ~21k writes/s.
# The repl side's generator runs inside the driver stand-in (tq-kdrv load
# --in-driver): with the generator as a process of its own, each write
# crossed two more processes' wake-ups than a kernel driver makes (the
# request to the stand-in over its socket, the answer back), and the
# generator's ~8 us and the stand-in's socket work a write came out of the
# processors the daemons need. Same cluster, the two alternating (8-s
# rounds, quiet machine): 25.1, 25.3, 23.2k writes/s through the socket
# (p50 780-880 us), 26.8, 28.6, 26.7k inside (p50 690-750 us); the
# stand-in's CPU a write 12 -> 9 us, the daemons' unchanged. A full run
# with it (3 rounds of 10 s, quiet): ratio 0.310/0.323/0.342, repl 23.9,
# 29.2, 27.0k writes/s against fio's 77-86k a copy, p99 ratio 7.8-10.9.
# The design's own floor (tq-write-floor --store: the messages, each copy
# written buffered into a file in its node's pool, each pool synced back to
# back; no log, checksums, timestamps or caches), alternating with fio's
# three copies and the repl side on one cluster (8-s runs, quiet): 61.0,
# 58.6, 46.4k writes/s at ~21 us of CPU a write (the kernel's flush work
# not counted), against fio's 64.9, 80.8, 74.5k a copy: 0.94, 0.72, 0.62
# of it, where the repl side did 17.9 (cold), 28.5, 30.2k (0.35, 0.41).
# So the aim is within the design's reach on this machine; what the
# daemons do beyond that floor takes the rest.
# Per thread over 4 s of a warm round (schedstat): node 0's eight workers
# ran 2.4 processors and waited 2.8 more for one, its messaging thread ran
# 0.36 and waited 0.35; the targets' workers 0.2-0.3 each. So node 0's
# worker time a write (~90 us) is what the machine runs short of.
# Node 0 makes ~0.9 futex calls a write (79.6k in 3 s at ~27k writes/s),
# every one a lock's sleep or wake: 28% under the answer's reply (the
# volume cache's lock, add or invalidate), 14.5% the local replica's
# timestamp map, 13% wait_flush (the range lock's release and the data's
# free), 11.5% the local replica's own cache, 8% the log's and the map's
# flush paths. Glibc's adaptive spin does not save them: with node 0's
# workers waiting for processors as long as they run, a lock's holder is
# often preempted. Screened: the volume caches' lock as the runtime's
# yielding spin lock (no sleep in the kernel, no wake): node 0's futex calls
# fell by 35-40% (45-63k in 3 s against 75-91k), the rate did not move (two
# fresh clusters each way, alternating, rounds 2-4: 24.7-28.1k writes/s
# against 22.9-28.2k). Dropped: the waits cost less than their count says.
cp_start --option shm_log_size=$((16 << 20)) ${extra_options[@]+"${extra_options[@]}"}
bring_up_volume 5 "$size" 3
sleep 1

pids=()
pools=()
for n in 0 1 2; do
  pids+=("$(cat "$run/node$n/tqd.pid")")
  pools+=("$run/node$n/data/$n")
  mountpoint -q "${pools[$n]}" || { echo "replicated_write: no pool mounted on ${pools[$n]}" >&2; exit 1; }
done
local_file=${pools[0]}/bench.local

# CPU time (ns) of the given processes so far: utime + stime of each.
cpu_ns() {
  local tck
  tck=$(getconf CLK_TCK)
  for pid in "$@"; do cat "/proc/$pid/stat"; done |
    awk -v tck="$tck" '{ sub(/^.*\) /, ""); s += $12 + $13 } END { printf "%.0f\n", s * 1e9 / tck }'
}
daemons_cpu_ns() { cpu_ns "${pids[@]}"; }
# Context switches (voluntary and not) of every thread of the three daemons
# so far: each one a wake-up or a preemption, what a write's hops cost.
daemons_switches() {
  local pid
  for pid in "${pids[@]}"; do cat /proc/"$pid"/task/*/status 2>/dev/null; done |
    awk '/^(non)?voluntary_ctxt_switches:/ { s += $2 } END { printf "%.0f\n", s }'
}
# $2 divided by the writes of a load generator's run ($1), to one decimal.
per_write() {
  awk -v x="$2" '/^load:/ { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
                           w = v["writes"] + 0; printf "%.1f\n", w ? x / w : 0 }' "$1"
}
# "iops p99_us cpu_us_per_write" from a load generator line; cpu from $1 ns.
gen_result() {
  awk -v cpu_ns="$2" '/^load:/ {
      for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      w = v["writes"] + 0
      printf "%s %s %.1f\n", v["iops"], v["p99_us"], w ? cpu_ns / 1e3 / w : 0
      if (v["errors"] + 0 > 0) print "errors " v["errors"] > "/dev/stderr"
    }' "$1"
}
# "iops_total p99_us(max of the jobs) cpu_us_per_write" from fio's JSON.
fio_result() {
  python3 - "$1" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
iops = ios = cpu = p99 = 0.0
for j in d["jobs"]:
    w = j["write"]
    iops += w["iops"]
    ios += w["total_ios"]
    p99 = max(p99, w["clat_ns"]["percentile"].get("99.000000", 0) / 1e3)
    cpu += (j["usr_cpu"] + j["sys_cpu"]) / 100.0 * j["job_runtime"] / 1e3
print("%.0f %.0f %.1f" % (iops, p99, cpu * 1e6 / ios if ios else 0))
EOF
}
fio_common=(--ioengine=libaio --direct=1 --rw=randwrite --bs=4k --size="$size" --time_based
            --runtime="$seconds" --randrepeat=0 --norandommap --output-format=json)

# --prefill: the volume is written once, 1 MiB at a time, before the
# rounds, so that the rounds write into replica files whose blocks are all
# allocated and a volume every block of which has been written.
if [ "$prefill" = 1 ]; then
  "$build/tools/tq-kdrv" load --local "$sock" --volume 5 --qd 4 --bs $((1 << 20)) --rw seq \
    --read-pct 0 --count $((size >> 20)) --size "$size" --no-verify >"$run/prefill" 2>&1 ||
    { echo "replicated_write: the volume's prefill failed:" >&2; cat "$run/prefill" >&2; exit 1; }
fi

# --trace: the repl side untraced and traced, alternating.
if [ "$trace" = 1 ]; then
  # One repl run into $1; prints its IOPS.
  repl_iops() {
    "$build/tools/tq-kdrv" load --in-driver --local "$sock" --volume 5 --qd 32 --bs 4096 --rw rand \
      --read-pct 0 --seconds "$seconds" --size "$size" --no-verify >"$1" 2>&1
    gen_result "$1" 0 | cut -d' ' -f1
  }
  # The same while a session records every event (its channels in
  # overwrite mode: a full buffer takes the newest records over the oldest).
  traced_iops() {
    lttng create tq-replw --snapshot >/dev/null
    lttng enable-event -u -a >/dev/null
    lttng start >/dev/null
    repl_iops "$1"
    lttng stop tq-replw >/dev/null
    lttng destroy tq-replw >/dev/null
  }
  # The three daemons must have registered with this run's session daemon.
  traced=$(lttng list -u 2>/dev/null | grep -c 'PID: .*tqd' || true)
  echo "daemons registered for tracing: $traced"
  [ "$traced" = 3 ] || { echo "replicated_write: $traced of 3 daemons registered with the session daemon" >&2; exit 1; }
  tresults=$run/trace_rounds
  : >"$tresults"
  for r in $(seq 1 "$rounds"); do
    if [ $((r % 2)) = 1 ]; then
      off=$(repl_iops "$run/untraced.$r")
      on=$(traced_iops "$run/traced.$r")
    else
      on=$(traced_iops "$run/traced.$r")
      off=$(repl_iops "$run/untraced.$r")
    fi
    printf "round %d: untraced iops=%s traced iops=%s ratio=%s\n" "$r" "$off" "$on" \
      "$(awk -v a="$on" -v b="$off" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }')"
    awk -v a="$on" -v b="$off" 'BEGIN { printf "%.4f %.0f %.0f\n", (b > 0 ? a / b : 0), b, a }' >>"$tresults"
  done
  read -r tmin tmed tmax < <(cut -d' ' -f1 "$tresults" | stats)
  read -r _ offmed _ < <(cut -d' ' -f2 "$tresults" | stats)
  read -r _ onmed _ < <(cut -d' ' -f3 "$tresults" | stats)
  printf "over %d rounds: trace ratio min/median/max %s/%s/%s\n" "$rounds" "$tmin" "$tmed" "$tmax"
  printf "trace_ratio=%s untraced_iops=%s traced_iops=%s\n" "$tmed" "$offmed" "$onmed"
  exit 0
fi

results=$run/rounds
: >"$results"
for r in $(seq 1 "$rounds"); do
  # The replicated volume.
  c0=$(daemons_cpu_ns)
  node0_c0=$(cpu_ns "${pids[0]}")
  s0=$(daemons_switches)
  "$build/tools/tq-kdrv" load --in-driver --local "$sock" --volume 5 --qd 32 --bs 4096 --rw rand \
    --read-pct 0 --seconds "$seconds" --size "$size" --no-verify >"$run/repl.$r" 2>&1
  c1=$(daemons_cpu_ns)
  node0_c1=$(cpu_ns "${pids[0]}")
  s1=$(daemons_switches)
  read -r repl_iops repl_p99 repl_cpu < <(gen_result "$run/repl.$r" $((c1 - c0)))
  # Node 0's part of it (the coordinator and one replica), in us.
  repl_cpu0=$(per_write "$run/repl.$r" "$(((node0_c1 - node0_c0) / 1000))")
  # Share of the round in stretches of 2 ms or more with no write ending.
  repl_gaps=$(sed -n 's/^gaps: .*(\([0-9.]*\)% of the run).*/\1/p' "$run/repl.$r")
  repl_cs=$(per_write "$run/repl.$r" $((s1 - s0)))

  # The same three copies written raw: 11 + 11 + 10 in flight.
  fio --name=global "${fio_common[@]}" \
    --name=c0 --filename="${pools[0]}/bench.copy" --iodepth=11 \
    --name=c1 --filename="${pools[1]}/bench.copy" --iodepth=11 \
    --name=c2 --filename="${pools[2]}/bench.copy" --iodepth=10 >"$run/copies.$r.json"
  read -r copies_iops copies_p99 copies_cpu < <(fio_result "$run/copies.$r.json")

  # One local file at queue depth 32.
  fio --name=local "${fio_common[@]}" --filename="$local_file" --iodepth=32 >"$run/local.$r.json"
  read -r local_iops local_p99 local_cpu < <(fio_result "$run/local.$r.json")

  # The load generator on that file.
  "$build/tools/tq-kdrv" load --file "$local_file" --qd 32 --bs 4096 --rw rand --read-pct 0 \
    --seconds "$seconds" --size "$size" --no-verify >"$run/gen.$r" 2>&1
  read -r gen_iops gen_p99 _ < <(gen_result "$run/gen.$r" 0)

  printf "round %d: repl iops=%s p99_us=%s cpu_us/write=%s (node 0 %s) switches/write=%s gaps=%s%% | copies iops=%s (per copy %.0f) p99_us=%s cpu_us/write=%s" \
    "$r" "$repl_iops" "$repl_p99" "$repl_cpu" "$repl_cpu0" "$repl_cs" "${repl_gaps:-?}" "$copies_iops" "$(awk -v a="$copies_iops" 'BEGIN {print a / 3}')" \
    "$copies_p99" "$copies_cpu"
  printf " | local iops=%s p99_us=%s cpu_us/write=%s | gen iops=%s p99_us=%s\n" \
    "$local_iops" "$local_p99" "$local_cpu" "$gen_iops" "$gen_p99"
  awk -v ri="$repl_iops" -v ci="$copies_iops" -v li="$local_iops" -v rp="$repl_p99" -v lp="$local_p99" \
    'BEGIN { printf "%.4f %.0f %.0f %.4f\n", ri / (ci / 3), ci / 3, li, (lp > 0 ? rp / lp : 0) }' >>"$results"
done

# What this machine allows the same four processes when they only pass the
# messages (bench/write_floor.cpp), once after the rounds: the bound of the
# replicated side at this depth. Then the same with each copy written as
# the replicas write theirs (buffered into a file in each node's pool, each
# pool synced back to back): the least the design's writes cost here, to
# set beside the three-copy fio run.
if [ -x "$build/bench/tq-write-floor" ]; then
  "$build/bench/tq-write-floor" 32 "$seconds" || echo "replicated_write: tq-write-floor failed" >&2
  "$build/bench/tq-write-floor" 32 "$seconds" --store "${pools[0]}/bench.floor" "${pools[1]}/bench.floor" \
    "${pools[2]}/bench.floor" "$size" | tee "$run/floor.store" ||
    echo "replicated_write: tq-write-floor --store failed" >&2
fi

read -r rmin rmed rmax < <(cut -d' ' -f1 "$results" | stats)
read -r _ nmed _ < <(cut -d' ' -f2 "$results" | stats)
read -r _ mmed _ < <(cut -d' ' -f3 "$results" | stats)
read -r qmin qmed qmax < <(cut -d' ' -f4 "$results" | stats)
printf "over %d rounds: ratio min/median/max %s/%s/%s, p99_ratio min/median/max %s/%s/%s\n" \
  "$rounds" "$rmin" "$rmed" "$rmax" "$qmin" "$qmed" "$qmax"
# The design's floor against the copies, as R is: how far the aim is within
# its reach on this machine.
floor_store=$(sed -n 's/.* store=1 .*writes_per_s=\([0-9]*\).*/\1/p' "$run/floor.store" 2>/dev/null || true)
[ -n "$floor_store" ] && awk -v f="$floor_store" -v n="$nmed" \
  'BEGIN { if (n > 0) printf "floor with storage / copies per copy: %.3f\n", f / n }'
printf "ratio=%s three_copy_iops=%s local_iops=%s p99_ratio=%s\n" "$rmed" "$nmed" "$mmed" "$qmed"
