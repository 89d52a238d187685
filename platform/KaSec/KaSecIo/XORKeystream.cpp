#include "KaSecIo/XORKeystream.h"
#include <algorithm>

#include "KaSecCore/OpenSslError.h"
#include "KaSecCore/SecCoreException.h"
#include "KaSecCore/OpenSslThreads.h"

namespace KaSecIo {

XORKeystream::XORKeystream(std::string_view key) : keyed_(EVP_MD_CTX_new()), work_(EVP_MD_CTX_new()) {
    KaSecCore::OpenSslThreads::ReleaseStateAtThreadEnd();
    if (!keyed_ || !work_ || EVP_DigestInit_ex(keyed_.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(keyed_.get(), key.data(), key.size()) != 1)
        throw KaSecCore::SecCoreException(KaSecCore::OpenSslError::Describe("SHA-256 is not available").c_str());
}

XORKeystream::~XORKeystream() = default;

void XORKeystream::NextBlock() {
    unsigned char counter[8];
    for (int i = 0; i < 8; ++i) counter[i] = static_cast<unsigned char>(counter_ >> (56 - 8 * i));
    unsigned int length = 0;
    if (EVP_MD_CTX_copy_ex(work_.get(), keyed_.get()) != 1 ||
        EVP_DigestUpdate(work_.get(), counter, sizeof counter) != 1 ||
        EVP_DigestFinal_ex(work_.get(), block_, &length) != 1 || length != BlockSize)
        throw KaSecCore::SecCoreException(KaSecCore::OpenSslError::Describe("SHA-256 failed").c_str());
    ++counter_;
    used_ = 0;
}

void XORKeystream::Apply(char* data, int length) {
    // A run of bytes at a time, up to the end of the current block: the inner loop has no test
    // for the block's end, and the compiler XORs it in wide words.
    for (int i = 0; i < length;) {
        if (used_ == BlockSize) NextBlock();
        const int run = std::min(BlockSize - used_, length - i);
        unsigned char* out = reinterpret_cast<unsigned char*>(data + i);
        const unsigned char* key = block_ + used_;
        for (int k = 0; k < run; ++k) out[k] = static_cast<unsigned char>(out[k] ^ key[k]);
        used_ += run;
        i += run;
    }
    if (length > 0) position_ += static_cast<std::uint64_t>(length);
}

}  // namespace KaSecIo
