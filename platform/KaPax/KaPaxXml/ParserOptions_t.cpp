/*
 * Checks and stores each cap of a parse. Every setter passes its value through Positive, which
 * either returns the value unchanged or throws before the field is assigned, so a refused call
 * leaves the options as they were.
 */
#include "KaPaxXml/ParserOptions_t.h"
#include <string>
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxXml {

namespace {
// The one template serves both the int caps and the std::int64_t byte caps. For example,
// MaxDepthLevels(0) throws with a text ending in "the cap must be at least 1, not 0".
template <class N>
N Positive(N value, const char* name) {
    if (value < 1)
        throw KaPaxMsg::IllegalArgumentError_t(
            ("ParserOptions_t::" + std::string(name) + ": the cap must be at least 1, not " + std::to_string(value))
                .c_str());
    return value;
}
}  // namespace

ParserOptions_t& ParserOptions_t::MaxDepthLevels(int levels) {
    maxDepthLevels_ = Positive(levels, "MaxDepthLevels");
    return *this;
}

ParserOptions_t& ParserOptions_t::MaxAttributesPerElement(int count) {
    maxAttributesPerElement_ = Positive(count, "MaxAttributesPerElement");
    return *this;
}

ParserOptions_t& ParserOptions_t::MaxElementsPerDocument(int count) {
    maxElementsPerDocument_ = Positive(count, "MaxElementsPerDocument");
    return *this;
}

ParserOptions_t& ParserOptions_t::MaxDocumentBytes(std::int64_t bytes) {
    maxDocumentBytes_ = Positive(bytes, "MaxDocumentBytes");
    return *this;
}

// No setter compares one cap with another, so a token cap set above the document cap is kept as
// given.
ParserOptions_t& ParserOptions_t::MaxTokenBytes(std::int64_t bytes) {
    maxTokenBytes_ = Positive(bytes, "MaxTokenBytes");
    return *this;
}

}  // namespace KaPaxXml
