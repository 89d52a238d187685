// An OpenSSL BIO over the record buffers of an SslConnectionImpl: it never waits;
// the connection moves the bytes to and from its underlying streams.
#pragma once
#include <openssl/bio.h>

namespace KaSecSsl {

class SslConnectionImpl;

class StreamBio {
public:
    // A new BIO over `owner` (not owned by the BIO); null when OpenSSL is out of memory.
    static BIO* Create(SslConnectionImpl* owner);

private:
    static const BIO_METHOD* Method();
    static int Read(BIO* bio, char* buffer, int length);
    static int Write(BIO* bio, const char* data, int length);
    static long Control(BIO* bio, int command, long number, void* pointer);
    static int New(BIO* bio);
    static int Free(BIO* bio);
};

}  // namespace KaSecSsl
