// Frees OpenSSL's per-thread state (its error queue among it) when a platform thread ends its
// run: a detached thread still ending when the process exits would otherwise hold it.
#pragma once

namespace KaSecCore {

class OpenSslThreads {
public:
    // Registers the release with the platform's threads, once per process; cheap after the
    // first call. The classes whose OpenSSL calls run on the library's own threads (streams,
    // TLS contexts, random identifiers) call it before their first use.
    static void ReleaseStateAtThreadEnd() noexcept;
};

}  // namespace KaSecCore
