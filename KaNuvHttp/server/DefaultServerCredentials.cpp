/*
 * Keeps server authentication settings in memory: a map from method and target text to a realm
 * with its schemes, and a map from realm and user to stored credentials, both guarded by one mutex
 * inside a heap State. A lookup walks from the request target up through its parents until an
 * entry matches, then finds the user in the realm it found. Setting a target or user replaces any
 * earlier entry under the same key. An unprotected target is stored with AnonymousRealm and
 * schemes 0.
 */
#include "KaNuvHttp/DefaultServerCredentials.h"
#include <map>
#include <new>
#include <string>
#include <utility>
#include "KaNuvCore/Object.h"
#include "KaNuvHttp/message/CredentialTarget.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxThread/Mutex_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace DefaultServerCredentials_LNS {

struct Protection {
    std::string realm;
    int schemes;
};

// Realm ignoring ASCII case, then user byte by byte.
struct UserLess {
    // For example, ("Realm", "bob") and ("REALM", "bob") are the same key, while ("a", "Bob") and
    // ("a", "bob") are different keys.
    bool operator()(const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b) const {
        int r = KaPaxStr::Compare(a.first.c_str(), b.first.c_str(), true);
        if (r != 0) return r < 0;
        return a.second < b.second;
    }
};

}  // namespace DefaultServerCredentials_LNS

using namespace DefaultServerCredentials_LNS;

struct DefaultServerCredentials::State {
    std::map<CredentialTarget, Protection, CredentialTarget::Less> targets;
    std::map<std::pair<std::string, std::string>, std::string, UserLess> users;
    KaPaxThread::Mutex_t mutex;
};

// Allocation uses nothrow new, so a failure is turned into the library's own no-memory exception
// instead of std::bad_alloc.
DefaultServerCredentials::DefaultServerCredentials() : state_(new (std::nothrow) State) {
    if (!state_)
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::Http,
                                         "DefaultServerCredentials::DefaultServerCredentials", __FILE__, __LINE__);
}

DefaultServerCredentials::~DefaultServerCredentials() = default;

// Every public member starts here, so a null state raises the null-handle error naming that
// member.
DefaultServerCredentials::State& DefaultServerCredentials::GetState(const char* member) const {
    if (!state_) KaNuvCore::Object::ThrowNullHandle(KaNuvCore::ExceptionTracer::Http, member, __FILE__, __LINE__);
    return *state_;
}

KaPaxArray::CharArray_t DefaultServerCredentials::CreateCredentials(E scheme, const char* user, const char* password,
                                                                    const char* realm) const {
    // Called only for its null-state check; the credentials come from the base class.
    GetState("DefaultServerCredentials::CreateCredentials()");
    return HttpCredentials::CreateCredentials(scheme, user, password, realm);
}

bool DefaultServerCredentials::FindTarget(State& s, const HttpMethod& method, const KaPaxNet::URI_t& target,
                                          std::string& realm, int& schemes) const {
    CredentialTarget key(method, CredentialTarget::TargetText(target));
    KaPaxThread::MutexLock_t lock(s.mutex);
    // The method in the key stays fixed while the text is replaced by its ServerParent; the walk
    // ends at the first match or when the text becomes empty.
    while (!key.text.empty()) {
        auto it = s.targets.find(key);
        if (it != s.targets.end()) {
            realm = it->second.realm;
            schemes = it->second.schemes;
            return true;
        }
        key.text = CredentialTarget::ServerParent(key.text);
    }
    // On a miss, realm is cleared and schemes set to 0, so callers never see stale values.
    realm.clear();
    schemes = 0;
    return false;
}

bool DefaultServerCredentials::GetTargetRealm(const HttpMethod& method, const KaPaxNet::URI_t& target,
                                              KaPaxArray::CharArray_t& realm, int& schemes) const {
    State& s = GetState("DefaultServerCredentials::GetTargetRealm()");
    std::string r;
    bool found = FindTarget(s, method, target, r, schemes);
    realm = KaPaxArray::CharArray_t(r);
    return found;
}

HttpServerCredentials::Status DefaultServerCredentials::GetCredentials(const HttpMethod& method,
                                                                       const KaPaxNet::URI_t& target, const char* user,
                                                                       E, KaPaxArray::CharArray_t& credentials) const {
    State& s = GetState("DefaultServerCredentials::GetCredentials()");
    std::string realm;
    int schemes = 0;
    // NoRealm when no target or parent matches; UnknownUser when the realm found has no entry for
    // the user.
    if (!FindTarget(s, method, target, realm, schemes)) {
        credentials = KaPaxArray::CharArray_t();
        return NoRealm;
    }
    // FindTarget's lock was released when it returned, so the mutex is taken again for the user
    // lookup.
    KaPaxThread::MutexLock_t lock(s.mutex);
    // A null user is looked up under the empty name.
    auto it = s.users.find({realm, std::string(user ? user : "")});
    if (it == s.users.end()) {
        credentials = KaPaxArray::CharArray_t();
        return UnknownUser;
    }
    credentials = KaPaxArray::CharArray_t(it->second);
    return CredentialsFound;
}

void DefaultServerCredentials::SetTargetRealm(const HttpMethod& method, const KaPaxNet::URI_t& target, int schemes,
                                              const char* realm) {
    State& s = GetState("DefaultServerCredentials::SetTargetRealm()");
    CredentialTarget key(method, CredentialTarget::TargetText(target));
    KaPaxThread::MutexLock_t lock(s.mutex);
    // A null realm is stored as an empty string, replacing any earlier protection of this exact
    // method and target.
    s.targets.insert_or_assign(std::move(key), Protection{std::string(realm ? realm : ""), schemes});
}

void DefaultServerCredentials::SetUnprotectedTarget(const HttpMethod& method, const KaPaxNet::URI_t& target) {
    State& s = GetState("DefaultServerCredentials::SetUnprotectedTarget()");
    CredentialTarget key(method, CredentialTarget::TargetText(target));
    KaPaxThread::MutexLock_t lock(s.mutex);
    s.targets.insert_or_assign(std::move(key), Protection{AnonymousRealm, 0});
}

void DefaultServerCredentials::SetUserCredentials(const char* user, const char* realm, E,
                                                  const KaPaxArray::CharArray_t& credentials) {
    State& s = GetState("DefaultServerCredentials::SetUserCredentials()");
    // Empty credentials are ignored, leaving any earlier entry for this realm and user unchanged.
    // The scheme argument is unnamed, so there is one entry per realm and user whatever the
    // scheme.
    if (credentials.IsEmpty()) return;
    KaPaxThread::MutexLock_t lock(s.mutex);
    s.users.insert_or_assign({std::string(realm ? realm : ""), std::string(user ? user : "")},
                             credentials.ToStdString());
}

}  // namespace KaNuvHttp
