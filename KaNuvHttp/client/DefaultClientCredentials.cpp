/*
 * Stores which realm protects each method and target, and which user and credentials answer each
 * realm, in a heap-held State guarded by one mutex. The Set calls fill the two maps, replacing
 * earlier entries for the same key. GetTargetRealm finds the realm of a target or of its nearest
 * registered parent, and GetCredentials then maps that realm to the stored user. Each method first
 * reaches the state through GetState, which throws when the state is missing.
 */
#include "KaNuvHttp/DefaultClientCredentials.h"
#include <map>
#include <new>
#include <string>
#include "KaNuvCore/Object.h"
#include "KaNuvHttp/message/CredentialTarget.h"
#include "KaPaxThread/Mutex_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

struct DefaultClientCredentials::State {
    // Holds one stored answer per realm: the user name, the schemes it may use and the prepared
    // credentials text.
    struct User {
        std::string name;
        E schemes;
        std::string credentials;
    };
    std::map<CredentialTarget, std::string, CredentialTarget::Less> targets;
    // The transparent comparator lets GetCredentials look up a string_view without building a
    // string.
    std::map<std::string, User, std::less<>> users;
    KaPaxThread::Mutex_t mutex;
};

// The state is allocated without throwing, so a failed allocation is reported through
// ThrowNoMemory instead of std::bad_alloc.
DefaultClientCredentials::DefaultClientCredentials() : state_(new (std::nothrow) State) {
    if (!state_)
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::Http,
                                         "DefaultClientCredentials::DefaultClientCredentials", __FILE__, __LINE__);
}

DefaultClientCredentials::~DefaultClientCredentials() = default;

DefaultClientCredentials::State& DefaultClientCredentials::GetState(const char* member) const {
    if (!state_) KaNuvCore::Object::ThrowNullHandle(KaNuvCore::ExceptionTracer::Http, member, __FILE__, __LINE__);
    return *state_;
}

KaPaxArray::CharArray_t DefaultClientCredentials::CreateCredentials(E scheme, const char* user, const char* password,
                                                                    const char* realm) const {
    // Called only for its state check; the credentials come from HttpCredentials.
    GetState("DefaultClientCredentials::CreateCredentials()");
    return HttpCredentials::CreateCredentials(scheme, user, password, realm);
}

bool DefaultClientCredentials::GetTargetRealm(const HttpMethod& method, const KaPaxNet::URI_t& target,
                                              KaPaxArray::CharArray_t& realm) const {
    State& s = GetState("DefaultClientCredentials::GetTargetRealm()");
    CredentialTarget key(method, CredentialTarget::TargetText(target));
    KaPaxThread::MutexLock_t lock(s.mutex);
    // Walks from the target up through ClientParent until the text is empty, so the realm of the
    // nearest registered ancestor wins.
    while (!key.text.empty()) {
        auto it = s.targets.find(key);
        if (it != s.targets.end()) {
            realm = KaPaxArray::CharArray_t(it->second);
            return true;
        }
        key.text = CredentialTarget::ClientParent(key.text);
    }
    // On a miss the realm is cleared, so the caller never keeps a stale value.
    realm = KaPaxArray::CharArray_t();
    return false;
}

bool DefaultClientCredentials::GetCredentials(const char* realm, KaPaxArray::CharArray_t& user, E& schemes,
                                              KaPaxArray::CharArray_t& credentials) const {
    State& s = GetState("DefaultClientCredentials::GetCredentials()");
    KaPaxThread::MutexLock_t lock(s.mutex);
    // A null realm is looked up as the empty realm.
    auto it = s.users.find(std::string_view(realm ? realm : ""));
    if (it == s.users.end()) return false;
    user = KaPaxArray::CharArray_t(it->second.name);
    schemes = it->second.schemes;
    credentials = KaPaxArray::CharArray_t(it->second.credentials);
    return true;
}

void DefaultClientCredentials::SetTargetRealm(const HttpMethod& method, const KaPaxNet::URI_t& target,
                                              const char* realm) {
    State& s = GetState("DefaultClientCredentials::SetTargetRealm()");
    CredentialTarget key(method, CredentialTarget::TargetText(target));
    KaPaxThread::MutexLock_t lock(s.mutex);
    // Replaces any realm already set for the same method and target; a null realm is stored as
    // empty text.
    s.targets.insert_or_assign(std::move(key), std::string(realm ? realm : ""));
}

void DefaultClientCredentials::SetUserCredentials(const char* user, const char* realm, E schemes,
                                                  const KaPaxArray::CharArray_t& credentials) {
    State& s = GetState("DefaultClientCredentials::SetUserCredentials()");
    KaPaxThread::MutexLock_t lock(s.mutex);
    // Entries are keyed by realm alone, so setting a second user for a realm replaces the first.
    s.users.insert_or_assign(std::string(realm ? realm : ""),
                             State::User{std::string(user ? user : ""), schemes, credentials.ToStdString()});
}

}  // namespace KaNuvHttp
