/* The server side of the client benchmark's upload rows: on 127.0.0.1:PORT (0: any; the port
 * is printed on standard output), a thread per connection reads each request's head and its
 * "Content-Length" bytes of body, throws them away, and only then answers "204 No Content",
 * keeping the connection for the next request. A request without "Content-Length" gets 411 and
 * the connection is closed.
 *   upload_sink PORT */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

enum { BufferBytes = 1 << 20, MaxHeadBytes = 65536 };

static int SendAll(int fd, const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = send(fd, text, left, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        text += n;
        left -= (size_t)n;
    }
    return 0;
}

/* The value of "Content-Length" in the head, -1 when it has none. */
static long long ContentLength(const char* head) {
    for (const char* line = strstr(head, "\r\n"); line; line = strstr(line + 2, "\r\n"))
        if (strncasecmp(line + 2, "content-length:", 15) == 0) return atoll(line + 17);
    return -1;
}

static void* Serve(void* arg) {
    int fd = (int)(long)arg;
    char* buffer = malloc(BufferBytes);
    size_t have = 0;
    while (buffer) {
        /* The head: up to its empty line. */
        char* end = NULL;
        while (!(end = memmem(buffer, have, "\r\n\r\n", 4))) {
            if (have >= MaxHeadBytes) goto done;
            ssize_t n = recv(fd, buffer + have, BufferBytes - have, 0);
            if (n <= 0) goto done;
            have += (size_t)n;
        }
        *end = '\0';
        long long body = ContentLength(buffer);
        size_t used = (size_t)(end + 4 - buffer);
        if (body < 0) {
            SendAll(fd, "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            goto done;
        }
        /* The body: what came with the head, then the rest, thrown away. */
        size_t taken = (size_t)body < have - used ? (size_t)body : have - used;
        body -= (long long)taken;
        used += taken;
        memmove(buffer, buffer + used, have - used);
        have -= used;
        while (body > 0) {
            ssize_t n = recv(fd, buffer, body < BufferBytes ? (size_t)body : BufferBytes, 0);
            if (n <= 0) goto done;
            body -= n;
        }
        if (SendAll(fd, "HTTP/1.1 204 No Content\r\n\r\n") != 0) break;
    }
done:
    free(buffer);
    close(fd);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: upload_sink PORT\n");
        return 2;
    }
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((unsigned short)atoi(argv[1]));
    socklen_t size = sizeof a;
    if (bind(listener, (struct sockaddr*)&a, sizeof a) != 0 || listen(listener, 128) != 0 ||
        getsockname(listener, (struct sockaddr*)&a, &size) != 0) {
        perror("upload_sink");
        return 1;
    }
    printf("%d\n", ntohs(a.sin_port));
    fflush(stdout);
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0) continue;
        pthread_t id;
        if (pthread_create(&id, NULL, Serve, (void*)(long)fd) != 0) {
            close(fd);
            continue;
        }
        pthread_detach(id);
    }
}
