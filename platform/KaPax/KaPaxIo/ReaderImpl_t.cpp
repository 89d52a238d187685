/*
 * Default single-unit read and skip, both built on the virtual bulk Read.
 */
#include "KaPaxIo/ReaderImpl_t.h"

namespace KaPaxIo {

int ReaderImpl_t::Read() {
    unsigned short u;
    return Read(&u, 1) <= 0 ? -1 : u;
}

long long ReaderImpl_t::Skip(long long n) {
    unsigned short buf[1024];
    long long done = 0;
    while (done < n) {
        const long long want = n - done < 1024 ? n - done : 1024;
        const int r = Read(buf, static_cast<int>(want));
        // A read of 0 ends the skip too, so fewer than n may be reported.
        if (r <= 0) break;
        done += r;
    }
    return done;
}

}  // namespace KaPaxIo
