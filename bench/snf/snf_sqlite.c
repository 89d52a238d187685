/* The SQLite side of the store-and-forward send benchmark: what `nuvsnf send --buffered --random`
 * stores per request, as one SQLite transaction. Each request is one INSERT (autocommit) of the same
 * target text, priority 1 and a fresh random body of BYTES bytes into DIR/requests.db (made anew),
 * in WAL mode with synchronous FULL or OFF.
 *
 *   snf_sqlite DIR COUNT BYTES full|off [PRELOAD]
 *
 * PRELOAD rows go in before the clock starts (SQLite needs no limit check: a table of 1,000 rows costs
 * an insert nothing more). Prints
 * "<COUNT> requests in <s> s: <rate> req/s" on standard error, the form nuvget and nuvsnf print. */
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char* const Target = "http://127.0.0.1:9/snf";

static void Fail(sqlite3* db, const char* what) {
    fprintf(stderr, "snf_sqlite: %s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
    exit(2);
}

static void Exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, NULL, NULL, NULL) != SQLITE_OK) Fail(db, sql);
}

/* xorshift64*: fast enough that the body's bytes cost nothing next to the insert. */
static void Fill(unsigned char* body, size_t bytes, uint64_t* state) {
    for (size_t i = 0; i < bytes; i += 8) {
        uint64_t x = *state;
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        *state = x;
        const uint64_t v = x * 0x2545F4914F6CDD1DULL;
        const size_t n = bytes - i < 8 ? bytes - i : 8;
        memcpy(body + i, &v, n);
    }
}

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* One request, one transaction. */
static void Store(sqlite3* db, sqlite3_stmt* insert, const unsigned char* body, int bytes) {
    sqlite3_bind_text(insert, 1, Target, -1, SQLITE_STATIC);
    sqlite3_bind_int(insert, 2, 1);
    sqlite3_bind_blob(insert, 3, body, bytes, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) Fail(db, "insert");
    sqlite3_reset(insert);
}

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6 || (strcmp(argv[4], "full") != 0 && strcmp(argv[4], "off") != 0)) {
        fprintf(stderr, "usage: snf_sqlite DIR COUNT BYTES full|off [PRELOAD]\n");
        return 2;
    }
    const int count = atoi(argv[2]);
    const int bytes = atoi(argv[3]);
    const int preload = argc == 6 ? atoi(argv[5]) : 0;
    if (count < 1 || bytes < 0 || preload < 0) {
        fprintf(stderr, "snf_sqlite: COUNT above 0, BYTES and PRELOAD not below 0\n");
        return 2;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/requests.db", argv[1]);
    static const char* const Suffixes[] = {"", "-wal", "-shm"};
    for (int i = 0; i < 3; ++i) {
        char old[4200];
        snprintf(old, sizeof old, "%s%s", path, Suffixes[i]);
        unlink(old);
    }
    sqlite3* db = NULL;
    if (sqlite3_open(path, &db) != SQLITE_OK) Fail(db, "open");
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db, strcmp(argv[4], "full") == 0 ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    Exec(db, "CREATE TABLE requests (rid INTEGER PRIMARY KEY, target TEXT, priority INTEGER, body BLOB)");
    sqlite3_stmt* insert = NULL;
    if (sqlite3_prepare_v2(db, "INSERT INTO requests (target, priority, body) VALUES (?, ?, ?)", -1, &insert, NULL) !=
        SQLITE_OK)
        Fail(db, "prepare insert");
    unsigned char* body = malloc(bytes > 0 ? (size_t)bytes : 1);
    uint64_t state = (uint64_t)time(NULL) * 2654435761u + (uint64_t)getpid();
    if (state == 0) state = 1;
    for (int i = 0; i < preload; ++i) {
        Fill(body, (size_t)bytes, &state);
        Store(db, insert, body, bytes);
    }
    const double start = Now();
    for (int i = 0; i < count; ++i) {
        Fill(body, (size_t)bytes, &state);
        Store(db, insert, body, bytes);
    }
    const double seconds = Now() - start;
    fprintf(stderr, "%d requests in %.3f s: %.0f req/s\n", count, seconds, seconds > 0 ? count / seconds : 0.0);
    free(body);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return 0;
}
