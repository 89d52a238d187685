// The common part of the typed arguments bound to one of the records of XSDRecords.h:
// the four constructors, the bound pointer, the type attribute, writing the bound record
// through the class's converter to text and storing what is read through its converter
// from text. `Arg` supplies TypeName, ToText and FromText.
#pragma once
#include "KaNuvSoap/SOAPArg.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSoap {

template <class Record, class Arg>
class SOAPArgRecord : public SOAPArg {
public:
    // Bound to the argument's own copy of the value.
    SOAPArgRecord(const unsigned short* name, const Record& value) : SOAPArg(name), value_(value), bound_(&value_) {}
    SOAPArgRecord(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                  const Record& value)
        : SOAPArg(prefix, name, namespaceUri), value_(value), bound_(&value_) {}
    // Bound to the caller's record; a null pointer binds the argument's own value.
    SOAPArgRecord(const unsigned short* name, Record* variable)
        : SOAPArg(name), value_(), bound_(variable ? variable : &value_) {}
    SOAPArgRecord(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                  Record* variable)
        : SOAPArg(prefix, name, namespaceUri), value_(), bound_(variable ? variable : &value_) {}

    void SetTypeAttribute() override { SetXSITypeAttribute(Arg::TypeName); }
    // The bound record's text; the element's own characters and children are never written.
    void WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const override {
        writer.Data(KaPaxStr::String_t(Arg::ToText(*bound_)));
    }
    // Ends the element, then stores the converted characters into the bound record as a
    // whole; a text that does not convert leaves the record as it was.
    void EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) override {
        SOAPArg::EndElement(prefix, name, uri);
        *bound_ = Arg::FromText(GetCharacters());
    }

private:
    Record value_;
    Record* bound_;  // &value_ or the caller's record, never null
};

}  // namespace KaNuvSoap
