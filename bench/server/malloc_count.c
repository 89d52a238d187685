/* Counts the calls of malloc, calloc, realloc, posix_memalign, memalign and aligned_alloc of a process and of the processes it forks, in
 * an 8-byte counter at the start of the file MALLOC_COUNT_FILE (which must exist and hold at
 * least a page). Shared memory: nginx's workers, forked from the master, count into the same
 * counter. Loaded with LD_PRELOAD by run-server-bench.sh. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

static unsigned long long *counter;
static void *(*real_malloc)(size_t);
static void *(*real_calloc)(size_t, size_t);
static void *(*real_realloc)(void *, size_t);
static int (*real_posix_memalign)(void **, size_t, size_t);
static void *(*real_memalign)(size_t, size_t);
static void *(*real_aligned_alloc)(size_t, size_t);
/* dlsym may itself ask calloc for memory before real_calloc is known. */
static char early[4096];
static size_t earlyUsed;

static void count(void) {
    if (counter) __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
}

__attribute__((constructor)) static void start(void) {
    const char *file = getenv("MALLOC_COUNT_FILE");
    if (!file) return;
    int fd = open(file, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED) counter = p;
}

void *malloc(size_t n) {
    if (!real_malloc) real_malloc = (void *(*)(size_t))dlsym(RTLD_NEXT, "malloc");
    count();
    return real_malloc(n);
}

void *calloc(size_t n, size_t size) {
    if (!real_calloc) {
        static int resolving;
        if (resolving) {
            size_t bytes = (n * size + 15) & ~(size_t)15;
            if (earlyUsed + bytes > sizeof early) return NULL;
            void *p = early + earlyUsed;
            earlyUsed += bytes;
            return p;
        }
        resolving = 1;
        real_calloc = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
        resolving = 0;
    }
    count();
    return real_calloc(n, size);
}

void *realloc(void *p, size_t n) {
    if (!real_realloc) real_realloc = (void *(*)(void *, size_t))dlsym(RTLD_NEXT, "realloc");
    count();
    return real_realloc(p, n);
}

/* nginx takes its pools and buffers aligned: these are most of its allocations. */
int posix_memalign(void **out, size_t alignment, size_t n) {
    if (!real_posix_memalign)
        real_posix_memalign = (int (*)(void **, size_t, size_t))dlsym(RTLD_NEXT, "posix_memalign");
    count();
    return real_posix_memalign(out, alignment, n);
}

void *memalign(size_t alignment, size_t n) {
    if (!real_memalign) real_memalign = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "memalign");
    count();
    return real_memalign(alignment, n);
}

void *aligned_alloc(size_t alignment, size_t n) {
    if (!real_aligned_alloc) real_aligned_alloc = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "aligned_alloc");
    count();
    return real_aligned_alloc(alignment, n);
}

static void (*real_free)(void *);

void free(void *p) {
    if ((char *)p >= early && (char *)p < early + sizeof early) return;
    if (!real_free) real_free = (void (*)(void *))dlsym(RTLD_NEXT, "free");
    real_free(p);
}
