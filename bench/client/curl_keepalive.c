/* The libcurl side of the client benchmark: COUNT keep-alive GETs of one URL,
 * spread over THREADS threads with one easy handle (one connection) each, the
 * same work as `nuvget -n COUNT -c THREADS URL`.
 *   curl_keepalive URL COUNT THREADS */
#include <curl/curl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static const char* url;
static int count;
static atomic_int next;
static atomic_int failures;

static size_t Discard(char* data, size_t size, size_t n, void* user) {
    (void)data;
    (void)user;
    return size * n;
}

static void* Work(void* arg) {
    (void)arg;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    while (atomic_fetch_add(&next, 1) < count) {
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK ||
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
            atomic_fetch_add(&failures, 1);
    }
    curl_easy_cleanup(curl);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: curl_keepalive URL COUNT THREADS\n");
        return 2;
    }
    url = argv[1];
    count = atoi(argv[2]);
    int threads = atoi(argv[3]);
    if (count < 1 || threads < 1 || threads > 256) return 2;
    curl_global_init(CURL_GLOBAL_ALL);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pthread_t ids[256];
    for (int t = 0; t < threads; ++t) pthread_create(&ids[t], NULL, Work, NULL);
    for (int t = 0; t < threads; ++t) pthread_join(ids[t], NULL);
    clock_gettime(CLOCK_MONOTONIC, &end);
    double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    fprintf(stderr, "%d requests in %.3f s: %.0f req/s\n", count, seconds, count / seconds);
    curl_global_cleanup();
    return atomic_load(&failures) ? 1 : 0;
}
