// The server of the tunnel benchmark's TLS floor (bench/rc/run-tunnel-bench.sh): as little as a
// TLS 1.3 end can do, so that the floor is the handshake's cost and not the server's. One
// connection after another on 127.0.0.1:PORT: the handshake (CERT/KEY, client certificates
// required and checked against CA, as by the proxy; sessions resumed from the one ticket each
// handshake issues), then the request's head is read and answered with the 38 bytes of a bodiless
// 200 (the size of a channel's turn-around), and the connection is closed.
//   tls_floor_server PORT CERT KEY CA
// Prints "listening" once it accepts. Runs until killed.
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
#include <unistd.h>
#include "tls_common.h"

// Every read and write waits at most this long: a client that stalls cannot hold the server.
#define IO_TIMEOUT_S 20
// A request head longer than this is answered as it stands.
#define MAX_HEAD 4096

static void Serve(SSL_CTX* context, int s) {
    struct timeval limit = {IO_TIMEOUT_S, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, s);
    if (SSL_accept(ssl) == 1) {
        static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        char head[MAX_HEAD];
        int got = 0;
        while (got < (int)sizeof head - 1) {
            const int n = SSL_read(ssl, head + got, (int)sizeof head - 1 - got);
            if (n <= 0) break;
            got += n;
            head[got] = 0;
            if (strstr(head, "\r\n\r\n")) break;
        }
        if (got > 0 && SSL_write(ssl, answer, (int)strlen(answer)) > 0) SSL_shutdown(ssl);
    } else {
        ERR_clear_error();
    }
    SSL_free(ssl);
    close(s);
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: tls_floor_server PORT CERT KEY CA\n");
        return 2;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, NULL);
    // Without a session context OpenSSL resumes no session of a verified client.
    static const unsigned char sessionContext[] = "tunnel-floor";
    SSL_CTX_set_session_id_context(context, sessionContext, sizeof sessionContext - 1);
    SSL_CTX_set_num_tickets(context, 1);
    if (LoadTlsFiles(context, "tls_floor_server", argv[2], argv[3], argv[4]) != 0) return 2;
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(argv[1]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 128) != 0) {
        perror("tls_floor_server: listen");
        return 1;
    }
    printf("listening\n");
    fflush(stdout);
    for (;;) {
        const int s = accept(l, NULL, NULL);
        if (s >= 0) Serve(context, s);
    }
}
