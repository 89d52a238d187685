/*
 * Tests line reading over a UTF-8 decoding reader and over a UTF-16 array reader, with buffers of
 * 1 and 2 characters so that lines and multibyte characters cross buffer edges.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "KaPaxIo/BufferedReader_t.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/InputStreamReader_t.h"
#include "KaPaxIo/UTF16CharArrayReader_t.h"

using namespace KaPaxIo;

TEST(BufferedReader, ReadLineCases) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // Both "\n" and "\r\n" end a line. A final "\n" adds no empty line, a text without a final
    // terminator still yields its last line, and a lone trailing "\r" stays part of the line.
    const Case cases[] = {
        {"", {}},
        {"one\ntwo\r\nthree", {"one", "two", "three"}},
        {"\xC3\xA9t\xC3\xA9\n\n", {"\xC3\xA9t\xC3\xA9", ""}},
        {"a\r", {"a\r"}},
    };
    for (const auto& c : cases) {
        for (int size : {1, 2, 8192}) {
            BufferedReader_t r(InputStreamReader_t(CharArrayInputStream_t(c.text), "UTF-8"), size);
            std::vector<std::string> got;
            // EOFException_t marks the end, and the turn limit stops a reader that never ends.
            for (int i = 0; i < 100; ++i) {
                try {
                    got.push_back(r.ReadLine().ToStdString());
                } catch (const EOFException_t&) {
                    break;
                }
            }
            EXPECT_EQ(got, c.lines) << c.text << " size " << size;
        }
    }
}

TEST(BufferedReader, MixesReadsAndLines) {
    BufferedReader_t r(UTF16CharArrayReader_t(KaPaxArray::UTF16CharArray_t("xy\nz")), 2);
    EXPECT_EQ(r.Read(), 'x');
    // A Read before ReadLine leaves the rest of the line, "y", for the line call.
    EXPECT_EQ(r.ReadLine(), "y");
    EXPECT_EQ(r.ReadLine(), "z");
    EXPECT_THROW(r.ReadLine(), EOFException_t);
    EXPECT_EQ(r.Read(), -1);
}
