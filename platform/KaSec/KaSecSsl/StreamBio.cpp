/*
 * Gives OpenSSL a BIO type whose reads and writes go to an SslConnectionImpl instead of a socket.
 * Method builds the method table once per process, and Create binds a new BIO to its connection.
 * Read, Write and Control are the callbacks OpenSSL calls through that table. A read with nothing
 * received yet becomes OpenSSL's retry signal, so the handshake or read pauses and can be called
 * again, rather than failing.
 */
#include "KaSecSsl/StreamBio.h"

#include <memory>
#include "KaSecSsl/SslConnectionImpl.h"

namespace KaSecSsl {

namespace {
struct MethodFree {
    void operator()(BIO_METHOD* p) const noexcept { BIO_meth_free(p); }
};
}  // namespace

const BIO_METHOD* StreamBio::Method() {
    // A function-local static: the language runs this initializer once, even with many threads,
    // and MethodFree releases the table at exit. If BIO_meth_new fails, the static stays null and
    // every later call gets null.
    static const std::unique_ptr<BIO_METHOD, MethodFree> method = [] {
        std::unique_ptr<BIO_METHOD, MethodFree> m(
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "KaSec stream"));
        if (m) {
            BIO_meth_set_write(m.get(), &StreamBio::Write);
            BIO_meth_set_read(m.get(), &StreamBio::Read);
            BIO_meth_set_ctrl(m.get(), &StreamBio::Control);
            BIO_meth_set_create(m.get(), &StreamBio::New);
            BIO_meth_set_destroy(m.get(), &StreamBio::Free);
        }
        return m;
    }();
    return method.get();
}

BIO* StreamBio::Create(SslConnectionImpl* owner) {
    const BIO_METHOD* method = Method();
    if (!method) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio) BIO_set_data(bio, owner);
    return bio;
}

int StreamBio::New(BIO* bio) {
    // Without the init flag OpenSSL will not pass reads or writes to the callbacks.
    BIO_set_init(bio, 1);
    return 1;
}

int StreamBio::Free(BIO* bio) {
    // Only unhooks the connection; the BIO never owned it, so nothing of it is freed here.
    if (bio) BIO_set_data(bio, nullptr);
    return 1;
}

int StreamBio::Read(BIO* bio, char* buffer, int length) {
    // Clears flags left by the previous call, so that an end or an error is not taken for "try
    // again".
    BIO_clear_retry_flags(bio);
    auto* owner = static_cast<SslConnectionImpl*>(BIO_get_data(bio));
    if (!owner || !buffer || length <= 0) return 0;
    int r = owner->TransportRead(buffer, length);
    // -2: nothing received yet; OpenSSL keeps its state and the read is tried again later.
    if (r == -2) {
        BIO_set_retry_read(bio);
        return -1;
    }
    return r;
}

int StreamBio::Write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    auto* owner = static_cast<SslConnectionImpl*>(BIO_get_data(bio));
    if (!owner || !data || length <= 0) return 0;
    return owner->TransportWrite(data, length);
}

long StreamBio::Control(BIO*, int command, long, void*) {
    // Bytes to send wait in the connection, which sends them after each OpenSSL call.
    switch (command) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_PUSH:
        case BIO_CTRL_POP: return 0;
        default: return 0;
    }
}

}  // namespace KaSecSsl
