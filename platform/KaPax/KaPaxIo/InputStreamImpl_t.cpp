/*
 * Default Skip and single-byte read, both built on the virtual Read, so a subclass that implements
 * only Read gets them.
 */
#include "KaPaxIo/InputStreamImpl_t.h"

namespace KaPaxIo {

long long InputStreamImpl_t::Skip(long long n) {
    char buf[4096];
    long long done = 0;
    while (done < n) {
        long long want = n - done;
        int r = Read(buf,
                     want > static_cast<long long>(sizeof buf) ? static_cast<int>(sizeof buf) : static_cast<int>(want));
        if (r <= 0) break;
        done += r;
    }
    return done;
}

int InputStreamImpl_t::ReadByteSlow() {
    char c;
    int r = Read(&c, 1);
    // Casting through unsigned char keeps byte 0xFF distinct from -1.
    return r <= 0 ? -1 : static_cast<unsigned char>(c);
}

}  // namespace KaPaxIo
