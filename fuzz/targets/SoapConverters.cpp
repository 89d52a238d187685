// Fuzz target for the typed arguments' text converters: the input, as UTF-8 text, goes
// into every reader. No reader fails except the Base64 one (messages 34, 35) and the URI
// one (MalformedURIException_t), and the date and time readers (message 28); every value
// read is written and reads back unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include "KaNuvSoap/SOAPArgBool.h"
#include "KaNuvSoap/SOAPArgByteArray.h"
#include "KaNuvSoap/SOAPArgDate.h"
#include "KaNuvSoap/SOAPArgDateTime_64.h"
#include "KaNuvSoap/SOAPArgDate_64.h"
#include "KaNuvSoap/SOAPArgDouble.h"
#include "KaNuvSoap/SOAPArgDuration.h"
#include "KaNuvSoap/SOAPArgFloat.h"
#include "KaNuvSoap/SOAPArgInt.h"
#include "KaNuvSoap/SOAPArgLong.h"
#include "KaNuvSoap/SOAPArgShort.h"
#include "KaNuvSoap/SOAPArgTime.h"
#include "KaNuvSoap/SOAPArgString.h"
#include "KaNuvSoap/SOAPArgUInt.h"
#include "KaNuvSoap/SOAPArgULong.h"
#include "KaNuvSoap/SOAPArgURI.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/MalformedURIException_t.h"
#include "fuzz/FuzzCheck.h"

namespace FuzzSoapConverters_ns {

using namespace KaNuvSoap;

// Compares two floating values by their bytes, so a round trip must keep the sign of zero: 0.0 ==
// -0.0 is true, but their bits differ, so a reader that turns "-0" into 0.0 fails the check.
template <class T>
bool SameBits(T a, T b) {
    // NaN never compares equal to itself, so any NaN must come back as some NaN, whatever its
    // payload or sign bits.
    if (std::isnan(a)) return std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace FuzzSoapConverters_ns

int FuzzSoapConverters(const uint8_t* data, size_t size) {
    using namespace FuzzSoapConverters_ns;
    // Inputs over 64 KiB are skipped, with no check run.
    if (size > 64 * 1024) return 0;
    const std::string narrow(reinterpret_cast<const char*>(data), size);
    // Built from c_str(), so the text stops at the input's first zero byte; bytes after it reach
    // no reader.
    const KaPaxArray::UTF16CharArray_t text(narrow.c_str());

    // These readers run outside any try, so an exception from any of them escapes the target.
    const double d = SOAPArgDouble::UnicodeToDouble(text);
    KANUV_FUZZ_CHECK(SameBits(SOAPArgDouble::UnicodeToDouble(SOAPArgDouble::DoubleToUnicode(d)), d));
    const float f = SOAPArgFloat::UnicodeToFloat(text);
    KANUV_FUZZ_CHECK(SameBits(SOAPArgFloat::UnicodeToFloat(SOAPArgFloat::FloatToUnicode(f)), f));
    const int i = SOAPArgInt::UnicodeToInt(text);
    // For each integer type, the value read (whatever it is for text that isn't a number) must be
    // written and read back to the same value.
    KANUV_FUZZ_CHECK(SOAPArgInt::UnicodeToInt(SOAPArgInt::IntToUnicode(i)) == i);
    const unsigned int ui = SOAPArgUInt::UnicodeToUInt(text);
    KANUV_FUZZ_CHECK(SOAPArgUInt::UnicodeToUInt(SOAPArgUInt::UIntToUnicode(ui)) == ui);
    const short s = SOAPArgShort::UnicodeToShort(text);
    KANUV_FUZZ_CHECK(SOAPArgShort::UnicodeToShort(SOAPArgShort::ShortToUnicode(s)) == s);
    const std::int64_t l = SOAPArgLong::UnicodeToLong(text);
    KANUV_FUZZ_CHECK(SOAPArgLong::UnicodeToLong(SOAPArgLong::LongToUnicode(l)) == l);
    const std::uint64_t ul = SOAPArgULong::UnicodeToULong(text);
    KANUV_FUZZ_CHECK(SOAPArgULong::UnicodeToULong(SOAPArgULong::ULongToUnicode(ul)) == ul);
    const bool b = SOAPArgBool::UnicodeToBool(text);
    KANUV_FUZZ_CHECK(SOAPArgBool::UnicodeToBool(SOAPArgBool::BoolToUnicode(b)) == b);
    // The narrow string read must give the same UTF-16 text through StringToUnicode as through a
    // direct build from its bytes.
    const KaPaxArray::CharArray_t string = SOAPArgString::UnicodeToString(text);
    KANUV_FUZZ_CHECK(SOAPArgString::StringToUnicode(string.c_str()) == KaPaxArray::UTF16CharArray_t(string.c_str()));

    try {
        const KaPaxArray::CharArray_t bytes = SOAPArgByteArray::UnicodeToByteArray(text);
        KANUV_FUZZ_CHECK(SOAPArgByteArray::UnicodeToByteArray(SOAPArgByteArray::ByteArrayToUnicode(bytes)) == bytes);
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        // Only the first message in the list is checked, and its number decides whether the
        // refusal is expected.
        const int number = e.GetMessageList().Get(0).GetNumber();
        KANUV_FUZZ_CHECK(number == 34 || number == 35);
    }
    // A malformed URI is ignored, but one that parses must write to text that parses to an equal
    // URI.
    try {
        const KaPaxNet::URI_t uri = SOAPArgURI::UnicodeToURI(text);
        KANUV_FUZZ_CHECK(SOAPArgURI::UnicodeToURI(SOAPArgURI::URIToUnicode(uri)) == uri);
    } catch (const KaPaxNet::MalformedURIException_t&) {
    }
    // Dates: refused only with message 28; a date read is written so that it reads back
    // as the same record (the text may name a wall clock the C library cannot break down).
    try {
        const XSDDateTime_64 t = SOAPArgDateTime_64::UnicodeToDateTime(text);
        const KaPaxArray::UTF16CharArray_t written = SOAPArgDateTime_64::DateTimeToUnicode(t);
        // Text that writes to nothing isn't read back, because an empty text isn't a round trip of
        // t.
        if (written.GetLength() > 0) {
            const XSDDateTime_64 back = SOAPArgDateTime_64::UnicodeToDateTime(written);
            KANUV_FUZZ_CHECK(back.time == t.time && back.zoneOffset == t.zoneOffset);
        }
        // Only the zone offset of the 64-bit date is used: it is written with a zero date and must
        // give non-empty text. The 32-bit reader then runs only to show it refuses with nothing
        // but message 28. If the date-time reader throws first, these readers are skipped for that
        // input.
        const XSDDate_64 day = SOAPArgDate_64::UnicodeToDate(text);
        KANUV_FUZZ_CHECK(SOAPArgDate::DateToUnicode(XSDDate{0, day.zoneOffset}).GetLength() > 0);
        SOAPArgDate::UnicodeToDate(text);
    } catch (const KaPaxIo::IOException_t& e) {
        KANUV_FUZZ_CHECK(e.GetMessageList().Get(0).GetNumber() == 28);
    }
    // Times: refused only with message 28 (a field or offset past the int range); every time
    // read reads back unchanged.
    try {
        const XSDTime time = SOAPArgTime::UnicodeToTime(text);
        // Every field read must be non-negative, whatever the sign in the text.
        KANUV_FUZZ_CHECK(time.hour >= 0 && time.minute >= 0 && time.second >= 0);
        const XSDTime back = SOAPArgTime::UnicodeToTime(SOAPArgTime::TimeToUnicode(time));
        KANUV_FUZZ_CHECK(back.hour == time.hour && back.minute == time.minute && back.second == time.second &&
                         back.zoneOffset == time.zoneOffset);
    } catch (const KaPaxIo::IOException_t& e) {
        KANUV_FUZZ_CHECK(e.GetMessageList().Get(0).GetNumber() == 28);
    }
    // Runs outside any try, so the duration reader must never throw.
    const XSDDuration duration = SOAPArgDuration::UnicodeToDuration(text);
    // The round trip runs only for non-negative fields and finite, non-negative seconds. For
    // example, seconds read as infinity or NaN skip it.
    if (duration.years >= 0 && duration.months >= 0 && duration.days >= 0 && duration.hours >= 0 &&
        duration.minutes >= 0 && std::isfinite(duration.seconds) && duration.seconds >= 0) {
        const XSDDuration back = SOAPArgDuration::UnicodeToDuration(SOAPArgDuration::DurationToUnicode(duration));
        // A zero duration may come back with the other sign, so positive is compared only when
        // some field is non-zero.
        const bool zero = duration.years == 0 && duration.months == 0 && duration.days == 0 && duration.hours == 0 &&
                          duration.minutes == 0 && duration.seconds == 0;
        // Seconds are compared with ==, so the written text must carry the double exactly.
        KANUV_FUZZ_CHECK((back.positive == duration.positive || zero) && back.years == duration.years &&
                         back.months == duration.months && back.days == duration.days && back.hours == duration.hours &&
                         back.minutes == duration.minutes && back.seconds == duration.seconds);
    }
    return 0;
}
