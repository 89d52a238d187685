/*
 * Tests the handler adapters that connect an RpcServerHandler to a mounted server call through
 * RunHandler. Char handlers get their arguments by position as UTF-8 strings, UChar handlers get
 * them as UTF-16 units, and both answer one integer result. The tests cover binding, charset
 * conversion, how exceptions are rethrown, the default and function-wrapping handlers, the HTTP
 * view handler, and that a handler run under a mutex is never entered twice at once. Handlers are
 * owned by the fixture's list and record what they saw into the shared Seen, guarded by its mutex.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvRpc/RpcCharHandler.h"
#include "KaNuvRpc/RpcDefaultHandlers.h"
#include "KaNuvRpc/RpcException.h"
#include "KaNuvRpc/RpcHttpCall.h"
#include "KaNuvRpc/RpcHttpServerHandler.h"
#include "KaNuvRpc/RpcServerHandlerImpl.h"
#include "KaNuvRpc/RpcUCharHandler.h"
#include "KaNuvRpc/support/RpcServerTestSupport.h"
#include "KaNuvSoap/SOAPArgInt.h"
#include "KaNuvSoap/SOAPArgString.h"
#include "KaPaxIo/IOException_t.h"

namespace {

using KaNuvRpc::RpcHttpServerCall;
using KaNuvRpcTest::Envelope;
using KaNuvRpcTest::Post;
using KaNuvRpcTest::RawAnswer;
using KaPaxArray::UTF16CharArray_t;

const std::string XmlType = "Content-Type: text/xml; charset=utf-8";

// What a handler's typed Process was given.
struct Seen {
    std::mutex mutex;
    // Stays -1 until a Process runs, so a test can tell a handler was never called.
    int argc = -1;
    std::vector<std::string> texts;
    // Filled only by UnitsHandler, which appends rather than replaces.
    std::vector<std::u16string> units;
};

// Sums its arguments as integers, or throws what the test asks for.
class SumHandler : public KaNuvRpc::RpcCharHandler {
public:
    explicit SumHandler(Seen& seen) : seen_(seen) {}
    using RpcCharHandler::Process;
    // Records the arguments, then throws if a flag asks for it, and otherwise returns the atoi
    // sum. The test thread sets the flags between calls.
    int Process(const char*, bool, int argc, const char** argv) override {
        {
            std::lock_guard<std::mutex> lock(seen_.mutex);
            seen_.argc = argc;
            seen_.texts.assign(argv, argv + argc);
        }
        if (throwIo) throw KaPaxIo::IOException_t("disk gone");
        if (throwArgument) throw KaPaxMsg::IllegalArgumentError_t("bad number");
        int sum = 0;
        for (int i = 0; i < argc; ++i) sum += std::atoi(argv[i]);
        return sum;
    }
    // Counted so tests can check that each Attach is matched by a Detach.
    void Attach() override { ++attached; }
    void Detach() override { ++detached; }

    bool throwIo = false;
    bool throwArgument = false;
    std::atomic<int> attached{0};
    std::atomic<int> detached{0};

private:
    Seen& seen_;
};

class UnitsHandler : public KaNuvRpc::RpcUCharHandler {
public:
    explicit UnitsHandler(Seen& seen) : seen_(seen) {}
    using RpcUCharHandler::Process;
    // Each argv entry is a zero-terminated run of UTF-16 units copied into a u16string. The result
    // is the argument count.
    int Process(const char*, bool, int argc, const unsigned short** argv) override {
        {
            std::lock_guard<std::mutex> lock(seen_.mutex);
            seen_.argc = argc;
            for (int i = 0; i < argc; ++i) seen_.units.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
        }
        if (throwIo) throw KaPaxIo::IOException_t("disk gone");
        if (throwArgument) throw KaPaxMsg::IllegalArgumentError_t("bad number");
        return argc;
    }
    void Attach() override {}
    void Detach() override {}

    bool throwIo = false;
    bool throwArgument = false;

private:
    Seen& seen_;
};

class RpcServerHandlerTest : public KaNuvRpcTest::RpcServerFixture {
protected:
    // A handler that outlives the dispatcher's last request: the dispatcher threads may still
    // be in Detach when the client has its answer.
    template <class T, class... Args>
    T& Make(Args&&... args) {
        // Ownership stays in the fixture, so the returned reference is valid until TearDown.
        handlers.push_back(std::make_unique<T>(std::forward<Args>(args)...));
        return static_cast<T&>(*handlers.back());
    }
    void TearDown() override {
        // The server is stopped first, so no dispatcher thread still uses a handler when it is
        // destroyed.
        RpcServerFixture::TearDown();
        handlers.clear();
    }
    std::vector<std::unique_ptr<KaNuvRpc::RpcServerHandler>> handlers;
    // The mutex of a handler that is not thread safe.
    KaPaxThread::Mutex_t entry;

    // Every request runs through `handler`, under `mutex` when one is given.
    void Mount(KaNuvRpc::RpcServerHandler& handler, const KaPaxThread::Mutex_t* mutex = nullptr) {
        // Mounting again replaces the body, which lets a test switch handlers. The handler is
        // captured by reference and must outlive the server.
        mount.SetBody([&handler, mutex](RpcHttpServerCall& call) { KaNuvRpc::RunHandler(handler, mutex, call); });
    }
    // Calls `method` with p0 `a` and p1 `b` through this library's client; the bound result.
    int InvokeAdd(const char* method, const std::string& a, const std::string& b) {
        // Sends a real call through the fixture's HttpClient and returns the bound result, which
        // starts at -1.
        const std::string url = KaNuvServerTest::Url(port, "/calc/");
        KaNuvRpc::RpcHttpCall call(client.CreateRequest(KaNuvHttp::HttpMethod("POST"), KaPaxNet::URI_t(url.c_str())));
        call.SetMethod(method);
        KaNuvSoap::SOAPArgString p0(UTF16CharArray_t("p0").GetData(), a.c_str());
        KaNuvSoap::SOAPArgString p1(UTF16CharArray_t("p1").GetData(), b.c_str());
        const KaNuvSoap::SOAPArg* args[2] = {&p0, &p1};
        call.SetArgs(2, args);
        int result = -1;
        KaNuvSoap::SOAPArgInt resultArg(UTF16CharArray_t("result").GetData(), &result);
        const KaNuvSoap::SOAPArg* results[1] = {&resultArg};
        call.Invoke(1, results, "UTF-8");
        return result;
    }
    // Wraps method in an envelope and posts it with a fixed SOAPAction naming Add.
    RawAnswer Call(const std::string& method) {
        return Exchange(Post(Envelope(method), {XmlType, "SOAPAction: \"urn:calc#Add\""}));
    }

    Seen seen;
    KaNuvHttp::HttpClient client{KaPaxConfig::Configuration_t()};
};

TEST_F(RpcServerHandlerTest, AnAddCallOfThisLibrarysClientGetsTheSumBound) {
    SumHandler& handler = Make<SumHandler>(seen);
    Mount(handler);
    EXPECT_EQ(InvokeAdd("Add", "2", "3"), 5);
    EXPECT_EQ(handler.attached.load(), 1);
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return handler.detached.load() == 1; }));
}

TEST_F(RpcServerHandlerTest, ArgumentsAreTakenByPositionWhateverTheirNames) {
    SumHandler& handler = Make<SumHandler>(seen);
    Mount(handler);
    // The names x and y match no declared parameter, yet the values arrive in order, 40 and 2, and
    // sum to 42.
    const RawAnswer answer = Call("<Add><x>40</x><y>2</y></Add>");
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("<AddResponse><result>42</result></AddResponse>"), std::string::npos) << answer.body;
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"40", "2"}));
}

TEST_F(RpcServerHandlerTest, AMethodWithoutChildrenStillAnswersAResult) {
    SumHandler& handler = Make<SumHandler>(seen);
    Mount(handler);
    // An empty Add gives argc 0, and the sum over no arguments is 0.
    const RawAnswer answer = Call("<Add/>");
    EXPECT_EQ(seen.argc, 0);
    EXPECT_NE(answer.body.find("<result>0</result>"), std::string::npos) << answer.body;
}

TEST_F(RpcServerHandlerTest, NonAsciiTextArrivesAsUtf8OrAsUtf16) {
    SumHandler& chars = Make<SumHandler>(seen);
    Mount(chars);
    // The same UTF-8 text reaches the char handler unchanged and the UChar handler as two UTF-16
    // units.
    Call("<Add><a>\xc3\xa9\xe2\x82\xac</a></Add>");
    EXPECT_EQ(seen.texts, std::vector<std::string>{"\xc3\xa9\xe2\x82\xac"});
    UnitsHandler& units = Make<UnitsHandler>(seen);
    Mount(units);
    Call("<Add><a>\xc3\xa9\xe2\x82\xac</a></Add>");
    EXPECT_EQ(seen.units, std::vector<std::u16string>{u"\u00e9\u20ac"});
}

TEST_F(RpcServerHandlerTest, AnIso88591BodyReachesTheCharHandlerAsUtf8) {
    SumHandler& handler = Make<SumHandler>(seen);
    Mount(handler);
    // A single Latin-1 byte in the body reaches Process as its two-byte UTF-8 form.
    Exchange(Post("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + Envelope("<Add><a>\xe9</a></Add>"),
                  {"Content-Type: text/xml; charset=ISO-8859-1"}));
    EXPECT_EQ(seen.texts, std::vector<std::string>{"\xc3\xa9"});
}

// An IOException_t from Process becomes a Server fault and is recorded as RuntimeException_t,
// while IllegalArgumentError_t passes through unchanged.
TEST_F(RpcServerHandlerTest, CharHandlersRethrowRuntimeFailuresAsTheirBaseAndPassLogicErrors) {
    SumHandler& handler = Make<SumHandler>(seen);
    Mount(handler);
    handler.throwIo = true;
    EXPECT_NE(Call("<Add/>").body.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos);
    handler.throwIo = false;
    handler.throwArgument = true;
    Call("<Add/>");
    ASSERT_TRUE(mount.WaitThrown(2));
    EXPECT_EQ(mount.Thrown(), (std::vector<std::string>{"RuntimeException_t 0", "IllegalArgumentError_t 0"}));
    // Every Attach had its Detach, also where Process threw.
    EXPECT_EQ(handler.attached.load(), 2);
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return handler.detached.load() == 2; }));
}

// For UChar handlers both kinds of failure are recorded as Exception_t.
TEST_F(RpcServerHandlerTest, UCharHandlersRethrowEveryFailureAsTheBaseOfAll) {
    UnitsHandler& handler = Make<UnitsHandler>(seen);
    Mount(handler);
    handler.throwIo = true;
    Call("<Add/>");
    handler.throwIo = false;
    handler.throwArgument = true;
    Call("<Add/>");
    ASSERT_TRUE(mount.WaitThrown(2));
    EXPECT_EQ(mount.Thrown(), (std::vector<std::string>{"Exception_t 0", "Exception_t 0"}));
}

// The missing method is refused before Process, so argc keeps its -1.
TEST_F(RpcServerHandlerTest, ABodyWithoutMethodLeavesTheStringHandlerUnchanged) {
    SumHandler& handler = Make<SumHandler>(seen);
    Mount(handler);
    Exchange(Post(Envelope(""), {XmlType}));
    ASSERT_TRUE(mount.WaitThrown(1));
    EXPECT_EQ(mount.Thrown(), std::vector<std::string>{"SoapInvalidDocumentExecption 136"});
    EXPECT_EQ(seen.argc, -1);
}

// With a SOAPAction and without one, the default handler answers 404 and nothing is recorded as
// thrown.
TEST_F(RpcServerHandlerTest, TheDefaultHandlerAnswers404WithAnEmptyBody) {
    auto& handler = Make<KaNuvRpc::RpcServerImpl_LNS::RpcDefaultHandler>();
    Mount(handler);
    for (const std::vector<std::string>& fields :
         {std::vector<std::string>{XmlType, "SOAPAction: urn:calc#Nothing"}, std::vector<std::string>{XmlType}}) {
        const RawAnswer answer = Exchange(Post(Envelope("<Nothing/>"), fields));
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, "");
    }
    EXPECT_TRUE(mount.Thrown().empty());
}

// On the client's side the 404 surfaces as RpcException number 128, and its message quotes the
// reason phrase.
TEST_F(RpcServerHandlerTest, ACallerOfThisLibraryGetsNotFoundFromTheDefaultHandler) {
    auto& handler = Make<KaNuvRpc::RpcServerImpl_LNS::RpcDefaultHandler>();
    Mount(handler);
    try {
        InvokeAdd("Nothing", "1", "2");
        FAIL() << "no exception";
    } catch (const KaNuvRpc::RpcException& e) {
        EXPECT_EQ(KaNuvRpcTest::Number(e), 128);
        EXPECT_NE(std::string(e.what()).find("'Not Found'"), std::string::npos) << e.what();
    }
}

// Plain functions for the wrappers: one returns -1 whatever it gets, the other the argument count.
int MinusOne(const char*, bool, int, const char**) { return -1; }
int CountUnits(const char*, bool, int argc, const unsigned short**) { return argc; }

TEST_F(RpcServerHandlerTest, FunctionWrappersAnswerWhatTheFunctionReturns) {
    auto& chars = Make<KaNuvRpc::RpcServerImpl_LNS::RpcDefaultCharHandler>(&MinusOne);
    Mount(chars);
    EXPECT_NE(Call("<Add><a>1</a></Add>").body.find("<result>-1</result>"), std::string::npos);
    auto& units = Make<KaNuvRpc::RpcServerImpl_LNS::RpcDefaultUCharHandler>(&CountUnits);
    Mount(units);
    // Three children, two of them empty, give argc 3.
    EXPECT_NE(Call("<Add><a>1</a><b/><c/></Add>").body.find("<result>3</result>"), std::string::npos);
}

// Each wrapper's constructor refuses a null function with its own error number.
TEST(RpcDefaultHandlersTest, NullFunctionsAreRefused) {
    try {
        KaNuvRpc::RpcServerImpl_LNS::RpcDefaultCharHandler handler(nullptr);
        FAIL() << "no exception";
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        EXPECT_EQ(KaNuvRpcTest::Number(e), 141);
    }
    try {
        KaNuvRpc::RpcServerImpl_LNS::RpcDefaultUCharHandler handler(nullptr);
        FAIL() << "no exception";
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        EXPECT_EQ(KaNuvRpcTest::Number(e), 142);
    }
}

// Records the view it was given.
class ViewHandler : public KaNuvRpc::RpcHttpServerHandler {
public:
    using RpcHttpServerHandler::Process;
    // Reads the SOAPAction and the X-Test field through the HTTP view, then ends the call with a
    // fault.
    void Process(RpcHttpServerCall& call) override {
        action = call.GetSOAPAction();
        const char* agent = call.GetHTTPHeader(KaNuvHttp::HttpHeaderKey("X-Test"));
        field = agent ? agent : "";
        call.CreateFaultResponse(UTF16CharArray_t("seen").GetData());
    }
    void Attach() override {}
    void Detach() override {}
    std::string action;
    std::string field;
};

// A sliced copy typed as plain RpcServerCall makes the HTTP handler throw bad_cast. A base
// reference to the real view object reaches Process and records what it saw.
TEST_F(RpcServerHandlerTest, AnHttpHandlerGetsTheViewAndAPlainCallIsRefused) {
    ViewHandler& handler = Make<ViewHandler>();
    bool refused = false;
    mount.SetBody([&](RpcHttpServerCall& call) {
        KaNuvRpc::RpcServerCall plain = call;
        try {
            handler.Process(plain);
        } catch (const std::bad_cast&) {
            refused = true;
        }
        KaNuvRpc::RpcServerCall& asBase = call;
        handler.Process(asBase);
    });
    Exchange(Post(Envelope("<Add/>"), {XmlType, "SOAPAction: \"urn:x#Add\"", "X-Test: here"}));
    EXPECT_TRUE(refused);
    EXPECT_EQ(handler.action, "urn:x#Add");
    EXPECT_EQ(handler.field, "here");
}

// Counts the handlers running at once.
class OverlapHandler : public KaNuvRpc::RpcCharHandler {
public:
    using RpcCharHandler::Process;
    // running counts the threads inside Process, and any value above 1 marks an overlap; the yield
    // widens the window for a second thread.
    int Process(const char*, bool, int argc, const char** argv) override {
        if (++running > 1) overlapped = true;
        std::this_thread::yield();
        int sum = 0;
        for (int i = 0; i < argc; ++i) sum += std::atoi(argv[i]);
        --running;
        return sum;
    }
    // TryLock succeeding means nobody held the handler's mutex during Attach, which is flagged.
    // Failing means it was held, and the use is counted.
    void Attach() override {
        if (!lock || !lock->TryLock()) {
            ++uses;
            return;
        }
        lock->Unlock();
        attachedUnlocked = true;
    }
    void Detach() override {
        // The handler's mutex is released before Detach.
        if (lock && lock->TryLock())
            lock->Unlock();
        else
            detachedLocked = true;
        // uses drops once per Detach, so zero after the last call means each counted Attach was
        // paired.
        --uses;
    }
    const KaPaxThread::Mutex_t* lock = nullptr;
    std::atomic<int> running{0};
    std::atomic<int> uses{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> attachedUnlocked{false};
    std::atomic<bool> detachedLocked{false};
};

// Calls from several threads reach a handler that is not thread safe one at a time, under its
// mutex, and every use ends: the count is back to zero.
TEST_F(RpcServerHandlerTest, AHandlerUnderItsMutexNeverRunsTwiceAtOnce) {
    // 8 threads of 25 calls make 200 calls, and each must return t+i.
    constexpr int Threads = 8;
    constexpr int CallsEach = 25;
    OverlapHandler& handler = Make<OverlapHandler>();
    handler.lock = &entry;
    Mount(handler, &entry);
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < CallsEach; ++i) {
                try {
                    // Exceptions are swallowed, so a failed call shows only as a lower count in
                    // right.
                    if (InvokeAdd("Add", std::to_string(t), std::to_string(i)) == t + i) ++right;
                } catch (const std::exception&) {
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(right.load(), Threads * CallsEach);
    EXPECT_FALSE(handler.overlapped.load());
    EXPECT_FALSE(handler.attachedUnlocked.load());
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return handler.uses.load() == 0; }));
}

TEST_F(RpcServerHandlerTest, AttachRunsUnderTheHandlersMutexAndDetachAfterIt) {
    OverlapHandler& handler = Make<OverlapHandler>();
    handler.lock = &entry;
    Mount(handler, &entry);
    EXPECT_NE(Call("<Add><a>1</a></Add>").body.find("<result>1</result>"), std::string::npos);
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return handler.uses.load() == 0; }));
    EXPECT_FALSE(handler.attachedUnlocked.load());
    EXPECT_FALSE(handler.detachedLocked.load());
}

// Options are thread safe by default. Copy construction and assignment give independent state, so
// setting b afterwards leaves a false, and self-assignment keeps a as it was.
TEST(RpcServerHandlerOptionsTest, ThreadSafeByDefaultAndCopiedApart) {
    using Options = KaNuvRpc::RpcServerHandler::Options;
    using Impl = KaNuvRpc::RpcServerHandler::OptionsImpl;
    Options a;
    EXPECT_TRUE(Impl::GetImpl(a)->IsThreadSafe());
    Options b(Options().SetThreadSafe(false));
    EXPECT_FALSE(Impl::GetImpl(b)->IsThreadSafe());
    a = b;
    b.SetThreadSafe(true);
    a = a;
    EXPECT_FALSE(Impl::GetImpl(a)->IsThreadSafe());
    EXPECT_TRUE(Impl::GetImpl(b)->IsThreadSafe());
}

}  // namespace
