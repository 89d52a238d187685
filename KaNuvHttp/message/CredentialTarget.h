// The target of a request as the credential stores file it: the method and the
// URI's path with its query, and the walk from a target up to its parents.
#pragma once
#include <string>
#include "KaNuvHttp/HttpMethod.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvHttp {

class CredentialTarget {
public:
    CredentialTarget(const HttpMethod& m, std::string t) : method(m), text(std::move(t)) {}

    // The path, then "?" and the query when there is one. Escapes of unreserved
    // characters are decoded and dot segments removed, so that spellings of one
    // path that a server treats alike cannot slip past the realm that protects it.
    static std::string TargetText(const KaPaxNet::URI_t& uri);

    // The next shorter target to try: up to the last "/" (kept unless it ends the
    // text) or before the last "?" that does not end it. The client's walk stops
    // above the first segment; the server's tries "/" last.
    static std::string ClientParent(const std::string& t);
    static std::string ServerParent(const std::string& t);

    // Method order of HttpMethod, then the text ignoring ASCII case.
    struct Less {
        bool operator()(const CredentialTarget& a, const CredentialTarget& b) const;
    };

    HttpMethod method;
    std::string text;
};

}  // namespace KaNuvHttp
