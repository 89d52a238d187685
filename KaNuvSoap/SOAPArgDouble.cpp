/*
 * Double argument bound through bound_ either to its own value_ or to a caller's variable.
 * WriteContentTo writes the bound value through SOAPArgNumberText with WrittenDigits digits, and
 * EndElement reads the element's characters back into it. The static conversions are also used
 * elsewhere, such as by the duration argument for its seconds.
 */
#include "KaNuvSoap/SOAPArgDouble.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvSoap/SOAPArgNumberText.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSoap {

SOAPArgDouble::SOAPArgDouble(const unsigned short* name, double value)
    : SOAPArg(name), value_(value), bound_(&value_) {}

SOAPArgDouble::SOAPArgDouble(const unsigned short* prefix, const unsigned short* name,
                             const unsigned short* namespaceUri, double value)
    : SOAPArg(prefix, name, namespaceUri), value_(value), bound_(&value_) {}

// A null variable falls back to value_, which starts at 0.0, so bound_ is never null.
SOAPArgDouble::SOAPArgDouble(const unsigned short* name, double* variable)
    : SOAPArg(name), value_(), bound_(variable ? variable : &value_) {}

SOAPArgDouble::SOAPArgDouble(const unsigned short* prefix, const unsigned short* name,
                             const unsigned short* namespaceUri, double* variable)
    : SOAPArg(prefix, name, namespaceUri), value_(), bound_(variable ? variable : &value_) {}

SOAPArgDouble::~SOAPArgDouble() = default;

void SOAPArgDouble::SetTypeAttribute() { SetXSITypeAttribute("double"); }

void SOAPArgDouble::WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const {
    writer.Data(KaPaxStr::String_t(DoubleToUnicode(*bound_)));
}

void SOAPArgDouble::EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) {
    // Ended first: a later read restarts the argument, and a failed conversion leaves it
    // ended too.
    SOAPArg::EndElement(prefix, name, uri);
    *bound_ = UnicodeToDouble(GetCharacters());
}

KaPaxArray::UTF16CharArray_t SOAPArgDouble::DoubleToUnicode(double value) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPArgDouble::DoubleToUnicode()");
    return SOAPArgNumberText::Wide(SOAPArgNumberText::WriteFloating(value, WrittenDigits));
}

double SOAPArgDouble::UnicodeToDouble(const KaPaxArray::UTF16CharArray_t& text) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPArgDouble::UnicodeToDouble()");
    // The UTF-16 text is narrowed first; how a malformed number is handled is left to ReadDouble.
    return SOAPArgNumberText::ReadDouble(SOAPArgNumberText::Narrow(text));
}

}  // namespace KaNuvSoap
