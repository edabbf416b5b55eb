#!/usr/bin/env python3
"""Time line of one traced resync (bench/resync_time.sh --trace).

Reads the text that babeltrace2 --clock-seconds prints for the round's
trace (events with the vpid and vtid contexts) and the daemons' process
ids, and prints where the resync's time went, in milliseconds from node 0's
resync request (its resync_request_id event):

  node 0   the ranges started and ended, its requests by kind and node
           (sent, answered) and the flush-done notices it received (each
           as count, first, last);
  node 1   the writes it took in (the messenger's receive and the target
           request made from it), the log's page writes (each: start,
           length, bytes; how many were in flight at once), the data
           written back into the replica file, the pool's syncs (each:
           start, length, buffers; and their time a buffer) and the
           flush-done notices sent;
  tail     from the last write taken in to its log write on disk, to the
           last data in the file, and to the end of the sync covering it.

Usage: resync_timeline.py TRACE_TEXT PID0 PID1 [PID2]
"""
import re
import sys
from collections import defaultdict

LINE = re.compile(r"^\[(\d+\.\d+)\] \(\+[^)]*\) \S+ (\w+:\w+): (.*)$")
FIELD = re.compile(r"(\w+) = (0x[0-9a-fA-F]+|-?\d+)")

# Messages (messaging/msg_id.h).
MSG_FLUSH_DONE = 6
MSG_WRITE_PROXY = 27
MSG_WRITE = 2


def parse(path):
    events = []
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            fields = {}
            for k, v in FIELD.findall(m.group(3)):
                fields.setdefault(k, int(v, 0))
            events.append((float(m.group(1)), m.group(2), fields))
    events.sort(key=lambda e: e[0])
    return events


def span(ts, t0):
    if not ts:
        return "none"
    return "%d, first %.1f, last %.1f" % (len(ts), (min(ts) - t0) * 1e3, (max(ts) - t0) * 1e3)


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    events = parse(sys.argv[1])
    pids = [int(p) for p in sys.argv[2:]]
    node_of = {p: i for i, p in enumerate(pids)}
    starts = [t for t, n, f in events if n == "tq_request:resync_request_id" and node_of.get(f.get("vpid")) == 0]
    if not starts:
        print("timeline: no resync request of node 0 in the trace")
        return 1
    t0 = starts[-1]
    ev = [(t, n, f) for t, n, f in events if t >= t0]
    by = defaultdict(list)
    for t, n, f in ev:
        by[(node_of.get(f.get("vpid")), n)].append((t, f))

    def times(node, name, cond=lambda f: True):
        return [t for t, f in by[(node, name)] if cond(f)]

    out = []
    ranges = times(0, "tq_request:resync_range")
    done = times(0, "tq_request:resync_range_complete")
    end = times(0, "tq_request:resync_complete")
    out.append("node 0: ranges started %s; ended %s; resync end %s" %
               (span(ranges, t0), span(done, t0), "%.1f" % ((end[0] - t0) * 1e3) if end else "none"))
    # Node 0's requests by kind and peer: sent, and their answers in.
    for mid, what in ((30, "find_timestamps"), (7, "get_timestamps"), (4, "read"), (MSG_WRITE_PROXY, "write_proxy"),
                      (MSG_WRITE, "write")):
        for peer in (0, 1, 2):
            sent = times(0, "tq_messenger:send_to_node_sm", lambda f: f.get("msg_id") == mid and f.get("peer_id") == peer)
            if not sent:
                continue
            back = times(0, "tq_messenger:receive_resp", lambda f: f.get("msg_id") == mid and f.get("peer_id") == peer)
            out.append("node 0: %s to node %d sent %s; answered %s" % (what, peer, span(sent, t0), span(back, t0)))
    fdn = times(0, "tq_messenger:receive_req", lambda f: f.get("msg_id") == MSG_FLUSH_DONE and f.get("peer_id") == 1)
    out.append("node 0: flush-done notices from node 1: %s" % span(fdn, t0))

    recv = times(1, "tq_messenger:receive_req", lambda f: f.get("msg_id") in (MSG_WRITE_PROXY, MSG_WRITE))
    made = times(1, "tq_request:wrr_msg_id")
    out.append("node 1: writes received %s; requests made %s" % (span(recv, t0), span(made, t0)))

    # Log page writes: pwrite_log and its done event on one thread.
    open_log = {}
    logs = []
    for t, n, f in ev:
        if node_of.get(f.get("vpid")) != 1:
            continue
        if n == "log_wb:pwrite_log":
            open_log[f.get("vtid")] = (t, f.get("size", 0))
        elif n == "log_wb:pwrite_log_done" and f.get("vtid") in open_log:
            s, size = open_log.pop(f.get("vtid"))
            logs.append((s, t, size))
    in_flight = 0
    marks = sorted([(s, 1) for s, _, _ in logs] + [(e, -1) for _, e, _ in logs], key=lambda x: (x[0], x[1]))
    peak = 0
    for _, d in marks:
        in_flight += d
        peak = max(peak, in_flight)
    busy = sum(e - s for s, e, _ in logs)
    out.append("node 1: log writes %d (%d KiB), %.1f ms inside them, at most %d at once" %
               (len(logs), sum(sz for _, _, sz in logs) // 1024, busy * 1e3, peak))
    if logs:
        out.append("  " + " ".join("%.1f+%.1f/%dK" % ((s - t0) * 1e3, (e - s) * 1e3, sz // 1024)
                                   for s, e, sz in logs[:60]) + (" ..." if len(logs) > 60 else ""))

    data = times(1, "log_wb:pwrite_data_done")
    out.append("node 1: buffers written back %s" % span(data, t0))

    open_sync = {}
    syncs = []
    for t, n, f in ev:
        if node_of.get(f.get("vpid")) != 1:
            continue
        if n == "log_wb:fsync_data":
            open_sync[f.get("vtid")] = (t, f.get("fq_size", 0))
        elif n == "log_wb:fsync_data_done" and f.get("vtid") in open_sync:
            s, bufs = open_sync.pop(f.get("vtid"))
            syncs.append((s, t, bufs))
    syncs.sort()
    synced = sum(b for _, _, b in syncs)
    inside = sum(e - s for s, e, _ in syncs)
    out.append("node 1: pool syncs %d, %.1f ms inside them, %d buffers%s" %
               (len(syncs), inside * 1e3, synced, ", %.0f us a buffer" % (inside * 1e6 / synced) if synced else ""))
    if syncs:
        out.append("  " + " ".join("%.1f+%.1f/%d" % ((s - t0) * 1e3, (e - s) * 1e3, b) for s, e, b in syncs[:60]) +
                   (" ..." if len(syncs) > 60 else ""))
    fdone = times(1, "tq_request:wrr_flush_done")
    out.append("node 1: buffers clean (flush done) %s" % span(fdone, t0))

    if made and data:
        last_in = max(made)
        last_data = max(data)
        # The data reaches the file only once its commit is on disk: the
        # last log write before the last data holds the last commit.
        last_log = max((e for s, e, _ in logs if e <= last_data), default=None)
        cover = min((e for s, e, b in syncs if s >= last_data), default=None)
        parts = ["last write taken in %.1f" % ((last_in - t0) * 1e3)]
        if last_log is not None:
            parts.append("the last log write on disk +%.1f" % ((last_log - last_in) * 1e3))
        parts.append("last data in the file +%.1f" % ((last_data - last_in) * 1e3))
        if cover is not None:
            parts.append("covering sync ended +%.1f" % ((cover - last_in) * 1e3))
        if end:
            parts.append("resync end +%.1f" % ((end[0] - last_in) * 1e3))
        out.append("tail: " + ", ".join(parts))
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
