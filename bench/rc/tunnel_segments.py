"""Where a tunnel's set-up time goes, from `perf trace` of the plain pair's proxy and node
(bench/rc/run-tunnel-bench.sh with SEGMENTS=1): tunnels one after another, each followed from the
proxy's read of the CONNECT to its 200, through the data-channel request, the node's "RCCOMM"
channel, its turn-around and its reply. Prints the median of each step, in microseconds, and which
side's work (or which hop between them) it is. The tracing slows every system call a little: the
steps add up to more than the untraced set-up.
    python3 tunnel_segments.py TRACE CONNECT_BYTES NODE_TID...
CONNECT_BYTES: the size of the load's CONNECT request; NODE_TID: the node's thread ids (all other
threads traced are the proxy's).
"""
import re
import statistics
import sys

# "TIME ( DURATION ms): COMM/TID CALL(ARGS) = RESULT", or a call that was interrupted by another
# thread's line: "... [continued]: CALL()) = RESULT".
LINE = re.compile(r"\s*([\d.]+)\s+\(\s*[\d.]*\s*(?:ms)?\):\s+(\S+)/(\d+)\s+(?:\.\.\. \[continued\]: )?(\w+)\(.*\)\s+=\s+(-?\d+)")

# Step name, who acts, the thread name's start ("" any), the system call, the result it needs
# (None: any positive count; "any": whatever it is), and the step it follows (the one before when
# None). The node sends its turn-around and then its reply, but the proxy's two threads may read
# them in either order: each is timed from its sending.
STEPS = [
    ("CONNECT read", "proxy", "DispatcherServ", "recvfrom", "connect", None),
    # The sending thread's first look at the administration channel (is it still open?): the
    # CONNECT's thread has handed the request over, and the sending thread runs.
    ("sending thread runs", "proxy", "nuvrc", "recvfrom", "any", None),
    ("data-channel request sent", "proxy", "nuvrc", "sendto", None, None),
    ("request read by the node", "node", "", "recvfrom", None, None),
    ("node connects its data channel", "node", "", "connect", "any", None),
    ("RCCOMM sent", "node", "", "sendto", None, None),
    ("RCCOMM read by the proxy", "proxy", "DispatcherServ", "recvfrom", None, None),
    ("proxy's 200 to RCCOMM sent", "proxy", "DispatcherServ", "sendto", None, None),
    ("200 read by the node", "node", "", "recvfrom", None, None),
    ("turn-around (38 bytes) sent", "node", "", "sendto", 38, None),
    ("reply sent over the administration channel", "node", "", "sendto", None, None),
    ("turn-around read by the proxy", "proxy", "", "recvfrom", 38, 9),
    ("reply read by the sending thread", "proxy", "nuvrc", "recvfrom", None, 10),
    ("200 to the CONNECT sent", "proxy", "nuvrc", "sendto", None, 12),
]


def After(i):
    return STEPS[i][5] if STEPS[i][5] is not None else i - 1


def Matches(i, side, comm, call, result):
    _, who, thread, wanted, need, _ = STEPS[i]
    if who != side or call != wanted or (thread and not comm.startswith(thread)):
        return False
    return need == "any" or (result > 0 if need is None else result == need)


def main():
    trace, connect_bytes, node_tids = sys.argv[1], int(sys.argv[2]), set(sys.argv[3:])
    events = []
    for line in open(trace, errors="replace"):
        m = LINE.match(line)
        if not m:
            continue
        time, comm, tid, call, result = m.groups()
        events.append((float(time), comm, tid, call, int(result)))
    events.sort()
    tunnels = []
    for time, comm, tid, call, result in events:
        side = "node" if tid in node_tids else "proxy"
        if side == "proxy" and call == "recvfrom" and result == connect_bytes and comm.startswith("DispatcherServ"):
            tunnels.append({0: time})
            continue
        if not tunnels:
            continue
        steps = tunnels[-1]
        # One step per system call: the first whose own step before it has been seen.
        for i in range(1, len(STEPS)):
            if i not in steps and After(i) in steps and Matches(i, side, comm, call, result):
                steps[i] = time
                break
    whole = [t for t in tunnels if len(t) == len(STEPS)]
    print(f"{len(whole)} of {len(tunnels)} traced tunnels followed through every step; medians:")
    if not whole:
        return
    for i in range(1, len(STEPS)):
        a, b = STEPS[After(i)], STEPS[i]
        gaps = [(t[i] - t[After(i)]) * 1000 for t in whole]
        kind = f"{b[1]}'s work" if a[1] == b[1] else f"hop {a[1]} -> {b[1]}"
        print(f"  {a[0]:>42} -> {b[0]:<42} {statistics.median(gaps):6.0f} us  ({kind})")
    total = [(t[len(STEPS) - 1] - t[0]) * 1000 for t in whole]
    print(f"  CONNECT read -> 200 sent: {statistics.median(total):.0f} us")


if __name__ == "__main__":
    main()
