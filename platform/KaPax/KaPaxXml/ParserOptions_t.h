// The caps of one parse. Documents reach the parser from the network, so every
// dimension that costs memory or stack in the handler's tree is bounded; past a cap the
// parse ends in SAXException_t naming the cap. Setters chain and refuse a value below 1
// (KaPaxMsg::IllegalArgumentError_t).
#pragma once
#include <cstdint>

namespace KaPaxXml {

class ParserOptions_t {
public:
    // Element nesting: 256 levels pass, 257 fail. Tree builders recurse over depth.
    static constexpr int DefaultMaxDepthLevels = 256;
    // Attributes and namespace declarations together on one start tag: a handler stores
    // each declaration as it stores an attribute.
    static constexpr int DefaultMaxAttributesPerElement = 256;
    // Start tags in one document; each costs a tree node some hundred bytes.
    static constexpr int DefaultMaxElementsPerDocument = 1000000;
    // The whole document in UTF-8, markup and text together, as the parser reads it:
    // this also bounds all character data, so it refuses, for example, an RPC call with
    // a Base64 argument larger than about 64 MiB.
    static constexpr std::int64_t DefaultMaxDocumentBytes = 64LL * 1024 * 1024;
    // One token held whole before it is handed on (a start tag with its attribute values, a
    // comment, a processing instruction), in UTF-8: the parser's buffer grows to hold it, and
    // its values are widened to UTF-16 at once. By default no more than the document cap.
    static constexpr std::int64_t DefaultMaxTokenBytes = DefaultMaxDocumentBytes;

    ParserOptions_t& MaxDepthLevels(int levels);
    ParserOptions_t& MaxAttributesPerElement(int count);
    ParserOptions_t& MaxElementsPerDocument(int count);
    ParserOptions_t& MaxDocumentBytes(std::int64_t bytes);
    ParserOptions_t& MaxTokenBytes(std::int64_t bytes);

    int GetMaxDepthLevels() const noexcept { return maxDepthLevels_; }
    int GetMaxAttributesPerElement() const noexcept { return maxAttributesPerElement_; }
    int GetMaxElementsPerDocument() const noexcept { return maxElementsPerDocument_; }
    std::int64_t GetMaxDocumentBytes() const noexcept { return maxDocumentBytes_; }
    std::int64_t GetMaxTokenBytes() const noexcept { return maxTokenBytes_; }

private:
    int maxDepthLevels_ = DefaultMaxDepthLevels;
    int maxAttributesPerElement_ = DefaultMaxAttributesPerElement;
    int maxElementsPerDocument_ = DefaultMaxElementsPerDocument;
    std::int64_t maxDocumentBytes_ = DefaultMaxDocumentBytes;
    std::int64_t maxTokenBytes_ = DefaultMaxTokenBytes;
};

}  // namespace KaPaxXml
