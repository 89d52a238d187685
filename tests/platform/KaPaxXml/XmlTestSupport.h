// Shared by the XML tests: a reader that hands out UTF-16 text in pieces cut at chosen
// offsets, and a content handler that records the events as readable lines, with the
// texts of adjacent Characters calls merged.
#pragma once
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include "KaPaxIo/Reader_t.h"
#include "KaPaxStr/Utf.h"
#include "KaPaxXml/SAX/DefaultHandler_t.h"
#include "KaPaxXml/XMLReader_t.h"

namespace XmlTest {

// Tests write their documents as UTF-8 literals, and this turns them into the UTF-16 units the
// readers hand to the parser.
inline std::u16string U16(const std::string& utf8) { return KaPaxStr::Utf8ToUtf16(utf8); }

// The length is found by scanning to the first zero unit, so `text` must be zero-terminated. A
// null pointer prints as "<null>", so an event line shows a missing name instead of failing.
inline std::string U8(const unsigned short* text) {
    return text ? KaPaxStr::Utf16ToUtf8(
                      text,
                      static_cast<int>(std::char_traits<char16_t>::length(reinterpret_cast<const char16_t*>(text))))
                : std::string("<null>");
}

// Serves an in-memory UTF-16 text so that a test chooses where each read ends. A read stops at the
// next cut, at the caller's `length` or after `piece` units, whichever comes first, and that puts
// read boundaries inside a token.
class PiecesReaderImpl_t : public KaPaxIo::ReaderImpl_t {
public:
    // A read never crosses one of `cuts`; `piece` > 0 also ends a read after that many units.
    PiecesReaderImpl_t(std::u16string text, std::vector<size_t> cuts, size_t piece = 0)
        : text_(std::move(text)), cuts_(std::move(cuts)), piece_(piece) {
        // The text's size is added as the last cut, so for any `pos_` below the size the search at
        // the read always finds an element to dereference. For example, cuts {3} over 10 units
        // become {3, 10}.
        cuts_.push_back(text_.size());
        // `upper_bound` needs ascending cuts, and callers may pass them in any order. A duplicate
        // cut, a cut of 0, or a cut beyond the end is harmless, because the text's size is found
        // first.
        std::sort(cuts_.begin(), cuts_.end());
    }
    int Read(unsigned short* buffer, int length) override {
        // -1 tells the parser that the text is exhausted.
        if (pos_ >= text_.size()) return -1;
        // The first cut strictly greater than `pos_` is taken, so a cut just reached is passed
        // over and the read moves on. For example, text of 10 units with cuts {0, 3} gives reads
        // of 3 and then 7.
        size_t end = *std::upper_bound(cuts_.begin(), cuts_.end(), pos_);
        end = std::min(end, pos_ + static_cast<size_t>(length));
        if (piece_ > 0) end = std::min(end, pos_ + piece_);
        // Copying by `sizeof(unsigned short)` relies on `char16_t` and `unsigned short` having the
        // same two-byte size.
        std::memcpy(buffer, text_.data() + pos_, (end - pos_) * sizeof(unsigned short));
        const int n = static_cast<int>(end - pos_);
        pos_ = end;
        return n;
    }

private:
    std::u16string text_;
    std::vector<size_t> cuts_;
    size_t piece_;
    size_t pos_ = 0;
};

// The text is copied into the implementation, which `Reader_t` receives as a heap pointer.
inline KaPaxIo::Reader_t ReaderOf(const std::u16string& text, std::vector<size_t> cuts = {}, size_t piece = 0) {
    return KaPaxIo::Reader_t(new PiecesReaderImpl_t(text, std::move(cuts), piece));
}

// Hands out `head`, then `count` units of 'x' made as they are read, then `tail`, in reads of
// at most `piece` units, and counts the units it served.
class LongTokenImpl : public KaPaxIo::ReaderImpl_t {
public:
    LongTokenImpl(std::string head, size_t count, std::string tail, size_t piece)
        : head_(std::move(head)), tail_(std::move(tail)), count_(count), piece_(piece) {}
    int Read(unsigned short* buffer, int length) override {
        const size_t total = head_.size() + count_ + tail_.size();
        if (served_ >= total) return -1;
        // `piece` also limits a read when the parser asks for more, so a small `piece` makes the
        // parser go round its read loop many times.
        const size_t n = std::min({static_cast<size_t>(length), piece_, total - served_});
        for (size_t i = 0; i < n; ++i, ++served_) {
            const size_t at = served_;
            // Each unit is made from its position, so the long middle run of 'x' is never stored.
            // Head and tail bytes go through `unsigned char`, so a byte above 127 becomes a unit
            // from 128 to 255 rather than a sign-extended value.
            buffer[i] = static_cast<unsigned char>(at < head_.size()            ? head_[at]
                                                   : at < head_.size() + count_ ? 'x'
                                                                                : tail_[at - head_.size() - count_]);
        }
        return static_cast<int>(n);
    }
    // Shows how far into the token the parser read before it stopped.
    size_t Served() const { return served_; }

private:
    std::string head_, tail_;
    size_t count_, piece_;
    size_t served_ = 0;
};

// Turns each SAX event into one readable line in `events`, so that a test compares a parse with a
// list of strings.
class Recorder_t : public KaPaxXml::SAX::DefaultHandler_t {
public:
    std::vector<std::string> events;
    // Set when a `Characters` buffer has no zero unit right after the reported range; `Events`
    // reports it as a line of its own.
    bool unterminatedText = false;

    void StartDocument() override { events.push_back("start"); }
    void EndDocument() override { events.push_back("end"); }
    void StartPrefixMapping(const unsigned short* prefix, const unsigned short* uri) override {
        events.push_back("map " + U8(prefix) + "=" + U8(uri));
    }
    void EndPrefixMapping(const unsigned short* prefix) override { events.push_back("unmap " + U8(prefix)); }
    void StartElement(const unsigned short* uri, const unsigned short* localName, const unsigned short* qName,
                      const KaPaxXml::SAX::Attributes_i& atts) override {
        std::string e = "<" + U8(qName) + " {" + U8(uri) + "}" + U8(localName);
        for (int i = 0; i < atts.GetLength(); ++i)
            e += " " + U8(atts.GetQName(i)) + "({" + U8(atts.GetURI(i)) + "}" + U8(atts.GetLocalName(i)) +
                 ")=" + U8(atts.GetValue(i)) + ":" + U8(atts.GetType(i));
        // Asks for attribute index `GetLength()` and index -1, and expects null from both.
        // Anything else marks the element line, so the comparison fails visibly.
        if (atts.GetQName(atts.GetLength()) != nullptr || atts.GetValue(-1) != nullptr) e += " !out-of-range";
        events.push_back(e);
    }
    void EndElement(const unsigned short* uri, const unsigned short* localName, const unsigned short* qName) override {
        events.push_back("</" + U8(qName) + " {" + U8(uri) + "}" + U8(localName));
    }
    void Characters(const unsigned short* ch, int start, int length) override {
        // Reads the unit just past the range, which relies on the parser placing a terminator
        // there.
        if (ch[start + length] != 0) unterminatedText = true;
        const std::string text = KaPaxStr::Utf16ToUtf8(ch + start, length);
        // Adjacent text is merged, so the event list does not depend on how the parser splits
        // character data across reads or buffers.
        if (!events.empty() && events.back().starts_with("text "))
            events.back() += text;
        else
            events.push_back("text " + text);
    }
    void ProcessingInstruction(const unsigned short* target, const unsigned short* data) override {
        events.push_back("pi " + U8(target) + " " + U8(data));
    }
};

// The events of one parse; a failure becomes the last line "error".
inline std::vector<std::string> Events(const KaPaxIo::Reader_t& reader) {
    Recorder_t r;
    KaPaxXml::XMLReader_t parser;
    parser.SetContentHandler(&r);
    try {
        parser.Parse(KaPaxXml::InputSource_t(reader));
    } catch (const KaPaxXml::SAX::SAXException_t&) {
        r.events.push_back("error");
    }
    // Appended after any "error" line, so a truncated parse can also show the missing terminator.
    if (r.unterminatedText) r.events.push_back("unterminated text");
    return r.events;
}

}  // namespace XmlTest
