// Load generator of the relay benchmark (bench/rc/run-relay-bench.sh), plain POSIX sockets:
//   relay_load sink PORT                 accepts connections and reads and discards what comes
//   relay_load echo PORT                 accepts connections and sends back every byte
//   relay_load source PORT STREAMS SECONDS CONNECT
//                                        opens STREAMS connections to 127.0.0.1:PORT (with CONNECT
//                                        1, each first sends a CONNECT head and reads its 200), then
//                                        sends 64 KiB writes on all of them for SECONDS; prints MB/s
//   relay_load duplex PORT SECONDS CONNECT
//                                        one connection to an echo peer: 64 KiB writes for SECONDS
//                                        while a second thread reads what comes back; prints the MB/s
//                                        that went out and came back (both ways at once)
//   relay_load pingpong PORT COUNT CONNECT
//                                        one connection; COUNT times one byte out and back; prints
//                                        the median and 99th-percentile round trip in microseconds
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int Listen(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (struct sockaddr*)&a, sizeof a) != 0 || listen(s, 256) != 0) {
        perror("listen");
        exit(1);
    }
    return s;
}

static int Connect(int port, int sendConnect) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
        perror("connect");
        exit(1);
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (sendConnect) {
        const char* head = "CONNECT sink:1 HTTP/1.1\r\nHost: sink:1\r\n\r\n";
        if (write(s, head, strlen(head)) < 0) exit(1);
        // The answer's head, byte by byte, so that nothing of the tunnel is read with it.
        char tail[4] = {0};
        char c;
        while (memcmp(tail, "\r\n\r\n", 4) != 0) {
            if (read(s, &c, 1) != 1) {
                fprintf(stderr, "CONNECT not answered\n");
                exit(1);
            }
            memmove(tail, tail + 1, 3);
            tail[3] = c;
        }
    }
    return s;
}

static void* Drain(void* arg) {
    int s = (int)(long)arg;
    static char buffer[1 << 16];
    while (read(s, buffer, sizeof buffer) > 0) {
    }
    close(s);
    return NULL;
}

static void* Echo(void* arg) {
    int s = (int)(long)arg;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buffer[4096];
    ssize_t n;
    while ((n = read(s, buffer, sizeof buffer)) > 0)
        if (write(s, buffer, (size_t)n) != n) break;
    close(s);
    return NULL;
}

static void Serve(int port, void* (*fn)(void*)) {
    int l = Listen(port);
    for (;;) {
        int s = accept(l, NULL, NULL);
        if (s < 0) continue;
        pthread_t t;
        pthread_create(&t, NULL, fn, (void*)(long)s);
        pthread_detach(t);
    }
}

struct Sender {
    int socket;
    double until;
    long long sent;
};

static void* Send(void* arg) {
    struct Sender* s = arg;
    static char buffer[1 << 16];
    while (Now() < s->until) {
        ssize_t n = write(s->socket, buffer, sizeof buffer);
        if (n <= 0) break;
        s->sent += n;
    }
    return NULL;
}

struct Receiver {
    int socket;
    long long got;
};

static void* Receive(void* arg) {
    struct Receiver* r = arg;
    static char buffer[1 << 16];
    ssize_t n;
    while ((n = read(r->socket, buffer, sizeof buffer)) > 0) r->got += n;
    return NULL;
}

static int Compare(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "sink") == 0) Serve(atoi(argv[2]), Drain);
    if (argc >= 3 && strcmp(argv[1], "echo") == 0) Serve(atoi(argv[2]), Echo);
    if (argc >= 6 && strcmp(argv[1], "source") == 0) {
        int port = atoi(argv[2]), streams = atoi(argv[3]), withConnect = atoi(argv[5]);
        double seconds = atof(argv[4]);
        struct Sender* senders = calloc((size_t)streams, sizeof *senders);
        pthread_t* threads = calloc((size_t)streams, sizeof *threads);
        for (int i = 0; i < streams; ++i) senders[i].socket = Connect(port, withConnect);
        double start = Now();
        for (int i = 0; i < streams; ++i) {
            senders[i].until = start + seconds;
            pthread_create(&threads[i], NULL, Send, &senders[i]);
        }
        long long total = 0;
        for (int i = 0; i < streams; ++i) {
            pthread_join(threads[i], NULL);
            total += senders[i].sent;
        }
        double elapsed = Now() - start;
        printf("%.1f\n", (double)total / elapsed / 1e6);
        for (int i = 0; i < streams; ++i) close(senders[i].socket);
        return 0;
    }
    if (argc >= 5 && strcmp(argv[1], "duplex") == 0) {
        int port = atoi(argv[2]), withConnect = atoi(argv[4]);
        double seconds = atof(argv[3]);
        struct Sender sender = {Connect(port, withConnect), 0, 0};
        struct Receiver receiver = {sender.socket, 0};
        pthread_t reading, sending;
        double start = Now();
        sender.until = start + seconds;
        pthread_create(&reading, NULL, Receive, &receiver);
        pthread_create(&sending, NULL, Send, &sender);
        pthread_join(sending, NULL);
        // What was sent comes back counted within the same time: the rest is cut off.
        double elapsed = Now() - start;
        long long back = receiver.got;
        shutdown(sender.socket, SHUT_RDWR);
        pthread_join(reading, NULL);
        printf("%.1f\n", (double)(back < sender.sent ? back : sender.sent) / elapsed / 1e6);
        close(sender.socket);
        return 0;
    }
    if (argc >= 5 && strcmp(argv[1], "pingpong") == 0) {
        int port = atoi(argv[2]), count = atoi(argv[3]), withConnect = atoi(argv[4]);
        int s = Connect(port, withConnect);
        double* rtt = calloc((size_t)count, sizeof *rtt);
        char c = 'x';
        for (int i = 0; i < count; ++i) {
            double t = Now();
            if (write(s, &c, 1) != 1 || read(s, &c, 1) != 1) {
                fprintf(stderr, "ping-pong broke at %d\n", i);
                return 1;
            }
            rtt[i] = (Now() - t) * 1e6;
        }
        qsort(rtt, (size_t)count, sizeof *rtt, Compare);
        printf("%.1f %.1f\n", rtt[count / 2], rtt[(int)(count * 0.99)]);
        close(s);
        return 0;
    }
    fprintf(stderr, "usage: see the head of relay_load.c\n");
    return 2;
}
