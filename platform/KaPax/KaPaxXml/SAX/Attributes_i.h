// The attributes of one start tag, by index in document order. Namespace declarations
// ("xmlns", "xmlns:p") are not among them: they arrive as prefix mappings. Texts are
// zero-terminated UTF-16, valid until the StartElement call returns; an index outside
// 0 to GetLength() - 1 gives null.
#pragma once

namespace KaPaxXml::SAX {

class Attributes_i {
public:
    virtual ~Attributes_i() = default;
    virtual int GetLength() const = 0;
    // Prefix ":" local name, or the local name alone.
    virtual const unsigned short* GetQName(int index) const = 0;
    virtual const unsigned short* GetLocalName(int index) const = 0;
    // The namespace URI; empty for an attribute without a prefix.
    virtual const unsigned short* GetURI(int index) const = 0;
    virtual const unsigned short* GetValue(int index) const = 0;
    // Always "CDATA": documents carry no DTD that could type an attribute.
    virtual const unsigned short* GetType(int index) const = 0;
};

}  // namespace KaPaxXml::SAX
