#!/usr/bin/env python3
"""Opens COUNT kept-alive connections to a server, sends one GET on each and reads its answer,
then holds them all idle and reports the server's resident memory and thread count.

    idle_connections.py PID[,PID...] HOST PORT PATH COUNT [--tls]

Prints "rss_before_kib=... rss_after_kib=... per_connection_kib=... threads=... open=..."; the
memory is read from /proc/PID/status (summed over the processes given) once before the first connection and once when every
connection is idle (after a settling second). "open" counts the connections that still answer a
second request at the end."""
import concurrent.futures
import socket
import ssl
import sys
import time


def status(pids, field):
    total = 0
    for pid in pids.split(","):
        with open(f"/proc/{pid}/status") as f:
            values = [int(line.split()[1]) for line in f if line.startswith(field + ":")]
        if not values:
            raise RuntimeError(f"no {field} in /proc/{pid}/status")
        total += values[0]
    return total


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if not head.startswith(b"HTTP/1.1 2"):
        raise ConnectionError(head.split(b"\r\n")[0].decode(errors="replace"))
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed in the body")
        body += chunk


def main():
    pid, host, port, path, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
    tls = "--tls" in sys.argv[6:]
    context = None
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()

    def open_one(_):
        sock = socket.create_connection((host, port), timeout=60)
        if context:
            sock = context.wrap_socket(sock, server_hostname=host)
        sock.sendall(request)
        read_answer(sock)
        return sock

    before = status(pid, "VmRSS")
    with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
        socks = list(pool.map(open_one, range(count)))
    time.sleep(1.0)
    after = status(pid, "VmRSS")
    threads = status(pid, "Threads")
    still_open = 0
    for sock in socks[:: max(1, count // 100)]:
        try:
            sock.sendall(request)
            read_answer(sock)
            still_open += 1
        except (OSError, ConnectionError):
            pass
    sampled = len(socks[:: max(1, count // 100)])
    print(f"rss_before_kib={before} rss_after_kib={after} per_connection_kib={(after - before) / count:.2f} "
          f"threads={threads} open={still_open}/{sampled}")
    for sock in socks:
        sock.close()


if __name__ == "__main__":
    main()
