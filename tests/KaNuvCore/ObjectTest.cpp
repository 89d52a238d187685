/*
 * Tests the reference-counted handle Object over an ObjectImpl. Copies and assignments share one
 * implementation, and the last release destroys it exactly once, also under concurrent use.
 * Equality is identity of the implementation. An empty handle or a failed allocation throws a
 * catalog message that names the member and is traced on the tracer chosen by the macro's second
 * argument. CountingImpl counts destructions in a static that each test resets.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>
#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Object.h"
#include "KaNuvCore/ObjectImpl.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"

namespace {

// The constructor throws on a negative value, so a failing implementation constructor can be
// tested. DestroyThis counts before deleting, which lets tests see exactly when the last release
// happens.
class CountingImpl : public KaNuvCore::ObjectImpl {
public:
    explicit CountingImpl(int v) : value(v) {
        if (v < 0) throw std::invalid_argument("negative");
    }
    void DestroyThis() override {
        ++destroyed;
        delete this;
    }
    int value;
    static std::atomic<int> destroyed;
};
std::atomic<int> CountingImpl::destroyed{0};

class Counter : public KaNuvCore::Object {
public:
    Counter() = default;
    // The Http argument selects the nuv.http tracer for the failure trace, and the text names this
    // member in the message.
    explicit Counter(int v) { NUV_CREATE_IMPL(CountingImpl, Http, "Counter::Counter", v); }
    // On an empty handle this throws IllegalStateError_t with message nuv-16 naming
    // "Counter::Value()", as a test below checks.
    int Value() const { return NUV_IMPL(CountingImpl, Http, "Counter::Value()")->value; }
    // Reads impl directly, so an empty handle reports 0 instead of throwing.
    long Refs() const { return impl ? impl->GetRefCount() : 0; }
};

// An implementation whose allocation always finds the heap exhausted.
class NoMemoryImpl : public KaPaxRef::RefCounted_t {
public:
    // Only the nothrow form is declared, and it always yields nullptr. The test below expects
    // NUV_CREATE_IMPL to turn that into message 15.
    static void* operator new(std::size_t, const std::nothrow_t&) noexcept { return nullptr; }
    static void operator delete(void* p) noexcept { ::operator delete(p); }
    void DestroyThis() override { delete this; }
};

class NoMemory : public KaNuvCore::Object {
public:
    NoMemory() { NUV_CREATE_IMPL(NoMemoryImpl, Snf, "NoMemory::NoMemory"); }
};

class ObjectTest : public ::testing::Test {
protected:
    // destroyed is static and shared by every test, so each test starts counting from zero.
    void SetUp() override { CountingImpl::destroyed = 0; }
    // Clears the trace configuration after each test, since some tests enable masks with SetMask.
    void TearDown() override { KaPaxTrc::TraceRegistry_t::Instance().Configure(nullptr); }
};

}  // namespace

TEST_F(ObjectTest, CopiesShareAndTheLastReleaseDestroysOnce) {
    {
        Counter a(7);
        EXPECT_EQ(a.Refs(), 1);
        {
            Counter b(a);
            Counter c;
            // c starts empty, so assigning b gives a's implementation its third reference.
            c = b;
            EXPECT_EQ(a.Refs(), 3);
            EXPECT_TRUE(a == b && b == c);
            EXPECT_EQ(c.Value(), 7);
        }
        EXPECT_EQ(a.Refs(), 1);
        EXPECT_EQ(CountingImpl::destroyed, 0);
    }
    EXPECT_EQ(CountingImpl::destroyed, 1);
}

TEST_F(ObjectTest, SelfAssignmentChangesNothing) {
    Counter a(1);
    Counter& alias = a;
    // With a count of 1, releasing before adding would destroy the implementation that is about to
    // be kept.
    a = alias;
    EXPECT_EQ(a.Refs(), 1);
    EXPECT_EQ(a.Value(), 1);
    EXPECT_EQ(CountingImpl::destroyed, 0);
}

TEST_F(ObjectTest, AssigningBetweenSharingHandlesKeepsTheCount) {
    Counter a(1);
    Counter b(a);
    // a and b already share one implementation, so each assignment leaves the count at 2 and
    // destroys nothing.
    a = b;
    b = a;
    EXPECT_EQ(a.Refs(), 2);
    EXPECT_EQ(CountingImpl::destroyed, 0);
}

TEST_F(ObjectTest, AssigningEmptyToTheLastHolderDestroysAtOnce) {
    Counter a(1);
    Counter empty;
    // a held the only reference, so the release inside the assignment destroys the implementation
    // at once rather than at scope end.
    a = empty;
    EXPECT_EQ(CountingImpl::destroyed, 1);
    EXPECT_TRUE(a.IsNull());
    EXPECT_TRUE(empty.IsNull());
}

TEST_F(ObjectTest, AssignmentReleasesTheOldImplementation) {
    Counter a(1);
    Counter b(2);
    a = b;
    EXPECT_EQ(CountingImpl::destroyed, 1);
    EXPECT_EQ(a.Value(), 2);
    EXPECT_EQ(b.Refs(), 2);
}

TEST_F(ObjectTest, EqualityIsIdentityOfTheImplementation) {
    // x and y hold equal values but distinct implementations, so they compare unequal. Two empty
    // handles compare equal.
    Counter e1, e2, x(1), y(1);
    Counter x2(x);
    struct Case {
        const Counter& l;
        const Counter& r;
        bool equal;
    } cases[] = {{e1, e2, true}, {e1, x, false}, {x, e1, false}, {x, y, false}, {x, x2, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.l == c.r, c.equal);
        EXPECT_EQ(c.l != c.r, !c.equal);
    }
}

TEST_F(ObjectTest, ArrowGivesTheImplementationOrNull) {
    Counter e;
    EXPECT_EQ(e.operator->(), nullptr);
    Counter a(1);
    ASSERT_NE(a.operator->(), nullptr);
    EXPECT_EQ(a->GetRefCount(), 1);
}

TEST_F(ObjectTest, WrappingAnExistingImplementationAddsAReference) {
    Counter a(3);
    {
        // Wrapping a raw implementation pointer adds a reference rather than taking over an
        // existing one. The count goes 1, 2, then back to 1 when wrapped leaves scope.
        KaNuvCore::Object wrapped(a.operator->());
        EXPECT_EQ(a.Refs(), 2);
        EXPECT_TRUE(wrapped == a);
    }
    EXPECT_EQ(a.Refs(), 1);
    KaNuvCore::Object none(nullptr);
    EXPECT_TRUE(none.IsNull());
}

TEST_F(ObjectTest, EmptyHandleThrowsMessage16NamingTheMemberAndTracesIt) {
    // Mask 2 on "nuv.http" is the tracer selected by Http in Counter::Value, so the throw is
    // captured.
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("nuv.http", 2);
    KaPaxTrc::TraceCapture_t cap;
    Counter empty;
    try {
        empty.Value();
        FAIL() << "no exception";
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        const KaPaxMsg::Message_t& m = e.GetMessageList().Get(0);
        EXPECT_EQ(m.GetNumber(), 16);
        EXPECT_EQ(m.GetCatalogName(), "nuv");
        EXPECT_EQ(m.GetSeverity(), KaPaxMsg::Severity_t::Warning);
        EXPECT_EQ(m.GetText(), "Unexpected null pointer encountered in Counter::Value().");
    }
    EXPECT_TRUE(empty.IsNull());
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].object, "nuv.http");
    EXPECT_EQ(lines[0].kind, 2);
    EXPECT_EQ(lines[0].mask, 2u);
    EXPECT_EQ(lines[0].text,
              "Throwing exception 'KaPaxMsg::IllegalStateError_t': nuv-16: Unexpected null pointer encountered in "
              "Counter::Value().");
    // The trace records the file where NUV_IMPL is used, which is Counter::Value in this file.
    EXPECT_NE(lines[0].file.find("ObjectTest.cpp"), std::string::npos);
}

TEST_F(ObjectTest, ExhaustedHeapThrowsMessage15NamingTheConstructor) {
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("nuv.snf", 2);
    KaPaxTrc::TraceCapture_t cap;
    try {
        NoMemory n;
        FAIL() << "no exception";
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        const KaPaxMsg::Message_t& m = e.GetMessageList().Get(0);
        EXPECT_EQ(m.GetNumber(), 15);
        EXPECT_EQ(m.GetText(), "Memory allocation error in NoMemory::NoMemory.");
    }
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].object, "nuv.snf");
    EXPECT_EQ(lines[0].text,
              "Throwing exception 'RuntimeException_t': nuv-15: Memory allocation error in NoMemory::NoMemory.");
}

TEST_F(ObjectTest, ImplementationConstructorExceptionPassesUnchanged) {
    // The implementation's own exception propagates unchanged. No CountingImpl was ever built, so
    // nothing is destroyed.
    EXPECT_THROW(Counter bad(-1), std::invalid_argument);
    EXPECT_EQ(CountingImpl::destroyed, 0);
}

// 8 threads each run 2000 rounds of copying, assigning and releasing one shared implementation. A
// lost or doubled count change would leave a final count other than 1 or destroy the
// implementation early.
TEST_F(ObjectTest, HandlesOnManyThreadsKeepTheCountRight) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    Counter shared(5);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&shared] {
                Counter local;
                for (int i = 0; i < kRounds; ++i) {
                    Counter copy(shared);
                    local = copy;
                    Counter other(copy);
                    other = Counter();
                    // std::abort ends the whole process at once if a worker ever sees a wrong
                    // value.
                    if (copy.Value() != 5) std::abort();
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(shared.Refs(), 1);
    EXPECT_EQ(CountingImpl::destroyed, 0);
    // Dropping the last handle destroys the implementation exactly once.
    shared = Counter();
    EXPECT_EQ(CountingImpl::destroyed, 1);
}
