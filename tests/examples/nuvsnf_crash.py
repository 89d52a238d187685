#!/usr/bin/env python3
"""The crash test of nuvsnf: buffered requests survive SIGKILL at random moments.

Each round: with the target down (its port reserved, so connections are refused), "nuvsnf send
--random" runs are killed with SIGKILL at random moments and started again (bodies of 1 B to 1 MiB,
half of the runs under a buffer limit); then the target comes up (a python3 HTTP/1.1 peer that
answers "100 Continue", de-chunks and inflates each body and records its SHA-256) and "nuvsnf
deliver" runs are killed at random moments too, until one run empties the buffer. The peer outlives
the restarts. After each round:
  - every "<rid> <sha256>" line printed by send was delivered at least once with that SHA-256;
  - every body the peer received is one that was written: a printed one, or the one a killed run
    was writing when it died (its bodies come from --seed, so the script can make it again);
  - deliver reported no request ending other than delivered, and its last run exited 0;
  - the buffer directory holds no body file (only the data files, their "~" copies and empty
    "snfd" directories).
Prints one summary line; exit 0 when every check held, 1 otherwise (the failures on stderr).

    nuvsnf_crash.py --nuvsnf PATH --work DIR [--rounds N] [--kills N] [--send-kills N] [--deliver-kills N]
                    [--seconds S] [--count N] [--deliver-seconds S] [--seed N]
    nuvsnf_crash.py peer      the peer alone (see serve)
"""
import argparse
import hashlib
import http.server
import os
import random
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import zlib

MAX_BODY = 1 << 20
# The largest body the peer accepts (compressed or not), and the largest chunk-size line.
PEER_BODY_LIMIT = 4 * MAX_BODY
LINE_LIMIT = 4096
LINE = re.compile(r"^(\d+) ([0-9a-f]{64})$")
DELIVERED = re.compile(r"^(\d+) (SNF_[A-Z_]+)$")


def body_sha(seed, index, size):
    """The SHA-256 of body `index` of a run with --seed `seed` and --random `size`: the same bytes
    as nuvsnf makes (SHAKE256 over "<seed>:<index>")."""
    return hashlib.sha256(hashlib.shake_256(f"{seed}:{index}".encode()).digest(size)).hexdigest()


class PeerHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60

    def log_message(self, *args):
        pass

    def _line(self):
        line = self.rfile.readline(LINE_LIMIT + 1)
        if not line:
            raise EOFError()
        if not line.endswith(b"\n") or len(line) > LINE_LIMIT:
            raise ValueError("bad chunk line")
        return line

    def _read(self, size):
        data = self.rfile.read(size)
        if len(data) != size:
            raise EOFError()
        return data

    def _body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = bytearray()
            while True:
                size = int(self._line().split(b";")[0].strip(), 16)
                if size == 0:
                    while self._line() not in (b"\r\n", b"\n"):
                        pass
                    return bytes(data)
                if len(data) + size > PEER_BODY_LIMIT:
                    raise ValueError("body too large")
                data += self._read(size)
                if self._line() not in (b"\r\n", b"\n"):
                    raise ValueError("no line end after a chunk")
        length = int(self.headers.get("Content-Length", "0"))
        if length < 0 or length > PEER_BODY_LIMIT:
            raise ValueError("bad length")
        return self._read(length)

    def _take(self):
        try:
            body = self._body()
            if self.headers.get("Content-Encoding", "").lower() == "deflate":
                inflater = zlib.decompressobj(15)
                body = inflater.decompress(body, PEER_BODY_LIMIT) + inflater.flush()
                if inflater.unconsumed_tail or not inflater.eof:
                    raise ValueError("bad deflate stream")
        except (EOFError, ConnectionError):
            # The sender went away in the middle of the body (it was killed): nothing arrived.
            self.close_connection = True
            return
        except (ValueError, zlib.error, OSError) as e:
            self.server.peer.errors.append(f"{self.command} {self.path}: {e}")
            self.close_connection = True
            self.send_response(400)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        sha = hashlib.sha256(body).hexdigest()
        self.server.peer.record(sha)
        if self.server.peer.echo:
            with self.server.peer.lock:
                print(self.command, self.path, sha, flush=True)
        # "/status/NNN" answers NNN, everything else 204.
        status = 204
        if self.path.startswith("/status/") and self.path[8:].isdigit():
            status = int(self.path[8:])
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Length", "0")
        self.end_headers()

    do_POST = _take
    do_PUT = _take


class PeerServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A sender killed between requests resets its connection: not a fault of anyone's.
        if not isinstance(sys.exc_info()[1], (ConnectionError, EOFError)):
            self.peer.errors.append(f"peer: {sys.exc_info()[1]!r}")


class Peer:
    """The target: down (port reserved, connections refused) or up (the HTTP/1.1 server)."""

    def __init__(self, echo=False):
        self.echo = echo
        self.lock = threading.Lock()
        self.received = []
        self.errors = []
        self.reserved = socket.socket()
        self.reserved.bind(("127.0.0.1", 0))
        self.port = self.reserved.getsockname()[1]
        self.server = None

    def record(self, sha):
        with self.lock:
            self.received.append(sha)

    def up(self):
        self.reserved.close()
        self.reserved = None
        self.server = PeerServer(("127.0.0.1", self.port), PeerHandler)
        self.server.peer = self
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def down(self):
        self.server.shutdown()
        self.server.server_close()
        self.server = None
        self.reserved = socket.socket()
        self.reserved.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.reserved.bind(("127.0.0.1", self.port))


def run_killed(command, env, wanted_lines, delay, limit_seconds):
    """Runs `command`, reads its output lines; once `wanted_lines` have come (None: never), waits
    `delay` seconds and kills it with SIGKILL. Returns (complete lines, exit code or -9, stderr,
    whether it was killed)."""
    err_path = env["NUVSNF_CRASH_ERR"]
    with open(err_path, "wb") as err:
        p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=err, env=env)
    out = b""
    killed = False
    end = time.monotonic() + limit_seconds
    kill_at = None
    if wanted_lines == 0:
        kill_at = time.monotonic() + delay
    while True:
        now = time.monotonic()
        if kill_at is not None and now >= kill_at:
            p.send_signal(signal.SIGKILL)
            killed = True
            break
        if now >= end:
            p.send_signal(signal.SIGKILL)
            p.wait()
            raise RuntimeError(f"{' '.join(command)} did not end within {limit_seconds} s")
        wait = min(end, kill_at if kill_at is not None else end) - now
        ready, _, _ = select.select([p.stdout], [], [], max(wait, 0))
        if not ready:
            continue
        data = os.read(p.stdout.fileno(), 65536)
        if not data:
            break
        out += data
        if kill_at is None and wanted_lines is not None and out.count(b"\n") >= wanted_lines:
            kill_at = time.monotonic() + delay
    code = p.wait()
    if killed:
        out += p.stdout.read()
    p.stdout.close()
    with open(err_path, "rb") as f:
        errors = f.read().decode(errors="replace")
    lines = out.decode(errors="replace").split("\n")[:-1]
    return lines, code, errors, killed and code == -signal.SIGKILL


def leftovers(buffer_dir):
    """The files below the buffer directory (the application's directory inside it included) that
    are neither a data file nor its "~" copy: left-over bodies."""
    allowed = {"requests.dat", "targets.dat", "requests.dat~", "targets.dat~"}
    found = []
    for root, _, files in os.walk(buffer_dir):
        found += [os.path.relpath(os.path.join(root, f), buffer_dir) for f in files if f not in allowed]
    return sorted(found)


def serve():
    """The peer alone, for the example's tests: prints "nuvsnf-peer listening on <port>", then
    "<method> <path> <sha256>" for each body it took, until it is killed."""
    peer = Peer(echo=True)
    peer.up()
    print(f"nuvsnf-peer listening on {peer.port}", flush=True)
    threading.Event().wait()
    return 0


def main():
    if sys.argv[1:] == ["peer"]:
        return serve()
    parser = argparse.ArgumentParser()
    parser.add_argument("--nuvsnf", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--kills", type=int, default=0, help="stop after the round that reaches this many kills")
    parser.add_argument("--send-kills", type=int, default=10)
    parser.add_argument("--deliver-kills", type=int, default=6)
    parser.add_argument("--seconds", type=float, default=0, help="no new kill after this (0: no bound)")
    parser.add_argument("--count", type=int, default=40, help="requests per send run")
    parser.add_argument("--deliver-seconds", type=int, default=600, help="the longest a deliver run may take")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()

    rnd = random.Random(args.seed)
    work = os.path.abspath(args.work)
    home = os.path.join(work, "home")
    buffer_dir = os.path.join(work, "buffer")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, KANUV_HOME=home, NUVSNF_CRASH_ERR=os.path.join(work, "nuvsnf.err"))
    started = time.monotonic()
    peer = Peer()
    url = f"http://127.0.0.1:{peer.port}/snf"
    printed = {}  # sha -> rid, of every printed line
    candidates = set()  # bodies a killed run may have finished without printing
    failures = []
    kills = {"send": 0, "deliver": 0}
    limit_failures = 0
    deliver_runs = 0
    run_seed = args.seed * 100000

    def out_of_time():
        return args.seconds > 0 and time.monotonic() - started > args.seconds

    def nuvsnf(*rest):
        return [args.nuvsnf, "--dir", buffer_dir] + list(rest)

    rounds_done = 0
    for _ in range(args.rounds):
        if out_of_time() and rounds_done > 0:
            break
        if args.kills and kills["send"] + kills["deliver"] >= args.kills:
            break
        rounds_done += 1
        for i in range(args.send_kills):
            if out_of_time() and i > 0:
                break
            run_seed += 1
            size = max(1, min(MAX_BODY, int(2 ** rnd.uniform(0, 20))))
            options = []
            limited = rnd.random() < 0.5
            if limited:
                # Small enough to be reached now and then: a request over it fails alone.
                options += ["--limit", str(rnd.choice([2, 8, 64]) << 20)]
            command = nuvsnf(*options, "send", url, "--random", str(size), "--seed", str(run_seed), "-n",
                             str(args.count))
            if rnd.random() < 0.25:
                command.append("--buffered")
            lines, code, errors, killed = run_killed(command, env, rnd.randint(0, 6), rnd.uniform(0, 0.03), 300)
            for line in lines:
                m = LINE.match(line)
                if not m:
                    failures.append(f"send printed {line!r}")
                    continue
                printed[m.group(2)] = int(m.group(1))
            expected = [body_sha(run_seed, k, size) for k in range(len(lines))]
            if [line.split(" ")[-1] for line in lines] != expected:
                failures.append(f"send (seed {run_seed}) printed bodies other than it wrote")
            if killed:
                kills["send"] += 1
                candidates.add(body_sha(run_seed, len(lines), size))
            elif code == 2 and limited and "maximum buffer size reached" in errors.lower():
                limit_failures += 1
            elif code != 0:
                failures.append(f"send exited {code}: {errors.strip()}")

        peer.up()
        try:
            done = False
            for i in range(args.deliver_kills + 1):
                last = i == args.deliver_kills or (out_of_time() and i > 0)
                deliver_runs += 1
                wanted = None if last else rnd.randint(0, 8)
                lines, code, errors, killed = run_killed(nuvsnf("deliver", "--for", str(args.deliver_seconds)),
                                                         env, wanted, rnd.uniform(0, 0.05), args.deliver_seconds + 30)
                for line in lines:
                    m = DELIVERED.match(line)
                    if not m or m.group(2) != "SNF_DELIVERED":
                        failures.append(f"deliver printed {line!r}")
                if killed:
                    kills["deliver"] += 1
                    continue
                if code != 0:
                    failures.append(f"deliver exited {code}: {errors.strip()}")
                if last or code == 0:
                    done = code == 0
                    break
            if not done:
                failures.append("the buffer was not emptied")
        finally:
            peer.down()

        with peer.lock:
            received = set(peer.received)
        missing = [sha for sha in printed if sha not in received]
        if missing:
            failures.append(f"{len(missing)} printed bodies never delivered, e.g. RID {printed[missing[0]]}")
        strangers = [sha for sha in received if sha not in printed and sha not in candidates]
        if strangers:
            failures.append(f"{len(strangers)} bodies received that were never written")
        left = leftovers(buffer_dir)
        if left:
            failures.append(f"left in the buffer: {', '.join(left[:5])}")
        failures += peer.errors
        peer.errors.clear()
        if failures:
            break

    with peer.lock:
        total, distinct = len(peer.received), len(set(peer.received))
    print(f"rounds {rounds_done}, kills {kills['send'] + kills['deliver']} (send {kills['send']}, "
          f"deliver {kills['deliver']}), deliver runs {deliver_runs}, requests printed {len(printed)}, "
          f"bodies received {total} ({total - distinct} again after a kill), sends over the limit "
          f"{limit_failures}, failures {len(failures)}")
    for f in failures[:20]:
        print("FAIL:", f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
