// Load generator of the tunnel set-up benchmark (bench/rc/run-tunnel-bench.sh), plain POSIX sockets.
// One tunnel: a connection to the proxy on 127.0.0.1:PORT, "CONNECT TARGET HTTP/1.1", the proxy's
// 200, then one GET of PATH through the tunnel and its whole answer; the connection is then closed.
//   tunnel_load PORT TARGET PATH COUNT THREADS
//       THREADS tunnels at once (a barrier starts each round), COUNT tunnels in all (rounded up to
//       whole rounds); THREADS 1 is one tunnel after another. Prints one line, times in
//       microseconds: "tunnels N failed F setup_p50 S50 setup_p99 S99 total_p50 T50 total_p99 T99
//       seconds E", where setup is CONNECT sent -> 200 read, total CONNECT sent -> the request's
//       answer read; failures (refused, not 200, time-outs of READ_TIMEOUT_S) go to standard error
//       and count in F, not in the figures.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include "load_common.h"

// Every read waits at most this long: a tunnel that hangs counts as failed and the run ends.
#define READ_TIMEOUT_S 20
// A head longer than this is an answer this program does not understand.
#define MAX_HEAD 8192

static int port;
static const char* target;
static const char* path;
static int rounds;
static int threads;
static pthread_barrier_t barrier;
static double* setupTimes;
static double* totalTimes;
static int* failedFlags;

static int WriteAll(int s, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(s, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        data += n;
        length -= (size_t)n;
    }
    return 0;
}

// Reads an answer's head into `head` (NUL-terminated), byte by byte so that nothing after it is
// taken; -1 on an end, error, time-out or a head too long.
static int ReadHead(int s, char* head) {
    size_t n = 0;
    while (n + 1 < MAX_HEAD) {
        ssize_t r = read(s, head + n, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r != 1) return -1;
        ++n;
        if (n >= 4 && memcmp(head + n - 4, "\r\n\r\n", 4) == 0) {
            head[n] = '\0';
            return 0;
        }
    }
    return -1;
}

static int StatusIs200(const char* head) {
    return strncmp(head, "HTTP/1.", 7) == 0 && strncmp(head + 8, " 200", 4) == 0;
}

// The value of a header in `head` (case-insensitive name), or NULL.
static const char* HeaderValue(const char* head, const char* name) {
    size_t length = strlen(name);
    for (const char* line = strstr(head, "\r\n"); line && line[2] != '\r'; line = strstr(line + 2, "\r\n")) {
        if (strncasecmp(line + 2, name, length) == 0 && line[2 + length] == ':') {
            const char* value = line + 3 + length;
            while (*value == ' ') ++value;
            return value;
        }
    }
    return NULL;
}

// Reads exactly `length` bytes and drops them; -1 when they do not all come.
static int Skip(int s, long long length) {
    char buffer[16384];
    while (length > 0) {
        ssize_t r = read(s, buffer, length < (long long)sizeof buffer ? (size_t)length : sizeof buffer);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        length -= r;
    }
    return 0;
}

// Reads a chunked body to its end; -1 on anything else.
static int SkipChunked(int s) {
    char line[64];
    for (;;) {
        size_t n = 0;
        while (n < 2 || memcmp(line + n - 2, "\r\n", 2) != 0) {
            if (n + 1 >= sizeof line || read(s, line + n, 1) != 1) return -1;
            ++n;
        }
        line[n] = '\0';
        long long size = strtoll(line, NULL, 16);
        if (size < 0) return -1;
        if (size == 0) {
            char tail[2];
            return Skip(s, sizeof tail);
        }
        if (Skip(s, size + 2) != 0) return -1;
    }
}

// One tunnel; 0 with its two times, or -1 (the reason on standard error).
static int Tunnel(double* setup, double* total) {
    struct sockaddr_in a;
    int s = LoopbackSocket(port, READ_TIMEOUT_S, &a);
    if (s < 0) return -1;
    char request[1024];
    char head[MAX_HEAD];
    const char* why = NULL;
    errno = 0;
    double start = Now();
    if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
        why = "connect to the proxy failed";
        goto failed;
    }
    snprintf(request, sizeof request, "CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", target, target);
    if (WriteAll(s, request, strlen(request)) != 0 || ReadHead(s, head) != 0) {
        why = "CONNECT not answered";
        goto failed;
    }
    if (!StatusIs200(head)) {
        why = "CONNECT refused";
        goto failed;
    }
    *setup = Now() - start;
    snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: %s\r\n\r\n", path, target);
    if (WriteAll(s, request, strlen(request)) != 0 || ReadHead(s, head) != 0) {
        why = "no answer through the tunnel";
        goto failed;
    }
    if (!StatusIs200(head)) {
        why = "the request through the tunnel was not answered 200";
        goto failed;
    }
    const char* length = HeaderValue(head, "Content-Length");
    const char* coding = HeaderValue(head, "Transfer-Encoding");
    if (length                                             ? Skip(s, atoll(length)) != 0
        : coding && strncasecmp(coding, "chunked", 7) == 0 ? SkipChunked(s) != 0
                                                           : 1) {
        why = "the answer through the tunnel was cut short";
        goto failed;
    }
    *total = Now() - start;
    close(s);
    return 0;
failed:
    fprintf(stderr, "tunnel failed: %s (%s)\n", why, errno ? strerror(errno) : "");
    close(s);
    return -1;
}

static void* Worker(void* arg) {
    int index = (int)(long)arg;
    for (int round = 0; round < rounds; ++round) {
        pthread_barrier_wait(&barrier);
        int slot = round * threads + index;
        failedFlags[slot] = Tunnel(&setupTimes[slot], &totalTimes[slot]) != 0;
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: tunnel_load PORT TARGET PATH COUNT THREADS\n");
        return 2;
    }
    port = atoi(argv[1]);
    target = argv[2];
    path = argv[3];
    int count = atoi(argv[4]);
    threads = atoi(argv[5]);
    if (port <= 0 || count <= 0 || threads <= 0 || threads > 1000) {
        fprintf(stderr, "tunnel_load: bad arguments\n");
        return 2;
    }
    rounds = (count + threads - 1) / threads;
    int total = rounds * threads;
    setupTimes = calloc((size_t)total, sizeof *setupTimes);
    totalTimes = calloc((size_t)total, sizeof *totalTimes);
    failedFlags = calloc((size_t)total, sizeof *failedFlags);
    pthread_barrier_init(&barrier, NULL, (unsigned)threads);
    pthread_t* workers = calloc((size_t)threads, sizeof *workers);
    double start = Now();
    for (int i = 0; i < threads; ++i) pthread_create(&workers[i], NULL, Worker, (void*)(long)i);
    for (int i = 0; i < threads; ++i) pthread_join(workers[i], NULL);
    double elapsed = Now() - start;
    int good = 0;
    for (int i = 0; i < total; ++i) {
        if (failedFlags[i]) continue;
        setupTimes[good] = setupTimes[i];
        totalTimes[good] = totalTimes[i];
        ++good;
    }
    qsort(setupTimes, (size_t)good, sizeof *setupTimes, Compare);
    qsort(totalTimes, (size_t)good, sizeof *totalTimes, Compare);
    printf("tunnels %d failed %d setup_p50 %.0f setup_p99 %.0f total_p50 %.0f total_p99 %.0f seconds %.2f\n", total,
           total - good, Quantile(setupTimes, good, 0.5), Quantile(setupTimes, good, 0.99),
           Quantile(totalTimes, good, 0.5), Quantile(totalTimes, good, 0.99), elapsed);
    return good == total ? 0 : 1;
}
