/*
 * Float argument bound through bound_ either to its own value_ or to a caller's variable.
 * WriteContentTo writes the bound value through SOAPArgNumberText, and EndElement reads the
 * element's characters back into it after the base has ended the element. The static conversions
 * share the text helpers used by the double argument.
 */
#include "KaNuvSoap/SOAPArgFloat.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvSoap/SOAPArgNumberText.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSoap {

SOAPArgFloat::SOAPArgFloat(const unsigned short* name, float value) : SOAPArg(name), value_(value), bound_(&value_) {}

SOAPArgFloat::SOAPArgFloat(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                           float value)
    : SOAPArg(prefix, name, namespaceUri), value_(value), bound_(&value_) {}

// A null variable falls back to value_, which starts at 0.0f, so bound_ is never null.
SOAPArgFloat::SOAPArgFloat(const unsigned short* name, float* variable)
    : SOAPArg(name), value_(), bound_(variable ? variable : &value_) {}

SOAPArgFloat::SOAPArgFloat(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri,
                           float* variable)
    : SOAPArg(prefix, name, namespaceUri), value_(), bound_(variable ? variable : &value_) {}

SOAPArgFloat::~SOAPArgFloat() = default;

void SOAPArgFloat::SetTypeAttribute() { SetXSITypeAttribute("float"); }

void SOAPArgFloat::WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const {
    writer.Data(KaPaxStr::String_t(FloatToUnicode(*bound_)));
}

void SOAPArgFloat::EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) {
    // Ended first: a later read restarts the argument, and a failed conversion leaves it
    // ended too.
    SOAPArg::EndElement(prefix, name, uri);
    *bound_ = UnicodeToFloat(GetCharacters());
}

KaPaxArray::UTF16CharArray_t SOAPArgFloat::FloatToUnicode(float value) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPArgFloat::FloatToUnicode()");
    // The value is widened to double, which holds every float exactly, for the shared writer.
    return SOAPArgNumberText::Wide(SOAPArgNumberText::WriteFloating(static_cast<double>(value), WrittenDigits));
}

float SOAPArgFloat::UnicodeToFloat(const KaPaxArray::UTF16CharArray_t& text) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPArgFloat::UnicodeToFloat()");
    // Reading goes through ReadFloat rather than ReadDouble, so SOAPArgNumberText produces the
    // float itself instead of this code narrowing a double.
    return SOAPArgNumberText::ReadFloat(SOAPArgNumberText::Narrow(text));
}

}  // namespace KaNuvSoap
