/*
 * Tests how DispatcherImpl routes a request path to a URIHandler through GetURIHandler, which
 * returns the handler and fills in a lock, a default flag and a URI rewritten in place. Each test
 * makes a KaNuvHttp::Dispatcher handle, reaches its DispatcherImpl through operator->, registers
 * PathHandlers, and checks the Route that RouteOf collects. The handlers must outlive the
 * dispatcher, because its destruction detaches them. Other tests cover the modes chosen by
 * configuration and by the constructor's flags, and the handle's behaviour when empty or global.
 */
#include "KaNuvHttp/DispatcherImpl.h"
#include <gtest/gtest.h>
#include <deque>
#include <string>
#include "KaNuvHttp/Dispatcher.h"

namespace {

using KaNuvHttp::DispatcherImpl;
using KaNuvHttp::URIHandler;
using KaPaxNet::URI_t;
using KaPaxThread::Mutex_t;

// Records its Attach and Detach calls; Process is never called by the routing.
class PathHandler : public URIHandler {
public:
    // The path is stored as given, so tests can register unnormalized forms such as "app";
    // threadAware is what GetThreadAwareFlag reports.
    explicit PathHandler(std::string path, bool threadAware = false)
        : path_(std::move(path)), threadAware_(threadAware) {}
    void Process(KaNuvHttp::HttpInputRequest&, const URI_t&) override {}
    const char* GetURI() override { return path_.c_str(); }
    bool GetThreadAwareFlag() const override { return threadAware_; }
    void Attach() override { ++attached; }
    void Detach() override { ++detached; }

    // Counters the tests read to check that Register attaches once and that Deregister,
    // replacement or destruction detaches.
    int attached = 0;
    int detached = 0;

private:
    std::string path_;
    bool threadAware_;
};

// Gathers what GetURIHandler gives back: lock and isDefault are filled by reference, and uri goes
// in and comes back rewritten.
struct Route {
    URIHandler* handler = nullptr;
    Mutex_t* lock = nullptr;
    URI_t uri;
    bool isDefault = false;
};

Route RouteOf(DispatcherImpl& d, const std::string& path, const char* uri = nullptr) {
    Route r;
    r.uri = URI_t(uri ? uri : ("http://host:8080" + path).c_str());
    r.handler = d.GetURIHandler(KaPaxStr::String_t(path), r.lock, r.uri, r.isDefault);
    return r;
}

// With no key the configuration is empty, so the dispatcher keeps its default modes.
KaPaxConfig::Configuration_t Config(const char* key = nullptr, const char* value = nullptr) {
    KaPaxConfig::Configuration_t config;
    if (key) config.SetAttrValue(key, value);
    return config;
}

// The handlers are declared before the dispatcher: they must outlive it, as the application's do.
class DispatcherImplTest : public ::testing::Test {
protected:
    // A deque's emplace_back leaves earlier references valid, so handlers made earlier stay usable
    // as more are added.
    PathHandler& Make(std::string path, bool threadAware = false) {
        return handlers.emplace_back(std::move(path), threadAware);
    }

    std::deque<PathHandler> handlers;
    // Declared after handlers, so it is destroyed first and its detaching still finds live
    // handlers.
    KaNuvHttp::Dispatcher dispatcher{Config("OPTIMIZATION", "pipelining"), true, false};
    DispatcherImpl& d = *dispatcher.operator->();
};

// "/a/" beats "/" for "/a/b/c", and the matched prefix is cut from the URI: "/a/b/c?q=1" becomes
// "/b/c?q=1". The bare "/a" also reaches "/a/" and leaves "/" with the query and fragment kept.
TEST_F(DispatcherImplTest, LongestRegisteredPrefixTakesTheRequestWithThePathBehindIt) {
    PathHandler& root = Make("/");
    PathHandler& a = Make("/a/");
    d.Register(&root, false);
    d.Register(&a, false);
    Route r = RouteOf(d, "/a/b/c", "http://host:8080/a/b/c?q=1");
    EXPECT_EQ(r.handler, &a);
    EXPECT_STREQ(r.uri.ToString().c_str(), "http://host:8080/b/c?q=1");
    EXPECT_FALSE(r.isDefault);
    ASSERT_NE(r.lock, nullptr);

    Route x = RouteOf(d, "/x");
    EXPECT_EQ(x.handler, &root);
    EXPECT_STREQ(x.uri.GetPath().c_str(), "/x");

    Route exact = RouteOf(d, "/a", "http://host/a?k=v#f");
    EXPECT_EQ(exact.handler, &a);
    EXPECT_STREQ(exact.uri.ToString().c_str(), "http://host/?k=v#f");
}

// "/ab" shows that a prefix matches only whole segments. With no root registered, "/" finds
// nothing.
TEST_F(DispatcherImplTest, UnregisteredPathFindsNothing) {
    PathHandler& a = Make("/a/");
    d.Register(&a, false);
    EXPECT_EQ(RouteOf(d, "/x").handler, nullptr);
    EXPECT_EQ(RouteOf(d, "/ab").handler, nullptr);
    EXPECT_EQ(RouteOf(d, "/").handler, nullptr);
    EXPECT_EQ(RouteOf(d, "/b/a/").handler, nullptr);
}

// All four spellings route "/app/z" the same way, and Deregister removes each one under the key it
// was stored with.
TEST_F(DispatcherImplTest, PathsAreStoredBetweenSlashesAndDeregisteredUnderTheSameKey) {
    for (const char* form : {"app", "/app", "app/", "/app/"}) {
        SCOPED_TRACE(form);
        PathHandler& h = Make(form);
        d.Register(&h, false);
        EXPECT_EQ(RouteOf(d, "/app/z").handler, &h);
        EXPECT_EQ(h.attached, 1);
        d.Deregister(&h);
        EXPECT_EQ(h.detached, 1);
        EXPECT_EQ(RouteOf(d, "/app/z").handler, nullptr);
    }
}

// Deregistering a handler that was never registered neither detaches it nor disturbs the one on
// "/p".
TEST_F(DispatcherImplTest, SecondHandlerOnAPathDetachesTheFirst) {
    PathHandler& first = Make("/p/");
    PathHandler& second = Make("/p");
    d.Register(&first, false);
    d.Register(&second, false);
    EXPECT_EQ(first.detached, 1);
    EXPECT_EQ(RouteOf(d, "/p/q").handler, &second);
    PathHandler& unregistered = Make("/none/");
    d.Deregister(&unregistered);
    EXPECT_EQ(unregistered.detached, 0);
    EXPECT_EQ(RouteOf(d, "/p/q").handler, &second);
}

// The default handler's own GetURI is ignored. It takes every path, even a registered one like
// "/a/b", with no lock, its URI left unchanged and isDefault set. The information pages and the
// exact reverse channel path still go to their own handlers. Register(nullptr, true) detaches the
// default, and longest-prefix routing comes back.
TEST_F(DispatcherImplTest, DefaultHandlerTakesAllButTheInformationPagesAndTheReverseChannelPath) {
    PathHandler& a = Make("/a/");
    PathHandler& dflt = Make("/ignored/");
    PathHandler& rc = Make(DispatcherImpl::RcServerPath);
    PathHandler& info = Make("/info/");
    d.Register(&a, false);
    d.Register(&dflt, true);
    EXPECT_EQ(dflt.attached, 1);
    d.SetInfoHandler(&info);
    for (const char* path : {"/a/b", "/x", "/", "/com.qx.ka.nuv.rcserver/"}) {
        SCOPED_TRACE(path);
        Route r = RouteOf(d, path);
        EXPECT_EQ(r.handler, &dflt);
        EXPECT_TRUE(r.isDefault);
        EXPECT_EQ(r.lock, nullptr);
        EXPECT_STREQ(r.uri.GetPath().c_str(), path);
    }
    EXPECT_EQ(RouteOf(d, "/Brantholm/Kavelin/NUV").handler, &info);
    EXPECT_EQ(RouteOf(d, "/Brantholm/Kavelin/NUV/status").handler, &info);
    EXPECT_FALSE(RouteOf(d, "/Brantholm/Kavelin/NUV").isDefault);

    d.Register(&rc, false);
    EXPECT_EQ(RouteOf(d, "/com.qx.ka.nuv.rcserver/").handler, &rc);
    EXPECT_EQ(RouteOf(d, "/com.qx.ka.nuv.rcserver").handler, &rc);
    EXPECT_EQ(RouteOf(d, "/com.qx.ka.nuv.rcserver/deeper").handler, &dflt);
    d.Deregister(&rc);
    EXPECT_EQ(rc.detached, 1);
    EXPECT_EQ(RouteOf(d, "/com.qx.ka.nuv.rcserver/").handler, &dflt);

    d.Register(nullptr, true);
    EXPECT_EQ(dflt.detached, 1);
    EXPECT_EQ(RouteOf(d, "/a/b").handler, &a);
    EXPECT_EQ(RouteOf(d, "/x").handler, nullptr);
}

// Without a default, a path below the reverse channel path falls to "/", so that path matches only
// exactly.
TEST_F(DispatcherImplTest, ReverseChannelPathBelowItIsAnOrdinaryPath) {
    PathHandler& rc = Make(DispatcherImpl::RcServerPath);
    PathHandler& root = Make("/");
    d.Register(&rc, false);
    d.Register(&root, false);
    EXPECT_EQ(RouteOf(d, "/com.qx.ka.nuv.rcserver/x").handler, &root);
    EXPECT_EQ(RouteOf(d, "/com.qx.ka.nuv.rcserver").handler, &rc);
}

TEST_F(DispatcherImplTest, NoHandlerAtAllFindsNothingOutsideTheInformationPages) {
    for (const char* path : {"/", "/a", "/a/b/c/"}) EXPECT_EQ(RouteOf(d, path).handler, nullptr) << path;
}

// A handler that is not thread-aware gets one lock, and the same lock comes back for each of its
// requests.
TEST_F(DispatcherImplTest, ThreadAwareHandlerGetsNoLockOfItsOwn) {
    PathHandler& aware = Make("/aware/", true);
    PathHandler& plain = Make("/plain/");
    d.Register(&aware, false);
    d.Register(&plain, false);
    EXPECT_EQ(RouteOf(d, "/aware/x").lock, nullptr);
    Route p1 = RouteOf(d, "/plain/x"), p2 = RouteOf(d, "/plain/y");
    ASSERT_NE(p1.lock, nullptr);
    EXPECT_EQ(p1.lock, p2.lock);
}

// With the second constructor argument false, thread-aware and plain handlers share a single lock.
// Once a default is registered, no lock is handed out.
TEST(DispatcherImplModes, NotMultiThreadAwareHandsOutTheGlobalLockForEveryPathHandler) {
    PathHandler aware("/aware/", true), plain("/plain/"), dflt("/");
    KaNuvHttp::Dispatcher dispatcher(Config("OPTIMIZATION", "pipelining"), false, false);
    DispatcherImpl& d = *dispatcher.operator->();
    d.Register(&aware, false);
    d.Register(&plain, false);
    Route a = RouteOf(d, "/aware/x"), p = RouteOf(d, "/plain/x");
    ASSERT_NE(a.lock, nullptr);
    EXPECT_EQ(a.lock, p.lock);
    d.Register(&dflt, true);
    EXPECT_EQ(RouteOf(d, "/plain/x").lock, nullptr);
}

// CBMODE alone leaves pipelining off, and routing keeps the URI whole rather than cutting the
// prefix.
TEST(DispatcherImplModes, CbModeLeavesTheUriUnchanged) {
    PathHandler a("/a/");
    KaNuvHttp::Dispatcher dispatcher(Config("CBMODE", "TRUE"), true, false);
    DispatcherImpl& d = *dispatcher.operator->();
    EXPECT_TRUE(d.IsCbMode());
    EXPECT_FALSE(d.IsPipelining());
    d.Register(&a, false);
    Route r = RouteOf(d, "/a/b", "http://host/a/b?q");
    EXPECT_EQ(r.handler, &a);
    EXPECT_STREQ(r.uri.ToString().c_str(), "http://host/a/b?q");
}

// Only an update that leaves both modes as constructed is accepted; a refused update changes
// neither mode.
TEST(DispatcherImplModes, ConfigUpdatedRefusesAModeChange) {
    KaNuvHttp::Dispatcher dispatcher(Config(), true, false);
    DispatcherImpl& d = *dispatcher.operator->();
    EXPECT_TRUE(d.ConfigUpdated(Config()));
    EXPECT_FALSE(d.ConfigUpdated(Config("OPTIMIZATION", "Pipelining")));
    EXPECT_FALSE(d.ConfigUpdated(Config("CBMODE", "true")));
    EXPECT_FALSE(d.IsPipelining());
    EXPECT_FALSE(d.IsCbMode());
}

// The matched path is decoded ("/a/b c") while the URI keeps "%20", the userinfo and the brackets
// around the IPv6 host.
TEST(DispatcherImplModes, RewrittenUriKeepsUserInfoAndBracketsAnIpv6Host) {
    PathHandler a("/a/");
    KaNuvHttp::Dispatcher dispatcher(Config(), true, false);
    DispatcherImpl& d = *dispatcher.operator->();
    d.Register(&a, false);
    Route r = RouteOf(d, "/a/b c", "https://u@[::1]:443/a/b%20c");
    EXPECT_EQ(r.handler, &a);
    EXPECT_STREQ(r.uri.ToString().c_str(), "https://u@[::1]:443/b%20c");
}

// Registration goes through both the handle and the impl. Destruction detaches the path handler
// but not the default one.
TEST(DispatcherImplModes, DestructionDetachesThePathHandlers) {
    PathHandler a("/a/"), dflt("/");
    {
        KaNuvHttp::Dispatcher dispatcher(Config(), true, false);
        dispatcher.Register(&a);
        dispatcher->Register(&dflt, true);
    }
    EXPECT_EQ(a.detached, 1);
    EXPECT_EQ(dflt.detached, 0);
}

// A default-constructed handle is empty. Its exception names the operation that was refused.
TEST(DispatcherHandle, EmptyHandleNamesTheOperation) {
    KaNuvHttp::Dispatcher empty;
    PathHandler a("/a/");
    try {
        empty.Register(&a);
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Dispatcher::Register()"), std::string::npos) << e.what();
    }
    EXPECT_ANY_THROW(empty.Deregister(&a));
}

// Sets the global dispatcher back to an empty handle so that it does not keep mine beyond this
// test.
TEST(DispatcherHandle, GlobalDispatcherIsSharedUntilReplaced) {
    KaNuvHttp::Dispatcher mine(Config(), false, false);
    KaNuvHttp::Dispatcher::SetGlobalDispatcher(mine);
    EXPECT_EQ(KaNuvHttp::Dispatcher::GetGlobalDispatcher(), mine);
    KaNuvHttp::Dispatcher::SetGlobalDispatcher(KaNuvHttp::Dispatcher());
}

}  // namespace
