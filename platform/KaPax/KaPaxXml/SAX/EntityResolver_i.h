// Resolver of external entities. The parser reads no external entity at all, so it
// never asks one; the interface exists for handlers written against the full set.
#pragma once

namespace KaPaxXml::SAX {

class EntityResolver_i {
public:
    virtual ~EntityResolver_i() = default;
};

}  // namespace KaPaxXml::SAX
