#!/usr/bin/env bash
# How long a replica node's resync takes when 1 % of the volume changed
# while it was away, against copying the whole replica file.
# Brings up the local three-node cluster with one three-replica volume
# mounted on node 0, fills it, and per round: kills node 1's daemon,
# writes --percent of the volume's blocks at random places (4 KiB writes
# through the driver stand-in's load generator; they see node 1 marked down),
# restarts node 1's daemon and starts its engine (init, ready), then brings
# it back with node_rejoin: one cluster change that node 1 learns first and
# the others after it, as the control plane brings a node back. Node 0
# starts the resync on that event; the bench waits for the set to be clean
# on all three nodes again and compares the three replica files.
# T_resync is the coordinator's own span of the resync, from its making
# (node 0's node event) to its end, read from its closing line. In the
# same round, dd copies node 0's replica file to a new file in the same
# pool with direct I/O, --copies times (3); T_copy is the median of those
# copies (see "The copy measure" below). Per round:
#   R = T_resync / T_copy
# min/median/max over the rounds, the blocks the set counted as resynced to
# node 1, and one line "resync_copy_ratio=R" (the median). Aim: R <= 0.1.
# Two wall-clock figures follow against the same copy: node_rejoin to the
# set clean (polled through the control plane), and node 1's restart to the
# set clean (with node 1's start-up).
# Each round also prints the coordinator's closing line of the resync (its
# ranges, the longest-lived one against the ranges' abort time, the seconds
# to each of its steps, the first and last time a range reached each of its
# own steps, and the bytes of its ranges' messages); --extras 1
# (the default) adds the 99th percentile of 4 KiB client writes during a
# resync of 5 % of the volume against the idle set, and a resync under
# saturating writes (queue depth 64) with its longest range's age.
# Each round also measures the floor of the resync's last flush in the same
# pool (tq-scattered-sync on the copy: as many scattered 4 KiB writes made
# durable by direct AIO then fdatasync, buffered writes then fdatasync, and
# buffered writes then syncfs), and prints the cheapest against the copy.
# --journal 1 makes the volume log its data (its writes are durable with
# the write log's sync, without the pool's).
#
# Figures (same-run ratios, min/median/max; 8-core machine shared with
# other builds, benches and sanitizer runs; proxy_writes 0):
#   Node 1 brought back after its engine runs (this script), against the
#   earlier order (node_rejoin to the others before node 1's init, its own
#   node_up last; T_resync then timed from the scan's replies), alternating
#   in one hold of the bench lock:
#   1 GiB (2572-2584 ranges), load 15-17: resync 0.16/0.21/0.22 (0.59-0.73
#            s, dd 2.7-3.7 s) against 0.27/0.32/0.34 (0.91-1.05 s from the
#            scan alone, dd 3.0-3.3 s); node_rejoin to clean 0.26/0.37/0.39.
#            Load 11-16: 0.17/0.26/0.26 (0.87-1.05 s, dd 3.4-5.1 s) against
#            0.33/0.47/0.49 (0.84-1.13 s, dd 2.3-2.6 s).
#   256 MiB (642-647 ranges), load 4-12: resync 0.20/0.33/0.48 (0.19-0.20 s,
#            dd 0.41-1.02 s) against 0.43/0.47/0.87 (0.31-0.49 s, dd
#            0.57-0.96 s); node_rejoin to clean 0.38/0.66/0.90.
#   Earlier order alone (the ratio then timed from the scan's replies):
#   128 MiB, load 6-9: 0.64/0.83/0.99 (0.28-0.37 s); 1 GiB, load 20-24:
#            0.256/0.271/0.275 (1.03-1.22 s); proxy_writes 1, 1 GiB, load
#            12-20: 0.29/0.29/0.44; coordinator bytes 0.45 MB against 21.9 MB
#            with proxy_writes 0 (49 times fewer). The closing line's read
#            and write steps stay 0 there: the holder reads and writes.
#   Blocks resynced per round: the stale blocks (2608-2614 of 2621 written
#   at 1 GiB, 651-654 of 655 at 256 MiB; random writes hit some blocks twice).
#   Client write p99 (4 KiB, queue depth 4, 3 s) with a resync of 1638
#   blocks (1.1-1.8 s) in that time: 12.9 ms, idle 11.0-14.6 ms (ratio
#   0.89-1.17 over two runs: the machine's load decides both). Under
#   saturating writes (queue depth 64, 2700-4100 IOPS) a resync of 1549-2359
#   ranges took 1.4-2.6 s; its longest range lived 1.2-1.9 s of its 1200 s
#   abort time (earlier order).
# Where the time goes (the closing line's range steps; 1 GiB): the scan's
# replies are in at 0.005-0.016 s, the merge and the ranges' start take
# 0.01-0.2 s, the writes are sent by 0.06-0.4 s and answered by 0.25-0.67 s
# (node 1 takes in some 2600 writes). The flush notices then come 0.3-0.5 s
# after the last write is answered (0.15 s at 256 MiB): node 1 writing the
# scattered blocks into its replica file and the pool's sync, which is what
# makes them durable there; that tail is now most of the resync. (Asking for
# the pool's sync as each resync write reached the file, so that the syncs
# overlap the writes, gave no gain in one alternating pair: 0.64-0.75 s
# against 0.58-0.92 s.) With the earlier order the writes waited on node 1
# until its own node_up (0.4-0.7 s): node 1's replicas carried the volume
# record's version from its init, older than the version of the node event
# that started the resync, so its write requests waited for a newer version;
# and its messenger held its outbound requests, the flush notices among them,
# until its own up event. So the aim of 0.1 is not reached: about 0.2 at
# 1 GiB and 0.3 at 256 MiB, the rest being node 1's random-write sync.
#
# Why node 1's flush came last, and what changed (1 GiB, 2614 blocks; timing
# lines on node 1 in a trial build): the resync writes log only their head
# and timestamps (~150 bytes each), so their commits sat in the log's open
# page (the log writes at 8 MiB or on its 0.5 s flush tick) and their data
# waited for it. Only the set's flush, sent once every write was answered,
# closed the page: then the writeback wrote the 2614 blocks into the replica
# file (0.15 s) and one syncfs of the pool made them durable (0.19 s), all
# after the last write. (So the earlier trial of asking for the sync as each
# write reached the file could not gain: none reached it before the flush.)
# Now a resync write commits with write_soon, a group commit: its page goes
# out at once when no log batch is in flight, else with the next batch as
# soon as the one in flight is on disk; and its buffer asks for the pool's
# sync as its data reaches the file, so syncs follow each other through the
# stream (10-70 ms each, 2-530 blocks). The flush notices then come 0.07-0.13
# s after the last write is answered (0.38-0.56 s before).
# Figures (alternating in one hold of the bench lock, 2 x 3 rounds each,
# load 12.5 falling to 2.2; same-run ratios min/median/max):
#   1 GiB, before: resync 0.183/0.266/0.436 (0.541-0.739 s, median 0.584;
#          dd 1.66-2.96 s); after: 0.152/0.183/0.277 (0.355-0.474 s, median
#          0.413; dd 1.59-3.11 s): the resync 29 % shorter.
#   Floor in the same rounds: 2621 scattered 4 KiB writes made durable in
#          the pool cost 0.09-0.12 s the cheapest way (buffered then syncfs
#          or fdatasync; direct AIO at depth 64 then fdatasync 0.13-0.18 s),
#          0.033/0.050/0.073 of the copy. The disk does not rule the aim out.
#   Group commits alone, without the early sync (one alternating pair, load
#          3.7-8.7): 0.57-0.86 s, the flush notices 0.25-0.32 s after the last
#          write: the early sync is what cuts the tail.
# What is left above the floor is the write stream: node 1 answers the last
# write 0.25-0.41 s into the resync (0.15-0.29 s before the change), though
# the coordinator has sent every write by 0.06-0.17 s. Timing lines showed
# the writes reaching node 1's messenger up to 80 ms after node 0 sent them,
# waiting up to 80 ms more for a worker, and the answers reaching node 0's
# ranges 50-170 ms after node 1 sent them; node 1 itself answers each write
# at once. With the flush overlapping the stream node 1's workers also write
# the log batches, the data and the syncs meanwhile, and node 0's messenger
# thread takes the writeback-done and flush-done notices during the stream
# rather than after it, which is why the answers come later than before.
# A volume that logs its data (--journal 1; one run of each build in one
# hold, load 9.8-16.8, a sanitizer test run beside it): node 1's writes are
# durable with the log's sync, so the flush notices follow the last answer
# within 0.002-0.02 s with either build; but the resync starts its writes
# later (the get_timestamps replies of its scan come at 0.19-0.31 s,
# against 0.005-0.02 s without logged data; not looked into yet) and the
# stream carries the data through the log: before 0.193/0.296/0.308 (0.675-0.843 s), after
# 0.185/0.201/0.250 (0.644-0.800 s, dd 2.3-3.8 s). No gain over the
# default here.
# So the aim of 0.1 is still not met here (median 0.18 at 1 GiB); the next
# step is the messaging of the write stream, not the disk.
# Where the write stream's time went (1 GiB, 2608-2614 writes; timing
# points in a trial build on both nodes, one clock): node 0 hands each
# write to its link by 0.06-0.14 s; node 1's I/O thread takes them in
# 25-75 ms later (median), and they wait a further 4-105 ms (median) for
# a worker, which answers each at once. Node 1's workers were busy with
# the writeback of the writes before: a worker takes writeback items
# before new requests, each item wrote one 4 KiB buffer, and 8 workers in
# pwrite on the one replica file at once spent 300-380 us of wall time
# and 65-95 us of CPU per buffer (the profile: spinning on the file's
# lock), so the last buffer reached the file 50-170 ms after the last
# write came in. Node 0's ranges also waited for a worker: the merge's
# worker queued each one for admission without waking anyone, so in some
# rounds no range started before the merge ended (started 0.027/0.119,
# admitted 0.119/0.131). And the first round's merge ran at about 100 us a
# block against 16 us later (0.17-0.45 s for 2600 blocks): each range made
# a 6 KiB timestamp table (and each subrange another it dropped), fresh
# memory on the first round.
# What changed: a range queued for admission wakes a worker; a writeback
# item writes a run of the pool's queue (up to 32 buffers, 256 KiB past
# the first) in one worker, so the last buffer reaches the file 7-22 ms
# after the last write comes in; a range's table has one entry per block.
# Figures (the build before, with writeback runs, and with runs and the
# smaller tables, cycled in one hold of the bench lock, 3 rounds each; two
# holds of 2 cycles; dd's copy took 1.4-7.8 s in the same rounds, so the
# ratios spread wide):
#   Load 5.7-13: before 0.161/0.185/0.279 (resync 0.48-0.68 s, median
#          0.605); runs 0.075/0.121/0.338 (0.42-0.75 s, median 0.492);
#          runs and tables 0.105/0.136/0.221 (0.32-0.61 s, median 0.371).
#   Load 23 falling to 2.6: before 0.150/0.195/0.304 (0.36-0.73 s, median
#          0.575); runs 0.099/0.183/0.308 (0.32-0.45 s, median 0.362);
#          runs and tables 0.059/0.128/0.421 (0.38-0.97 s, median 0.519).
#   Over both holds the resync's median went from 0.58 s to 0.44 s (runs)
#          and 0.48 s (runs and tables): some 20 % shorter, within the
#          noise of one against the other. The first round's merge: 0.15-
#          0.45 s before and with runs alone, 0.10-0.16 s with the tables.
#   Floor in the same rounds: 0.015-0.072 of the copy.
# The aim of 0.1 is met in some rounds, not at the median (0.12-0.14).
# What is left: the writes still reach node 1's I/O thread 25-75 ms after
# node 0 sends them and wait for a worker behind the writeback and the
# pool's syncs (each sync holds a worker 20-60 ms), on a machine whose
# other builds keep the CPUs busy (load 6-23 during these runs).
# Where the messages waited (1 GiB, 2583 ranges, one round each; timing
# points on the three nodes, one clock; load 17-25): node 0's messaging
# I/O thread stayed 150-180 ms in one pass of its loop (33-36 ms of CPU in
# it): its receive callback took the messenger's ownership and, as the
# owner does, forwarded every send the workers queued meanwhile (the merge
# was starting ranges: 2525 refreshes to node 2 and 606 writes to node 1 in
# one such pass, besides 1024 received frames). Those sends were queued on
# links served by that same thread, so none went out until it was back in
# its loop: the refreshes reached node 2 23 ms after node 0 handed them to
# the link (median; up to 73 ms), their answers reached node 0 60 ms after
# node 2 sent them (up to 117), and the writes reached node 1 53-68 ms
# after they were handed to the link. Nodes 1 and 2 were quick: each
# request waited 0.2-3.4 ms (median) for a worker, which answered it at
# once.
# What changed: a send made on a link's own I/O thread writes the link's
# queue itself once it holds a whole batch (100 messages or 270 KiB).
# With it (one round, same timing points): a refresh's round trip to node
# 2 takes 17 ms (median), node 0 has written every write by 67-96 ms, and
# node 1's answers reach node 0 4.8 ms after they leave (19-60 ms before).
# Figures (the builds alternating in one hold of the bench lock, 3 rounds
# each, twice; load 21 falling to 7; dd took 1.9-7.8 s, so the ratios
# spread wide):
#   before 0.107/0.130/0.172 and 0.088/0.119/0.194 (resync 0.30-0.67 s,
#          median of the six 0.39 s); after 0.075/0.151/0.208 and
#          0.086/0.145/0.160 (resync 0.29-0.59 s, median of the six 0.315 s):
#          in this hold the resync some 20 % shorter, the ratio lost in
#          dd's spread.
#   The steps: the last write is answered at 0.18-0.53 s (median 0.22)
#          against 0.17-0.55 s (median 0.32) before; the flush notices
#          still come 0.04-0.23 s after it (median 0.10 s; 0.05-0.12 s,
#          median 0.09 s, before).
#   A second hold (load 10 rising to 25, the rise during the new build's
#          first pass): before 0.115/0.127/0.177 and 0.175/0.206/0.316
#          (resync 0.32-0.78 s, median of the six 0.52 s); after
#          0.162/0.188/0.314 and 0.060/0.196/0.203 (0.46-0.70 s, median
#          0.55 s). Over both holds the resync's median is 0.44 s before
#          and 0.52 s after (12 rounds each): no gain shows through the
#          load's swings. In the second hold the first write of the new
#          build was answered 0.03-0.19 s after it was sent (0.001-0.1 s
#          before): a link whose queue holds less than a batch (the first
#          writes to node 1, behind a stream of refreshes to node 2) still
#          waits for the thread's loop, which the batches written inside
#          the owner's pass make longer.
# So a send on the link's own I/O thread now also writes the queue once
# its oldest message has waited 1 ms. Figures (this build against the one
# before both changes, alternating in one hold of the bench lock, 3 rounds
# each, twice; load 21 falling to 10; dd 2.0-4.5 s):
#   before 0.136/0.150/0.300 and 0.113/0.127/0.224 (resync 0.32-0.88 s,
#          median of the six 0.45 s); after 0.097/0.110/0.141 and
#          0.098/0.115/0.163 (resync 0.35-0.49 s, median of the six 0.39 s).
#   The last write is answered at 0.21-0.35 s (median 0.27) against
#          0.22-0.60 s (median 0.37) before, the first one 0.002-0.06 s
#          after it was sent with either build; the flush notices come
#          0.09-0.14 s after the last answer (median 0.11 s; before
#          0.05-0.27 s, median 0.08 s).
#   Floor in the same rounds: 0.027-0.079 of the copy (0.13-0.17 s).
# The aim of 0.1 is met in two of these six rounds, the median at
# 0.11-0.115. What is left is below: node 1's I/O thread taking the
# stream in, and the pool's last sync on node 1.
# What is left: node 1's I/O thread takes the stream in at about 60 us a
# write (20-35 us of CPU: the frame, the messenger's admission and
# scheduling, and the replies it forwards as the owner), 150-170 ms for
# the 2614 writes; and the pool's last sync on node 1 after the last write
# (its flush notices came in 7 messages, the last ones 70-125 ms after the
# last write). A profile of node 0's I/O thread shows 41 % of it copying
# into the socket and 17 % in being preempted by the workers it wakes
# (eventfd writes as replies reach their machines): on this machine the
# daemons' threads cannot run at the real-time priority they ask for.
# Where the wall time goes now (1 GiB, 2608-2614 writes; timing lines in a
# trial build on the three nodes, one monotonic clock; one hold, load 20
# falling to 13; resync 0.361, 0.310 and 0.337 s):
#   - the first write reaches node 1 at 0.021-0.076 s (the scan's replies
#     at 0.007-0.030, the merge done by 0.010-0.044, then a refresh and a
#     read before a range writes);
#   - the last one at 0.165-0.256 s: node 1 takes the stream in at 55-70
#     us a write, the largest single part (45-55 % of the resync);
#   - its data is in node 1's replica file 3-28 ms after the last write
#     came in (the log's group commits and the writeback runs keep up);
#   - but a pool sync is then running (started with 161-1084 of the
#     buffers, it takes 0.099-0.149 s), and the 1445-2093 buffers that
#     reached the file meanwhile wait for the next one (0.042-0.128 s;
#     once a third for 353 buffers written after that one began). The
#     last flush notices leave as that sync ends, and node 0 ends the
#     resync 10-20 ms later (its quiescing flush does not wait for node
#     1's answer: the ranges' own flush notices carry the durability).
#     So 0.10-0.16 s after the last write is one and a half to two pool
#     syncs; a lone sync of the same scattered blocks (the floor) costs
#     0.14-0.16 s in this session's rounds. The syncs' length swings with the rest
#     of the machine's disk traffic: the pools are loop devices over files
#     of the shared root file system, so every sync ends in a flush of
#     that file system (one sync of 32 buffers took 0.79 s in another
#     round, making that resync 1.0 s).
# The copy measure: T_copy was one dd per round, and dd's time swung from
# 1.9 to 4.4 s between rounds of one hold (a factor of 2-4 in earlier
# holds), more than the resync's own spread. Since this change T_copy is
# the median of --copies (3) direct copies in the same round, the same
# command as before, each into a new file. Each round also times one
# buffered copy made durable with fsync, the form of the resync's own
# writes on node 1 (page cache, then the pool's sync; it reads with direct
# I/O like the others); the "strict ratio" divides by the faster of the
# two forms, so that neither choice of form flatters the resync. Ratios
# before this change are against a single copy.
# Figures with the new measure (main's daemon, unchanged; one hold of the
# bench lock, load 17 falling to 14.6; 1 GiB):
#   proxy_writes 0: resync 0.644, 0.339 and 0.727 s; the three direct
#          copies of each round 5.58/6.01/2.69, 1.27/0.96/1.03 and
#          1.37/1.55/1.17 s (buffered then fsync 2.29, 3.11, 3.03 s):
#          ratio 0.116/0.328/0.533, strict 0.281/0.328/0.533. The floor
#          (0.10-0.21 s) was 0.021/0.099/0.153 of the copy.
#   proxy_writes 1: resync 0.521 and 0.530 s, ratio 0.127 and 0.389
#          (strict 0.236 and 0.389); coordinator bytes 0.45 MB against
#          21.9 MB with proxy_writes 0 (49 times fewer).
#   Client write p99 with a resync of 13107 blocks (1.57 s) in its 3 s:
#          11.6 ms against 8.4 ms idle (1.37). Under saturating writes
#          (3527 IOPS) a resync of 15460 ranges took 3.98 s; its longest
#          range lived 0.90 s of its 1200 s abort time.
# When nothing else writes to the disk a direct copy takes 1.0-1.5 s, and
# then the floor alone (the resync's scattered blocks made durable, with
# no messaging at all) is 0.1-0.15 of the copy: on these loop-backed pools
# the aim of 0.1 is out of reach in such rounds whatever the daemon does.
# The low ratios of earlier holds (0.06-0.12) came from rounds whose one
# copy took 2-7 s because of other disk traffic.
# With --loop-direct-io (quiet machine, 256 MiB, 3 rounds): the direct
# copies take 0.29-0.61 s and the floor 18-20 ms, 0.032/0.033/0.062 of the
# copy, so on pools whose writes reach the disk the aim is within the
# floor's reach; the resync took 0.15-0.19 s, ratio 0.294/0.353/0.524:
# its ranges were written 28-56 ms after it began and flushed at 95-188
# ms. In a traced round node 1's pool synced three times back to back
# after the ranges' writes (14, 61 and 3 ms); the floor's one syncfs of
# the same number of blocks takes 23-25 ms. At 1 GiB (2,610 stale blocks,
# 3 rounds): resync 0.29-0.36 s against copies of 1.2-1.6 s, ratio
# 0.178/0.224/0.284, floor 0.036 of the copy. In a traced round the ranges
# were written from 60 to 176 ms (node 1 taking them at its usual write
# rate, ~22k a second) and flushed from 117 to 298 ms, node 1's pool
# syncing for 62, 121 and 12 ms back to back after the stream: halving the
# resync needs both a faster stream of range writes and one short sync at
# its end.
# Against the aim of issue 68 (the resync's ratio at most 3 times the
# floor's), with --loop-direct-io, main's daemon before the change below:
#   1 GiB, load 24: resync 0.147 and 0.179 s against a floor of 0.090 and
#          0.127 s (1.6 and 1.4 times); load 27-30, 3 rounds: resync 0.295/
#          0.349/0.388 s, floor 0.064/0.108/0.105 s (4.6, 3.2, 3.7 times;
#          ratio 0.032/0.049/0.073 against 0.009/0.011/0.023).
#   256 MiB, load 26: resync 0.129-0.164 s, ratio 0.077/0.079/0.113 against
#          a floor of 0.014/0.024/0.026 (3.0-8.2 times); load 8: resync
#          0.055-0.073 s against 0.011-0.019 s (3.8-5.7 times).
# Where it went (perf of node 1's pwritev and fdatasync calls, one clock;
# 1 GiB, resync 0.217 s, load 25): node 0 had every write answered by 88
# ms; node 1's 15 log batches (4.4 ms each, direct writes of the log
# device) let the data into the replica file over 72 ms, 2,584 pwritev
# with 29 ms inside the calls (the pool's writer keeps up); the pool synced
# 8 times meanwhile (7.5, 0.8, 10.8, 9.8, 25.8, 84.7, 36.4 and 2.0 ms: 178
# ms of syncing for 2,614 blocks, twice what one sync of them all costs),
# each sync asked for by the first buffers that reached the file after the
# one before began; the sync covering the last block ended 111 ms after it
# reached the file, half of the resync. At 256 MiB (load 30, two traced
# rounds) the data came in bursts of 7-19 ms, 5 to 7 syncs ran, and the
# covering one ended 46-47 ms after the last block. With the machine's
# disk loaded the log's page writes themselves took 50-56 ms (a 512-byte
# one among them), before any data may reach the replica file.
# Changed: a resync write's buffer leaves the sync it asks for to the
# worker that holds the pool's queue (the one writing it): that worker
# asks once it lets the pool go with the queue written (or stopped at the
# dirty limit), or when the first such buffer has waited 20 ms, so that one
# sync covers a log batch's burst instead of a chain begun by its first
# buffers. Flush and FUA writes still ask at once. The range still waits
# for its flush notices, which still follow a sync begun after its data
# reached the file.
# Traced (256 MiB, load 30, the change): one sync right after each burst;
# the covering sync ended 27.0, 27.9, 32.5 and 40.4 ms after the last block
# (46.4 and 47.4 ms before it).
# Figures (the builds alternating in one run, 2 rounds each, twice; 1 GiB;
# load 15 rising to 40 and back to 20, the disk in storms: the floor took
# 0.08-0.39 s and the copies 3.5-12 s): before, resync 0.683, 0.288, 0.410
# and 0.183 s (median 0.349) against floors of 0.083, 0.078, 0.373 and
# 0.139 s (8.2, 3.7, 1.1 and 1.3 times); after, 0.408, 0.298, 0.513 and
# 0.226 s (median 0.353) against 0.100, 0.392, 0.119 and 0.145 s (4.1, 0.8,
# 4.3 and 1.6 times). At 1 GiB the gain is lost in the swings of this
# machine's disk; at 256 MiB the traced tail is 15-20 ms shorter.
# So the aim (3 times the floor) is met in some rounds and missed in others,
# on this machine as on the figures above: what sets it, measured, is on
# node 1 two device writes in series that the floor does not pay in the
# same order (the log's page write before any block may reach the replica
# file, 4.4 ms at best and 50-56 ms with the disk loaded; then the sync of
# the scattered blocks, which is the floor itself), after node 1 has taken
# the stream in (25-30 us a write on its messaging thread: some 15 ms at
# 256 MiB, 60-70 ms at 1 GiB).
# Tried and left out: two syncs of a pool at once (a sync asked for while
# one runs starts beside it): the two took 36-38 ms each, side by side, and
# the covering sync still ended 45 ms after the last block; starting each
# block's writeback as it is written (tq-scattered-sync buffered-early,
# sync_file_range per block, then fdatasync): 1.1-2.4 times the buffered
# form's total in the calmer repetitions, each submission waiting for the
# loop device's queue, where one sync sends the blocks sorted.
# Where the time goes, traced (--trace: one clock over the three daemons;
# 1 GiB, --loop-direct-io, 2,614 stale blocks; main's daemon at bc28ce7 on
# a quiet machine, load 1-3; the two rounds' figures side by side):
#   - node 0: the merge is done at 8/4 ms; the ranges' refreshes to node 2
#     are answered by 27/24 ms; their local reads and the writes to node 1
#     go out from 15/14 ms to 35/25 ms;
#   - node 1 takes the writes in from 18/15 to 45/35 ms (its intake ends
#     10 ms after node 0's last send) and answers each at once;
#   - its log writes follow the stream one batch at a time: 14/10 of them,
#     0.4-5.6 ms each (28/21 ms inside them); the last is on disk 3.8/1.4
#     ms after the last write came in: not the tail;
#   - the data reaches the replica file from 20/22 ms on, the last of it
#     17.6/15.9 ms after the last write came in;
#   - the pool's syncs run in a chain through the stream: 494 buffers in
#     26.8 ms, 1,873 in 63.2, 246 in 9.7 / 1,792 in 79.3, 821 in 36.1; the
#     covering one ends 90/126 ms after the last write came in, and the
#     resync 3-5 ms after it (the flush notices).
#   Resync 0.137 and 0.165 s against floors of 0.036 and 0.030 s: 3.8 and
#   5.6 times. The tail is node 1's syncing: 34-54 us a buffer, where the
#   floor (one fdatasync after 2,621 buffered writes, in node 0's pool)
#   costs 11-14 us a block with its writes. A sync cleans 20-30 blocks a ms
#   while the stream brings about 100, so the resync ends about one sync
#   of all its blocks after the first ones reach the file: 20 ms + 2,614 x
#   34-54 us. The log's page write before the data (the commit on disk
#   first) and the sync after it are the target's own order of steps; the
#   cost of each sync's block is the page cache's and the devices'.
# Where node 1's CPU went (--profile, the same rounds): the kernel's page
# cache work on the replica: ext4_block_write_begin 5.3-5.9 %,
# mpage_process_page_bufs 5.3-7.2 % (a sync's walk of a folio's blocks),
# clear_page_rep 4.3-5.1 %. The fill's 1 MiB writes left node 1's replica
# in the page cache as large folios, and the restart of node 1's daemon
# (its file system stays mounted) keeps them while forgetting which windows
# held them (fsstore/large_folio_windows.h), so every 4 KiB resync write
# lands in a 2 MiB folio. On an ext4 loop file system in direct I/O mode
# (1 GiB file, 2,621 scattered 4 KiB writes, then fdatasync, twice): into
# large folios left by 1 MiB buffered writes the writes take 45-51 ms and
# the sync 49-67 ms; into small folios 8 ms and 44-49 ms.
# Tried and left out: a replica's new descriptor marking all its windows,
# so that the first small write into each lets the earlier large folios go
# (the device's set_fd). Dropping a window of large folios costs what the
# writes into it would (the 512 drops 45-50 ms; writes 53-58 ms with them,
# the sync 58-77 ms), and the drops sit on the writeback path: in traced
# rounds node 1's data trickled into the file until 138-142 ms, 48-99 ms
# after the last write came in. Old and new daemon alternating (5 runs of
# 2-3 rounds each, 15 rounds a side; load 12-28, other helpers' fio and
# builds on the same disk): resync 0.156/0.419/3.598 s old, 0.135/0.333/
# 2.578 s new; floor 0.055/0.106/1.938 s and 0.051/0.083/0.277 s;
# resync / floor 0.15/3.52/46.2 and 0.59/4.00/38.9: no gain in the ratio.
# With the replica's pages dropped by the bench before the rejoin instead
# (the old daemon, 3 rounds, load 12-13): resync 0.186, 0.215 and 0.130 s
# against floors of 0.087, 0.062 and 0.064 s (2.1, 3.5 and 2.0 times), the
# syncs 32-36 us a buffer (one of 61) against 46-58 us in the untouched
# rounds of the same hour: the large folios are about a third of the
# syncs' excess over the floor; the rest was not explained in this run.
# Usage: bench/resync_time.sh [--build DIR] [--rounds N] [--size BYTES] [--percent P]
#                             [--proxy-writes 0|1] [--base-port P] [--settle S] [--extras 0|1]
#                             [--load-seconds S] [--journal 0|1] [--copies N] [--loop-direct-io] [--trace] [--profile] [--keep]
# --loop-direct-io: every loop device of the run (the pools and the write
# logs) is switched to direct I/O on its backing file once the cluster is
# up, for the resync and the copies alike (bench/loop_direct_io.sh).
# --trace: each round's resync is recorded by an LTTng session (the write,
# log, writeback and sync events of the three daemons, with their process
# and thread ids) and bench/resync_timeline.py prints its time line under
# the round: node 0's ranges and the flush-done notices it got, node 1's
# intake of the writes, its log writes (each with its length and size, and
# how many were in flight at once), its writeback and its pool's syncs,
# and the tail from the last write taken in to the resync's end. The run
# goes into a mount namespace of its own with a session daemon of its own,
# as bench/replicated_write.sh --trace does. Tracing costs the daemons a
# little: read the time line for where the time goes, the untraced rounds
# for the figures. Needs lttng, lttng-sessiond and babeltrace2.
# --profile: perf record -g of nodes 0 and 1 over each round's resync; the
# round prints, per node, the 15 symbols with the most self time and the
# shares of its threads by name (where node 1's intake of the writes and
# node 0's reads and sends go).
# Needs root (mount namespaces, loop devices). Run by hand.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
args=("$@")
build=$top/build
rounds=3
size=$((256 << 20))
percent=1
proxy=0
journal=0
base_port=${TQ_BENCH_BASE_PORT:-19700}
keep=0
settle=12
extras=1
extra_percent=5
load_seconds=3
copies=3
loop_dio=0
trace=0
profile=0
usage() {
  echo "usage: $0 [--build DIR] [--rounds N] [--size BYTES] [--percent P] [--proxy-writes 0|1] [--base-port P] [--settle S] [--extras 0|1] [--load-seconds S] [--journal 0|1] [--copies N] [--loop-direct-io] [--trace] [--profile] [--keep]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --percent) percent=$2; shift 2 ;;
    --proxy-writes) proxy=$2; shift 2 ;;
    --base-port) base_port=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --extras) extras=$2; shift 2 ;;
    --load-seconds) load_seconds=$2; shift 2 ;;
    --journal) journal=$2; shift 2 ;;
    --copies) copies=$2; shift 2 ;;
    --loop-direct-io) loop_dio=1; shift ;;
    --trace) trace=1; shift ;;
    --profile) profile=1; shift ;;
    --keep) keep=1; shift ;;
    *) usage ;;
  esac
done
[ "$copies" -ge 1 ] 2>/dev/null || usage
if [ "$(id -u)" != 0 ]; then
  echo "resync_time: needs root (mount namespaces and loop devices)" >&2
  exit 77
fi
for p in "$build/tools/tq-cluster" "$build/tools/tq-cp" "$build/tools/tq-kdrv" "$build/control/tqd"; do
  [ -x "$p" ] || { echo "resync_time: $p missing; build first" >&2; exit 1; }
done

if [ "$trace" = 1 ]; then
  for c in lttng lttng-sessiond babeltrace2 unshare python3; do
    command -v "$c" >/dev/null || { echo "resync_time: --trace needs $c" >&2; exit 77; }
  done
  # A session daemon of the run's own, in a mount namespace of its own.
  if [ -z "${TQ_RESYNC_TRACE_NS:-}" ]; then
    exec unshare --mount --propagation private env TQ_RESYNC_TRACE_NS=1 bash "$0" ${args[@]+"${args[@]}"}
  fi
  mkdir -p /var/run/lttng
  mount -t tmpfs -o mode=0755 tq_trace /var/run/lttng
  mount -t tmpfs -o mode=1777 tq_trace /dev/shm
  LTTNG_HOME=$(mktemp -d /tmp/tq-resync-lttng-XXXXXX)
  # The restarted daemon waits to register before it goes on.
  export LTTNG_HOME HOME=$LTTNG_HOME LTTNG_UST_REGISTER_TIMEOUT=20000
  lttng-sessiond --daemonize --no-kernel >/dev/null 2>&1 ||
    { echo "resync_time: lttng-sessiond did not start" >&2; exit 1; }
  sessiond_pid=$(cat /var/run/lttng/lttng-sessiond.pid)
  bench_cleanup_extra() {
    lttng destroy -a >/dev/null 2>&1 || true
    kill "$sessiond_pid" 2>/dev/null || true
    rm -rf "$LTTNG_HOME"
  }
fi
trace_events=tq_request:resync_request_id,tq_request:resync_range,tq_request:resync_range_complete
trace_events+=,tq_request:resync_complete,tq_request:wrr_msg_id,tq_request:wrr_flush_done,tq_messenger:receive_req
trace_events+=,tq_messenger:send_to_node_sm,tq_messenger:receive_resp
trace_events+=,log_wb:pwrite_log,log_wb:pwrite_log_done,log_wb:pwrite_data_done,log_wb:fsync_data,log_wb:fsync_data_done
# trace_start ROUND / trace_stop ROUND: a session around one resync; the
# stop prints its time line.
trace_start() {
  [ "$trace" = 1 ] || return 0
  lttng create "tq-resync-$1" --output="$run/trace.$1" >/dev/null
  lttng enable-event -u "$trace_events" >/dev/null
  lttng add-context -u -t vpid -t vtid >/dev/null
  lttng start >/dev/null
}
trace_stop() {
  [ "$trace" = 1 ] || return 0
  lttng stop "tq-resync-$1" >/dev/null
  lttng destroy "tq-resync-$1" >/dev/null
  babeltrace2 --clock-seconds "$run/trace.$1" >"$run/trace.$1.txt" 2>/dev/null || true
  python3 "$top/bench/resync_timeline.py" "$run/trace.$1.txt" "$(cat "$run/node0/tqd.pid")" \
    "$(cat "$run/node1/tqd.pid")" "$(cat "$run/node2/tqd.pid")" | sed 's/^/  trace: /' >>"$run/timeline.$1" || true
  rm -rf "$run/trace.$1" "$run/trace.$1.txt"
}
# profile_start ROUND / profile_stop ROUND: perf record of nodes 0 and 1
# around one resync; the stop writes its summary beside the time line.
profile_start() {
  [ "$profile" = 1 ] || return 0
  perf record -q -g -F 2000 -p "$(cat "$run/node0/tqd.pid"),$(cat "$run/node1/tqd.pid")" -o "$run/perf.$1" \
    >/dev/null 2>&1 &
  perf_pid=$!
  sleep 0.3
}
profile_stop() {
  [ "$profile" = 1 ] || return 0
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  local n pid
  for n in 1 0; do
    pid=$(cat "$run/node$n/tqd.pid")
    {
      echo "  profile of node $n (self time, top 15; then its threads' shares of the samples):"
      perf report -i "$run/perf.$1" --pid "$pid" --no-children --sort symbol --stdio 2>/dev/null |
        awk '/^ +[0-9.]+%/ && ++n <= 15 { sub(/[ \t]+-[ \t]+-[ \t]*$/, ""); print "    " $0 }' || true
      perf report -i "$run/perf.$1" --pid "$pid" --no-children --sort comm --stdio 2>/dev/null |
        awk '/^ +[0-9.]+%/ && ++n <= 8 { sub(/[ \t]+$/, ""); print "    " $0 }' || true
    } >>"$run/timeline.$1"
  done
  rm -f "$run/perf.$1"
}

volume=5
floor_tool=$build/bench/tq-scattered-sync
bench=resync_time
cp_poll=0.01
. "$top/bench/lib_cluster.sh"
cluster_run_dir tq-resync

"$build/tools/tq-cluster" start --run-dir "$run" --nodes 3 --base-port "$base_port" >"$run/cluster.out"
if [ "$loop_dio" = 1 ]; then
  . "$top/bench/loop_direct_io.sh"
  loop_direct_io "$run" resync_time || exit 1
fi
# A node is marked down after 4 unanswered heartbeats of rpc_timeout_sec.
cp_start --option shm_data_size=$((64 << 20)) --option shm_log_size=$((16 << 20)) --option rpc_timeout_sec=4 \
  --option proxy_writes="$proxy"
wait_more() {
  local pattern=$1 count=$2
  for _ in $(seq 1 1200); do
    [ "$(grep -c "$pattern" "$run/cp.out" || true)" -gt "$count" ] && return 0
    sleep 0.01
  done
  echo "resync_time: no '$pattern' in time" >&2
  exit 1
}
# Waits until set 0 is clean on nodes 0, 1 and 2; its device_status line.
wait_clean() { wait_volume_clean "$volume" 0,1,2; }
now() { date +%s.%N; }
replica() { echo "$run/node$1/data/$1/$volume/tqdev"; }

bring_up_nodes
cp_step "volume_create all $volume $size replicas=3 mount=0 journal=$journal expect=0"
wait_driver_volumes 1
# The mount's first resync ends before the fill: writes during it leave
# timestamp records that the first round would otherwise count.
wait_clean >/dev/null
# The whole volume is written once, so that every replica file is full.
"$build/tools/tq-kdrv" load --local "$sock" --volume $volume --qd 4 --bs 1048576 --rw seq --read-pct 0 \
  --count $((size >> 20)) --no-verify >"$run/fill.out" 2>&1 || { cat "$run/fill.out" >&2; exit 1; }
wait_clean >/dev/null
# The fill's writes end once every replica reported them flushed (a target
# sends a partial batch of those notices every 10 s), and only then send
# their write-done records: a node killed before would keep the timestamps
# of blocks every node holds, and its resync would copy them.
sleep "$settle"
pool=$run/node0/data/0
stale=$((size / 4096 * percent / 100))

# Kills node 1, writes `count` random 4 KiB blocks while it is away (seed
# `seed`), restarts its daemon and starts its engine (init, ready): what is
# left is node_rejoin, which starts the resync.
stale_and_restart() {
  local count=$1 seed=$2 downs
  downs=$(grep -c 'NodeDown about=1 .* -> ok' "$run/cp.out" || true)
  "$build/tools/tq-cluster" kill --run-dir "$run" --node 1 >/dev/null
  # The writes find node 1 gone (their requests to it stay unanswered), wait
  # for its mark-down and the set's change, and go on with nodes 0 and 2.
  "$build/tools/tq-kdrv" load --local "$sock" --volume $volume --qd 16 --bs 4096 --rw rand --read-pct 0 \
    --count "$count" --seed "$seed" --size "$size" --no-verify >"$run/stale.$seed" 2>&1 ||
    { cat "$run/stale.$seed" >&2; exit 1; }
  wait_more 'NodeDown about=1 .* -> ok' $((downs + 1))
  "$build/tools/tq-cluster" restart --run-dir "$run" --node 1 >/dev/null
  t_restart=$(now)
  for s in "init_check 1 expect=0" "init 1 expect=0" "await_ready 1 60000"; do cp_step "$s"; done
}
# node_rejoin: node 1 and then the others learn that node 1 is up again (one
# cluster change); node 0 starts the resync on it.
rejoin() { cp_step "node_rejoin 1"; }
# The replicas must be byte-identical after each resync. Client writes
# that ended just before reach the replica files with their writeback
# (every 100 ms, then a sync): a few tries, 10 s in all, before failing.
compare_replicas() {
  local n same
  for _ in $(seq 1 20); do
    same=1
    for n in 1 2; do cmp -s "$(replica 0)" "$(replica $n)" || { same=0; break; }; done
    [ "$same" = 1 ] && return 0
    sleep 0.5
  done
  echo "resync_time: $1: node $n's replica differs from node 0's" >&2
  exit 1
}
# The coordinator's own account of its last resync that ended with status 0.
# (A resync that read no timestamps, such as the one after node 1's kill,
# says "scanned -1.000".)
daemon_line() {
  grep 'resync_done: .* status 0 ' "$run/node0/tqd.log" | grep -v ' scanned -1\.000 ' | tail -1 |
    sed 's/.*msg="resync_done: //; s/"$//'
}
# The resync's own time from its daemon line: from its making (node 0's
# node event) to its end.
resync_span() { sed -n 's/.* end \([0-9.]*\) s;.*/\1/p' <<<"$1" | awk '{ printf "%.3f\n", $1 }'; }
# The part of it from the scan's replies on (what earlier figures timed).
resync_from_scan() { sed -n 's/.* scanned \([0-9.]*\) .* end \([0-9.]*\) s;.*/\1 \2/p' <<<"$1" | awk '{ printf "%.3f\n", $2 - $1 }'; }
# The p99 of a load's report.
p99_of() { sed -n 's/.* p99_us=\([0-9]*\).*/\1/p' "$1"; }

results=$run/rounds
: >"$results"
prev_total=0
for r in $(seq 1 "$rounds"); do
  stale_and_restart "$stale" "$r"
  : >"$run/timeline.$r"
  trace_start "$r"
  profile_start "$r"
  t0=$(now)
  rejoin
  line=$(wait_clean)
  t1=$(now)
  profile_stop "$r"
  trace_stop "$r"
  # The set counts the blocks its resyncs wrote to each node since it was made.
  total=$(sed -n 's/.* set0_resynced=[^ ]*\b1:\([0-9]*\).*/\1/p' <<<"$line")
  resynced=$((${total:-0} - prev_total))
  prev_total=${total:-0}
  compare_replicas "round $r"
  # T_copy is the median of --copies direct copies made one after the
  # other, each into a new file: one copy's time swings by a factor of two
  # or more between rounds on this shared disk. A buffered copy made
  # durable with fsync (the form of the resync's own writes, which node 1
  # writes through the page cache and syncs) is timed once beside them; the
  # strict ratio takes the faster of the two forms. Every copy reads with
  # direct I/O, so that no copy leaves node 0's replica in the page cache
  # for the next round's resync to read.
  copy_times=
  for _ in $(seq 1 "$copies"); do
    rm -f "$pool/copy"
    c0=$(now)
    dd if="$(replica 0)" of="$pool/copy" bs=1M iflag=direct oflag=direct conv=fsync status=none
    c1=$(now)
    copy_times="$copy_times $(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.3f", b - a }')"
  done
  rm -f "$pool/copy"
  c0=$(now)
  dd if="$(replica 0)" of="$pool/copy" bs=1M iflag=direct conv=fsync status=none
  c1=$(now)
  tb=$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.3f", b - a }')
  tc=$(tr ' ' '\n' <<<"$copy_times" | grep . | sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m }')
  # The floor in the same pool: as many scattered 4 KiB writes into the
  # copy made durable the cheapest way we know (tq-scattered-sync: direct
  # AIO then fdatasync, buffered then fdatasync, buffered then syncfs).
  floor=0
  floors=
  if [ -x "$floor_tool" ]; then
    for m in direct buffered buffered-syncfs; do
      f=$("$floor_tool" "$pool/copy" "$stale" "$r" "$m" | sed -n 's/.* total_s=\([0-9.]*\).*/\1/p')
      floors="$floors $m ${f:-?} s,"
      floor=$(awk -v a="$floor" -v b="${f:-0}" 'BEGIN { print (a == 0 || (b > 0 && b < a)) ? b : a }')
    done
  fi
  rm -f "$pool/copy"
  d=$(daemon_line)
  ts=$(resync_span "$d")
  tscan=$(resync_from_scan "$d")
  read -r tu tc uratio ratio te eratio sratio < <(awk -v a0="$t0" -v a1="$t1" -v tc="$tc" -v tb="$tb" -v ts="${ts:-0}" \
    -v j="$t_restart" 'BEGIN { tu = a1 - a0; te = a1 - j; fast = tb < tc ? tb : tc
      printf "%.3f %.3f %.4f %.4f %.3f %.4f %.4f\n", tu, tc, tu / tc, ts / tc, te, te / tc, ts / fast }')
  # The resync's messages through the coordinator (its line's "bytes in X
  # out Y"; the messenger's per-peer counters see only the first part of a
  # message that carries its data apart).
  bytes=$(sed -n 's/.* bytes in \([0-9]*\) out \([0-9]*\).*/\1 \2/p' <<<"$d" | awk '{ print $1 + $2 }')
  printf "round %d: %d random 4 KiB writes, %s blocks resynced to node 1: resync %s s (from its scan's replies %s s), copy %s s, ratio %s; rejoin to clean %s s (%s); restart to clean %s s (%s); coordinator bytes %d\n" \
    "$r" "$stale" "${resynced:-?}" "${ts:-?}" "${tscan:-?}" "$tc" "$ratio" "$tu" "$uratio" "$te" "$eratio" "$bytes"
  echo "  copies:$copy_times s (direct, median $tc s); buffered then fsync $tb s; strict ratio $sratio"
  echo "  daemon: $d"
  fratio=$(awk -v f="$floor" -v c="$tc" 'BEGIN { printf "%.4f", f / c }')
  rfloor=$(awk -v t="${ts:-0}" -v f="$floor" 'BEGIN { printf "%.2f", (f > 0 ? t / f : 0) }')
  [ -n "$floors" ] && echo "  floor:${floors%,}; cheapest $floor s, ratio $fratio; resync / floor $rfloor"
  [ -s "$run/timeline.$r" ] && cat "$run/timeline.$r"
  echo "$ratio ${ts:-0} $tc $bytes $uratio $tu $eratio $te $floor $fratio $sratio $rfloor" >>"$results"
done

# min/median/max of a column of numbers.
stats() {
  sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
                                      printf "%s %s %s\n", v[1], m, v[NR] }'
}
read -r rmin rmed rmax < <(awk '{ print $1 }' "$results" | stats)
read -r _ trmed _ < <(awk '{ print $2 }' "$results" | stats)
read -r _ tcmed _ < <(awk '{ print $3 }' "$results" | stats)
read -r _ bmed _ < <(awk '{ print $4 }' "$results" | stats)
read -r umin umed umax < <(awk '{ print $5 }' "$results" | stats)
read -r _ tumed _ < <(awk '{ print $6 }' "$results" | stats)
read -r emin emed emax < <(awk '{ print $7 }' "$results" | stats)
read -r _ temed _ < <(awk '{ print $8 }' "$results" | stats)
read -r _ flmed _ < <(awk '{ print $9 }' "$results" | stats)
read -r fmin fmed fmax < <(awk '{ print $10 }' "$results" | stats)
read -r smin smed smax < <(awk '{ print $11 }' "$results" | stats)
printf "resync of %s%% stale blocks (proxy_writes=%s, journal=%s) over %d rounds: ratio min/median/max %s/%s/%s (median resync %s s, copy %s s)\n" \
  "$percent" "$proxy" "$journal" "$rounds" "$rmin" "$rmed" "$rmax" "$trmed" "$tcmed"
printf "against the faster copy form (direct median or buffered): strict ratio %s/%s/%s\n" "$smin" "$smed" "$smax"
printf "node_rejoin 1 to the set clean: ratio %s/%s/%s (median %s s)\n" "$umin" "$umed" "$umax" "$tumed"
printf "restart to the set clean (with node 1's start-up): ratio %s/%s/%s (median %s s)\n" "$emin" "$emed" "$emax" "$temed"
if [ -x "$floor_tool" ]; then
  printf "floor (%d scattered 4 KiB writes made durable in the pool): ratio %s/%s/%s (median %s s)\n" \
    "$stale" "$fmin" "$fmed" "$fmax" "$flmed"
  echo "floor_copy_ratio=$fmed"
  read -r qmin qmed qmax < <(awk '{ print $12 }' "$results" | stats)
  printf "resync / floor, per round: %s/%s/%s (aim: at most 3)\n" "$qmin" "$qmed" "$qmax"
  echo "resync_floor_ratio=$qmed"
fi
echo "resync_copy_ratio=$rmed"
echo "resync_copy_ratio_strict=$smed"
echo "rejoin_copy_ratio=$umed"
echo "restart_copy_ratio=$emed"
echo "coordinator_bytes_per_resync=$bmed"

[ "$extras" = 1 ] || exit 0
# Client writes during a resync against the same writes on the idle, clean
# set: 4 KiB random writes at queue depth 4 for load_seconds, started as
# node 1 comes up after extra_percent of the volume changed.
extra_stale=$((size / 4096 * extra_percent / 100))
client_load() {
  "$build/tools/tq-kdrv" load --local "$sock" --volume $volume --qd "$1" --bs 4096 --rw rand --read-pct 0 \
    --seconds "$load_seconds" --seed "$2" --size "$size" --no-verify >"$3" 2>&1
}
stale_and_restart "$extra_stale" 101
client_load 4 102 "$run/load.resync" &
load_pid=$!
t0=$(now)
rejoin
wait_clean >/dev/null
t1=$(now)
wait "$load_pid" || { cat "$run/load.resync" >&2; exit 1; }
compare_replicas "resync under client writes"
client_load 4 103 "$run/load.idle" || { cat "$run/load.idle" >&2; exit 1; }
p_resync=$(p99_of "$run/load.resync")
p_idle=$(p99_of "$run/load.idle")
printf "client 4 KiB write p99 during a resync of %d blocks (%.3f s): %s us; idle: %s us; ratio %s\n" \
  "$extra_stale" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$p_resync" "$p_idle" \
  "$(awk -v a="$p_resync" -v b="$p_idle" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
echo "write_p99_resync_idle_ratio=$(awk -v a="$p_resync" -v b="$p_idle" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"

# Saturating client writes (queue depth 64) through a resync: the
# longest-lived range, from the coordinator's line, against the ranges'
# abort time.
stale_and_restart "$extra_stale" 104
client_load 64 105 "$run/load.saturate" &
load_pid=$!
t0=$(now)
rejoin
wait_clean >/dev/null
t1=$(now)
wait "$load_pid" || { cat "$run/load.saturate" >&2; exit 1; }
compare_replicas "resync under saturating writes"
d=$(daemon_line)
longest=$(sed -n 's/.* longest_range \([0-9.]*\) s of \([0-9]*\) s.*/\1 \2/p' <<<"$d")
printf "under saturating writes (%s): resync %.3f s, longest range %s s of its %s s abort time\n" \
  "$(sed -n 's/.* iops=\([0-9]*\).*/\1 write IOPS/p' "$run/load.saturate")" \
  "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" ${longest:-"? ?"}
echo "  daemon: $d"
