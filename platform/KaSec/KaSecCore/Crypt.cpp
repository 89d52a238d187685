/*
 * Encrypts a text once with AES-256-GCM under a key and nonce drawn from OpenSSL's random
 * generator, so a caller can see the provider work; the key is wiped after use and kept nowhere.
 * The result is one buffer laid out as nonce, cipher text and tag. The const char* overload routes
 * through the CharArray_t one, and provider failures become SecCoreException carrying OpenSSL's
 * queued reasons.
 */
#include "KaSecCore/Crypt.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include "KaSecCore/OpenSslError.h"
#include "KaSecCore/SecCoreException.h"

namespace KaSecCore {

namespace {

constexpr int KeyLength = 32;
constexpr int NonceLength = 12;
constexpr int TagLength = 16;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};

[[noreturn]] void Fail(const char* what) { throw SecCoreException(OpenSslError::Describe(what).c_str()); }

}  // namespace

int Crypt::Encrypt(const KaPaxArray::CharArray_t& plain, KaPaxArray::CharArray_t& cipher) {
    const int length = plain.GetLength();
    if (length > MaxPlainBytes) throw SecCoreException("Trial encryption: the text is too long");

    unsigned char key[KeyLength];
    unsigned char nonce[NonceLength];
    if (RAND_bytes(key, KeyLength) != 1 || RAND_bytes(nonce, NonceLength) != 1)
        Fail("Trial encryption: the random generator failed");

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // GCM adds no padding, so the cipher text is exactly as long as the plain text: 5 plain bytes
    // give a buffer of 12 + 5 + 16 = 33 bytes.
    KaPaxArray::CharArray_t out(NonceLength + length + TagLength);
    auto* o = reinterpret_cast<unsigned char*>(out.GetData());
    int n = 0;
    int tail = 0;
    // The && chain stops at the first failing step. Final writes after the n bytes from Update,
    // and the tag goes after n + tail, so the three parts sit end to end behind the nonce.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), o + NonceLength, &n, reinterpret_cast<const unsigned char*>(plain.GetData()),
                                length) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), o + NonceLength + n, &tail) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagLength, o + NonceLength + n + tail) == 1;
    // The key is wiped before `ok` is checked, so it is cleared on the failure path too.
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) Fail("Trial encryption failed");
    // The nonce fills the first 12 bytes only once every step has succeeded.
    std::copy(nonce, nonce + NonceLength, o);
    cipher = out;
    return cipher.GetLength();
}

int Crypt::Encrypt(const char* plain, KaPaxArray::CharArray_t& cipher) {
    // A null pointer is treated as empty text.
    return Encrypt(KaPaxArray::CharArray_t(plain ? plain : ""), cipher);
}

}  // namespace KaSecCore
