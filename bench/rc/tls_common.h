// What the TLS floor's two programs (tls_setup_load.c, tls_floor_server.c) share: loading their
// own certificate and key and the CA they check the peer against.
#pragma once
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>

// 0 when the files are loaded; otherwise -1, with OpenSSL's reasons on standard error.
static inline int LoadTlsFiles(SSL_CTX* context, const char* program, const char* cert, const char* key,
                               const char* ca) {
    if (SSL_CTX_use_certificate_chain_file(context, cert) == 1 &&
        SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_load_verify_locations(context, ca, NULL) == 1)
        return 0;
    fprintf(stderr, "%s: cannot load the certificate, key or CA\n", program);
    ERR_print_errors_fp(stderr);
    return -1;
}
