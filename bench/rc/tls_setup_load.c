// Floor of the tunnel set-up benchmark (bench/rc/run-tunnel-bench.sh): what the TLS of one data
// channel costs by itself, with OpenSSL alone. Each round: a TCP connection to 127.0.0.1:PORT, a
// TLS 1.3 handshake that resumes the session of the round before (the client presents CERT/KEY
// and checks the server against CA, as a node's client does), one small request ("GET / HTTP/1.0"),
// and the server's whole answer (bench/rc/tls_floor_server.c answers and closes); then the
// connection is closed. One round after another, after one full handshake that is not counted.
//   tls_setup_load PORT CERT KEY CA COUNT
// Prints one line, times in microseconds: "handshakes N failed F resumed R p50 P50 p99 P99
// seconds E", where each time runs from connect() to the answer's end and R counts the rounds
// whose session was resumed. Failures (reasons on standard error) count in F, not in the figures.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include "load_common.h"
#include "tls_common.h"

// Every read and write waits at most this long: a round that hangs counts as failed.
#define IO_TIMEOUT_S 20

static int Connect(int port) {
    struct sockaddr_in a;
    int s = LoopbackSocket(port, IO_TIMEOUT_S, &a);
    if (s < 0) return -1;
    if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The newest session ticket the server sent, kept as it arrives: a session taken from the
// connection after the server's close could no longer be resumed.
static SSL_SESSION* latest;

static int KeepTicket(SSL* ssl, SSL_SESSION* session) {
    (void)ssl;
    if (latest) SSL_SESSION_free(latest);
    latest = session;
    return 1;
}

// One round; 0 with its time, the session to resume next in *session (replacing the one given),
// and *resumed set; -1 on a failure.
static int Round(SSL_CTX* context, int port, SSL_SESSION** session, double* time, int* resumed) {
    const double start = Now();
    int s = Connect(port);
    if (s < 0) {
        fprintf(stderr, "round failed: connect\n");
        return -1;
    }
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, s);
    if (*session) SSL_set_session(ssl, *session);
    static const char request[] = "GET / HTTP/1.0\r\n\r\n";
    int result = -1;
    char buffer[16384];
    if (SSL_connect(ssl) != 1 || SSL_write(ssl, request, (int)strlen(request)) != (int)strlen(request)) {
        fprintf(stderr, "round failed: handshake or request\n");
        ERR_print_errors_fp(stderr);
        goto done;
    }
    // The answer ends with the server's close; the session's ticket arrives on the way.
    for (;;) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n > 0) continue;
        int error = SSL_get_error(ssl, n);
        if (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL) break;
        fprintf(stderr, "round failed: reading the answer (%d)\n", error);
        goto done;
    }
    *time = Now() - start;
    // An orderly end for OpenSSL (nothing is sent: the server has gone): freeing a connection that
    // did not end so would make its session, the ticket kept, unusable.
    SSL_set_quiet_shutdown(ssl, 1);
    SSL_shutdown(ssl);
    *resumed = SSL_session_reused(ssl);
    if (latest) {
        if (*session) SSL_SESSION_free(*session);
        *session = latest;
        latest = NULL;
    }
    result = 0;
done:
    SSL_free(ssl);
    close(s);
    return result;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: tls_setup_load PORT CERT KEY CA COUNT\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    const int count = atoi(argv[5]);
    if (port <= 0 || count <= 0) {
        fprintf(stderr, "tls_setup_load: bad arguments\n");
        return 2;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, NULL);
    // A server that closes without a close_notify must not spoil the session.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, KeepTicket);
    if (LoadTlsFiles(context, "tls_setup_load", argv[2], argv[3], argv[4]) != 0) return 2;
    double* times = calloc((size_t)count, sizeof *times);
    SSL_SESSION* session = NULL;
    double ignored;
    int resumed = 0, reused = 0, good = 0;
    if (Round(context, port, &session, &ignored, &reused) != 0) return 1;
    const double start = Now();
    for (int i = 0; i < count; ++i) {
        if (Round(context, port, &session, &times[good], &reused) != 0) continue;
        ++good;
        resumed += reused;
    }
    const double elapsed = Now() - start;
    qsort(times, (size_t)good, sizeof *times, Compare);
    printf("handshakes %d failed %d resumed %d p50 %.0f p99 %.0f seconds %.2f\n", count, count - good, resumed,
           Quantile(times, good, 0.5), Quantile(times, good, 0.99), elapsed);
    if (session) SSL_SESSION_free(session);
    SSL_CTX_free(context);
    free(times);
    return good == count ? 0 : 1;
}
