/* Self-check of malloc_count.c, run by run-server-bench.sh under LD_PRELOAD with MALLOC_COUNT_FILE
 * set: each allocation call of this program must move the counter by one. Exit 0 when every call
 * was counted, 1 (naming the call) when one was not. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

static volatile unsigned long long *counter;

static int counted(const char *name, void *p, unsigned long long before) {
    /* The pointer is used, so that the call is not optimised away. */
    if (!p) {
        fprintf(stderr, "malloc_count_check: %s failed\n", name);
        return 0;
    }
    free(p);
    if (*counter == before + 1) return 1;
    fprintf(stderr, "malloc_count_check: %s was counted %llu times, not once\n", name, *counter - before);
    return 0;
}

int main(void) {
    const char *file = getenv("MALLOC_COUNT_FILE");
    int fd = file ? open(file, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        fprintf(stderr, "malloc_count_check: MALLOC_COUNT_FILE names no readable file\n");
        return 1;
    }
    void *page = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (page == MAP_FAILED) return 1;
    counter = page;
    int ok = 1;
    unsigned long long before = *counter;
    ok &= counted("malloc", malloc(24), before);
    before = *counter;
    ok &= counted("calloc", calloc(3, 8), before);
    before = *counter;
    ok &= counted("realloc", realloc(NULL, 24), before);
    void *aligned = NULL;
    before = *counter;
    int failed = posix_memalign(&aligned, 64, 24);
    ok &= counted("posix_memalign", failed ? NULL : aligned, before);
    before = *counter;
    ok &= counted("memalign", memalign(64, 24), before);
    before = *counter;
    ok &= counted("aligned_alloc", aligned_alloc(64, 64), before);
    return ok ? 0 : 1;
}
