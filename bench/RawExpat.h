// The peer of the parse benchmarks: expat with empty handlers over the same bytes, given the
// document whole (as raw_expat) or in pieces through its buffer (as any streaming reader
// must, and which costs expat its position tracking on every piece but the last).
#pragma once
#include <expat.h>
#include <algorithm>
#include <cstring>
#include <string>

namespace RawExpat {

inline void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
inline void XMLCALL NoEnd(void*, const XML_Char*) {}
inline void XMLCALL NoText(void*, const XML_Char*, int) {}

// False when expat refuses the document.
inline bool Parse(const std::string& doc, size_t pieceBytes = 0) {
    XML_Parser p = XML_ParserCreateNS("UTF-8", '\x01');
    XML_SetElementHandler(p, NoStart, NoEnd);
    XML_SetCharacterDataHandler(p, NoText);
    bool ok = true;
    if (pieceBytes == 0) {
        ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
    } else {
        for (size_t at = 0; ok && at < doc.size(); at += pieceBytes) {
            const size_t n = std::min(pieceBytes, doc.size() - at);
            void* buffer = XML_GetBuffer(p, static_cast<int>(n));
            std::memcpy(buffer, doc.data() + at, n);
            ok = XML_ParseBuffer(p, static_cast<int>(n), XML_FALSE) == XML_STATUS_OK;
        }
        ok = ok && XML_ParseBuffer(p, 0, XML_TRUE) == XML_STATUS_OK;
    }
    XML_ParserFree(p);
    return ok;
}

}  // namespace RawExpat
