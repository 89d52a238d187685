// Writes an XML document, element by element, onto a writer (UTF-16 text in the writer's
// own codeset) or onto a byte stream (UTF-8). It does all escaping, writes an element
// without content as <a/>, and indents element content when asked. What XML 1.0 cannot
// carry is refused with KaPaxMsg::IllegalArgumentError_t (names that are not XML names,
// control characters other than tab, line feed and carriage return, lone surrogates,
// U+FFFE and U+FFFF), calls out of order with KaPaxMsg::IllegalStateError_t. Every
// operation is const: callers pass the writer on as `const XmlWriter_t&`.
#pragma once
#include <memory>
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxIo/Writer_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxXml {

class XmlWriter_t {
public:
    // Wider indentation adds only bytes.
    static constexpr int MaxIndentColumns = 16;

    class Options_t {
    public:
        // The defaults make a readable file, as the store-and-forward dumps want: an XML
        // declaration and two columns a level.
        static constexpr bool DefaultXmlDecl = true;
        static constexpr int DefaultIndentColumns = 2;

        // Writes "<?xml version="1.0"?>" first (with encoding="UTF-8" on a byte stream).
        Options_t& XmlDecl(bool on) noexcept {
            xmlDecl_ = on;
            return *this;
        }
        // Columns a nesting level; 0 writes no whitespace of its own. Outside
        // 0..MaxIndentColumns: IllegalArgumentError_t.
        Options_t& Indent(int columns);
        bool GetXmlDecl() const noexcept { return xmlDecl_; }
        int GetIndent() const noexcept { return indent_; }

    private:
        bool xmlDecl_ = DefaultXmlDecl;
        int indent_ = DefaultIndentColumns;
    };

    // Both targets stay open after Close: they belong to the caller. Without options, the
    // defaults of Options_t.
    explicit XmlWriter_t(const KaPaxIo::Writer_t& out);
    explicit XmlWriter_t(const KaPaxIo::OutputStream_t& out);
    XmlWriter_t(const KaPaxIo::Writer_t& out, const Options_t& options);
    XmlWriter_t(const KaPaxIo::OutputStream_t& out, const Options_t& options);
    // Hands on what is buffered, without closing elements; errors are swallowed.
    ~XmlWriter_t();
    XmlWriter_t(const XmlWriter_t&) = delete;
    XmlWriter_t& operator=(const XmlWriter_t&) = delete;

    // Starts an element; `name` is a qualified name (prefix ":" local name or local name).
    void OpenTag(const KaPaxStr::String_t& name) const;
    // Declares a prefix on the element just opened, before its content; the empty prefix
    // writes the default namespace (xmlns=).
    void Namespace(const KaPaxStr::String_t& prefix, const KaPaxStr::String_t& uri) const;
    // An attribute of the element just opened, before its content; "xmlns" names are
    // Namespace's.
    void Attribute(const KaPaxStr::String_t& name, const KaPaxStr::String_t& value) const;
    // Text content of the innermost open element; indentation adds nothing inside it.
    void Data(const KaPaxStr::String_t& text) const;
    // Ends the innermost open element.
    void CloseTag() const;
    // Ends every open element and flushes the target. Further writes are refused; a second
    // Close does nothing.
    void Close() const;

private:
    struct State_t;
    std::unique_ptr<State_t> state_;
};

}  // namespace KaPaxXml
