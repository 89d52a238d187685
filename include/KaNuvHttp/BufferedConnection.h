// A connection with a buffer in front of each stream of the connection it wraps
// (a socket's, say). Every caller shares the same two buffered streams.
#pragma once
#include "KaPaxIo/BufferedInputStream_t.h"
#include "KaPaxIo/BufferedOutputStream_t.h"
#include "KaPaxIo/Connection_t.h"

namespace KaNuvHttp {

class BufferedConnection : public KaPaxIo::Connection_t {
public:
    BufferedConnection() = default;
    // Buffers of the platform's default sizes.
    explicit BufferedConnection(const KaPaxIo::Connection_t& connection);
    // The sizes go to the platform's buffered streams as they are (an output size of
    // 0 writes through).
    BufferedConnection(const KaPaxIo::Connection_t& connection, int inputSize, int outputSize);
    ~BufferedConnection() override;
    // The same connection as a BufferedConnection when it is one, an empty handle otherwise.
    static BufferedConnection FromConnection(const KaPaxIo::Connection_t& connection);

    KaPaxIo::InputStream_t GetInputStream() const;
    KaPaxIo::OutputStream_t GetOutputStream() const;
    KaPaxIo::BufferedInputStream_t GetBufferedInputStream() const;
    KaPaxIo::BufferedOutputStream_t GetBufferedOutputStream() const;
};

}  // namespace KaNuvHttp
