// Fuzz target for the SAX parser: the input is a document in UTF-8 bytes, decoded by a
// reader as on the SOAP path. Every parse ends normally or in SAXException_t, and the
// events it delivers are consistent: texts zero-terminated, elements and prefix mappings
// balanced, nesting within the cap.
#include <cstddef>
#include <cstdint>
#include <vector>
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/InputStreamReader_t.h"
#include "KaPaxXml/SAX/DefaultHandler_t.h"
#include "KaPaxXml/SAXParser_t.h"
#include "fuzz/FuzzCheck.h"

namespace FuzzXmlParse_ns {

using KaPaxXml::SAX::Attributes_i;

// Walks the text to its terminating zero, so every text given to a callback must be non-null and
// zero-terminated. Callers use the count or ignore it.
int Length(const unsigned short* text) {
    KANUV_FUZZ_CHECK(text != nullptr);
    int n = 0;
    while (text[n]) ++n;
    return n;
}

// depth_ and mappings_ are counters shared by all callbacks: each start raises one and its end
// lowers it.
class Checker : public KaPaxXml::SAX::DefaultHandler_t {
public:
    void StartPrefixMapping(const unsigned short* prefix, const unsigned short* uri) override {
        Length(prefix);
        Length(uri);
        ++mappings_;
    }
    void EndPrefixMapping(const unsigned short* prefix) override {
        Length(prefix);
        // An end without an earlier start drives the counter below zero.
        KANUV_FUZZ_CHECK(--mappings_ >= 0);
    }
    void StartElement(const unsigned short* uri, const unsigned short* localName, const unsigned short* qName,
                      const Attributes_i& atts) override {
        Length(uri);
        const int local = Length(localName);
        // The local name can't be empty, and a prefixed qualified name holds it, so the qualified
        // name is at least as long.
        KANUV_FUZZ_CHECK(local > 0 && Length(qName) >= local);
        KANUV_FUZZ_CHECK(atts.GetLength() <= KaPaxXml::ParserOptions_t::DefaultMaxAttributesPerElement);
        for (int i = 0; i < atts.GetLength(); ++i) {
            Length(atts.GetQName(i));
            Length(atts.GetLocalName(i));
            Length(atts.GetURI(i));
            Length(atts.GetValue(i));
            // Every attribute's type text must be exactly five units long.
            KANUV_FUZZ_CHECK(Length(atts.GetType(i)) == 5);
        }
        // Asking for the name one past the last attribute must give null.
        KANUV_FUZZ_CHECK(atts.GetQName(atts.GetLength()) == nullptr);
        KANUV_FUZZ_CHECK(++depth_ <= KaPaxXml::ParserOptions_t::DefaultMaxDepthLevels);
    }
    void EndElement(const unsigned short* uri, const unsigned short* localName, const unsigned short* qName) override {
        Length(uri);
        Length(localName);
        Length(qName);
        KANUV_FUZZ_CHECK(--depth_ >= 0);
    }
    void Characters(const unsigned short* ch, int start, int length) override {
        // The slice must be non-empty and followed by a zero at start + length, and text may only
        // come inside an element.
        KANUV_FUZZ_CHECK(start >= 0 && length > 0 && ch[start + length] == 0);
        KANUV_FUZZ_CHECK(depth_ > 0);
    }
    void EndDocument() override {
        KANUV_FUZZ_CHECK(depth_ == 0 && mappings_ == 0);
        ended_ = true;
    }
    bool ended_ = false;

private:
    int depth_ = 0;
    int mappings_ = 0;
};

}  // namespace FuzzXmlParse_ns

int FuzzXmlParse(const uint8_t* data, size_t size) {
    using namespace FuzzXmlParse_ns;
    KaPaxIo::InputStreamReader_t reader(
        KaPaxIo::CharArrayInputStream_t(reinterpret_cast<const char*>(data), static_cast<int>(size)), "UTF-8");
    Checker checker;
    KaPaxXml::SAXParser_t parser;
    parser.SetContentHandler(&checker);
    // ended_ is set only by EndDocument. A parse that returns must have delivered it, and one that
    // throws must not.
    try {
        parser.Parse(KaPaxXml::InputSource_t(reader));
        KANUV_FUZZ_CHECK(checker.ended_);
    } catch (const KaPaxXml::SAX::SAXException_t&) {
        KANUV_FUZZ_CHECK(!checker.ended_);
    }
    return 0;
}
