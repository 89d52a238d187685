// What the tunnel benchmark's load programs (tunnel_load.c, tls_setup_load.c) share: the clock,
// the quantiles of their times and a TCP client socket towards a loopback port.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

static inline double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static inline int Compare(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

// The q-quantile of the `n` sorted values (seconds), in microseconds.
static inline double Quantile(const double* sorted, int n, double q) {
    if (n == 0) return 0;
    int i = (int)(q * n);
    if (i >= n) i = n - 1;
    return sorted[i] * 1e6;
}

// A TCP socket whose reads and writes wait at most `timeoutS` seconds, without Nagle's delay, and
// the address 127.0.0.1:`port` for it; -1 when no socket can be made.
static inline int LoopbackSocket(int port, int timeoutS, struct sockaddr_in* address) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    struct timeval limit = {timeoutS, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *address = a;
    return s;
}
