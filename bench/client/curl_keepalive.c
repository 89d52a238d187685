/* The libcurl side of the client benchmark: COUNT keep-alive GETs of one URL,
 * spread over THREADS threads with one easy handle (one connection) each, the
 * same work as `nuvget -n COUNT -c THREADS URL`. With BODYFILE, POSTs of that
 * file's bytes instead (read into memory once, sent with "Content-Length" and
 * without "Expect"), the same work as `nuvget -n COUNT -c THREADS -d @BODYFILE`
 * toward a server of another maker; any 2xx answer counts as success.
 *   curl_keepalive URL COUNT THREADS [BODYFILE] */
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
static char* body;
static long long bodyBytes = -1;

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
    struct curl_slist* fields = NULL;
    if (bodyBytes >= 0) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)bodyBytes);
        fields = curl_slist_append(fields, "Expect:");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, fields);
    }
    while (atomic_fetch_add(&next, 1) < count) {
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK ||
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 200 || status > 299)
            atomic_fetch_add(&failures, 1);
    }
    curl_easy_cleanup(curl);
    curl_slist_free_all(fields);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: curl_keepalive URL COUNT THREADS [BODYFILE]\n");
        return 2;
    }
    if (argc == 5) {
        FILE* f = fopen(argv[4], "rb");
        if (!f || fseek(f, 0, SEEK_END) != 0 || (bodyBytes = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0 ||
            !(body = malloc(bodyBytes > 0 ? (size_t)bodyBytes : 1)) ||
            fread(body, 1, (size_t)bodyBytes, f) != (size_t)bodyBytes) {
            fprintf(stderr, "curl_keepalive: cannot read %s\n", argv[4]);
            return 2;
        }
        fclose(f);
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
