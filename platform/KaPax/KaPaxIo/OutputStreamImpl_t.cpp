/*
 * Default file-to-stream copy: WriteFile reads the file block by block through ReadFileInto, which
 * fills buffer pieces with positional reads and retries on EINTR, and passes each block to the
 * virtual Write.
 */
#include "KaPaxIo/OutputStreamImpl_t.h"
#include <climits>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include "KaPaxIo/IOException_t.h"

namespace KaPaxIo {

long long OutputStreamImpl_t::ReadFileInto(int fd, long long offset, iovec* pieces, int count) {
    long long done = 0;
    while (count > 0) {
        // At most IOV_MAX pieces go to one preadv; the rest are taken by later rounds, once the
        // used pieces have been skipped.
        const ssize_t n = ::preadv(fd, pieces, std::min(count, IOV_MAX), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw IOException_t(
                (std::string("Reading the file to be written failed: ") + std::strerror(errno)).c_str());
        if (n == 0) break;
        done += n;
        // Walks the pieces by the bytes read: e.g. pieces of 4 and 6 bytes and a read of 7 leave
        // the first empty and dropped, and the second moved on by 3 with 3 left.
        for (size_t left = static_cast<size_t>(n); left > 0 && count > 0;) {
            const size_t taken = std::min(left, pieces->iov_len);
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + taken;
            pieces->iov_len -= taken;
            left -= taken;
            if (pieces->iov_len == 0) ++pieces, --count;
        }
        while (count > 0 && pieces->iov_len == 0) ++pieces, --count;
    }
    return done;
}

long long OutputStreamImpl_t::WriteFile(int fd, long long offset, long long count) {
    if (count <= 0) return 0;
    const size_t room = static_cast<size_t>(std::min<long long>(count, FileBlockBytes));
    const std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(room);
    long long done = 0;
    while (done < count) {
        const long long want = std::min<long long>(count - done, static_cast<long long>(room));
        iovec piece{block.get(), static_cast<size_t>(want)};
        const long long n = ReadFileInto(fd, offset + done, &piece, 1);
        if (n > 0) Write(block.get(), static_cast<int>(n));
        done += n;
        // The file ended.
        if (n < want) break;
    }
    return done;
}

}  // namespace KaPaxIo
