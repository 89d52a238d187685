/*
 * Writes an XML document as UTF-8 text, call by call, to either a character writer or a byte
 * stream, refusing names and text that XML 1.0 cannot carry. Calls go OpenTag, then Namespace and
 * Attribute while that start tag is unfinished, then Data and nested OpenTag/CloseTag pairs, and
 * finally Close. State_t holds the stack of open elements and the flags that enforce this order
 * and allow a single root element. Output gathers in a UTF-8 buffer that is handed on once it
 * reaches FlushBytes, converted to UTF-16 when the target is a Writer_t. After Close, every
 * operation but Close itself throws.
 */
#include "KaPaxXml/XmlWriter_t.h"
#include <expat.h>
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxStr/Utf.h"

namespace KaPaxXml {

namespace {

// Output gathered before it is handed to the target.
constexpr size_t FlushBytes = 8192;
// The two reserved namespace names that Namespace checks prefixes against.
constexpr std::string_view XmlNamespaceUri = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view XmlnsNamespaceUri = "http://www.w3.org/2000/xmlns/";

// Every refusal is an IllegalArgumentError_t whose message names the public operation, so callers
// see which call was rejected.
[[noreturn]] void Refuse(const char* operation, const std::string& what) {
    throw KaPaxMsg::IllegalArgumentError_t(("XmlWriter_t::" + std::string(operation) + ": " + what).c_str());
}

// At least four hex digits, so a tab prints as U+0009 and the largest code point as U+10FFFF.
std::string Hex(char32_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

// Decodes the code point at s[i] (advancing i), refusing what XML 1.0 cannot carry.
char32_t NextChar(std::string_view s, size_t& i, const char* operation) {
    // Lead bytes C0, C1 and F5 to FF never start valid UTF-8 and fall to the refusal below, as
    // does a stray continuation byte.
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    size_t extra;
    if (b < 0x80) {
        c = b;
        extra = 0;
    } else if (b >= 0xC2 && b < 0xE0) {
        c = b & 0x1F;
        extra = 1;
    } else if (b >= 0xE0 && b < 0xF0) {
        c = b & 0x0F;
        extra = 2;
    } else if (b >= 0xF0 && b < 0xF5) {
        c = b & 0x07;
        extra = 3;
    } else {
        Refuse(operation, "the text is not valid UTF-8");
    }
    // The last continuation byte sits at i + extra, so it must be below the size; a lone lead byte
    // at the end is refused.
    if (i + extra >= s.size()) Refuse(operation, "the text is not valid UTF-8");
    for (size_t k = 1; k <= extra; ++k) {
        const auto t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80) Refuse(operation, "the text is not valid UTF-8");
        c = (c << 6) | (t & 0x3F);
    }
    // Refuses overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes require.
    static constexpr char32_t Smallest[] = {0, 0x80, 0x800, 0x10000};
    if (c < Smallest[extra] || c > 0x10FFFF) Refuse(operation, "the text is not valid UTF-8");
    i += extra + 1;
    if (c >= 0xD800 && c <= 0xDFFF) Refuse(operation, "the text holds a lone surrogate (" + Hex(c) + ")");
    // Of the controls below 0x20, only tab, line feed and carriage return are XML characters.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF)
        Refuse(operation, "the text holds " + Hex(c) + ", which XML 1.0 cannot carry");
    return c;
}

// The apostrophe counts as plain because attribute values are always quoted with double quotes.
bool IsPlainAscii(char c) { return c >= 0x20 && c < 0x7F && c != '&' && c != '<' && c != '>' && c != '"'; }

// Appends `text` escaped so that it reads back unchanged: in text content a raw carriage
// return would become a line feed, in an attribute value every whitespace character
// would become a space.
void AppendEscaped(std::string& out, std::string_view text, bool attribute, const char* operation) {
    size_t i = 0;
    while (i < text.size()) {
        // Printable ASCII but the markup characters needs neither a check nor an escape: it
        // goes in runs (a Base64 argument of megabytes is one), not a character at a time.
        size_t run = i;
        while (run < text.size() && IsPlainAscii(text[run])) ++run;
        if (run > i) {
            out.append(text.substr(i, run - i));
            i = run;
            continue;
        }
        // at marks where the character began, so the default case can copy its original bytes
        // unchanged.
        const size_t at = i;
        const char32_t c = NextChar(text, i, operation);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            // A raw '>' is harmless inside a quoted attribute value, so only text content escapes
            // it.
            case '>': attribute ? out += '>' : out += "&gt;"; break;
            case '"': attribute ? out += "&quot;" : out += '"'; break;
            case '\r': out += "&#13;"; break;
            case '\n': attribute ? out += "&#10;" : out += '\n'; break;
            case '\t': attribute ? out += "&#9;" : out += '\t'; break;
            default: out.append(text.substr(at, i - at));
        }
    }
}

bool IsAsciiNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsAsciiNameChar(char c) { return IsAsciiNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Asks expat, the parser that reads the document back, whether a name with characters
// beyond ASCII is a name: its tables are those of the edition of XML 1.0 it reads.
bool ExpatAcceptsName(std::string_view name) {
    // A plain parser without namespace processing; callers pass only colon-free parts.
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (!p) throw KaPaxMsg::RuntimeException_t("XmlWriter_t: out of memory");
    std::string doc;
    // Room for '<', the name and "/>".
    doc.reserve(name.size() + 3);
    doc.append(1, '<').append(name).append("/>");
    const bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok;
}

// A name without a colon.
bool IsNCName(std::string_view name, const char* operation) {
    // An empty part, such as the prefix of ":a", is never a name.
    if (name.empty()) return false;
    bool beyondAscii = false;
    for (size_t i = 0; i < name.size();) {
        const char c = name[i];
        // Non-ASCII bytes are decoded only to validate the UTF-8, which throws rather than
        // returning false; expat then judges the whole name.
        if (static_cast<unsigned char>(c) >= 0x80) {
            NextChar(name, i, operation);
            beyondAscii = true;
            continue;
        }
        if (i == 0 ? !IsAsciiNameStart(c) : !IsAsciiNameChar(c)) return false;
        ++i;
    }
    return !beyondAscii || ExpatAcceptsName(name);
}

std::string_view PrefixOf(std::string_view qName) {
    const size_t colon = qName.find(':');
    return colon == std::string_view::npos ? std::string_view() : qName.substr(0, colon);
}

// prefix ":" local or local, both NCNames; the "xmlns" prefix belongs to declarations.
void CheckQName(std::string_view name, const char* operation) {
    // Only the first colon splits, so in "a:b:c" the local part "b:c" fails on its colon.
    const size_t colon = name.find(':');
    const bool ok = colon == std::string_view::npos
                        ? IsNCName(name, operation)
                        : IsNCName(name.substr(0, colon), operation) && IsNCName(name.substr(colon + 1), operation);
    if (!ok) Refuse(operation, "\"" + std::string(name) + "\" is not an XML name");
    if (PrefixOf(name) == "xmlns") Refuse(operation, "the prefix xmlns is reserved for namespace declarations");
}

}  // namespace

XmlWriter_t::Options_t& XmlWriter_t::Options_t::Indent(int columns) {
    // Checked here so an out-of-range indent is refused when the options are built; the reference
    // return allows chaining.
    if (columns < 0 || columns > MaxIndentColumns)
        throw KaPaxMsg::IllegalArgumentError_t(("XmlWriter_t::Options_t::Indent: " + std::to_string(columns) +
                                                " is outside 0.." + std::to_string(MaxIndentColumns))
                                                   .c_str());
    indent_ = columns;
    return *this;
}

struct XmlWriter_t::State_t {
    struct Open_t {
        std::string name;
        bool hasChildren = false;
        bool hasText = false;
    };

    State_t(const Options_t& o) : options(o) {}

    // FlushIfFull runs only at the end of an operation, so each flush hands on whole appended
    // pieces rather than splitting a character.
    void Flush() {
        if (out.empty()) return;
        if (toStream) {
            stream.Write(out.data(), static_cast<int>(out.size()));
        } else {
            const std::u16string text = KaPaxStr::Utf8ToUtf16(out);
            writer.Write(reinterpret_cast<const unsigned short*>(text.data()), static_cast<int>(text.size()));
        }
        out.clear();
    }
    void FlushIfFull() {
        if (out.size() >= FlushBytes) Flush();
    }
    void CheckOpen(const char* operation) const {
        if (closed)
            throw KaPaxMsg::IllegalStateError_t(
                ("XmlWriter_t::" + std::string(operation) + ": the writer is closed").c_str());
    }
    // Attributes and declarations are written only while the start tag is unfinished.
    void CheckInStartTag(const char* operation) const {
        CheckOpen(operation);
        if (!inStartTag)
            throw KaPaxMsg::IllegalStateError_t(
                ("XmlWriter_t::" + std::string(operation) + ": no element just opened (call OpenTag first)").c_str());
    }
    void EndStartTag() {
        if (inStartTag) out += '>';
        inStartTag = false;
    }
    // The level is the nesting depth; with indent 2, level 3 gives six spaces.
    void NewLine(size_t level) {
        if (options.GetIndent() == 0) return;
        out += '\n';
        out.append(level * static_cast<size_t>(options.GetIndent()), ' ');
    }
    // Duplicates are compared as written, so two different qualified names are never treated as
    // one.
    void AddUnique(std::vector<std::string>& seen, std::string_view name, const char* operation, const char* what) {
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
            Refuse(operation, std::string(what) + " \"" + std::string(name) + "\" is already on this element");
        seen.emplace_back(name);
    }

    Options_t options;
    // Selects which of writer and stream is used; only that one is ever set.
    bool toStream = false;
    KaPaxIo::Writer_t writer;
    KaPaxIo::OutputStream_t stream;
    std::string out;  // UTF-8, not yet handed on
    std::vector<Open_t> open;
    bool inStartTag = false;
    // Set by the first OpenTag, once the XML declaration has been decided.
    bool started = false;
    // Once the root element has closed, no further element may be opened.
    bool rootDone = false;
    bool closed = false;
    // Both lists cover only the element whose start tag is unfinished and are cleared by each
    // OpenTag.
    std::vector<std::string> attributeNames;
    std::vector<std::string> prefixes;
};

XmlWriter_t::XmlWriter_t(const KaPaxIo::Writer_t& out, const Options_t& options)
    : state_(std::make_unique<State_t>(options)) {
    if (out.IsNull()) throw KaPaxMsg::IllegalArgumentError_t("XmlWriter_t: the writer is empty");
    state_->writer = out;
}

XmlWriter_t::XmlWriter_t(const KaPaxIo::OutputStream_t& out, const Options_t& options)
    : state_(std::make_unique<State_t>(options)) {
    if (out.IsNull()) throw KaPaxMsg::IllegalArgumentError_t("XmlWriter_t: the stream is empty");
    state_->stream = out;
    state_->toStream = true;
}

XmlWriter_t::XmlWriter_t(const KaPaxIo::Writer_t& out) : XmlWriter_t(out, Options_t()) {}

XmlWriter_t::XmlWriter_t(const KaPaxIo::OutputStream_t& out) : XmlWriter_t(out, Options_t()) {}

// Hands on buffered output if Close was never called, but neither closes open elements nor flushes
// the target; exceptions are swallowed because a destructor must not throw.
XmlWriter_t::~XmlWriter_t() {
    try {
        if (!state_->closed) state_->Flush();
    } catch (...) {
    }
}

void XmlWriter_t::OpenTag(const KaPaxStr::String_t& name) const {
    State_t& s = *state_;
    s.CheckOpen("OpenTag");
    CheckQName(name.View(), "OpenTag");
    if (s.rootDone) throw KaPaxMsg::IllegalStateError_t("XmlWriter_t::OpenTag: the root element is already closed");
    if (!s.started) {
        s.started = true;
        if (s.options.GetXmlDecl()) {
            // Only the byte stream, which receives UTF-8 bytes, gets an encoding in the
            // declaration.
            s.out += s.toStream ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" : "<?xml version=\"1.0\"?>";
            if (s.options.GetIndent() > 0) s.out += '\n';
        }
    }
    s.EndStartTag();
    // The parent is at depth open.size(), so a child of the root is indented by one level.
    if (!s.open.empty()) {
        State_t::Open_t& parent = s.open.back();
        // Whitespace inside an element that holds text would change its text.
        if (!parent.hasText) s.NewLine(s.open.size());
        parent.hasChildren = true;
    }
    s.out += '<';
    s.out += name.View();
    s.open.push_back({name.Std()});
    // Leaves the start tag open so that Namespace and Attribute may follow.
    s.inStartTag = true;
    s.attributeNames.clear();
    s.prefixes.clear();
}

void XmlWriter_t::Namespace(const KaPaxStr::String_t& prefix, const KaPaxStr::String_t& uri) const {
    State_t& s = *state_;
    s.CheckInStartTag("Namespace");
    const std::string_view p = prefix.View();
    const std::string_view u = uri.View();
    // An empty prefix declares the default namespace, written as xmlns="uri".
    if (!p.empty() && !IsNCName(p, "Namespace")) Refuse("Namespace", "\"" + std::string(p) + "\" is not an XML name");
    if (p == "xmlns" || u == XmlnsNamespaceUri) Refuse("Namespace", "the xmlns prefix and namespace are reserved");
    // Declaring the xml prefix is allowed only with its own namespace, and that namespace only
    // with that prefix.
    if ((p == "xml") != (u == XmlNamespaceUri))
        Refuse("Namespace", "the xml prefix and the XML namespace belong only to each other");
    // Only the default namespace may be undeclared with an empty URI.
    if (!p.empty() && u.empty()) Refuse("Namespace", "a prefix cannot be bound to the empty namespace");
    std::string text = p.empty() ? " xmlns=\"" : " xmlns:" + std::string(p) + "=\"";
    AppendEscaped(text, u, true, "Namespace");
    text += '"';
    // Recorded after escaping, so a refused URI leaves neither a recorded prefix nor partial
    // output.
    s.AddUnique(s.prefixes, p, "Namespace", "the namespace declaration of");
    s.out += text;
}

void XmlWriter_t::Attribute(const KaPaxStr::String_t& name, const KaPaxStr::String_t& value) const {
    State_t& s = *state_;
    s.CheckInStartTag("Attribute");
    CheckQName(name.View(), "Attribute");
    // A prefixed xmlns name was already refused by CheckQName; this covers the bare one.
    if (name.View() == "xmlns") Refuse("Attribute", "namespace declarations are written with Namespace");
    // Escaped into a scratch text first, so that a refused value leaves no half attribute.
    std::string text = " " + name.Std() + "=\"";
    AppendEscaped(text, value.View(), true, "Attribute");
    text += '"';
    s.AddUnique(s.attributeNames, name.View(), "Attribute", "the attribute");
    s.out += text;
    s.FlushIfFull();
}

void XmlWriter_t::Data(const KaPaxStr::String_t& text) const {
    State_t& s = *state_;
    s.CheckOpen("Data");
    if (s.open.empty()) throw KaPaxMsg::IllegalStateError_t("XmlWriter_t::Data: text outside the root element");
    // Returning before EndStartTag keeps an element with only empty text eligible for the short
    // form <a/>.
    if (text.IsEmpty()) return;
    std::string escaped;
    // Escaped before the start tag is finished, so a refused text leaves the writer's state
    // unchanged.
    AppendEscaped(escaped, text.View(), false, "Data");
    s.EndStartTag();
    s.out += escaped;
    // From now on, no indentation is written inside this element, neither before later children
    // nor before its end tag.
    s.open.back().hasText = true;
    s.FlushIfFull();
}

void XmlWriter_t::CloseTag() const {
    State_t& s = *state_;
    s.CheckOpen("CloseTag");
    if (s.open.empty()) throw KaPaxMsg::IllegalStateError_t("XmlWriter_t::CloseTag: no element is open");
    const State_t::Open_t& top = s.open.back();
    // An element with nothing inside is written as <name/>.
    if (s.inStartTag) {
        s.out += "/>";
        s.inStartTag = false;
    } else {
        // With indent 2, <a> holding only <b/> ends as "<a>", a new line, "  <b/>", a new line,
        // then "</a>".
        if (top.hasChildren && !top.hasText) s.NewLine(s.open.size() - 1);
        s.out += "</";
        s.out += top.name;
        s.out += '>';
    }
    s.open.pop_back();
    // Closing the root ends the document's elements; OpenTag refuses a second root.
    if (s.open.empty()) s.rootDone = true;
    s.FlushIfFull();
}

void XmlWriter_t::Close() const {
    State_t& s = *state_;
    // Close may be called more than once; later calls do nothing.
    if (s.closed) return;
    while (!s.open.empty()) CloseTag();
    // A document that never opened an element produces no output at all.
    if (s.started && s.options.GetIndent() > 0) s.out += '\n';
    s.closed = true;
    s.Flush();
    if (s.toStream)
        s.stream.Flush();
    else
        s.writer.Flush();
}

}  // namespace KaPaxXml
