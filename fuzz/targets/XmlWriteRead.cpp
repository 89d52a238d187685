// Fuzz target for XmlWriter_t: names and texts taken from the input are written as a small
// document (root with a namespace declaration, an attribute and text, one child with
// text), which the writer must refuse or write so that the SAX parser reads every name
// and text back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/InputStreamReader_t.h"
#include "KaPaxStr/Utf.h"
#include "KaPaxXml/SAX/DefaultHandler_t.h"
#include "KaPaxXml/SAXParser_t.h"
#include "KaPaxXml/XmlWriter_t.h"
#include "fuzz/FuzzCheck.h"

namespace FuzzXmlWriteRead_ns {

std::string U8(const unsigned short* t) {
    int n = 0;
    while (t[n]) ++n;
    return KaPaxStr::Utf16ToUtf8(t, n);
}

struct Element {
    std::string qName, uri, attributeName, attributeValue, text;
};

class Reader : public KaPaxXml::SAX::DefaultHandler_t {
public:
    void StartElement(const unsigned short* uri, const unsigned short*, const unsigned short* qName,
                      const KaPaxXml::SAX::Attributes_i& atts) override {
        Element e{U8(qName), U8(uri), "", "", ""};
        if (atts.GetLength() > 0) {
            e.attributeName = U8(atts.GetQName(0));
            e.attributeValue = U8(atts.GetValue(0));
        }
        KANUV_FUZZ_CHECK(atts.GetLength() <= 1);
        elements.push_back(e);
        open.push_back(elements.size() - 1);
    }
    void EndElement(const unsigned short*, const unsigned short*, const unsigned short*) override { open.pop_back(); }
    void Characters(const unsigned short* ch, int start, int length) override {
        elements[open.back()].text += KaPaxStr::Utf16ToUtf8(ch + start, length);
    }
    std::vector<Element> elements;
    std::vector<size_t> open;
};

std::string_view PrefixOf(std::string_view q) {
    const size_t c = q.find(':');
    return c == std::string_view::npos ? std::string_view() : q.substr(0, c);
}

}  // namespace FuzzXmlWriteRead_ns

int FuzzXmlWriteRead(const uint8_t* data, size_t size) {
    using namespace FuzzXmlWriteRead_ns;
    if (size < 1) return 0;
    const int indent = data[0] & 3;
    // Fields separated by NUL bytes: root, child, attribute name, attribute value, root
    // text, child text, prefix, namespace URI.
    std::vector<std::string> f;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    for (size_t i = 0; i < 8; ++i) {
        const size_t nul = rest.find('\0');
        f.emplace_back(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    const std::string &root = f[0], &child = f[1], &attr = f[2], &value = f[3], &text = f[4], &childText = f[5],
                      &prefix = f[6], &uri = f[7];
    // Binding the prefixes in use is the caller's part: skip names with an undeclared one.
    for (const std::string* q : {&root, &child, &attr}) {
        const std::string_view p = PrefixOf(*q);
        if (!p.empty() && p != prefix && !(p == "xml" && q == &attr)) return 0;
    }
    const bool declare = !prefix.empty() || !uri.empty();

    KaPaxIo::CharArrayOutputStream_t out;
    try {
        KaPaxXml::XmlWriter_t w(out, KaPaxXml::XmlWriter_t::Options_t().XmlDecl(indent & 1).Indent(indent));
        w.OpenTag(KaPaxStr::String_t(root));
        if (declare) w.Namespace(KaPaxStr::String_t(prefix), KaPaxStr::String_t(uri));
        if (!attr.empty()) w.Attribute(KaPaxStr::String_t(attr), KaPaxStr::String_t(value));
        w.Data(KaPaxStr::String_t(text));
        w.OpenTag(KaPaxStr::String_t(child));
        w.Data(KaPaxStr::String_t(childText));
        w.Close();
    } catch (const KaPaxMsg::IllegalArgumentError_t&) {
        return 0;
    }

    const std::string bytes = out.ToCharArray().ToStdString();
    KaPaxIo::InputStreamReader_t reader(KaPaxIo::CharArrayInputStream_t(bytes.data(), static_cast<int>(bytes.size())),
                                        "UTF-8");
    Reader r;
    KaPaxXml::SAXParser_t parser;
    parser.SetContentHandler(&r);
    parser.Parse(KaPaxXml::InputSource_t(reader));  // a SAXException_t here is a finding
    KANUV_FUZZ_CHECK(r.elements.size() == 2);
    const Element &a = r.elements[0], &b = r.elements[1];
    KANUV_FUZZ_CHECK(a.qName == root && b.qName == child);
    KANUV_FUZZ_CHECK(a.attributeName == attr && a.attributeValue == (attr.empty() ? std::string() : value));
    // Indentation may add whitespace to a root without text of its own.
    KANUV_FUZZ_CHECK(a.text == text ||
                     (text.empty() && indent > 0 && a.text.find_first_not_of(" \n") == std::string::npos));
    KANUV_FUZZ_CHECK(b.text == childText);
    if (declare && PrefixOf(root) == prefix) KANUV_FUZZ_CHECK(a.uri == uri);
    return 0;
}
