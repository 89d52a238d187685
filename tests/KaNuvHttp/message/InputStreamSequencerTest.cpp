/*
 * Exercises InputStreamSequencer, which hands out sub-streams over one connection stream that read
 * in the order they were created: a sub-stream's reads wait until every earlier one has closed,
 * and bytes a sub-stream leaves unread stay for the next one. The tests cover waiting across
 * threads, reads served from a shared buffered stream, and closing sub-streams that are unused,
 * dropped or aborted. They also cover a sequencer Close that waits for open turns up to the bound
 * given at construction and then aborts them with an exception, and Abandon, which lets Close skip
 * a turn held on another thread. ScriptedInputStream records the wire's reads and closes for the
 * checks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "KaNuvHttp/InputStreamSequencer.h"
#include "KaNuvHttp/message/InputStreamSequencerImpl.h"
#include "support/StreamFakes.h"
#include "KaPaxIo/BufferedInputStream_t.h"
#include "support/MessageNumber.h"
#include "support/Waiting.h"

using namespace KaNuvTest;
using KaNuvHttp::InputStreamSequencer;
using KaNuvTest::MessageNumber;
using KaNuvTest::StillBlocked;
using namespace std::chrono_literals;

namespace {

// Reads up to n bytes, one Read() at a time, and stops at the first negative result, so a short
// string means the stream ended; exceptions from Read pass through to the caller.
std::string ReadN(const KaPaxIo::InputStream_t& in, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        int c = in.Read();
        if (c < 0) break;
        s += static_cast<char>(c);
    }
    return s;
}

TEST(InputStreamSequencer, SubStreamsReadInCreationOrderAcrossThreads) {
    ScriptedInputStream wire("first|second|");
    InputStreamSequencer seq(wire, 5000);
    KaPaxIo::InputStream_t one = seq.Create();
    KaPaxIo::InputStream_t two = seq.Create();

    // The lambda holds its own copy of the handle; the read runs on a separate thread because it
    // must block until sub-stream one closes.
    auto second = std::async(std::launch::async, [two] { return ReadN(two, 7); });
    ASSERT_TRUE(StillBlocked(second)) << "the second sub-stream must wait for the first";
    char buf[4];
    // Available returns 0 at once for a sub-stream whose turn has not come, instead of waiting as
    // Read does.
    EXPECT_EQ(two.Available(), 0) << "Available does not block while waiting";
    (void)buf;
    EXPECT_EQ(ReadN(one, 6), "first|");
    // Closing one passes the turn on; without it the second read would go on waiting.
    one.Close();
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(second.get(), "second|");
    two.Close();
    seq.Close();
    // Only the sequencer's Close closes the wire, and only once.
    EXPECT_EQ(wire.Impl().closes, 1);
}

TEST(InputStreamSequencer, UnreadBytesStayForTheNextSubStream) {
    ScriptedInputStream wire("abcdef");
    // With a 64-byte buffer all six bytes arrive in the first fill, so what sub-stream one leaves
    // stays in the buffer rather than on the wire.
    KaPaxIo::BufferedInputStream_t buffered(wire, 64);
    InputStreamSequencer seq(buffered, 5000);
    KaPaxIo::InputStream_t one = seq.Create();
    EXPECT_EQ(ReadN(one, 2), "ab");
    one.Close();
    KaPaxIo::InputStream_t two = seq.Create();
    // Asking for 10 yields the 4 bytes left, c through f, and then the end of the stream.
    EXPECT_EQ(ReadN(two, 10), "cdef");
    two.Close();
    seq.Close();
}

// Single bytes through a sub-stream come from the connection's buffer, not a read of
// the wire per byte, and the buffer accounts for each of them at once.
TEST(InputStreamSequencer, ByteReadsUseTheConnectionBuffer) {
    std::string text;
    // 200 bytes cycling A to Z, so the byte at each offset is known.
    for (int i = 0; i < 200; ++i) text += static_cast<char>('A' + i % 26);
    ScriptedInputStream wire(text);
    KaPaxIo::BufferedInputStream_t buffered(wire, 64);
    InputStreamSequencer seq(buffered, 5000);
    KaPaxIo::InputStream_t one = seq.Create();
    KaPaxIo::InputStream_t two = seq.Create();
    EXPECT_EQ(ReadN(one, 100), text.substr(0, 100));
    // Giving out 100 bytes from a 64-byte buffer takes two fills, so there are at most three wire
    // reads even counting an extra one.
    EXPECT_LE(wire.Impl().reads, 3) << "two buffer fills, not a read per byte";
    // 128 bytes were pulled in and 100 given out, leaving 128 - 100 = 28 between the read and end
    // pointers.
    EXPECT_EQ(buffered->rdEnd_ - buffered->rdPtr_, 28) << "the buffer has given out every byte read";
    // Available reports only what is buffered, not the 72 bytes still on the wire.
    EXPECT_EQ(one.Available(), 28) << "the 28 buffered bytes, without asking the wire for the 72 waiting";
    one.Close();
    EXPECT_EQ(ReadN(two, 5), text.substr(100, 5));
    char buf[50];
    // Five of the 28 buffered bytes went to the byte reads, so a block read of 50 returns the 23
    // left without another fill.
    EXPECT_EQ(two.Read(buf, 50), 23);
    EXPECT_EQ(std::string(buf, 23), text.substr(105, 23));
    // The rest, offsets 128 to 199, comes from further fills; ReadN stops at the end after 72
    // bytes.
    EXPECT_EQ(ReadN(two, 100), text.substr(128));
    two.Close();
    // A closed sub-stream drops its pointer into the shared buffer.
    EXPECT_EQ(two->rdPtr_, nullptr);
    seq.Close();
}

TEST(InputStreamSequencer, CloseOfAnUnusedSubStreamWaitsForItsTurnThenPassesItOn) {
    ScriptedInputStream wire("xyz");
    InputStreamSequencer seq(wire, 5000);
    KaPaxIo::InputStream_t one = seq.Create();
    KaPaxIo::InputStream_t two = seq.Create();
    KaPaxIo::InputStream_t three = seq.Create();
    // Closing two must wait for its turn just as a read would, because one still holds it.
    auto closing = std::async(std::launch::async, [two]() mutable { two.Close(); });
    ASSERT_TRUE(StillBlocked(closing));
    EXPECT_EQ(ReadN(one, 1), "x");
    one.Close();
    ASSERT_EQ(closing.wait_for(30s), std::future_status::ready);
    // Two gave up its turn without reading, so three starts at the byte one left.
    EXPECT_EQ(ReadN(three, 2), "yz");
    three.Close();
    seq.Close();
}

TEST(InputStreamSequencer, CloseIsBoundedAndAbortsTheWaitingTurns) {
    ScriptedInputStream wire("0123456789");
    // A bound of 300 on how long Close waits for open turns, short enough for the timing checks
    // below.
    InputStreamSequencer seq(wire, 300);
    KaPaxIo::InputStream_t one = seq.Create();
    KaPaxIo::InputStream_t two = seq.Create();
    EXPECT_EQ(ReadN(one, 1), "0");  // sub-stream 1 holds its turn and never closes
    // Returns the message number of the exception thrown by the aborted wait, or 0 if the read
    // ever succeeds.
    auto blocked = std::async(std::launch::async, [two]() -> int {
        try {
            ReadN(two, 1);
            return 0;
        } catch (const KaPaxIo::IOException_t& e) {
            return MessageNumber(e);
        }
    });
    // Two is already waiting behind one's held turn before Close starts.
    ASSERT_TRUE(StillBlocked(blocked, 50ms));
    auto closer = std::async(std::launch::async, [&seq] { seq.Close(); });
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(closer.wait_for(10s), std::future_status::ready) << "Close must return within its bound";
    // Close gives the held turn its time before aborting; one never closes, so Close returns only
    // when its bound runs out.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "it waits for the turns first";
    closer.get();
    ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready);
    // The aborted read of two ends with message number 104.
    EXPECT_EQ(blocked.get(), 104);
    EXPECT_EQ(wire.Impl().closes, 1);
    try {
        ReadN(two, 1);
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        // Once aborted, two reports itself closed on any later read.
        EXPECT_EQ(e.GetMessageList().Get(0).GetText(), "InputStreamSequencer: Substream is already closed.");
    }
    two.Close();
    one.Close();
}

TEST(InputStreamSequencer, CloseWaitsForTurnsThatFinishInTime) {
    ScriptedInputStream wire("ab");
    InputStreamSequencer seq(wire, 5000);
    KaPaxIo::InputStream_t one = seq.Create();
    KaPaxIo::InputStream_t two = seq.Create();
    std::atomic<int> order{0};
    int firstAt = -1, secondAt = -1;
    // t1 sleeps 100 ms, so its turn is still open when Close starts at 20 ms; t2 reads at once but
    // must wait for one's turn.
    std::thread t1([&, one]() mutable {
        std::this_thread::sleep_for(100ms);
        ReadN(one, 1);
        firstAt = order++;
        one.Close();
    });
    std::thread t2([&, two]() mutable {
        ReadN(two, 1);
        secondAt = order++;
        two.Close();
    });
    std::this_thread::sleep_for(20ms);
    seq.Close();
    EXPECT_EQ(order.load(), 2) << "Close returned only after both sub-streams were done";
    t1.join();
    t2.join();
    // One's byte was taken first even though t2 asked first.
    EXPECT_EQ(firstAt, 0);
    EXPECT_EQ(secondAt, 1);
}

TEST(InputStreamSequencer, ACloserHoldingAnEarlierTurnAbortsTheLaterOnesAtOnce) {
    ScriptedInputStream wire("abc");
    InputStreamSequencer seq(wire, 60000);
    KaPaxIo::InputStream_t one = seq.Create();
    KaPaxIo::InputStream_t two = seq.Create();
    // This read takes one's turn on this thread, so the Close below runs on the thread that holds
    // the turn.
    ReadN(one, 1);
    auto start = std::chrono::steady_clock::now();
    // Close cannot wait for a turn that comes after one held by its own thread, so it aborts the
    // later turns without using its 60000 bound.
    seq.Close();
    // Far below the 60 s a wait for the later turn would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    try {
        ReadN(two, 1);
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 104);
    }
    EXPECT_NO_THROW(two.Close()) << "closing an aborted sub-stream does not wait";
    one.Close();
}

// The owner that ends gives the turns up, whichever thread took the running one: a request
// abandoned part-way holds it with nobody left to pass it on.
TEST(InputStreamSequencer, AbandonWaitsForNoTurnTakenOnAnotherThread) {
    ScriptedInputStream wire("abcdef");
    InputStreamSequencer seq(wire, 60000);
    KaPaxIo::InputStream_t one = seq.Create();
    KaPaxIo::InputStream_t two = seq.Create();
    KaPaxIo::InputStream_t three = seq.Create();
    // The read takes one's turn on a worker thread that then ends, leaving the turn held with no
    // thread left to give it back.
    std::async(std::launch::async, [one] { ReadN(one, 1); }).get();
    const auto start = std::chrono::steady_clock::now();
    // Abandon is called before Close so that Close does not wait on the turn held by the ended
    // thread.
    seq->Abandon();
    seq.Close();
    // Far below the 60 s a wait for the abandoned turn would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    for (KaPaxIo::InputStream_t* later : {&two, &three}) {
        try {
            ReadN(*later, 1);
            FAIL();
        } catch (const KaPaxIo::IOException_t& e) {
            EXPECT_EQ(MessageNumber(e), 104);
        }
        EXPECT_NO_THROW(later->Close());
    }
    // After Abandon and Close, no new sub-stream can be made.
    EXPECT_THROW(seq.Create(), KaPaxIo::IOException_t);
    // The holder still lets its turn go when it is done.
    EXPECT_NO_THROW(one.Close());
}

TEST(InputStreamSequencer, ClosedThings) {
    ScriptedInputStream wire("abc");
    // No bound is given, so the default one applies.
    InputStreamSequencer seq(wire);
    KaPaxIo::InputStream_t one = seq.Create();
    one.Close();
    // A second Close of the same sub-stream is allowed.
    one.Close();
    try {
        ReadN(one, 1);
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 104);
    }
    // Available on a closed sub-stream throws, unlike the 0 it returns while waiting.
    EXPECT_THROW(one.Available(), KaPaxIo::IOException_t);
    EXPECT_EQ(wire.Impl().closes, 0) << "sub-streams never close the connection's stream";
    auto start = std::chrono::steady_clock::now();
    seq.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "no turn to wait for";
    EXPECT_EQ(wire.Impl().closes, 1);
    // A second Close of the sequencer does not close the wire again.
    seq.Close();
    EXPECT_EQ(wire.Impl().closes, 1);
    try {
        seq.Create();
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        // Create after Close fails with message number 30 and its own text, distinct from the 104
        // of a closed sub-stream.
        EXPECT_EQ(MessageNumber(e), 30);
        EXPECT_EQ(e.GetMessageList().Get(0).GetText(), "InputStreamSequencer is already closed.");
    }
}

TEST(InputStreamSequencer, EmptyHandle) {
    // A default-constructed handle has no sequencer behind it; Create and Close throw
    // IllegalStateError, not IOException.
    InputStreamSequencer seq;
    EXPECT_TRUE(seq.IsNull());
    try {
        seq.Create();
        FAIL();
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(e.GetMessageList().Get(0).GetText(),
                  "Unexpected null pointer encountered in InputStreamSequencer::Create().");
    }
    EXPECT_THROW(seq.Close(), KaPaxMsg::IllegalStateError_t);
}

TEST(InputStreamSequencer, InputCloseFailuresReachTheCaller) {
    // A stream whose Read reports the end at once and whose Close throws, so the failure can be
    // seen leaving the sequencer's Close.
    class FailingClose : public KaPaxIo::InputStreamImpl_t {
        int Read(char*, int) override { return -1; }
        void Close() override { throw KaPaxIo::IOException_t("close failed"); }
    };
    InputStreamSequencer seq{KaPaxIo::InputStream_t(new FailingClose)};
    EXPECT_THROW(seq.Close(), KaPaxIo::IOException_t);
}

// Both handles share one buffer and add none: what one has taken the other never sees,
// and the connection stream (which socket sets ask) counts what is left exactly.
TEST(InputStreamSequencer, BytesTakenThroughASubStreamAreGoneFromTheConnectionStream) {
    ScriptedInputStream wire("abcdefgh");
    KaPaxIo::BufferedInputStream_t buffered(wire, 64);
    InputStreamSequencer seq(buffered, 5000);
    KaPaxIo::InputStream_t sub = seq.Create();
    EXPECT_EQ(ReadN(sub, 2), "ab");
    // The sub-stream took 2 of the 8 bytes from the shared buffer, so the connection stream sees
    // 6.
    EXPECT_EQ(buffered.Available(), 6);
    EXPECT_EQ(buffered.Read(), 'c');
    // The 'c' read directly is gone for the sub-stream too, leaving 5.
    EXPECT_EQ(sub.Available(), 5);
    EXPECT_EQ(ReadN(sub, 2), "de");
    char buf[8];
    ASSERT_EQ(buffered.Read(buf, 1), 1);
    EXPECT_EQ(buf[0], 'f');
    EXPECT_EQ(ReadN(sub, 1), "g");
    // 8 minus the 2, 1, 2, 1 and 1 bytes taken in turn leaves 1.
    EXPECT_EQ(buffered.Available(), 1);
    sub.Close();
    // Closing the sub-stream leaves the last byte to the connection stream.
    EXPECT_EQ(ReadN(buffered, 8), "h");
    seq.Close();
}

// Records read in turn by many threads, a byte at a time and in blocks, each through
// its own sub-stream over one buffered connection: every record arrives whole, once,
// in its turn, and the connection stream is left exactly after the last one.
TEST(InputStreamSequencer, ThreadsTakingTurnsEachGetTheirRecordOnce) {
    constexpr int Threads = 6;
    constexpr int RecordsPerThread = 40;
    constexpr int RecordBytes = 37;
    constexpr int Records = Threads * RecordsPerThread;
    std::string wireText;
    for (int r = 0; r < Records; ++r) {
        // Pads "r:" with letters up to 37 bytes; the letter index is r plus the current size, so
        // record 0 becomes "0:" followed by c, d and so on.
        std::string record = std::to_string(r) + ":";
        while (record.size() < RecordBytes) record += static_cast<char>('a' + (r + record.size()) % 26);
        wireText += record;
    }
    // A trailer after the last record shows that no record read took bytes past its own.
    wireText += "END";
    // Pieces(wireText, 50) feeds the wire in pieces, so records cross both wire pieces and 64-byte
    // buffer fills.
    ScriptedInputStream wire(KaNuvTest::Pieces(wireText, 50));
    KaPaxIo::BufferedInputStream_t buffered(wire, 64);
    InputStreamSequencer seq(buffered, 30000);
    std::vector<KaPaxIo::InputStream_t> subs;
    // All 240 sub-streams are made up front on one thread, so their turns follow record order.
    for (int r = 0; r < Records; ++r) subs.push_back(seq.Create());

    std::vector<std::string> got(Records);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            // Thread t owns records t, t+6, t+12 and so on, so consecutive records are on
            // different threads and each must wait for the previous record's Close.
            for (int r = t; r < Records; r += Threads) {
                std::string& out = got[static_cast<size_t>(r)];
                // Even records are read a byte at a time; odd ones are read in blocks that ask
                // only for what the record still needs.
                if (r % 2 == 0) {
                    out = ReadN(subs[static_cast<size_t>(r)], RecordBytes);
                } else {
                    char buf[RecordBytes];
                    while (out.size() < RecordBytes) {
                        const int n =
                            subs[static_cast<size_t>(r)].Read(buf, RecordBytes - static_cast<int>(out.size()));
                        // A negative count ends the loop, and the comparison below then reports
                        // the short record.
                        if (n < 0) break;
                        out.append(buf, static_cast<size_t>(n));
                    }
                }
                // Close passes the turn to the next record; skipping it would stall every later
                // thread.
                subs[static_cast<size_t>(r)].Close();
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int r = 0; r < Records; ++r)
        EXPECT_EQ(got[static_cast<size_t>(r)], wireText.substr(static_cast<size_t>(r) * RecordBytes, RecordBytes)) << r;
    // After 240 records of 37 bytes, exactly "END" remains.
    EXPECT_EQ(ReadN(buffered, 10), "END");
    seq.Close();
}

TEST(InputStreamSequencer, DroppingASubStreamReleasesItsTurn) {
    ScriptedInputStream wire("ab");
    InputStreamSequencer seq(wire, 5000);
    KaPaxIo::InputStream_t two;
    {
        KaPaxIo::InputStream_t one = seq.Create();
        two = seq.Create();
        // One leaves scope without being closed; its handle going away must hand the turn to two.
        ReadN(one, 1);
    }
    EXPECT_EQ(ReadN(two, 1), "b");
    // Dropping two's last handle releases its turn before the sequencer closes.
    two = KaPaxIo::InputStream_t();
    seq.Close();
}

}  // namespace
